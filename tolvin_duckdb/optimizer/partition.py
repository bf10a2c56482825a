"""Semantic partition pruning, and the three-valued knowledge it decides with.

A concept may declare that its rows fall into partitions by one key property.
For each query variable of such a concept the pass tests every partition
against what the query's filters (and the model's requirements) fix about the
key; when one partition is left its condition becomes an explicit filter, and
when none is left the query gets an always-false filter.

    partitions {low: (0, 10), mid: (10, 20)}; where(x.k == 15)  ->  where(x.k == 15, x.k >= 10 & x.k < 20)
    partitions {low: (0, 10), mid: (10, 20)}; where(x.k == 25)  ->  where(x.k == 25, 1 == 2)
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.compiler.utils import (
    extract_variables,
    get_canonical_str,
    is_concept_like,
    is_kind,
    read_stored,
)
from tolvin_duckdb.concept import ConceptReference
from tolvin_duckdb.expression import Expression, NegatedExpression, PropertyReference

_ORDERING = (">", ">=", "<", "<=")


def _is_literal(value: Any) -> bool:
    return isinstance(value, (bool, int, float, str))


def _key(ref: PropertyReference) -> str:
    return get_canonical_str(ref)


def bind_expr(expr: Any, concept_var: Any) -> Any:
    """`expr`, written against a concept, with that concept's property references moved onto `concept_var`."""
    if expr is None:
        return None
    if isinstance(expr, PropertyReference):
        var_concept = read_stored(concept_var, "concept", concept_var)
        own_ref = read_stored(expr, "concept_ref")
        ref_concept = read_stored(own_ref, "concept", own_ref)
        if var_concept is ref_concept:
            return PropertyReference(concept_var, read_stored(expr, "name"), read_stored(expr, "prop_obj"))
        return expr
    if isinstance(expr, Expression):
        return Expression(bind_expr(expr.left, concept_var), expr.op, bind_expr(expr.right, concept_var))
    if isinstance(expr, NegatedExpression):
        return NegatedExpression(bind_expr(expr.expr, concept_var))
    return expr


def make_partition_condition(concept_var: Any, partition_by: str, val: Any) -> Any:
    """The condition that the rows of one partition satisfy, through `concept_var`; None when there is none."""
    prop_ref = getattr(concept_var, partition_by)
    if isinstance(val, (Expression, NegatedExpression, PropertyReference)):
        return bind_expr(val, concept_var)
    if isinstance(val, tuple) and len(val) == 2:
        low, high = val
        lower = prop_ref >= low if low is not None else None
        upper = prop_ref < high if high is not None else None
        if lower is not None and upper is not None:
            return lower & upper
        return lower if lower is not None else upper
    return Expression(prop_ref, "=", val)


def max_lower(l1: Optional[tuple], l2: Optional[tuple]) -> Optional[tuple]:
    """The stricter of two lower bounds (value, inclusive)."""
    if l1 is None:
        return l2
    if l2 is None:
        return l1
    if l1[0] > l2[0]:
        return l1
    if l2[0] > l1[0]:
        return l2
    # Equal values: the exclusive bound is the stricter one.
    return (l1[0], bool(l1[1] and l2[1]))


def min_upper(u1: Optional[tuple], u2: Optional[tuple]) -> Optional[tuple]:
    """The stricter of two upper bounds (value, inclusive)."""
    if u1 is None:
        return u2
    if u2 is None:
        return u1
    if u1[0] < u2[0]:
        return u1
    if u2[0] < u1[0]:
        return u2
    return (u1[0], bool(u1[1] and u2[1]))


def prune_redundant_bound(cond: Any, known_bounds: dict) -> Any:
    """`cond` less the range halves that `known_bounds` already imply; None when nothing is left."""
    if isinstance(cond, Expression) and cond.op == "&":
        left = prune_redundant_bound(cond.left, known_bounds)
        right = prune_redundant_bound(cond.right, known_bounds)
        if left is None:
            return right
        if right is None:
            return left
        return Expression(left, "&", right)
    if not (
        isinstance(cond, Expression)
        and cond.op in _ORDERING
        and isinstance(cond.left, PropertyReference)
        and _is_literal(cond.right)
    ):
        return cond
    record = known_bounds.get(_key(cond.left))
    if record is None:
        return cond
    if cond.op in (">", ">="):
        candidate, existing, merge = (cond.right, cond.op == ">="), record["lower"], max_lower
    else:
        candidate, existing, merge = (cond.right, cond.op == "<="), record["upper"], min_upper
    if existing is None:
        return cond
    merged = merge(existing, candidate)
    if merged[0] == existing[0] and merged[1] == existing[1]:
        return None
    return cond


def collect_knowns(filters: Any) -> tuple:
    """(known values, known bounds) that the conjunctive part of `filters` fixes, keyed by property."""
    known_values: dict = {}
    known_bounds: dict = {}

    def merge_bound(ref: PropertyReference, side: str, bound: tuple) -> None:
        record = known_bounds.setdefault(_key(ref), {"lower": None, "upper": None})
        merge = max_lower if side == "lower" else min_upper
        record[side] = merge(record[side], bound)

    def walk(node: Any) -> None:
        if not isinstance(node, Expression):
            return
        op, left, right = node.op, node.left, node.right
        if op == "&":
            walk(left)
            walk(right)
        elif op in ("=", "=="):
            if isinstance(left, PropertyReference) and _is_literal(right):
                known_values[_key(left)] = right
            elif isinstance(right, PropertyReference) and _is_literal(left):
                known_values[_key(right)] = left
        elif op in _ORDERING:
            if isinstance(left, PropertyReference) and _is_literal(right):
                side = "lower" if op in (">", ">=") else "upper"
                merge_bound(left, side, (right, op in (">=", "<=")))
            elif isinstance(right, PropertyReference) and _is_literal(left):
                # v > x reads as x < v.
                side = "upper" if op in (">", ">=") else "lower"
                merge_bound(right, side, (left, op in (">=", "<=")))

    for node in filters:
        walk(node)
    return known_values, known_bounds


def _bounds_exclude(value: Any, record: dict) -> bool:
    lower, upper = record["lower"], record["upper"]
    if lower is not None and (value < lower[0] if lower[1] else value <= lower[0]):
        return True
    if upper is not None and (value > upper[0] if upper[1] else value >= upper[0]):
        return True
    return False


def _ordering_by_bounds(op: str, r: Any, record: dict) -> Optional[bool]:
    lower, upper = record["lower"], record["upper"]
    if op == ">":
        if lower is not None and (lower[0] > r or (lower[1] and lower[0] == r)):
            return True
        if upper is not None and upper[0] <= r:
            return False
    elif op == ">=":
        if lower is not None and lower[0] >= r:
            return True
        if upper is not None and (upper[0] < r or (not upper[1] and upper[0] == r)):
            return False
    elif op == "<":
        if upper is not None and (upper[0] < r or (upper[1] and upper[0] == r)):
            return True
        if lower is not None and lower[0] >= r:
            return False
    elif op == "<=":
        if upper is not None and upper[0] <= r:
            return True
        if lower is not None and (lower[0] > r or (not lower[1] and lower[0] == r)):
            return False
    return None


def _compare(op: str, l: Any, r: Any) -> bool:
    if op == ">":
        return l > r
    if op == ">=":
        return l >= r
    if op == "<":
        return l < r
    return l <= r


def evaluate_expression(expr: Any, known_values: dict, known_bounds: dict) -> Any:
    """True, False or None (undecided) for a condition; the value itself for a literal or known property."""
    if expr is None:
        return None
    if _is_literal(expr):
        return expr
    if isinstance(expr, PropertyReference):
        return known_values.get(_key(expr))
    if isinstance(expr, NegatedExpression):
        inner = evaluate_expression(expr.expr, known_values, known_bounds)
        if inner is True:
            return False
        if inner is False:
            return True
        return None
    if not isinstance(expr, Expression):
        return None
    op = expr.op
    left = evaluate_expression(expr.left, known_values, known_bounds)
    right = evaluate_expression(expr.right, known_values, known_bounds)
    if op == "&":
        if left is False or right is False:
            return False
        return True if left is True and right is True else None
    if op == "|":
        if left is True or right is True:
            return True
        return False if left is False and right is False else None

    bounded = (
        isinstance(expr.left, PropertyReference)
        and _is_literal(right)
        and known_bounds.get(_key(expr.left)) is not None
    )
    if op in ("=", "=="):
        if left is not None and right is not None:
            return left == right
        if bounded and _bounds_exclude(right, known_bounds[_key(expr.left)]):
            return False
        return None
    if op == "!=":
        if left is None or right is None:
            return None
        return left != right
    if op in _ORDERING:
        if left is not None and right is not None:
            return _compare(op, left, right)
        if bounded:
            return _ordering_by_bounds(op, right, known_bounds[_key(expr.left)])
        return None
    return None


def optimize_semantic_partitioning(filters: Any, projections: Any, model: Any) -> tuple:
    """(filters, contradiction): the filters with the single reachable partition's condition
    of each partitioned variable appended, or with an always-false filter when none is reachable."""
    if not filters:
        return filters, False

    from tolvin_duckdb.expression import BaseExpression

    model_invariants: list = []
    # A model without requirements (a bare stand-in) simply has no invariants.
    requirements = getattr(model, "requirements", None) or ()
    for _name, condition, violation in requirements:
        invariant = _unconditional_condition(condition, violation, BaseExpression)
        if invariant is not None:
            model_invariants.append(invariant)

    working = list(filters)
    contradiction = False
    while True:
        vars_set = _OrderedVars()
        for node in working:
            _outer_variables(node, vars_set)
        for node in projections:
            _outer_variables(node, vars_set)

        injected_any = False
        for var in vars_set:
            concept = var.concept if isinstance(var, ConceptReference) else var
            partition_by = getattr(concept, "partition_by", None)
            partitions = getattr(concept, "partitions", None)
            if not partition_by or not partitions:
                continue

            bound_partitions = []
            always_active = False
            for name, value in partitions.items():
                condition = make_partition_condition(var, partition_by, value)
                if condition is not None:
                    bound_partitions.append((name, condition))
                else:
                    # A range open at both ends claims every row; it can never be ruled out.
                    always_active = True
            if always_active:
                continue
            bound_invariants = [bind_expr(inv, var) for inv in model_invariants]

            active_partitions = [
                (name, condition)
                for name, condition in bound_partitions
                if not _is_contradicted(working + [condition], bound_invariants)
            ]

            if len(active_partitions) == 1:
                condition = active_partitions[0][1]
                _values, existing_bounds = collect_knowns(working)
                condition = prune_redundant_bound(condition, existing_bounds)
                if condition is None:
                    continue
                cond_canon = get_canonical_str(condition)
                already_present = any(get_canonical_str(node) == cond_canon for node in working)
                if already_present:
                    continue
                working.append(condition)
                injected_any = True
            elif not active_partitions:
                working.append(Expression(1, "==", 2))
                contradiction = True
                break

        if contradiction or not injected_any:
            return working, contradiction


def _unconditional_condition(condition: Any, violation: Any, base: type) -> Any:
    """The condition a requirement asks of every entity, or None when it asks it only in some scope.

    A query standing as the condition is a violation query: its rows are the violations, so its filters
    are no invariants. A requirement holds everywhere only when its violation query is the negated
    condition over bare variables; one narrowed by further filters (`Query.require`, or `where` on the
    requirement) holds only where those filters hold.
    """
    query = violation if _is_query(violation) else condition if _is_query(condition) else None
    if query is None:
        return condition if isinstance(condition, base) else None
    body = [node for node in list(read_stored(query, "filters", None) or ()) if not is_concept_like(node)]
    if len(body) != 1 or not isinstance(body[0], NegatedExpression):
        return None
    if isinstance(condition, base):
        return condition
    original = read_stored(query, "_original_condition", None)
    return original if isinstance(original, base) else None


def _is_query(node: Any) -> bool:
    return is_kind(node, "Query")


# Nodes whose variables belong to a scope of their own: a negation's, an aggregate's (with its filters),
# a case arm's query. A condition appended at the top of the query would bind such a variable there.
_SCOPES = ("NegatedExpression", "AggregateExpression", "_CaseChain")


def _outer_variables(node: Any, sink: Any) -> None:
    """Hand `sink` the variables that `node` binds in the query itself, leaving out those of inner scopes
    and of one branch of a disjunction (the other branch may hold without them)."""
    if is_kind(node, *_SCOPES) or (isinstance(node, Expression) and node.op == "|"):
        return
    if isinstance(node, Expression):
        _outer_variables(node.left, sink)
        _outer_variables(node.right, sink)
    elif is_kind(node, "AliasedExpression", "PresenceExpression"):
        _outer_variables(node.expr, sink)
    elif is_kind(node, "DistinctExpression"):
        for item in node.exprs:
            _outer_variables(item, sink)
    elif is_kind(node, "FunctionCallExpression"):
        for arg in node.args:
            for item in arg if isinstance(arg, list) else (arg,):
                _outer_variables(item, sink)
    else:
        extract_variables(node, sink)


def _is_contradicted(test_filters: list, bound_invariants: list) -> bool:
    known_values, known_bounds = collect_knowns(test_filters)
    for node in test_filters:
        if evaluate_expression(node, known_values, known_bounds) is False:
            return True
    for invariant in bound_invariants:
        if evaluate_expression(invariant, known_values, known_bounds) is False:
            return True
    return False


class _OrderedVars:
    """An insertion-ordered set of variables keyed by identity.

    Nodes build comparison nodes for `==`, so a plain set would not do; a fixed
    order also makes the order of appended conditions repeatable.
    """

    def __init__(self) -> None:
        self._items: dict = {}

    def add(self, item: Any) -> None:
        self._items.setdefault(id(item), item)

    def __iter__(self):
        return iter(list(self._items.values()))
