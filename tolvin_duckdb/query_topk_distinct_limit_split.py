"""top_distinct()/bottom_distinct(): the k highest or lowest distinct values, dedupe first.

`where(top_distinct(2, desc(P.score))).select(distinct(P.score))` means SELECT
DISTINCT score ... ORDER BY score DESC LIMIT 2. The native compiler has no form
for these kinds, so the query is rewritten: an inner query selects the distinct
values under every other filter, and an outer query over it (through a
CTE-backed concept) keeps k of them with an ordinary top or bottom filter.

Requirements of the shape: exactly one projection, a `distinct(...)` of
aggregate-free expressions; every sort key a bare property that is one of those
expressions; no `.per(...)` on the filter, no `rollup(...)`; and every other
filter reading only variables of the projection and the sort keys. The ordering
is the whole point of these filters, so a query outside that shape is refused
(`raise_if_unrewritten_topk_distinct_limit`) rather than answered unordered.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import AliasedExpression, DistinctExpression
from tolvin_duckdb.query_topk_aggregate_split import (
    build_cte_backed_concept,
    find_top_filter,
    sort_key_direction,
)
from tolvin_duckdb.query_topk_distinct_split import (
    distinct_projection,
    matching_column,
    other_filters_read_only_outputs,
    outer_columns,
    sort_key_class,
    unaliased,
)

_KIND_TRANSLATION = {"top_distinct": "top", "bottom_distinct": "bottom"}

_COLUMN_PREFIX = "marlo_topk_distinct_limit_col_"
_CONCEPT_PREFIX = "topk_distinct_limit_"


def split_topk_distinct_limit_query(query: Any) -> Any:
    """An outer query keeping k of the distinct values of `query`, or None to decline."""
    if getattr(query, "_topk_distinct_limit_rewritten", False):
        return None
    if getattr(query, "grouping", None):
        return None
    top_filter = find_top_filter(query, tuple(_KIND_TRANSLATION))
    if top_filter is None or not list(top_filter.sort_keys or ()):
        return None
    distinct = distinct_projection(query)
    if distinct is None:
        return None
    if not other_filters_read_only_outputs(query, top_filter, distinct):
        return None
    ordering = []
    for key in top_filter.sort_keys:
        i = matching_column(key, distinct)
        if i is None:
            return None
        ordering.append((i, sort_key_direction(key)))

    names = [_COLUMN_PREFIX + str(i) for i in range(len(distinct.exprs))]
    aliased = [AliasedExpression(unaliased(e), n) for e, n in zip(distinct.exprs, names)]
    model = query.model
    inner_filters = [f for f in query.filters if f is not top_filter]
    cte_map, _, sub_ref = build_cte_backed_concept(
        model, inner_filters, aliased, [DistinctExpression(aliased)], _CONCEPT_PREFIX
    )

    make_key = sort_key_class(top_filter)
    sort_keys = [make_key(getattr(sub_ref, names[i]), direction) for i, direction in ordering]
    outer_filter = type(top_filter)(
        top_filter.limit, sort_keys, kind=_KIND_TRANSLATION[top_filter.kind]
    )

    from tolvin_duckdb.query import Query

    outer = Query(model, [outer_filter])
    outer.projections = outer_columns(sub_ref, distinct, names)
    outer._graph_ctes = cte_map
    outer._topk_distinct_limit_rewritten = True
    return outer


def raise_if_unrewritten_topk_distinct_limit(query: Any) -> None:
    """Refuse a query that still holds a top-distinct filter on its way to the compiler."""
    from tolvin_duckdb.compiler.utils import is_kind, read_stored

    for f in getattr(query, "filters", None) or []:
        if not is_kind(f, "TopExpression"):
            continue
        kind = read_stored(f, "kind")
        if kind in _KIND_TRANSLATION:
            raise ValueError(
                str(kind)
                + "(...) requires select(distinct(...)) with a single, non-aggregate distinct() "
                "projection whose expressions include every "
                + str(kind)
                + "(...) sort key, and no other filter referencing a concept not represented in "
                "that projection or its sort keys -- this query didn't match that shape. See "
                "query_topk_distinct_limit_split's own docstring for the exact requirements."
            )
