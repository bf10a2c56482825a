"""Links that carry a value (`N.w(a, b, 1.5)`), written by `model.define`, recorded by `define_facts` or
derived by a rule's head.

The value lives in a column of the relationship's bridge table beside the two ends. A relationship
stored through a foreign key keeps each link as a key column of one end's table and has no column
for the value: a write of a value there is refused before anything is written, as it would keep
the link and drop its value. A link given no value (None, NaN, pd.NA, NaT) states nothing: no row.
"""
from __future__ import annotations

from typing import Any

__all__ = ["is_valued_link_call", "recordable_link", "refuse_value_in_key_column", "rule_heads_with_values"]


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


def _mapping_of(call: Any) -> Any:
    from tolvin_duckdb.loader_helpers import get_concept_class

    rel = call.rel
    concept = get_concept_class(list(call.args)[0])
    bridge_for = getattr(rel, "bridge_for", None)
    if callable(bridge_for):
        return bridge_for(getattr(concept, "_concept_name", None))
    return getattr(rel, "mapped_to", None)


def _shown(call: Any) -> str:
    from tolvin_duckdb.loader_frame_keys import describe_fact

    args = list(call.args)
    return describe_fact(args[0], call.rel.name, args[1])


def recordable_link(call: Any, road: str) -> bool:
    """Whether a valued link call states a link: one given no value (a missing marker) states nothing,
    as in a fact loaded at once. Raises for a relationship kept in a foreign key."""
    from tolvin_duckdb.loader_frame_keys import is_missing_marker

    refuse_value_in_key_column(call.rel, _mapping_of(call), road + "(" + _shown(call) + ")")
    return not is_missing_marker(list(call.args)[-1])


def rule_heads_with_values(consequences: tuple) -> tuple:
    """The heads of a rule without the valued links given no value; raises for a value with no place."""
    return tuple(
        head for head in consequences
        if not is_valued_link_call(head) or recordable_link(head, "model.where(...).define")
    )
