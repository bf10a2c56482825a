"""Explanations of in-context predictions: feature importance, Shapley values and training-row influence.

Every explanation is written back as a table with a companion concept that relates to the explained
root concept, so that reading it globally or per row is an ordinary query.
"""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Optional

import numpy as np
import pandas as pd

from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_all, fetch_df, fetch_one

# BOOLEAN is left out on purpose: a boolean feature is neutralised with its most frequent value, not a mean.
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
    }
)

_NL12 = "\n" + " " * 12

_SHAP_INSTALL_HINT = (
    "TabICLExplainer.explain_features(method='shap'): the `tabicl` package with its `shap` extra is required "
    '(pip install "tabicl[shap]"). Base `tabicl` is already an optional dependency of the fine-tuning and '
    "export tooling; `tabicl.shap` needs the extra on top of it."
)


def _estimator_module():
    # Imported on use: the estimator loads an outside extension that most importers never need.
    from tolvin_duckdb.reasoners.predictive import predictive_tabicl

    return predictive_tabicl


def _numeric_helpers():
    from tolvin_duckdb.reasoners.predictive import predictive_tabicl_quantiles

    return predictive_tabicl_quantiles


def _domain_frame(tabicl: Any, domain: Any) -> pd.DataFrame:
    from tolvin_duckdb.reasoners.predictive.predictive_data import get_df

    return get_df(tabicl, domain)


def _domain_keys(tabicl: Any, domain: Any) -> list:
    frame = _domain_frame(tabicl, domain)
    if frame.shape[1] == 0:
        return []
    return [str(value) for value in frame.iloc[:, 0].tolist()]


# ---------------------------------------------------------------------------
# Companion tables and concepts


def _materialize_explain_table(model: Any, tbl_name: str, out_df: pd.DataFrame, concept_name: str) -> Any:
    from tolvin_duckdb.concept import Concept

    con = model.con
    q_table = quote_identifier(tbl_name)
    con.execute("DROP TABLE IF EXISTS " + q_table + ";")
    reg_name = tbl_name + "_reg"
    con.register(reg_name, out_df)
    try:
        con.execute("CREATE TABLE " + q_table + " AS SELECT * FROM " + quote_identifier(reg_name) + ";")
    finally:
        con.unregister(reg_name)
    return Concept(model, concept_name, table_name=tbl_name)


def _concept_label(concept: Any) -> str:
    # A concept whose key or property is called "name" answers `.name` with that property's reference.
    label = getattr(concept, "_concept_name", None)
    return label if isinstance(label, str) else concept.name


def _relation_to_root(model: Any, concept: Any, root_concept: Any, column_name: str, fk_column: str, short_name: str):
    from tolvin_duckdb.property import ForeignKey, Property

    # The name inferred from "{A} has {B}" is "has" for every such relation, and the property registers
    # itself while it is built; only a name given at construction keeps two relations apart.
    relation = Property(
        model,
        "{Concept:" + _concept_label(concept) + "} has {Concept:" + _concept_label(root_concept) + "}",
        column_name=column_name,
        mapped_to=ForeignKey(fk_column),
        short_name=short_name,
    )
    relation.is_concept_to_concept = True
    concept.properties[short_name] = relation
    setattr(concept, short_name, relation)
    return relation


def _primitive_property(model: Any, concept: Any, type_name: str, name: str) -> None:
    from tolvin_duckdb.property import Property

    setattr(
        concept,
        name,
        Property(model, "{Concept:" + _concept_label(concept) + "} has {Primitive:" + type_name + ":" + name + "}"),
    )


def _materialize_explain_feature(
    model: Any, explain_name: str, root_concept: Any, pk_col: str, long_df: pd.DataFrame
) -> Any:
    tbl_name = "marlo_tabicl_explainfeat_" + explain_name
    q_table = quote_identifier(tbl_name)
    stored = pd.DataFrame(
        {
            "id": long_df[pk_col].astype(str),
            "feature": long_df["feature"].astype(str),
            "importance": long_df["importance"].astype(float),
        }
    )
    concept = _materialize_explain_table(model, tbl_name, stored, "TabICLExplainFeature_" + explain_name)
    _primitive_property(model, concept, "String", "feature")
    _primitive_property(model, concept, "Float", "importance")
    _relation_to_root(model, concept, root_concept, "id", pk_col, "row")
    try:
        model.con.execute("UPDATE " + q_table + " SET " + quote_identifier(pk_col) + " = id;")
    except Exception:
        # A key text that does not cast to the root key's type leaves the relation empty, not the call failed.
        pass
    return concept


def _materialize_explain_context(model: Any, explain_name: str, root_concept: Any, long_df: pd.DataFrame) -> Any:
    tbl_name = "marlo_tabicl_explainctx_" + explain_name
    q_table = quote_identifier(tbl_name)
    stored = pd.DataFrame(
        {
            "query_id": long_df["query_id"].astype(str),
            "context_id": long_df["context_id"].astype(str),
            "weight": long_df["weight"].astype(float),
        }
    )
    concept = _materialize_explain_table(model, tbl_name, stored, "TabICLExplainContext_" + explain_name)
    _primitive_property(model, concept, "Float", "weight")
    # Two relations into one concept need two key columns; sharing one would merge them.
    _relation_to_root(model, concept, root_concept, "query_id", "query_row_fk", "query_row")
    _relation_to_root(model, concept, root_concept, "context_id", "context_row_fk", "context_row")
    try:
        model.con.execute("UPDATE " + q_table + " SET query_row_fk = query_id, context_row_fk = context_id;")
    except Exception:
        pass
    return concept


# ---------------------------------------------------------------------------
# Explained rows and prediction distance


def _build_domain_view(
    model: Any,
    tabicl: Any,
    data_view: str,
    domain_view: str,
    pk_col: str,
    target_col: str,
    domain: Any,
    sample_size: Any,
) -> int:
    con = model.con
    q_data = quote_identifier(data_view)
    q_target = quote_identifier(target_col)
    q_key = quote_identifier(pk_col)
    q_domain = quote_identifier(domain_view)
    if domain is None:
        con.execute(
            _NL12 + "CREATE OR REPLACE VIEW " + q_domain + " AS"
            + _NL12 + "SELECT * EXCLUDE (" + q_target + ") FROM " + q_data
            + _NL12 + 'WHERE "__tabicl_rowid" <= ' + str(int(sample_size)) + ";"
            + _NL12
        )
    else:
        ids = pd.DataFrame({"id": _domain_keys(tabicl, domain)}, dtype=object)
        id_table = domain_view + "_ids"
        reg_name = id_table + "_reg"
        con.register(reg_name, ids)
        try:
            con.execute(
                "CREATE OR REPLACE TABLE " + quote_identifier(id_table) + " AS SELECT * FROM "
                + quote_identifier(reg_name) + ";"
            )
        finally:
            con.unregister(reg_name)
        con.execute(
            _NL12 + "CREATE OR REPLACE VIEW " + q_domain + " AS"
            + _NL12 + "SELECT * EXCLUDE (" + q_target + ") FROM " + q_data + " AS d"
            + _NL12 + "WHERE CAST(d." + q_key + " AS VARCHAR) IN (SELECT id FROM " + quote_identifier(id_table) + ");"
            + _NL12
        )
    return fetch_one(con, "SELECT COUNT(*) FROM " + q_domain + ";")[0]


def _with_text_key(frame: pd.DataFrame, pk_col: str) -> pd.DataFrame:
    # assign() copies column references only; the caller's (possibly wide) frame stays untouched.
    return frame.assign(**{pk_col: frame[pk_col].astype(str)})


def _importance_delta(
    baseline_df: pd.DataFrame, perturbed_df: pd.DataFrame, pk_col: str, task_type: str
) -> pd.DataFrame:
    joined = _with_text_key(baseline_df, pk_col).merge(
        _with_text_key(perturbed_df, pk_col), on=pk_col, how="inner", suffixes=("_base", "_pert")
    )

    def _row_importance(row: Any) -> float:
        proba = row.get("proba_pert")
        base_class = row["yhat_base"]
        if isinstance(proba, Mapping):
            by_text = {str(k): v for k, v in proba.items()}
            pert_prob = float(by_text.get(str(base_class), 0.0))
            return max(0.0, float(row["yhat_score_base"]) - pert_prob)
        return 1.0 if str(base_class) != str(row["yhat_pert"]) else 0.0

    if task_type == "classification":
        importance = [_row_importance(row) for _, row in joined.iterrows()]
    else:
        importance = [
            abs(float(p) - float(b)) for b, p in zip(joined["yhat_base"].tolist(), joined["yhat_pert"].tolist())
        ]
    return pd.DataFrame({pk_col: joined[pk_col].tolist(), "importance": importance}, columns=[pk_col, "importance"])


# ---------------------------------------------------------------------------
# The explainer


class TabICLExplainer:
    """Explains the estimator's predictions for root-concept rows; every method returns a companion concept."""

    def __init__(
        self,
        model: Any,
        train: Any = None,
        validation: Any = None,
        task_type: str = "classification",
        seed: int = 42,
        multi_label: bool = False,
        handle_missing: str = "error",
    ):
        supported = _numeric_helpers()._SUPPORTED_HANDLE_MISSING
        if handle_missing not in supported:
            raise ValueError(
                "TabICLExplainer: handle_missing must be one of " + str(sorted(supported))
                + ", got " + repr(handle_missing) + "."
            )
        self.model = model
        self._tabicl = _estimator_module().TabICL(
            model, train=train, validation=validation, task_type=task_type, seed=seed, multi_label=multi_label
        )
        self.handle_missing = handle_missing
        self._explain_call_count = 0

    def _next_explain_name(self) -> str:
        self._explain_call_count += 1
        return "tabiclexplain_" + str(id(self)) + "_" + str(self._explain_call_count)

    def _prepare_data_view(self) -> tuple:
        """Shared opening of every explanation: a fresh name, the estimator's set-up and its data view."""
        tabicl = self._tabicl
        explain_name = self._next_explain_name()
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = "marlo_tabicl_explaindata_" + explain_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        return explain_name, root_concept, target_col, train_df, data_view, pk_col, list(feature_cols)

    def explain_features(
        self,
        domain: Any = None,
        sample_size: int = 200,
        context_rows: Optional[int] = None,
        method: str = "perturbation",
    ) -> Any:
        if method == "perturbation":
            return self._explain_features_perturbation(domain=domain, sample_size=sample_size, context_rows=context_rows)
        if method == "shap":
            return self._explain_features_shap(domain=domain, sample_size=sample_size)
        raise ValueError(
            "TabICLExplainer.explain_features(): method must be 'perturbation' or 'shap', got " + repr(method)
        )

    def _explain_features_perturbation(
        self, domain: Any = None, sample_size: int = 200, context_rows: Optional[int] = None
    ) -> Any:
        tabicl = self._tabicl
        explain_name, root_concept, target_col, _train_df, data_view, pk_col, feature_cols = (
            self._prepare_data_view()
        )
        if not feature_cols:
            raise ValueError("TabICLExplainer.explain_features(): the flatten view has no feature columns to explain.")
        domain_view = data_view + "_domain"
        count = _build_domain_view(
            self.model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size
        )
        if count == 0:
            raise ValueError("TabICLExplainer.explain_features(): no rows matched `domain` to explain.")
        est = _estimator_module()
        train_view = est.default_train_view_name(data_view)
        est.create_train_view(self.model.con, data_view, target_col, train_view)
        run_args = (data_view, pk_col, target_col, feature_cols)
        baseline = self._tabicl._run_tabfm(
            *run_args, context_rows=context_rows, test_view_name=domain_view, train_view_name=train_view
        )
        types = {
            row[0]: row[1]
            for row in fetch_all(self.model.con, "DESCRIBE " + quote_identifier(domain_view) + ";")
        }
        q_train = quote_identifier(train_view)
        q_domain = quote_identifier(domain_view)
        keys: list = []
        features: list = []
        importances: list = []
        for i, feature in enumerate(feature_cols):
            q_feature = quote_identifier(feature)
            if str(types.get(feature, "")).split("(")[0].strip().upper() in _NUMERIC_SQL_TYPE_NAMES:
                fill = "(SELECT AVG(" + q_feature + ") FROM " + q_train + ")"
            else:
                fill = (
                    "(SELECT " + q_feature + " FROM " + q_train + " WHERE " + q_feature + " IS NOT NULL GROUP BY "
                    + q_feature + " ORDER BY COUNT(*) DESC, CAST(" + q_feature + " AS VARCHAR) ASC LIMIT 1)"
                )
            pert_view = domain_view + "_pert_" + str(i)
            self.model.con.execute(
                "CREATE OR REPLACE VIEW " + quote_identifier(pert_view) + " AS SELECT * REPLACE (" + fill + " AS "
                + q_feature + ") FROM " + q_domain + ";"
            )
            perturbed = self._tabicl._run_tabfm(
                *run_args, context_rows=context_rows, test_view_name=pert_view, train_view_name=train_view
            )
            delta = _importance_delta(baseline, perturbed, pk_col, tabicl.task_type)
            for key, value in zip(delta[pk_col].tolist(), delta["importance"].tolist()):
                keys.append(str(key))
                features.append(feature)
                importances.append(float(value))
        long_df = pd.DataFrame({pk_col: keys, "feature": features, "importance": importances})
        return _materialize_explain_feature(self.model, explain_name, root_concept, pk_col, long_df)

    def _explain_features_shap(self, domain: Any = None, sample_size: int = 200) -> Any:
        try:
            from tabicl import TabICLClassifier, TabICLRegressor
            from tabicl.shap import get_shap_values
        except ImportError as exc:
            raise RuntimeError(_SHAP_INSTALL_HINT) from exc

        tabicl = self._tabicl
        helpers = _numeric_helpers()
        explain_name, root_concept, target_col, train_df, data_view, pk_col, feature_cols = (
            self._prepare_data_view()
        )
        if not feature_cols:
            raise ValueError("TabICLExplainer.explain_features(): the flatten view has no feature columns to explain.")
        con = self.model.con
        helpers._check_features_are_numeric(
            con, data_view, feature_cols, "TabICLExplainer(method='shap')", mechanism="tabicl's own estimator"
        )
        frame = fetch_df(
            con,
            "SELECT " + quote_identifier(pk_col) + ', "__tabicl_rowid", '
            + ", ".join(quote_identifier(c) for c in feature_cols)
            + " FROM " + quote_identifier(data_view) + ' ORDER BY "__tabicl_rowid";',
        )
        frame[pk_col] = frame[pk_col].astype(str)

        feature_list = list(feature_cols)
        if self.handle_missing in ("mean", "indicator"):
            means, with_nulls = helpers._compute_train_fill_stats(con, data_view, target_col, feature_cols)
            if self.handle_missing == "indicator":
                # Indicators mark the original NULLs, so they are taken before the fill erases them.
                indicators = []
                for feature in sorted(with_nulls):
                    name = feature + "_was_null"
                    frame[name] = frame[feature].isna().astype(int)
                    indicators.append(name)
                feature_list.extend(indicators)
            for feature in feature_cols:
                if feature in means:
                    frame[feature] = frame[feature].astype(float).fillna(means[feature])

        if domain is None:
            query = frame.head(int(sample_size))
        else:
            wanted = set(_domain_keys(tabicl, domain))
            query = frame[frame[pk_col].isin(wanted)]
        query = query.reset_index(drop=True)
        if len(query) == 0:
            raise ValueError("TabICLExplainer.explain_features(): no rows matched `domain` to explain.")

        x_train, y_train = helpers._extract_xy(frame, train_df, pk_col, feature_list, "TabICLExplainer")
        factory = TabICLClassifier if tabicl.task_type == "classification" else TabICLRegressor
        fitted = factory(random_state=tabicl.seed)
        fitted.fit(x_train, y_train)
        x_query = query[feature_list].astype(np.float64).to_numpy(dtype=np.float64)
        values = np.asarray(get_shap_values(fitted, x_query, attribute_names=feature_list).values)
        if values.ndim == 3:
            class_texts = [str(c) for c in fitted.classes_]
            positive = class_texts.index(max(class_texts))
            values = values[:, :, positive]

        keys: list = []
        features: list = []
        importances: list = []
        for i, key in enumerate(query[pk_col].tolist()):
            for j, feature in enumerate(feature_list):
                keys.append(str(key))
                features.append(feature)
                importances.append(float(values[i, j]))
        long_df = pd.DataFrame({pk_col: keys, "feature": features, "importance": importances})
        return _materialize_explain_feature(self.model, explain_name, root_concept, pk_col, long_df)

    def explain_context(self, domain: Any = None, sample_size: int = 200, max_context_rows: int = 30) -> Any:
        tabicl = self._tabicl
        explain_name, root_concept, target_col, _train_df, data_view, pk_col, feature_cols = (
            self._prepare_data_view()
        )
        if not feature_cols:
            raise ValueError("TabICLExplainer.explain_context(): the flatten view has no feature columns.")
        con = self.model.con
        q_data = quote_identifier(data_view)
        q_target = quote_identifier(target_col)
        q_key = quote_identifier(pk_col)
        domain_view = data_view + "_ctxdomain"
        count = _build_domain_view(
            self.model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size
        )
        if count == 0:
            raise ValueError("TabICLExplainer.explain_context(): no rows matched `domain` to explain.")
        context_view = data_view + "_ctxcontext"
        q_context = quote_identifier(context_view)
        con.execute(
            _NL12 + "CREATE OR REPLACE VIEW " + q_context + " AS"
            + _NL12 + "SELECT * FROM " + q_data + " WHERE " + q_target + " IS NOT NULL"
            + _NL12 + 'ORDER BY "__tabicl_rowid" LIMIT ' + str(int(max_context_rows)) + ";"
            + _NL12
        )
        universe = [row[0] for row in fetch_all(con, "SELECT " + q_key + " FROM " + q_context + ";")]
        if not universe:
            raise ValueError("TabICLExplainer.explain_context(): no labeled rows available to test as context.")
        if len(universe) == 1:
            raise ValueError(
                "TabICLExplainer.explain_context(): only 1 labeled row is available to test as context -- at "
                "least 2 are required (dropping the only one would leave nothing to train on). Label more rows, "
                "or raise max_context_rows if more labeled rows exist beyond the current cap."
            )
        # No context cap: a cap would let the extension sample, and the sample could differ between calls.
        run_args = (data_view, pk_col, target_col, feature_cols)
        baseline = self._tabicl._run_tabfm(*run_args, test_view_name=domain_view, train_view_name=context_view)
        query_ids: list = []
        context_ids: list = []
        weights: list = []
        for i, key in enumerate(universe):
            drop_view = context_view + "_drop_" + str(i)
            literal = str(key).replace("'", "''")
            con.execute(
                "CREATE OR REPLACE VIEW " + quote_identifier(drop_view) + " AS SELECT * FROM " + q_context
                + " WHERE CAST(" + q_key + " AS VARCHAR) != '" + literal + "';"
            )
            perturbed = self._tabicl._run_tabfm(*run_args, test_view_name=domain_view, train_view_name=drop_view)
            delta = _importance_delta(baseline, perturbed, pk_col, tabicl.task_type)
            for query_key, value in zip(delta[pk_col].tolist(), delta["importance"].tolist()):
                query_ids.append(str(query_key))
                context_ids.append(str(key))
                weights.append(float(value))
        long_df = pd.DataFrame({"query_id": query_ids, "context_id": context_ids, "weight": weights})
        return _materialize_explain_context(self.model, explain_name, root_concept, long_df)
