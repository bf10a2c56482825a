"""Relationship declaration, naming and call shapes; bridge mapping strings and end formats."""
from __future__ import annotations

import pytest

from tolvin_duckdb.expression import RelationshipCall
from tolvin_duckdb.model import Model
from tolvin_duckdb.relationship import (
    JoinTable,
    Relationship,
    RelationshipName,
    bridge_endpoint_is_qualified,
    bridge_endpoint_key_sql,
    build_bridge_index_columns,
    concept_descendants,
    jt_mapping_string,
    resolve_bridge_qualification,
)
from tolvin_duckdb.types import Boolean, Date, Float, Integer, String


@pytest.fixture
def model():
    return Model()


@pytest.mark.parametrize(
    "reading, short_name, name, source, target, c2c, valued, target_type, value, roles",
    [
        ("{Concept:P} knows {Concept:P:friend}", None, "friend", "P", "P", True, False, None, (None, None), []),
        ("{Concept:P} knows {Concept:P:friend}", "pal", "pal", "P", "P", True, False, None, (None, None), []),
        ("{Concept:P} knows well {Concept:Q}", "", "knows_well", "P", "Q", True, False, None, (None, None), []),
        (
            "{Concept:Sensor} at {Primitive:DateTime:ts} reads {Primitive:Float:level}", "x",
            "level", "Sensor", None, False, True, Float, (None, None), [("DateTime", "ts")],
        ),
        ("{Concept:A} on {Primitive:Date:day} has {Primitive:Integer}", None, "day", "A", None, False, True, Date, (None, None), []),
        ("{Concept:A} is active", None, "is_active", "A", None, False, False, Boolean, (None, None), []),
        ("{Concept:A} to {Concept:B} has {Primitive:Float}", None, "to_has", "A", "B", True, False, None, ("Float", "value"), []),
        (
            "{Concept:A} to {Concept:B} on {Primitive:Integer:t} has {Primitive:Number.size(10,2):qty}", None,
            "to_on_has", "A", "B", True, False, None, ("Number.size(10,2)", "qty"), [("Integer", "t")],
        ),
        ("{Concept:A} to {Concept:B} via {Concept:C} has {Primitive:Float:w}", None, "to_via_has", "A", "C", True, False, None, (None, None), []),
    ],
)
def test_relationship_shape(model, reading, short_name, name, source, target, c2c, valued, target_type, value, roles):
    rel = Relationship(model, reading, short_name=short_name)
    assert rel.name == name and type(rel.name) is RelationshipName
    assert (rel.source_concept_name, rel.target_concept_name) == (source, target)
    assert (rel.is_concept_to_concept, rel.is_primitive_valued) == (c2c, valued)
    assert rel.target_type is target_type
    assert (rel.value_type, rel.value_column_name) == value
    assert rel.extra_primitive_roles == roles
    if target is None:
        assert rel.column_name == rel.name


def test_anonymous_name_and_formatting(model):
    rel = Relationship(model, "{Concept:P}{Concept:Q}")
    assert rel.name.startswith("rel_anon_") and rel.name[len("rel_anon_"):].isdigit()
    named = Relationship(model, "{Concept:P} knows {Concept:P:friend}")
    assert f"{named}" == "{Concept:friend}" and f"{named:f2}" == "{Concept:friend:f2}"
    named.name = None
    assert str(named) == "" and named.table_name is None


def test_relationship_name_attribute_errors(model):
    rel = Relationship(model, "{Concept:Customer} targets {Concept:Customer:target_customer}")
    assert not hasattr(rel.name, "alias")
    assert rel.name.upper() == "TARGET_CUSTOMER"
    with pytest.raises(AttributeError) as err:
        rel.name.alias("x")
    assert str(err.value) == (
        "'target_customer.name' is the relationship's OWN name (the string 'target_customer'), so "
        "it has no '.alias' -- it is not Customer's 'name' property, which is the usual intent. A "
        "Relationship has no projectable properties of its own; bind the concept to a reference "
        "and project from that instead:\n"
        "    customer = Customer.ref()\n"
        "    ....where(target_customer(customer)).select(customer.name.alias('customer'))"
    )
    with pytest.raises(AttributeError, match="^'RelationshipName' object has no attribute 'foo'$"):
        RelationshipName("n").foo
    other = Relationship(model, "{Concept:A} likes {Concept:B:fan}")
    rel.name = other.name
    assert rel.name._relationship is other


def test_call_shapes(model):
    A = model.Concept("A", identify_by={"id": Integer})
    B = model.Concept("B", identify_by={"id": Integer})
    A.level = model.Relationship(f"{A} at {Integer:ts} reads {Float:level}")
    level = A.properties["level"]
    assert isinstance(level(A, 1, 2.0), RelationshipCall)
    with pytest.raises(TypeError) as err:
        level(A, 2.0)
    assert str(err.value) == (
        "'level' is indexed by ts, so it takes 3 arguments (source, 1 index value(s), value); "
        "2 were given (GitHub issue #267)."
    )
    weighted = Relationship(model, f"{A} to {B} has {Float:w}", mapped_to=JoinTable("ab", "a", "b"))
    with pytest.raises(TypeError, match="direct call form Rel\\(source, target, value\\) takes 3 arguments"):
        weighted(A.ref(), B.ref())
    call = weighted(A.ref(), B.ref(), 1.0)
    assert call.rel is weighted and len(call.args) == 3


def test_a_two_concept_relationship_called_with_one_end_is_refused_and_the_named_forms_work(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    model.define(*[Person.new(id=i) for i in (1, 2, 3)])
    model.define(Person.knows(Person.lookup(id=1), Person.lookup(id=2)))
    knows, a, b = Person.properties["knows"], Person.ref(), Person.ref()
    with pytest.raises(TypeError) as err:
        model.where(knows(a)).select(a.id).to_df()
    assert str(err.value) == (
        "relationship 'knows' relates two concepts, so called directly it takes both ends, knows(a, b) for a "
        "from Person; it was called with 1 argument(s). To give only the other end, call it on a variable: "
        "a.knows(b)"
    )
    direct = model.where(knows(a, b)).select(a.id, b.id.alias("other")).to_df()
    dotted = model.where(a.knows(b)).select(a.id, b.id.alias("other")).to_df()
    assert direct.values.tolist() == dotted.values.tolist() == [[1, 2]]


def test_reserved_name_and_late_binding(model):
    P = model.Concept("P", identify_by={"id": Integer})
    with pytest.raises(ValueError, match="^'model' is reserved on 'P'"):
        Relationship(model, "{Concept:P} has {Concept:P:model}")
    assert "model" not in P.properties
    orphan = Relationship(model, "{Concept:Later} knows {Concept:P:contact}")
    assert orphan.mapped_to is None
    P.contact = orphan  # binding gives it storage and a registration
    assert orphan.source_concept_name == "P" and orphan.mapped_to.table_name == "rel_p_contact_p"


def test_bridge_for_prefers_concept_records(model):
    rel = Relationship(model, "{Concept:X} knows {Concept:Y}")
    rel.mapped_to = JoinTable("m", "s", "t")
    rel._concept_bridges = {"Sub": JoinTable("c", "s", "t")}
    rel._primitive_bridges = {"Sub": JoinTable("p", "s", "t"), "Other": JoinTable("o", "s", "t")}
    assert [rel.bridge_for(n).table_name for n in (None, "", "Sub", "Other", "Nobody")] == ["m", "m", "c", "o", "m"]


def test_union_typed_relationship_and_path_step_refusals(model):
    union = model.Concept("U", sync=False)
    union._is_concept_union = True
    union._union_members = {"A": "a"}
    rel = Relationship(model, "{Concept:Src} goes to {Concept:U:dest}")
    assert rel.fk_on_source is True and rel._union_members == {"A": "a"}
    for step, call in [("label", rel.label), ("star", rel.star), ("plus", rel.plus), ("opt", rel.opt), ("repeat", lambda: rel.repeat(2))]:
        with pytest.raises(NotImplementedError) as err:
            call()
        assert str(err.value) == (
            "'dest'." + step + "() -- RPQ traversal through a concept_union(...)-typed relationship is not supported yet"
        )
    with pytest.raises(NotImplementedError, match="'dest'.label\\(\\)"):
        rel >> rel
    plain = Relationship(model, "{Concept:Src} knows {Concept:Src}")
    for args in [(0,), (0, 0)]:
        with pytest.raises(ValueError, match="^.repeat\\(0\\) means 'exactly 0 hops'"):
            plain.repeat(*args)


# -- bridges -----------------------------------------------------------------


@pytest.mark.parametrize(
    "mapping, prefix, value_col, expected",
    [
        (JoinTable("rel_person_knows_person", "source_id", "target_id"), "JT", None, "JT:rel_person_knows_person:source_id:target_id"),
        (JoinTable("shipments", "src", "dst", False, True, ["day", "slot"]), "JT", "weight", "JT:shipments:src:dst!day,slot#weight@-q"),
        (JoinTable("rel_item_link_item", "source_id", "target_id", True, True), "JT", "", "JT:rel_item_link_item:source_id:target_id@qq"),
        (JoinTable("t", "s", "d", None, False, None), "JT", None, "JT:t:s:d"),
        (JoinTable("rel_person_email", "source_id", "email"), "JV", None, "JV:rel_person_email:source_id:email"),
        (JoinTable("rel_person_email", "source_id", "email", index_keys=["kind"]), "JV", None, "JV:rel_person_email:source_id:email!kind"),
    ],
)
def test_mapping_strings_are_accepted_by_the_engine(model, mapping, prefix, value_col, expected):
    text = jt_mapping_string(mapping, prefix=prefix, value_col=value_col)
    assert text == expected
    target = "" if prefix == "JV" else "T"
    model.con.execute("SELECT marlo_register_relationship(?, ?, ?, ?)", ["S", "r", target, text]).fetchall()
    rows = model.con.execute("SELECT detail FROM marlo_catalog_entries() WHERE kind = 'relationship' AND name = 'r'").fetchall()
    assert rows == [(target + ";" + expected,)]


def test_end_qualification_follows_the_schema(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    assert not bridge_endpoint_is_qualified(model, "Item")  # no subtypes
    model.Concept("Plain", extends=[Item])
    assert not bridge_endpoint_is_qualified(model, "Item")  # subtypes inherit the identity
    mapping = JoinTable("links", "src", "dst", source_qualified=False)
    model.Concept("Book", extends=[Item], identify_by={"isbn": String})
    assert bridge_endpoint_is_qualified(model, "Item")
    assert not bridge_endpoint_is_qualified(model, "Nobody") and not bridge_endpoint_is_qualified(model, "")

    resolved = resolve_bridge_qualification(model, mapping, "Item", "Item")
    assert (resolved.source_qualified, resolved.target_qualified) == (False, True)  # stated false honoured
    assert (mapping.source_qualified, mapping.target_qualified) == (False, None)  # caller's object untouched
    assert resolve_bridge_qualification(model, resolved, "Item", "Item") is not resolved

    # An existing non-text key column cannot hold "Concept:key": the end stays bare.
    model.con.execute("CREATE TABLE old_links (src BIGINT, dst VARCHAR)")
    old = resolve_bridge_qualification(model, JoinTable("old_links", "src", "dst"), "Item", "Item")
    assert (old.source_qualified, old.target_qualified) == (False, True)
    both = JoinTable("x", "s", "t", True, False)
    assert resolve_bridge_qualification(model, both, "Item", "Item") is both


def test_descendants_in_declaration_order_once(model):
    Top = model.Concept("Top")
    Left = model.Concept("Left", extends=[Top])
    Right = model.Concept("Right", extends=[Top])
    Bottom = model.Concept("Bottom", extends=[Left, Right])  # diamond
    assert concept_descendants(Top) == [Left, Right, Bottom]
    assert concept_descendants(Bottom) == []


def test_key_sql_and_index_columns():
    assert bridge_endpoint_key_sql("s.id", "Book", True) == "concat('Book:', s.id)"
    assert bridge_endpoint_key_sql("s.id", "O'Hara", True) == "concat('O''Hara:', s.id)"
    assert bridge_endpoint_key_sql("s.id", "Book", None) == "s.id"

    decl = type("D", (), {"name": "r", "extra_primitive_roles": [("Integer", "day"), ("Date", "when")]})()
    mapping = JoinTable("t", "s", "d", index_keys=["stale"])
    assert build_bridge_index_columns(decl, "t", mapping, reserved=("s", "d", None)) == [("day", "BIGINT"), ("when", "DATE")]
    assert mapping.index_keys == ["day", "when"]
    clash = type("D", (), {"name": "r", "extra_primitive_roles": [("Integer", "day"), ("Integer", "Day")]})()
    with pytest.raises(ValueError) as err:
        build_bridge_index_columns(clash, "t", mapping)
    assert str(err.value).startswith("Relationship 'r' declares an index role 'Day', but its bridge table 't' already has")
    assert mapping.index_keys == ["day", "when"]
    empty = JoinTable("t", "s", "d", index_keys=["x"])
    assert build_bridge_index_columns(object(), "t", empty) == [] and empty.index_keys == []
