"""Long graph algorithm calls computed before the statement that asks for them.

A graph algorithm runs on an engine thread while its statement waits; DuckDB's
Python client then spins on its own thread for as long as the algorithm takes
(see started_work), taking a core from the algorithm when the machine is busy.
So before a statement that calls a long algorithm (one whose steps no bound
limits, such as betweenness) runs, the call is started by ticket and waited for
asleep; the statement's scan then takes the ready answer, which the engine uses
only when the graph's rows are still those it was computed from (else the scan
computes it again). Calls the scan answers at once anyway are not started: the
engine says so (a NULL ticket) the first time an algorithm is met.
"""
from __future__ import annotations

import re
from typing import Any

import duckdb

from tolvin_duckdb.started_work import run_started_work

__all__ = ["run_long_graph_calls"]

# A call of the table function with its options record as a string literal.
_TABLE_CALL = re.compile(r"marlo_graph_algorithm\(\s*'((?:[^']|'')*)'")
_ALGORITHM = re.compile(r"\[16,([A-Za-z_]+),")
_START_SQL = "SELECT ticket FROM marlo_start_graph_algorithm(?)"
# Algorithms the engine answers at once at any graph size: nothing to start ahead for them.
_QUICK: set[str] = set()


def run_long_graph_calls(con: Any, text: str) -> None:
    """Computes ahead the long graph algorithm calls of `text` on `con` (a raw connection), with the statement
    lock held. A call that fails here is left to the statement, which reports its own error; an interrupt goes on
    to the caller."""
    if "marlo_graph_algorithm(" not in text:
        return
    started: set[str] = set()
    for match in _TABLE_CALL.finditer(text):
        options = match.group(1).replace("''", "'")
        algorithm = _ALGORITHM.match(options)
        if algorithm is None or algorithm.group(1) in _QUICK or options in started:
            continue
        started.add(options)
        try:
            if not run_started_work(con, _START_SQL, [options]):
                _QUICK.add(algorithm.group(1))
        except duckdb.InterruptException:
            raise
        except Exception:
            continue
