"""Soft-logic constraint losses for the array-only GNN trainer, with hand-written gradients.

Each constraint becomes a small tree of nodes. `forward` gives the constraint's soft truth under the
Lukasiewicz connectives, one value per target node (or per valid join row of a relational
constraint); `backward` pushes a cotangent down the tree and the leaves that read the probability
vector add their share into one gradient array. Only the constructs that `compile_expr_numpy` emits
are covered: this is not a general differentiation engine.

The expression classes are imported inside the compiler only, so that loading this module costs
nothing but numpy. The dispatch helpers here (`_unwrap`, `_leaf_name_and_indices`,
`_literal_value`, `variable_key`) are shared with the tensor compiler, which keeps both back ends
giving the same truth for the same condition.
"""
from __future__ import annotations

from typing import Any, Iterable, Optional

import numpy as np

# The element type the array-only trainer computes in; every value array here has it.
_DTYPE = np.float32

_MASKED_OPS = ("&", "|", "implies")
_EQUALITY_OPS = ("=", "==")


def _as_array(v: Any, like: np.ndarray) -> np.ndarray:
    """`v` as a `_DTYPE` array; a scalar is spread to the shape of `like` (no copy when none is needed)."""
    arr = np.asarray(v, dtype=_DTYPE)
    if arr.ndim == 0:
        return np.full_like(like, arr, dtype=_DTYPE)
    return arr


def _index_array(indices: Any) -> Optional[np.ndarray]:
    if indices is None:
        return None
    return np.asarray(indices, dtype=np.int64)


def _sum_to_shape(cot: np.ndarray, shape: tuple) -> np.ndarray:
    """Undo broadcasting: a length-one (or scalar) operand gets the sum of the cotangent it was spread over."""
    if cot.shape == shape:
        return cot
    if len(shape) == 0:
        return np.asarray(cot.sum(), dtype=_DTYPE)
    return cot.reshape(-1, *shape[1:]).sum(axis=0, keepdims=True).astype(_DTYPE, copy=False)


class _Node:
    def forward(self, probs: np.ndarray) -> np.ndarray:
        raise NotImplementedError

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        raise NotImplementedError


class _Probs(_Node):
    """The probability vector, optionally gathered at the index list of a relational constraint."""

    def __init__(self, indices: Any = None) -> None:
        self.indices = _index_array(indices)

    def forward(self, probs: np.ndarray) -> np.ndarray:
        if self.indices is None:
            return probs
        return probs[self.indices]

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        if self.indices is None:
            d_probs += cot
        else:
            # Unbuffered: a node met in several join rows must receive every row's share.
            np.add.at(d_probs, self.indices, cot)


class _Const(_Node):
    """Static property values or a literal; no gradient path to the probability vector."""

    def __init__(self, value: Any, indices: Any = None) -> None:
        self.value = value
        self.indices = _index_array(indices)

    def is_scalar_literal(self) -> bool:
        return self.indices is None and self.value is not None and np.ndim(self.value) == 0

    def forward(self, probs: np.ndarray) -> np.ndarray:
        if self.value is None:
            base = np.zeros_like(probs)
        else:
            base = _as_array(self.value, probs)
        if self.indices is None:
            return base
        return base[self.indices]

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        return None


class _Not(_Node):
    def __init__(self, sub: _Node) -> None:
        self.sub = sub

    def forward(self, probs: np.ndarray) -> np.ndarray:
        return 1.0 - self.sub.forward(probs)

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        self.sub.backward(-cot, probs, d_probs)


class _Ones(_Node):
    """A presence test: always satisfied, over the whole probability vector."""

    def forward(self, probs: np.ndarray) -> np.ndarray:
        return np.ones_like(probs)

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        return None


class _Binary(_Node):
    """One Lukasiewicz connective; remembers the mask or sign of its latest forward for the backward."""

    def __init__(self, op: Any, left: _Node, right: _Node) -> None:
        self.op = op
        self.left = left
        self.right = right
        self._mask: Optional[np.ndarray] = None
        self._sign: Optional[np.ndarray] = None
        self._shapes: tuple = ((), ())

    def _operands(self, probs: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        left_raw = self.left.forward(probs)
        right_raw = self.right.forward(probs)
        a = _as_array(left_raw, probs)
        b = _as_array(right_raw, probs)
        if a.shape != b.shape and a.size != 1 and b.size != 1:
            # A constant (a literal, or negations and connectives of literals only) meeting an operand
            # gathered per join row acts as a scalar, as in the tensor back end; anything else of
            # unequal length is left to numpy's broadcasting error.
            left_constant, right_constant = _constant_value(self.left), _constant_value(self.right)
            if left_constant is not None:
                a = np.asarray(left_constant, dtype=_DTYPE)
            elif right_constant is not None:
                b = np.asarray(right_constant, dtype=_DTYPE)
        return a, b

    def forward(self, probs: np.ndarray) -> np.ndarray:
        a, b = self._operands(probs)
        self._shapes = (a.shape, b.shape)
        op = self.op
        if op == "&":
            s = a + b - 1.0
            self._mask = (s >= 0.0).astype(_DTYPE)
            return np.maximum(s, 0.0).astype(_DTYPE, copy=False)
        if op == "|":
            s = a + b
            self._mask = (s <= 1.0).astype(_DTYPE)
            return np.minimum(s, 1.0).astype(_DTYPE, copy=False)
        if op == "implies":
            s = (1.0 - a) + b
            self._mask = (s <= 1.0).astype(_DTYPE)
            return np.minimum(s, 1.0).astype(_DTYPE, copy=False)
        if op in _EQUALITY_OPS:
            d = a - b
            self._sign = np.sign(d).astype(_DTYPE)
            return (1.0 - np.abs(d)).astype(_DTYPE, copy=False)
        if op == "!=":
            d = a - b
            self._sign = np.sign(d).astype(_DTYPE)
            return np.abs(d).astype(_DTYPE, copy=False)
        return np.zeros_like(a)

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        op = self.op
        if op in _MASKED_OPS:
            passed = cot * self._mask
            cot_left = -passed if op == "implies" else passed
            cot_right = passed
        elif op in _EQUALITY_OPS:
            cot_left = -cot * self._sign
            cot_right = cot * self._sign
        elif op == "!=":
            cot_left = cot * self._sign
            cot_right = -(cot * self._sign)
        else:
            return
        left_shape, right_shape = self._shapes
        self.left.backward(_sum_to_shape(np.asarray(cot_left, dtype=_DTYPE), left_shape), probs, d_probs)
        self.right.backward(_sum_to_shape(np.asarray(cot_right, dtype=_DTYPE), right_shape), probs, d_probs)


def _constant_value(node: _Node) -> Optional[float]:
    """The value of a subtree that reads neither the probabilities nor static values, else None."""
    if isinstance(node, _Const):
        return float(node.value) if node.is_scalar_literal() else None
    if isinstance(node, _Not):
        inner = _constant_value(node.sub)
        return None if inner is None else 1.0 - inner
    if isinstance(node, _Binary):
        if node.op not in _MASKED_OPS + _EQUALITY_OPS + ("!=",):
            return 0.0  # no connective: false whatever its operands, as the tensor back end's constant
        a, b = _constant_value(node.left), _constant_value(node.right)
        if a is None or b is None:
            return None
        one = np.ones(1, dtype=_DTYPE)
        # The same formulas on one-element operands; a constant passes no gradient, so the masks these
        # leave behind are never read for the probabilities.
        return float(_Binary(node.op, _Const(a), _Const(b)).forward(one)[0])
    return None


# --- dispatch helpers shared with the tensor compiler -----------------------------------------


def _plain_attr(obj: Any, name: str, default: Any = None) -> Any:
    """Read a stored attribute; on a property reference, never start a chained traversal."""
    from tolvin_duckdb.expression import _read_plain

    return _read_plain(obj, name, default)


_MISSING = object()


def _unwrap(expr: Any) -> Any:
    """Strip one wrapper that carries `expr` (an alias), never a negation or presence test."""
    from tolvin_duckdb.expression import NegatedExpression, PresenceExpression

    if isinstance(expr, (NegatedExpression, PresenceExpression)):
        return expr
    inner = _plain_attr(expr, "expr", _MISSING)
    return expr if inner is _MISSING else inner


def variable_key(ref: Any) -> Optional[str]:
    """The key of a query variable in `var_to_indices`: its alias when set, else its concept's name.

    A concept used as a variable has an `alias` method, not an alias text, so only text counts.
    """
    if ref is None:
        return None
    alias = getattr(ref, "alias", None)
    key = alias if isinstance(alias, str) and alias else getattr(ref, "_concept_name", None)
    return None if key is None else str(key)


class StaticValues(dict):
    """A constraint's static values: by property name for the target concept, and by (concept name,
    property name) for a property read through another concept's joined variable.

    It knows the target concept, so that a leaf reached through another concept never reads the
    target's values (or its probabilities) under the same name. A plain dictionary knows no concept
    and is looked up by name alone.
    """

    def __init__(self, target_concept_name: Any, values: Any = ()) -> None:
        super().__init__(values)
        self.target_concept_name = target_concept_name


def reference_variable_and_concept(ref: Any) -> tuple[Any, Any]:
    """(the variable a property reference is reached through, that variable's concept name), or Nones."""
    concept_ref = _plain_attr(ref, "concept_ref")
    if concept_ref is None:
        return None, None
    concept = getattr(concept_ref, "concept", None)
    return concept_ref, getattr(concept if concept is not None else concept_ref, "_concept_name", None)


def related_static_key(node_values: Any, expr: Any, name: Any) -> Optional[tuple]:
    """The key of a leaf's values when it is reached through a concept other than the target, else None."""
    if not isinstance(node_values, StaticValues):
        return None
    _variable, concept_name = reference_variable_and_concept(expr)
    if concept_name is None or concept_name == node_values.target_concept_name:
        return None
    return (concept_name, name)


def _leaf_name_and_indices(expr: Any, var_to_indices: Optional[dict]) -> tuple[Any, Optional[list]]:
    name = _plain_attr(expr, "name", _MISSING)
    if name is _MISSING:
        name = _plain_attr(expr, "prop_obj").name
    key = variable_key(_plain_attr(expr, "concept_ref"))
    indices = None
    if var_to_indices and key is not None and key in var_to_indices:
        indices = var_to_indices[key]
    return name, indices


def _literal_value(expr: Any) -> float:
    if isinstance(expr, (bool, int, float, np.bool_, np.integer, np.floating)):
        return float(expr)
    return 0.0


def _traversal_operands(expr: Any) -> tuple[Any, Any]:
    """A traversal assertion `ref(target)` is scored as the equality of the member and its target.

    For a value property that is exactly what it asserts; a relationship member reads as zeros and a
    variable target as the literal 0.0, so the assertion is fully true in every joined row, which is
    where the join query already put it.
    """
    target = expr.target
    if isinstance(target, tuple):
        target = target[-1] if target else None
    return expr.prop_ref, target


# --- compiler and loss ------------------------------------------------------------------------


def compile_expr_numpy(
    expr: Any, target_prop_name: Any, node_values: Any, var_to_indices: Optional[dict] = None
) -> _Node:
    """Build the node tree of one constraint condition; its forward is the condition's soft truth."""
    from tolvin_duckdb.expression import (
        Expression,
        NegatedExpression,
        PresenceExpression,
        PropertyReference,
        PropertyReferenceCall,
    )
    from tolvin_duckdb.property import Property

    def build(node: Any) -> _Node:
        return compile_expr_numpy(node, target_prop_name, node_values, var_to_indices)

    expr = _unwrap(expr)
    if isinstance(expr, PropertyReferenceCall):
        prop_ref, target = _traversal_operands(expr)
        return _Binary("=", build(prop_ref), build(target))
    if isinstance(expr, (PropertyReference, Property)):
        name, indices = _leaf_name_and_indices(expr, var_to_indices)
        related = related_static_key(node_values, expr, name)
        if related is None and name == target_prop_name:
            return _Probs(indices)
        return _Const(node_values.get(name if related is None else related), indices)
    if isinstance(expr, NegatedExpression):
        return _Not(build(expr.expr))
    if isinstance(expr, PresenceExpression):
        return _Ones()
    if isinstance(expr, Expression):
        left = build(expr.left)
        right = build(expr.right)
        return _Binary(expr.op, left, right)
    return _Const(_literal_value(expr))


def logic_loss_and_grad(nodes: Iterable[_Node], probs: Any) -> tuple[float, np.ndarray]:
    """Sum over the trees of mean(1 - truth), and its gradient with respect to `probs` (unweighted)."""
    probs = np.asarray(probs, dtype=_DTYPE)
    total = 0.0
    d_probs = np.zeros_like(probs)
    for node in nodes:
        # Forward and backward of one tree run back to back: its connectives keep this step's masks.
        truth = _as_array(node.forward(probs), probs)
        if truth.size:
            total += float(np.mean(1.0 - truth))
        k = max(truth.size, 1)
        node.backward(np.full_like(truth, -1.0 / k), probs, d_probs)
    return total, d_probs
