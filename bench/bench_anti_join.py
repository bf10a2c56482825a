"""A negated relationship over a join table: correlated NOT(EXISTS ...) vs the ANTI JOIN rewrite.

The query selects the pairs of a person and a candidate that the person does not
know yet, the shape the engine writes for `not_(Person.knows(other))` between two
bound variables: the pair comes from an explicit join, the negation is a
correlated existence test over the bridge table. The same SQL is run as
compiled and as finished by `postprocess_sql` (which writes an ANTI JOIN), and
the median times of several runs and their ratio are printed; both must give the
same number of rows. Run: python bench/bench_anti_join.py [people]
"""
from __future__ import annotations

import pathlib
import statistics
import sys
import time

import duckdb

# Measure the work tree, not whatever copy of the package is installed.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from tolvin_duckdb.compiler.sql_postprocess import postprocess_sql  # noqa: E402

PEOPLE = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
FRIENDS_PER_PERSON = 8
CANDIDATES_PER_PERSON = 10
RUNS = 5

COMPILED = (
    'SELECT "p"."id", "c"."id" FROM "person" AS "p" '
    'JOIN "candidate" AS "cand" ON "cand"."person_id" = "p"."id" '
    'JOIN "person" AS "c" ON "c"."id" = "cand"."other_id" '
    'WHERE "p"."age" > 20 AND '
    'NOT(EXISTS (SELECT 1 FROM "rel_person_knows_person" WHERE '
    '"rel_person_knows_person"."source_id" = "p"."id" AND '
    '"rel_person_knows_person"."target_id" = "c"."id"))'
)


def build() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect()
    con.execute(
        f"CREATE TABLE person AS SELECT i AS id, 18 + (i * 7) % 60 AS age FROM range({PEOPLE}) t(i)"
    )
    # Friends and candidates overlap by half, so the anti join removes real rows.
    con.execute(
        "CREATE TABLE rel_person_knows_person AS "
        f"SELECT p.id AS source_id, (p.id * 31 + k * 97) % {PEOPLE} AS target_id "
        f"FROM person p, range({FRIENDS_PER_PERSON}) t(k)"
    )
    con.execute(
        "CREATE TABLE candidate AS "
        f"SELECT p.id AS person_id, (p.id * 31 + k * 97 * (1 + k % 2)) % {PEOPLE} AS other_id "
        f"FROM person p, range({CANDIDATES_PER_PERSON}) t(k)"
    )
    return con


def timed(con: duckdb.DuckDBPyConnection, sql: str) -> tuple[float, int]:
    times = []
    rows = 0
    for _ in range(RUNS):
        start = time.perf_counter()
        rows = con.execute("SELECT count(*) FROM (" + sql + ")").fetchone()[0]
        times.append(time.perf_counter() - start)
    return statistics.median(times), rows


def main() -> None:
    con = build()
    finished = postprocess_sql(COMPILED)
    assert "ANTI JOIN" in finished, finished
    timed(con, COMPILED)  # warm-up
    correlated, rows_a = timed(con, COMPILED)
    anti, rows_b = timed(con, finished)
    assert rows_a == rows_b, (rows_a, rows_b)
    print(f"people={PEOPLE} rows={rows_a}")
    print(f"correlated NOT(EXISTS ...): {correlated * 1000:.1f} ms (median of {RUNS})")
    print(f"ANTI JOIN rewrite:          {anti * 1000:.1f} ms (median of {RUNS})")
    print(f"ratio correlated/anti:      {correlated / anti:.2f}x")


if __name__ == "__main__":
    main()
