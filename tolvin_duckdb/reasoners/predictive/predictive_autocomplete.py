"""Filling the NULL cells of one table column with in-context predictions from the table's own rows."""
from __future__ import annotations

from typing import Any, Iterable, Optional

import pandas as pd

from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_all, fetch_df, fetch_one

_NL12 = "\n" + " " * 12
_NL16 = "\n" + " " * 16


def _empty_result_df(columns: list) -> pd.DataFrame:
    return pd.DataFrame({name: [] for name in columns}, columns=list(columns))


def _estimator_module():
    # Imported on use: the estimator pulls in the outside extension's loader, which a
    # caller of this module may never need.
    from tolvin_duckdb.reasoners.predictive import predictive_tabicl

    return predictive_tabicl


class TabICLAutocomplete:
    """Predicts every NULL cell of `target_col` from the other columns, labelled rows being the context."""

    def __init__(
        self,
        model: Any,
        table: Any,
        target_col: str,
        id_col: str,
        feature_cols: Optional[Iterable[str]] = None,
        task_type: str = "classification",
        seed: int = 42,
        tabfm_model: str = "tabicl-v2",
    ):
        self.model = model
        self.table_name = table.table_name if hasattr(table, "table_name") else table
        self.target_col = target_col
        self.id_col = id_col
        self._explicit_feature_cols = None if feature_cols is None else list(feature_cols)
        self._name = "tabicl_autocomplete_" + str(id(self))
        self._tabicl = _estimator_module().TabICL(
            model, task_type=task_type, seed=seed, tabfm_model=tabfm_model
        )

    def _working_view(self) -> str:
        return "marlo_" + self._name + "_working"

    def _writeback_name(self) -> str:
        return "marlo_" + self._name + "_writeback"

    def _is_classification(self) -> bool:
        return self._tabicl.task_type == "classification"

    def _resolve_feature_cols(self) -> list:
        excluded = {self.id_col, self.target_col}
        if self._explicit_feature_cols is not None:
            offending = sorted(excluded.intersection(self._explicit_feature_cols))
            if offending:
                raise ValueError(
                    "TabICLAutocomplete: feature_cols cannot include id_col/target_col (" + str(offending) + ")."
                )
            return self._explicit_feature_cols
        rows = fetch_all(self.model.con, "DESCRIBE " + quote_identifier(self.table_name) + ";")
        return [row[0] for row in rows if row[0] not in excluded]

    def autocomplete(self, context_rows: Optional[int] = None, write_back: bool = True) -> pd.DataFrame:
        self._tabicl._ensure_extension_loaded()
        feature_cols = self._resolve_feature_cols()
        q_table = quote_identifier(self.table_name)
        q_id = quote_identifier(self.id_col)
        q_target = quote_identifier(self.target_col)
        view = self._working_view()
        select_list = ", ".join([q_id, q_target] + [quote_identifier(c) for c in feature_cols])
        rowid = _estimator_module()._tabicl_rowid_select(q_id)
        con = self.model.con
        con.execute(
            _NL12 + "CREATE OR REPLACE VIEW " + quote_identifier(view) + " AS"
            + _NL12 + "SELECT " + select_list + ", " + rowid
            + _NL12 + "FROM " + q_table + ";"
            + _NL12
        )
        self._refuse_ambiguous_ids(con, q_table, q_id)
        # Read as a frame, like the ids of the predictions: fetched as host values, a DATE id is a date
        # that a frame's datetime64 id never equals, and no blank would be answered.
        missing_ids = fetch_df(
            con, "SELECT " + q_id + " FROM " + q_table + " WHERE " + q_target + " IS NULL;"
        ).iloc[:, 0]
        classification = self._is_classification()
        if missing_ids.empty:
            value_cols = ["predicted_label", "confidence"] if classification else ["predicted_value"]
            return _empty_result_df([self.id_col] + value_cols)

        predictions = self._tabicl._run_tabfm(
            view, self.id_col, self.target_col, feature_cols, context_rows=context_rows
        )
        # The estimator predicts labelled rows too; only the blanks are answers.
        kept = predictions[predictions[self.id_col].isin(missing_ids)].reset_index(drop=True)
        out = kept[[self.id_col]].copy()
        if classification:
            out["predicted_label"] = kept["yhat"].astype(str)
            out["confidence"] = kept["yhat_score"].astype(float)
        else:
            out["predicted_value"] = kept["yhat"].astype(float)
        if write_back and len(out) > 0:
            self._write_back(out)
        return out

    def _refuse_ambiguous_ids(self, con: Any, q_table: str, q_id: str) -> None:
        # Predictions come back, and are written back, by id: a repeated id would answer a blank with
        # its labelled twin's prediction, and a NULL id names no row to write to.
        repeated, missing = fetch_one(
            con, "SELECT COUNT(" + q_id + ") - COUNT(DISTINCT " + q_id + "), COUNT(*) - COUNT(" + q_id + ") FROM "
            + q_table + ";",
        )
        problems = [str(n) + " " + what for n, what in ((repeated, "repeated"), (missing, "NULL")) if n]
        if problems:
            raise ValueError(
                "TabICLAutocomplete: id_col " + repr(self.id_col) + " must name one row each: "
                + " and ".join(problems) + " id value(s) in " + repr(self.table_name)
                + " -- use a column that identifies every row (or a view that adds one)."
            )

    def _write_back(self, out_df: pd.DataFrame) -> None:
        value_col = "predicted_label" if self._is_classification() else "predicted_value"
        frame_name = self._writeback_name()
        q_frame = quote_identifier(frame_name)
        q_table = quote_identifier(self.table_name)
        q_id = quote_identifier(self.id_col)
        q_target = quote_identifier(self.target_col)
        con = self.model.con
        con.register(frame_name, out_df[[self.id_col, value_col]])
        try:
            # IS NULL keeps any value written since the NULL cells were read.
            con.execute(
                _NL16 + "UPDATE " + q_table
                + _NL16 + "SET " + q_target + " = w." + quote_identifier(value_col)
                + _NL16 + "FROM " + q_frame + " AS w"
                + _NL16 + "WHERE " + q_table + "." + q_id + " = w." + q_id
                + " AND " + q_table + "." + q_target + " IS NULL;"
                + _NL16
            )
        finally:
            con.unregister(frame_name)
