"""Explaining one prediction of the graph estimator as two queryable concepts.

The weighted neighbourhood of the target is written to two tables, a view over each shows
the target's rows, and a concept is declared over each view, so the caller reads the
explanation with ordinary queries.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.concept import Concept
from tolvin_duckdb.property import Property

# Without a network to ask, every neighbour of the target counts the same.
_NEIGHBOUR_WEIGHT = 0.8


def _fallback_neighbourhood(gnn: Any, target_id: Any, src_cname: Any) -> tuple[list, list]:
    nodes: list = []
    edges: list = []
    target_idx = gnn.node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return nodes, edges
    target_end = (src_cname, target_idx)
    for (src_type, _rel, dst_type), pairs in gnn.edge_index_dict.items():
        for u, v in pairs:
            if (src_type, u) != target_end and (dst_type, v) != target_end:
                continue
            s = gnn.idx_to_node[src_type][u]
            d = gnn.idx_to_node[dst_type][v]
            edges.append((s, d, _NEIGHBOUR_WEIGHT))
            nodes.append((s, _NEIGHBOUR_WEIGHT))
            nodes.append((d, _NEIGHBOUR_WEIGHT))
    return nodes, edges


def explain(gnn: Any, target_id: Any, top_k: int = 5, method: str = "ood_robust", noise_std: float = 0.1) -> tuple:
    """Explain the prediction for `target_id`; returns the (node, edge) explanation concepts."""
    from tolvin_duckdb.loader_helpers import quote_identifier, sql_string_literal
    from tolvin_duckdb.reasoners.predictive.predictive import _torch_services

    has_torch, _ = _torch_services()
    node_weights: list = [(target_id, 1.0)]
    edge_weights: list = []
    src_cname = gnn.train_cname if gnn.train_cname else list(gnn.node_to_idx.keys())[0]

    if has_torch and gnn.torch_model is not None and gnn.pyg_data is not None:
        from tolvin_duckdb.reasoners.predictive.predictive_nn import explain_gnn_local as explain_local

        found_nodes, found_edges = explain_local(
            gnn.torch_model, gnn.pyg_data, target_id, gnn.node_to_idx, gnn.idx_to_node,
            src_cname, gnn.task_type, top_k, method, noise_std,
        )
    elif getattr(gnn, "numpy_model", None) is not None:
        from tolvin_duckdb.reasoners.predictive.predictive_numpy import explain_gnn_numpy

        found_nodes, found_edges = explain_gnn_numpy(
            gnn.numpy_model, gnn.numpy_state, target_id, gnn.node_to_idx, gnn.idx_to_node,
            src_cname, gnn.task_type, top_k, noise_std, seed=getattr(gnn, "seed", 42),
        )
    else:
        found_nodes, found_edges = _fallback_neighbourhood(gnn, target_id, src_cname)
    node_weights.extend(found_nodes)
    edge_weights.extend(found_edges)

    name = str(gnn.gnn_name)
    node_table = quote_identifier("marlo_explain_nodes_" + name)
    edge_table = quote_identifier("marlo_explain_edges_" + name)
    target_literal = sql_string_literal(target_id)
    target_text = str(target_id)
    con = gnn.model.con

    con.execute("DROP TABLE IF EXISTS " + node_table + ";")
    con.execute("DROP TABLE IF EXISTS " + edge_table + ";")
    con.execute("CREATE TABLE " + node_table + " (target_id VARCHAR, node_id VARCHAR, weight DOUBLE);")
    con.execute("CREATE TABLE " + edge_table + " (target_id VARCHAR, src_id VARCHAR, dst_id VARCHAR, weight DOUBLE);")

    # Ids are compared as given, before their text form: the first weight of a node wins.
    written_nodes: set = set()
    for node_id, weight in node_weights:
        if node_id in written_nodes:
            continue
        con.execute("INSERT INTO " + node_table + " VALUES (?, ?, ?);", [target_text, str(node_id), float(weight)])
        written_nodes.add(node_id)
    written_edges: set = set()
    for src_id, dst_id, weight in edge_weights:
        if (src_id, dst_id) in written_edges:
            continue
        con.execute(
            "INSERT INTO " + edge_table + " VALUES (?, ?, ?, ?);",
            [target_text, str(src_id), str(dst_id), float(weight)],
        )
        written_edges.add((src_id, dst_id))

    node_view_name = "explain_nodes_" + name
    edge_view_name = "explain_edges_" + name
    node_view = quote_identifier(node_view_name)
    edge_view = quote_identifier(edge_view_name)
    con.execute("DROP VIEW IF EXISTS " + node_view + ";")
    con.execute("DROP VIEW IF EXISTS " + edge_view + ";")
    con.execute(
        "CREATE VIEW " + node_view + " AS SELECT node_id AS node, weight FROM " + node_table
        + " WHERE target_id = " + target_literal + ";"
    )
    con.execute(
        "CREATE VIEW " + edge_view + " AS SELECT src_id AS src, dst_id AS dst, weight FROM " + edge_table
        + " WHERE target_id = " + target_literal + ";"
    )

    model = gnn.model
    node_concept = Concept(model, "ExplainNode_" + name, table_name=node_view_name)
    n = str(node_concept.name)
    node_concept.node = Property(model, "{Concept:" + n + "} has {Primitive:String:node}")
    node_concept.weight = Property(model, "{Concept:" + n + "} has {Primitive:Float:weight}")
    edge_concept = Concept(model, "ExplainEdge_" + name, table_name=edge_view_name)
    e = str(edge_concept.name)
    edge_concept.src = Property(model, "{Concept:" + e + "} has {Primitive:String:src}")
    edge_concept.dst = Property(model, "{Concept:" + e + "} has {Primitive:String:dst}")
    edge_concept.weight = Property(model, "{Concept:" + e + "} has {Primitive:Float:weight}")
    return node_concept, edge_concept
