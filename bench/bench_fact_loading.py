"""Bulk entity loading from a DataFrame against DuckDB's own INSERT ... SELECT of the same frame.

Run: PYTHONPATH=. python bench/bench_fact_loading.py [rows]
"""
from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import tolvin_duckdb  # noqa: E402
from tolvin_duckdb.loader import load_facts  # noqa: E402
from tolvin_duckdb.types import Float, Integer, String  # noqa: E402
from loader_doubles import column, wrap  # noqa: E402


def frame(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(7)
    return pd.DataFrame(
        {
            "id": np.arange(rows, dtype=np.int64),
            "age": rng.integers(0, 100, rows),
            "score": rng.random(rows),
            "name": pd.Series(np.arange(rows)).astype(str).radd("n"),
        }
    )


def load_through_model(df: pd.DataFrame) -> float:
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.score = model.Property(f"{Person} has {Float:score}")
    Person.name = model.Property(f"{Person} has {String:name}")
    w = wrap(df)
    creation = Person.new(
        id=column(w, "id"), age=column(w, "age"), score=column(w, "score"), name=column(w, "name")
    )
    start = time.perf_counter()
    load_facts(model, [creation])
    elapsed = time.perf_counter() - start
    assert model.con.execute("SELECT count(*) FROM person").fetchone()[0] == len(df)
    return elapsed


def load_plain(df: pd.DataFrame) -> float:
    import duckdb

    con = duckdb.connect()
    # The same table shape as the concept's, primary key included.
    con.execute("CREATE TABLE t (id BIGINT PRIMARY KEY, age BIGINT, score DOUBLE, name VARCHAR)")
    start = time.perf_counter()
    con.execute("INSERT INTO t SELECT * FROM df")
    elapsed = time.perf_counter() - start
    assert con.execute("SELECT count(*) FROM t").fetchone()[0] == len(df)
    return elapsed


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    df = frame(rows)
    load_plain(df)  # warm-up
    model_times = [load_through_model(df) for _ in range(3)]
    plain_times = [load_plain(df) for _ in range(3)]
    best_model, best_plain = min(model_times), min(plain_times)
    print(f"rows: {rows}")
    print(f"model load (best of 3):     {best_model:.3f} s")
    print(f"plain INSERT (best of 3):   {best_plain:.3f} s")
    print(f"ratio: {best_model / best_plain:.2f}x (goal <= 2x)")


if __name__ == "__main__":
    main()
