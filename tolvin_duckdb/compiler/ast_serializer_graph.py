"""Graph-algorithm calls as relationship-call records.

The engine computes every algorithm itself; the record carries what it needs:
the result-column names, the variables that receive them, the graph's shape and
the algorithm's keyword parameters as named settings.
"""

from __future__ import annotations

from typing import Any

from tolvin_duckdb.compiler.ast_serializer import escape
from tolvin_duckdb.compiler.utils import get_alias, read_stored
from tolvin_duckdb.query_values import unwrapped

ALGO_COLUMNS: dict[str, tuple[str, ...]] = {
    "num_nodes": ("count",),
    "num_edges": ("count",),
    "degree": ("node", "node_degree"),
    "indegree": ("node", "node_indegree"),
    "outdegree": ("node", "node_outdegree"),
    "weighted_degree": ("node", "node_weighted_degree"),
    "weighted_indegree": ("node", "node_weighted_indegree"),
    "weighted_outdegree": ("node", "node_weighted_outdegree"),
    "degree_centrality": ("node", "centrality"),
    "pagerank": ("node", "score"),
    "eigenvector_centrality": ("node", "centrality"),
    "betweenness_centrality": ("node", "centrality"),
    "reachable": ("node_u", "node_v"),
    "distance": ("node_u", "node_v", "score"),
    "weakly_connected_component": ("node", "component_id"),
    "min_bound": ("value",),
    "max_bound": ("value",),
    "is_connected": ("connected",),
    "is_acyclic": ("acyclic",),
    "jaccard_similarity": ("node_u", "node_v", "score"),
    "cosine_similarity": ("node_u", "node_v", "score"),
    "adamic_adar": ("node_u", "node_v", "score"),
    "preferential_attachment": ("node_u", "node_v", "score"),
    "infomap": ("node", "community_label"),
    "louvain": ("node", "community_label"),
    "label_propagation": ("node", "community_label"),
    "leiden": ("node", "community_label"),
    "local_clustering_coefficient": ("node", "coefficient"),
    "average_clustering_coefficient": ("coefficient",),
    "neighbor": ("node", "neighbor_node"),
    "inneighbor": ("node", "inneighbor_node"),
    "outneighbor": ("node", "outneighbor_node"),
    "common_neighbor": ("node_u", "node_v", "common_neighbor_node"),
    "triangle": ("node_a", "node_b", "node_c"),
    "unique_triangle": ("node_a", "node_b", "node_c"),
    "num_triangles": ("count",),
    "triangle_count": ("node", "triangle_count"),
}

__all__ = ["ALGO_COLUMNS", "escape", "_serialize_graph_algorithm"]


def _concept_name(concept: Any) -> Any:
    name = read_stored(concept, "_concept_name")
    if isinstance(name, str) and name:
        return name
    return read_stored(concept, "name")


def _end_concept(graph: Any, relationship: Any) -> Any:
    node_concept = graph._node_concept
    if relationship is None:
        return node_concept
    target = read_stored(relationship, "target_concept_name")
    if target is None:
        prop = read_stored(relationship, "prop_obj")
        if prop is not None:
            target = read_stored(prop, "target_concept_name")
    if isinstance(target, str) and target:
        found = graph.model._concepts.get(target)
        if found is not None:
            return found
    return node_concept


def _relationship_name(relationship: Any) -> str:
    if relationship is None:
        return ""
    for attr in ("_name", "name"):
        name = read_stored(relationship, attr)
        if isinstance(name, str) and name:
            return name
    return ""


def _parameter_text(algo: Any, key: str, value: Any) -> str:
    value = unwrapped(value, f"the option {key} of {algo or 'a graph algorithm'}")
    if isinstance(value, bool):
        return "1" if value else "0"
    try:
        text = get_alias(value)
    except Exception:
        text = str(value)
    if text == "" or text is None:
        raise ValueError(
            f"{algo or 'graph algorithm'}({key}=...) was given a {type(value).__name__}, which "
            "resolves to no query alias -- the graph operator would receive an empty one. This "
            f"parameter names a node set by its alias, so pass a concept or a concept reference "
            f"({key}=Node, or {key}=Node.ref()) and express any predicate on those nodes as an "
            "ordinary filter in the query. Selecting a node set with a relationship is not "
            "supported (GitHub issue #229)."
        )
    return str(text)


def _serialize_graph_algorithm(node: Any) -> str:
    """The kind-14 record of one graph-algorithm call."""
    args = list(node.args)
    source_alias = get_alias(args[0])
    rel = node.rel
    algo = read_stored(rel, "algo_name")
    graph = rel.graph

    src_rel = graph._edge_src_relationship
    dst_rel = graph._edge_dst_relationship
    weight_rel = graph._edge_weight_relationship
    options = [
        ("node_concept", escape(_concept_name(graph._node_concept))),
        ("edge_concept", escape(_concept_name(graph._edge_concept))),
        ("src_concept", escape(_concept_name(_end_concept(graph, src_rel)))),
        ("dst_concept", escape(_concept_name(_end_concept(graph, dst_rel)))),
        ("src_rel", escape(_relationship_name(src_rel))),
        ("dst_rel", escape(_relationship_name(dst_rel))),
        ("weight_rel", escape(_relationship_name(weight_rel))),
        ("directed", "1" if graph.directed else "0"),
        ("weighted", "1" if graph.weighted else "0"),
        ("aggregator", escape(graph.aggregator)),
    ]
    option_text = "".join(f"[5,{name},{value}]" for name, value in options)
    params = []
    for key, value in (read_stored(rel, "kwargs") or {}).items():
        if value is None:
            continue
        params.append(f"[5,param_{escape(key)},{escape(_parameter_text(algo, key, value))}]")

    if algo not in ALGO_COLUMNS:
        raise ValueError(f"no result-column schema registered for graph algorithm {algo!r}")
    columns = "".join(f"[5,,{escape(column)}]" for column in ALGO_COLUMNS[algo])
    arg_records = "".join(f"[5,,{escape(get_alias(arg))}]" for arg in args[1:])
    return (
        f"[14,{escape(algo)},{escape(source_alias)},{arg_records}"
        f"[16,{escape(algo)},,{columns}{option_text}{''.join(params)}]]"
    )
