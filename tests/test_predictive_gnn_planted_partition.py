"""Both GNN back ends on a planted-partition graph: training converges and they reach comparable accuracy.

Two communities of 40 nodes, dense inside (p = 0.15) and sparse between (p = 0.015); each node has
two features that lean towards its community only weakly, so a rule on the features alone gets
about three nodes in four right and the graph has to supply the rest. A third of the nodes are
labelled; accuracy is measured on the others.
"""
from __future__ import annotations

import contextlib
import io

import numpy as np
import pandas as pd
import pytest

from tolvin_duckdb.reasoners.predictive import predictive_numpy

torch = pytest.importorskip("torch")

from test_predictive_nn_graphlib import one_torch_thread, tensor_backend  # noqa: E402,F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")

NODE = "Person"
EDGE = (NODE, "to", NODE)
TASK = "binary_classification"
HYPERPARAMS = {"n_epochs": 100, "lr": 0.01, "hidden_channels": 16}


def planted_partition(seed=0, size=40, p_in=0.15, p_out=0.015, lean=0.5):
    rng = np.random.default_rng(seed)
    classes = np.repeat([0, 1], size)
    n = classes.size
    same = classes[:, None] == classes[None, :]
    upper = np.triu(rng.random((n, n)) < np.where(same, p_in, p_out), 1)
    src, dst = np.nonzero(upper)
    edges = list(zip(src.tolist(), dst.tolist())) + list(zip(dst.tolist(), src.tolist()))
    sign = 2 * classes - 1
    features = 1.0 + rng.normal(size=(n, 2))
    features[:, 0] += lean * sign
    features[:, 1] -= lean * sign
    ids = [f"p{i}" for i in range(n)]
    index = {key: i for i, key in enumerate(ids)}
    labelled = rng.permutation(n)[: n // 3]
    held_out = np.setdiff1d(np.arange(n), labelled)
    train = pd.DataFrame({"id": [ids[i] for i in labelled], "label": classes[labelled]})
    return dict(features={NODE: features}, edges={EDGE: edges}, ids=ids, index={NODE: index}, classes=classes,
                train=train, held_out=held_out)


@pytest.fixture(scope="module")
def graph():
    return planted_partition()


def accuracy(labels, graph):
    held = graph["held_out"]
    return float(np.mean(np.asarray(labels)[held] == graph["classes"][held]))


def train_tensor(graph, epochs=HYPERPARAMS["n_epochs"]):
    nn = tensor_backend()
    torch.manual_seed(0)
    with contextlib.redirect_stdout(io.StringIO()):
        return nn.train_gnn_local(
            graph["features"], graph["edges"], graph["train"], pd.DataFrame(), NODE, TASK, graph["index"],
            dict(HYPERPARAMS, n_epochs=epochs),
        )


def train_array(graph):
    scores = predictive_numpy.classify_relationship_homophily_numpy(graph["features"], graph["edges"])
    return predictive_numpy.train_gnn_numpy(
        graph["features"], graph["edges"], graph["train"], pd.DataFrame(), NODE, TASK, graph["index"], HYPERPARAMS,
        relation_high_pass={edge: score <= 0.3 for edge, score in scores.items()}, seed=0,
    )


def test_tensor_training_converges(graph):
    def train_loss(model, data):
        with torch.no_grad():
            out = model(data.x_dict, data.edge_index_dict)[NODE]
        mask = data[NODE].train_mask
        return float(torch.nn.functional.cross_entropy(out[mask], data[NODE].y[mask]))

    start = train_loss(*train_tensor(graph, epochs=0))
    halfway = train_loss(*train_tensor(graph, epochs=50))
    end = train_loss(*train_tensor(graph))
    assert end < halfway < start and end < start / 3


def test_both_back_ends_beat_the_features_and_agree(graph):
    nn = tensor_backend()
    model, data = train_tensor(graph)
    _, tensor_labels, _ = nn.evaluate_gnn_local(model, data, graph["ids"], graph["index"], NODE, TASK)
    array_model, state = train_array(graph)
    _, array_labels, _ = predictive_numpy.evaluate_gnn_numpy(array_model, state, graph["ids"], graph["index"], NODE, TASK)

    features = graph["features"][NODE]
    by_features = accuracy((features[:, 0] > features[:, 1]).astype(int), graph)
    tensor_accuracy, array_accuracy = accuracy(tensor_labels, graph), accuracy(array_labels, graph)
    assert by_features < 0.8
    assert tensor_accuracy >= 0.9 and array_accuracy >= 0.9
    assert tensor_accuracy >= by_features + 0.1 and array_accuracy >= by_features + 0.1
    assert abs(tensor_accuracy - array_accuracy) <= 0.06
