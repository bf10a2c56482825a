"""Failures of generated code, rewritten into text that the code's author can act on.

Raw engine messages quote the whole compiled query as a table name, double-encode parser
errors as JSON and name concepts by generated aliases; each rewrite below undoes one of
those, and falls through unchanged when the text does not have the expected shape.
"""
from __future__ import annotations

import json
import re
from typing import Any

from tolvin_duckdb.nlq.sandbox import SandboxExecutionError

_DYNAMIC_QUERY_JSON_RE = re.compile(r"Failed to bind dynamic query: (\{.*\})")
_MARLO_QUERY_SENTINEL_RE = re.compile(r'"?marlo_query_[=~]?\[[^"\n]*"?')
_ALIAS_RE = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*_\d+\b")
_ALIAS_SUFFIX_RE = re.compile(r"_\d+$")
_INTERNAL_PREFIXES = frozenset({"query", "union", "intersect", "except"})

_KNOWN_PATTERNS = [
    (
        re.compile(r"LATERAL join cannot contain (aggregates|window functions)"),
        "a correlated aggregate/window function referencing an outer concept isn't supported "
        "in this shape -- try `.per(...)` directly on the outer concept instead, or restructure "
        "so the aggregate doesn't need to reference the outer reference.",
    ),
    (
        re.compile(r"Cannot join the WCOJ result back to concept"),
        "an internal join-strategy limit was hit joining through a concept with a composite "
        "primary key inside a filtered aggregate -- not a rule violation in the query itself, "
        "but this specific shape isn't supported yet; try restructuring the join or filing "
        "this as a repro.",
    ),
]


_DYNAMIC_QUERY_PREFIX = "Failed to bind dynamic query: "


def _dynamic_query_json(message: str) -> re.Match | None:
    """The first match of `_DYNAMIC_QUERY_JSON_RE`, tried once per occurrence of its prefix.

    A plain search retries the pattern at every occurrence and runs to the line's end from
    each, which is quadratic when a quoted value repeats the prefix. Once an occurrence with
    its "{" fails, no later one on that line can match: there is no "}" after it.
    """
    start = 0
    while (found := message.find(_DYNAMIC_QUERY_PREFIX, start)) >= 0:
        match = _DYNAMIC_QUERY_JSON_RE.match(message, found)
        if match is not None:
            return match
        if message.startswith("{", found + len(_DYNAMIC_QUERY_PREFIX)):
            line_end = message.find("\n", found)
            start = len(message) if line_end < 0 else line_end
        else:
            start = found + 1
    return None


def _unwrap_double_encoded_json(message: str) -> str:
    match = _dynamic_query_json(message)
    if match is None:
        return message
    try:
        inner = json.loads(match.group(1))
    except ValueError:
        return message
    if not isinstance(inner, dict):
        return message
    text = inner.get("exception_message")
    if not text:
        return message
    position = inner.get("position")
    suffix = f" (position {position})" if position else ""
    return message[: match.start()] + f"syntax error in the compiled SQL: {text}{suffix}"


def _elide_marlo_query_sentinel(message: str) -> str:
    return _MARLO_QUERY_SENTINEL_RE.sub("<compiled query>", message)


def _deobfuscate_aliases(message: str, model: Any) -> str:
    concept_names = {c._concept_name for c in model.concepts} if model is not None else set()

    def _replace(match: re.Match) -> str:
        token = match.group(0)
        stem = _ALIAS_SUFFIX_RE.sub("", token, count=1)
        if stem in concept_names:
            return f"`{stem}` (your `.ref()` of it)"
        if stem in _INTERNAL_PREFIXES:
            return "an internal intermediate query"
        return token

    return _ALIAS_RE.sub(_replace, message)


def translate_error(exc: BaseException, model: Any = None) -> str:
    if isinstance(exc, SandboxExecutionError):
        text = str(exc)
    else:
        text = f"{type(exc).__name__}: {exc}"
    text = _unwrap_double_encoded_json(text)
    text = _elide_marlo_query_sentinel(text)
    if model is not None:
        text = _deobfuscate_aliases(text, model)
    for pattern, advice in _KNOWN_PATTERNS:
        if pattern.search(text):
            return f"{text}\n\nTolvin note: {advice}"
    return text
