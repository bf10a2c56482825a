"""Resident memory after making and dropping N models (a concept, 50 facts, one question each).

A model gives its database back when it goes, so the growth over N models stays near zero; before
the engine let go of its database every model kept about 4 MB for the life of the process.

Run: PYTHONPATH=. python bench/bench_model_memory.py [models]   (Linux: reads /proc/self/statm)
"""
from __future__ import annotations

import gc
import os
import sys

import tolvin_duckdb as td
from tolvin_duckdb import Integer, String


def resident_mb() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def one_model() -> None:
    m = td.Model("bench")
    Person = m.Concept("Person", identify_by={"name": String})
    Person.age = m.Property(f"{Person} is {Integer:age} years old")
    m.define(*[Person.new(name=f"p{i}", age=i) for i in range(50)])
    assert len(m.where(Person.age >= 40).select(Person.name).to_df()) == 10


def main(models: int) -> None:
    for _ in range(5):
        one_model()
    gc.collect()
    before = resident_mb()
    for _ in range(models):
        one_model()
        gc.collect()
    after = resident_mb()
    print(f"models={models} resident_before_mb={before:.0f} resident_after_mb={after:.0f} "
          f"growth_per_model_mb={(after - before) / models:.3f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100)
