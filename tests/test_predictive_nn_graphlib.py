"""A small stand-in for the graph library, written on plain torch, and the choice of library for the tests.

`tensor_backend()` is the back end the tensor tests run: the installed module on the real graph library
when that is installed, else a private copy loaded by `load_backend()` while this stand-in answers its
imports (the real module object, flag false, is left as it is). The stand-in does only what the back end relies on:
mean/sum message passing from row 0 to row 1 of an edge index, a heterogeneous graph object, a conversion
that copies each convolution per edge type (keys joined by "__") and sums per destination with a rectifier
between layers, and an explainer that records its configuration.
"""
from __future__ import annotations

import copy
import importlib.util
import sys
import types
from typing import Any

import pytest

torch = pytest.importorskip("torch")

_BACKEND = "tolvin_duckdb.reasoners.predictive.predictive_nn"


class MessagePassing(torch.nn.Module):
    def __init__(self, aggr: str = "add") -> None:
        super().__init__()
        self.aggr = aggr
        self._edge_mask = None

    def propagate(self, edge_index: Any, x: Any) -> Any:
        x_src, x_dst = x if isinstance(x, tuple) else (x, x)
        src, dst = edge_index[0], edge_index[1]
        msg = self.message(x_dst.index_select(0, dst), x_src.index_select(0, src))
        out = msg.new_zeros((x_dst.size(0), msg.size(1))).index_add(0, dst, msg)
        if self.aggr == "mean":
            count = msg.new_zeros(x_dst.size(0)).index_add(0, dst, torch.ones(dst.numel(), dtype=msg.dtype))
            out = out / count.clamp(min=1).unsqueeze(-1)
        return out


class HeteroData:
    def __init__(self) -> None:
        self._nodes: dict = {}
        self._edges: dict = {}

    def __getitem__(self, key: Any) -> Any:
        table = self._edges if isinstance(key, tuple) else self._nodes
        return table.setdefault(key, types.SimpleNamespace())

    @property
    def x_dict(self) -> dict:
        return {name: store.x for name, store in self._nodes.items() if hasattr(store, "x")}

    @property
    def edge_index_dict(self) -> dict:
        return {etype: store.edge_index for etype, store in self._edges.items()}

    def metadata(self) -> tuple:
        return list(self._nodes), list(self._edges)

    def to(self, device: Any) -> "HeteroData":
        for store in list(self._nodes.values()) + list(self._edges.values()):
            for name, value in vars(store).items():
                if isinstance(value, torch.Tensor):
                    setattr(store, name, value.to(device))
        return self


class _HeteroModel(torch.nn.Module):
    def __init__(self, base: Any, edge_types: list) -> None:
        super().__init__()
        self.layer_names = []
        for name, child in base.named_children():
            if isinstance(child, MessagePassing):
                copies = {"__".join(etype): copy.deepcopy(child) for etype in edge_types}
                setattr(self, name, torch.nn.ModuleDict(copies))
                self.layer_names.append(name)

    def forward(self, x_dict: dict, edge_index_dict: dict) -> dict:
        for position, name in enumerate(self.layer_names):
            layer = getattr(self, name)
            out: dict = {}
            for etype, edge_index in edge_index_dict.items():
                src, _, dst = etype
                inputs = x_dict[src] if src == dst else (x_dict[src], x_dict[dst])
                result = layer["__".join(etype)](inputs, edge_index)
                out[dst] = out[dst] + result if dst in out else result
            last = position == len(self.layer_names) - 1
            x_dict = out if last else {node: torch.relu(value) for node, value in out.items()}
        return x_dict


def to_hetero(module: Any, metadata: tuple, aggr: str = "sum") -> Any:
    assert aggr == "sum"
    return _HeteroModel(module, metadata[1])


class GNNExplainer:
    def __init__(self, epochs: int) -> None:
        self.epochs = epochs


class Explainer:
    """Records how it was configured and called; answers with the masks a test put in `next_masks`."""

    calls: list = []
    next_masks: dict = {}

    def __init__(self, **config: Any) -> None:
        self.config = config

    def __call__(self, x_dict: dict, edge_index_dict: dict, index: Any) -> Any:
        output = self.config["model"](x_dict, edge_index_dict)
        Explainer.calls.append({"config": self.config, "index": index, "output": output})
        return types.SimpleNamespace(edge_mask_dict=dict(Explainer.next_masks))


class _Unused:
    pass


def _library_modules() -> dict:
    root = types.ModuleType("torch_geometric")
    data = types.ModuleType("torch_geometric.data")
    data.HeteroData = HeteroData
    nn = types.ModuleType("torch_geometric.nn")
    nn.MessagePassing = MessagePassing
    nn.to_hetero = to_hetero
    nn.SAGEConv = _Unused
    nn.HeteroConv = _Unused
    explain = types.ModuleType("torch_geometric.explain")
    explain.Explainer = Explainer
    explain.GNNExplainer = GNNExplainer
    root.data, root.nn, root.explain = data, nn, explain
    return {
        "torch_geometric": root,
        "torch_geometric.data": data,
        "torch_geometric.nn": nn,
        "torch_geometric.explain": explain,
    }


def tensor_backend() -> types.ModuleType:
    """The tensor back end on the real graph library when it is installed, else on the stand-in."""
    from tolvin_duckdb.reasoners.predictive import predictive_nn

    return predictive_nn if predictive_nn.HAS_TORCH_PYG else load_backend()


def load_backend() -> types.ModuleType:
    """A private copy of the tensor back end, loaded while the stand-in library answers its imports."""
    path = importlib.util.find_spec(_BACKEND).origin
    fakes = _library_modules()
    saved = {name: sys.modules.get(name) for name in fakes}
    sys.modules.update(fakes)
    try:
        spec = importlib.util.spec_from_file_location(_BACKEND + "_on_graphlib_double", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        for name, previous in saved.items():
            if previous is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = previous
    assert module.HAS_TORCH_PYG
    return module


@pytest.fixture(scope="module")
def one_torch_thread():
    """Graphs this small gain nothing from threads, and on a busy machine the thread pool's waits dominate."""
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(previous)


def test_stand_in_mean_aggregation_matches_hand_count():
    # The stand-in itself must be right, or every test built on it proves nothing.
    layer = MessagePassing(aggr="mean")
    layer.message = lambda x_i, x_j: x_j
    x = torch.tensor([[1.0], [3.0], [10.0]])
    edge_index = torch.tensor([[0, 1, 2], [2, 2, 0]])
    out = layer.propagate(edge_index, x=(x, x))
    assert out.squeeze(-1).tolist() == [10.0, 0.0, 2.0]
