"""Concept members: binding, attribute resolution and the help given for misspelt names."""
from __future__ import annotations

import pytest

from tolvin_duckdb import Float, Integer, Model, String
from tolvin_duckdb.concept_helpers import (
    CONCEPT_ATTRIBUTE_BLOCKLIST,
    check_property_name_not_reserved,
    find_reachable_property_paths,
    find_sibling_property_concepts,
)
from tolvin_duckdb.expression import PropertyReference
from tolvin_duckdb.property import Property

NOT_AUTO_CREATED = (
    ". Undeclared properties are not auto-created -- declare it first (e.g. via Concept.new(...), "
    "model.data(df).to_schema(), or defining a Property explicitly) before accessing it."
)


@pytest.fixture
def model():
    return Model()


@pytest.fixture
def shop(model):
    """Customer, Address, Warehouse, Supplier and Order, declared in that order."""
    customer = model.Concept("Customer")
    address = model.Concept("Address")
    warehouse = model.Concept("Warehouse")
    supplier = model.Concept("Supplier")
    order = model.Concept("Order")
    model.Property(f"{customer} has {String:name}")
    model.Property(f"{customer} has {address:address}")
    model.Property(f"{address} has {String:city}")
    model.Property(f"{address} has {String:street}")
    model.Property(f"{warehouse} has {address:address}")
    model.Property(f"{supplier} has {String:city}")
    model.Property(f"{order} has {Float:total}")
    model.Property(f"{order} has {customer:customer}")
    model.Property(f"{order} has {warehouse:warehouse}")
    return model


def test_misspelt_name_reachable_elsewhere_lists_paths_and_unreachable_owners(shop):
    order = shop._concepts.get("Order")
    expected = (
        "Order has no property 'city'.\n"
        "\n"
        "Reachable from Order:\n"
        "    Order.customer.address.city     (Address)\n"
        "    Order.warehouse.address.city    (Address)\n"
        "\n"
        "Also defined on, but not reachable from Order: Supplier"
    )
    for source in (order, order.ref("o")):
        with pytest.raises(AttributeError) as raised:
            getattr(source, "city")
        assert str(raised.value) == expected
    assert "city" not in order.properties


def test_misspelt_name_declared_only_out_of_reach(shop):
    with pytest.raises(AttributeError) as raised:
        shop._concepts.get("Customer").total
    assert str(raised.value) == (
        "Customer has no property 'total'.\n\nNot reachable from Customer (within 3 hops). Defined on: Order"
    )


def test_name_declared_nowhere_gets_the_plain_refusal_and_adds_nothing(shop):
    order = shop._concepts.get("Order")
    columns_before = shop.con.execute("SELECT count(*) FROM duckdb_columns() WHERE table_name = 'order'").fetchone()
    for source, text in ((order, "Order has no property 'totl'"), (order.ref("o"), "Order has no property 'totl'")):
        with pytest.raises(AttributeError) as raised:
            getattr(source, "totl")
        assert str(raised.value) == text + NOT_AUTO_CREATED
    assert not hasattr(order, "totl")
    assert "totl" not in order.properties
    assert shop.con.execute(
        "SELECT count(*) FROM duckdb_columns() WHERE table_name = 'order'"
    ).fetchone() == columns_before


def test_reachability_search_shapes(model):
    a, b, c, d, e = (model.Concept(n) for n in "ABCDE")
    model.Property(f"{a} has {b:left}")
    model.Property(f"{a} has {b:right}")
    model.Property(f"{b} has {a:back}")  # a cycle back to the start
    model.Property(f"{b} has {c:next}")
    model.Property(f"{c} has {String:x}")
    model.Property(f"{c} has {d:deeper}")
    model.Property(f"{d} has {String:x}")  # behind an owner: never found through it
    model.Property(f"{e} has {a:a}")
    model.Property(f"{e} has {String:y}")
    assert find_reachable_property_paths(model, "A", "x") == [["left", "next"], ["right", "next"]]
    assert find_reachable_property_paths(model, "A", "x", max_hops=1) == []
    assert find_reachable_property_paths(model, "A", "y") == []
    assert find_reachable_property_paths(model, "Nope", "x") == []
    assert find_sibling_property_concepts(model, c, "x") == ["D"]
    assert find_sibling_property_concepts(model, a, "id") == []
    # A concept-to-concept member counts as a sibling, but is never a reached owner.
    assert find_sibling_property_concepts(model, c, "next") == ["B"]


@pytest.mark.parametrize("name", ["_private", "__deepcopy__", "where", "model", "select", "to_df"])
def test_protected_names_are_never_members(model, name):
    thing = model.Concept("Thing")
    thing.properties["where"] = thing.properties.get("id") or Property(
        model, "{Concept:Other} has {Primitive:String:where}", sync=False
    )
    reference = thing.ref("t")
    with pytest.raises(AttributeError) as raised:
        Concept_getattr(thing, name)
    assert str(raised.value) == "Concept 'Thing' has no attribute '" + name + "'"
    for read in (lambda: reference.__getattr__(name), lambda: reference[name]):
        with pytest.raises(AttributeError) as raised:
            read()
        text = "ConceptReference 't' has no attribute '" + name + "'"
        # A declared property of that name ("where" here) is explained after the same words.
        assert str(raised.value) == text if name != "where" else str(raised.value).startswith(text + " -- ")
    assert len(CONCEPT_ATTRIBUTE_BLOCKLIST) == 49


def test_a_declared_property_with_a_kept_name_says_why_it_cannot_be_read_and_the_rename_works(model):
    Node = model.Concept("Node", identify_by={"id": String})
    Edge = model.Concept("Edge", identify_by={"id": String})
    Edge.target = model.Property(f"{Edge} has {Node:target}")
    edge = Edge.ref("e")
    with pytest.raises(AttributeError) as raised:
        edge.target
    assert str(raised.value) == (
        "ConceptReference 'e' has no attribute 'target' -- Edge declares a property 'target', but 'target' "
        "is one of the names a query variable keeps for the package's own use (CONCEPT_ATTRIBUTE_BLOCKLIST), "
        "so that property can never be read from a variable. Declare it under another member name, e.g. "
        "Edge.target_ = model.Property(...), and read e.target_."
    )
    assert not hasattr(edge, "target")  # probes still answer "absent"
    Edge.target_ = model.Property(f"{Edge} has {Node:target}")
    model.define(Node.new(id="n1"), Edge.new(id="e1", target_=Node.lookup(id="n1")))
    assert model.select(edge.id, edge.target_.id.alias("to")).to_df().values.tolist() == [["e1", "n1"]]


def Concept_getattr(concept, name):
    return type(concept).__getattr__(concept, name)


def test_letter_case_match_records_an_alias_key_and_stores_the_reference(model):
    person = model.Concept("Person")
    model.Property(f"{person} has {Integer:age}")
    del person.__dict__["age"]  # only in the property map, as an inherited member is
    first = person.Age
    assert first._name == "Age" and first.prop_obj is person.properties["age"]
    assert person.Age is first
    assert list(person.properties) == ["age", "Age"]
    assert person.ref("p").AGE.prop_obj is person.properties["age"]


def test_parent_members_resolve_on_children_and_their_references(model):
    animal = model.Concept("Animal")
    dog = model.Concept("Dog", extends=[animal])
    # Added to the parent after the child was built, and only to the parent.
    for member_name, type_name in (("name", "String"), ("legs", "Integer")):
        member = Property(model, "{Concept:Elsewhere} has {Primitive:" + type_name + ":" + member_name + "}")
        animal.properties[member_name] = member
        if member_name != "name":
            animal.__dict__[member_name] = PropertyReference(animal, member_name, member)
    legs = dog.legs
    assert legs.concept_ref is dog and legs.prop_obj is animal.properties["legs"]
    assert dog.legs is not legs
    assert "legs" not in dog.properties
    assert isinstance(dog.name, PropertyReference) and dog.name.concept_ref is dog
    variable = dog.ref("d")
    assert variable.legs.concept_ref is variable
    assert variable.legs.prop_obj is animal.properties["legs"]


def test_implicit_identity_and_live_columns(model):
    plain = model.Concept("Plain")
    ident = plain.id
    assert ident.prop_obj.column_name == "id" and ident.prop_obj.target_type is String
    assert plain.id is ident
    child = model.Concept("Child", extends=[plain])
    assert child.id.prop_obj is ident.prop_obj

    model.con.execute("ALTER TABLE plain ADD COLUMN score DOUBLE")
    assert hasattr(plain, "score")
    assert plain.properties["score"].target_type is Float
    assert plain.properties["score"].column_name == "score"
    # The identity test is exact; without an id member, ID reaches the live column instead.
    fresh = model.Concept("Fresh")
    upper = fresh.ID
    assert upper.prop_obj.column_name == "ID" and upper.prop_obj.target_type is Float

    synthetic = model.Concept("Synth", sync=False)
    synthetic._is_cte_backed = True
    assert synthetic.anything.prop_obj.target_type is Float


def test_reference_id_reads_the_single_key(model):
    coded = model.Concept("Coded", identify_by={"code": String})
    variable = coded.ref("c")
    assert variable.id._name == "code" and variable.id.concept_ref is variable
    pair = model.Concept("Pair", identify_by={"a": String, "b": String})
    pair_id = pair.ref("p").id
    assert pair_id._name == "id" and "id" in pair.properties


def test_member_binding_name_accessor_and_item_access(model):
    thing = model.Concept("Thing")
    assert thing.name == "Thing"
    label = Property(model, "{Concept:Other} has {Primitive:String:label}")
    thing.caption = label
    assert thing.properties["caption"] is label and thing.caption.prop_obj is label
    assert thing["caption"] is thing.caption
    with pytest.raises(KeyError):
        thing["missing"]
    thing.name = "Renamed"
    assert thing._concept_name == "Renamed" and model._concepts.get("Thing") is thing
    with pytest.raises(ValueError, match="^'table_name' is reserved on 'Renamed'"):
        thing.table_name = Property(model, "{Concept:Other} has {Primitive:String:t}")
    assert thing.table_name == "thing"
    assert str(thing) == format(thing, "") == "{Concept:Renamed}"
    assert format(thing, "buyer") == "{Concept:Renamed:buyer}"


def test_reserved_name_message():
    with pytest.raises(ValueError) as raised:
        check_property_name_not_reserved("model", "Thing")
    assert str(raised.value) == (
        "'model' is reserved on 'Thing' -- it collides with a Concept's own structural attribute "
        "(e.g. Concept.model, the concept's back-reference to its owning Model) and assigning a "
        "Property/Relationship to it would silently break every later use of that attribute "
        "across the whole model, not just this property. Use a different member name, e.g. "
        "model_, with column_name='model' to keep the real column name."
    )
    with pytest.raises(ValueError, match="^'extends' is reserved -- "):
        check_property_name_not_reserved("extends")
    assert check_property_name_not_reserved("age", "Thing") is None


def test_identity_scheme_labels_and_attribute_listing_over_parents(model):
    a = model.Concept("A", identify_by={"k": Integer})
    b = model.Concept("B", extends=[a])
    c = model.Concept("C", extends=[a], identify_by={"j": String})
    d = model.Concept("D", extends=[b, c])
    assert d.get_labels() == ["D", "B", "A", "C"]
    # A later parent's key replaces the value and keeps the earlier position.
    assert d.get_identity_scheme() == {"k": Integer, "j": String}
    assert c.get_identity_scheme() == {"j": String}
    assert model.Concept("A") is a
    model.Property(f"{a} has {b:friend}")
    attributes = d._attributes
    assert attributes["friend"]._is_relationship is True and attributes["friend"]._target is b
    assert attributes["k"]._is_relationship is False and attributes["k"]._target is Integer
