"""Seeding an incremental view from rows a base table already holds, and the text a row is sent as.

The engine maintains a view only from changes propagated after it was created, so rows stored
before that never reach it. `fivm_bulk_load` feeds all of them in with one statement instead of a
host loop of one propagation per row.

A view keeps each row as the texts of its values, casts them back to the column types when it is
read, and takes a retraction only of a row it holds as those very texts. Every road that reads rows
from the database to send them (the connection proxy's captured writes and the rows an UPDATE
replaces, a transaction rolled back, a table sent anew, the loader here) has DuckDB spell them
(`texts_select`, `TEXTS_RETURNING`): its text of a value casts back to the very value for every type
(a blob's bytes, a map, an interval's months, a timestamp's nanoseconds, an infinite date), which the
host's own rendering of the fetched value does not, and a row loaded one way and deleted another is
still the same row to the view. `value_text` renders the host values a statement was given as
parameters.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_all, statement_lock_of


# Appended to a write so that DuckDB reports the rows it wrote, each value as its text.
TEXTS_RETURNING = " RETURNING COLUMNS(*)::VARCHAR"


def texts_select(source: str) -> str:
    """A SELECT of every column of `source` (a table reference, with its alias if any) as DuckDB's text of each
    value, the column names kept."""
    return "SELECT COLUMNS(*)::VARCHAR FROM " + source


def value_text(value: Any) -> Optional[str]:
    """The text a value is sent to a view as: the host's own rendering of the value DuckDB hands back
    ('True', '2024-01-02 03:04:05.500000'), None for NULL. A list or struct is spelled as DuckDB spells
    one, which casts back to the same value ("[1, NULL]", "['it\\'s']")."""
    if value is None:
        return None
    if isinstance(value, (list, tuple, dict)):
        return _nested_text(value)
    return str(value)


def _nested_text(value: Any) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_nested_text(item) for item in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(_nested_text(str(k)) + ": " + _nested_text(v) for k, v in value.items()) + "}"
    return str(value)


def table_texts(con: Any, table_name: str) -> tuple[list[str], list[list[Optional[str]]]]:
    """The table's column names and every row of it as the texts of its values, read in one statement."""
    with statement_lock_of(con):
        result = con.execute(texts_select(quote_identifier(table_name)) + ";")
        columns = [str(column[0]) for column in result.description]
        rows = result.fetchall()
    return columns, [list(row) for row in rows]


def propagate_texts(
    con: Any, view_name: str, table_name: str, rows: list[list[Optional[str]]], payload_at: Optional[int] = None
) -> int:
    """Add the rows (texts, as `table_texts` gives them) to the view in one statement; the payload is the
    value at `payload_at` in each row, else 'true'. Returns the rows propagated."""
    if not rows:
        return 0
    if payload_at is None:
        payload = "'true'"
        params: list = [view_name, table_name, rows]
    else:
        payload = "r[?]"
        params = [view_name, table_name, payload_at + 1, rows]
    counted = fetch_all(
        con,
        "SELECT count(marlo_fivm_propagate(?, ?, 1, r, " + payload + ", false)) FROM unnest(?::VARCHAR[][]) AS t(r);",
        params,
    )
    return int(counted[0][0])


def fivm_bulk_load(con: Any, view_name: str, table_name: str, payload_column: Optional[str] = None) -> int:
    """Send `view_name` every current row of `table_name`, in place of whatever it was sent of that table
    before; returns the rows propagated.

    `payload_column` names the column whose value is each row's payload (a weight, say); without it
    every row carries 'true', the payload a Boolean view receives from ordinary writes. Loading a table
    again re-seeds the view from it: a natural view does not count the rows twice, a weighted one keeps no
    road deleted since, and a view the engine held out of step with the table answers again.

        >>> fivm_bulk_load(model.con, "__fivm__rel_node_reach_node", "rel_node_edge_node")
        12
    """
    cols, texts = table_texts(con, table_name)
    payload_at = None
    if payload_column is not None:
        lowered = [c.lower() for c in cols]
        if str(payload_column).lower() not in lowered:
            raise ValueError(
                "fivm_bulk_load: payload_column '" + str(payload_column)
                + "' is not a column of '" + str(table_name) + "'"
            )
        payload_at = lowered.index(str(payload_column).lower())
    fetch_all(con, "SELECT marlo_fivm_forget_relation(?, ?);", [view_name, str(table_name)])
    # Spelled by DuckDB, as the proxy has the rows of the table's later writes spelled.
    return propagate_texts(con, view_name, str(table_name), texts, payload_at)
