"""Quantile-distribution regression over a TabICL data view, and the numeric-feature helpers it shares.

The in-context estimator hands text and categories to the outside extension, which encodes them itself.
The consumers here (the native quantile graph, the fine-tuner, the SHAP explainer) take plain numbers
instead, so they share one test for numeric features, one way of filling NULLs from training rows and
one way of building feature matrices: the same view then yields the same numbers for all of them.
"""
from __future__ import annotations

import math
import os
from typing import Any, Optional, Sequence

import numpy as np
import pandas as pd

from tolvin_duckdb.loader_helpers import quote_identifier, sql_string_literal
from tolvin_duckdb.locked_fetch import fetch_all, fetch_df, fetch_one
from tolvin_duckdb.reasoners.predictive.predictive_data import get_df
from tolvin_duckdb.reasoners.predictive.predictive_onnx_runtime import (
    engine_has_onnxruntime,
    onnxruntime_installed,
    quantile_regress_frame,
)
from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL

_NUMERIC_SQL_TYPE_NAMES = frozenset(
    {
        "TINYINT",
        "SMALLINT",
        "INTEGER",
        "BIGINT",
        "HUGEINT",
        "UTINYINT",
        "USMALLINT",
        "UINTEGER",
        "UBIGINT",
        "FLOAT",
        "DOUBLE",
        "DECIMAL",
        "BOOLEAN",
    }
)
_SUPPORTED_HANDLE_MISSING = frozenset({"error", "mean", "indicator"})

_DEFAULT_ONNX_MODEL_PATH = os.path.expanduser("~/.cache/marlo/tabicl_quantile_regress.onnx")
_RESERVED_PREDICT_OUTPUT_NAMES = frozenset({"predicted_value", "quantiles"})

_ROWID = quote_identifier("__tabicl_rowid")
_MAP_ROWID = "__tabicl_predict_rowid"
_MAP_PK = "__tabicl_predict_pk"


# --- shared numeric-feature helpers -----------------------------------------------------------------


def _check_features_are_numeric(
    con: Any, data_view: str, feature_cols: Sequence[str], caller_name: str, mechanism: str = "this ONNX graph"
) -> None:
    types = {row[0]: row[1] for row in fetch_all(con, "DESCRIBE " + quote_identifier(data_view) + ";")}
    bad = []
    for col in feature_cols:
        printed = types.get(col, "")
        if printed.split("(", 1)[0].strip().upper() not in _NUMERIC_SQL_TYPE_NAMES:
            bad.append((col, types.get(col, "?")))
    if bad:
        raise ValueError(
            caller_name + ": non-numeric feature column(s) " + str(bad)
            + " -- unlike TabICL.predict() (which routes categorical/text features through anofox-tabfm's own "
            "encoding), " + mechanism + " only accepts numeric features directly. Restrict the schema to numeric "
            "properties for this call."
        )


def _compute_train_fill_stats(
    con: Any, data_view: str, target_col: str, feature_cols: Sequence[str]
) -> tuple[dict, set]:
    """Each feature's mean over training rows, and the features with a NULL on a training row.

    One statement for all columns: feature lists are often wide.
    """
    q_target = quote_identifier(target_col)
    items = []
    for col in feature_cols:
        q_col = quote_identifier(col)
        items.append(
            "AVG(" + q_col + ") FILTER (WHERE " + q_target + " IS NOT NULL) AS " + quote_identifier(col + "__mean")
        )
        items.append(
            "COUNT(*) FILTER (WHERE " + q_col + " IS NULL AND " + q_target + " IS NOT NULL) AS "
            + quote_identifier(col + "__nulls")
        )
    if not items:
        return {}, set()
    row = fetch_one(con, "SELECT " + ", ".join(items) + " FROM " + quote_identifier(data_view) + ";")
    means: dict = {}
    columns_with_nulls: set = set()
    # Read by position: aliases built from column names could clash with each other.
    for i, col in enumerate(feature_cols):
        mean, nulls = row[2 * i], row[2 * i + 1]
        means[col] = 0.0 if mean is None else float(mean)
        if nulls:
            columns_with_nulls.add(col)
    return means, columns_with_nulls


def _extract_xy(
    full_df: pd.DataFrame,
    id_target_df: pd.DataFrame,
    pk_col: str,
    feature_cols: Sequence[str],
    caller_name: str = "TabICLFineTuner",
) -> tuple[np.ndarray, np.ndarray]:
    id_col, target_col = id_target_df.columns[0], id_target_df.columns[1]
    # A row without a label is a row to predict (as in every other road of the estimator), never an
    # example with a missing target.
    ids = id_target_df[id_target_df[target_col].notna()].copy()
    ids[id_col] = ids[id_col].astype(str)
    joined = ids.merge(full_df, left_on=id_col, right_on=pk_col, how="left", indicator=True)
    if (joined["_merge"] == "left_only").any():
        raise ValueError(
            caller_name + ": some rows in `train`/`validation` had no matching feature row -- check that every id "
            "selected there actually exists in the root concept's table."
        )
    with_nulls = [col for col in feature_cols if joined[col].isna().any()]
    if with_nulls:
        raise ValueError(
            caller_name + ": feature column(s) " + str(with_nulls) + " contain a NULL value on an otherwise-matched "
            "row (every id was found -- this is not a missing-row problem) -- clean the underlying data, or pass a "
            "handle_missing option if this class offers one."
        )
    return joined[list(feature_cols)].to_numpy(dtype="float64"), joined[target_col].to_numpy()


def _float_sql(value: float) -> str:
    # The shortest text that reads back as the same float; non-finite values have no bare literal.
    if math.isfinite(value):
        return repr(float(value))
    return sql_string_literal(repr(float(value))) + "::DOUBLE"


def _handle_missing_error(caller_name: str, handle_missing: Any) -> ValueError:
    return ValueError(
        caller_name + ": handle_missing must be one of " + str(sorted(_SUPPORTED_HANDLE_MISSING))
        + ", got " + repr(handle_missing) + "."
    )


# --- the estimator ---------------------------------------------------------------------------------------


class TabICLQuantiles:
    """Predicts a quantile distribution of a numeric target, and its mean, for every unlabeled entity.

    The labeled rows travel to the native graph as context on every call, so there is no fitting step.
    """

    def __init__(
        self,
        model: Any,
        train: Any = None,
        validation: Any = None,
        seed: int = 42,
        onnx_model_path: Optional[str] = None,
        handle_missing: str = "error",
    ) -> None:
        if handle_missing not in _SUPPORTED_HANDLE_MISSING:
            raise _handle_missing_error("TabICLQuantiles", handle_missing)
        self.model = model
        self.onnx_model_path = onnx_model_path if onnx_model_path else _DEFAULT_ONNX_MODEL_PATH
        self.handle_missing = handle_missing
        self._tabicl = TabICL(model, train=train, validation=validation, task_type="regression", seed=seed)

    def __repr__(self) -> str:
        from tolvin_duckdb.text_forms import call_text

        inner = self._tabicl
        return call_text(type(self).__name__, train=inner.train_rel, validation=inner.val_rel, onnx_model_path=self.onnx_model_path)

    def _feature_select(self, view_name: str, target_col: str, feature_cols: list) -> str:
        quoted = [quote_identifier(col) for col in feature_cols]
        if self.handle_missing == "error":
            return ", ".join(quoted)
        means, columns_with_nulls = _compute_train_fill_stats(self.model.con, view_name, target_col, feature_cols)
        items = [
            "COALESCE(" + q_col + ", " + _float_sql(means[col]) + ") AS " + q_col
            for col, q_col in zip(feature_cols, quoted)
        ]
        if self.handle_missing == "indicator":
            for col in sorted(columns_with_nulls):
                items.append(
                    "(" + quote_identifier(col) + " IS NULL)::INTEGER AS " + quote_identifier(col + "_was_null")
                )
        return ", ".join(items)

    def _run_quantile_graph(self, con: Any, x_query: str, y_query: str) -> pd.DataFrame:
        """`id` and `quantiles` per row to predict, from the engine, or from onnxruntime when the engine has none."""
        if not engine_has_onnxruntime(con) and onnxruntime_installed():
            return quantile_regress_frame(con, self.onnx_model_path, x_query, y_query, "TabICLQuantiles")
        # Both query texts travel as ordinary string literals: a column name cannot end them early.
        return fetch_df(
            con,
            "\n        SELECT id, quantiles FROM marlo_onnx_quantile_regress("
            "\n            " + sql_string_literal(self.onnx_model_path) + ", " + sql_string_literal(x_query)
            + ", " + sql_string_literal(y_query)
            + "\n        );\n    ",
        )

    def predict(self, domain: Any = None) -> pd.DataFrame:
        """Quantiles and their mean for every unlabeled entity, optionally cut to a domain."""
        if not os.path.exists(self.onnx_model_path):
            raise RuntimeError(
                "TabICLQuantiles: no ONNX model found at '" + str(self.onnx_model_path) + "' -- run "
                "scripts/export_tabicl_quantile_onnx.py first (requires `CALL tabfm_download('regression', ...)` "
                "via anofox_tabfm and `pip install tabicl`; see that script's own docstring for the full rationale "
                "and setup)."
            )
        con = self.model.con
        root_concept, target_col, train_df = self._tabicl._resolve_predict_inputs()
        view_name = "marlo_tabicl_qdata_" + self._tabicl.tabicl_name
        pk_col, feature_cols = self._tabicl._build_data_view(root_concept, target_col, train_df, view_name)
        if pk_col in _RESERVED_PREDICT_OUTPUT_NAMES:
            raise ValueError(
                "TabICLQuantiles.predict(): the root concept's PK column is named " + repr(pk_col)
                + ", which collides with this function's own output/internal column name(s) ("
                + str(sorted(_RESERVED_PREDICT_OUTPUT_NAMES)) + ") -- rename the PK property to something else."
            )
        _check_features_are_numeric(con, view_name, feature_cols, "TabICLQuantiles")

        q_view = quote_identifier(view_name)
        q_target = quote_identifier(target_col)
        feature_select = self._feature_select(view_name, target_col, feature_cols)
        # Labeled rows first, then the rows to predict: the targets pair with the first rows by position.
        x_query = (
            "(SELECT " + _ROWID + " AS id, " + feature_select + " FROM " + q_view + " WHERE " + q_target
            + " IS NOT NULL ORDER BY " + _ROWID + ") UNION ALL (SELECT " + _ROWID + " AS id, " + feature_select
            + " FROM " + q_view + " WHERE " + q_target + " IS NULL ORDER BY " + _ROWID + ")"
        )
        y_query = "SELECT " + q_target + " FROM " + q_view + " WHERE " + q_target + " IS NOT NULL ORDER BY " + _ROWID
        result = self._run_quantile_graph(con, x_query, y_query)
        rowid_map = fetch_df(
            con,
            "SELECT DISTINCT " + _ROWID + " AS " + quote_identifier(_MAP_ROWID) + ", " + quote_identifier(pk_col)
            + " AS " + quote_identifier(_MAP_PK) + " FROM " + q_view + ";",
        )

        result["id"] = result["id"].astype(str)
        rowid_map[_MAP_ROWID] = rowid_map[_MAP_ROWID].astype(str)
        merged = result.merge(rowid_map, left_on="id", right_on=_MAP_ROWID, how="left")
        merged = merged.drop(columns=["id", _MAP_ROWID]).rename(columns={_MAP_PK: pk_col})
        merged["predicted_value"] = pd.Series(
            [float(np.mean(np.asarray(q, dtype=float))) for q in merged["quantiles"]], index=merged.index, dtype=float
        )
        if domain is not None:
            wanted = {str(value) for value in get_df(self._tabicl, domain).iloc[:, 0]}
            merged = merged[merged[pk_col].map(lambda key: str(key) in wanted)]
        return merged[[pk_col, "predicted_value", "quantiles"]].reset_index(drop=True)
