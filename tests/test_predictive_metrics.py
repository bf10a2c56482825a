"""Metric names, checks, label alignment, values and printed form of the predictive estimators."""
from __future__ import annotations

import math

import numpy as np
import pytest

from tolvin_duckdb.reasoners.predictive import predictive_metrics as pm

CLASSIFICATION = ["accuracy", "f1", "macro_f1", "precision", "recall", "roc_auc"]
REGRESSION = ["mae", "mse", "r2", "rmse"]


@pytest.mark.parametrize(
    "task_type, kind",
    [
        (None, "classification"),
        ("", "classification"),
        ("classification", "classification"),
        ("binary_classification", "classification"),
        ("multiclass_classification", "classification"),
        ("regression", "regression"),
        ("Regression", "classification"),
    ],
)
def test_task_kinds_and_their_metrics(task_type, kind):
    assert pm._task_kind(task_type) == kind
    assert pm.supported_metrics(task_type) == (CLASSIFICATION if kind == "classification" else REGRESSION)


def test_metric_table_and_directions():
    assert list(pm._METRICS) == ["accuracy", "roc_auc", "macro_f1", "f1", "precision", "recall", "rmse", "mse", "mae", "r2"]
    assert [n for n in pm._METRICS if not pm.higher_is_better(n)] == ["rmse", "mse", "mae"]
    for bad in ("RMSE", None):
        with pytest.raises(KeyError):
            pm.higher_is_better(bad)
    with pytest.raises(TypeError):
        pm._METRICS["x"] = ("regression", True)


@pytest.mark.parametrize(
    "metric, task_type, result",
    [
        ("  ROC_AUC ", "binary_classification", "roc_auc"),
        (None, "regression", None),
        (None, "anything", None),
        ("R2", "regression", "r2"),
    ],
)
def test_validate_accepts(metric, task_type, result):
    assert pm.validate_eval_metric(metric, task_type) == result


@pytest.mark.parametrize(
    "metric, task_type, message",
    [
        ("rmse", "classification",
         "eval_metric='rmse' is a regression metric, but task_type='classification' is a classification task. "
         "Supported here: accuracy, f1, macro_f1, precision, recall, roc_auc."),
        (" AUC", "regression",
         "eval_metric=' AUC' is not a supported metric. Supported for task_type='regression': mae, mse, r2, rmse."),
        ("Accuracy", "regression",
         "eval_metric='Accuracy' is a classification metric, but task_type='regression' is a regression task. "
         "Supported here: mae, mse, r2, rmse."),
    ],
)
def test_validate_refuses(metric, task_type, message):
    with pytest.raises(ValueError) as info:
        pm.validate_eval_metric(metric, task_type)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "y_true, y_pred, true_ints, pred_ints",
    [
        (["0", "1", "1.0"], [0, 1, 1], [0, 1, 1], [0, 1, 1]),
        ([2.5, 3.5, " 1 "], [True, 2, 4], [2, 4, 1], [1, 2, 4]),
        # Class names against indices: the names sort to positions 0 and 1.
        (["no", "yes", "yes"], [0, 1, 1], [0, 1, 1], [0, 1, 1]),
        ([1, 0, 5], ["b", "a", "c"], [1, 0, 5], [1, 0, 2]),
        # Text sorts by code point: "10" comes before "2".
        (["2", "10", "x"], [0, 1, 2], [1, 0, 2], [0, 1, 2]),
        (["a", "b"], ["b", "c"], [0, 1], [1, 2]),
        ([None, "a"], ["a", "a"], [0, 1], [1, 1]),
        ([], [], [], []),
    ],
)
def test_align_classification_labels(y_true, y_pred, true_ints, pred_ints):
    t, p = pm.align_classification_labels(y_true, y_pred)
    assert t.tolist() == true_ints and p.tolist() == pred_ints
    assert t.dtype.kind == "i" and p.dtype.kind == "i"


def test_align_refuses_unroundable_numbers():
    with pytest.raises((ValueError, OverflowError)):
        pm.align_classification_labels(["nan", "1"], [0, 1])


def test_aligned_perfect_model_is_perfect():
    t, p = pm.align_classification_labels(["0", "1", "1"], np.array([0, 1, 1]))
    assert pm.compute_metric("accuracy", t, y_pred=p) == 1.0


@pytest.mark.parametrize(
    "y_true, scores, auc",
    [
        ([0, 1, 0, 1], [0.4, 0.4, 0.4, 0.4], 0.5),
        ([1, 0, 1, 0], [0.9, 0.1, 0.8, 0.2], 1.0),
        ([1, 0, 1, 0], [0.1, 0.9, 0.2, 0.8], 0.0),
        ([0, 1], [0.3, 0.3], 0.5),
        ([0, 0, 1, 1], [0.1, 0.5, 0.5, 0.9], 0.875),
        (["a", "b", "b"], [0.9, 0.1, 0.8], 0.0),
        ([1, 1, 1], [0.1, 0.2, 0.3], None),
        ([0, 1, 2], [0.1, 0.2, 0.3], None),
    ],
)
def test_roc_auc(y_true, scores, auc):
    assert pm.compute_metric("roc_auc", y_true, y_score=scores) == auc
    assert pm.compute_metric("roc_auc", y_true, y_pred=[0] * len(y_true)) is None


def test_auc_tie_averaging_matches_pairwise_counting():
    rng = np.random.default_rng(3)
    y = rng.integers(0, 2, 200)
    s = rng.integers(0, 6, 200).astype(float)
    pos, neg = s[y == 1], s[y == 0]
    pairs = sum((p > n) + 0.5 * (p == n) for p in pos for n in neg) / (len(pos) * len(neg))
    assert pm._binary_roc_auc(y, s) == pytest.approx(pairs)


@pytest.mark.parametrize(
    "name, y_true, y_pred, value",
    [
        ("accuracy", [0, 1, 1, 0], [0, 1, 0, 0], 0.75),
        ("precision", [0, 1, 1], [0, 0, 0], 0.0),
        ("recall", [0, 0, 0], [1, 0, 0], 0.0),
        ("f1", [0, 0], [0, 0], 1.0),  # a single label is the positive one
        ("f1", [1, 0], [0, 1], 0.0),
        ("precision", [0, 1, 1, 0], [1, 1, 0, 0], 0.5),
        ("recall", [0, 1, 1, 1], [1, 1, 0, 1], 2 / 3),
        # Three classes: f1 is the one-vs-rest value of the largest label, macro_f1 averages all.
        ("f1", [0, 1, 2, 2], [0, 2, 2, 1], 0.5),
        ("macro_f1", [0, 1, 2, 2], [0, 2, 2, 1], (1.0 + 0.0 + 0.5) / 3),
        # A label seen only among predictions joins the average with f1 0.
        ("macro_f1", [0, 0], [0, 3], (2 / 3 + 0.0) / 2),
        ("mse", [1.0, 2.0, 4.0], [1.0, 2.0, 2.0], 4 / 3),
        ("rmse", [1.0, 2.0, 4.0], [1.0, 2.0, 2.0], math.sqrt(4 / 3)),
        ("mae", ["1.5", "2"], [1.0, 3.0], 0.75),
        ("r2", [1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1.0),
        ("r2", [1.0, 2.0, 3.0], [2.0, 2.0, 2.0], 0.0),
        ("mse", [1.0, 2.0], [1.0, 2.0], 0.0),
    ],
)
def test_metric_values(name, y_true, y_pred, value):
    result = pm.compute_metric(name, y_true, y_pred=y_pred)
    assert isinstance(result, float) and result == pytest.approx(value)


@pytest.mark.parametrize(
    "name, y_true, y_pred",
    [
        ("r2", [2.0, 2.0], [1.0, 3.0]),
        ("accuracy", [1, 0], None),
        ("rmse", [1.0], None),
        ("no_such_metric", [1, 0], [1, 0]),
    ]
    + [(name, [], []) for name in pm._METRICS],
)
def test_metrics_without_a_value(name, y_true, y_pred):
    assert pm.compute_metric(name, y_true, y_pred=y_pred, y_score=y_pred) is None


def test_regression_nan_and_bad_text():
    assert math.isnan(pm.compute_metric("mae", [1.0, float("nan")], y_pred=[1.0, 2.0]))
    with pytest.raises(ValueError):
        pm.compute_metric("mse", ["one"], y_pred=[1.0])


@pytest.mark.parametrize(
    "name, value, text",
    [
        ("roc_auc", None, "roc_auc: not computable on this validation split"),
        ("accuracy", 0.5, "accuracy: 0.500000"),
        ("f1", 1 / 3, "f1: 0.333333"),
    ],
)
def test_format_metric(name, value, text):
    assert pm.format_metric(name, value) == text
