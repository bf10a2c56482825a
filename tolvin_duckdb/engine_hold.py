"""A model's hold on the native engine of its database.

The engine keeps a connection of its own to every database it is loaded into, and the database
keeps the engine through the functions the engine registered in it: left alone, the two keep each
other for the life of the process (an in-memory database is never freed; a file stays locked and
is never checkpointed). So every model takes a hold on the engine when it is built
("SELECT marlo_acquire_engine()"), and a model that opened its database itself gives its hold back
when the model is freed, or earlier when its connection is closed through `model.con.close()`.
The hold given back last closes the engine's own connection, and the tabular-model stand-in's if
that was loaded, so the database closes with the last outside connection to it.

A caller's connection, or a configuration's session connection, stays the caller's: the hold of a
model built on one is never given back, and the engine stays with that database.
"""
from __future__ import annotations

import threading
import weakref
from typing import Any, Callable

import duckdb

_ACQUIRE_SQL = "SELECT marlo_acquire_engine()"
_RELEASE_SQL = "SELECT marlo_release_engine()"
# The stand-in of the tabular-model extension keeps a connection of its own too; the outside
# extension has no such function, and the failing statement is then dropped.
_RELEASE_TABFM_SQL = "SELECT tabfm_release()"


class EngineHold:
    """The hold of one model that opened its database itself; `release` gives it back once."""

    def __init__(self, raw_connection: Any) -> None:
        self._raw: Any = raw_connection
        self._lock = threading.Lock()

    def release(self) -> None:
        """Give the hold back; the engine lets the database go when no hold is left.

        Runs from a finalizer (when the garbage collector frees the model, or at interpreter
        exit), so it never raises: a connection already closed behind the model's back, say,
        leaves the engine as it was.
        """
        with self._lock:
            raw, self._raw = self._raw, None
        if raw is None:
            return
        try:
            released = _engine_released(raw)
        except Exception:
            try:
                # The connection is going away with the model: a transaction left open (or
                # aborted) on it is rolled back, which closing it would do anyway.
                raw.rollback()
                released = _engine_released(raw)
            except Exception:
                return
        if released:
            try:
                raw.execute(_RELEASE_TABFM_SQL).fetchall()
            except Exception:
                pass

    def closing(self, close: Callable[[], Any]) -> Callable[[], Any]:
        """`close` of the model's connection, giving the hold back first."""

        def close_connection() -> Any:
            self.release()
            return close()

        close_connection.__name__ = "close"
        return close_connection


def _engine_released(raw: Any) -> bool:
    row = raw.execute(_RELEASE_SQL).fetchone()
    return bool(row and row[0])


def take_engine_hold(model: Any, opened_by_model: bool) -> bool:
    """Take the model's hold on the engine loaded into `model.con`; true when it will be given back.

    A model that opened its connection gives the hold back when it is freed (or its connection is
    closed through the model); any other model keeps it. A database whose engine was already let
    go cannot take the engine back: the engine's error is raised unchanged. An engine that knows
    no holds (a build from before them) keeps its database for good, as it always did.
    """
    proxy = model.con
    raw = proxy._con
    try:
        raw.execute(_ACQUIRE_SQL).fetchall()
    except duckdb.CatalogException:
        return False
    if not opened_by_model:
        return False
    hold = EngineHold(raw)
    proxy.__dict__["_engine_hold"] = hold
    # The finalizer holds the raw connection, never the model or its proxy.
    weakref.finalize(model, hold.release)
    return True
