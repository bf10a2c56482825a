"""The bridge rows and graph-cache announcements of a load's single links, written together.

A single link fact kept in a bridge is one INSERT of one row and announces its two directed edges to
the engine's graph cache: three statements per fact. Within a load the rows are gathered per bridge
and written by multi-row INSERTs, and the edges are sent in one statement per bridge and direction.
A row whose pair is already waiting writes the waiting rows first, so a link given twice fails on
its second copy as it did row by row; `flush_link_rows` writes them before any other write of the
load, and before an error of a later fact is let through (an earlier fact's failure comes first).
A load that fails announces no edges, as its rows are rolled back.

    with links_per_load(model):
        queue_link_row(model, '"rel_doc_owner_org"', '"source_id", "target_id"', ("1", "2"), (1, 2))
        announce_edge(model, ["rel_doc_owner_org", "source_id", "target_id", "1", "2"])
"""
from __future__ import annotations

import contextlib
import contextvars
from typing import Any, Iterator, Optional

from tolvin_duckdb.loader_helpers import sync_edge_cache

__all__ = ["announce_edge", "flush_link_rows", "links_per_load", "queue_link_row"]

_EDGE_SQL = "SELECT marlo_add_edge(?, ?, ?, ?, ?)"
_BATCH_SQL = (
    "SELECT count(marlo_add_edge(?, ?, ?, a, b)) FROM (SELECT unnest(?::VARCHAR[]) AS a, unnest(?::VARCHAR[]) AS b)"
)
_ROWS_PER_INSERT = 1000

_PENDING: contextvars.ContextVar[Optional[dict]] = contextvars.ContextVar("pending_links", default=None)


@contextlib.contextmanager
def links_per_load(model: Any) -> Iterator[None]:
    """Gather the rows and edges queued inside; write the rows and send the edges when the block ends
    without an error."""
    pending: dict = {"rows": {}, "edges": {}}
    token = _PENDING.set(pending)
    try:
        yield
        _flush_rows(model, pending)
    finally:
        _PENDING.reset(token)
    for (table, first_column, second_column), (firsts, seconds) in pending["edges"].items():
        sync_edge_cache(model, _BATCH_SQL, [table, first_column, second_column, firsts, seconds])


def queue_link_row(model: Any, table_sql: str, columns_sql: str, values_sql: tuple, values: tuple) -> None:
    """INSERT the row `values_sql` (SQL texts of `values`) into the bridge `table_sql` (`columns_sql`):
    with the load's other rows of that bridge, or at once outside a load."""
    pending = _PENDING.get()
    if pending is None:
        model.con.execute(_insert_sql(table_sql, columns_sql, [values_sql]))
        return
    # Rows of one statement share their columns' types: values of one host type go together.
    group = (table_sql, columns_sql, tuple(type(v) for v in values))
    rows, seen = pending["rows"].setdefault(group, ([], set()))
    if values in seen:
        _flush_rows(model, pending)
        rows, seen = pending["rows"].setdefault(group, ([], set()))
    rows.append(values_sql)
    seen.add(values)


def flush_link_rows(model: Any) -> None:
    """Write the rows queued so far, before a write or a read of the load that must see them."""
    pending = _PENDING.get()
    if pending is not None:
        _flush_rows(model, pending)


def _flush_rows(model: Any, pending: dict) -> None:
    groups = pending["rows"]
    while groups:
        (table_sql, columns_sql, _types), (rows, _seen) = next(iter(groups.items()))
        del groups[(table_sql, columns_sql, _types)]
        for start in range(0, len(rows), _ROWS_PER_INSERT):
            model.con.execute(_insert_sql(table_sql, columns_sql, rows[start:start + _ROWS_PER_INSERT]))


def _insert_sql(table_sql: str, columns_sql: str, rows: list) -> str:
    return ("INSERT INTO " + table_sql + " (" + columns_sql + ") VALUES "
            + ", ".join("(" + ", ".join(row) + ")" for row in rows) + ";")


def announce_edge(model: Any, params: list) -> None:
    """Announce the edge `params` (table, from column, to column, from key text, to key text): at once
    outside a load, with the load's other edges inside one."""
    pending = _PENDING.get()
    if pending is None:
        sync_edge_cache(model, _EDGE_SQL, params)
        return
    table, first_column, second_column, first, second = params
    firsts, seconds = pending["edges"].setdefault((table, first_column, second_column), ([], []))
    firsts.append(first)
    seconds.append(second)
