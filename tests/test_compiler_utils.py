"""Shared readers of the expression tree: aliases, key columns, bindings, variables, columns."""

from __future__ import annotations

import pandas as pd
import pytest

from ast_serializer_doubles import (
    Concept,
    Model,
    PathPattern,
    PathTraversal,
    Query,
    RankExpression,
    SortKey,
    UnionQuery,
    World,
)
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.wrapper import DataFrameWrapper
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
from tolvin_duckdb.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    PropertyReference,
    RelationshipCall,
)
from tolvin_duckdb.types import Integer, PrimitiveReference


class Recorder:
    def __init__(self):
        self.items = []

    def add(self, item):
        self.items.append(item)


def _carrier(arg):
    return AggregateExpression.from_fields("", arg)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda w: AggregateExpression("count", w.p), True),
        (lambda w: RankExpression(func="rank", sort_keys=[w.p.score]), True),
        (lambda w: _carrier(0), False),
        (lambda w: _carrier(_carrier(AggregateExpression("sum", w.p.x))), True),
        (lambda w: AggregateExpression("count", w.p) > 1, False),
        (lambda w: None, False),
    ],
)
def test_aggregate_or_window_shape(make, expected):
    assert is_aggregate_or_window_shaped(make(World())) is expected


def test_aliases_and_source_text():
    w = World()
    t = PathTraversal(w.Person, "t0", PathPattern())
    wrapper = AliasWrapper("edges", "e1")
    assert [get_alias(x) for x in (w.p, t, PrimitiveReference(Integer, "v"), DataFrameWrapper(pd.DataFrame(), name="df_1"),
                                   w.Person, wrapper, 5)] == ["p", "t0", "v", "df_1", "person",
                                                              "edges", "5"]
    assert get_table_name_with_alias(w.p) == "person AS p"
    assert get_table_name_with_alias(wrapper) == "edges AS e1"
    assert get_table_name_with_alias(w.Person) == "person"
    assert wrapper == AliasWrapper("edges", "e1") and hash(wrapper) == hash(AliasWrapper("edges", "e1"))
    assert wrapper != "edges AS e1"


@pytest.mark.parametrize(
    "identify_by, column_names, expected",
    [
        ({}, {}, "id"),
        ({"email": "String"}, {"email": "email_addr"}, "email_addr"),
        ({"email": "String"}, {"email": None}, "email"),
        ({"first": "String", "last": "String"}, {"first": None, "last": None}, "id"),
        ({"id": "Integer", "region": "String"}, {"id": "key", "region": None}, "key"),
        ({"region": "String", "id": "Integer"}, {"id": None, "region": "reg"}, "reg"),
        ({"code": "String"}, {}, "code"),
    ],
)
def test_pk_column(identify_by, column_names, expected):
    concept = Concept(Model(), "Thing", identify_by)
    for name, column in column_names.items():
        concept.declare(name, column_name=column)
    assert get_pk_column(concept) == expected
    assert get_pk_column(concept.ref("t")) == expected


def test_pk_column_of_property_reference_is_the_target_or_owner_key():
    w = World()
    w.Company.identify_by = {"code": "String"}
    w.Company.declare("code", column_name="company_code")
    assert get_pk_column(w.p.employer) == "company_code"
    assert get_pk_column(w.p.age) == "id"


def test_canonical_text_and_constants():
    w = World()
    assert get_canonical_str(w.p.age > 30) == "(p.age > 30)"
    assert get_canonical_str(w.p.name == "Bob") == "(p.name = 'Bob')"
    assert len({get_canonical_str(v) for v in ("1", 1, 1.0, True)}) == 4
    assert [is_constant_val(v) for v in (1, 1.5, "s", False, None, [1], w.p.age)] == [
        True, True, True, True, False, False, False
    ]


def test_bind_definition_rebinds_own_concept_only():
    w = World()
    first = PropertyReference(w.Person, "a", w.Person.properties["a"])
    other = PropertyReference(w.Company, "name", w.Company.declare("name"))
    second = PropertyReference(w.Person, "b", w.Person.properties["b"])
    definition = Expression(Expression(first, "+", second), "+", other)
    bound = bind_definition(definition, w.p)
    assert get_canonical_str(bound) == "((p.a + p.b) + company.name)"
    assert get_canonical_str(definition) == "((person.a + person.b) + company.name)"
    assert bound.right is other
    assert bind_definition(5, w.p) == 5
    call = FunctionCallExpression("upper", [first])
    assert bind_definition(call, w.p) is call
    assert bind_definition(definition, w.p) is not bound


def test_extract_variables_order():
    w = World()
    w.Company.declare("name")
    e = w.Company.ref("e")
    e.relationship_path = PropertyReference(w.p, "employer", w.Person.properties["employer"])
    df = DataFrameWrapper(pd.DataFrame({"x": [1]}), name="df_1")
    union = UnionQuery([Query(w.model, projections=[w.p.name])], alias="union_1")
    registered = UnionQuery([Query(w.model, projections=[w.p.name])], alias="union_2")
    w.model._concepts["union_2"] = union_concept = Concept(w.model, "union_2")
    agg = AggregateExpression("sum", w.q.amount).per(w.p).where(e.name == 1)
    node = Expression(
        Expression(agg, "+", FunctionCallExpression("f", [[df.x, 1], w.p])),
        "+",
        Expression(union[0], "+", registered[0]),
    )
    found = Recorder()
    extract_variables(node, found)
    assert found.items == [w.q, w.p, e, df, union, union_concept]
    # p was met first through e's navigation; the same object is not added twice.
    again = Recorder()
    extract_variables(RelationshipCall(w.knows, (w.p, w.p)), again)
    assert again.items == [w.p]


def test_extract_variables_of_computed_property_follows_its_definition():
    w = World()
    literal = w.Person.declare("constant", definition=5)
    w.Person.declare("sum_ab", definition=PropertyReference(w.Person, "a", w.Person.properties["a"]))
    found = Recorder()
    extract_variables(w.q.sum_ab, found)
    assert found.items == [w.q]
    found = Recorder()
    extract_variables(PropertyReference(w.q, "constant", literal), found)
    assert found.items == []


def test_rank_sort_keys_are_opened():
    w = World()
    found = Recorder()
    extract_variables(RankExpression(func="rank", sort_keys=[SortKey(w.q.score, "DESC")],
                                     grouping=[w.p.dept]), found)
    assert found.items == [w.q, w.p]


def test_projection_columns():
    w = World()
    person = Concept(Model(), "P")
    person.declare("name")
    person.declare("email", column_name="email_addr")
    person.declare("employer", is_concept_to_concept=True)
    p0, p1 = person.ref("p0"), person.ref("p1")
    assert get_projection_columns(Query(w.model, projections=[person])) == ["name", "email_addr"]
    assert get_projection_columns(Query(w.model, projections=[p0.name, p1.name])) == [
        "p0_name", "p1_name"
    ]
    assert get_projection_columns(Query(w.model, projections=[p0.name, person])) == [
        "p0_name", "name", "email_addr"
    ]
    assert get_projection_columns(
        Query(w.model, projections=[AliasedExpression(p0.email, "name"), AggregateExpression("count", p0), 1])
    ) == ["name", "val", "val"]
