"""Leakage-safe features from the earlier labels of the same entity.

For each root row: how many other rows of the same key had a known label at this
row's cutoff, and their mean label. A label becomes known a resolution horizon
after its own row's cutoff, so no row sees a label from its own future. The
functions return SQL join clauses and select fragments that a caller splices into
its own view over the flatten view.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Sequence

import duckdb

from tolvin_duckdb.compiler.utils import get_pk_column
from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_one
from tolvin_duckdb.reasoners.predictive.predictive_flatten import _DATETIME_TYPES, _asof_rollup_join_sql

_SUPPORTED_AGGS = frozenset({"count", "mean"})


def _horizon_at_least_zero(resolution_horizon: Any) -> Any:
    # A private in-memory database: the record knows no model, and the text goes
    # in as a bound value so that DuckDB's interval parser alone judges it.
    con = duckdb.connect()
    try:
        row = fetch_one(con, "SELECT CAST(? AS INTERVAL) >= INTERVAL '0 seconds'", [resolution_horizon])
        return row[0]
    finally:
        con.close()


@dataclass
class LabelHistoryConfig:
    key_col: str
    resolution_horizon: str
    aggs: Sequence[str] = ("count", "mean")

    def __post_init__(self) -> None:
        horizon = self.resolution_horizon
        if horizon is None or (isinstance(horizon, str) and horizon == ""):
            raise ValueError("LabelHistoryConfig.resolution_horizon is mandatory -- no default.")
        try:
            at_least_zero = _horizon_at_least_zero(horizon)
        except Exception as exc:
            raise ValueError(
                f"LabelHistoryConfig.resolution_horizon {horizon!r} could not be parsed as a duration "
                "(e.g. '30 days')."
            ) from exc
        if not at_least_zero:
            raise ValueError(
                f"LabelHistoryConfig.resolution_horizon {horizon!r} must not be NEGATIVE. A negative horizon "
                "moves the cutoff forward, so the history window would include labels from the row's own "
                "future -- the leak this parameter exists to avoid."
            )
        unknown = sorted({agg for agg in self.aggs if agg not in _SUPPORTED_AGGS})
        if unknown:
            raise ValueError(
                f"LabelHistoryConfig.aggs supports only {sorted(_SUPPORTED_AGGS)!r}, got {unknown!r}."
            )


def _interval_literal(horizon: Any) -> str:
    return "INTERVAL '" + str(horizon).replace("'", "''") + "'"


def _resolve_label_history_columns(root_concept, config, target_col, cutoff_col):
    r = root_concept._concept_name
    props = root_concept.properties
    key_prop = props.get(config.key_col)
    if key_prop is None:
        raise ValueError(f"label_history: {config.key_col!r} is not a property on {r}.")
    cutoff_prop = props.get(cutoff_col)
    if cutoff_prop is None or not any(getattr(cutoff_prop, "target_type", None) is t for t in _DATETIME_TYPES):
        raise ValueError(f"label_history: cutoff_col {cutoff_col!r} is not a Date/DateTime property on {r}.")
    target_prop = props.get(target_col)
    if target_prop is None:
        raise ValueError(
            f"label_history: target property {target_col!r} must be a real, already-materialized column on "
            f"{r} -- history features aggregate OTHER rows' own historical values of it, which only makes "
            "sense if it's actually stored there."
        )
    return (key_prop.column_name, target_prop.column_name, cutoff_prop.column_name)


def _label_history_cumulative_sql(
    model, root_concept, key_col_physical, target_col_physical, cutoff_col_physical, resolution_horizon
):
    q_table = quote_identifier(root_concept.table_name)
    q_key = quote_identifier(key_col_physical)
    q_target = quote_identifier(target_col_physical)
    q_cutoff = quote_identifier(cutoff_col_physical)
    # Ordered by the time the label becomes known, not by the raw cutoff: that is
    # what keeps a label out of every row whose cutoff precedes its resolution.
    resolved_time_expr = "(" + q_cutoff + " + " + _interval_literal(resolution_horizon) + ")"
    win = "(PARTITION BY " + q_key + " ORDER BY " + resolved_time_expr + ")"
    return (
        "SELECT " + q_key + ' AS "join_key", ' + resolved_time_expr + ' AS "__cutoff_time", COUNT(*) OVER '
        + win + ' AS "__running_count", SUM(' + q_target + ") OVER " + win + ' AS "__running_sum" FROM '
        + q_table + " WHERE " + q_target + " IS NOT NULL"
    )


def label_history_join_clauses_and_columns(model, root_concept, config, target_col, cutoff_col, flat_alias, prefix):
    key_physical, target_physical, cutoff_physical = _resolve_label_history_columns(
        root_concept, config, target_col, cutoff_col
    )
    q_pk = quote_identifier(get_pk_column(root_concept))
    q_flat_alias = quote_identifier(flat_alias)
    q_root_alias = quote_identifier(str(prefix) + "_root")
    q_agg_alias = quote_identifier(str(prefix) + "_hist")
    q_root_table = quote_identifier(root_concept.table_name)
    q_key = quote_identifier(key_physical)
    q_cutoff = quote_identifier(cutoff_physical)
    q_target = quote_identifier(target_physical)
    cum_sql = _label_history_cumulative_sql(
        model, root_concept, key_physical, target_physical, cutoff_physical, config.resolution_horizon
    )
    # The flatten view carries the cutoff only as date parts, so the root table
    # is joined again for the raw value.
    join_clauses = [
        "LEFT JOIN " + q_root_table + " AS " + q_root_alias + " ON " + q_flat_alias + "." + q_pk + " = "
        + q_root_alias + "." + q_pk,
        _asof_rollup_join_sql(q_root_alias, q_key, q_root_alias + "." + q_cutoff, cum_sql, q_agg_alias),
    ]
    self_resolved_expr = "(" + q_root_alias + "." + q_cutoff + " + " + _interval_literal(config.resolution_horizon) + ")"
    # A row with a NULL key matches no cumulative row, so it has nothing of its
    # own to take back out.
    self_contributes_expr = (
        "(" + q_root_alias + "." + q_key + " IS NOT NULL AND " + q_root_alias + "." + q_target + " IS NOT NULL AND "
        + self_resolved_expr + " <= " + q_root_alias + "." + q_cutoff + ")"
    )
    raw_count_sql = q_agg_alias + '."__running_count"'
    raw_sum_sql = q_agg_alias + '."__running_sum"'
    adj_count_expr = (
        "(COALESCE(" + raw_count_sql + ", 0) - CASE WHEN " + self_contributes_expr + " THEN 1 ELSE 0 END)"
    )
    adj_sum_expr = (
        "(COALESCE(" + raw_sum_sql + ", 0) - CASE WHEN " + self_contributes_expr + " THEN " + q_root_alias + "."
        + q_target + " ELSE 0 END)"
    )
    select_fragments = []
    if "count" in config.aggs:
        select_fragments.append(adj_count_expr + " AS " + quote_identifier(str(prefix) + "_count"))
    if "mean" in config.aggs:
        select_fragments.append(
            "CASE WHEN " + adj_count_expr + " > 0 THEN " + adj_sum_expr + " / " + adj_count_expr
            + " ELSE NULL END AS " + quote_identifier(str(prefix) + "_mean")
        )
    return (join_clauses, select_fragments)
