"""A graph question asked again through the package after its rows change answers from the rows as they are now,
whatever made the change: the package itself, plain SQL on the model's connection, a second connection, a
transaction rolled back, or a table made again. Expected answers come from networkx over the rows read back with
plain SQL. The degrees and components of so small a graph are computed within the engine's scan itself, the
reachable pairs on a thread of its own: the kept graph is checked on both roads."""
from __future__ import annotations

from typing import Callable

import networkx as nx
import pandas as pd
import pytest

import tolvin_duckdb as tolvin
from tolvin_duckdb.reasoners.graph import Graph

EDGES = [(1, 2, 1.0), (2, 3, 2.0), (3, 1, 0.5), (4, 5, 3.0), (5, 4, 1.5)]
# The graph's rows, joined with plain SQL: (source key, target key, weight).
EDGE_ROWS = (
    "SELECT s.target_id, d.target_id, e.weight FROM edge e JOIN rel_edge_src_node s ON s.source_id = e.id "
    "JOIN rel_edge_dst_node d ON d.source_id = e.id"
)


def model_with_edges() -> tuple[tolvin.Model, Graph]:
    model = tolvin.Model("graph_kept_after_writes")
    graph = Graph(model, directed=True, weighted=True)
    model.define(graph.Node.new(id=pd.Series(range(1, 7), dtype="int64")))
    frame = pd.DataFrame(EDGES, columns=["s", "d", "w"])
    model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d), weight=frame.w))
    return model, graph


def answers(model: tolvin.Model, graph: Graph) -> tuple[dict, set, set]:
    """Each node's weighted out-degree (nodes without out-edges left out or 0), the weak components, and the pairs
    of nodes joined by a path of one edge or more."""
    n = graph.Node.ref("n")
    value = tolvin.Float.ref("v")
    frame = model.where(graph.weighted_outdegree()(n, value)).select(n.id, value).to_df()
    degrees = {int(k): float(v) for k, v in zip(frame.iloc[:, 0], frame.iloc[:, 1]) if float(v) != 0.0}
    label = tolvin.Integer.ref("c")
    frame = model.where(graph.weakly_connected_component()(n, label)).select(n.id, label).to_df()
    groups: dict = {}
    for k, c in zip(frame.iloc[:, 0], frame.iloc[:, 1]):
        groups.setdefault(int(c), set()).add(int(k))
    a, b = graph.Node.ref("a"), graph.Node.ref("b")
    frame = model.where(graph.reachable()(a, b)).select(a.id, b.id).to_df()
    pairs = {(int(x), int(y)) for x, y in zip(frame.iloc[:, 0], frame.iloc[:, 1])}
    return degrees, {frozenset(g) for g in groups.values()}, pairs


def expected(model: tolvin.Model) -> tuple[dict, set, set]:
    raw = model.con._con
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(int(k) for (k,) in raw.execute("SELECT id FROM node").fetchall())
    for a, b, w in raw.execute(EDGE_ROWS).fetchall():
        graph.add_edge(int(a), int(b), weight=float(w))
    degrees = {k: float(v) for k, v in graph.out_degree(weight="weight") if v}
    pairs = {(a, b) for a in graph for s in graph.successors(a) for b in {s} | nx.descendants(graph, s)}
    return degrees, {frozenset(c) for c in nx.weakly_connected_components(graph)}, pairs


def add_through_the_package(model: tolvin.Model, graph: Graph) -> None:
    frame = pd.DataFrame({"s": [3, 6], "d": [4, 1], "w": [2.5, 4.0]})
    model.define(graph.Edge.new(src=graph.Node.lookup(id=frame.s), dst=graph.Node.lookup(id=frame.d), weight=frame.w))


def sql(*statements: str, second: bool = False, rolled_back: bool = False, committed: bool = False) -> Callable:
    def write(model: tolvin.Model, graph: Graph) -> None:
        con = model.con._con.cursor() if second else model.con
        if rolled_back or committed:
            con.execute("BEGIN TRANSACTION")
        for statement in statements:
            con.execute(statement)
        if rolled_back or committed:
            con.execute("ROLLBACK" if rolled_back else "COMMIT")

    return write


REMOVE_EDGE_3_1 = ("DELETE FROM rel_edge_src_node WHERE source_id IN (SELECT source_id FROM rel_edge_dst_node "
                   "WHERE target_id = '1') AND target_id = '3'")
# Edge 4 -> 5 loses its row and edge 4 -> 6 takes its place: every table keeps its number of rows.
REPLACE_EDGE_4_5 = (
    "DELETE FROM rel_edge_dst_node WHERE target_id = '5'",
    "INSERT INTO rel_edge_dst_node SELECT source_id, '6' FROM rel_edge_src_node WHERE target_id = '4'",
)
# Edges 1 -> 2 and 2 -> 3 trade their targets: each column keeps the same values, only their pairing moves.
TRADE_TARGETS = ("UPDATE rel_edge_dst_node SET target_id = CASE target_id WHEN '2' THEN '3' ELSE '2' END "
                 "WHERE target_id IN ('2', '3')")
WRITES = {
    "edges inserted through the package": (add_through_the_package, True),
    "weight updated with plain SQL": (sql("UPDATE edge SET weight = weight * 10 WHERE weight = 2.0"), True),
    "edge deleted with plain SQL": (sql(REMOVE_EDGE_3_1), True),
    "edge joining two components inserted by a second connection": (
        sql("UPDATE rel_edge_dst_node SET target_id = '4' WHERE source_id IN (SELECT source_id FROM "
            "rel_edge_src_node WHERE target_id = '2')", second=True), True),
    "weight updated by a second connection": (sql("UPDATE edge SET weight = 7.0", second=True), True),
    "write rolled back": (sql("UPDATE edge SET weight = 9.0", REMOVE_EDGE_3_1, rolled_back=True), False),
    "write by a second connection rolled back": (
        sql("UPDATE edge SET weight = 9.0", second=True, rolled_back=True), False),
    "edge deleted and another inserted, the row counts kept": (sql(*REPLACE_EDGE_4_5), True),
    "edge deleted and another inserted by a second connection in one transaction": (
        sql(*REPLACE_EDGE_4_5, second=True, committed=True), True),
    "two edges trade their targets": (sql(TRADE_TARGETS), True),
    "edge table made again": (
        sql("CREATE OR REPLACE TABLE rel_edge_dst_node AS SELECT source_id, CASE target_id WHEN '5' THEN '6' "
            "ELSE target_id END AS target_id FROM rel_edge_dst_node"), True),
}


@pytest.mark.parametrize("write", list(WRITES))
def test_a_graph_asked_again_after_a_write_answers_from_the_rows_as_they_are_now(write):
    model, graph = model_with_edges()
    before = expected(model)
    # Twice: the second answer comes from the graph as it was read the first time.
    assert answers(model, graph) == before
    assert answers(model, graph) == before
    change, changes = WRITES[write]
    change(model, graph)
    after = expected(model)
    assert (after != before) == changes
    assert answers(model, graph) == after
    assert answers(model, graph) == after
