"""Services that the direct writers of a filter-less `define` share.

Quoting, the writable-id test, concept lookup and scalar conversion are the fact
loaders' (`loader_helpers`), re-exported here. The missing-value test and the text
form are the writers' own: no writer ever stores the text of a missing value.
"""
from __future__ import annotations

import sys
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
from tolvin_duckdb.lookup_key_sets import keys_by_positions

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



def report_failed_entity_write(concept: Any, sql: str, row_count: int, exc: BaseException) -> None:
    """Prints what an entity-creation write was doing when it failed (the caller raises the error again)."""
    print(
        "\n--- ERROR IN DEFINITION ---\n"
        "Concept: " + str(concept._concept_name) + "\n"
        "SQL: " + sql + "\n"
        "Tuples count: " + str(row_count) + "\n"
        "Error: " + str(exc) + "\n"
    )
    sys.stdout.flush()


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
    """The length of the lookup values that are lists of values, searching `refs`; None when there is none.

    Every such list gives one fact per position, so all must be of one length: paired up to the shortest,
    the items past it would be dropped without a word.
    """
    lengths: list[tuple[Any, str, int]] = []
    for ref in refs:
        for field, value in lookup_fields_of(ref).items():
            if isinstance(value, (pd.Series, list, tuple)):
                lengths.append((ref, field, len(value)))
    if not lengths:
        return None
    if len({length for _ref, _field, length in lengths}) > 1:
        described = ", ".join(
            str(_read_plain(get_concept_class(ref), "_concept_name")) + ".lookup(" + field + "=<"
            + str(length) + " values>)"
            for ref, field, length in lengths
        )
        raise ValueError(
            "define() with lookups by lists writes one fact per position, so the lists must be of one length; "
            "got " + described + ". Give every list the same number of values (a value shared by all the "
            "facts can be given once, not as a list)."
        )
    return lengths[0][2]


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

    A lookup by other fields names the stored entities whose fields match. Each position must
    name a stored entity: a key no entity has would be written as a link to nothing, which a
    later entity with that key would inherit, so such a lookup is refused. A position with a
    missing value names none.
    """
    fields = lookup_fields_of(ref)
    columns = {field: _column_of(value, length) for field, value in fields.items()}
    rows = min(len(column) for column in columns.values())
    concept = get_concept_class(ref)
    if all(key in columns for key in key_columns):
        found = [[tuple(columns[key][i] for key in key_columns)] for i in range(rows)]
        _refuse_unknown_keys(model, concept, key_columns, [keys[0] for keys in found])
        return found
    positions = [{f: c[i] for f, c in columns.items()} for i in range(rows)]
    read = keys_by_positions(model, concept, key_columns, positions, is_missing)
    found = []
    for conditions, keys in zip(positions, read):
        if keys is None:
            keys = _keys_found(model, concept, key_columns, conditions)
        if not keys and not any(is_missing(v) for v in conditions.values()):
            _refuse_no_entity(concept, conditions)
        found.append(keys)
    return found


def _refuse_no_entity(concept: Any, conditions: dict) -> None:
    name = str(concept._concept_name)
    lookup = name + ".lookup(" + ", ".join(f + "=" + repr(as_python_scalar(v)) for f, v in conditions.items()) + ")"
    raise ValueError(
        "define() with lookups by lists names " + lookup + " at one of their positions, which matches no "
        + name + " row, so there is no " + name + " to link; the facts of this call were not written. "
        "Create it first (" + name + ".new(...)), or correct the lookup."
    )


def _refuse_unknown_keys(model: Any, concept: Any, key_columns: list, keys: list) -> None:
    """Refuse key tuples (without a missing part) that no stored entity of `concept` has."""
    from tolvin_duckdb.loader_lookup_ends import lookup_end_keys

    wanted = dict.fromkeys(
        tuple(as_python_scalar(v) for v in key) for key in keys if not any(is_missing(v) for v in key)
    )
    if len(key_columns) == 1:
        stored = _stored_single_keys(model, concept, key_columns[0], [key[0] for key in wanted])
        missing = [key for key in wanted if _key_text(key[0]) not in stored]
    else:
        wanted_keys = list(wanted)
        read = keys_by_positions(model, concept, key_columns[:1], [dict(zip(key_columns, key)) for key in wanted_keys],
                                 is_missing)
        missing = [
            key for key, keys in zip(wanted_keys, read)
            if not (keys if keys is not None else lookup_end_keys(model, concept, key_columns[0], dict(zip(key_columns, key))))
        ]
    if missing:
        _refuse_no_entity(concept, dict(zip(key_columns, missing[0])))


def _key_text(value: Any) -> str:
    return str(value).lower() if isinstance(value, bool) else str(value)


def _stored_single_keys(model: Any, concept: Any, column: str, values: list) -> set:
    """The text forms of `values` that `concept` rows have in `column`, read in chunks."""
    stored: set = set()
    q_col = "CAST(" + quote_identifier(column) + " AS VARCHAR)"
    for start in range(0, len(values), 1000):
        chunk = [_key_text(v) for v in values[start:start + 1000]]
        rows = fetch_all(
            model.con,
            "SELECT DISTINCT " + q_col + " FROM " + quote_identifier(concept.table_name) + " WHERE " + q_col
            + " IN (" + ", ".join("?" for _ in chunk) + ")",
            chunk,
        )
        stored.update(row[0] for row in rows)
    return stored
