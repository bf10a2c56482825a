"""What the disjoint-key check of a concept_union costs the queries of its model.

Before each query the model makes sure no two members of a union share a key. The check reads every
member table; a passed check is kept until a statement may have written rows.

Modes:
  warm    the same small query again and again, nothing written in between: the kept result answers
  write   one single-row INSERT into a member before each query: the members are read every time

Time whole runs with farm-bench against another build, e.g.
  farm-bench -n 7 -- .venv/bin/python bench/bench_union_key_check.py warm --vs 'OTHER/bin/python bench/bench_union_key_check.py warm'
Run: python bench/bench_union_key_check.py [warm|write] [queries] [rows per member]   (default: warm 50 500000)
"""
from __future__ import annotations

import sys
import time

import tolvin_duckdb
from tolvin_duckdb import concept_union
from tolvin_duckdb.types import Integer, String

MODE = sys.argv[1] if len(sys.argv) > 1 else "warm"
QUERIES = int(sys.argv[2]) if len(sys.argv) > 2 else 50
ROWS = int(sys.argv[3]) if len(sys.argv) > 3 else 500_000

model = tolvin_duckdb.Model("bench_union_key_check")
Individual = model.Concept("Individual", identify_by={"id": Integer})
Org = model.Concept("Org", identify_by={"code": String})
model.con.execute(f"INSERT INTO individual (id) SELECT range FROM range({ROWS})")
model.con.execute(f"INSERT INTO org (code) SELECT 'o' || range FROM range({ROWS})")
concept_union(Individual, Org)
query = model.where(Individual.id == 5).select(Individual.id)
query.to_df()

started = time.perf_counter()
for step in range(QUERIES):
    if MODE == "write":
        model.con.execute("INSERT INTO individual (id) VALUES (?)", [ROWS + step])
    assert len(query.to_df()) == 1
elapsed = time.perf_counter() - started
print(f"{MODE}: {QUERIES} queries over 2 x {ROWS} member rows, {elapsed / QUERIES * 1000:.1f} ms per query")
