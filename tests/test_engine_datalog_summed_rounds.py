"""Path counts by summing rules over random acyclic graphs, stated through a model: the counts from dynamic
programming and networkx here, the number of rounds from the graph's longest path; once with the in-memory fixpoints
allowed and once with SQL rounds only."""
from __future__ import annotations

import contextlib
import io
import random

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer

from table_rows import insert_rows

networkx = pytest.importorskip("networkx")

NODES = 30


# The default road, then SQL rounds only: naive (as small tables pick) and semi-naive.
@pytest.fixture(params=["default", "sql_naive", "sql_semi_naive"])
def road(request) -> str:
    return request.param


def quiet_model() -> td.Model:
    with contextlib.redirect_stdout(io.StringIO()):
        return td.Model()


def random_dag(seed: int, edges: int) -> list[tuple[int, int]]:
    rng = random.Random(seed)
    pairs = {tuple(sorted(rng.sample(range(NODES), 2))) for _ in range(edges)}
    return sorted(pairs)


def graph_model(edges: list[tuple[int, int]], road: str):
    m = quiet_model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node}")
    con = m.con._con
    con.execute(f"INSERT INTO node (id) SELECT range FROM range({NODES})")
    table = Node.properties["edge"].mapped_to.table_name
    if edges:
        insert_rows(con, table, edges)
    if road != "default":
        con.execute("SET marlo_datalog_in_memory = false")
        con.execute(f"SET marlo_datalog_summed_rounds = '{road.removeprefix('sql_')}'")
    return m, Node, con


def evaluate(m, con) -> list[tuple[str, int | None]]:
    m.datalog_dirty = True
    m.flush_and_evaluate()
    return [(method, int(rounds) if rounds else None)
            for method, rounds in con.execute("SELECT method, rounds FROM marlo_datalog_last_evaluation()").fetchall()]


def longest_path_from(graph, source: int) -> int:
    reached = networkx.descendants(graph, source) | {source}
    return networkx.dag_longest_path_length(graph.subgraph(reached))


@pytest.mark.parametrize("seed, edges", [(1, 40), (2, 90), (3, 160), (4, 0)])
@pytest.mark.parametrize("op", ["+", "*"], ids=["counting", "real"])
def test_paths_from_one_source(road, seed, edges, op):
    """paths(0) = 1; paths(y) = sum of paths(x) over x -> y. A node no path reaches has no count."""
    dag = random_dag(seed, edges)
    m, Node, con = graph_model(dag, road)
    Node.paths = m.Property(f"{Node} has {Integer if op == '+' else Float:paths}")
    x, y = Node.ref(), Node.ref()
    m.where(x.id == 0).define(x.paths(1))
    # sum(a + 0) counts derivations, sum(a * 1) accumulates products: the same counts, two semirings
    m.where(x.edge(y)).define(y.paths(agg.sum(x.paths + 0 if op == "+" else x.paths * 1.0)))
    report = evaluate(m, con)
    expected = {0: 1}
    for node in range(NODES):  # ids are a topological order
        for a, b in dag:
            if a == node and node in expected:
                expected[b] = expected.get(b, 0) + expected[node]
    got = dict(con.execute("SELECT id, paths FROM node WHERE paths IS NOT NULL").fetchall())
    assert got == expected
    if report[-1][0] == "sql_rounds":
        # a round writes the nodes whose longest path from 0 is one edge longer; one more finds nothing new
        graph = networkx.DiGraph(dag)
        graph.add_node(0)
        assert report[-1][1] == longest_path_from(graph, 0) + 2


@pytest.mark.parametrize("seed, edges", [(5, 40), (6, 100)])
def test_path_counts_between_every_pair_are_a_valued_relationship(road, seed, edges):
    dag = random_dag(seed, edges)
    m, Node, con = graph_model(dag, road)
    Node.npaths = m.Relationship(f"{Node} reaches {Node} by {Integer:n} paths")
    x, y, z, n = Node.ref(), Node.ref(), Node.ref(), Integer.ref()
    m.where(x.edge(z)).define(x.npaths(z, 1))
    m.where(x.edge(y), y.npaths(z, n)).define(x.npaths(z, agg.sum(n + 0)))
    report = evaluate(m, con)
    graph = networkx.DiGraph(dag)
    expected = {}
    for a in graph.nodes:
        for b in networkx.descendants(graph, a):
            expected[(a, b)] = sum(1 for _ in networkx.all_simple_paths(graph, a, b))
    table = Node.properties["npaths"].mapped_to.table_name
    got = {(a, b): k for a, b, k in con.execute(f"SELECT source_id, target_id, n FROM {table}").fetchall()}
    assert got == expected
    assert report[-1][0] == "sql_rounds"
    longest = networkx.dag_longest_path_length(graph) if dag else 0
    assert report[-1][1] == longest + 1

    # a lost edge: the next evaluation starts over from the edges that remain
    lost = dag[len(dag) // 2]
    con.execute(f"DELETE FROM {Node.properties['edge'].mapped_to.table_name} WHERE source_id = ? AND target_id = ?",
                list(lost))
    evaluate(m, con)
    graph.remove_edge(*lost)
    expected = {(a, b): sum(1 for _ in networkx.all_simple_paths(graph, a, b))
                for a in graph.nodes for b in networkx.descendants(graph, a)}
    got = {(a, b): k for a, b, k in con.execute(f"SELECT source_id, target_id, n FROM {table}").fetchall()}
    assert got == expected
