"""Single-source shortest-path distance on a random directed graph: the engine against scipy and igraph.

A graph of n nodes and m random edges (unit weights) is loaded through the default Node and Edge concepts with the
set-based frame road; the question is distance(from_=x) with x.id fixed, answered per node. The same distances are
computed with scipy's csgraph (breadth-first over the CSR matrix) and, when it is installed, igraph; the answers are
compared. The runs of each take turns (engine, scipy, igraph, engine, ...), so that a machine whose load drifts slows
them alike; the median time of each is printed, with the median over the turns of the engine's ratio to the fastest
of the others in that turn.
Run: python bench/bench_graph_distance.py [edges ...]   (default: 10000 100000; BENCH_RUNS=n turns, default 9)
"""
from __future__ import annotations

import os
import statistics
import sys
import time
from typing import Callable

import numpy as np
import pandas as pd

import tolvin_duckdb as tolvin
from tolvin_duckdb.reasoners.graph import Graph

RUNS = int(os.environ.get("BENCH_RUNS", "9"))
EDGES = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]


def timed(run) -> tuple:
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def graph_of(edges: int, seed: int = 0) -> tuple:
    rng = np.random.default_rng(seed)
    nodes = edges // 5
    src = rng.integers(0, nodes, edges)
    dst = rng.integers(0, nodes, edges)
    return nodes, src, dst


def engine_distances(nodes: int, src, dst) -> Callable[[], dict]:
    model = tolvin.Model("bench_distance")
    graph = Graph(model, directed=True, weighted=False)
    model.define(graph.Node.new(id=pd.Series([str(i) for i in range(nodes)])))
    frame = pd.DataFrame({"s": [str(v) for v in src], "d": [str(v) for v in dst]})
    model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d)))
    x, y = graph.Node.ref("x"), graph.Node.ref("y")
    distance = graph.distance(from_=x)
    query = model.where(x.id == "0", distance(x, y, tolvin.Float.ref("score"))).select(y.id, tolvin.Float.ref("score"))

    def run():
        frame = query.to_df()
        return dict(zip(frame.iloc[:, 0].astype(int), frame.iloc[:, 1].astype(float)))

    return run


def scipy_distances(nodes: int, src, dst) -> Callable[[], dict]:
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import shortest_path

    def run():
        matrix = csr_matrix((np.ones(len(src)), (src, dst)), shape=(nodes, nodes))
        row = shortest_path(matrix, unweighted=True, indices=0)
        return {i: float(d) for i, d in enumerate(row) if np.isfinite(d)}

    return run


def igraph_distances(nodes: int, src, dst) -> Callable[[], dict] | None:
    try:
        import igraph
    except ImportError:
        return None

    def run():
        graph = igraph.Graph(n=nodes, edges=list(zip(src.tolist(), dst.tolist())), directed=True)
        row = graph.distances(source=[0], mode="out")[0]
        return {i: float(d) for i, d in enumerate(row) if np.isfinite(d)}

    return run


def main() -> None:
    for edges in EDGES:
        nodes, src, dst = graph_of(edges)
        others = {"scipy": scipy_distances(nodes, src, dst)}
        igraph_run = igraph_distances(nodes, src, dst)
        if igraph_run is not None:
            others["igraph"] = igraph_run
        try:
            engine = engine_distances(nodes, src, dst)
            engine()  # the first call settles the loaded rows
        except Exception as error:  # report and go on to the next size
            print(f"{edges} edges: engine failed: {str(error).splitlines()[0]}")
            continue
        times = {name: [] for name in ["engine", *others]}
        ratios, answers = [], {}
        for _ in range(RUNS):
            engine_time, answers["engine"] = timed(engine)
            times["engine"].append(engine_time)
            turn = []
            for name, run in others.items():
                other_time, answers[name] = timed(run)
                times[name].append(other_time)
                turn.append(other_time)
            ratios.append(engine_time / min(turn))
        expected = answers["scipy"]
        if "igraph" in answers:
            assert answers["igraph"] == expected, "igraph and scipy disagree"
        answer = dict(answers["engine"])
        answer.pop(0, None)
        expected = {k: v for k, v in expected.items() if k != 0}
        status = "same answer" if answer == expected else f"DIFFERENT answer ({len(answer)} vs {len(expected)})"
        medians = {name: statistics.median(values) for name, values in times.items()}
        igraph_text = f"{medians['igraph']:.4f}s" if "igraph" in medians else "not installed"
        print(f"{edges} edges, {nodes} nodes: engine {medians['engine']:.4f}s, scipy {medians['scipy']:.4f}s, "
              f"igraph {igraph_text}; engine / fastest = {statistics.median(ratios):.1f}x "
              f"(median of {RUNS} turns); {status}")


if __name__ == "__main__":
    main()
