"""The AST text that real graphs and algorithm relations serialize to."""

from __future__ import annotations

import pytest

from tolvin_duckdb import Model
from tolvin_duckdb.compiler.ast_serializer import serialize_node
from tolvin_duckdb.reasoners.graph import Graph, GraphAlgorithmRelationship
from tolvin_duckdb.types import Float, Integer, String

CITY_ROAD = (
    "[5,node_concept,City][5,edge_concept,Road][5,src_concept,City][5,dst_concept,City]"
    "[5,src_rel,from_city][5,dst_rel,to_city][5,weight_rel,][5,directed,1][5,weighted,0]"
    "[5,aggregator,]"
)


@pytest.fixture
def city_road():
    model = Model("graph_ast")
    city = model.Concept("City", identify_by={"name": String})
    road = model.Concept("Road")
    road.from_city = model.Relationship(f"{road} has from_city {city}")
    road.to_city = model.Relationship(f"{road} has to_city {city}")
    graph = Graph(
        model, directed=True, weighted=False, node_concept=city, edge_concept=road,
        edge_src_relationship=road.from_city, edge_dst_relationship=road.to_city,
    )
    return graph, city.ref("n")


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda g, n: g.pagerank()(n, Float.ref("s")),
         "[14,pagerank,n,[5,,s][16,pagerank,,[5,,node][5,,score]" + CITY_ROAD
         + "[5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200]"
         "[5,param_diagnostic_info,0]]]"),
        (lambda g, n: g.num_nodes()(Integer.ref("c")),
         "[14,num_nodes,c,[16,num_nodes,,[5,,count]" + CITY_ROAD + "]]"),
        (lambda g, n: g.degree()(n, Integer.ref("d")),
         "[14,degree,n,[5,,d][16,degree,,[5,,node][5,,node_degree]" + CITY_ROAD + "]]"),
        (lambda g, n: g.degree(of=n)(n, Integer.ref("d")),
         "[14,degree,n,[5,,d][16,degree,,[5,,node][5,,node_degree]" + CITY_ROAD + "[5,param_of,n]]]"),
        (lambda g, n: g.reachable(to=g._node_concept, use_cache=True, hops=2)(n, g.Node.ref("m")),
         "[14,reachable,n,[5,,m][16,reachable,,[5,,node_u][5,,node_v]" + CITY_ROAD
         + "[5,param_to,city][5,param_use_cache,1][5,param_hops,2]]]"),
        (lambda g, n: g.louvain(randomization_seed=1e16)(n, Integer.ref("c")),
         "[14,louvain,n,[5,,c][16,louvain,,[5,,node][5,,community_label]" + CITY_ROAD
         + "[5,param_max_levels,1][5,param_max_sweeps,10][5,param_level_tolerance,0.01]"
         "[5,param_sweep_tolerance,0.0001][5,param_randomization_seed,1e%2B16][5,param_diagnostic_info,0]]]"),
        (lambda g, n: g.diameter_range()[1](Integer.ref("hi")),
         "[14,max_bound,hi,[16,max_bound,,[5,,value]" + CITY_ROAD + "]]"),
    ],
    ids=["pagerank-defaults", "num-nodes", "degree-without-of", "degree-of", "reachable-options",
         "escaped-float", "max-bound"],
)
def test_algorithm_calls_serialize_to_the_engine_record(city_road, build, expected):
    graph, n = city_road
    assert serialize_node(build(graph, n)) == expected


def test_default_weighted_graph_options():
    model = Model("graph_ast_default")
    graph = Graph(model, directed=False, weighted=True, aggregator=" Mean ")
    text = serialize_node(graph.num_edges()(Integer.ref("c")))
    assert text == (
        "[14,num_edges,c,[16,num_edges,,[5,,count][5,node_concept,Node][5,edge_concept,Edge]"
        "[5,src_concept,Node][5,dst_concept,Node][5,src_rel,src][5,dst_rel,dst][5,weight_rel,weight]"
        "[5,directed,0][5,weighted,1][5,aggregator,mean]]]"
    )


def test_unknown_algorithm_name_is_refused_when_serialized(city_road):
    graph, n = city_road
    rel = GraphAlgorithmRelationship(graph, "spectral_magic", arity=1, column_types=[Integer])
    with pytest.raises(ValueError, match="no result-column schema registered for graph algorithm 'spectral_magic'"):
        serialize_node(rel(Integer.ref("x")))
