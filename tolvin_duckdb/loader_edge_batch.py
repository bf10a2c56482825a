"""The graph-cache announcements of a load's single links, sent together once its links are written.

A single link fact announces its two directed edges to the engine's graph cache. Sent one statement
each, they cost two statements per fact; within a load they are gathered and sent in one statement per
bridge and direction when the load's facts are all written. A load that fails announces nothing, as
its rows are rolled back.

    with edges_per_load(model):
        announce_edge(model, ["rel_doc_owner_org", "source_id", "target_id", "1", "2"])
"""
from __future__ import annotations

import contextlib
import contextvars
from typing import Any, Iterator, Optional

from tolvin_duckdb.loader_helpers import sync_edge_cache

__all__ = ["announce_edge", "edges_per_load"]

_EDGE_SQL = "SELECT marlo_add_edge(?, ?, ?, ?, ?)"
_BATCH_SQL = (
    "SELECT count(marlo_add_edge(?, ?, ?, a, b)) FROM (SELECT unnest(?::VARCHAR[]) AS a, unnest(?::VARCHAR[]) AS b)"
)

_PENDING: contextvars.ContextVar[Optional[dict]] = contextvars.ContextVar("pending_edges", default=None)


@contextlib.contextmanager
def edges_per_load(model: Any) -> Iterator[None]:
    """Gather the edges announced inside, and send them when the block ends without an error."""
    pending: dict = {}
    token = _PENDING.set(pending)
    try:
        yield
    finally:
        _PENDING.reset(token)
    for (table, first_column, second_column), (firsts, seconds) in pending.items():
        sync_edge_cache(model, _BATCH_SQL, [table, first_column, second_column, firsts, seconds])


def announce_edge(model: Any, params: list) -> None:
    """Announce the edge `params` (table, from column, to column, from key text, to key text): at once
    outside a load, with the load's other edges inside one."""
    pending = _PENDING.get()
    if pending is None:
        sync_edge_cache(model, _EDGE_SQL, params)
        return
    table, first_column, second_column, first, second = params
    firsts, seconds = pending.setdefault((table, first_column, second_column), ([], []))
    firsts.append(first)
    seconds.append(second)
