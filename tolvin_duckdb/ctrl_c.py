"""Ctrl-C during a statement stops the statement, not only the host's wait for it.

DuckDB's client looks at the host's signals while it drives a statement, and on
Ctrl-C it abandons the statement; but it never tells DuckDB's worker threads,
which go on with their part until it is done (for a long path walk or solve,
the whole of it). So while a statement runs on the main thread, Ctrl-C first
interrupts its connection (what `con.interrupt()` does: every worker stops at
its next chunk, and the engine's own work with it), then goes to the handler
that was there before, so the host sees Ctrl-C as it always does (with
Python's own handler: a KeyboardInterrupt).

The handler is installed once, by the first statement on the main thread, in
front of the one the host had then; setting it for every statement would cost
two system calls each. A host that installs a handler of its own afterwards
replaces it, and Ctrl-C then only does what the host's handler does.

Ctrl-C can also land between statements of one piece of the package's work (a
query's compile, its settle, its catalog reads): in Python code, or in one of
the small reads the package runs on the raw connection. There DuckDB's client
turns it into an error, and the package's code that treats such a read as
optional goes on without it, so the press was lost and the query's long
statement then ran to its end. The statement lock marks the work: a press
that lands in it outside a statement is remembered, and the work's next
statement started outside an exception handler raises KeyboardInterrupt
instead of starting. A press that ended the
work anyway (the usual case) is forgotten when the work ends.

A time limit that has gone off on the main thread is owed the same way (`owe_stop`): code that
caught its error (or the database's error for the statement it interrupted) and goes on gets no
further statement started outside an exception handler; each raises the limit's error instead.
"""
from __future__ import annotations

import signal
import sys
import threading
from typing import Any, Callable, Optional

_MAIN_THREAD = threading.main_thread().ident
# Connections running a statement on the main thread, the innermost last.
_running: list = []
_previous: Optional[Callable[..., Any]] = None
_presses = [0]
# Connections whose statement lock the main thread holds, the innermost last.
_working: list = []
# Whether a press landed in that work outside a statement.
_missed = [False]
# What makes the error of a time limit that has gone off, while it is owed; else None.
_owed_stop: list = [None]


def owe_stop(make_error: Optional[Callable[[], BaseException]]) -> Optional[Callable[[], BaseException]]:
    """From now on, until called again with None: a statement that the main thread starts outside an
    exception handler raises `make_error()` instead of starting. Returns what was owed before."""
    previous = _owed_stop[0]
    _owed_stop[0] = make_error
    return previous


def interrupt_statements() -> bool:
    """Interrupts the statements that the main thread runs, workers included.

    For a signal handler on the main thread that ends the work in progress (Ctrl-C, a
    time limit's alarm): DuckDB's client abandons a statement on any signal that raises,
    but its workers go on until they are done, holding the connection. True when a
    statement was running; otherwise the innermost connection whose statement lock the
    main thread holds is interrupted, in case one of the work's own reads is running.
    """
    if _running:
        for con in reversed(_running):
            try:
                con.interrupt()
            except Exception:
                pass
        return True
    if _working:
        # A read the work runs on the raw connection: its workers stop too.
        try:
            _working[-1].interrupt()
        except Exception:
            pass
    return False


def _stop_running_statements(signum: int, frame: Any) -> Any:
    if interrupt_statements():
        _presses[0] += 1
    elif _working:
        _missed[0] = True
    previous = _previous
    if callable(previous):
        return previous(signum, frame)
    raise KeyboardInterrupt


def _installed() -> bool:
    global _previous
    current = signal.getsignal(signal.SIGINT)
    if current is _stop_running_statements:
        return True
    if _previous is not None or not callable(current):
        # Replaced by the host since, or Ctrl-C ignored or left to the system: the host's choice stands.
        return False
    _previous = current
    signal.signal(signal.SIGINT, _stop_running_statements)
    return True


class statement_stops_on_ctrl_c:  # noqa: N801 - used as a plain `with` helper
    """Around one statement on `con`: Ctrl-C interrupts it. Only on the main thread.

    A class rather than a generator: it wraps every statement, so it is kept cheap.
    """

    __slots__ = ("_con", "_presses")

    def __init__(self, con: Any) -> None:
        self._con = con
        self._presses: Optional[int] = None

    def __enter__(self) -> None:
        if _owed_stop[0] is not None and threading.get_ident() == _MAIN_THREAD and sys.exc_info()[1] is None:
            raise _owed_stop[0]()
        if threading.get_ident() == _MAIN_THREAD and (_previous is not None or _installed()):
            # Not while an exception is being handled: that is clean-up (a ROLLBACK, say) on the way out.
            if _missed[0] and sys.exc_info()[1] is None:
                _missed[0] = False
                if _previous is signal.default_int_handler:
                    raise KeyboardInterrupt
            self._presses = _presses[0]
            _running.append(self._con)

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        if self._presses is None:
            return False
        _running.pop()
        # DuckDB's client reports the abandoned statement as an error of its own, in
        # place of the KeyboardInterrupt of Python's handler: give the host that back.
        if (
            exc is not None
            and isinstance(exc, Exception)
            and _presses[0] != self._presses
            and _previous is signal.default_int_handler
        ):
            raise KeyboardInterrupt from exc
        return False


class StatementLock:
    """A connection's re-entrant statement lock. Its outermost hold on the main thread is one piece of the
    package's work, inside which a Ctrl-C that lands between statements is not lost (see above)."""

    __slots__ = ("_lock", "_con")

    def __init__(self, con: Any) -> None:
        self._lock = threading.RLock()
        self._con = con

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        got = self._lock.acquire(blocking, timeout)
        if got and threading.get_ident() == _MAIN_THREAD:
            _working.append(self._con)
        return got

    def release(self) -> None:
        if threading.get_ident() == _MAIN_THREAD:
            _working.pop()
            if not _working:
                _missed[0] = False
        self._lock.release()

    def __enter__(self) -> bool:
        return self.acquire()

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        self.release()
