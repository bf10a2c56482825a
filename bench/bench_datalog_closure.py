"""Transitive closure through the engine's Datalog fixpoint, over a chain and over a random graph.

A chain of n nodes needs n rounds and ends with n(n-1)/2 pairs, so it shows what one round costs once the relation is
large; a sparse random graph reaches its fixpoint in few rounds with many pairs per round. Each case registers
reach(p, q) <- knows(p, q) and reach(p, r) <- reach(p, q), knows(q, r), runs the evaluation a few times and prints
the median time and the size of the closure. Run: python bench/bench_datalog_closure.py [chain nodes] [random edges]
The extension is the work tree's build unless MARLO_EXTENSION names another.
"""
from __future__ import annotations

import os
import pathlib
import random
import statistics
import sys
import time

import duckdb

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXTENSION = pathlib.Path(os.environ.get("MARLO_EXTENSION") or ROOT / "tolvin_duckdb" / "marlo.duckdb_extension")
CHAIN_NODES = int(sys.argv[1]) if len(sys.argv) > 1 else 600
RANDOM_EDGES = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
RUNS = 3

P, Q, R = "[0,p,Person]", "[0,q,Person]", "[0,r,Person]"


def rule(name: str, head: str, filters: str, concepts: str) -> str:
    return f"[22,{name},,{head}[9,,,[10,,,][11,,,{filters}][12,,,][13,,,{concepts}][15,,,]]]"


RULES = [
    ("reach_base", rule("reach_base", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]]", P + Q)),
    ("reach_step", rule("reach_step", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]", P + Q + R)),
]


def connect(nodes: int, edges: list[tuple[int, int]]) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    con.execute("CREATE TABLE person(id INTEGER PRIMARY KEY)")
    con.execute(f"INSERT INTO person SELECT range FROM range({nodes})")
    con.execute("CREATE TABLE knows(src INTEGER, dst INTEGER)")
    con.execute("CREATE TABLE reach(src INTEGER, dst INTEGER)")
    con.executemany("INSERT INTO knows VALUES (?, ?)", edges)
    con.execute("SELECT marlo_register_concept('Person', 'person', 'id', '')").fetchall()
    con.execute("SELECT marlo_register_property('Person', 'id', 'id')").fetchall()
    for name in ("knows", "reach"):
        con.execute(f"SELECT marlo_register_relationship('Person', '{name}', 'Person', 'JT:{name}:src:dst')").fetchall()
    for name, text in RULES:
        con.execute("SELECT marlo_register_datalog_rule(?, ?)", [name, text]).fetchall()
    return con


def measure(label: str, nodes: int, edges: list[tuple[int, int]]) -> None:
    con = connect(nodes, edges)
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        con.execute("SELECT marlo_evaluate_datalog_rules()").fetchall()
        times.append(time.perf_counter() - start)
    pairs = con.execute("SELECT count(*) FROM reach").fetchone()[0]
    print(f"{label}: {len(edges)} edges, {pairs} pairs, median {statistics.median(times):.3f} s over {RUNS} runs")
    con.close()


def main() -> None:
    print(f"extension: {EXTENSION}")
    measure("chain", CHAIN_NODES, [(i, i + 1) for i in range(CHAIN_NODES - 1)])
    rng = random.Random(7)
    nodes = RANDOM_EDGES  # average out-degree 1: long paths, a large closure
    edges = sorted({(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(RANDOM_EDGES)})
    measure("random", nodes, edges)


if __name__ == "__main__":
    main()
