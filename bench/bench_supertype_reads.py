"""What reading a concept with its subtypes' entities costs, against hand-written DuckDB SQL in the same run.

`Person` holds half the rows and its subtype `Employee` (sharing the identity) the other half; `Solo` holds
as many rows with no subtype. Each question is asked through the model and as hand-written SQL:
  count    count(Person) and the sum of ages: the model's rows are one scan per level, the employees' keys
           checked against the persons' (a key under one identity names one entity)
  filter   the same over the persons older than 80
  solo     the same questions over Solo: a concept without subtypes compiles to a read of its own table
Prints per question: the model's ms per query, the hand SQL's, and their ratio (median of the runs); for the
supertype, two hand readings: a plain UNION ALL (which would count an entity held at two levels twice) and the
same rows with the employees' keys checked against the persons' (what the model reads).
Run: python bench/bench_supertype_reads.py [rows] [runs]   (default 1000000 20)
"""
from __future__ import annotations

import statistics
import sys
import time

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 20

m = td.Model()
Person = m.Concept("Person", identify_by={"pid": Integer})
Person.age = m.Property(f"{Person} has {Integer:age}")
Solo = m.Concept("Solo", identify_by={"sid": Integer})
Solo.age = m.Property(f"{Solo} has {Integer:age}")
Employee = m.Concept("Employee", extends=[Person])
m.select(agg.count(Person)).to_df()
half = ROWS // 2
m.con.execute(f"INSERT INTO person (pid, age) SELECT i, i % 90 FROM range({half}) t(i)")
m.con.execute(f"INSERT INTO employee (pid, age) SELECT i, i % 90 FROM range({half}, {ROWS}) t(i)")
m.con.execute(f"INSERT INTO solo (sid, age) SELECT i, i % 90 FROM range({ROWS}) t(i)")

EVERYONE = "SELECT pid, age FROM person UNION ALL SELECT pid, age FROM employee"
ONCE = (EVERYONE + " e WHERE NOT EXISTS (SELECT 1 FROM person p WHERE p.pid = e.pid)")
count = m.select(agg.count(Person), agg.sum(Person.age))
older = m.where(Person.age > 80).select(agg.count(Person), agg.sum(Person.age))
CASES = [
    ("count / union all", count, f"SELECT count(DISTINCT pid), sum(age) FROM ({EVERYONE})"),
    ("count / each once", count, f"SELECT count(DISTINCT pid), sum(age) FROM ({ONCE})"),
    ("filter / union all", older, f"SELECT count(DISTINCT pid), sum(age) FROM ({EVERYONE}) WHERE age > 80"),
    ("filter / each once", older, f"SELECT count(DISTINCT pid), sum(age) FROM ({ONCE}) WHERE age > 80"),
    ("solo", m.select(agg.count(Solo), agg.sum(Solo.age)), "SELECT count(DISTINCT sid), sum(age) FROM solo"),
]


def timed(run) -> float:
    started = time.perf_counter()
    run()
    return (time.perf_counter() - started) * 1000


for label, query, sql in CASES:
    assert [tuple(r) for r in query.to_df().itertuples(index=False)] == m.con.execute(sql).fetchall(), label
    pairs = [(timed(query.to_df), timed(lambda: m.con.execute(sql).fetchall())) for _ in range(RUNS)]
    model_ms = statistics.median(a for a, _ in pairs)
    hand_ms = statistics.median(b for _, b in pairs)
    ratio = statistics.median(a / b for a, b in pairs)
    print(f"{label}: model {model_ms:.1f} ms, hand SQL {hand_ms:.1f} ms, ratio {ratio:.2f}")
