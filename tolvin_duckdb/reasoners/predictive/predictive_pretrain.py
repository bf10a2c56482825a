"""Self-supervised pre-training of a GNN encoder, by link prediction or attribute masking.

The encoder's weights seed later supervised training on the tensor back end. The model classes
exist only when the tensor libraries load; the functions always exist, so that a bad method is
refused and a missing back end answers None on every installation. Negative sampling also works
on plain integer arrays, drawing from numpy's global generator, so callers without the tensor
library can use it.
"""
from __future__ import annotations

from typing import Any, Mapping, Optional

import numpy as np

from tolvin_duckdb.reasoners.predictive.predictive_nn import HAS_TORCH_PYG

_VALID_METHODS = ("link_prediction", "attribute_masking")

_DEFAULTS = {"hidden_channels": 32, "out_channels": 16, "n_epochs": 50, "lr": 0.01, "mask_ratio": 0.2}

if HAS_TORCH_PYG:
    import torch
    import torch.nn.functional as F
    from torch_geometric.data import HeteroData
    from torch_geometric.nn import SAGEConv, to_hetero

    class BaseSAGEEncoder(torch.nn.Module):
        """Two SAGE layers with a ReLU between them; widths are inferred from the first input."""

        def __init__(self, hidden_channels: int, out_channels: int) -> None:
            super().__init__()
            self.conv1 = SAGEConv((-1, -1), hidden_channels)
            self.conv2 = SAGEConv((-1, -1), out_channels)

        def forward(self, x: Any, edge_index: Any) -> Any:
            x = self.conv1(x, edge_index).relu()
            return self.conv2(x, edge_index)

    class GNNPretrainModel(torch.nn.Module):
        """Heterogeneous encoder plus, for attribute masking, one feature decoder per concept."""

        def __init__(
            self,
            metadata: Any,
            hidden_channels: int,
            out_channels: int,
            features_dict: Mapping,
            method: str = "link_prediction",
        ) -> None:
            super().__init__()
            self.method = method
            # Parameter names start with conv1/conv2 so the supervised trainer can match them by name.
            self.encoder = to_hetero(BaseSAGEEncoder(hidden_channels, out_channels), metadata, aggr="sum")
            if method == "attribute_masking":
                self.decoders = torch.nn.ModuleDict()
                for concept, features in features_dict.items():
                    self.decoders[concept] = torch.nn.Linear(out_channels, np.asarray(features).shape[1])

        def forward(self, x_dict: Any, edge_index_dict: Any) -> Any:
            return self.encoder(x_dict, edge_index_dict)

        def decode_features(self, z_dict: Mapping) -> dict:
            if self.method != "attribute_masking":
                return {}
            out_rec = {}
            for concept, decoder in self.decoders.items():
                out_rec[concept] = decoder(z_dict[concept])
            return out_rec


def _is_tensor(value: Any) -> bool:
    return HAS_TORCH_PYG and isinstance(value, torch.Tensor)


def sample_negative_edges(
    edge_index: Any, num_nodes_src: int, num_nodes_dst: int, num_neg_samples: Optional[int] = None
) -> Any:
    """Samples negative edges for a bipartite or homogeneous edge list using vectorized PyTorch operations."""
    tensor = _is_tensor(edge_index)
    if not tensor:
        edge_index = np.asarray(edge_index, dtype=np.int64).reshape(2, -1)
    if num_neg_samples is None:
        num_neg_samples = int(edge_index.shape[1])
    pos_flat = edge_index[0] * num_nodes_dst + edge_index[1]
    pos_flat_unique = torch.unique(pos_flat) if tensor else np.unique(pos_flat)
    kept_src: list = []
    kept_dst: list = []
    found = 0
    batch_size = max(num_neg_samples, 4096)
    attempts = 0
    # Attempts count drawn candidates, so at most ten batches are drawn however scarce negatives are.
    max_attempts = num_neg_samples * 10
    while found < num_neg_samples and attempts < max_attempts:
        if tensor:
            src_cand = torch.randint(0, num_nodes_src, (batch_size,), dtype=torch.int64, device=edge_index.device)
            dst_cand = torch.randint(0, num_nodes_dst, (batch_size,), dtype=torch.int64, device=edge_index.device)
            keep = ~torch.isin(src_cand * num_nodes_dst + dst_cand, pos_flat_unique)
        else:
            src_cand = np.random.randint(0, num_nodes_src, size=batch_size, dtype=np.int64)
            dst_cand = np.random.randint(0, num_nodes_dst, size=batch_size, dtype=np.int64)
            keep = ~np.isin(src_cand * num_nodes_dst + dst_cand, pos_flat_unique)
        kept_src.append(src_cand[keep])
        kept_dst.append(dst_cand[keep])
        found += int(keep.sum())
        attempts += batch_size
    if tensor:
        empty = torch.empty(0, dtype=torch.int64, device=edge_index.device)
        neg_src = torch.cat(kept_src) if kept_src else empty
        neg_dst = torch.cat(kept_dst) if kept_dst else empty
        return torch.stack([neg_src[:num_neg_samples], neg_dst[:num_neg_samples]])
    neg_src = np.concatenate(kept_src) if kept_src else np.empty(0, dtype=np.int64)
    neg_dst = np.concatenate(kept_dst) if kept_dst else np.empty(0, dtype=np.int64)
    return np.stack([neg_src[:num_neg_samples], neg_dst[:num_neg_samples]])


def _graph_layout(
    features_dict: Mapping, edge_index_dict: Mapping, node_to_idx: Optional[Mapping]
) -> tuple[list, dict]:
    """The pre-training graph's node types and, for types without features, their row counts."""
    node_types: list = []
    for (src, _, dst), pairs in edge_index_dict.items():
        if len(pairs) > 0:
            for concept in (src, dst):
                if concept not in node_types:
                    node_types.append(concept)
    if not node_types:
        node_types = list(features_dict)
    node_sizes: dict = {}
    for concept in node_types:
        if concept in features_dict:
            continue
        size = len(node_to_idx[concept]) if node_to_idx and concept in node_to_idx else 1
        for (src, _, dst), pairs in edge_index_dict.items():
            if len(pairs) == 0:
                continue
            arr = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
            if src == concept:
                size = max(size, int(arr[:, 0].max()) + 1)
            if dst == concept:
                size = max(size, int(arr[:, 1].max()) + 1)
        node_sizes[concept] = size
    return node_types, node_sizes


def _link_prediction_loss(model: Any, data: Any) -> tuple[Any, int]:
    z_dict = model(data.x_dict, data.edge_index_dict)
    loss = torch.tensor(0.0)
    total_edges = 0
    for (src, _, dst), edge_index in data.edge_index_dict.items():
        if edge_index.shape[1] == 0:
            continue
        z_src, z_dst = z_dict[src], z_dict[dst]
        pos_scores = (z_src[edge_index[0]] * z_dst[edge_index[1]]).sum(dim=-1)
        neg_edge_index = sample_negative_edges(edge_index, z_src.shape[0], z_dst.shape[0]).to(edge_index.device)
        # Without a negative the positive term alone would pull every embedding together.
        if neg_edge_index.shape[1] == 0:
            continue
        neg_scores = (z_src[neg_edge_index[0]] * z_dst[neg_edge_index[1]]).sum(dim=-1)
        pos_loss = F.binary_cross_entropy_with_logits(pos_scores, torch.ones_like(pos_scores))
        neg_loss = F.binary_cross_entropy_with_logits(neg_scores, torch.zeros_like(neg_scores))
        loss = loss + (pos_loss + neg_loss)
        total_edges += 1
    return loss, total_edges


def _attribute_masking_loss(model: Any, data: Any, mask_ratio: float) -> tuple[Any, int]:
    masked_x_dict = {}
    masks_dict = {}
    for concept, x in data.x_dict.items():
        mask = torch.rand(x.shape) < mask_ratio
        masked_x = x.clone()
        masked_x[mask] = 0.0
        masked_x_dict[concept] = masked_x
        masks_dict[concept] = mask
    z_dict = model(masked_x_dict, data.edge_index_dict)
    rec_x_dict = model.decode_features(z_dict)
    loss = torch.tensor(0.0)
    total_concepts = 0
    for concept, mask in masks_dict.items():
        if mask.any():
            loss = loss + F.mse_loss(rec_x_dict[concept][mask], data.x_dict[concept][mask])
            total_concepts += 1
    return loss, total_concepts


def pretrain_gnn_local(
    features_dict: Mapping,
    edge_index_dict: Mapping,
    method: str = "link_prediction",
    hyperparams: Optional[Mapping] = None,
    node_to_idx: Optional[Mapping] = None,
) -> Any:
    """Performs self-supervised pretraining over a heterogeneous graph."""
    if method not in _VALID_METHODS:
        raise ValueError(f"pretrain_gnn_local: unknown method {method!r}, expected one of {_VALID_METHODS}")
    if not HAS_TORCH_PYG:
        return None
    params = hyperparams or {}
    hidden_channels = params.get("hidden_channels", _DEFAULTS["hidden_channels"])
    out_channels = params.get("out_channels", _DEFAULTS["out_channels"])
    n_epochs = params.get("n_epochs", _DEFAULTS["n_epochs"])
    lr = params.get("lr", _DEFAULTS["lr"])
    mask_ratio = params.get("mask_ratio", _DEFAULTS["mask_ratio"])

    node_types, node_sizes = _graph_layout(features_dict, edge_index_dict, node_to_idx)
    data = HeteroData()
    for concept in node_types:
        if concept in features_dict:
            data[concept].x = torch.as_tensor(np.asarray(features_dict[concept]), dtype=torch.float32)
        else:
            data[concept].x = torch.ones((node_sizes[concept], 1), dtype=torch.float32)
    for etype, pairs in edge_index_dict.items():
        index = torch.as_tensor(np.asarray(pairs, dtype=np.int64).reshape(-1, 2), dtype=torch.int64)
        data[etype].edge_index = index.t().contiguous()

    model = GNNPretrainModel(data.metadata(), hidden_channels, out_channels, features_dict, method)
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    model.train()
    for _ in range(n_epochs):
        optimizer.zero_grad()
        if method == "link_prediction":
            loss, contributors = _link_prediction_loss(model, data)
        else:
            loss, contributors = _attribute_masking_loss(model, data, mask_ratio)
        if contributors > 0:
            (loss / contributors).backward()
            optimizer.step()
    model.eval()
    return model
