"""Graph reasoner: algorithms over a model's node and edge concepts."""

from tolvin_duckdb.reasoners.graph.graph import Graph
from tolvin_duckdb.reasoners.graph.graph_proxies import (
    GraphAlgorithmRelationship,
    GraphEdgeProxy,
    GraphNodeProxy,
)

__all__ = ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
