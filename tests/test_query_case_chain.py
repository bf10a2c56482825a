"""The `|` case-when chain between queries, and the GROUP BY window-form hint."""
from __future__ import annotations

import pytest

from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import Expression, FunctionCallExpression
from tolvin_duckdb.query import (
    Query,
    _augment_group_by_error,
    _collect_aggregates,
    _OrderedVarSetLike,
    _window_form_hint,
)
from tolvin_duckdb.query_postprocess import _CaseChain, _case_chain_arm_value
from tolvin_duckdb.types import Integer

MIXING = "a `|` chain can't mix an aggregate arm"
ARITY = "`|` case-when arms must select() exactly one value"


class M:
    ref_counter = 0


@pytest.fixture
def vars_():
    return Integer.ref("age"), Integer.ref("score"), Integer.ref("grp")


def arm_query(condition, value):
    return Query(M(), [condition]).select(value)


def carrier_parts(arm):
    assert type(arm) is AggregateExpression and arm.func == "" and arm._per == []
    return arm.arg, arm._filters


def test_query_arm_then_literal_fallback(vars_):
    age, score, _ = vars_
    condition = age > 30
    chain = arm_query(condition, score) | 0
    assert isinstance(chain, _CaseChain)
    first, fallback = chain.arms
    assert carrier_parts(first) == (score, [condition])
    assert fallback == 0


def test_left_operand_comes_first_for_host_values(vars_):
    age, score, _ = vars_
    chain = 0 | arm_query(age > 30, score)
    assert chain.arms[0] == 0 and carrier_parts(chain.arms[1])[0] is score
    chain = 0 | (arm_query(age > 1, score) | arm_query(age > 2, age))
    assert chain.arms[0] == 0 and len(chain.arms) == 3


def test_chains_flatten_left_to_right_but_not_a_right_nested_chain(vars_):
    age, score, _ = vars_
    q1, q2, q3 = (arm_query(age > n, score) for n in (1, 2, 3))
    left = q1 | q2 | q3 | 0
    assert len(left.arms) == 4 and left.arms[3] == 0
    assert [carrier_parts(a)[1][0] for a in left.arms[:3]] == [q.filters[0] for q in (q1, q2, q3)]

    right = q1 | (q2 | q3)
    assert len(right.arms) == 2 and isinstance(right.arms[1], _CaseChain)

    merged = (q1 | q2) | (q3 | 0)
    assert len(merged.arms) == 4


def test_carrier_shares_nodes_but_owns_its_filter_list(vars_):
    age, score, _ = vars_
    query = arm_query(age > 1, score)
    arm = (query | 0).arms[0]
    assert arm._filters == query.filters and arm._filters is not query.filters
    assert _case_chain_arm_value(arm) is score
    assert _case_chain_arm_value(5) == 5


@pytest.mark.parametrize("projections", [0, 2])
def test_arm_must_select_exactly_one_value(vars_, projections):
    age, score, _ = vars_
    query = Query(M(), [age > 1]).select(*[score, age][:projections])
    with pytest.raises(ValueError, match="^" + ARITY.replace("(", r"\(").replace(")", r"\)") + "$"):
        query | 0
    with pytest.raises(ValueError, match="exactly one value"):
        1 | query


@pytest.fixture(scope="module")
def person():
    import tolvin_duckdb

    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    return model, Person


def test_aggregate_arm_beside_literal_is_valid_beside_column_is_not(person):
    model, Person = person
    counted = model.where(Person.age > 1).select(AggregateExpression("COUNT", Person))
    assert len((counted | 0).arms) == 2
    with pytest.raises(ValueError, match=MIXING):
        counted | model.where(Person.age > 2).select(Person.age)
    with pytest.raises(ValueError, match=MIXING):
        (counted | 0) | model.where(Person.age > 2).select(Person.age)


def test_an_aggregate_arm_is_over_the_rows_its_query_keeps(person):
    # where(c).select(count(x)) | 0: the count of the rows where c holds, and 0 where none does.
    model, Person = person
    model.con.execute("DELETE FROM person")
    model.con.execute("INSERT INTO person (id, age) VALUES (1, 10), (2, 30), (3, 50), (4, NULL)")
    counted = AggregateExpression("COUNT", Person)
    arm_query = model.where(Person.age > 20).select(counted)
    chain = arm_query | 0
    arm = chain.arms[0]
    assert type(arm) is AggregateExpression and arm.func == "COUNT" and arm._filters == arm_query.filters
    assert counted._filters == []  # the caller's node is left as it was
    assert model.select(chain.alias("n")).to_df()["n"].tolist() == [2]
    none_over = model.where(Person.age > 90).select(AggregateExpression("SUM", Person.age).alias("total")) | 0
    assert model.select(none_over.alias("s")).to_df()["s"].tolist() == [0]


def test_empty_chain_is_valid():
    assert _CaseChain([]).arms == []


def test_dsl_expression_on_the_left_builds_a_logical_or(vars_):
    age, score, _ = vars_
    result = (age > 1) | arm_query(age > 2, score)
    assert isinstance(result, Expression) and result.op == "|"


# --- GROUP BY hint ------------------------------------------------------------

GROUP_BY_TEXT = 'Binder Error: column "id" must appear in the GROUP BY clause or must be part of an aggregate function.'


def agg(func, value, per=None):
    node = AggregateExpression(func, value)
    return node.per(per) if per is not None else node


@pytest.mark.parametrize(
    "projections, hint",
    [
        (lambda a, s, g: [a, agg("COUNT", a, g)], "count_over"),
        (lambda a, s, g: [agg("SUM", s, g) + 1], "sum_over"),
        (lambda a, s, g: [agg("MAX", s, g), agg("COUNT", a, g)], "max_over"),
        (lambda a, s, g: [a, agg("COUNT", a)], None),
        (lambda a, s, g: [a, agg("MEDIAN", s, g)], None),
        (lambda a, s, g: [FunctionCallExpression("abs", [agg("SUM", s, g)])], None),
    ],
    ids=["count per", "inside arithmetic", "first projection wins", "no per", "median", "call args"],
)
def test_window_form_hint(vars_, projections, hint):
    query = Query(M()).select(*projections(*vars_))
    assert _window_form_hint(query) == hint


def test_aggregates_deeper_than_twelve_levels_are_not_found(vars_):
    age, score, grp = vars_
    for depth, expected in ((12, "sum_over"), (13, None)):
        node = agg("SUM", score, grp)
        for _ in range(depth):
            node = node + 1
        assert _window_form_hint(Query(M()).select(node)) == expected


def test_shared_subtree_lists_an_aggregate_once(vars_):
    _, score, grp = vars_
    shared = agg("SUM", score, grp)
    found = _OrderedVarSetLike()
    _collect_aggregates(shared + shared, found)
    assert found == [shared]


def test_group_by_failure_is_extended_with_the_window_form(vars_):
    age, _, grp = vars_
    query = Query(M()).select(age, agg("COUNT", age, grp))
    original = RuntimeError(GROUP_BY_TEXT)
    extended = _augment_group_by_error(query, original)
    assert type(extended) is RuntimeError and extended is not original
    assert str(extended) == (
        GROUP_BY_TEXT
        + "\n\nBoth of those suggestions come from SQL, and neither is what this query means. A "
        "plain aggregate with .per(...) groups the result, so ungrouped columns selected beside it "
        "have nowhere to go. To keep every row AND show its group's value, use the window form "
        "instead:\n    count_over(...).per(...)   instead of   count(...).per(...)\n(GitHub issue 230.)"
    )


@pytest.mark.parametrize(
    "message, per",
    [(GROUP_BY_TEXT, False), ("Catalog Error: table x does not exist", True)],
)
def test_failures_without_a_hint_come_back_as_the_same_object(vars_, message, per):
    age, _, grp = vars_
    query = Query(M()).select(age, agg("COUNT", age, grp if per else None))
    original = ValueError(message)
    assert _augment_group_by_error(query, original) is original


def test_an_arm_over_a_missing_reference_falls_through():
    import tolvin_duckdb
    from tolvin_duckdb.types import Float, String

    model = tolvin_duckdb.Model()
    Dept = model.Concept("Dept", identify_by={"id": Integer})
    Dept.budget = model.Property(f"{Dept} has {Float:budget}")
    Emp = model.Concept("Emp", identify_by={"id": Integer})
    Emp.city = model.Property(f"{Emp} lives in {String:city}")
    Emp.dept = model.Property(f"{Emp} works in {Dept}")
    model.con.execute("INSERT INTO dept (id, budget) VALUES (1, 500), (2, 50)")
    model.con.execute("INSERT INTO emp (id, city, dept_id) VALUES (1, 'Oslo', 1), (2, 'Pune', 2), (3, 'Lyon', NULL)")
    chain = model.where(Emp.dept.budget > 100).select("rich") | model.where(Emp).select(Emp.city)
    query = model.select(Emp.id, chain.alias("v"))
    assert sorted(map(tuple, query.to_df().values.tolist())) == [(1, "rich"), (2, "Pune"), (3, "Lyon")]
    assert sorted(map(tuple, model.con.execute(query.to_sql()).fetchall())) == [(1, "rich"), (2, "Pune"), (3, "Lyon")]
    # Only the compile's own copy of the department reference is made optional.
    assert not getattr(chain.arms[0]._filters[0].left.concept_ref, "is_optional", False)
    # Outside a chain the same step still needs a department.
    assert sorted(model.select(Emp.id, Emp.dept.budget).to_df()["id"]) == [1, 2]


def test_a_bare_variable_or_value_as_an_arm_condition_means_present():
    # Not its truth value: an entity numbered 0 is present, and a text value is no Boolean at all.
    import tolvin_duckdb
    from tolvin_duckdb.std import aggregates
    from tolvin_duckdb.types import String

    model = tolvin_duckdb.Model()
    Thing = model.Concept("Thing", identify_by={"id": Integer})
    Thing.label = model.Property(f"{Thing} has {String:label}")
    Sku = model.Concept("Sku", identify_by={"code": String})
    Sku.label = model.Property(f"{Sku} has {String:label}")
    model.con.execute("INSERT INTO thing VALUES (0, 'zero'), (1, NULL)")
    model.con.execute("INSERT INTO sku VALUES ('a', 'A'), ('b', NULL)")

    def rows(query):
        return sorted(map(tuple, query.to_df().values.tolist()))

    present = model.where(Thing).select(Thing.label) | "none"
    assert rows(model.select(Thing.id, present.alias("v"))) == [(0, "zero"), (1, "none")]
    labelled = model.where(Sku.label).select(Sku.code) | "-"
    assert rows(model.select(Sku.code, labelled.alias("v"))) == [("a", "a"), ("b", "-")]
    # The same holds for an aggregate's own condition.
    counted = model.select(aggregates.count(Sku).where(Sku.label).alias("n"))
    assert rows(counted) == [(1,)]
