"""Whether the caller holds a transaction open on a connection, and what compiled SQL may rest on inside one.

One question answers "is a transaction open" for every road of the package, whoever began the transaction
(the model's connection, its raw DuckDB connection, the pass-throughs): it asks DuckDB itself, without side
effects. A BEGIN that DuckDB refuses inside an open transaction aborts that transaction, so "try BEGIN and
see" would throw away the caller's uncommitted work.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.locked_fetch import fetch_one, statement_lock_of

__all__ = [
    "KEYS_CHANGED_IN_TRANSACTION",
    "RULES_WAIT_FOR_TRANSACTION",
    "RulesWaitForTransaction",
    "caller_holds_transaction",
    "refuse_evaluation_in_transaction",
    "keys_differ_from_committed",
    "refuse_keys_changed_in_transaction",
]


def caller_holds_transaction(con: Any) -> bool:
    """True inside an explicit transaction on `con`, whoever began it.

    Outside one every statement commits on its own and gets a new transaction number; inside one the
    number stays. Asked on the model's connection, the question takes its statement road (settling
    included); asked on the raw DuckDB connection beneath it, nothing else runs. Raises when the
    transaction is aborted (DuckDB refuses every statement then)."""
    # Both asked under the statement lock: another thread's BEGIN or COMMIT between
    # them would otherwise decide the answer.
    with statement_lock_of(con):
        if not hasattr(con, "_con"):
            # A raw connection takes both statements in one call (each its own transaction outside one).
            return bool(con.execute(_SAME_TRANSACTION_SQL).fetchone()[0])
        first = fetch_one(con, "SELECT txid_current()")[0]
        second = fetch_one(con, "SELECT txid_current()")[0]
    return first == second


_SAME_TRANSACTION_SQL = (
    "SET VARIABLE __marlo_transaction_probe = txid_current(); "
    "SELECT getvariable('__marlo_transaction_probe') = txid_current()"
)


# The constraints a compiled query may rest on: foreign keys and the NOT NULL of their columns (joins left
# out), primary keys and the NOT NULL of their tables' columns (entities counted as rows).
_KEY_CONSTRAINTS = (
    "SELECT schema_name, lower(table_name), constraint_type, lower(constraint_column_names::VARCHAR), "
    "referenced_table, referenced_column_names::VARCHAR FROM duckdb_constraints() "
    "WHERE constraint_type IN ('FOREIGN KEY', 'PRIMARY KEY', 'NOT NULL') AND database_name = current_database()"
)

KEYS_CHANGED_IN_TRANSACTION = (
    "marlo: this transaction no longer has every FOREIGN KEY or PRIMARY KEY (or NOT NULL of their columns) that "
    "the committed tables have (a table was made again or changed in it). Queries are compiled against the "
    "committed catalog and may leave out joins, or count entities as rows, on the committed keys, so the answer "
    "could rest on what this transaction's tables no longer guarantee. Commit the transaction (con.commit() or "
    "COMMIT) before querying, or roll it back; the transaction is still open and nothing in it was changed."
)


def keys_differ_from_committed(con: Any) -> bool:
    """Whether a key constraint of the committed catalog (a FOREIGN KEY or the NOT NULL of its column, a
    PRIMARY KEY or a NOT NULL of its table) is missing from what the open transaction on `con` (a raw
    connection) sees. Keys the transaction added are no matter: the compiler never learns of them. A read that
    fails is left to the query."""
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
    keyed_tables = {(row[0], row[1]) for row in committed if row[2] == "PRIMARY KEY"}
    return any(
        row not in inside
        for row in committed
        if row[2] in ("FOREIGN KEY", "PRIMARY KEY")
        or (row[0], row[1], row[3]) in key_columns
        or (row[0], row[1]) in keyed_tables
    )


def refuse_keys_changed_in_transaction(con: Any) -> None:
    """Raises when `con` (the model's connection or a raw one) is inside a transaction that no longer has a
    key of the committed catalog. For SQL that left a join out on an enforced key: the engine read the keys
    from the committed catalog. Call it with the statement lock held across the statement it guards. An
    aborted transaction is left to the statement, which reports it."""
    raw = getattr(con, "_con", con)
    with statement_lock_of(con):
        try:
            inside = caller_holds_transaction(raw)
        except Exception:
            return
        if inside and keys_differ_from_committed(raw):
            raise RuntimeError(KEYS_CHANGED_IN_TRANSACTION)


RULES_WAIT_FOR_TRANSACTION = (
    "marlo: the rules must be evaluated again before this can be answered (rows or rules changed since they were "
    "last evaluated), and a transaction is open on this connection. The engine evaluates rules on its own "
    "connection, from committed data only: it would miss this transaction's uncommitted writes, and the rows it "
    "derives would not be seen inside the transaction, so the answer could be wrong. Commit the transaction "
    "(con.commit() or COMMIT) or roll it back (con.rollback() or ROLLBACK), then ask again; the transaction is "
    "still open and nothing in it was changed."
)


class RulesWaitForTransaction(RuntimeError):
    """Rules that must be evaluated again while the caller holds a transaction open on the model's connection.

    Evaluation commits its derived rows through the engine's own connection and must never commit or end the
    caller's transaction, so it is refused instead, before anything changes."""


def refuse_evaluation_in_transaction(model: Any) -> None:
    """Raises RulesWaitForTransaction when a transaction is open on the model's connection, begun anywhere (an
    aborted one included: it can only end in a rollback). Asked on the raw connection: the model's own
    connection would settle the model first, which evaluates."""
    con = getattr(model, "con", None)
    if con is None:
        return
    raw = getattr(con, "_con", con)
    try:
        with statement_lock_of(con):
            inside = caller_holds_transaction(raw)
    except Exception as exc:
        if "aborted" not in str(exc).lower():
            raise
        inside = True
    if inside:
        raise RulesWaitForTransaction(RULES_WAIT_FOR_TRANSACTION)
