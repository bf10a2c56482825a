"""The in-process run's time limit: a timer signal that raises the time-out in the running code.

The time-out is raised as `RunTimedOut`, which is not an `Exception`: code that catches errors
to go on with a fallback (the package's own text making, a library's retry, the generated
code's `except:`, which the run rewrites to catch errors only) lets it through. When the limit
is reached the timer also interrupts the database connections the run uses, so that a statement
in progress stops with its workers, and the connection is free when the run has ended.

The database client turns the time-out raised while it waits for a statement into an error of
its own, which code may catch. So from then on until the run has ended, a statement the run
starts outside an exception handler raises the time-out instead of starting (`owe_stop`), and
the timer rings every tenth of a second and interrupts again, for a statement started inside a
handler. It raises the time-out again when the run is back in generated code (a `finally:`
block of its own that goes on), or anywhere once half a second has gone by since the last
time-out was raised: by then something caught it where nothing should.

Only Python code sees a signal: native work that never returns to the interpreter (a long
NumPy product) runs to its end first. The isolated road bounds that too; this one cannot.
"""
from __future__ import annotations

import signal
import time
from typing import Any, Iterable

from tolvin_duckdb.ctrl_c import interrupt_statements, owe_stop

GENERATED_FILENAME = "<nlq-generated>"

_RING_AGAIN_SECONDS = 0.1
_RAISE_AGAIN_SECONDS = 0.5


class RunTimedOut(BaseException):
    """A run of generated code reached its time limit (on its way out of the run)."""


class AlarmTimeout:
    """Around one run on the main thread: the time limit. `fired` tells that it was reached,
    even when the code caught what it raised. Off the main thread the run is not limited."""

    def __init__(self, timeout_seconds: float | None, connections: Iterable[Any] = ()) -> None:
        self._seconds = timeout_seconds
        self._connections = [con for con in connections if con is not None]
        self._supported = timeout_seconds is not None and hasattr(signal, "setitimer")
        self._previous_handler: Any = None
        self._active = False
        self._raised_at = 0.0
        self._owed_before: Any = None
        self.fired = False

    def __enter__(self) -> "AlarmTimeout":
        if self._supported:
            try:
                self._previous_handler = signal.signal(signal.SIGALRM, self._on_alarm)
            except ValueError:
                # Only the main thread may install handlers; elsewhere the run is unbounded.
                self._supported = False
                return self
            self._active = True
            signal.setitimer(signal.ITIMER_REAL, max(float(self._seconds), 0.001))
        return self

    def message(self) -> str:
        return f"generated query did not finish within {self._seconds}s"

    def _interrupt(self) -> None:
        interrupt_statements()
        for con in self._connections:
            try:
                con.interrupt()
            except Exception:
                pass

    def _on_alarm(self, signum: int, frame: Any) -> None:
        if not self._active:
            return
        self._interrupt()
        now = time.monotonic()
        if not self.fired:
            self.fired = True
            self._owed_before = owe_stop(self._error)
            signal.setitimer(signal.ITIMER_REAL, _RING_AGAIN_SECONDS, _RING_AGAIN_SECONDS)
        elif not (
            (frame is not None and frame.f_code.co_filename == GENERATED_FILENAME)
            or now - self._raised_at >= _RAISE_AGAIN_SECONDS
        ):
            return
        self._raised_at = now
        raise self._error()

    def _error(self) -> RunTimedOut:
        return RunTimedOut(self.message())

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        self._active = False
        if self._supported:
            signal.setitimer(signal.ITIMER_REAL, 0)
            if self._previous_handler is not None:
                signal.signal(signal.SIGALRM, self._previous_handler)
        if self.fired:
            owe_stop(self._owed_before)
        return False
