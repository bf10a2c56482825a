"""Reading a wide integer or decimal result into a frame: DuckDB's own `df()` against `fetch_df`.

A 1M-row answer holds a key, an integer SUM (HUGEINT) and a DOUBLE; DuckDB's `df()`
reads the sum as float64, `fetch_df` keeps its digits (Arrow road, int64 when the
values fit). A second answer with a DECIMAL(38,2) sum measures the decimal road,
and a third with no wide column shows that an ordinary answer pays nothing.
Prints the median of several runs of each. Run: python bench/bench_exact_frames.py [rows]
"""
from __future__ import annotations

import pathlib
import statistics
import sys
import time

import duckdb

# Measure the work tree, not whatever copy of the package is installed.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from tolvin_duckdb.locked_fetch import fetch_df  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
RUNS = 5

QUERIES = {
    "integer sum": "SELECT k, sum(v) AS total, any_value(f) AS f FROM t GROUP BY k",
    "integer sum past 2**63": "SELECT k, sum(v) + 9223372036854775807 AS total, any_value(f) AS f FROM t GROUP BY k",
    "decimal sum": "SELECT k, sum(d) AS total, any_value(f) AS f FROM t GROUP BY k",
    "no wide column": "SELECT k, any_value(v) AS total, any_value(f) AS f FROM t GROUP BY k",
}


def _median(run) -> float:
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    con = duckdb.connect()
    con.execute(
        f"CREATE TABLE t AS SELECT i AS k, i * 3 AS v, (i % 100000)::DECIMAL(18,2) + 0.01 AS d, i / 3.0 AS f "
        f"FROM range({ROWS}) r(i)"
    )
    for name, sql in QUERIES.items():
        plain = _median(lambda: con.execute(sql).df())
        exact = _median(lambda: fetch_df(con, sql))
        dtype = str(fetch_df(con, sql)["total"].dtype)
        print(f"{name:24s} df() {plain * 1000:8.1f} ms   fetch_df {exact * 1000:8.1f} ms   "
              f"ratio {exact / plain:5.2f}   total dtype {dtype}")


if __name__ == "__main__":
    main()
