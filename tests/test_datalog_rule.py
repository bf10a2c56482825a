"""Rules recorded from where(...).define(...) on a real model: heads, dependencies, refusals."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler.datalog_rule import DatalogRule
from tolvin_duckdb.expression import ExistsExpression, FunctionCallExpression, NegatedExpression
from tolvin_duckdb.types import Float, Integer, String


class RankExpression:
    """Stand-in ranking node: the walker recognises ranking nodes by class name."""

    def __init__(self, sort_keys, grouping=()):
        self.sort_keys = list(sort_keys)
        self.grouping = list(grouping)


class TopExpression:
    def __init__(self, limit, sort_keys, grouping=()):
        self.limit = limit
        self.sort_keys = list(sort_keys)
        self.grouping = list(grouping)
        self.kind = "top"


class SortKey:
    def __init__(self, expr, direction="ASC"):
        self.expr = expr
        self.direction = direction


class G:
    """A small graph model: nodes with a distance, a weight and a label; a knows link."""

    def __init__(self):
        self.model = tolvin_duckdb.Model()
        m = self.model
        self.Node = m.Concept("Node", identify_by={"nid": Integer})
        self.Node.dist = m.Property(f"{self.Node} has {Float:dist}")
        self.Node.w = m.Property(f"{self.Node} has {Float:w}")
        self.Node.label = m.Property(f"{self.Node} has {String:label}")
        self.Knows = m.Relationship(f"{self.Node} knows {self.Node}")
        self.Node.rated = m.Relationship(f"{self.Node} rates {self.Node} at {Float:score}")
        self.x, self.y, self.f = self.Node.ref(), self.Node.ref(), self.Node.ref()

    def rel(self, name):
        return self.Node.properties[name]


def _min(arg):
    return AggregateExpression("MIN", arg)


def _not_exists(subject):
    return ExistsExpression(AggregateExpression("COUNT", subject), negate=True)


def _exists(subject):
    return ExistsExpression(AggregateExpression("COUNT", subject))


@pytest.fixture
def g():
    return G()


def _named(pairs):
    return {(relation.name, kind) for relation, kind in pairs}


def _define(g, filters, *heads):
    before = len(g.model.datalog_rules)
    g.model.where(*filters).define(*heads)
    assert len(g.model.datalog_rules) == before + 1
    return g.model.datalog_rules[-1]


# Each case: (filters, head) built from the graph -> head relations, aggregate, operator, body pairs.
HEAD_CASES = [
    (
        "shortest path: min(y.dist + y.w)",
        lambda g: ([g.Knows(g.y, g.x)], g.x.dist(_min(g.y.dist + g.y.w))),
        {"dist"}, "MIN", "+",
        {("knows", "normal"), ("dist", "aggregate"), ("w", "aggregate")},
    ),
    (
        "sum over a bare property",
        lambda g: ([g.Knows(g.y, g.x)], g.x.w(AggregateExpression("SUM", g.y.w))),
        {"w"}, "SUM", None,
        {("knows", "normal"), ("w", "aggregate")},
    ),
    (
        "lower-case aggregate name",
        lambda g: ([g.Knows(g.y, g.x)], g.x.dist(AggregateExpression("max", g.y.dist * g.y.w))),
        {"dist"}, "MAX", "*",
        {("knows", "normal"), ("dist", "aggregate"), ("w", "aggregate")},
    ),
    (
        "arithmetic head value, no aggregate",
        lambda g: ([g.x.w > 0], g.x.dist(g.x.w + 1)),
        {"dist"}, None, None,
        {("w", "normal")},
    ),
    (
        "function call inside the aggregate is no operator",
        lambda g: (
            [g.Knows(g.y, g.x)],
            g.x.dist(AggregateExpression("MAX", FunctionCallExpression("least", [g.y.dist, g.y.w]))),
        ),
        {"dist"}, "MAX", None,
        {("knows", "normal")},
    ),
    (
        "relationship call as head defines its relation",
        lambda g: ([g.x.w > 1, g.y], g.Knows(g.x, g.y)),
        {"knows"}, None, None,
        {("w", "normal")},
    ),
    (
        "valued link head defines its relation and its value reads",
        lambda g: ([g.Knows(g.x, g.y)], g.x.rated(g.y, g.y.w * 2)),
        {"rated"}, None, None,
        {("knows", "normal"), ("w", "normal")},
    ),
    (
        "property call on a relationship defines it",
        lambda g: ([g.y.w > 1, g.x], g.x.knows(g.y)),
        {"knows"}, None, None,
        {("w", "normal")},
    ),
]


@pytest.mark.parametrize(
    "build, heads, aggregate, op, body", [c[1:] for c in HEAD_CASES], ids=[c[0] for c in HEAD_CASES]
)
def test_heads_aggregates_and_dependencies(g, build, heads, aggregate, op, body):
    filters, head = build(g)
    rule = _define(g, filters, head)
    assert {relation.name for relation in rule.head_properties} == heads
    assert (rule.head_aggregate, rule.propagation_op) == (aggregate, op)
    assert _named(rule.body_properties) == body


def test_rule_fields_and_identity(g):
    filters = [g.Knows(g.y, g.x)]
    query = g.model.where(*filters)
    head = g.x.dist(_min(g.y.dist + g.y.w))
    query.define(head)
    rule = g.model.datalog_rules[-1]
    assert list(vars(rule)) == [
        "consequences", "query", "body_properties", "head_properties",
        "head_aggregate", "propagation_op", "_reads",
    ]
    # The body is the caller's query itself, and relations are held as the declared objects.
    assert rule.query is query
    assert rule.consequences == (head,)
    assert next(iter(rule.head_properties)) is g.rel("dist")
    assert (g.Knows, "normal") in rule.body_properties
    assert g.model.datalog_dirty is True


# Each case: one body filter -> the body pairs it records.
FILTER_CASES = [
    (
        "not_exists: subject's link negated, correlated property normal",
        lambda g: _not_exists(g.f).where(g.Knows(g.f, g.y), g.y.w > 3),
        {("knows", "negated"), ("w", "normal")},
    ),
    (
        "exists: both normal",
        lambda g: _exists(g.f).where(g.Knows(g.f, g.y), g.y.w > 3),
        {("knows", "normal"), ("w", "normal")},
    ),
    (
        "negated exists: both negated",
        lambda g: NegatedExpression(_exists(g.f).where(g.Knows(g.f, g.y), g.y.w > 3)),
        {("knows", "negated"), ("w", "negated")},
    ),
    (
        "not_exists: a link owned by another variable is no subject's",
        lambda g: _not_exists(g.f).where(g.Knows(g.y, g.f)),
        {("knows", "normal")},
    ),
    (
        "not_exists over a property: the subject is negated, filters match variables only",
        lambda g: _not_exists(g.f.w).where(g.f.label == "a"),
        {("w", "negated"), ("label", "normal")},
    ),
    (
        "count with a filter is aggregate",
        lambda g: AggregateExpression("COUNT", g.y).where(g.y.w > 0) > 2,
        {("w", "aggregate")},
    ),
    (
        "aggregate under a negation stays aggregate",
        lambda g: NegatedExpression(AggregateExpression("SUM", g.y.w) > 2),
        {("w", "aggregate")},
    ),
    (
        "function call arguments are not entered",
        lambda g: FunctionCallExpression("abs", [g.x.w]) > 1,
        set(),
    ),
    (
        "a nested query is not entered",
        lambda g: g.x.w == g.model.where(g.y.dist > 0),
        {("w", "normal")},
    ),
    (
        "ranking node: sort keys and grouping are aggregate",
        lambda g: _wrap(RankExpression([SortKey(g.y.dist), g.y.w], [g.y.label])),
        {("dist", "aggregate"), ("w", "aggregate"), ("label", "aggregate")},
    ),
    (
        "top node: limit is not walked",
        lambda g: _wrap(TopExpression(g.x.w, [SortKey(g.y.dist)])),
        {("dist", "aggregate")},
    ),
]


def _wrap(node):
    # Ranking nodes of the library are not expression nodes; put one in a comparison.
    from tolvin_duckdb.expression import Expression

    return Expression(node, "<=", 3)


@pytest.mark.parametrize(
    "build, body", [c[1:] for c in FILTER_CASES], ids=[c[0] for c in FILTER_CASES]
)
def test_dependency_kinds_of_body_filters(g, build, body):
    # The bare variable binds the head's entity where the filter reads only others; it reads no relation.
    rule = _define(g, [build(g), g.x], g.x.dist(1))
    assert _named(rule.body_properties) == body


def test_one_relation_read_two_ways_keeps_both_kinds(g):
    rule = _define(g, [NegatedExpression(g.x.w == 1), g.x.w > 0], g.x.dist(1))
    assert rule.body_properties == {(g.rel("w"), "negated"), (g.rel("w"), "normal")}


def test_recursive_rule_reads_its_head_as_aggregate(g):
    rule = _define(g, [g.Knows(g.y, g.x)], g.x.dist(_min(g.y.dist + 1)))
    dist = g.rel("dist")
    assert dist in rule.head_properties
    assert (dist, "aggregate") in rule.body_properties


def test_entity_creation_with_its_facts_is_one_consequence(g):
    e = g.Node.new(nid=g.y.nid)
    rule = _define(g, [g.y.w > 0], e, e.dist(g.y.w * 2))
    assert rule.head_properties == {g.rel("nid"), g.rel("dist")}
    assert _named(rule.body_properties) == {("w", "normal"), ("nid", "normal")}


REFUSALS = [
    ("two property calls", lambda g: ([g.x.w > 0], [g.x.dist(1), g.x.label("a")]), ValueError),
    (
        "entity creation beside a relationship call",
        lambda g: ([g.x.w > 0, g.y], [g.Node.new(nid=1), g.Knows(g.x, g.y)]),
        ValueError,
    ),
    (
        "fact of an entity creation that is not itself a consequence",
        lambda g: ([g.x.w > 0], [g.Node.new(nid=1).dist(2), g.x.dist(1)]),
        ValueError,
    ),
    (
        "union among the filters, even with two consequences",
        lambda g: (
            [g.model.union(g.model.where(g.x.w > 1), g.model.where(g.x.w < 0))],
            [g.x.dist(1), g.x.label("a")],
        ),
        NotImplementedError,
    ),
]


@pytest.mark.parametrize("build, error", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refused_rules_leave_the_model_untouched(g, build, error):
    filters, heads = build(g)
    g.model.datalog_dirty = False
    with pytest.raises(error) as info:
        g.model.where(*filters).define(*heads)
    if error is ValueError:
        assert str(info.value).startswith("a single .where(...).define(...) call with 2+ independent")
    else:
        assert str(info.value).startswith("union()/intersect()/except_() as a .where() filter")
    assert list(g.model.datalog_rules) == []
    assert g.model.datalog_dirty is False


def test_refusal_resets_no_traversal_cache(g):
    first = g.x.knows(g.y)
    assert g.x._traversed_targets["knows"] is not None
    with pytest.raises(ValueError):
        g.model.where(g.y.w > 0).define(first, g.x.dist(1))
    assert g.x._traversed_targets["knows"] is not None


def test_no_consequences_is_accepted():
    model = tolvin_duckdb.Model()
    Item = model.Concept("Item", identify_by={"code": String})
    Item.qty = model.Property(f"{Item} has {Integer:qty}")
    query = model.where(Item.qty > 0)
    rule = DatalogRule((), query)
    assert rule.head_properties == set()
    assert _named(rule.body_properties) == {("qty", "normal")}


def test_head_call_clears_the_cached_traversal_target(g):
    call = g.x.knows(g.y)
    assert g.x._traversed_targets["knows"] is not None
    _define(g, [g.y.w > 0, g.x], call)
    assert g.x._traversed_targets == {"knows": None}
    assert call.prop_ref.__dict__["active_target"] is None


def test_dependencies_are_a_snapshot_of_construction(g):
    rule = _define(g, [g.x.w > 0], g.x.dist(1))
    before = set(rule.body_properties)
    rule.query.filters.append(g.x.label == "magic")
    assert rule.body_properties == before
