"""Procedure loops: traced once, then the recorded statements re-run until a break condition holds."""
from __future__ import annotations

from types import SimpleNamespace

import pytest

import tolvin_duckdb
from tolvin_duckdb import procedural
from tolvin_duckdb.procedural import LoopContext
from tolvin_duckdb.types import Integer


@pytest.fixture
def graph():
    model = tolvin_duckdb.Model()
    Node = model.Concept("Node", identify_by={"id": Integer})
    Node.dist = model.Property(f"{Node} has {Integer:dist}")
    Node.edge = model.Relationship(f"{Node} links to {Node:dst}")
    Node.reached = model.Relationship(f"{Node} is reached")
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4), (5), (6)")
    # A chain 1-2-3-4 with a branch 2-5; node 6 is unreachable.
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3), (3, 4), (2, 5)")
    return model, Node


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


def test_loop_repeats_until_the_condition_holds_and_host_code_runs_once(graph):
    model, Node = graph
    traced = []
    with model.procedure() as p:
        steps = model.Property(f"{Integer:steps}")
        after = model.Property(f"{Integer:after}")
        p.assign(steps(0))
        p.assign(after(0))
        with p.loop():
            traced.append(1)
            p.assign(steps(steps + 1))
            p.break_if(steps >= 3)
            # Issued after the break condition, still run in the final iteration.
            p.assign(after(after + 1))
        # Do-while: a condition true from the start still lets one iteration run.
        with p.loop():
            p.assign(steps(steps + 10))
            p.break_if(steps >= 0)
    assert traced == [1]
    assert _rows(model, 'SELECT steps, after FROM "_procsingleton"') == [(13, 3)]


def test_breadth_first_distances_until_the_frontier_is_empty(graph):
    model, Node = graph
    src, dst = Node.ref(), Node.ref()
    with model.procedure(Node.dist, Node.reached) as p:
        p.assign(Node.dist(0), Node.id == 1)
        p.assign(Node.reached(True), Node.id == 1)
        with p.loop():
            p.with_arity(1).upsert(
                dst.dist(src.dist + 1), src.edge(dst), src.reached == True, dst.reached == False  # noqa: E712
            )
            p.with_arity(1).upsert(dst.reached(True), src.edge(dst), src.reached == True)
            p.break_if(src.edge(dst), src.reached == True, dst.reached == False, empty=True)  # noqa: E712
    assert _rows(model, "SELECT id, dist, reached FROM node ORDER BY id") == [
        (1, 0, True), (2, 1, True), (3, 2, True), (4, 3, True), (5, 2, True), (6, None, False)
    ]


def test_first_holding_condition_ends_the_iteration_without_the_rest(graph, monkeypatch):
    model, Node = graph
    seen = []
    with model.procedure(Node.dist) as p:
        with p.loop():
            p.assign(Node.dist(1))
            p.break_if(Node.dist == 1)
            p.break_if(Node.dist == 99)
            second = p._active_loop.break_conditions[1][0]
            original = model.con.execute

            def spy(sql, *args, **kwargs):
                seen.append(sql)
                return original(sql, *args, **kwargs)

            monkeypatch.setattr(model.con, "execute", spy)
    assert seen.count(second) == 0
    assert len([sql for sql in seen if sql.startswith("SELECT EXISTS (")]) == 1


def test_a_loop_that_never_breaks_stops_after_the_iteration_cap():
    executed = []

    class _Con:
        def execute(self, sql):
            executed.append(sql)
            return SimpleNamespace(fetchone=lambda: (False,))

    model = SimpleNamespace(con=_Con(), datalog_dirty=False)
    loop = LoopContext(SimpleNamespace(model=model, _active_loop=None))
    loop.statements = ["S1;", "S2;"]
    loop.break_conditions = [("SELECT EXISTS (B)", False)]
    with pytest.raises(RuntimeError) as info:
        loop._drive()
    assert str(info.value) == (
        "Loop did not converge within 10000 iterations -- check the break_if(...) condition(s)."
    )
    assert executed.count("S1;") == executed.count("S2;") == executed.count("SELECT EXISTS (B)") == 10000
    assert executed[:3] == ["S1;", "S2;", "SELECT EXISTS (B)"]
    assert model.datalog_dirty is True


def test_loop_misuse_is_refused_and_nothing_recorded_runs(graph):
    model, Node = graph
    with model.procedure(Node.dist) as p:
        with pytest.raises(ValueError) as info:
            p.break_if(Node.dist == 1)
        assert str(info.value) == "p.break_if(...) may only be called inside a `with p.loop():` block."

        with pytest.raises(ValueError) as info:
            with p.loop():
                p.assign(Node.dist(5))
        assert str(info.value) == (
            "`with p.loop():` body recorded no p.break_if(...) condition -- it would never terminate."
        )

        with pytest.raises(ValueError) as info:
            with p.loop():
                p.assign(Node.dist(6))
                p.break_if(Node.dist == 6)
                with p.loop():
                    pass
        assert str(info.value).startswith("Nested `with p.loop():` blocks are not supported")

        # The procedure goes on: a new loop opens and runs.
        with p.loop():
            p.assign(Node.dist(7))
            p.break_if(Node.dist == 7)
        assert p._active_loop is None
    assert set(_rows(model, "SELECT dist FROM node")) == {(7,)}


def test_iteration_cap_is_the_module_constant(graph, monkeypatch):
    model, Node = graph
    monkeypatch.setattr(procedural, "MAX_LOOP_ITERATIONS", 4)
    with model.procedure(Node.dist) as p:
        p.assign(Node.dist(0))
        with pytest.raises(RuntimeError, match="^Loop did not converge"):
            with p.loop():
                p.assign(Node.dist(Node.dist + 1))
                p.break_if(Node.dist < 0)
    # Every iteration stays applied; nothing is rolled back.
    assert set(_rows(model, "SELECT dist FROM node")) == {(4,)}


def test_a_statement_failing_mid_drive_leaves_its_relation_as_the_last_iteration_left_it(graph):
    model, Node = graph
    with pytest.raises(Exception, match="out of range"):
        with model.procedure(Node.dist) as p:
            steps = model.Property(f"{Integer:steps}")
            p.assign(steps(0))
            p.assign(Node.dist(1))
            with p.loop():
                p.assign(steps(steps + 1))
                # The fourth iteration computes 1e24, which the integer column cannot hold.
                p.assign(Node.dist(Node.dist * 1000000.0))
                p.break_if(Node.dist < 0)
    # The failing iteration's earlier statement stays applied; the failing one changed nothing.
    assert _rows(model, 'SELECT steps FROM "_procsingleton"') == [(4,)]
    assert set(_rows(model, "SELECT dist FROM node")) == {(10**18,)}
