"""Whole-graph algorithms on small random graphs: the engine against igraph, call after call on unchanged tables.

A directed graph of n = edges / 5 nodes and `edges` random edges is loaded through the default Node and Edge
concepts; PageRank, weakly connected components, per-node triangle counts and betweenness (every node a pivot) are
asked of the engine with to_df(), and the same figures computed by igraph from the edge arrays (building its graph
each time, as a program holding the rows would). Turns alternate engine and igraph so that a drifting machine load
slows both alike; the median time of each and the median per-turn ratio engine / igraph are printed, with the
answers compared (PageRank to 1e-5 per node, components as partitions, counts exactly). A call asked again over
unchanged rows may take the answer the engine kept for it; the cost of a call right after an outside write (one node
row added with plain SQL, so the graph is read and the algorithm run again) is printed on its own line.
Run: python bench/bench_graph_small.py [edges ...]   (default: 10000 100000; BENCH_RUNS=n turns, default 7;
BENCH_THREADS=n DuckDB threads, default the cores this process may run on, 0 for DuckDB's own choice)
"""
from __future__ import annotations

import os
import statistics
import sys
import time
from typing import Callable

try:
    import igraph
except ImportError:
    sys.exit("bench_graph_small needs igraph: pip install igraph (a benchmark-only package)")
import numpy as np
import pandas as pd

import tolvin_duckdb as tolvin
from tolvin_duckdb.reasoners.graph import Graph

RUNS = int(os.environ.get("BENCH_RUNS", "7"))
EDGES = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]
# DuckDB sizes its thread pool by the machine's cores, not by the cores this process may run on (taskset): more
# threads than those cores make every statement wait for its workers to be scheduled. BENCH_THREADS=0 keeps
# DuckDB's own choice.
THREADS = int(os.environ.get("BENCH_THREADS", len(os.sched_getaffinity(0))))


def graph_of(edges: int, seed: int = 0) -> tuple:
    rng = np.random.default_rng(seed)
    nodes = edges // 5
    src = rng.integers(0, nodes, edges)
    dst = rng.integers(0, nodes, edges)
    keep = src != dst
    pairs = np.unique(np.stack([src[keep], dst[keep]], axis=1), axis=0)
    return nodes, pairs[:, 0], pairs[:, 1]


def engine_runs(nodes: int, src, dst, edges: int) -> tuple[dict[str, Callable[[], dict]], tolvin.Model]:
    model = tolvin.Model(f"bench_graph_small_{edges}")
    if THREADS:
        model.con.execute(f"SET threads = {THREADS}")
    graph = Graph(model, directed=True, weighted=False)
    model.define(graph.Node.new(id=pd.Series(range(nodes), dtype="int64")))
    frame = pd.DataFrame({"s": src, "d": dst})
    model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d)))
    n = graph.Node.ref("n")

    def scored(relation, kind) -> Callable[[], dict]:
        value = kind.ref("v")
        query = model.where(relation(n, value)).select(n.id, value)

        def run() -> dict:
            frame = query.to_df()
            return dict(zip(frame.iloc[:, 0].astype(int), frame.iloc[:, 1]))

        return run

    return {
        "pagerank": scored(graph.pagerank(), tolvin.Float),
        "components": scored(graph.weakly_connected_component(), tolvin.Integer),
        "triangles": scored(graph.triangle_count(), tolvin.Integer),
        "betweenness": scored(graph.betweenness_centrality(num_pivots=nodes), tolvin.Float),
    }, model


def after_write(model, run) -> float:
    """The time of `run` right after a node row is added with plain SQL; the row is taken away again after it."""
    model.con.execute("INSERT INTO node VALUES ('-1')")
    elapsed, _ = timed(run)
    model.con.execute("DELETE FROM node WHERE id = '-1'")
    run()
    return elapsed


def igraph_runs(nodes: int, src, dst) -> dict[str, Callable[[], dict]]:
    pairs = list(zip(src.tolist(), dst.tolist()))

    def built() -> igraph.Graph:
        return igraph.Graph(n=nodes, edges=pairs, directed=True)

    def pagerank() -> dict:
        # ARPACK: on this machine igraph's default solver took seconds on a 2,000-node graph.
        return dict(enumerate(built().pagerank(damping=0.85, implementation="arpack")))

    def components() -> dict:
        return dict(enumerate(built().connected_components(mode="weak").membership))

    def triangles() -> dict:
        graph = built().as_undirected(mode="collapse")
        counts = [0] * nodes
        for a, b, c in graph.list_triangles():
            counts[a] += 1
            counts[b] += 1
            counts[c] += 1
        return dict(enumerate(counts))

    def betweenness() -> dict:
        return dict(enumerate(built().betweenness(directed=True)))

    return {"pagerank": pagerank, "components": components, "triangles": triangles, "betweenness": betweenness}


def partition(labels: dict) -> set:
    groups: dict = {}
    for node, label in labels.items():
        groups.setdefault(label, set()).add(node)
    return {frozenset(group) for group in groups.values()}


def agree(name: str, ours: dict, theirs: dict) -> str:
    if name == "components":
        return "same" if partition(ours) == partition(theirs) else "DIFFERENT"
    if name == "triangles":
        present = {k: v for k, v in theirs.items() if v}
        return "same" if {k: v for k, v in ours.items() if v} == present else "DIFFERENT"
    if name == "betweenness":
        # Scales differ between normalisations; compare the order of the nodes by score instead.
        top = sorted(theirs, key=lambda k: (-theirs[k], k))[:20]
        mine = sorted(ours, key=lambda k: (-ours[k], k))[:20]
        return "same top 20" if top == mine else "top 20 differ (scales/ties)"
    gap = max(abs(ours.get(k, 0.0) - v) for k, v in theirs.items())
    return f"{'same' if gap <= 1e-5 else 'DIFFERENT'} (largest difference {gap:.1e})"


def timed(run) -> tuple:
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def main() -> None:
    print(f"DuckDB threads: {THREADS or 'DuckDB default'}; cores this process may run on: {len(os.sched_getaffinity(0))}")
    for edges in EDGES:
        nodes, src, dst = graph_of(edges)
        (ours, model), theirs = engine_runs(nodes, src, dst, edges), igraph_runs(nodes, src, dst)
        for name in ours:
            if name == "betweenness" and edges > 20_000:
                continue
            ours[name]()  # the first call reads the tables
            engine_times, other_times, ratios = [], [], []
            for _ in range(RUNS):
                engine_time, mine = timed(ours[name])
                other_time, other = timed(theirs[name])
                engine_times.append(engine_time)
                other_times.append(other_time)
                ratios.append(engine_time / other_time)
            print(f"{len(src)} edges {name:12s}: engine {statistics.median(engine_times) * 1000:8.2f} ms, igraph "
                  f"{statistics.median(other_times) * 1000:8.2f} ms, ratio {statistics.median(ratios):5.2f}x; "
                  f"{agree(name, mine, other)}", flush=True)
            written = statistics.median(after_write(model, ours[name]) for _ in range(3))
            print(f"{len(src)} edges {name:12s}: engine right after an outside write {written * 1000:8.2f} ms", flush=True)


if __name__ == "__main__":
    main()
