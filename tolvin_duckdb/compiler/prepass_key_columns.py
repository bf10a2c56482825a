"""Hidden projections that carry ranking and top-k keys into the result.

`inject_sort_and_group_keys` projects the sort keys of the query's rank or top
filter as "__sort_key_<i>" and its partition keys as "__group_key_<j>", numbered
on one counter; the host-side result post-processing reads them back.

`materialize_ungrouped_top_sort_key_aggregates` covers an aggregate that only
an ungrouped top-k sort key holds: the serializer does not look inside those
keys, so without a projection the aggregate's own `.per(...)` would never reach
the GROUP BY. It projects the whole key as "__issue84_agg_<n>", n being the
projection's position. No "__sort_key_" column is added there: the host would
then sort the rows again by it.

`materialize_rank_key_aggregates` does the same for a projected rank whose sort
or partition keys hold an aggregate (`rank(desc(sum(E.sal).per(D)))` beside
`D.id`): the ranked rows are the aggregate's groups, as on the SQL-text road,
where the rank's key projections carry the aggregate.
"""
from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.compiler.prepass_walk import MISSING, field, flat_args
from tolvin_duckdb.compiler.utils import is_exact, is_kind
from tolvin_duckdb.expression import AliasedExpression


def _key_expression(sort_key: Any) -> Any:
    inner = field(sort_key, "expr")
    return sort_key if inner is MISSING else inner


def _list_field(node: Any, name: str) -> list:
    value = field(node, name)
    return list(value) if value is not MISSING and value is not None else []


def append_key_projections(query: Any, sort_keys: list, grouping: list) -> None:
    for i, sort_key in enumerate(sort_keys):
        query.projections.append(AliasedExpression(_key_expression(sort_key), "__sort_key_" + str(i)))
    start_group_idx = len(sort_keys)
    for k, group_key in enumerate(grouping):
        query.projections.append(AliasedExpression(group_key, "__group_key_" + str(start_group_idx + k)))


def inject_sort_and_group_keys(query: Any) -> None:
    if is_kind(query, "UnionQuery"):
        for member in query.queries:
            inject_sort_and_group_keys(member)
        return
    rank: Optional[Any] = None
    for projection in query.projections:
        node = projection.expr if is_kind(projection, "AliasedExpression") else projection
        if is_exact(node, "RankExpression"):
            rank = node
    top: Optional[Any] = None
    for entry in query.filters:
        if is_exact(entry, "TopExpression"):
            top = entry
    chosen = rank if rank is not None else top
    if chosen is None:
        return
    append_key_projections(query, _list_field(chosen, "sort_keys"), _list_field(chosen, "grouping"))


def _contains_aggregate(node: Any, visited: Optional[set] = None) -> bool:
    if node is None:
        return False
    if visited is None:
        visited = set()
    if id(node) in visited:
        return False
    visited.add(id(node))
    if is_exact(node, "AggregateExpression"):
        return True
    if is_kind(node, "PropertyReference"):
        return False
    for name in ("left", "right", "expr", "arg"):
        value = field(node, name)
        if value is not MISSING and _contains_aggregate(value, visited):
            return True
    for name in ("exprs", "args"):
        value = field(node, name)
        if value is MISSING or not value:
            continue
        if any(_contains_aggregate(item, visited) for item in flat_args(value)):
            return True
    return False


def materialize_ungrouped_top_sort_key_aggregates(query: Any) -> None:
    if is_kind(query, "UnionQuery"):
        for member in query.queries:
            materialize_ungrouped_top_sort_key_aggregates(member)
        return
    top = next(
        (
            f
            for f in query.filters
            if is_exact(f, "TopExpression") and not _list_field(f, "grouping")
        ),
        None,
    )
    if top is None:
        return
    number = len(query.projections)
    for sort_key in _list_field(top, "sort_keys"):
        expression = _key_expression(sort_key)
        if _contains_aggregate(expression):
            query.projections.append(AliasedExpression(expression, "__issue84_agg_" + str(number)))
            number += 1


def materialize_rank_key_aggregates(query: Any) -> None:
    if is_kind(query, "UnionQuery"):
        for member in query.queries:
            materialize_rank_key_aggregates(member)
        return
    keys: list = []
    for projection in query.projections:
        node = projection.expr if is_kind(projection, "AliasedExpression") else projection
        if is_exact(node, "RankExpression"):
            keys += [_key_expression(k) for k in _list_field(node, "sort_keys")] + _list_field(node, "grouping")
    number = len(query.projections)
    for expression in keys:
        if _contains_aggregate(expression):
            query.projections.append(AliasedExpression(expression, "__rank_key_agg_" + str(number)))
            number += 1
