"""Links that carry a value (`N.w(a, b, 1.5)`), written by `model.define` or recorded by `define_facts`.

The value lives in a column of the relationship's bridge table beside the two ends. A relationship
stored through a foreign key keeps each link as a key column of one end's table and has no column
for the value: a write of a value there is refused before anything is written, as it would keep
the link and drop its value.
"""
from __future__ import annotations

from typing import Any

__all__ = ["is_valued_link_call", "refuse_value_in_key_column"]


def _valued(rel: Any) -> bool:
    return bool(getattr(rel, "is_concept_to_concept", False)) and getattr(rel, "value_type", None) is not None


def is_valued_link_call(call: Any) -> bool:
    """Whether `call` is a relationship call that gives a two-ended link its value."""
    if type(call).__name__ != "RelationshipCall":
        return False
    return _valued(getattr(call, "rel", None)) and len(getattr(call, "args", ()) or ()) >= 3


def refuse_value_in_key_column(rel: Any, mapping: Any, construct: str) -> None:
    """Raise when `mapping` stores `rel`'s links as a foreign key: the link's value would be dropped."""
    from tolvin_duckdb.property import ForeignKey

    if not _valued(rel) or not isinstance(mapping, ForeignKey):
        return
    name = repr(str(rel.name))
    raise ValueError(
        construct + " gives a link of " + name + " a value (" + str(getattr(rel, "value_column_name", None)
        or "value") + ", a " + str(rel.value_type) + "), but " + name + " is declared with mapped_to="
        "ForeignKey(" + repr(str(mapping.column_name)) + "): its links are kept in that key column, which has "
        "no place for a value, so the value would be dropped. Nothing was written. Declare " + name + " without "
        "mapped_to=ForeignKey(...) to keep each link and its value in a table of their own, or keep the value "
        "as a property of the entity that holds the key column."
    )
