"""Free query functions: the model comes from the arguments, else from the calling thread."""
from __future__ import annotations

import importlib.util
import threading

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb import semantic_helpers as sh
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import AliasedExpression, DistinctExpression, Expression, NegatedExpression
from tolvin_duckdb.query import Query, get_active_model
from tolvin_duckdb.types import Integer, String

MIXED = "this call references concepts from more than one Model"


def _people(name):
    model = td.Model(name)
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.name = model.Property(f"{Person} has {String:name}")
    return model, Person


@pytest.fixture
def two_models():
    a, person_a = _people("a")
    a.con.execute("INSERT INTO person (id, age, name) VALUES (1, 30, 'ann'), (2, NULL, 'bob')")
    b, person_b = _people("b")  # built last: the active model
    return a, person_a, b, person_b


# --- which model a call goes to ------------------------------------------------------


def test_concepts_decide_the_model_and_plain_calls_take_the_active_one(two_models):
    a, PA, b, _ = two_models
    assert get_active_model() is b
    query = td.where(PA.age > 1).select(PA.name)
    assert query.model is a
    assert query.to_df()["name"].tolist() == ["ann"]
    assert td.select(PA.name, PA.ref().age).model is a
    assert td.where().model is b and td.select(1).model is b
    assert sh._infer_model((1, Integer.ref("x") > 2)) is None


def test_a_set_operation_decides_the_model_of_a_query_over_its_columns(two_models):
    # The set operation reads model a's rows; the query over its columns must run there too, not on the
    # active model b, whose tables of the same name hold other rows.
    from tolvin_duckdb.std import aggregates as agg

    a, PA, b, _ = two_models
    b.con.execute("INSERT INTO person (id, age, name) VALUES (7, 90, 'zed')")
    ages = td.concat(a.where(PA.age > 0).select(PA.age.alias("n")), a.where(PA.id == 1).select(PA.age.alias("n")))
    query = sh.select(agg.sum(ages[0]).alias("s"))
    assert query.model is a and query.to_df()["s"].tolist() == [60]
    assert sh.where(ages[0] > 0).model is a


@pytest.mark.parametrize(
    "call",
    [
        lambda PA, PB: td.where(PA.age > 1, PB.age > 1),
        lambda PA, PB: td.select(PA.name, PB.name),
        lambda PA, PB: td.define(PA.new(id=PB.age), PA.new(id=PA.age)),
        lambda PA, PB: td.require(PA.age == PB.age),
        lambda PA, PB: td.where(PA.age == PB.ref().age),
    ],
    ids=["where", "select", "define", "require", "through a reference"],
)
def test_concepts_of_two_models_in_one_call_are_refused(two_models, call):
    a, PA, b, PB = two_models
    with pytest.raises(ValueError, match=MIXED):
        call(PA, PB)
    assert a.constraints == {} and b.constraints == {}


def test_entity_creation_counts_only_its_field_values(two_models):
    a, PA, b, PB = two_models
    assert sh._infer_model((PB.new(id=7),)) is None
    assert sh._infer_model((PB.new(id=PA.age),)) is a


def test_each_thread_falls_back_to_its_own_active_model(two_models):
    _, _, b, _ = two_models
    seen = {}

    def worker():
        own, _ = _people("own")
        seen["query"] = td.where().model is own

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen["query"] and td.where().model is b


# --- requirements ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, names",
    [
        (("c1",), {}, None),
        (("c1", "adult"), {}, ["adult"]),
        (("c1", "c2", "adult"), {}, ["adult_1", "adult_2"]),
        (("c1", "c2"), {"name": "adult"}, ["adult_1", "adult_2"]),
        (("c1", "c2"), {}, None),
    ],
    ids=["one, model names it", "trailing name", "two, trailing name", "two, keyword", "two, unnamed"],
)
def test_require_registers_each_condition_under_its_name(two_models, args, kwargs, names):
    a, PA, _, _ = two_models
    conditions = {"c1": PA.age > 0, "c2": PA.age < 200}
    result = td.require(*[conditions.get(arg, arg) for arg in args], **kwargs)
    count = sum(arg in conditions for arg in args)
    assert isinstance(result, list) is (count > 1)
    assert len(a.constraints) == count
    if names is not None:
        assert list(a.constraints) == names


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("n",), {"name": "m"}, "require() got a name both positionally and as a keyword"),
        (("n",), {}, "require() needs at least one condition"),
        ((), {}, "require() needs at least one condition"),
    ],
)
def test_require_refusals(args, kwargs, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        td.require(*args, **kwargs)


def test_a_string_before_the_last_argument_is_a_condition(two_models):
    a, PA, b, _ = two_models
    calls = []
    for model in (a, b):
        model.require = lambda condition, name=None, model=model: calls.append((model, condition, name))
    td.require("raw", PA.age > 0, "n")
    # Each condition goes to its own model; the concept-free one to the active model.
    assert [(m, n) for m, _, n in calls] == [(b, "n_1"), (a, "n_2")] and calls[0][1] == "raw"


# --- expression builders ----------------------------------------------------------------


def test_negations_combine_all_operands_and_differ_only_on_nulls(two_models):
    a, PA, _, _ = two_models
    x, y, z = (Integer.ref(n) > 0 for n in "xyz")
    single = td.not_(x)
    assert isinstance(single, NegatedExpression) and single.expr is x and single.strict_sql is False
    combined = td.not_(x, y, z)
    assert combined.expr.left.left is x and combined.expr.left.right is y and combined.expr.right is z
    assert td.not_sql(PA.age == 30).strict_sql is True
    for fn, name in ((td.not_, "not_"), (td.not_sql, "not_sql")):
        with pytest.raises(ValueError, match=name + " requires at least one expression"):
            fn()
    # bob's age is NULL: only the NULL-inclusive negation keeps him.
    assert sorted(td.where(td.not_(PA.age == 30)).select(PA.name).to_df()["name"]) == ["bob"]
    assert td.where(td.not_sql(PA.age == 30)).select(PA.name).to_df().empty


def test_alias_distinct_and_new(two_models):
    _, PA, _, _ = two_models
    aliased = td.alias(PA.age, "years")
    assert isinstance(aliased, AliasedExpression) and aliased.alias_name == "years"
    with pytest.raises(ValueError, match=r"^alias\(expr, 'total'\) received expr=None"):
        td.alias(None, "total")
    assert td.distinct(1, 2).exprs == (1, 2) and td.distinct().exprs == ()
    assert isinstance(td.distinct(), DistinctExpression)
    created = td.New(PA, id=5, name="zed")
    assert created._concept is PA and created._properties == {"id": 5, "name": "zed"}


def test_data_builds_a_frame_only_from_plain_rows(two_models):
    _, _, b, _ = two_models
    wrapper = td.data([(1, "x")], columns=["k", "v"])
    assert wrapper._model is b and list(wrapper.df.columns) == ["k", "v"]
    frame = pd.DataFrame({"p": [1]})
    assert td.data(frame, columns=["ignored"]).df is frame


@pytest.mark.skipif(
    importlib.util.find_spec("tolvin_duckdb.std") is None, reason="needs the standard function library"
)
def test_rank_helpers_wrap_each_key(two_models):
    from tolvin_duckdb.std.aggregates import desc

    _, PA, _, _ = two_models
    node = td.rank_desc(PA.age, PA.name)
    assert [k.direction for k in node.sort_keys] == ["DESC", "DESC"]
    assert [k.direction for k in td.rank_asc(PA.age).sort_keys] == ["ASC"]
    assert type(node) is type(__import__("tolvin_duckdb.std.aggregates").std.aggregates.rank(desc(PA.age)))


# --- set-operation members ---------------------------------------------------------------


def test_expression_members_become_queries_of_their_primitive_variables(two_models):
    a, PA, b, _ = two_models
    x = Integer.ref("x")
    first, second = PA.age(x), PA.name(Integer.ref("y")) & (x > 1)
    union = td.union(first, second)
    assert union.set_op == "UNION" and all(isinstance(q, Query) for q in union.queries)
    assert union.queries[0].filters == [first] and [p.var_name for p in union.queries[0].projections] == ["x"]
    assert sorted(p.var_name for p in union.queries[1].projections) == ["x", "y"]
    # Property calls carry no model of their own: the active one takes them.
    assert union.model is b
    # A member with a model decides for the expression members after it.
    mixed = td.except_(a.where(PA.age > 0).select(PA.age), PA.age(x))
    assert mixed.queries[1].model is a and mixed.set_op == "EXCEPT"
    concept_first = td.intersect(PA, PA.age(x))
    assert concept_first.queries[0].projections == [] and concept_first.model is a


def test_expression_members_list_their_variables_in_one_order():
    # UNION pairs columns by position: a member that lists its variables in another order than another
    # member would put ages under names. However each member is written, and wherever it stands (a set
    # operation built earlier and nested in a later one included), the variables come by name.
    model, PA = _people("u")  # the active model, which property calls go to
    model.con.execute("INSERT INTO person (id, age, name) VALUES (1, 30, 'ann'), (2, NULL, 'bob')")
    q = PA.ref()
    for i in range(40):
        x, y = Integer.ref(f"x{i}"), String.ref(f"y{i}")
        inner = td.concat(PA.name(y) & PA.age(x), q.age(x) & q.name(y) & (q.id == 1))
        nested = td.union(q.age(x) & q.name(y), inner)
        members = [nested.queries[0]] + inner.queries
        assert [[p.var_name for p in m.projections] for m in members] == [[f"x{i}", f"y{i}"]] * 3
    assert sorted(inner.to_df().itertuples(index=False, name=None)) == [(30, "ann"), (30, "ann")]
    assert list(nested.to_df().itertuples(index=False, name=None)) == [(30, "ann")]


@pytest.mark.parametrize(
    "combine, members, start, kind",
    [
        (td.union, lambda P: (AggregateExpression("sum", P.age), AggregateExpression("sum", P.id)),
         "union(...) received ", "a bare aggregate expression"),
        (td.except_, lambda P: (AggregateExpression("sum", P.age) - 1,),
         "except(...) received ", "a bare aggregate expression"),
        (td.concat, lambda P: (P.age, P.name),
         "union all(...) received ", "which isn't something this can turn into a query column"),
    ],
    ids=["aggregates", "aggregate minus literal", "property references"],
)
def test_members_that_are_no_row_set_are_refused(two_models, combine, members, start, kind):
    _, PA, _, _ = two_models
    with pytest.raises(TypeError) as raised:
        combine(*members(PA))
    assert str(raised.value).startswith(start) and kind in str(raised.value)


@pytest.mark.parametrize(
    "expr, names",
    [
        (lambda: None, []),
        (lambda: AggregateExpression("sum", td.Model("m").Concept("C")), []),
        (lambda: Integer.ref("x") == 3, ["x"]),
        (lambda: (Integer.ref("x") > 1) & (Integer.ref("x") < 5), ["x"]),
        (lambda: td.not_(Integer.ref("x") > Integer.ref("y")), ["x", "y"]),
    ],
    ids=["none", "aggregate over a concept", "equality", "one variable twice", "negation"],
)
def test_find_primitive_references(expr, names):
    found = sh.find_primitive_references(expr())
    assert sorted(p.var_name for p in found) == names


def test_package_namespace_reexports_the_free_functions():
    for name in ("select", "where", "define", "require", "not_", "not_sql", "union", "concat",
                 "intersect", "except_", "alias", "distinct", "data", "New", "rank_asc", "rank_desc"):
        assert getattr(td, name) is getattr(sh, name) and name in td.__all__
    assert "find_primitive_references" not in td.__all__
    assert isinstance(Integer.ref("x") == 1, Expression)
