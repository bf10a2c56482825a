"""Rows put into a table with one statement: a prepared statement run once per row costs about a millisecond a
row, which tests that load hundreds of edges pay at every load."""
from __future__ import annotations

from typing import Any, Iterable, Sequence


def insert_rows(con: Any, table: str, rows: Iterable[Sequence[Any]]) -> None:
    """Inserts `rows` (tuples in the table's column order) into `table`, in their order, with one statement."""
    columns = [list(values) for values in zip(*rows)]
    if columns:
        con.execute(f"INSERT INTO {table} SELECT {', '.join(['unnest(?)'] * len(columns))}", columns)
