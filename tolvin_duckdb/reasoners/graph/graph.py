"""A graph read from a model's facts, and the algorithm calls made over it.

One concept supplies the nodes; one concept with a source and a destination
relationship (and a weight for a weighted graph) supplies the edges. The graph
holds no data: nodes and edges are the model's own entities, and each algorithm
method only describes a call that the engine computes while a query runs.
"""

from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import concept_ancestors
from tolvin_duckdb.head_concepts import note_graph_ends
from tolvin_duckdb.reasoners.graph.graph_proxies import (
    GraphAlgorithmRelationship,
    GraphEdgeProxy,
    GraphNodeProxy,
)
from tolvin_duckdb.types import Boolean, Float, Integer, String

__all__ = ["Graph"]

# How parallel edges combine into one. The caller's name, not the SQL aggregate,
# is what the engine receives, so "mean" and "avg" stay distinct names.
_AGGREGATORS: dict[str, str] = {
    "sum": "SUM",
    "max": "MAX",
    "min": "MIN",
    "mean": "AVG",
    "avg": "AVG",
}


def _validate_aggregator(aggregator: Any) -> Any:
    """The aggregator's normalised name, None for None; refuses a name the engine cannot combine by."""
    if aggregator is None:
        return None
    name = str(aggregator).strip().lower()
    if name in _AGGREGATORS:
        return name
    raise ValueError(
        "Graph(aggregator="
        + repr(aggregator)
        + ") is not a supported aggregator. Supported: "
        + ", ".join(sorted(_AGGREGATORS))
        + ", or None to keep parallel edges as separate edges (a multigraph)."
    )


def _relation(
    graph: "Graph",
    name: str,
    column_types: list,
    params: dict,
    extra: Any = None,
) -> GraphAlgorithmRelationship:
    # Extra named arguments go after the method's own; one that repeats `arity`,
    # `column_types` or a parameter name fails as a duplicate keyword argument.
    return GraphAlgorithmRelationship(
        graph,
        name,
        arity=len(column_types),
        column_types=column_types,
        **params,
        **(extra or {}),
    )


def _default_node_concept(model: Any) -> Any:
    existing = model._concepts.get("Node")
    if existing is not None:
        return existing
    return model.Concept("Node", identify_by={"id": String})


def _default_edge_concept(model: Any, node_concept: Any) -> Any:
    # An existing "Edge" is taken as it is, even when its ends point to another
    # concept than this graph's nodes: the concept belongs to the model.
    existing = model._concepts.get("Edge")
    if existing is not None:
        return existing
    edge = model.Concept("Edge")
    edge.src = model.Relationship(f"{edge} has src {node_concept}")
    edge.dst = model.Relationship(f"{edge} has dst {node_concept}")
    return edge


def _end_concept_name(relationship: Any) -> Any:
    """The concept an edge relationship points at (its declared target), or None."""
    fields = getattr(relationship, "__dict__", {})
    name = fields.get("target_concept_name")
    if name is None:
        name = getattr(fields.get("prop_obj"), "__dict__", {}).get("target_concept_name")
    return name if isinstance(name, str) and name else None


def _refuse_ends_of_another_concept(model: Any, node_concept: Any, ends: tuple) -> None:
    """Refuse edge relationships declared towards a concept that is not the graph's nodes.

    The engine reads an edge's ends as keys of the concept its relationships point at, and the
    node columns as keys of the node concept: edges between entities of another concept would be
    read as links between whichever nodes share their keys, or none.
    """
    from tolvin_duckdb.head_concepts import union_members

    node_name = getattr(node_concept, "__dict__", {}).get("_concept_name")
    concepts = getattr(model, "_concepts", None) or {}
    if not isinstance(node_name, str):
        return
    related = {node_name} | {
        getattr(c, "__dict__", {}).get("_concept_name") for c in concept_ancestors(node_concept)
    }
    for wording, relationship in ends:
        end_name = _end_concept_name(relationship)
        end_concept = concepts.get(end_name) if end_name is not None else None
        if end_concept is None or end_name in related:
            continue
        if node_name in {getattr(c, "__dict__", {}).get("_concept_name") for c in concept_ancestors(end_concept)}:
            continue  # a subtype of the nodes: its entities are nodes
        if node_name in (union_members(model, end_name) or {}):
            continue
        rel_name = getattr(relationship, "__dict__", {}).get("name") or getattr(
            getattr(relationship, "__dict__", {}).get("prop_obj"), "__dict__", {}
        ).get("name")
        raise ValueError(
            "Graph(node_concept=" + node_name + ", ...): the edges' " + wording + " relationship "
            + repr(str(rel_name)) + " points at " + end_name + ", not at the graph's nodes (" + node_name
            + "), so every edge would join entities that are not nodes of this graph and its answers would "
            "name whichever " + node_name + " shares their keys, or none. Declare the edge relationships "
            "towards " + node_name + ", or build the graph over node_concept=" + end_name + "."
        )


class Graph:
    """A graph over a node concept and an edge concept of one model; it holds no data of its own.

    Pass the model, `directed` and `weighted` (both by name), and either your own concepts
    (`node_concept`, plus `edge_concept` with its `edge_src_relationship` and
    `edge_dst_relationship`, and `edge_weight_relationship` when weighted) or nothing, in which
    case a "Node" concept keyed by a text `id` and an "Edge" concept with `src` and `dst` are
    declared (fill them through `graph.Node` and `graph.Edge`). `aggregator` ("sum", "max",
    "min", "mean", "avg") merges parallel edges.

    Each algorithm method returns a relation: `to_df()` fetches it, one column per result
    column (a node column is named after the node concept's key, a value column var_<position>),
    or call it with one variable per column inside `where(...)` to name the columns yourself.

    Example:

    >>> import tolvin_duckdb as td
    >>> from tolvin_duckdb.reasoners.graph import Graph
    >>> model = td.Model("roads")
    LOADED MARLO FROM: ...
    >>> graph = Graph(model, directed=True, weighted=False)
    >>> _ = model.define(*[graph.Node.new(id=n) for n in "abc"])
    >>> _ = model.define(graph.Edge.new(graph.Node.new(id="a"), graph.Node.new(id="b")))
    >>> _ = model.define(graph.Edge.new(graph.Node.new(id="b"), graph.Node.new(id="c")))
    >>> graph.outdegree().to_df().sort_values("id").to_dict("records")
    [{'id': 'a', 'var_1': 1}, {'id': 'b', 'var_1': 1}, {'id': 'c', 'var_1': 0}]
    >>> node, hops = graph.Node.ref(), td.Float.ref()
    >>> model.where(graph.distance()(graph.Node.ref(), node, hops), hops == 2).select(node.id).to_df()
      id
    0  c
    """

    def __init__(
        self,
        model: Any,
        *,
        directed: bool,
        weighted: bool,
        aggregator: Any = None,
        node_concept: Any = None,
        edge_concept: Any = None,
        edge_src_relationship: Any = None,
        edge_dst_relationship: Any = None,
        edge_weight_relationship: Any = None,
    ) -> None:
        for option, value in (("directed", directed), ("weighted", weighted)):
            if not (isinstance(value, bool) or type(value).__name__ == "bool_"):
                raise TypeError(
                    "Graph(" + option + "=...) takes True or False; got " + repr(value)[:40]
                    + " (" + type(value).__name__ + ")."
                )
        self.model = model
        # Algorithm calls exist only on the engine's compile road; the switch stays
        # on even when construction is refused below.
        model.use_cpp_compiler = True
        self.directed = directed
        self.weighted = weighted
        self.aggregator = _validate_aggregator(aggregator)
        self._node_concept = node_concept if node_concept is not None else _default_node_concept(model)

        if edge_concept is not None:
            if weighted and edge_weight_relationship is None:
                raise ValueError(
                    "Graph(edge_concept=..., weighted=True) requires edge_weight_relationship "
                    "to be passed alongside it."
                )
            src, dst, weight = edge_src_relationship, edge_dst_relationship, edge_weight_relationship
            _refuse_ends_of_another_concept(model, self._node_concept, (("source", src), ("target", dst)))
        else:
            edge_concept = _default_edge_concept(model, self._node_concept)
            if weighted and "weight" not in edge_concept.properties:
                edge_concept.weight = model.Property(f"{edge_concept} has weight {Float}")
            # The default edge concept's own ends win over any the caller passed.
            src, dst = edge_concept.src, edge_concept.dst
            weight = edge_concept.weight if weighted else edge_weight_relationship

        note_graph_ends((src, dst), self._node_concept)
        self._edge_concept = edge_concept
        self._edge_src_relationship = src
        self._edge_dst_relationship = dst
        self._edge_weight_relationship = weight
        self.Node = GraphNodeProxy(self)
        self.Edge = GraphEdgeProxy(self)
        self.EdgeSrc = src
        self.EdgeDst = dst
        self.EdgeWeight = weight

    # Each method below only describes a call: nothing is checked or converted
    # here (the engine validates values), and every call builds a new relation.
    # Node columns read the node concept at call time.

    def num_nodes(self) -> GraphAlgorithmRelationship:
        """The number of nodes, as one row."""
        return _relation(self, "num_nodes", [Integer], {})

    def num_edges(self) -> GraphAlgorithmRelationship:
        """The number of edges, as one row."""
        return _relation(self, "num_edges", [Integer], {})

    def neighbor(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node paired with every node joined to it by an edge."""
        return _relation(self, "neighbor", [self._node_concept, self._node_concept], {"of": of})

    def inneighbor(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node paired with every node that has an edge into it."""
        return _relation(self, "inneighbor", [self._node_concept, self._node_concept], {"of": of})

    def outneighbor(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node paired with every node it has an edge to."""
        return _relation(self, "outneighbor", [self._node_concept, self._node_concept], {"of": of})

    def common_neighbor(
        self,
        *,
        full: Any = None,
        from_: Any = None,
        to: Any = None,
        between: Any = None,
    ) -> GraphAlgorithmRelationship:
        """Two nodes and a node that neighbours both."""
        return _relation(
            self,
            "common_neighbor",
            [self._node_concept, self._node_concept, self._node_concept],
            {"full": full, "from_": from_, "to": to, "between": between},
        )

    def degree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's number of incident edges."""
        return _relation(self, "degree", [self._node_concept, Integer], {"of": of})

    def indegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's number of incoming edges."""
        return _relation(self, "indegree", [self._node_concept, Integer], {"of": of})

    def outdegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's number of outgoing edges."""
        return _relation(self, "outdegree", [self._node_concept, Integer], {"of": of})

    def weighted_degree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's total weight of incident edges."""
        return _relation(self, "weighted_degree", [self._node_concept, Float], {"of": of})

    def weighted_indegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's total weight of incoming edges."""
        return _relation(self, "weighted_indegree", [self._node_concept, Float], {"of": of})

    def weighted_outdegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's total weight of outgoing edges."""
        return _relation(self, "weighted_outdegree", [self._node_concept, Float], {"of": of})

    def degree_centrality(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's degree centrality."""
        return _relation(self, "degree_centrality", [self._node_concept, Float], {"of": of})

    def eigenvector_centrality(
        self,
        tolerance: float = 1e-06,
        max_iter: int = 200,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's eigenvector centrality, iterated to `tolerance` for at most `max_iter` rounds."""
        return _relation(
            self,
            "eigenvector_centrality",
            [self._node_concept, Float],
            {"tolerance": tolerance, "max_iter": max_iter, "diagnostic_info": diagnostic_info},
        )

    def betweenness_centrality(
        self,
        num_pivots: int = 100,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's betweenness centrality, estimated from `num_pivots` pivot nodes."""
        return _relation(
            self,
            "betweenness_centrality",
            [self._node_concept, Float],
            {"num_pivots": num_pivots, "diagnostic_info": diagnostic_info},
        )

    def pagerank(
        self,
        damping_factor: float = 0.85,
        tolerance: float = 1e-06,
        max_iter: int = 200,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's PageRank score with the given damping, iterated to `tolerance` for at most `max_iter`
        rounds.
        """
        return _relation(
            self,
            "pagerank",
            [self._node_concept, Float],
            {
                "damping_factor": damping_factor,
                "tolerance": tolerance,
                "max_iter": max_iter,
                "diagnostic_info": diagnostic_info,
            },
        )

    def triangle(self, *, full: Any = None) -> GraphAlgorithmRelationship:
        """Node triples that form a triangle."""
        return _relation(
            self,
            "triangle",
            [self._node_concept, self._node_concept, self._node_concept],
            {"full": full},
        )

    def unique_triangle(self, *, full: Any = None) -> GraphAlgorithmRelationship:
        """Node triples that form a triangle, each triangle once."""
        return _relation(
            self,
            "unique_triangle",
            [self._node_concept, self._node_concept, self._node_concept],
            {"full": full},
        )

    def num_triangles(self) -> GraphAlgorithmRelationship:
        """The number of triangles, as one row."""
        return _relation(self, "num_triangles", [Integer], {})

    def triangle_count(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's number of triangles."""
        return _relation(self, "triangle_count", [self._node_concept, Integer], {"of": of})

    def local_clustering_coefficient(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's local clustering coefficient."""
        return _relation(self, "local_clustering_coefficient", [self._node_concept, Float], {"of": of})

    def average_clustering_coefficient(self) -> GraphAlgorithmRelationship:
        """The average local clustering coefficient, as one row."""
        return _relation(self, "average_clustering_coefficient", [Float], {})

    def reachable(
        self,
        *,
        full: Any = None,
        from_: Any = None,
        to: Any = None,
        between: Any = None,
        use_cache: bool = False,
        **kwargs: Any,
    ) -> GraphAlgorithmRelationship:
        """Node pairs where the second is reachable from the first; further named arguments reach the engine as
        parameters.
        """
        return _relation(
            self,
            "reachable",
            [self._node_concept, self._node_concept],
            {"full": full, "from_": from_, "to": to, "between": between, "use_cache": use_cache},
            kwargs,
        )

    def distance(
        self,
        *,
        full: Any = None,
        from_: Any = None,
        to: Any = None,
        between: Any = None,
    ) -> GraphAlgorithmRelationship:
        """Node pairs with their shortest-path distance."""
        return _relation(
            self,
            "distance",
            [self._node_concept, self._node_concept, Float],
            {"full": full, "from_": from_, "to": to, "between": between},
        )

    def weakly_connected_component(
        self,
        *,
        of: Any = None,
        use_cache: bool = False,
        **kwargs: Any,
    ) -> GraphAlgorithmRelationship:
        """Each node with the identifier of its weakly connected component; further named arguments reach the
        engine as parameters.
        """
        return _relation(
            self,
            "weakly_connected_component",
            [self._node_concept, Integer],
            {"of": of, "use_cache": use_cache},
            kwargs,
        )

    def diameter_range(self) -> tuple:
        """A lower and an upper bound of the graph's diameter, as two one-row relations."""
        min_bound = _relation(self, "min_bound", [Integer], {})
        max_bound = _relation(self, "max_bound", [Integer], {})
        return min_bound, max_bound

    def is_connected(self, *, use_cache: bool = False, **kwargs: Any) -> GraphAlgorithmRelationship:
        """Whether the graph is connected, as one row; further named arguments reach the engine as parameters.
        """
        return _relation(self, "is_connected", [Boolean], {"use_cache": use_cache}, kwargs)

    def is_acyclic(self) -> GraphAlgorithmRelationship:
        """Whether the graph has no cycle, as one row."""
        return _relation(self, "is_acyclic", [Boolean], {})

    def jaccard_similarity(
        self,
        *,
        full: Any = None,
        from_: Any = None,
        to: Any = None,
        between: Any = None,
    ) -> GraphAlgorithmRelationship:
        """Node pairs with their Jaccard similarity."""
        return _relation(
            self,
            "jaccard_similarity",
            [self._node_concept, self._node_concept, Float],
            {"full": full, "from_": from_, "to": to, "between": between},
        )

    def cosine_similarity(
        self,
        *,
        full: Any = None,
        from_: Any = None,
        to: Any = None,
        between: Any = None,
    ) -> GraphAlgorithmRelationship:
        """Node pairs with their cosine similarity."""
        return _relation(
            self,
            "cosine_similarity",
            [self._node_concept, self._node_concept, Float],
            {"full": full, "from_": from_, "to": to, "between": between},
        )

    def adamic_adar(
        self,
        *,
        full: Any = None,
        from_: Any = None,
        to: Any = None,
        between: Any = None,
    ) -> GraphAlgorithmRelationship:
        """Node pairs with their Adamic-Adar score."""
        return _relation(
            self,
            "adamic_adar",
            [self._node_concept, self._node_concept, Float],
            {"full": full, "from_": from_, "to": to, "between": between},
        )

    def preferential_attachment(
        self,
        *,
        full: Any = None,
        from_: Any = None,
        to: Any = None,
        between: Any = None,
    ) -> GraphAlgorithmRelationship:
        """Node pairs with their preferential-attachment score."""
        return _relation(
            self,
            "preferential_attachment",
            [self._node_concept, self._node_concept, Float],
            {"full": full, "from_": from_, "to": to, "between": between},
        )

    def infomap(
        self,
        max_levels: int = 1,
        max_sweeps: int = 10,
        level_tolerance: float = 0.01,
        sweep_tolerance: float = 0.0001,
        teleportation_rate: float = 0.15,
        visit_rate_tolerance: float = 1e-15,
        randomization_seed: int = 8675309,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's Infomap community label."""
        return _relation(
            self,
            "infomap",
            [self._node_concept, Integer],
            {
                "max_levels": max_levels,
                "max_sweeps": max_sweeps,
                "level_tolerance": level_tolerance,
                "sweep_tolerance": sweep_tolerance,
                "teleportation_rate": teleportation_rate,
                "visit_rate_tolerance": visit_rate_tolerance,
                "randomization_seed": randomization_seed,
                "diagnostic_info": diagnostic_info,
            },
        )

    def louvain(
        self,
        max_levels: int = 1,
        max_sweeps: int = 10,
        level_tolerance: float = 0.01,
        sweep_tolerance: float = 0.0001,
        randomization_seed: int = 8675309,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's Louvain community label."""
        return _relation(
            self,
            "louvain",
            [self._node_concept, Integer],
            {
                "max_levels": max_levels,
                "max_sweeps": max_sweeps,
                "level_tolerance": level_tolerance,
                "sweep_tolerance": sweep_tolerance,
                "randomization_seed": randomization_seed,
                "diagnostic_info": diagnostic_info,
            },
        )

    def leiden(
        self,
        resolution: float = 1.0,
        max_levels: int = 100,
        *,
        of: Any = None,
    ) -> GraphAlgorithmRelationship:
        """Each node's Leiden community label: modularity-optimising, only internally connected communities,
        deterministic (no seed); a `resolution` above 1.0 gives more, smaller communities.
        """
        return _relation(
            self,
            "leiden",
            [self._node_concept, Integer],
            {"resolution": resolution, "max_levels": max_levels, "of": of},
        )

    def label_propagation(
        self,
        max_sweeps: int = 10,
        sweep_tolerance: float = 0.0001,
        randomization_seed: int = 8675309,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's label-propagation community label."""
        return _relation(
            self,
            "label_propagation",
            [self._node_concept, Integer],
            {
                "max_sweeps": max_sweeps,
                "sweep_tolerance": sweep_tolerance,
                "randomization_seed": randomization_seed,
                "diagnostic_info": diagnostic_info,
            },
        )
