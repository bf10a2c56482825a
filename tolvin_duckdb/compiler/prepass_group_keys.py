"""GROUP BY keys for a query whose projections mix aggregates with plain values.

Two questions decide it. `has_agg`: does a projection hold a genuine,
collapsing aggregate anywhere (the trigger for any grouping)? `is_grouping_exempt`:
is the projection's own shape an aggregate, a window function or a constant, so
that it must not become a key? A window function partitions by itself: it
neither triggers grouping nor becomes a key.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.compiler.prepass_walk import MISSING, any_operand, field, flat_args, is_literal
from tolvin_duckdb.compiler.utils import is_aggregate_or_window_shaped, is_exact, is_kind


def has_agg(node: Any) -> bool:
    if node is None:
        return False
    if is_exact(node, "AggregateExpression"):
        # An empty function marks a case-chain arm: a CASE around its value.
        return True if node.func else has_agg(node.arg)
    return any_operand(node, has_agg)


def is_grouping_exempt(node: Any) -> bool:
    if node is None:
        return False
    if is_literal(node):
        return True
    if is_exact(node, "AggregateExpression") and not node.func:
        return is_grouping_exempt(node.arg)
    if is_aggregate_or_window_shaped(node):
        return True
    if is_kind(node, "_CaseChain"):
        return any(is_grouping_exempt(arm) for arm in node.arms)
    if is_kind(node, "PropertyReference"):
        return False
    left, right = field(node, "left"), field(node, "right")
    if left is not MISSING and right is not MISSING:
        return is_grouping_exempt(left) and is_grouping_exempt(right)
    expr = field(node, "expr")
    if expr is not MISSING:
        return is_grouping_exempt(expr)
    args = field(node, "args")
    if args is MISSING:
        return False
    return all(is_grouping_exempt(a) for a in flat_args(args))


def auto_inject_group_keys(q: Any) -> None:
    if is_kind(q, "UnionQuery"):
        for member in q.queries:
            auto_inject_group_keys(member)
        return
    candidates: list = []
    for projection in q.projections:
        if is_kind(projection, "DistinctExpression"):
            candidates.extend(projection.exprs)
        else:
            candidates.append(projection)
    has_aggregate = False
    plain: list = []
    for candidate in candidates:
        if has_agg(candidate):
            has_aggregate = True
        if not is_grouping_exempt(candidate):
            plain.append(candidate)
    grouping = field(q, "grouping")
    if has_aggregate and plain and (grouping is MISSING or not grouping):
        q.grouping = plain
