"""Logic constraints compiled into loss terms on a small real model, and the tensor back end's truths."""
from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tolvin_duckdb.expression import (
    AliasedExpression,
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
)
from tolvin_duckdb.model import Model
from tolvin_duckdb.query import Query
from tolvin_duckdb.types import Float, Integer, String
from tolvin_duckdb.reasoners.predictive import predictive_logic
from tolvin_duckdb.reasoners.predictive.predictive_logic import (
    _relational_indices,
    compile_logic_constraints,
    extract_properties_and_variables,
    load_static_property_values,
)
from tolvin_duckdb.reasoners.predictive.predictive_logic_numpy import (
    _as_array,
    compile_expr_numpy,
    logic_loss_and_grad,
)

# Node 4 has no row; the row of person 9 is not a node.
NODES = {"Person": {1: 0, 2: 1, 3: 2, 4: 3, 5: 4}}


@pytest.fixture(scope="module")
def world():
    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    City = m.Concept("City", identify_by={"code": String})
    Person.churn = m.Property(f"{Person} has {Float:churn}")
    Person.age = m.Property(f"{Person} has {Float:age}")
    Person.flag = m.Property(f"{Person} has {String:flag}")
    Person.score = m.Property(f"{Person} has {Float:score}", column_name="score_col")
    Person.knows = m.Relationship(f"{Person} knows {Person:knows}")
    City.pop = m.Property(f"{City} has {Float:pop}")
    run = m.con.execute
    run(
        "INSERT INTO person(id, churn, age, flag, score_col) VALUES "
        "(1, 1, 30, 'TRUE', 0.5), (2, 0, 40, 'false', 1.5), (3, 1, NULL, '2.5', 2.5), "
        "(5, 0, 60, NULL, 3.5), (9, 1, 70, 'true', 9.0)"
    )
    run("INSERT INTO city(code, pop) VALUES ('x', 10)")
    run("INSERT INTO rel_person_knows_person VALUES (1, 2), (1, 3), (2, 3), (5, 9)")
    return SimpleNamespace(m=m, Person=Person, City=City)


def numpy_terms(world, constraints):
    return compile_logic_constraints(world.m, "Person", "churn", NODES, constraints, backend="numpy")


PROBS = np.array([0.1, 0.3, 0.5, 0.7, 0.9], dtype=np.float32)


def truth_of(node, probs=PROBS):
    return _as_array(node.forward(probs), probs)


# --- static values ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "prop,values",
    [
        ("age", [30.0, 40.0, 0.0, 0.0, 60.0]),  # NULL and a node without a row read 0.0
        ("flag", [1.0, 0.0, 2.5, 0.0, 0.0]),  # words in any case, decimal text, NULL
        ("score", [0.5, 1.5, 2.5, 0.0, 3.5]),  # read from the property's own column
        ("no_such_column", [0.0] * 5),
    ],
)
def test_static_values(world, prop, values):
    got = load_static_property_values(world.m, "Person", prop, NODES)
    assert got.dtype == np.float32
    assert got.tolist() == values


def test_static_values_match_text_keys_and_other_text():
    m = Model()
    Tag = m.Concept("Tag", identify_by={"code": String})
    Tag.label = m.Property(f"{Tag} has {String:label}")
    m.con.execute("INSERT INTO tag(code, label) VALUES ('7', 'abc'), ('8', 'False')")
    # Node map keys are matched as text, whatever their type.
    assert load_static_property_values(m, "Tag", "label", {"Tag": {7: 1, "8": 0}}).tolist() == [0.0, 0.0]
    assert load_static_property_values(m, "Tag", "label", {}).tolist() == []


# --- walking constraints ----------------------------------------------------------------------


def test_walk_collects_static_properties_and_target_variables(world):
    P, City = world.Person, world.City
    a, b, c = P.ref("a"), P.ref("b"), City.ref("c")
    cases = [
        ((P.age > 3) | (P.churn == 1), {"age"}, [P]),
        (NegatedExpression(a.knows(b)), set(), [a, b]),  # a relationship is not a static property
        (AliasedExpression(c.pop == a.score, "x"), {"pop", "score"}, [a]),
        ([c.pop > 1, (c.pop > 2, PresenceExpression(c.pop))], {"pop"}, []),
        (Query(world.m, [a, a.flag == "x"]), {"flag"}, [a]),
        (Expression(None, "&", 3), set(), []),
    ]
    for expr, props, variables in cases:
        found_props, found_vars = set(), []
        extract_properties_and_variables(expr, "Person", "churn", found_props, SimpleNamespace(add=found_vars.append))
        assert found_props == props
        # The same variable met twice is one variable (the caller's set sees it twice).
        assert {id(v) for v in found_vars} == {id(v) for v in variables}


# --- compiling constraints --------------------------------------------------------------------


def test_requirements_are_the_default_and_an_empty_list_replaces_them():
    m = Model()
    P = m.Concept("Person", identify_by={"id": Integer})
    P.churn = m.Property(f"{P} has {Float:churn}")
    P.age = m.Property(f"{P} has {Float:age}")
    m.con.execute("INSERT INTO person(id, churn, age) VALUES (1, 1, 1), (2, 0, 0)")
    m.require(Expression(P.age, "implies", P.churn))
    nodes = {"Person": {1: 0, 2: 1}}
    terms = compile_logic_constraints(m, "Person", "churn", nodes, backend="numpy")
    assert len(terms) == 1
    total, grad = logic_loss_and_grad(terms, [0.25, 0.5])
    # Age 1 implies churn: violated by 0.75 on node 0; node 1 (age 0) is satisfied beyond the bound.
    assert total == pytest.approx(0.375)
    assert grad.tolist() == [-0.5, 0.0]
    assert compile_logic_constraints(m, "Person", "churn", nodes, [], backend="numpy") == []


def test_constraints_that_miss_the_target_are_skipped(world):
    P, City = world.Person, world.City
    terms = numpy_terms(world, [City.pop > 3, Expression(P.churn, "=", 1), Expression(P.age, "=", 40)])
    assert len(terms) == 2
    assert truth_of(terms[0]).tolist() == pytest.approx(PROBS.tolist())
    # Static properties only: the same truth for every probability vector, and no gradient.
    static = terms[1]
    assert truth_of(static).tolist() == truth_of(static, 1 - PROBS).tolist()
    assert not logic_loss_and_grad([static], PROBS)[1].any()


def test_query_constraint_covers_the_rows_its_other_filters_keep(world):
    P = world.Person

    def constraint(age):
        return Query(world.m, [P, Expression(P.age, ">", age), NegatedExpression(Expression(P.churn, "=", 0))])

    # Ages 40 and 60 (nodes 1 and 4) pass the filter; person 9 is not a node.
    (term,) = numpy_terms(world, [constraint(35)])
    assert sorted(truth_of(term).tolist()) == pytest.approx(sorted((1 - PROBS[[1, 4]]).tolist()))
    # Nobody is that old: the constraint covers no row and yields no term.
    assert numpy_terms(world, [constraint(1000)]) == []


def relational(world, condition, *extra):
    P = world.Person
    a, b = P.ref("a"), P.ref("b")
    return a, b, Query(world.m, [a, b, a.knows(b), *extra, NegatedExpression(condition(a, b))])


def test_relational_constraint_scores_each_join_row(world):
    # Row (5, 9) has an identity outside the node map and is dropped.
    _, _, query = relational(world, lambda a, b: Expression(a.churn, "implies", b.churn))
    (term,) = numpy_terms(world, [query])
    total, grad = logic_loss_and_grad([term], PROBS)
    # Rows (1,2), (1,3), (2,3) as node pairs (0,1), (0,2), (1,2): min(1, 1 - p_a + p_b).
    assert truth_of(term).tolist() == pytest.approx([1.0, 1.0, 1.0])
    assert total == pytest.approx(0.0, abs=1e-6)
    probs = np.array([0.8, 0.3, 0.5, 0.0, 0.0], dtype=np.float32)
    total, grad = logic_loss_and_grad([term], probs)
    assert total == pytest.approx((0.5 + 0.3 + 0.0) / 3)
    # Each open row passes +1/3 to its antecedent and -1/3 to its consequent; row (1,2) is clamped.
    assert grad.tolist() == pytest.approx([2 / 3, -1 / 3, -1 / 3, 0.0, 0.0])


def test_relational_index_lists_and_failures(world):
    a, b, query = relational(world, lambda a, b: Expression(a.churn, "=", b.churn))
    lists = _relational_indices(world.m, query, NODES)
    pairs = sorted(zip(lists["a"], lists["b"]))
    assert pairs == [(0, 1), (0, 2), (1, 2)]
    P = world.Person
    # A join query that cannot run drops its constraint and only its constraint.
    _, _, broken = relational(world, lambda a, b: Expression(a.churn, "=", b.churn), Expression(b.flag, ">", 5))
    terms = numpy_terms(world, [broken, Expression(P.churn, "=", 1)])
    assert len(terms) == 1 and truth_of(terms[0]).tolist() == pytest.approx(PROBS.tolist())
    # No valid rows at all: no term.
    _, _, empty = relational(world, lambda a, b: Expression(a.churn, "=", b.churn), Expression(a.age, ">", 1000))
    assert numpy_terms(world, [empty]) == []


def test_tensor_backend_without_torch_yields_nothing(world, monkeypatch):
    monkeypatch.setattr(predictive_logic, "HAS_TORCH", False)
    assert compile_logic_constraints(world.m, "Person", "churn", NODES, [Expression(world.Person.churn, "=", 1)]) == []


# --- tensor back end --------------------------------------------------------------------------


def ref(name, alias=None):
    return PropertyReference(SimpleNamespace(alias=alias) if alias else None, name, None)


P_REF, AGE_REF = ref("p"), ref("age")
TENSOR_CASES = [
    # expression, truth for probs [0.2, 0.6, 0.9, 0.5] and age [1, 0, 1, 30]
    (P_REF, [0.2, 0.6, 0.9, 0.5]),
    (Expression(P_REF, "=", 1), [0.2, 0.6, 0.9, 0.5]),
    (Expression(P_REF, "==", 0), [0.8, 0.4, 0.1, 0.5]),
    (NegatedExpression(NegatedExpression(P_REF)), [0.2, 0.6, 0.9, 0.5]),
    (Expression(AGE_REF, "&", P_REF), [0.2, 0.0, 0.9, 29.5]),
    (Expression(P_REF, "|", AGE_REF), [1.0, 0.6, 1.0, 1.0]),
    (Expression(AGE_REF, "implies", P_REF), [0.2, 1.0, 0.9, -28.5]),
    (Expression(AGE_REF, "=", P_REF), [0.2, 0.4, 0.9, -28.5]),
    (Expression(AGE_REF, "!=", P_REF), [0.8, 0.6, 0.1, 29.5]),
    (ref("unloaded"), [0.0] * 4),
    (PresenceExpression(P_REF), [1.0] * 4),
]
SCALAR_CASES = [
    (Expression(P_REF, ">", 0.5), 0.0),
    (True, 1.0),
    ("text", 0.0),
    (AliasedExpression(AliasedExpression(P_REF, "x"), "y"), 0.0),
]


@pytest.mark.parametrize("expr,truth", TENSOR_CASES)
def test_tensor_truths_agree_with_array_backend(expr, truth):
    torch = pytest.importorskip("torch")
    probs_list = [0.2, 0.6, 0.9, 0.5]
    age = np.array([1.0, 0.0, 1.0, 30.0], dtype=np.float32)
    probs = torch.tensor(probs_list, requires_grad=True)
    fn = predictive_logic.compile_expr(expr, "p", {"age": torch.as_tensor(age)})
    value = fn(probs)
    assert value.detach().numpy().tolist() == pytest.approx(truth, abs=1e-5)
    # Same truth and the same gradient of mean(1 - truth) from both back ends.
    if value.requires_grad:
        (1.0 - value).mean().backward()
    node = compile_expr_numpy(expr, "p", {"age": age})
    total, grad = logic_loss_and_grad([node], probs_list)
    assert total == pytest.approx(float((1.0 - value).mean().detach()), abs=1e-5)
    expected = probs.grad if probs.grad is not None else torch.zeros(4)
    assert grad.tolist() == pytest.approx(expected.numpy().tolist(), abs=1e-6)


@pytest.mark.parametrize("expr,value", SCALAR_CASES)
def test_tensor_constants_are_zero_dimensional(expr, value):
    torch = pytest.importorskip("torch")
    result = predictive_logic.compile_expr(expr, "p", {})(torch.tensor([0.2, 0.9], requires_grad=True))
    assert result.dim() == 0 and float(result) == value
    assert not result.requires_grad


def test_tensor_index_lists_and_relational_agreement():
    torch = pytest.importorskip("torch")
    probs_list = [0.2, 0.6, 0.9, 0.5]
    indices = {"a": [0, 0, 3], "b": [1, 2, 2]}
    expr = Expression(Expression(ref("p", "a"), "&", ref("p", "b")), "implies", Expression(ref("p", "b"), "=", 1))
    probs = torch.tensor(probs_list, requires_grad=True)
    value = predictive_logic.compile_expr(expr, "p", {}, indices)(probs)
    (1.0 - value).mean().backward()
    total, grad = logic_loss_and_grad([compile_expr_numpy(expr, "p", {}, indices)], probs_list)
    assert total == pytest.approx(float((1.0 - value).mean().detach()), abs=1e-6)
    assert grad.tolist() == pytest.approx(probs.grad.numpy().tolist(), abs=1e-6)
    # No lists, or an empty dictionary: the whole vector.
    for lists in (None, {}, {"c": [1]}):
        assert predictive_logic.compile_expr(ref("p", "a"), "p", {}, lists)(probs).shape == (4,)
    # A literal meets per-row operands as a scalar in both back ends.
    literal = Expression(ref("p", "a"), "=", 1)
    rows = predictive_logic.compile_expr(literal, "p", {}, indices)(probs).detach().numpy()
    node = compile_expr_numpy(literal, "p", {}, indices)
    assert node.forward(np.asarray(probs_list, dtype=np.float32)).tolist() == pytest.approx(rows.tolist())


def test_tensor_loss_terms_from_the_model(world):
    torch = pytest.importorskip("torch")
    _, _, query = relational(world, lambda a, b: Expression(a.churn, "implies", b.churn))
    constraints = [query, Expression(world.Person.churn, "=", 1)]
    terms = compile_logic_constraints(world.m, "Person", "churn", NODES, constraints)
    assert len(terms) == 2
    probs = torch.tensor([0.8, 0.3, 0.5, 0.0, 0.0])
    assert sorted(terms[0](probs).tolist()) == pytest.approx([0.0, 0.3, 0.5])
    assert terms[1](probs).tolist() == pytest.approx((1 - probs).tolist())


def test_variables_sharing_a_key_keep_the_later_list(world, monkeypatch):
    # The engine cannot join two variables of one alias, so the join result is given here.
    P = world.Person
    x1, x2 = P.ref("x"), P.ref("x")
    rows = pd.DataFrame({"x1": [1, 2, 9], "x2": [3, 3, 1]})
    monkeypatch.setattr(predictive_logic, "Query", lambda model, filters: SimpleNamespace(
        select=lambda *ids: SimpleNamespace(to_df=lambda: rows)))
    query = SimpleNamespace(filters=[x1, x2, NegatedExpression(Expression(x1.churn, "=", x2.churn))])
    assert _relational_indices(world.m, query, NODES) == {"x": [2, 2]}


def _narrowed_world(key):
    m = Model()
    P = m.Concept("Person", identify_by={key: Integer})
    P.churn = m.Property(f"{P} has {Float:churn}")
    P.vip = m.Property(f"{P} has {Float:vip}")
    P.knows = m.Relationship(f"{P} knows {P:knows}")
    # Unknown churn violates the requirements below: compiling them must not depend on the data obeying them.
    m.con.execute(f"INSERT INTO person({key}, churn, vip) VALUES (1, 1, 1), (2, 0, 0), (3, NULL, 1), (4, NULL, 0)")
    m.con.execute("INSERT INTO rel_person_knows_person VALUES (1, 2), (2, 3), (3, 4)")
    return m, P


NARROW_PROBS = np.array([0.2, 0.4, 0.7, 0.8], dtype=np.float32)
# Equal churn across each "knows" pair (node pairs 0-1, 1-2, 2-3), and churn 1 on the vip nodes 0 and 2.
SAME_CHURN = sorted(1 - abs(NARROW_PROBS[i] - NARROW_PROBS[j]) for i, j in ((0, 1), (1, 2), (2, 3)))
VIP_CHURN = sorted(NARROW_PROBS[[0, 2]])
# Equal churn from each vip node (0, 2) to each other node (1, 3).
VIP_OVER_OTHERS = sorted(1 - abs(NARROW_PROBS[i] - NARROW_PROBS[j]) for i in (0, 2) for j in (1, 3))


@pytest.mark.parametrize(
    "register, truth",
    [
        (lambda m, P, a, b: m.require(a.churn == b.churn).where(a.knows(b)), SAME_CHURN),
        (lambda m, P, a, b: m.where(a.knows(b)).require(a.churn == b.churn), SAME_CHURN),
        (lambda m, P, a, b: m.where(a.knows(b)).require(a.churn == b.churn).where(a.vip + 2 != b.vip), SAME_CHURN),
        (lambda m, P, a, b: m.require(P.churn == 1).where(P.vip == 1), VIP_CHURN),
        (lambda m, P, a, b: m.where(P.vip == 1).require(P.churn == 1), VIP_CHURN),
        (lambda m, P, a, b: m.where(a.vip > b.vip).require(a.churn == b.churn), VIP_OVER_OTHERS),
    ],
    ids=["require-where", "where-require", "where-require-where", "plain-require-where", "plain-where-require",
         "comparison-join"],
)
# A key named other than "id": the join query must select each variable's own key, not an "id" column.
@pytest.mark.parametrize("key", ["id", "pid"])
def test_narrowed_requirements_score_their_condition_on_the_rows_they_cover(register, truth, key):
    m, P = _narrowed_world(key)
    register(m, P, P.ref("a"), P.ref("b"))
    declared = list(P.properties)
    nodes = {"Person": {1: 0, 2: 1, 3: 2, 4: 3}}
    (term,) = compile_logic_constraints(m, "Person", "churn", nodes, backend="numpy")
    assert sorted(truth_of(term, NARROW_PROBS).tolist()) == pytest.approx(truth)
    assert list(P.properties) == declared


@pytest.mark.parametrize("prop", ["score", "churn"])
def test_a_related_concepts_property_is_read_from_that_concept(prop):
    m = Model()
    P = m.Concept("Person", identify_by={"id": Integer})
    D = m.Concept("Dept", identify_by={"did": Integer})
    P.churn = m.Property(f"{P} has {Float:churn}")
    P.score = m.Property(f"{P} has {Float:score}")
    D.score = m.Property(f"{D} has {Float:score}")
    D.churn = m.Property(f"{D} has {Float:churn}")
    P.dept = m.Property(f"{P} works in {D:dept}")
    # Person and Dept share the property names; dept 10 scores 0.9 and dept 20 scores 0.1.
    m.con.execute("INSERT INTO dept VALUES (10, 0.9, 0.9), (20, 0.1, 0.1)")
    m.con.execute("INSERT INTO person(id, churn, score, dept_id) VALUES (1, NULL, 0.0, 10), (2, NULL, 1.0, 20)")
    a, d = P.ref("a"), D.ref("d")
    m.where(a.dept(d)).require(Expression(getattr(d, prop), "implies", a.churn))
    nodes = {"Person": {1: 0, 2: 1}, "Dept": {20: 0, 10: 1}}
    (term,) = compile_logic_constraints(m, "Person", "churn", nodes, backend="numpy")
    rows = sorted(term.forward(np.array([0.5, 0.5], dtype=np.float32)).tolist())
    # Person 1 in dept 10: min(1, 1 - 0.9 + 0.5); person 2 in dept 20: min(1, 1 - 0.1 + 0.5).
    assert rows == pytest.approx([0.6, 1.0])


def test_constant_subtrees_meet_join_rows_as_scalars_in_both_back_ends(world):
    # Negated literals, connectives of literals and comparisons (always false here) are constants:
    # the tensor back end broadcasts them over the join rows, and so must the array back end.
    P = world.Person
    a, b = P.ref("a"), P.ref("b")
    cases = [
        (Expression(a.churn, "&", NegatedExpression(False)), lambda pa, pb: pa),
        (Expression(Expression(1, "&", 1), "implies", b.churn), lambda pa, pb: pb),
        (Expression(Expression(P.age, ">", 50), "|", b.churn), lambda pa, pb: pb),
    ]
    probs = np.array([0.8, 0.3, 0.5, 0.0, 0.0], dtype=np.float32)
    for condition, truth in cases:
        constraint = Query(world.m, [a, b, a.knows(b), NegatedExpression(condition)])
        (term,) = numpy_terms(world, [constraint])
        # Join rows (1,2), (1,3), (2,3) as node pairs (0,1), (0,2), (1,2).
        expected = sorted(truth(probs[i], probs[j]) for i, j in ((0, 1), (0, 2), (1, 2)))
        assert sorted(term.forward(probs).tolist()) == pytest.approx(expected)
        total, grad = logic_loss_and_grad([term], probs)
        assert total == pytest.approx(1 - np.mean(expected))
        torch = pytest.importorskip("torch")
        (closure,) = compile_logic_constraints(world.m, "Person", "churn", NODES, [constraint])
        assert sorted((1 - closure(torch.tensor(probs))).tolist()) == pytest.approx(expected)
