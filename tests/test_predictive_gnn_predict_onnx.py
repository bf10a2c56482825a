"""ONNX export of the graph estimator and the engine inference call, without the ONNX toolchain."""
from __future__ import annotations

import os
import stat
import sys
import types
from types import SimpleNamespace

import numpy as np
import pytest

from tolvin_duckdb.reasoners.predictive import GNN, PropertyTransformer
from tolvin_duckdb.reasoners.predictive import predictive_onnx
from tolvin_duckdb.reasoners.predictive.predictive_onnx import export_onnx, run_onnx_inference

PKG = "tolvin_duckdb.reasoners.predictive"
REFUSAL = "export_onnx() requires a trained PyTorch/PyG model or a pretrained model."


def set_torch_flag(monkeypatch, flag):
    fake = types.ModuleType(f"{PKG}.predictive_nn")
    fake.HAS_TORCH_PYG = flag
    fake.resolve_torch_device = lambda d: d
    monkeypatch.setitem(sys.modules, f"{PKG}.predictive_nn", fake)


def estimator(**attrs):
    gnn = GNN(graph=SimpleNamespace(model=None))
    for name, value in attrs.items():
        setattr(gnn, name, value)
    return gnn


@pytest.mark.parametrize("flag, torch_model, pretrained", [(False, "net", None), (True, None, None)])
def test_export_refuses_without_tensor_model(monkeypatch, tmp_path, flag, torch_model, pretrained):
    set_torch_flag(monkeypatch, flag)
    gnn = estimator(torch_model=torch_model, pretrained_model=pretrained, onnx_model_path="/kept")
    with pytest.raises(RuntimeError, match=r"export_onnx\(\) requires .* cannot be exported to ONNX\."):
        gnn.export_onnx(str(tmp_path / "m.onnx"))
    assert gnn.onnx_model_path == "/kept" and not os.listdir(tmp_path)


# --- with the tensor library, the exporter recorded --------------------------------------------------

torch = pytest.importorskip("torch")


class HeteroStandIn(torch.nn.Module):
    """Sums each node type's features with the count of incoming edges per node of every type."""

    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.ones(1))
        self.seen_edges = None

    def forward(self, x_dict, edge_dict):
        self.seen_edges = {k: v.tolist() for k, v in edge_dict.items()}
        out = {}
        for node_type, x in x_dict.items():
            incoming = torch.zeros(x.shape[0])
            for (_, _, dst), edges in edge_dict.items():
                if dst == node_type and edges.shape[1]:
                    incoming = incoming.index_add(0, edges[1], torch.ones(edges.shape[1]))
            out[node_type] = x.sum(dim=1, keepdim=True) * self.scale + incoming.unsqueeze(1)
        return out


@pytest.fixture
def exporter(monkeypatch):
    set_torch_flag(monkeypatch, True)
    calls = []

    def fake_export(model, args, path, **kwargs):
        calls.append(SimpleNamespace(model=model, args=args, path=path, kwargs=kwargs, grad=torch.is_grad_enabled()))
        with open(path, "wb") as handle:
            handle.write(b"onnx")

    monkeypatch.setattr(torch.onnx, "export", fake_export)
    return calls


def prepared(**attrs):
    base = dict(
        torch_model=HeteroStandIn(), pretrained_model=None, train_cname="A",
        node_to_idx={"A": {"a0": 0, "a1": 1}, "B": {"b0": 0}},
        features_dict={"A": np.array([[1.0, 2.0], [3.0, 4.0]]), "B": np.array([[5.0, 6.0]])},
        edge_index_dict={("A", "to", "A"): [(0, 1)], ("B", "r", "A"): [(0, 0)]},
    )
    base.update(attrs)
    return estimator(**base)


def test_export_call_and_quantiser_warning(exporter, tmp_path, capsys):
    gnn = prepared()
    path = str(tmp_path / "model.onnx")
    assert gnn.export_onnx(path) == path and gnn.onnx_model_path == path
    call, = exporter
    assert call.path == path and call.grad is False
    assert call.kwargs["input_names"] == ["x", "edge_index"] and call.kwargs["output_names"] == ["logits"]
    assert call.kwargs["opset_version"] == 17 and call.kwargs["dynamo"] is True
    assert set(call.kwargs["dynamic_shapes"]) == {"x", "edge_index"}
    x, edges = call.args
    assert tuple(x.shape) == (2, 2) and x.dtype == torch.float32 and not x.any()
    assert edges.tolist() == [[0], [1]] and edges.dtype == torch.long
    # No quantiser here: one warning, the float32 file stays and no intermediate is left.
    out = capsys.readouterr().out
    assert out.count("WARNING: Could not quantize ONNX model to INT8: ") == 1 and "Proceeding with FP32 model." in out
    assert os.listdir(tmp_path) == ["model.onnx"]


def test_wrapper_maps_primary_edges_and_freezes_the_rest(exporter, tmp_path):
    gnn = prepared()
    gnn.export_onnx(str(tmp_path / "m.onnx"))
    wrapper = exporter[0].model
    assert wrapper.can_map_edges and list(wrapper.other_features) == ["B"] and list(wrapper.other_edges) == ["B__r__A"]
    assert not any(p.requires_grad for p in list(wrapper.other_features.values()) + list(wrapper.other_edges.values()))
    out = wrapper(torch.tensor([[1.0, 1.0], [0.0, 0.0], [2.0, 0.0]]), torch.tensor([[0, 2], [1, 1]]))
    # Node 0: features 2 + one frozen B edge; node 1: two edges from the input.
    assert out.squeeze(1).tolist() == [3.0, 2.0, 2.0]


@pytest.mark.parametrize(
    "attrs, edge_type, frozen, sample",
    [
        # Primary edge joins two node types: every edge type frozen, the sample is empty.
        (dict(edge_index_dict={("B", "r", "A"): [(0, 0)], ("A", "to", "A"): [(0, 1)]}), ("B", "r", "A"), ["B__r__A", "A__to__A"], [[], []]),
        # No edges at all: the default self edge type reaches the model through the input.
        (dict(edge_index_dict={}), ("A", "to", "A"), [], [[], []]),
        # A self edge type without edges: not frozen, empty sample.
        (dict(edge_index_dict={("A", "to", "A"): []}), ("A", "to", "A"), [], [[], []]),
        # No training concept: the first indexed node type is primary.
        (dict(train_cname=None, node_to_idx={"B": {"b0": 0}, "A": {}}, edge_index_dict={}), ("B", "to", "B"), [], [[], []]),
    ],
)
def test_primary_types_and_frozen_edges(exporter, tmp_path, attrs, edge_type, frozen, sample):
    gnn = prepared(**attrs)
    gnn.export_onnx(str(tmp_path / "m.onnx"))
    wrapper = exporter[0].model
    assert wrapper.edge_type == edge_type and list(wrapper.other_edges) == frozen
    assert exporter[0].args[1].tolist() == sample and tuple(exporter[0].args[1].shape) == (2, 0)


def test_pretrained_encoder_is_exported_when_no_trained_network(exporter, tmp_path):
    encoder = HeteroStandIn()
    gnn = prepared(torch_model=None, pretrained_model=encoder)
    gnn.export_onnx(str(tmp_path / "m.onnx"))
    assert exporter[0].model.hetero_model is encoder


def test_default_path_lives_in_a_private_directory(exporter, monkeypatch, tmp_path):
    monkeypatch.setattr(predictive_onnx, "_private_dir", None)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", None)
    # A link planted at the old shared name must not be written through.
    victim = tmp_path / "victim"
    victim.write_text("keep")
    gnn = prepared()
    os.symlink(victim, tmp_path / f"marlo_gnn_{gnn.gnn_name}.onnx")
    path = gnn.export_onnx()
    folder = os.path.dirname(path)
    assert os.path.basename(path) == f"marlo_gnn_{gnn.gnn_name}.onnx" and os.path.dirname(folder) == str(tmp_path)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700 and os.stat(folder).st_uid == os.getuid()
    assert victim.read_text() == "keep"
    assert os.path.dirname(gnn.export_onnx()) == folder  # one directory per process


# --- engine inference ---------------------------------------------------------------------------------


class RecordingCon:
    def __init__(self, fail_on=None):
        self.statements, self.fail_on = [], fail_on

    def execute(self, sql, params=None):
        self.statements.append((sql, params))
        if self.fail_on and self.fail_on in sql:
            raise RuntimeError("engine failed")


def inference_estimator(monkeypatch, directed=True, onnx_model_path=None):
    con = RecordingCon()
    gnn = estimator(
        model=SimpleNamespace(con=con), graph=SimpleNamespace(directed=directed),
        property_transformer=PropertyTransformer(), task_type="regression", onnx_model_path=onnx_model_path,
    )
    exports, edge_calls = [], []

    def fake_export(g, path=None):
        exports.append(path)
        g.onnx_model_path = "/fresh.onnx"
        return "/fresh.onnx"

    monkeypatch.setattr(predictive_onnx, "export_onnx", fake_export)
    monkeypatch.setattr(predictive_onnx, "get_edges_query",
                        lambda graph, undirected=False: edge_calls.append(undirected) or "EDGE SQL")
    return gnn, con, exports, edge_calls


@pytest.mark.parametrize(
    "cached, recorded, exported, path",
    [(False, "/old.onnx", True, "/fresh.onnx"), (True, None, True, "/fresh.onnx"), (True, "/old.onnx", False, "/old.onnx")],
)
def test_inference_exports_unless_cached(monkeypatch, cached, recorded, exported, path):
    gnn, con, exports, edge_calls = inference_estimator(monkeypatch, directed=False, onnx_model_path=recorded)
    run_onnx_inference(gnn, 'tab"le', "Node", None, [], use_cached_onnx_export=cached)
    assert bool(exports) == exported and edge_calls == [True]
    assert con.statements[0] == ('DROP TABLE IF EXISTS "tab""le";', None)
    sql, params = con.statements[1]
    assert sql == '\n        CREATE TABLE "tab""le" AS\n        SELECT * FROM marlo_gnn_infer(?, ?, ?, ?, ?);\n    '
    assert params == [path, "Node", "EDGE SQL", gnn.property_transformer.to_json(), "regression"]
    assert len(con.statements) == 2  # no domain: no restriction


@pytest.mark.parametrize(
    "ids, statement",
    [([1, 2], ('DELETE FROM "t" WHERE id NOT IN (?, ?);', ["1", "2"])), ([], ('DELETE FROM "t";', None))],
)
def test_inference_restricts_to_the_domain(monkeypatch, ids, statement):
    gnn, con, _, edge_calls = inference_estimator(monkeypatch)
    run_onnx_inference(gnn, "t", "Node", object(), ids)
    assert edge_calls == [False] and con.statements[-1] == statement and len(con.statements) == 3


def test_inference_failures_propagate(monkeypatch):
    gnn, con, _, _ = inference_estimator(monkeypatch)
    con.fail_on = "marlo_gnn_infer"
    with pytest.raises(RuntimeError, match="engine failed"):
        run_onnx_inference(gnn, "t", "Node", object(), [1])
    assert [s for s, _ in con.statements][0].startswith("DROP TABLE") and len(con.statements) == 2
