"""What keeping the rows the user stored costs an evaluation: a transitive closure evaluated again and again, with
the engine telling stored rows from derived ones (the default) and rebuilding from the rules alone.

Evaluations that follow one inserted edge (the closure moves a little and the record of derived rows is written
anew), then evaluations with nothing changed. Prints the median seconds of each per mode and the closure's size.
Run: python bench/bench_stored_facts.py [nodes] [edges] [keep: on|off|both]
The extension is the installed package's unless MARLO_EXTENSION names another.
"""
from __future__ import annotations

import os
import pathlib
import random
import statistics
import sys
import time

import duckdb

import tolvin_duckdb

EXTENSION = pathlib.Path(
    os.environ.get("MARLO_EXTENSION") or pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"
)
NODES = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
EDGES = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
MODES = {"on": [True], "off": [False], "both": [True, False]}[sys.argv[3] if len(sys.argv) > 3 else "both"]
RUNS = 7

P, Q, R = "[0,p,Person]", "[0,q,Person]", "[0,r,Person]"


def rule(name: str, head: str, filters: str, concepts: str) -> str:
    return f"[22,{name},,{head}[9,,,[10,,,][11,,,{filters}][12,,,][13,,,{concepts}][15,,,]]]"


RULES = [
    ("reach_base", rule("reach_base", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]]", P + Q)),
    ("reach_step", rule("reach_step", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]", P + Q + R)),
]


def measure(keep: bool, edges: list) -> None:
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    con.execute(f"SET marlo_datalog_keep_stored_rows = {keep}")
    con.execute("CREATE TABLE person(id INTEGER PRIMARY KEY)")
    con.execute(f"INSERT INTO person SELECT range FROM range({NODES})")
    con.execute("CREATE TABLE knows(src INTEGER, dst INTEGER)")
    con.execute("CREATE TABLE reach(src INTEGER, dst INTEGER, PRIMARY KEY (src, dst))")
    con.executemany("INSERT INTO knows VALUES (?, ?)", edges)
    con.execute("SELECT marlo_register_concept('Person', 'person', 'id', '')").fetchall()
    con.execute("SELECT marlo_register_property('Person', 'id', 'id')").fetchall()
    for name in ("knows", "reach"):
        con.execute(f"SELECT marlo_register_relationship('Person', '{name}', 'Person', 'JT:{name}:src:dst')").fetchall()
    for name, text in RULES:
        con.execute("SELECT marlo_register_datalog_rule(?, ?)", [name, text]).fetchall()
    con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()
    rng = random.Random(3)
    times = []
    for _ in range(RUNS):
        con.execute("INSERT INTO knows VALUES (?, ?)", [rng.randrange(NODES), rng.randrange(NODES)])
        start = time.perf_counter()
        con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()
        times.append(time.perf_counter() - start)
    still = []
    for _ in range(RUNS):
        start = time.perf_counter()
        con.execute("SELECT count(*) FROM marlo_evaluate_datalog_rules()").fetchall()
        still.append(time.perf_counter() - start)
    pairs = con.execute("SELECT count(*) FROM reach").fetchone()[0]
    print(f"keep={keep}: {pairs} pairs, median {statistics.median(times):.4f} s per evaluation after an edge insert, "
          f"{statistics.median(still):.4f} s with nothing changed, over {RUNS}")
    con.close()


def main() -> None:
    rng = random.Random(7)
    edges = sorted({(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(EDGES)})
    for keep in MODES:
        measure(keep, edges)


if __name__ == "__main__":
    main()
