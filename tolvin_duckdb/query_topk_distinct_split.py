"""The distinct values of the rows an ungrouped top()/bottom() selects: cut first, then dedupe.

`where(top(3, desc(P.score))).select(distinct(P.team))` means the three best rows,
then their distinct teams (possibly fewer than three). One statement gets this
wrong either way: with the sort key projected it dedupes (team, score) pairs, and
without it `SELECT DISTINCT team ... ORDER BY score` keeps an arbitrary row per
team. Here an inner query keeps every filter, the top filter included, and
projects only the distinct expressions; an outer query over it (through a
CTE-backed concept) does a plain SELECT DISTINCT of those columns. The ordering
comes back only when every sort key is itself one of the distinct values.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import AliasedExpression, DistinctExpression, PropertyReference
from tolvin_duckdb.query_topk_aggregate_split import (
    _collect_aggregates,
    _variables_of,
    build_cte_backed_concept,
    find_top_filter,
    sort_key_direction,
    sort_key_expression,
)

_COLUMN_PREFIX = "marlo_topk_distinct_col_"
_CONCEPT_PREFIX = "topk_distinct_"


def _same_property(a: Any, b: Any) -> bool:
    """Both are bare property references to one property of one query variable."""
    if not (isinstance(a, PropertyReference) and isinstance(b, PropertyReference)):
        return False
    from tolvin_duckdb.compiler.utils import get_alias, read_stored

    return get_alias(read_stored(a, "concept_ref")) == get_alias(
        read_stored(b, "concept_ref")
    ) and read_stored(a, "name") == read_stored(b, "name")


def unaliased(expr: Any) -> Any:
    return expr.expr if isinstance(expr, AliasedExpression) else expr


def distinct_projection(query: Any) -> Any:
    """The only projection when it is a non-empty distinct() of aggregate-free expressions."""
    projections = getattr(query, "projections", None) or []
    if len(projections) != 1 or not isinstance(projections[0], DistinctExpression):
        return None
    distinct = projections[0]
    if not list(distinct.exprs):
        return None
    for expr in distinct.exprs:
        found: list = []
        _collect_aggregates(expr, found)
        if found:
            return None
    return distinct


def other_filters_read_only_outputs(query: Any, top_filter: Any, distinct: Any) -> bool:
    """Every filter but the top one reads only variables of the projection and the sort keys."""
    output_ids = set()
    for expr in distinct.exprs:
        output_ids.update(id(v) for v in _variables_of(expr))
    for key in top_filter.sort_keys:
        output_ids.update(id(v) for v in _variables_of(sort_key_expression(key)))
    for f in query.filters:
        if f is top_filter:
            continue
        if any(id(v) not in output_ids for v in _variables_of(f)):
            return False
    return True


def matching_column(key: Any, distinct: Any) -> Any:
    """The position of the first distinct expression the sort key names, or None."""
    key_expr = sort_key_expression(key)
    for i, expr in enumerate(distinct.exprs):
        if _same_property(key_expr, unaliased(expr)):
            return i
    return None


def outer_columns(sub_ref: Any, distinct: Any, names: list) -> list:
    """Column i of the split concept for each distinct expression, keeping the caller's alias."""
    columns = []
    for expr, name in zip(distinct.exprs, names):
        column = getattr(sub_ref, name)
        if isinstance(expr, AliasedExpression):
            column = AliasedExpression(column, expr.alias_name)
        columns.append(column)
    return columns


def sort_key_class(top_filter: Any) -> Any:
    import sys

    # The module that made the top filter also makes its sort keys.
    found = getattr(sys.modules.get(type(top_filter).__module__), "SortKey", None)
    if found is None:
        from tolvin_duckdb.std.ranking import SortKey as found
    return found


def split_topk_distinct_query(query: Any) -> Any:
    """An outer query of the distinct values among the top-k rows of `query`, or None to decline."""
    if getattr(query, "_topk_distinct_rewritten", False):
        return None
    if getattr(query, "grouping", None):
        return None
    top_filter = find_top_filter(query, ("top", "bottom"))
    if top_filter is None or not list(top_filter.sort_keys or ()):
        return None
    distinct = distinct_projection(query)
    if distinct is None:
        return None
    if not other_filters_read_only_outputs(query, top_filter, distinct):
        return None

    names = [_COLUMN_PREFIX + str(i) for i in range(len(distinct.exprs))]
    aliased = [AliasedExpression(unaliased(e), n) for e, n in zip(distinct.exprs, names)]
    model = query.model
    cte_map, _, sub_ref = build_cte_backed_concept(
        model, list(query.filters), aliased, aliased, _CONCEPT_PREFIX
    )

    make_key = sort_key_class(top_filter)
    sort_keys = []
    for key in top_filter.sort_keys:
        i = matching_column(key, distinct)
        if i is None:
            # Ordering distinct values by something outside them has no per-value answer.
            sort_keys = None
            break
        sort_keys.append(make_key(getattr(sub_ref, names[i]), sort_key_direction(key)))
    outer_filters = []
    if sort_keys is not None:
        outer_filters.append(type(top_filter)(None, sort_keys, kind=top_filter.kind))

    from tolvin_duckdb.query import Query

    outer = Query(model, outer_filters)
    outer.projections = [DistinctExpression(outer_columns(sub_ref, distinct, names))]
    outer._graph_ctes = cte_map
    outer._topk_distinct_rewritten = True
    return outer
