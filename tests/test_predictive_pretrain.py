"""Self-supervised pre-training: method checks, graph layout, negative sampling, and (when the tensor
libraries load) the encoder model and both objectives."""
import numpy as np
import pytest

from tolvin_duckdb.reasoners.predictive import predictive_pretrain as pp


@pytest.mark.parametrize("method", ["bogus", None, "Link_Prediction"])
def test_unknown_method_is_refused_first(method):
    with pytest.raises(ValueError) as info:
        pp.pretrain_gnn_local({}, {}, method)
    assert str(info.value) == (
        f"pretrain_gnn_local: unknown method {method!r}, expected one of ('link_prediction', 'attribute_masking')")


@pytest.mark.skipif(pp.HAS_TORCH_PYG, reason="the tensor back end is installed")
@pytest.mark.parametrize("method", pp._VALID_METHODS)
def test_without_tensor_back_end_returns_none(method):
    assert pp.pretrain_gnn_local({"A": np.ones((2, 2))}, {("A", "to", "A"): [(0, 1)]}, method) is None


def test_graph_layout_node_types_and_sizes():
    feats = {"A": np.ones((3, 2)), "Lonely": np.ones((2, 1))}
    edges = {("A", "r", "B"): [(0, 4), (2, 1)], ("C", "s", "A"): [(6, 0)], ("B", "t", "D"): []}
    types_, sizes = pp._graph_layout(feats, edges, {"C": {i: i for i in range(10)}})
    assert types_ == ["A", "B", "C"] and sizes == {"B": 5, "C": 10}
    types_, sizes = pp._graph_layout(feats, {("A", "r", "B"): []}, None)
    assert types_ == ["A", "Lonely"] and sizes == {}


def test_negative_sampling_excludes_positives_and_truncates():
    np.random.seed(0)
    edge_index = np.array([[0, 0, 1, 1], [0, 2, 1, 1]])
    neg = pp.sample_negative_edges(edge_index, 3, 4)
    assert neg.shape == (2, 4) and neg.dtype == np.int64
    positives = {(0, 0), (0, 2), (1, 1)}
    assert not positives & set(zip(neg[0].tolist(), neg[1].tolist()))
    assert neg[0].max() < 3 and neg[1].max() < 4
    assert pp.sample_negative_edges(edge_index, 3, 4, 0).shape == (2, 0)
    np.random.seed(1)
    first = pp.sample_negative_edges(edge_index, 3, 4, 9)
    np.random.seed(1)
    assert np.array_equal(pp.sample_negative_edges(edge_index, 3, 4, 2), first[:, :2])


def test_negative_sampling_when_negatives_are_scarce():
    complete = np.array([[0, 0, 1, 1], [0, 1, 0, 1]])
    assert pp.sample_negative_edges(complete, 2, 2).shape == (2, 0)
    # only one non-edge (1, 1) out of four pairs: repeats are allowed, but never positives
    neg = pp.sample_negative_edges(complete[:, :3], 2, 2, 5)
    assert neg.shape == (2, 5) and set(zip(neg[0].tolist(), neg[1].tolist())) == {(1, 1)}


torch_only = pytest.mark.skipif(not pp.HAS_TORCH_PYG, reason="needs torch and torch_geometric")


def _tiny():
    feats = {"A": np.random.default_rng(0).normal(size=(6, 3)), "B": np.ones((3, 2))}
    edges = {("A", "to", "A"): [(i, (i + 1) % 6) for i in range(6)], ("A", "r", "B"): [(i, i % 3) for i in range(6)],
             ("B", "rev", "A"): [(i % 3, i) for i in range(6)]}
    return feats, edges


@torch_only
@pytest.mark.parametrize("method", pp._VALID_METHODS)
def test_pretraining_returns_eval_model_with_embeddings(method):
    import torch

    feats, edges = _tiny()
    model = pp.pretrain_gnn_local(feats, edges, method, {"n_epochs": 3, "out_channels": 4})
    assert not model.training
    assert all(name.startswith(("conv1", "conv2")) for name in model.encoder.state_dict())
    x = {c: torch.as_tensor(a, dtype=torch.float32) for c, a in feats.items()}
    ei = {t: torch.as_tensor(np.asarray(p).T.copy()) for t, p in edges.items()}
    with torch.no_grad():
        z = model(x, ei)
    assert z["A"].shape == (6, 4)
    if method == "attribute_masking":
        assert list(model.decoders) == ["A", "B"] and model.decode_features(z)["B"].shape == (3, 2)
    else:
        assert not hasattr(model, "decoders") and model.decode_features(z) == {}
