"""Exporting the trained tensor network to ONNX and running it inside the engine.

The exported graph takes one node type's features and one edge type's edges as inputs;
every other node type and edge type is frozen into the file, so the engine can rebuild the
two inputs from the database on each call. The tensor library, the quantiser and the
file-system services are imported only when an export runs.
"""
from __future__ import annotations

import threading
from typing import Any, Optional

import numpy as np

from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.reasoners.predictive.predictive_data import GRAPH_EDGE_LABEL, get_edges_query, get_gnn_pk_column

_NO_TENSOR_MODEL = (
    "export_onnx() requires a trained PyTorch/PyG model or a pretrained model. "
    "The 1-nearest-neighbor fallback model cannot be exported to ONNX."
)

_private_dir_lock = threading.Lock()
_private_dir: Optional[str] = None


def _default_export_dir() -> str:
    """A directory of this process alone (mode 0700) under the system temporary directory.

    The engine later loads and runs whatever file sits at the exported path; a fixed name in
    the shared temporary directory would let another user plant that file or a link there.
    """
    global _private_dir
    import os
    import tempfile

    with _private_dir_lock:
        if _private_dir is None or not os.path.isdir(_private_dir):
            _private_dir = tempfile.mkdtemp(prefix="marlo_gnn_", dir=tempfile.gettempdir())
        return _private_dir


def _primary_node_type(gnn: Any) -> Any:
    return gnn.train_cname if gnn.train_cname else next(iter(gnn.node_to_idx))


def _primary_edge_type(gnn: Any, node_type: Any) -> tuple:
    if gnn.edge_index_dict:
        return next(iter(gnn.edge_index_dict))
    return (node_type, GRAPH_EDGE_LABEL, node_type)


def _edge_tensor(torch: Any, pairs: Any) -> Any:
    if len(pairs) > 0:
        return torch.tensor(np.asarray(pairs, dtype=np.int64).T, dtype=torch.long)
    return torch.zeros((2, 0), dtype=torch.long)


def _wrapper_class(torch: Any) -> type:
    """The export wrapper, built on demand so that this module loads without the tensor library."""

    class HomoONNXWrapper(torch.nn.Module):
        def __init__(self, hetero_model: Any, node_type: Any, edge_type: tuple, features_dict: dict, edge_index_dict: dict) -> None:
            super().__init__()
            self.hetero_model = hetero_model
            self.node_type = node_type
            self.edge_type = edge_type
            self.other_features = torch.nn.ParameterDict()
            for other_type, matrix in features_dict.items():
                if other_type != node_type:
                    tensor = torch.tensor(np.asarray(matrix), dtype=torch.float32)
                    self.other_features[other_type] = torch.nn.Parameter(tensor, requires_grad=False)
            # The engine refills the edge input from the graph's edge query, so it can stand only for
            # the graph's own edges between these nodes; a relationship's edges stay frozen.
            self.can_map_edges = edge_type == (node_type, GRAPH_EDGE_LABEL, node_type)
            self.other_edges = torch.nn.ParameterDict()
            for other_edge, pairs in edge_index_dict.items():
                if not self.can_map_edges or other_edge != edge_type:
                    key = "__".join(other_edge)
                    self.other_edges[key] = torch.nn.Parameter(_edge_tensor(torch, pairs), requires_grad=False)

        def forward(self, x: Any, edge_index: Any) -> Any:
            x_dict = {self.node_type: x}
            for other_type, tensor in self.other_features.items():
                x_dict[other_type] = tensor
            edges: dict = {}
            for key, tensor in self.other_edges.items():
                edges[tuple(key.split("__"))] = tensor
            if self.edge_type not in edges:
                edges[self.edge_type] = edge_index
            return self.hetero_model(x_dict, edges)[self.node_type]

    return HomoONNXWrapper


def _drop_shape_annotations(path: str) -> None:
    """Remove the exporter's intermediate shape annotations from the file; the graph itself is unchanged.

    The quantiser rewrites the linear layers and then infers shapes again; the annotations it would
    have to agree with describe the layers before the rewrite, and the disagreement made every
    quantisation of an exported network fail.
    """
    import onnx

    graph_model = onnx.load(path)
    if len(graph_model.graph.value_info):
        del graph_model.graph.value_info[:]
        onnx.save(graph_model, path)


def _quantise(path: str) -> None:
    import os

    try:
        from onnxruntime.quantization import QuantType, quantize_dynamic

        _drop_shape_annotations(path)
        quant_path = path + ".quant"
        quantize_dynamic(model_input=path, model_output=quant_path, weight_type=QuantType.QInt8)
        if os.path.exists(quant_path):
            os.replace(quant_path, path)
            print("Successfully dynamically quantized exported GNN model to INT8.")
    except Exception as error:  # the float32 file is a working model; quantising is only a size win
        print(f"WARNING: Could not quantize ONNX model to INT8: {error}. Proceeding with FP32 model.")


def export_onnx(gnn: Any, path: Any = None) -> str:
    """Write the trained (or pre-trained) tensor network as one ONNX file; returns its path."""
    from tolvin_duckdb.reasoners.predictive.predictive import _torch_services

    has_torch, _ = _torch_services()
    network = gnn.torch_model if gnn.torch_model is not None else gnn.pretrained_model
    if not has_torch or network is None:
        raise RuntimeError(_NO_TENSOR_MODEL)
    import os

    import torch

    if path is None:
        path = os.path.join(_default_export_dir(), "marlo_gnn_" + str(gnn.gnn_name) + ".onnx")

    node_type = _primary_node_type(gnn)
    matrix = gnn.features_dict[node_type]
    node_count, feature_count = matrix.shape[0], matrix.shape[1]
    edge_type = _primary_edge_type(gnn, node_type)
    wrapper = _wrapper_class(torch)(network, node_type, edge_type, gnn.features_dict, gnn.edge_index_dict)
    wrapper.eval()

    sample_x = torch.zeros((node_count, feature_count), dtype=torch.float32)
    if wrapper.can_map_edges:
        sample_edges = _edge_tensor(torch, gnn.edge_index_dict.get(edge_type, []))
    else:
        sample_edges = torch.zeros((2, 0), dtype=torch.long)

    dynamic = torch.export.Dim.DYNAMIC
    with torch.no_grad():
        torch.onnx.export(
            wrapper,
            (sample_x, sample_edges),
            path,
            input_names=["x", "edge_index"],
            output_names=["logits"],
            dynamic_shapes={"x": {0: dynamic}, "edge_index": {1: dynamic}},
            opset_version=17,
            dynamo=True,
            verbose=False,
        )
    _quantise(path)
    gnn.onnx_model_path = path
    return path


def _check_rows_line_up(gnn: Any, node_type: Any) -> None:
    """Refuse to run the file once the node type's rows no longer sit where the fit found them.

    The file holds the edges of every relationship touching the node type as fixed row positions
    from the fit, while the engine reads the rows afresh: after a row is deleted or moved, those
    positions would join other nodes. Rows added after the last fitted one move nothing.
    """
    from tolvin_duckdb.loader_helpers import quote_identifier

    concept = (getattr(gnn.model, "_concepts", None) or {}).get(node_type)
    fitted = (getattr(gnn, "idx_to_node", None) or {}).get(node_type)
    if concept is None or not fitted:
        return
    statement = "SELECT " + quote_identifier(get_gnn_pk_column(concept)) + " FROM " + quote_identifier(concept.table_name)
    current = [row[0] for row in fetch_all(gnn.model.con, statement)]
    if len(current) < len(fitted) or any(current[i] != fitted[i] for i in range(len(fitted))):
        raise RuntimeError(
            "GNN ONNX inference: the rows of " + repr(node_type) + " no longer line up with the rows the model "
            "was fitted on (a row was deleted or moved since fit), so the edges frozen in the exported file "
            "would join other nodes. Fit again to predict from the current rows."
        )


def run_onnx_inference(
    gnn: Any,
    tbl_name: str,
    src_cname: Any,
    domain: Any,
    ids: list,
    use_cached_onnx_export: bool = False,
    in_engine: bool = True,
) -> None:
    """Create the prediction table by running the exported file over the current rows.

    `in_engine` runs it in the engine's `marlo_gnn_infer`; otherwise the `onnxruntime` package runs the
    same file on the same inputs here, and the table has the same rows and columns.
    """
    _check_rows_line_up(gnn, src_cname)
    if not use_cached_onnx_export or getattr(gnn, "onnx_model_path", None) is None:
        export_onnx(gnn)
    from tolvin_duckdb.loader_helpers import quote_identifier

    edges_sql = get_edges_query(gnn.graph, undirected=not gnn.graph.directed)
    q = quote_identifier(tbl_name)
    con = gnn.model.con
    if in_engine:
        encoding = gnn.property_transformer.to_json()
        con.execute("DROP TABLE IF EXISTS " + q + ";")
        con.execute(
            "\n        CREATE TABLE " + q + " AS\n        SELECT * FROM marlo_gnn_infer(?, ?, ?, ?, ?);\n    ",
            [gnn.onnx_model_path, src_cname, edges_sql, encoding, gnn.task_type],
        )
    else:
        from tolvin_duckdb.reasoners.predictive.predictive_onnx_runtime import gnn_infer_frame, replace_table

        # Computed before the old table is dropped, so a model that cannot run leaves it in place.
        replace_table(con, q, gnn_infer_frame(gnn, gnn.onnx_model_path, src_cname, edges_sql))
    if domain is not None:
        if ids:
            placeholders = ", ".join("?" for _ in ids)
            con.execute("DELETE FROM " + q + " WHERE id NOT IN (" + placeholders + ");", [str(i) for i in ids])
        else:
            con.execute("DELETE FROM " + q + ";")
