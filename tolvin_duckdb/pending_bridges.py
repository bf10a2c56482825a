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

A property declared by its reading is held the same way, as a whole: `Item.label = model.Property(
f"{Item} has {String:lbl}")` would otherwise add a column "lbl" before the assignment adds "label".
The constructor binds it without storage and holds its storage sync; the assignment forgets the
held sync and syncs under the assigned name, and anything else issues it as a relationship's held
tables are issued (and a lookup of a table's columns too, which may answer from a cache).

The constructor's catalog registrations (the relationship under its reading's name, the foreign keys
of its bridges) are held with its tables and go the same way: the assignment drops them, since it
registers again under the assigned name, and anything else queues them once the tables exist. Sent at
once, the foreign keys of a held table would be refused, as their table does not exist yet.
"""
from __future__ import annotations

import contextlib
from typing import Any, Callable, Iterable, Iterator, Optional

from tolvin_duckdb.catalog_batch import queue

_PENDING = "_pending_bridge_tables"
_HELD_REGISTRATIONS = "_held_bridge_registrations"
_CONSTRUCTING = "_bridge_creation_deferred"
_HELD_SYNCS = "_held_property_syncs"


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


def create_table(rel: Any, table: str, statement: str, prepare: Optional[Callable[[], Any]] = None) -> None:
    """Run `statement` (the CREATE TABLE IF NOT EXISTS of `table`), or hold it while `rel` is constructed.

    `prepare` runs first (held with it): a check of what already holds the name. Held, it looks at the
    table only when the relationship really uses that name, never at the one its reading would give.
    """
    steps = (statement,) if prepare is None else (prepare, statement)
    _run_or_hold(rel, table.lower(), steps)


def add_column(rel: Any, table: str, column: str, *statements: str) -> None:
    """Run `statements` (which add `column` to `table` and fill it), or hold them while `rel` is constructed."""
    _run_or_hold(rel, (table.lower(), column.lower()), statements)


def _run_or_hold(rel: Any, key: Any, statements: tuple) -> None:
    model = rel.model
    if vars(rel).get(_CONSTRUCTING):
        vars(model).setdefault(_PENDING, {})[key] = (rel, statements)
        return
    _run(model, statements)


def _run(model: Any, steps: Iterable[Any]) -> None:
    """Run held steps in order: SQL text through the model's connection, a callable by calling it."""
    for step in steps:
        if callable(step):
            step()
        else:
            model.con.execute(step)


def register(rel: Any, fn: str, params: Iterable[Any]) -> None:
    """Queue the catalog registration `fn(*params)` of `rel`'s storage, or hold it while `rel` is constructed."""
    model = rel.model
    if vars(rel).get(_CONSTRUCTING):
        vars(model).setdefault(_HELD_REGISTRATIONS, []).append((rel, fn, tuple(params)))
        return
    queue(model, fn, params)


def create_now(model: Any, table: str) -> None:
    """Create `table` at once if it is held: rows are about to be written into it."""
    held = (vars(model).get(_PENDING) or {}).pop(table.lower(), None)
    if held is not None:
        _run(model, held[1])


def discard(rel: Any) -> set:
    """Forget what is held for `rel`: the lower-cased names of its tables and (table, column) pairs of its
    columns, none of which was made."""
    registrations = vars(rel.model).get(_HELD_REGISTRATIONS)
    if registrations:
        registrations[:] = [entry for entry in registrations if entry[0] is not rel]
    pending = vars(rel.model).get(_PENDING)
    if not pending:
        return set()
    dropped = {key for key, (owner, _statements) in pending.items() if owner is rel}
    for key in dropped:
        del pending[key]
    return dropped


def hold_sync(prop: Any, source: Any) -> bool:
    """Hold the storage sync of a property just bound under its reading's name; False when there is no
    connection proxy to issue it before the next statement, and the caller syncs at once."""
    model = prop.model
    if not _has_proxy(model):
        return False
    vars(model).setdefault(_HELD_SYNCS, {})[id(prop)] = (prop, source)
    return True


def forget_sync(prop: Any) -> None:
    """Drop the held sync of `prop`: it is bound again, and synced, under the name it is assigned."""
    held = vars(prop.model).get(_HELD_SYNCS)
    if held:
        held.pop(id(prop), None)


def holds_anything(model: Any) -> bool:
    """Whether the model holds a table, a property sync or a registration for `issue` to send (a pure lookup of
    the model's own attributes)."""
    own = getattr(model, "__dict__", None)
    return bool(own) and any(own.get(key) for key in (_PENDING, _HELD_SYNCS, _HELD_REGISTRATIONS))


def holds_syncs(model: Any) -> bool:
    """Whether the model holds a property's storage sync."""
    own = getattr(model, "__dict__", None)
    return bool(own) and bool(own.get(_HELD_SYNCS))


def issue(model: Any) -> None:
    """Create every held table whose relationship is no longer being constructed, and run every held
    property sync.

    A table whose steps fail (a populated table of that name whose keys do not fit) does not keep the
    others from being made: the first failure is raised once everything else is issued, and is not
    held again.
    """
    held = vars(model).get(_HELD_SYNCS)
    if held:
        syncs = list(held.values())
        held.clear()
        for prop, source in syncs:
            prop._sync_schema(source)
    failure: Optional[BaseException] = None
    pending = vars(model).get(_PENDING)
    if pending:
        ready = [(key, statements) for key, (rel, statements) in pending.items() if not vars(rel).get(_CONSTRUCTING)]
        for key, _statements in ready:
            del pending[key]
        for _key, statements in ready:
            try:
                _run(model, statements)
            except Exception as exc:
                failure = failure or exc
    registrations = vars(model).get(_HELD_REGISTRATIONS)
    if registrations:
        # Queued after the tables above are made, so the next flush finds them.
        ready_registrations = [entry for entry in registrations if not vars(entry[0]).get(_CONSTRUCTING)]
        registrations[:] = [entry for entry in registrations if vars(entry[0]).get(_CONSTRUCTING)]
        for _rel, fn, params in ready_registrations:
            try:
                queue(model, fn, params)
            except Exception:
                # As when queued at once: a refused registration waits for the next full catalog sync.
                pass
    if failure is not None:
        raise failure
