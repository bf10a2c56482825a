"""Entities given as literal creations, many in one define (Person.new(id=i, age=..., name=...)).

Run: python bench/bench_literal_creations.py [entities]
"""
from __future__ import annotations

import sys
import time

from tolvin_duckdb import Integer, Model, String


def load(entities: int) -> float:
    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    person.name = model.Property(f"{person} has {String:name}")
    creations = [person.new(id=i, age=i % 100, name="n" + str(i)) for i in range(entities)]
    start = time.perf_counter()
    model.define(*creations)
    elapsed = time.perf_counter() - start
    assert model.con.execute("SELECT count(*), sum(age) FROM person").fetchone() == (
        entities, sum(i % 100 for i in range(entities)))
    return elapsed


def main() -> None:
    entities = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    best = min(load(entities) for _ in range(3))
    print(f"entities: {entities}")
    print(f"one define of literal creations (best of 3): {best:.2f} s ({best / entities * 1e6:.0f} us an entity)")


if __name__ == "__main__":
    main()
