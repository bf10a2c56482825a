"""Plain writes through the model's connection against the same writes on the raw DuckDB connection.

Prints, for a table with Boolean and counting views over it and for one without views:
  1. the statements the connection runs for each kind of write (the write itself included), read by a
     counting stand-in for the raw connection;
  2. medians (time.perf_counter) of a round of one-row writes (INSERT, INSERT of two named columns, UPDATE,
     DELETE) per write, through model.con and on the raw connection;
  3. the same for a 200-row INSERT ... SELECT and the DELETE of those rows.

Run: PYTHONPATH=. python bench/bench_proxy_writes.py [rounds] [repeats]
"""
from __future__ import annotations

import statistics
import sys
import time
from typing import Any, Callable

import tolvin_duckdb
from tolvin_duckdb import column_cache

MANY = 200


class CountingConnection:
    """Forwards to a DuckDB connection, noting each statement run."""

    def __init__(self, raw: Any) -> None:
        self.raw = raw
        self.statements: list[str] = []

    def execute(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        self.statements.append(str(query))
        return self.raw.execute(query, *args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.raw, name)


def model_with_tables(views: bool) -> Any:
    model = tolvin_duckdb.Model("bench_writes")
    con = model.con
    con.execute("CREATE TABLE t (a INTEGER, b VARCHAR)")
    con.execute("CREATE TABLE u (a INTEGER PRIMARY KEY, b VARCHAR)")
    if views:
        for table in ("t", "u"):
            for semiring in ("boolean", "natural"):
                con.execute(
                    "SELECT marlo_create_incremental_view(?, ?, ?)",
                    [f"__fivm__{table}_{semiring}", f"SELECT a, b FROM {table}", semiring],
                ).fetchall()
    return model


WRITES: list[tuple[str, Callable[[Any, int], None]]] = [
    ("INSERT", lambda con, i: con.execute("INSERT INTO t VALUES (?, ?)", [i, "x"])),
    ("INSERT (a, b)", lambda con, i: con.execute("INSERT INTO u (a, b) VALUES (?, ?)", [i, "y"])),
    ("UPDATE", lambda con, i: con.execute("UPDATE u SET b = ? WHERE a = ?", ["z", i])),
    ("DELETE", lambda con, i: con.execute("DELETE FROM t WHERE a = ?", [i])),
]
MANY_WRITES: list[tuple[str, Callable[[Any, int], None]]] = [
    (
        f"INSERT ... SELECT {MANY} rows",
        lambda con, i: con.execute("INSERT INTO t SELECT r, 'm' FROM range(?, ?) s(r)", [i, i + MANY]),
    ),
    (f"DELETE {MANY} rows", lambda con, i: con.execute("DELETE FROM t WHERE b = 'm'")),
]


def statement_counts(views: bool) -> None:
    model = model_with_tables(views)
    proxy = model.con
    raw = proxy._con
    counting = CountingConnection(raw)
    for name, write in WRITES + MANY_WRITES:
        write(proxy, 10**6)  # the lookups a first write makes are not counted
    proxy.__dict__["_con"] = counting
    # The column cache is kept per raw connection: the stand-in shares the raw connection's.
    column_cache._CACHES[counting] = column_cache._CACHES[raw]
    try:
        for name, write in WRITES + MANY_WRITES:
            counting.statements.clear()
            write(proxy, 2 * 10**6)
            print(f"    {name:24s} {len(counting.statements):3d} statements")
    finally:
        proxy.__dict__["_con"] = raw


def per_write_ms(views: bool, rounds: int, repeats: int) -> None:
    model = model_with_tables(views)
    proxy, raw = model.con, model.con._con
    start = iter(range(10, 10**9, 10 * MANY))

    def one_row_round(con: Any) -> Callable[[], None]:
        def run() -> None:
            first = next(start)
            for i in range(first, first + rounds):
                for _, write in WRITES:
                    write(con, i)

        return run

    def many_round(con: Any) -> Callable[[], None]:
        def run() -> None:
            for _, write in MANY_WRITES:
                write(con, next(start))

        return run

    sides = [one_row_round(proxy), one_row_round(raw), many_round(proxy), many_round(raw)]
    times: list[list[float]] = [[] for _ in sides]
    for round_number in range(repeats + 1):
        for run, bucket in zip(sides, times):
            began = time.perf_counter()
            run()
            if round_number:
                bucket.append(time.perf_counter() - began)
    road, hand, many_road, many_hand = (statistics.median(bucket) * 1000.0 for bucket in times)
    print(f"    one-row writes   model.con {road / (4 * rounds):8.3f} ms   raw {hand / (4 * rounds):8.3f} ms per write")
    print(f"    {MANY}-row writes  model.con {many_road / 2:8.3f} ms   raw {many_hand / 2:8.3f} ms per write")


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    for views in (True, False):
        print("[views over the tables]" if views else "[no views]")
        statement_counts(views)
        per_write_ms(views, rounds, repeats)


if __name__ == "__main__":
    main()
