"""Constraint helper nodes and the checks a problem passes before it reaches the solver."""
from __future__ import annotations

from types import SimpleNamespace

import pytest

import tolvin_duckdb as tolvin
from prescriptive_solve_doubles import make_model, make_problem
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import Expression, FunctionCallExpression
from tolvin_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    _validate_constraints,
    _validate_variables,
)
from tolvin_duckdb.reasoners.prescriptive.prescriptive_dsl import (
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
from tolvin_duckdb.reasoners.prescriptive.prescriptive_variable import ProblemVariable


@pytest.fixture(scope="module")
def model():
    return make_model()


def _constraint(expr):
    return SimpleNamespace(constraint_expr=expr)


def test_helpers_build_plain_nodes_without_checks(model):
    item = model._concepts["Item"]
    node = implies("anything", 3)
    assert type(node) is Expression and (node.left, node.op, node.right) == ("anything", "implies", 3)

    one = all_different(item.qty)
    assert isinstance(one, AggregateExpression) and one.func == "ALL_DIFFERENT"
    assert one.arg is item.qty and not hasattr(one, "_over")
    three = all_different(item, item, item.qty)
    assert three.arg is item.qty and len(three._over) == 2 and all(x is item for x in three._over)
    assert all_different().arg is None
    with pytest.raises(TypeError):
        all_different("qty")

    for helper, func_name in ((special_ordered_set_type_1, "sos1"), (special_ordered_set_type_2, "sos2")):
        first, second = helper(item.qty), helper(item.qty)
        assert type(first) is FunctionCallExpression and first.func_name == func_name
        assert len(first.args) == 1 and len(first.args[0]) == 1 and first.args[0][0] is item.qty
        assert first is not second and first.args[0] is not second.args[0]


def _shapes(item):
    qty = item.qty
    return {
        "equality": qty == 1,
        "each comparison": [qty <= 1, qty >= 1, qty != 1, qty < 1, qty > 1],
        "arithmetic": qty + 1,
        "property reference": qty,
        "literal": 3,
        "sum aggregate": AggregateExpression("SUM", qty),
        "other function call": FunctionCallExpression("abs", [qty]),
        "implication": implies(qty == 1, qty <= 4),
        "implication with ==": Expression(Expression(qty, "==", 1), "implies", Expression(qty, "!=", 2)),
        "antecedent >=": implies(qty >= 1, qty <= 4),
        "consequent arithmetic": implies(qty == 1, qty + 4),
        "both wrong: antecedent first": implies(qty, qty),
        "all different": all_different(qty),
        "sos1": special_ordered_set_type_1(qty),
        "sos2": special_ordered_set_type_2(qty),
        "sos with two arguments": FunctionCallExpression("sos2", [[qty], [qty]]),
    }


_COMPARISON = "Constraint must be a comparison expression (<=, >=, ==, !=, <, >)"
_NOT_EXPRESSION = "Constraint must be an expression"
_ANTECEDENT = "implies() antecedent must be a binary comparison (e.g. x == 1)"
_CONSEQUENT = "implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)"
_SOS = "special_ordered_set_type_1/2() requires exactly one variable argument"


@pytest.mark.parametrize(
    "label, failure",
    [
        ("equality", None),
        ("each comparison", None),
        ("arithmetic", (TypeError, _COMPARISON)),
        ("property reference", (TypeError, _NOT_EXPRESSION)),
        ("literal", (TypeError, _NOT_EXPRESSION)),
        ("sum aggregate", (TypeError, _NOT_EXPRESSION)),
        ("other function call", (TypeError, _NOT_EXPRESSION)),
        ("implication", None),
        ("implication with ==", None),
        ("antecedent >=", (ValueError, _ANTECEDENT)),
        ("consequent arithmetic", (ValueError, _CONSEQUENT)),
        ("both wrong: antecedent first", (ValueError, _ANTECEDENT)),
        ("all different", None),
        ("sos1", None),
        ("sos2", None),
        ("sos with two arguments", (ValueError, _SOS)),
    ],
)
def test_constraint_shapes(model, label, failure):
    exprs = _shapes(model._concepts["Item"])[label]
    constraints = [_constraint(e) for e in (exprs if isinstance(exprs, list) else [exprs])]
    if failure is None:
        _validate_constraints(constraints)
        return
    with pytest.raises(failure[0]) as caught:
        _validate_constraints(constraints)
    assert str(caught.value) == failure[1]


def test_first_bad_constraint_stops_the_check(model):
    item = model._concepts["Item"]
    with pytest.raises(TypeError, match="^Constraint must be an expression$"):
        _validate_constraints([_constraint(item.qty == 1), _constraint(5), _constraint(item.qty + 1)])
    _validate_constraints([])
    _validate_variables([])


def test_variable_domains_must_select_rows(model):
    item = model._concepts["Item"]
    problem = make_problem(model)
    for where in (None, [], [item.qty >= 3]):
        _validate_variables([ProblemVariable(problem, "Variable_ok", item, item.qty, where=where)])
    empty = ProblemVariable(problem, "Variable_empty", item, item.qty, where=[item.qty > 100])
    with pytest.raises(ValueError) as caught:
        _validate_variables([empty])
    assert str(caught.value) == (
        "Problem has 0 variable instances for variable on Item. Make sure your where= filters match active data."
    )


def test_domains_count_composite_and_keyless_concepts():
    model = tolvin.Model("domains")
    pair = model.Concept("Pair", identify_by={"left": tolvin.String, "right": tolvin.String})
    model.Property(f"{pair} has {tolvin.Float:weight}")
    bare = model.Concept("Bare")
    model.Property(f"{bare} has {tolvin.Float:size}")
    problem = make_problem(model)
    variables = [
        ProblemVariable(problem, "Variable_1", pair, pair.weight),
        ProblemVariable(problem, "Variable_2", bare, bare.size),
    ]
    with pytest.raises(ValueError, match="variable on Pair"):
        _validate_variables(variables)
    model.con.execute("INSERT INTO pair (\"left\", \"right\", weight) VALUES ('a', 'b', 1)")
    with pytest.raises(ValueError, match="variable on Bare"):
        _validate_variables(variables)
    model.con.execute("INSERT INTO bare (id, size) VALUES (uuid(), 2)")
    _validate_variables(variables)
