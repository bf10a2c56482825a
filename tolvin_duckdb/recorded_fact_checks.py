"""Facts recorded as rules (`define_facts`) are checked as facts loaded at once are.

A recorded fact is evaluated later, as a rule over the tables it names. A pandas Series in it has
no table (its printed text reached the database as a value), a fractional number for an integer
column would be rounded, and a missing identity would drop its row without a word. Each is refused
when the fact is recorded, naming the field and the fix; nothing is recorded then.

A field given a missing marker (None, NaN, pd.NA, NaT) is no value, as in a fact loaded at once:
the recorded creation leaves it out. Kept in, None failed the rule's registration (the entity was
never made), NaN was stored as a NaN number, and pd.NA and NaT reached the database as text.
"""
from __future__ import annotations

from typing import Any

import pandas as pd

from tolvin_duckdb.loader_frame_keys import is_missing_marker, refuse_missing_keys
from tolvin_duckdb.loader_helpers import _attr, field_column, get_concept_class, is_lookup
from tolvin_duckdb.loader_whole_numbers import refuse_fractional
from tolvin_duckdb.loader_indexed import check_indexed_storage, is_indexed_value_call
from tolvin_duckdb.recorded_fact_values import single_values
from tolvin_duckdb.recorded_frame_lookups import frame_lookup_creations
from tolvin_duckdb.valued_links import is_valued_link_call, recordable_link

__all__ = ["recordable_facts"]


def _holds_series(value: Any) -> bool:
    if is_lookup(value):
        return any(isinstance(v, pd.Series) for v in value.lookup_fields.values())
    return isinstance(value, pd.Series)


def _refuse_series(construct: str, field: Any) -> None:
    raise ValueError(
        "model.define_facts(" + construct + ") takes " + repr(str(field)) + " from a pandas Series, "
        "which a recorded fact cannot read: it is evaluated later over tables. Wrap the frame first "
        "(data = model.data(df), then data.column), or load the facts at once with model.define(...)."
    )


def _check_creation(model: Any, creation: Any) -> None:
    concept = creation._concept
    construct = str(concept._concept_name) + ".new(...)"
    fields = creation._properties
    columns: dict = {}
    for field, value in fields.items():
        if _holds_series(value):
            _refuse_series(construct, field)
        prop = concept.properties.get(field)
        if prop is not None and type(_attr(prop, "mapped_to")).__name__ != "JoinTable":
            columns[field_column(prop, field)] = value
    refuse_missing_keys(concept, fields)
    refuse_fractional(model, concept.table_name, columns, construct)


def _check_property_call(model: Any, call: Any) -> None:
    prop_ref = call.prop_ref
    source, target = prop_ref.__dict__.get("concept_ref"), call.target
    if isinstance(target, tuple) and len(target) == 2:
        source, target = target
    prop = prop_ref.__dict__.get("prop_obj")
    concept = get_concept_class(source)
    construct = str(_attr(concept, "_concept_name")) + "." + str(_attr(prop, "name")) + "(...)"
    if _holds_series(source) or _holds_series(target):
        _refuse_series(construct, _attr(prop, "name"))
    if _attr(prop, "mapped_to") is None and isinstance(_attr(concept, "table_name"), str):
        refuse_fractional(model, concept.table_name, {_attr(prop, "column_name"): target}, construct)


def _no_value(value: Any) -> bool:
    """A missing marker, or a lookup by one (`Dept.lookup(code=None)` names no entity: no value)."""
    if is_lookup(value):
        return any(is_missing_marker(v) for v in value.lookup_fields.values())
    return is_missing_marker(value)


def _without_missing_values(creation: Any) -> Any:
    """The creation with the fields that hold a missing marker left out (a copy; the caller's stays)."""
    fields = creation._properties
    if not any(_no_value(value) for value in fields.values()):
        return creation
    copy = object.__new__(type(creation))
    copy.__dict__.update(creation.__dict__)
    copy.__dict__["_properties"] = {field: value for field, value in fields.items() if not _no_value(value)}
    return copy


def _creates(creation: Any, table: str, fields: dict) -> bool:
    """Whether a recorded creation makes a `table` entity with the literal values of `fields`."""
    if type(creation).__name__ != "EntityCreation" or creation._concept.table_name != table:
        return False
    given = creation._properties
    return all(f in given and type(given[f]) is type(v) and given[f] == v for f, v in fields.items())


def _may_be_derived(model: Any, table: str, fields: dict, recorded: list) -> bool:
    """Whether a fact of this call or an earlier one creates the entity, or a rule may derive it."""
    if any(_creates(c, table, fields) for c in recorded):
        return True
    for rule in list(getattr(model, "datalog_rules", None) or ()):
        body = getattr(getattr(rule, "query", None), "filters", None)
        for head in list(getattr(rule, "consequences", None) or ()):
            if type(head).__name__ != "EntityCreation" or head._concept.table_name != table:
                continue
            if body or _creates(head, table, fields):
                return True  # a rule with a body may derive any entity of the concept
    return False


def _refuse_unmatched_lookups(model: Any, recorded: list) -> None:
    """Raise for a created entity's field looked up by literal values that no entity has, none of these facts
    creates and no rule may derive: the fact would derive nothing, and the entity would be missing silently."""
    from tolvin_duckdb.loader_helpers import _pk
    from tolvin_duckdb.loader_lookup_ends import literal_lookup_fields, lookup_end_keys

    for creation in recorded:
        if type(creation).__name__ != "EntityCreation":
            continue
        for field, value in creation._properties.items():
            fields = literal_lookup_fields(value) if is_lookup(value) else None
            if fields is None:
                continue
            target = value.concept
            if _may_be_derived(model, target.table_name, fields, recorded):
                continue
            if lookup_end_keys(model, target, _pk(target), fields):
                continue
            name, target_name = str(creation._concept._concept_name), str(target._concept_name)
            lookup = target_name + ".lookup(" + ", ".join(str(f) + "=" + repr(v) for f, v in fields.items()) + ")"
            raise ValueError(
                "model.define_facts(" + name + ".new(...)) sets " + repr(str(field)) + " to " + lookup + ", which "
                "matches no " + target_name + " entity, and no fact or rule creates one: the fact would derive no "
                + name + ". Nothing was recorded. Create it first (" + target_name + ".new(...), in this call or "
                "an earlier one), correct the lookup, or give None where there is no " + target_name + "."
            )


def recordable_facts(model: Any, consequences: tuple) -> list:
    """The consequences as they are recorded; raises before anything is recorded when one could not be
    evaluated as the caller means it."""
    recorded = []
    for consequence in consequences:
        kind = type(consequence).__name__
        if kind == "EntityCreation":
            _check_creation(model, consequence)
            parts = frame_lookup_creations(model, _without_missing_values(consequence), list(consequences))
            recorded.extend(parts[:-1])
            consequence = parts[-1]
        elif kind == "PropertyReferenceCall":
            _check_property_call(model, consequence)
        elif is_indexed_value_call(consequence):
            check_indexed_storage(consequence, "model.define_facts")
        elif is_valued_link_call(consequence) and not recordable_link(consequence, "model.define_facts"):
            continue
        recorded.append(consequence)
    _refuse_unmatched_lookups(model, recorded)
    single_values(model, recorded)
    return recorded
