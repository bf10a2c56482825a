"""Shared compiler helpers: shapes, aliases, key columns, canonical text, binding, variables, columns."""
from __future__ import annotations

import pytest

from tolvin_duckdb import Integer, Model, String
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler.path_rewrite import resolve_edge_fields
from tolvin_duckdb.compiler.utils import (
    AliasWrapper,
    bind_definition,
    extract_variables,
    get_alias,
    get_canonical_str,
    get_pk_column,
    get_projection_columns,
    get_table_name_with_alias,
    is_aggregate_or_window_shaped,
    is_constant_val,
)
from tolvin_duckdb.expression import AliasedExpression, FunctionCallExpression, PropertyReference
from tolvin_duckdb.query import Query


class _Ordered:
    def __init__(self):
        self.items: list = []

    def add(self, item):
        self.items.append(item)


@pytest.fixture
def m():
    model = Model()
    person = model.Concept("Person")
    company = model.Concept("Company")
    model.Property(f"{person} has {String:name}")
    model.Property(f"{person} has {Integer:age}")
    model.Property(f"{person} works for {company:employer}")
    model.Property(f"{company} has {String:name}")
    return model


def _carrier(arg):
    return AggregateExpression.from_fields("", arg)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda p: AggregateExpression("COUNT", p), True),
        (lambda p: _carrier(0), False),
        (lambda p: _carrier(AggregateExpression("COUNT", p)), True),
        (lambda p: _carrier(_carrier(AggregateExpression("SUM", p.age))), True),
        (lambda p: AggregateExpression("COUNT", p) > 3, False),
        (lambda p: None, False),
        (lambda p: p.age, False),
    ],
)
def test_aggregate_or_window_shape(m, make, expected):
    assert is_aggregate_or_window_shaped(make(m._concepts["Person"].ref())) is expected


def test_aliases_and_source_texts(m):
    person = m._concepts["Person"]
    p = person.ref("p0")
    wrapper = AliasWrapper("edges", "e1")
    assert [get_alias(p), get_alias(Integer.ref("v")), get_alias(person), get_alias(wrapper), get_alias(5)] == [
        "p0", "v", person.table_name, "edges", "5",
    ]
    assert get_table_name_with_alias(p) == person.table_name + " AS p0"
    assert get_table_name_with_alias(wrapper) == "edges AS e1"
    assert get_table_name_with_alias(person) == person.table_name
    assert wrapper == AliasWrapper("edges", "e1") and hash(wrapper) == hash(AliasWrapper("edges", "e1"))
    assert wrapper != "edges AS e1" and wrapper != AliasWrapper("edges", "e2")


def test_primary_key_columns(m):
    person, company = m._concepts["Person"], m._concepts["Company"]
    p = person.ref()
    assert get_pk_column(person) == "id"
    assert get_pk_column(p.employer) == get_pk_column(company)
    assert get_pk_column(p.age) == get_pk_column(person)

    class Prop:
        def __init__(self, column):
            self.column_name = column

    class Keyed:
        def __init__(self, scheme, props):
            self._scheme, self.properties = scheme, props

        def get_identity_scheme(self):
            return dict.fromkeys(self._scheme, "String")

    cases = [
        (["email"], {"email": Prop("email_addr")}, "email_addr"),
        (["email"], {"email": Prop(None)}, "email"),
        (["first", "last"], {}, "id"),
        (["id", "region"], {"id": Prop("pk")}, "pk"),
        (["region", "id"], {"region": Prop("reg")}, "reg"),
        (["code"], {}, "code"),
    ]
    for scheme, props, expected in cases:
        assert get_pk_column(Keyed(scheme, props)) == expected


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda p: p.age > 30, "(p0.age > 30)"),
        (lambda p: p.name == "Bob", "(p0.name = 'Bob')"),
        (lambda p: (p.age + 1.0) * 2, "((p0.age + 1.0) * 2)"),
        (lambda p: 2.5, "2.5"),
        (lambda p: True, "True"),
        (lambda p: "it's", '"it\'s"'),
    ],
)
def test_canonical_text(m, make, expected):
    assert get_canonical_str(make(m._concepts["Person"].ref("p0"))) == expected


def test_literal_kinds_never_collide():
    texts = {get_canonical_str(v) for v in ("1", 1, 1.0, True)}
    assert len(texts) == 4
    assert [is_constant_val(v) for v in (1, 1.5, "s", False, None, [1])] == [True] * 4 + [False] * 2


def test_bind_definition_rebinds_own_concept_only(m):
    person, company = m._concepts["Person"], m._concepts["Company"]
    p = person.ref("p")
    definition = PropertyReference(person, "name", person.properties["name"]) + PropertyReference(
        person, "age", person.properties["age"]
    )
    bound = bind_definition(definition, p)
    assert bound is not definition
    assert bound.left.concept_ref is p and bound.right.concept_ref is p
    assert definition.left.concept_ref is person
    foreign = PropertyReference(company, "name", company.properties["name"])
    assert bind_definition(foreign, p) is foreign
    call = FunctionCallExpression("upper", [definition.left])
    assert bind_definition(call, p) is call and bind_definition(7, p) == 7
    assert bind_definition(definition, p) is not bound


def test_extract_variables_order_and_identity(m):
    person = m._concepts["Person"]
    p, q = person.ref("p"), person.ref("q")
    found = _Ordered()
    agg = AggregateExpression("SUM", q.age).per(p).where(q.age > 1)
    extract_variables((p.age > q.age) & (agg > 3), found)
    assert found.items == [p, q]  # each variable once per call, in visiting order

    again = _Ordered()
    extract_variables(p.age, again)
    assert again.items == [p]
    nothing = _Ordered()
    for value in (Integer.ref("x"), 5, [p], (p,)):
        extract_variables(value, nothing)
    assert nothing.items == []

    navigated = p.employer.ref("c")
    found = _Ordered()
    extract_variables(navigated, found)
    assert found.items == [p, navigated]


def test_computed_property_visits_its_bound_definition(m):
    person = m._concepts["Person"]
    p = person.ref("p")
    prop = person.properties["name"]
    computed = type("Computed", (), {"definition": PropertyReference(person, "age", person.properties["age"])})()
    found = _Ordered()
    extract_variables(PropertyReference(p, "label", computed), found)
    assert found.items == [p]
    literal = type("Computed", (), {"definition": 42})()
    found = _Ordered()
    extract_variables(PropertyReference(p, "label", literal), found)
    assert found.items == [] and prop is person.properties["name"]


def test_projection_columns_prefix_only_colliding_property_names(m):
    person = m._concepts["Person"]
    p0, p1 = person.ref("p0"), person.ref("p1")
    person_columns = [
        prop.column_name for prop in person.properties.values() if not prop.is_concept_to_concept
    ]
    assert "employer" not in person_columns
    cases = [
        ([p0.name, p1.name], ["p0_name", "p1_name"]),
        ([p0.age, p0.age], ["p0_age", "p0_age"]),
        ([AliasedExpression(p0.age, "name"), p1.name], ["name", "p1_name"]),
        ([AggregateExpression("COUNT", p0), 3], ["val", "val"]),
        ([person], person_columns),
    ]
    for projections, expected in cases:
        assert get_projection_columns(Query(m).select(*projections)) == expected


def test_edge_fields_of_properties_and_unsupported_relations(m):
    person = m._concepts["Person"]
    employer = person.properties["employer"]
    table, source, target = resolve_edge_fields(employer, m)
    assert (table, target) == ("person", get_pk_column(m._concepts["Company"])) and source == employer.column_name
    assert resolve_edge_fields(person.ref().employer, m) == (table, source, target)
    for bad, name in ((person, "Concept"), ("text", "str"), (None, "NoneType")):
        with pytest.raises(ValueError, match="^Unsupported relation type for path traversal: " + name + "$"):
            resolve_edge_fields(bad, m)


def test_edge_fields_of_relationships():
    class Relationship:
        def __init__(self, name, source, target=None, mapped_to=None, bridges=None):
            self.name, self.source_concept_name, self.target_concept_name = name, source, target
            self.mapped_to, self._bridges = mapped_to, bridges or {}

        def bridge_for(self, concept_name):
            return self._bridges.get(concept_name, self.mapped_to)

    class JoinTable:
        def __init__(self, table, source_key, target_key):
            self.table_name, self.source_key, self.target_key = table, source_key, target_key

    class ForeignKey:
        pass

    declared = JoinTable("rel_base", "s", "t")
    sub = JoinTable("rel_sub", "ss", "tt")
    rel = Relationship("knows", "Person", "Person", declared, {"Employee": sub})
    assert resolve_edge_fields(rel, None, "Employee") == ("rel_sub", "ss", "tt")
    assert resolve_edge_fields(rel, None) == resolve_edge_fields(rel, None, "") == ("rel_base", "s", "t")
    assert resolve_edge_fields(Relationship("WorksAt", "Person", "Company", ForeignKey()), None) == (
        "rel_person_WorksAt_company", "source_id", "target_id",
    )
    assert resolve_edge_fields(Relationship("isActive", "Person"), None) == (
        "rel_person_isActive", "source_id", None,
    )
