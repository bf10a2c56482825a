"""Tensor back end: availability, labels, device choice, relation homophily and the adaptive convolution."""
from __future__ import annotations

import importlib.util
import types

import numpy as np
import pandas as pd
import pytest

torch = pytest.importorskip("torch")

from test_predictive_nn_graphlib import one_torch_thread, tensor_backend  # noqa: E402,F401
from tolvin_duckdb.reasoners.predictive import predictive_nn  # noqa: E402

HAS_GRAPH_LIBRARY = importlib.util.find_spec("torch_geometric") is not None

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture(scope="module")
def nn():
    return tensor_backend()


# ---------------------------------------------------------------------------
# Without the graph library


@pytest.mark.skipif(HAS_GRAPH_LIBRARY, reason="the graph library is installed here")
def test_without_graph_library_every_entry_point_gives_its_empty_result():
    assert predictive_nn.HAS_TORCH_PYG is False
    for name in ("AdaptiveConv", "LocalHeteroSAGE", "classify_relationship_homophily", "get_hetero_conv_module"):
        assert not hasattr(predictive_nn, name)
    # Arguments that would fail anywhere else are not even looked at.
    assert predictive_nn.resolve_torch_device("no such device") is None
    assert predictive_nn.train_gnn_local(None, None, None, None, None, None, None, None) == (None, None)
    assert predictive_nn.evaluate_gnn_local(object(), object(), [1, 2], {}, "A", "regression") == ([], [], [])
    assert predictive_nn.explain_gnn_local(object(), object(), 1, {}, {}, "A", "regression", 5) == ([], [])


# ---------------------------------------------------------------------------
# Labels


def _labels(ids, labels, is_regression=False, src_cname="User", index=None):
    index = index if index is not None else {"User": {"u1": 0, "u2": 1, "u3": 2}, "Item": {"i1": 0, "u3": 1}}
    mask = np.zeros(3, dtype=bool)
    y = np.zeros(3, dtype=np.float32 if is_regression else np.int64)
    predictive_nn.assign_node_labels(index, src_cname, ids, labels, mask, y, is_regression)
    return mask.tolist(), y.tolist()


@pytest.mark.parametrize(
    "ids, labels, is_regression, src_cname, mask, y",
    [
        (["u1", "u2"], [1, 1], False, "", [False, False, False], [0, 0, 0]),
        (["u1", "u2", "u3"], [None, float("nan"), pd.NaT], False, "User", [False, False, False], [0, 0, 0]),
        (["u1", "u2", "u3"], [1.9, True, "2"], False, "User", [True, True, True], [1, 1, 2]),
        (["u1", "u2"], [-1.9, 2.5], True, "User", [True, True, False], [-1.9, 2.5, 0.0]),
        # "i1" belongs to Item only, and the key test is exact ("U1" is not "u1").
        (["i1", "U1", "u3"], [1, 1, 1], False, "User", [False, False, True], [0, 0, 1]),
        (["u2", "u2"], [1, 0], False, "User", [False, True, False], [0, 0, 0]),
        (["u1"], [1], False, "Nobody", [False, False, False], [0, 0, 0]),
    ],
)
def test_assign_node_labels(ids, labels, is_regression, src_cname, mask, y):
    got_mask, got_y = _labels(ids, labels, is_regression, src_cname)
    assert got_mask == mask
    assert got_y == pytest.approx(y)


def test_assign_node_labels_conversion_error_keeps_earlier_pairs():
    index = {"User": {"u1": 0, "u2": 1}}
    mask = np.zeros(2, dtype=bool)
    y = np.zeros(2, dtype=np.int64)
    with pytest.raises(ValueError):
        predictive_nn.assign_node_labels(index, "User", ["u1", "u2"], [3, "1.5"], mask, y, False)
    assert mask.tolist() == [True, False] and y.tolist() == [3, 0]


# ---------------------------------------------------------------------------
# Device choice


def test_device_none_and_cpu_and_device_objects(nn, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    assert nn.resolve_torch_device(None) == torch.device("cpu")
    assert nn.resolve_torch_device("cpu") == torch.device("cpu")
    requested = torch.device("cpu")
    assert nn.resolve_torch_device(requested) is requested


def test_device_unparseable_text_names_the_request(nn):
    with pytest.raises(ValueError) as caught:
        nn.resolve_torch_device("gpu")
    text = str(caught.value)
    assert text.startswith(
        "GNN(device='gpu') is not a device string PyTorch understands "
        '(expected e.g. "cpu", "cuda", "cuda:0", "mps"): '
    )
    assert "gpu" in text[len("GNN(device='gpu')"):]
    assert caught.value.__cause__ is None


@pytest.mark.parametrize("mps_available, listed", [(False, "cpu"), (True, "cpu, mps")])
def test_device_unavailable_type_lists_what_is_there(nn, monkeypatch, mps_available, listed):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    monkeypatch.setattr(torch.backends, "mps", types.SimpleNamespace(is_available=lambda: mps_available), raising=False)
    with pytest.raises(ValueError) as caught:
        nn.resolve_torch_device("cuda")
    assert str(caught.value) == (
        "GNN(device='cuda') was requested but 'cuda' is not available in this PyTorch install. "
        f"Available: {listed}. Training will NOT silently fall back to CPU -- pass device='cpu' if that is what you want."
    )


def test_device_mps_without_an_mps_namespace_is_refused_not_crashed(nn, monkeypatch):
    monkeypatch.delattr(torch.backends, "mps", raising=False)
    with pytest.raises(ValueError, match="'mps' is not available"):
        nn.resolve_torch_device(torch.device("mps"))


def test_device_index_is_not_checked_against_the_device_count(nn, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert nn.resolve_torch_device("cuda:3") == torch.device("cuda:3")


# ---------------------------------------------------------------------------
# Relation homophily

_EDGE = ("A", "r", "B")


@pytest.mark.parametrize(
    "features, edges, expected",
    [
        ({"A": np.eye(2), "B": np.eye(2)}, [], 1.0),
        ({"A": np.eye(2)}, [(0, 0)], 1.0),
        ({"A": np.zeros((2, 0)), "B": np.eye(2)}, [(0, 0)], 1.0),
        ({"A": np.eye(2), "B": np.eye(2)}, [(0, 0), (1, 1)], 1.0),
        ({"A": np.eye(2), "B": np.eye(2)}, [(0, 1), (1, 0)], 0.0),
        ({"A": np.zeros((2, 2)), "B": np.zeros((2, 2))}, [(0, 0)], 0.0),
        ({"A": np.array([[np.nan, 1.0]]), "B": np.ones((1, 2))}, [(0, 0)], 1.0),
        # Widths 5 and 3: only the first three columns meet; the rest of A differs but is ignored.
        ({"A": np.array([[1.0, 0, 0, 9, 9]]), "B": np.array([[1.0, 0, 0]])}, [(0, 0)], 1.0),
        # A repeated edge weighs twice: (1 + 1 + 0) / 3.
        ({"A": np.eye(2), "B": np.eye(2)}, [(0, 0), (0, 0), (0, 1)], 2.0 / 3.0),
        ({"A": np.array([[1.0, 0.0]]), "B": np.array([[-1.0, 0.0]])}, [(0, 0)], -1.0),
    ],
)
def test_homophily_per_edge_type(nn, features, edges, expected):
    result = nn.classify_relationship_homophily(features, {_EDGE: edges})
    assert list(result) == [_EDGE]
    assert isinstance(result[_EDGE], float)
    assert result[_EDGE] == pytest.approx(expected, abs=1e-6)


def test_homophily_index_outside_the_rows_raises(nn):
    with pytest.raises(IndexError):
        nn.classify_relationship_homophily({"A": np.eye(2), "B": np.eye(2)}, {_EDGE: [(0, 2)]})


# ---------------------------------------------------------------------------
# The adaptive convolution


def _conv(nn, high_pass=False, width=2, out=3):
    torch.manual_seed(0)
    conv = nn.AdaptiveConv((-1, -1), out)
    conv.high_pass = high_pass
    conv((torch.zeros(1, width), torch.zeros(1, width)), torch.zeros((2, 0), dtype=torch.long))
    return conv


def _expected(conv, x_src, x_dst, edge_index, mask=None):
    """The convolution written out edge by edge, as the reference."""
    with torch.no_grad():
        rows = []
        for n in range(x_dst.size(0)):
            total = torch.zeros(conv.lin_self.out_features)
            incoming = [e for e in range(edge_index.size(1)) if int(edge_index[1, e]) == n]
            for e in incoming:
                s = int(edge_index[0, e])
                message = conv.lin_src(x_src[s])
                if conv.high_pass:
                    message = conv.lin_dst(x_dst[n]) - message
                total += message * (1.0 if mask is None else float(mask[e]))
            mean = total / len(incoming) if incoming else total
            rows.append(conv.lin_self(x_dst[n]) + mean)
        return torch.stack(rows)


@pytest.mark.parametrize("high_pass", [False, True])
@pytest.mark.parametrize("mask", [None, [1.0, 0.0, 1.0], [0.5, 2.0, 1.0]])
def test_adaptive_conv_matches_the_edge_by_edge_formula(nn, high_pass, mask):
    conv = _conv(nn, high_pass)
    x_src = torch.tensor([[1.0, 2.0], [0.5, -1.0]])
    x_dst = torch.tensor([[0.0, 1.0], [2.0, 0.0], [3.0, 3.0]])
    # Destination 2 has no incoming edge; destination 0 has two, one of them possibly masked to 0.
    edge_index = torch.tensor([[0, 1, 1], [0, 0, 1]])
    if mask is not None:
        conv._edge_mask = torch.tensor(mask)
    out = conv((x_src, x_dst), edge_index)
    expected = _expected(conv, x_src, x_dst, edge_index, mask)
    assert torch.allclose(out, expected, atol=1e-6)
    assert torch.allclose(out[2], conv.lin_self(x_dst[2]), atol=1e-6)


def test_adaptive_conv_single_input_and_all_ones_mask_change_nothing(nn):
    conv = _conv(nn)
    x = torch.tensor([[1.0, 2.0], [0.5, -1.0], [0.0, 3.0]])
    edge_index = torch.tensor([[0, 1, 2], [1, 2, 0]])
    plain = conv(x, edge_index)
    assert torch.allclose(plain, conv((x, x), edge_index))
    conv._edge_mask = torch.ones(3)
    assert torch.allclose(plain, conv(x, edge_index))


def test_low_pass_leaves_the_destination_projection_without_gradient(nn):
    conv = _conv(nn, high_pass=False)
    x = torch.tensor([[1.0, 2.0], [0.5, -1.0]])
    conv(x, torch.tensor([[0, 1], [1, 0]])).sum().backward()
    assert conv.lin_dst.weight.grad is None
    assert conv.lin_src.weight.grad is not None and conv.lin_self.weight.grad is not None


# ---------------------------------------------------------------------------
# Finding one edge type's convolution


class _NoMembership:
    pass


@pytest.mark.parametrize(
    "container, expected",
    [
        ({"A__r__B": "double"}, "double"),
        ({"A___r___B": "triple", "A__r__B": "double"}, "triple"),
        ({"A, r, B": "comma"}, "comma"),
        ({"('A', 'r', 'B')": "text"}, "text"),
        ({("A", "r", "B"): "tuple"}, "tuple"),
        (types.SimpleNamespace(convs={("A", "r", "B"): "convs"}), "convs"),
        (types.SimpleNamespace(convs={"A___r___B": "convs3"}), "convs3"),
        # Containment: the first key holding all three names wins, even another relation's.
        ({"xA..rr..By": "first", "A:r:B": "second"}, "first"),
        ({("B", "r", "A", "x"): "tuple-members"}, "tuple-members"),
        ({"A__q__B": "other"}, None),
        (_NoMembership(), None),
    ],
)
def test_get_hetero_conv_module_key_forms(nn, container, expected):
    assert nn.get_hetero_conv_module(container, ("A", "r", "B")) == expected


def test_get_hetero_conv_module_on_a_module_dict(nn):
    first, second = torch.nn.Linear(1, 1), torch.nn.Linear(1, 1)
    modules = torch.nn.ModuleDict({"A__r__B": first, "B__r__A": second})
    assert nn.get_hetero_conv_module(modules, ("B", "r", "A")) is second
