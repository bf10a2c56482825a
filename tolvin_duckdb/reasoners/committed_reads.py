"""Engine reads inside a transaction the caller holds open.

Some engine work (graph algorithms, path queries, the grounding of a solve) reads
its rows through the engine's own connection, which sees committed data only,
while the caller's statement runs in the caller's transaction. Inside an explicit
transaction the two can see different rows: the transaction's own uncommitted
writes, or rows committed by others since it began. Before such work runs, what
the caller's transaction sees of the rows the engine reads is compared with the
committed rows, and the work is refused when they differ; the transaction is left
as it was.
"""
from __future__ import annotations

from collections.abc import Iterable
from typing import Any

__all__ = ["first_uncommitted_read", "refusal"]


def first_uncommitted_read(con: Any, reads: Iterable[tuple[str, str, Any]]) -> Any:
    """The subject of the first read whose rows differ between the open transaction on `con` and the committed
    data, or None when none does.

    Each read is (statement, hash expression over one row of it, subject). A statement that fails on either side
    is left out: the engine's own work reports that failure."""
    committed_view = con.cursor()
    try:
        for read_sql, row_hash, subject in reads:
            fingerprint = (
                f"SELECT count(*), sum(({row_hash})::HUGEINT) FROM ({read_sql}) AS marlo_engine_rows_read"
            )
            try:
                inside = con.execute(fingerprint).fetchone()
                committed = committed_view.execute(fingerprint).fetchone()
            except Exception:
                continue
            if inside != committed:
                return subject
        return None
    finally:
        committed_view.close()


def refusal(subject: str, reader: str, before: str, instead: str) -> RuntimeError:
    """The error for `subject` (what reads the rows, and which rows); `reader` says what reads from committed data
    ("Graph algorithms read"): commit `before` it runs, or do `instead`."""
    return RuntimeError(
        f"{subject} are not the same inside this transaction as in the committed data. {reader} committed data "
        "only, so the answer would miss changes made in this transaction and not yet committed (or "
        "committed by another connection after this transaction began). Commit the transaction (con.commit() "
        f"or COMMIT) before {before}, or {instead}; the transaction is still open and nothing in it was changed."
    )
