"""The graph neural network estimator: construction, validation scoring and its entry points.

Training back ends, prediction write-back, ONNX export and explanations live in sibling
modules that are loaded only when a method needs them; a build without one of them
refuses that method with a message saying so, and everything else keeps working.
"""
from __future__ import annotations

import importlib
from typing import Any, Callable, Optional

import numpy as np  # noqa: F401  (the estimator's data are NumPy arrays and pandas frames)
import pandas as pd  # noqa: F401

from tolvin_duckdb.property import Property  # noqa: F401
from tolvin_duckdb.relationship import Relationship  # noqa: F401
from tolvin_duckdb.reasoners.predictive.predictive_data import (  # noqa: F401
    get_df,
    get_gnn_pk_column,
    prepare_gnn_data,
    resolve_concept_name,
)
from tolvin_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

_PACKAGE = "tolvin_duckdb.reasoners.predictive"


def _optional_module(module: str) -> Optional[Any]:
    """The sibling module, or None when this build does not ship it (its own import errors still raise)."""
    qualified = f"{_PACKAGE}.{module}"
    try:
        return importlib.import_module(qualified)
    except ModuleNotFoundError as error:
        if error.name == qualified:
            return None
        raise


def _service(module: str, name: str, what: str) -> Callable:
    loaded = _optional_module(module)
    if loaded is None or not hasattr(loaded, name):
        raise NotImplementedError(f"{what} is not available in this build (no {module}.{name})")
    return getattr(loaded, name)


def _torch_services() -> tuple[bool, Optional[Callable]]:
    loaded = _optional_module("predictive_nn")
    if loaded is None:
        return False, None
    return bool(getattr(loaded, "HAS_TORCH_PYG", False)), getattr(loaded, "resolve_torch_device", None)


def _validate_eval_metric(eval_metric: Any, task_type: Any) -> Optional[str]:
    if eval_metric is None:
        return None
    validate = _service("predictive_metrics", "validate_eval_metric", "GNN eval_metric")
    return validate(eval_metric, task_type)


class GNN:
    """A graph neural network trained on a model's graph, its node properties and a training relation."""

    def __init__(
        self,
        exp_database: Any = None,
        exp_schema: Any = None,
        graph: Any = None,
        property_transformer: Optional[PropertyTransformer] = None,
        train: Any = None,
        validation: Any = None,
        task_type: str = "binary_classification",
        eval_metric: Optional[str] = None,
        device: Any = "cpu",
        seed: int = 42,
        logic_constraints: Any = None,
        logic_weight: float = 0.1,
        allow_fallback: bool = False,
        **hyperparams: Any,
    ) -> None:
        self.allow_fallback = allow_fallback
        self.model = graph.model
        self.graph = graph
        self.property_transformer = property_transformer if property_transformer else PropertyTransformer()
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        # A misspelt or wrong-kind metric fails here, before any data is read.
        self.eval_metric = _validate_eval_metric(eval_metric, task_type)
        self.eval_score = None
        self.device = device
        has_torch, resolve_torch_device = _torch_services()
        if has_torch and resolve_torch_device is not None:
            resolve_torch_device(device)
        self.seed = seed
        self.logic_constraints = logic_constraints
        self.logic_weight = logic_weight
        self.hyperparams = hyperparams
        # id() is unique among live objects, which is all the generated table and file names need.
        self.gnn_name = f"gnn_{id(self)}"
        self.node_to_idx: dict = {}
        self.idx_to_node: dict = {}
        self.id_to_concept: dict = {}
        self.features_dict: dict = {}
        self.edge_index_dict: dict = {}
        self.torch_model = None
        self.numpy_model = None
        self.numpy_state = None
        self.backend = None
        self.pretrained_model = None
        self.fallback_model = None
        self.pyg_data = None
        self.train_cname = None

    def fit(self) -> None:
        raise NotImplementedError("GNN.fit is not available in this build (training driver missing)")

    def _evaluate_on_validation(self, val_df: Any, train_cname: Any) -> None:
        """Score the freshly trained model on the validation rows; reports, never fails the fit."""
        if self.eval_metric is None:
            return
        metric = self.eval_metric
        try:
            src_cname = train_cname if train_cname else next(iter(self.node_to_idx))
            ids = list(val_df.iloc[:, 0])
            truth = list(val_df.iloc[:, 1])
            if not ids:
                print(f"Marlo eval_metric: validation split is empty; {metric} not computed")
                return
            regression = self.task_type == "regression"
            has_torch, _ = _torch_services()
            if has_torch and self.torch_model is not None:
                evaluate = _service("predictive_nn", "evaluate_gnn_local", "GNN scoring on the tensor back end")
                result = evaluate(self.torch_model, self.pyg_data, ids, self.node_to_idx, src_cname, self.task_type)
            elif self.numpy_model is not None:
                evaluate = _service("predictive_numpy", "evaluate_gnn_numpy", "GNN scoring on the array back end")
                result = evaluate(self.numpy_model, self.numpy_state, ids, self.node_to_idx, src_cname, self.task_type)
            else:
                fallback = _service("predictive_predict", "predictions_fallback", "GNN fallback scoring")
                result = fallback(self, ids, src_cname)
            scores, labels, values = result

            align = _service("predictive_metrics", "align_classification_labels", "GNN eval_metric")
            compute = _service("predictive_metrics", "compute_metric", "GNN eval_metric")
            describe = _service("predictive_metrics", "format_metric", "GNN eval_metric")
            if regression:
                predictions, y_score = values, None
            else:
                truth, predictions = align(truth, labels)
                y_score = scores
            self.eval_score = compute(metric, truth, y_pred=predictions, y_score=y_score)
            print("Marlo validation " + describe(metric, self.eval_score))
        except Exception as error:  # the score is a report: a failure is printed, the fit stands
            print(f"Marlo eval_metric: could not compute {metric} ({type(error).__name__}: {error})")

    def export_onnx(self, path: Any = None) -> str:
        return _service("predictive_onnx", "export_onnx", "GNN.export_onnx")(self, path)

    def _fit_fallback(self, train_df: Any, val_df: Any, train_cname: Any) -> None:
        raise NotImplementedError("GNN fallback model is not available in this build")

    def predictions(self, domain: Any = None, use_cached_onnx_export: bool = False) -> Any:
        return _service("predictive_predict", "predictions", "GNN.predictions")(self, domain, use_cached_onnx_export)

    def _predictions_fallback(self, ids: Any, src_cname: Any) -> Any:
        return _service("predictive_predict", "predictions_fallback", "GNN fallback predictions")(self, ids, src_cname)

    def pretrain(self, method: str = "link_prediction", epochs: int = 100, **kwargs: Any) -> None:
        raise NotImplementedError("GNN.pretrain is not available in this build (training driver missing)")

    def get_embeddings(self, concept_name: Any) -> Any:
        raise NotImplementedError("GNN.get_embeddings is not available in this build")

    def save_embeddings(self, concept_name: Any, column_name: Any) -> None:
        raise NotImplementedError("GNN.save_embeddings is not available in this build")

    def explain(self, target_id: Any, top_k: int = 5, method: str = "ood_robust", noise_std: float = 0.1) -> Any:
        return _service("predictive_explain", "explain", "GNN.explain")(self, target_id, top_k, method, noise_std)
