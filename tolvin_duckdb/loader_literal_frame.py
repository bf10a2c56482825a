"""Literal entity rows written from a frame of their host values instead of VALUES text.

A load of many literal facts would otherwise be one INSERT whose VALUES list DuckDB
parses, and the connection proxy reads, character by character. A frame of the host
values writes the same rows with one short statement. A column goes this way only
when each of its values becomes in the database exactly what its SQL literal would:
whole numbers within 64 bits into numeric or text columns, text into text columns,
truth values into BOOLEAN columns, finite floats into DOUBLE columns (a float's literal is
written with an exponent, which DuckDB reads into DOUBLE correctly rounded, as the host
holds the float), and missing values anywhere. A row group with any other value keeps the VALUES road.

    insert_literal_frame(model, table, "person", ["id", "name"], rows, False)  # True: written
"""
from __future__ import annotations

import math
from typing import Any, Optional

from tolvin_duckdb.loader_helpers import RenderedSQL, quote_identifier, register_frame, temp_view_name
from tolvin_duckdb.locked_fetch import fetch_all

# Below this many rows the VALUES text is short, and one statement cheaper than three.
FRAME_ROWS = 100
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1
_INTEGER_TYPES = frozenset(
    {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
     "UHUGEINT"}
)


class RenderedLiteral(RenderedSQL):
    """The SQL literal of a plain host value, keeping the value for the frame road."""

    # A copy is made from the text alone and gets its value back with its attributes.
    def __new__(cls, text: str, value: Any = None) -> "RenderedLiteral":
        rendered = super().__new__(cls, text)
        rendered.value = value
        return rendered


def _accepts(kind: type, column_type: str, values: list) -> bool:
    if kind is int:
        if not all(_INT64_MIN <= v <= _INT64_MAX for v in values if v is not None):
            return False
        return (
            column_type in _INTEGER_TYPES
            or column_type in ("DOUBLE", "FLOAT", "VARCHAR")
            or column_type.startswith("DECIMAL")
        )
    if kind is float:
        return column_type == "DOUBLE" and all(v is None or math.isfinite(v) for v in values)
    if kind is str:
        return column_type == "VARCHAR"
    if kind is bool:
        return column_type == "BOOLEAN"
    return False


def _column(values: list, column_type: str) -> Optional[Any]:
    """The frame column for one table column's values, or None when one value cannot go as data."""
    import pandas as pd

    kinds = {type(v) for v in values if v is not None}
    if not kinds:
        return pd.Series([None] * len(values), dtype=object)
    if len(kinds) != 1:
        return None
    kind = next(iter(kinds))
    if not _accepts(kind, column_type, values):
        return None
    missing = any(v is None for v in values)
    if kind is int:
        return pd.array(values, dtype="Int64") if missing else pd.Series(values, dtype="int64")
    if kind is float:
        return pd.array(values, dtype="Float64") if missing else pd.Series(values, dtype="float64")
    if kind is bool:
        return pd.array(values, dtype="boolean")
    return pd.Series(values, dtype=object)


def _column_types(model: Any, table_name: str) -> dict:
    """The table's column types by lower-cased name (read again only once a statement may have changed a table's
    definition); a copy, which the caller may change."""
    from tolvin_duckdb.identity_keys import remembered_while_tables_stand

    def read() -> dict:
        rows = fetch_all(
            model.con,
            "SELECT lower(column_name), data_type FROM duckdb_columns() WHERE table_name = ? "
            "AND schema_name = current_schema() AND database_name = current_database()",
            [table_name],
        )
        return {name: data_type for name, data_type in rows}

    return dict(remembered_while_tables_stand(model, ("column types", table_name), read))


def insert_literal_frame(
    model: Any, table: str, table_name: str, names: list, rows: list, writable_id: bool
) -> bool:
    """Writes `rows` (dicts of `names` to rendered literals) into `table` from a frame.

    False, having written nothing, when a value cannot go as data.
    """
    if len(rows) < FRAME_ROWS or not all(isinstance(row[name], RenderedLiteral) for row in rows for name in names):
        return False
    import pandas as pd

    types = _column_types(model, table_name)
    columns: dict = {}
    for index, name in enumerate(names):
        column_type = types.get(str(name).lower())
        if column_type is None:
            return False
        column = _column([row[name].value for row in rows], column_type)
        if column is None:
            return False
        columns["c" + str(index)] = column
    frame = pd.DataFrame(columns)
    targets = [quote_identifier(name) for name in names]
    sources = [quote_identifier("c" + str(index)) for index in range(len(names))]
    if writable_id and quote_identifier("id") not in targets:
        targets.append(quote_identifier("id"))
        sources.append("uuid()")
    view = temp_view_name(frame)
    register_frame(model.con, view, frame, model)
    try:
        model.con.execute(
            "INSERT OR IGNORE INTO " + table + " (" + ", ".join(targets) + ") SELECT "
            + ", ".join(sources) + " FROM " + view
        )
    finally:
        model.con.unregister(view)
    return True
