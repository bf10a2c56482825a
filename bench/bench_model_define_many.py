"""Many literal heads given to one filter-less define: Query(model, []).define(*heads).

Creations of new entities (Person.new(pid=i, name=...)) and values set by key
(Person.age(Person.lookup(pid=i), v)), each a single call of N heads.

Run: python bench/bench_model_define_many.py [heads] [creations|values|both]
"""
from __future__ import annotations

import sys
import time

import tolvin_duckdb
from tolvin_duckdb.query import Query
from tolvin_duckdb.types import Integer, String


def run(heads: int, kind: str) -> float:
    model = tolvin_duckdb.Model()
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    person.name = model.Property(f"{person} has {String:name}")
    elapsed = 0.0
    if kind in ("creations", "both"):
        creations = [person.new(pid=i, name="n" + str(i)) for i in range(heads)]
        start = time.perf_counter()
        Query(model, []).define(*creations)
        elapsed += time.perf_counter() - start
    else:
        model.con.execute("INSERT INTO person (pid) SELECT range FROM range(?)", [heads])
    if kind in ("values", "both"):
        values = [person.age(person.lookup(pid=i), i % 97) for i in range(heads)]
        start = time.perf_counter()
        Query(model, []).define(*values)
        elapsed += time.perf_counter() - start
    ages = sum(i % 97 for i in range(heads)) if kind != "creations" else None
    assert model.con.execute("SELECT count(*), sum(age) FROM person").fetchone() == (heads, ages)
    return elapsed


def main() -> None:
    heads = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    kind = sys.argv[2] if len(sys.argv) > 2 else "both"
    elapsed = run(heads, kind)
    print(f"{kind}: {heads} heads in one define: {elapsed:.2f} s ({elapsed / heads * 1e3:.2f} ms a head)")


if __name__ == "__main__":
    main()
