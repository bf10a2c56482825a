"""A graph question asked again over unchanged rows may be answered from the answer kept for the same call; after any
write to the graph's rows, whoever made it, the answer comes from the rows as they are now. Calls that differ in a
parameter never share an answer. Expected values come from networkx over the rows read back with plain SQL."""
from __future__ import annotations

import networkx as nx
import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb as tolvin
from tolvin_duckdb.reasoners.graph import Graph

NODES = 40
EDGE_ROWS = (
    "SELECT s.target_id, d.target_id FROM edge e JOIN rel_edge_src_node s ON s.source_id = e.id "
    "JOIN rel_edge_dst_node d ON d.source_id = e.id"
)


def model_with_edges() -> tuple[tolvin.Model, Graph]:
    rng = np.random.default_rng(7)
    pairs = {(int(a), int(b)) for a, b in rng.integers(0, NODES, (120, 2)) if a != b}
    # Two parts with no edge between them, so that one edge added later joins them.
    pairs = {(a, b) for a, b in pairs if (a < 30) == (b < 30)}
    model = tolvin.Model("graph_kept_answers")
    graph = Graph(model, directed=True, weighted=False)
    model.define(graph.Node.new(id=pd.Series(range(NODES), dtype="int64")))
    frame = pd.DataFrame(sorted(pairs), columns=["s", "d"])
    model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d)))
    return model, graph


def rows_now(model: tolvin.Model) -> nx.DiGraph:
    raw = model.con._con
    g = nx.DiGraph()
    g.add_nodes_from(int(k) for (k,) in raw.execute("SELECT id FROM node").fetchall())
    g.add_edges_from((int(a), int(b)) for a, b in raw.execute(EDGE_ROWS).fetchall())
    return g


def per_node(model: tolvin.Model, graph: Graph, relation, kind) -> dict:
    n, value = graph.Node.ref("n"), kind.ref("v")
    frame = model.where(relation(n, value)).select(n.id, value).to_df()
    return {int(k): v for k, v in zip(frame.iloc[:, 0], frame.iloc[:, 1])}


def partition(labels: dict) -> set:
    groups: dict = {}
    for node, label in labels.items():
        groups.setdefault(label, set()).add(node)
    return {frozenset(group) for group in groups.values()}


# name: (the engine's answer, the expected answer from the rows as networkx reads them, made comparable)
CALLS = {
    "components": (
        lambda m, g: partition(per_node(m, g, g.weakly_connected_component(), tolvin.Integer)),
        lambda x: {frozenset(c) for c in nx.weakly_connected_components(x)},
    ),
    "triangles": (
        lambda m, g: {k: int(v) for k, v in per_node(m, g, g.triangle_count(), tolvin.Integer).items()},
        lambda x: nx.triangles(nx.Graph(x.to_undirected())),
    ),
    "pagerank": (
        lambda m, g: pytest.approx(per_node(m, g, g.pagerank(0.85, 1e-10, 1000), tolvin.Float), abs=1e-8),
        lambda x: nx.pagerank(x, alpha=0.85, tol=1e-12, max_iter=2000),
    ),
    "betweenness": (
        lambda m, g: pytest.approx(per_node(m, g, g.betweenness_centrality(num_pivots=NODES), tolvin.Float),
                                   abs=1e-9),
        lambda x: nx.betweenness_centrality(x, normalized=True),
    ),
}

def add_edges(model: tolvin.Model, con) -> None:
    # Two edges that join the two parts and close a triangle: 3 -> 31, 31 -> t (already there) and t -> 3.
    t = next(b for a, b in rows_now(model).edges if a == 31)
    for ident, src, dst in [("new-1", "3", "31"), ("new-2", str(t), "3")]:
        con.execute("INSERT INTO edge VALUES (?)", [ident])
        con.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", [ident, src])
        con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [ident, dst])


def drop_edges_from_the_first_part(model: tolvin.Model, con) -> None:
    # Every edge that leaves or enters nodes 0 to 5 loses its source row, so those nodes are left on their own.
    nodes = "('0', '1', '2', '3', '4', '5')"
    con.execute(f"DELETE FROM rel_edge_src_node WHERE target_id IN {nodes} OR source_id IN "
                f"(SELECT source_id FROM rel_edge_dst_node WHERE target_id IN {nodes})")


WRITES = {
    "edges added by a second connection": lambda m: add_edges(m, m.con._con.cursor()),
    "edges added with plain SQL on the model's connection": lambda m: add_edges(m, m.con),
    "edges taken away by a second connection": lambda m: drop_edges_from_the_first_part(m, m.con._con.cursor()),
}


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("call", list(CALLS))
def test_an_answer_asked_again_follows_a_write_between_the_calls(call, write):
    model, graph = model_with_edges()
    ours, theirs = CALLS[call]
    before = theirs(rows_now(model))
    # Three times: the later ones may come from the answer kept for the first.
    for _ in range(3):
        assert ours(model, graph) == before
    WRITES[write](model)
    after = theirs(rows_now(model))
    assert after != before
    for _ in range(2):
        assert ours(model, graph) == after


def test_calls_that_differ_in_a_parameter_do_not_share_an_answer():
    model, graph = model_with_edges()
    g = rows_now(model)
    for _ in range(2):
        for damping in (0.85, 0.5):
            got = per_node(model, graph, graph.pagerank(damping, 1e-10, 1000), tolvin.Float)
            assert got == pytest.approx(nx.pagerank(g, alpha=damping, tol=1e-12, max_iter=2000), abs=1e-8)
    # The same rows as an undirected graph: another call, with answers of its own.
    undirected = Graph(model, directed=False, weighted=False)
    for _ in range(2):
        directed_labels = partition(per_node(model, graph, graph.weakly_connected_component(), tolvin.Integer))
        assert directed_labels == {frozenset(c) for c in nx.weakly_connected_components(g)}
        # Undirected, each edge is an arc either way (two edges between the same nodes give two arcs each way).
        arcs = nx.MultiDiGraph()
        arcs.add_nodes_from(g.nodes)
        arcs.add_edges_from(g.edges)
        arcs.add_edges_from((b, a) for a, b in g.edges)
        got = per_node(model, undirected, undirected.pagerank(0.85, 1e-10, 1000), tolvin.Float)
        assert got == pytest.approx(nx.pagerank(arcs, alpha=0.85, tol=1e-12, max_iter=2000), abs=1e-8)


@pytest.mark.parametrize("write", list(WRITES))
def test_a_long_call_with_a_kept_answer_started_ahead_follows_a_write_made_before_its_statement(write):
    # A long call is started ahead of its statement; with its answer kept there is nothing to compute ahead, and
    # the statement takes the kept answer only when its own check finds the rows unchanged. The start still answers
    # a ticket: none would tell the package the algorithm never needs starting ahead, which must stay false.
    from tolvin_duckdb.reasoners.graph import graph_ahead

    model, graph = model_with_edges()
    ours, theirs = CALLS["betweenness"]
    before = theirs(rows_now(model))
    for _ in range(2):
        assert ours(model, graph) == before
    n, value = graph.Node.ref("n"), tolvin.Float.ref("v")
    text = model.where(graph.betweenness_centrality(num_pivots=NODES)(n, value)).select(n.id, value).to_sql()
    options = text.split("marlo_graph_algorithm('", 1)[1].split("'", 1)[0].replace("''", "'")
    raw = model.con._con
    ticket = raw.execute("SELECT ticket FROM marlo_start_graph_algorithm(?)", [options]).fetchone()[0]
    assert ticket is not None
    while not raw.execute("SELECT finished FROM marlo_wait_work(?)", [ticket]).fetchone()[0]:
        pass
    WRITES[write](model)
    after = theirs(rows_now(model))
    assert after != before
    assert ours(model, graph) == after
    assert ours(model, graph) == after
    assert "betweenness_centrality" not in graph_ahead._QUICK
