"""What storing a transitive closure costs DuckDB by way of writing, against DuckDB's own recursive query.

A relationship derived by rules is stored in a table keyed over its two columns. When an evaluation writes a closure
anew it makes a new table, fills it, adds the key and commits: DuckDB then builds the key's index from the rows made
in the transaction at COMMIT, on one thread. This bench times that way of writing and the alternatives in plain
DuckDB (no engine), on the closure of a random graph (n nodes, n edges, the graph of bench_datalog_recursion.py),
next to the recursive query a user would write by hand, in one process with the cases alternating:

  recursive query   WITH RECURSIVE ... SELECT count(*), sum(s), sum(d)
  key at commit     BEGIN; CREATE TABLE; INSERT the pairs; ALTER TABLE ADD PRIMARY KEY; COMMIT (the engine's way)
  no key            BEGIN; CREATE TABLE; INSERT the pairs; COMMIT
  key after commit  the rows committed first, then ALTER TABLE ADD PRIMARY KEY in its own statement (bulk build)

The pairs are written sorted by (s, d), the order the engine writes them in (the cheapest for the index). The
"key at commit" row is the floor of the rules' first evaluation while the derived table keeps its key.
Run: python bench/bench_closure_key_floor.py [--nodes N] [--runs N] [--threads N]
"""
from __future__ import annotations

import argparse
import os
import random
import statistics
import time
from typing import Callable

import duckdb
import pandas

RECURSIVE = (
    "WITH RECURSIVE r(s, d) AS (SELECT source_id, target_id FROM edge UNION "
    "SELECT r.s, e.target_id FROM r JOIN edge AS e ON r.d = e.source_id) "
)


def random_edges(nodes: int, seed: int) -> list[tuple[int, int]]:
    rng = random.Random(seed)
    return sorted({(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(nodes)})


def write(con: duckdb.DuckDBPyConnection, table: str, key: str) -> None:
    """Writes the closure's pairs into a new table `table`; `key` is 'commit', 'none' or 'after'."""
    con.execute("BEGIN")
    con.execute(f"CREATE TABLE {table} (s BIGINT NOT NULL, d BIGINT NOT NULL)")
    con.execute(f"INSERT INTO {table} SELECT s, d FROM pairs")
    if key == "commit":
        con.execute(f"ALTER TABLE {table} ADD PRIMARY KEY (s, d)")
    con.execute("COMMIT")
    if key == "after":
        con.execute(f"ALTER TABLE {table} ADD PRIMARY KEY (s, d)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0, help="DuckDB threads (default: DuckDB's own)")
    args = parser.parse_args()

    con = duckdb.connect()
    if args.threads:
        con.execute(f"SET threads = {args.threads}")
    edges = pandas.DataFrame(random_edges(args.nodes, args.nodes), columns=["source_id", "target_id"])
    con.execute("CREATE TABLE edge (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    con.execute("INSERT INTO edge SELECT source_id, target_id FROM edges")
    con.execute(f"CREATE TABLE pairs AS {RECURSIVE} SELECT s, d FROM r ORDER BY s, d")
    expected = con.execute("SELECT count(*), sum(s), sum(d) FROM pairs").fetchone()

    cases: dict[str, Callable[[], None]] = {
        "recursive query": lambda: con.execute(f"{RECURSIVE} SELECT count(*), sum(s), sum(d) FROM r").fetchall(),
        "key at commit": lambda: write(con, "written_commit", "commit"),
        "no key": lambda: write(con, "written_none", "none"),
        "key after commit": lambda: write(con, "written_after", "after"),
    }
    times: dict[str, list[float]] = {name: [] for name in cases}
    for run in range(args.runs):
        order = list(cases) if run % 2 == 0 else list(reversed(cases))
        for name in order:
            start = time.perf_counter()
            cases[name]()
            times[name].append(time.perf_counter() - start)
        for table in ("written_commit", "written_none", "written_after"):
            if con.execute(f"SELECT count(*), sum(s), sum(d) FROM {table}").fetchone() != expected:
                raise SystemExit(f"{table} does not hold the closure")
            con.execute(f"DROP TABLE {table}")

    threads = con.execute("SELECT current_setting('threads')").fetchone()[0]
    print(f"closure of a random graph, {args.nodes} nodes and edges: {expected[0]} pairs; "
          f"DuckDB threads {threads}; load {os.getloadavg()[0]:.1f}")
    query = statistics.median(times["recursive query"])
    for name, values in times.items():
        median = statistics.median(values)
        runs = " ".join(f"{value:.3f}" for value in values)
        print(f"  {name:17s} median {median:7.3f} s  ratio to the query {median / query:5.2f}  runs {runs}")


if __name__ == "__main__":
    main()
