"""Point questions on a model with recursive rules, against the same questions in plain DuckDB SQL.

A random directed graph (NODES nodes, EDGES edges) is loaded into a model whose rules derive the closure `reach` and
a least hop count `dist` from node 0 (a MIN over a recursive rule), and into a model without rules (same concepts,
same rows). Then, per kind, QUESTIONS questions bound to one node id each, in turn with the yardstick:
- base:   the nodes a node links to (a base relation no rule writes), against the model without rules;
- reach:  the nodes a node reaches (derived), against a recursive CTE from that node over the edge table;
- dist:   a node's least hop count from node 0 (derived), against a recursive CTE from node 0;
- insert: one edge inserted (through the model's connection), then the reach question, against the insert and the
          recursive CTE in plain DuckDB (INSERTS rounds);
- write:  one row inserted into a table no rule reads, then the base question, against the model without rules.
Every answer is compared with the yardstick's; the per-question medians and the ratio of the totals are printed.
Run: python bench/bench_point_questions.py   (NODES, EDGES, QUESTIONS, INSERTS from the environment)
"""
from __future__ import annotations

import os
import statistics
import time

import duckdb
import numpy as np

import tolvin_duckdb as tolvin
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String

NODES = int(os.environ.get("NODES", "1000"))
EDGES = int(os.environ.get("EDGES", "10000"))
QUESTIONS = int(os.environ.get("QUESTIONS", "1000"))
INSERTS = int(os.environ.get("INSERTS", "30"))

REACH_CTE = (
    "WITH RECURSIVE r(t) AS (SELECT dst FROM link WHERE src = ? UNION SELECT l.dst FROM r JOIN link l ON l.src = r.t)"
    " SELECT t FROM r"
)
DIST_CTE = (
    "WITH RECURSIVE d(n, h) USING KEY (n) AS (SELECT 0, 0 UNION "
    "(SELECT l.dst, min(d.h + 1) FROM d JOIN link l ON l.src = d.n "
    "WHERE NOT EXISTS (SELECT 1 FROM recurring.d p WHERE p.n = l.dst AND p.h <= d.h + 1) GROUP BY l.dst))"
    " SELECT h FROM d WHERE n = ?"
)


def graph(seed: int = 0) -> list:
    rng = np.random.default_rng(seed)
    pairs = set()
    while len(pairs) < EDGES:
        a, b = (int(v) for v in rng.integers(0, NODES, 2))
        if a != b:
            pairs.add((a, b))
    return sorted(pairs)


def build(edges: list, with_rules: bool):
    m = tolvin.Model("bench_point_rules" if with_rules else "bench_point_plain")
    N = m.Concept("Node", identify_by={"id": Integer})
    N.name = m.Property(f"{N} is named {String:name}")
    N.link = m.Relationship(f"{N} links to {N}")
    N.dist = m.Property(f"{N} lies at {Integer:dist}")
    N.reach = m.Relationship(f"{N} reaches {N}")
    m.con.execute("CREATE TABLE audit (k INTEGER, note VARCHAR)")
    m.con.executemany("INSERT INTO node (id, name) VALUES (?, ?)", [[i, f"n{i}"] for i in range(NODES)])
    link = N.properties["link"].mapped_to
    m.con.executemany(f"INSERT INTO {link.table_name} VALUES (?, ?)", [list(p) for p in edges])
    if with_rules:
        x, y, z = N.ref(), N.ref(), N.ref()
        m.where(x.link(y)).define(x.reach(y))
        m.where(x.reach(y), y.link(z)).define(x.reach(z))
        m.where(x.id == 0).define(x.dist(0))
        m.where(x.link(y)).define(y.dist(agg.min(x.dist + 1)))
    return m, N, link.table_name


def plain_duckdb(edges: list):
    con = duckdb.connect()
    # The same number of threads as a model gets: no more than the CPUs this process may use.
    con.execute(f"SET threads = {len(os.sched_getaffinity(0))}")
    con.execute("CREATE TABLE link (src INTEGER, dst INTEGER)")
    con.executemany("INSERT INTO link VALUES (?, ?)", [list(p) for p in edges])
    return con


def timed(run) -> tuple:
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def compare(label: str, ours, theirs, keys: list, block: int = 50) -> None:
    """Times `ours` and `theirs` on the same keys, in alternating blocks: two models in one process share the
    engine's catalog, and switching models at every question would time the switch instead of the question."""
    mine, yard = [], []
    for start in range(0, len(keys), block):
        chunk = keys[start : start + block]
        answers = []
        for k in chunk:
            t, a = timed(lambda: ours(k))
            mine.append(t)
            answers.append(a)
        for k, a in zip(chunk, answers):
            t, b = timed(lambda: theirs(k))
            yard.append(t)
            if a != b:
                raise SystemExit(f"{label}: DIFFERENT answer for {k}: {sorted(a)[:10]} vs {sorted(b)[:10]}")
    print(
        f"{label:7s} n={len(keys):5d}  model {statistics.median(mine) * 1e3:8.2f} ms  yardstick "
        f"{statistics.median(yard) * 1e3:8.2f} ms  ratio of totals {sum(mine) / sum(yard):6.2f}x"
    )


def main() -> None:
    edges = graph()
    rng = np.random.default_rng(1)
    keys = [int(v) for v in rng.integers(0, NODES, QUESTIONS)]
    m, N, link_table = build(edges, True)
    plain, P, _ = build(edges, False)
    con = plain_duckdb(edges)
    t, _ = timed(lambda: m.where(N.dist >= 0).select(N.id).to_df())
    print(f"{NODES} nodes, {EDGES} edges: first evaluation {t:.2f} s")

    def links_of(model, C):
        x, y = C.ref(), C.ref()
        return lambda k: set(model.where(x.id == k, x.link(y)).select(y.id).to_df().iloc[:, 0].tolist())

    compare("base", links_of(m, N), links_of(plain, P), keys)

    x, y = N.ref(), N.ref()
    reach_q = lambda k: set(m.where(x.id == k, x.reach(y)).select(y.id).to_df().iloc[:, 0].tolist())
    cte_reach = lambda k: {r[0] for r in con.execute(REACH_CTE, [k]).fetchall()}
    compare("reach", reach_q, cte_reach, keys)

    d = N.ref()
    dist_q = lambda k: set(m.where(d.id == k).select(d.dist).to_df().iloc[:, 0].dropna().astype(int).tolist())
    cte_dist = lambda k: {r[0] for r in con.execute(DIST_CTE, [k]).fetchall()}
    compare("dist", dist_q, cte_dist, keys)

    inserted = iter(
        (int(a), int(b)) for a, b in rng.integers(0, NODES, (INSERTS * 20, 2)) if a != b and (a, b) not in edges
    )

    new_edges = [next(inserted) for _ in range(INSERTS)]
    mine_iter = iter(new_edges)
    pending_yard = iter(new_edges)

    def ours(k):
        a, b = next(mine_iter)
        m.con.execute(f"INSERT INTO {link_table} VALUES (?, ?)", [a, b])
        return reach_q(k)

    def theirs(k):
        a, b = next(pending_yard)
        con.execute("INSERT INTO link VALUES (?, ?)", [a, b])
        return cte_reach(k)

    compare("insert", ours, theirs, keys[:INSERTS])
    for a, b in new_edges:
        plain.con.execute(f"INSERT INTO {link_table} VALUES (?, ?)", [a, b])

    def ours_write(k):
        m.con.execute("INSERT INTO audit VALUES (?, 'x')", [k])
        return links_of(m, N)(k)

    def theirs_write(k):
        plain.con.execute("INSERT INTO audit VALUES (?, 'x')", [k])
        return links_of(plain, P)(k)

    compare("write", ours_write, theirs_write, keys[: max(INSERTS, QUESTIONS // 10)])


if __name__ == "__main__":
    main()
