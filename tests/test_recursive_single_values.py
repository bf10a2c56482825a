"""Single-valued members written by recursive rules: a value the rules give an entity once the recursion has run
its course, and an error naming the entity and two values when they give it two. Expected values come from
plain Python walks over the small graphs below."""
from __future__ import annotations

import contextlib
import io

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Integer

from table_rows import insert_rows


def quiet_model() -> td.Model:
    with contextlib.redirect_stdout(io.StringIO()):
        m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    return m


def graph_model(edges: list[tuple[int, int]], nodes: int = 6):
    m = quiet_model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node}")
    con = m.con._con
    con.execute(f"INSERT INTO node (id) SELECT range FROM range({nodes})")
    if edges:
        insert_rows(con, Node.properties["edge"].mapped_to.table_name, edges)
    return m, Node, con


def evaluate(m) -> None:
    m.datalog_dirty = True
    m.flush_and_evaluate()


def depths(edges: list[tuple[int, int]], start: int) -> dict[int, set[int]]:
    """Every length of a walk from `start` to each node, walks of up to len(edges) + 1 steps (enough to tell
    one length from several on these graphs)."""
    found: dict[int, set[int]] = {start: {0}}
    frontier = {start}
    for step in range(1, len(edges) + 2):
        frontier = {b for a, b in edges if a in frontier}
        for node in frontier:
            found.setdefault(node, set()).add(step)
    return found


# A chain with a second branch of the same length: every node is one walk length from 0.
AGREEING = [(0, 1), (1, 2), (0, 3), (3, 2), (2, 4)]
# 0 -> 2 directly and through 1: node 2 is one step and two steps from 0.
SHORTCUT = [(0, 1), (1, 2), (0, 2)]


def depth_rules(m, Node) -> None:
    x, y = Node.ref(), Node.ref()
    Node.depth = m.Property(f"{Node} has {Integer:depth}")
    m.where(x.id == 0).define(x.depth(0))
    m.where(x.edge(y)).define(y.depth(x.depth + 1))


def test_a_recursive_value_one_per_entity_is_kept():
    m, Node, con = graph_model(AGREEING)
    depth_rules(m, Node)
    evaluate(m)
    lengths = depths(AGREEING, 0)
    assert all(len(found) == 1 for found in lengths.values())
    expected = {node: min(found) for node, found in lengths.items()}
    assert dict(con.execute("SELECT id, depth FROM node WHERE depth IS NOT NULL").fetchall()) == expected


def test_a_recursive_value_given_twice_fails_naming_the_entity_and_both_values():
    lengths = depths(SHORTCUT, 0)
    assert lengths[2] == {1, 2}  # the fault the evaluation must name, worked out by hand
    m, Node, con = graph_model(SHORTCUT)
    depth_rules(m, Node)
    with pytest.raises(Exception, match=r"writing Node\.depth give the entity with key 2 two values, 1 and 2,"):
        evaluate(m)


# Entities created along edges from Reached(0), each naming the node it was reached from. 0 is created without a
# value and reached back from 2 three rounds later; 3 hangs off the cycle.
CYCLE = [(0, 1), (1, 2), (2, 0), (2, 3)]


def reached_model(edges: list[tuple[int, int]], key_only_beside: bool = False):
    m, Node, con = graph_model(edges)
    Reached = m.Concept("Reached", identify_by={"id": Integer})
    Reached.via = m.Property(f"{Reached} is reached via {Integer:via}")
    x, y, r = Node.ref(), Node.ref(), Reached.ref()
    m.where(x.id == 0).define(Reached.new(id=x.id))
    if key_only_beside:
        # The same entities again, without their value, from a rule stated first.
        m.where(r, x.id == r.id, x.edge(y)).define(Reached.new(id=y.id))
    m.where(r, x.id == r.id, x.edge(y)).define(Reached.new(id=y.id, via=x.id))
    return m, con


def predecessors(edges: list[tuple[int, int]], start: int) -> dict[int, set[int]]:
    reached = set(depths(edges, start))
    found: dict[int, set[int]] = {start: set()}
    for a, b in edges:
        if a in reached:
            found.setdefault(b, set()).add(a)
    return found


@pytest.mark.parametrize("key_only_beside", [False, True], ids=["one rule", "beside a key-only rule"])
def test_a_created_entity_takes_the_value_a_later_round_gives_it(key_only_beside):
    m, con = reached_model(CYCLE, key_only_beside)
    evaluate(m)
    found = predecessors(CYCLE, 0)
    assert all(len(via) == 1 for via in found.values())
    expected = {node: min(via) for node, via in found.items()}
    assert dict(con.execute("SELECT id, via FROM reached").fetchall()) == expected
    evaluate(m)
    assert dict(con.execute("SELECT id, via FROM reached").fetchall()) == expected


def test_a_created_entity_given_two_values_in_two_rounds_fails_naming_them():
    # 2 is reached from 0 in the first round and from 1 in the second.
    edges = [(0, 1), (1, 2), (0, 2)]
    assert predecessors(edges, 0)[2] == {0, 1}
    m, con = reached_model(edges)
    with pytest.raises(Exception, match=r"creating Reached give the entity with key 2 two values of Reached\.via, "
                                        r"0 and 1,"):
        evaluate(m)
