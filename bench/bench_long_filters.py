"""Compiling and running queries with many conditions, against hand-written DuckDB SQL in the same run.

Shapes (N conditions each, over an integer property of 10,000 rows):
  or       where(E.sal == v1 | E.sal == v2 | ... )           vs  WHERE sal IN (v1, v2, ...)
  ne       where(E.sal != v1, E.sal != v2, ...)              vs  WHERE sal NOT IN (v1, v2, ...)
  not      where(not_(E.sal == v1), not_(E.sal == v2), ...)  vs  WHERE sal IS DISTINCT FROM v1 AND ...

For each shape it prints the median of REPEATS runs of: building the query; a cold `to_sql()` (the plan
cache emptied first: the whole compile); a warm `to_df()` of a new query object of the same shape (the plan
cache serves the engine's compile, the package still writes the query's key); the hand-written SQL fetched as
a DataFrame; and the ratio warm to_df / hand-written.

Run: PYTHONPATH=. python bench/bench_long_filters.py [N] [REPEATS] [shapes, comma-separated]
"""
from __future__ import annotations

import functools
import operator
import statistics
import sys
import time
from typing import Any, Callable

import tolvin_duckdb
from tolvin_duckdb.types import Integer

ROWS = 10_000


def staff_model() -> tuple[Any, Any]:
    model = tolvin_duckdb.Model("bench_long_filters")
    E = model.Concept("E", identify_by={"id": Integer})
    E.sal = model.Property(f"{E} has {Integer:sal}")
    model.con.execute(f"INSERT INTO e SELECT i, i * 7 % 5000 FROM range({ROWS}) t(i)")
    return model, E


def shapes(model: Any, E: Any, values: list[int]) -> dict[str, tuple[Callable[[], Any], str]]:
    listed = ", ".join(str(v) for v in values)
    return {
        "or": (
            lambda: model.where(functools.reduce(operator.or_, [E.sal == v for v in values])).select(E.id),
            f"SELECT id FROM e WHERE sal IN ({listed})",
        ),
        "ne": (
            lambda: model.where(*[E.sal != v for v in values]).select(E.id),
            f"SELECT id FROM e WHERE sal NOT IN ({listed})",
        ),
        "not": (
            lambda: model.where(*[tolvin_duckdb.not_(E.sal == v) for v in values]).select(E.id),
            "SELECT id FROM e WHERE " + " AND ".join(f"sal IS DISTINCT FROM {v}" for v in values),
        ),
    }


def cold_sql(model: Any, query: Any) -> str:
    model._plan_cache.clear()
    return query.to_sql()


def median_ms(run: Callable[[], Any], repeats: int) -> tuple[float, Any]:
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000.0, result


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    wanted = sys.argv[3].split(",") if len(sys.argv) > 3 else ["or", "ne", "not"]
    model, E = staff_model()
    values = list(range(0, 2 * n, 2))
    print(f"{n} conditions, {ROWS} rows, median of {repeats}")
    for name in wanted:
        build, sql = shapes(model, E, values)[name]
        build_ms, _ = median_ms(build, repeats)
        compile_ms, _ = median_ms(lambda: cold_sql(model, build()), repeats)
        run_ms, frame = median_ms(lambda: build().to_df(), repeats)
        hand_ms, hand = median_ms(lambda: model.con.execute(sql).df(), repeats)
        assert sorted(frame["id"]) == sorted(hand["id"]), name
        print(
            f"{name:4} build {build_ms:8.1f} ms  cold to_sql {compile_ms:8.1f} ms  warm to_df {run_ms:8.1f} ms  "
            f"hand-written {hand_ms:7.1f} ms  to_df/hand {run_ms / hand_ms:6.1f}x  rows {len(frame)}"
        )


if __name__ == "__main__":
    main()
