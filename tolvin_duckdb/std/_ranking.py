"""Sort keys, ranking projections and top-k filters.

Readers across the package (serializer, cloner, prepasses, result finishing, rule
rewrites) recognise these classes by name and read their fields directly, so the
class names and field names are fixed.
"""

from __future__ import annotations

from tolvin_duckdb.expression import BaseExpression, register
from tolvin_duckdb.parameter import Parameter

_ORDER_BY_PER_MESSAGE = (
    "order_by(...) cannot be combined with .per(...) -- grouped, unlimited ordering isn't "
    "supported yet; use top(k, ...)/bottom(k, ...).per(...) with an explicit limit instead."
)


class SortKey:
    """Specifies a property and a sorting direction (ASC or DESC)."""

    def __init__(self, expr, direction):
        # Plain attributes: the cloner and the rule rewrites assign `expr` after construction.
        self.expr = expr
        self.direction = direction

    def __repr__(self):
        return format(self.expr, "") + " " + format(self.direction, "")


def asc(expr):
    """Wraps an expression to be sorted in ascending order."""
    return SortKey(expr, "ASC")


def desc(expr):
    """Wraps an expression to be sorted in descending order."""
    return SortKey(expr, "DESC")


class RankExpression(BaseExpression):
    """Represents a ranking aggregate (translates to RANK() window function)."""

    def __init__(self, sort_keys, func="rank"):
        self.sort_keys = sort_keys
        self.func = func
        self.grouping: list = []

    def per(self, *grouping):
        self.grouping.extend(grouping)
        return self

    def __repr__(self):
        return f"{self.func}({', '.join(format(k, '') for k in self.sort_keys)})"


def _check_limit(limit) -> None:
    if limit is None or isinstance(limit, Parameter):
        return
    # bool is an int: True and False stand for 1 and 0.
    if not isinstance(limit, int):
        raise TypeError(
            "top()/bottom()/limit() require an integer (or Parameter) k, got " + repr(limit)
        )
    if limit < 0:
        raise ValueError(
            f"top()/bottom()/limit() require a non-negative k -- got {limit}. "
            '"at most k rows" has no meaning for a negative k.'
        )


class TopExpression(BaseExpression):
    """Represents a top-K/bottom-K limit query or window function partition limit."""

    def __init__(self, limit, sort_keys, kind="top"):
        _check_limit(limit)
        self.limit = limit
        self.sort_keys = sort_keys
        self.grouping: list = []
        self.kind = kind

    def per(self, *grouping):
        # A partitioned limit needs a k per partition; an unlimited ordering has none.
        if self.limit is None:
            raise ValueError(_ORDER_BY_PER_MESSAGE)
        self.grouping.extend(grouping)
        return self

    def __repr__(self):
        keys = ", ".join(format(k, "") for k in self.sort_keys)
        return f"{self.kind}({self.limit!r}{', ' if keys else ''}{keys})"


def rank(*sort_keys):
    """Calculates ranks according to one or more sort keys."""
    return RankExpression(sort_keys, "rank")


def dense_rank(*sort_keys):
    """Calculates dense ranks according to one or more sort keys."""
    return RankExpression(sort_keys, "dense_rank")


def percent_rank(*sort_keys):
    """Calculates percent ranks according to one or more sort keys."""
    return RankExpression(sort_keys, "percent_rank")


def cume_dist(*sort_keys):
    """Calculates cumulative distribution values according to one or more sort keys."""
    return RankExpression(sort_keys, "cume_dist")


def row_number(*sort_keys):
    """Calculates row numbers according to one or more sort keys."""
    return RankExpression(sort_keys, "row_number")


def top(k, *sort_keys):
    """Limits the query results to the top K matches based on sort keys."""
    return TopExpression(k, sort_keys, "top")


def bottom(k, *sort_keys):
    """Limits the query results to the bottom K matches based on sort keys."""
    return TopExpression(k, sort_keys, "bottom")


def top_distinct(k, *sort_keys):
    """The K highest-ranking distinct values: deduplicate first, then take the top K.

    Needs a matching `select(distinct(...))` that includes every sort key.
    """
    return TopExpression(k, sort_keys, "top_distinct")


def bottom_distinct(k, *sort_keys):
    """The K lowest-ranking distinct values; the mirror of `top_distinct`."""
    return TopExpression(k, sort_keys, "bottom_distinct")


def limit(k, *sort_keys):
    """At most K rows, ordered by the keys when any are given, in no particular order otherwise.

    A bare key sorts descending, so limit(k, x) and top(k, x) mean the same.
    """
    return TopExpression(k, sort_keys, "top")


def order_by(*sort_keys):
    """Orders every matching row without a limit; used inside `where(...)`.

    A bare key sorts ascending, as in SQL's ORDER BY.
    """
    # The node's own default for a bare key is descending, so bare keys are made explicit.
    keys = tuple(key if isinstance(key, SortKey) else asc(key) for key in sort_keys)
    return TopExpression(None, keys)


register(SortKey=SortKey, TopExpression=TopExpression)
