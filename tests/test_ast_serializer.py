"""Expression nodes to AST text: field encoding and the record of every node kind."""

from __future__ import annotations

import datetime
from decimal import Decimal

import pandas as pd
import pytest

from ast_serializer_doubles import (
    Concept,
    EntityCreation,
    GraphAlgorithmRelationship,
    JoinTable,
    LagLeadExpression,
    PathPattern,
    PathTraversal,
    PathTraversalNodeAt,
    Property,
    Query,
    RankExpression,
    Relationship,
    RepeatPattern,
    RpqPathResult,
    RpqPattern,
    RpqQuery,
    SortKey,
    TopExpression,
    Type,
    UnionQuery,
    ValueWindowExpression,
    WindowAggExpression,
    World,
    _CaseChain,
    CumsumExpression,
    CumulativeExpression,
)
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.wrapper import DataFrameWrapper, TableWrapper
from tolvin_duckdb.compiler import ast_serializer
from tolvin_duckdb.compiler.ast_serializer import (
    escape,
    scalar_agg_scope,
    serialize_node,
    sql_string_literal,
)
from tolvin_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.types import Integer, PrimitiveReference


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, ""),
        ("", ""),
        (0, "0"),
        (False, "False"),
        ("a b,c", "a%20b%2Cc"),
        ("x/y-z.w_v~", "x/y-z.w_v~"),
        ("é", "%C3%A9"),
        ("50%", "50%25"),
        ("=", "%3D"),
        ("!=", "%21%3D"),
        (">=", "%3E%3D"),
        ("&|+*' ", "%26%7C%2B%2A%27%20"),
        ('"[],', "%22%5B%5D%2C"),
        ("UNION ALL", "UNION%20ALL"),
        ("'Infinity'::DOUBLE", "%27Infinity%27%3A%3ADOUBLE"),
        (1e16, "1e%2B16"),
        ("\x01", "%01"),
        ("ab\n", "ab%0A"),
        ("\u0663", "%D9%A3"),
        ("ſ", "%C5%BF"),
    ],
)
def test_escape(value, expected):
    assert escape(value) == expected


def test_escape_gives_plain_text_for_a_string_subclass():
    class Alias(str):
        def __str__(self):
            return "other"

    for text in ("person_1", "a b"):
        escaped = escape(Alias(text))
        assert type(escaped) is str
        assert escaped == escape(text)


@pytest.mark.parametrize(
    "value, expected", [("O'Brien", "'O''Brien'"), (5, "'5'"), ("", "''"), ("''", "''''''")]
)
def test_sql_string_literal(value, expected):
    assert sql_string_literal(value) == expected


def _agg(func, arg=None, filters=(), per=()):
    node = AggregateExpression(func, arg)
    if filters:
        node.where(*filters)
    if per:
        node.per(*per)
    return node


def _frame(name, column):
    return DataFrameWrapper(pd.DataFrame({column: [1]}), name=name)


def _join_table_property(w):
    works_at = Property("works_at", is_concept_to_concept=True, mapped_to=JoinTable(),
                        source_concept_name="Person", model=w.model)
    since = Property("since", source_concept_name="works_at", model=w.model)
    company = w.Company.ref("w")
    company.relationship_path = PropertyReference(w.p, "works_at", works_at)
    return PropertyReference(company, "since", since)


def _employer_variable(w):
    e = w.Company.ref("e")
    e.relationship_path = PropertyReference(w.p, "employer", w.Person.properties["employer"])
    return e


def _traversal(w, alias="t", start=None, end=None, optional=False):
    pattern = PathPattern(w.p if start is None else start, RepeatPattern(w.knows, 1, 3),
                          w.q if end is None else end)
    t = PathTraversal(w.Person, alias, pattern)
    t.is_optional = optional
    return t


def _rpq_result(w, **query_fields):
    pattern = RpqPattern(
        "(`follows`) . ((`knows`)+)",
        [("follows", "Person", "follows"), ("knows", "Person", "knows")],
    )
    stub = Concept(w.model, "rpq_var_q0_tbl")
    return RpqPathResult(stub, "rpq_var_q0_tbl", RpqQuery(pattern, **query_fields))


def _graph_call(w, algo, args, **kwargs):
    return RelationshipCall(GraphAlgorithmRelationship(w.graph, algo, kwargs), tuple(args))


PAGERANK_PARAMS = dict(damping_factor=0.85, tolerance=1e-06, max_iter=200, diagnostic_info=False)
CITY_ROAD = (
    "[5,node_concept,City][5,edge_concept,Road][5,src_concept,City][5,dst_concept,City]"
    "[5,src_rel,from_city][5,dst_rel,to_city][5,weight_rel,][5,directed,1][5,weighted,0]"
    "[5,aggregator,]"
)
RPQ_CHILDREN = (
    "%28%60follows%60%29%20.%20%28%28%60knows%60%29%2B%29,[5,,ANY_SHORTEST][5,,0][5,,WALK]"
    "[16,p_1,Person][16,,][5,,][5,,1][5,,2][16,follows,Person,[5,,follows]]"
    "[16,knows,Person,[5,,knows]]]"
)

# (id, builder of the node from a World, expected text)
NODE_CASES = [
    # literals
    ("int", lambda w: 30, "[5,,30]"),
    ("float", lambda w: 1.5, "[5,,1.5e0]"),
    ("float-exponent", lambda w: 1e20, "[5,,1e%2B20]"),
    ("float-small", lambda w: 0.5, "[5,,0.5e0]"),
    ("decimal", lambda w: Decimal("2.50"), "[5,,2.50]"),
    ("decimal-positional", lambda w: Decimal("1E-10"), "[5,,0.0000000001]"),
    ("decimal-whole", lambda w: Decimal("5E+2"), "[5,,500]"),
    ("true", lambda w: True, "[5,,True]"),
    ("false", lambda w: False, "[5,,False]"),
    ("string", lambda w: "Bob", "[5,,%27Bob%27]"),
    ("string-quote", lambda w: "it's", "[5,,%27it%27%27s%27]"),
    ("string-obrien", lambda w: "O'Brien", "[5,,%27O%27%27Brien%27]"),
    ("string-structure", lambda w: "a b,c", "[5,,%27a%20b%2Cc%27]"),
    ("string-brackets", lambda w: "[x]", "[5,,%27%5Bx%5D%27]"),
    ("string-utf8", lambda w: "é", "[5,,%27%C3%A9%27]"),
    ("date", lambda w: datetime.date(2024, 1, 31), "[5,,2024-01-31]"),
    ("none", lambda w: None, ""),
    ("parameter", lambda w: Parameter("min_age"), "[5,,%27__MARLO_PARAM_min_age__%27]"),
    ("set-sorted", lambda w: {3, 1, 2}, "[26,,,[5,,1][5,,2][5,,3]]"),
    ("list-keeps-order", lambda w: [30, 10, 20], "[26,,,[5,,30][5,,10][5,,20]]"),
    ("tuple-mixed", lambda w: ("a", 1), "[26,,,[5,,%27a%27][5,,1]]"),
    ("set-unorderable", lambda w: frozenset({"a"}), "[26,,,[5,,%27a%27]]"),
    # variables and columns
    ("column", lambda w: w.p.age, "[1,age,p]"),
    ("concept-var", lambda w: w.p, "[0,p,Person]"),
    ("optional-var", lambda w: w.p.optional() if False else _optional(w.p), "[0,p,Person[5,optional,true]]"),
    ("relationship-path", _employer_variable, "[0,e,Company[1,employer,p]]"),
    ("renamed-property",
     lambda w: PropertyReference(w.p, "display", w.Person.properties["name"]),
     "[7,display,,[1,name,p]]"),
    ("join-table-alias", _join_table_property, "[1,since,jt_p%01works_at%01w]"),
    ("bare-concept", lambda w: w.Person, "[0,person,Person]"),
    ("primitive", lambda w: PrimitiveReference(Integer, "s"), "[0,s,Primitive]"),
    ("data-frame", lambda w: _frame("df_1", "amount"), "[0,df_1,df_1]"),
    ("data-column", lambda w: _frame("df_1", "amount").amount, "[1,amount,df_1]"),
    # A frame column called "name" shadows the wrapper's name attribute, not its table.
    ("data-frame-with-name-column", lambda w: _frame("df_2", "name"), "[0,df_2,df_2]"),
    ("data-column-beside-name-column", lambda w: _frame("df_2", "name")["name"], "[1,name,df_2]"),
    # A table wrapper is addressed by its full, possibly dotted, name.
    ("table-column", lambda w: TableWrapper("main.sales").amount, "[1,amount,main.sales]"),
    ("relationship-as-value",
     lambda w: Relationship("knows", concept_ref=w.p), "[1,knows,p]"),
    # operators
    ("comparison", lambda w: w.p.age > 30, "[2,%3E,,[1,age,p][5,,30]]"),
    ("conjunction", lambda w: (w.p.age > 3) & (w.p.age < 9),
     "[3,%26,,[2,%3E,,[1,age,p][5,,3]][2,%3C,,[1,age,p][5,,9]]]"),
    ("disjunction", lambda w: (w.p.age > 3) | (w.p.age < 9),
     "[4,%7C,,[2,%3E,,[1,age,p][5,,3]][2,%3C,,[1,age,p][5,,9]]]"),
    ("product", lambda w: w.p.age * 2, "[2,%2A,,[1,age,p][5,,2]]"),
    ("double-equals", lambda w: Expression(1, "==", 2), "[2,%3D%3D,,[5,,1][5,,2]]"),
    ("none-operand", lambda w: Expression(w.Order.ref("Order").id, "==", None),
     "[2,%3D%3D,,[1,id,Order]]"),
    ("isin", lambda w: w.p.age.isin({3, 1, 2}), "[2,in,,[1,age,p][26,,,[5,,1][5,,2][5,,3]]]"),
    ("not-in", lambda w: w.p.age.not_in([1, 2]), "[2,not%20in,,[1,age,p][26,,,[5,,1][5,,2]]]"),
    ("presence", lambda w: PresenceExpression(w.p.email), "[8,IS NOT NULL,,[1,email,p]]"),
    ("lenient-negation", lambda w: NegatedExpression(w.p.age == 3),
     "[4,%7C,,[2,%21%3D,,[1,age,p][5,,3]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]"),
    ("strict-negation", lambda w: NegatedExpression(w.p.age == 3, strict_sql=True),
     "[6,NOT,,[2,%3D,,[1,age,p][5,,3]]]"),
    ("negated-value-property", lambda w: NegatedExpression(w.p.email),
     "[6,NOT,,[8,IS NOT NULL,,[1,email,p]]]"),
    ("negated-boolean-property", lambda w: NegatedExpression(w.p.active), "[6,NOT,,[1,active,p]]"),
    ("negated-property-call",
     lambda w: NegatedExpression(PropertyReferenceCall(w.p.age, 3)),
     "[4,%7C,,[2,%21%3D,,[1,age,p][5,,3]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]"),
    ("aliased", lambda w: AliasedExpression(w.p.age, "years"), "[7,years,,[1,age,p]]"),
    # calls
    ("property-call-null", lambda w: PropertyReferenceCall(w.p.age, None),
     "[2,%3D,,[1,age,p][5,,null]]"),
    ("property-call-value", lambda w: PropertyReferenceCall(w.p.age, 30), "[2,%3D,,[1,age,p][5,,30]]"),
    ("unary-primitive-relationship",
     lambda w: RelationshipCall(Relationship("is_active", is_concept_to_concept=False), (w.p,)),
     "[2,%3D,,[1,is_active,p][5,,True]]"),
    ("binary-primitive-relationship",
     lambda w: RelationshipCall(Relationship("age", is_concept_to_concept=False), (w.p, 30)),
     "[2,%3D,,[1,age,p][5,,30]]"),
    ("relationship-call", lambda w: RelationshipCall(w.knows, (w.p, w.q)), "[14,knows,p,[5,,q]]"),
    ("optional-relationship-call",
     lambda w: RelationshipCall(w.knows, (w.p, w.q)).optional(),
     "[14,knows,p,[5,,q][5,optional,true]]"),
    ("c2c-property-call",
     lambda w: PropertyReferenceCall(w.p.employer, w.Company.ref("c")),
     "[14,employer,p,[5,,c]]"),
    ("multi-role-primitive",
     lambda w: RelationshipCall(
         Relationship("score", is_concept_to_concept=False, extra_primitive_roles=(("i", "year"),)),
         (w.p, w.p.year, PrimitiveReference(Integer, "v"))),
     "[2,%3D,,[1,score,p[1,year,p]][0,v,Primitive]]"),
    ("valued-property-call",
     lambda w: PropertyReferenceCall(
         PropertyReference(w.p, "w", Property("w", is_concept_to_concept=True, target_type=Type("Float"))),
         (w.q, 5)),
     "[27,w,p,[5,,q][5,,5]]"),
    ("valued-property-call-index",
     lambda w: PropertyReferenceCall(
         PropertyReference(w.p, "w", Property("w", is_concept_to_concept=True, target_type=Type("Float"))),
         (w.q, 5, 7)),
     "[27,w,p,[5,,q][5,,5][5,,7]]"),
    ("valued-relationship-call",
     lambda w: RelationshipCall(Relationship("R", value_type=Type("Float")), (w.p, w.q, 7, 5)),
     "[27,R,p,[5,,q][5,,5][5,,7]]"),
    ("entity-creation",
     lambda w: EntityCreation(w.Order, {"customer": Concept(w.model, "Customer").ref("c"), "total": 5}),
     "[25,Order,,[7,customer,,[1,id,c]][7,total,,[5,,5]]]"),
    ("entity-creation-keyed-by-reference",
     lambda w: EntityCreation(Concept(w.model, "Adult"), {"id": w.p}),
     "[25,Adult,,[7,id,,[1,id,p]]]"),
    # aggregates
    ("count-star", lambda w: _agg("count"), "[6,count,,]"),
    ("count-var", lambda w: _agg("COUNT", w.p), "[6,count,,[0,p,Person]]"),
    ("sum-where-per",
     lambda w: _agg("sum", w.p.amount, filters=[w.p.amount > 0], per=[w.p.region]),
     "[6,sum,,[1,amount,p][11,,,[2,%3E,,[1,amount,p][5,,0]]][12,,,[1,region,p]]]"),
    ("string-join", lambda w: _with(_agg("string_join", w.p.name), _sep=","),
     "[6,string_join,,[1,name,p][6,string_join_sep,,[5,,%27%2C%27]]]"),
    ("extra-reference-argument", lambda w: _with(_agg("count", w.p), _over=[w.q]),
     "[6,count,,[0,p,Person]]"),
    ("pivot-column",
     lambda w: AliasedExpression(_agg("sum", w.p.amount, filters=[w.p.year == 2020]), "2020"),
     "[7,2020,,[6,sum,,[1,amount,p][11,,,[2,%3D,,[1,year,p][5,,2020]]]]]"),
    ("function-case-kept", lambda w: FunctionCallExpression("Upper", [w.p.name]),
     "[6,Upper,,[1,name,p]]"),
    ("function-null-argument", lambda w: FunctionCallExpression("list_value", [1, None, 3]),
     "[6,list_value,,[5,,1][5,,NULL][5,,3]]"),
    ("join-list", lambda w: FunctionCallExpression("join", [[w.p.a, w.p.b], ", "]),
     "[6,join,,[5,,%27%2C%20%27][1,a,p][1,b,p]]"),
    ("distinct", lambda w: DistinctExpression([w.p.name, w.p.age]), "[6,distinct,,[1,name,p][1,age,p]]"),
    ("case-chain",
     lambda w: _CaseChain([AggregateExpression.from_fields("", w.p.name, filters=[w.p.age > 30]), 0]),
     "[6,coalesce,,[6,,,[1,name,p][11,,,[2,%3E,,[1,age,p][5,,30]]]][5,,0]]"),
    # windows
    ("rank", lambda w: RankExpression(func="rank", sort_keys=[w.p.score]),
     "[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,score,p]]]]"),
    ("rank-desc-per",
     lambda w: RankExpression(func="rank", sort_keys=[SortKey(w.p.score, "DESC")], grouping=[w.p.dept]),
     "[6,rank,,[12,,,[1,dept,p]][6,sort_keys,,[6,sort_key_DESC,,[1,score,p]]]]"),
    ("top-per",
     lambda w: TopExpression(limit=3, kind="top", sort_keys=[w.p.score], grouping=[w.p.team]),
     "[6,top,3,[12,,,[1,team,p]][6,sort_keys,,[6,sort_key_DESC,,[1,score,p]]]]"),
    ("top-per-parameter",
     lambda w: TopExpression(limit=Parameter("k"), kind="top", sort_keys=[w.p.score],
                             grouping=[w.p.team]),
     "[6,top,Parameter(k),[12,,,[1,team,p]][6,sort_keys,,[6,sort_key_DESC,,[1,score,p]]]]"),
    ("raw-fields-never-carry-structure",
     lambda w: RankExpression(func='rank"]', sort_keys=[SortKey(w.p.score, 'DESC,"')]),
     "[6,rank%22%5D,,[12,,,][6,sort_keys,,[6,sort_key_DESC%2C%22,,[1,score,p]]]]"),
    ("top-ungrouped", lambda w: TopExpression(limit=3, kind="top", sort_keys=[w.p.score]),
     "[2,=,,[5,,1][5,,1]]"),
    ("cumsum", lambda w: CumsumExpression(arg=w.p.x, sort_keys=[w.p.t]),
     "[6,cumsum_asc,,[1,x,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,t,p]]]]"),
    ("cummax", lambda w: CumulativeExpression(func="max", arg=w.p.x, sort_keys=[w.p.t]),
     "[6,cummax_asc,,[1,x,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,t,p]]]]"),
    ("sum-over", lambda w: WindowAggExpression(func="sum", arg=w.p.x, grouping=[w.p.dept]),
     "[6,sum_over,,[1,x,p][12,,,[1,dept,p]]]"),
    ("count-over", lambda w: WindowAggExpression(func="count", arg=None), "[6,count_over,,[12,,,]]"),
    ("lag", lambda w: LagLeadExpression(func="lag", arg=w.p.v, sort_keys=[w.p.t], offset=1, default=None),
     "[6,lag,,[1,v,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,t,p]]][6,lag_offset,,[5,,1]]]"),
    ("lag-default",
     lambda w: LagLeadExpression(func="lag", arg=w.p.v, sort_keys=[w.p.t], offset=2, default=0),
     "[6,lag,,[1,v,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,t,p]]][6,lag_offset,,[5,,2]]"
     "[6,lag_default,,[5,,0]]]"),
    ("nth-value",
     lambda w: ValueWindowExpression(func="nth_value", arg=w.p.v, sort_keys=[w.p.t], index=2),
     "[6,nth_value,,[1,v,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,t,p]]][6,window_index,,[5,,2]]]"),
    ("first-value", lambda w: ValueWindowExpression(func="first_value", arg=w.p.v, index=None),
     "[6,first_value,,[1,v,p][12,,,][6,sort_keys,,]]"),
    # nested queries and their columns
    ("query-column",
     lambda w: Query(w.model, projections=[w.p.name, AliasedExpression(w.p.age, "years")],
                     alias="query_7")[1],
     "[1,col_1,query_7]"),
    ("union-column",
     lambda w: UnionQuery([Query(w.model, projections=[w.p.name])], "UNION ALL", "union all_7")[0],
     "[1,col_0,union%20all_7]"),
    # paths
    ("path-traversal", _traversal,
     "[0,t,Person[16,knows,1,[5,,3][5,,Person][5,,Person][5,,p][5,,q]]]"),
    ("path-traversal-optional", lambda w: _traversal(w, optional=True),
     "[0,t,Person[16,knows,1,[5,,3][5,,Person][5,,Person][5,,p][5,,q]][5,optional,true]]"),
    ("path-traversal-one-argument",
     lambda w: PathTraversal(w.Person, "t", PathPattern(RepeatPattern(w.p.employer, 2, 4))),
     "[0,t,Person[16,employer,2,[5,,4][5,,Person][5,,Company][5,,person][5,,company]]]"),
    ("path-traversal-hostile-aliases",
     lambda w: _traversal(w, alias='t"', start=w.Person.ref("a,b]"), end=w.Person.ref('"; x')),
     "[0,t%22,Person[16,knows,1,[5,,3][5,,Person][5,,Person][5,,a%2Cb%5D][5,,%22%3B%20x]]]"),
    ("path-accessor", lambda w: PathTraversalNodeAt(_traversal(w)), "[1,node_id,t]"),
    ("rpq", lambda w: _rpq_result(w, end=w.Person.ref("p_1"), start_values=[1, 2]),
     "[0,rpq_var_q0_tbl,rpq_var_q0_tbl[16,__marlo_rpq__," + RPQ_CHILDREN + "]"),
    ("rpq-concept-start",
     lambda w: _rpq_result(w, start_concept_name="Person", selector_name="SHORTEST_K", k=3,
                           restrictor="TRAIL", end=w.Person, start_values=None),
     "[0,rpq_var_q0_tbl,rpq_var_q0_tbl[16,__marlo_rpq__,"
     "%28%60follows%60%29%20.%20%28%28%60knows%60%29%2B%29,[5,,SHORTEST_K][5,,3][5,,TRAIL]"
     "[16,person,Person][16,,Person][5,,][16,follows,Person,[5,,follows]]"
     "[16,knows,Person,[5,,knows]]]]"),
    ("rpq-literal-starts",
     lambda w: _rpq_result(w, start_values=["", True, "a b"]),
     "[0,rpq_var_q0_tbl,rpq_var_q0_tbl[16,__marlo_rpq__,"
     "%28%60follows%60%29%20.%20%28%28%60knows%60%29%2B%29,[5,,ANY_SHORTEST][5,,0][5,,WALK]"
     "[16,,][16,,][5,,][5,,][5,,True][5,,a%20b][16,follows,Person,[5,,follows]]"
     "[16,knows,Person,[5,,knows]]]]"),
    # graph algorithms
    ("pagerank",
     lambda w: _graph_call(w, "pagerank", [w.n, PrimitiveReference(Integer, "s")], **PAGERANK_PARAMS),
     "[14,pagerank,n,[5,,s][16,pagerank,,[5,,node][5,,score]" + CITY_ROAD
     + "[5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200]"
     "[5,param_diagnostic_info,0]]]"),
    ("num-nodes", lambda w: _graph_call(w, "num_nodes", [PrimitiveReference(Integer, "c")]),
     "[14,num_nodes,c,[16,num_nodes,,[5,,count]" + CITY_ROAD + "]]"),
    ("degree-of-reference",
     lambda w: _graph_call(w, "degree", [w.n, PrimitiveReference(Integer, "d")], of=w.n, to=None),
     "[14,degree,n,[5,,d][16,degree,,[5,,node][5,,node_degree]" + CITY_ROAD + "[5,param_of,n]]]"),
    ("degree-of-concept-and-flags",
     lambda w: _graph_call(w, "degree", [w.n, PrimitiveReference(Integer, "d")], of=w.City,
                           use_cache=True, big=1e16),
     "[14,degree,n,[5,,d][16,degree,,[5,,node][5,,node_degree]" + CITY_ROAD
     + "[5,param_of,city][5,param_use_cache,1][5,param_big,1e%2B16]]]"),
]


def _optional(ref):
    ref.is_optional = True
    return ref


def _with(node, **fields):
    for key, value in fields.items():
        setattr(node, key, value)
    return node


@pytest.mark.parametrize("build, expected", [c[1:] for c in NODE_CASES], ids=[c[0] for c in NODE_CASES])
def test_node_records(build, expected):
    assert serialize_node(build(World())) == expected


def test_scalar_mark_follows_the_installed_set_and_is_restored():
    w = World()
    agg = _agg("sum", w.p.amount, filters=[w.p.amount > 0])
    plain = serialize_node(agg)
    with scalar_agg_scope({id(agg)}):
        assert ast_serializer._CURRENT_SCALAR_AGG_IDS == frozenset({id(agg)})
        marked = serialize_node(agg)
        # A grouped aggregate never takes the mark.
        grouped = serialize_node(_agg("sum", w.p.amount, per=[w.p.region]))
        # An equal copy is not the chosen node.
        copy = serialize_node(_agg("sum", w.p.amount, filters=[w.p.amount > 0]))
    assert marked == "[6,sum,,[1,amount,p][11,,,[2,%3E,,[1,amount,p][5,,0]]][5,marlo_scalar_agg,true]]"
    assert plain == copy == "[6,sum,,[1,amount,p][11,,,[2,%3E,,[1,amount,p][5,,0]]]]"
    assert grouped == "[6,sum,,[1,amount,p][12,,,[1,region,p]]]"
    assert ast_serializer._CURRENT_SCALAR_AGG_IDS == frozenset()


def test_extra_argument_that_is_not_a_reference_is_refused():
    w = World()
    agg = _with(_agg("count", w.p), _over=[w.p.age])
    with pytest.raises(ValueError) as info:
        serialize_node(agg)
    message = str(info.value)
    assert message.startswith("count(...) was called with more than one argument")
    assert "to FILTER which rows count(...) counts.\n\nIf the extra argument" in message
    assert message.endswith(
        '\n    problem.solve_for(X.picked, type="bin")\n'
        "    problem.satisfy(model.require(sum(X.picked).per(G) == K))\nSee GitHub issue #255."
    )


def test_derived_property_writes_its_bound_definition():
    w = World()
    full = w.Person.declare("full")
    full.definition = Expression(PropertyReference(w.Person, "name", w.Person.properties["name"]),
                                 "+", PropertyReference(w.Person, "email", w.Person.properties["email"]))
    text = serialize_node(w.q.full)
    # Named after the property, so a projection of it is a column called "full".
    assert text == "[7,full,,[2,%2B,,[1,name,q][1,email,q]]]"
    # The stored definition still sits on the concept.
    assert serialize_node(full.definition) == "[2,%2B,,[1,name,person][1,email,person]]"


def test_serializer_leaves_nodes_unchanged():
    w = World()
    node = NegatedExpression(PropertyReferenceCall(w.p.age, 3))
    inner = node.expr
    serialize_node(node)
    assert node.expr is inner and inner.target == 3 and node.strict_sql is False


def test_traversal_with_two_arguments_fails():
    w = World()
    t = PathTraversal(w.Person, "t", PathPattern(w.p, w.q))
    with pytest.raises(ValueError, match="one or three arguments"):
        serialize_node(t)


def test_rpq_start_filter_is_compiled_and_encoded():
    w = World()
    calls = []

    class StartQuery:
        def where(self, condition):
            calls.append(("where", condition))
            return self

        def to_sql(self):
            return "SELECT \"id\" FROM person WHERE (age > 3)"

    class ModelWithSelect:
        def select(self, key):
            calls.append(("select", key))
            return StartQuery()

    start_where = w.p.age > 3
    node = _rpq_result(w, start_concept_name="Person", start_where=start_where,
                       model=ModelWithSelect(), start_concept_obj=w.p, start_pk_prop="name")
    text = serialize_node(node)
    assert "[16,,Person][5,,SELECT%20%22id%22%20FROM%20person%20WHERE%20%28age%20%3E%203%29]" in text
    assert calls[1] == ("where", start_where)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"of": ""}, "degree(of=...) was given a str, which resolves to no query alias -- the graph "
                     "operator would receive an empty one."),
    ],
)
def test_graph_parameter_without_alias_is_refused(kwargs, message):
    w = World()
    with pytest.raises(ValueError) as info:
        serialize_node(_graph_call(w, "degree", [w.n, PrimitiveReference(Integer, "d")], **kwargs))
    assert str(info.value).startswith(message)
    assert str(info.value).endswith("(of=Node, or of=Node.ref()) and express any predicate on those "
                                    "nodes as an ordinary filter in the query. Selecting a node set "
                                    "with a relationship is not supported (GitHub issue #229).")


def test_graph_algorithm_without_schema_is_refused():
    w = World()
    with pytest.raises(ValueError, match="^no result-column schema registered for graph algorithm "
                                         "'diameter_range'$"):
        serialize_node(_graph_call(w, "diameter_range", [PrimitiveReference(Integer, "lo")]))


def test_graph_edge_end_outside_the_model_falls_back_to_the_node_concept():
    w = World()
    w.graph._edge_src_relationship = Relationship("from_x", target_concept_name="Nowhere")
    w.graph.weighted, w.graph.aggregator = True, "sum"
    w.graph._edge_weight_relationship = Relationship("w", _name="weight")
    text = serialize_node(_graph_call(w, "num_edges", [PrimitiveReference(Integer, "c")]))
    assert ("[5,src_concept,City][5,dst_concept,City][5,src_rel,from_x][5,dst_rel,to_city]"
            "[5,weight_rel,weight][5,directed,1][5,weighted,1][5,aggregator,sum]") in text


def test_nested_query_is_written_in_place():
    w = World()
    inner = Query(w.model, filters=[w.p.age > 30], projections=[w.p.name])
    text = serialize_node(Expression(w.q.name, "in", inner))
    assert text == ("[2,in,,[1,name,q][9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]]"
                    "[12,,,][13,,,[0,p,Person]][15,,,]]]")
