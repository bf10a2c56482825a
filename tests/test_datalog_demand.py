"""Queries that bind a source, answered from their own narrowed evaluation: every answer is the one a full
evaluation gives (computed here with plain Python), whichever road the query took."""
from __future__ import annotations

import random

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.compiler import datalog_compiler
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer


def closure_from(edges: set[tuple[int, int]], source: int) -> set[int]:
    reached, frontier = set(), {source}
    while frontier:
        frontier = {b for a, b in edges if a in frontier} - reached
        reached |= frontier
    return reached


class Graph:
    def __init__(self, edges: set[tuple[int, int]], nodes: int, extend_source: bool = False) -> None:
        m = self.model = td.Model()
        if not m.extension_loaded:
            pytest.skip("the marlo extension is not loaded")
        Node = self.Node = m.Concept("Node", identify_by={"id": Integer})
        Node.edge = m.Relationship(f"{Node} links to {Node}")
        Node.reach = m.Relationship(f"{Node} reaches {Node}")
        self.edge_table = Node.properties["edge"].mapped_to.table_name
        m.con.execute(f"INSERT INTO node (id) SELECT range FROM range({nodes})")
        self.edges = set()
        self.add(edges)
        x, y, z = Node.ref(), Node.ref(), Node.ref()
        m.where(x.edge(y)).define(x.reach(y))
        x, y, z = Node.ref(), Node.ref(), Node.ref()
        if extend_source:
            m.where(x.edge(y), y.reach(z)).define(x.reach(z))
        else:
            m.where(x.reach(y), y.edge(z)).define(x.reach(z))

    def add(self, edges) -> None:
        if edges:
            self.model.con.executemany(f"INSERT OR IGNORE INTO {self.edge_table} VALUES (?, ?)", sorted(edges))
        self.edges |= set(edges)

    def reached_from(self, source: int) -> set[int]:
        x, y = self.Node.ref(), self.Node.ref()
        frame = self.model.where(x.id == source, x.reach(y)).select(y.id.alias("t")).to_df()
        return set(int(v) for v in frame["t"])

    def everything(self) -> set[tuple[int, int]]:
        x, y = self.Node.ref(), self.Node.ref()
        frame = self.model.where(x.reach(y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
        return {(int(a), int(b)) for a, b in zip(frame["s"], frame["t"])}


def full_evaluations(monkeypatch) -> list:
    """Counts the evaluations that run every rule (no query to narrow them)."""
    calls = []
    real = datalog_compiler.evaluate_datalog_rules

    def spy(model, query=None):
        if query is None and getattr(model, "datalog_dirty", False) and not getattr(model, "_evaluating_datalog", False):
            calls.append(1)
        return real(model, query)

    monkeypatch.setattr(datalog_compiler, "evaluate_datalog_rules", spy)
    return calls


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_bound_query_gets_its_rows_without_a_full_evaluation(seed, monkeypatch):
    rng = random.Random(seed)
    edges = {(rng.randrange(30), rng.randrange(30)) for _ in range(45)}
    graph = Graph(edges, 30)
    full = full_evaluations(monkeypatch)
    for source in (0, 7, 29):
        assert graph.reached_from(source) == closure_from(graph.edges, source)
    assert full == []
    # the rows of other sources were left behind: the next unbound question evaluates everything
    assert graph.everything() == {(a, b) for a in range(30) for b in closure_from(graph.edges, a)}
    assert full == [1]
    graph.add({(29, 0), (5, 28)})
    assert graph.reached_from(29) == closure_from(graph.edges, 29)


def test_a_closure_grown_from_its_targets_is_evaluated_whole(monkeypatch):
    # a chain longer than the magic set's growth may follow: the narrowed rows would be wrong
    edges = {(i, i + 1) for i in range(150)}
    graph = Graph(edges, 151, extend_source=True)
    assert graph.reached_from(0) == set(range(1, 151))
    assert graph.reached_from(100) == set(range(101, 151))


@pytest.mark.parametrize("shape", ["unbound variable", "requirement", "created entities"])
def test_queries_the_narrowed_rows_do_not_answer_take_the_ordinary_road(shape, monkeypatch):
    edges = {(i, i + 1) for i in range(20)} | {(20, 5)}
    graph = Graph(edges, 21)
    m, Node = graph.model, graph.Node
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    if shape == "unbound variable":
        # y's own reach is read: its rows are not among the bound source's
        query = m.where(x.id == 3, x.reach(y), y.reach(z), z.id < 10).select(agg.count(z).alias("n"))
        expected = len({c for b in closure_from(edges, 3) for c in closure_from(edges, b) if c < 10})
    elif shape == "requirement":
        m.require(Node.id >= 0)
        # Checking the requirement evaluated every rule; a write since leaves them stale again.
        m.datalog_dirty = True
        query = m.where(x.id == 3, x.reach(y)).select(agg.count(y).alias("n"))
        expected = len(closure_from(edges, 3))
    else:
        Seen = m.Concept("Seen", identify_by={"id": Integer})
        s = Node.ref()
        m.where(s.reach(s)).define(Seen.new(id=s.id))
        seen = Seen.ref()
        query = m.where(x.id == 3, x.reach(y), seen.id == y.id).select(agg.count(y).alias("n"))
        expected = len(set(range(5, 21)))
    full = full_evaluations(monkeypatch)
    assert int(query.to_df()["n"].iloc[0]) == expected
    assert full, "every rule was evaluated before the query ran"
