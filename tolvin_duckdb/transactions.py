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
