"""Field values an entity head gives (define_facts or a rule's new(...)) beside other writers of the column."""
from __future__ import annotations

from collections.abc import Callable

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Integer, String


def model():
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    C = m.Concept("C", identify_by={"k": Integer})
    C.v = m.Property(f"{C} has {Integer:v}")
    C.w = m.Property(f"{C} has {Integer:w}")
    return m, C


def rows(m, C) -> list[tuple]:
    m.where(C).select(C.k).to_df()  # settles the rules
    return sorted(m.con.execute("SELECT k, v FROM c").fetchall())


def facts_in_one_call(m, C):
    m.define_facts(C.new(k=2, v=5), C.v(C.lookup(k=1), 4), C.new(k=1))


def facts_in_two_calls(m, C):
    m.define_facts(C.new(k=2, v=5), C.new(k=1))
    m.define_facts(C.v(C.lookup(k=1), 4))


def fact_before_the_creations(m, C):
    m.define_facts(C.v(C.lookup(k=1), 4))
    m.define_facts(C.new(k=1), C.new(k=2, v=5))


def creation_of_a_loaded_entity(m, C):
    m.define(C.new(k=1), C.new(k=2))
    m.define_facts(C.new(k=2, v=5), C.v(C.lookup(k=1), 4))


def rule_creation_beside_a_fact(m, C):
    m.define_facts(C.new(k=1), C.v(C.lookup(k=1), 4))
    c = C.ref()
    m.where(c, c.k == 1).define(C.new(k=c.k + 1, v=c.k + 4))


@pytest.mark.parametrize(
    "build",
    [facts_in_one_call, facts_in_two_calls, fact_before_the_creations, creation_of_a_loaded_entity,
     rule_creation_beside_a_fact],
)
def test_a_property_fact_leaves_the_values_new_gave(build: Callable):
    m, C = model()
    build(m, C)
    assert rows(m, C) == [(1, 4), (2, 5)]
    assert rows(m, C) == [(1, 4), (2, 5)]  # a second evaluation changes nothing


def test_a_rule_creation_rewrites_its_field_on_an_existing_entity():
    m, C = model()
    m.define(C.new(k=1, w=3))
    c = C.ref()
    m.where(c, c.k == 1).define(C.new(k=2, v=c.w))
    m.where(c, c.k == 1).define(C.v(c, 10))
    assert rows(m, C) == [(1, 10), (2, 3)]
    m.con.execute("UPDATE c SET w = 7 WHERE k = 1")
    assert rows(m, C) == [(1, 10), (2, 7)]


def test_an_entity_of_two_key_fields_keeps_its_value():
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    D = m.Concept("D", identify_by={"a": Integer, "b": Integer})
    D.v = m.Property(f"{D} has {Integer:v}")
    m.define_facts(D.new(a=1, b=2, v=5), D.new(a=1, b=3), D.v(D.lookup(a=1, b=3), 4))
    d = D.ref()
    frame = m.where(d).select(d.a, d.b, d.v).to_df()
    assert sorted(map(tuple, frame.values.tolist())) == [(1, 2, 5), (1, 3, 4)]


def test_a_link_given_by_new_stays_beside_a_link_fact():
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    A = m.Concept("A", identify_by={"k": Integer})
    B = m.Concept("B", identify_by={"n": String})
    A.best = m.Property(f"{A} has best {B}")  # one link, stored in a column of a
    m.define(B.new(n="x"), B.new(n="y"))
    # The looked-up entity is the one named, not the first of its concept.
    m.define_facts(A.new(k=1, best=B.lookup(n="y")), A.new(k=2), A.best(A.lookup(k=2), B.lookup(n="x")))
    a, b = A.ref(), B.ref()
    frame = m.where(a, a.best == b).select(a.k, b.n).to_df()
    assert sorted(map(tuple, frame.values.tolist())) == [(1, "y"), (2, "x")]


def test_recursive_creations_keep_their_values_beside_a_fact():
    """The creations read the column their field writes: they and its fact evaluate together, recursively."""
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node}")
    R = m.Concept("Reached", identify_by={"id": Integer})
    R.hops = m.Property(f"{R} has {Integer:hops}")
    m.define(*(Node.new(id=i) for i in range(5)))
    m.define(Node.edge(Node.lookup(id=0), Node.lookup(id=1)), Node.edge(Node.lookup(id=1), Node.lookup(id=2)))
    x, y, r = Node.ref(), Node.ref(), R.ref()
    m.where(x.id == 0).define(R.new(id=x.id, hops=0))
    m.where(r, x.id == r.id, x.edge(y)).define(R.new(id=y.id, hops=r.hops + 1))
    m.define_facts(R.new(id=4), R.hops(R.lookup(id=4), 9))
    frame = m.where(r).select(r.id, r.hops).to_df()
    assert sorted(map(tuple, frame.values.tolist())) == [(0, 0), (1, 1), (2, 2), (4, 9)]
