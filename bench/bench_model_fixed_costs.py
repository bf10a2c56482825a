"""What every model pays before its first answer: opening it, its first concept and property, a
first write and a first question, and freeing it.

Each stage is timed in CPU seconds of the whole process (DuckDB's threads included), which a busy
machine disturbs far less than wall time; the medians of several fresh models are printed, and the
statements each stage sent to DuckDB (at the raw connection) for the last model.

Run: python bench/bench_model_fixed_costs.py [models]   (with the package installed, from outside
the source tree)
"""
from __future__ import annotations

import contextlib
import gc
import io
import statistics
import sys
import time
from typing import Any

import tolvin_duckdb as td
from tolvin_duckdb import model as model_module

MODELS = 30


class CountingConnection:
    """A DuckDB connection that counts the statements sent through it."""

    def __init__(self, con: Any, counter: list[int]) -> None:
        self._raw = con
        self._counter = counter

    def execute(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        self._counter[0] += 1
        return self._raw.execute(query, *args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)


def one_model(counter: list[int]) -> dict[str, tuple[float, int]]:
    stages: dict[str, tuple[float, int]] = {}

    def stage(name: str, started: float, sent: int) -> None:
        stages[name] = (time.process_time() - started, counter[0] - sent)

    started, sent = time.process_time(), counter[0]
    with contextlib.redirect_stdout(io.StringIO()):
        model = td.Model("bench")
    stage("open", started, sent)
    started, sent = time.process_time(), counter[0]
    person = model.Concept("Person", identify_by={"name": td.String})
    person.age = model.Property(f"{person} has {td.Integer:age}")
    stage("declare", started, sent)
    started, sent = time.process_time(), counter[0]
    model.define(person.new(name="a", age=3), person.new(name="b", age=5))
    stage("define", started, sent)
    started, sent = time.process_time(), counter[0]
    model.where(person.age > 3).select(person.name).to_df()
    stage("question", started, sent)
    started, sent = time.process_time(), counter[0]
    del model, person
    gc.collect()
    stage("free", started, sent)
    return stages


def main() -> None:
    models = int(sys.argv[1]) if len(sys.argv) > 1 else MODELS
    counter = [0]
    opener = model_module._open_connection

    def counting_open(*args: Any, **kwargs: Any) -> Any:
        con, opened = opener(*args, **kwargs)
        return CountingConnection(con, counter), opened

    model_module._open_connection = counting_open
    gc.freeze()  # the imports' objects are not walked by every collection, as in a long-lived process
    one_model(counter)  # the first model pays the process's own first-use costs
    runs = [one_model(counter) for _ in range(models)]
    total = [sum(t for t, _ in run.values()) for run in runs]
    for name in runs[0]:
        times = [run[name][0] for run in runs]
        print(f"{name:9s} {statistics.median(times) * 1000:8.2f} ms CPU  {runs[-1][name][1]:3d} statements")
    print(f"{'total':9s} {statistics.median(total) * 1000:8.2f} ms CPU")


if __name__ == "__main__":
    main()
