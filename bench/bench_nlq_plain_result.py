"""What checking a run's answer for plain data costs, next to making that answer.

Prints medians (time.perf_counter) of: the rows of a ROWS-row frame as `to_dict('records')`
(what a typical answer costs to make), `plain_result` on those rows (checked by the types they
hold, without a copy), on the same rows with a Timestamp per row, and on the frame itself (an
object column's cells are checked by type).

Run: PYTHONPATH=. python bench/bench_nlq_plain_result.py [rows] [repeats]
"""
from __future__ import annotations

import statistics
import sys
import time
from typing import Any, Callable

import pandas as pd

from tolvin_duckdb.nlq.plain_result import plain_result


def _median_ms(run: Callable[[], Any], repeats: int) -> float:
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1000


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    frame = pd.DataFrame(
        {"id": range(rows), "name": [f"n{i}" for i in range(rows)], "v": [i * 0.5 for i in range(rows)]}
    )
    frame["tag"] = frame["name"].astype(object)
    records = frame.to_dict("records")
    stamped = frame.assign(when=pd.Timestamp("2024-01-02")).to_dict("records")
    print(f"rows={rows} repeats={repeats}")
    for label, run in (
        ("to_dict('records')", lambda: frame.to_dict("records")),
        ("plain_result(rows)", lambda: plain_result(records)),
        ("plain_result(rows with Timestamps)", lambda: plain_result(stamped)),
        ("plain_result(frame)", lambda: plain_result(frame)),
    ):
        print(f"{label:36s} {_median_ms(run, repeats):10.1f} ms")


if __name__ == "__main__":
    main()
