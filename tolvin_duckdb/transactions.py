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


# The constraints a compiled query may rest on: foreign keys, and the NOT NULL of their columns.
_KEY_CONSTRAINTS = (
    "SELECT schema_name, lower(table_name), constraint_type, lower(constraint_column_names::VARCHAR), "
    "referenced_table, referenced_column_names::VARCHAR FROM duckdb_constraints() "
    "WHERE constraint_type IN ('FOREIGN KEY', 'NOT NULL') AND database_name = current_database()"
)

KEYS_CHANGED_IN_TRANSACTION = (
    "marlo: this transaction no longer has every FOREIGN KEY (or the NOT NULL of its column) that the committed "
    "tables have (a table was made again or changed in it). Queries are compiled against the committed catalog "
    "and may leave out joins on the committed keys, so the answer could hold rows this transaction's tables no "
    "longer guarantee. Commit the transaction (con.commit() or COMMIT) before querying, or roll it back; the "
    "transaction is still open and nothing in it was changed."
)


def keys_differ_from_committed(con: Any) -> bool:
    """Whether a key constraint of the committed catalog (a FOREIGN KEY, or the NOT NULL of a foreign key's
    column) is missing from what the open transaction on `con` (a raw connection) sees. Keys the transaction
    added are no matter: the compiler never learns of them. A read that fails is left to the query."""
    committed_view = con.cursor()
    try:
        try:
            inside = set(con.execute(_KEY_CONSTRAINTS).fetchall())
            committed = set(committed_view.execute(_KEY_CONSTRAINTS).fetchall())
        except Exception:
            return False
    finally:
        committed_view.close()
    key_columns = {(row[0], row[1], row[3]) for row in committed if row[2] == "FOREIGN KEY"}
    return any(
        row not in inside for row in committed if row[2] == "FOREIGN KEY" or (row[0], row[1], row[3]) in key_columns
    )
