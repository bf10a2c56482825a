"""Graph algorithms computed by the engine over facts loaded through the graph's proxies.

Each test is skipped, with the engine's own words, while the loaded extension
cannot compile graph-algorithm calls; they run unchanged once it can.
"""

from __future__ import annotations

import math

import pytest

from tolvin_duckdb import Model
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.types import Integer

# a -> b -> c -> a is a cycle; c -> d hangs off it; e is isolated.
NODES = ["a", "b", "c", "d", "e"]
EDGES = [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")]


def _load(graph, nodes, edges):
    model = graph.model
    model.define(*[graph.Node.new(id=node) for node in nodes])
    for edge in edges:
        src, dst = graph.Node.new(id=edge[0]), graph.Node.new(id=edge[1])
        weight = edge[2] if len(edge) > 2 else None
        model.define(graph.Edge.new(src, dst, weight))


def _skip_unless_engine_computes(graph):
    try:
        graph.num_nodes().to_df()
    except Exception as error:  # the engine's refusal is a DuckDB error of any class
        text = str(error)
        if "not supported" in text and "graph algorithm" in text:
            pytest.skip("marlo cannot compile graph-algorithm calls yet: " + text.strip().splitlines()[0])
        raise


def _column_map(df):
    """First column to second column, for a two-column node result."""
    return dict(zip(df.iloc[:, 0], df.iloc[:, 1]))


@pytest.fixture(scope="module")
def directed():
    graph = Graph(Model("graph_engine_directed"), directed=True, weighted=False)
    _load(graph, NODES, EDGES)
    _skip_unless_engine_computes(graph)
    return graph


@pytest.fixture(scope="module")
def undirected():
    graph = Graph(Model("graph_engine_undirected"), directed=False, weighted=False)
    # A path a - b - c - d: diameter 3, no triangle.
    _load(graph, NODES[:4], [("a", "b"), ("b", "c"), ("c", "d")])
    _skip_unless_engine_computes(graph)
    return graph


def test_counts_and_structure_flags(directed):
    assert directed.num_nodes().to_df().iloc[0, 0] == 5
    assert directed.num_edges().to_df().iloc[0, 0] == 4
    assert bool(directed.is_acyclic().to_df().iloc[0, 0]) is False
    assert directed.num_triangles().to_df().shape == (1, 1)


@pytest.mark.parametrize(
    "method, expected",
    [
        ("outdegree", {"a": 1, "b": 1, "c": 2, "d": 0, "e": 0}),
        ("indegree", {"a": 1, "b": 1, "c": 1, "d": 1, "e": 0}),
        ("degree", {"a": 2, "b": 2, "c": 3, "d": 1, "e": 0}),
    ],
)
def test_degrees_include_isolated_nodes(directed, method, expected):
    got = _column_map(getattr(directed, method)().to_df())
    assert {node: int(value) for node, value in got.items()} == expected


def test_pagerank_scores_every_node_and_sums_to_one(directed):
    scores = _column_map(directed.pagerank().to_df())
    assert set(scores) == set(NODES)
    assert math.isclose(sum(scores.values()), 1.0, rel_tol=1e-3)
    assert scores["d"] > scores["e"]


def test_reachable_follows_edge_direction(directed):
    pairs = set(map(tuple, directed.reachable().to_df().itertuples(index=False)))
    assert ("a", "d") in pairs and ("d", "a") not in pairs
    # A node reaches itself only through a cycle.
    assert ("a", "a") in pairs and ("d", "d") not in pairs
    assert not any(u == "e" or v == "e" for u, v in pairs)


def test_components_join_the_cycle_and_its_tail(directed):
    components = _column_map(directed.weakly_connected_component().to_df())
    assert len({components[n] for n in "abcd"}) == 1 and components["e"] != components["a"]


def test_node_set_parameter_narrows_through_query_filters(directed):
    model = directed.model
    n, d = directed.Node.ref("n"), Integer.ref("d")
    df = model.select(n.id, d).where(directed.outdegree(of=n)(n, d), n.id == "c").to_df()
    assert df.values.tolist() == [["c", 2]]


def test_undirected_path_diameter_and_connectivity(undirected):
    low, high = undirected.diameter_range()
    lo, hi = int(low.to_df().iloc[0, 0]), int(high.to_df().iloc[0, 0])
    assert lo <= 3 <= hi
    assert bool(undirected.is_connected().to_df().iloc[0, 0]) is True
    assert undirected.num_triangles().to_df().iloc[0, 0] == 0
    distances = {(u, v): s for u, v, s in undirected.distance().to_df().itertuples(index=False)}
    assert distances[("a", "d")] == 3.0


@pytest.mark.parametrize(
    "aggregator, out_degree, out_weight",
    [(None, 2, 3.0), ("sum", 1, 3.0), ("max", 1, 2.0), ("mean", 1, 1.5)],
)
def test_aggregator_merges_parallel_edges(aggregator, out_degree, out_weight):
    graph = Graph(Model("graph_engine_weighted"), directed=True, weighted=True, aggregator=aggregator)
    _load(graph, ["a", "b"], [("a", "b", 1.0), ("a", "b", 2.0)])
    _skip_unless_engine_computes(graph)
    assert int(_column_map(graph.outdegree().to_df())["a"]) == out_degree
    assert _column_map(graph.weighted_outdegree().to_df())["a"] == pytest.approx(out_weight)


def test_to_dict_rows_carry_node_keys_and_values(directed):
    rows = directed.local_clustering_coefficient().to_dict()
    assert len(rows) == 5 and all(len(row) == 2 for row in rows)
    assert {next(iter(row.values())) for row in rows} == set(NODES)

