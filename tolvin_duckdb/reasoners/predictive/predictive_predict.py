"""Writing a fitted graph estimator's predictions back into its model.

A run leaves one prediction table, a companion concept over it, three mirrored columns on
the predicted concept and a relationship from that concept to the companion. The numbers
come from the exported network, run by the engine's own ONNX Runtime or else by the
onnxruntime package, and otherwise from whichever in-process model the last fit trained.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.concept import Concept
from tolvin_duckdb.property import ForeignKey, Property
from tolvin_duckdb.reasoners.predictive.predictive_data import get_df, get_gnn_pk_column, resolve_concept_name
from tolvin_duckdb.reasoners.predictive.predictive_onnx_runtime import (
    engine_has_onnxruntime,
    onnxruntime_installed,
    prediction_frame,
    replace_table,
)

_PAD = "\n" + " " * 12
_PAD_SET = "\n" + " " * 16


def predictions_fallback(gnn: Any, ids: list, src_cname: Any) -> tuple[list, list, list]:
    """Per-id (probability, label, value) from the nearest-neighbour stand-in; unknown ids score zero."""
    probs: list = []
    labels: list = []
    values: list = []
    index = gnn.node_to_idx[src_cname]
    model = gnn.fallback_model
    for nid in ids:
        idx = index.get(nid)
        if idx is not None and model is not None:
            feat = gnn.features_dict[src_cname][idx].reshape(1, -1)
            if gnn.task_type == "regression":
                val_clipped = max(0.0, float(model.predict(feat)[0]))
                values.append(val_clipped)
                probs.append(1.0)
                labels.append(val_clipped)
            else:
                lbl = int(model.predict(feat)[0])
                prob = float(model.predict_proba(feat)[0][1])
                probs.append(prob)
                labels.append(lbl)
                values.append(0.0)
        else:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
    return probs, labels, values


def _local_results(gnn: Any, ids: list, src_cname: Any, has_torch: bool) -> tuple:
    if has_torch and gnn.torch_model is not None:
        from tolvin_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local

        return evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, src_cname, gnn.task_type)
    if getattr(gnn, "numpy_model", None) is not None:
        from tolvin_duckdb.reasoners.predictive.predictive_numpy import evaluate_gnn_numpy

        return evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, src_cname, gnn.task_type)
    return predictions_fallback(gnn, ids, src_cname)


def _write_local_table(gnn: Any, con: Any, q_tbl_name: str, ids: list, src_cname: Any, has_torch: bool) -> None:
    # Results are computed before the old table is dropped, so a model that cannot
    # predict leaves the previous run's table in place.
    probs, labels, values = _local_results(gnn, ids, src_cname, has_torch)
    replace_table(con, q_tbl_name, prediction_frame(ids, probs, labels, values))


def _companion_concept(model: Any, gnn_name: str, tbl_name: str) -> Any:
    companion = Concept(model, "GNNPredictions_" + gnn_name, table_name=tbl_name)
    head = "{Concept:" + str(companion.name) + "} has "
    companion.probs = Property(model, head + "{Primitive:Float:probs}")
    companion.predicted_labels = Property(model, head + "{Primitive:Integer:predicted_labels}")
    companion.predicted_value = Property(model, head + "{Primitive:Float:predicted_value}")
    return companion


def _copy_into_source(con: Any, q_src_table: str, q_tbl_name: str, q_pk_col: str) -> None:
    con.execute(
        _PAD + "UPDATE " + q_src_table
        + _PAD + "SET"
        + _PAD_SET + "predictions_probs = p.probs,"
        + _PAD_SET + "predictions_predicted_labels = p.predicted_labels,"
        + _PAD_SET + "predictions_predicted_value = p.predicted_value"
        + _PAD + "FROM " + q_tbl_name + " AS p"
        + _PAD + "WHERE CAST(" + q_src_table + "." + q_pk_col + " AS VARCHAR) = p.id;"
        + "\n" + " " * 8
    )


_NO_DOMAIN = (
    "GNN.predictions() needs a domain, the nodes to predict: a concept (gnn.predictions(Paper) predicts "
    "every Paper), a property, or a query whose first column is the node's key "
    "(gnn.predictions(model.where(Paper.year > 2020).select(Paper.id))); got "
)


def predictions(gnn: Any, domain: Any = None, use_cached_onnx_export: bool = False) -> Any:
    """Predict the domain's nodes and materialise the results; returns the `predictions` relationship."""
    from tolvin_duckdb.loader_helpers import quote_identifier
    from tolvin_duckdb.reasoners.predictive.predictive import (
        GNNPredictionRelation,
        _register_concept_predictions_properties,
        _torch_services,
    )
    from tolvin_duckdb.reasoners.predictive.predictive_onnx import run_onnx_inference

    has_torch, _ = _torch_services()
    model = gnn.model
    con = model.con

    domain_cname = resolve_concept_name(domain)
    domain_df = get_df(gnn, domain)
    if domain_df.shape[1] == 0:
        raise TypeError(_NO_DOMAIN + ("None" if domain is None else type(domain).__name__ + " " + repr(domain)))
    ids = list(domain_df.iloc[:, 0])
    if domain_cname in gnn.node_to_idx:
        src_cname = domain_cname
    elif not gnn.node_to_idx:
        raise RuntimeError("GNN.predictions() was called before fit(): the estimator has no graph to predict on.")
    else:
        first = list(gnn.node_to_idx.keys())[0]
        src_cname = getattr(gnn, "train_cname", first)

    src_concept = model._concepts.get(src_cname)
    if src_concept is None:
        # The companion's link and the returned relationship both need the source's key;
        # refusing before any statement leaves the database as it was.
        raise ValueError(
            "GNN predictions: the source concept " + repr(src_cname)
            + " is not a concept of the model, so predictions cannot be linked back to it."
        )

    tbl_name = "marlo_pred_" + str(gnn.gnn_name)
    q_tbl_name = quote_identifier(tbl_name)

    # The exported file runs in the engine when it has ONNX Runtime, else through the onnxruntime
    # package; without either (or when that fails) the in-process model answers.
    onnx_done = False
    if has_torch and gnn.torch_model is not None:
        in_engine = engine_has_onnxruntime(con)
        if in_engine or onnxruntime_installed():
            try:
                run_onnx_inference(
                    gnn, tbl_name, src_cname, domain, ids,
                    use_cached_onnx_export=use_cached_onnx_export, in_engine=in_engine,
                )
                onnx_done = True
            except Exception:  # the in-process road below answers instead, by design
                onnx_done = False
    if not onnx_done:
        _write_local_table(gnn, con, q_tbl_name, ids, src_cname, has_torch)

    companion = _companion_concept(model, str(gnn.gnn_name), tbl_name)

    _register_concept_predictions_properties(model, src_concept)
    q_src_table = quote_identifier(src_concept.table_name)
    for column, sql_type in (
        ("predictions_probs", "DOUBLE"),
        ("predictions_predicted_labels", "INTEGER"),
        ("predictions_predicted_value", "DOUBLE"),
    ):
        try:
            con.execute("ALTER TABLE " + q_src_table + " ADD COLUMN " + column + " " + sql_type + ";")
        except Exception:  # the column is already there from a declaration or an earlier run
            pass
    pk_col = get_gnn_pk_column(src_concept)
    q_pk_col = quote_identifier(pk_col)
    _copy_into_source(con, q_src_table, q_tbl_name, q_pk_col)

    link_name = str(src_cname).lower()
    link = Property(
        model,
        "{Concept:" + str(companion.name) + "} has {Concept:" + str(src_concept.name) + "}",
        column_name="id",
        mapped_to=ForeignKey("id"),
    )
    link.name = link_name
    link.is_concept_to_concept = True
    companion.properties[link_name] = link
    setattr(companion, link_name, link)

    relation = GNNPredictionRelation(
        model,
        "{Concept:" + str(src_concept.name) + "} has {Concept:" + str(companion.name) + "}",
        companion.ref("gnn_preds_" + str(gnn.gnn_name)),
        column_name="id",
        mapped_to=ForeignKey(pk_col),
    )
    relation.name = "predictions"
    relation.is_concept_to_concept = True

    try:
        con.execute("UPDATE " + q_tbl_name + " SET " + quote_identifier(pk_col) + " = id;")
    except Exception:  # harmless when the key column is `id` itself
        pass
    return relation
