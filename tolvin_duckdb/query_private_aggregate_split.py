"""Aggregates without keys that reach beyond the query's rows, each answered over those rows on its own.

`where(E.age > 25).select(count(E), sum(p.budget).where(E.works_on(p)))`: the sum has a variable of its own
(`p`), joined to the query's rows by its where. Compiled as one statement the engine scopes `p` to the sum, a
subquery correlated to each employee row, so the statement is neither one total nor a valid grouping; and with
a chained read (`sum(E.works_on.budget)`) the projects are joined into the query's rows, so employees without
one drop out of `count(E)`.

An aggregate without keys in a select of aggregates only is one figure over the query's rows. Here each such
aggregate runs as its own single-projection query: the query's filters, plus, for an aggregate with a variable
of its own, its own where (which joins that variable to the rows it is reached from). The one-row answers
stand side by side.

Any other shape is declined and keeps its ordinary road.
"""
from __future__ import annotations

from typing import Any, Optional

import pandas as pd

from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import AliasedExpression

_PLAIN, _OWN_WHERE, _CHAINED = "plain", "own_where", "chained"


class _VariableSink:
    """Takes the variables that `extract_variables` hands over, by identity."""

    def __init__(self) -> None:
        self.found: dict = {}

    def add(self, variable: Any) -> None:
        self.found[id(variable)] = variable


def _variables(nodes: list) -> dict:
    from tolvin_duckdb.compiler.utils import extract_variables

    sink = _VariableSink()
    for node in nodes:
        extract_variables(node, sink)
    return sink.found


def _aggregate_of(projection: Any) -> Optional[AggregateExpression]:
    node = projection.expr if isinstance(projection, AliasedExpression) else projection
    if type(node) is not AggregateExpression or not node.func or getattr(node, "_per", None):
        return None
    return node


def _reached_through_path(variable: Any) -> bool:
    from tolvin_duckdb.compiler.utils import is_kind, read_stored

    return is_kind(variable, "ConceptReference") and read_stored(variable, "relationship_path") is not None


def _kind(aggregate: AggregateExpression, outside: dict) -> Optional[str]:
    """How the aggregate reaches past the query's rows, or None when it does so in a way not split here."""
    own_filters = list(getattr(aggregate, "_filters", None) or [])
    private = {key: v for key, v in _variables([aggregate.arg] + own_filters).items() if key not in outside}
    if not private:
        return _PLAIN
    if own_filters and set(_variables(own_filters)) & set(outside):
        # Its where joins its own variables to the query's rows.
        return _OWN_WHERE
    if not own_filters and all(_reached_through_path(v) for v in private.values()):
        return _CHAINED
    # A variable of its own unrelated to the query's rows: not a figure over them.
    return None


def _sub_queries(query: Any, kinds: list) -> list:
    """Each projection as its own query over the query's rows (and, where it has one, its own where)."""
    from tolvin_duckdb.query import Query

    found = []
    for projection, kind in zip(query.projections, kinds):
        filters = list(query.filters)
        if kind == _OWN_WHERE:
            filters += list(_aggregate_of(projection)._filters)
        sub_query = Query(query.model, filters)
        sub_query.select(projection)
        sub_query._private_aggregate_split = True
        found.append(sub_query)
    return found


def _unique(name: str, taken: Any) -> str:
    if name not in taken:
        return name
    k = 1
    while name + "_" + str(k) in taken:
        k += 1
    return name + "_" + str(k)


class _PrivateAggregateResult:
    """Runs each aggregate as its own query and puts the one-row answers side by side."""

    def __init__(self, query: Any, kinds: list) -> None:
        self.query = query
        self.kinds = kinds

    def to_df(self, params: Optional[dict] = None) -> pd.DataFrame:
        from tolvin_duckdb.query_aggregate_split import _params_referenced_in_sql

        columns: dict = {}
        for sub_query in _sub_queries(self.query, self.kinds):
            narrowed = _params_referenced_in_sql(sub_query.to_sql(), params) if params else None
            frame = sub_query.to_df(narrowed) if narrowed else sub_query.to_df()
            if len(frame) != 1 or len(frame.columns) != 1:
                raise ValueError(
                    "an aggregate without keys answered with " + str(len(frame)) + " rows and "
                    + str(len(frame.columns)) + " columns when run on its own; expected one value"
                )
            columns[_unique(str(frame.columns[0]), columns)] = frame.iloc[:, 0].reset_index(drop=True)
        return pd.DataFrame(columns)

    def to_sql(self) -> str:
        """The same answer as one statement: each aggregate's query as a scalar sub-query."""
        from tolvin_duckdb.query_aggregate_split_sql import _quote, _result_names, _statement

        selected: list = []
        names: set = set()
        for n, sub_query in enumerate(_sub_queries(self.query, self.kinds)):
            sql = _statement(sub_query)
            described = _result_names(self.query.model, sql)
            if described is None or len(described) != 1:
                raise NotImplementedError(
                    "to_sql(): this query's aggregates are answered one at a time over its rows, and the "
                    "name of an aggregate's column could not be read here; give each aggregate an alias "
                    "with .alias(...), or use to_df() for its rows."
                )
            name = _unique(described[0], names)
            names.add(name)
            selected.append(
                "(SELECT " + _quote("value") + " FROM (" + sql + ") AS q" + str(n) + "(" + _quote("value")
                + ")) AS " + _quote(name)
            )
        return "SELECT " + ", ".join(selected)


def split_private_scalar_aggregates(query: Any) -> Optional[_PrivateAggregateResult]:
    """A result that answers each aggregate on its own over the query's rows, or None to decline."""
    if getattr(query, "_private_aggregate_split", False):
        return None
    if getattr(query, "grouping", None) or getattr(query, "_is_rollup", False):
        return None
    projections = list(getattr(query, "projections", None) or [])
    aggregates = [_aggregate_of(p) for p in projections]
    if not aggregates or any(a is None for a in aggregates):
        return None
    filters = list(getattr(query, "filters", None) or [])
    kinds = []
    for position, aggregate in enumerate(aggregates):
        others = [a for i, a in enumerate(aggregates) if i != position]
        kind = _kind(aggregate, _variables(filters + others))
        if kind is None:
            return None
        kinds.append(kind)
    if _OWN_WHERE in kinds or (_CHAINED in kinds and len(kinds) > 1):
        return _PrivateAggregateResult(query, kinds)
    return None
