"""Graph construction, default concepts, proxies and algorithm relations (no engine algorithm runs)."""

from __future__ import annotations

import pandas as pd
import pytest

from tolvin_duckdb import Model
from tolvin_duckdb.expression import PropertyReference, RelationshipCall
from tolvin_duckdb.query import Query
from tolvin_duckdb.reasoners import graph as graph_package
from tolvin_duckdb.reasoners.graph import Graph, GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy
from tolvin_duckdb.reasoners.graph.graph import _AGGREGATORS, _validate_aggregator
from tolvin_duckdb.relationship import RelationshipName
from tolvin_duckdb.types import Boolean, Float, Integer, PrimitiveReference, String


@pytest.fixture
def model():
    return Model("graph_test")


def _concept_names(model):
    return list(model._concepts.keys())


# -- package surface -----------------------------------------------------------------


def test_package_exports_exactly_the_four_names_in_order():
    assert graph_package.__all__ == ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
    assert list(_AGGREGATORS.items()) == [
        ("sum", "SUM"), ("max", "MAX"), ("min", "MIN"), ("mean", "AVG"), ("avg", "AVG"),
    ]


# -- aggregator -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "given, stored",
    [(None, None), ("  SUM ", "sum"), ("Mean", "mean"), ("avg", "avg"), ("MAX", "max"), ("min\n", "min")],
)
def test_aggregator_is_normalised_and_mean_stays_distinct_from_avg(model, given, stored):
    assert _validate_aggregator(given) == stored
    assert Graph(model, directed=True, weighted=False, aggregator=given).aggregator == stored


@pytest.mark.parametrize("given, shown", [("median", "'median'"), (3, "3"), ("", "''")])
def test_refused_aggregator_names_the_value_and_declares_nothing(model, given, shown):
    model.use_cpp_compiler = False
    with pytest.raises(ValueError) as caught:
        Graph(model, directed=True, weighted=False, aggregator=given)
    assert str(caught.value) == (
        "Graph(aggregator=" + shown + ") is not a supported aggregator. Supported: "
        "avg, max, mean, min, sum, or None to keep parallel edges as separate edges (a multigraph)."
    )
    assert model.use_cpp_compiler is True
    assert "Node" not in model._concepts and "Edge" not in model._concepts


# -- construction and default concepts -------------------------------------------------


def test_default_graph_declares_node_and_edge_with_src_and_dst(model):
    g = Graph(model, directed=False, weighted=False)
    node, edge = model._concepts["Node"], model._concepts["Edge"]
    assert g._node_concept is node and g._edge_concept is edge
    assert dict(node.get_identity_scheme()) == {"id": String}
    for attr, name in (("EdgeSrc", "src"), ("EdgeDst", "dst")):
        ref = getattr(g, attr)
        assert isinstance(ref, PropertyReference) and ref._name == name
        assert ref.prop_obj.target_concept_name == "Node"
        assert ref.prop_obj is edge.properties[name]
    assert g.EdgeSrc is g._edge_src_relationship and g.EdgeDst is g._edge_dst_relationship
    assert g.EdgeWeight is None and "weight" not in edge.properties
    assert isinstance(g.Node, GraphNodeProxy) and isinstance(g.Edge, GraphEdgeProxy)
    assert g.Node.graph is g and g.Edge.graph is g
    assert (g.directed, g.weighted, g.aggregator) == (False, False, None)


def test_graphs_share_default_concepts_and_weight_is_added_once(model):
    first = Graph(model, directed=True, weighted=False)
    names, edge_props = _concept_names(model), list(first._edge_concept.properties)
    second = Graph(model, directed=False, weighted=False)
    assert _concept_names(model) == names and list(second._edge_concept.properties) == edge_props
    assert second._node_concept is first._node_concept and second._edge_concept is first._edge_concept

    weighted = Graph(model, directed=True, weighted=True, aggregator="sum")
    weight_prop = weighted._edge_concept.properties["weight"]
    assert weighted.EdgeWeight._name == "weight" and weighted.EdgeWeight.prop_obj is weight_prop
    assert weight_prop.target_type is Float or getattr(weight_prop.target_type, "name", None) == "Float"

    # The shared Edge now has a weight, but an unweighted graph still reads none.
    third = Graph(model, directed=True, weighted=False)
    assert third.EdgeWeight is None
    again = Graph(model, directed=True, weighted=True)
    assert again._edge_concept.properties["weight"] is weight_prop


def test_existing_node_concept_is_taken_whatever_its_key(model):
    node = model.Concept("Node", identify_by={"code": Integer})
    g = Graph(model, directed=True, weighted=False)
    assert g._node_concept is node
    assert g.EdgeSrc.prop_obj.target_concept_name == "Node"


def test_caller_node_concept_without_edge_concept(model):
    city = model.Concept("City", identify_by={"name": String})
    g = Graph(model, directed=True, weighted=False, node_concept=city)
    assert "Node" not in model._concepts
    assert g.EdgeSrc.prop_obj.target_concept_name == "City"
    assert g.EdgeDst.prop_obj.target_concept_name == "City"


def test_existing_edge_concept_is_reused_even_when_it_points_elsewhere(model):
    Graph(model, directed=True, weighted=False)
    city = model.Concept("City", identify_by={"name": String})
    g = Graph(model, directed=True, weighted=False, node_concept=city)
    assert g._node_concept is city
    assert g.EdgeSrc.prop_obj.target_concept_name == "Node"


def test_caller_edge_concept_takes_the_relationships_as_given(model):
    city = model.Concept("City", identify_by={"name": String})
    road = model.Concept("Road")
    road.from_city = model.Relationship(f"{road} has from_city {city}")
    road.to_city = model.Relationship(f"{road} has to_city {city}")
    road.length = model.Property(f"{road} has length {Float}")
    raw_src = road.properties["from_city"]

    g = Graph(
        model, directed=True, weighted=True, node_concept=city, edge_concept=road,
        edge_src_relationship=raw_src, edge_dst_relationship=road.to_city,
        edge_weight_relationship=road.length,
    )
    assert g._edge_concept is road and g.EdgeSrc is raw_src
    assert g.EdgeDst._name == "to_city" and g.EdgeWeight._name == "length"
    assert "Edge" not in model._concepts and "Node" not in model._concepts

    bare = Graph(model, directed=True, weighted=False, node_concept=city, edge_concept=road)
    assert (bare.EdgeSrc, bare.EdgeDst, bare.EdgeWeight) == (None, None, None)


def test_weighted_caller_edge_concept_needs_a_weight(model):
    road = model.Concept("Road")
    with pytest.raises(ValueError) as caught:
        Graph(model, directed=True, weighted=True, edge_concept=road)
    assert str(caught.value) == (
        "Graph(edge_concept=..., weighted=True) requires edge_weight_relationship to be passed alongside it."
    )
    # The default node concept was settled before the edge arguments were checked.
    assert "Node" in model._concepts and "Edge" not in model._concepts


def test_edge_arguments_without_edge_concept_are_ignored_except_unweighted_weight(model):
    city = model.Concept("City", identify_by={"name": String})
    stray = model.Relationship(f"{city} has twin {city}")
    marker = object()
    g = Graph(
        model, directed=True, weighted=False,
        edge_src_relationship=stray, edge_dst_relationship=stray, edge_weight_relationship=marker,
    )
    assert g.EdgeSrc._name == "src" and g.EdgeDst._name == "dst"
    assert g.EdgeWeight is marker


@pytest.mark.parametrize(
    "call",
    [
        lambda m: Graph(m, weighted=False),
        lambda m: Graph(m, directed=True),
        lambda m: Graph(m, True, False),
        lambda m: Graph(m, directed=True, weighted=False, colour="red"),
    ],
    ids=["no-directed", "no-weighted", "positional-flags", "unknown-argument"],
)
def test_constructor_argument_errors(model, call):
    with pytest.raises(TypeError):
        call(model)
    assert "Node" not in model._concepts


# -- proxies -------------------------------------------------------------------------


def test_node_proxy_forwards_to_the_current_node_concept(model):
    g = Graph(model, directed=True, weighted=False)
    node = g._node_concept
    creation = g.Node.new(id="a")
    assert creation._concept is node and creation._properties == {"id": "a"}
    ref = g.Node.ref("n")
    assert ref.concept is node and ref.alias == "n"

    g.Node.label = model.Property(f"{node} has label {String}")
    assert "label" in node.properties and "label" not in vars(g.Node)
    assert g.Node.label.concept_ref is node

    city = model.Concept("City", identify_by={"name": String})
    g._node_concept = city
    assert g.Node.ref().concept is city and g.Node.new(name="x")._concept is city


def test_proxy_graph_attribute_belongs_to_the_proxy(model):
    g = Graph(model, directed=True, weighted=False)
    node = g._node_concept
    node.graph = model.Property(f"{node} has graph {String}")
    assert isinstance(node.graph, PropertyReference)
    other = Graph(model, directed=False, weighted=False)
    assert g.Node.graph is g
    g.Edge.graph = other
    assert g.Edge.graph is other and "graph" not in g._edge_concept.properties


@pytest.mark.parametrize(
    "args, kwargs, fields",
    [
        (("s", "d"), {}, {"src": "s", "dst": "d"}),
        (("s", "d", 0), {}, {"src": "s", "dst": "d", "weight": 0}),
        ((), {"dst": "d", "weight": 2.5}, {"dst": "d", "weight": 2.5}),
        ((), {}, {}),
    ],
)
def test_edge_proxy_new_passes_only_given_fields(model, args, kwargs, fields):
    g = Graph(model, directed=True, weighted=True)
    seen = {}
    edge = g._edge_concept
    original_new = type(edge).new

    def recording_new(self, *a, **k):
        seen["call"] = (a, k)
        return original_new(self, *a, **k)

    edge.__dict__["new"] = recording_new.__get__(edge)
    g.Edge.new(*args, **kwargs)
    assert seen["call"] == ((), fields)


def test_edge_proxy_rejects_other_fields_and_forwards_reads(model):
    g = Graph(model, directed=True, weighted=False)
    with pytest.raises(TypeError):
        g.Edge.new(src="a", colour="red")
    ref = g.Edge.ref("e")
    assert ref.concept is g._edge_concept and ref.alias == "e"
    assert g.Edge.src.concept_ref is g._edge_concept
    with pytest.raises(AttributeError):
        g.Edge.no_such_member_anywhere


# -- algorithm relations ------------------------------------------------------------

N = "node"
_ANY = dict(full=None, from_=None, to=None, between=None)

# method, algorithm name, column types (N = the node concept), parameters as recorded
CATALOGUE = [
    ("num_nodes", "num_nodes", [Integer], {}),
    ("num_edges", "num_edges", [Integer], {}),
    ("neighbor", "neighbor", [N, N], {"of": None}),
    ("inneighbor", "inneighbor", [N, N], {"of": None}),
    ("outneighbor", "outneighbor", [N, N], {"of": None}),
    ("common_neighbor", "common_neighbor", [N, N, N], _ANY),
    ("degree", "degree", [N, Integer], {"of": None}),
    ("indegree", "indegree", [N, Integer], {"of": None}),
    ("outdegree", "outdegree", [N, Integer], {"of": None}),
    ("weighted_degree", "weighted_degree", [N, Float], {"of": None}),
    ("weighted_indegree", "weighted_indegree", [N, Float], {"of": None}),
    ("weighted_outdegree", "weighted_outdegree", [N, Float], {"of": None}),
    ("degree_centrality", "degree_centrality", [N, Float], {"of": None}),
    ("eigenvector_centrality", "eigenvector_centrality", [N, Float],
     {"tolerance": 1e-06, "max_iter": 200, "diagnostic_info": False}),
    ("betweenness_centrality", "betweenness_centrality", [N, Float], {"num_pivots": 100, "diagnostic_info": False}),
    ("pagerank", "pagerank", [N, Float],
     {"damping_factor": 0.85, "tolerance": 1e-06, "max_iter": 200, "diagnostic_info": False}),
    ("triangle", "triangle", [N, N, N], {"full": None}),
    ("unique_triangle", "unique_triangle", [N, N, N], {"full": None}),
    ("num_triangles", "num_triangles", [Integer], {}),
    ("triangle_count", "triangle_count", [N, Integer], {"of": None}),
    ("local_clustering_coefficient", "local_clustering_coefficient", [N, Float], {"of": None}),
    ("average_clustering_coefficient", "average_clustering_coefficient", [Float], {}),
    ("reachable", "reachable", [N, N], {**_ANY, "use_cache": False}),
    ("distance", "distance", [N, N, Float], _ANY),
    ("weakly_connected_component", "weakly_connected_component", [N, Integer], {"of": None, "use_cache": False}),
    ("is_connected", "is_connected", [Boolean], {"use_cache": False}),
    ("is_acyclic", "is_acyclic", [Boolean], {}),
    ("jaccard_similarity", "jaccard_similarity", [N, N, Float], _ANY),
    ("cosine_similarity", "cosine_similarity", [N, N, Float], _ANY),
    ("adamic_adar", "adamic_adar", [N, N, Float], _ANY),
    ("preferential_attachment", "preferential_attachment", [N, N, Float], _ANY),
    ("infomap", "infomap", [N, Integer],
     {"max_levels": 1, "max_sweeps": 10, "level_tolerance": 0.01, "sweep_tolerance": 0.0001,
      "teleportation_rate": 0.15, "visit_rate_tolerance": 1e-15, "randomization_seed": 8675309,
      "diagnostic_info": False}),
    ("louvain", "louvain", [N, Integer],
     {"max_levels": 1, "max_sweeps": 10, "level_tolerance": 0.01, "sweep_tolerance": 0.0001,
      "randomization_seed": 8675309, "diagnostic_info": False}),
    ("leiden", "leiden", [N, Integer], {"resolution": 1.0, "max_levels": 100, "of": None}),
    ("label_propagation", "label_propagation", [N, Integer],
     {"max_sweeps": 10, "sweep_tolerance": 0.0001, "randomization_seed": 8675309, "diagnostic_info": False}),
]


@pytest.fixture
def graph(model):
    return Graph(model, directed=True, weighted=False)


@pytest.mark.parametrize("method, algo, types, params", CATALOGUE, ids=[row[0] for row in CATALOGUE])
def test_catalogue_defaults(graph, method, algo, types, params):
    before = _concept_names(graph.model)
    rel = getattr(graph, method)()
    assert type(rel) is GraphAlgorithmRelationship
    assert rel.graph is graph and rel.model is graph.model
    assert rel.algo_name == algo and type(rel.algo_name) is str
    assert isinstance(rel.name, RelationshipName) and rel.name == algo
    assert rel.arity == len(types)
    assert rel.column_types == [graph._node_concept if t == N else t for t in types]
    assert list(rel.kwargs.items()) == list(params.items())
    assert (rel.is_concept_to_concept, rel.mapped_to, rel.source_concept_name, rel.target_concept_name) == (
        False, None, None, None,
    )
    assert _concept_names(graph.model) == before


def test_catalogue_covers_every_algorithm_method():
    methods = {name for name, value in vars(Graph).items() if callable(value) and name != "__init__"}
    assert methods == {row[0] for row in CATALOGUE} | {"diameter_range"}


def test_diameter_range_gives_min_then_max_bound(graph):
    low, high = graph.diameter_range()
    assert (low.algo_name, high.algo_name) == ("min_bound", "max_bound")
    for rel in (low, high):
        assert rel.arity == 1 and rel.column_types == [Integer] and rel.kwargs == {}


def test_each_call_builds_a_new_relation_over_the_current_node_concept(graph, model):
    first, second = graph.degree(), graph.degree()
    assert first is not second
    assert (first.algo_name, first.arity, first.kwargs) == (second.algo_name, second.arity, second.kwargs)
    assert first.column_types is not second.column_types
    city = model.Concept("City", identify_by={"name": String})
    graph._node_concept = city
    assert graph.degree().column_types == [city, Integer]
    assert first.column_types[0] is model._concepts["Node"]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda g: g.pagerank(0.9), {"damping_factor": 0.9, "tolerance": 1e-06, "max_iter": 200,
                                     "diagnostic_info": False}),
        (lambda g: g.louvain(2, randomization_seed="seed"), {"max_levels": 2, "max_sweeps": 10,
                                                             "level_tolerance": 0.01, "sweep_tolerance": 0.0001,
                                                             "randomization_seed": "seed",
                                                             "diagnostic_info": False}),
        (lambda g: g.betweenness_centrality(-5, diagnostic_info=True), {"num_pivots": -5, "diagnostic_info": True}),
        (lambda g: g.leiden(of="n"), {"resolution": 1.0, "max_levels": 100, "of": "n"}),
        (lambda g: g.reachable(use_cache=True, max_depth=3, to="t"),
         {**_ANY, "to": "t", "use_cache": True, "max_depth": 3}),
        (lambda g: g.weakly_connected_component(tag="x"), {"of": None, "use_cache": False, "tag": "x"}),
        (lambda g: g.is_connected(strict=False), {"use_cache": False, "strict": False}),
    ],
    ids=["positional-damping", "text-seed", "negative-pivots", "leiden-of", "reachable-extra", "wcc-extra",
         "connected-extra"],
)
def test_parameters_pass_through_unchanged(graph, call, expected):
    assert list(call(graph).kwargs.items()) == list(expected.items())


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.pagerank(0.9, 1e-06, 200, True),
        lambda g: g.degree(None),
        lambda g: g.leiden(diagnostic_info=True),
        lambda g: g.leiden(randomization_seed=1),
        lambda g: g.infomap(of="n"),
        lambda g: g.label_propagation(of="n"),
        lambda g: g.num_nodes(of="n"),
        lambda g: g.reachable(arity=3),
        lambda g: g.weakly_connected_component(column_types=[]),
        lambda g: g.is_connected(graph=None),
    ],
    ids=["named-only-diagnostic", "named-only-of", "leiden-no-diagnostic", "leiden-no-seed", "infomap-no-of",
         "label-propagation-no-of", "num-nodes-no-params", "extra-repeats-arity", "extra-repeats-types",
         "extra-repeats-graph"],
)
def test_argument_shape_errors(graph, call):
    with pytest.raises(TypeError):
        call(graph)


def test_calling_a_relation_keeps_arguments_unchecked(graph):
    rel = graph.degree()
    n, d, extra = graph.Node.ref("n"), Integer.ref("d"), graph.Edge.src
    call = rel(n, d, extra)
    assert isinstance(call, RelationshipCall) and call.rel is rel
    assert type(call.args) is tuple and call.args[0] is n and call.args[1] is d and call.args[2] is extra
    assert rel(n, d) is not rel(n, d)
    assert rel._sync_schema(graph._node_concept) is None


# -- fetching a relation's own result -----------------------------------------------


@pytest.fixture
def captured_queries(monkeypatch):
    seen: list = []

    def fake_to_df(self, params=None):
        seen.append(self)
        return pd.DataFrame({"a": [1]})

    monkeypatch.setattr(Query, "to_df", fake_to_df)
    return seen


def test_to_df_of_a_value_only_relation_projects_one_primitive_variable(graph, captured_queries):
    rel = graph.num_nodes()
    assert rel.to_df().equals(pd.DataFrame({"a": [1]}))
    (query,) = captured_queries
    assert query.model is graph.model
    (projection,) = query.projections
    assert isinstance(projection, PrimitiveReference) and projection.var_name == "var_0"
    (call,) = query.filters
    assert call.rel is rel and call.args[0] is projection


def test_to_df_projects_node_keys_and_values(model, captured_queries):
    city = model.Concept("City", identify_by={"code": String})
    g = Graph(model, directed=True, weighted=False, node_concept=city)
    g.pagerank().to_df()
    Graph(model, directed=True, weighted=False).pagerank().to_df()

    for query, key in zip(captured_queries, ("code", "id"), strict=True):
        key_projection, value_projection = query.projections
        assert isinstance(key_projection, PropertyReference) and key_projection._name == key
        assert key_projection.concept_ref.alias == "var_0"
        assert isinstance(value_projection, PrimitiveReference) and value_projection.var_name == "var_1"
        (call,) = query.filters
        assert call.args[0] is key_projection.concept_ref and call.args[1] is value_projection


def test_to_dict_and_inspect(graph, monkeypatch, capsys):
    rel = graph.degree()
    calls = []
    frames = iter([
        pd.DataFrame({"var_0": [], "var_1": []}),
        pd.DataFrame({"node": ["a", "b"], "degree": [2, 1]}),
        pd.DataFrame({"node": ["a", "b"], "degree": [2, 1]}),
    ])

    def fake_to_df():
        calls.append(1)
        return next(frames)

    monkeypatch.setattr(rel, "to_df", fake_to_df)
    assert rel.to_dict() == []
    assert rel.to_dict() == [{"node": "a", "degree": 2}, {"node": "b", "degree": 1}]
    assert rel.inspect() is rel
    assert capsys.readouterr().out.splitlines() == ["node  degree", "   a       2", "   b       1"]
    assert len(calls) == 3
