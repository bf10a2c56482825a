"""The array-only GNN back end: the same two-layer heterogeneous SAGE network as the tensor back end,
trained with numpy alone and every gradient written out by hand.

It is what the estimator trains with when the tensor libraries cannot be loaded. Every floating array
is single precision; gradients accumulate in place until ``zero_grad`` and the optimiser updates the
layers' own arrays, so a (parameter, gradient) pair handed out once stays valid for the model's life.
"""
from __future__ import annotations

import math
import warnings
from typing import Any, Iterator, Mapping, Optional, Sequence

import numpy as np
import pandas as pd

from tolvin_duckdb.reasoners.predictive.predictive_nn import assign_node_labels

_ADAM_BETAS = (0.9, 0.999)
_ADAM_EPS = 1e-08
_DTYPE = np.float32

_EXPLAIN_STEPS = 20
_EXPLAIN_SAMPLES = 5
_EXPLAIN_LR = 0.1
_EXPLAIN_SPARSITY = 0.05


def _kaiming_uniform_bound(fan_in: int) -> float:
    """Half-width of the tensor library's default linear initialisation (Kaiming-uniform, a = sqrt 5)."""
    return 1.0 / math.sqrt(fan_in) if fan_in > 0 else 0.0


class _Linear:
    """Dense affine layer y = x @ W.T + b with hand-written backward and in-place gradient buffers."""

    def __init__(self, in_features: int, out_features: int, bias: bool, rng: np.random.Generator) -> None:
        bound = _kaiming_uniform_bound(in_features)
        # The draw order (all of W row by row, then b) fixes which value lands where for a given seed.
        self.W = rng.uniform(-bound, bound, size=(out_features, in_features)).astype(_DTYPE)
        self.b: Optional[np.ndarray] = rng.uniform(-bound, bound, size=out_features).astype(_DTYPE) if bias else None
        self.dW = np.zeros_like(self.W)
        self.db: Optional[np.ndarray] = np.zeros_like(self.b) if self.b is not None else None
        self._x: Optional[np.ndarray] = None

    def forward(self, x: np.ndarray) -> np.ndarray:
        self._x = x
        y = x @ self.W.T
        if self.b is not None:
            y = y + self.b
        return y

    def backward(self, dy: np.ndarray) -> np.ndarray:
        self.dW += dy.T @ self._x
        if self.db is not None:
            self.db += dy.sum(axis=0)
        return dy @ self.W

    def zero_grad(self) -> None:
        self.dW.fill(0.0)
        if self.db is not None:
            self.db.fill(0.0)

    def params_and_grads(self) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        yield self.W, self.dW
        if self.b is not None:
            yield self.b, self.db


class _AdaptiveConv:
    """One edge type's convolution: a biased self term plus the mean of the incoming messages.

    Low pass sends the projected source feature (plain SAGE); high pass sends destination minus
    source, which suits relations whose endpoints look unlike each other. An optional per-edge
    weight (``edge_mask``) scales the messages, and backward then reports its gradient.
    """

    def __init__(
        self, in_src: int, in_dst: int, out_features: int, rng: np.random.Generator, high_pass: bool = False
    ) -> None:
        self.lin_src = _Linear(in_src, out_features, bias=False, rng=rng)
        self.lin_dst = _Linear(in_dst, out_features, bias=False, rng=rng)
        self.lin_self = _Linear(in_dst, out_features, bias=True, rng=rng)
        self.high_pass = high_pass
        self.edge_mask: Optional[np.ndarray] = None
        self._cache: Optional[tuple] = None

    def forward(self, x_src: np.ndarray, x_dst: np.ndarray, edge_index: np.ndarray, num_dst: int) -> np.ndarray:
        u, v = edge_index[0], edge_index[1]
        feat_src = self.lin_src.forward(x_src)
        feat_dst = self.lin_dst.forward(x_dst)
        self_out = self.lin_self.forward(x_dst)
        if u.shape[0] == 0:
            self._cache = (u, v, None, None, np.zeros(num_dst, dtype=_DTYPE))
            return self_out
        msg = feat_dst[v] - feat_src[u] if self.high_pass else feat_src[u]
        pre_mask = msg
        if self.edge_mask is not None:
            msg = msg * self.edge_mask[:, None]
        # Every edge counts toward the degree whatever its mask weight, so masking thins the mean.
        deg = np.bincount(v, minlength=num_dst).astype(_DTYPE)
        agg = np.zeros((num_dst, feat_src.shape[1]), dtype=_DTYPE)
        np.add.at(agg, v, msg)
        agg /= np.maximum(deg, 1.0)[:, None]
        self._cache = (u, v, pre_mask, feat_src.shape, deg)
        return self_out + agg

    def backward(
        self, d_out: np.ndarray, x_src_shape: tuple, x_dst_shape: tuple
    ) -> tuple[np.ndarray, np.ndarray]:
        u, v, pre_mask, feat_src_shape, deg = self._cache
        d_x_src = np.zeros(x_src_shape, dtype=_DTYPE)
        d_x_dst = self.lin_self.backward(d_out)
        if u.shape[0] == 0:
            return d_x_src, d_x_dst
        d_msg = d_out[v] / np.maximum(deg[v], 1.0)[:, None]
        if self.edge_mask is not None:
            self.d_edge_mask = (d_msg * pre_mask).sum(axis=1)
            d_msg = d_msg * self.edge_mask[:, None]
        d_feat_src = np.zeros(feat_src_shape, dtype=_DTYPE)
        d_feat_dst = np.zeros((x_dst_shape[0], feat_src_shape[1]), dtype=_DTYPE)
        if self.high_pass:
            np.add.at(d_feat_dst, v, d_msg)
            np.add.at(d_feat_src, u, -d_msg)
        else:
            np.add.at(d_feat_src, u, d_msg)
        # In low pass this gradient is zero; running it keeps lin_dst's bookkeeping uniform.
        d_x_dst = d_x_dst + self.lin_dst.backward(d_feat_dst)
        d_x_src = d_x_src + self.lin_src.backward(d_feat_src)
        return d_x_src, d_x_dst

    def modules(self) -> tuple[_Linear, _Linear, _Linear]:
        return self.lin_src, self.lin_dst, self.lin_self


class _Adam:
    """Adam with bias correction over fixed (parameter, gradient) pairs, updating parameters in place."""

    def __init__(self, params_and_grads: Any, lr: float) -> None:
        self.entries = [(p, g) for p, g in params_and_grads]
        self.lr = lr
        self.m = [np.zeros_like(p) for p, _ in self.entries]
        self.v = [np.zeros_like(p) for p, _ in self.entries]
        self.t = 0

    def step(self) -> None:
        self.t += 1
        b1, b2 = _ADAM_BETAS
        bc1 = 1.0 - b1**self.t
        bc2 = 1.0 - b2**self.t
        for (p, g), m, v in zip(self.entries, self.m, self.v):
            dtype = p.dtype.type
            m *= dtype(b1)
            m += dtype(1.0 - b1) * g
            v *= dtype(b2)
            v += dtype(1.0 - b2) * (g * g)
            p -= dtype(self.lr) * (m / dtype(bc1)) / (np.sqrt(v / dtype(bc2)) + dtype(_ADAM_EPS))


class NumpyHeteroSAGE:
    """Two-layer heterogeneous SAGE network (conv, ReLU, conv) over every edge type of a graph.

    Each edge type has its own convolution, self term included, in both layers; the results of all
    edge types ending at one concept are summed into that concept's result.
    """

    def __init__(
        self,
        node_feature_dims: Mapping[str, int],
        edge_types: Any,
        hidden_channels: int,
        out_channels: int,
        relation_high_pass: Mapping,
        seed: int = 42,
    ) -> None:
        rng = np.random.default_rng(seed)
        self.edge_types = list(edge_types)
        self._hidden = hidden_channels
        self.conv1: dict = {}
        self.conv2: dict = {}
        # Both layers of one edge type are drawn before the next edge type: the seed alone fixes the weights.
        for etype in self.edge_types:
            src, _, dst = etype
            high = bool(relation_high_pass.get(etype, False))
            self.conv1[etype] = _AdaptiveConv(
                node_feature_dims[src], node_feature_dims[dst], hidden_channels, rng, high
            )
            self.conv2[etype] = _AdaptiveConv(hidden_channels, hidden_channels, out_channels, rng, high)
        self.output_node_types = {etype[2] for etype in self.edge_types}

    def _layer_forward(self, convs: dict, x_dict: Mapping, edge_index_dict: Mapping, node_counts: Mapping) -> dict:
        result: dict = {}
        for etype in self.edge_types:
            src, _, dst = etype
            contrib = convs[etype].forward(x_dict[src], x_dict[dst], edge_index_dict[etype], node_counts[dst])
            result[dst] = result[dst] + contrib if dst in result else contrib
        return result

    def forward(self, x_dict: Mapping, edge_index_dict: Mapping, node_counts: Mapping) -> dict:
        h = self._layer_forward(self.conv1, x_dict, edge_index_dict, node_counts)
        self._relu_mask = {t: h[t] > 0 for t in h}
        h_relu = {t: h[t] * self._relu_mask[t] for t in h}
        # A concept that only sends edges still sends in the second layer, from zero features.
        for src, _, _ in self.edge_types:
            if src not in h_relu:
                h_relu[src] = np.zeros((node_counts[src], self._hidden), dtype=_DTYPE)
        self._h_relu = h_relu
        self._x_dict = x_dict
        return self._layer_forward(self.conv2, h_relu, edge_index_dict, node_counts)

    def backward(self, d_out_dict: Mapping) -> None:
        d_h_relu = {t: np.zeros_like(a) for t, a in self._h_relu.items()}
        for etype in self.edge_types:
            src, _, dst = etype
            if dst not in d_out_dict:
                continue
            d_src, d_dst = self.conv2[etype].backward(
                d_out_dict[dst], self._h_relu[src].shape, self._h_relu[dst].shape
            )
            d_h_relu[src] += d_src
            d_h_relu[dst] += d_dst
        d_h = {t: d_h_relu[t] * self._relu_mask[t] for t in d_h_relu if t in self._relu_mask}
        for etype in self.edge_types:
            src, _, dst = etype
            if dst not in d_h:
                continue
            self.conv1[etype].backward(d_h[dst], self._x_dict[src].shape, self._x_dict[dst].shape)

    def modules(self) -> Iterator[_Linear]:
        for convs in (self.conv1, self.conv2):
            for conv in convs.values():
                yield from conv.modules()

    def zero_grad(self) -> None:
        for layer in self.modules():
            layer.zero_grad()


def _softmax(z: np.ndarray) -> np.ndarray:
    e = np.exp(z - np.max(z, axis=-1, keepdims=True))
    return e / np.sum(e, axis=-1, keepdims=True)


def _cross_entropy(logits: np.ndarray, targets: np.ndarray) -> tuple[float, np.ndarray]:
    p = _softmax(logits)
    n = logits.shape[0]
    rows = np.arange(n)
    loss = float(-np.mean(np.log(np.maximum(p[rows, targets], 1e-12))))
    grad = p.copy()
    grad[rows, targets] -= 1.0
    return loss, grad / n


def _mse(pred: np.ndarray, target: np.ndarray) -> tuple[float, np.ndarray]:
    diff = pred - target
    loss = float(np.mean(diff**2))
    return loss, (2.0 / diff.size) * diff


def classify_relationship_homophily_numpy(features_dict: Mapping, edge_index_dict: Mapping) -> dict:
    """Mean cosine similarity of the two ends' features, per edge type that has edges."""
    result: dict = {}
    for etype, edges in edge_index_dict.items():
        if len(edges) == 0:
            continue
        src, _, dst = etype
        if src not in features_dict or dst not in features_dict:
            result[etype] = 1.0
            continue
        xs = np.asarray(features_dict[src], dtype=_DTYPE)
        xd = np.asarray(features_dict[dst], dtype=_DTYPE)
        pairs = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
        # Out-of-range rows are measured against the nearest valid row rather than refused.
        u = np.clip(pairs[:, 0], 0, xs.shape[0] - 1)
        v = np.clip(pairs[:, 1], 0, xd.shape[0] - 1)
        min_dim = min(xs.shape[1], xd.shape[1])
        if min_dim == 0:
            result[etype] = 1.0
            continue
        a = xs[u][:, :min_dim]
        b = xd[v][:, :min_dim]
        if a.shape[0] == 0:
            result[etype] = 1.0
            continue
        norms = np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1)
        cos = np.sum(a * b, axis=1) / np.maximum(norms, _DTYPE(1e-08))
        sim = float(np.mean(cos))
        result[etype] = sim if math.isfinite(sim) else 1.0
    return result


def build_numpy_gnn(
    features_dict: Mapping, edge_index_dict: Mapping, node_to_idx: Mapping, train_cname: Any
) -> tuple[dict, dict, dict]:
    """Shared setup for train/evaluate/explain: shapes, features, edge arrays."""
    node_types: set = {train_cname} if train_cname else set()
    edge_arrays: dict = {}
    for etype, edges in edge_index_dict.items():
        if len(edges) == 0:
            continue
        node_types.add(etype[0])
        node_types.add(etype[2])
        edge_arrays[etype] = np.asarray(edges, dtype=np.int64).reshape(-1, 2).T
    # Ascending names make the key order, and with it the explainer's noise draws, repeatable.
    ordered = sorted(node_types, key=str)
    node_counts: dict = {}
    for concept in ordered:
        if concept in features_dict:
            node_counts[concept] = len(features_dict[concept])
        elif node_to_idx and concept in node_to_idx:
            node_counts[concept] = len(node_to_idx[concept])
        else:
            node_counts[concept] = 1
    for (src, _, dst), arr in edge_arrays.items():
        node_counts[src] = max(node_counts.get(src, 0), int(arr[0].max()) + 1)
        node_counts[dst] = max(node_counts.get(dst, 0), int(arr[1].max()) + 1)
    x_dict: dict = {}
    for concept in ordered:
        if concept in features_dict:
            x = np.asarray(features_dict[concept], dtype=_DTYPE)
            missing = node_counts[concept] - x.shape[0]
            if missing > 0:
                x = np.concatenate([x, np.zeros((missing, x.shape[1]), dtype=_DTYPE)], axis=0)
            x_dict[concept] = x
        else:
            x_dict[concept] = np.ones((node_counts[concept], 1), dtype=_DTYPE)
    return x_dict, edge_arrays, node_counts


def _quoted_list(names: Sequence[str]) -> str:
    return ", ".join(repr(name) for name in names)


def _logic_gradient(
    pred: np.ndarray, logic_losses: Sequence, logic_weight: float, is_regression: bool
) -> np.ndarray:
    """Gradient of logic_weight * logic loss with respect to the raw scores, routed by hand."""
    from tolvin_duckdb.reasoners.predictive.predictive_logic_numpy import logic_loss_and_grad

    d_pred = np.zeros_like(pred)
    if is_regression:
        _, d_probs = logic_loss_and_grad(logic_losses, pred[:, 0])
        d_pred[:, 0] += logic_weight * d_probs
    elif pred.shape[1] > 1:
        sm = _softmax(pred)
        _, d_probs = logic_loss_and_grad(logic_losses, sm[:, 1])
        w = logic_weight * d_probs
        e1 = np.eye(pred.shape[1], dtype=pred.dtype)[1]
        d_pred += (w[:, None] * sm[:, 1:2]) * (e1 - sm)
    else:
        probs = 1.0 / (1.0 + np.exp(-pred[:, 0]))
        _, d_probs = logic_loss_and_grad(logic_losses, probs)
        d_pred[:, 0] += ((logic_weight * d_probs) * probs) * (1.0 - probs)
    return d_pred


def train_gnn_numpy(
    features_dict: Mapping,
    edge_index_dict: Mapping,
    train_df: pd.DataFrame,
    val_df: pd.DataFrame,
    train_cname: Any,
    task_type: str,
    node_to_idx: Mapping,
    hyperparams: Mapping,
    id_to_concept: Any = None,
    relation_high_pass: Optional[Mapping] = None,
    seed: int = 42,
    logic_losses: Optional[Sequence] = None,
    logic_weight: float = 0.1,
) -> tuple[NumpyHeteroSAGE, dict]:
    """Train the array model full-batch on the labelled nodes of the source concept."""
    hidden_channels = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)
    is_regression = task_type == "regression"
    relation_high_pass = relation_high_pass if relation_high_pass else {}

    x_dict, edge_arrays, node_counts = build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname)
    if not edge_arrays:
        raise ValueError(
            "GNN training failed: the graph has no edges, so there is nothing for message passing to "
            "propagate along. Check that the Graph's edge relationships actually matched rows."
        )

    src_cname = train_cname if train_cname else next(iter(node_to_idx))
    num_nodes = node_counts[src_cname]
    train_mask = np.zeros(num_nodes, dtype=bool)
    val_mask = np.zeros(num_nodes, dtype=bool)
    y = np.zeros(num_nodes, dtype=_DTYPE if is_regression else np.int64)
    assign_node_labels(
        node_to_idx, src_cname, train_df.iloc[:, 0].tolist(), train_df.iloc[:, 1].tolist(),
        train_mask, y, is_regression,
    )
    if not train_mask.any():
        raise ValueError(
            f"GNN training failed: the training relationship for concept '{src_cname}' matched zero nodes "
            "(train_mask is entirely False). This happens when the training relationship matches zero rows "
            "(e.g. an over-restrictive .where() filter) or when every matched training id failed to resolve "
            "against the graph's node index for this concept."
        )

    has_val = val_df.shape[1] >= 2
    train_ids = {str(i) for i in train_df.iloc[:, 0]}
    val_ids = {str(i) for i in val_df.iloc[:, 0]} if has_val else set()
    shared = train_ids & val_ids
    if shared:
        sample = sorted(shared)[:5]
        warnings.warn(
            f"marlo GNN: {len(shared)} id(s) appear in BOTH the training and validation splits for concept "
            f"'{src_cname}' (e.g. {sample}). Their validation label overwrites their training label, and the "
            "validation score is computed on rows the model trained on. Make the splits disjoint.",
            RuntimeWarning,
            stacklevel=2,
        )
    if has_val:
        assign_node_labels(
            node_to_idx, src_cname, val_df.iloc[:, 0].tolist(), val_df.iloc[:, 1].tolist(),
            val_mask, y, is_regression,
        )

    out_channels = 1 if is_regression else int(y[train_mask].max()) + 1
    feature_dims = {concept: x.shape[1] for concept, x in x_dict.items()}
    model = NumpyHeteroSAGE(
        feature_dims, list(edge_arrays), hidden_channels, out_channels, relation_high_pass, seed
    )
    if src_cname not in model.output_node_types:
        raise ValueError(
            f"GNN training failed: concept '{src_cname}' is never the destination of any edge, so message "
            "passing produces no representation for it. Give the graph an edge whose target is this concept "
            "(an undirected graph, or the reverse relationship, is usually what is wanted)."
        )
    source_only = sorted({etype[0] for etype in model.edge_types} - model.output_node_types)
    if source_only:
        raise ValueError(
            f"GNN training failed: concept(s) {_quoted_list(source_only)} are the source of an edge but never "
            "the destination of one, so message passing produces no layer-1 representation for them and their "
            "contribution to the next layer is zero. Give each an incoming edge (an undirected graph, or the "
            "reverse relationship, is usually what is wanted), or drop the relation. The torch backend rejects "
            "this same graph outright rather than training on it."
        )

    pairs = [pair for layer in model.modules() for pair in layer.params_and_grads()]
    optimizer = _Adam(pairs, lr)
    train_rows = np.flatnonzero(train_mask)
    for _ in range(n_epochs):
        model.zero_grad()
        pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname]
        d_pred = np.zeros_like(pred)
        if is_regression:
            _, g = _mse(pred[train_rows, 0], y[train_rows])
            d_pred[train_rows, 0] = g
        else:
            _, g = _cross_entropy(pred[train_rows], y[train_rows].astype(np.int64))
            d_pred[train_rows] = g
        if logic_losses:
            d_pred += _logic_gradient(pred, logic_losses, logic_weight, is_regression)
        model.backward({src_cname: d_pred})
        optimizer.step()

    state = {
        "x_dict": x_dict,
        "edge_arrays": edge_arrays,
        "node_counts": node_counts,
        "src_cname": src_cname,
        "task_type": task_type,
    }
    return model, state


def evaluate_gnn_numpy(
    model: Optional[NumpyHeteroSAGE],
    state: Optional[Mapping],
    ids: Sequence,
    node_to_idx: Mapping,
    src_cname: Any,
    task_type: str,
) -> tuple[list, list, list]:
    """Predictions in evaluate_gnn_local's exact (probs, labels, values) shape."""
    if model is None or state is None:
        return [], [], []
    preds = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])[src_cname]
    index = node_to_idx[src_cname]
    probs: list = []
    labels: list = []
    values: list = []
    for nid in ids:
        row_idx = index.get(nid)
        if row_idx is None or row_idx >= preds.shape[0]:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        row = preds[row_idx]
        if task_type == "regression":
            first = float(row[0])
            # Written as a strict comparison so that NaN also clips to 0.0.
            value = first if first > 0.0 else 0.0
            values.append(value)
            probs.append(1.0)
            labels.append(value)
        else:
            p = _softmax(row)
            probs.append(float(p[1]) if p.shape[0] > 1 else float(p[0]))
            labels.append(int(np.argmax(row)))
            values.append(0.0)
    return probs, labels, values


def _sigmoid32(logits: np.ndarray) -> np.ndarray:
    return (_DTYPE(1.0) / (_DTYPE(1.0) + np.exp(-logits))).astype(_DTYPE)


def _clear_masks(model: NumpyHeteroSAGE) -> None:
    for etype in model.edge_types:
        model.conv1[etype].edge_mask = None
        model.conv2[etype].edge_mask = None


def _fidelity_gradient(
    out_row: np.ndarray, orig_pred: np.ndarray, target_label: Optional[int], is_regression: bool
) -> np.ndarray:
    if is_regression:
        diff = out_row - orig_pred
        return (2.0 / max(diff.size, 1)) * diff / float(_EXPLAIN_SAMPLES)
    if target_label is not None:
        grad = _softmax(out_row).copy()
        grad[target_label] -= 1.0
        return grad / float(_EXPLAIN_SAMPLES)
    t = 1.0 if float(orig_pred[0]) > 0.0 else 0.0
    z = float(out_row[0])
    return np.array([((1.0 / (1.0 + math.exp(-z))) - t) / float(_EXPLAIN_SAMPLES)], dtype=_DTYPE)


def explain_gnn_numpy(
    model: Optional[NumpyHeteroSAGE],
    state: Optional[Mapping],
    target_id: Any,
    node_to_idx: Mapping,
    idx_to_node: Mapping,
    src_cname: Any,
    task_type: str,
    top_k: Optional[int],
    noise_std: float = 0.1,
    seed: Optional[int] = 42,
) -> tuple[list, list]:
    """The ood_robust explainer, matching explain_gnn_local's algorithm.

    loss = prediction_fidelity + 0.05 * sparsity + 1.0 * variance, optimised over one mask logit per
    edge while the node features are perturbed with seeded noise.
    """
    if model is None or state is None:
        return [], []
    index = node_to_idx[src_cname]
    if target_id not in index:
        return [], []
    target_idx = index[target_id]
    rng = np.random.default_rng(seed)
    x_dict = state["x_dict"]
    edge_arrays = state["edge_arrays"]
    node_counts = state["node_counts"]
    is_regression = task_type == "regression"

    try:
        _clear_masks(model)
        orig_pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname][target_idx].copy()
        target_label = None
        if not is_regression and orig_pred.size > 1:
            target_label = int(np.argmax(orig_pred))
        mask_logits = {t: np.zeros(edge_arrays[t].shape[1], dtype=_DTYPE) for t in model.edge_types}
        mask_grads = {t: np.zeros_like(mask_logits[t]) for t in model.edge_types}
        opt = _Adam([(mask_logits[t], mask_grads[t]) for t in model.edge_types], _EXPLAIN_LR)

        for _ in range(_EXPLAIN_STEPS):
            for t in model.edge_types:
                mask_grads[t].fill(0.0)
                m = _sigmoid32(mask_logits[t])
                for conv in (model.conv1[t], model.conv2[t]):
                    conv.edge_mask = m
                    conv.d_edge_mask = np.zeros(m.shape[0], dtype=_DTYPE)
            perturbations = []
            preds = []
            for _ in range(_EXPLAIN_SAMPLES):
                noisy = {
                    c: x + rng.normal(0.0, noise_std, size=x.shape).astype(_DTYPE) for c, x in x_dict.items()
                }
                out = model.forward(noisy, edge_arrays, node_counts)[src_cname]
                perturbations.append(noisy)
                preds.append(out[target_idx].copy())
            stacked = np.stack(preds)
            mean_pred = stacked.mean(axis=0)
            n_samples = stacked.shape[0]
            n_out = stacked.shape[1] if stacked.shape[1] else 1
            var_scale = 2.0 / (max(n_samples - 1, 1) * n_out)
            for s, noisy in enumerate(perturbations):
                model.zero_grad()
                out = model.forward(noisy, edge_arrays, node_counts)[src_cname]
                d_pred = np.zeros_like(out)
                d_pred[target_idx] = _fidelity_gradient(out[target_idx], orig_pred, target_label, is_regression)
                d_pred[target_idx] += (var_scale * (stacked[s] - mean_pred)).astype(_DTYPE)
                model.backward({src_cname: d_pred})
                for t in model.edge_types:
                    m = model.conv1[t].edge_mask
                    mask_grads[t] += (model.conv1[t].d_edge_mask + model.conv2[t].d_edge_mask) * m * (1 - m)
            for t in model.edge_types:
                m = model.conv1[t].edge_mask
                mask_grads[t] += _EXPLAIN_SPARSITY * m * (1 - m) / max(m.shape[0], 1)
            opt.step()
    finally:
        _clear_masks(model)

    node_weights: list = []
    edge_weights: list = []
    for t, logits in mask_logits.items():
        src, _, dst = t
        w = _sigmoid32(logits)
        order = np.argsort(w)[::-1][:top_k]
        src_ids = idx_to_node.get(src, {})
        dst_ids = idx_to_node.get(dst, {})
        arr = edge_arrays[t]
        for i in order:
            weight = float(w[i])
            if weight <= 0.0:
                continue
            u, v = int(arr[0, i]), int(arr[1, i])
            if u not in src_ids or v not in dst_ids:
                continue
            edge_weights.append((src_ids[u], dst_ids[v], weight))
            node_weights.append((src_ids[u], weight))
            node_weights.append((dst_ids[v], weight))
    return node_weights, edge_weights
