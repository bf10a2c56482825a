"""A link to an existing entity given by a lookup in an entity creation, across registrations of the rules.

Every change to the rules registers all of them again. A creation whose field is `Person.lookup(pid=...)` must
link the entity to that one person each time, not to every person (which the engine refuses as two values of
one field, or would pick among), and the lookup reference keeps naming that person in later queries.
Expected rows are worked out by hand from the facts below.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Integer


def _model():
    m = td.Model()
    if not m.extension_loaded:
        pytest.skip("the marlo extension is not loaded")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Dog = m.Concept("Dog", identify_by={"id": Integer})
    Dog.owner = m.Property(f"{Dog} owned by {Person}")
    X = m.Concept("X", identify_by={"id": Integer})
    m.define(*[Person.new(pid=p) for p in (1, 2, 3)])
    return m, Person, Dog, X


def _owners(m, Dog, Person):
    p = Person.ref()
    return sorted(m.where(Dog.owner == p).select(Dog.id, p.pid).to_df().itertuples(index=False, name=None))


def test_recorded_fact_keeps_its_linked_entity_when_the_rules_are_registered_again():
    m, Person, Dog, _X = _model()
    owner = Person.lookup(pid=3)
    m.define_facts(Dog.new(id=6, owner=owner))
    assert _owners(m, Dog, Person) == [(6, 3)]
    m.define_facts(Dog.new(id=57))  # a rule change: every rule is registered again
    assert _owners(m, Dog, Person) == [(6, 3)]
    # The reference given to the fact still names person 3 only.
    assert sorted(m.where(Dog.owner == owner).select(Dog.id).to_df()["id"]) == [6]


def test_rule_creating_entities_linked_by_a_lookup_links_new_rows_to_that_entity():
    m, Person, Dog, X = _model()
    m.define(X.new(id=1), X.new(id=2))
    x = X.ref()
    m.where(x).define(Dog.new(id=x.id, owner=Person.lookup(pid=2)))
    assert _owners(m, Dog, Person) == [(1, 2), (2, 2)]
    m.define_facts(Dog.new(id=9, owner=Person.lookup(pid=1)))
    m.define(X.new(id=3))  # a row the rule first sees after the second registration
    assert _owners(m, Dog, Person) == [(1, 2), (2, 2), (3, 2), (9, 1)]
