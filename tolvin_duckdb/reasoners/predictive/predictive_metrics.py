"""Evaluation metrics shared by the predictive estimators: names, checks, values and their printed form.

Everything is computed from numpy arrays with plain formulas. A metric that has no value on the
data it is given (AUC on a one-class split, r2 on constant truth) is None, never a made-up number.
"""
from __future__ import annotations

import math
from types import MappingProxyType
from typing import Any, Optional, Sequence

import numpy as np

_CLASSIFICATION = "classification"
_REGRESSION = "regression"

# name -> (task kind, higher is better)
_METRICS = MappingProxyType(
    {
        "accuracy": (_CLASSIFICATION, True),
        "roc_auc": (_CLASSIFICATION, True),
        "macro_f1": (_CLASSIFICATION, True),
        "f1": (_CLASSIFICATION, True),
        "precision": (_CLASSIFICATION, True),
        "recall": (_CLASSIFICATION, True),
        "rmse": (_REGRESSION, False),
        "mse": (_REGRESSION, False),
        "mae": (_REGRESSION, False),
        "r2": (_REGRESSION, True),
    }
)

_LABEL_METRICS = ("accuracy", "macro_f1", "f1", "precision", "recall")
_ERROR_METRICS = ("rmse", "mse", "mae", "r2")


def _task_kind(task_type: Any) -> str:
    """Collapse every estimator's task-type spelling into one of the two task kinds."""
    if not task_type:
        return _CLASSIFICATION
    return _REGRESSION if _REGRESSION in str(task_type) else _CLASSIFICATION


def supported_metrics(task_type: Any) -> list[str]:
    kind = _task_kind(task_type)
    return sorted(name for name, (applies_to, _) in _METRICS.items() if applies_to == kind)


def validate_eval_metric(eval_metric: Any, task_type: Any) -> Optional[str]:
    """The normalised metric name, or None when no metric was asked for; a bad name raises ValueError."""
    if eval_metric is None:
        return None
    name = str(eval_metric).strip().lower()
    supported = ", ".join(supported_metrics(task_type))
    if name not in _METRICS:
        raise ValueError(
            f"eval_metric={eval_metric!r} is not a supported metric. "
            f"Supported for task_type={task_type!r}: {supported}."
        )
    kind = _task_kind(task_type)
    applies_to = _METRICS[name][0]
    if applies_to != kind:
        raise ValueError(
            f"eval_metric={eval_metric!r} is a {applies_to} metric, but task_type={task_type!r} "
            f"is a {kind} task. Supported here: {supported}."
        )
    return name


def higher_is_better(name: str) -> bool:
    return _METRICS[name][1]


def _numeric(values: Sequence[Any]) -> bool:
    for value in values:
        try:
            float(value)
        except (TypeError, ValueError):
            return False
    return True


def _to_class(value: Any) -> int:
    # round() ties to even, so 2.5 -> 2 and 3.5 -> 4, the same on every platform.
    return int(round(float(value)))


def _as_ints(values: list) -> np.ndarray:
    return np.array(values, dtype=np.int64)


def _index_of(classes: list[str]) -> dict[str, int]:
    return {label: position for position, label in enumerate(classes)}


def align_classification_labels(y_true: Sequence[Any], y_pred: Sequence[Any]) -> tuple[np.ndarray, np.ndarray]:
    """Truth and predictions as integers of one shared label domain.

    Truth read back from DuckDB often arrives as text while a model predicts integers; compared as
    they come, a perfect model would score zero.
    """
    y_true = list(y_true)
    y_pred = list(y_pred)
    true_numeric = _numeric(y_true)
    pred_numeric = _numeric(y_pred)
    if true_numeric and pred_numeric:
        return _as_ints([_to_class(v) for v in y_true]), _as_ints([_to_class(v) for v in y_pred])
    if true_numeric or pred_numeric:
        # The numeric side holds class indices into the other side's sorted class names.
        categorical, numeric = (y_pred, y_true) if true_numeric else (y_true, y_pred)
        index = _index_of(sorted({str(v) for v in categorical}))
        cat_encoded = _as_ints([index[str(v)] for v in categorical])
        num_encoded = _as_ints([_to_class(v) for v in numeric])
        return (num_encoded, cat_encoded) if true_numeric else (cat_encoded, num_encoded)
    index = _index_of(sorted({str(v) for v in y_true} | {str(v) for v in y_pred}))
    return _as_ints([index[str(v)] for v in y_true]), _as_ints([index[str(v)] for v in y_pred])


def _binary_roc_auc(y_true: Any, scores: Any) -> Optional[float]:
    """Rank-based AUC (Mann-Whitney U) with tied scores sharing their mean rank."""
    y_true = np.asarray(y_true)
    scores = np.asarray(scores, dtype=float)
    classes = np.unique(y_true)
    if len(classes) != 2:
        return None
    negative_label, positive_label = classes[0], classes[1]
    is_positive = y_true == positive_label
    n_pos = int(np.sum(is_positive))
    n_neg = int(np.sum(y_true == negative_label))
    if n_pos == 0 or n_neg == 0:
        return None
    order = np.argsort(scores, kind="mergesort")
    sorted_scores = scores[order]
    ranks = np.empty(len(scores), dtype=float)
    ranks[order] = np.arange(1, len(scores) + 1, dtype=float)
    i = 0
    while i < len(sorted_scores):
        j = i
        while j + 1 < len(sorted_scores) and sorted_scores[j + 1] == sorted_scores[i]:
            j += 1
        if j > i:
            ranks[order[i : j + 1]] = (i + 1 + j + 1) / 2.0
        i = j + 1
    rank_sum_pos = float(np.sum(ranks[is_positive]))
    return float((rank_sum_pos - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def _prf(y_true: np.ndarray, y_pred: np.ndarray, positive: Any) -> tuple[float, float, float]:
    predicted = y_pred == positive
    actual = y_true == positive
    tp = float(np.sum(predicted & actual))
    fp = float(np.sum(predicted & ~actual))
    fn = float(np.sum(~predicted & actual))
    precision = tp / (tp + fp) if tp + fp > 0 else 0.0
    recall = tp / (tp + fn) if tp + fn > 0 else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall > 0 else 0.0
    return precision, recall, f1


def _label_metric(name: str, y_true: np.ndarray, y_pred: np.ndarray) -> float:
    if name == "accuracy":
        return float(np.mean(y_true == y_pred))
    classes = np.unique(np.concatenate([y_true, y_pred]))
    if name == "macro_f1":
        return float(np.mean([_prf(y_true, y_pred, label)[2] for label in classes]))
    precision, recall, f1 = _prf(y_true, y_pred, classes[-1])
    return float({"precision": precision, "recall": recall, "f1": f1}[name])


def _error_metric(name: str, y_true: np.ndarray, y_pred: Any) -> Optional[float]:
    y_true_f = y_true.astype(float)
    err = y_true_f - np.asarray(y_pred, dtype=float)
    if name == "mse":
        return float(np.mean(err**2))
    if name == "rmse":
        return float(math.sqrt(np.mean(err**2)))
    if name == "mae":
        return float(np.mean(np.abs(err)))
    denom = float(np.sum((y_true_f - np.mean(y_true_f)) ** 2))
    if denom == 0.0:
        return None
    return float(1.0 - float(np.sum(err**2)) / denom)


def compute_metric(
    name: str, y_true: Sequence[Any], y_pred: Optional[Sequence[Any]] = None, y_score: Optional[Sequence[Any]] = None
) -> Optional[float]:
    """The metric's value, or None when it has none on these rows."""
    y_true = np.asarray(y_true)
    if y_true.size == 0:
        return None
    if name == "roc_auc":
        if y_score is None or len(np.unique(y_true)) > 2:
            return None
        return _binary_roc_auc(y_true, y_score)
    if name in _LABEL_METRICS:
        if y_pred is None:
            return None
        return _label_metric(name, y_true, np.asarray(y_pred))
    if name in _ERROR_METRICS:
        if y_pred is None:
            return None
        return _error_metric(name, y_true, y_pred)
    return None


def format_metric(name: str, value: Optional[float]) -> str:
    if value is None:
        return f"{name}: not computable on this validation split"
    return f"{name}: {value:.6f}"
