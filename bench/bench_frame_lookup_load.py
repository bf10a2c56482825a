"""A 100k-row frame load whose rows look up another concept and each other, timed in process.

Two loads: `Emp.new(eid=f.eid, dept=Dept.lookup(code=f.dept))` (1,000 departments created beforehand)
and `Emp.new(eid=f.eid, boss=Emp.lookup(eid=f.boss))` (bosses in the same frame). Prints the median of
the runs of each, in seconds, and checks what was stored against plain pandas.

Run: PYTHONPATH=. python bench/bench_frame_lookup_load.py [rows] [runs]
"""
from __future__ import annotations

import statistics
import sys
import time

import numpy as np
import pandas as pd

import tolvin_duckdb
from tolvin_duckdb.types import Integer, String


def frame(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(7)
    eid = np.arange(rows, dtype=np.int64)
    # Every row but the first reports to an earlier row; 1% have no department.
    boss = pd.array([None] + list(rng.integers(0, np.maximum(eid[1:], 1))), dtype="Int64")
    dept = pd.Series("d" + pd.Series(rng.integers(0, 1000, rows)).astype(str))
    dept[rng.random(rows) < 0.01] = None
    return pd.DataFrame({"eid": eid, "dept": dept, "boss": boss})


def model() -> tuple:
    m = tolvin_duckdb.Model()
    Dept = m.Concept("Dept", identify_by={"code": String})
    Emp = m.Concept("Emp", identify_by={"eid": Integer})
    Emp.dept = m.Property(f"{Emp} works in {Dept:dept}")
    Emp.boss = m.Property(f"{Emp} reports to {Emp:boss}")
    depts = m.data(pd.DataFrame({"code": ["d" + str(i) for i in range(1000)]}))
    m.define(Dept.new(code=depts.code))
    return m, Dept, Emp


def once(df: pd.DataFrame, road: str) -> float:
    m, Dept, Emp = model()
    f = m.data(df)
    if road == "dept":
        creation = Emp.new(eid=f.eid, dept=Dept.lookup(code=f.dept))
    else:
        creation = Emp.new(eid=f.eid, boss=Emp.lookup(eid=f.boss))
    start = time.perf_counter()
    m.define(creation)
    elapsed = time.perf_counter() - start
    column = "dept" if road == "dept" else "boss"
    stored = m.con.execute("SELECT * FROM emp ORDER BY eid").df()
    stored[column] = stored[next(c for c in stored.columns if c.startswith(column))]
    expected = df[column].astype(object).where(df[column].notna(), None).tolist()
    got = stored[column].astype(object).where(stored[column].notna(), None).tolist()
    assert [None if v is None else str(v) for v in got] == [None if v is None else str(v) for v in expected]
    return elapsed


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    df = frame(rows)
    for road in ("dept", "boss"):
        try:
            times = [once(df, road) for _ in range(runs)]
        except AssertionError:
            print(road, "WRONG: the stored column differs from the frame")
            continue
        print(road, "rows", rows, "median_s", round(statistics.median(times), 4),
              "min_s", round(min(times), 4), "max_s", round(max(times), 4))


if __name__ == "__main__":
    main()
