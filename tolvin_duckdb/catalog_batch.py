"""Queue of native catalog registrations, issued as a few multi-row statements.

Declarations never register with the extension themselves: they `queue` a row,
and whoever holds the queue issues it before anything can read the native
catalog (the connection proxy before a statement, the model's `con` setter
before a connection change, the full resync for its private batch).  A row
leaves the queue only once the statement that carries it was issued, so an
interrupted flush delays registrations but never loses one.

This module depends on no other module of the package: the proxy imports it,
and the flush point is recognised by an attribute name, not by a class.
"""
from __future__ import annotations

from typing import Any, Iterable, Iterator, Optional, Sequence

from tolvin_duckdb.locked_fetch import fetch_all

# Function name -> (arity, number of leading arguments that key a row).
_BATCHABLE: dict[str, tuple[int, int]] = {
    "marlo_register_concept": (4, 1),
    "marlo_mark_concept_synthetic": (1, 1),
    "marlo_mark_concept_own_identity": (1, 1),
    "marlo_register_property": (3, 2),
    "marlo_register_relationship": (4, 2),
    "marlo_register_relationship_property": (2, 2),
    "marlo_register_fk": (4, 2),
}

# Issue order: a concept before what hangs off it, foreign keys last.
_PHASES: tuple[str, ...] = (
    "marlo_register_concept",
    "marlo_mark_concept_synthetic",
    "marlo_mark_concept_own_identity",
    "marlo_register_property",
    "marlo_register_relationship",
    "marlo_register_relationship_property",
    "marlo_register_fk",
)

_MAX_ROWS_PER_STATEMENT = 1000

_PROBE_SQL = "SELECT 1"

Failure = tuple[str, tuple, BaseException]


class CatalogBatch:
    """Rows per registration function, one per key, the last `add` winning."""

    def __init__(self) -> None:
        self._rows: dict[str, dict[tuple, tuple]] = {fn: {} for fn in _PHASES}

    def __len__(self) -> int:
        return sum(len(rows) for rows in self._rows.values())

    def __repr__(self) -> str:
        counts = ", ".join(f"{fn}={len(rows)}" for fn, rows in self._rows.items() if rows)
        return f"CatalogBatch({counts})"

    def add(self, fn: str, params: Iterable[Any]) -> None:
        arity, key_len = _BATCHABLE[fn]
        row = tuple(params)
        if len(row) != arity:
            raise ValueError(f"{fn} takes {arity} arguments, got {len(row)}")
        # Assigning to an existing key keeps its place: the row is issued where
        # its key was first queued, with the latest arguments.
        self._rows[fn][row[:key_len]] = row

    def flush(self, con: Any) -> list[Failure]:
        failures: list[Failure] = []
        for fn in _PHASES:
            queued = self._rows[fn]
            if not queued:
                continue
            arity, key_len = _BATCHABLE[fn]
            for chunk in chunks(list(queued.values())):
                failures.extend(emit(con, fn, arity, chunk))
                # Only after the statement went out: an interruption inside
                # emit leaves this chunk and everything after it queued.
                for row in chunk:
                    queued.pop(row[:key_len], None)
        return failures

    def rows_of(self, fn: str) -> list[tuple]:
        """The rows queued for `fn`, in issue order."""
        return list(self._rows.get(fn, {}).values())

    def absorb_unissued(self, other: "CatalogBatch") -> None:
        for fn, rows in other._rows.items():
            mine = self._rows.setdefault(fn, {})
            for key, row in rows.items():
                if key not in mine:
                    mine[key] = row


def _call_one(con: Any, fn: str, arity: int, params: Sequence[Any]) -> None:
    markers = ", ".join("?" * arity)
    # The whole result is fetched: an unfetched one is rolled back when the next
    # statement begins, which would silently undo the registration.
    fetch_all(con, f"SELECT {fn}({markers});", list(params))


def batched_sql(fn: str, arity: int, rows: int) -> str:
    """One statement calling `fn` once per row of `rows` parameter groups, in their order."""
    columns = ", ".join(f"a{i}" for i in range(arity))
    group = "(" + ", ".join("?" * arity) + ")"
    values = ", ".join([group] * rows)
    return f"SELECT {fn}({columns}) FROM (VALUES {values}) AS t({columns})"


def chunks(rows: list) -> Iterator[list]:
    """The rows in order, as many at a time as one statement carries."""
    for start in range(0, len(rows), _MAX_ROWS_PER_STATEMENT):
        yield rows[start : start + _MAX_ROWS_PER_STATEMENT]


def emit(con: Any, fn: str, arity: int, rows: list[tuple]) -> list[Failure]:
    """Call `fn` once per row, in one statement; when that is refused, once per row on its own (while the
    connection still takes statements), so that only the refused rows fail."""
    if len(rows) == 1:
        try:
            _call_one(con, fn, arity, rows[0])
        except Exception as exc:
            return [(fn, rows[0], exc)]
        return []
    flat = [value for row in rows for value in row]
    try:
        # A batched statement registers a row only as its result row is
        # produced, so only a full fetch registers them all.
        fetch_all(con, batched_sql(fn, arity, len(rows)), flat)
        return []
    except Exception as batch_exc:
        if not _connection_accepts_statements(con):
            return [(fn, row, batch_exc) for row in rows]
    failures: list[Failure] = []
    for row in rows:
        try:
            _call_one(con, fn, arity, row)
        except Exception as exc:
            failures.append((fn, row, exc))
    return failures


def _connection_accepts_statements(con: Any) -> bool:
    # After one failed statement inside an explicit transaction DuckDB rejects
    # everything until the transaction ends; asking directly is simpler and
    # surer than tracking transaction state.
    try:
        fetch_all(con, _PROBE_SQL)
    except Exception:
        return False
    return True


def _has_flush_point(model: Any) -> bool:
    con = getattr(model, "con", None)
    return con is not None and hasattr(con, "_flush_pending_registrations")


def queue(model: Any, fn: str, params: Iterable[Any]) -> None:
    """Register one call now on a plain connection, or defer it to the model's batch."""
    if not _has_flush_point(model):
        con = getattr(model, "con", None)
        if con is not None:
            arity, _ = _BATCHABLE[fn]
            _call_one(con, fn, arity, tuple(params))
            return
    batch = getattr(model, "_pending_catalog_batch", None)
    if batch is None:
        batch = CatalogBatch()
        model._pending_catalog_batch = batch
    batch.add(fn, params)


def drain(model: Any, con: Any) -> None:
    """Issue the model's pending batch through `con`; never raises an ordinary error."""
    batch = vars(model).pop("_pending_catalog_batch", None)
    if batch is None or not batch:
        return
    try:
        try:
            report_failures(batch.flush(con), model)
        except Exception:
            pass
    finally:
        _requeue_unissued(model, batch)


def _requeue_unissued(model: Any, batch: CatalogBatch) -> None:
    if not batch:
        return
    own = vars(model)
    newer: Optional[CatalogBatch] = own.get("_pending_catalog_batch")
    if newer is None:
        own["_pending_catalog_batch"] = batch
    else:
        # Rows queued meanwhile are the later declarations and win by key.
        newer.absorb_unissued(batch)


def report_failures(failures: list[Failure], model: Any = None) -> list[Failure]:
    """Record refused foreign keys on the model, once each; drop every other failure.

    Other registrations come back with the next full resync; foreign keys do
    not (a clear keeps the extension's keys and the resync sends none), so the
    record is the only way a refused key is ever asked again.
    """
    if model is None:
        return failures
    refused = [failure for failure in failures if failure[0] == "marlo_register_fk"]
    if not refused:
        return failures
    try:
        own = vars(model)
        record = own.get("_fk_registration_failures")
        if record is None:
            record = []
            own["_fk_registration_failures"] = record
        seen = {tuple(entry.get("params", ())) for entry in record}
        for _, params, exc in refused:
            key = tuple(params)
            if key in seen:
                continue
            seen.add(key)
            record.append({"params": key, "error": str(exc)})
    except Exception:
        # Bookkeeping only: losing a record must not fail the statement that flushed.
        pass
    return failures
