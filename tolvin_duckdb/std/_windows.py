"""Window functions that keep every row: running values, partition-wide aggregates,
neighbouring-row values, and the GROUPING bitmask functions of rolled-up queries.

These node classes stand beside the plain aggregate node on purpose: the GROUP BY
logic that plain aggregates trigger must never see them.
"""

from __future__ import annotations

from tolvin_duckdb.dsl_validation import reject_non_numeric_property
from tolvin_duckdb.expression import BaseExpression

_WINDOW_WHERE_MESSAGE = (
    "this window-broadcast aggregate's .where(...) isn't supported -- a filtered window "
    "aggregate (SQL's AGG(x) FILTER (WHERE p) OVER (...)) has no Tolvin spelling yet. In the "
    "un-partitioned case, a plain (non-windowed) aggregate's own .where() is a usable substitute "
    "(e.g. min(x).where(cond) instead of min_over(x).where(cond)) -- but that substitute doesn't "
    "generalize once a real .per(...) partition is involved."
)


def _raise_window_where_unsupported():
    # The nodes keep the SQL function's name ("min"), not the builder's ("min_over"),
    # so the message names no function.
    raise NotImplementedError(_WINDOW_WHERE_MESSAGE)


class _PartitionedWindow(BaseExpression):
    """Shared `.per` / `.where` of the window nodes; `grouping` is the PARTITION BY."""

    def per(self, *grouping):
        self.grouping.extend(grouping)
        return self

    def where(self, *filters):
        _raise_window_where_unsupported()

    def __repr__(self):
        parts = [format(getattr(self, "arg", None), "")]
        parts.extend(format(k, "") for k in getattr(self, "sort_keys", ()))
        return f"{getattr(self, 'func', 'cumsum')}({', '.join(parts)}) OVER {self.grouping!r}"


class CumsumExpression(_PartitionedWindow):
    """Represents a running/cumulative sum, ordered ascending by sort keys."""

    def __init__(self, arg, sort_keys):
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping: list = []


class CumulativeExpression(_PartitionedWindow):
    """A running MIN or MAX ordered by sort keys.

    `func` is the NULL-skipping aggregate run over the ROWS BETWEEN UNBOUNDED
    PRECEDING AND CURRENT ROW frame.
    """

    def __init__(self, func, arg, sort_keys):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping: list = []


class WindowAggExpression(_PartitionedWindow):
    """An aggregate broadcast across an entire partition (SUM(x) OVER (PARTITION BY dept)).

    Every row of a partition sees the same value.
    """

    def __init__(self, func, arg):
        self.func = func
        self.arg = arg
        self.grouping: list = []


class LagLeadExpression(_PartitionedWindow):
    """LAG or LEAD: the value from a row `offset` rows before or after, in sort-key order."""

    def __init__(self, func, arg, sort_keys, offset=1, default=None):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.offset = offset
        self.default = default
        self.grouping: list = []


class ValueWindowExpression(_PartitionedWindow):
    """Represents a windowed value function (first_value, last_value, nth_value)."""

    def __init__(self, func, arg, sort_keys, index=None):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.index = index
        self.grouping: list = []


def cumsum_asc(arg, *sort_keys):
    """Computes a running sum of arg, ordered ascending by the given sort keys."""
    reject_non_numeric_property(arg, "cumsum_asc")
    return CumsumExpression(arg, sort_keys)


def cummax_asc(arg, *sort_keys):
    """A running, NULL-skipping max of arg, ordered ascending by the sort keys.

    The same as forward-filling the last known value and taking a cumulative max,
    since SQL's MAX() OVER() ignores NULL rows.
    """
    return CumulativeExpression("max", arg, sort_keys)


def cummin_asc(arg, *sort_keys):
    """A running, NULL-skipping min of arg, ordered ascending by the sort keys."""
    return CumulativeExpression("min", arg, sort_keys)


def sum_over(arg):
    """sum(arg) broadcast across every row of its `.per()` partition, or of the whole result.

    Unlike `sum`, it never collapses rows.
    """
    reject_non_numeric_property(arg, "sum_over")
    return WindowAggExpression("sum", arg)


def avg_over(arg):
    """avg(arg) broadcast across every row of its `.per()` partition."""
    reject_non_numeric_property(arg, "avg_over")
    return WindowAggExpression("avg", arg)


def min_over(arg):
    """min(arg) broadcast across every row of its `.per()` partition."""
    return WindowAggExpression("min", arg)


def max_over(arg):
    """max(arg) broadcast across every row of its `.per()` partition."""
    return WindowAggExpression("max", arg)


def count_over(arg=None):
    """count(arg), or count(*) when arg is omitted, broadcast across its `.per()` partition."""
    return WindowAggExpression("count", arg)


def lag(arg, *sort_keys, offset=1, default=None):
    """arg's value `offset` rows before the current one within the partition.

    Past the start of the partition it is `default` (NULL when not given).
    """
    return LagLeadExpression("lag", arg, sort_keys, offset, default)


def lead(arg, *sort_keys, offset=1, default=None):
    """arg's value `offset` rows after the current one within the partition.

    Past the end of the partition it is `default` (NULL when not given).
    """
    return LagLeadExpression("lead", arg, sort_keys, offset, default)


def first_value(arg, *sort_keys):
    """Returns the first value from the sorted partition."""
    return ValueWindowExpression("first_value", arg, sort_keys)


def last_value(arg, *sort_keys):
    """Returns the last value from the sorted partition."""
    return ValueWindowExpression("last_value", arg, sort_keys)


def nth_value(arg, index, *sort_keys):
    """Returns the N-th value (1-indexed) from the sorted partition."""
    return ValueWindowExpression("nth_value", arg, sort_keys, index)


def _reject_bare_concept_grouping_arg(name: str, cols) -> None:
    # Looked up here, not at load time: the concept modules build on this package.
    from tolvin_duckdb.concept import Concept
    from tolvin_duckdb.concept_helpers import ConceptReference

    for col in cols:
        if isinstance(col, (Concept, ConceptReference)):
            raise TypeError(
                f"{name}() requires a specific property, not a bare concept reference like "
                f"{col!r} -- pass the column directly instead, e.g. {name}(SomeConcept.some_property)."
            )


def _grouping_call(name: str, cols):
    from tolvin_duckdb.expression import FunctionCallExpression

    _reject_bare_concept_grouping_arg(name, cols)
    return FunctionCallExpression(name, list(cols))


def grouping(*cols):
    """GROUPING(col, ...): which ROLLUP/CUBE/GROUPING SETS level an output row belongs to.

    A bitmask over the given grouping columns: 0 = aggregated at the finest level
    for that column, 1 = rolled up over it. Only meaningful in a query that uses
    `Query.rollup()`.
    """
    return _grouping_call("grouping", cols)


def grouping_id(*cols):
    """GROUPING_ID(col, ...): one combined bitmask across several grouping columns."""
    return _grouping_call("grouping_id", cols)
