"""Declaring a model: statements issued and time taken, from the first concept to the first query.

The model has 20 concepts, 40 properties (30 to values, 10 to concepts) and 30 relationships
(15 between concepts, 5 between concepts with a value, 5 to values, 5 flags), declared on an
in-memory database; one query at the end issues whatever the declarations left queued. Every
statement the package sends to DuckDB is counted at the raw connection, grouped by its kind
(first word, or the engine function a SELECT calls). Prints the median time of several runs and
the counts of the last.

Run: python bench/bench_declarations.py [runs]   (with the package installed, from outside the
source tree, or PYTHONPATH=. after an in-place build)
"""
from __future__ import annotations

import collections
import re
import statistics
import sys
import time
from typing import Any

import duckdb

import tolvin_duckdb as td
from tolvin_duckdb import model as model_module
from tolvin_duckdb.types import Float, Integer, String

CONCEPTS = 20
RUNS = 7

_ENGINE_CALL = re.compile(r"\b(marlo_[a-z_]+)\s*\(")


class CountingConnection:
    """A DuckDB connection that counts the statements sent through it."""

    def __init__(self, con: Any, counts: collections.Counter) -> None:
        self._raw = con
        self._counts = counts

    def _note(self, query: Any) -> None:
        text = str(query).strip()
        call = _ENGINE_CALL.search(text[:200])
        kind = call.group(1) if call and text[:6].upper() == "SELECT" else (text.split(None, 1) or ["?"])[0].upper()
        if kind in ("CREATE", "ALTER", "DROP"):
            kind += " " + text.split(None, 2)[1].upper()
        self._counts[kind] += 1

    def execute(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        self._note(query)
        return self._raw.execute(query, *args, **kwargs)

    def sql(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        self._note(query)
        return self._raw.sql(query, *args, **kwargs)

    def query(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        self._note(query)
        return self._raw.query(query, *args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)


def declare(m: Any) -> None:
    concepts = [m.Concept(f"C{i}", identify_by={"id": Integer}) for i in range(CONCEPTS)]
    for i, c in enumerate(concepts):
        other = concepts[(i + 1) % CONCEPTS]
        c.label = m.Property(f"{c} has {String:label}")
        if i % 2 == 0:
            c.size = m.Property(f"{c} has {Integer:size}")
            c.owner = m.Property(f"{c} is owned by {other}")
        else:
            c.weight = m.Property(f"{c} weighs {Float:weight}")
    for i, c in enumerate(concepts):
        other = concepts[(i + 3) % CONCEPTS]
        if i < 15:
            c.links = m.Relationship(f"{c} links to {other}")
        if i < 5:
            c.rates = m.Relationship(f"{c} rates {other} with {Float:score}")
        elif i < 10:
            c.tags = m.Relationship(f"{c} is tagged {String:tag}")
        elif i < 15:
            c.active = m.Relationship(f"{c} is active")
    first = concepts[0]
    m.where(first.links(concepts[3])).select(first.id).to_df()


def one_run() -> tuple[float, collections.Counter]:
    counts: collections.Counter = collections.Counter()
    real_connect = duckdb.connect

    def counting_connect(*args: Any, **kwargs: Any) -> Any:
        return CountingConnection(real_connect(*args, **kwargs), counts)

    model_module.duckdb.connect = counting_connect
    try:
        m = td.Model("bench_declarations", config={"threads": 1})
    finally:
        model_module.duckdb.connect = real_connect
    counts.clear()  # the model's own start-up is not a declaration
    started = time.perf_counter()
    declare(m)
    elapsed = time.perf_counter() - started
    m.con.close()
    return elapsed, counts


def main(runs: int) -> None:
    one_run()  # warm imports and the extension load
    times = []
    counts: collections.Counter = collections.Counter()
    for _ in range(runs):
        elapsed, counts = one_run()
        times.append(elapsed)
    print(f"{CONCEPTS} concepts, 40 properties, 30 relationships; median of {runs} runs: "
          f"{statistics.median(times) * 1000:.1f} ms (min {min(times) * 1000:.1f})")
    print(f"statements: {sum(counts.values())}")
    for kind, n in counts.most_common():
        print(f"  {n:5d}  {kind}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else RUNS)
