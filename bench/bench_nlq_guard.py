"""What the attribute guard costs a run of generated code, in the same process.

Prints medians (time.perf_counter) of interleaved runs of the same code two ways: through
`execute_tolvin_code` (validated, rewritten so every attribute read and store is guarded)
and compiled from the validated tree as it stands in the same restricted namespace, with
no guard. Cases:
  1. a typical answer: a query, then a sort, a group-by and an aggregation on its frame;
  2. a loop over ROWS result rows reading two dictionary methods per row (the guard's
     worst case: Python-level attribute reads dominate);
  3. a loop over a frame's itertuples reading a field per row.

Run: PYTHONPATH=. python bench/bench_nlq_guard.py [rows] [repeats]
"""
from __future__ import annotations

import sys
from typing import Any, Callable

import numpy as np
import pandas as pd

import tolvin_duckdb
from bench_query_road import paired_medians_ms
from tolvin_duckdb.nlq.sandbox import (
    build_restricted_namespace,
    execute_tolvin_code,
    validate_generated_code,
)
from tolvin_duckdb.query import set_active_model
from tolvin_duckdb.types import Integer, String

CASES = {
    "typical answer": (
        "df = select(Person.name, Person.age, Person.city).to_df()\n"
        "df = df.sort_values('age', ascending=False)\n"
        "g = df.groupby('city').agg(n=('name', 'count'), oldest=('age', 'max'))\n"
        "result = g.reset_index().to_dict('records')"
    ),
    "row loop, dict methods": (
        "rows = select(Person.name, Person.age).to_dict()\n"
        "total = 0\n"
        "for r in rows:\n"
        "    total = total + r.get('age', 0) + len(r.keys())\n"
        "result = total"
    ),
    "itertuples loop": (
        "df = select(Person.name, Person.age).to_df()\n"
        "total = 0\n"
        "for row in df.itertuples():\n"
        "    total = total + row.age\n"
        "result = total"
    ),
}


def people_model(rows: int) -> Any:
    model = tolvin_duckdb.Model("bench_nlq_guard")
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.city = model.Property(f"{Person} has {String:city}")
    frame = pd.DataFrame(
        {
            "id": np.arange(rows, dtype=np.int64),
            "name": [f"p{i}" for i in range(rows)],
            "age": (np.arange(rows) * 7919 % 90).astype(np.int64),
            "city": np.array(["AMS", "OSL", "LIS", "ROM"])[np.arange(rows) % 4],
        }
    )
    model.con.register("people_frame", frame)
    model.con.execute("INSERT INTO person SELECT id, name, age, city FROM people_frame")
    return model


def unguarded(model: Any, code: str) -> Callable[[], Any]:
    def run() -> Any:
        tree = validate_generated_code(code)
        namespace = build_restricted_namespace(model)
        exec(compile(tree, "<nlq-generated>", "exec"), namespace, namespace)
        return namespace["result"]

    return run


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    model = people_model(rows)
    set_active_model(model)  # the unguarded runs resolve free functions as the guarded ones do
    print(f"rows={rows} repeats={repeats}")
    for label, code in CASES.items():
        guarded_run = lambda code=code: execute_tolvin_code(model, code, timeout_seconds=None)  # noqa: E731
        plain_run = unguarded(model, code)
        assert guarded_run() == plain_run()
        guarded, plain = paired_medians_ms([guarded_run, plain_run], repeats)
        print(f"{label:24s} guarded {guarded:9.2f} ms  unguarded {plain:9.2f} ms  ratio {guarded / plain:5.2f}")


if __name__ == "__main__":
    main()
