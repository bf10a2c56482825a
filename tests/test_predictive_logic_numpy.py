"""Array back end of the logic-constraint losses: node truths, hand-written gradients, compiler and loss."""
from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

from tolvin_duckdb.expression import (
    AliasedExpression,
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
)
from tolvin_duckdb.reasoners.predictive.predictive_logic_numpy import (
    _DTYPE,
    _as_array,
    _Binary,
    _Const,
    _Node,
    _Not,
    _Ones,
    _Probs,
    compile_expr_numpy,
    logic_loss_and_grad,
)


def ref(name, alias=None):
    """A property reference as the compiler reads it: name, the variable it goes through, no declaration."""
    variable = SimpleNamespace(alias=alias) if alias is not None else None
    return PropertyReference(variable, name, None)


def run(node, probs, cot=None):
    """One forward/backward pair; returns (truth, d_probs)."""
    probs = np.asarray(probs, dtype=_DTYPE)
    truth = node.forward(probs)
    d_probs = np.zeros_like(probs)
    node.backward(np.ones_like(truth) if cot is None else np.asarray(cot, dtype=_DTYPE), probs, d_probs)
    return truth, d_probs


# Operands a = probs[0] and b = probs[1]; with cotangent 1 the gradient shows what each operand received.
CONNECTIVES = [
    # op, a, b, truth, received by left, received by right
    ("&", 0.25, 0.75, 0.0, 1.0, 1.0),
    ("&", 0.25, 0.5, 0.0, 0.0, 0.0),
    ("&", 0.75, 0.75, 0.5, 1.0, 1.0),
    ("|", 0.5, 0.5, 1.0, 1.0, 1.0),
    ("|", 0.75, 0.5, 1.0, 0.0, 0.0),
    ("|", 0.25, 0.5, 0.75, 1.0, 1.0),
    ("implies", 0.5, 0.5, 1.0, -1.0, 1.0),
    ("implies", 0.75, 0.25, 0.5, -1.0, 1.0),
    ("implies", 0.25, 0.75, 1.0, 0.0, 0.0),
    ("=", 0.25, 0.75, 0.5, 1.0, -1.0),
    ("==", 0.75, 0.25, 0.5, -1.0, 1.0),
    ("=", 0.5, 0.5, 1.0, 0.0, 0.0),
    ("!=", 0.25, 0.75, 0.5, -1.0, 1.0),
    ("!=", 0.5, 0.5, 0.0, 0.0, 0.0),
    (">", 0.75, 0.25, 0.0, 0.0, 0.0),
]


@pytest.mark.parametrize("op,a,b,truth,to_left,to_right", CONNECTIVES)
def test_connective_truth_and_cotangents(op, a, b, truth, to_left, to_right):
    node = _Binary(op, _Probs([0]), _Probs([1]))
    value, d_probs = run(node, [a, b])
    assert value.dtype == _DTYPE
    assert value.tolist() == [truth]
    assert d_probs.tolist() == [to_left, to_right]


def test_truths_leave_unit_interval_for_values_outside_it():
    # A static amount of 30 against a probability of 0.4: equality is not clamped.
    node = _Binary("=", _Const(np.array([30.0], dtype=_DTYPE)), _Probs())
    value, d_probs = run(node, [0.4])
    assert value[0] == pytest.approx(-28.6, abs=1e-5)
    assert d_probs.tolist() == [1.0]


def test_scatter_add_counts_every_occurrence_of_a_repeated_index():
    probs = np.arange(7, dtype=_DTYPE) / 10
    node = _Probs([2, 2, 5])
    value, d_probs = run(node, probs, cot=[1.0, 2.0, 4.0])
    assert value.tolist() == pytest.approx([0.2, 0.2, 0.5])
    assert d_probs.tolist() == [0.0, 0.0, 3.0, 0.0, 0.0, 4.0, 0.0]


def test_leaf_forms():
    probs = np.array([0.1, 0.2, 0.3, 0.4], dtype=_DTYPE)
    # The whole vector is passed on without a copy.
    assert _Probs().forward(probs) is probs
    assert _Const(None, [0, 1, 3]).forward(probs).tolist() == [0.0, 0.0, 0.0]
    assert _Const(1.0).forward(probs).tolist() == [1.0] * 4
    assert _Const([5, 6, 7, 8], [3, 0]).forward(probs).tolist() == [8.0, 5.0]
    assert _Ones().forward(probs).tolist() == [1.0] * 4
    value, d_probs = run(_Not(_Probs()), probs, cot=[1.0, 2.0, 3.0, 4.0])
    assert value.tolist() == pytest.approx([0.9, 0.8, 0.7, 0.6])
    assert d_probs.tolist() == [-1.0, -2.0, -3.0, -4.0]
    for leaf in (_Const(2.0), _Const(None, [1]), _Ones()):
        _, d_probs = run(leaf, probs)
        assert not d_probs.any()
    with pytest.raises(NotImplementedError):
        _Node().forward(probs)


def test_as_array_spreads_scalars_and_keeps_arrays():
    like = np.zeros(3, dtype=_DTYPE)
    assert _as_array(2, like).tolist() == [2.0, 2.0, 2.0]
    same = np.ones(2, dtype=_DTYPE)
    assert _as_array(same, like) is same
    assert _as_array([1, 2], like).dtype == _DTYPE


def test_backward_uses_the_latest_forward():
    node = _Binary("&", _Probs([0]), _Probs([1]))
    probs = np.array([0.25, 0.5], dtype=_DTYPE)
    node.forward(np.array([0.9, 0.9], dtype=_DTYPE))
    node.forward(probs)  # below the bound now: the mask closes
    d_probs = np.zeros_like(probs)
    node.backward(np.ones(1, dtype=_DTYPE), probs, d_probs)
    assert not d_probs.any()

    eq = _Binary("=", _Probs([0]), _Probs([1]))
    eq.forward(np.array([0.9, 0.1], dtype=_DTYPE))
    _, d_probs = run(eq, [0.1, 0.9])
    assert d_probs.tolist() == [1.0, -1.0]


def test_literal_against_rows_of_a_relational_constraint_acts_as_a_scalar():
    # Two join rows over four nodes: the literal must not be spread to the four nodes.
    probs = [0.2, 0.9, 0.4, 0.7]
    value, d_probs = run(_Binary("=", _Probs([1, 3]), _Const(1.0)), probs)
    assert value.tolist() == pytest.approx([0.9, 0.7])
    assert d_probs.tolist() == [0.0, 1.0, 0.0, 1.0]
    # A length-one operand gets the summed cotangent back, as automatic differentiation would give it.
    value, d_probs = run(_Binary("&", _Probs([0]), _Probs([1, 3])), [0.6, 0.9, 0.0, 0.7])
    assert value.tolist() == pytest.approx([0.5, 0.3])
    assert d_probs.tolist() == [2.0, 1.0, 0.0, 1.0]
    # A presence test keeps the vector's length and cannot meet per-row operands.
    with pytest.raises(ValueError):
        _Binary("&", _Probs([1, 3, 0]), _Ones()).forward(np.asarray(probs, dtype=_DTYPE))


# --- compiler ---------------------------------------------------------------------------------

P = ref("p")
AGE = ref("age")


@pytest.mark.parametrize(
    "expr,kind",
    [
        (P, _Probs),
        (ref("p", alias="other"), _Probs),  # only the name is compared, never the concept
        (AGE, _Const),
        (NegatedExpression(P), _Not),
        (PresenceExpression(P), _Ones),
        (Expression(P, "&", AGE), _Binary),
        (Expression(P, ">", AGE), _Binary),
        (AliasedExpression(P, "x"), _Probs),
        (3, _Const),
    ],
)
def test_compile_dispatch(expr, kind):
    assert type(compile_expr_numpy(expr, "p", {"age": np.zeros(2, dtype=_DTYPE)})) is kind


PROBS = [0.2, 0.6, 0.9, 0.5]
AGES = np.array([1.0, 0.0, 1.0, 0.0], dtype=_DTYPE)


@pytest.mark.parametrize(
    "expr,truth",
    [
        (P, PROBS),
        (NegatedExpression(P), [0.8, 0.4, 0.1, 0.5]),
        (NegatedExpression(NegatedExpression(P)), PROBS),
        (Expression(P, "=", 1), PROBS),
        (Expression(P, "=", 0), [0.8, 0.4, 0.1, 0.5]),
        (Expression(AGE, "implies", P), [0.2, 1.0, 0.9, 1.0]),
        (Expression(P, "|", AGE), [1.0, 0.6, 1.0, 0.5]),
        (ref("unloaded"), [0.0] * 4),
        (True, [1.0] * 4),
        (False, [0.0] * 4),
        ("text", [0.0] * 4),
        (PresenceExpression(ref("unloaded")), [1.0] * 4),
        # Only one wrapper is removed; the inner one is no construct the compiler knows.
        (AliasedExpression(AliasedExpression(P, "x"), "y"), [0.0] * 4),
    ],
)
def test_compiled_truths(expr, truth):
    node = compile_expr_numpy(expr, "p", {"age": AGES})
    value = _as_array(node.forward(np.asarray(PROBS, dtype=_DTYPE)), np.asarray(PROBS, dtype=_DTYPE))
    assert value.tolist() == pytest.approx(truth)


def test_compiler_uses_index_lists_by_variable_key():
    indices = {"a": [0, 2], "b": [1, 3]}
    expr = Expression(ref("p", alias="a"), "=", ref("p", alias="b"))
    value, d_probs = run(compile_expr_numpy(expr, "p", {}, indices), PROBS)
    assert value.tolist() == pytest.approx([0.6, 0.6])
    assert d_probs.tolist() == pytest.approx([1.0, -1.0, -1.0, 1.0])
    # A key that has no list, and an empty dictionary, leave the whole vector.
    assert len(compile_expr_numpy(ref("p", alias="c"), "p", {}, indices).forward(np.zeros(4, _DTYPE))) == 4
    assert compile_expr_numpy(ref("p", alias="a"), "p", {}, {}).indices is None


def test_property_without_name_or_declaration_raises():
    with pytest.raises(AttributeError):
        compile_expr_numpy(PropertyReference.__new__(PropertyReference), "p", {})


# --- loss and gradient ------------------------------------------------------------------------


def test_loss_of_no_constraints():
    total, d_probs = logic_loss_and_grad([], [0.5, 0.5, 0.5])
    assert total == 0.0
    assert d_probs.dtype == _DTYPE and d_probs.tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "nodes,total,grad",
    [
        ([_Probs()], 0.45, [-0.25] * 4),
        ([_Not(_Probs())], 0.55, [0.25] * 4),
        ([_Probs([0, 0, 3])], 1 - (0.2 + 0.2 + 0.5) / 3, [-2 / 3, 0.0, 0.0, -1 / 3]),
        ([_Const(1.0)], 0.0, [0.0] * 4),
        ([_Const(0.0)], 1.0, [0.0] * 4),
        ([_Ones()], 0.0, [0.0] * 4),
        ([_Probs([])], 0.0, [0.0] * 4),
        ([_Probs(), _Probs([1])], 0.45 + 0.4, [-0.25, -1.25, -0.25, -0.25]),
    ],
)
def test_loss_and_gradient(nodes, total, grad):
    got_total, d_probs = logic_loss_and_grad(nodes, np.asarray(PROBS, dtype=np.float64))
    assert isinstance(got_total, float)
    assert got_total == pytest.approx(total, abs=1e-6)
    assert d_probs.dtype == _DTYPE
    assert d_probs.tolist() == pytest.approx(grad, abs=1e-6)


def _finite_difference(nodes, probs, eps=1e-3):
    grad = np.zeros(len(probs))
    for i in range(len(probs)):
        up, down = probs.copy(), probs.copy()
        up[i] += eps
        down[i] -= eps
        grad[i] = (logic_loss_and_grad(nodes, up)[0] - logic_loss_and_grad(nodes, down)[0]) / (2 * eps)
    return grad


STATIC = np.array([1.0, 0.0, 1.0, 1.0, 0.0, 0.3], dtype=_DTYPE)
GRADIENT_CASES = [
    Expression(ref("age"), "implies", ref("p")),
    Expression(NegatedExpression(ref("p")), "|", ref("age")),
    Expression(Expression(ref("p"), "&", ref("age")), "=", Expression(ref("p"), "!=", 0.25)),
    Expression(ref("p", alias="a"), "implies", ref("p", alias="b")),
    Expression(Expression(ref("p", alias="a"), "&", ref("p", alias="b")), "!=", ref("age", alias="a")),
]


@pytest.mark.parametrize("expr", GRADIENT_CASES)
def test_gradient_matches_finite_differences(expr):
    # Probabilities chosen away from every kink of the piecewise-linear connectives.
    probs = np.array([0.13, 0.71, 0.42, 0.88, 0.36, 0.57])
    indices = {"a": [0, 1, 1, 4], "b": [2, 3, 5, 5]}
    nodes = [compile_expr_numpy(expr, "p", {"age": STATIC}, indices)]
    _, d_probs = logic_loss_and_grad(nodes, probs)
    assert d_probs.any()
    assert d_probs == pytest.approx(_finite_difference(nodes, probs), abs=2e-3)
