"""Facts recorded together (`define_facts`) that give one entity two values of a single-valued property.

Recorded facts are evaluated later as rules, and a rule evaluation that derives two values for one
column fails, after the facts are recorded. A load at once refuses such facts (loader_repeated_keys);
recorded facts are refused the same way, before anything is recorded: literal creations and property
calls compared by the entity's identity key, with each other and with the literal facts that earlier
calls recorded (the model's body-less rules); a creation read from a wrapped frame compared row by row
over the frame's table.

    single_values(model, [C.new(k=1, v=1), C.v(C.lookup(k=1), 2)])  # ValueError naming k = 1, 'v', 1 and 2
    m.define_facts(C.v(C.lookup(k=1), 4)); m.define_facts(C.v(C.lookup(k=1), 5))  # the second refused
"""
from __future__ import annotations

import datetime as _dt
import decimal as _decimal
from typing import Any, Iterator, Optional

from tolvin_duckdb.loader_helpers import (
    _attr, as_python_scalar, field_column, get_concept_class, is_lookup, quote_identifier, sql_literal,
)
from tolvin_duckdb.loader_repeated_keys import frame_repeats

__all__ = ["literal_slots", "single_values", "single_values_of_one_define"]

_RECORDED = "_recorded_fact_values"

_COMPARABLE = (str, int, float, bool, _decimal.Decimal, _dt.date, _dt.time, _dt.timedelta)


def _column_of(concept: Any, field: Any) -> Optional[str]:
    """The concept table's column holding `field`, or None when the field is stored elsewhere (a bridge)."""
    prop = concept.properties.get(field)
    if prop is None or type(_attr(prop, "mapped_to")).__name__ == "JoinTable":
        return None
    return field_column(prop, str(field))


def _literal(value: Any) -> Any:
    value = as_python_scalar(value)
    return value if isinstance(value, _COMPARABLE) else None


def _identity(concept: Any, fields: dict) -> Optional[tuple]:
    scheme = list(concept.get_identity_scheme())
    if not scheme or any(f not in fields for f in scheme):
        return None
    key = tuple(_literal(fields[f]) for f in scheme)
    return None if any(k is None for k in key) else tuple(zip(scheme, key))


def _wrapper_of(fields: dict) -> Any:
    for value in fields.values():
        wrapper = getattr(value, "__dict__", {}).get("wrapper")
        if wrapper is not None and isinstance(getattr(wrapper, "_wrapper_name", None), str):
            return wrapper
    return None


def _check_frame(model: Any, concept: Any, fields: dict, wrapper: Any) -> None:
    columns, exprs = [], []
    for field, value in fields.items():
        column = _column_of(concept, field)
        if column is None or is_lookup(value):
            continue
        if getattr(value, "__dict__", {}).get("wrapper") is wrapper:
            expr = quote_identifier(value.name)
        elif _literal(value) is not None:
            expr = sql_literal(value)
        else:
            continue
        columns.append(quote_identifier(column))
        exprs.append(expr)
    frame_repeats(model, concept, columns, exprs, quote_identifier(wrapper._wrapper_name), "model.define_facts")


def _property_call(call: Any) -> tuple:
    """(concept, lookup fields, property name, value) of `C.p(C.lookup(...), value)`, or Nones."""
    prop_ref = call.prop_ref
    source, target = prop_ref.__dict__.get("concept_ref"), call.target
    if isinstance(target, tuple) and len(target) == 2:
        source, target = target
    if not is_lookup(source):
        return None, None, None, None
    return get_concept_class(source), source.lookup_fields, _attr(prop_ref.__dict__.get("prop_obj"), "name"), target


def _literal_facts(facts: list) -> list:
    """(concept, identity key, field, value) of each literal field value the facts give."""
    found = []
    for fact in facts:
        kind = type(fact).__name__
        if kind == "EntityCreation":
            concept, fields = fact._concept, fact._properties
            key = None if _wrapper_of(fields) is not None else _identity(concept, fields)
            if key is not None:
                found.extend((concept, key, field, value) for field, value in fields.items())
        elif kind == "PropertyReferenceCall":
            concept, lookup, field, value = _property_call(fact)
            key = None if concept is None else _identity(concept, lookup)
            if key is not None and len(lookup) == len(key):
                found.append((concept, key, field, value))
        elif kind == "RelationshipCall" and type(fact.rel).__name__ == "Property" and len(fact.args) == 2:
            # A property whose value is an entity, called as `C.p(C.lookup(...), T.lookup(...))`.
            source, value = fact.args
            if is_lookup(source):
                concept = get_concept_class(source)
                key = _identity(concept, source.lookup_fields)
                if key is not None and len(source.lookup_fields) == len(key):
                    found.append((concept, key, _attr(fact.rel, "name"), value))
    return found


def _values(facts: list, lookups: bool = False) -> Iterator[tuple]:
    """((concept, identity key, field name), value) of each literal value the facts give a column.

    With `lookups`, an entity found by its whole identity key (`Org.lookup(oid=1)`) is a value too, told by
    its concept and key.
    """
    for concept, key, field, value in _literal_facts(facts):
        if _column_of(concept, field) is None:
            continue
        if lookups and is_lookup(value):
            target = get_concept_class(value)
            found = _identity(target, _attr(value, "lookup_fields") or {})
            value = None if found is None else _Entity(str(target._concept_name), found)
        else:
            value = _literal(value)
        if value is not None:
            yield (concept, key, str(field)), value


class _Entity(tuple):
    """An entity given by its concept's name and identity key, shown as the define wrote it."""

    def __new__(cls, name: str, key: tuple) -> "_Entity":
        return super().__new__(cls, (name, key))

    def __repr__(self) -> str:
        return "the " + self[0] + " with " + ", ".join(str(f) + " = " + repr(k) for f, k in self[1])


def literal_slots(fact: Any) -> list:
    """The (concept, identity key, field name) of each single-valued column the fact gives a literal value."""
    return [slot for slot, _value in _values([fact])]


def _recorded_values(model: Any) -> dict:
    """The values the facts of earlier `define_facts` calls (the consequences of the model's body-less rules)
    give, by (concept, identity key, field name).

    Kept on the model and brought up to date from the rules added since the last call, so that many calls of
    a few facts each stay linear; read again from the start when the list of rules changed otherwise.
    """
    rules = list(getattr(model, "datalog_rules", None) or ())
    done, last, values = vars(model).get(_RECORDED, (0, None, {}))
    if done > len(rules) or (done and rules[done - 1] is not last):
        done, values = 0, {}
    for rule in rules[done:]:
        query = getattr(rule, "query", None)
        if query is not None and not list(getattr(query, "filters", None) or ()):
            for slot, value in _values(list(getattr(rule, "consequences", None) or ())):
                values.setdefault(slot, value)
    vars(model)[_RECORDED] = (len(rules), rules[-1] if rules else None, values)
    return values


def single_values(model: Any, facts: list) -> None:
    """Raise when the facts, or the facts and those recorded before, give one entity two different values
    of one column of its table."""
    recorded = _recorded_values(model)
    seen: dict = {}
    for fact in facts:
        if type(fact).__name__ == "EntityCreation":
            wrapper = _wrapper_of(fact._properties)
            if wrapper is not None:
                _check_frame(model, fact._concept, fact._properties, wrapper)
    for slot, value in _values(facts):
        before = slot in recorded
        earlier = recorded[slot] if before else seen.setdefault(slot, value)
        if earlier == value:
            continue
        concept, key, field = slot
        name = str(concept._concept_name)
        raise ValueError(
            "model.define_facts(...) gives the " + name + " with " + ", ".join(
                str(f) + " = " + repr(k) for f, k in key
            ) + " two values of " + repr(field) + " (" + repr(earlier)
            + (", recorded by an earlier define_facts call," if before else "") + " and " + repr(value)
            + "), which holds one value per " + name + "; nothing was recorded. Give each " + name
            + " one value."
        )


def single_values_of_one_define(facts: list) -> None:
    """Raise when the literal facts of one `model.define` give one entity two different values of one column of
    its table (a property call beside another, or beside a creation): the later would silently replace the
    earlier. A later define replacing a stored value is not checked here; the same value twice is one value."""
    seen: dict = {}
    for fact in facts:
        # Two creations of one key are the loader's to compare (loader_repeated_keys), with its own message.
        created = type(fact).__name__ == "EntityCreation"
        for slot, value in _values([fact], lookups=True):
            earlier, earlier_created = seen.setdefault(slot, (value, created))
            if earlier != value and not (created and earlier_created):
                _refuse_second_value(slot, earlier, value)


def _refuse_second_value(slot: tuple, earlier: Any, value: Any) -> None:
    concept, key, field = slot
    name = str(concept._concept_name)
    raise ValueError(
        "model.define(...) gives the " + name + " with " + ", ".join(str(f) + " = " + repr(k) for f, k in key)
        + " two values of " + repr(field) + " (" + repr(earlier) + " and " + repr(value)
        + "), which holds one value per " + name + "; nothing was written. Give each " + name
        + " one value in one define (a later define replaces a stored value)."
    )
