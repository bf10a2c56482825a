"""Multi-step time-series forecasting as recursive one-step tabular regression in context."""
from __future__ import annotations

from typing import Any, Iterable, Optional

import pandas as pd

from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_df, fetch_one

_FREQ_INTERVALS = {
    "H": "1 hour",
    "D": "1 day",
    "W": "1 week",
    "M": "1 month",
    "Q": "3 month",
    "Y": "1 year",
}

_SINGLE_SERIES_ITEM_ID = "__single_series__"

# "rn" is the newest-first rank of the next-step query: a covariate of that name would be read in its
# place, and every next-step row would lose its time and its lags.
_RESERVED_COLUMN_NAMES = frozenset({"item_id", "time_col", "target_col", "__tabicl_rowid", "rn"})

_DEFAULT_LAGS = (1, 2, 3, 7)
_DEFAULT_ROLLING_WINDOWS = (7, 28)

_CALENDAR_FEATURES = ("item_id", "time_col_year", "time_col_month", "time_col_dow")

_ROW_ID_SQL = "item_id || '_' || CAST(time_col AS VARCHAR) AS row_id"

_NL12 = "\n" + " " * 12
_NL19 = "\n" + " " * 19


def _estimator_module():
    from tolvin_duckdb.reasoners.predictive import predictive_tabicl

    return predictive_tabicl


def _row_counts(argument: Optional[Iterable[int]], default: tuple, label: str) -> list:
    """Lags and windows are spliced into SQL as row counts, so only positive integers get through."""
    values = list(argument) if argument else list(default)
    for value in values:
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise ValueError(
                "TabICLForecaster: " + label + " must hold positive integers only, got " + repr(value) + "."
            )
    return values


class TabICLForecaster:
    """Forecasts one numeric column, per series, by predicting one step and appending it as history."""

    def __init__(
        self,
        model: Any,
        table: Any,
        target_col: str,
        time_col: str,
        item_id_col: Optional[str] = None,
        covariate_cols: Optional[Iterable[str]] = None,
        freq: str = "D",
        lags: Optional[Iterable[int]] = None,
        rolling_windows: Optional[Iterable[int]] = None,
        seed: int = 42,
        tabfm_model: str = "tabicl-v2",
    ):
        if freq not in _FREQ_INTERVALS:
            raise ValueError("freq must be one of " + str(sorted(_FREQ_INTERVALS)) + ", got " + repr(freq))
        self.model = model
        self.table_name = table.table_name if hasattr(table, "table_name") else table
        self.target_col = target_col
        self.time_col = time_col
        self.item_id_col = item_id_col
        self.covariate_cols = list(covariate_cols) if covariate_cols else []
        reserved = _RESERVED_COLUMN_NAMES.intersection(self.covariate_cols)
        if reserved:
            raise ValueError(
                "TabICLForecaster: covariate_cols cannot use reserved names " + str(sorted(reserved)) + "."
            )
        self.freq = freq
        self.lags = _row_counts(lags, _DEFAULT_LAGS, "lags")
        self.rolling_windows = _row_counts(rolling_windows, _DEFAULT_ROLLING_WINDOWS, "rolling_windows")
        self.seed = seed
        self.tabfm_model = tabfm_model
        self._name = "tabicl_forecast_" + str(id(self))
        self._tabicl = _estimator_module().TabICL(
            model, task_type="regression", seed=seed, tabfm_model=tabfm_model
        )

    # -- working table and features ------------------------------------------------------------

    def _working_table(self) -> str:
        return "marlo_" + self._name + "_working"

    def _step_view(self) -> str:
        return "marlo_" + self._name + "_step"

    def _insert_frame_name(self) -> str:
        return "marlo_" + self._name + "_step_insert"

    def _init_working_table(self) -> None:
        if self.item_id_col:
            item_expr = quote_identifier(self.item_id_col)
        else:
            item_expr = "'" + _SINGLE_SERIES_ITEM_ID + "'"
        covariates = "".join(
            ", " + quote_identifier(c) + " AS " + quote_identifier(c) for c in self.covariate_cols
        )
        self.model.con.execute(
            _NL12 + "CREATE OR REPLACE TABLE " + quote_identifier(self._working_table()) + " AS"
            + _NL12 + "SELECT " + item_expr + " AS item_id,"
            + _NL19 + quote_identifier(self.time_col) + " AS time_col,"
            # DOUBLE whatever the source type: predictions are appended to this column and feed the
            # later steps, and an INTEGER or DECIMAL column would round them first.
            + _NL19 + "CAST(" + quote_identifier(self.target_col) + " AS DOUBLE) AS target_col"
            + _NL19 + covariates
            + _NL12 + "FROM " + quote_identifier(self.table_name) + ";"
            + _NL12
        )

    def _feature_columns(self) -> list:
        names = list(_CALENDAR_FEATURES)
        for k in self.lags:
            names.append("target_lag_" + str(k))
            names.extend(c + "_lag_" + str(k) for c in self.covariate_cols)
        names.extend("target_rollmean_" + str(n) for n in self.rolling_windows)
        return names

    def _historical_features_sql(self) -> str:
        items = [
            "item_id",
            _ROW_ID_SQL,
            "target_col",
            "EXTRACT(year FROM time_col) AS time_col_year",
            "EXTRACT(month FROM time_col) AS time_col_month",
            "EXTRACT(dow FROM time_col) AS time_col_dow",
        ]
        for k in self.lags:
            items.append(
                "LAG(target_col, " + str(k) + ") OVER w AS " + quote_identifier("target_lag_" + str(k))
            )
            for c in self.covariate_cols:
                items.append(
                    "LAG(" + quote_identifier(c) + ", " + str(k) + ") OVER w AS "
                    + quote_identifier(c + "_lag_" + str(k))
                )
        for n in self.rolling_windows:
            items.append(
                "AVG(target_col) OVER (PARTITION BY item_id ORDER BY time_col ROWS BETWEEN " + str(n)
                + " PRECEDING AND 1 PRECEDING) AS " + quote_identifier("target_rollmean_" + str(n))
            )
        return (
            "SELECT " + ",\n       ".join(items)
            + "\nFROM " + quote_identifier(self._working_table())
            + "\nWINDOW w AS (PARTITION BY item_id ORDER BY time_col)"
        )

    def _step_features_sql(self) -> str:
        # The next row does not exist yet, so "k rows back" is read off the k-th newest row.
        agg_items = [
            "item_id",
            "MAX(time_col) FILTER (WHERE rn = 1) + INTERVAL '" + _FREQ_INTERVALS[self.freq] + "' AS time_col",
        ]
        for k in self.lags:
            agg_items.append(
                "MAX(target_col) FILTER (WHERE rn = " + str(k) + ") AS "
                + quote_identifier("target_lag_" + str(k))
            )
            for c in self.covariate_cols:
                agg_items.append(
                    "MAX(" + quote_identifier(c) + ") FILTER (WHERE rn = " + str(k) + ") AS "
                    + quote_identifier(c + "_lag_" + str(k))
                )
        for n in self.rolling_windows:
            agg_items.append(
                "AVG(target_col) FILTER (WHERE rn <= " + str(n) + ") AS "
                + quote_identifier("target_rollmean_" + str(n))
            )
        outer_items = [
            "item_id",
            "time_col",
            _ROW_ID_SQL,
            "CAST(NULL AS DOUBLE) AS target_col",
            "EXTRACT(year FROM time_col) AS time_col_year",
            "EXTRACT(month FROM time_col) AS time_col_month",
            "EXTRACT(dow FROM time_col) AS time_col_dow",
        ]
        outer_items.extend(
            quote_identifier(name) for name in self._feature_columns() if name not in _CALENDAR_FEATURES
        )
        return (
            "WITH ranked AS (\n"
            + "    SELECT *, ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY time_col DESC) AS rn FROM "
            + quote_identifier(self._working_table()) + "\n"
            + "),\n"
            + "agg AS (\n"
            + "    SELECT " + ",\n           ".join(agg_items) + "\n"
            + "    FROM ranked\n"
            + "    GROUP BY item_id\n"
            + ")\n"
            + "SELECT " + ",\n       ".join(outer_items) + "\n"
            + "FROM agg"
        )

    # -- recursion -------------------------------------------------------------------------------

    def _predict_one_step(self, context_rows: Optional[int]) -> pd.DataFrame:
        step_view = self._step_view()
        combined = (
            "(" + self._historical_features_sql() + ")\nUNION ALL BY NAME\n(" + self._step_features_sql() + ")"
        )
        rowid = _estimator_module()._tabicl_rowid_select("row_id")
        con = self.model.con
        con.execute(
            _NL12 + "CREATE OR REPLACE VIEW " + quote_identifier(step_view) + " AS"
            + _NL12 + "SELECT *, " + rowid
            + _NL12 + "FROM (" + combined + ");"
            + _NL12
        )
        predictions = self._tabicl._run_tabfm(
            step_view, "row_id", "target_col", self._feature_columns(), context_rows=context_rows
        )
        next_rows = fetch_df(
            con,
            "SELECT item_id, time_col, " + _ROW_ID_SQL + " FROM (" + self._step_features_sql() + ");",
        )
        joined = next_rows.merge(predictions[["row_id", "yhat"]], on="row_id", how="inner")
        return joined[["item_id", "time_col", "yhat"]].rename(columns={"yhat": "target_col"})

    def _refuse_null_item_ids(self, con: Any) -> None:
        # A series without an identifier has no row ids (item || '_' || time is NULL on every row), so
        # its next-step row would be matched with the predictions of all its history rows.
        if not self.item_id_col:
            return
        nulls = fetch_one(
            con, "SELECT COUNT(*) FROM " + quote_identifier(self._working_table()) + " WHERE item_id IS NULL;"
        )[0]
        if nulls:
            raise ValueError(
                "TabICLForecaster: item_id_col " + repr(self.item_id_col) + " is NULL on " + str(nulls)
                + " row(s) of " + repr(self.table_name) + " -- every row needs the identifier of its series: "
                "fill those item ids, or leave the rows out of the table or view forecast from."
            )

    def _refuse_steps_finer_than_the_time_column(self, con: Any) -> None:
        # An hour added to a DATE is a TIMESTAMP that the working table's DATE column truncates back
        # to the same day: every later step would start again from that day and repeat its time.
        if self.freq != "H":
            return
        sql_type = fetch_one(
            con, "SELECT typeof(time_col) FROM " + quote_identifier(self._working_table()) + " LIMIT 1;"
        )
        if sql_type is not None and sql_type[0] == "DATE":
            raise ValueError(
                "TabICLForecaster: freq='H' steps by one hour, but time_col " + repr(self.time_col) + " of "
                + repr(self.table_name) + " is a DATE, which holds no time of day -- use a daily or coarser "
                "freq, or forecast from a TIMESTAMP column (e.g. a view that casts it)."
            )

    def forecast(self, prediction_length: int, context_rows: Optional[int] = None) -> pd.DataFrame:
        if prediction_length < 1:
            raise ValueError("prediction_length must be >= 1, got " + str(prediction_length))
        self._tabicl._ensure_extension_loaded()
        self._init_working_table()
        con = self.model.con
        self._refuse_null_item_ids(con)
        self._refuse_steps_finer_than_the_time_column(con)
        columns = ["item_id", "time_col", "target_col"] + self.covariate_cols
        quoted = ", ".join(quote_identifier(c) for c in columns)
        frame_name = self._insert_frame_name()
        steps = []
        for step in range(1, prediction_length + 1):
            one = self._predict_one_step(context_rows).copy()
            one["step"] = step
            steps.append(one)
            insert = one[["item_id", "time_col", "target_col"]].copy()
            for c in self.covariate_cols:
                insert[c] = None
            con.register(frame_name, insert)
            try:
                con.execute(
                    "INSERT INTO " + quote_identifier(self._working_table()) + " (" + quoted + ") SELECT "
                    + quoted + " FROM " + quote_identifier(frame_name) + ";"
                )
            finally:
                con.unregister(frame_name)
        result = pd.concat(steps, ignore_index=True)
        return result.rename(columns={"target_col": "predicted_value"})
