"""The tensor training back end of the graph estimator: device choice, training, read-out and explanation.

The back end needs torch and torch_geometric. Whether both load is decided once, here, and published as
`HAS_TORCH_PYG`; the network classes and the tensor homophily measure exist only when it is true. The
entry points (`train_gnn_local`, `evaluate_gnn_local`, `explain_gnn_local`, `resolve_torch_device`) and
`assign_node_labels`, which the array back end shares, exist either way and give empty results without
the libraries.
"""
from __future__ import annotations

import math
from typing import Any, Iterable

import numpy as np
import pandas as pd

try:
    import torch
    import torch.nn.functional as F
    from torch_geometric.data import HeteroData
    from torch_geometric.nn import HeteroConv, MessagePassing, SAGEConv, to_hetero  # noqa: F401
    from torch_geometric.explain import Explainer, GNNExplainer

    HAS_TORCH_PYG = True
except ImportError:  # only a missing library or name switches the back end off; other failures surface
    HAS_TORCH_PYG = False

# A relation whose mean end-to-end feature cosine is at most this gets the high-pass convolution.
HIGH_PASS_THRESHOLD = 0.3

_DEFAULT_HIDDEN_CHANNELS = 32
_DEFAULT_EPOCHS = 10
_DEFAULT_LR = 0.01

# The mask-learning explanation: optimisation steps, noisy passes per step and the loss weights.
_EXPLAIN_STEPS = 20
_EXPLAIN_PASSES = 5
_EXPLAIN_LR = 0.1
_SPARSITY_WEIGHT = 0.05
_VARIANCE_WEIGHT = 1.0
_GNNEXPLAINER_EPOCHS = 10


# ---------------------------------------------------------------------------
# Device choice


def resolve_torch_device(device: Any) -> Any:
    """The tensor device for `device`, refusing one this installation cannot use (no fallback to the CPU)."""
    if not HAS_TORCH_PYG:
        return None
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        requested = device
    else:
        try:
            requested = torch.device(device)
        except (RuntimeError, TypeError, ValueError) as error:
            raise ValueError(
                f"GNN(device={device!r}) is not a device string PyTorch understands "
                f'(expected e.g. "cpu", "cuda", "cuda:0", "mps"): {error}'
            ) from None
    available = _available_device_types()
    if requested.type in available:
        return requested
    raise ValueError(
        f"GNN(device={device!r}) was requested but '{requested.type}' is not available in this PyTorch install. "
        f"Available: {', '.join(available)}. "
        "Training will NOT silently fall back to CPU -- pass device='cpu' if that is what you want."
    )


def _available_device_types() -> list:
    # Asked afresh on every call: availability can change while the process runs (drivers, env vars).
    available = ["cpu"]
    if torch.cuda.is_available():
        available.append("cuda")
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        available.append("mps")
    return available


# ---------------------------------------------------------------------------
# Labels (shared with the array back end, so independent of the tensor libraries)


def _is_missing(label: Any) -> bool:
    try:
        missing = pd.isna(label)
    except (TypeError, ValueError):
        return False
    # A list-like label gives an array of answers; it is not a missing scalar.
    return missing if isinstance(missing, (bool, np.bool_)) else False


def assign_node_labels(
    node_to_idx: dict,
    src_cname: Any,
    ids: Iterable,
    labels: Iterable,
    mask: Any,
    y: Any,
    is_regression: bool,
) -> None:
    """Write the labelled source-concept nodes of one split into `mask` and `y`, in place.

    Identifiers resolve only through the source concept's own index: ids repeat across concepts, and a
    label must never land in another concept's row.
    """
    if not src_cname:
        return
    index = node_to_idx.get(src_cname) or {}
    for nid, label in zip(ids, labels):
        try:
            idx = index.get(nid)
        except TypeError:  # an unhashable identifier is no node of the concept
            continue
        if idx is None or _is_missing(label):
            continue
        # Converted before anything is written, so a label that fails leaves its node untouched.
        value = float(label) if is_regression else int(label)
        mask[idx] = True
        y[idx] = value


# ---------------------------------------------------------------------------
# Shared graph helpers


def _edge_type_text(etype: tuple) -> str:
    return "(" + ", ".join(f"'{part}'" for part in etype) + ")"


def _edge_rows(edges: Any) -> np.ndarray:
    """Edges as an E x 2 int64 array; an empty list keeps its two columns."""
    return np.asarray(edges, dtype=np.int64).reshape(-1, 2)


def _node_sizes(features_dict: dict, edge_index_dict: dict, node_to_idx: dict, train_cname: Any) -> dict:
    """Node count per node type: feature rows, else index entries, else 1; raised to cover every edge row."""
    node_types: dict = {}  # insertion-ordered set: node types keep a repeatable order
    if train_cname:
        node_types[train_cname] = None
    for (src, _, dst), edges in edge_index_dict.items():
        if len(edges) > 0:
            node_types[src] = None
            node_types[dst] = None
    sizes = {}
    for name in node_types:
        if name in features_dict:
            sizes[name] = int(np.asarray(features_dict[name]).shape[0])
        elif node_to_idx and name in node_to_idx:
            sizes[name] = len(node_to_idx[name])
        else:
            sizes[name] = 1
    for (src, _, dst), edges in edge_index_dict.items():
        if len(edges) == 0:
            continue
        rows = _edge_rows(edges)
        sizes[src] = max(sizes.get(src, 0), int(rows[:, 0].max()) + 1)
        sizes[dst] = max(sizes.get(dst, 0), int(rows[:, 1].max()) + 1)
    return sizes


def _select_edges(
    etype: tuple,
    edge_index: np.ndarray,
    weights: np.ndarray,
    top_k: Any,
    idx_to_node: dict,
    node_weights: list,
    edge_weights: list,
) -> None:
    """Report the `top_k` heaviest edges of one edge type with positive weight, and their end nodes."""
    src, _, dst = etype
    order = np.argsort(weights)[::-1][:top_k]
    for i in order:
        u = int(edge_index[0][i])
        v = int(edge_index[1][i])
        w = float(weights[i])
        if w > 0.0:
            source_id = idx_to_node[src][u]
            target_id = idx_to_node[dst][v]
            edge_weights.append((source_id, target_id, w))
            node_weights.append((source_id, w))
            node_weights.append((target_id, w))


# ---------------------------------------------------------------------------
# The network (only with the tensor libraries)

if HAS_TORCH_PYG:

    class AdaptiveConv(MessagePassing):
        """One relation's convolution: a self term plus the mean message, low pass or high pass.

        High pass sends the destination's projection minus the source's, which lets a relation between
        dissimilar nodes carry their difference instead of washing it out.
        """

        def __init__(self, in_channels: Any, out_channels: int) -> None:
            super().__init__(aggr="mean")
            # Input widths differ per concept and are only known at the first call.
            self.lin_src = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_dst = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_self = torch.nn.LazyLinear(out_channels, bias=True)
            self.high_pass = False
            self._edge_mask = None

        def forward(self, x: Any, edge_index: Any) -> Any:
            if not isinstance(x, (tuple, list)):
                x = (x, x)
            x_src, x_dst = x
            # Both projections run in either mode so that both lazy layers are sized on the first call.
            feat_src = self.lin_src(x_src)
            feat_dst = self.lin_dst(x_dst)
            out = self.propagate(edge_index, x=(feat_src, feat_dst))
            return self.lin_self(x_dst) + out

        def message(self, x_i: Any, x_j: Any) -> Any:
            msg = x_i - x_j if self.high_pass else x_j
            if self._edge_mask is not None:
                msg = msg * self._edge_mask.view(-1, 1)
            return msg

    class LocalHeteroSAGE(torch.nn.Module):
        """Two adaptive convolutions with a rectifier between, written for one graph; made heterogeneous later."""

        def __init__(self, hidden_channels: int, out_channels: int) -> None:
            super().__init__()
            self.conv1 = AdaptiveConv((-1, -1), hidden_channels)
            self.conv2 = AdaptiveConv((-1, -1), out_channels)

        def forward(self, x: Any, edge_index: Any) -> Any:
            h = F.relu(self.conv1(x, edge_index))
            return self.conv2(h, edge_index)

    def get_hetero_conv_module(hetero_conv: Any, etype: tuple) -> Any:
        """The convolution registered for `etype` in a converted layer, or None.

        The key form of the per-edge-type containers belongs to the graph library and has varied, so
        every form it has used is tried before a containment match on the three names.
        """
        parts = tuple(etype)
        if hasattr(hetero_conv, "convs"):
            convs = hetero_conv.convs
            if parts in convs:
                return convs[parts]
            if "___".join(parts) in convs:
                return convs["___".join(parts)]
        try:
            found = parts in hetero_conv
        except TypeError:
            return None
        if found:
            return hetero_conv[parts]
        for key in ("___".join(parts), "__".join(parts), ", ".join(parts), str(parts)):
            if key in hetero_conv:
                return hetero_conv[key]
        for key in hetero_conv:
            if isinstance(key, str) and all(part in key for part in parts):
                return hetero_conv[key]
            if isinstance(key, tuple) and all(part in key for part in parts):
                return hetero_conv[key]
        return None

    def classify_relationship_homophily(features_dict: dict, edge_index_dict: dict) -> dict:
        """Mean cosine similarity of the end nodes' features per edge type (1.0 where it cannot be measured)."""
        result = {}
        for etype, edges in edge_index_dict.items():
            result[etype] = _tensor_homophily(features_dict, etype, edges)
        return result

    def _tensor_homophily(features_dict: dict, etype: tuple, edges: Any) -> float:
        src, _, dst = etype
        if len(edges) == 0 or src not in features_dict or dst not in features_dict:
            return 1.0
        edge_index = torch.as_tensor(_edge_rows(edges)).t()
        x_src = torch.as_tensor(np.asarray(features_dict[src]), dtype=torch.float32)
        x_dst = torch.as_tensor(np.asarray(features_dict[dst]), dtype=torch.float32)
        a = x_src[edge_index[0]]
        b = x_dst[edge_index[1]]
        if a.size(1) == 0 or b.size(1) == 0:
            return 1.0
        # Columns are compared by position; features beyond the common width are ignored.
        width = min(a.size(1), b.size(1))
        similarity = float(F.cosine_similarity(a[:, :width], b[:, :width], dim=-1).mean())
        return 1.0 if math.isnan(similarity) else similarity


# ---------------------------------------------------------------------------
# Training


def _training_error(src_cname: Any) -> ValueError:
    return ValueError(
        f"GNN training failed: the training relationship for concept '{src_cname}' matched zero nodes "
        "(train_mask is entirely False). This happens when the training relationship/query matches zero rows "
        "(e.g. an over-restrictive .where() filter) or when every matched training id failed to resolve against "
        "the graph's node index for this concept. Check that the training relationship returns at least one row "
        f"whose id exists among the graph nodes for '{src_cname}'."
    )


def _build_graph(features_dict: dict, edge_index_dict: dict, node_sizes: dict) -> Any:
    data = HeteroData()
    for name, size in node_sizes.items():
        if name in features_dict:
            data[name].x = torch.as_tensor(np.asarray(features_dict[name]), dtype=torch.float32)
        else:
            # A featureless concept still needs an input: one constant column.
            data[name].x = torch.ones((size, 1), dtype=torch.float32)
    for etype, edges in edge_index_dict.items():
        data[etype].edge_index = torch.as_tensor(_edge_rows(edges)).t().contiguous()
    return data


def _labels_and_masks(
    node_to_idx: dict, src_cname: Any, num_nodes: int, train_df: Any, val_df: Any, is_regression: bool
) -> tuple:
    # Written on host arrays (one tensor write per label would be slow), then handed over as tensors.
    y = np.zeros(num_nodes, dtype=np.float32 if is_regression else np.int64)
    train_mask = np.zeros(num_nodes, dtype=bool)
    val_mask = np.zeros(num_nodes, dtype=bool)
    assign_node_labels(
        node_to_idx, src_cname, train_df.iloc[:, 0].tolist(), train_df.iloc[:, 1].tolist(), train_mask, y,
        is_regression,
    )
    if not train_mask.any():
        raise _training_error(src_cname)
    # A frame without columns is what the estimator passes when it has no validation relation.
    if val_df is not None and len(getattr(val_df, "shape", ())) == 2 and val_df.shape[1] >= 2:
        assign_node_labels(
            node_to_idx, src_cname, val_df.iloc[:, 0].tolist(), val_df.iloc[:, 1].tolist(), val_mask, y,
            is_regression,
        )
    return torch.from_numpy(y), torch.from_numpy(train_mask), torch.from_numpy(val_mask)


def _set_relation_modes(torch_model: Any, metadata: tuple, relation_homophily: dict) -> None:
    for etype in metadata[1]:
        homophily_val = relation_homophily.get(etype, 1.0)
        is_high_pass = homophily_val <= HIGH_PASS_THRESHOLD
        mode = "HETEROPHILY (High-Pass Conv)" if is_high_pass else "HOMOPHILY (Low-Pass SAGE)"
        print(
            f"Marlo Dynamic Harmonization - Relation {_edge_type_text(etype)}: "
            f"homophily = {homophily_val:.4f} -> {mode}"
        )
        for layer in (torch_model.conv1, torch_model.conv2):
            conv = get_hetero_conv_module(layer, etype)
            if conv is not None:
                conv.high_pass = is_high_pass


def _load_pretrained(torch_model: Any, pretrained_model: Any) -> None:
    pretrained_dict = pretrained_model.encoder.state_dict()
    model_dict = torch_model.state_dict()
    matched = {
        name: tensor
        for name, tensor in pretrained_dict.items()
        if name in model_dict and tuple(tensor.shape) == tuple(model_dict[name].shape)
    }
    model_dict.update(matched)
    torch_model.load_state_dict(model_dict)
    print(f"Successfully loaded {len(matched)} matching parameter weights from pretrained encoder.")


def _logic_probabilities(pred: Any, is_regression: bool) -> Any:
    if is_regression:
        return pred.squeeze(-1)
    if pred.size(-1) > 1:
        return F.softmax(pred, dim=-1)[:, 1]
    return torch.sigmoid(pred).squeeze(-1)


def train_gnn_local(
    features_dict: dict,
    edge_index_dict: dict,
    train_df: Any,
    val_df: Any,
    train_cname: Any,
    task_type: str,
    node_to_idx: dict,
    hyperparams: dict,
    id_to_concept: Any = None,
    pretrained_model: Any = None,
    logic_losses: Any = None,
    logic_weight: float = 0.1,
    device: Any = "cpu",
) -> tuple:
    """Train the heterogeneous network on the whole graph; returns (model in evaluation mode, graph object)."""
    if not HAS_TORCH_PYG:
        return None, None
    torch_device = resolve_torch_device(device)

    node_sizes = _node_sizes(features_dict, edge_index_dict, node_to_idx, train_cname)
    data = _build_graph(features_dict, edge_index_dict, node_sizes)

    src_cname = train_cname if train_cname else list(node_to_idx)[0]
    num_nodes = node_sizes[src_cname]
    is_regression = task_type == "regression"
    y, train_mask, val_mask = _labels_and_masks(node_to_idx, src_cname, num_nodes, train_df, val_df, is_regression)
    data[src_cname].y = y
    data[src_cname].train_mask = train_mask
    data[src_cname].val_mask = val_mask
    data = data.to(torch_device)
    y = data[src_cname].y
    train_mask = data[src_cname].train_mask

    settings = hyperparams or {}
    hidden_channels = settings.get("hidden_channels", _DEFAULT_HIDDEN_CHANNELS)
    n_epochs = settings.get("n_epochs", _DEFAULT_EPOCHS)
    lr = settings.get("lr", _DEFAULT_LR)
    out_channels = 1 if is_regression else int(y[train_mask].max().item()) + 1

    relation_homophily = classify_relationship_homophily(features_dict, edge_index_dict)
    metadata = data.metadata()
    base_model = LocalHeteroSAGE(hidden_channels, out_channels)
    torch_model = to_hetero(base_model, metadata, aggr="sum").to(torch_device)
    _set_relation_modes(torch_model, metadata, relation_homophily)

    # Sizes the lazy projections, so that every parameter exists before weights are copied or collected.
    with torch.no_grad():
        torch_model(data.x_dict, data.edge_index_dict)
    torch_model = torch_model.to(torch_device)

    if pretrained_model is not None:
        _load_pretrained(torch_model, pretrained_model)

    optimizer = torch.optim.Adam(torch_model.parameters(), lr=lr)
    criterion = torch.nn.MSELoss() if is_regression else torch.nn.CrossEntropyLoss()
    torch_model.train()
    for _ in range(n_epochs):
        optimizer.zero_grad()
        pred = torch_model(data.x_dict, data.edge_index_dict)[src_cname]
        if is_regression:
            loss = criterion(pred[train_mask].squeeze(-1), y[train_mask])
        else:
            loss = criterion(pred[train_mask], y[train_mask])
        if logic_losses:
            probs = _logic_probabilities(pred, is_regression)
            for term in logic_losses:
                violation = term(probs)
                if violation.numel() > 0:
                    loss = loss + logic_weight * violation.mean()
        loss.backward()
        optimizer.step()

    torch_model.eval()
    return torch_model, data


# ---------------------------------------------------------------------------
# Read-out


def evaluate_gnn_local(
    torch_model: Any, pyg_data: Any, ids: Iterable, node_to_idx: dict, src_cname: Any, task_type: str
) -> tuple:
    """(class-1 probability, label, value) per id; an id without a row gets (0.0, 0, 0.0)."""
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], [], []
    probs: list = []
    labels: list = []
    values: list = []
    with torch.no_grad():
        preds = torch_model(pyg_data.x_dict, pyg_data.edge_index_dict)[src_cname]
        is_regression = task_type == "regression"
        # One host copy for the whole graph; the per-id work is then lookups only.
        raw = preds.detach().cpu().numpy()
        class_probs = None if is_regression else F.softmax(preds, dim=-1).detach().cpu().numpy()
    for nid in ids:
        idx = node_to_idx[src_cname].get(nid)
        if idx is None:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        if is_regression:
            # max() keeps 0.0 for a NaN output as well as for a negative one.
            val_clipped = max(0.0, float(raw[idx].item()))
            values.append(val_clipped)
            probs.append(1.0)
            labels.append(val_clipped)
        else:
            row = class_probs[idx]
            probs.append(float(row[1]) if row.shape[0] > 1 else float(row[0]))
            labels.append(int(np.argmax(raw[idx])))
            values.append(0.0)
    return probs, labels, values


# ---------------------------------------------------------------------------
# Explanation


def explain_gnn_local(
    torch_model: Any,
    pyg_data: Any,
    target_id: Any,
    node_to_idx: dict,
    idx_to_node: dict,
    src_cname: Any,
    task_type: str,
    top_k: Any,
    method: Any = "ood_robust",
    noise_std: Any = 0.1,
) -> tuple:
    """(node_weights, edge_weights) of the edges that matter most to one target node's output."""
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], []
    node_weights: list = []
    edge_weights: list = []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    if method == "ood_robust":
        _explain_ood_robust(
            torch_model, pyg_data, target_idx, idx_to_node, src_cname, task_type, top_k, noise_std,
            node_weights, edge_weights,
        )
    else:
        _explain_with_library(
            torch_model, pyg_data, target_idx, idx_to_node, src_cname, task_type, top_k, node_weights, edge_weights
        )
    return node_weights, edge_weights


def _mask_keys(etype: tuple) -> tuple:
    a, b, c = etype
    return (f"{a}__{b}__{c}", f"('{a}', '{b}', '{c}')", str(tuple(etype)))


def _explain_ood_robust(
    torch_model: Any,
    pyg_data: Any,
    target_idx: int,
    idx_to_node: dict,
    src_cname: Any,
    task_type: str,
    top_k: Any,
    noise_std: Any,
    node_weights: list,
    edge_weights: list,
) -> None:
    """Learn one weight per edge that keeps the target's output stable under feature noise, with few edges."""
    x_dict = pyg_data.x_dict
    edge_index_dict = pyg_data.edge_index_dict
    edge_masks = {}
    mask_params = []
    for etype, edge_index in edge_index_dict.items():
        logits = torch.nn.Parameter(
            torch.zeros(edge_index.size(1), dtype=torch.float32, device=edge_index.device)
        )
        edge_masks[etype] = logits
        mask_params.append(logits)
    passing = [(name, module) for name, module in torch_model.named_modules() if isinstance(module, MessagePassing)]

    def apply_masks() -> None:
        for name, module in passing:
            for etype, logits in edge_masks.items():
                if any(key in name for key in _mask_keys(etype)):
                    module._edge_mask = torch.sigmoid(logits)
                    break

    def remove_masks() -> None:
        for _, module in passing:
            module._edge_mask = None

    torch_model.eval()
    try:
        with torch.no_grad():
            remove_masks()
            orig_pred = torch_model(x_dict, edge_index_dict)[src_cname][target_idx].clone()
        optimizer = torch.optim.Adam(mask_params, lr=_EXPLAIN_LR)
        is_regression = task_type == "regression"
        criterion = torch.nn.MSELoss() if is_regression else torch.nn.CrossEntropyLoss()
        for _ in range(_EXPLAIN_STEPS):
            optimizer.zero_grad()
            apply_masks()
            perturb_preds = []
            for _ in range(_EXPLAIN_PASSES):
                perturbed_x = {name: x + torch.randn_like(x) * noise_std for name, x in x_dict.items()}
                perturb_preds.append(torch_model(perturbed_x, edge_index_dict)[src_cname][target_idx])
            passes = torch.stack(perturb_preds)
            loss_pred = _fidelity_loss(passes, orig_pred, is_regression, criterion)
            loss_sparse = 0.0
            for logits in mask_params:
                loss_sparse = loss_sparse + torch.sigmoid(logits).mean()
            loss_var = torch.var(passes, dim=0).mean()
            loss = loss_pred + _SPARSITY_WEIGHT * loss_sparse + _VARIANCE_WEIGHT * loss_var
            # Gradients for the mask logits only: the caller's model must not be left holding gradients.
            grads = torch.autograd.grad(loss, mask_params)
            for logits, grad in zip(mask_params, grads):
                logits.grad = grad
            optimizer.step()
    finally:
        remove_masks()

    for etype, logits in edge_masks.items():
        weights = torch.sigmoid(logits).detach().cpu().numpy().astype(np.float32)
        edge_index = edge_index_dict[etype].detach().cpu().numpy()
        _select_edges(etype, edge_index, weights, top_k, idx_to_node, node_weights, edge_weights)


def _fidelity_loss(passes: Any, orig_pred: Any, is_regression: bool, criterion: Any) -> Any:
    """How far the noisy passes drift from the clean prediction: the mean for a value, the class otherwise."""
    if is_regression:
        return criterion(passes.mean(dim=0), orig_pred)
    if orig_pred.numel() > 1:
        target_label = torch.argmax(orig_pred, dim=-1).view(-1).expand(_EXPLAIN_PASSES)
        return criterion(passes, target_label)
    target = 1.0 if float(orig_pred.item()) > 0.0 else 0.0
    target_label = torch.full((_EXPLAIN_PASSES,), target, dtype=passes.dtype, device=passes.device)
    return F.binary_cross_entropy_with_logits(passes.squeeze(-1), target_label)


def _explain_with_library(
    torch_model: Any,
    pyg_data: Any,
    target_idx: int,
    idx_to_node: dict,
    src_cname: Any,
    task_type: str,
    top_k: Any,
    node_weights: list,
    edge_weights: list,
) -> None:
    class HeteroModelWrapper(torch.nn.Module):
        """The heterogeneous model seen as one node type's output, as the library's explainer expects."""

        def __init__(self, model: Any, target_node_type: Any) -> None:
            super().__init__()
            self.model = model
            self.target_node_type = target_node_type

        def forward(self, x_dict: Any, edge_index_dict: Any) -> Any:
            return self.model(x_dict, edge_index_dict)[self.target_node_type]

    explainer = Explainer(
        model=HeteroModelWrapper(torch_model, src_cname),
        algorithm=GNNExplainer(epochs=_GNNEXPLAINER_EPOCHS),
        explanation_type="model",
        node_mask_type="attributes",
        edge_mask_type="object",
        model_config={
            "mode": "regression" if task_type == "regression" else "multiclass_classification",
            "task_level": "node",
            "return_type": "raw",
        },
    )
    explanation = explainer(pyg_data.x_dict, pyg_data.edge_index_dict, index=target_idx)
    edge_index_dict = pyg_data.edge_index_dict
    for etype, mask in explanation.edge_mask_dict.items():
        if etype not in edge_index_dict:
            continue
        weights = mask.detach().cpu().numpy()
        edge_index = edge_index_dict[etype].detach().cpu().numpy()
        _select_edges(etype, edge_index, weights, top_k, idx_to_node, node_weights, edge_weights)
