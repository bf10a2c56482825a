"""Checks of query-building arguments, made when the caller writes the call.

Each refuses a misuse that would otherwise compile into wrong, failing or silently
incomplete SQL far from where it was written. The standard library's node
classes, `Query` and `UnionQuery` are looked up in the expression tree's register
when a check runs: their modules depend on this one at load time.
"""

from __future__ import annotations

from typing import Any, Iterable

from tolvin_duckdb.expression import DistinctExpression, _read_plain, is_registered_kind, registered
from tolvin_duckdb.long_chains import chain_leaves

_NONE_MESSAGE = (
    "{method}(...) received None where a Tolvin expression/column was expected -- check for a "
    "variable that was never assigned, or a typo'd attribute access that silently returned None."
)

_SINGLE_VALUE_AGG_FUNCS = ("sum", "avg", "min", "max")


def reject_none(values: Iterable, method_name: str) -> None:
    for value in values:
        if value is None:
            raise ValueError(_NONE_MESSAGE.format(method=method_name))


def reject_per_builder(values: Iterable) -> None:
    for value in values:
        if is_registered_kind(value, "PerBuilder"):
            raise ValueError(
                ".per(...) received a PerBuilder object (from an earlier per(...) call) where a "
                "column was expected -- .per(...)'s argument is always the raw column(s) to group "
                "by, not another grouping object. Did you mean to pass the column directly "
                "instead of wrapping it in per(...)?"
            )


def reject_non_numeric_property(arg: Any, func_name: str) -> None:
    prop = _read_plain(arg, "prop_obj")
    if prop is None:
        return
    target_type = getattr(prop, "target_type", None)
    if target_type is None:
        return
    type_name = getattr(target_type, "name", None)
    if type_name is None and isinstance(target_type, str):
        type_name = target_type
    if not isinstance(type_name, str) or type_name not in ("String", "Boolean"):
        return
    label = _read_plain(arg, "name")
    if not (isinstance(label, str) and label):
        label = getattr(prop, "name", "?")
    raise ValueError(
        f"{func_name}(...) requires a numeric argument to sum; {label!r} is a {type_name} "
        "property -- running sums only make sense over numeric quantities."
    )


def _projected_column_count(projections: Iterable) -> int:
    count = 0
    for projection in projections:
        exprs = _read_plain(projection, "exprs")
        count += len(exprs) if isinstance(exprs, (list, tuple)) else 1
    return count


def normalize_single_value_query_argument(arg: Any, func_name: str) -> Any:
    """`arg` to store on the aggregate: a nested query becomes its one selected column."""
    name = func_name.lower()
    if name not in _SINGLE_VALUE_AGG_FUNCS:
        return arg
    is_union = is_registered_kind(arg, "UnionQuery")
    if not (is_union or is_registered_kind(arg, "Query")):
        return arg
    projections = arg.queries[0].projections if is_union else arg.projections
    count = _projected_column_count(projections)
    if count != 1:
        raise ValueError(
            f"{name}(<query>) requires the query to select exactly one column -- got {count}. A "
            "query with no .select(...) implicitly projects every column of its base concept, "
            f"which has no single well-defined value to {name}. Select the one column you mean, "
            f"e.g. {name}(where(...).select(SomeConcept.some_property))."
        )
    # An embedded query stands for a whole row; a union's column reference is a value.
    if is_union:
        return arg[0]
    return registered("UnionQuery")([arg])[0]


def reject_sort_key_or_distinct(filters: Iterable) -> None:
    for value in filters:
        if is_registered_kind(value, "SortKey"):
            raise ValueError(
                "where(...) received a sort marker (asc(...)/desc()) where a boolean filter "
                "condition was expected -- asc()/desc() are only valid inside "
                "top(k, asc(...)/desc(...)), not as a where() argument."
            )
        if isinstance(value, DistinctExpression):
            raise ValueError(
                "where(...) received a distinct(...) expression where a boolean filter condition "
                "was expected -- distinct(...) can only be used inside an aggregate (e.g. "
                "count(distinct(x))) or as a top-level select() projection, not as a where() "
                "argument."
            )


def split_top_conjunctions(filters: Iterable) -> list:
    """The filters with each `&` chain that holds a top filter given as its conjuncts.

    `where(a & b)` asks what `where(a, b)` asks; a top filter inside the chain would otherwise be read
    as a condition of its own row (an ungrouped one then keeps every row) and escape the one-top check.
    """
    split: list = []
    for value in filters:
        leaves = chain_leaves(value, "&")
        if len(leaves) > 1 and any(is_registered_kind(leaf, "TopExpression") for leaf in leaves):
            split.extend(leaves)
        else:
            split.append(value)
    return split


def reject_multiple_top_filters(filters: Iterable) -> None:
    if sum(1 for value in filters if is_registered_kind(value, "TopExpression")) > 1:
        raise ValueError(
            "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) "
            "filter -- only the first is honored, silently ignoring the rest, so this is rejected "
            "instead. Use a single top(k, ...)/bottom(k, ...) call to combine sorting and limiting "
            "in one filter."
        )
