"""Registering a 200-concept schema: batched flush vs one statement per registration.

200 concepts with 5 properties each (1,200 registrations) are registered into a
freshly cleared native catalog, once through `CatalogBatch` (one multi-row
statement per function and 1,000 rows) and once as the single-call statements a
declaration would otherwise issue. Prints the median of several runs of each and
their ratio. Run: python bench/bench_catalog_registration.py
"""
from __future__ import annotations

import pathlib
import statistics
import sys
import time

import duckdb

# Measure the work tree, not whatever copy of the package is installed.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import tolvin_duckdb  # noqa: E402
from tolvin_duckdb.catalog_batch import CatalogBatch  # noqa: E402

CONCEPTS = 200
PROPERTIES = 5
RUNS = 7

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"


def schema_rows() -> list[tuple[str, tuple]]:
    rows: list[tuple[str, tuple]] = []
    for c in range(CONCEPTS):
        name = f"Concept{c}"
        rows.append(("marlo_register_concept", (name, f"concept_{c}", "id", "")))
        for p in range(PROPERTIES):
            rows.append(("marlo_register_property", (name, f"prop{p}", f"prop_{p}")))
    return rows


def run_batched(con: duckdb.DuckDBPyConnection, rows: list[tuple[str, tuple]]) -> float:
    con.execute("SELECT marlo_clear_catalog();").fetchall()
    started = time.perf_counter()
    batch = CatalogBatch()
    for fn, params in rows:
        batch.add(fn, params)
    failures = batch.flush(con)
    elapsed = time.perf_counter() - started
    assert failures == []
    return elapsed


def run_single(con: duckdb.DuckDBPyConnection, rows: list[tuple[str, tuple]]) -> float:
    con.execute("SELECT marlo_clear_catalog();").fetchall()
    started = time.perf_counter()
    for fn, params in rows:
        markers = ", ".join("?" * len(params))
        con.execute(f"SELECT {fn}({markers});", list(params)).fetchall()
    return time.perf_counter() - started


def registered(con: duckdb.DuckDBPyConnection) -> int:
    return con.execute(
        "SELECT count(*) FROM marlo_catalog_entries() WHERE kind IN ('concept', 'property')"
    ).fetchone()[0]


def main() -> None:
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    rows = schema_rows()
    batched, single = [], []
    for _ in range(RUNS):
        single.append(run_single(con, rows))
        assert registered(con) == len(rows)
        batched.append(run_batched(con, rows))
        assert registered(con) == len(rows)
    b, s = statistics.median(batched), statistics.median(single)
    print(f"registrations: {len(rows)} ({CONCEPTS} concepts x {PROPERTIES} properties), median of {RUNS} runs")
    print(f"batched flush:        {b * 1000:8.2f} ms")
    print(f"one statement each:   {s * 1000:8.2f} ms")
    print(f"ratio (single/batch): {s / b:8.1f}x")


if __name__ == "__main__":
    main()
