"""Set operations over same-shaped queries: UNION, UNION ALL, INTERSECT, EXCEPT.

A `UnionQuery` runs by itself like a query, hands out its result columns as
`UnionColumnReference` nodes that other queries select, filter on or aggregate
over, and can become a table-less concept (`to_concept`) whose rows the query
that uses it supplies as a CTE of the union's SQL text.
"""
from __future__ import annotations

from typing import Any

import pandas as pd

from tolvin_duckdb.expression import AliasedExpression, BaseExpression, register
from tolvin_duckdb.loader_helpers import params_in_utc
from tolvin_duckdb.query_values import host_params
from tolvin_duckdb.locked_fetch import fetch_df, json_records, records_frame
from tolvin_duckdb.result_frame import nullable_dtypes

_SELECT_MESSAGE = (
    "UnionQuery.select(...) (calling .select() directly on a union()/concat()/intersect()/except_() "
    "result) is not supported -- it's silently ignored by the compiler, not applied. Index into "
    "the union instead and select that: where(...).select(u[0].alias('col'), ...) or "
    "model.select(u[0].alias('col'), ...), which already works for subsetting, reordering, and "
    "computing over the combined result."
)

# Kept apart from the compile's own extraction, which names every column col_<i>:
# a concept of one namespace must never be adopted by the other.
_TO_CONCEPT_NAMESPACE = "to_concept"


def _drop_internal_columns(frame: pd.DataFrame) -> pd.DataFrame:
    internal = [c for c in frame.columns if isinstance(c, str) and c.startswith("__")]
    return frame.drop(columns=internal) if internal else frame


def _first_leaf_query(union: "UnionQuery") -> Any:
    member = union.queries[0]
    while isinstance(member, UnionQuery):
        member = member.queries[0]
    return member


class UnionQuery:
    """Represents a SQL UNION/INTERSECT/EXCEPT query operation."""

    def __init__(self, queries: Any, set_op: str = "UNION") -> None:
        self.queries = list(queries)
        self.set_op = set_op
        self.projections: list = []
        model = self.queries[0].model
        model.ref_counter = getattr(model, "ref_counter", 0) + 1
        self.alias = set_op.lower() + "_" + str(model.ref_counter)

    @property
    def model(self) -> Any:
        return self.queries[0].model

    def __getitem__(self, idx: Any) -> "UnionColumnReference":
        return UnionColumnReference(self, idx)

    def select(self, *projections: Any) -> Any:
        raise ValueError(_SELECT_MESSAGE)

    def pivot(
        self,
        index_idx: Any,
        columns_idx: Any,
        values_idx: Any,
        column_values: Any,
        agg_func: str = "sum",
    ) -> Any:
        """A query over the union's rows with one aggregate column per pivot value."""
        from tolvin_duckdb.query import Query

        return Query(self.model).pivot(
            index=self[index_idx],
            columns=self[columns_idx],
            values=self[values_idx],
            column_values=column_values,
            agg_func=agg_func,
        )

    # -- running --

    def to_df(self, params: dict | None = None) -> pd.DataFrame:
        from tolvin_duckdb.compiler.catalog_sync import catalog_held

        # Both locks for the whole run, as a query's: a compiled path walk or graph call reads the engine's
        # catalog when the statement runs, so no other model on the database may resynchronise it before.
        with catalog_held(self.model):
            return self._to_df_locked(params)

    def _to_df_locked(self, params: dict | None = None) -> pd.DataFrame:
        from tolvin_duckdb.compiler.main import compile_query
        from tolvin_duckdb.query import _needs_python_postprocess, post_process_results

        model = self.model
        model.check_requirements()
        # Run as plain SQL text, with no check of the keys in the caller's view of the catalog.
        sql = compile_query(self, resting_on_no_key=True)
        if params is not None:
            from tolvin_duckdb.query import _texts_as_met

            params = _texts_as_met(self, params_in_utc(host_params(params), model))
            return _drop_internal_columns(fetch_df(model.con, sql, params))
        if not _needs_python_postprocess(self):
            return _drop_internal_columns(fetch_df(model.con, sql))
        records = json_records(model.exec_sql(sql, raise_on_error=True))
        return records_frame(post_process_results(self, records))

    def to_dict(self, params: dict | None = None) -> list:
        return nullable_dtypes(self.to_df(params)).to_dict(orient="records")

    def to_sql(self) -> str:
        """Returns the compiled SQL query string."""
        from tolvin_duckdb.compiler.main import compile_query
        from tolvin_duckdb.locked_fetch import statement_lock_of

        with statement_lock_of(getattr(self.model, "con", None)):
            # The caller runs the text later, where the names may resolve to other tables.
            return compile_query(self, resting_on_no_key=True)

    # -- as a concept --

    def _column_names(self) -> list[str]:
        names = []
        for i, projection in enumerate(_first_leaf_query(self).projections):
            if isinstance(projection, AliasedExpression):
                names.append(projection.alias_name)
            else:
                names.append("col_" + str(i))
        return names

    def to_concept(self) -> Any:
        """A table-less concept over this union's rows, one property per result column.

        The query that references it must carry the union's SQL text in its
        `_graph_ctes` under the concept's name; this method registers the concept only.
        """
        from tolvin_duckdb.compiler.main import register_cte_concept, stable_cte_alias
        from tolvin_duckdb.concept import Concept
        from tolvin_duckdb.property import Property

        model = self.model
        # A concept name inside a property reading admits no blank ("union all_3").
        if " " in self.alias:
            self.alias = self.alias.replace(" ", "_")
        existing = model._concepts.get(self.alias)
        if existing is not None:
            return existing

        columns = self._column_names()
        stable = stable_cte_alias(model, self, _TO_CONCEPT_NAMESPACE)
        if stable is not None and stable != self.alias:
            claimed = model._concepts.get(stable)
            if claimed is None:
                self.alias = stable
            elif getattr(claimed, "_is_cte_backed", False) and sorted(claimed.properties) == sorted(
                columns
            ):
                self.alias = stable
                return claimed

        was_dirty = getattr(model, "_schema_dirty", True)
        concept = Concept(model, self.alias, table_name=self.alias, sync=False)
        concept._is_cte_backed = True
        registered: dict = {}
        for column in columns:
            prop = Property(
                model,
                "{Concept:" + self.alias + "} has " + column,
                column_name=column,
                short_name=column,
                sync=False,
            )
            concept.properties[column] = prop
            registered[column] = prop
        register_cte_concept(model, concept, registered)
        model._schema_dirty = was_dirty
        return concept


class UnionColumnReference(BaseExpression):
    """One result column of a set operation, by position."""

    def __init__(self, union_query: UnionQuery, idx: Any) -> None:
        self.union_query = union_query
        self.idx = idx

    def __hash__(self) -> int:
        return hash((id(self.union_query), self.idx))

    def _dedup_key(self) -> tuple:
        # Equality of expression nodes builds a comparison, so ordered variable
        # sets de-duplicate on this key instead.
        return (UnionColumnReference, id(self.union_query), self.idx)

    def __str__(self) -> str:
        return "UnionCol(" + str(self.union_query.alias) + ", " + str(self.idx) + ")"

    __repr__ = __str__


register(UnionQuery=UnionQuery)
