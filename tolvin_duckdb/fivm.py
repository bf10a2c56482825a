"""Seeding an incremental view from rows a base table already holds.

The engine maintains a view only from changes propagated after it was created, so rows stored
before that never reach it. `fivm_bulk_load` feeds all of them in with one statement instead of a
host loop of one propagation per row.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.loader_helpers import quote_identifier, sql_string_literal
from tolvin_duckdb.locked_fetch import fetch_all


def fivm_bulk_load(con: Any, view_name: str, table_name: str, payload_column: Optional[str] = None) -> int:
    """Propagate every current row of `table_name` into `view_name`; returns the rows propagated.

    `payload_column` names the column whose value is each row's payload (a weight, say); without it
    every row carries 'true', the payload a Boolean view receives from ordinary writes.

        >>> fivm_bulk_load(model.con, "__fivm__rel_node_reach_node", "rel_node_edge_node")
        12
    """
    info = fetch_all(con, "PRAGMA table_info(" + quote_identifier(table_name) + ");")
    cols = [row[1] for row in info]
    if not cols:
        raise ValueError("fivm_bulk_load: table '" + str(table_name) + "' not found or has no columns")
    if payload_column is None:
        payload_sql = "'true'"
    else:
        if str(payload_column).lower() not in {str(c).lower() for c in cols}:
            raise ValueError(
                "fivm_bulk_load: payload_column '" + str(payload_column)
                + "' is not a column of '" + str(table_name) + "'"
            )
        payload_sql = "CAST(" + quote_identifier(payload_column) + " AS VARCHAR)"
    values_sql = ", ".join("CAST(" + quote_identifier(c) + " AS VARCHAR)" for c in cols)
    statement = (
        "SELECT marlo_fivm_propagate(" + sql_string_literal(view_name) + ", " + sql_string_literal(table_name)
        + ", 1, [" + values_sql + "], " + payload_sql + ") FROM " + quote_identifier(table_name) + ";"
    )
    return len(fetch_all(con, statement))
