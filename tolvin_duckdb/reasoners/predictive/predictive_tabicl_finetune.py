"""Fine-tuning the pretrained in-context model on a semantic model's labeled rows.

The training itself belongs to the outside `tabicl` package; this class turns the model's root concept
into the numeric matrices that package takes and leaves the best weights in the caller's directory.
"""
from __future__ import annotations

import os
from typing import Any

import numpy as np
import pandas as pd

from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.reasoners.predictive.predictive_data import get_df
from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from tolvin_duckdb.reasoners.predictive.predictive_tabicl_quantiles import (
    _SUPPORTED_HANDLE_MISSING,
    _check_features_are_numeric,
    _compute_train_fill_stats,
    _extract_xy,
    _handle_missing_error,
)

_CALLER = "TabICLFineTuner"

_MISSING_PACKAGE_MESSAGE = (
    "TabICLFineTuner: the `tabicl` package with its `finetune` extra is required (pip install "
    "\"tabicl[finetune]\"; BSD-3-Clause) -- confirmed empirically that base `tabicl` alone is not enough: "
    "tabicl._finetune imports `transformers` (a real, if undeclared-outside-the-extra, dependency of tabicl's own "
    "fine-tuning code, not something Marlo's own code needs otherwise)."
)


class TabICLFineTuner:
    """Prepares numeric matrices from the model and runs the outside package's fine-tuning on them."""

    def __init__(
        self,
        model: Any,
        train: Any = None,
        validation: Any = None,
        task_type: str = "regression",
        seed: int = 42,
        handle_missing: str = "error",
    ) -> None:
        if handle_missing not in _SUPPORTED_HANDLE_MISSING:
            raise _handle_missing_error(_CALLER, handle_missing)
        self.model = model
        self.task_type = task_type
        self.handle_missing = handle_missing
        self._tabicl = TabICL(model, train=train, validation=validation, task_type=task_type, seed=seed)

    def __repr__(self) -> str:
        from tolvin_duckdb.text_forms import call_text

        inner = self._tabicl
        return call_text(type(self).__name__, task_type=self.task_type, train=inner.train_rel, validation=inner.val_rel)

    def _extract_xy(
        self, full_df: pd.DataFrame, id_target_df: pd.DataFrame, pk_col: str, feature_cols: list
    ) -> tuple[np.ndarray, np.ndarray]:
        return _extract_xy(full_df, id_target_df, pk_col, feature_cols, caller_name=_CALLER)

    def finetune(self, output_dir: Any, epochs: int = 5, **finetune_kwargs: Any) -> Any:
        """Fine-tune on the labeled rows; the best checkpoint lands in `output_dir` as best.ckpt."""
        if not output_dir:
            raise ValueError(
                "TabICLFineTuner.finetune(): output_dir is required -- a fine-tuning run can take real wall-clock "
                "time, and without it the resulting weights are never written anywhere."
            )
        try:
            from tabicl import FinetunedTabICLClassifier, FinetunedTabICLRegressor
        except ImportError as exc:
            raise RuntimeError(_MISSING_PACKAGE_MESSAGE) from exc

        con = self.model.con
        inner = self._tabicl
        root_concept, target_col, train_df = inner._resolve_predict_inputs()
        view_name = "marlo_tabicl_ft_" + inner.tabicl_name
        pk_col, feature_cols = inner._build_data_view(root_concept, target_col, train_df, view_name)
        _check_features_are_numeric(con, view_name, feature_cols, _CALLER, mechanism="tabicl's own estimator")

        full_df = con.execute(
            "SELECT " + quote_identifier(pk_col) + ", " + ", ".join(quote_identifier(c) for c in feature_cols)
            + " FROM " + quote_identifier(view_name) + ";"
        ).df()
        full_df[pk_col] = full_df[pk_col].astype(str)

        if self.handle_missing in ("mean", "indicator"):
            means, columns_with_nulls = _compute_train_fill_stats(con, view_name, target_col, feature_cols)
            if self.handle_missing == "indicator":
                indicators = []
                # Indicators are read before filling, or they would see no NULL at all.
                for col in sorted(columns_with_nulls):
                    full_df[col + "_was_null"] = full_df[col].isna().astype(int)
                    indicators.append(col + "_was_null")
                feature_cols = list(feature_cols) + indicators
            for col, mean in means.items():
                full_df[col] = full_df[col].fillna(mean)

        x_train, y_train = self._extract_xy(full_df, train_df, pk_col, feature_cols)
        x_val, y_val = None, None
        if inner.val_rel is not None:
            val_df = get_df(inner, inner.val_rel)
            x_val, y_val = self._extract_xy(full_df, val_df, pk_col, feature_cols)

        estimator_class = FinetunedTabICLClassifier if self.task_type == "classification" else FinetunedTabICLRegressor
        finetune_kwargs["epochs"] = epochs
        finetune_kwargs.setdefault("device", "cpu")
        finetune_kwargs.setdefault("random_state", inner.seed)
        estimator = estimator_class(**finetune_kwargs)
        estimator.fit(x_train, y_train, X_val=x_val, y_val=y_val, output_dir=output_dir)
        estimator.checkpoint_path_ = os.path.join(str(output_dir), "best.ckpt")
        return estimator
