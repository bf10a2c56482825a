"""The model's schema as the line-oriented text that a code-writing language model reads.

Declaration order is kept on purpose: related concepts and properties are usually declared
together, so the text reads like the model's own source.
"""
from __future__ import annotations

from typing import Any

# `leiden` is left out on purpose: the text offers 35 of the graph's algorithm methods.
_GRAPH_ALGORITHM_METHODS = (
    "num_nodes", "num_edges", "neighbor", "inneighbor", "outneighbor", "common_neighbor",
    "degree", "indegree", "outdegree", "weighted_degree", "weighted_indegree",
    "weighted_outdegree", "degree_centrality", "eigenvector_centrality",
    "betweenness_centrality", "pagerank", "triangle", "unique_triangle", "num_triangles",
    "triangle_count", "local_clustering_coefficient", "average_clustering_coefficient",
    "reachable", "distance", "weakly_connected_component", "diameter_range", "is_connected",
    "is_acyclic", "jaccard_similarity", "cosine_similarity", "adamic_adar",
    "preferential_attachment", "infomap", "louvain", "label_propagation",
)


def serialize_model_schema(model: Any, graphs: Any = None) -> str:
    lines: list[str] = []
    for concept in model.concepts:
        name = concept._concept_name
        header = f"Concept {name}"
        if concept.identify_by:
            header += f"  (identity: {', '.join(str(f) for f in concept.identify_by)})"
        lines.append(header)
        if not concept.properties:
            lines.append("    (no properties declared)")
        for prop_name, prop in concept.properties.items():
            line = f"    {name}.{prop_name} -> {prop.target}"
            if prop.is_concept_to_concept:
                line += "   (relationship)"
            lines.append(line)
        lines.append("")
    if graphs:
        algorithms = ", ".join(_GRAPH_ALGORITHM_METHODS)
        for graph_name, graph in graphs.items():
            direction = "directed" if graph.directed else "undirected"
            weighting = "weighted" if graph.weighted else "unweighted"
            lines.append(
                f"Graph {graph_name}  ({direction}, {weighting}; "
                f"nodes: {graph._node_concept._concept_name}, "
                f"edges: {graph._edge_concept._concept_name})"
            )
            lines.append(
                f"    {graph_name}.Node.ref(...) / {graph_name}.Edge.ref(...) "
                "-- reference the concepts above"
            )
            lines.append(
                "    Call an algorithm like a relationship inside where(...), e.g. "
                f"{graph_name}.pagerank()(node_ref, score_ref). Available: {algorithms}"
            )
            lines.append("")
    if not lines:
        return "(this model declares no concepts)\n"
    return "\n".join(lines).rstrip() + "\n"
