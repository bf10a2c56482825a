"""Which operands of a comparison hold DateTime values, and how they store them.

A DateTime property's own column is TIMESTAMP holding UTC instants (a caller's existing column
may be TIMESTAMPTZ instead, see `zoned_columns`). Text with a UTC offset compared with such a
value must be read as its instant, which DuckDB does not do when it casts the text to TIMESTAMP.
This module tells, without compiling, whether an expression's value is such a timestamp: a
DateTime property, that value plus or minus an interval, a function that keeps it (date_trunc,
coalesce, greatest, least), a case chain or a min/max over it, a window that gives one of its
values (lag, lead, first/last/nth value, running and partition-wide min/max), a column of an
set operation that projects one, a cast to TIMESTAMP, and the engine's now()
and strptime(), which are UTC instants too.
"""

from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.expression import stored as read_stored
from tolvin_duckdb.zoned_columns import is_datetime_property, on_zoned_column

UTC_INSTANTS = "utc"
ZONED = "zoned"

# Functions whose value is one of their arguments' (or keeps its type; the elements of a list share
# one): the first DateTime argument tells.
VALUE_KEEPING_FUNCTIONS = frozenset(
    {"coalesce", "greatest", "least", "ifnull", "minimum", "maximum", "clip", "list_value"}
)
# Aggregates over a DateTime that give one of its values.
_PICKING = frozenset({"", "min", "max", "first", "last", "any_value", "arg_min", "arg_max", "mode"})
# Windows over a DateTime that give one of its values, by class and function.
_PICKING_WINDOWS = {
    "LagLeadExpression": frozenset({"lag", "lead"}),
    "ValueWindowExpression": frozenset({"first_value", "last_value", "nth_value"}),
    "CumulativeExpression": frozenset({"min", "max"}),
    "WindowAggExpression": frozenset({"min", "max"}),
}
# Engine functions whose value is a TIMESTAMP of a UTC instant whatever their arguments.
_INSTANT_MAKERS = frozenset({"now", "strptime"})
# Window nodes whose value is one of their argument's values (a partition-wide aggregate only
# when it picks one, see _PICKING).
_VALUE_WINDOWS = frozenset({"LagLeadExpression", "ValueWindowExpression", "CumulativeExpression"})
_CASTS = frozenset({"cast", "try_cast"})
# Type names that are a naive TIMESTAMP, the form a DateTime value takes.
_TIMESTAMP_TYPES = frozenset({"timestamp", "datetime", "timestamp without time zone", "timestamp_us"})


def datetime_storage(node: Any, table_of: Any = None) -> Optional[str]:
    """UTC_INSTANTS when `node` is a DateTime value held as a naive UTC TIMESTAMP, ZONED when it
    is one held in a caller's TIMESTAMPTZ column, None when it is not known to be a DateTime.

    `table_of(reference)` names the table a property reference reads, when it can be told.
    """
    kind = type(node).__name__
    if kind == "PropertyReference":
        prop = read_stored(node, "prop_obj")
        if not is_datetime_property(prop):
            return None
        table_name = table_of(node) if table_of is not None else None
        return ZONED if on_zoned_column(prop, table_name) else UTC_INSTANTS
    if kind == "AliasedExpression":
        return datetime_storage(read_stored(node, "expr"), table_of)
    if kind == "Expression":
        return _arithmetic(node, table_of)
    if kind == "FunctionCallExpression":
        name = str(read_stored(node, "func_name") or "").lower()
        args = list(read_stored(node, "args") or ())
        if name in _INSTANT_MAKERS:
            return UTC_INSTANTS
        if name == "date_trunc" and len(args) == 2:
            return datetime_storage(args[1], table_of)
        if name in VALUE_KEEPING_FUNCTIONS:
            return _first_of(args, table_of)
        if name in _CASTS and len(args) == 2:
            return _cast(args[0], args[1], table_of)
        return None
    if kind in _VALUE_WINDOWS or (
        kind == "WindowAggExpression" and str(read_stored(node, "func") or "").lower() in _PICKING
    ):
        return datetime_storage(read_stored(node, "arg"), table_of)
    if kind == "UnionColumnReference":
        index = read_stored(node, "idx")
        for member in read_stored(read_stored(node, "union_query"), "queries") or ():
            found = _projected(member, index, table_of)
            if found is not None:
                return found
        return None
    if kind == "_CaseChain":
        return _first_of([_arm_value(arm) for arm in read_stored(node, "arms") or ()], table_of)
    if kind == "AggregateExpression":
        func = str(read_stored(node, "func") or "").lower()
        return datetime_storage(read_stored(node, "arg"), table_of) if func in _PICKING else None
    if kind in _PICKING_WINDOWS:
        func = str(read_stored(node, "func") or "").lower()
        return datetime_storage(read_stored(node, "arg"), table_of) if func in _PICKING_WINDOWS[kind] else None
    return None


def _arithmetic(node: Any, table_of: Any) -> Optional[str]:
    # A DateTime plus or minus an interval is a DateTime; the difference of two is an interval.
    op = read_stored(node, "op")
    left = datetime_storage(read_stored(node, "left"), table_of)
    right = datetime_storage(read_stored(node, "right"), table_of)
    if op == "+" and (left is None) != (right is None):
        return left or right
    if op == "-" and left is not None and right is None:
        return left
    return None


def _cast(value: Any, type_name: Any, table_of: Any) -> Optional[str]:
    # A cast to TIMESTAMP of a DateTime value (or of text) gives the naive timestamp a DateTime
    # holds; one of a caller's TIMESTAMPTZ column gives its wall time in the session's zone, which
    # no offset text can be read against here.
    if not isinstance(type_name, str) or " ".join(type_name.lower().split()) not in _TIMESTAMP_TYPES:
        return None
    return None if datetime_storage(value, table_of) == ZONED else UTC_INSTANTS


def _projected(query: Any, index: Any, table_of: Any) -> Optional[str]:
    projections = read_stored(query, "projections") if query is not None else None
    if not isinstance(index, int) or isinstance(index, bool) or not isinstance(projections, (list, tuple)):
        return None
    if not -len(projections) <= index < len(projections):
        return None
    return datetime_storage(projections[index], table_of)


def _first_of(nodes: Any, table_of: Any) -> Optional[str]:
    for node in nodes:
        found = datetime_storage(node, table_of)
        if found is not None:
            return found
    return None


def _arm_value(arm: Any) -> Any:
    # A case chain's arm is a carrier (an aggregate with no function) of its query's value.
    if type(arm).__name__ == "AggregateExpression" and not read_stored(arm, "func"):
        return read_stored(arm, "arg")
    return arm
