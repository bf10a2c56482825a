"""Bridge tables of a relationship under construction, created only once its name is settled.

A relationship is declared before the caller assigns it: in `Item.tags = model.Relationship(
f"{Item} is tagged {String:tag}")` the declaration syncs its storage under the reading's name
("tag") and the assignment then renames it ("tags"). A table created under the first name would
be left behind in every database file, and could not be created at all in a read-only one.

While a relationship's constructor syncs its storage, the CREATE TABLE statements of its bridges
are held on the model instead of run. The assignment that follows discards them and syncs under
the assigned name; anything else the caller does first (any statement through the model's
connection proxy, or closing it) issues them as they are, so a relationship that is never
assigned still has its tables before they are read.
"""
from __future__ import annotations

import contextlib
from typing import Any, Iterator

_PENDING = "_pending_bridge_tables"
_CONSTRUCTING = "_bridge_creation_deferred"


def _has_proxy(model: Any) -> bool:
    con = vars(model).get("con")
    return con is not None and hasattr(con, "issue_pending_bridges")


@contextlib.contextmanager
def constructing(rel: Any) -> Iterator[None]:
    """The scope of a relationship's first sync: its bridge tables are held, not created."""
    model = rel.model
    if not _has_proxy(model):
        yield
        return
    vars(rel)[_CONSTRUCTING] = True
    try:
        yield
    finally:
        vars(rel).pop(_CONSTRUCTING, None)


def create_table(rel: Any, table: str, statement: str) -> None:
    """Run `statement` (the CREATE TABLE IF NOT EXISTS of `table`), or hold it while `rel` is constructed."""
    model = rel.model
    if vars(rel).get(_CONSTRUCTING):
        vars(model).setdefault(_PENDING, {})[table.lower()] = (rel, statement)
        return
    model.con.execute(statement)


def create_now(model: Any, table: str) -> None:
    """Create `table` at once if it is held: rows are about to be written into it."""
    held = (vars(model).get(_PENDING) or {}).pop(table.lower(), None)
    if held is not None:
        model.con.execute(held[1])


def discard(rel: Any) -> set[str]:
    """Forget the held tables of `rel` (lower-cased names): none of them was created."""
    pending = vars(rel.model).get(_PENDING)
    if not pending:
        return set()
    dropped = {table for table, (owner, _statement) in pending.items() if owner is rel}
    for table in dropped:
        del pending[table]
    return dropped


def issue(model: Any) -> None:
    """Create every held table whose relationship is no longer being constructed."""
    pending = vars(model).get(_PENDING)
    if not pending:
        return
    ready = [(table, statement) for table, (rel, statement) in pending.items() if not vars(rel).get(_CONSTRUCTING)]
    for table, _statement in ready:
        del pending[table]
    for _table, statement in ready:
        model.con.execute(statement)
