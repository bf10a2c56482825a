"""Services that the direct writers of a filter-less `define` share.

Quoting, the writable-id test, concept lookup and scalar conversion are the fact
loaders' (`loader_helpers`), re-exported here. The missing-value test and the text
form are the writers' own: no writer ever stores the text of a missing value.
"""
from __future__ import annotations

from typing import Any

import pandas as pd

from tolvin_duckdb.expression import _read_plain
from tolvin_duckdb.loader_helpers import (  # noqa: F401  (the writers import them from here)
    as_python_scalar,
    get_concept_class,
    generates_entity_id,
    has_writable_id_column,
    quote_identifier,
    utc_instant,
)
from tolvin_duckdb.locked_fetch import exact_values, fetch_all

_ID_COLUMN_SQL = (
    "SELECT column_default FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = 'id'"
)


def relation_of(call: Any) -> Any:
    """The property object a property call asserts; a call made on the declaration is its own."""
    prop_ref = call.prop_ref
    prop = _read_plain(prop_ref, "prop_obj")
    return prop_ref if prop is None else prop


def _id_column_rows(model: Any, table_name: str) -> list | None:
    try:
        return fetch_all(model.con, _ID_COLUMN_SQL, [table_name])
    except Exception:
        return None


def has_defaulted_id_column(model: Any, table_name: str) -> bool:
    """Whether the table has an id column that the database fills from a default."""
    rows = _id_column_rows(model, table_name)
    return bool(rows) and rows[0][0] is not None


def is_missing(value: Any) -> bool:
    """None, NaN, NaT or NA: a cell that holds no value."""
    if value is None:
        return True
    if hasattr(value, "__len__"):
        return False
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False



def text_or_null(value: Any) -> str | None:
    """The text form of a cell, or None (SQL NULL) for a missing one."""
    return None if is_missing(value) else str(as_python_scalar(value))


def query_rows(query: Any) -> list[tuple]:
    """The rows of `query` (read as `to_df` reads them), holding its values exactly.

    The values are written back as text, so each must keep every digit: a frame's
    float64 would round a DECIMAL or HUGEINT, and an integer column beside a NULL.
    """
    with exact_values():
        frame = query.to_df()
    # itertuples keeps each cell as it is; a row Series would convert them.
    return [tuple(row) for row in frame.itertuples(index=False, name=None)]


def clear_traversal_state(ref: Any) -> None:
    """Forget the targets that call syntax recorded on a reference."""
    traversed = _read_plain(ref, "_traversed_targets")
    if traversed is not None:
        try:
            traversed.clear()
        except Exception:
            pass
    if _read_plain(ref, "relationship_path") is not None or (
        isinstance(getattr(ref, "__dict__", None), dict) and "relationship_path" in ref.__dict__
    ):
        ref.relationship_path = None


def lookup_fields_of(ref: Any) -> dict:
    fields = _read_plain(ref, "lookup_fields")
    return fields if isinstance(fields, dict) and fields else {}


def sequence_length(refs: Any) -> int | None:
    """Length of the first lookup value that is a list of values, searching `refs` in order."""
    for ref in refs:
        for value in lookup_fields_of(ref).values():
            if isinstance(value, (pd.Series, list, tuple)):
                return len(value)
    return None


def _column_of(value: Any, length: int) -> list:
    if isinstance(value, (pd.Series, list, tuple)):
        return list(value)
    return [value] * length


def _keys_found(model: Any, concept: Any, key_columns: list, conditions: dict) -> list[tuple]:
    table = quote_identifier(concept.table_name)
    clauses: list[str] = []
    params: list = []
    for field, value in conditions.items():
        column = table + "." + quote_identifier(field)
        if is_missing(value):
            clauses.append(column + " IS NULL")
        else:
            clauses.append(column + " = ?")
            params.append(utc_instant(as_python_scalar(value)))
    sql = (
        "SELECT " + ", ".join(table + "." + quote_identifier(k) for k in key_columns)
        + " FROM " + table + " WHERE " + " AND ".join(clauses)
    )
    return [tuple(row) for row in fetch_all(model.con, sql, params)]


def lookup_key_rows(model: Any, ref: Any, key_columns: list, length: int) -> list[list[tuple]]:
    """For each position of a lookup, the key tuples of the entities it names there.

    A lookup that gives every key column is taken as it stands, whether or not
    such an entity is stored. A lookup by other fields names the stored
    entities whose fields match; one that matches nothing names none.
    """
    fields = lookup_fields_of(ref)
    columns = {field: _column_of(value, length) for field, value in fields.items()}
    rows = min(len(column) for column in columns.values())
    if all(key in columns for key in key_columns):
        return [[tuple(columns[key][i] for key in key_columns)] for i in range(rows)]
    concept = get_concept_class(ref)
    return [
        _keys_found(model, concept, key_columns, {f: c[i] for f, c in columns.items()})
        for i in range(rows)
    ]
