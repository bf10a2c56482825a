"""Finishing of ranked and top-k results on JSON rows, and the `|` case-when chain.

A query with a ranking projection or a top-k filter is fetched as JSON rows that
carry hidden `__sort_key_<i>` / `__group_key_<n+j>` columns; this module orders
the rows by those keys, writes each ranking function's values per partition,
cuts each partition to its first k rows and strips every `__` column.

The case chain lives here too: `where(c).select(v) | 0` is one flat node whose
arms compile to one n-ary coalesce, because the engine reads a disjunction
nested in a disjunction as a logical OR.
"""
from __future__ import annotations

import copy
from typing import Any

from tolvin_duckdb.expression import AliasedExpression, BaseExpression

_SORT_KEY_PREFIX = "__sort_key_"
_GROUP_KEY_PREFIX = "__group_key_"

_CASE_ARM_ARITY_MESSAGE = "`|` case-when arms must select() exactly one value"
_CASE_CHAIN_MIXING_MESSAGE = (
    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another arm that "
    "reads a plain per-row column -- the aggregate arm collapses to one row per group, the other "
    "arm is one row per input row, and there's no way to reconcile them in the same chain. Wrap "
    "the other arm in an aggregate too (e.g. count(...)), or move the aggregate comparison "
    "outside the `|` chain entirely."
)


def _rank_and_top_classes() -> tuple[Any, Any]:
    # Imported per call: the standard library imports the expression modules
    # that import this one.
    from tolvin_duckdb.std.aggregates import RankExpression, TopExpression

    return RankExpression, TopExpression


def _detect_rank_and_top(query: Any) -> tuple[list, list]:
    """(rank projections as (node, column name), top filters), both in query order."""
    rank_cls, top_cls = _rank_and_top_classes()
    rank_projs: list = []
    for position, projection in enumerate(getattr(query, "projections", None) or []):
        if isinstance(projection, rank_cls):
            rank_projs.append((projection, "rank_" + str(position)))
        elif isinstance(projection, AliasedExpression) and isinstance(projection.expr, rank_cls):
            rank_projs.append((projection.expr, projection.alias_name))
    top_filters = [f for f in (getattr(query, "filters", None) or []) if isinstance(f, top_cls)]
    return rank_projs, top_filters


def _needs_python_postprocess(query: Any) -> bool:
    rank_projs, top_filters = _detect_rank_and_top(query)
    return bool(rank_projs or top_filters)


def _strip_internal_keys(records: list) -> list:
    for record in records:
        for key in [k for k in record if isinstance(k, str) and k.startswith("__")]:
            del record[key]
    return records


def _sort_records(records: list, sort_keys: list, default_direction: str, invert: bool) -> None:
    # Stable passes from the last key to the first leave the list ordered by
    # every key in declared order; (is None, value) puts NULLs last ascending.
    for i in range(len(sort_keys) - 1, -1, -1):
        column = _SORT_KEY_PREFIX + str(i)
        if column not in records[0]:
            continue
        direction = getattr(sort_keys[i], "direction", default_direction)
        descending = (direction == "DESC") != invert

        def key(record: dict, column: str = column) -> tuple:
            value = record.get(column)
            return (True, 0) if value is None else (False, value)

        records.sort(key=key, reverse=descending)


def _partitions(records: list, group_columns: list) -> dict:
    parts: dict = {}
    for record in records:
        part = tuple(record.get(column) for column in group_columns)
        parts.setdefault(part, []).append(record)
    return parts


def _group_columns(node: Any, first_group_index: int) -> list:
    grouping = getattr(node, "grouping", None) or []
    return [_GROUP_KEY_PREFIX + str(first_group_index + j) for j in range(len(grouping))]


def _ranking_values(func: Any, key_tuples: list) -> list:
    """Values of one ranking function over one partition's key tuples, in sorted order."""
    name = str(func or "rank").lower()
    count = len(key_tuples)
    # Peer groups: rows whose keys tie share a competition rank and a cume_dist.
    competition: list = []
    dense: list = []
    last_peer: list = []
    current_rank = current_dense = 0
    for position, key in enumerate(key_tuples):
        if position == 0 or key != key_tuples[position - 1]:
            current_rank = position + 1
            current_dense += 1
        competition.append(current_rank)
        dense.append(current_dense)
    end = count
    for position in range(count - 1, -1, -1):
        if position < count - 1 and key_tuples[position] != key_tuples[position + 1]:
            end = position + 1
        last_peer.append(end)
    last_peer.reverse()
    if name == "dense_rank":
        return dense
    if name == "row_number":
        return list(range(1, count + 1))
    if name == "percent_rank":
        if count <= 1:
            return [0.0] * count
        return [(rank - 1) / (count - 1) for rank in competition]
    if name == "cume_dist":
        return [peers / count for peers in last_peer]
    return competition


def _write_ranks(records: list, rank_projs: list, n_sort_keys: int) -> None:
    first = records[0]
    sort_columns = [_SORT_KEY_PREFIX + str(i) for i in range(n_sort_keys)]
    for node, column in rank_projs:
        group_columns = _group_columns(node, n_sort_keys)
        if n_sort_keys == 0 or any(c not in first for c in sort_columns):
            continue
        if group_columns and any(c not in first for c in group_columns):
            continue
        for part in _partitions(records, group_columns).values():
            keys = [tuple(record.get(c) for c in sort_columns) for record in part]
            for record, value in zip(part, _ranking_values(getattr(node, "func", None), keys)):
                record[column] = value


def _cut_top_k(records: list, top: Any, n_sort_keys: int) -> list:
    group_columns = _group_columns(top, n_sort_keys)
    if group_columns and any(c not in records[0] for c in group_columns):
        return records
    limit = getattr(top, "limit", None)
    kept: list = []
    for part in _partitions(records, group_columns).values():
        kept.extend(part if limit is None else part[:limit])
    return kept


def post_process_results(query: Any, records: list) -> list:
    """Order, rank and cut JSON result rows of `query`; strip its `__` columns."""
    rank_projs, top_filters = _detect_rank_and_top(query)
    if not rank_projs and not top_filters:
        return _strip_internal_keys(records)
    if not records:
        return records
    if rank_projs:
        sort_keys = list(getattr(rank_projs[0][0], "sort_keys", None) or [])
        default_direction, invert = "ASC", False
    else:
        sort_keys = list(getattr(top_filters[0], "sort_keys", None) or [])
        default_direction = "DESC"
        invert = getattr(top_filters[0], "kind", "top") == "bottom"
    n_sort_keys = len(sort_keys)
    _sort_records(records, sort_keys, default_direction, invert)
    _write_ranks(records, rank_projs, n_sort_keys)
    if top_filters:
        records = _cut_top_k(records, top_filters[0], n_sort_keys)
    return _strip_internal_keys(records)


# --- the `|` case chain -------------------------------------------------------


def _to_case_arm(x: Any) -> Any:
    """A case-when carrier for a query (its one value under its filters); other operands unchanged."""
    from tolvin_duckdb.query import Query

    if not isinstance(x, Query):
        return x
    if len(x.projections) != 1:
        raise ValueError(_CASE_ARM_ARITY_MESSAGE)
    from tolvin_duckdb.aggregate_expression import AggregateExpression

    value = x.projections[0]
    # An arm's own column name has no place in the chain's one value.
    inner = value.expr if isinstance(value, AliasedExpression) else value
    if type(inner).__name__ == "AggregateExpression" and inner.func:
        # An aggregate's value is over the rows its query keeps: the conditions become the
        # aggregate's own. Under CASE WHEN they would test a row outside the aggregate.
        arm = copy.copy(inner)
        arm._per = list(inner._per)
        arm._filters = list(inner._filters) + list(x.filters)
        return arm
    # The empty function name marks a carrier, and the constructor's argument
    # rules (meant for real aggregates) must not rewrite the projected value.
    carrier = AggregateExpression.from_fields("", value)
    carrier.where(*x.filters)
    return carrier


def _case_chain_arm_value(arm: Any) -> Any:
    if type(arm).__name__ == "AggregateExpression" and not getattr(arm, "func", None):
        return arm.arg
    return arm


def _validate_case_chain_arms(arms: list) -> None:
    if not arms:
        return
    from tolvin_duckdb.compiler.utils import extract_variables, is_aggregate_or_window_shaped

    values = [_case_chain_arm_value(arm) for arm in arms]
    shaped = [is_aggregate_or_window_shaped(value) for value in values]
    if not any(shaped):
        return
    for value, is_shaped in zip(values, shaped):
        if is_shaped:
            continue
        found: set = set()
        extract_variables(value, found)
        if found:
            raise ValueError(_CASE_CHAIN_MIXING_MESSAGE)


class _CaseChain(BaseExpression):
    """Per-row fallback: the first arm that yields a non-NULL value, left to right."""

    def __init__(self, arms: list) -> None:
        _validate_case_chain_arms(arms)
        self.arms = arms

    @staticmethod
    def _arms_of(other: Any) -> list:
        if isinstance(other, _CaseChain):
            return other.arms
        return [_to_case_arm(other)]

    def __or__(self, other: Any) -> "_CaseChain":
        return _CaseChain(list(self.arms) + _CaseChain._arms_of(other))

    def __ror__(self, other: Any) -> "_CaseChain":
        return _CaseChain(_CaseChain._arms_of(other) + list(self.arms))

    def __repr__(self) -> str:
        return "coalesce(" + ", ".join(str(arm) for arm in self.arms) + ")"
