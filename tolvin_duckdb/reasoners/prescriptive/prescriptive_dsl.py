"""Constraint forms a plain comparison cannot state: implication, all-different, ordered sets.

Each helper only builds an expression node; its shape is checked before a solve and
its meaning is given by the engine's solver, which reformulates all four.
"""

from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import Expression, FunctionCallExpression


def implies(left: Any, right: Any) -> Expression:
    """Whenever the equality `left` holds, the comparison `right` must hold."""
    return Expression(left, "implies", right)


def all_different(*args: Any) -> Any:
    """The values of the last argument must be pairwise different (aggregate convention)."""
    from tolvin_duckdb.aggregate_expression import AggregateExpression

    arg = args[-1] if args else None
    aggregate = AggregateExpression("ALL_DIFFERENT", arg)
    if len(args) > 1:
        aggregate._over = list(args[:-1])
    return aggregate


def special_ordered_set_type_1(var_ref: Any) -> FunctionCallExpression:
    """At most one instance of the decision variable of `var_ref` may be non-zero."""
    return FunctionCallExpression("sos1", [[var_ref]])


def special_ordered_set_type_2(var_ref: Any) -> FunctionCallExpression:
    """At most two instances may be non-zero, and then consecutive in primary-key order."""
    return FunctionCallExpression("sos2", [[var_ref]])
