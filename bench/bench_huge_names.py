"""One very long text as a graph node id, and as a concept name: seconds from the first declaration to
the first answer, for several sizes. The time should grow in proportion to the size.

Run: python bench/bench_huge_names.py [megabytes ...]   (with the package installed, from outside the
source tree)
"""
from __future__ import annotations

import sys
import time

import tolvin_duckdb as td
from tolvin_duckdb.reasoners.graph import Graph


def node_id(size: int) -> float:
    start = time.perf_counter()
    model = td.Model("huge_node")
    graph = Graph(model, directed=True, weighted=False)
    big = "n" * size
    model.define(*[graph.Node.new(id=n) for n in (big, "b", "c")])
    model.define(graph.Edge.new(graph.Node.new(id=big), graph.Node.new(id="b")))
    model.define(graph.Edge.new(graph.Node.new(id="b"), graph.Node.new(id="c")))
    assert len(graph.outdegree().to_df()) == 3
    return time.perf_counter() - start


def concept_name(size: int) -> float:
    start = time.perf_counter()
    model = td.Model("huge_concept")
    concept = model.Concept("C" + "x" * size)
    model.define(concept.new(id="a"))
    assert len(model.select(concept.id).to_df()) == 1
    return time.perf_counter() - start


if __name__ == "__main__":
    sizes = [float(a) for a in sys.argv[1:]] or [1.0, 2.0, 4.0]
    for megabytes in sizes:
        size = int(megabytes * 1_000_000)
        print(f"{megabytes:5.1f} MB  node id {node_id(size):7.2f} s  concept name {concept_name(size):7.2f} s", flush=True)
