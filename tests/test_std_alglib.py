"""Algebraic relation properties: recorded on the relationship and registered with the engine."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.std import alglib
from tolvin_duckdb.types import Integer

REGISTER = "SELECT marlo_register_relationship_property(?, ?);"


@pytest.fixture
def social(monkeypatch):
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    knows = model.Relationship(f"{Person} knows {Person}")
    age = model.Property(f"{Person} has {Integer:age}")
    Person.knows, Person.age = knows, age
    sent: list = []
    original = model.con.execute

    def spy(sql, *args, **kwargs):
        if sql == REGISTER:
            sent.append((str(args[0][0]), args[0][1]))
        return original(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", spy)
    return model, knows, age, sent


def test_declarations_record_and_register_each_time(social):
    model, knows, _, sent = social
    assert not hasattr(knows, "_algebraic_properties") and not hasattr(knows, "_max_cardinality")
    assert alglib.symmetric(knows) is None
    alglib.symmetric(knows)
    assert knows._algebraic_properties == {"symmetric"}
    assert sent == [("knows", "symmetric")] * 2
    sent.clear()
    alglib.equivalence_relation(knows)
    assert sent == [("knows", "reflexive"), ("knows", "symmetric"), ("knows", "transitive")]
    for declare in (alglib.irreflexive, alglib.antisymmetric):
        declare(knows)
    assert knows._algebraic_properties == {
        "symmetric", "reflexive", "transitive", "irreflexive", "antisymmetric",
    }


def test_a_refused_registration_keeps_the_declaration(social, monkeypatch):
    model, knows, _, _ = social

    def refuse(sql, *args, **kwargs):
        raise RuntimeError("engine refused")

    monkeypatch.setattr(model.con, "execute", refuse)
    alglib.transitive(knows)
    assert knows._algebraic_properties == {"transitive"}


@pytest.mark.parametrize("declare", [
    alglib.symmetric, alglib.transitive, alglib.reflexive, alglib.irreflexive, alglib.antisymmetric,
    alglib.equivalence_relation, alglib.max_cardinality,
])
def test_only_relationships_take_declarations(social, declare):
    _, _, age, sent = social
    for target in (age, "knows"):
        with pytest.raises(TypeError, match=r"^alglib relation properties can only be declared on "
                                            r"Relationship types\.$"):
            declare(target)
    assert not hasattr(age, "_algebraic_properties") and not hasattr(age, "_max_cardinality")
    assert sent == []


def test_max_cardinality_is_stored_unchecked_and_sends_nothing(social):
    _, knows, _, sent = social
    for limit, expected in (((), 1), ((3,), 3), (("many",), "many")):
        alglib.max_cardinality(knows, *limit)
        assert knows._max_cardinality == expected
    assert sent == []
