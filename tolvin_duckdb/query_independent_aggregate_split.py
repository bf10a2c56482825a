"""Ungrouped aggregates over different sources, one of them an embedded query, run one at a time.

`where().select(sum(spend[1]).alias("s"), count(Pet).alias("n"))` puts the
embedded query's CTE and the pets into one FROM clause: a cross join, so the sum
comes back multiplied by the number of pets. Each of these aggregates is a
scalar whatever its source, so running every projection as its own
single-projection query (a shape the ordinary road compiles correctly) and
putting the one-row answers side by side gives the uncorrelated-subquery answer
without a new projection form in the compiler.

Anything outside that narrow shape is declined and keeps its ordinary road,
which compiles it or refuses it.
"""
from __future__ import annotations

from typing import Any

import pandas as pd

from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import AliasedExpression
# A property reference builds traversals on a failed lookup; only what it stores counts.
from tolvin_duckdb.expression import stored as _plain_attribute

# Deeper trees than this are not walked: a query is declined rather than split on a guess.
_MAX_DEPTH = 12

_NO_ROWS_MESSAGE = (
    "an aggregate projection returned no rows when run on its own; this shape cannot be "
    "stitched (see query_independent_aggregate_split)"
)
_COLUMNS_MESSAGE = "expected exactly one column from a single-projection aggregate query, got "

_EXPR_ATTRIBUTES = ("expr", "arg", "left", "right")
_SEQUENCE_ATTRIBUTES = ("args", "exprs")


class _IndependentAggregateResult:
    """Runs each projection of `query` on its own and stitches the one-row answers."""

    def __init__(self, query: Any) -> None:
        self.query = query

    def to_dict(self) -> list:
        outer = self.query
        row: dict = {}
        for projection in outer.projections:
            sub_query = outer.model.where(*outer.filters).select(projection)
            sub_query._independent_aggregate_split = True
            records = sub_query.to_dict()
            if not records:
                raise ValueError(_NO_ROWS_MESSAGE)
            first = records[0]
            if len(first) != 1:
                raise ValueError(_COLUMNS_MESSAGE + str(list(first.keys())))
            ((name, value),) = first.items()
            if name in row:
                k = 1
                while name + "_" + str(k) in row:
                    k += 1
                name = name + "_" + str(k)
            row[name] = value
        return [row]

    def to_df(self) -> pd.DataFrame:
        return pd.DataFrame(self.to_dict())


def _unwrap(projection: Any) -> Any:
    return projection.expr if isinstance(projection, AliasedExpression) else projection


def _is_scalar_aggregate(projection: Any) -> bool:
    node = _unwrap(projection)
    return isinstance(node, AggregateExpression) and not getattr(node, "_per", None)


def _embedded_query_types() -> tuple:
    from tolvin_duckdb.query import Query
    from tolvin_duckdb.union_query import UnionColumnReference, UnionQuery

    return (UnionQuery, Query, UnionColumnReference)


def _reads_embedded_query(projection: Any) -> bool:
    embedded = _embedded_query_types()
    visited: set = set()

    def walk(node: Any, depth: int = 0) -> bool:
        if node is None or depth > _MAX_DEPTH or id(node) in visited:
            return False
        visited.add(id(node))
        if isinstance(node, embedded):
            return True
        for name in _EXPR_ATTRIBUTES:
            child = _plain_attribute(node, name)
            if child is not None and walk(child, depth + 1):
                return True
        for name in _SEQUENCE_ATTRIBUTES:
            items = _plain_attribute(node, name)
            if isinstance(items, (list, tuple)):
                for item in items:
                    if walk(item, depth + 1):
                        return True
        return False

    return walk(_unwrap(projection), 0)


def _collect_outer_sources(node: Any, out: set, depth: int = 0) -> None:
    """Add to `out` every relation the outer query reads from `node`.

    Dispatch is on the exact type name: probing attributes of a concept resolves
    properties, and a node of an unlisted kind must never pass for "no further
    source", so it is recorded as unknown.
    """
    from tolvin_duckdb.expression import BaseExpression

    if node is None:
        return
    if isinstance(node, (list, tuple)):
        for item in node:
            _collect_outer_sources(item, out, depth + 1)
        return
    if depth > _MAX_DEPTH:
        out.add(("unknown", "depth-limit"))
        return
    kind = type(node).__name__
    deeper = depth + 1
    if kind in ("UnionQuery", "Query"):
        out.add(("query", id(node)))
    elif kind == "UnionColumnReference":
        out.add(("query", id(node.union_query)))
    elif kind == "QueryColumnReference":
        out.add(("query", id(node.query)))
    elif kind in ("Concept", "ConceptReference"):
        out.add(("concept", id(node)))
    elif kind == "PropertyReference":
        _collect_outer_sources(_plain_attribute(node, "concept_ref"), out, deeper)
    elif kind == "AggregateExpression":
        _collect_outer_sources(node.arg, out, deeper)
        _collect_outer_sources(getattr(node, "_per", None) or [], out, deeper)
        _collect_outer_sources(getattr(node, "_filters", None) or [], out, deeper)
    elif kind in ("AliasedExpression", "PresenceExpression", "NegatedExpression"):
        _collect_outer_sources(node.expr, out, deeper)
    elif kind == "DistinctExpression":
        _collect_outer_sources(node.exprs, out, deeper)
    elif kind == "FunctionCallExpression":
        _collect_outer_sources(node.args, out, deeper)
    elif kind in ("Expression", "ExistsExpression"):
        _collect_outer_sources(node.left, out, deeper)
        _collect_outer_sources(node.right, out, deeper)
    elif isinstance(node, BaseExpression):
        out.add(("unknown", kind))


def _filters_read_only_one_embedded_query(query: Any) -> bool:
    # With one embedded query as the only relation, copying the filters into each
    # sub-query filters the same CTE rows the joined statement would.
    sources: set = set()
    for projection in query.projections:
        _collect_outer_sources(_unwrap(projection), sources, 0)
    for f in query.filters:
        _collect_outer_sources(f, sources, 0)
    if len(sources) != 1:
        return False
    ((kind, _),) = sources
    return kind == "query"


def split_independent_scalar_aggregates(query: Any) -> Any:
    """A result object that runs each scalar aggregate alone, or None to decline."""
    if getattr(query, "_independent_aggregate_split", False):
        return None
    if getattr(query, "grouping", None) or getattr(query, "_is_rollup", False):
        return None
    projections = query.projections
    if len(projections) < 2:
        return None
    if query.filters and not _filters_read_only_one_embedded_query(query):
        return None
    for projection in projections:
        if not _is_scalar_aggregate(projection):
            return None
    for projection in projections:
        if _reads_embedded_query(projection):
            return _IndependentAggregateResult(query)
    return None
