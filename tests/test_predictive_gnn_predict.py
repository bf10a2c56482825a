"""Graph estimator predictions: the nearest-neighbour stand-in and the write-back into the model."""
from __future__ import annotations

import re
import sys
import types
from types import SimpleNamespace

import numpy as np
import pytest

from tolvin_duckdb.model import Model
from tolvin_duckdb.types import Float, Integer, String
from tolvin_duckdb.reasoners.predictive import GNN, PropertyTransformer
from tolvin_duckdb.reasoners.predictive.predictive import (
    GNNPredictionRelation,
    _register_concept_predictions_properties,
)
from tolvin_duckdb.reasoners.predictive.predictive_predict import predictions_fallback
from tolvin_duckdb.reasoners.predictive.predictive_transformer import FallbackModel

PKG = "tolvin_duckdb.reasoners.predictive"
NEVER_FIT = "FallbackModel was never fit"


def inject(monkeypatch, module, **names):
    fake = types.ModuleType(f"{PKG}.{module}")
    for name, value in names.items():
        setattr(fake, name, value)
    monkeypatch.setitem(sys.modules, f"{PKG}.{module}", fake)
    return fake


def graph_of(model, node, edge, directed=True):
    return SimpleNamespace(
        model=model, directed=directed, weighted=False, _node_concept=node, _edge_concept=edge,
        _edge_src_relationship=edge.src, _edge_dst_relationship=edge.dst, _edge_weight_relationship=None,
    )


@pytest.fixture(autouse=True)
def no_tensor_back_end(monkeypatch):
    """These tests fit the nearest-neighbour stand-in or inject a back end, whatever is installed."""
    inject(monkeypatch, "predictive_nn", HAS_TORCH_PYG=False, resolve_torch_device=lambda d: None)


@pytest.fixture
def world():
    """Two well separated clusters of nodes; `e` is unlabelled, `x` is not a node of the graph."""
    m = Model()
    Node = m.Concept("Node", identify_by={"id": String})
    Node.score = m.Property(f"{Node} has {Float:score}")
    Node.label = m.Property(f"{Node} has {Integer:label}")
    Edge = m.Concept("Edge")
    Edge.src = m.Relationship(f"{Edge} has {Node:src}")
    Edge.dst = m.Relationship(f"{Edge} has {Node:dst}")
    run = m.con.execute
    run("INSERT INTO node VALUES ('a', 0.0, 0), ('b', 0.1, 0), ('c', 5.0, 1), ('d', 5.2, 1), ('e', 4.9, NULL)")
    run("INSERT INTO edge(id) VALUES ('e1'), ('e2')")
    run("INSERT INTO rel_edge_src_node VALUES ('e1', 'a'), ('e2', 'c')")
    run("INSERT INTO rel_edge_dst_node VALUES ('e1', 'b'), ('e2', 'e')")
    return SimpleNamespace(m=m, Node=Node, Edge=Edge)


def fitted(w, **kw):
    gnn = GNN(
        graph=graph_of(w.m, w.Node, w.Edge), property_transformer=PropertyTransformer(continuous=[w.Node.score]),
        train=w.Node.label, validation=w.Node.label, allow_fallback=True, **kw,
    )
    gnn.fit()
    return gnn


def table(m, name):
    return m.con.execute(f'SELECT * FROM "{name}" ORDER BY ALL').fetchall()


# --- the stand-in model -------------------------------------------------------------------------


def test_fallback_model_predicts_nearest_and_weights_by_distance():
    model = FallbackModel("binary_classification")
    X = np.array([[0.0], [0.0], [10.0]])
    model.fit(X, np.array([0, 1, 1]))
    assert model.task_type == "binary_classification" and model.is_fit and model.train_X is X
    # Two training rows at distance 0: the earlier one's label wins.
    assert model.predict(np.array([[0.0], [9.0]])).tolist() == [0, 1]
    proba = model.predict_proba(np.array([[0.0]]))
    assert proba.shape == (1, 2) and proba[0, 0] == pytest.approx(1 - proba[0, 1])
    # Kernel vote over all rows: e^0 / (e^0 + e^0 + e^-10) for label 1 among the near ones.
    assert proba[0, 1] == pytest.approx((1 + np.exp(-10)) / (2 + np.exp(-10)))
    assert model.predict(np.empty((0, 1))).size == 0 and model.predict_proba(np.empty((0, 1))).size == 0


@pytest.mark.parametrize(
    "labels, query, expected_one",
    [
        ([1, 0, 0], [[0.0]], pytest.approx(1.0, abs=1e-6)),  # exact match with label 1, others far away
        ([0, 0, 0], [[0.0]], 0),  # no row labelled 1
        ([1.0, 0.7, True], [[5000.0]], pytest.approx(2 / 3)),  # underflow: equal weights; 0.7 is not class 1
    ],
)
def test_fallback_probability_of_class_one(labels, query, expected_one):
    model = FallbackModel("binary_classification")
    model.fit(np.array([[0.0], [100.0], [200.0]]), np.array(labels, dtype=object))
    row = model.predict_proba(np.array(query))[0]
    assert row[1] == expected_one and row[0] == pytest.approx(1.0 - row[1])


def test_fallback_model_with_many_labels_votes_for_class_one_only():
    model = FallbackModel("multiclass_classification")
    model.fit(np.array([[0.0], [1.0], [2.0]]), np.array([2, 1, 0]))
    assert model.predict(np.array([[0.1]])).tolist() == [2]
    row = model.predict_proba(np.array([[0.1]]))[0]
    assert 0 < row[1] < 0.5 and row[0] == pytest.approx(1 - row[1])


def test_unfitted_fallback_model_refuses_to_predict():
    model = FallbackModel("regression")
    for call in (model.predict, model.predict_proba, lambda _: model._check_fit()):
        with pytest.raises(RuntimeError, match=NEVER_FIT):
            call(np.zeros((1, 1)))


# --- fitting the stand-in through the estimator -------------------------------------------------


def estimator(allow_fallback=True, task_type="binary_classification"):
    gnn = GNN(graph=SimpleNamespace(model=None), allow_fallback=allow_fallback, task_type=task_type)
    gnn.node_to_idx = {"N": {"a": 0, "b": 1, "c": 2}}
    gnn.features_dict = {"N": np.array([[0.0], [1.0], [9.0]])}
    return gnn


def test_fit_fallback_refused_unless_requested(capsys):
    gnn = estimator(allow_fallback=False)
    with pytest.raises(RuntimeError) as raised:
        gnn._fit_fallback(None, None, "N")
    lines = str(raised.value).split("\n")
    assert lines[0].startswith("GNN requires torch and torch_geometric") and lines[1] == ""
    assert "  GNN(..., allow_fallback=True)    -- proceed with 1-NN anyway, deliberately." in lines
    assert capsys.readouterr().out == "" and gnn.fallback_model is None


def test_fit_fallback_keeps_labelled_indexed_rows_and_defaults_to_first_concept(capsys):
    import pandas as pd

    gnn = estimator()
    frame = pd.DataFrame({"id": ["a", "c", "b", "zz", "a"], "y": [0, 1, None, 1, float("nan")]})
    gnn._fit_fallback(frame, None, None)
    assert "structure-blind 1-nearest-neighbor" in capsys.readouterr().out
    assert gnn.fallback_model.train_X.tolist() == [[0.0], [9.0]] and gnn.fallback_model.train_y.tolist() == [0, 1]


def test_fit_fallback_with_no_usable_row_leaves_an_unfitted_model(capsys):
    import pandas as pd

    gnn = estimator()
    gnn._fit_fallback(pd.DataFrame({"id": ["zz", "a"], "y": [1, None]}), None, "N")
    out = capsys.readouterr().out
    assert "structure-blind" in out and "WARNING: X_train is empty!" in out
    assert gnn.fallback_model is not None and not gnn.fallback_model.is_fit
    with pytest.raises(RuntimeError, match=NEVER_FIT):
        predictions_fallback(gnn, ["a"], "N")
    # Ids outside the index never reach the model.
    assert predictions_fallback(gnn, ["zz"], "N") == ([0.0], [0], [0.0])


def test_predictions_fallback_per_task():
    gnn = estimator(task_type="regression")
    gnn.fallback_model = FallbackModel("regression")
    gnn.fallback_model.fit(np.array([[0.0], [9.0]]), np.array([-2.0, 3.5]))
    # Regression: clipped at zero, probability 1.0, label repeats the value; unknown ids score zero.
    assert predictions_fallback(gnn, ["a", "c", "nope"], "N") == ([1.0, 1.0, 0.0], [0.0, 3.5, 0], [0.0, 3.5, 0.0])

    gnn = estimator()
    gnn.fallback_model = FallbackModel("binary_classification")
    gnn.fallback_model.fit(np.array([[0.0], [9.0]]), np.array([0, 1]))
    probs, labels, values = predictions_fallback(gnn, ["c", "a"], "N")
    assert labels == [1, 0] and values == [0.0, 0.0] and probs[0] > 0.99 and probs[1] < 0.01
    gnn.fallback_model = None
    assert predictions_fallback(gnn, ["a", "b"], "N") == ([0.0, 0.0], [0, 0], [0.0, 0.0])
    with pytest.raises(KeyError):
        predictions_fallback(gnn, ["a"], "Other")


# --- the write-back ---------------------------------------------------------------------------------


def test_predictions_write_table_companion_and_source_columns(world, capsys):
    gnn = fitted(world)
    assert gnn.backend == "nearest-neighbour"
    rel = gnn.predictions(world.Node)
    name = "marlo_pred_" + gnn.gnn_name
    rows = table(world.m, name)
    assert [(r[0], r[2], r[3]) for r in rows] == [("a", 0, 0.0), ("b", 0, 0.0), ("c", 1, 0.0), ("d", 1, 0.0), ("e", 1, 0.0)]
    assert all(0.0 < r[1] < 1.0 for r in rows)
    types_ = dict(world.m.con.execute(f"SELECT column_name, data_type FROM information_schema.columns WHERE table_name = '{name}'").fetchall())
    assert types_ == {"id": "VARCHAR", "probs": "DOUBLE", "predicted_labels": "BIGINT", "predicted_value": "DOUBLE"} or (
        types_["id"] == "VARCHAR" and types_["probs"] == "DOUBLE" and "INT" in types_["predicted_labels"])

    # Source rows carry the same numbers in the mirrored columns, matched by key text.
    source = world.m.con.execute(
        "SELECT id, predictions_probs, predictions_predicted_labels, predictions_predicted_value FROM node ORDER BY id"
    ).fetchall()
    assert source == rows
    assert {"predictions_probs", "predictions_predicted_labels", "predictions_predicted_value"} <= set(world.Node.properties)

    companion = world.m._concepts["GNNPredictions_" + gnn.gnn_name]
    assert companion.table_name == name
    assert {"probs", "predicted_labels", "predicted_value", "node"} <= set(companion.properties)
    assert isinstance(rel, GNNPredictionRelation) and rel.name == "predictions" and rel.is_concept_to_concept
    assert rel.concept.alias == "gnn_preds_" + gnn.gnn_name
    assert rel.probs.name == "probs" and rel["probs"].name == "probs" and rel.predicted_value.name == "predicted_value"
    # The relationship's own attributes are not answered by the companion.
    assert getattr(rel, "table_name", None) != name

    # The companion can be queried like any concept.
    p = companion.ref()
    answered = world.m.select(p.id, p.predicted_labels).to_df()
    assert sorted(map(tuple, answered.values.tolist())) == [("a", 0), ("b", 0), ("c", 1), ("d", 1), ("e", 1)]


def test_second_run_with_smaller_domain_keeps_earlier_values(world):
    gnn = fitted(world)
    gnn.predictions(world.Node)
    before = dict(world.m.con.execute("SELECT id, predictions_probs FROM node").fetchall())
    world.m.con.execute("UPDATE node SET score = 0.0")  # every node now looks like the class-0 cluster
    gnn.features_dict["Node"][:] = 0.0
    ref = world.Node.ref()
    domain = world.m.where(ref.id == "c").select(ref.id)
    gnn.predictions(domain)
    assert [r[0] for r in table(world.m, "marlo_pred_" + gnn.gnn_name)] == ["c"]
    after = dict(world.m.con.execute("SELECT id, predictions_probs FROM node").fetchall())
    assert after["c"] != before["c"] and {k: after[k] for k in "abde"} == {k: before[k] for k in "abde"}


def test_domain_id_outside_the_graph_scores_zero_and_duplicates_stay(world, monkeypatch):
    gnn = fitted(world)
    monkeypatch.setattr(
        f"{PKG}.predictive_predict.get_df",
        lambda _gnn, _domain: __import__("pandas").DataFrame({"id": ["c", "zz", "c"]}),
    )
    gnn.predictions(world.Node)
    rows = world.m.con.execute(f'SELECT id, probs, predicted_labels, predicted_value FROM "marlo_pred_{gnn.gnn_name}"').fetchall()
    assert [r[0] for r in rows] == ["c", "zz", "c"] and rows[1][1:] == (0.0, 0, 0.0) and rows[0] == rows[2]


def test_regression_values_clip_and_truncate(world, monkeypatch):
    gnn = fitted(world, task_type="regression")
    def evaluate(model, state, ids, index, src, task):
        values = [2.7 if i == "a" else 0.0 for i in ids]
        return [1.0] * len(ids), values, values

    inject(monkeypatch, "predictive_numpy", evaluate_gnn_numpy=evaluate)
    gnn.numpy_model, gnn.numpy_state = object(), object()
    gnn.predictions(world.Node)
    rows = table(world.m, "marlo_pred_" + gnn.gnn_name)
    assert rows[:2] == [("a", 1.0, 2, 2.7), ("b", 1.0, 0, 0.0)]


def test_native_road_failure_or_absence_falls_back_silently(world, monkeypatch, capsys):
    gnn = fitted(world)
    calls = []

    def explode(*a, **kw):
        calls.append(kw)
        raise RuntimeError("engine cannot infer")

    inject(monkeypatch, "predictive_nn", HAS_TORCH_PYG=True, resolve_torch_device=lambda d: d,
           evaluate_gnn_local=lambda model, data, ids, idx, src, task: ([0.5] * len(ids), [1] * len(ids), [0.0] * len(ids)))
    monkeypatch.setattr(f"{PKG}.predictive_onnx.run_onnx_inference", explode)
    gnn.torch_model = object()
    capsys.readouterr()
    # The engine here has no ONNX runtime and, as far as this run knows, neither has Python: not even tried.
    monkeypatch.setattr(f"{PKG}.predictive_predict.onnxruntime_installed", lambda: False)
    gnn.predictions(world.Node, True)
    assert calls == [] and capsys.readouterr().out == ""
    assert {r[1] for r in table(world.m, "marlo_pred_" + gnn.gnn_name)} == {0.5}

    # With the onnxruntime package the file runs outside the engine; its failure falls back as silently.
    monkeypatch.setattr(f"{PKG}.predictive_predict.onnxruntime_installed", lambda: True)
    gnn.predictions(world.Node, True)
    assert calls == [{"use_cached_onnx_export": True, "in_engine": False}] and capsys.readouterr().out == ""
    assert {r[1] for r in table(world.m, "marlo_pred_" + gnn.gnn_name)} == {0.5}
    calls.clear()

    # An engine that claims a runtime but fails: the in-process road answers, silently.
    con = world.m.con
    real_execute = con.execute

    class Con:
        def __getattr__(self, name):
            return getattr(con, name)

        def execute(self, sql, *args):
            if sql == "SELECT marlo_has_onnxruntime()":
                return SimpleNamespace(fetchone=lambda: (True,))
            return real_execute(sql, *args)

    monkeypatch.setattr(world.m, "con", Con())
    gnn.predictions(world.Node, True)
    assert calls == [{"use_cached_onnx_export": True, "in_engine": True}] and capsys.readouterr().out == ""
    assert len(table(world.m, "marlo_pred_" + gnn.gnn_name)) == 5


def test_source_concept_with_other_key_gets_key_column_and_integer_keys_match(monkeypatch):
    m = Model()
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.size = m.Property(f"{Item} has {Float:size}")
    m.con.execute("INSERT INTO item VALUES (42, 1.0), (7, 2.0)")
    gnn = GNN(graph=SimpleNamespace(model=m), allow_fallback=True)
    gnn.node_to_idx = {"Item": {42: 0, 7: 1, "42": 0, "7": 1}}
    gnn.features_dict = {"Item": np.array([[1.0], [2.0]])}
    gnn.train_cname = "Item"
    gnn.fallback_model = FallbackModel("binary_classification")
    gnn.fallback_model.fit(np.array([[1.0], [2.0]]), np.array([1, 0]))
    gnn.predictions(Item)
    pred = m.con.execute(f'SELECT id, code, predicted_labels FROM "marlo_pred_{gnn.gnn_name}" ORDER BY id').fetchall()
    assert [(r[0], str(r[1]), r[2]) for r in pred] == [("42", "42", 1), ("7", "7", 0)]
    assert m.con.execute("SELECT code, predictions_predicted_labels FROM item ORDER BY code").fetchall() == [(7, 0), (42, 1)]


def test_unknown_domain_concept_uses_training_concept_and_unknown_source_is_refused(world):
    gnn = fitted(world)
    Other = world.m.Concept("Other", identify_by={"id": String})
    world.m.con.execute("INSERT INTO other VALUES ('c')")
    gnn.predictions(Other)
    assert [r[2] for r in table(world.m, "marlo_pred_" + gnn.gnn_name)] == [1]  # 'c' as a Node

    gnn.train_cname = "Ghost"
    with pytest.raises(ValueError, match="Ghost"):
        gnn.predictions(Other)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda gnn: gnn.predictions(), TypeError, "GNN.predictions() needs a domain, the nodes to predict"),
        (lambda gnn: gnn.predictions("Node"), TypeError, "; got str 'Node'"),
        (lambda gnn: GNN(graph=gnn.graph).predictions(gnn.graph._node_concept), RuntimeError, "before fit()"),
    ],
    ids=["no domain", "a name", "not fitted"],
)
def test_predictions_without_a_usable_domain_or_fit_fail_clearly_before_any_statement(world, call, error, text):
    gnn = fitted(world)
    with pytest.raises(error, match=re.escape(text)):
        call(gnn)
    assert world.m.con.execute(
        "SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'marlo_pred_%'"
    ).fetchone() == (0,)
    # The named fix works.
    gnn.predictions(world.Node)


def test_the_returned_relationship_is_read_through_its_properties_not_called(world):
    gnn = fitted(world)
    out, Node = gnn.predictions(world.Node), world.Node
    for call in (lambda: out(Node), lambda: out(Node, out.concept)):
        with pytest.raises(TypeError) as err:
            world.m.where(call()).select(Node.id, out.probs).to_df()
        assert str(err.value).startswith(
            "the relationship 'predictions' that a prediction run returns is read through its properties, not "
            "called: join its predictions to Node with where(out.node == Node) and select out.probs"
        )
        assert "or read Node.predictions_probs, Node.predictions_predicted_labels" in str(err.value)
    # Both forms the message names answer with the prediction table's rows.
    table_rows = {r[0]: r[1] for r in world.m.con.execute(f'SELECT id, probs FROM "marlo_pred_{gnn.gnn_name}"').fetchall()}
    joined = world.m.where(out.node == Node).select(Node.id, out.probs).to_df()
    on_concept = world.m.select(Node.id, Node.predictions_probs).to_df()
    assert dict(joined.values.tolist()) == dict(on_concept.values.tolist()) == table_rows


def test_register_prediction_properties_once_and_keep_existing(world):
    existing = world.m.Property(f"{world.Node} has {Float:predictions_probs}")
    world.Node.predictions_probs = existing
    _register_concept_predictions_properties(world.m, world.Node)
    _register_concept_predictions_properties(world.m, world.Node)
    props = world.Node.properties
    assert props["predictions_probs"] is existing
    assert props["predictions_predicted_labels"].name == "predictions_predicted_labels"
    columns = [r[1] for r in world.m.con.execute("PRAGMA table_info('node')").fetchall()]
    assert columns.count("predictions_predicted_value") == 1 and columns.count("predictions_predicted_labels") == 1


def test_prediction_relation_ignores_shape_keywords(world):
    comp = world.m.Concept("Comp", identify_by={"id": String})
    comp.probs = world.m.Property(f"{comp} has {Float:probs}")
    plain = GNNPredictionRelation(world.m, f"{world.Node} has {comp}", comp.ref("c1"), column_name="id")
    odd = GNNPredictionRelation(world.m, f"{world.Node} has {comp}", comp.ref("c2"), required=True, fk_on_source=True)
    assert (plain.required, plain.fk_on_source) == (odd.required, odd.fk_on_source) == (False, False)
    assert odd.column_name == "id" and odd.probs.name == "probs" and odd["probs"].name == "probs"
    with pytest.raises(AttributeError):
        odd.undeclared_thing
