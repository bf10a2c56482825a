"""Entities created by rules, through the model: derived ones follow the data, loaded ones are never taken."""
from __future__ import annotations

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import String


@pytest.fixture
def graph():
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    Node = m.Concept("Node", identify_by={"name": String})
    Node.edge = m.Relationship(f"{Node} edge {Node}")
    Unreached = m.Concept("Unreached", identify_by={"name": String})
    m.define(Node.new(name="a"), Node.new(name="b"), Node.new(name="c"))
    m.define(Node.edge(Node.new(name="a"), Node.new(name="b")))
    s, n = Node.ref(), Node.ref()
    # the nodes that a has no edge to
    m.where(s.name == "a", n, td.not_(Node.edge(s, n))).define(Unreached.new(name=n.name))
    return m, Node, Unreached


def unreached(m, Unreached) -> list:
    u = Unreached.ref()
    return sorted(m.where(u).select(u.name).to_df()["name"])


def test_entities_derived_under_negation_follow_new_facts(graph):
    m, Node, Unreached = graph
    # the edge a->b was still queued when the rule was recorded: the first answer already sees it
    assert unreached(m, Unreached) == ["a", "c"]
    m.define(Node.edge(Node.new(name="a"), Node.new(name="c")))
    assert unreached(m, Unreached) == ["a"]
    m.con.execute("DELETE FROM " + Node.properties["edge"].mapped_to.table_name)
    assert unreached(m, Unreached) == ["a", "b", "c"]


def test_entities_the_user_loaded_are_never_taken_back(graph):
    m, Node, Unreached = graph
    # c is loaded by the user as well as derived; z only loaded
    m.define(Unreached.new(name="c"), Unreached.new(name="z"))
    assert unreached(m, Unreached) == ["a", "c", "z"]
    m.define(Node.edge(Node.new(name="a"), Node.new(name="a")), Node.edge(Node.new(name="a"), Node.new(name="c")))
    assert unreached(m, Unreached) == ["c", "z"]


def test_entities_of_a_concept_without_keys_get_ids_of_their_own():
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    Node = m.Concept("Node", identify_by={"name": String})
    Tag = m.Concept("Tag")
    Tag.label = m.Property(f"{Tag} has {String:label}")
    m.define(Node.new(name="a"), Node.new(name="b"))
    n = Node.ref()
    m.where(n).define(Tag.new(label=n.name))
    t = Tag.ref()
    assert sorted(m.where(t).select(t.label).to_df()["label"]) == ["a", "b"]
    m.define(Node.new(name="c"))
    assert sorted(m.where(t).select(t.label).to_df()["label"]) == ["a", "b", "c"]
    ids = [row[0] for row in m.con.execute("SELECT id FROM tag").fetchall()]
    assert len(ids) == 3 and len(set(ids)) == 3 and all(len(value) == 36 for value in ids)
