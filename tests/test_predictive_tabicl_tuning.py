"""Scoring the in-context estimator against a validation relation, and choosing its context size.

The inference call is replaced by fixed answers per key; everything after it (the prediction table,
the read-back and the join with the validation rows) runs on a real model.
"""
from __future__ import annotations

import contextlib
import io
import math
from types import SimpleNamespace

import pandas as pd
import pytest

from tolvin_duckdb import Model
from tolvin_duckdb.types import Float, Integer, String
from tolvin_duckdb.reasoners.predictive import predictive_tabicl as pt
from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL, _binary_auroc

NO_DB = SimpleNamespace(_concepts={})


class Frame:
    """A relation that is already a frame: the estimator fetches it through `to_df`."""

    def __init__(self, **columns):
        self.frame = pd.DataFrame(columns)

    def to_df(self):
        return self.frame


def _shop(label_type, labels):
    """Customers 1..6 with a label column; `labels` maps a key to its stored label (None: unlabeled)."""
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    c = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{c} has {Float:age}")
    if label_type == "text":
        m.Property(f"{c} has {String:churned}")
    elif label_type == "float":
        m.Property(f"{c} has {Float:churned}")
    else:
        m.Property(f"{c} has {Integer:churned}")
    for cid in range(1, 7):
        m.con.execute("INSERT INTO customer VALUES (?, ?, ?)", [cid, 20.0 + cid, labels.get(cid)])
    return m, c


@pytest.fixture
def answers(monkeypatch):
    """Installs fixed inference answers: {context_rows: {key: yhat or (yhat, proba)}} or one mapping for all."""
    calls = []
    table: dict = {}

    def run(self, data_view, pk_col, target_col, feature_cols, context_rows=None, **_):
        calls.append(context_rows)
        chosen = table.get(context_rows, table.get("any"))
        keys = [r[0] for r in self.model.con.execute(f'SELECT DISTINCT "{pk_col}" FROM "{data_view}"').fetchall()]
        rows = []
        for key in keys:
            answer = chosen.get(key, chosen.get("default"))
            yhat, proba = answer if isinstance(answer, tuple) else (answer, None)
            row = {pk_col: key, "yhat": yhat, "yhat_score": 1.0}
            if self.task_type == "classification":
                row["proba"] = proba or {str(yhat): 1.0}
            rows.append(row)
        return pd.DataFrame(rows)

    monkeypatch.setattr(pt, "load_anofox_tabfm_extension", lambda model: True)
    monkeypatch.setattr(TabICL, "_run_tabfm", run)
    return SimpleNamespace(table=table, calls=calls)


def test_missing_validation_and_narrow_validation_are_refused():
    with pytest.raises(ValueError, match=r"^TabICL\.score\(\): no validation relation given and no self\.val_rel set\.$"):
        TabICL(NO_DB).score()
    with pytest.raises(ValueError, match=r"^TabICL\.score\(\): `validation` must select \(id, target\) columns\.$"):
        TabICL(NO_DB).score(Frame(id=[1]))
    # tune refuses before scoring anything: this model has no connection to score with.
    with pytest.raises(ValueError, match=r"^TabICL\.tune\(\): self\.val_rel must be set to score candidates against\.$"):
        TabICL(NO_DB).tune([5])


def test_two_integer_classes_join_on_key_text(answers):
    m, c = _shop("int", {1: 0, 2: 1, 3: 0, 4: 1})
    answers.table["any"] = {
        k: (y, {"0": 1 - p, "1": p}) for k, y, p in [(1, 0, 0.2), (2, 1, 0.9), (3, 1, 0.6), (4, 1, 0.7), (5, 0, 0.1), (6, 1, 0.8)]
    }
    est = TabICL(m, train=m.select(c.cid, c.churned), eval_metric="roc_auc")
    # Key 99 has no prediction; key 3 occurs twice and counts twice; ids are matched as text.
    metrics = est.score(Frame(id=["1", "2", "3", "3", "4", "99"], y=[0.0, 1.0, 0.0, 0.0, 1.0, 1.0]), context_rows=3)
    assert answers.calls == [3]
    assert list(metrics) == ["accuracy", "n", "auroc", "eval_metric", "eval_score"]
    assert metrics["n"] == 5 and metrics["accuracy"] == pytest.approx(3 / 5)
    # Positives (class "1") score 0.9 and 0.7; negatives 0.2, 0.6, 0.6: every pair is ordered right.
    assert metrics["auroc"] == pytest.approx(1.0)
    assert metrics["eval_metric"] == "roc_auc" and metrics["eval_score"] == pytest.approx(1.0)
    assert est.eval_score == metrics["eval_score"]


def test_text_labels_fall_back_to_comparing_texts(answers):
    m, c = _shop("text", {1: "no", 2: "yes", 3: "no"})
    answers.table["any"] = {1: ("no", {"no": 0.8, "yes": 0.2}), 2: ("yes", {"no": 0.1, "yes": 0.9}),
                            3: ("yes", {"no": 0.3, "yes": 0.7}), "default": "no"}
    est = TabICL(m, train=m.select(c.cid, c.churned), eval_metric="accuracy")
    metrics = est.score(Frame(id=[1, 2, 3], y=["no", "yes", "no"]))
    # The integer label column holds 0 for text classes; only the text comparison gives 2 of 3.
    assert metrics["accuracy"] == pytest.approx(2 / 3) and metrics["eval_score"] == pytest.approx(2 / 3)
    # "yes" is the positive class: its probabilities are 0.9 against 0.2 and 0.7.
    assert metrics["auroc"] == pytest.approx(1.0)


@pytest.mark.parametrize("eval_metric, expected", [("roc_auc", None), ("accuracy", 0.5), ("macro_f1", 0.5)])
def test_three_classes_have_no_auroc(answers, eval_metric, expected):
    m, c = _shop("text", {1: "a", 2: "b", 3: "c", 4: "a"})
    answers.table["any"] = {1: "a", 2: "b", 3: "a", 4: "c", "default": "a"}
    est = TabICL(m, train=m.select(c.cid, c.churned), eval_metric=eval_metric)
    metrics = est.score(Frame(id=[1, 2, 3, 4], y=["a", "b", "c", "a"]))
    assert "auroc" not in metrics and metrics["accuracy"] == 0.5
    assert metrics["eval_score"] == expected and est.eval_score == expected


@pytest.mark.parametrize("task, label_type, nan_keys", [
    ("classification", "int", ["accuracy"]),
    ("regression", "float", ["rmse", "mae", "r2"]),
])
def test_nothing_matched_gives_nan_not_an_error(answers, task, label_type, nan_keys):
    m, c = _shop(label_type, {1: 0, 2: 1})
    answers.table["any"] = {"default": 1}
    metrics = TabICL(m, train=m.select(c.cid, c.churned), task_type=task).score(Frame(id=[98, 99], y=[0, 1]))
    assert metrics["n"] == 0 and all(math.isnan(metrics[k]) for k in nan_keys) and "auroc" not in metrics


@pytest.mark.parametrize("task, label_type, expected", [
    # Labelled keys 1..4: truth 0, 1, 0, 1 against predictions 0, 1, 1, 1.
    ("classification", "int", {"accuracy": 3 / 4, "n": 4}),
    ("regression", "float", {"rmse": 0.5, "mae": 0.25, "r2": 0.0, "n": 4}),
])
def test_validation_rows_without_a_label_are_left_out(answers, task, label_type, expected):
    m, c = _shop(label_type, {1: 0, 2: 1, 3: 0, 4: 1})  # keys 5 and 6 have no label
    answers.table["any"] = {1: 0, 2: 1, 3: 1, 4: 1, "default": 1}
    est = TabICL(m, train=m.select(c.cid, c.churned), task_type=task, eval_metric="accuracy" if task == "classification" else "mae")
    metrics = est.score(m.select(c.cid, c.churned))
    assert {k: metrics[k] for k in expected} == pytest.approx(expected)
    assert metrics["eval_score"] == pytest.approx(expected["accuracy" if task == "classification" else "mae"])
    with pytest.raises(ValueError, match=r"^TabICL\.score\(\): the validation relation has no row with a known target"):
        est.score(Frame(id=[5, 6], y=[None, None]))


@pytest.mark.parametrize(
    "truth, predicted, rmse, mae, r2",
    [
        ([1.0, 2.0, 4.0], [1.0, 2.0, 4.0], 0.0, 0.0, 1.0),
        ([3.0, 3.0, 3.0], [2.0, 3.0, 5.0], math.sqrt(5 / 3), 1.0, math.nan),
        ([1.0, 2.0, 3.0], [2.0, 2.0, 2.0], math.sqrt(2 / 3), 2 / 3, 0.0),
    ],
)
def test_regression_metrics(answers, truth, predicted, rmse, mae, r2):
    m, c = _shop("float", {1: truth[0], 2: truth[1], 3: truth[2]})
    answers.table["any"] = {1: predicted[0], 2: predicted[1], 3: predicted[2], "default": 0.0}
    est = TabICL(m, train=m.select(c.cid, c.churned), task_type="regression", eval_metric="mae")
    metrics = est.score(Frame(id=[1, 2, 3], y=truth))
    assert list(metrics) == ["rmse", "mae", "r2", "n", "eval_metric", "eval_score"]
    assert metrics["rmse"] == pytest.approx(rmse) and metrics["mae"] == pytest.approx(mae)
    assert (math.isnan(metrics["r2"]) and math.isnan(r2)) or metrics["r2"] == pytest.approx(r2)
    assert metrics["n"] == 3 and metrics["eval_score"] == pytest.approx(mae)


@pytest.mark.parametrize(
    "truth, scores, expected",
    [
        ([True, False], [0.3, 0.3], 0.5),
        ([True, False, True, False], [0.5] * 4, 0.5),
        ([True, True], [0.1, 0.9], math.nan),
        ([False, False], [0.1, 0.9], math.nan),
        ([True, False, False], [0.9, 0.1, 0.5], 1.0),
        ([True, False, True], [0.2, 0.9, 0.5], 0.0),
        ([True, False, True, False], [0.8, 0.3, 0.3, 0.1], 0.875),
        ([True, False], [math.nan, 0.1], math.nan),
    ],
)
def test_binary_auroc(truth, scores, expected):
    value = _binary_auroc(truth, scores)
    assert isinstance(value, float)
    assert (math.isnan(value) and math.isnan(expected)) or value == pytest.approx(expected)


def _canned(monkeypatch, est, by_candidate):
    scored = []

    def score(validation=None, context_rows=None):
        scored.append(context_rows)
        return dict(by_candidate[context_rows])

    monkeypatch.setattr(est, "score", score)
    return scored


@pytest.mark.parametrize(
    "task, eval_metric, by_candidate, best",
    [
        ("regression", None, {10: {"rmse": 2.0}, 20: {"rmse": 1.0}, 30: {"rmse": 3.0}}, 20),
        ("classification", None, {10: {"accuracy": 0.9, "auroc": 0.6}, 20: {"accuracy": 0.1, "auroc": 0.8}, 30: {"auroc": 0.7}}, 20),
        # Several classes and no eval_metric: no auroc, so accuracy ranks.
        ("classification", None, {10: {"accuracy": 0.4}, 20: {"accuracy": 0.6}, 30: {"accuracy": 0.5}}, 20),
        ("regression", "rmse", {10: {"rmse": 0.0, "eval_score": 2.0}, 20: {"rmse": 9.0, "eval_score": 1.0}, 30: {"eval_score": 1.5}}, 20),
        ("classification", "accuracy", {10: {"auroc": 0.9, "eval_score": 0.5}, 20: {"eval_score": 0.7}, 30: {"eval_score": 0.6}}, 20),
        # An eval_score of None drops the candidate, even when it has accuracy.
        ("classification", "roc_auc", {10: {"accuracy": 1.0, "eval_score": None}, 20: {"eval_score": 0.4}, 30: {"eval_score": 0.3}}, 20),
        # Ties keep the earliest candidate.
        ("regression", None, {10: {"rmse": 1.0}, 20: {"rmse": 0.5}, 30: {"rmse": 0.5}}, 20),
        ("classification", None, {10: {"auroc": 0.7}, 20: {"auroc": 0.7}, 30: {"auroc": 0.7}}, 10),
        # A NaN that comes first is never displaced.
        ("regression", None, {10: {"rmse": math.nan}, 20: {"rmse": 0.5}, 30: {"rmse": 0.1}}, 10),
    ],
)
def test_tune_picks_by_the_task_and_metric(monkeypatch, task, eval_metric, by_candidate, best):
    est = TabICL(NO_DB, task_type=task, eval_metric=eval_metric, validation=Frame(id=[1], y=[1]))
    scored = _canned(monkeypatch, est, by_candidate)
    outcome = est.tune([10, 20, 30])
    assert scored == [10, 20, 30]
    assert outcome["best_context_rows"] == best
    assert list(outcome["results"]) == [10, 20, 30] and outcome["results"][30] == by_candidate[30]


def test_tune_candidate_lists(monkeypatch):
    est = TabICL(NO_DB, task_type="regression", validation=Frame(id=[1], y=[1]))
    scored = _canned(monkeypatch, est, {1000: {"rmse": 3.0}, 5000: {"rmse": 2.0}, 10000: {"rmse": 2.5}})
    assert est.tune([]) == est.tune() == {
        "best_context_rows": 5000,
        "results": {1000: {"rmse": 3.0}, 5000: {"rmse": 2.0}, 10000: {"rmse": 2.5}},
    }
    assert scored == [1000, 5000, 10000] * 2
    # A repeated candidate is scored again and keeps its first place.
    scored.clear()
    assert list(est.tune([5000, 1000, 5000])["results"]) == [5000, 1000] and scored == [5000, 1000, 5000]


def test_tune_without_any_usable_score(monkeypatch):
    est = TabICL(NO_DB, task_type="regression", eval_metric="r2", validation=Frame(id=[1], y=[1]))
    _canned(monkeypatch, est, {5: {"eval_score": None}, 6: {"eval_score": None}})
    with pytest.raises(RuntimeError, match=r"^TabICL\.tune\(\): no candidate produced a usable score\.$"):
        est.tune([5, 6])


def test_tune_end_to_end_leaves_the_last_candidate_written(answers):
    m, c = _shop("float", {1: 1.0, 2: 2.0, 3: 3.0})
    answers.table.update({2: {"default": 9.0, 1: 1.0, 2: 2.0, 3: 3.0}, 1: {"default": 7.0, 1: 0.0, 2: 0.0, 3: 0.0}})
    est = TabICL(m, train=m.select(c.cid, c.churned), validation=m.select(c.cid, c.churned), task_type="regression")
    outcome = est.tune([2, 1])
    assert answers.calls == [2, 1] and outcome["best_context_rows"] == 2
    # The selection also yields the three unlabeled customers: they are not scored and not counted.
    assert outcome["results"][2]["rmse"] == 0.0 and outcome["results"][2]["n"] == 3
    # The prediction table and root columns hold the last candidate's answers, not the best one's.
    rows = m.con.execute(f'SELECT id, predicted_value FROM "marlo_tabicl_pred_{est.tabicl_name}" ORDER BY id').fetchall()
    assert rows[-1] == ("6", 7.0)


@pytest.mark.parametrize("classes", [("1.0", "2.0"), ("0.5", "1.5")])
def test_float_class_labels_are_compared_as_the_classes_predicted(answers, classes):
    low, high = classes
    m, c = _shop("float", {1: float(low), 2: float(high), 3: float(low), 4: float(high)})
    # The extension returns a class as the text of the label value; row 3 is predicted wrong.
    answers.table["any"] = {1: low, 2: high, 3: high, 4: high, "default": low}
    est = TabICL(m, train=m.select(c.cid, c.churned))
    metrics = est.score(Frame(id=[1, 2, 3, 4], y=[float(low), float(high), float(low), float(high)]))
    assert metrics["accuracy"] == pytest.approx(3 / 4)
