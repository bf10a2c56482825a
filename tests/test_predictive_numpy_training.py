"""Array GNN set-up, training, read-out, explanation and relation homophily."""
import warnings

import numpy as np
import pandas as pd
import pytest

from tolvin_duckdb.reasoners.predictive import predictive_numpy as pn


def _graph(n=20, seed=0):
    """Concept A (labelled by the sign of its first feature) with a ring and a link to/from B."""
    rng = np.random.default_rng(seed)
    feats = {"A": rng.normal(size=(n, 3)), "B": rng.normal(size=(5, 2))}
    ring = [(i, (i + 1) % n) for i in range(n)] + [((i + 1) % n, i) for i in range(n)]
    edges = {
        ("A", "to", "A"): ring,
        ("B", "r", "A"): [(i % 5, i) for i in range(n)],
        ("A", "r_rev", "B"): [(i, i % 5) for i in range(n)],
    }
    node_to_idx = {"A": {i: i for i in range(n)}, "B": {i: i for i in range(5)}}
    for concept in list(node_to_idx):
        node_to_idx[concept].update({str(k): v for k, v in list(node_to_idx[concept].items())})
    idx_to_node = {"A": {i: i for i in range(n)}, "B": {i: 100 + i for i in range(5)}}
    labels = (feats["A"][:, 0] > 0).astype(int)
    return feats, edges, node_to_idx, idx_to_node, labels


def _train(task="binary_classification", labels=None, epochs=60, **kwargs):
    feats, edges, nti, itn, default_labels = _graph()
    y = default_labels if labels is None else labels
    train = pd.DataFrame({"id": range(len(y)), "y": y})
    model, state = pn.train_gnn_numpy(feats, edges, train, pd.DataFrame(), "A", task, nti, {"n_epochs": epochs},
                                      **kwargs)
    return model, state, nti, itn


def test_build_numpy_gnn_counts_padding_and_skips():
    feats = {"A": np.ones((2, 3)), "Z": np.ones((4, 0)), "Unused": np.ones((9, 2))}
    edges = {("A", "r", "B"): [(0, 4)], ("A", "s", "Z"): [(3, 1)], ("B", "t", "A"): []}
    x, arrays, counts = pn.build_numpy_gnn(feats, edges, {"B": {1: 0, "1": 0}}, "")
    assert list(arrays) == [("A", "r", "B"), ("A", "s", "Z")]
    assert arrays[("A", "r", "B")].dtype == np.int64 and arrays[("A", "r", "B")].shape == (2, 1)
    assert counts == {"A": 4, "B": 5, "Z": 4}
    np.testing.assert_array_equal(x["A"], np.vstack([np.ones((2, 3)), np.zeros((2, 3))]))
    assert x["B"].shape == (5, 1) and x["B"].all() and x["Z"].shape == (4, 0)
    assert all(a.dtype == np.float32 for a in x.values())
    x, arrays, counts = pn.build_numpy_gnn(feats, {}, {}, "A")
    assert arrays == {} and counts == {"A": 2} and list(x) == ["A"]


def test_training_learns_and_is_deterministic():
    model, state, nti, itn = _train()
    probs, predicted, values = pn.evaluate_gnn_numpy(model, state, list(range(20)), nti, "A", "binary_classification")
    truth = _graph()[4]
    assert np.mean(np.array(predicted) == truth) >= 0.9
    assert values == [0.0] * 20 and all(0.0 <= p <= 1.0 for p in probs)
    assert list(state) == ["x_dict", "edge_arrays", "node_counts", "src_cname", "task_type"]
    again, _, _, _ = _train()
    for a, b in zip(model.modules(), again.modules()):
        np.testing.assert_array_equal(a.W, b.W)
    other, _, _, _ = _train(seed=7)
    assert not np.array_equal(next(model.modules()).W, next(other.modules()).W)


def test_training_reduces_loss():
    feats, edges, nti, _, labels = _graph()
    untrained, state, _, _ = _train(epochs=0)
    trained, _, _, _ = _train(epochs=60)

    def loss(model):
        out = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["A"]
        return pn._cross_entropy(out, labels)[0]

    assert loss(trained) < 0.5 * loss(untrained)


def test_regression_and_output_widths():
    target = np.linspace(0.5, 3.0, 20)
    model, state, nti, _ = _train(task="regression", labels=target, epochs=150)
    probs, labels, values = pn.evaluate_gnn_numpy(model, state, list(range(20)), nti, "A", "regression")
    assert probs == [1.0] * 20 and labels == values
    assert np.corrcoef(values, target)[0, 1] > 0.8
    model, state, nti, _ = _train(labels=np.array([0, 2] * 10), epochs=0)
    assert model.conv2[model.edge_types[0]].lin_self.W.shape[0] == 3
    model, state, nti, _ = _train(labels=np.zeros(20, dtype=int), epochs=0)
    probs, labels, _ = pn.evaluate_gnn_numpy(model, state, [0, 1], nti, "A", "binary_classification")
    assert probs == [1.0, 1.0] and labels == [0, 0]


@pytest.mark.parametrize(
    "edges, train_cname, message",
    [
        ({("A", "to", "A"): []}, "A", "the graph has no edges"),
        ({("B", "r", "A"): [(0, 0)]}, "B", "concept 'B' is never the destination"),
        ({("A", "to", "A"): [(0, 1)], ("C", "r", "A"): [(0, 0)], ("B", "r", "A"): [(0, 0)]}, "A",
         "concept(s) 'B', 'C' are the source of an edge"),
    ],
)
def test_untrainable_graphs_are_refused(edges, train_cname, message):
    feats = {"A": np.ones((2, 2)), "B": np.ones((1, 2)), "C": np.ones((1, 1))}
    nti = {"A": {0: 0, 1: 1}, "B": {0: 0}, "C": {0: 0}}
    train = pd.DataFrame({"id": [0], "y": [1]})
    with pytest.raises(ValueError, match="^GNN training failed: " + message.replace("(", r"\(").replace(")", r"\)")):
        pn.train_gnn_numpy(feats, edges, train, pd.DataFrame(), train_cname, "binary_classification", nti, {})


def test_zero_training_nodes_and_overlap_warning():
    feats, edges, nti, _, _ = _graph()
    empty = pd.DataFrame({"id": ["nope"], "y": [1]})
    with pytest.raises(ValueError, match="concept 'A' matched zero nodes"):
        pn.train_gnn_numpy(feats, edges, empty, pd.DataFrame(), "A", "c", nti, {"n_epochs": 0})
    train = pd.DataFrame({"id": list(range(10)), "y": [0] * 10})
    val = pd.DataFrame({"id": [str(i) for i in range(3, 10)] + [15], "y": [1] * 8})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pn.train_gnn_numpy(feats, edges, train, val, "A", "c", nti, {"n_epochs": 0})
    assert len(caught) == 1 and caught[0].category is RuntimeWarning and caught[0].filename == __file__
    assert str(caught[0].message).startswith(
        "marlo GNN: 7 id(s) appear in BOTH the training and validation splits for concept 'A' "
        "(e.g. ['3', '4', '5', '6', '7']).")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pn.train_gnn_numpy(feats, edges, train, val.iloc[:0], "", "c", nti, {"n_epochs": 0})


class _AtLeast:
    """A logic node whose truth is probs itself: its loss pushes every probability up."""

    def forward(self, probs):
        return probs

    def backward(self, cot, probs, d_probs):
        d_probs += cot


@pytest.mark.parametrize("regression, width", [(True, 1), (False, 1), (False, 2), (False, 3)])
def test_logic_gradient_matches_finite_differences(regression, width):
    pred = np.random.default_rng(width).normal(size=(6, width)).astype(np.float64)

    def objective():
        if regression:
            probs = pred[:, 0]
        elif width == 1:
            probs = 1 / (1 + np.exp(-pred[:, 0]))
        else:
            probs = pn._softmax(pred)[:, 1]
        return 0.3 * float(np.mean(1 - probs))

    grad = pn._logic_gradient(pred, [_AtLeast()], 0.3, regression)
    numeric = np.zeros_like(pred)
    for i in np.ndindex(pred.shape):
        old = pred[i]
        pred[i] = old + 1e-5
        hi = objective()
        pred[i] = old - 1e-5
        numeric[i] = (hi - objective()) / 2e-5
        pred[i] = old
    np.testing.assert_allclose(grad, numeric, atol=1e-5)


def test_logic_losses_reach_unlabelled_rows():
    feats, edges, nti, _, _ = _graph()
    train = pd.DataFrame({"id": [0, 1], "y": [0, 1]})
    plain, state = pn.train_gnn_numpy(feats, edges, train, pd.DataFrame(), "A", "c", nti, {"n_epochs": 40})
    pushed, _ = pn.train_gnn_numpy(feats, edges, train, pd.DataFrame(), "A", "c", nti, {"n_epochs": 40},
                                   logic_losses=[_AtLeast()], logic_weight=5.0)
    ids = list(range(20))
    assert np.mean(pn.evaluate_gnn_numpy(pushed, state, ids, nti, "A", "c")[0]) > np.mean(
        pn.evaluate_gnn_numpy(plain, state, ids, nti, "A", "c")[0]) + 0.1


def test_readout_placeholders_and_clipping():
    assert pn.evaluate_gnn_numpy(None, {}, [1], {}, "A", "c") == ([], [], [])
    model, state, nti, _ = _train(epochs=0)
    nti = {"A": dict(nti["A"], far=20)}
    probs, labels, values = pn.evaluate_gnn_numpy(model, state, ["missing", "far", "3", 3], nti, "A", "c")
    assert (probs[:2], labels[:2], values[:2]) == ([0.0, 0.0], [0, 0], [0.0, 0.0])
    assert probs[2] == probs[3] and labels[2] == labels[3]

    class Fixed:
        def forward(self, *_):
            return {"A": np.array([[-3.2, 0.0, 0.0], [0.7, 0.0, 0.0], [0.0, 0.0, 1.0], [2.0, 2.0, 0.0]],
                                  dtype=np.float32)}

    nti = {"A": {i: i for i in range(4)}}
    _, labels, values = pn.evaluate_gnn_numpy(Fixed(), state, [0, 1], nti, "A", "regression")
    assert values == labels == [0.0, pytest.approx(0.7)]
    probs, labels, _ = pn.evaluate_gnn_numpy(Fixed(), state, [2, 3], nti, "A", "multiclass")
    assert labels == [2, 0] and probs[0] == pytest.approx(float(pn._softmax(np.array([0.0, 0.0, 1.0]))[1]))


def test_explanation_shapes_and_repeatability():
    model, state, nti, itn = _train(epochs=30)
    nodes, edges = pn.explain_gnn_numpy(model, state, 3, nti, itn, "A", "c", 2)
    assert len(edges) == 2 * len(model.edge_types) and len(nodes) == 2 * len(edges)
    for (src, dst, w), (n1, w1), (n2, w2) in zip(edges, nodes[::2], nodes[1::2]):
        assert (n1, n2, w1, w2) == (src, dst, w, w) and 0.0 < w < 1.0
    assert {src for src, _, _ in edges[2:4]} <= {100, 101, 102, 103, 104}
    assert [w for _, _, w in edges[:2]] == sorted([w for _, _, w in edges[:2]], reverse=True)
    assert pn.explain_gnn_numpy(model, state, 3, nti, itn, "A", "c", 2) == (nodes, edges)
    assert all(c.edge_mask is None for c in list(model.conv1.values()) + list(model.conv2.values()))
    # edges into the target outweigh the sparsity pull: one of them leads the ring's list
    assert edges[0][1] == 3 or edges[0][0] == 3


@pytest.mark.parametrize("top_k, per_type", [(0, 0), (None, None), (1000, None), (-1, -1)])
def test_explanation_top_k_slicing(top_k, per_type):
    model, state, nti, itn = _train(epochs=0)
    _, edges = pn.explain_gnn_numpy(model, state, 3, nti, itn, "A", "regression", top_k, 0.0)
    sizes = [state["edge_arrays"][t].shape[1] for t in model.edge_types]
    expected = sum(s if per_type is None else max(s + per_type, 0) if per_type < 0 else per_type for s in sizes)
    assert len(edges) == expected


def test_explanation_edge_cases():
    model, state, nti, itn = _train(epochs=0)
    assert pn.explain_gnn_numpy(model, state, "absent", nti, itn, "A", "c", 5) == ([], [])
    assert pn.explain_gnn_numpy(None, state, 3, nti, itn, "A", "c", 5) == ([], [])
    quiet = [pn.explain_gnn_numpy(model, state, 3, nti, itn, "A", "c", 3, 0.0, seed) for seed in (1, 2)]
    assert quiet[0] == quiet[1]
    itn_missing = {"A": itn["A"]}
    _, edges = pn.explain_gnn_numpy(model, state, 3, nti, itn_missing, "A", "c", 3)
    assert all(src not in range(100, 105) for src, _, _ in edges) and len(edges) == 3
    with pytest.raises(ValueError):
        pn.explain_gnn_numpy(model, state, 3, nti, itn, "A", "c", 3, -1.0)
    assert all(c.edge_mask is None for c in model.conv1.values())


@pytest.mark.parametrize(
    "src, dst, edges, expected",
    [
        (np.eye(2), np.eye(2), [(0, 0), (1, 1)], 1.0),
        (np.eye(2), np.eye(2), [(0, 1), (1, 0)], 0.0),
        (np.zeros((2, 2)), np.zeros((2, 2)), [(0, 0)], 0.0),
        (np.ones((2, 5)), np.ones((2, 3)), [(0, 0)], 1.0),
        (np.ones((2, 0)), np.ones((2, 3)), [(0, 0)], 1.0),
        (np.array([[1.0, 0.0], [np.nan, 1.0]]), np.eye(2), [(1, 1)], 1.0),
        (np.array([[1.0, 0.0], [0.0, 1.0]]), np.array([[0.0, 1.0]]), [(1, 5)], 1.0),
        (np.array([[1.0, 0.0]]), np.array([[-1.0, 0.0], [1.0, 0.0]]), [(0, 0), (0, 0), (0, 1)], -1 / 3),
    ],
)
def test_homophily_measure(src, dst, edges, expected):
    result = pn.classify_relationship_homophily_numpy({"S": src, "D": dst}, {("S", "r", "D"): edges})
    assert result[("S", "r", "D")] == pytest.approx(expected, abs=1e-6)


def test_homophily_skips_and_defaults():
    result = pn.classify_relationship_homophily_numpy(
        {"S": np.eye(2)}, {("S", "a", "S"): [], ("S", "b", "X"): [(0, 0)]})
    assert result == {("S", "b", "X"): 1.0}
