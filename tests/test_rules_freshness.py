"""Questions on a model with rules evaluate the rules only when they read something the rules write: a question on a
base relation after a write is answered from the stored rows (inside a transaction too), a question on derived rows
after a write evaluates first, and a question asked when nothing changed reads the stored rows. Expected values are
written by hand or computed in plain Python from the edges."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.compiler import datalog_compiler
from tolvin_duckdb.transactions import RulesWaitForTransaction, caller_holds_transaction
from tolvin_duckdb.types import Integer, String


def _closure_from(edges: set, source: int) -> set:
    seen, frontier = set(), [source]
    while frontier:
        node = frontier.pop()
        for a, b in edges:
            if a == node and b not in seen:
                seen.add(b)
                frontier.append(b)
    return seen


def _hops_from_zero(edges: set) -> dict:
    hops, frontier = {0: 0}, [0]
    while frontier:
        nxt = []
        for node in frontier:
            for a, b in sorted(edges):
                if a == node and b not in hops:
                    hops[b] = hops[node] + 1
                    nxt.append(b)
        frontier = nxt
    return hops


class World:
    """Nodes 0..5 named n0..n5, a closure `reach` and a least hop count `dist` from node 0; a Tag concept and a
    plain table no rule reads."""

    def __init__(self) -> None:
        m = tolvin_duckdb.Model()
        N = m.Concept("Node", identify_by={"id": Integer})
        N.name = m.Property(f"{N} is named {String:name}")
        N.link = m.Relationship(f"{N} links to {N}")
        N.dist = m.Property(f"{N} lies at {Integer:dist}")
        N.reach = m.Relationship(f"{N} reaches {N}")
        Tag = m.Concept("Tag", identify_by={"code": String})
        m.con.execute("CREATE TABLE audit (k INTEGER)")
        m.con.execute("INSERT INTO node (id, name) SELECT i, 'n' || i FROM range(6) t(i)")
        self.link_table = N.properties["link"].mapped_to.table_name
        self.link_source = N.properties["link"].mapped_to.source_key
        self.edges = {(0, 1), (1, 2), (3, 4)}
        for a, b in sorted(self.edges):
            m.con.execute(f"INSERT INTO {self.link_table} VALUES (?, ?)", [a, b])
        x, y, z = N.ref(), N.ref(), N.ref()
        m.where(x.link(y)).define(x.reach(y))
        m.where(x.reach(y), y.link(z)).define(x.reach(z))
        m.where(x.id == 0).define(x.dist(0))
        m.where(x.link(y)).define(y.dist(agg.min(x.dist + 1)))
        self.m, self.N, self.Tag = m, N, Tag

    def reach(self, source: int) -> set:
        x, y = self.N.ref(), self.N.ref()
        return set(self.m.where(x.id == source, x.reach(y)).select(y.id).to_df().iloc[:, 0].tolist())

    def links(self, source: int) -> set:
        x, y = self.N.ref(), self.N.ref()
        return set(self.m.where(x.id == source, x.link(y)).select(y.id).to_df().iloc[:, 0].tolist())

    def name(self, node: int) -> list:
        x = self.N.ref()
        return self.m.where(x.id == node).select(x.name).to_df().iloc[:, 0].tolist()

    def dist(self, node: int) -> list:
        x = self.N.ref()
        return self.m.where(x.id == node).select(x.dist).to_df().iloc[:, 0].dropna().astype(int).tolist()

    def tags(self) -> set:
        t = self.Tag.ref()
        return set(self.m.select(t.code).to_df().iloc[:, 0].tolist())

    def delete_edges_from(self, a: int) -> None:
        self.m.con.execute(f"DELETE FROM {self.link_table} WHERE {self.link_source} = ?", [a])
        self.edges = {(s, t) for s, t in self.edges if s != a}

    def insert_edge(self, a: int, b: int) -> None:
        self.m.con.execute(f"INSERT INTO {self.link_table} VALUES (?, ?)", [a, b])
        self.edges.add((a, b))


@pytest.fixture
def world(monkeypatch):
    w = World()
    w.m.flush_and_evaluate()
    assert w.reach(0) == {1, 2}
    calls: list = []
    original = datalog_compiler._evaluate_locked

    def counted(model, query):
        calls.append(query)
        return original(model, query)

    monkeypatch.setattr(datalog_compiler, "_evaluate_locked", counted)
    w.evaluations = calls
    return w


@pytest.mark.parametrize(
    "write, ask, expected, rules_read_it",
    [
        ("INSERT INTO audit VALUES (7)", lambda w: w.name(3), ["n3"], False),
        ("INSERT INTO tag (code) VALUES ('red')", lambda w: w.tags(), {"red"}, False),
        ("UPDATE node SET name = 'three' WHERE id = 3", lambda w: w.name(3), ["three"], True),
        ("DELETE FROM audit", lambda w: w.links(1), {2}, False),
    ],
    ids=["plain table", "concept no rule reads", "table rules read", "question on edges"],
)
def test_a_question_reading_nothing_derived_is_answered_without_evaluating(
    world, write, ask, expected, rules_read_it
):
    world.m.con.execute(write)
    assert ask(world) == expected
    assert world.evaluations == []
    # A derived question evaluates only when the rules read the table written.
    assert world.reach(0) == _closure_from(world.edges, 0) == {1, 2}
    assert bool(world.evaluations) == rules_read_it
    # The derived rows still follow an edge write when asked.
    world.insert_edge(2, 3)
    assert world.reach(0) == _closure_from(world.edges, 0) == {1, 2, 3, 4}
    assert world.dist(4) == [_hops_from_zero(world.edges)[4]] == [4]


def test_a_write_no_rule_reads_then_one_they_read_evaluates(world):
    world.m.con.execute("INSERT INTO audit VALUES (1)")
    world.insert_edge(2, 3)
    world.m.con.execute("INSERT INTO tag (code) VALUES ('red')")
    assert world.reach(1) == _closure_from(world.edges, 1) == {2, 3, 4}
    # The closure's question is answered by a search from node 1 over the edges; the distances need the rules.
    assert world.dist(4) == [_hops_from_zero(world.edges)[4]] == [4]
    assert world.evaluations


def test_nothing_changed_means_no_evaluation_for_bound_questions(world):
    for source in range(6):
        assert world.reach(source) == _closure_from(world.edges, source)
    assert world.dist(2) == [2]
    assert world.evaluations == []


@pytest.mark.parametrize("source", [0, 1, 3, 5])
def test_a_derived_question_after_an_edge_insert_sees_the_new_edge(world, source):
    world.insert_edge(2, 3)
    assert world.reach(source) == _closure_from(world.edges, source)
    world.insert_edge(4, 5)
    world.insert_edge(5, 0)
    assert world.reach(source) == _closure_from(world.edges, source)
    hops = _hops_from_zero(world.edges)
    assert world.dist(source) == [hops[source]]
    # Asked again with nothing changed: the same answer from the stored rows.
    assert world.reach(source) == _closure_from(world.edges, source)


def test_a_derived_read_through_a_column_of_the_same_table_evaluates(world):
    # dist is a column of the node table: a write to another column leaves it, an edge write changes it.
    world.m.con.execute("UPDATE node SET name = 'zero' WHERE id = 0")
    world.insert_edge(2, 3)
    assert world.dist(3) == [3]
    assert world.name(0) == ["zero"]


def test_inside_a_transaction_only_questions_that_need_rules_are_refused(world):
    con = world.m.con
    con.execute("BEGIN")
    con.execute(f"INSERT INTO {world.link_table} VALUES (2, 3)")
    con.execute("UPDATE node SET name = 'three' WHERE id = 3")
    # Base relations: answered inside the transaction, its own writes included.
    assert world.links(2) == {3}
    assert world.name(3) == ["three"]
    # Derived relations wait for the transaction's end.
    with pytest.raises(RulesWaitForTransaction):
        world.reach(0)
    with pytest.raises(RulesWaitForTransaction):
        world.dist(3)
    assert caller_holds_transaction(con._con)
    con.execute("COMMIT")
    world.edges.add((2, 3))
    assert world.reach(0) == _closure_from(world.edges, 0) == {1, 2, 3, 4}
    assert world.dist(3) == [3]
    assert world.name(3) == ["three"]


def test_inside_a_transaction_a_rolled_back_write_leaves_the_derived_rows(world):
    con = world.m.con
    con.begin()
    con.execute(f"INSERT INTO {world.link_table} VALUES (2, 3)")
    assert world.links(2) == {3}
    con.rollback()
    assert world.links(2) == set()
    assert world.reach(0) == _closure_from(world.edges, 0) == {1, 2}


def test_questions_on_rows_rules_create_follow_a_write_they_read():
    # Hubs are created by a rule from the edges into node 2; the Hub table is written by the rules only.
    w = World()
    m, N = w.m, w.N
    Hub = m.Concept("Hub", identify_by={"id": Integer})
    x, y = N.ref(), N.ref()
    m.where(x.link(y), y.id == 2).define(Hub.new(id=x.id))
    hubs = lambda: set(m.select(Hub.ref().id).to_df().iloc[:, 0].tolist())
    assert hubs() == {1}
    w.insert_edge(3, 2)
    assert hubs() == {a for a, b in w.edges if b == 2} == {1, 3}
    m.con.execute("INSERT INTO audit VALUES (1)")
    assert hubs() == {1, 3}
    w.delete_edges_from(1)
    assert hubs() == {a for a, b in w.edges if b == 2} == {3}


def test_a_concept_kept_in_a_view_over_derived_rows_is_never_answered_stale():
    # Reached is kept in a view over the closure table: its name says nothing of what it reads.
    w = World()
    m = w.m
    reach_table = w.N.properties["reach"].mapped_to.table_name
    source = w.N.properties["reach"].mapped_to.source_key
    m.con.execute(f"CREATE VIEW reached AS SELECT DISTINCT {source} AS id FROM {reach_table}")
    Reached = m.Concept("Reached", identify_by={"id": Integer}, table_name="reached")
    ask = lambda: set(m.select(Reached.ref().id).to_df().iloc[:, 0].tolist())
    assert ask() == {a for a, _b in w.edges} == {0, 1, 3}
    w.insert_edge(5, 0)
    assert ask() == {a for a, _b in w.edges} == {0, 1, 3, 5}


def test_a_view_made_after_questions_that_evaluated_part_of_the_rules_is_seen():
    # Questions on the closure evaluate its rules alone, again after each write; the view names read before stay
    # known across those evaluations, and a view made afterwards is still seen.
    w = World()
    m = w.m
    for a, b in [(2, 3), (4, 5)]:
        w.insert_edge(a, b)
        assert w.reach(0) == _closure_from(w.edges, 0)
    reach_table = w.N.properties["reach"].mapped_to.table_name
    source = w.N.properties["reach"].mapped_to.source_key
    m.con.execute(f"CREATE VIEW reached AS SELECT DISTINCT {source} AS id FROM {reach_table}")
    Reached = m.Concept("Reached", identify_by={"id": Integer}, table_name="reached")
    ask = lambda: set(m.select(Reached.ref().id).to_df().iloc[:, 0].tolist())
    w.insert_edge(5, 0)
    assert w.reach(5) == _closure_from(w.edges, 5)
    w.insert_edge(1, 4)
    assert ask() == {a for a, _b in w.edges} == {0, 1, 2, 3, 4, 5}


@pytest.mark.parametrize("through", ["derived table", "view"])
def test_a_write_that_reads_derived_rows_sees_them_evaluated(world, through):
    reach_table = world.N.properties["reach"].mapped_to.table_name
    source = world.N.properties["reach"].mapped_to.source_key
    read = reach_table
    if through == "view":
        world.m.con.execute(f"CREATE VIEW pairs AS SELECT * FROM {reach_table}")
        read = "pairs"
    world.insert_edge(2, 3)
    world.m.con.execute(f"INSERT INTO audit SELECT count(*) FROM {read} WHERE {source} = 0")
    assert world.m.con.execute("SELECT k FROM audit").fetchall() == [(len(_closure_from(world.edges, 0)),)] == [(4,)]


def test_questions_after_edge_writes_interleave_exactly(world):
    # Each question evaluates what it reads: closure and distances asked in turn between edge writes.
    for a, b in [(2, 3), (4, 5), (5, 1), (3, 0)]:
        world.insert_edge(a, b)
        hops = _hops_from_zero(world.edges)
        for source in (0, 3):
            assert world.reach(source) == _closure_from(world.edges, source)
            assert world.dist(source) == ([hops[source]] if source in hops else [])
        assert world.links(a) == {t for s, t in world.edges if s == a}
