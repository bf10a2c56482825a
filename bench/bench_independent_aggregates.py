"""Aggregates over unrelated concepts in one select, and requirement checks, on a model of EMPS employees.

Prints medians (time.perf_counter) of repeated runs:
  1. `select(count(Emp), sum(Emp.sal), count(Proj), avg(Proj.budget))` through `to_df`, next to the same
     four values from hand-written DuckDB SQL (one scalar subquery each);
  2. `check_requirements` with one requirement over a query variable (`q = Emp.ref()`) and one over the
     concept's attribute, both holding.

Run: PYTHONPATH=. python bench/bench_independent_aggregates.py [emps] [repeats]
"""
from __future__ import annotations

import statistics
import sys
import time
from typing import Any, Callable

import numpy as np
import pandas as pd

import tolvin_duckdb
from tolvin_duckdb.std.aggregates import avg, count, sum
from tolvin_duckdb.types import Float, Integer


def median_ms(run: Callable[[], Any], repeats: int, warmup: int = 2) -> float:
    for _ in range(warmup):
        run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000.0


def staff_model(emps: int) -> tuple[Any, Any, Any]:
    model = tolvin_duckdb.Model("bench_independent")
    Emp = model.Concept("Emp", identify_by={"id": Integer})
    Emp.sal = model.Property(f"{Emp} has {Float:sal}")
    Emp.age = model.Property(f"{Emp} has {Integer:age}")
    Proj = model.Concept("Proj", identify_by={"id": Integer})
    Proj.budget = model.Property(f"{Proj} has {Float:budget}")
    rng = np.random.default_rng(7)
    emp_frame = pd.DataFrame(
        {"id": np.arange(emps), "sal": rng.integers(1, 100, emps) * 10.0, "age": rng.integers(18, 70, emps)}
    )
    proj_frame = pd.DataFrame({"id": np.arange(emps // 10), "budget": rng.integers(1, 30, emps // 10) * 50.0})
    con = model.con
    con.register("emp_frame", emp_frame)
    con.register("proj_frame", proj_frame)
    con.execute("INSERT INTO emp (id, sal, age) SELECT id, sal, age FROM emp_frame")
    con.execute("INSERT INTO proj (id, budget) SELECT id, budget FROM proj_frame")
    return model, Emp, Proj


def main() -> None:
    emps = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    model, Emp, Proj = staff_model(emps)
    query = model.where().select(count(Emp), sum(Emp.sal), count(Proj), avg(Proj.budget))
    package = median_ms(query.to_df, repeats)
    sql = (
        "SELECT (SELECT count(*) FROM emp), (SELECT sum(sal) FROM emp), (SELECT count(*) FROM proj), "
        "(SELECT avg(budget) FROM proj)"
    )
    hand = median_ms(lambda: model.con.execute(sql).df(), repeats)
    print(f"unrelated aggregates, {emps} employees, {emps // 10} projects")
    print(f"  package to_df      {package:9.2f} ms")
    print(f"  hand-written SQL   {hand:9.2f} ms")
    print(f"  answer             {query.to_df().values.tolist()[0]}")
    q = Emp.ref()
    model.require(q.age >= 18, name="adult")
    model.require(Emp.sal > 0, name="paid")
    checks = median_ms(model.check_requirements, repeats)
    print(f"check_requirements (2 requirements) {checks:9.2f} ms")


if __name__ == "__main__":
    main()
