"""Questions bound by identity on a closure, asked after writes, are answered from a search over the edges as they
stand (no evaluation), and each answer equals the closure computed in plain Python from the edges. Writes that seed
the closure otherwise (rows of the closure table itself), transactions and questions of other shapes take the
ordinary road, with the same answers."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.compiler import datalog_compiler
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.transactions import RulesWaitForTransaction
from tolvin_duckdb.types import Integer, String


def closure_from(edges: set, source: int, nodes: set) -> set:
    """Nodes reached from `source` by one edge or more, over edges whose both ends are nodes."""
    kept = {(a, b) for a, b in edges if a in nodes and b in nodes}
    seen, frontier = set(), [source]
    while frontier:
        node = frontier.pop()
        for a, b in kept:
            if a == node and b not in seen:
                seen.add(b)
                frontier.append(b)
    return seen


def hops_from_zero(edges: set, nodes: set) -> dict:
    hops, frontier = {0: 0}, [0]
    while frontier:
        following = []
        for node in frontier:
            for a, b in sorted(edges):
                if a == node and b in nodes and b not in hops:
                    hops[b] = hops[node] + 1
                    following.append(b)
        frontier = following
    return hops


class World:
    """Nodes 0..7; `reach` is the closure of `link`, right-linear or left-linear; `dist` a least hop count from 0."""

    def __init__(self, form: str = "right") -> None:
        m = tolvin_duckdb.Model()
        N = m.Concept("Node", identify_by={"id": Integer})
        N.name = m.Property(f"{N} is named {String:name}")
        N.link = m.Relationship(f"{N} links to {N}")
        N.dist = m.Property(f"{N} lies at {Integer:dist}")
        N.reach = m.Relationship(f"{N} reaches {N}")
        m.con.execute("CREATE TABLE audit (k INTEGER)")
        m.con.execute("INSERT INTO node (id, name) SELECT i, 'n' || i FROM range(8) t(i)")
        mapping = N.properties["link"].mapped_to
        self.link, self.src, self.dst = mapping.table_name, mapping.source_key, mapping.target_key
        self.reach_table = N.properties["reach"].mapped_to.table_name
        self.nodes = set(range(8))
        self.edges = {(0, 1), (1, 2), (3, 4), (2, 0)}
        m.con.executemany(f"INSERT INTO {self.link} VALUES (?, ?)", [list(e) for e in sorted(self.edges)])
        x, y, z = N.ref(), N.ref(), N.ref()
        m.where(x.link(y)).define(x.reach(y))
        if form == "right":
            m.where(x.reach(y), y.link(z)).define(x.reach(z))
        else:
            m.where(x.link(y), y.reach(z)).define(x.reach(z))
        m.where(x.id == 0).define(x.dist(0))
        m.where(x.link(y)).define(y.dist(agg.min(x.dist + 1)))
        self.m, self.N = m, N
        m.flush_and_evaluate()

    def searches_allowed(self, seconds: float) -> None:
        """What the searches after a write may cost before a question evaluates instead: the cost of the last
        evaluation, set here so that the road does not depend on this machine's timing."""
        self.m.__dict__["_evaluation_costs"] = {"full": seconds}

    def reach(self, source: int) -> set:
        x, y = self.N.ref(), self.N.ref()
        return set(self.m.where(x.id == source, x.reach(y)).select(y.id).to_df().iloc[:, 0].tolist())

    def expected(self, source: int) -> set:
        return closure_from(self.edges, source, self.nodes)

    def write(self, sql: str, params=None, edges=None) -> None:
        self.m.con.execute(sql, params) if params is not None else self.m.con.execute(sql)
        if edges is not None:
            self.edges = edges


@pytest.fixture
def evaluations(monkeypatch):
    calls: list = []
    original = datalog_compiler._evaluate_locked

    def counted(model, query):
        calls.append(query)
        return original(model, query)

    monkeypatch.setattr(datalog_compiler, "_evaluate_locked", counted)
    return calls


def _writes(w: World) -> list:
    """(label, sql, params, edges after) of edge writes of each kind, through the model's connection."""
    return [
        ("insert", f"INSERT INTO {w.link} VALUES (?, ?)", [4, 5], w.edges | {(4, 5)}),
        ("delete", f"DELETE FROM {w.link} WHERE {w.src} = ?", [1], {e for e in w.edges if e[0] != 1}),
        ("update", f"UPDATE {w.link} SET {w.dst} = 6 WHERE {w.src} = 3", None, (w.edges - {(3, 4)}) | {(3, 6)}),
        (
            "insert select",
            f"INSERT INTO {w.link} SELECT id, id + 1 FROM node WHERE id BETWEEN 4 AND 6",
            None,
            w.edges | {(4, 5), (5, 6), (6, 7)},
        ),
        # A loop: a node on it reaches itself.
        ("loop", f"INSERT INTO {w.link} VALUES (5, 5), (4, 5)", None, w.edges | {(5, 5), (4, 5)}),
        # An edge to a node that is not there: the closure reads edges between nodes only.
        ("orphan end", f"INSERT INTO {w.link} VALUES (2, 99), (99, 5)", None, w.edges | {(2, 99), (99, 5)}),
    ]


@pytest.mark.parametrize("form", ["right", "left"])
@pytest.mark.parametrize("kind", ["insert", "delete", "update", "insert select", "loop", "orphan end"])
def test_a_bound_question_after_an_edge_write_searches_instead_of_evaluating(form, kind, evaluations):
    w = World(form)
    w.searches_allowed(60.0)
    evaluations.clear()
    label, sql, params, edges = next(each for each in _writes(w) if each[0] == kind)
    w.write(sql, params, edges)
    for source in range(8):
        assert w.reach(source) == w.expected(source), (label, source)
    assert evaluations == []
    # The rules stay stale for what needs them: the least hop counts follow the write.
    x = w.N.ref()
    got = dict(w.m.where(x.dist >= 0).select(x.id, x.dist).to_df().itertuples(index=False, name=None))
    assert got == hops_from_zero(w.edges, w.nodes)
    assert evaluations, "the distances need an evaluation"
    assert w.reach(4) == w.expected(4)


def test_questions_of_several_sources_and_shapes_are_exact(evaluations):
    w = World()
    w.searches_allowed(60.0)
    evaluations.clear()
    w.write(f"INSERT INTO {w.link} VALUES (4, 5), (5, 3)", edges=w.edges | {(4, 5), (5, 3)})
    N, m = w.N, w.m
    x, y, z = N.ref(), N.ref(), N.ref()
    # Two bound variables, each reading the closure; names of the reached nodes; a filter on the reached node.
    both = m.where(x.id == 3, z.id == 0, x.reach(y), z.reach(y)).select(y.id).to_df().iloc[:, 0].tolist()
    assert set(both) == w.expected(3) & w.expected(0)
    named = m.where(x.id == 4, x.reach(y)).select(y.id, y.name).to_df()
    assert sorted(map(tuple, named.values.tolist())) == [(n, f"n{n}") for n in sorted(w.expected(4))]
    above = m.where(x.id == 5, x.reach(y), y.id > 3).select(y.id).to_df().iloc[:, 0].tolist()
    assert set(above) == {n for n in w.expected(5) if n > 3}
    assert evaluations == []
    # A bound node that is not there reaches nothing.
    assert w.reach(42) == set()
    # An aggregate takes the ordinary road, with the same closure.
    counted = m.where(x.id == 3, x.reach(y)).select(agg.count(y)).to_df().iloc[0, 0]
    assert counted == len(w.expected(3))


def test_rows_written_into_the_closure_table_take_the_ordinary_road(evaluations):
    # A row of the closure table itself is a fact the closure grows from: the search would miss it.
    w = World()
    evaluations.clear()
    w.write(f"INSERT INTO {w.reach_table} VALUES (5, 6)")
    w.write(f"INSERT INTO {w.link} VALUES (6, 7)", edges=w.edges | {(6, 7)})
    assert w.reach(5) == {6, 7}
    assert evaluations
    # Kept as a fact by the evaluation: questions after later edge writes still see it.
    w.m.flush_and_evaluate()
    w.searches_allowed(60.0)
    w.write(f"INSERT INTO {w.link} VALUES (7, 3)", edges=w.edges | {(7, 3)})
    assert w.reach(5) == {6, 7, 3, 4}


def test_inside_a_transaction_a_bound_question_still_waits(evaluations):
    w = World()
    con = w.m.con
    con.execute("BEGIN")
    con.execute(f"INSERT INTO {w.link} VALUES (4, 5)")
    with pytest.raises(RulesWaitForTransaction):
        w.reach(3)
    con.execute("COMMIT")
    w.edges = w.edges | {(4, 5)}
    assert w.reach(3) == w.expected(3) == {4, 5}
    con.execute("BEGIN")
    con.execute(f"DELETE FROM {w.link} WHERE {w.src} = 4")
    con.execute("ROLLBACK")
    assert w.reach(3) == {4, 5}


def test_many_questions_after_one_write_evaluate_once_the_searches_cost_as_much(evaluations):
    w = World()
    w.searches_allowed(1e-9)
    evaluations.clear()
    w.write(f"INSERT INTO {w.link} VALUES (4, 5)", edges=w.edges | {(4, 5)})
    for source in (3, 4, 0, 3):
        assert w.reach(source) == w.expected(source)
    # The first question searched (its cost then passed the allowance); the next one evaluated, and the rest read
    # the stored rows.
    assert len(evaluations) == 1
