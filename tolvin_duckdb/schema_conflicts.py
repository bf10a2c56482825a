"""Schema DDL that met another connection's DDL on the same table at the same time.

Two models on one database file declaring the same concept both run CREATE
TABLE IF NOT EXISTS; DuckDB commits the first and refuses the second with a
catalog write-write conflict. Outside a caller's transaction the refused
statement has been rolled back, so running it again, once the other commit is
in, settles it: the table (or column) is there and the statement is a no-op.
Inside a caller's transaction nothing can be retried: that transaction is
aborted, and the caller gets an error saying so.
"""
from __future__ import annotations

import time
from typing import Any, Callable

_CONFLICT_TEXT = "write-write conflict"
_RETRY_PAUSES = (0.005, 0.02, 0.05, 0.1, 0.2, 0.4)


def is_catalog_conflict(exc: BaseException) -> bool:
    return type(exc).__name__ == "TransactionException" and _CONFLICT_TEXT in str(exc)


def _already_there(exc: BaseException) -> bool:
    # An ADD COLUMN run again after the other connection added the same column.
    return type(exc).__name__ in ("CatalogException", "BinderException") and "already exists" in str(exc)


def is_read_only_refusal(exc: BaseException) -> bool:
    return type(exc).__name__ == "InvalidInputException" and "read-only mode" in str(exc)


def table_is_present(con: Any, table: str) -> bool:
    """True when `table` is in the current schema. A refused CREATE TABLE IF NOT EXISTS of such a table would
    have changed nothing: a model declared again over a database opened read-only finds its tables."""
    row = con.execute(
        "SELECT count(*) FROM duckdb_tables() WHERE database_name = current_database() "
        "AND schema_name = current_schema() AND lower(table_name) = lower(?)",
        [table],
    ).fetchone()
    return bool(row and row[0])


def retry_schema_ddl(run: Callable[[], Any], text: str, conflict: BaseException, adds_column: bool) -> Any:
    """Run the refused DDL again until the concurrent change has committed.

    `run` runs the statement once. Returns its result; raises RuntimeError when
    the statement cannot be run again (an open transaction) or keeps meeting
    conflicts.
    """
    last: BaseException = conflict
    for pause in _RETRY_PAUSES:
        time.sleep(pause)
        try:
            return run()
        except Exception as exc:
            if adds_column and _already_there(exc):
                return None
            if not is_catalog_conflict(exc):
                last = exc
                break
            last = exc
    raise RuntimeError(
        "Another connection to this database changed the same table at the same time (" + str(conflict)
        + "), and running the statement again did not settle it (" + str(last) + "). Statement: "
        + text.strip()[:300] + ". If this connection holds an open transaction, roll it back and declare "
        "the schema again; otherwise declare it again once the other connection's declaration has finished."
    ) from conflict
