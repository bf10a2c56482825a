"""Running exported ONNX models through the `onnxruntime` package when the engine cannot run them.

The engine's `marlo_gnn_infer` and `marlo_onnx_quantile_regress` need a native ONNX Runtime binding;
when `marlo_has_onnxruntime()` answers false, the same model file runs here instead, fed the same
inputs built from the same database rows, and answers with the same columns. `onnxruntime` is imported
only when a model runs.
"""
from __future__ import annotations

import importlib.util
from typing import Any

import numpy as np
import pandas as pd

from tolvin_duckdb.reasoners.predictive.predictive_data import (
    _endpoint_types,
    _fetch_nodes,
    _lookup_indexes,
    _node_statement,
    get_gnn_pk_column,
)

# Input and output names of the quantile-regression graph.
_QUANTILE_INPUTS = ("X_train", "y_train", "X_test")
_QUANTILE_OUTPUT = "quantiles"


def engine_has_onnxruntime(con: Any) -> bool:
    """Whether the engine loaded into `con` runs ONNX models itself."""
    try:
        row = con.execute("SELECT marlo_has_onnxruntime()").fetchone()
        return bool(row[0])
    except Exception:  # an engine without the function simply has no native inference
        return False


def onnxruntime_installed() -> bool:
    return importlib.util.find_spec("onnxruntime") is not None


def _session(path: str) -> Any:
    import onnxruntime

    return onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])


def _run(session: Any, feeds: dict) -> dict:
    """Outputs by name. Inputs the graph does not declare are left out: the exporter may drop unused ones."""
    declared = {node.name for node in session.get_inputs()}
    names = [node.name for node in session.get_outputs()]
    values = session.run(names, {name: value for name, value in feeds.items() if name in declared})
    return dict(zip(names, values))


# --- graph estimator ----------------------------------------------------------------------------------


def _primary_edges(con: Any, edges_sql: str, node_type: str, index: dict, id_to_concept: dict) -> np.ndarray:
    """The edge query's edges between two nodes of `node_type`, as node rows [2, E] in query order."""
    edges = con.execute(edges_sql).df()
    if edges.empty:
        return np.zeros((2, 0), dtype=np.int64)
    src_type = _endpoint_types(edges["src_type"], edges["src"], id_to_concept)
    dst_type = _endpoint_types(edges["dst_type"], edges["dst"], id_to_concept)
    own = edges[(src_type == node_type) & (dst_type == node_type)]
    src = _lookup_indexes(own["src"], index)
    dst = _lookup_indexes(own["dst"], index)
    resolved = src.notna() & dst.notna()
    return np.stack([src[resolved].to_numpy(np.int64), dst[resolved].to_numpy(np.int64)])


def _prediction_columns(logits: np.ndarray, task_type: str) -> tuple[list, list, list]:
    """(probability, label, value) per output row, read the way the in-process read-out reads them."""
    logits = np.asarray(logits, dtype=np.float64)
    if task_type == "regression":
        raw = logits[:, 0] if logits.ndim == 2 else logits
        values = [0.0 if np.isnan(v) else max(0.0, float(v)) for v in raw]
        return [1.0] * len(values), [int(v) for v in values], values
    shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
    class_probs = shifted / shifted.sum(axis=1, keepdims=True)
    column = 1 if logits.shape[1] > 1 else 0
    probs = [float(p) for p in class_probs[:, column]]
    labels = [int(i) for i in np.argmax(logits, axis=1)]
    return probs, labels, [0.0] * len(probs)


def prediction_frame(ids: list, probs: list, labels: list, values: list) -> pd.DataFrame:
    """The prediction table's rows: the key as text, class-1 probability, label and value."""
    return pd.DataFrame({
        "id": pd.Series([str(i) for i in ids], dtype=object),
        "probs": pd.Series([float(p) for p in probs], dtype="float64"),
        "predicted_labels": pd.Series([int(lbl) for lbl in labels], dtype="int64"),
        "predicted_value": pd.Series([float(v) for v in values], dtype="float64"),
    })


def replace_table(con: Any, q_table: str, frame: pd.DataFrame) -> None:
    """Drop the table named by the quoted `q_table` and create it again from `frame`."""
    con.execute("DROP TABLE IF EXISTS " + q_table + ";")
    con.register("temp_pred_df", frame)
    try:
        con.execute("CREATE TABLE " + q_table + " AS SELECT * FROM temp_pred_df;")
    finally:
        con.unregister("temp_pred_df")


def gnn_infer_frame(gnn: Any, onnx_path: str, node_type: str, edges_sql: str) -> pd.DataFrame:
    """What `marlo_gnn_infer` answers: one row per node of `node_type` with id, probs, label and value.

    The nodes are read in the table's own order, encoded by the estimator's fitted property
    transformer and linked by the edge query's edges among them, exactly the inputs the exported
    file was traced with; the other node and edge types are frozen inside the file.
    """
    concept = gnn.model._concepts.get(node_type)
    if concept is None:
        raise ValueError("GNN ONNX inference: " + repr(node_type) + " is not a concept of the model.")
    con = gnn.model.con
    key_column = get_gnn_pk_column(concept)
    table, keys = _fetch_nodes(con, _node_statement(concept, key_column), key_column)
    if not keys:
        return prediction_frame([], [], [], [])
    index = {key: i for i, key in enumerate(keys)}
    index.update({str(key): i for i, key in enumerate(keys)})
    features = np.asarray(gnn.property_transformer.transform(node_type, table), dtype=np.float32)
    owners = dict(gnn.id_to_concept)
    owners.update({key: node_type for key in index})
    edge_index = _primary_edges(con, edges_sql, node_type, index, owners)

    outputs = _run(_session(onnx_path), {"x": features, "edge_index": edge_index})
    logits = outputs.get("logits", next(iter(outputs.values())))
    return prediction_frame(keys, *_prediction_columns(logits, gnn.task_type))


# --- quantile regression ----------------------------------------------------------------------------


def quantile_regress_frame(con: Any, model_path: str, x_query: str, y_query: str, caller: str) -> pd.DataFrame:
    """What `marlo_onnx_quantile_regress` answers: `id` and `quantiles` for every row after the labeled ones.

    `x_query` yields an id column and then the features, labeled rows first; `y_query` yields the
    labeled rows' targets in the same order, so they pair with the first rows by position.
    """
    x = con.execute(x_query).df()
    y = con.execute(y_query).df()
    n_train = len(y)
    if n_train > len(x):
        raise ValueError(
            caller + ": the training targets outnumber the feature rows (" + str(n_train) + " > " + str(len(x))
            + "); every labeled row needs its features."
        )
    features = x.iloc[:, 1:]
    nulls = [str(name) for name in features.columns[features.isna().any().to_numpy()]]
    if nulls:
        raise ValueError(
            caller + ": NULL feature value in column(s) " + str(nulls) + " -- the ONNX graph takes no missing "
            "values; pass handle_missing='mean' or 'indicator', or fill the column(s)."
        )
    matrix = features.to_numpy(dtype=np.float32)
    ids = x.iloc[n_train:, 0].tolist()
    if not ids:
        return pd.DataFrame({"id": pd.Series([], dtype=object), "quantiles": pd.Series([], dtype=object)})
    session = _session(model_path)
    declared = [node.name for node in session.get_inputs()]
    if sorted(declared) != sorted(_QUANTILE_INPUTS):
        raise ValueError(
            caller + ": the ONNX model at " + repr(str(model_path)) + " takes the inputs " + str(declared)
            + "; a quantile-regression graph takes " + str(list(_QUANTILE_INPUTS)) + "."
        )
    outputs = _run(session, {
        "X_train": matrix[:n_train],
        "y_train": y.iloc[:, 0].to_numpy(dtype=np.float32),
        "X_test": matrix[n_train:],
    })
    quantiles = np.asarray(outputs.get(_QUANTILE_OUTPUT, next(iter(outputs.values()))), dtype=np.float64)
    return pd.DataFrame({"id": ids, "quantiles": [row.tolist() for row in quantiles.reshape(len(ids), -1)]})
