"""Per-key aggregates over references that no filter joins, run one cluster at a time.

`select(distinct(D.did, count(E).per(D), sum(P.budget).per(D)))` compiled as one
statement joins the employees to the projects of each department, so each
per-key aggregate comes back multiplied by the other's row count. Here each
group of aggregates that read the same private references runs as its own
sub-query (the key projections plus those aggregates), and the sub-results are
joined back together on the key columns in pandas.

The split answers only that exact shape and declines everything else, so the
query goes on down the ordinary road unchanged.
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
import pandas as pd
from pandas.api.types import is_float_dtype

from tolvin_duckdb.expression import AliasedExpression, DistinctExpression, Expression

_SQL_STRING_LITERAL = re.compile(r"'(?:[^']|'')*'")

# An outer join leaves a key missing in the clusters that never saw it: for these
# aggregates that absence means zero, for any other (min, avg, ...) it means no value.
_ZERO_WHEN_ABSENT = frozenset({"count", "sum"})


class _IdentitySink:
    """Takes the variables that `extract_variables` hands over, by identity only."""

    def __init__(self) -> None:
        self.ids: set = set()

    def add(self, variable: Any) -> None:
        self.ids.add(id(variable))


def _is_aggregate_node(node: Any) -> bool:
    return type(node).__name__ == "AggregateExpression"


def _read(obj: Any, name: str, default: Any = None) -> Any:
    from tolvin_duckdb.compiler.utils import read_stored

    return read_stored(obj, name, default)


def _identity_columns(concept: Any) -> tuple:
    identify_by = _read(concept, "identify_by")
    if not identify_by:
        return ()
    return tuple(sorted(identify_by.keys()))


def _per_key_signature(per_args: Any) -> tuple:
    """One entry per `per(...)` argument, equal exactly when two groupings name the same key."""
    from tolvin_duckdb.compiler.utils import is_kind

    entries = []
    for p in per_args:
        if is_kind(p, "ConceptReference") or is_kind(p, "Concept"):
            concept = _read(p, "concept") if is_kind(p, "ConceptReference") else p
            entries.append((id(concept), "concept", _identity_columns(concept)))
        elif is_kind(p, "PropertyReference"):
            owner = _read(p, "concept_ref")
            if is_kind(owner, "ConceptReference"):
                owner = _read(owner, "concept")
            columns = _identity_columns(owner)
            name = _read(p, "name")
            if len(columns) == 1 and name == columns[0]:
                # The single identity column of a concept is the concept itself as a key.
                entries.append((id(owner), "concept", columns))
            else:
                entries.append((id(owner), "prop", name))
        else:
            entries.append(("raw", id(p)))
    return tuple(entries)


def _collect_aliases(exprs: Any) -> dict:
    """Identity of every alias node among `exprs` (and one distinct level down) to its name."""
    found: dict = {}
    for item in exprs:
        if isinstance(item, AliasedExpression):
            found[id(item)] = item.alias_name
        elif isinstance(item, DistinctExpression):
            for inner in item.exprs:
                if isinstance(inner, AliasedExpression):
                    found[id(inner)] = inner.alias_name
    return found


def _params_referenced_in_sql(sql: str, params: Optional[dict]) -> Optional[dict]:
    """The entries of `params` that the statement `sql` has a placeholder for.

    DuckDB refuses a parameter dictionary that names a parameter the statement
    never uses, which is what a sub-query that left out a filter would get.
    """
    if not params:
        return params
    searched = _SQL_STRING_LITERAL.sub("", sql)
    return {
        name: value
        for name, value in params.items()
        if re.search(r"\$" + re.escape(str(name)) + r"\b", searched)
    }


def _is_aggregate_projection(proj: Any, agg_ids: set) -> bool:
    if isinstance(proj, AliasedExpression):
        return _is_aggregate_projection(proj.expr, agg_ids)
    return _is_aggregate_node(proj) and id(proj) in agg_ids


def _aggregate_of(item: Any) -> Any:
    """The aggregate node of an aggregate item (one alias level at most), else None."""
    if _is_aggregate_node(item):
        return item
    if isinstance(item, AliasedExpression) and _is_aggregate_node(item.expr):
        return item.expr
    return None


def _zero_fill(column: pd.Series) -> pd.Series:
    column = column.fillna(0)
    # Whole numbers go back to integers, but only where int64 holds them: a cast of 2e300 gives -2**63.
    if is_float_dtype(column.dtype) and bool((column % 1 == 0).all()) and bool((column.abs() < 2.0**63).all()):
        column = column.astype("int64")
    return column


def _nullable_integers(frame: pd.DataFrame) -> pd.DataFrame:
    # An outer merge fills a missing row with NaN and would turn an int64 column into
    # float64, rounding values beyond 2**53; the nullable dtype keeps them whole.
    for position, dtype in enumerate(frame.dtypes):
        if getattr(dtype, "kind", None) == "i" and isinstance(dtype, np.dtype):
            frame.isetitem(position, frame.iloc[:, position].astype("Int64"))
    return frame


def _plain_integers(frame: pd.DataFrame) -> pd.DataFrame:
    """Back to int64 for each nullable integer column that has no missing value left."""
    for position, dtype in enumerate(frame.dtypes):
        column = frame.iloc[:, position]
        if isinstance(dtype, pd.Int64Dtype) and not column.isna().any():
            frame.isetitem(position, column.astype("int64"))
    return frame


def _run(sub_query: Any, params: Optional[dict]) -> pd.DataFrame:
    narrowed = _params_referenced_in_sql(sub_query.to_sql(), params) if params else None
    return sub_query.to_df(narrowed if narrowed else None)


def _name_columns(frame: pd.DataFrame, expected: list) -> pd.DataFrame:
    # The sub-query's columns stand in projection order; a name the engine did
    # not carry through (an alias inside a distinct, say) is put back by position.
    if len(frame.columns) != len(expected):
        return frame
    names = [want if want is not None else have for have, want in zip(frame.columns, expected)]
    if len(set(names)) != len(names):
        return frame
    frame = frame.copy()
    frame.columns = names
    return frame


def _shared_grouping_identity(per_items: list) -> list:
    """(concept variable, identity column) of each concept variable that every aggregate groups by, as the
    same variable; a grouping through different references of a concept is left to the projected keys."""
    from tolvin_duckdb.compiler.utils import is_kind

    found = []
    first = list(_read(per_items[0][1], "_per") or ())
    for position, item in enumerate(first):
        if not (is_kind(item, "ConceptReference") or is_kind(item, "Concept")):
            continue
        if not all(position < len(_read(a, "_per") or ()) and list(_read(a, "_per"))[position] is item
                   for _, a in per_items):
            continue
        concept = _read(item, "concept") if is_kind(item, "ConceptReference") else item
        found.extend((item, column) for column in (_identity_columns(concept) or ("id",)))
    return found


@dataclass
class SplitPlan:
    """The sub-queries a per-key query over unjoined references is answered by, and how they join.

    `clusters` pairs each cluster's sub-query with its aggregate items; every sub-query projects the
    key columns first, named `key_aliases`. `scalars` holds (item, aggregate, sub-query, column name)
    per ungrouped aggregate. `alias_of` names items by identity where a name is known beforehand.
    """

    top_level: list
    key_aliases: list
    clusters: list
    scalars: list
    alias_of: dict = field(default_factory=dict)


def plan_multi_ref_aggregate_split(query: Any) -> Optional[SplitPlan]:
    """How the query splits into one sub-query per aggregate cluster, or None when it does not."""
    from tolvin_duckdb.compiler.utils import extract_variables

    projections = list(getattr(query, "projections", None) or [])
    is_distinct = len(projections) == 1 and isinstance(projections[0], DistinctExpression)
    top_level = list(projections[0].exprs) if is_distinct else projections

    scalar_items: list = []
    per_items: list = []
    for item in top_level:
        aggregate = _aggregate_of(item)
        if aggregate is None:
            continue
        (per_items if _read(aggregate, "_per") else scalar_items).append((item, aggregate))
    if len(per_items) < 2:
        return None

    signature = _per_key_signature(per_items[0][1]._per)
    for _, aggregate in per_items[1:]:
        if _per_key_signature(aggregate._per) != signature:
            return None

    def concept_ids_of(nodes: Any) -> set:
        sink = _IdentitySink()
        for node in nodes:
            extract_variables(node, sink)
        return sink.ids

    key_ids = concept_ids_of(per_items[0][1]._per)
    subjects = [frozenset(concept_ids_of([aggregate.arg]) - key_ids) for _, aggregate in per_items]
    # Aggregates over the same references share one cluster; references shared in part decline.
    non_empty = list(dict.fromkeys(s for s in subjects if s))
    if len(non_empty) < 2:
        return None
    seen: set = set()
    for subject in non_empty:
        if subject & seen:
            return None
        seen |= subject

    filters = list(getattr(query, "filters", None) or [])
    parent = list(range(len(non_empty)))

    def _find(i: int) -> int:
        while parent[i] != i:
            i = parent[i]
        return i

    def _union(i: int, j: int) -> None:
        root_i, root_j = _find(i), _find(j)
        if root_i != root_j:
            parent[root_i] = root_j

    for f in filters:
        if not (isinstance(f, Expression) and f.op in ("==", "=")):
            continue
        left_ids = concept_ids_of([f.left])
        right_ids = concept_ids_of([f.right])
        touched = [i for i, s in enumerate(non_empty) if s & left_ids or s & right_ids]
        for a, b in zip(touched, touched[1:]):
            _union(a, b)
    if len({_find(i) for i in range(len(non_empty))}) == 1:
        return None

    cluster_order: list = []
    clusters: dict = {}
    for (item, _), subject in zip(per_items, subjects):
        key = subject if subject else non_empty[0]
        if key not in clusters:
            clusters[key] = []
            cluster_order.append(key)
        clusters[key].append(item)

    # A filter across two clusters has no sub-query where it could apply, and
    # answering without it would be a different question: leave it to the road.
    filter_ids = [concept_ids_of([f]) for f in filters]
    for ids in filter_ids:
        if sum(1 for key in cluster_order if key & ids) > 1:
            return None

    # An ungrouped aggregate is over the rows its own references keep: the filters of its cluster
    # (or, reading no cluster, those that reach none), then its own `where`. One that reads two
    # clusters has no such rows here.
    scalar_filters: list = []
    for _, aggregate in scalar_items:
        reads = concept_ids_of([aggregate.arg]) - key_ids
        touched = [key for key in cluster_order if key & reads]
        if len(touched) > 1:
            return None
        outside: set = set()
        for key in cluster_order:
            if key not in touched:
                outside |= key
        scalar_filters.append([f for f, ids in zip(filters, filter_ids) if not ids & outside])

    agg_ids = {id(a) for _, a in per_items} | {id(a) for _, a in scalar_items}
    key_projections = [item for item in top_level if not _is_aggregate_projection(item, agg_ids)]
    if not key_projections:
        return None

    # Every decline test has run; from here on the split answers.
    from tolvin_duckdb.query import Query

    model = query.model
    alias_of = _collect_aliases(top_level)
    wrapped_keys: list = []
    key_aliases: list = []
    for i, item in enumerate(key_projections):
        if id(item) in alias_of:
            wrapped_keys.append(item)
            key_aliases.append(alias_of[id(item)])
        else:
            name = "_split_key_" + str(i)
            alias_of[id(item)] = name
            wrapped_keys.append(AliasedExpression(item, name))
            key_aliases.append(name)

    # The groups are the grouping variables' rows, not the values projected from them: two rows with equal
    # projected values are two groups. Their identity joins the merge key (and is not shown).
    for n, (column_ref, column) in enumerate(_shared_grouping_identity(per_items)):
        wrapped_keys.append(AliasedExpression(getattr(column_ref, column), "_split_per_" + str(n)))
        key_aliases.append("_split_per_" + str(n))

    def sub_query_of(filters_kept: list, projections: list) -> Any:
        sub_query = Query(model, filters_kept)
        if is_distinct:
            sub_query.select(DistinctExpression(projections))
        else:
            sub_query.select(*projections)
        return sub_query

    cluster_queries: list = []
    for key in cluster_order:
        other_ids: set = set()
        for other in cluster_order:
            if other is not key:
                other_ids |= other
        sub_filters = [f for f, ids in zip(filters, filter_ids) if not ids & other_ids]
        items = clusters[key]
        cluster_queries.append((sub_query_of(sub_filters, wrapped_keys + items), items))

    scalars: list = []
    for i, (item, aggregate) in enumerate(scalar_items):
        name = alias_of.get(id(item))
        if name is None:
            name = "_split_scalar_" + str(i)
            alias_of[id(item)] = name
        projection = item if isinstance(item, AliasedExpression) else AliasedExpression(item, name)
        sub_query = Query(model, scalar_filters[i] + list(_read(aggregate, "_filters") or []))
        sub_query.select(projection)
        scalars.append((item, aggregate, sub_query, name))
    return SplitPlan(top_level, key_aliases, cluster_queries, scalars, alias_of)


def zero_when_absent(aggregate: Any) -> bool:
    """Whether a key or a row this aggregate never saw stands for 0 (counts and sums) or no value."""
    return str(aggregate.func).lower() in _ZERO_WHEN_ABSENT


def split_multi_ref_aggregate_query(query: Any, params: Optional[dict] = None) -> Any:
    """The query's DataFrame stitched from one sub-query per aggregate cluster, or None."""
    plan = plan_multi_ref_aggregate_split(query)
    if plan is None:
        return None
    key_aliases = plan.key_aliases
    alias_of = dict(plan.alias_of)
    zero_fill_columns: set = set()
    merged: Optional[pd.DataFrame] = None
    for sub_query, items in plan.clusters:
        frame = _name_columns(
            _run(sub_query, params), key_aliases + [alias_of.get(id(item)) for item in items]
        )
        for item, column in zip(items, list(frame.columns)[len(key_aliases):]):
            alias_of.setdefault(id(item), column)
            if zero_when_absent(_aggregate_of(item)):
                zero_fill_columns.add(column)
        frame = _nullable_integers(frame)
        merged = frame if merged is None else merged.merge(frame, on=key_aliases, how="outer")

    for column in merged.columns:
        if column not in key_aliases and column in zero_fill_columns:
            merged[column] = _zero_fill(merged[column])
    merged = _plain_integers(merged)

    for item, aggregate, sub_query, name in plan.scalars:
        frame = _name_columns(_run(sub_query, params), [name])
        if len(frame) and name in frame.columns:
            value = frame[name].iloc[0]
        else:
            value = None
        if (value is None or pd.isna(value)) and zero_when_absent(aggregate):
            value = 0
        merged[name] = value

    ordered = [alias_of[id(item)] for item in plan.top_level if id(item) in alias_of]
    ordered = [name for name in ordered if name in merged.columns]
    if ordered:
        merged = merged[ordered]
    return merged.reset_index(drop=True)
