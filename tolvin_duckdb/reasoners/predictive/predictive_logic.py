"""Logic constraints over a predicted property, compiled into soft-logic loss terms for GNN training.

`compile_logic_constraints` decides which constraints concern the target concept, loads the static
property values they read, resolves the node indices of relational constraints through a join query,
and hands each condition to a compiler: `compile_expr` here for the tensor back end (closures of
torch operations), `compile_expr_numpy` for the array back end (nodes with their own gradients).
All database work happens here, once per training run; the terms only do arithmetic.
"""
from __future__ import annotations

from typing import Any, Callable, Optional

import numpy as np
import pandas as pd

try:
    import torch
    HAS_TORCH = True
except ImportError:  # the tensor back end then yields no loss terms
    HAS_TORCH = False

from tolvin_duckdb.compiler.utils import extract_variables
from tolvin_duckdb.concept import Concept
from tolvin_duckdb.concept_helpers import ConceptReference
from tolvin_duckdb.expression import (
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_df
from tolvin_duckdb.property import Property
from tolvin_duckdb.query import Query
from tolvin_duckdb.reasoners.predictive.predictive_data import get_gnn_pk_column
from tolvin_duckdb.reasoners.predictive.predictive_logic_numpy import (
    _MISSING,
    StaticValues,
    _leaf_name_and_indices,
    _literal_value,
    _plain_attr,
    _traversal_operands,
    _unwrap,
    reference_variable_and_concept,
    related_static_key,
    variable_key,
)

TruthFn = Callable[[Any], Any]


class _IdentitySet:
    """Insertion-ordered set of variables by object identity (expression nodes overload equality)."""

    def __init__(self) -> None:
        self._items: list = []
        self._ids: set[int] = set()

    def add(self, item: Any) -> None:
        if id(item) not in self._ids:
            self._ids.add(id(item))
            self._items.append(item)

    def __iter__(self):
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)


# --- walking a constraint ---------------------------------------------------------------------


def _walk(node: Any, on_reference: Callable, on_variable: Callable) -> None:
    """Visit a constraint depth-first, left before right: its property references and its variables."""
    if node is None:
        return
    if isinstance(node, (list, tuple)):
        for item in node:
            _walk(item, on_reference, on_variable)
        return
    if isinstance(node, Query):
        for item in node.filters:
            _walk(item, on_reference, on_variable)
        return
    inner = _plain_attr(node, "expr", _MISSING)
    if inner is not _MISSING:
        _walk(inner, on_reference, on_variable)
        return
    if isinstance(node, PropertyReferenceCall):
        _walk(node.prop_ref, on_reference, on_variable)
        _walk(node.target, on_reference, on_variable)
        return
    if isinstance(node, RelationshipCall):
        _walk(node.args, on_reference, on_variable)
        return
    if isinstance(node, PropertyReference):
        on_reference(node)
        return
    if isinstance(node, ConceptReference):
        on_variable(node, node.concept)
        return
    if isinstance(node, Concept):
        on_variable(node, node)
        return
    if isinstance(node, Expression):
        _walk(node.left, on_reference, on_variable)
        _walk(node.right, on_reference, on_variable)


def _is_relationship(ref: Any) -> bool:
    # Only the base class marks a relationship; subclasses (prediction links) read as properties.
    prop_obj = _plain_attr(ref, "prop_obj")
    return prop_obj is not None and type(prop_obj).__name__ == "Relationship"


def extract_properties_and_variables(
    expr: Any, target_concept_name: Any, target_prop_name: Any, props: Any, vars_set: Any
) -> None:
    """Add the static property names that `expr` reads to `props`, its target-concept variables to `vars_set`."""

    def on_reference(ref: PropertyReference) -> None:
        concept_ref, concept_name = reference_variable_and_concept(ref)
        if concept_ref is None:
            return
        if concept_name == target_concept_name:
            vars_set.add(concept_ref)
        if _is_relationship(ref):
            return
        name = _plain_attr(ref, "name")
        if name != target_prop_name:
            props.add(name)

    def on_variable(var: Any, concept: Any) -> None:
        if getattr(concept, "_concept_name", None) == target_concept_name:
            vars_set.add(var)

    _walk(expr, on_reference, on_variable)


def _related_properties(expr: Any, target_concept_name: Any) -> list:
    """(concept name, property name, variable key) of each property read through another concept's variable."""
    found: list = []

    def on_reference(ref: PropertyReference) -> None:
        concept_ref, concept_name = reference_variable_and_concept(ref)
        if concept_ref is None or concept_name is None or concept_name == target_concept_name:
            return
        if not _is_relationship(ref):
            found.append((concept_name, _plain_attr(ref, "name"), variable_key(concept_ref)))

    _walk(expr, on_reference, lambda var, concept: None)
    return found


# --- static values ----------------------------------------------------------------------------


def _text_keyed(index_map: Any) -> dict:
    return {str(key): idx for key, idx in (index_map or {}).items()}


def _column_name(concept: Any, prop_name: str) -> str:
    properties = getattr(concept, "properties", None) or {}
    prop = properties.get(prop_name) if hasattr(properties, "get") else None
    column = getattr(prop, "column_name", None) if prop is not None else None
    return column if column else prop_name


def load_static_property_values(model: Any, concept_name: Any, prop_name: Any, node_to_idx: dict) -> np.ndarray:
    """One value per node of the concept, in node-index order; 0.0 where missing, NULL or not a number."""
    concept = model._concepts[concept_name]
    key_column = get_gnn_pk_column(concept)
    # A property may live in a column of another name; reading its name would silently give zeros.
    column = _column_name(concept, prop_name)
    statement = (
        "SELECT " + quote_identifier(key_column) + ", " + quote_identifier(column)
        + " FROM " + quote_identifier(concept.table_name)
    )
    try:
        frame = fetch_df(model.con, statement)
    except Exception:  # a property without a column reads as zeros, as documented for the trainer
        frame = pd.DataFrame()

    index_map = _text_keyed(node_to_idx.get(concept_name))
    values = np.zeros(len(index_map), dtype=np.float32)
    if frame.empty:
        return values
    positions = frame.iloc[:, 0].astype(str).map(index_map)
    known = positions.notna()
    if not known.any():
        return values
    column_values = frame.iloc[:, 1][known]
    if not pd.api.types.is_numeric_dtype(column_values):
        column_values = column_values.astype(str).str.lower().replace({"true": "1.0", "false": "0.0"})
    numbers = pd.to_numeric(column_values, errors="coerce").fillna(0.0)
    values[positions[known].astype(np.int64).to_numpy()] = numbers.to_numpy(dtype=np.float32)
    return values


# --- tensor back end --------------------------------------------------------------------------


def _gather(tensor: Any, index: Any) -> Any:
    return tensor if index is None else tensor[index.to(tensor.device)]


def _long_tensor(indices: Optional[list]) -> Any:
    return None if indices is None else torch.as_tensor(np.asarray(indices, dtype=np.int64))


def _connective(op: Any, left: TruthFn, right: TruthFn) -> Optional[TruthFn]:
    if op == "&":
        return lambda probs: torch.clamp(left(probs) + right(probs) - 1.0, min=0.0)
    if op == "|":
        return lambda probs: torch.clamp(left(probs) + right(probs), max=1.0)
    if op == "implies":
        return lambda probs: torch.clamp(1.0 - left(probs) + right(probs), max=1.0)
    if op in ("=", "=="):
        return lambda probs: 1.0 - torch.abs(left(probs) - right(probs))
    if op == "!=":
        return lambda probs: torch.abs(left(probs) - right(probs))
    return None


def _constant(value: float) -> TruthFn:
    def truth(probs: Any) -> Any:
        dtype = probs.dtype if probs.is_floating_point() else torch.float32
        return torch.tensor(value, dtype=dtype, device=probs.device)

    return truth


def compile_expr(
    expr: Any, target_prop_name: Any, node_tensors: dict, var_to_indices: Optional[dict] = None
) -> TruthFn:
    """A callable of the probability tensor giving the condition's soft (Lukasiewicz) truth."""

    def build(node: Any) -> TruthFn:
        return compile_expr(node, target_prop_name, node_tensors, var_to_indices)

    expr = _unwrap(expr)
    if isinstance(expr, PropertyReferenceCall):
        prop_ref, target = _traversal_operands(expr)
        return _connective("=", build(prop_ref), build(target))
    if isinstance(expr, (PropertyReference, Property)):
        name, indices = _leaf_name_and_indices(expr, var_to_indices)
        index = _long_tensor(indices)
        related = related_static_key(node_tensors, expr, name)
        if related is None and name == target_prop_name:
            return lambda probs: _gather(probs, index)
        static = node_tensors.get(name if related is None else related)
        if static is None:
            return lambda probs: _gather(torch.zeros_like(probs), index)
        return lambda probs: _gather(static.to(probs.device), index)
    if isinstance(expr, NegatedExpression):
        operand = build(expr.expr)
        return lambda probs: 1.0 - operand(probs)
    if isinstance(expr, PresenceExpression):
        return lambda probs: torch.ones_like(probs)
    if isinstance(expr, Expression):
        left = build(expr.left)
        right = build(expr.right)
        combined = _connective(expr.op, left, right)
        if combined is not None:
            return combined
        return _constant(0.0)
    return _constant(_literal_value(expr))


def _loss_term(truth_fn: TruthFn) -> TruthFn:
    return lambda probs: 1.0 - truth_fn(probs)


# --- compiling the constraints ----------------------------------------------------------------


def _condition_position(source: Any) -> int:
    """Where the negated condition stands among a violation query's filters.

    `require` puts it last; narrowing the requirement afterwards (`.where(...)` on its handle)
    appends filters behind it and records the filters as they were, whose last one it stays.
    """
    original = getattr(source, "__dict__", {}).get("_original_filters")
    return len(original) - 1 if original else len(source.filters) - 1


def _actual_condition(source: Any) -> Any:
    """The negated filter of a violation query with one negation removed: the condition it negates."""
    negated = source.filters[_condition_position(source)]
    return negated.expr if isinstance(negated, NegatedExpression) else negated


def _join_filters(source: Any) -> list:
    """Every filter of a violation query but its negated condition: the bindings, joins and narrowing."""
    position = _condition_position(source)
    return [f for i, f in enumerate(source.filters) if i != position]


def _narrowing_filters(source: Any, condition_is_query: bool) -> list:
    """The filters that restrict which rows a plain constraint covers.

    For a query given as the constraint, every filter but the negated condition and the bare variables
    it binds; for a requirement over an expression, the filters that `.where(...)` appended.
    """
    if not isinstance(source, Query):
        return []
    position = _condition_position(source)
    if condition_is_query:
        return [
            f for i, f in enumerate(source.filters)
            if i != position and not isinstance(f, (Concept, ConceptReference))
        ]
    return list(source.filters[position + 1:])


def _variable_concept_name(var: Any) -> Any:
    concept = getattr(var, "concept", None)
    name = getattr(concept, "_concept_name", None) if concept is not None else None
    if name:
        return name
    return getattr(var, "_concept_name", None) or getattr(var, "name", None)


def _identity_column(var: Any) -> Any:
    """The variable's node identity: its concept's single key, else `id`.

    On a concept keyed by another name, `id` is no identity: the concept itself (unlike a reference
    to it) would take it for a new property, and the join query would fail on a missing column.
    """
    concept = getattr(var, "concept", None)
    keys = list(getattr(var if concept is None else concept, "identify_by", None) or {})
    return getattr(var, keys[0]) if len(keys) == 1 else var.id


def _relational_indices(model: Any, v_query: Any, node_to_idx: dict) -> Optional[dict]:
    """Index lists of the constraint's valid join rows per variable key, or None when there are none."""
    join_filters = _join_filters(v_query)
    found = _IdentitySet()
    for join_filter in join_filters:
        extract_variables(join_filter, found)
    ref_vars = list(found)
    if not ref_vars:
        return None
    # The constraints being compiled are soft: data that breaks them (unknown targets included) is
    # what training corrects, so the model's requirement check must not stop this query.
    bypassed = getattr(model, "_bypass_requirements", False)
    model._bypass_requirements = True
    try:
        frame = Query(model, join_filters).select(*[_identity_column(var) for var in ref_vars]).to_df()
    except Exception:  # a constraint whose joins cannot run simply contributes no term
        return None
    finally:
        model._bypass_requirements = bypassed
    if frame.empty:
        return None

    columns = []
    for i, var in enumerate(ref_vars):
        index_map = _text_keyed(node_to_idx.get(_variable_concept_name(var)))
        columns.append(frame.iloc[:, i].astype(str).map(index_map))
    mapped = pd.concat(columns, axis=1, ignore_index=True).dropna()
    if mapped.empty:
        return None
    rows = mapped.to_numpy().astype(np.int64)

    var_to_indices: dict = {}
    for i, var in enumerate(ref_vars):
        key = variable_key(var)
        if key is not None:
            var_to_indices[key] = rows[:, i].tolist()
    return var_to_indices


def _load_related_values(
    model: Any, walked: Any, target_concept_name: Any, node_to_idx: dict, var_to_indices: dict,
    node_tensors: StaticValues, container: Callable,
) -> None:
    """Static values of the properties read through another concept's joined variable, in its node order.

    Its index list points into that concept's node map, so its values come from that concept's table;
    a property of the same name on the target concept must not stand in for them.
    """
    for concept_name, prop_name, key in _related_properties(walked, target_concept_name):
        if key in var_to_indices and (concept_name, prop_name) not in node_tensors:
            values = load_static_property_values(model, concept_name, prop_name, node_to_idx)
            node_tensors[(concept_name, prop_name)] = container(values)


def _constraint_triples(model: Any, constraints_list: Any) -> list:
    if constraints_list is not None:
        return [("custom_constraint_" + str(i), c, None) for i, c in enumerate(constraints_list)]
    return list(getattr(model, "_requirements", None) or [])


def compile_logic_constraints(
    model: Any,
    target_concept_name: Any,
    target_prop_name: Any,
    node_to_idx: dict,
    constraints_list: Any = None,
    backend: str = "torch",
) -> list:
    """One loss term per constraint that concerns the target concept, in constraint order."""
    if backend == "numpy":
        from tolvin_duckdb.reasoners.predictive.predictive_logic_numpy import compile_expr_numpy

        compiler: Callable = compile_expr_numpy
        container: Callable = lambda values: values  # noqa: E731
        wrap: Callable = lambda truth: truth  # noqa: E731
    else:
        if not HAS_TORCH:
            return []
        compiler = compile_expr
        container = lambda values: torch.as_tensor(values, dtype=torch.float32)  # noqa: E731
        wrap = _loss_term

    compiled_losses: list = []
    for _name, condition, violation_query in _constraint_triples(model, constraints_list):
        props: set = set()
        vars_set = _IdentitySet()
        walked = condition if condition is not None else violation_query
        extract_properties_and_variables(walked, target_concept_name, target_prop_name, props, vars_set)
        if not len(vars_set):
            continue

        node_tensors = StaticValues(target_concept_name, {
            name: container(load_static_property_values(model, target_concept_name, name, node_to_idx))
            for name in props
        })

        if len(vars_set) > 1:
            v_query = violation_query if violation_query is not None else condition
            var_to_indices = _relational_indices(model, v_query, node_to_idx)
            if var_to_indices is None:
                continue
            _load_related_values(model, walked, target_concept_name, node_to_idx, var_to_indices, node_tensors, container)
            actual = _actual_condition(v_query)
            compiled_losses.append(wrap(compiler(actual, target_prop_name, node_tensors, var_to_indices)))
            continue

        if isinstance(condition, Query):
            source, actual = condition, _actual_condition(condition)
        elif condition is None:
            source, actual = violation_query, _actual_condition(violation_query)
        else:
            source, actual = violation_query, condition
        var_to_indices = None
        if _narrowing_filters(source, condition_is_query=source is condition or condition is None):
            # Narrowed: the condition holds only on the rows the other filters keep.
            var_to_indices = _relational_indices(model, source, node_to_idx)
            if var_to_indices is None:
                continue
            _load_related_values(model, walked, target_concept_name, node_to_idx, var_to_indices, node_tensors, container)
        compiled_losses.append(wrap(compiler(actual, target_prop_name, node_tensors, var_to_indices)))
    return compiled_losses
