"""Feature and context-row explanations and their companion concepts, against a stand-in estimator."""
from __future__ import annotations

import contextlib
import io
import itertools
import math
import random
import sys
import types

import numpy as np
import pandas as pd
import pytest

import tabicl_application_doubles as doubles
from tolvin_duckdb import Model
from tolvin_duckdb.types import Float, Integer, String
from tolvin_duckdb.reasoners.predictive import predictive_tabicl_explain as pe


@pytest.fixture
def model():
    with contextlib.redirect_stdout(io.StringIO()):
        return Model()


def linear_rule(train, test, features, target, task):
    """yhat = 2 * signal: only one feature matters, by a known amount."""
    return [(2.0 * float(r["signal"] or 0.0),) * 2 + (None,) for r in test.to_dict("records")]


def _customers(model, n=40, seed=3):
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    model.Property(f"{customer} has {Float:signal}")
    model.Property(f"{customer} has {Float:noise}")
    model.Property(f"{customer} has {String:churned}")
    rng = random.Random(seed)
    labels = []
    for cid in range(1, n + 1):
        signal = (cid % 2 * 2 - 1) * (1.0 + rng.random())
        noise = rng.uniform(-2, 2)
        model.con.execute(f"INSERT INTO customer VALUES ({cid}, {signal}, {noise}, NULL)")
        labels.append((cid, "yes" if signal > 0 else "no"))
    frame = pd.DataFrame(labels, columns=["cid", "churned"])
    return customer, frame


def _table_of(concept):
    return concept.table_name


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


# -- perturbation ----------------------------------------------------------------------------------


def test_perturbation_ranks_the_planted_signal_first(model, monkeypatch):
    est = doubles.install(monkeypatch)
    customer, labels = _customers(model)
    explainer = pe.TabICLExplainer(model, train=(customer, "churned", labels.iloc[:30]))
    feat = explainer.explain_features(sample_size=200, context_rows=25)
    name = "tabiclexplain_" + str(id(explainer)) + "_1"
    assert feat.name == "TabICLExplainFeature_" + name
    means = dict(_rows(model, f'SELECT feature, AVG(importance) FROM "{_table_of(feat)}" GROUP BY feature'))
    assert means["signal"] > 3 * means["noise"]
    assert _rows(model, f'SELECT COUNT(*), MIN(importance) >= 0 FROM "{_table_of(feat)}"') == [(80, True)]
    runs = est.instances[0].runs
    data_view = "marlo_tabicl_explaindata_" + name
    # One baseline plus one call per feature, all against the one shared train view and the caller's cap.
    assert [r["test"] for r in runs] == [data_view + "_domain", data_view + "_domain_pert_0", data_view + "_domain_pert_1"]
    assert {r["train"] for r in runs} == {data_view + "_train"} and {r["context_rows"] for r in runs} == {25}
    # Result rows come grouped by feature, in feature order.
    order = [r[0] for r in _rows(model, f'SELECT feature FROM "{_table_of(feat)}" ORDER BY rowid')]
    assert order == ["signal"] * 40 + ["noise"] * 40


def test_regression_importance_is_the_absolute_change(model, monkeypatch):
    doubles.install(monkeypatch, rule=linear_rule)
    customer, labels = _customers(model, n=6)
    labels["churned"] = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    explainer = pe.TabICLExplainer(model, train=(customer, "churned", labels.iloc[:4]), task_type="regression")
    feat = explainer.explain_features()
    signals = dict(_rows(model, "SELECT cid, signal FROM customer"))
    mean = sum(signals[c] for c in (1, 2, 3, 4)) / 4
    got = {(int(i), f): v for i, f, v in _rows(model, f'SELECT id, feature, importance FROM "{_table_of(feat)}"')}
    for cid, value in signals.items():
        assert got[(cid, "signal")] == pytest.approx(abs(2 * mean - 2 * value))
        assert got[(cid, "noise")] == 0.0


def test_fills_follow_the_column_type(model, monkeypatch):
    doubles.install(monkeypatch)
    thing = model.Concept("Thing", identify_by={"tid": Integer})
    model.con.execute(
        "ALTER TABLE thing ADD COLUMN n INTEGER; ALTER TABLE thing ADD COLUMN d DECIMAL(6,2);"
        " ALTER TABLE thing ADD COLUMN b BOOLEAN; ALTER TABLE thing ADD COLUMN s VARCHAR;"
        " ALTER TABLE thing ADD COLUMN z DOUBLE; ALTER TABLE thing ADD COLUMN label VARCHAR;"
    )
    model.con.execute(
        "INSERT INTO thing VALUES (1, 1, 1.50, true, 'q', NULL, NULL), (2, 2, 2.50, false, 'p', NULL, NULL),"
        " (3, 4, 3.00, false, 'q', NULL, NULL), (4, 9, 9.00, true, 'p', NULL, NULL)"
    )
    labels = pd.DataFrame({"tid": [1, 2, 3], "label": ["a", "b", "a"]})
    explainer = pe.TabICLExplainer(model, train=(thing, "label", labels))
    explainer.explain_features()
    data_view = "marlo_tabicl_explaindata_tabiclexplain_" + str(id(explainer)) + "_1"
    features = ["n", "d", "b", "s", "z"]
    fills = {}
    for i, f in enumerate(features):
        fills[f] = _rows(model, f'SELECT DISTINCT "{f}" FROM "{data_view}_domain_pert_{i}"')
    assert fills["n"] == [(pytest.approx(7 / 3),)]          # mean, not an integer
    assert float(fills["d"][0][0]) == pytest.approx(7 / 3, abs=0.01)  # DECIMAL(p,s) counts as numeric
    assert fills["b"] == [(False,)]                         # most frequent labelled value
    assert fills["s"] == [("q",)]
    assert fills["z"] == [(None,)]                          # no labelled value at all


@pytest.mark.parametrize(
    "base, pert, expected",
    [
        # (yhat, score, proba) of the baseline and of the perturbed prediction.
        (("yes", 0.8, None), ("yes", 0.8, {"yes": 0.8, "no": 0.2}), 0.0),
        (("yes", 0.8, None), ("yes", 0.9, {"yes": 0.9, "no": 0.1}), 0.0),
        (("yes", 0.8, None), ("no", 0.7, {"yes": 0.3, "no": 0.7}), 0.5),
        (("yes", 0.8, None), ("no", 1.0, {"no": 1.0}), 0.8),
        ((1, 0.6, None), (1, 0.5, {1: 0.5, 0: 0.5}), pytest.approx(0.1)),
        (("yes", 0.8, None), ("no", 0.7, None), 1.0),
        (("yes", 0.8, None), ("yes", 0.7, None), 0.0),
    ],
)
def test_classification_distance(base, pert, expected):
    baseline = pd.DataFrame({"yhat": [base[0]], "yhat_score": [base[1]], "proba": [base[2]], "k": [7]})
    perturbed = pd.DataFrame({"yhat": [pert[0]], "yhat_score": [pert[1]], "proba": [pert[2]], "k": ["7"]})
    out = pe._importance_delta(baseline, perturbed, "k", "classification")
    assert out.to_dict("records") == [{"k": "7", "importance": expected}]
    assert baseline["k"].tolist() == [7]


def test_regression_distance_joins_on_key_text_and_skips_missing_rows():
    baseline = pd.DataFrame({"yhat": [1.0, 5.0, 2.0], "yhat_score": [0, 0, 0], "k": [1, 2, 3]})
    perturbed = pd.DataFrame({"yhat": [4.0, 2.5], "yhat_score": [0, 0], "k": ["3", "1"]})
    out = pe._importance_delta(baseline, perturbed, "k", "regression")
    assert sorted(out.itertuples(index=False)) == [("1", 1.5), ("3", 2.0)]


def test_domain_selection_and_call_naming(model, monkeypatch):
    est = doubles.install(monkeypatch)
    customer, labels = _customers(model, n=8)

    class Picked:
        def __init__(self, frame):
            self.frame = frame

        def to_df(self):
            return self.frame

    explainer = pe.TabICLExplainer(model, train=(customer, "churned", labels))
    first = explainer.explain_features(domain=Picked(pd.DataFrame({"cid": [2, 5, 5, 99], "other": [0, 0, 0, 0]})))
    ids = sorted({int(r[0]) for r in _rows(model, f'SELECT id FROM "{_table_of(first)}"')})
    assert ids == [2, 5]
    # Only the first column is read: a frame that leads with another column matches nothing.
    with pytest.raises(ValueError, match="no rows matched `domain` to explain"):
        explainer.explain_features(domain=Picked(pd.DataFrame({"other": [0], "cid": [2]})))
    with pytest.raises(ValueError, match=r"^TabICLExplainer.explain_features\(\): no rows matched"):
        explainer.explain_features(sample_size=0)
    second = explainer.explain_features(sample_size=3)
    assert first.name.endswith("_1") and second.name.endswith("_4")
    assert len(_rows(model, f'SELECT * FROM "{_table_of(first)}"')) == 4
    assert len(_rows(model, f'SELECT * FROM "{_table_of(second)}"')) == 6
    runs_before = len(est.instances[0].runs)
    with pytest.raises(ValueError) as err:
        explainer.explain_features(method="SHAP")
    assert str(err.value) == "TabICLExplainer.explain_features(): method must be 'perturbation' or 'shap', got 'SHAP'"
    assert len(est.instances[0].runs) == runs_before and explainer._explain_call_count == 4


def test_constructor_checks_handle_missing_and_passes_settings(model, monkeypatch):
    est = doubles.install(monkeypatch)
    with pytest.raises(ValueError) as err:
        pe.TabICLExplainer(model, handle_missing="median")
    assert str(err.value) == (
        "TabICLExplainer: handle_missing must be one of ['error', 'indicator', 'mean'], got 'median'."
    )
    assert est.instances == []
    explainer = pe.TabICLExplainer(model, train="t", validation="v", task_type="regression", seed=5)
    made = est.instances[0]
    assert (made.train_rel, made.val_rel, made.task_type, made.seed) == ("t", "v", "regression", 5)
    assert explainer._explain_call_count == 0


# -- companion concepts ------------------------------------------------------------------------------


def test_feature_companion_relates_back_to_the_root_rows(model, monkeypatch):
    doubles.install(monkeypatch)
    customer, labels = _customers(model, n=6)
    feat = pe.TabICLExplainer(model, train=(customer, "churned", labels)).explain_features()
    assert [r[0] for r in _rows(model, f'DESCRIBE "{_table_of(feat)}"')] == ["id", "feature", "importance", "cid"]
    assert set(feat.properties) >= {"feature", "importance", "row"}
    assert feat.properties["row"].is_concept_to_concept
    frame = model.where(feat.row == customer, feat.feature == "signal").select(customer.cid, feat.importance).to_df()
    assert sorted(frame.iloc[:, 0].tolist()) == [1, 2, 3, 4, 5, 6]


def test_root_key_named_id_reuses_the_text_column(model):
    thing = model.Concept("Gadget", identify_by={"id": String})
    model.con.execute("INSERT INTO gadget VALUES ('g1'), ('g2')")
    long_df = pd.DataFrame({"id": ["g1", "g2"], "feature": ["f", "f"], "importance": [0.5, 1]})
    feat = pe._materialize_explain_feature(model, "x_1", thing, "id", long_df)
    assert [r[0] for r in _rows(model, f'DESCRIBE "{_table_of(feat)}"')] == ["id", "feature", "importance"]
    frame = model.where(feat.row == thing).select(thing.id, feat.importance).to_df()
    assert sorted(map(tuple, frame.values.tolist())) == [("g1", 0.5), ("g2", 1.0)]


def test_context_relations_stay_distinct_and_a_rerun_replaces(model):
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    model.con.execute("INSERT INTO customer VALUES (1), (2), (3)")
    long_df = pd.DataFrame({"query_id": [1, 1], "context_id": [2, 3], "weight": [0.25, 0]})
    ctx = pe._materialize_explain_context(model, "y_1", customer, long_df)
    assert [r[0] for r in _rows(model, f'DESCRIBE "{_table_of(ctx)}"')] == [
        "query_id", "context_id", "weight", "query_row_fk", "context_row_fk"]
    assert _rows(model, f'SELECT query_row_fk, context_row_fk FROM "{_table_of(ctx)}" ORDER BY context_row_fk') == [
        (1, 2), (1, 3)]
    assert ctx.properties["query_row"] is not ctx.properties["context_row"]
    query_side = customer.ref()
    context_side = customer.ref()
    frame = model.where(ctx.query_row == query_side, ctx.context_row == context_side).select(
        query_side.cid, context_side.cid, ctx.weight).to_df()
    assert sorted(map(tuple, frame.values.tolist())) == [(1, 2, 0.25), (1, 3, 0.0)]
    pe._materialize_explain_context(model, "y_1", customer, long_df.iloc[:1])
    assert _rows(model, f'SELECT COUNT(*) FROM "{_table_of(ctx)}"') == [(1,)]


def test_keys_that_do_not_cast_leave_the_relation_empty(model):
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    feat = pe._materialize_explain_feature(
        model, "z_1", customer, "cid", pd.DataFrame({"cid": ["not-a-number"], "feature": ["f"], "importance": [1.0]})
    )
    assert _rows(model, f'SELECT id, cid FROM "{_table_of(feat)}"') == [("not-a-number", None)]


# -- context-row attribution -----------------------------------------------------------------------


def test_context_attribution_leaves_each_universe_row_out_once(model, monkeypatch):
    est = doubles.install(monkeypatch)
    customer, labels = _customers(model, n=10)
    explainer = pe.TabICLExplainer(model, train=(customer, "churned", labels.iloc[:6]))
    ctx = explainer.explain_context(max_context_rows=4)
    data_view = "marlo_tabicl_explaindata_tabiclexplain_" + str(id(explainer)) + "_1"
    runs = est.instances[0].runs
    assert len(runs) == 1 + 4
    assert [r["train"] for r in runs] == [data_view + "_ctxcontext"] + [
        data_view + f"_ctxcontext_drop_{i}" for i in range(4)]
    assert {r["test"] for r in runs} == {data_view + "_ctxdomain"} and {r["context_rows"] for r in runs} == {None}
    universe = [str(r[0]) for r in _rows(model, f'SELECT cid FROM "{data_view}_ctxcontext"')]
    table = _table_of(ctx)
    assert [r[0] for r in _rows(model, f'SELECT DISTINCT context_id FROM "{table}" ORDER BY rowid')] == universe
    assert _rows(model, f'SELECT COUNT(*), MIN(weight) >= 0 FROM "{table}"') == [(40, True)]
    # A labelled row in the domain is both an explained row and a tested training row.
    both = _rows(model, f'SELECT COUNT(*) FROM "{table}" WHERE query_id = context_id')[0][0]
    assert both == 4
    assert _rows(model, f'SELECT MAX(weight) FROM "{table}" WHERE query_id = context_id')[0][0] > 0


@pytest.mark.parametrize("cap, message", [
    (0, "TabICLExplainer.explain_context(): no labeled rows available to test as context."),
    (1, "TabICLExplainer.explain_context(): only 1 labeled row is available to test as context -- at least 2 "
        "are required (dropping the only one would leave nothing to train on). Label more rows, or raise "
        "max_context_rows if more labeled rows exist beyond the current cap."),
])
def test_context_universe_too_small(model, monkeypatch, cap, message):
    doubles.install(monkeypatch)
    customer, labels = _customers(model, n=5)
    with pytest.raises(ValueError) as err:
        pe.TabICLExplainer(model, train=(customer, "churned", labels)).explain_context(max_context_rows=cap)
    assert str(err.value) == message


def test_context_key_with_a_quote_is_left_out(model, monkeypatch):
    est = doubles.install(monkeypatch)
    pet = model.Concept("Pet", identify_by={"name": String})
    model.Property(f"{pet} has {Float:weight}")
    model.Property(f"{pet} has {String:kind}")
    model.con.execute("INSERT INTO pet VALUES ('o''hara', 1.0, NULL), ('rex', 9.0, NULL), ('tom', 1.2, NULL)")
    labels = pd.DataFrame({"name": ["o'hara", "rex", "tom"], "kind": ["cat", "dog", "cat"]})
    ctx = pe.TabICLExplainer(model, train=(pet, "kind", labels)).explain_context(max_context_rows=10)
    drop_views = [r["train"] for r in est.instances[0].runs[1:]]
    left = [sorted(r[0] for r in _rows(model, f'SELECT name FROM "{v}"')) for v in drop_views]
    assert sorted(map(tuple, left)) == [("o'hara", "rex"), ("o'hara", "tom"), ("rex", "tom")]
    assert _rows(model, f'SELECT COUNT(*) FROM "{_table_of(ctx)}"') == [(9,)]


# -- Shapley values ------------------------------------------------------------------------------------


def _exact_shapley_package(monkeypatch, classes=None):
    """A `tabicl` of exact Shapley values by coalitions, absent features set to their training means."""

    def f(x):
        return 3.0 * x[0] + x[1] * x[2]

    class Fitted:
        def __init__(self, random_state=None):
            self.random_state = random_state

        def fit(self, x, y):
            self.means = np.asarray(x, dtype=float).mean(axis=0)
            self.classes_ = classes if classes is not None else []
            return self

    def get_shap_values(fitted, x, attribute_names=None):
        d = x.shape[1]
        out = np.zeros_like(x, dtype=float)
        for i, row in enumerate(x):
            for j in range(d):
                others = [k for k in range(d) if k != j]
                for size in range(d):
                    for subset in itertools.combinations(others, size):
                        weight = math.factorial(size) * math.factorial(d - size - 1) / math.factorial(d)
                        with_j = fitted.means.copy()
                        with_j[list(subset) + [j]] = row[list(subset) + [j]]
                        without = fitted.means.copy()
                        without[list(subset)] = row[list(subset)]
                        out[i, j] += weight * (f(with_j) - f(without))
        if classes is not None:
            # One slice per class; only the class whose text sorts last carries the values.
            stacked = np.zeros(out.shape + (len(classes),))
            last = [str(c) for c in classes].index(max(str(c) for c in classes))
            stacked[:, :, last] = out
            out = stacked
        return types.SimpleNamespace(values=out, base=f(fitted.means), model=f)

    package = types.ModuleType("tabicl")
    package.TabICLClassifier = Fitted
    package.TabICLRegressor = Fitted
    shap = types.ModuleType("tabicl.shap")
    shap.get_shap_values = get_shap_values
    package.shap = shap
    monkeypatch.setitem(sys.modules, "tabicl", package)
    monkeypatch.setitem(sys.modules, "tabicl.shap", shap)
    return f


def _measured(model, n=8):
    item = model.Concept("Item", identify_by={"iid": Integer})
    model.Property(f"{item} has {Float:a}")
    model.Property(f"{item} has {Float:b}")
    model.Property(f"{item} has {Float:c}")
    model.Property(f"{item} has {Float:y}")
    for iid in range(1, n + 1):
        model.con.execute(f"INSERT INTO item VALUES ({iid}, {iid * 0.5}, {(-1) ** iid * iid}, {iid % 3}, NULL)")
    labels = pd.DataFrame({"iid": list(range(1, n + 1)), "y": [float(i) for i in range(1, n + 1)]})
    return item, labels


@pytest.mark.parametrize("classes", [None, [9, 10], ["no", "yes"]])
def test_shapley_values_sum_to_prediction_minus_baseline(model, monkeypatch, classes):
    doubles.install(monkeypatch)
    f = _exact_shapley_package(monkeypatch, classes)
    item, labels = _measured(model)
    task = "regression" if classes is None else "classification"
    feat = pe.TabICLExplainer(model, train=(item, "y", labels), task_type=task).explain_features(
        method="shap", context_rows=3)
    rows = _rows(model, f'SELECT id, feature, importance FROM "{_table_of(feat)}" ORDER BY rowid')
    data = {r[0]: (r[1], r[2], r[3]) for r in _rows(model, "SELECT iid, a, b, c FROM item")}
    means = np.mean([data[i] for i in range(1, 9)], axis=0)
    # Grouped by explained row, features in list order.
    assert [r[1] for r in rows[:3]] == ["a", "b", "c"]
    totals: dict = {}
    for key, _feature, value in rows:
        totals[key] = totals.get(key, 0.0) + value
    assert len(totals) == 8
    for key, total in totals.items():
        assert total == pytest.approx(f(np.array(data[int(key)])) - f(means))


def test_shapley_needs_the_package_and_numeric_features(model, monkeypatch):
    doubles.install(monkeypatch)
    monkeypatch.setitem(sys.modules, "tabicl", None)
    explainer = pe.TabICLExplainer(model, train=None)
    with pytest.raises(RuntimeError, match=r'tabicl\[shap\]') as err:
        explainer.explain_features(method="shap")
    assert isinstance(err.value.__cause__, ImportError) and explainer._explain_call_count == 0
    _exact_shapley_package(monkeypatch)
    customer, labels = _customers(model, n=4)
    model.con.execute("ALTER TABLE customer ADD COLUMN nick VARCHAR")
    with pytest.raises(ValueError, match=r"^TabICLExplainer\(method='shap'\): non-numeric feature column\(s\) "
                                         r"\[\('nick', 'VARCHAR'\)\]"):
        pe.TabICLExplainer(model, train=(customer, "churned", labels)).explain_features(method="shap")


@pytest.mark.parametrize("mode, expect_features", [
    ("mean", ["a", "b", "c"]),
    ("indicator", ["a", "b", "c", "a_was_null", "c_was_null"]),
])
def test_shapley_missing_value_modes(model, monkeypatch, mode, expect_features):
    doubles.install(monkeypatch)
    _exact_shapley_package(monkeypatch)
    item, labels = _measured(model)
    model.con.execute("UPDATE item SET a = NULL WHERE iid = 2; UPDATE item SET c = NULL WHERE iid IN (3, 4)")
    explainer = pe.TabICLExplainer(model, train=(item, "y", labels), task_type="regression", handle_missing=mode)

    class Picked:
        def to_df(self):
            return pd.DataFrame({"iid": [2, 5]})

    concept = explainer.explain_features(domain=Picked(), method="shap")
    got = [r[0] for r in _rows(model, f'SELECT feature FROM "{_table_of(concept)}" ORDER BY rowid')]
    assert got == expect_features * 2
    # Row 2's missing `a` took the labelled mean, which is also the matrix mean: its linear share is nil.
    filled = _rows(model, f'SELECT importance FROM "{_table_of(concept)}" WHERE id = \'2\' AND feature = \'a\'')
    assert filled[0][0] == pytest.approx(0.0, abs=1e-9)


def test_shapley_error_mode_refuses_a_null_on_a_labelled_row(model, monkeypatch):
    doubles.install(monkeypatch)
    _exact_shapley_package(monkeypatch)
    item, labels = _measured(model)
    model.con.execute("UPDATE item SET b = NULL WHERE iid = 1")
    with pytest.raises(ValueError, match=r"^TabICLExplainer: feature column\(s\) \['b'\]"):
        pe.TabICLExplainer(model, train=(item, "y", labels), task_type="regression").explain_features(method="shap")


@pytest.mark.skipif(not doubles.real_estimator_available(), reason="the real in-context estimator is not built yet")
def test_end_to_end_with_the_real_estimator(model, monkeypatch):
    if not doubles.real_estimator_available(with_numeric_helpers=True):
        helpers = types.ModuleType(doubles.HELPERS_MODULE)
        helpers._SUPPORTED_HANDLE_MISSING = frozenset({"error", "mean", "indicator"})
        monkeypatch.setitem(sys.modules, doubles.HELPERS_MODULE, helpers)
    customer, _labels = _customers(model, n=30)
    model.con.execute("UPDATE customer SET churned = CASE WHEN signal > 0 THEN 'yes' ELSE 'no' END WHERE cid <= 20")
    explainer = pe.TabICLExplainer(model, train=model.select(customer.cid, customer.churned))
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            feat = explainer.explain_features()
    except RuntimeError as exc:
        pytest.skip("outside extension unavailable: " + str(exc)[:80])
    means = dict(_rows(model, f'SELECT feature, AVG(importance) FROM "{_table_of(feat)}" GROUP BY feature'))
    assert set(means) == {"signal", "noise"} and means["signal"] >= means["noise"]
    frame = model.where(feat.row == customer, feat.feature == "signal").select(customer.cid, feat.importance).to_df()
    assert len(frame) == 30
    ctx = explainer.explain_context(max_context_rows=5)
    assert _rows(model, f'SELECT COUNT(*), COUNT(DISTINCT context_id), MIN(weight) >= 0 FROM "{_table_of(ctx)}"') == [
        (150, 5, True)]
