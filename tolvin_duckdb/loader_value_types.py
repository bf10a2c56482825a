"""Which value of a failed load does not fit its property's type, told in the caller's terms.

A load writes its values as they are and lets the database convert them: text into a Float, a date
that does not exist, an integer past 64 bits. When a conversion fails, the database names its own
statement and the table's column. This finds the field, the first values (up to five) that do not
convert, and says how to fix them. It runs only once a load failed: a load that succeeds pays nothing.
"""
from __future__ import annotations

from typing import Any, Iterator, Optional

from tolvin_duckdb.loader_frame_keys import frame_column
from tolvin_duckdb.loader_helpers import (
    PLAIN_VALUE_TYPES,
    _attr,
    field_column,
    get_concept_class,
    is_lookup,
    validate_sql_type_name,
)
from tolvin_duckdb.locked_fetch import fetch_all

__all__ = ["computed_value_refusal", "explain_conversion_failure", "is_conversion_failure"]

_USER_TYPES = {
    "DOUBLE": "Float", "FLOAT": "Float", "REAL": "Float", "BIGINT": "Integer", "INTEGER": "Integer",
    "HUGEINT": "Integer", "SMALLINT": "Integer", "DATE": "Date", "TIMESTAMP": "DateTime",
    "TIMESTAMP WITH TIME ZONE": "DateTime", "BOOLEAN": "Boolean", "TIME": "Time", "INTERVAL": "Duration",
}

_FIXES = {
    "Float": "pd.to_numeric(df[col], errors='coerce') turns what is not a number into a missing value",
    "Integer": "pd.to_numeric(df[col], errors='coerce').astype('Int64') keeps whole numbers only",
    "Date": "pd.to_datetime(df[col], errors='coerce').dt.date turns what is not a date into a missing value",
    "DateTime": "pd.to_datetime(df[col], errors='coerce') turns what is not a time into a missing value",
}


def is_conversion_failure(exc: BaseException) -> bool:
    """Whether the database refused a value it could not convert to its column's type."""
    import duckdb

    return isinstance(exc, (duckdb.ConversionException, duckdb.OutOfRangeException))


def _written_values(rule: Any) -> Iterator[tuple]:
    """(construct, concept, field, column, value) for each value the fact writes into a column."""
    kind = type(rule).__name__
    if kind == "EntityCreation":
        concept = rule._concept
        name = str(concept._concept_name)
        for field, value in (rule._properties or {}).items():
            prop = (concept.properties or {}).get(field)
            if prop is not None and type(_attr(prop, "mapped_to")).__name__ == "JoinTable":
                continue
            yield name + ".new(...)", concept, field, field_column(prop, field) if prop is not None else field, value
    elif kind == "PropertyReferenceCall":
        prop_ref = rule.prop_ref
        prop = prop_ref.__dict__.get("prop_obj")
        concept = get_concept_class(prop_ref.__dict__.get("concept_ref"))
        column = _attr(prop, "column_name")
        if concept is not None and isinstance(column, str) and _attr(prop, "mapped_to") is None:
            name = str(_attr(prop, "name"))
            yield str(concept._concept_name) + "." + name + "(...)", concept, name, column, rule.target
    elif kind == "RelationshipCall" and len(rule.args) == 3 and _attr(rule.rel, "value_type") is not None:
        # A valued link: its value goes into the bridge's value column.
        rel = rule.rel
        table = _attr(_attr(rel, "mapped_to"), "table_name")
        if isinstance(table, str):
            name = str(_attr(rel, "value_column_name") or "value")
            shown = str(_attr(rel, "source_concept_name") or "") + "." + str(rel.name) + "(...)"
            yield shown, _Table(table), name, name, rule.args[2]


class _Table:
    """A bridge table seen where a concept's table is read (its `table_name`)."""

    def __init__(self, table_name: str) -> None:
        self.table_name = table_name


def _column_type(model: Any, concept: Any, column: str) -> Optional[str]:
    from tolvin_duckdb.loader_literal_frame import _column_types

    data_type = _column_types(model, concept.table_name).get(str(column).lower())
    if not isinstance(data_type, str) or data_type.upper().startswith("VARCHAR"):
        return None
    return validate_sql_type_name(data_type, str(concept.table_name) + "." + str(column))


def _texts(value: Any) -> Optional[list]:
    """The distinct values a field writes, as text; None for what writes no plain value (a lookup, an expression)."""
    series = frame_column(value)
    if series is not None:
        return list(dict.fromkeys(str(v) for v in series.dropna().tolist()))
    if type(value) in PLAIN_VALUE_TYPES or hasattr(value, "isoformat"):
        return [] if value is None else [str(value)]
    return None


def _not_converting(model: Any, data_type: str, texts: list) -> list:
    if not texts:
        return []
    rows = fetch_all(
        model.con,
        "SELECT v FROM unnest(CAST(? AS VARCHAR[])) AS t(v) WHERE TRY_CAST(v AS " + data_type + ") IS NULL LIMIT 5",
        [texts],
    )
    return [row[0] for row in rows]


def explain_conversion_failure(model: Any, rules: Any) -> Optional[str]:
    """The message naming the first field of `rules` whose values do not convert to its column's type; None
    when none is found (the failure was elsewhere)."""
    for rule in rules:
        for construct, concept, field, column, value in _written_values(rule):
            if is_lookup(value):
                continue
            texts = _texts(value)
            data_type = _column_type(model, concept, column) if texts else None
            if data_type is None:
                continue
            bad = _not_converting(model, data_type, texts)
            shown = {} if frame_column(value) is not None else {str(value): value}
            if not bad:
                continue
            user_type = _USER_TYPES.get(data_type.upper(), data_type)
            article = "an " if user_type[:1] in "AEIOU" else "a "
            series = frame_column(value)
            source = ""
            if series is not None and isinstance(getattr(value, "name", None), str):
                source = " (the frame's column " + repr(value.name) + ")"
            fix = _FIXES.get(user_type)
            return (
                "model.define(" + construct + ") sets " + repr(str(field)) + ", " + article + user_type + ", to "
                + ", ".join(repr(shown.get(v, v)) for v in bad) + source + ", which cannot be read as " + article
                + user_type
                + (" (an Integer holds -2**63 .. 2**63 - 1)" if user_type == "Integer" else "")
                + ". Nothing was written. Give values of that type"
                + ("" if fix is None or series is None else " (for instance " + fix + ")")
                + ", or declare " + repr(str(field)) + " with another type."
            )
    return None


def computed_value_refusal(model: Any, concept: Any, name: Any, exc: BaseException) -> str:
    """The message for a property computed by a define whose values do not convert to the property's type."""
    import re

    data_type = _column_type(model, concept, str(name)) or ""
    user_type = _USER_TYPES.get(data_type.upper(), data_type or "its type")
    article = "an " if user_type[:1] in "AEIOU" else "a "
    found = re.search(r"Could not convert string '(.*?)' to", str(exc))
    value = "" if found is None else " (such as " + repr(found.group(1)) + ")"
    concept_name = str(concept._concept_name)
    return (
        "model.define(" + concept_name + "." + str(name) + "(...)) computes " + repr(str(name)) + ", " + article
        + user_type + ", from values that cannot be read as " + article + user_type + value + ". Nothing was "
        "written. Compute a value of that type (for instance convert it in the expression), or declare "
        + repr(str(name)) + " with another type."
    )
