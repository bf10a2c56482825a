"""Single-source shortest-path distance on a random directed graph: the engine against scipy and igraph.

A graph of n nodes and m random edges (unit weights) is loaded through the default Node and Edge concepts with the
set-based frame road; the question is distance(from_=x) with x.id fixed, answered per node. The same distances are
computed with scipy's csgraph (breadth-first over the CSR matrix) and, when it is installed, igraph; the answers are
compared and the median of a few runs of each is printed with the engine's ratio to the fastest of them.
Run: python bench/bench_graph_distance.py [edges ...]   (default: 10000 100000)
"""
from __future__ import annotations

import statistics
import sys
import time

import numpy as np
import pandas as pd

import tolvin_duckdb as tolvin
from tolvin_duckdb.reasoners.graph import Graph

RUNS = 3
EDGES = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]


def median_time(run) -> tuple:
    times, result = [], None
    for _ in range(RUNS):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def graph_of(edges: int, seed: int = 0) -> tuple:
    rng = np.random.default_rng(seed)
    nodes = edges // 5
    src = rng.integers(0, nodes, edges)
    dst = rng.integers(0, nodes, edges)
    return nodes, src, dst


def engine_distances(nodes: int, src, dst) -> tuple:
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

    return median_time(run)


def scipy_distances(nodes: int, src, dst) -> tuple:
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import shortest_path

    def run():
        matrix = csr_matrix((np.ones(len(src)), (src, dst)), shape=(nodes, nodes))
        row = shortest_path(matrix, unweighted=True, indices=0)
        return {i: float(d) for i, d in enumerate(row) if np.isfinite(d)}

    return median_time(run)


def igraph_distances(nodes: int, src, dst) -> tuple:
    try:
        import igraph
    except ImportError:
        return None, None

    def run():
        graph = igraph.Graph(n=nodes, edges=list(zip(src.tolist(), dst.tolist())), directed=True)
        row = graph.distances(source=[0], mode="out")[0]
        return {i: float(d) for i, d in enumerate(row) if np.isfinite(d)}

    return median_time(run)


def main() -> None:
    for edges in EDGES:
        nodes, src, dst = graph_of(edges)
        scipy_time, expected = scipy_distances(nodes, src, dst)
        igraph_time, other = igraph_distances(nodes, src, dst)
        if other is not None:
            assert other == expected, "igraph and scipy disagree"
        try:
            engine_time, answer = engine_distances(nodes, src, dst)
        except Exception as error:  # report and go on to the next size
            print(f"{edges} edges: engine failed: {str(error).splitlines()[0]}")
            continue
        answer.pop(0, None)
        expected = {k: v for k, v in expected.items() if k != 0}
        status = "same answer" if answer == expected else f"DIFFERENT answer ({len(answer)} vs {len(expected)})"
        fastest = min(t for t in (scipy_time, igraph_time) if t is not None)
        igraph_text = f"{igraph_time:.4f}s" if igraph_time is not None else "not installed"
        print(f"{edges} edges, {nodes} nodes: engine {engine_time:.4f}s, scipy {scipy_time:.4f}s, "
              f"igraph {igraph_text}; engine / fastest = {engine_time / fastest:.1f}x; {status}")


if __name__ == "__main__":
    main()
