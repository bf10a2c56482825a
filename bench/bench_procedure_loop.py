"""A procedure loop of many short iterations: what running each assign as one unit costs.

Each iteration writes a property of every row and bumps a counter, by assigns (clear, then fill: run
as one unit, so that a failing fill leaves nothing cleared) or by upserts (one merge: no unit needed).
Compared: the drive as it runs, and the same drive with every recorded statement run on its own.

Run: python bench/bench_procedure_loop.py [iterations] [rows]
"""
from __future__ import annotations

import sys
import time

import tolvin_duckdb
from tolvin_duckdb import procedural
from tolvin_duckdb.types import Integer


def run(iterations: int, rows: int, grouped: bool, statement: str = "assign") -> float:
    model = tolvin_duckdb.Model()
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.val = model.Property(f"{Node} has {Integer:val}")
    model.con.execute(f"INSERT INTO node SELECT range, 0 FROM range({rows})")
    original = procedural.LoopContext._statement_groups
    if not grouped:
        procedural.LoopContext._statement_groups = lambda self: [([stmt], False) for stmt in self.statements]
    try:
        start = time.perf_counter()
        with model.procedure(Node.val) as p:
            steps = model.Property(f"{Integer:steps}")
            p.assign(steps(0))
            with p.loop():
                if statement == "assign":
                    p.assign(Node.val(Node.val + 1))
                    p.assign(steps(steps + 1))
                else:
                    p.with_arity(1).upsert(Node.val(Node.val + 1))
                    p.with_arity(1).upsert(steps(steps + 1))
                p.break_if(steps >= iterations)
        elapsed = time.perf_counter() - start
    finally:
        procedural.LoopContext._statement_groups = original
    assert model.con.execute("SELECT min(val), max(val) FROM node").fetchone() == (iterations, iterations)
    return elapsed


def main() -> None:
    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    for statement in ("assign", "upsert"):
        for grouped in (False, True):
            best = min(run(iterations, rows, grouped, statement) for _ in range(3))
            label = statement + (": as recorded" if grouped else ": one by one")
            print(f"{label:22s} {iterations} iterations, {rows} rows: {best:.3f} s "
                  f"({best / iterations * 1e3:.2f} ms/iteration)")


if __name__ == "__main__":
    main()
