"""A deterministic in-process stand-in for the in-context estimator, for the applications built on it.

It keeps the estimator's calling conventions (views named as the estimator names them, the row-id column,
the no-labelled-rows error, one prediction row per test-view row keyed by the key column) and replaces the
outside extension with a small nearest-neighbour rule, or with a rule a test plugs in.
"""
from __future__ import annotations

import math
import sys
import types
from typing import Any, Callable, Optional

import pandas as pd
import pytest

from tolvin_duckdb.loader_helpers import quote_identifier

ESTIMATOR_MODULE = "tolvin_duckdb.reasoners.predictive.predictive_tabicl"
HELPERS_MODULE = "tolvin_duckdb.reasoners.predictive.predictive_tabicl_quantiles"
ROWID = "__tabicl_rowid"


def tabicl_rowid_select(id_sql_expr: str) -> str:
    return "ROW_NUMBER() OVER (ORDER BY hash(" + id_sql_expr + ")) AS " + quote_identifier(ROWID)


def default_train_view_name(data_view: str) -> str:
    return data_view + "_train"


def create_train_view(con, data_view, target_col, train_view_name) -> None:
    con.execute(
        "CREATE OR REPLACE VIEW " + quote_identifier(train_view_name) + " AS SELECT * FROM "
        + quote_identifier(data_view) + " WHERE " + quote_identifier(target_col) + " IS NOT NULL;"
    )


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def nearest_neighbour_rule(train: pd.DataFrame, test: pd.DataFrame, features: list, target: str, task: str, k: int = 3):
    """Inverse-distance vote of the k nearest labelled rows; numeric features scaled by their spread."""
    numeric = [f for f in features if f in train and all(_is_number(v) or v is None for v in train[f].dropna())]
    spread = {}
    centre = {}
    for f in numeric:
        values = pd.to_numeric(train[f], errors="coerce").dropna()
        centre[f] = float(values.mean()) if len(values) else 0.0
        spread[f] = float(values.std()) if len(values) > 1 and values.std() > 0 else 1.0

    def value_of(row, f):
        v = row.get(f)
        if v is None or (isinstance(v, float) and math.isnan(v)):
            return centre[f]
        return float(v)

    def distance(a, b):
        total = 0.0
        for f in features:
            if f in numeric:
                total += ((value_of(a, f) - value_of(b, f)) / spread[f]) ** 2
            elif str(a.get(f)) != str(b.get(f)):
                total += 1.0
        return math.sqrt(total)

    train_rows = train.to_dict("records")
    out = []
    for row in test.to_dict("records"):
        ranked = sorted(train_rows, key=lambda t: (distance(row, t), str(t.get(ROWID))))[: min(k, len(train_rows))]
        weights = [1.0 / (distance(row, t) + 1e-6) for t in ranked]
        if task == "classification":
            votes: dict = {}
            for t, w in zip(ranked, weights):
                votes[t[target]] = votes.get(t[target], 0.0) + w
            total = sum(votes.values())
            proba = {c: v / total for c, v in votes.items()}
            label = max(sorted(proba, key=str), key=lambda c: proba[c])
            out.append((label, proba[label], proba))
        else:
            value = sum(float(t[target]) * w for t, w in zip(ranked, weights)) / sum(weights)
            out.append((value, value, None))
    return out


class StandInTabICL:
    """Records every call; `rule` decides the predictions."""

    instances: list = []
    rule: Callable = staticmethod(nearest_neighbour_rule)

    def __init__(self, model, train=None, validation=None, task_type="classification", seed=42,
                 tabfm_model="tabicl-v2", multi_label=False, **_ignored):
        if task_type not in ("classification", "regression"):
            raise ValueError("TabICL task_type must be 'classification' or 'regression', got " + repr(task_type))
        if tabfm_model != "tabicl-v2":
            raise ValueError("TabICL tabfm_model must be one of ['tabicl-v2'], got " + repr(tabfm_model))
        self.model = model
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.seed = seed
        self.tabfm_model = tabfm_model
        self.multi_label = multi_label
        self.loads = 0
        self.runs: list = []
        type(self).instances.append(self)

    def _ensure_extension_loaded(self) -> None:
        self.loads += 1

    # The stand-in takes `train` as (root concept, target column, frame of (key, label)).
    def _resolve_predict_inputs(self):
        self._ensure_extension_loaded()
        root, target, frame = self.train_rel
        return root, target, frame

    def _build_data_view(self, root_concept, target_col, labeled_df, view_name):
        con = self.model.con
        pk = next(iter(root_concept.identify_by))
        labels = view_name + "_labels"
        frame = pd.DataFrame({"k": labeled_df.iloc[:, 0].astype(str), "y": labeled_df.iloc[:, 1]})
        con.register(labels + "_reg", frame)
        try:
            con.execute("CREATE OR REPLACE TABLE " + quote_identifier(labels) + " AS SELECT * FROM "
                        + quote_identifier(labels + "_reg"))
        finally:
            con.unregister(labels + "_reg")
        q_pk = quote_identifier(pk)
        con.execute(
            "CREATE OR REPLACE VIEW " + quote_identifier(view_name) + " AS SELECT t.* EXCLUDE ("
            + quote_identifier(target_col) + "), l.y AS " + quote_identifier(target_col) + ", "
            + tabicl_rowid_select("t." + q_pk) + " FROM " + quote_identifier(root_concept.table_name)
            + " AS t LEFT JOIN " + quote_identifier(labels) + " AS l ON CAST(t." + q_pk + " AS VARCHAR) = l.k"
        )
        columns = [r[0] for r in con.execute("DESCRIBE " + quote_identifier(view_name)).fetchall()]
        return pk, [c for c in columns if c not in (pk, target_col, ROWID)]

    def _run_tabfm(self, data_view, pk_col, target_col, feature_cols, context_rows=None,
                   test_view_name=None, train_view_name=None):
        con = self.model.con
        self.runs.append({"data_view": data_view, "test": test_view_name, "train": train_view_name,
                          "context_rows": context_rows, "features": list(feature_cols)})
        if train_view_name is None:
            train_view_name = default_train_view_name(data_view)
            create_train_view(con, data_view, target_col, train_view_name)
        count = con.execute("SELECT COUNT(*) FROM " + quote_identifier(train_view_name) + ";").fetchone()[0]
        if count == 0:
            raise ValueError(
                "TabICL: '" + target_col + "' has no non-NULL (labeled) rows to train on -- label at least one "
                "row before calling predict()/autocomplete()/etc."
            )
        if test_view_name is None:
            test_view_name = data_view + "_test"
            con.execute("CREATE OR REPLACE VIEW " + quote_identifier(test_view_name) + " AS SELECT * EXCLUDE ("
                        + quote_identifier(target_col) + ") FROM " + quote_identifier(data_view) + ";")
        train = con.execute("SELECT * FROM " + quote_identifier(train_view_name)).df()
        if context_rows is not None:
            train = train.sort_values(ROWID).head(int(context_rows))
        test = con.execute("SELECT * FROM " + quote_identifier(test_view_name)).df()
        train = train.astype(object).where(train.notna(), None)
        test = test.astype(object).where(test.notna(), None)
        predictions = type(self).rule(train, test, list(feature_cols), target_col, self.task_type)
        keys = con.execute("SELECT DISTINCT " + quote_identifier(ROWID) + ", " + quote_identifier(pk_col)
                           + " FROM " + quote_identifier(data_view)).fetchall()
        key_of = dict(keys)
        out = pd.DataFrame({
            "yhat": [p[0] for p in predictions],
            "yhat_score": [float(p[1]) for p in predictions],
        })
        if self.task_type == "classification":
            out["proba"] = [p[2] for p in predictions]
        out[pk_col] = [key_of[r] for r in test[ROWID].tolist()]
        return out


def _check_features_are_numeric(con, data_view, feature_cols, caller_name, mechanism="this ONNX graph"):
    numeric = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
               "UBIGINT", "FLOAT", "DOUBLE", "DECIMAL", "BOOLEAN"}
    types_ = {r[0]: r[1] for r in con.execute("DESCRIBE " + quote_identifier(data_view) + ";").fetchall()}
    bad = [(c, types_.get(c, "?").split("(")[0].strip().upper()) for c in feature_cols]
    bad = [(c, t) for c, t in bad if t not in numeric]
    if bad:
        raise ValueError(caller_name + ": non-numeric feature column(s) " + str(bad) + " -- " + mechanism
                         + " only accepts numeric features directly.")


def _compute_train_fill_stats(con, data_view, target_col, feature_cols):
    frame = con.execute("SELECT * FROM " + quote_identifier(data_view) + " WHERE "
                        + quote_identifier(target_col) + " IS NOT NULL").df()
    means = {}
    with_nulls = set()
    for c in feature_cols:
        values = pd.to_numeric(frame[c], errors="coerce")
        means[c] = float(values.mean()) if values.notna().any() else 0.0
        if values.isna().any():
            with_nulls.add(c)
    return means, with_nulls


def _extract_xy(full_df, id_target_df, pk_col, feature_cols, caller_name="TabICLFineTuner"):
    ids = id_target_df.iloc[:, 0].astype(str)
    indexed = full_df.set_index(pk_col)
    if not ids.isin(indexed.index).all():
        raise ValueError(caller_name + ": some rows in `train`/`validation` had no matching feature row")
    rows = indexed.loc[ids.tolist(), feature_cols]
    nulls = [c for c in feature_cols if rows[c].isna().any()]
    if nulls:
        raise ValueError(caller_name + ": feature column(s) " + str(nulls) + " contain a NULL value on an "
                         "otherwise-matched row")
    return rows.to_numpy(dtype="float64"), id_target_df.iloc[:, 1].to_numpy()


def install(monkeypatch: pytest.MonkeyPatch, rule: Optional[Callable] = None) -> type:
    """Puts the stand-in where the applications import the estimator from; undone with the monkeypatch."""
    estimator = types.ModuleType(ESTIMATOR_MODULE)
    cls = type("TabICL", (StandInTabICL,), {"instances": []})
    if rule is not None:
        cls.rule = staticmethod(rule)
    estimator.TabICL = cls
    estimator._tabicl_rowid_select = tabicl_rowid_select
    estimator.default_train_view_name = default_train_view_name
    estimator.create_train_view = create_train_view
    helpers = types.ModuleType(HELPERS_MODULE)
    helpers._SUPPORTED_HANDLE_MISSING = frozenset({"error", "mean", "indicator"})
    helpers._check_features_are_numeric = _check_features_are_numeric
    helpers._compute_train_fill_stats = _compute_train_fill_stats
    helpers._extract_xy = _extract_xy
    import tolvin_duckdb.reasoners.predictive as package

    for name, module in ((ESTIMATOR_MODULE, estimator), (HELPERS_MODULE, helpers)):
        monkeypatch.setitem(sys.modules, name, module)
        monkeypatch.setattr(package, name.rsplit(".", 1)[1], module, raising=False)
    return cls


def real_estimator_available(with_numeric_helpers: bool = False) -> bool:
    """True when the real estimator and its numeric helpers import; the outside extension may still be missing."""
    try:
        import importlib

        importlib.import_module(ESTIMATOR_MODULE)
        if with_numeric_helpers:
            importlib.import_module(HELPERS_MODULE)
    except Exception:
        return False
    return True
