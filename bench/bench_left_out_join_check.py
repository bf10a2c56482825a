"""What the key check of compiled queries costs: many small warm queries, one after another.

A compiled query whose SQL left a join out on an enforced FOREIGN KEY asks, before each run, whether a
transaction is open on the connection (two tiny statements), and inside one compares the transaction's keys
with the committed ones (two catalog reads). A query that left out no join pays nothing.

Modes:
  plain   two hops over a bridge without FOREIGN KEYs: every join stays, no check
  keyed   the same over a bridge with FOREIGN KEYs: the entity joins are left out, the probe runs per query
  txn     keyed, inside an open transaction that keeps its keys: probe and key comparison per query
  cold    plain, a new query shape per run (a plan-cache miss each time: the compile's counts are read)

Time whole runs with farm-bench against another build, e.g.
  farm-bench -n 7 -- .venv/bin/python bench/bench_left_out_join_check.py keyed --vs 'OTHER/bin/python bench/bench_left_out_join_check.py keyed'
Run: python bench/bench_left_out_join_check.py [plain|keyed|txn|cold] [queries]   (default: keyed 300)
"""
from __future__ import annotations

import sys

import tolvin_duckdb
from tolvin_duckdb.types import Integer

MODE = sys.argv[1] if len(sys.argv) > 1 else "keyed"
QUERIES = int(sys.argv[2]) if len(sys.argv) > 2 else 300
PEOPLE = 2000

model = tolvin_duckdb.Model("bench_left_out_join_check")
Person = model.Concept("Person", identify_by={"id": Integer})
Person.age = model.Property(f"{Person} has {Integer:age}")
keys = "REFERENCES person(id)" if MODE in ("keyed", "txn") else ""
model.con.execute(
    f"CREATE TABLE rel_person_knows_person (source_id BIGINT {keys}, target_id BIGINT {keys}, "
    "PRIMARY KEY (source_id, target_id))"
)
Person.knows = model.Relationship(f"{Person} knows {Person:friend}")
model.con.execute(f"INSERT INTO person (id, age) SELECT range, range % 90 FROM range({PEOPLE})")
model.con.execute(
    "INSERT INTO rel_person_knows_person SELECT range, (range * 7 + 1) % "
    f"{PEOPLE} FROM range({PEOPLE})"
)


def hops(bound: int):
    a, b, c = Person.ref(), Person.ref(), Person.ref()
    return model.where(a.knows(b), b.knows(c), a.id < bound).select(a.id.alias("a"), c.id.alias("c"))


query = hops(100)
first = query.to_df()
assert len(first) == 100, len(first)
sql = query.to_sql()
assert ('"person"' in sql) == (MODE in ("plain", "cold")), sql

if MODE == "txn":
    model.con.execute("BEGIN")
rows = 0
for n in range(QUERIES):
    rows += len(hops(n % 1000 + 1000).to_df() if MODE == "cold" else query.to_df())
if MODE == "txn":
    model.con.execute("ROLLBACK")
assert rows > 0
