"""Aggregate, ranking, top-k and window functions of the modelling language.

Builders only build nodes; the engine gives each aggregate name its meaning when
the query is compiled. `sum`, `min` and `max` deliberately shadow the host's
built-ins here and wherever they are imported by name.
"""

from __future__ import annotations

from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import ExistsExpression, register
from tolvin_duckdb.std._ranking import (
    RankExpression,
    SortKey,
    TopExpression,
    asc,
    bottom,
    bottom_distinct,
    cume_dist,
    dense_rank,
    desc,
    limit,
    order_by,
    percent_rank,
    rank,
    row_number,
    top,
    top_distinct,
)
from tolvin_duckdb.std._windows import (
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    ValueWindowExpression,
    WindowAggExpression,
    _raise_window_where_unsupported,
    avg_over,
    count_over,
    cummax_asc,
    cummin_asc,
    cumsum_asc,
    first_value,
    grouping,
    grouping_id,
    lag,
    last_value,
    lead,
    max_over,
    min_over,
    nth_value,
    sum_over,
)

PUBLIC_NAMES = (
    "count", "exists", "not_exists", "sum", "min", "max", "avg", "product", "stddev_samp",
    "string_join", "desc", "asc", "rank", "dense_rank", "percent_rank", "cume_dist",
    "row_number", "first_value", "last_value", "nth_value", "top", "bottom", "top_distinct",
    "bottom_distinct", "limit", "order_by", "cumsum_asc", "cummax_asc", "cummin_asc",
    "sum_over", "avg_over", "min_over", "max_over", "count_over", "lag", "lead", "grouping",
    "grouping_id", "median", "mode", "entropy", "stddev_pop", "var_pop", "var_samp",
    "approx_count_distinct",
)


def _aggregate(func: str, args: tuple) -> AggregateExpression:
    node = AggregateExpression(func, args[-1] if args else None)
    # Leading arguments are kept for the internal multi-variable form; the serializer
    # refuses any that is not a query variable. A single argument leaves no `_over`.
    if len(args) > 1:
        node._over = list(args[:-1])
    return node


def count(*args):
    """Counts the matching entities."""
    return _aggregate("COUNT", args)


def exists(*args):
    """True if at least one matching row exists; chains `.where()` and `.per()` like `count`."""
    return ExistsExpression(_aggregate("COUNT", args), negate=False)


def not_exists(*args):
    """True if no matching row exists; the negation of `exists`."""
    return ExistsExpression(_aggregate("COUNT", args), negate=True)


def sum(*args):  # noqa: A001 - shadows the built-in on purpose
    """Sums values of the specified property."""
    return _aggregate("SUM", args)


def min(*args):  # noqa: A001
    """Finds the minimum value."""
    return _aggregate("MIN", args)


def max(*args):  # noqa: A001
    """Finds the maximum value."""
    return _aggregate("MAX", args)


def avg(*args):
    """Computes the average value."""
    return _aggregate("AVG", args)


def product(*args):
    """Computes the product of values of the specified property."""
    return _aggregate("PRODUCT", args)


def stddev_samp(*args):
    """Computes the sample standard deviation of values of the specified property."""
    return _aggregate("STDDEV_SAMP", args)


def string_join(*args, sep=","):
    """Joins values of the specified property into a single separated string."""
    node = AggregateExpression("STRING_JOIN", args[-1] if args else None)
    node._sep = sep
    if len(args) > 1:
        node._over = list(args[:-1])
    return node


def median(*args):
    """Computes the median value of a property."""
    return _aggregate("MEDIAN", args)


def mode(*args):
    """Computes the most frequent/mode value of a property."""
    return _aggregate("MODE", args)


def entropy(*args):
    """Computes the entropy value of a property."""
    return _aggregate("ENTROPY", args)


def stddev_pop(*args):
    """Computes the population standard deviation of a property."""
    return _aggregate("STDDEV_POP", args)


def var_pop(*args):
    """Computes the population variance of a property."""
    return _aggregate("VAR_POP", args)


def var_samp(*args):
    """Computes the sample variance of a property."""
    return _aggregate("VAR_SAMP", args)


def approx_count_distinct(*args):
    """Approximates the count of distinct values of a property."""
    return _aggregate("APPROX_COUNT_DISTINCT", args)


class PerBuilder:
    """Enables prefix grouping calls: aggregates.per(Account).count(Ticket)"""

    def __init__(self, grouping):
        # Kept as given: keys are checked when an aggregate is grouped by them.
        self.grouping = grouping

    def count(self, arg=None):
        return AggregateExpression("COUNT", arg).per(*self.grouping)

    def sum(self, arg):
        return AggregateExpression("SUM", arg).per(*self.grouping)

    def min(self, arg):
        return AggregateExpression("MIN", arg).per(*self.grouping)

    def max(self, arg):
        return AggregateExpression("MAX", arg).per(*self.grouping)

    def avg(self, arg):
        return AggregateExpression("AVG", arg).per(*self.grouping)


def per(*grouping):
    """Specifies a grouping dimension for subsequent aggregates."""
    return PerBuilder(grouping)


register(PerBuilder=PerBuilder)
