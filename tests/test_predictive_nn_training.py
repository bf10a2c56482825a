"""Tensor back end: training a small heterogeneous graph, reading predictions out and explaining one."""
from __future__ import annotations

import types

import numpy as np
import pandas as pd
import pytest

torch = pytest.importorskip("torch")

from test_predictive_nn_graphlib import Explainer, load_backend, one_torch_thread, tensor_backend  # noqa: E402,F401

USER, ITEM, TAG = "User", "Item", "Tag"
BUYS, LIKES, TAGGED = (USER, "buys", ITEM), (ITEM, "liked_by", USER), (USER, "tagged", TAG)

# Users of class 1 have feature (1, 0), users of class 0 (0, 1); items mirror them, so the
# user -> item relation is homophilous and item -> user (crossed on purpose) heterophilous.
USER_FEATURES = np.array([[1, 0], [0, 1], [1, 0], [0, 1], [1, 0], [0, 1]], dtype=np.float64)
ITEM_FEATURES = np.array([[1, 0], [0, 1]], dtype=np.float64)
USER_IDS = ["u0", "u1", "u2", "u3", "u4", "u5"]
USER_CLASSES = [1, 0, 1, 0, 1, 0]


def _index(keys):
    index = {key: i for i, key in enumerate(keys)}
    index.update({str(key): i for i, key in enumerate(keys)})
    return index

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture(scope="module")
def nn():
    return tensor_backend()


@pytest.fixture
def graph():
    features = {USER: USER_FEATURES, ITEM: ITEM_FEATURES}
    edges = {
        BUYS: [(0, 0), (1, 1), (2, 0), (3, 1), (4, 0), (5, 1)],
        LIKES: [(1, 0), (0, 1), (1, 2), (0, 3), (1, 4), (0, 5)],
        # Tag has neither features nor an index: it exists only through its edge rows.
        TAGGED: [(0, 0), (1, 2)],
    }
    node_to_idx = {USER: _index(USER_IDS), ITEM: _index(["i0", "i1"])}
    idx_to_node = {USER: dict(enumerate(USER_IDS)), ITEM: {0: "i0", 1: "i1"}, TAG: {0: "t0", 1: "t1", 2: "t2"}}
    return types.SimpleNamespace(features=features, edges=edges, node_to_idx=node_to_idx, idx_to_node=idx_to_node)


def _frame(ids, labels):
    return pd.DataFrame({"id": ids, "label": labels})


def _train(nn, graph, train=None, val=None, task_type="binary_classification", seed=0, **options):
    hyperparams = {"n_epochs": 60, "lr": 0.05, "hidden_channels": 8}
    hyperparams.update(options.pop("hyperparams", {}))
    torch.manual_seed(seed)
    return nn.train_gnn_local(
        graph.features,
        graph.edges,
        train if train is not None else _frame(USER_IDS[:4], USER_CLASSES[:4]),
        val if val is not None else pd.DataFrame(),
        USER,
        task_type,
        graph.node_to_idx,
        hyperparams,
        **options,
    )


def _train_loss(model, data):
    with torch.no_grad():
        pred = model(data.x_dict, data.edge_index_dict)[USER]
    mask = data[USER].train_mask
    return float(torch.nn.functional.cross_entropy(pred[mask], data[USER].y[mask]))


# ---------------------------------------------------------------------------
# Training


def test_training_lowers_the_loss_and_learns_the_held_out_users(nn, graph):
    untrained, data0 = _train(nn, graph, hyperparams={"n_epochs": 0})
    model, data = _train(nn, graph)
    assert _train_loss(model, data) < _train_loss(untrained, data0) / 4
    probs, labels, values = nn.evaluate_gnn_local(model, data, USER_IDS, graph.node_to_idx, USER, "binary_classification")
    # u4 and u5 were never labelled; their features and edges still place them.
    assert labels == USER_CLASSES
    assert all((p > 0.5) == (c == 1) for p, c in zip(probs, USER_CLASSES))
    assert values == [0.0] * 6


def test_training_builds_the_graph_object(nn, graph):
    model, data = _train(
        nn,
        graph,
        train=_frame(["u0", "u1", "u2", "i0", "u3"], [1, 0, None, 1, 0]),
        val=_frame(["u3", "u5"], [1, 0]),
        hyperparams={"n_epochs": 0},
    )
    assert not model.training
    assert data[USER].train_mask.tolist() == [True, True, False, True, False, False]
    assert data[USER].val_mask.tolist() == [False, False, False, True, False, True]
    # u3 is in both splits and ends with its validation label.
    assert data[USER].y.tolist() == [1, 0, 0, 1, 0, 0]
    assert data[USER].y.dtype == torch.int64
    assert data[TAG].x.tolist() == [[1.0], [1.0], [1.0]]
    assert data[USER].x.dtype == torch.float32
    assert data[BUYS].edge_index.tolist() == [[0, 1, 2, 3, 4, 5], [0, 1, 0, 1, 0, 1]]
    assert data[BUYS].edge_index.is_contiguous()


def test_relation_modes_are_printed_and_set_on_both_layers(nn, graph, capsys):
    model, _ = _train(nn, graph, hyperparams={"n_epochs": 0})
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        "Marlo Dynamic Harmonization - Relation ('User', 'buys', 'Item'): homophily = 1.0000 -> HOMOPHILY (Low-Pass SAGE)",
        "Marlo Dynamic Harmonization - Relation ('Item', 'liked_by', 'User'): homophily = 0.0000 -> HETEROPHILY (High-Pass Conv)",
        "Marlo Dynamic Harmonization - Relation ('User', 'tagged', 'Tag'): homophily = 1.0000 -> HOMOPHILY (Low-Pass SAGE)",
    ]
    for layer in (model.conv1, model.conv2):
        assert [layer[key].high_pass for key in ("User__buys__Item", "Item__liked_by__User", "User__tagged__Tag")] == [
            False,
            True,
            False,
        ]


@pytest.mark.parametrize(
    "measured, printed, high_pass",
    [({}, "1.0000 -> HOMOPHILY (Low-Pass SAGE)", False), ({BUYS: 0.3}, "0.3000 -> HETEROPHILY (High-Pass Conv)", True)],
)
def test_relation_mode_threshold_and_missing_measure(nn, graph, capsys, monkeypatch, measured, printed, high_pass):
    monkeypatch.setattr(nn, "classify_relationship_homophily", lambda features, edges: dict(measured))
    model, _ = _train(nn, graph, hyperparams={"n_epochs": 0})
    assert capsys.readouterr().out.splitlines()[0].endswith(printed)
    assert model.conv1["User__buys__Item"].high_pass is high_pass
    assert model.conv2["User__buys__Item"].high_pass is high_pass


def test_no_training_node_is_refused_before_anything_is_printed(nn, graph, capsys):
    with pytest.raises(ValueError) as caught:
        _train(nn, graph, train=_frame(["i0", "nobody", "u1"], [1, 1, None]))
    text = str(caught.value)
    assert text.startswith("GNN training failed: the training relationship for concept 'User' matched zero nodes")
    assert text.endswith("whose id exists among the graph nodes for 'User'.")
    assert capsys.readouterr().out == ""


def test_unusable_device_is_refused_before_anything_is_built(nn, graph, capsys):
    with pytest.raises(ValueError, match="not a device string"):
        _train(nn, graph, device="gpu")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("classes, width", [([0, 2, 0, 2], 3), ([0, 0, 0, 0], 1)])
def test_output_width_follows_the_largest_training_class(nn, graph, classes, width):
    model, data = _train(nn, graph, train=_frame(USER_IDS[:4], classes), hyperparams={"n_epochs": 0})
    with torch.no_grad():
        assert model(data.x_dict, data.edge_index_dict)[USER].shape == (6, width)


@pytest.mark.parametrize(
    "classes, link",
    [([1, 0, 1, 0], lambda out: torch.softmax(out, dim=-1)[:, 1]), ([0, 0, 0, 0], lambda out: torch.sigmoid(out).squeeze(-1))],
)
def test_logic_terms_see_class_one_probabilities_of_every_node(nn, graph, classes, link):
    seen = []

    def term(probs):
        seen.append(probs.detach().clone())
        return probs.new_zeros(0)

    # lr 0 keeps the weights, so what the term saw can be recomputed from the returned model.
    model, data = _train(
        nn, graph, train=_frame(USER_IDS[:4], classes), hyperparams={"n_epochs": 1, "lr": 0.0}, logic_losses=[term]
    )
    with torch.no_grad():
        expected = link(model(data.x_dict, data.edge_index_dict)[USER])
    assert len(seen) == 1 and torch.allclose(seen[0], expected)


def test_logic_terms_change_training_only_when_they_have_values(nn, graph):
    def weights(**options):
        model, _ = _train(nn, graph, hyperparams={"n_epochs": 5}, **options)
        return torch.cat([p.detach().flatten() for p in model.parameters()])

    plain = weights()
    assert torch.equal(plain, weights(logic_losses=[lambda probs: probs.new_zeros(0)]))
    assert not torch.equal(plain, weights(logic_losses=[lambda probs: 1.0 - probs], logic_weight=5.0))


def test_regression_trains_towards_the_values(nn, graph):
    targets = [3.0, 1.0, 3.0, 1.0]
    untrained, data0 = _train(nn, graph, train=_frame(USER_IDS[:4], targets), task_type="regression", hyperparams={"n_epochs": 0})
    model, data = _train(nn, graph, train=_frame(USER_IDS[:4], targets), task_type="regression", hyperparams={"n_epochs": 150})
    assert data[USER].y.dtype == torch.float32

    def error(m, d):
        _, _, values = nn.evaluate_gnn_local(m, d, USER_IDS[:4], graph.node_to_idx, USER, "regression")
        return float(np.mean((np.array(values) - targets) ** 2))

    assert error(model, data) < 0.1 < error(untrained, data0)


def test_pretrained_encoder_weights_are_copied_by_name_and_shape(nn, graph, capsys):
    donor, _ = _train(nn, graph, seed=1, hyperparams={"n_epochs": 3})
    capsys.readouterr()
    model, _ = _train(nn, graph, seed=2, hyperparams={"n_epochs": 0}, pretrained_model=types.SimpleNamespace(encoder=donor))
    count = len(donor.state_dict())
    assert f"Successfully loaded {count} matching parameter weights from pretrained encoder." in capsys.readouterr().out
    for name, tensor in donor.state_dict().items():
        assert torch.equal(model.state_dict()[name], tensor)

    stranger = types.SimpleNamespace(encoder=torch.nn.Linear(2, 2))
    _train(nn, graph, hyperparams={"n_epochs": 0}, pretrained_model=stranger)
    assert "Successfully loaded 0 matching parameter weights from pretrained encoder." in capsys.readouterr().out


# ---------------------------------------------------------------------------
# Read-out


class _FixedModel:
    """A model double whose output for the source concept is given; counts its forward passes."""

    def __init__(self, rows):
        self.rows = torch.tensor(rows, dtype=torch.float32)
        self.calls = 0

    def __call__(self, x_dict, edge_index_dict):
        self.calls += 1
        return {"C": self.rows}


_DATA = types.SimpleNamespace(x_dict={}, edge_index_dict={})
_IDS = {"C": {"a": 0, "b": 1}}


@pytest.mark.parametrize(
    "rows, task_type, ids, expected",
    [
        ([[-2.5], [3.25]], "regression", ["a", "b"], ([1.0, 1.0], [0.0, 3.25], [0.0, 3.25])),
        ([[float("nan")], [1.0]], "regression", ["a"], ([1.0], [0.0], [0.0])),
        ([[0.0, 0.0], [0.0, 5.0]], "binary_classification", ["a", "zz", "a"], ([0.5, 0.0, 0.5], [0, 0, 0], [0.0] * 3)),
        # Three classes, class 2 largest: the probability reported is still class 1's.
        ([[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]], "multiclass", ["a"], ([np.exp(2) / (np.exp(1) + np.exp(2) + np.exp(3))], [2], [0.0])),
        ([[-4.0], [7.0]], "binary_classification", ["a", "b"], ([1.0, 1.0], [0, 0], [0.0, 0.0])),
        ([[1.0, 2.0], [0.0, 0.0]], "binary_classification", [], ([], [], [])),
    ],
)
def test_evaluate_gnn_local(nn, rows, task_type, ids, expected):
    model = _FixedModel(rows)
    probs, labels, values = nn.evaluate_gnn_local(model, _DATA, ids, _IDS, "C", task_type)
    assert probs == pytest.approx(expected[0]) and labels == expected[1] and values == pytest.approx(expected[2])
    assert all(type(label) is int for label in labels) or task_type == "regression"
    assert model.calls == 1


def test_evaluate_without_model_or_graph_runs_nothing(nn):
    model = _FixedModel([[1.0]])
    assert nn.evaluate_gnn_local(model, None, ["a"], _IDS, "C", "regression") == ([], [], [])
    assert nn.evaluate_gnn_local(None, _DATA, ["a"], _IDS, "C", "regression") == ([], [], [])
    assert model.calls == 0


# ---------------------------------------------------------------------------
# Explanation


@pytest.fixture
def trained(nn, graph):
    model, data = _train(nn, graph)
    return model, data


def _explain(nn, graph, model, data, target="u0", top_k=2, **options):
    task_type = options.pop("task_type", "classification")
    return nn.explain_gnn_local(
        model, data, target, graph.node_to_idx, graph.idx_to_node, USER, task_type, top_k, **options
    )


def _masks(model):
    return [module._edge_mask for _, module in model.named_modules() if hasattr(module, "_edge_mask")]


def test_mask_explanation_reports_the_heaviest_edges_per_type(nn, graph, trained):
    model, data = trained
    model.zero_grad(set_to_none=True)
    with torch.no_grad():
        before = model(data.x_dict, data.edge_index_dict)[USER].clone()
    node_weights, edge_weights = _explain(nn, graph, model, data, top_k=2)

    assert len(node_weights) == 2 * len(edge_weights) > 0
    for k, (source, target, weight) in enumerate(edge_weights):
        assert node_weights[2 * k : 2 * k + 2] == [(source, weight), (target, weight)]
        assert 0.0 < weight < 1.0
    # Grouped by edge type in graph order, heaviest first, at most top_k each.
    groups = {}
    for source, target, weight in edge_weights:
        groups.setdefault((source[0], target[0]), []).append(weight)
    assert list(groups) == [("u", "i"), ("i", "u"), ("u", "t")]
    for weights in groups.values():
        assert len(weights) <= 2 and weights == sorted(weights, reverse=True)

    # The caller's model is as it was: no masks, no gradients, evaluation mode, same outputs.
    assert all(mask is None for mask in _masks(model))
    assert all(p.grad is None for p in model.parameters())
    assert not model.training
    with torch.no_grad():
        assert torch.equal(model(data.x_dict, data.edge_index_dict)[USER], before)


def test_mask_explanation_keeps_every_edge_of_a_type_below_top_k(nn, graph, trained):
    model, data = trained
    _, edge_weights = _explain(nn, graph, model, data, top_k=50)
    assert len(edge_weights) == sum(len(edges) for edges in graph.edges.values())
    _, none_kept = _explain(nn, graph, model, data, top_k=0)
    assert none_kept == []


def test_mask_explanation_of_a_regression_model(nn, graph):
    model, data = _train(nn, graph, train=_frame(USER_IDS[:4], [3.0, 1.0, 3.0, 1.0]), task_type="regression")
    node_weights, edge_weights = _explain(nn, graph, model, data, top_k=1, task_type="regression", noise_std=0.0)
    assert len(edge_weights) == 3 and len(node_weights) == 6
    assert all(0.0 < weight < 1.0 for _, _, weight in edge_weights)
    assert all(mask is None for mask in _masks(model)) and not model.training


def test_unknown_target_gives_nothing_and_leaves_the_model_alone(nn, graph, trained):
    model, data = trained
    model.train()
    assert _explain(nn, graph, model, data, target="nobody") == ([], [])
    assert model.training
    model.eval()


def test_failure_inside_the_optimisation_removes_the_masks(nn, graph, trained):
    model, data = trained
    with pytest.raises(TypeError):
        _explain(nn, graph, model, data, noise_std=None)
    assert all(mask is None for mask in _masks(model))


@pytest.mark.parametrize(
    "passes, clean, regression, fidelity, variance",
    [
        # Held to the mean of the noisy outputs, not to each one.
        ([[1.0], [3.0], [1.0], [3.0], [2.0]], [2.0], True, 0.0, 1.0),
        # One logit column: a clean logit of exactly 0.0 means the target 0.0.
        ([[0.0]] * 5, [0.0], False, float(np.log(2.0)), 0.0),
        ([[2.0]] * 5, [0.5], False, float(np.log1p(np.exp(-2.0))), 0.0),
        ([[0.0, 0.0]] * 5, [0.0, 1.0], False, float(np.log(2.0)), 0.0),
    ],
)
def test_explanation_loss_terms(nn, passes, clean, regression, fidelity, variance):
    passes, clean = torch.tensor(passes), torch.tensor(clean)
    criterion = torch.nn.MSELoss() if regression else torch.nn.CrossEntropyLoss()
    assert float(nn._fidelity_loss(passes, clean, regression, criterion)) == pytest.approx(fidelity, abs=1e-6)
    assert float(torch.var(passes, dim=0).mean()) == pytest.approx(variance)


@pytest.mark.parametrize(
    "method, task_type, mode",
    [(None, "classification", "multiclass_classification"), ("OOD_ROBUST", "regression", "regression")],
)
def test_other_methods_take_the_library_explainer(graph, monkeypatch, method, task_type, mode):
    # The stand-in records how the library's explainer is configured and hands back chosen masks.
    nn = load_backend()
    model, data = _train(nn, graph)
    monkeypatch.setattr(Explainer, "calls", [])
    monkeypatch.setattr(
        Explainer,
        "next_masks",
        {
            ("Ghost", "r", "User"): torch.tensor([0.9]),
            BUYS: torch.tensor([0.2, 0.0, 0.7, -1.0, 0.1, 0.3]),
            TAGGED: torch.tensor([1.5, 0.0]),
        },
    )
    node_weights, edge_weights = _explain(nn, graph, model, data, target="u2", top_k=3, method=method, task_type=task_type)
    call = Explainer.calls[0]
    assert call["index"] == 2
    assert call["config"]["algorithm"].epochs == 10
    assert {k: call["config"][k] for k in ("explanation_type", "node_mask_type", "edge_mask_type", "model_config")} == {
        "explanation_type": "model",
        "node_mask_type": "attributes",
        "edge_mask_type": "object",
        "model_config": {"mode": mode, "task_level": "node", "return_type": "raw"},
    }
    # The wrapper hands the explainer the source concept's rows alone.
    assert call["output"].shape[0] == 6
    # Raw weights, unknown edge types skipped, zero and below dropped after the top_k cut.
    assert edge_weights == [
        ("u2", "i0", pytest.approx(0.7)),
        ("u5", "i1", pytest.approx(0.3)),
        ("u0", "i0", pytest.approx(0.2)),
        ("u0", "t0", 1.5),
    ]
    assert len(node_weights) == 8
    assert all(mask is None for mask in _masks(model))
