"""The bridge rows and graph-cache announcements of a load's single links, written together.

A single link fact kept in a bridge is one INSERT of one row and announces its two directed edges to
the engine's graph cache: three statements per fact. Within a load the rows are gathered per bridge
and written by multi-row INSERTs, and the edges are sent in one statement per bridge and direction.
A row whose pair is already waiting writes the waiting rows first, so a link given twice fails on
its second copy with the database's constraint error, as it does row by row (creations, which write
their bridge rows OR IGNORE, keep one). `flush_link_rows` writes the rows before any other write of
the load, and before an error of a later fact is let through (an earlier fact's failure comes first).
A load that fails announces no edges, as its rows are rolled back.

A valued link (`queue_valued_row`) holds one value per key (its ends and index values): the same link given
again with the same value is written once, and given another value, in the load or beside the row the
bridge holds, it is refused through the caller's `clash` before any row of the load is written.

    with links_per_load(model):
        queue_link_row(model, '"rel_doc_owner_org"', '"source_id", "target_id"', ("1", "2"), (1, 2))
        announce_edge(model, ["rel_doc_owner_org", "source_id", "target_id", "1", "2"])
"""
from __future__ import annotations

import contextlib
import contextvars
from typing import Any, Callable, Iterator, Optional

from tolvin_duckdb.loader_helpers import sync_edge_cache

__all__ = [
    "BATCHED_KEYS", "announce_edge", "first_in_load", "flush_link_rows", "links_per_load", "queue_creation_work",
    "queue_link_row", "queue_valued_row",
]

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
    pending: dict = {"rows": {}, "edges": {}, "creations": [], "done": set(), "valued": {}, "clashes": {}}
    token = _PENDING.set(pending)
    try:
        yield
        _flush_rows(model, pending)
    finally:
        _PENDING.reset(token)
    for (table, first_column, second_column), (firsts, seconds) in pending["edges"].items():
        sync_edge_cache(model, _BATCH_SQL, [table, first_column, second_column, firsts, seconds])


def queue_link_row(
    model: Any, table_sql: str, columns_sql: str, values_sql: tuple, values: tuple, or_ignore: bool = False
) -> None:
    """INSERT (OR IGNORE) the row `values_sql` (SQL texts of the host keys `values`) into the bridge
    `table_sql` (`columns_sql`): with the load's other rows of that bridge, or at once outside a load."""
    verb = "INSERT OR IGNORE INTO " if or_ignore else "INSERT INTO "
    pending = _PENDING.get()
    if pending is None:
        model.con.execute(_insert_sql(verb, table_sql, columns_sql, [values_sql]))
        return
    # Rows of one statement share their columns' types: values of one host type go together.
    group = (verb, table_sql, columns_sql, tuple(type(v) for v in values))
    rows, seen = pending["rows"].setdefault(group, ([], set()))
    # The SQL texts tell rows apart: equal keys of two concepts are two rows of a bridge whose ends
    # are qualified ("Book:7", "Magazine:7").
    if values_sql in seen:
        if or_ignore:
            return  # the row is written once either way
        _flush_rows(model, pending)
        rows, seen = pending["rows"].setdefault(group, ([], set()))
    rows.append(values_sql)
    seen.add(values_sql)


def queue_valued_row(
    model: Any, table_sql: str, columns: list, values_sql: tuple, values: tuple, clash: Callable[..., None],
    repeat_fails: bool = False,
) -> None:
    """INSERT the row `values_sql` (SQL texts of the host values `values`, the value last) of a valued link
    into the bridge `table_sql` (quoted `columns`), unless the bridge or the load holds that link already.

    A link held with another value is refused by `clash(key_values, first, second, held)`: the key's values,
    the value met first and the one given now, and whether the first is stored in the bridge.
    With `repeat_fails` (a bridge whose key is its whole row) the same link and value again is written again,
    so that it fails with the database's constraint error as a repeated plain link does."""
    pending = _PENDING.get()
    key = (table_sql, values_sql[:-1])
    verb = "INSERT INTO " if repeat_fails else "INSERT OR IGNORE INTO "
    if pending is None:
        _refuse_held_values(model, table_sql, columns, [values_sql], clash)
        model.con.execute(_insert_sql(verb, table_sql, ", ".join(columns), [values_sql]))
        return
    waiting = pending["valued"].get(key)
    if waiting is not None:
        if waiting != values[-1]:
            clash(values[:-1], waiting, values[-1], False)
        if not repeat_fails:
            return  # the same link and value again: written once
    pending["valued"][key] = values[-1]
    group = (verb, table_sql, ", ".join(columns), tuple(type(v) for v in values))
    pending["clashes"][group] = (columns, clash)
    rows, seen = pending["rows"].setdefault(group, ([], set()))
    rows.append(values_sql)
    seen.add(values_sql)


def _refuse_held_values(model: Any, table_sql: str, columns: list, rows: list, clash: Callable[..., None]) -> None:
    """Call `clash` for the first of `rows` whose link the bridge holds with another value."""
    given = ", ".join("g" + str(i) for i in range(len(columns)))
    same = " AND ".join("held." + column + " = g" + str(i) for i, column in enumerate(columns[:-1]))
    value = "held." + columns[-1]
    held = model.con.execute(
        "SELECT " + ", ".join("held." + column for column in columns[:-1]) + ", " + value + ", g"
        + str(len(columns) - 1) + " FROM " + table_sql + " AS held JOIN (VALUES "
        + ", ".join("(" + ", ".join(row) + ")" for row in rows) + ") AS given(" + given + ") ON " + same
        + " WHERE " + value + " IS DISTINCT FROM g" + str(len(columns) - 1) + " LIMIT 1"
    ).fetchall()
    if held:
        *key, first, second = held[0]
        clash(tuple(key), first, second, True)


# Key values whose rows are written with the load's other links (their literals keep one type per host type).
BATCHED_KEYS = (int, str)


def first_in_load(statement: str) -> bool:
    """Whether `statement` (an idempotent one, such as CREATE TABLE IF NOT EXISTS) is met for the first
    time in this load; always True outside a load."""
    pending = _PENDING.get()
    if pending is None:
        return True
    if statement in pending["done"]:
        return False
    pending["done"].add(statement)
    return True


def queue_creation_work(work: Callable[[dict], None], lookups: list) -> bool:
    """Leave `work` (a creation's checks and bridge rows) to the next flush, which reads the keys of
    `lookups` (ends looked up by key) for all waiting creations at once and passes them to it as
    memo to keys. False, having queued nothing, outside a load."""
    pending = _PENDING.get()
    if pending is None:
        return False
    pending["creations"].append((work, lookups))
    return True


def flush_link_rows(model: Any) -> None:
    """Do the waiting creations' work and write the rows queued so far, before a write or a read of
    the load that must see them."""
    pending = _PENDING.get()
    if pending is not None:
        _flush_rows(model, pending)


def _flush_rows(model: Any, pending: dict) -> None:
    try:
        _run_waiting(model, pending)
    except BaseException:
        # The load fails: nothing of it is written later (its transaction refuses any further statement).
        pending["creations"] = []
        pending["rows"].clear()
        pending["clashes"].clear()
        raise


def _run_waiting(model: Any, pending: dict) -> None:
    from tolvin_duckdb.loader_lookup_ends import key_lookup_matches

    waiting = pending["creations"]
    if waiting:
        pending["creations"] = []
        found = key_lookup_matches(model, [end for _work, lookups in waiting for end in lookups])
        for work, _lookups in waiting:
            work(found)
    groups = pending["rows"]
    clashes = pending["clashes"]
    # Valued links are compared with the rows the bridge holds before any row of the load is written.
    for group, (rows, _seen) in groups.items():
        if group in clashes:
            columns, clash = clashes[group]
            for start in range(0, len(rows), _ROWS_PER_INSERT):
                _refuse_held_values(model, group[1], columns, rows[start:start + _ROWS_PER_INSERT], clash)
    while groups:
        (verb, table_sql, columns_sql, types), (rows, _seen) = next(iter(groups.items()))
        del groups[(verb, table_sql, columns_sql, types)]
        clashes.pop((verb, table_sql, columns_sql, types), None)
        for start in range(0, len(rows), _ROWS_PER_INSERT):
            model.con.execute(_insert_sql(verb, table_sql, columns_sql, rows[start:start + _ROWS_PER_INSERT]))


def _insert_sql(verb: str, table_sql: str, columns_sql: str, rows: list) -> str:
    return (verb + table_sql + " (" + columns_sql + ") VALUES "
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
