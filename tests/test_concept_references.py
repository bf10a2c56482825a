"""Query variables, identity lookups, entity creation and define-time facts of concepts."""
from __future__ import annotations

import warnings

import pytest

from tolvin_duckdb import Float, Integer, Model, String
from tolvin_duckdb.warning_kinds import MarloWarning
from tolvin_duckdb.concept import (
    CallableString,
    ConceptReference,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
)
from tolvin_duckdb.expression import AliasedExpression


@pytest.fixture
def model():
    return Model()


def test_automatic_and_caller_aliases(model):
    person = model.Concept("Person")
    start = model.ref_counter
    first, second = person.ref(), person.ref()
    assert (first.alias, second.alias) == (f"Person_{start + 1}", f"Person_{start + 2}")
    assert first._auto_alias is True and second._auto_alias is True
    for alias in ("p", ""):
        named = person.ref(alias)
        assert named.alias == alias and "_auto_alias" not in vars(named)
    assert model.ref_counter == start + 2
    for lookup in (person.lookup, person.to_identity):
        found = lookup(name="Ann")
        assert found.lookup_fields == {"name": "Ann"} and found._auto_alias is True
    assert person.lookup().lookup_fields == {}


def test_alias_is_a_callable_string(model):
    variable = model.Concept("Person").ref("p")
    assert isinstance(variable.alias, CallableString) and variable.alias == "p"
    assert variable.alias() is variable.alias
    named = variable.alias("who")
    assert isinstance(named, AliasedExpression) and named.expr is variable and named.alias_name == "who"
    assert repr(variable) == str(variable) == "p"
    assert variable.optional() is variable and variable.is_optional is True


def test_item_access_reaches_members_that_collide_with_operations(model):
    thing = model.Concept("Thing")
    model.Property(f"{thing} has {String:isin}")
    variable = thing.ref("t")
    assert variable["isin"].prop_obj is thing.properties["isin"]
    assert callable(variable.isin) and not hasattr(variable.isin, "prop_obj")


def test_new_declares_missing_fields_as_text_columns(model):
    person = model.Concept("Person")
    model.Property(f"{person} has {Integer:age}")
    start = model.ref_counter
    fields = {"name": "positional", "nick": "N"}
    with pytest.warns(MarloWarning) as raised:
        creation = person.new(fields, name="Ann", age=30)
    # One warning per new field, each naming the concept's existing properties.
    assert sorted(str(w.message).split(":")[0] for w in raised) == ["Person.new(name=...)", "Person.new(nick=...)"]
    assert all("Person's properties: age" in str(w.message) for w in raised)
    assert creation._properties == {"name": "Ann", "nick": "N", "age": 30}
    assert creation._var_name == f"person_{start + 1}" and model.ref_counter == start + 1
    assert person.properties["nick"].target_type is String
    assert person.properties["age"].target_type is Integer
    assert person.nick.prop_obj is person.properties["nick"]
    assert ("nick", "VARCHAR") in model.con.execute(
        "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'person'"
    ).fetchall()
    members_before = dict(person.properties)
    with warnings.catch_warnings():
        warnings.simplefilter("error", MarloWarning)
        person.new("ignored", nick="again")
    assert person.properties == members_before


def test_facts_on_an_entity_creation(model):
    order = model.Concept("Order")
    shipment = model.Concept("Shipment")
    model.Property(f"{order} has {Float:total}")
    model.Property(f"{order} has {shipment:main_shipment}")
    model.Relationship(f"{order} ships as {shipment}", short_name="shipments")
    o, s = order.new(), shipment.new()
    fields = o._properties
    first, second = o.total(10), o.total(12)
    assert isinstance(first, PropertyFact) and (first.value, second.value) == (10, 12)
    assert fields == {"total": 12}
    link = o.shipments(s)
    assert isinstance(link, RelationshipFact)
    assert (link.relationship_name, link._source, link._target) == ("shipments", o, s)
    assert "shipments" not in fields
    # A concept-to-concept Property takes the value form.
    assert isinstance(o.main_shipment(s), PropertyFact) and fields["main_shipment"] is s
    for name in ("missing", "_hidden"):
        with pytest.raises(AttributeError) as raised:
            getattr(o, name)
        assert str(raised.value) == "EntityCreation for concept 'Order' has no attribute '" + name + "'"


def test_calling_a_concept_casts_or_inserts_by_key(model):
    person = model.Concept("Person")
    adult = model.Concept("Adult", extends=[person])
    variable = person.ref("p")
    creation = adult(variable)
    assert isinstance(creation, EntityCreation) and creation._properties == {"id": variable}

    keyed = model.Concept("Keyed", identify_by={"code": String})
    assert keyed(variable)._properties == {"code": variable}

    pair = model.Concept("Pair", identify_by={"a": String, "b": Integer})
    same_keys = model.Concept("SamePair", identify_by={"b": Integer, "a": String})
    other_keys = model.Concept("OtherPair", identify_by={"a": String, "c": Integer})
    assert pair(same_keys) is same_keys
    same_ref = same_keys.ref("s")
    assert pair(same_ref) is same_ref
    assert pair(other_keys)._properties == {"a": other_keys}

    with pytest.raises(TypeError) as raised:
        person(3)
    assert str(raised.value) == "Concept 'Person' is not callable with argument of type int"


def test_entity_creation_keeps_the_callers_field_dictionary(model):
    thing = model.Concept("Thing")
    model.Property(f"{thing} has {Integer:size}")
    fields: dict = {}
    creation = EntityCreation(thing, fields)
    creation.size(3)
    assert fields == {"size": 3}


def test_reference_without_constructor_fields_never_recurses():
    bare = ConceptReference.__new__(ConceptReference)
    with pytest.raises(AttributeError):
        bare.anything
    creation = EntityCreation.__new__(EntityCreation)
    with pytest.raises(AttributeError):
        creation.anything
