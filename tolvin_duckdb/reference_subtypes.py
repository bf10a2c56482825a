"""A reference column holds bare keys: it cannot hold an entity of a subtype keyed on its own.

A reference (foreign-key) column declared towards a concept stores that concept's
key as it is. A subtype sharing the identity of its parent shares its keys too, so
its entities fit. A subtype with an identity of its own numbers its entities
separately: its key "k2" and the parent's key "k2" name two entities, and the
column would read the subtype's entity back as the parent's. Writers refuse such
an entity instead of storing it.
"""
from __future__ import annotations

from typing import Any, Optional


def keyed_on_its_own_below(concept: Any, ancestor: Any) -> Optional[Any]:
    """The concept from `concept` up to (not including) `ancestor` that declares its own identity, if any.

    None when `concept` is `ancestor`, does not descend from it, or shares its identity all the way up.
    """
    if concept is None or ancestor is None or concept is ancestor:
        return None
    target = getattr(ancestor, "_concept_name", None)
    # Each path up from `concept`, with the first own-identity concept met on it.
    pending: list[tuple[Any, Optional[Any]]] = [(concept, None)]
    seen: set[int] = set()
    while pending:
        current, own = pending.pop()
        if id(current) in seen:
            continue
        seen.add(id(current))
        if current is not concept and getattr(current, "_concept_name", None) == target:
            return own
        if own is None and getattr(current, "identify_by", None):
            own = current
        pending.extend((parent, own) for parent in getattr(current, "extends", None) or ())
    return None


def refuse_subtype_in_reference_column(prop: Any, stored_end: str, written: Any) -> None:
    """Raise ValueError when `written` (a concept) is a subtype keyed on its own of the column's concept.

    `stored_end` is "target" for a column holding the target's key (a property), "source" for a
    relationship whose column sits on the target's table and holds the source's key.
    """
    model = getattr(prop, "model", None)
    declared_name = getattr(prop, stored_end + "_concept_name", None)
    concepts = getattr(model, "_concepts", None) or {}
    declared = concepts.get(declared_name) if declared_name else None
    if declared is None or written is None or getattr(written, "_concept_name", None) == declared_name:
        return
    own = keyed_on_its_own_below(written, declared)
    if own is None:
        return
    name = str(getattr(prop, "name", "?"))
    raise ValueError(
        "'" + name + "' keeps " + declared_name + " keys in a reference column, but "
        + str(written._concept_name) + " is a subtype of " + declared_name + " with its own identity ("
        + str(own._concept_name) + " identify_by " + repr(sorted(own.identify_by)) + "): its keys name other "
        "entities than " + declared_name + "'s, so the column would read this one back as the " + declared_name
        + " with the same key. Declare '" + name + "' towards " + str(written._concept_name)
        + ", or store the link as a relationship (a bridge keeps the concept of each end)."
    )


def refuse_subtype_in_foreign_key(prop: Any, mapping: Any, source: Any, target: Any) -> None:
    """The check above for whichever end a foreign-key mapping stores; other mappings pass."""
    from tolvin_duckdb.property import ForeignKey

    if not isinstance(mapping, ForeignKey):
        return
    # A property keeps the target's key on the source row, a relationship the source's on the target row.
    if type(prop).__name__ == "Property":
        refuse_subtype_in_reference_column(prop, "target", target)
    else:
        refuse_subtype_in_reference_column(prop, "source", source)


def keys_on_its_own(concept: Any) -> bool:
    """A subtype that declares an identity of its own (the engine is told, to keep its keys apart)."""
    return bool(getattr(concept, "extends", None)) and bool(getattr(concept, "identify_by", None))
