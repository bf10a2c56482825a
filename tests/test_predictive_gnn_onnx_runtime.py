"""The graph estimator on the real tensor libraries, end to end: fit, ONNX export, and predictions from
the exported file run by the onnxruntime package, because this engine has no ONNX Runtime of its own.

Each answer is checked against onnxruntime run here by hand on the estimator's prepared inputs, and
against the trained network itself.
"""
from __future__ import annotations

import contextlib
import io
from types import SimpleNamespace

import numpy as np
import pytest

pytest.importorskip("torch")
ort = pytest.importorskip("onnxruntime")
pytest.importorskip("onnxscript")

from tolvin_duckdb.model import Model  # noqa: E402
from tolvin_duckdb.reasoners.predictive import GNN, PropertyTransformer  # noqa: E402
from tolvin_duckdb.reasoners.predictive import predictive_nn, predictive_onnx  # noqa: E402
from tolvin_duckdb.reasoners.predictive.predictive_onnx_runtime import _prediction_columns  # noqa: E402
from tolvin_duckdb.types import Float, Integer, String  # noqa: E402

from test_predictive_gnn_planted_partition import planted_partition  # noqa: E402
from test_predictive_nn_graphlib import one_torch_thread  # noqa: E402,F401

pytestmark = [
    pytest.mark.usefixtures("one_torch_thread"),
    pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="needs torch and torch_geometric"),
]


def quiet(call, *args, **kwargs):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = call(*args, **kwargs)
    return result, out.getvalue()


@pytest.fixture(scope="module")
def fitted():
    """A fitted estimator over a 40-node planted-partition graph stored in a model; half the nodes labelled."""
    data = planted_partition(size=20, p_in=0.25, p_out=0.02)
    features, classes, ids = data["features"]["Person"], data["classes"], data["ids"]
    labelled = set(data["train"]["id"])
    m, _ = quiet(Model)
    Node = m.Concept("Node", identify_by={"id": String})
    Node.a = m.Property(f"{Node} has {Float:a}")
    Node.b = m.Property(f"{Node} has {Float:b}")
    Node.label = m.Property(f"{Node} has {Integer:label}")
    Edge = m.Concept("Edge")
    Edge.src = m.Relationship(f"{Edge} has {Node:src}")
    Edge.dst = m.Relationship(f"{Edge} has {Node:dst}")
    m.con.executemany(
        "INSERT INTO node VALUES (?, ?, ?, ?)",
        [(key, float(f[0]), float(f[1]), int(c) if key in labelled else None) for key, f, c in zip(ids, features, classes)],
    )
    pairs = [(a, b) for a, b in data["edges"][("Person", "to", "Person")] if a < b]
    m.con.executemany("INSERT INTO edge(id) VALUES (?)", [(f"e{k}",) for k in range(len(pairs))])
    m.con.executemany("INSERT INTO rel_edge_src_node VALUES (?, ?)", [(f"e{k}", ids[a]) for k, (a, _) in enumerate(pairs)])
    m.con.executemany("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [(f"e{k}", ids[b]) for k, (_, b) in enumerate(pairs)])
    graph = SimpleNamespace(
        model=m, directed=False, weighted=False, _node_concept=Node, _edge_concept=Edge,
        _edge_src_relationship=Edge.src, _edge_dst_relationship=Edge.dst, _edge_weight_relationship=None,
    )
    import torch

    torch.manual_seed(0)
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[Node.a, Node.b]),
              train=Node.label, n_epochs=60, hidden_channels=16)
    quiet(gnn.fit)
    return SimpleNamespace(m=m, Node=Node, gnn=gnn, ids=ids, classes=classes)


def by_hand(path, gnn):
    """onnxruntime on the file, fed the estimator's prepared features and edges; softmax in numpy."""
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    feeds = {
        "x": np.asarray(gnn.features_dict["Node"], dtype=np.float32),
        "edge_index": np.asarray(gnn.edge_index_dict[("Node", "to", "Node")], dtype=np.int64).T.copy(),
    }
    names = {i.name for i in session.get_inputs()}
    logits = session.run(["logits"], {k: v for k, v in feeds.items() if k in names})[0].astype(np.float64)
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return (e / e.sum(axis=1, keepdims=True))[:, 1], logits.argmax(axis=1)


def in_process(f):
    probs, labels, _ = predictive_nn.evaluate_gnn_local(
        f.gnn.torch_model, f.gnn.pyg_data, f.ids, f.gnn.node_to_idx, "Node", f.gnn.task_type)
    return np.asarray(probs), np.asarray(labels)


def prediction_table(f):
    rows = f.m.con.execute(f'SELECT id, probs, predicted_labels, predicted_value FROM "marlo_pred_{f.gnn.gnn_name}"').fetchall()
    found = {r[0]: r[1:] for r in rows}
    return found


def test_fit_uses_the_tensor_back_end_and_learns_the_communities(fitted):
    assert fitted.gnn.backend == "torch"
    _, labels = in_process(fitted)
    assert np.mean(labels == fitted.classes) >= 0.9


def test_export_writes_a_quantised_model_with_the_two_inputs(fitted, tmp_path):
    path, out = quiet(fitted.gnn.export_onnx, str(tmp_path / "g.onnx"))
    assert path == fitted.gnn.onnx_model_path == str(tmp_path / "g.onnx")
    assert "Successfully dynamically quantized exported GNN model to INT8." in out and "WARNING" not in out
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    assert [i.name for i in session.get_inputs()] == ["x", "edge_index"]
    assert [o.name for o in session.get_outputs()] == ["logits"]
    assert any(node.op_type.startswith("DynamicQuantize") or "Integer" in node.op_type
               for node in __import__("onnx").load(path).graph.node)
    # INT8 weights move the probabilities a little and the decisions not at all.
    probs, labels = by_hand(path, fitted.gnn)
    torch_probs, torch_labels = in_process(fitted)
    assert np.abs(probs - torch_probs).max() < 0.05 and (labels == torch_labels).mean() >= 0.95

    # Predictions export afresh and run that file; the table is what onnxruntime answers by hand.
    f = fitted
    assert f.m.con.execute("SELECT marlo_has_onnxruntime()").fetchone()[0] is False
    rel, _ = quiet(f.gnn.predictions, f.Node)
    assert f.gnn.onnx_model_path != path
    table = prediction_table(f)
    probs, labels = by_hand(f.gnn.onnx_model_path, f.gnn)
    assert sorted(table) == sorted(f.ids)
    for key, p, lbl in zip(f.ids, probs, labels):
        assert table[key] == (pytest.approx(float(p), abs=1e-6), int(lbl), 0.0)
    mirrored = dict(f.m.con.execute("SELECT id, predictions_predicted_labels FROM node").fetchall())
    assert mirrored == {key: row[1] for key, row in table.items()}
    assert rel.name == "predictions"

    # A domain keeps its own nodes only.
    ref = f.Node.ref()
    quiet(f.gnn.predictions, f.m.where(ref.id == "p3").select(ref.id), True)
    assert list(prediction_table(f)) == ["p3"]


def test_unquantised_file_answers_as_the_trained_network_from_the_current_rows(fitted, monkeypatch):
    monkeypatch.setattr(predictive_onnx, "_quantise", lambda path: None)
    f = fitted
    quiet(f.gnn.predictions, f.Node)
    table = prediction_table(f)
    torch_probs, torch_labels = in_process(f)
    for key, p, lbl in zip(f.ids, torch_probs, torch_labels):
        assert table[key][:2] == (pytest.approx(float(p), abs=1e-5), int(lbl))

    # Move node p0 far into the other community's corner of feature space: the same file, run again,
    # reads the new values from the database, not the ones the fit prepared.
    before = f.m.con.execute("SELECT a, b FROM node WHERE id = 'p0'").fetchone()
    try:
        shift = 1 if f.classes[0] == 0 else -1
        f.m.con.execute("UPDATE node SET a = a + ?, b = b - ? WHERE id = 'p0'", [10.0 * shift, 10.0 * shift])
        quiet(f.gnn.predictions, f.Node, True)
        assert (prediction_table(f)["p0"][0] - table["p0"][0]) * shift > 0.2
    finally:
        f.m.con.execute("UPDATE node SET a = ?, b = ? WHERE id = 'p0'", list(before))


@pytest.mark.parametrize(
    "logits, task, expected",
    [
        # Classification: class-1 softmax probability, first maximum on ties.
        ([[0.0, 0.0], [2.0, 0.0], [0.0, np.log(3.0)]], "binary_classification",
         ([0.5, 1 / (1 + np.exp(2.0)), 0.75], [0, 0, 1], [0.0, 0.0, 0.0])),
        # One output column: its own probability, which is 1.
        ([[5.0]], "binary_classification", ([1.0], [0], [0.0])),
        # Regression: clipped at zero (NaN too), label the value truncated.
        ([[2.7], [-1.0], [np.nan]], "regression", ([1.0, 1.0, 1.0], [2, 0, 0], [2.7, 0.0, 0.0])),
    ],
)
def test_logits_read_like_the_in_process_read_out(logits, task, expected):
    probs, labels, values = _prediction_columns(np.asarray(logits), task)
    assert probs == pytest.approx(expected[0]) and labels == expected[1] and values == pytest.approx(expected[2])


def near_world():
    """Nodes with one feature, a label and a `near` relationship among themselves, in a directed graph."""
    m, _ = quiet(Model)
    Node = m.Concept("Node", identify_by={"id": String})
    Node.a = m.Property(f"{Node} has {Float:a}")
    Node.label = m.Property(f"{Node} has {Integer:label}")
    Node.near = m.Relationship(f"{Node} is near {Node:near}")
    Edge = m.Concept("Edge")
    Edge.src = m.Relationship(f"{Edge} has {Node:src}")
    Edge.dst = m.Relationship(f"{Edge} has {Node:dst}")
    graph = SimpleNamespace(
        model=m, directed=True, weighted=False, _node_concept=Node, _edge_concept=Edge,
        _edge_src_relationship=Edge.src, _edge_dst_relationship=Edge.dst, _edge_weight_relationship=None,
    )
    return m, Node, graph


def test_rows_removed_after_fit_do_not_shift_the_frozen_edges(monkeypatch):
    """The exported file freezes the relationship edges with the node rows' positions at fit time.

    Once a node row is deleted (and another added) those positions name other nodes, so running the
    file on the current rows would hand each node the neighbours of the node before it. Each written
    answer must be the trained network's on a graph whose edges join the right nodes: the graph of
    the fit or the current one.
    """
    import torch

    monkeypatch.setattr(predictive_onnx, "_quantise", lambda path: None)
    m, Node, graph = near_world()
    a = {"n0": -4.0, "n1": 9.0, "n2": 1.0, "n3": 3.0, "n4": -2.0, "n5": 6.0}
    labels = {"n0": 0, "n1": 1, "n2": 0, "n3": 1}
    m.con.executemany("INSERT INTO node VALUES (?, ?, ?)", [(k, v, labels.get(k)) for k, v in a.items()])
    near = [("n0", "n1"), ("n2", "n3"), ("n3", "n5"), ("n4", "n1"), ("n5", "n0")]
    m.con.executemany("INSERT INTO rel_node_near_node VALUES (?, ?)", near)
    to = [("n0", "n2"), ("n3", "n4"), ("n5", "n1")]
    m.con.executemany("INSERT INTO edge(id) VALUES (?)", [(f"e{i}",) for i in range(len(to))])
    m.con.executemany("INSERT INTO rel_edge_src_node VALUES (?, ?)", [(f"e{i}", s) for i, (s, _) in enumerate(to)])
    m.con.executemany("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [(f"e{i}", d) for i, (_, d) in enumerate(to)])
    torch.manual_seed(1)
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[Node.a]), train=Node.label,
              n_epochs=20, hidden_channels=8)
    quiet(gnn.fit)
    # The training relation lists every node (unlabelled ones with a missing label), so the
    # statistics are those of all six rows (population deviation).
    trained = np.array(list(a.values()))
    mean, std = trained.mean(), trained.std()

    # n1 leaves (with its edges), n6 arrives: every row after n1 moves up one place.
    m.con.execute("DELETE FROM rel_node_near_node WHERE source_id = 'n1' OR target_id = 'n1'")
    m.con.execute("DELETE FROM rel_edge_dst_node WHERE target_id = 'n1'")
    m.con.execute("DELETE FROM node WHERE id = 'n1'")
    m.con.execute("INSERT INTO node VALUES ('n6', 12.0, NULL)")
    quiet(gnn.predictions, Node)
    written = dict(m.con.execute("SELECT id, predictions_probs FROM node").fetchall())

    def answers(keys, near_pairs, to_pairs):
        at = {k: i for i, k in enumerate(keys)}
        x = torch.tensor([[(a.get(k, 12.0) - mean) / std] for k in keys], dtype=torch.float32)
        edges = {
            ("Node", "to", "Node"): torch.tensor([[at[s] for s, _ in to_pairs], [at[d] for _, d in to_pairs]]),
            ("Node", "near", "Node"): torch.tensor([[at[s] for s, _ in near_pairs], [at[d] for _, d in near_pairs]]),
        }
        with torch.no_grad():
            probs = torch.softmax(gnn.torch_model({"Node": x}, edges)["Node"], dim=-1)[:, 1]
        return dict(zip(keys, probs.tolist()))

    at_fit = answers(list(a), near, to)
    now = answers(["n0", "n2", "n3", "n4", "n5", "n6"], [p for p in near if "n1" not in p],
                  [p for p in to if "n1" not in p])
    for key in ("n0", "n2", "n3", "n4", "n5"):
        assert written[key] == pytest.approx(at_fit[key], abs=1e-5) or written[key] == pytest.approx(now[key], abs=1e-5), key


def test_a_relationship_first_among_the_edge_types_keeps_its_own_edges(monkeypatch):
    """The file's edge input is refilled from the graph's edge query at every inference.

    With no graph edges between the nodes at fit, the first edge type is a relationship's; its
    edges must stay the relationship's, not be swapped for what the edge query lists (nothing here).
    """
    import torch

    monkeypatch.setattr(predictive_onnx, "_quantise", lambda path: None)
    m, Node, graph = near_world()
    a = {"n0": -4.0, "n1": 9.0, "n2": 1.0, "n3": 3.0, "n4": -2.0}
    m.con.executemany("INSERT INTO node VALUES (?, ?, ?)", [(k, v, i % 2) for i, (k, v) in enumerate(a.items())])
    near = [("n0", "n1"), ("n1", "n2"), ("n2", "n3"), ("n3", "n4"), ("n4", "n0"), ("n1", "n0")]
    m.con.executemany("INSERT INTO rel_node_near_node VALUES (?, ?)", near)
    torch.manual_seed(2)
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[Node.a]), train=Node.label,
              n_epochs=20, hidden_channels=8)
    quiet(gnn.fit)
    quiet(gnn.predictions, Node)
    written = dict(m.con.execute("SELECT id, predictions_probs FROM node").fetchall())

    keys = list(a)
    values = np.array(list(a.values()))
    x = torch.tensor((values - values.mean()) / values.std(), dtype=torch.float32).reshape(-1, 1)
    edges = torch.tensor([[keys.index(s) for s, _ in near], [keys.index(d) for _, d in near]])
    with torch.no_grad():
        probs = torch.softmax(gnn.torch_model({"Node": x}, {("Node", "near", "Node"): edges})["Node"], dim=-1)[:, 1]
    for key, p in zip(keys, probs.tolist()):
        assert written[key] == pytest.approx(p, abs=1e-5), key
