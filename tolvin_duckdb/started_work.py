"""Long engine work run without a statement open for its whole time.

While a DuckDB statement runs, DuckDB's Python client drives it in a loop that
only sleeps for a pipeline that reports itself blocked, which an engine table
function cannot do: when the function's task is on one of DuckDB's workers, the
calling thread spins on the loop, a whole core for as long as the work takes,
taken from DuckDB's own workers when the machine is busy. So the package starts
such work with a statement that answers a ticket at once (the work runs on an
engine thread), then waits for it with short statements of
marlo_wait_work(ticket): each waits a few milliseconds at most while DuckDB binds
it, on this thread, asleep, and answers whether the work has ended; the work's
error fails the one that sees it end.

An interrupt lands on a wait as on any statement: Ctrl-C (see ctrl_c) and
`con.interrupt()` fail it, and the work is then stopped, its transaction rolled
back, before the interrupt goes on to the caller.
"""

from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.ctrl_c import statement_stops_on_ctrl_c
from tolvin_duckdb.locked_fetch import fetch_one, statement_lock_of

_WAIT_SQL = "SELECT finished FROM marlo_wait_work(?)"
_CANCEL_SQL = "SELECT cancelled FROM marlo_cancel_work(?)"
# A Ctrl-C handled just after the starting statement returned raises before its ticket is read: then every
# work this connection started is stopped (the statement lock makes that this one alone).
_CANCEL_CONNECTION_SQL = "SELECT cancelled FROM marlo_cancel_connection_work()"
# A Ctrl-C pressed again while the work is being stopped must not leave it running.
_CANCEL_ATTEMPTS = 20


def run_started_work(con: Any, start_sql: str, params: Optional[list] = None) -> bool:
    """Runs `start_sql` (one row: the ticket of the work it started, NULL when it started none) with `params` on
    `con` and waits for the work to end. False when no work was started.

    The statement lock is held throughout, as over one statement. The waits go to the raw connection:
    the proxy's bookkeeping belongs to the starting statement, which goes through it.
    """
    raw = getattr(con, "_con", con)
    with statement_lock_of(con):
        ticket = None
        try:
            ticket = fetch_one(con, start_sql, params)[0]
            if ticket is None:
                return False
            while True:
                with statement_stops_on_ctrl_c(raw):
                    if raw.execute(_WAIT_SQL, [ticket]).fetchone()[0]:
                        return True
        except BaseException:
            _cancel(raw, ticket)
            raise


def _cancel(raw: Any, ticket: Optional[int]) -> None:
    for _ in range(_CANCEL_ATTEMPTS):
        try:
            if ticket is None:
                raw.execute(_CANCEL_CONNECTION_SQL).fetchall()
            else:
                raw.execute(_CANCEL_SQL, [ticket]).fetchall()
            return
        except KeyboardInterrupt:
            continue
        except Exception:
            # Refused after DuckDB bound it, where the work is stopped (an aborted transaction, an interrupt),
            # or the connection is gone.
            return
