"""Whether the caller holds a transaction open on a connection.

Asked without side effects: a BEGIN that DuckDB refuses inside an open
transaction aborts that transaction, so "try BEGIN and see" would throw away
the caller's uncommitted work.
"""
from __future__ import annotations

from typing import Any


def caller_holds_transaction(con: Any) -> bool:
    """True inside an explicit transaction on `con`.

    Outside one every statement commits on its own and gets a new transaction
    number; inside one the number stays.
    """
    first = con.execute("SELECT txid_current()").fetchone()[0]
    second = con.execute("SELECT txid_current()").fetchone()[0]
    return first == second
