"""Graph estimator training driver, pre-training, explanations and embeddings, with stand-in back ends."""
from __future__ import annotations

import sys
import types
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tolvin_duckdb.model import Model
from tolvin_duckdb.types import Float, Integer, String
from tolvin_duckdb.reasoners.predictive import GNN, PropertyTransformer
from tolvin_duckdb.reasoners.predictive.predictive import get_target_property_name

PKG = "tolvin_duckdb.reasoners.predictive"


def inject(monkeypatch, module, **names):
    fake = types.ModuleType(f"{PKG}.{module}")
    for name, value in names.items():
        setattr(fake, name, value)
    monkeypatch.setitem(sys.modules, f"{PKG}.{module}", fake)
    return fake


def no_torch(monkeypatch):
    inject(monkeypatch, "predictive_nn", HAS_TORCH_PYG=False, resolve_torch_device=lambda d: None)


@pytest.fixture
def world():
    m = Model()
    Node = m.Concept("Node", identify_by={"id": String})
    Node.score = m.Property(f"{Node} has {Float:score}")
    Node.label = m.Property(f"{Node} has {Integer:label}")
    Edge = m.Concept("Edge")
    Edge.src = m.Relationship(f"{Edge} has {Node:src}")
    Edge.dst = m.Relationship(f"{Edge} has {Node:dst}")
    run = m.con.execute
    run("INSERT INTO node VALUES ('a', 0.0, 0), ('b', 0.1, 0), ('c', 5.0, 1), ('d', 5.2, 1)")
    run("INSERT INTO edge(id) VALUES ('e1'), ('e2'), ('e3')")
    run("INSERT INTO rel_edge_src_node VALUES ('e1', 'a'), ('e2', 'c'), ('e3', 'd')")
    run("INSERT INTO rel_edge_dst_node VALUES ('e1', 'b'), ('e2', 'd'), ('e3', 'c')")
    graph = SimpleNamespace(
        model=m, directed=True, weighted=False, _node_concept=Node, _edge_concept=Edge,
        _edge_src_relationship=Edge.src, _edge_dst_relationship=Edge.dst, _edge_weight_relationship=None,
    )
    return SimpleNamespace(m=m, Node=Node, Edge=Edge, graph=graph)


def estimator(w, **kw):
    kw.setdefault("train", w.Node.label)
    kw.setdefault("validation", w.Node.label)
    return GNN(graph=w.graph, property_transformer=PropertyTransformer(continuous=[w.Node.score]), **kw)


class Recorder:
    """Stands in for a trainer: records its call and returns a fixed pair."""

    def __init__(self, result=("model", "state"), error=None):
        self.calls, self.result, self.error = [], result, error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error:
            raise self.error
        return self.result


# --- fit ----------------------------------------------------------------------------------------------


def test_fit_without_tensor_library_trains_array_back_end(world, monkeypatch, capsys):
    no_torch(monkeypatch)
    train = Recorder()
    inject(
        monkeypatch, "predictive_numpy", train_gnn_numpy=train,
        classify_relationship_homophily_numpy=lambda f, e: {("Node", "to", "Node"): 0.3, ("X", "r", "Y"): 0.31},
        evaluate_gnn_numpy=lambda *a: ([], [], []),
    )
    inject(monkeypatch, "predictive_logic", compile_logic_constraints=lambda *a, **k: ["loss1", "loss2"])
    n = world.Node.ref()
    gnn = estimator(world, train=world.m.select(n, n.label), hidden_channels=8, seed=5)
    gnn.onnx_model_path = "/old.onnx"
    gnn.fit()
    (args, kwargs), = train.calls
    assert args[0] is gnn.features_dict and args[1] is gnn.edge_index_dict
    assert sorted(args[2].iloc[:, 0].tolist()) == ["a", "b", "c", "d"] and args[4] == "Node"
    assert args[5:] == ("binary_classification", gnn.node_to_idx, {"hidden_channels": 8}, gnn.id_to_concept)
    assert kwargs == {
        "relation_high_pass": {("Node", "to", "Node"): True, ("X", "r", "Y"): False},
        "seed": 5, "logic_losses": ["loss1", "loss2"], "logic_weight": 0.1,
    }
    assert (gnn.backend, gnn.numpy_model, gnn.numpy_state, gnn.train_cname) == ("numpy", "model", "state", "Node")
    assert gnn.compiled_losses == ["loss1", "loss2"] and gnn.onnx_model_path is None and gnn.torch_model is None
    out = capsys.readouterr().out.strip().splitlines()
    assert out[-1].startswith("Marlo GNN: torch/torch_geometric not available -- trained with the numpy backend.")
    assert out[-1].endswith("explain() is supported but slower. 2 logic constraint(s) enforced.")


@pytest.mark.parametrize("query, filtered", [
    (lambda m, N, n: m.select(n, n.label), False),
    (lambda m, N, n: m.where(n.score > 1).select(n, n.label), True),
    (lambda m, N, n: m.select(N, N.label), False),
    (lambda m, N, n: m.select(n.id, n.label), False),
], ids=["entity", "entity with a filter", "concept", "key"])
def test_labels_given_as_a_query_reach_the_trainer_beside_their_nodes(world, monkeypatch, query, filtered):
    no_torch(monkeypatch)
    train = Recorder()
    inject(monkeypatch, "predictive_numpy", train_gnn_numpy=train,
           classify_relationship_homophily_numpy=lambda f, e: {}, evaluate_gnn_numpy=lambda *a: ([], [], []))
    # Labels equal to no other value of any node, so a label read from another column shows.
    labels = {"a": 70, "b": 71, "c": 92, "d": 93}
    for key, label in labels.items():
        world.m.con.execute("UPDATE node SET label = ? WHERE id = ?", [label, key])
    scores = dict(world.m.con.execute("SELECT id, score FROM node").fetchall())
    n = world.Node.ref()
    labelled = query(world.m, world.Node, n)
    gnn = estimator(world, train=labelled, validation=query(world.m, world.Node, world.Node.ref()))
    gnn.fit()
    (args, _kwargs), = train.calls
    expected = {k: v for k, v in labels.items() if not filtered or scores[k] > 1}
    for frame in (args[2], args[3]):
        assert dict(zip(frame.iloc[:, 0], frame.iloc[:, 1])) == expected
    assert args[4] == "Node"


def test_fit_with_tensor_library_trains_tensor_back_end(world, monkeypatch):
    train = Recorder(("net", "data"))
    inject(monkeypatch, "predictive_nn", HAS_TORCH_PYG=True, resolve_torch_device=lambda d: d, train_gnn_local=train)
    seen = {}
    inject(monkeypatch, "predictive_logic",
           compile_logic_constraints=lambda *a, **k: seen.update(args=a, kwargs=k) or [])
    n = world.Node.ref()
    gnn = estimator(world, train=world.m.select(n, n.label), device="cpu", logic_weight=0.4)
    gnn.pretrained_model = "enc"
    gnn.fit()
    (args, kwargs), = train.calls
    assert len(args) == 9 and kwargs == {"pretrained_model": "enc", "logic_losses": [], "logic_weight": 0.4, "device": "cpu"}
    assert (gnn.backend, gnn.torch_model, gnn.pyg_data, gnn.numpy_model) == ("torch", "net", "data", None)
    assert seen["args"][1:3] == ("Node", "label") and seen["args"][4] is None and seen["kwargs"] == {"backend": "torch"}


def test_fit_with_fallback_requested(world, monkeypatch, capsys):
    no_torch(monkeypatch)
    gnn = estimator(world, allow_fallback=True)
    gnn.fit()
    assert gnn.backend == "nearest-neighbour" and gnn.fallback_model.is_fit
    assert "structure-blind" in capsys.readouterr().out


@pytest.mark.parametrize("task, metric, perfect", [
    ("binary_classification", "accuracy", 1.0), ("binary_classification", "macro_f1", 1.0), ("regression", "mae", 0.0),
])
def test_validation_rows_without_a_label_are_not_scored(world, monkeypatch, capsys, task, metric, perfect):
    # The label property doubles as the validation relation, so it lists unlabelled nodes too. The
    # nearest-neighbour model trained on the four labelled nodes finds each of them itself: on the
    # rows that have a truth it is perfect, and rows without one say nothing about it.
    no_torch(monkeypatch)
    world.m.con.execute("INSERT INTO node VALUES ('u1', 0.05, NULL), ('u2', 5.1, NULL)")
    gnn = estimator(world, task_type=task, eval_metric=metric, allow_fallback=True)
    gnn.fit()
    assert gnn.eval_score == perfect
    assert f"Marlo validation {metric}: {perfect:.6f}" in capsys.readouterr().out


@pytest.mark.parametrize("had_flag, before", [(False, None), (True, True), (True, False)])
def test_fit_restores_requirement_bypass_even_when_training_fails(world, monkeypatch, had_flag, before):
    no_torch(monkeypatch)
    inject(monkeypatch, "predictive_numpy", classify_relationship_homophily_numpy=lambda f, e: {},
           train_gnn_numpy=Recorder(error=ValueError("GNN training failed: the graph has no edges")))
    if had_flag:
        world.m._bypass_requirements = before
    else:
        world.m.__dict__.pop("_bypass_requirements", None)
    gnn = estimator(world)
    seen = []
    real_prepare = sys.modules[f"{PKG}.predictive"].prepare_gnn_data
    monkeypatch.setattr(f"{PKG}.predictive.prepare_gnn_data",
                        lambda g: seen.append(world.m._bypass_requirements) or real_prepare(g))
    with pytest.raises(ValueError, match="no edges"):
        gnn.fit()
    assert seen == [True] and world.m._bypass_requirements is bool(before)


def test_unenforced_logic_constraints_warn_once_with_their_count(world, monkeypatch):
    no_torch(monkeypatch)
    inject(monkeypatch, "predictive_numpy", classify_relationship_homophily_numpy=lambda f, e: {},
           train_gnn_numpy=Recorder(), evaluate_gnn_numpy=lambda *a: ([], [], []))
    inject(monkeypatch, "predictive_logic", compile_logic_constraints=lambda *a, **k: [])
    for constraints, expected in ((["c1", "c2"], 1), ([], 0), (None, 0)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            estimator(world, logic_constraints=constraints).fit()
        runtime = [w for w in caught if issubclass(w.category, RuntimeWarning)]
        assert len(runtime) == expected
        if expected:
            assert str(runtime[0].message).startswith("marlo: 2 logic constraint(s) compiled to no loss term")


def test_target_property_name_of_training_relations(world):
    n = world.Node.ref()
    assert get_target_property_name(world.m.select(n, n.label)) == "label"
    assert get_target_property_name(world.m.select(n, n.label.alias("y"))) == "label"
    assert get_target_property_name(world.m.select(n)) is None
    assert get_target_property_name(world.Node.label) is None
    assert get_target_property_name(world.m.select(n, SimpleNamespace())) is None


# --- pretrain -----------------------------------------------------------------------------------------


def test_pretrain_roads(world, monkeypatch, capsys):
    no_torch(monkeypatch)
    gnn = estimator(world)
    gnn.pretrained_model = "stale"
    gnn.pretrain()
    assert gnn.pretrained_model is None and gnn.node_to_idx["Node"]
    assert "WARNING: torch/torch_geometric not available -- skipping pretraining." in capsys.readouterr().out

    pretrain = Recorder("encoder")
    inject(monkeypatch, "predictive_nn", HAS_TORCH_PYG=True, resolve_torch_device=lambda d: d)
    inject(monkeypatch, "predictive_pretrain", pretrain_gnn_local=pretrain)
    gnn = estimator(world, lr=0.5)
    gnn.pretrain("attribute_masking", epochs=7, n_epochs=3)
    (args, kwargs), = pretrain.calls
    assert args == (gnn.features_dict, gnn.edge_index_dict)
    assert kwargs == {"method": "attribute_masking", "hyperparams": {"lr": 0.5, "n_epochs": 3}, "node_to_idx": gnn.node_to_idx}
    assert gnn.pretrained_model == "encoder"


def test_pretrain_runs_requirement_checks(world, monkeypatch):
    no_torch(monkeypatch)
    monkeypatch.setattr(world.m, "check_requirements", Recorder(error=ValueError("violated")))
    with pytest.raises(ValueError, match="violated"):
        estimator(world).pretrain()


# --- explanations -------------------------------------------------------------------------------------


def rows(m, name):
    return m.con.execute(f'SELECT * FROM "{name}"').fetchall()


def test_explain_fallback_neighbourhood_and_views(world, monkeypatch):
    no_torch(monkeypatch)
    gnn = estimator(world, allow_fallback=True)
    gnn.fit()
    node, edge = gnn.explain("c", top_k=0)
    # Both edges touching c whatever top_k; each node once, the target keeping 1.0.
    assert rows(world.m, "explain_nodes_" + gnn.gnn_name) == [("c", 1.0), ("d", 0.8)]
    assert sorted(rows(world.m, "explain_edges_" + gnn.gnn_name)) == [("c", "d", 0.8), ("d", "c", 0.8)]
    assert node.name == "ExplainNode_" + gnn.gnn_name and edge.table_name == "explain_edges_" + gnn.gnn_name
    assert {"node", "weight"} <= set(node.properties) and {"src", "dst", "weight"} <= set(edge.properties)
    e = edge.ref()
    assert sorted(world.m.select(e.src, e.dst).to_df().values.tolist()) == [["c", "d"], ["d", "c"]]

    # Another target replaces the explanation; a target outside the graph is explained by itself alone.
    gnn.explain("it's")
    assert rows(world.m, "marlo_explain_nodes_" + gnn.gnn_name) == [("it's", "it's", 1.0)]
    assert rows(world.m, "explain_nodes_" + gnn.gnn_name) == [("it's", 1.0)]
    assert rows(world.m, "explain_edges_" + gnn.gnn_name) == []


def test_explain_array_road_dedupes_by_value_before_text(world, monkeypatch):
    no_torch(monkeypatch)
    calls = []

    def explain_numpy(*args, **kwargs):
        calls.append((args, kwargs))
        return [(7, 0.9), ("7", 0.6), (8, 0.9), (7, 0.5)], [(7, 8, 0.9), (7, 8, 0.4), (8, 7, 0.2)]

    inject(monkeypatch, "predictive_numpy", explain_gnn_numpy=explain_numpy)
    gnn = GNN(graph=SimpleNamespace(model=world.m), task_type="regression", seed=9)
    gnn.node_to_idx, gnn.train_cname = {"Node": {}}, None
    gnn.numpy_model, gnn.numpy_state = "net", "state"
    gnn.explain("7", 3, "anything", 0.2)
    (args, kwargs), = calls
    assert args == ("net", "state", "7", gnn.node_to_idx, gnn.idx_to_node, "Node", "regression", 3, 0.2) and kwargs == {"seed": 9}
    # The target "7" (text) and the node 7 (integer) are different values: both are written.
    assert rows(world.m, "marlo_explain_nodes_" + gnn.gnn_name) == [("7", "7", 1.0), ("7", "7", 0.9), ("7", "8", 0.9)]
    assert rows(world.m, "marlo_explain_edges_" + gnn.gnn_name) == [("7", "7", "8", 0.9), ("7", "8", "7", 0.2)]


def test_explain_unfitted_estimator_fails_before_any_statement(world):
    gnn = GNN(graph=SimpleNamespace(model=world.m))
    with pytest.raises(IndexError):
        gnn.explain("a")


# --- embeddings ---------------------------------------------------------------------------------------


def test_embeddings_need_tensor_library_and_a_network(world, monkeypatch):
    no_torch(monkeypatch)
    gnn = estimator(world)
    with pytest.raises(RuntimeError, match="PyTorch/PyG is required to extract GNN embeddings."):
        gnn.get_embeddings("Node")
    inject(monkeypatch, "predictive_nn", HAS_TORCH_PYG=True, resolve_torch_device=lambda d: d)
    with pytest.raises(RuntimeError, match="has not been trained or pretrained yet"):
        gnn.get_embeddings("Node")


def test_embedding_graph_sizes_every_node_type():
    torch = pytest.importorskip("torch")
    from tolvin_duckdb.reasoners.predictive.predictive import _embedding_graph

    class Store(SimpleNamespace):
        pass

    class Hetero(dict):
        def __missing__(self, key):
            self[key] = Store()
            return self[key]

        @property
        def x_dict(self):
            return {k: v.x for k, v in self.items() if hasattr(v, "x")}

    data = _embedding_graph(
        torch, Hetero,
        {"A": np.ones((2, 3))},
        {("A", "r", "B"): [(0, 4), (1, 0)], ("C", "s", "A"): []},
        {"A": {"a": 0, "b": 1}, "D": {"x": 0, "y": 1, "z": 2}},
    )
    assert {k: tuple(v.shape) for k, v in data.x_dict.items()} == {"A": (2, 3), "B": (5, 1), "C": (1, 1), "D": (3, 1)}
    assert data[("A", "r", "B")].edge_index.tolist() == [[0, 1], [4, 0]]
    assert tuple(data[("C", "s", "A")].edge_index.shape) == (2, 0)


def test_save_embeddings_writes_list_column(world, monkeypatch):
    gnn = estimator(world)
    with pytest.raises(ValueError, match="Concept 'Ghost' not found in model."):
        gnn.save_embeddings("Ghost", "emb")
    vectors = {"a": [1.0, 2.0], "c": [3.0, 4.0]}
    monkeypatch.setattr(gnn, "get_embeddings", lambda name: vectors)
    gnn.save_embeddings("Node", "emb")
    got = dict(world.m.con.execute("SELECT id, emb FROM node").fetchall())
    assert got == {"a": [1.0, 2.0], "b": None, "c": [3.0, 4.0], "d": None}
    assert "DOUBLE[]" in dict(world.m.con.execute("SELECT column_name, data_type FROM information_schema.columns WHERE table_name='node'").fetchall())["emb"]

    # A second save overwrites what it matches and keeps the rest; an empty map changes nothing.
    vectors.clear()
    vectors["b"] = [9.0, 9.0]
    gnn.save_embeddings("Node", "emb")
    vectors.clear()
    gnn.save_embeddings("Node", "emb")
    got = dict(world.m.con.execute("SELECT id, emb FROM node").fetchall())
    assert got == {"a": [1.0, 2.0], "b": [9.0, 9.0], "c": [3.0, 4.0], "d": None}


# --- end to end on the real array-only back end -------------------------------------------------------


def test_array_back_end_fit_predict_explain_end_to_end(world, capsys, monkeypatch):
    pytest.importorskip(f"{PKG}.predictive_numpy")
    nn = pytest.importorskip(f"{PKG}.predictive_nn")
    # Where the tensor back end is installed it would be chosen: switched off, the array back end answers.
    monkeypatch.setattr(nn, "HAS_TORCH_PYG", False)
    n = world.Node.ref()
    train = world.m.where(n.score < 1.0).select(n.id, n.label)
    gnn = estimator(world, train=world.m.select(n.id, n.label), validation=train, eval_metric="accuracy", n_epochs=30)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # overlapping splits are intended here
        gnn.fit()
    out = capsys.readouterr().out
    assert gnn.backend == "numpy" and "trained with the numpy backend" in out and "Marlo validation accuracy: " in out
    rel = gnn.predictions(world.Node)
    rows_ = world.m.con.execute(f'SELECT id, probs, predicted_labels FROM "marlo_pred_{gnn.gnn_name}" ORDER BY id').fetchall()
    assert [r[0] for r in rows_] == ["a", "b", "c", "d"] and all(0.0 <= r[1] <= 1.0 and r[2] in (0, 1) for r in rows_)
    assert rel.predicted_labels.name == "predicted_labels"
    node, _ = gnn.explain("c")
    assert rows(world.m, "explain_nodes_" + gnn.gnn_name)[0] == ("c", 1.0)
    with pytest.raises(RuntimeError, match="requires a trained PyTorch/PyG model"):
        gnn.export_onnx()
