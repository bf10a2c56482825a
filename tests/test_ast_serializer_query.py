"""Whole queries to AST text: sections, options, unions, and the analyses behind them."""

from __future__ import annotations

import sys
import threading
import types as pytypes

import pytest

from ast_serializer_doubles import (
    Concept,
    ConceptReference,
    EntityCreation,
    GraphAlgorithmRelationship,
    PathPattern,
    PathTraversal,
    PathTraversalNodeAt,
    Property,
    Query,
    RepeatPattern,
    SortKey,
    TopExpression,
    Type,
    UnionQuery,
    World,
)
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler import ast_serializer
from tolvin_duckdb.compiler.ast_serializer_query import (
    _OrderedVarSet,
    _apply_presence_semantics,
    expressions_equal,
    serialize_query,
)
from tolvin_duckdb.expression import (
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    RelationshipCall,
)
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.types import Integer, PrimitiveReference

OLDER = "[11,,,[2,%3E,,[1,age,p][5,,30]]]"
PERSON_P = "[13,,,[0,p,Person]]"


def _agg(func, arg=None, filters=(), per=()):
    node = AggregateExpression(func, arg)
    node.where(*filters) if filters else None
    node.per(*per) if per else None
    return node


def _top(w, limit=3, kind="top", keys=None, grouping=()):
    return TopExpression(limit=limit, kind=kind, sort_keys=[w.p.score] if keys is None else keys,
                         grouping=list(grouping))


# (id, builder of the query from a World, expected text)
QUERY_CASES = [
    ("empty", lambda w: Query(w.model), "[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]"),
    ("filter-projection",
     lambda w: Query(w.model, [w.p.age > 30], [w.p.name]),
     "[9,,,[10,,,[1,name,p]]" + OLDER + "[12,,," + "]" + PERSON_P + "[15,,,]]"),
    ("top-options",
     lambda w: Query(w.model, [_top(w)], [w.p.name]),
     "[9,,,[10,,,[1,name,p]][11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,]"
     "[16,,,[5,limit,3][5,limit_kind,top][6,sort_key_DESC,,[1,score,p]]]]"),
    ("order-by-no-limit",
     lambda w: Query(w.model, [_top(w, limit=None, keys=[SortKey(w.p.score, "ASC")])], [w.p.name]),
     "[9,,,[10,,,[1,name,p]][11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,]"
     "[16,,,[5,limit_kind,top][6,sort_key_ASC,,[1,score,p]]]]"),
    ("bottom-keeps-key-direction",
     lambda w: Query(w.model, [_top(w, 2, "bottom", [SortKey(w.p.score, "DESC")])], [w.p.name]),
     "[9,,,[10,,,[1,name,p]][11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,]"
     "[16,,,[5,limit,2][5,limit_kind,bottom][6,sort_key_DESC,,[1,score,p]]]]"),
    ("top-parameter-limit",
     lambda w: Query(w.model, [_top(w, Parameter("k"))], [w.p.name]),
     "[9,,,[10,,,[1,name,p]][11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,]"
     "[16,,,[5,limit,'__MARLO_PARAM_k__'][5,limit_kind,top][6,sort_key_DESC,,[1,score,p]]]]"),
    ("grouped-top-has-no-options",
     lambda w: Query(w.model, [_top(w, grouping=[w.p.team])], [w.p.name]),
     "[9,,,[10,,,[1,name,p]][11,,,[6,top,3,[12,,,[1,team,p]][6,sort_keys,,"
     "[6,sort_key_DESC,,[1,score,p]]]]][12,,,][13,,,[0,p,Person]][15,,,]]"),
    ("graph-ctes",
     lambda w: Query(w.model, [], [w.p.name], _graph_ctes={"u1": "SELECT 1"}),
     "[9,,,[10,,,[1,name,p]][11,,,][12,,,]" + PERSON_P + "[15,,,[5,u1,SELECT%201]]]"),
    ("rollup",
     lambda w: Query(w.model, [], [w.p.region, w.p.year, _agg("sum", w.p.amount)],
                     grouping=[w.p.region, w.p.year], _is_rollup=True),
     "[9,,,[10,,,[1,region,p][1,year,p][6,sum,,[1,amount,p]]][11,,,]"
     "[12,rollup,,[1,region,p][1,year,p]]" + PERSON_P + "[15,,,]]"),
    ("presence-rewritten-filters",
     lambda w: Query(w.model, [w.p.email, w.p.active, w.p], [w.p.name]),
     "[9,,,[10,,,[1,name,p]][11,,,[8,IS NOT NULL,,[1,email,p]][1,active,p]"
     "[8,IS NOT NULL,,[0,p,Person]]][12,,,]" + PERSON_P + "[15,,,]]"),
    ("entity-creation-filter",
     lambda w: Query(w.model, [EntityCreation(w.Order, {"id": "o1"})], []),
     "[9,,,[10,,,][11,,,[2,%3D%3D,,[1,id,Order][5,,%27o1%27]]][12,,,][13,,,[0,Order,Order]]"
     "[15,,,]]"),
    ("entity-creation-filter-without-key",
     lambda w: Query(w.model, [EntityCreation(w.Order, {"total": 5})], []),
     "[9,,,[10,,,][11,,,[2,%3D%3D,,[1,id,Order]]][12,,,][13,,,[0,Order,Order]][15,,,]]"),
    ("union",
     lambda w: UnionQuery([Query(w.model, [w.p.age > 30], [w.p.name]),
                           Query(w.model, [w.p.age < 10], [w.p.name])]),
     "[17,,UNION,[9,,,[10,,,[1,name,p]]" + OLDER + "[12,,,]" + PERSON_P + "[15,,,]]"
     "[9,,,[10,,,[1,name,p]][11,,,[2,%3C,,[1,age,p][5,,10]]][12,,,]" + PERSON_P + "[15,,,]]]"),
    ("union-all-with-projections",
     lambda w: _union_with_projection(w),
     "[17,,UNION%20ALL,[10,,,[1,col_0,union%20all_1]][9,,,[10,,,[1,name,p]][11,,,][12,,,]"
     + PERSON_P + "[15,,,]]]"),
    ("literal-only", lambda w: Query(w.model, [], [1]), "[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,]]"),
    ("scalar-mark-beside-grouped",
     lambda w: Query(w.model, [], [_agg("count", w.q, per=[w.p]), _agg("count", w.Order.ref("o"))],
                     _allow_cross_join=True),
     "[9,,,[10,,,[6,count,,[0,q,Person][12,,,[0,p,Person]]][6,count,,[0,o,Order]"
     "[5,marlo_scalar_agg,true]]][11,,,][12,,,[0,p,Person]][13,,,[0,q,Person][0,p,Person]"
     "[0,o,Order]][15,,,]]"),
    ("count-of-grouping-key-not-marked",
     lambda w: Query(w.model, [], [_agg("count", w.q, per=[w.p]), _agg("count", w.p)]),
     "[9,,,[10,,,[6,count,,[0,q,Person][12,,,[0,p,Person]]][6,count,,[0,p,Person]]][11,,,]"
     "[12,,,[0,p,Person]][13,,,[0,q,Person][0,p,Person]][15,,,]]"),
]


def _union_with_projection(w):
    union = UnionQuery([Query(w.model, [], [w.p.name])], "UNION ALL", "union all_1")
    union.projections = [union[0]]
    return union


@pytest.mark.parametrize("build, expected", [c[1:] for c in QUERY_CASES],
                         ids=[c[0] for c in QUERY_CASES])
def test_query_records(build, expected):
    assert serialize_query(build(World())) == expected


def _concepts_record(text):
    start = text.index("[13,,,")
    return text[start:text.index("[15,,,")]


def test_concept_variables_follow_filters_then_projections():
    w = World()
    a, c = w.Person.ref("a"), w.Order.ref("c")
    text = serialize_query(Query(w.model, [a.age > 1], [c], _allow_cross_join=True))
    assert _concepts_record(text) == "[13,,,[0,a,Person][0,c,Order]]"


def test_lookup_fields_become_filters_and_move_their_variable_forward():
    w = World()
    a, c, r = w.Person.ref("a"), w.Order.ref("c"), w.Person.ref("r")
    r.lookup_fields = {"name": "Ann", "nickname": "A"}
    query = Query(w.model, [a.age > 1], [c, r], _allow_cross_join=True)
    text = serialize_query(query)
    assert ("[11,,,[2,%3E,,[1,age,a][5,,1]][2,%3D,,[1,name,r][5,,%27Ann%27]]"
            "[2,%3D,,[1,nickname,r][5,,%27A%27]]]") in text
    assert _concepts_record(text) == "[13,,,[0,a,Person][0,r,Person][0,c,Order]]"
    assert len(query.filters) == 1


def test_path_end_points_become_variables():
    w = World()
    u, b = w.Person.ref("u"), w.Person.ref("b")
    stub = Concept(w.model, "path_var_q0_tbl")
    t = PathTraversal(stub, "path_var_q0_tbl", PathPattern(u, RepeatPattern(w.knows, 1, 4), b))
    text = serialize_query(Query(w.model, [], [PathTraversalNodeAt(t), t]))
    assert _concepts_record(text) == (
        "[13,,,[0,path_var_q0_tbl,path_var_q0_tbl[16,knows,1,[5,,4][5,,Person][5,,Person]"
        "[5,,u][5,,b]]][0,u,Person][0,b,Person]]"
    )


def test_query_and_scalar_set_unchanged_after_success_and_failure():
    w = World()
    agg = _agg("count", w.q)
    query = Query(w.model, [w.p.email], [_agg("sum", w.p.amount, per=[w.p]), agg])
    filters, projections = list(query.filters), list(query.projections)
    serialize_query(query)
    bad = Query(w.model, [], [w.p, w.Order.ref("o")])
    with pytest.raises(ValueError):
        serialize_query(bad)
    assert query.filters == filters and all(x is y for x, y in zip(query.projections, projections))
    assert ast_serializer._CURRENT_SCALAR_AGG_IDS == frozenset()


def test_scalar_set_restored_when_writing_fails():
    w = World()
    broken = _agg("count", w.p)
    broken._over = [w.p.age]  # refused while the records are written
    query = Query(w.model, [], [_agg("count", w.q, per=[w.p]), broken])
    with pytest.raises(ValueError, match="more than one argument"):
        serialize_query(query)
    assert ast_serializer._CURRENT_SCALAR_AGG_IDS == frozenset()


def test_nested_query_sees_its_own_scalar_set():
    w = World()
    inner_marked = _agg("count", w.Order.ref("o"))
    inner = Query(w.model, [], [_agg("count", w.q, per=[w.p]), inner_marked], _allow_cross_join=True)
    outer_plain = _agg("count", w.Company.ref("c"))
    outer = Query(w.model, [Expression(w.p.name, "in", inner)], [outer_plain], _allow_cross_join=True)
    text = serialize_query(outer)
    assert text.count("[5,marlo_scalar_agg,true]") == 1
    assert "[6,count,,[0,o,Order][5,marlo_scalar_agg,true]]" in text
    assert "[6,count,,[0,c,Company]]" in text


def test_leaked_grouping_stays_out_of_the_query_grouping():
    w = World()
    o = w.Order.ref("o")
    private = _agg("sum", o.total, filters=[o.total > 0], per=[w.p])
    other = _agg("count", w.q)
    text = serialize_query(Query(w.model, [], [private, other]))
    assert "[12,,,][13,,," in text  # the query itself is not grouped by p
    # The projected aggregate's own grouping still makes its neighbour scalar.
    assert "[6,count,,[0,q,Person][5,marlo_scalar_agg,true]]" in text


def test_filter_only_groupings_do_not_mark_projected_aggregates():
    w = World()
    projected = _agg("count", w.q)
    threshold = Expression(_agg("count", w.Order.ref("o"), per=[w.p]), ">", 2)
    text = serialize_query(Query(w.model, [threshold], [projected], _allow_cross_join=True))
    assert "[10,,,[6,count,,[0,q,Person]]]" in text
    assert "[12,,,[0,p,Person]]" in text


@pytest.mark.parametrize(
    "message_names, build",
    [
        ("Person, Order", lambda w: Query(w.model, [], [w.p, w.Order.ref("o")])),
        ("Person, Order, Company",
         lambda w: Query(w.model, [RelationshipCall(w.knows, (w.p, w.q))],
                         [w.p, w.q, w.Order.ref("o"), w.Company.ref("c")])),
        ("Person, Order",
         lambda w: Query(w.model, [0], [w.p, w.Order.ref("o")])),
    ],
)
def test_unrelated_concepts_are_refused(message_names, build):
    with pytest.raises(ValueError) as info:
        serialize_query(build(World()))
    assert str(info.value) == (
        "marlo: " + message_names + " are all referenced in this query, but nothing relates them "
        "-- compiling this as-is would silently produce a Cartesian product (a comma-joined FROM "
        "with no connecting predicate). Add a where(...) condition relating them, e.g. "
        "where(ConceptA.some_fk == ConceptB)."
    )


def _decision_values(variable, index):
    class ProblemVariableValuesExpression(Expression):
        def __init__(self, left, right, sol_index):
            super().__init__(left, "marlo_values", right)
            self.sol_index = sol_index

    return ProblemVariableValuesExpression(variable, PrimitiveReference(Integer, "val"), index)


def _graph_filter(w, **kwargs):
    rel = GraphAlgorithmRelationship(w.graph, "degree", kwargs)
    return RelationshipCall(rel, (w.n, PrimitiveReference(Integer, "d")))


@pytest.mark.parametrize(
    "build",
    [
        lambda w: Query(w.model, [], [w.p, w.Order.ref("o")], _allow_cross_join=True),
        lambda w: Query(w.model, [False], [w.p, w.Order.ref("o")]),
        lambda w: Query(w.model, [w.Order.ref("o")], [w.p.name]),  # presence only
        lambda w: Query(w.model, [], [w.p.name, _agg("count", w.Order.ref("o"))]),  # scalar side
        lambda w: Query(w.model, [], [w.p, _employer_of(w)]),  # chained traversal
        lambda w: Query(w.model, [RelationshipCall(w.knows, (w.p, w.q))], [w.p.name, w.q.name]),
        lambda w: _graph_kwarg_query(w),
        lambda w: _decision_query(w, shared_index=True),
        lambda w: _casts_of_one_traversal(w),
    ],
    ids=["cross-join", "false-filter", "presence-only", "scalar-aggregate", "relationship-path",
         "related", "graph-kwarg", "shared-solution-index", "traversal-casts"],
)
def test_related_or_exempt_concepts_pass(build):
    serialize_query(build(World()))


def test_decision_variables_at_distinct_indexes_are_not_related():
    with pytest.raises(ValueError, match="are all referenced in this query"):
        serialize_query(_decision_query(World(), shared_index=False))


class PathNodeConceptReference(ConceptReference):
    def __init__(self, concept, alias, traversal):
        super().__init__(concept, alias)
        self.traversal = traversal


def _casts_of_one_traversal(w):
    # The traversal itself is in no filter or projection: it relates the casts as a bridge.
    t = PathTraversal(w.Person, "t", PathPattern(w.p, RepeatPattern(w.knows, 1, 2), w.q))
    person_node = PathNodeConceptReference(w.Person, "pn", t)
    order_node = PathNodeConceptReference(w.Order, "on", t)
    return Query(w.model, [person_node.age > 1, order_node.total > 2], [])


def _graph_kwarg_query(w):
    m = w.City.ref("m")
    return Query(w.model, [_graph_filter(w, of=m)], [w.n, m])


def _employer_of(w):
    e = w.Company.ref("e")
    e.relationship_path = PropertyReference(w.p, "employer", w.Person.properties["employer"])
    return e


def _decision_query(w, shared_index):
    x, y = Concept(w.model, "X"), Concept(w.model, "Y")
    i = PrimitiveReference(Integer, "i")
    j = i if shared_index else PrimitiveReference(Integer, "j")
    return Query(w.model, [_decision_values(x, i), _decision_values(y, j)], [])


def test_rollup_with_own_per_is_refused():
    w = World()
    query = Query(w.model, [], [w.p.region, _agg("sum", w.p.amount, per=[w.p.dept])],
                  grouping=[w.p.region], _is_rollup=True)
    with pytest.raises(ValueError, match=r"^marlo: rollup\(\.\.\.\) cannot be combined"):
        serialize_query(query)


def test_bare_count_without_concept_is_refused_but_passes_beside_a_filter():
    w = World()
    with pytest.raises(ValueError, match="^marlo: this query references no concept anywhere"):
        serialize_query(Query(w.model, [], [_agg("count")]))
    assert serialize_query(Query(w.model, [w.p.age > 30], [_agg("count")])).startswith(
        "[9,,,[10,,,[6,count,,]]"
    )


def test_own_grouping_is_replaced_by_aggregate_groupings():
    w = World()
    query = Query(w.model, [], [w.p.region, _agg("sum", w.p.amount, per=[w.p.dept])],
                  grouping=[w.p.region])
    assert "[12,,,[1,dept,p]]" + PERSON_P in serialize_query(query)
    assert len(query.grouping) == 1


def test_optimizer_passes_are_called_when_installed(monkeypatch):
    calls = []

    def partition(filters, projections, model):
        calls.append("partition")
        return filters + [Expression(1, "==", 2)], True

    def inverse(filters, projections):
        calls.append("inverse")
        return filters, projections

    for name, attr, func in [("partition", "optimize_semantic_partitioning", partition),
                             ("inverse", "optimize_inverse_relationships", inverse)]:
        module = pytypes.ModuleType("tolvin_duckdb.optimizer." + name)
        setattr(module, attr, func)
        monkeypatch.setitem(sys.modules, module.__name__, module)
    w = World()
    text = serialize_query(Query(w.model, [w.p.age > 30], [w.p.name]))
    assert calls == ["partition", "inverse"]
    assert OLDER[:-1] + "[2,%3D%3D,,[5,,1][5,,2]]]" in text


def test_parallel_serialisations_keep_their_own_scalar_sets():
    w = World()
    grouped = Query(w.model, [], [_agg("count", w.q, per=[w.p]), _agg("count", w.Order.ref("o"))],
                    _allow_cross_join=True)
    plain = Query(w.model, [], [_agg("count", w.p), _agg("sum", w.p.amount)])
    expected = {id(grouped): serialize_query(grouped), id(plain): serialize_query(plain)}
    barrier = threading.Barrier(4)
    mismatches = []

    def run(query):
        barrier.wait()
        for _ in range(300):
            if serialize_query(query) != expected[id(query)]:
                mismatches.append(query)

    threads = [threading.Thread(target=run, args=(q,)) for q in (grouped, plain, grouped, plain)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not mismatches


# -- building blocks -------------------------------------------------------------------


def test_ordered_var_set_keys():
    w = World()
    a, b = w.p, w.Person.ref("p")  # one alias, two objects
    first, second = PrimitiveReference(Integer, "v"), PrimitiveReference(Integer, "v")
    found = _OrderedVarSet()
    assert not found and len(found) == 0
    found.update([a, b, a, first, second])
    assert list(found) == [a, b, first] and second in found and len(found) == 3


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda w: (None, None), True),
        (lambda w: (None, w.p), False),
        (lambda w: (1, True), False),
        (lambda w: (1, 1.0), False),
        (lambda w: ([1, 2], (1, 2)), False),
        (lambda w: (w.p, w.Person.ref("p")), True),
        (lambda w: (w.p.age, w.Person.ref("p").age), True),
        (lambda w: (w.p.age, w.q.age), False),
        (lambda w: (_agg("count", w.p.age, per=[w.p]), _agg("sum", w.p.age, per=[w.p])), True),
        (lambda w: (w.p.age > 3, w.p.age < 3), True),
        (lambda w: (w.p.age > 3, w.p.age > 4), False),
        (lambda w: (_agg("count", w.p), _agg("count", w.p, filters=[w.p.age > 1])), False),
    ],
)
def test_expressions_equal(make, expected):
    assert expressions_equal(*make(World())) is expected


def test_presence_semantics():
    w = World()
    w.Person.declare("flag", target_type="BOOLEAN")
    w.Person.declare("untyped")
    comparison = w.p.age > 1
    assert isinstance(_apply_presence_semantics(w.Person), PresenceExpression)
    assert isinstance(_apply_presence_semantics(w.p.age), PresenceExpression)
    assert isinstance(_apply_presence_semantics(w.p.untyped), PresenceExpression)
    assert isinstance(_apply_presence_semantics(PropertyReference(w.p, "x", None)), PresenceExpression)
    for kept in (w.p.active, w.p.flag, comparison, False, None):
        assert _apply_presence_semantics(kept) is kept
    either = _apply_presence_semantics(w.p.email | w.p.age)
    assert either.op == "|" and isinstance(either.left, PresenceExpression)
    both = comparison & w.p.email
    rewritten = _apply_presence_semantics(both)
    assert rewritten is not both and rewritten.left is comparison
    assert isinstance(rewritten.right, PresenceExpression) and both.right.name == "email"
    negated = _apply_presence_semantics(NegatedExpression(w.p.email, strict_sql=True))
    assert negated.strict_sql is True and isinstance(negated.expr, PresenceExpression)


# Rule and problem texts are put together by their own writers from node and query records;
# these cases check that the records written here fit those envelopes exactly.
def _rule_envelope(w):
    head = RelationshipCall(_relationship("friend"), (w.p, w.q))
    body = Query(w.model, [RelationshipCall(w.knows, (w.p, w.q))], [], _allow_cross_join=True)
    return "[22,rule_140001,," + ast_serializer.serialize_node(head) + serialize_query(body) + "]"


def _relationship(name):
    from ast_serializer_doubles import Relationship

    return Relationship(name)


def _aggregated_head(w):
    from tolvin_duckdb.expression import PropertyReferenceCall

    x, y, e = w.Person.ref("x"), w.Person.ref("y"), w.Person.ref("e")
    w.Person.declare("dist")
    w.Person.declare("w")
    return ast_serializer.serialize_node(
        PropertyReferenceCall(x.dist, AggregateExpression("min", y.dist + e.w))
    )


def _semiring(name, add, mult, zero, p_stable, absorptive):
    esc = ast_serializer.escape
    return (f"[24,{esc(name)},{esc(add)},[6,{esc(mult)},weight][5,zero_literal,{esc(zero)}]"
            f"[5,p_stable,{esc(p_stable)}][5,absorptive,{absorptive}]]")


def _problem(w):
    item = Concept(w.model, "Item")
    item.declare("qty", target_type=Type("Float"))
    qty = PropertyReference(item, "qty", item.properties["qty"])
    total = AggregateExpression("sum", qty)
    node, esc = ast_serializer.serialize_node, ast_serializer.escape
    variable = f"[6,{esc('Variable_1')},cont,[5,,NULL][5,,NULL][0,{esc('Item')},Concept][1,qty,Item]]"
    constraint = f"[6,{esc('Constraint_1')},,{node(Expression(total, '<=', 10))}[12,,,]]"
    objective = f"[6,maximize,,{node(total)}]"
    return f"[18,,,[19,,,{variable}][20,,,{constraint}][21,,,{objective}][12,,,{node(item)}]]"


ENVELOPE_CASES = [
    ("rule", _rule_envelope,
     "[22,rule_140001,,[14,friend,p,[5,,q]][9,,,[10,,,][11,,,[14,knows,p,[5,,q]]][12,,,]"
     "[13,,,[0,p,Person][0,q,Person]][15,,,]]]"),
    ("aggregated-head", _aggregated_head, "[2,%3D,,[1,dist,x][6,min,,[2,%2B,,[1,dist,y][1,w,e]]]]"),
    ("semiring-tropical",
     lambda w: _semiring("tropical", "MIN", "+", "'Infinity'::DOUBLE", 1, 0),
     "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1]"
     "[5,absorptive,0]]"),
    ("semiring-counting", lambda w: _semiring("counting", "SUM", "*", 0, None, 0),
     "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]"),
    ("problem", _problem,
     "[18,,,[19,,,[6,Variable_1,cont,[5,,NULL][5,,NULL][0,Item,Concept][1,qty,Item]]]"
     "[20,,,[6,Constraint_1,,[2,%3C%3D,,[6,sum,,[1,qty,item]][5,,10]][12,,,]]]"
     "[21,,,[6,maximize,,[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]]]"),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in ENVELOPE_CASES],
                         ids=[c[0] for c in ENVELOPE_CASES])
def test_records_fit_rule_and_problem_envelopes(build, expected):
    assert build(World()) == expected
