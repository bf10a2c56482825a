"""Recorded creations over a wrapped frame whose field looks an entity up by a frame column.

Recorded, `Emp.new(eid=data.eid, dept=Dept.lookup(code=data.dept))` becomes a rule joining the
frame's table with Dept's: a row whose key matches no Dept derives no Emp at all, and neither does
a row with no key. A present key that matches nothing is refused when the fact is recorded (unless a
rule or another frame fact may create such entities); rows with a missing key (None, NaN) are
recorded as a creation of their own, over a table of those rows, without the field.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.loader_helpers import is_lookup, quote_identifier
from tolvin_duckdb.locked_fetch import fetch_all

__all__ = ["frame_lookup_creations"]


def _frame_field(value: Any) -> Any:
    """The (field, column reference) of a lookup by one column of a wrapped frame; None otherwise."""
    if not is_lookup(value) or len(value.lookup_fields) != 1:
        return None
    field, column = next(iter(value.lookup_fields.items()))
    wrapper = getattr(column, "wrapper", None) if type(column).__name__ == "DataColumnReference" else None
    if wrapper is None or type(wrapper).__name__ != "DataFrameWrapper" or getattr(wrapper, "_model", None) is None:
        return None
    return field, column


def _others_may_create(model: Any, table: str, recorded: list) -> bool:
    """Whether a rule with a body, or a recorded creation not given in literals, may create `table` entities."""
    creations = [c for c in recorded if type(c).__name__ == "EntityCreation"]
    for rule in list(getattr(model, "datalog_rules", None) or ()):
        body = getattr(getattr(rule, "query", None), "filters", None)
        for head in list(getattr(rule, "consequences", None) or ()):
            if type(head).__name__ == "EntityCreation":
                if body:
                    if head._concept.table_name == table:
                        return True
                else:
                    creations.append(head)
    return any(
        c._concept.table_name == table and any(type(v).__name__ == "DataColumnReference" for v in c._properties.values())
        for c in creations
    )


def _literal_keys(table: str, field: str, recorded: list, model: Any) -> set:
    heads = list(recorded)
    for rule in list(getattr(model, "datalog_rules", None) or ()):
        heads.extend(getattr(rule, "consequences", None) or ())
    return {
        str(c._properties[field]) for c in heads
        if type(c).__name__ == "EntityCreation" and c._concept.table_name == table and field in c._properties
        and isinstance(c._properties[field], (str, int))
    }


def _refuse_unmatched(model: Any, creation: Any, name: str, value: Any, recorded: list) -> None:
    field, column = _frame_field(value)
    target = value.concept
    if _others_may_create(model, target.table_name, recorded):
        return
    src = quote_identifier(column.wrapper._wrapper_name) + ' AS "__s"'
    q_col = '"__s".' + quote_identifier(column.name)
    present = q_col + " IS NOT NULL"
    if getattr(column.wrapper.df[column.name].dtype, "kind", "") == "f":
        present += " AND NOT isnan(" + q_col + ")"
    rows = fetch_all(
        model.con,
        "SELECT DISTINCT " + q_col + " FROM " + src + " WHERE " + present + " AND NOT EXISTS (SELECT 1 FROM "
        + quote_identifier(target.table_name) + ' AS "__t" WHERE "__t".' + quote_identifier(field) + " = " + q_col
        + ") ORDER BY 1 LIMIT 1000",
    )
    known = _literal_keys(target.table_name, field, recorded, model)
    missing = [r[0] for r in rows if str(r[0]) not in known][:5]
    if not missing:
        return
    concept, target_name = str(creation._concept._concept_name), str(target._concept_name)
    raise ValueError(
        "model.define_facts(" + concept + ".new(...)) sets " + repr(str(name)) + " to " + target_name + ".lookup("
        + str(field) + "=<column " + repr(str(column.name)) + ">), but the frame holds value(s) matching no "
        + target_name + " entity, which no fact or rule creates: " + ", ".join(repr(v) for v in missing)
        + ". Nothing was recorded. Create those " + target_name + " entities first (" + target_name + ".new(...)), "
        "correct the keys, or give None where a row has no " + target_name + "."
    )


def _copy_with(creation: Any, fields: dict) -> Any:
    copy = object.__new__(type(creation))
    copy.__dict__.update(creation.__dict__)
    copy.__dict__["_properties"] = fields
    return copy


def _rebound(fields: dict, wrapper: Any, new_wrapper: Any) -> dict:
    from tolvin_duckdb.wrapper import DataColumnReference

    def rebind(value: Any) -> Any:
        if type(value).__name__ == "DataColumnReference" and value.wrapper is wrapper:
            return DataColumnReference(new_wrapper, value.name)
        if is_lookup(value) and any(getattr(v, "wrapper", None) is wrapper for v in value.lookup_fields.values()):
            return value.concept.lookup(**{f: rebind(v) for f, v in value.lookup_fields.items()})
        return value

    return {name: rebind(value) for name, value in fields.items()}


def frame_lookup_creations(model: Any, creation: Any, recorded: list) -> list:
    """The creations to record for `creation`: itself, or, when a frame lookup field has missing keys, one over
    the rows with every such key and one per missing field over the rows without it (that field left out)."""
    looked_up = {name: value for name, value in creation._properties.items() if _frame_field(value) is not None}
    if not looked_up:
        return [creation]
    for name, value in looked_up.items():
        _refuse_unmatched(model, creation, name, value, recorded)
    wrappers = {id(_frame_field(v)[1].wrapper) for v in looked_up.values()}
    if len(wrappers) != 1:
        return [creation]
    wrapper = _frame_field(next(iter(looked_up.values())))[1].wrapper
    frame = wrapper.df
    missing = {name: frame[_frame_field(v)[1].name].isna().to_numpy() for name, v in looked_up.items()}
    if not any(mask.any() for mask in missing.values()):
        return [creation]
    # Rows are grouped by which of the looked-up fields they lack; each group is its own creation.
    lacking_per_row = [tuple(n for n, mask in missing.items() if mask[i]) for i in range(len(frame))]
    parts = []
    for lacking in dict.fromkeys(lacking_per_row):
        rows = [pattern == lacking for pattern in lacking_per_row]
        part = model.data(frame[rows].reset_index(drop=True))
        fields = {n: v for n, v in creation._properties.items() if n not in lacking}
        parts.append(_copy_with(creation, _rebound(fields, wrapper, part)))
    return parts
