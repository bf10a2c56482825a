"""The graph neural network estimator: construction, validation scoring and its entry points.

Training back ends, prediction write-back, ONNX export and explanations live in sibling
modules that are imported only when a method needs them (the tensor back end's module
says whether torch and torch_geometric are importable).
"""
from __future__ import annotations

from typing import Any, Callable, Optional

import numpy as np  # noqa: F401  (the estimator's data are NumPy arrays and pandas frames)
import pandas as pd  # noqa: F401

import warnings

from tolvin_duckdb.expression import PropertyReference
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.property import Property
from tolvin_duckdb.relationship import Relationship
from tolvin_duckdb.reasoners.predictive.predictive_data import (  # noqa: F401
    get_df,
    get_gnn_pk_column,
    prepare_gnn_data,
    resolve_concept_name,
)
from tolvin_duckdb.reasoners.predictive.predictive_transformer import FallbackModel, PropertyTransformer, _is_missing

def _torch_services() -> tuple[bool, Optional[Callable]]:
    from tolvin_duckdb.reasoners.predictive.predictive_nn import HAS_TORCH_PYG, resolve_torch_device

    return bool(HAS_TORCH_PYG), resolve_torch_device


def _validate_eval_metric(eval_metric: Any, task_type: Any) -> Optional[str]:
    if eval_metric is None:
        return None
    from tolvin_duckdb.reasoners.predictive.predictive_metrics import validate_eval_metric

    return validate_eval_metric(eval_metric, task_type)


class GNN:
    """A graph neural network trained on a model's graph, its node properties and a training relation.

    Pass `graph` (a `Graph`), `property_transformer` (a `PropertyTransformer` naming the feature
    properties, e.g. `PropertyTransformer(continuous=[Paper.score])`), `train` (the labels: a
    property such as `Paper.topic`, or a query whose first column is the node key and second the
    label; empty labels are skipped) and optionally `validation` (the same shape, scored with
    `eval_metric`), `task_type` ("binary_classification" by default, "regression" for values;
    every other name classifies) and training settings (`n_epochs`, `hidden_channels`, `lr`, `seed`, ...).
    `fit()` trains on the tensor back end when torch and torch_geometric are importable and on
    the NumPy array back end otherwise (`backend` says which). `predictions(domain)` predicts
    the nodes of `domain` and writes them back (see its help).

    Example (data: two groups of papers citing within their group):

    >>> import tolvin_duckdb as td
    >>> from tolvin_duckdb.reasoners.graph import Graph
    >>> from tolvin_duckdb.reasoners.predictive import GNN, PropertyTransformer
    >>> model = td.Model("papers")
    LOADED MARLO FROM: ...
    >>> Paper = model.Concept("Paper", identify_by={"id": td.String})
    >>> Paper.score = model.Property(f"{Paper} has {td.Float:score}")
    >>> Paper.topic = model.Property(f"{Paper} has {td.Integer:topic}")
    >>> Cites = model.Concept("Cites")
    >>> Cites.src = model.Relationship(f"{Cites} has citing {Paper:src}")
    >>> Cites.dst = model.Relationship(f"{Cites} has cited {Paper:dst}")
    >>> _ = model.define(*[Paper.new(id=f"p{k}", score=k + 5.0 * (k >= 4), topic=None if k in (0, 7) else int(k >= 4)) for k in range(8)])
    >>> _ = model.define(*[Cites.new(src=Paper.lookup(id=f"p{k}"), dst=Paper.lookup(id=f"p{k + 1 - 4 * (k % 4 == 3)}")) for k in range(8)])
    >>> graph = Graph(model, directed=True, weighted=False, node_concept=Paper, edge_concept=Cites, edge_src_relationship=Cites.src, edge_dst_relationship=Cites.dst)
    >>> gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[Paper.score]), train=Paper.topic, n_epochs=60)
    >>> gnn.fit(); out = gnn.predictions(Paper)  # doctest: +ELLIPSIS
    Marlo ...
    >>> model.where(Paper.id.isin(["p0", "p7"])).select(Paper.id, Paper.predictions_predicted_labels).to_df().sort_values("id").to_dict("records")
    [{'id': 'p0', 'predictions_predicted_labels': 0}, {'id': 'p7', 'predictions_predicted_labels': 1}]
    """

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

    def __repr__(self) -> str:
        from tolvin_duckdb.text_forms import estimator_text

        return estimator_text(self, backend=self.backend or "not fitted")

    def fit(self) -> None:
        """Prepare the graph data, train on the training relation and score on the validation relation.

        Returns nothing; afterwards `backend` names the back end used and, with an `eval_metric`
        and a validation relation, `eval_score` holds the validation score.
        """
        model = self.model
        old_bypass = getattr(model, "_bypass_requirements", False)
        # The data road runs many queries; checking requirements before each is pure cost here.
        model._bypass_requirements = True
        try:
            model.flush_and_evaluate()
            prepare_gnn_data(self)
            train_cname = resolve_concept_name(self.train_rel)
            self.train_cname = train_cname
            train_df = get_df(self, self.train_rel)
            val_df = get_df(self, self.val_rel)
            has_torch, _ = _torch_services()

            compiled = self._compile_logic_losses(train_cname, has_torch)
            if self.logic_constraints and not compiled:
                warnings.warn(
                    f"marlo: {len(self.logic_constraints)} logic constraint(s) compiled to no loss term and are "
                    "NOT being enforced -- this model trains unconstrained (GitHub zediz #220).",
                    RuntimeWarning,
                    stacklevel=2,
                )
            self.compiled_losses = compiled

            positional = (
                self.features_dict, self.edge_index_dict, train_df, val_df, train_cname,
                self.task_type, self.node_to_idx, self.hyperparams, self.id_to_concept,
            )
            if has_torch:
                from tolvin_duckdb.reasoners.predictive.predictive_nn import train_gnn_local as train
                self.torch_model, self.pyg_data = train(
                    *positional,
                    pretrained_model=self.pretrained_model,
                    logic_losses=compiled,
                    logic_weight=self.logic_weight,
                    device=self.device,
                )
                self.backend = "torch"
            elif self.allow_fallback:
                self._fit_fallback(train_df, val_df, train_cname)
                self.backend = "nearest-neighbour"
            else:
                from tolvin_duckdb.reasoners.predictive.predictive_numpy import (
                    classify_relationship_homophily_numpy as homophily,
                    train_gnn_numpy as train,
                )
                scores = homophily(self.features_dict, self.edge_index_dict)
                relation_high_pass = {edge_type: score <= 0.3 for edge_type, score in scores.items()}
                self.numpy_model, self.numpy_state = train(
                    *positional,
                    relation_high_pass=relation_high_pass,
                    seed=self.seed,
                    logic_losses=compiled,
                    logic_weight=self.logic_weight,
                )
                self.backend = "numpy"
                notice = (
                    "Marlo GNN: torch/torch_geometric not available -- trained with the numpy backend. Same "
                    "architecture (2-layer hetero SAGE, same per-relation message passing, same high/low-pass "
                    "selection) and the same training objective; no GPU, and explain() is supported but slower."
                )
                if compiled:
                    notice += f" {len(compiled)} logic constraint(s) enforced."
                print(notice)

            self._evaluate_on_validation(val_df, train_cname)
            # A file exported from an earlier fit must not be served for this one.
            self.onnx_model_path = None
        finally:
            model._bypass_requirements = old_bypass

    def _compile_logic_losses(self, train_cname: Any, has_torch: bool) -> list:
        if not train_cname:
            return []
        target = get_target_property_name(self.train_rel)
        if not target:
            return []
        from tolvin_duckdb.reasoners.predictive.predictive_logic import compile_logic_constraints

        compiled = compile_logic_constraints(
            self.model, train_cname, target, self.node_to_idx, self.logic_constraints,
            backend="torch" if has_torch else "numpy",
        )
        return list(compiled) if compiled else []

    def _evaluate_on_validation(self, val_df: Any, train_cname: Any) -> None:
        """Score the freshly trained model on the validation rows; reports, never fails the fit."""
        if self.eval_metric is None:
            return
        metric = self.eval_metric
        try:
            src_cname = train_cname if train_cname else next(iter(self.node_to_idx))
            # A row without a truth label says nothing about the model: scored, it would count as a
            # class (or a value) of its own. Training skips such rows the same way.
            pairs = zip(val_df.iloc[:, 0], val_df.iloc[:, 1])
            labelled = [(nid, value) for nid, value in pairs if not _is_missing(value)]
            ids = [nid for nid, _ in labelled]
            truth = [value for _, value in labelled]
            if not ids:
                print(f"Marlo eval_metric: validation split is empty; {metric} not computed")
                return
            regression = self.task_type == "regression"
            has_torch, _ = _torch_services()
            if has_torch and self.torch_model is not None:
                from tolvin_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local as evaluate
                result = evaluate(self.torch_model, self.pyg_data, ids, self.node_to_idx, src_cname, self.task_type)
            elif self.numpy_model is not None:
                from tolvin_duckdb.reasoners.predictive.predictive_numpy import evaluate_gnn_numpy as evaluate
                result = evaluate(self.numpy_model, self.numpy_state, ids, self.node_to_idx, src_cname, self.task_type)
            else:
                from tolvin_duckdb.reasoners.predictive.predictive_predict import predictions_fallback as fallback
                result = fallback(self, ids, src_cname)
            scores, labels, values = result

            from tolvin_duckdb.reasoners.predictive.predictive_metrics import (
                align_classification_labels as align,
                compute_metric as compute,
                format_metric as describe,
            )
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
        from tolvin_duckdb.reasoners.predictive.predictive_onnx import export_onnx

        return export_onnx(self, path)

    def _fit_fallback(self, train_df: Any, val_df: Any, train_cname: Any) -> None:
        """Fit the structure-blind nearest-neighbour stand-in; refused unless asked for."""
        if not self.allow_fallback:
            raise RuntimeError(_FALLBACK_REFUSAL)
        print(_FALLBACK_WARNING)
        src_cname = train_cname if train_cname else next(iter(self.node_to_idx))
        feats = self.features_dict[src_cname]
        index = self.node_to_idx[src_cname]
        rows, labels = [], []
        for record in train_df.itertuples(index=False):
            node_id, label = record[0], record[1]
            if pd.notna(label) and node_id in index:
                rows.append(feats[index[node_id]])
                labels.append(label)
        self.fallback_model = FallbackModel(self.task_type)
        if rows:
            self.fallback_model.fit(np.array(rows), np.array(labels))
        else:
            print("WARNING: X_train is empty!")

    def predictions(self, domain: Any = None, use_cached_onnx_export: bool = False) -> Any:
        """Predict the nodes of `domain` and write the predictions back into the model.

        `domain` is a concept (`Paper`: every paper), a property, or a query whose first column
        is the node key. Afterwards the concept has `predictions_probs` (probability of class 1),
        `predictions_predicted_labels` (class index) and `predictions_predicted_value`
        (regression). The returned relationship `out` reaches the same numbers: join with
        `model.where(out.paper == Paper)` (the concept's name in lower case) and select
        `out.probs`, `out.predicted_labels`, `out.predicted_value`; it is not called itself.
        """
        from tolvin_duckdb.reasoners.predictive.predictive_predict import predictions

        return predictions(self, domain, use_cached_onnx_export)

    def _predictions_fallback(self, ids: Any, src_cname: Any) -> Any:
        from tolvin_duckdb.reasoners.predictive.predictive_predict import predictions_fallback

        return predictions_fallback(self, ids, src_cname)

    def pretrain(self, method: str = "link_prediction", epochs: int = 100, **kwargs: Any) -> None:
        """Self-supervised pre-training of an encoder that the next tensor-back-end fit starts from."""
        self.model.check_requirements()
        prepare_gnn_data(self)
        has_torch, _ = _torch_services()
        if not has_torch:
            print("WARNING: torch/torch_geometric not available -- skipping pretraining.")
            self.pretrained_model = None
            return
        from tolvin_duckdb.reasoners.predictive.predictive_pretrain import pretrain_gnn_local as pretrain
        hyperparams = {**self.hyperparams, "n_epochs": epochs, **kwargs}
        self.pretrained_model = pretrain(
            self.features_dict, self.edge_index_dict,
            method=method, hyperparams=hyperparams, node_to_idx=self.node_to_idx,
        )

    def get_embeddings(self, concept_name: Any) -> dict:
        """Node id to learned vector for one node concept (pre-trained encoder first, else the network)."""
        has_torch, _ = _torch_services()
        if not has_torch:
            raise RuntimeError("PyTorch/PyG is required to extract GNN embeddings.")
        if self.pretrained_model is None and self.torch_model is None:
            raise RuntimeError("Cannot extract embeddings: GNN has not been trained or pretrained yet.")
        import torch
        from torch_geometric.data import HeteroData

        data = _embedding_graph(torch, HeteroData, self.features_dict, self.edge_index_dict, self.node_to_idx)
        network = self.pretrained_model if self.pretrained_model is not None else self.torch_model
        with torch.no_grad():
            output = network(data.x_dict, data.edge_index_dict)
        if concept_name not in output:
            raise ValueError("Concept '" + str(concept_name) + "' not found in GNN graph.")
        vectors = output[concept_name].cpu().numpy().tolist()
        result: dict = {}
        for node_id, row in (self.node_to_idx.get(concept_name) or {}).items():
            if row < len(vectors):
                result[node_id] = [float(v) for v in vectors[row]]
        return result

    def save_embeddings(self, concept_name: Any, column_name: Any) -> None:
        """Store the concept's embeddings in a DOUBLE[] column of its own table."""
        from tolvin_duckdb.loader_helpers import quote_identifier

        concept = self.model._concepts.get(concept_name)
        if concept is None:
            raise ValueError("Concept '" + str(concept_name) + "' not found in model.")
        key_column = get_gnn_pk_column(concept)
        embeddings = self.get_embeddings(concept_name)
        if not embeddings:
            # Nothing to write, and an empty frame would have no columns to update from.
            return
        frame = pd.DataFrame([{"id": str(node_id), column_name: vector} for node_id, vector in embeddings.items()])
        q_table = quote_identifier(concept.table_name)
        q_column = quote_identifier(column_name)
        q_key = quote_identifier(key_column)
        con = self.model.con
        existing = [row[1] for row in fetch_all(con, "PRAGMA table_info(" + q_table + ");")]
        if column_name not in existing:
            con.execute("ALTER TABLE " + q_table + " ADD COLUMN " + q_column + " DOUBLE[];")
        con.register("temp_emb_df", frame)
        pad = "\n" + " " * 16
        try:
            con.execute(
                pad + "UPDATE " + q_table
                + pad + "SET " + q_column + " = temp_emb_df." + q_column
                + pad + "FROM temp_emb_df"
                + pad + "WHERE CAST(" + q_table + "." + q_key + " AS VARCHAR) = temp_emb_df.id;"
                + pad
            )
        finally:
            con.unregister("temp_emb_df")

    def explain(self, target_id: Any, top_k: int = 5, method: str = "ood_robust", noise_std: float = 0.1) -> Any:
        from tolvin_duckdb.reasoners.predictive.predictive_explain import explain

        return explain(self, target_id, top_k, method, noise_std)


_FALLBACK_WARNING = (
    "WARNING: torch/torch_geometric not available -- falling back to a structure-blind 1-nearest-neighbor "
    "model over raw node features. This does NOT perform any graph message passing and is not equivalent "
    "to the requested GNN; predictions may differ materially from a real GNN trained on the same data."
)

_FALLBACK_REFUSAL = "\n".join([
    "GNN requires torch and torch_geometric, which are not importable here, and the structure-blind "
    "fallback was not requested.",
    "",
    "The fallback is a 1-nearest-neighbor model over raw node features. It performs NO graph message "
    "passing, so it ignores the edges entirely -- its predictions are not approximations of a GNN's, they "
    "come from a different model. It returns results rather than failing, which is why this now refuses by "
    "default: a run that silently substitutes it exits 0 and prints an authoritative-looking table.",
    "",
    "  pip install 'crv-marlo[gnn]'      -- installs torch/torch_geometric, and is",
    "                                      the fix on any normal machine.",
    "  GNN(..., allow_fallback=True)    -- proceed with 1-NN anyway, deliberately.",
    "",
    "In a browser (Pyodide/wasm) the first option does not exist: torch publishes no emscripten wheel, so "
    "allow_fallback=True is the only way to run a GNN template there, and its numbers are 1-NN numbers.",
])


def get_target_property_name(train_rel: Any) -> Optional[str]:
    """Name of the property a training relation predicts: its second projection, or None."""
    projections = getattr(train_rel, "projections", None)
    if projections is None or len(projections) <= 1:
        return None
    target = projections[1]
    if hasattr(target, "expr"):
        target = target.expr
    return getattr(target, "name", None) if hasattr(target, "name") else None


def _embedding_graph(torch: Any, hetero_data: Callable, features_dict: dict, edge_index_dict: dict, node_to_idx: dict) -> Any:
    """A fresh heterogeneous graph over the prepared data, every node type sized to what refers to it."""
    node_types: list = []
    sizes: dict = {}

    def add(node_type: Any) -> None:
        if node_type not in node_types:
            node_types.append(node_type)

    for node_type, matrix in features_dict.items():
        add(node_type)
        sizes[node_type] = len(matrix)
    for (src, _rel, dst), pairs in edge_index_dict.items():
        add(src)
        add(dst)
        if len(pairs):
            sizes[src] = max(sizes.get(src, 0), max(int(p[0]) for p in pairs) + 1)
            sizes[dst] = max(sizes.get(dst, 0), max(int(p[1]) for p in pairs) + 1)
    for node_type, index in (node_to_idx or {}).items():
        add(node_type)
        sizes[node_type] = max(sizes.get(node_type, 0), len(index))

    data = hetero_data()
    for node_type in node_types:
        if node_type in features_dict:
            data[node_type].x = torch.tensor(np.asarray(features_dict[node_type]), dtype=torch.float32)
        else:
            data[node_type].x = torch.ones((sizes.get(node_type) or 1, 1), dtype=torch.float32)
    for edge_type, pairs in edge_index_dict.items():
        pairs_array = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
        data[edge_type].edge_index = torch.tensor(pairs_array, dtype=torch.long).t().contiguous()
    return data


_PREDICTION_COLUMNS = (
    ("predictions_probs", "Float"),
    ("predictions_predicted_labels", "Integer"),
    ("predictions_predicted_value", "Float"),
)


def _register_concept_predictions_properties(model: Any, src_concept: Any) -> None:
    """Declare the mirrored prediction properties on a source concept, each once."""
    for prop_name, type_name in _PREDICTION_COLUMNS:
        if prop_name in src_concept.properties:
            continue
        prop = Property(model, "{Concept:" + str(src_concept.name) + "} has {Primitive:" + type_name + ":" + prop_name + "}")
        prop.name = prop_name
        src_concept.properties[prop_name] = prop
        setattr(src_concept, prop_name, PropertyReference(src_concept, prop_name, prop))


class GNNPredictionRelation(Relationship):
    """The relationship a prediction run returns: a source concept to its prediction companion.

    Attribute and item access fall through to the companion's reference, so `rel.probs`
    reads the companion's probability like any property of a query variable.
    """

    def __init__(self, model: Any, fstring: str, concept: Any, **kwargs: Any) -> None:
        # required, short_name and fk_on_source are accepted and dropped on purpose: the
        # companion's shape is fixed and must not depend on what a caller passes through.
        super().__init__(model, fstring, mapped_to=kwargs.get("mapped_to"), inverse=kwargs.get("inverse"))
        self.concept = concept
        self.column_name = kwargs.get("column_name", "id")

    def __getattr__(self, name: str) -> Any:
        if hasattr(type(self), name):
            # A property of the relationship itself that failed: report its own error rather
            # than answer with the companion's attribute of the same name.
            return object.__getattribute__(self, name)
        target = self.__dict__.get("concept")
        if target is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        return target.__getattr__(name)

    def __getitem__(self, key: Any) -> Any:
        return self.concept[key]
