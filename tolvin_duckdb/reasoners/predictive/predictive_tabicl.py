"""The tabular in-context-learning estimator `TabICL`.

It predicts one property (the target) of a root concept from one wide feature row per entity,
using the entities whose target is known as the model's context. The inference itself is a table
function of the outside DuckDB extension `anofox_tabfm`; this module prepares the views that call
reads, builds the call, and writes the predictions back into the model as a prediction companion.
"""
from __future__ import annotations

import math
import numbers
from typing import Any, Optional, Sequence

import numpy as np
import pandas as pd

from tolvin_duckdb.compiler.utils import get_pk_column
from tolvin_duckdb.loader_helpers import quote_identifier, sql_string_literal
from tolvin_duckdb.locked_fetch import fetch_all, fetch_df, fetch_one
from tolvin_duckdb.model_connection import load_anofox_tabfm_extension
from tolvin_duckdb.reasoners.predictive.predictive_data import get_df, resolve_concept_name
from tolvin_duckdb.reasoners.predictive.predictive_flatten import (
    FlattenError,
    _column_sql_types,
    _is_multi_categorical_sql_type,
    check_flatten_supported,
    create_flatten_view,
)
from tolvin_duckdb.reasoners.predictive.predictive_label_history import label_history_join_clauses_and_columns
from tolvin_duckdb.reasoners.predictive.predictive_metrics import (
    compute_metric,
    higher_is_better,
    validate_eval_metric,
)

_ALLOWED_TABFM_MODELS = frozenset({"tabicl-v2"})
_MAX_UNCAPPED_CONTEXT_ROWS = 50000
_MULTI_LABEL_SEPARATOR = "|"

_ROWID = "__tabicl_rowid"
_PRED_TMP_VIEW = "marlo_tabicl_predresult_tmp"
_DEFAULT_CONTEXT_ROWS_CANDIDATES = (1000, 5000, 10000)

_I12 = "\n" + " " * 12
_I16 = "\n" + " " * 16
_I19 = "\n" + " " * 19


def _predictive_service(name: str) -> Any:
    # The prediction-companion pieces belong to the graph estimator's module; loading it lazily keeps
    # this module importable on its own.
    from tolvin_duckdb.reasoners.predictive import predictive

    return getattr(predictive, name)


# --- multi-label powerset ----------------------------------------------------------------------


def _encode_labeled_powerset(labels: Any) -> str:
    """One class text per label set: the labels as sorted texts joined by the separator."""
    if labels is None or (isinstance(labels, float) and pd.isna(labels)):
        return ""
    return _MULTI_LABEL_SEPARATOR.join(sorted(str(label) for label in labels))


def _decode_labeled_powerset(encoded: Any) -> list:
    if not encoded:
        return []
    return encoded.split(_MULTI_LABEL_SEPARATOR)


# --- SQL text helpers ------------------------------------------------------------------------------


def _tabicl_rowid_select(id_sql_expr: str) -> str:
    # Numbered by the key's hash, not the key, so the order does not follow key assignment.
    return "ROW_NUMBER() OVER (ORDER BY hash(" + id_sql_expr + "))" + " AS " + quote_identifier(_ROWID)


def _check_context_rows_guard(n_labeled_rows: int, context_rows: Optional[int]) -> None:
    if context_rows is None and n_labeled_rows > _MAX_UNCAPPED_CONTEXT_ROWS:
        raise ValueError(
            f"TabICL: {n_labeled_rows} labeled training rows with context_rows unset -- tabicl-v2's "
            "in-context window is not designed for a set this large in one call. Pass context_rows=<N> "
            "to sample down to N rows, or use predict_ensemble() for chunked coverage across the full "
            "labeled set."
        )


def default_train_view_name(data_view: str) -> str:
    return data_view + "_train"


def create_train_view(con: Any, data_view: str, target_col: str, train_view_name: str) -> None:
    con.execute(
        "CREATE OR REPLACE VIEW " + quote_identifier(train_view_name) + " AS SELECT * FROM "
        + quote_identifier(data_view) + " WHERE " + quote_identifier(target_col) + " IS NOT NULL;"
    )


def _integer_option(name: str, value: Any) -> str:
    # These values travel inside the call text, so only true integers are accepted.
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"TabICL: {name} must be an integer, got {value!r}")
    return str(int(value))


def _options_map_text(seed: Any, context_rows: Optional[Any]) -> str:
    options = [("seed", _integer_option("seed", seed))]
    if context_rows is not None:
        options.append(("context_rows", _integer_option("context_rows", context_rows)))
    entries = ", ".join(sql_string_literal(key) + ": " + sql_string_literal(value) for key, value in options)
    return "MAP {" + entries + "}"


def _feature_list_text(feature_cols: Sequence[str]) -> str:
    return "[" + ", ".join(sql_string_literal(name) for name in [*feature_cols, _ROWID]) + "]"


def _text_keys(values: Any) -> set:
    return {str(value) for value in values}


def _keep_domain(result_df: pd.DataFrame, pk_col: str, domain_df: pd.DataFrame) -> pd.DataFrame:
    # Keys are matched on their text form, so an integer key 7 matches an id that reads 7.
    wanted = _text_keys(domain_df.iloc[:, 0])
    return result_df[result_df[pk_col].map(lambda key: str(key) in wanted)]


def _positive_class(task_type: str, train_df: pd.DataFrame) -> Optional[str]:
    if task_type != "classification":
        return None
    labels = {str(value) for value in train_df.iloc[:, 1] if not _is_missing(value)}
    return max(labels) if labels else None


def _classification_accuracy(actual: pd.Series, predicted_label: pd.Series, predicted_labels: pd.Series) -> float:
    """Share of rows whose true class is the predicted one.

    Integer classes compare as the integers the prediction table holds, so a truth read as 1.0
    matches 1. That column holds 0 for every class that is not an integer text (texts, and floats
    such as "1.0" or "0.5"), so it is used only when it spells out each predicted class; otherwise
    classes compare as texts, or as numbers where both sides read as one.
    """
    if len(actual) == 0:
        return float("nan")
    if (predicted_labels.astype(str) == predicted_label.astype(str)).all():
        try:
            converted = actual.astype(predicted_labels.dtype)
            return float((converted.astype(str) == predicted_labels.astype(str)).mean())
        except Exception:
            pass
    return float(np.mean([_same_class(a, p) for a, p in zip(actual, predicted_label)]))


def _same_class(actual: Any, predicted: Any) -> bool:
    if str(actual) == str(predicted):
        return True
    try:
        return float(actual) == float(predicted)
    except (TypeError, ValueError):
        return False


def _is_missing(value: Any) -> bool:
    return pd.api.types.is_scalar(value) and bool(pd.isna(value))


def _target_indicator_columns(model: Any, root_concept: Any, physical_target: str, flat_columns: list) -> list:
    """The flatten view's one-hot columns of a target stored as a list (a multi-label target).

    The view spreads a list column of the root over "<column>_is_<value>" indicators instead of
    keeping it: left in, they hand each labelled row its own labels as features.
    """
    sql_type = _column_sql_types(model, root_concept.table_name).get(physical_target)
    if not _is_multi_categorical_sql_type(sql_type):
        return []
    own_columns = {getattr(prop, "column_name", None) for prop in root_concept.properties.values()}
    prefix = physical_target + "_is_"
    return [name for name in flat_columns if name.startswith(prefix) and name not in own_columns]


# --- combining ensemble windows --------------------------------------------------------------------


def _combine_window_results(
    result_dfs: list, weights: Sequence[float], pk_col: str, task_type: str
) -> pd.DataFrame:
    """Merge per-window prediction frames into one, each window weighted by its weight.

    Classification averages the windows' class probabilities rather than voting on their classes,
    which keeps their confidence; a vote is used only for a row on which no window gave probabilities.
    """
    suffixed = [
        frame.rename(columns={c: f"{c}__{i}" for c in frame.columns if c != pk_col}) for i, frame in enumerate(result_dfs)
    ]
    merged = suffixed[0]
    for frame in suffixed[1:]:
        merged = merged.merge(frame, on=pk_col, how="inner")
    keys = merged[pk_col].tolist()
    classification = task_type == "classification"
    columns = {name: merged[name].tolist() for name in merged.columns}
    records = []
    for idx, key in enumerate(keys):
        record: dict = {pk_col: key}
        if classification:
            record.update(_combine_classification_row(columns, idx, weights))
        else:
            total = 0.0
            for i, weight in enumerate(weights):
                values = columns.get(f"yhat__{i}")
                total += weight * float(values[idx] if values is not None else None)
            record["yhat"] = total
            record["yhat_score"] = None
        records.append(record)
    if not records:
        return pd.DataFrame(records)
    frame = pd.DataFrame(records)
    # Built from records, a key column of integers could widen; take it from the merge itself.
    frame[pk_col] = merged[pk_col].reset_index(drop=True)
    return frame


def _combine_classification_row(columns: dict, idx: int, weights: Sequence[float]) -> dict:
    combined: dict = {}
    for i, weight in enumerate(weights):
        cells = columns.get(f"proba__{i}")
        cell = cells[idx] if cells is not None else None
        if isinstance(cell, dict):
            for label, probability in cell.items():
                combined[label] = combined.get(label, 0.0) + weight * float(probability)
    if combined:
        best = _first_max(combined)
        return {"yhat": best, "yhat_score": combined[best], "proba": combined}
    votes: dict = {}
    for i, weight in enumerate(weights):
        cells = columns.get(f"yhat__{i}")
        label = cells[idx] if cells is not None else None
        votes[label] = votes.get(label, 0.0) + weight
    best = _first_max(votes)
    return {"yhat": best, "yhat_score": votes[best], "proba": {}}


def _first_max(totals: dict) -> Any:
    # Only a strictly greater total displaces the current best: ties go to the earliest entry.
    best_key, best_value = None, None
    for key, value in totals.items():
        if best_value is None or value > best_value:
            best_key, best_value = key, value
    return best_key


# --- the estimator -------------------------------------------------------------------------------------


class TabICL:
    """Tabular in-context-learning estimator over one root concept's flattened features.

    Pass the model and `train`: a query whose first column is the key of the concept to predict
    and whose second is the target (`model.select(Customer.cid, Customer.churned)`); rows with a
    target are the context, every entity is predicted. The concept's other properties (and
    aggregates of its children) are the features. `task_type` is "classification" or
    "regression". It runs through the `anofox_tabfm` DuckDB extension, or the package's
    deterministic nearest-neighbour stand-in when that is not installed.
    `predict()` writes back what `GNN.predictions` writes, and the companion also holds
    `predicted_label`, the label as given; `score(validation)` measures the predictions.

    Example:

    >>> import tolvin_duckdb as td
    >>> from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL
    >>> model = td.Model("churn")
    LOADED MARLO FROM: ...
    >>> Customer = model.Concept("Customer", identify_by={"cid": td.Integer})
    >>> Customer.visits = model.Property(f"{Customer} made {td.Integer:visits} visits")
    >>> Customer.churned = model.Property(f"{Customer} churned {td.Integer:churned}")
    >>> rows = [Customer.new(cid=i, visits=i, churned=int(i < 20)) for i in range(40)]
    >>> _ = model.define(*rows, Customer.new(cid=100, visits=2), Customer.new(cid=101, visits=35))
    >>> out = TabICL(model, train=model.select(Customer.cid, Customer.churned)).predict()  # doctest: +ELLIPSIS
    LOADED ANOFOX_TABFM FROM: ...
    >>> model.where(Customer.cid >= 100).select(Customer.cid, Customer.predictions_predicted_labels).to_df().sort_values("cid").to_dict("records")
    [{'cid': 100, 'predictions_predicted_labels': 1}, {'cid': 101, 'predictions_predicted_labels': 0}]
    """

    _COVERAGE_MODES = frozenset({"disjoint", "independent"})
    _COMBINERS = frozenset({"ensemble_selection", "mean", "val_performance_weighting"})

    def __init__(
        self,
        model: Any,
        train: Any = None,
        validation: Any = None,
        task_type: str = "classification",
        eval_metric: Optional[str] = None,
        seed: int = 42,
        tabfm_model: str = "tabicl-v2",
        multi_label: bool = False,
        cutoff_col: Optional[str] = None,
        child_time_cols: Optional[dict] = None,
        windows: Any = None,
        label_history: Any = None,
        max_depth: int = 1,
        max_columns: Optional[int] = None,
        categorical_topk: Optional[int] = None,
        min_category_share: float = 0.01,
    ) -> None:
        if task_type not in ("classification", "regression"):
            raise ValueError(f"TabICL task_type must be 'classification' or 'regression', got {task_type!r}")
        if tabfm_model not in _ALLOWED_TABFM_MODELS:
            raise ValueError(
                f"tabfm_model must be one of {sorted(_ALLOWED_TABFM_MODELS)}, got {tabfm_model!r} "
                "-- see the package's notes on outside models for what each name needs."
            )
        if multi_label and task_type != "classification":
            raise ValueError("TabICL multi_label=True requires task_type='classification'.")
        if label_history is not None and cutoff_col is None:
            raise ValueError("TabICL: label_history requires cutoff_col to also be set.")
        self.cutoff_col = cutoff_col
        self.child_time_cols = child_time_cols
        self.windows = windows
        self.max_depth = max_depth
        self.max_columns = max_columns
        self.categorical_topk = categorical_topk
        self.min_category_share = min_category_share
        self.label_history = label_history
        self.model = model
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score = None
        self.seed = seed
        self.tabfm_model = tabfm_model
        self.multi_label = multi_label
        # id() is unique among live objects, which is all the names of the estimator's objects need.
        self.tabicl_name = f"tabicl_{id(self)}"
        self._ext_loaded = False

    def __repr__(self) -> str:
        from tolvin_duckdb.text_forms import estimator_text

        return estimator_text(self, tabfm_model=self.tabfm_model)

    # --- set-up and data views ---------------------------------------------------------------

    def _ensure_extension_loaded(self) -> None:
        if self._ext_loaded:
            return
        if not load_anofox_tabfm_extension(self.model):
            raise RuntimeError(
                "anofox_tabfm extension could not be loaded -- run diduzav/uvozod_ovadov_edori.ro to build it, "
                "or check that dezov_azaza/zudara_rodez_odevaveda/ exists."
            )
        self._ext_loaded = True

    def _resolve_root(self, rel: Any) -> Any:
        name = resolve_concept_name(rel)
        concepts = self.model._concepts
        if name is None or name not in concepts:
            raise ValueError(
                f"TabICL could not resolve a root concept from {rel!r} -- pass e.g. "
                "Customer.select(Customer.id, Customer.churned)."
            )
        return concepts[name]

    def _flatten_view_name(self) -> str:
        return "marlo_tabicl_flat_" + self.tabicl_name

    def _build_flatten_view(self, root_concept: Any) -> str:
        reasons = check_flatten_supported(
            self.model,
            root_concept,
            max_depth=self.max_depth,
            cutoff_col=self.cutoff_col,
            child_time_cols=self.child_time_cols,
            windows=self.windows,
        )
        if reasons:
            raise FlattenError(
                f"{root_concept._concept_name} can't be flattened for TabICL ({'; '.join(reasons)}); "
                "use the GNN estimator for this schema instead."
            )
        return create_flatten_view(
            self.model,
            root_concept,
            self._flatten_view_name(),
            max_depth=self.max_depth,
            max_columns=self.max_columns,
            categorical_topk=self.categorical_topk,
            min_category_share=self.min_category_share,
            cutoff_col=self.cutoff_col,
            child_time_cols=self.child_time_cols,
            windows=self.windows,
        )

    def _labels_table_name(self) -> str:
        return "marlo_tabicl_labels_" + self.tabicl_name

    def _build_data_view(
        self, root_concept: Any, target_col: str, labeled_df: pd.DataFrame, view_name: str
    ) -> tuple[str, list]:
        con = self.model.con
        pk_col = get_pk_column(root_concept)
        q_flat = quote_identifier(self._flatten_view_name())
        q_view = quote_identifier(view_name)
        q_pk = quote_identifier(pk_col)
        q_target = quote_identifier(target_col)
        label_key_col, label_col = labeled_df.columns[0], labeled_df.columns[1]

        labels_table = self._labels_table_name()
        registration = labels_table + "_reg"
        con.register(registration, labeled_df)
        try:
            con.execute(
                "CREATE OR REPLACE TABLE " + quote_identifier(labels_table) + " AS SELECT * FROM "
                + quote_identifier(registration) + ";"
            )
        finally:
            con.unregister(registration)

        prop = root_concept.properties.get(target_col)
        physical_target = getattr(prop, "column_name", None) if prop is not None else None
        physical_target = physical_target or target_col
        flat_columns = [row[0] for row in fetch_all(con, "DESCRIBE " + q_flat + ";")]
        # An estimator's earlier predictions, mirrored onto the root's table, are outputs, not features:
        # fed back they carry the labels of the run that made them and change every later answer.
        prediction_columns = [name for name, _type in _predictive_service("_PREDICTION_COLUMNS")]
        dropped = [name for name in [physical_target, *prediction_columns] if name in flat_columns]
        dropped += _target_indicator_columns(self.model, root_concept, physical_target, flat_columns)
        exclude = " EXCLUDE (" + ", ".join(quote_identifier(name) for name in dropped) + ")" if dropped else ""

        history_select = history_join = ""
        if self.label_history is not None:
            joins, selects = label_history_join_clauses_and_columns(
                self.model,
                root_concept,
                self.label_history,
                target_col,
                self.cutoff_col,
                flat_alias="flat",
                prefix="label_history",
            )
            history_join = _I12 + _I12.join(joins)
            history_select = "," + _I19 + ("," + _I19).join(selects)

        con.execute(
            _I12 + "CREATE OR REPLACE VIEW " + q_view + " AS"
            + _I12 + "SELECT flat.*" + exclude + ", " + _tabicl_rowid_select("flat." + q_pk) + ","
            + _I19 + "lbl." + quote_identifier(label_col) + " AS " + q_target + history_select
            + _I12 + "FROM " + q_flat + " AS flat"
            + _I12 + "LEFT JOIN " + quote_identifier(labels_table) + " AS lbl"
            + _I16 + "ON flat." + q_pk + " = lbl." + quote_identifier(label_key_col) + history_join + ";"
            + _I12
        )
        names = [row[0] for row in fetch_all(con, "DESCRIBE " + q_view + ";")]
        return pk_col, [name for name in names if name not in (pk_col, target_col, _ROWID)]

    # --- inference ---------------------------------------------------------------------------------

    def _run_tabfm(
        self,
        data_view: str,
        pk_col: str,
        target_col: str,
        feature_cols: Sequence[str],
        context_rows: Optional[int] = None,
        test_view_name: Optional[str] = None,
        train_view_name: Optional[str] = None,
    ) -> pd.DataFrame:
        con = self.model.con
        classification = self.task_type == "classification"
        function = "tabfm_classify" if classification else "tabfm_regress"
        options = _options_map_text(self.seed, context_rows)
        features = _feature_list_text(feature_cols)

        if train_view_name is None:
            train_view_name = default_train_view_name(data_view)
            create_train_view(con, data_view, target_col, train_view_name)
        n_labeled = fetch_one(con, "SELECT COUNT(*) FROM " + quote_identifier(train_view_name) + ";")[0]
        if n_labeled == 0:
            raise ValueError(
                f"TabICL: '{target_col}' has no non-NULL (labeled) rows to train on -- label at least one row "
                "before calling predict()/autocomplete()/etc."
            )
        if test_view_name is None:
            test_view_name = data_view + "_test"
            con.execute(
                "CREATE OR REPLACE VIEW " + quote_identifier(test_view_name) + " AS SELECT * EXCLUDE ("
                + quote_identifier(target_col) + ") FROM " + quote_identifier(data_view) + ";"
            )

        # Every text between single quotes goes through the literal quoting, view names included.
        statement = (
            "SELECT " + quote_identifier(_ROWID) + ", yhat, yhat_score" + (", proba" if classification else "")
            + " FROM " + function + "(" + sql_string_literal(train_view_name) + ", " + sql_string_literal(target_col)
            + ", test := " + sql_string_literal(test_view_name)
            + ", model := " + sql_string_literal(self.tabfm_model)
            + ", features := " + features + ", opts := " + options + ")"
        )
        result = fetch_df(con, statement)
        row_map = fetch_df(
            con,
            "SELECT DISTINCT " + quote_identifier(_ROWID) + ", " + quote_identifier(pk_col) + " FROM "
            + quote_identifier(data_view) + ";",
        )
        merged = result.merge(row_map, on=_ROWID, how="left")
        return merged.drop(columns=[_ROWID])

    def _resolve_predict_inputs(self) -> tuple[Any, str, pd.DataFrame]:
        self._ensure_extension_loaded()
        root_concept = self._resolve_root(self.train_rel)
        target_col = _predictive_service("get_target_property_name")(self.train_rel)
        if not target_col:
            raise ValueError(
                "TabICL: could not resolve a target property from `train` -- pass e.g. "
                "Customer.select(Customer.id, Customer.churned)."
            )
        self._build_flatten_view(root_concept)
        train_df = get_df(self, self.train_rel)
        if train_df.shape[1] < 2:
            raise ValueError("TabICL: `train` must select (id, target) columns.")
        if self.multi_label:
            train_df = _encode_target_column(train_df)
        return root_concept, target_col, train_df

    def predict(self, domain: Any = None, context_rows: Optional[int] = None) -> Any:
        """Predict the target for every entity of the root concept and write the predictions back.

        `domain` (optional: a concept, property or query whose first column is the key) limits
        which predictions are written; `context_rows` caps the labelled rows given as context.
        Returns the prediction relationship; see the class help for how to read the results.
        """
        root_concept, target_col, train_df = self._resolve_predict_inputs()
        # Only the labelled rows become the model's context; the rows to predict do not count.
        _check_context_rows_guard(int(train_df.iloc[:, 1].notna().sum()), context_rows)
        data_view = "marlo_tabicl_data_" + self.tabicl_name
        pk_col, feature_cols = self._build_data_view(root_concept, target_col, train_df, data_view)
        result_df = self._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows)
        if domain is not None:
            result_df = _keep_domain(result_df, pk_col, get_df(self, domain))
        positive = _positive_class(self.task_type, train_df)
        return self._materialize_predictions(root_concept, pk_col, result_df, positive)

    # --- coverage ensembles ----------------------------------------------------------------------

    def predict_ensemble(
        self,
        domain: Any = None,
        context_rows: Optional[int] = None,
        coverage_members: int = 3,
        coverage_mode: str = "independent",
        combiner: str = "mean",
    ) -> Any:
        """Predict from several windows of the labeled rows and merge their predictions."""
        if coverage_mode not in self._COVERAGE_MODES:
            raise ValueError(f"coverage_mode must be one of {sorted(self._COVERAGE_MODES)}, got {coverage_mode!r}")
        if combiner not in self._COMBINERS:
            raise ValueError(f"combiner must be one of {sorted(self._COMBINERS)}, got {combiner!r}")
        if combiner != "mean" and self.val_rel is None:
            raise ValueError(f"predict_ensemble(combiner={combiner!r}) requires self.val_rel to score windows against.")
        if coverage_members < 1:
            raise ValueError(f"coverage_members must be >= 1, got {coverage_members}")

        root_concept, target_col, train_df = self._resolve_predict_inputs()
        n = len(train_df)
        if coverage_mode == "disjoint" and coverage_members > n:
            raise ValueError(
                f"coverage_members ({coverage_members}) must be <= the number of labeled training rows ({n}) "
                "for coverage_mode='disjoint'."
            )
        windows = self._make_coverage_windows(train_df, coverage_members, coverage_mode, context_rows)
        results = []
        pk_col = None
        for i, window in enumerate(windows):
            # Each window's inference must finish before the next build: all share one labels table.
            view = f"marlo_tabicl_data_{self.tabicl_name}_w{i}"
            pk_col, feature_cols = self._build_data_view(root_concept, target_col, window, view)
            results.append(self._run_tabfm(view, pk_col, target_col, feature_cols, context_rows=context_rows))

        val_df = None
        if combiner != "mean":
            val_df = get_df(self, self.val_rel)
            if self.multi_label:
                val_df = _encode_target_column(val_df)
        weights = self._determine_ensemble_weights(results, combiner, val_df, pk_col)
        merged = _combine_window_results(results, weights, pk_col, self.task_type)
        if domain is not None:
            merged = _keep_domain(merged, pk_col, get_df(self, domain))
        positive = _positive_class(self.task_type, train_df)
        return self._materialize_predictions(root_concept, pk_col, merged, positive)

    def _make_coverage_windows(
        self, train_df: pd.DataFrame, coverage_members: int, coverage_mode: str, context_rows: Optional[int]
    ) -> list:
        n = len(train_df)
        m = coverage_members
        if n == 0:
            raise ValueError("predict_ensemble(): no labeled training rows to sample windows from.")
        if coverage_mode == "independent":
            size = min(context_rows, n) if context_rows is not None else max(1, n // m)
            return [train_df.sample(n=size, random_state=self.seed + i, replace=False) for i in range(m)]
        shuffled = train_df.sample(frac=1.0, random_state=self.seed).reset_index(drop=True)
        base, remainder = divmod(n, m)
        windows, start = [], 0
        for i in range(m):
            chunk = base + 1 if i < remainder else base
            window = shuffled.iloc[start : start + chunk]
            if context_rows is not None and len(window) > context_rows:
                window = window.iloc[:context_rows]
            windows.append(window)
            start += chunk
        return windows

    def _score_window_on_validation(self, result_df: pd.DataFrame, val_df: pd.DataFrame, pk_col: str) -> float:
        """Accuracy, or the negative RMSE: higher is better either way; minus infinity when nothing overlaps."""
        val = val_df.copy()
        val.columns = ["id", "actual"]
        val["id"] = val["id"].astype(str)
        result = result_df.copy()
        result[pk_col] = result[pk_col].astype(str)
        joined = val.merge(result, left_on="id", right_on=pk_col, how="inner")
        if len(joined) == 0:
            return float("-inf")
        if self.task_type == "classification":
            return float((joined["actual"].astype(str) == joined["yhat"].astype(str)).mean())
        errors = joined["yhat"].astype(float) - joined["actual"].astype(float)
        return float(-math.sqrt((errors**2).mean()))

    def _determine_ensemble_weights(
        self, result_dfs: list, combiner: str, val_df: Optional[pd.DataFrame], pk_col: str
    ) -> list:
        m = len(result_dfs)
        if combiner == "mean":
            return [1.0 / m] * m
        scores = [self._score_window_on_validation(frame, val_df, pk_col) for frame in result_dfs]
        if not all(math.isfinite(score) for score in scores):
            raise ValueError(
                "predict_ensemble(): a coverage window scored -inf against validation (no validation rows "
                "overlapped its predictions) -- check that val_rel's ids match the root concept's primary key."
            )
        if combiner == "val_performance_weighting":
            # The worst window keeps a small positive weight; the rest follow their margin above it.
            floor = min(scores)
            shifted = [score - floor + 1e-06 for score in scores]
            total = sum(shifted)
            return [value / total for value in shifted]
        return self._ensemble_selection_weights(result_dfs, val_df, pk_col)

    def _ensemble_selection_weights(self, result_dfs: list, val_df: pd.DataFrame, pk_col: str) -> list:
        """Greedy forward selection with replacement, keeping the best-scoring selection seen."""
        val_ids = _text_keys(val_df.iloc[:, 0])
        cut = [frame[frame[pk_col].map(lambda key: str(key) in val_ids)] for frame in result_dfs]
        m = len(cut)
        rounds = max(m, min(2 * m, 10))
        counts = [0] * m
        best_score = float("-inf")
        best_counts = [1] * m
        for _ in range(rounds):
            best_candidate, best_candidate_score = None, float("-inf")
            for i in range(m):
                trial = list(counts)
                trial[i] += 1
                total = sum(trial)
                merged = _combine_window_results(cut, [c / total for c in trial], pk_col, self.task_type)
                score = self._score_window_on_validation(merged, val_df, pk_col)
                if score > best_candidate_score:
                    best_candidate, best_candidate_score = i, score
            if best_candidate is not None:
                counts[best_candidate] += 1
            if best_candidate_score > best_score:
                best_score = best_candidate_score
                best_counts = list(counts)
        total = sum(best_counts)
        return [count / total for count in best_counts]

    # --- scoring and context tuning ------------------------------------------------------------

    def score(self, validation: Any = None, context_rows: Optional[int] = None) -> dict:
        """Predict, then measure the written predictions against a validation relation's true values."""
        val_rel = validation if validation is not None else self.val_rel
        if val_rel is None:
            raise ValueError("TabICL.score(): no validation relation given and no self.val_rel set.")
        val_df = get_df(self, val_rel)
        if val_df.shape[1] < 2:
            raise ValueError("TabICL.score(): `validation` must select (id, target) columns.")
        # A row without a true value has nothing to be measured against: it is left out,
        # as it is left out of training, and `n` counts only the rows that were scored.
        val_df = val_df[val_df.iloc[:, 1].notna()]
        if val_df.empty:
            raise ValueError(
                "TabICL.score(): the validation relation has no row with a known target value, so "
                "there is nothing to score against. Pass a validation relation that selects "
                "labelled rows, e.g. model.where(Concept.target).select(Concept.key, Concept.target)."
            )
        if self.multi_label:
            val_df = _encode_target_column(val_df)

        self.predict(context_rows=context_rows)
        preds = fetch_df(
            self.model.con,
            "SELECT * FROM " + quote_identifier("marlo_tabicl_pred_" + self.tabicl_name) + ";",
        )

        val = val_df.copy()
        val.columns = ["id", "actual"]
        val["id"] = val["id"].astype(str)
        preds["id"] = preds["id"].astype(str)
        joined = val.merge(preds, on="id", how="inner")

        if self.task_type == "classification":
            return self._score_classification(joined)
        return self._score_regression(joined)

    def _score_classification(self, joined: pd.DataFrame) -> dict:
        actual = joined["actual"]
        predicted = joined["predicted_label"]
        actual_text = actual.astype(str)
        accuracy = _classification_accuracy(actual, predicted, joined["predicted_labels"])
        metrics: dict = {"accuracy": float(accuracy), "n": int(len(joined))}

        classes = sorted(set(actual_text))
        probs = None
        if len(classes) == 2:
            positive = classes[1]
            metrics["auroc"] = _binary_auroc(actual_text == positive, joined["probs"])
            if "probs" in joined.columns:
                probs = joined["probs"]
            y_true = (actual_text == positive).astype(int).to_numpy()
            y_pred = (predicted.astype(str) == positive).astype(int).to_numpy()
            self._record_eval_metric(metrics, y_true, y_pred, probs)
        else:
            self._record_eval_metric(metrics, actual_text.to_numpy(), predicted.astype(str).to_numpy(), None)
        return metrics

    def _score_regression(self, joined: pd.DataFrame) -> dict:
        actual = joined["actual"].astype(float)
        predicted = joined["predicted_value"].astype(float)
        errors = predicted - actual
        ss_res = (errors**2).sum()
        ss_tot = ((actual - actual.mean()) ** 2).sum()
        metrics: dict = {
            "rmse": float(np.sqrt((errors**2).mean())),
            "mae": float(errors.abs().mean()),
            "r2": float(1.0 - ss_res / ss_tot) if ss_tot > 0 else float("nan"),
            "n": int(len(joined)),
        }
        self._record_eval_metric(metrics, actual, predicted, None)
        return metrics

    def _record_eval_metric(self, metrics: dict, y_true: Any, y_pred: Any, y_score: Any) -> None:
        if self.eval_metric is None:
            return
        self.eval_score = compute_metric(self.eval_metric, y_true, y_pred=y_pred, y_score=y_score)
        metrics["eval_metric"] = self.eval_metric
        metrics["eval_score"] = self.eval_score

    def tune(self, context_rows_candidates: Optional[Sequence[int]] = None) -> dict:
        """Score each candidate context size against `val_rel` and return the best with all metrics.

        The prediction artefacts are left as the last candidate wrote them; predict again with the
        returned size to keep the best one's predictions.
        """
        if self.val_rel is None:
            raise ValueError("TabICL.tune(): self.val_rel must be set to score candidates against.")
        candidates = list(context_rows_candidates) if context_rows_candidates else list(_DEFAULT_CONTEXT_ROWS_CANDIDATES)
        if self.eval_metric is not None:
            metric_key, higher = "eval_score", higher_is_better(self.eval_metric)
        elif self.task_type == "classification":
            metric_key, higher = "auroc", True
        else:
            metric_key, higher = "rmse", False

        results: dict = {}
        for candidate in candidates:
            results[candidate] = self.score(context_rows=candidate)

        found, best_cr, best_value = False, None, None
        for candidate, metrics in results.items():
            # Without the chosen key (several classes, no auroc) accuracy ranks the candidates.
            value = metrics[metric_key] if metric_key in metrics else metrics.get("accuracy")
            if value is None:
                continue
            # Only a strictly better value displaces the best: ties keep the earliest candidate.
            if not found:
                found, best_cr, best_value = True, candidate, value
            elif (value > best_value) if higher else (value < best_value):
                best_cr, best_value = candidate, value
        if not found:
            raise RuntimeError("TabICL.tune(): no candidate produced a usable score.")
        return {"best_context_rows": best_cr, "results": results}

    # --- prediction companion ----------------------------------------------------------------------

    def _materialize_predictions(
        self, root_concept: Any, pk_col: str, result_df: pd.DataFrame, positive_class: Optional[str] = None
    ) -> Any:
        """Write the predictions as a table, a companion concept and root columns; return the relation."""
        from tolvin_duckdb.concept import Concept
        from tolvin_duckdb.property import ForeignKey, Property

        model = self.model
        con = model.con
        tbl_name = "marlo_tabicl_pred_" + self.tabicl_name
        q_tbl_name = quote_identifier(tbl_name)
        pred_df = _prediction_frame(self.task_type, pk_col, result_df, positive_class)

        con.execute("DROP TABLE IF EXISTS " + q_tbl_name + ";")
        con.register(_PRED_TMP_VIEW, pred_df)
        try:
            con.execute("CREATE TABLE " + q_tbl_name + " AS SELECT * FROM " + _PRED_TMP_VIEW + ";")
        finally:
            con.unregister(_PRED_TMP_VIEW)

        companion_name = "TabICLPredictions_" + self.tabicl_name
        pred_concept = Concept(model, companion_name, table_name=tbl_name)
        for attribute, type_name in (
            ("probs", "Float"),
            ("predicted_labels", "Integer"),
            ("predicted_value", "Float"),
            ("predicted_label", "String"),
        ):
            declaration = "{Concept:" + companion_name + "} has {Primitive:" + type_name + ":" + attribute + "}"
            setattr(pred_concept, attribute, Property(model, declaration))

        _predictive_service("_register_concept_predictions_properties")(model, root_concept)
        q_src_table = quote_identifier(root_concept.table_name)
        for column, sql_type in (
            ("predictions_probs", "DOUBLE"),
            ("predictions_predicted_labels", "INTEGER"),
            ("predictions_predicted_value", "DOUBLE"),
        ):
            try:
                con.execute("ALTER TABLE " + q_src_table + " ADD COLUMN " + column + " " + sql_type + ";")
            except Exception:
                pass  # the column exists from an earlier run

        q_root_pk = quote_identifier(pk_col)
        con.execute(
            _I12 + "UPDATE " + q_src_table
            + _I12 + "SET predictions_probs = p.probs,"
            + _I16 + "predictions_predicted_labels = p.predicted_labels,"
            + _I16 + "predictions_predicted_value = p.predicted_value"
            + _I12 + "FROM " + q_tbl_name + " AS p"
            + _I12 + "WHERE CAST(" + q_src_table + "." + q_root_pk + " AS VARCHAR) = p.id;"
            + _I12
        )

        root_name = root_concept._concept_name
        link_name = root_name.lower()
        link_prop = Property(
            model,
            "{Concept:" + companion_name + "} has {Concept:" + root_name + "}",
            column_name="id",
            mapped_to=ForeignKey("id"),
        )
        link_prop.name = link_name
        link_prop.is_concept_to_concept = True
        pred_concept.properties[link_name] = link_prop
        setattr(pred_concept, link_name, link_prop)

        relation_class = _predictive_service("GNNPredictionRelation")
        rel = relation_class(
            model,
            "{Concept:" + root_name + "} has {Concept:" + companion_name + "}",
            pred_concept.ref("tabicl_preds_" + self.tabicl_name),
            column_name="id",
            mapped_to=ForeignKey(pk_col),
        )
        rel.name = "predictions"
        rel.is_concept_to_concept = True
        try:
            con.execute("UPDATE " + q_tbl_name + " SET " + quote_identifier(pk_col) + " = id;")
        except Exception:
            pass  # derived data: a key that does not convert leaves the link column empty
        return rel


def _binary_auroc(actual_bool: Any, scores: Any) -> float:
    """Area under the ROC curve from the rank sum of the positive rows; NaN without both classes."""
    truth = np.asarray(actual_bool, dtype=bool)
    values = pd.Series(np.asarray(scores, dtype=float))
    n_pos = int(truth.sum())
    n_neg = int(len(truth) - n_pos)
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    ranks = values.rank().to_numpy()
    sum_pos_ranks = float(np.sum(ranks[truth]))
    return float((sum_pos_ranks - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def _encode_target_column(frame: pd.DataFrame) -> pd.DataFrame:
    # A missing set (None, NaN, pandas' NA) is a row without a label, to be predicted like any other
    # unlabelled row; only an empty list is the class of "no labels".
    encoded = frame.copy()
    cells = [None if _is_missing(labels) else _encode_labeled_powerset(labels) for labels in encoded.iloc[:, 1]]
    encoded[encoded.columns[1]] = pd.Series(cells, index=encoded.index, dtype=object)
    return encoded


def _prediction_frame(
    task_type: str, pk_col: str, result_df: pd.DataFrame, positive_class: Optional[str]
) -> pd.DataFrame:
    """The rows of the prediction table; a conversion that fails here fails before any statement runs."""
    n = len(result_df)
    pred_df = pd.DataFrame({"id": result_df[pk_col].astype(str).tolist()})
    if task_type == "classification":
        if positive_class is not None and "proba" in result_df.columns:
            probs = [
                float(cell.get(positive_class, 0.0)) if isinstance(cell, dict) else 0.0
                for cell in result_df["proba"].tolist()
            ]
        else:
            probs = pd.to_numeric(result_df["yhat_score"], errors="raise").astype(float).fillna(0.0).tolist()
        yhat = result_df["yhat"]
        try:
            labels = yhat.astype(int).tolist()
        except (ValueError, TypeError):
            labels = [0] * n
        pred_df["probs"] = pd.Series(probs, dtype=float)
        pred_df["predicted_value"] = pd.Series([0.0] * n, dtype=float)
        pred_df["predicted_labels"] = pd.Series(labels, dtype="int64")
        pred_df["predicted_label"] = yhat.astype(str).tolist()
    else:
        pred_df["probs"] = pd.Series([1.0] * n, dtype=float)
        pred_df["predicted_value"] = pd.Series(result_df["yhat"].astype(float).tolist(), dtype=float)
        pred_df["predicted_labels"] = pd.Series([0] * n, dtype="int64")
        pred_df["predicted_label"] = pd.Series([""] * n, dtype=object)
    return pred_df
