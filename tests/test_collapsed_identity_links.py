"""Links to and from a concept whose identity has several keys, one named "id", are refused.

Such a table has no column that holds the whole identity, so a link would store the first key alone:
Cyborg (3, 30) and Cyborg (3, 31) would read back each other's links.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Integer, String

REFUSED = r"'Cyborg', whose identity has the keys \('id', 'serial'\), one of them named 'id'"


def _parents():
    model = tolvin_duckdb.Model()
    Animal = model.Concept("Animal", identify_by={"id": Integer})
    Robot = model.Concept("Robot", identify_by={"serial": Integer})
    return model, Animal, Robot


def _tables(model):
    return {row[0] for row in model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()}


@pytest.mark.parametrize(
    "declare_link",
    [
        lambda m, A, R: setattr(A, "knows", m.Relationship(f"{A} knows {A:knows}")),
        lambda m, A, R: setattr(R, "controls", m.Relationship(f"{R} controls {A:controls}")),
        lambda m, A, R: setattr(A, "tags", m.Relationship(f"{A} has tag {String:tag}")),
        lambda m, A, R: setattr(m.Concept("Person", identify_by={"pid": Integer}), "pet",
                                m.Property(f"{m.Concept('Person')} has pet {A:pet}")),
    ],
    ids=["inherited bridge", "bridge from the second parent", "value bridge", "reference to the parent"],
)
def test_two_parents_keyed_id_and_serial_refuse_links_in_either_order(declare_link):
    # Links declared first: the concept with the two parents is refused, and nothing of it is left.
    model, Animal, Robot = _parents()
    declare_link(model, Animal, Robot)
    with pytest.raises(ValueError, match=REFUSED):
        model.Concept("Cyborg", extends=[Animal, Robot])
    assert "Cyborg" not in model._concepts and "cyborg" not in _tables(model)
    # The concept first: declaring the link is refused.
    model, Animal, Robot = _parents()
    model.Concept("Cyborg", extends=[Animal, Robot])
    with pytest.raises(ValueError, match=REFUSED):
        declare_link(model, Animal, Robot)


def test_reference_to_such_a_concept_is_refused_and_without_links_it_is_read_as_stored():
    model, Animal, Robot = _parents()
    Cyborg = model.Concept("Cyborg", extends=[Animal, Robot])
    Cyborg.name = model.Property(f"{Cyborg} has {String:name}")
    Person = model.Concept("Person", identify_by={"pid": Integer})
    with pytest.raises(ValueError, match=REFUSED):
        Person.pet = model.Property(f"{Person} has pet {Cyborg:pet}")
    model.define(Cyborg.new(id=3, serial=30, name="x"), Cyborg.new(id=3, serial=31, name="y"))
    rows = model.where(Cyborg).select(Cyborg.id, Cyborg.serial, Cyborg.name).to_df()
    assert sorted(map(tuple, rows.values.tolist())) == [(3, 30, "x"), (3, 31, "y")]


def test_composite_identity_without_an_id_key_keeps_its_links_apart():
    model = tolvin_duckdb.Model()
    Animal = model.Concept("Animal", identify_by={"id": Integer})
    Pair = model.Concept("Pair", identify_by={"k": Integer, "serial": Integer})
    Pair.knows = model.Relationship(f"{Pair} knows {Animal:knows}")
    model.define(Animal.new(id=2), Pair.new(k=3, serial=30), Pair.new(k=3, serial=31))
    model.define(Pair.knows(Pair.lookup(k=3, serial=30), Animal.lookup(id=2)))
    p, a = Pair.ref(), Animal.ref()
    rows = model.where(p.knows(a)).select(p.k, p.serial, a.id).to_df()
    assert [tuple(r) for r in rows.values.tolist()] == [(3, 30, 2)]
