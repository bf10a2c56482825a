"""Refusals of readings that would otherwise be read with another meaning than the one written.

A reading is an f-string: a concept formats as "{Concept:Name}" and a type as "{Primitive:Type}".
Written without the `f`, `"{Person} has {Integer:age}"` keeps its braces as plain words, names no
concept, and used to declare a text column; a brace group naming something undeclared (`{Foo:x}`)
went the same way. Both are refused here, before anything is declared.
"""
from __future__ import annotations

import re
import sys
from typing import Any

# A brace group of the reading, placeholder or not (no nesting: placeholders hold no braces).
_BRACE_GROUP = re.compile(r"\{([^{}]*)\}")
_PLACEHOLDER_KINDS = ("Concept:", "Primitive:")


def _declared_kind(model: Any, name: str) -> str:
    """'concept', 'type' or '' for the name a stray brace group starts with."""
    from tolvin_duckdb.types import PRIMITIVE_TYPE_NAMES

    concepts = getattr(model, "_concepts", None) or {}
    if name in concepts:
        return "concept"
    if name in PRIMITIVE_TYPE_NAMES:
        return "type"
    return ""


def constructed_by_caller() -> bool:
    """Whether the constructor asking was called from outside this package.

    The package's own declarations build readings from column and alias names it was given and were
    checked where the caller wrote them; a reading the caller constructs directly is checked here.
    """
    try:
        # Level 1 is the constructor that asks; level 2 called it.
        module = sys._getframe(2).f_globals.get("__name__", "")
    except Exception:
        return True
    return not (isinstance(module, str) and module.startswith("tolvin_duckdb"))


def refuse_stray_braces(model: Any, fstring: Any, what: str) -> None:
    """Raise ValueError when the reading holds a brace group that is no concept or type placeholder."""
    if not isinstance(fstring, str):
        raise TypeError(
            what + " reading must be a text (an f-string such as f\"{Person} has {Integer:age}\"), got "
            + type(fstring).__name__ + ": " + repr(fstring)
        )
    for match in _BRACE_GROUP.finditer(fstring):
        inner = match.group(1)
        if inner.startswith(_PLACEHOLDER_KINDS):
            continue
        group = match.group(0)
        name = inner.split(":", 1)[0].strip()
        kind = _declared_kind(model, name)
        if kind:
            raise ValueError(
                what + " reading " + repr(fstring) + ": " + repr(group) + " is plain text, not the " + kind
                + " " + repr(name) + " -- the reading was written without the f prefix. Write it as an "
                "f-string, f" + _quoted(fstring) + ", so that each concept and type in braces formats itself."
            )
        raise ValueError(
            what + " reading " + repr(fstring) + ": " + repr(group) + " names nothing declared (no concept or "
            "type " + repr(name) + " in model " + repr(str(getattr(model, "name", "?"))) + "). Declare the concept "
            "first and write the reading as an f-string over it, e.g. f\"{Person} has {Integer:age}\"."
        )


def refuse_conceptless_property(fstring: str) -> None:
    """Raise ValueError for a property reading that names no concept: it would belong to nothing."""
    from tolvin_duckdb.property import parse_fstring_placeholders

    if any(p["type"] == "Concept" for p in parse_fstring_placeholders(fstring)):
        return
    raise ValueError(
        "Property reading " + repr(fstring) + " names no concept, so the property would belong to nothing. "
        "Write the reading as an f-string over the concept and the value's type, e.g. "
        "f\"{Person} has {Integer:age}\"."
    )


def _quoted(text: str) -> str:
    return '"' + text.replace('"', '\\"') + '"'
