"""Whether the caller holds a transaction open on a connection.

Asked without side effects: a BEGIN that DuckDB refuses inside an open
transaction aborts that transaction, so "try BEGIN and see" would throw away
the caller's uncommitted work.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.locked_fetch import fetch_one, statement_lock_of


def caller_holds_transaction(con: Any) -> bool:
    """True inside an explicit transaction on `con`.

    Outside one every statement commits on its own and gets a new transaction
    number; inside one the number stays.
    """
    # Both asked under the statement lock: another thread's BEGIN or COMMIT between
    # them would otherwise decide the answer.
    with statement_lock_of(con):
        first = fetch_one(con, "SELECT txid_current()")[0]
        second = fetch_one(con, "SELECT txid_current()")[0]
    return first == second


# The constraints a compiled query may rest on (foreign keys and the NOT NULL of their columns).
_KEY_CONSTRAINTS = (
    "SELECT schema_name, table_name, constraint_type, constraint_column_names, referenced_table, "
    "referenced_column_names FROM duckdb_constraints() WHERE constraint_type IN ('FOREIGN KEY', 'NOT NULL') "
    "AND database_name = current_database() ORDER BY ALL"
)

KEYS_CHANGED_IN_TRANSACTION = (
    "marlo: the FOREIGN KEY or NOT NULL constraints of this transaction's tables are not the committed ones "
    "(a table was made again or changed in it). Queries are compiled against the committed catalog and may leave "
    "out joins on the committed keys, so the answer could hold rows this transaction's keys no longer guarantee. "
    "Commit the transaction (con.commit() or COMMIT) before querying, or roll it back; the transaction is still "
    "open and nothing in it was changed."
)


def keys_differ_from_committed(con: Any) -> bool:
    """Whether the open transaction on `con` (a raw connection) sees other key constraints than the committed
    catalog. A read that fails is left to the query, which reports the failure itself."""
    committed_view = con.cursor()
    try:
        try:
            inside = con.execute(_KEY_CONSTRAINTS).fetchall()
            committed = committed_view.execute(_KEY_CONSTRAINTS).fetchall()
        except Exception:
            return False
        return inside != committed
    finally:
        committed_view.close()
