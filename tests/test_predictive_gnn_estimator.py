"""The graph estimator object: construction, validation scoring and its forwarding methods."""
from __future__ import annotations

import sys
import types
from types import SimpleNamespace

import pandas as pd
import pytest

from tolvin_duckdb.reasoners.predictive import GNN, PropertyTransformer

PKG = "tolvin_duckdb.reasoners.predictive"
GRAPH = SimpleNamespace(model=SimpleNamespace(name="m"))


def inject(monkeypatch, module, **names):
    fake = types.ModuleType(f"{PKG}.{module}")
    for name, value in names.items():
        setattr(fake, name, value)
    monkeypatch.setitem(sys.modules, f"{PKG}.{module}", fake)
    return fake


def fake_validate(metric, task_type):
    if metric is None:
        return None
    name = metric.strip().lower()
    if name == "rmse" and "regression" not in task_type:
        raise ValueError(f"eval_metric={metric!r} is a regression metric")
    return name


@pytest.fixture
def metrics(monkeypatch):
    calls = []

    def compute(name, y_true, y_pred=None, y_score=None):
        calls.append((name, list(y_true), list(y_pred), y_score))
        return sum(t == p for t, p in zip(y_true, y_pred)) / len(y_true)

    inject(
        monkeypatch, "predictive_metrics",
        validate_eval_metric=fake_validate,
        align_classification_labels=lambda t, p: ([int(v) for v in t], list(p)),
        compute_metric=compute,
        format_metric=lambda name, value: f"{name}: {value:.6f}" if value is not None else f"{name}: not computable on this validation split",
    )
    return calls


def test_defaults_of_an_estimator_built_from_a_graph():
    a, b = GNN(graph=GRAPH), GNN(graph=GRAPH)
    assert a.model is GRAPH.model and a.graph is GRAPH
    assert (a.task_type, a.device, a.seed, a.logic_weight, a.allow_fallback) == ("binary_classification", "cpu", 42, 0.1, False)
    assert a.eval_metric is None and a.eval_score is None and a.hyperparams == {}
    assert isinstance(a.property_transformer, PropertyTransformer) and a.property_transformer is not b.property_transformer
    assert a.gnn_name.startswith("gnn_") and a.gnn_name[4:].isdigit() and a.gnn_name != b.gnn_name
    for name in ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict"):
        assert getattr(a, name) == {}
    for name in ("torch_model", "numpy_model", "numpy_state", "backend", "pretrained_model", "fallback_model", "pyg_data", "train_cname"):
        assert getattr(a, name) is None


def test_constructor_arguments_are_stored():
    transformer = PropertyTransformer()
    gnn = GNN(None, None, GRAPH, transformer, "T", "V", "regression", None, "cpu", 7, ["c"], 0.5, True, hidden_channels=64, lr=0.05)
    assert gnn.property_transformer is transformer
    assert (gnn.train_rel, gnn.val_rel, gnn.task_type, gnn.seed, gnn.logic_constraints, gnn.logic_weight, gnn.allow_fallback) == (
        "T", "V", "regression", 7, ["c"], 0.5, True)
    assert gnn.hyperparams == {"hidden_channels": 64, "lr": 0.05}


def test_eval_metric_is_checked_at_construction(metrics):
    assert GNN(graph=GRAPH, eval_metric="ACCURACY ").eval_metric == "accuracy"
    with pytest.raises(ValueError, match="regression metric"):
        GNN(graph=GRAPH, eval_metric="rmse")


@pytest.mark.parametrize(
    "method, call, module, function",
    [
        ("predictions", lambda g: g.predictions("D", True), "predictive_predict", "predictions"),
        ("export_onnx", lambda g: g.export_onnx("/p.onnx"), "predictive_onnx", "export_onnx"),
        ("explain", lambda g: g.explain(5, 3, "gnn", 0.2), "predictive_explain", "explain"),
        ("_predictions_fallback", lambda g: g._predictions_fallback([1], "P"), "predictive_predict", "predictions_fallback"),
    ],
)
def test_forwarding_methods(monkeypatch, method, call, module, function):
    gnn = GNN(graph=GRAPH)
    received = []
    inject(monkeypatch, module, **{function: lambda *args: received.append(args) or "result"})
    assert call(gnn) == "result"
    assert received[0][0] is gnn and len(received[0]) > 1


def scored(task_type="binary_classification", **attrs):
    gnn = GNN(graph=GRAPH, eval_metric="accuracy", task_type=task_type)
    for name, value in attrs.items():
        setattr(gnn, name, value)
    return gnn


def test_validation_scoring_without_a_metric_does_nothing(capsys):
    gnn = GNN(graph=GRAPH)
    gnn._evaluate_on_validation(pd.DataFrame(), None)
    assert capsys.readouterr().out == "" and gnn.eval_score is None


def test_validation_scoring_through_the_fallback_road(monkeypatch, metrics, capsys):
    seen = []

    def fallback(gnn, ids, src_cname):
        seen.append((ids, src_cname))
        return [0.9, 0.2, 0.0], [1, 0, 0], [0.0, 0.0, 0.0]

    inject(monkeypatch, "predictive_predict", predictions_fallback=fallback)
    gnn = scored(node_to_idx={"Person": {1: 0}, "City": {}})
    gnn._evaluate_on_validation(pd.DataFrame({"id": [1, 2, 99], "y": ["1", "0", "1"]}), None)
    assert seen == [([1, 2, 99], "Person")]  # the first indexed concept stands in for the training concept
    assert metrics == [("accuracy", [1, 0, 1], [1, 0, 0], [0.9, 0.2, 0.0])]
    assert gnn.eval_score == pytest.approx(2 / 3)
    assert capsys.readouterr().out == "Marlo validation accuracy: 0.666667\n"


def test_validation_scoring_regression_uses_values_on_the_array_road(monkeypatch, metrics, capsys):
    inject(monkeypatch, "predictive_numpy", evaluate_gnn_numpy=lambda *a: ([1.0, 1.0], [2.0, 3.0], [2.0, 3.0]))
    gnn = GNN(graph=GRAPH, eval_metric="mae", task_type="regression")
    gnn.numpy_model, gnn.numpy_state = "net", "state"
    gnn._evaluate_on_validation(pd.DataFrame({"id": [1, 2], "y": [2.0, 5.0]}), "P")
    assert metrics == [("mae", [2.0, 5.0], [2.0, 3.0], None)]
    assert capsys.readouterr().out.startswith("Marlo validation mae: ")


def test_validation_scoring_reports_instead_of_failing(monkeypatch, metrics, capsys):
    inject(monkeypatch, "predictive_predict", predictions_fallback=lambda g, ids, c: ([1.0] * len(ids), [1] * len(ids), [0.0] * len(ids)))
    gnn = scored(node_to_idx={"P": {}})
    gnn._evaluate_on_validation(pd.DataFrame({"id": [1], "y": [1]}), "P")
    assert gnn.eval_score == 1.0
    capsys.readouterr()

    # Empty split: told, score kept.
    gnn._evaluate_on_validation(pd.DataFrame({"id": [], "y": []}), "P")
    assert capsys.readouterr().out == "Marlo eval_metric: validation split is empty; accuracy not computed\n"
    # A frame without the two columns: the failure line, and the earlier score stays.
    gnn._evaluate_on_validation(pd.DataFrame(), "P")
    out = capsys.readouterr().out
    assert out.startswith("Marlo eval_metric: could not compute accuracy (IndexError: ") and out.endswith(")\n")
    assert gnn.eval_score == 1.0
    # A prediction road of the wrong shape is reported the same way.
    inject(monkeypatch, "predictive_predict", predictions_fallback=lambda g, ids, c: ([1.0], [1]))
    gnn._evaluate_on_validation(pd.DataFrame({"id": [1], "y": [1]}), "P")
    assert capsys.readouterr().out.startswith("Marlo eval_metric: could not compute accuracy (ValueError: ")
