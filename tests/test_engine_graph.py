"""Graph-algorithm relations end to end: hand-written graph-call records in queries on the data-frame road and
through marlo_compile_ast, over small road and friendship graphs whose answers are worked out by hand."""
from __future__ import annotations

import pathlib

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

# Roads 1 -> 2 -> 3 -> 1 (a cycle) and 3 -> 4, with lengths; a road without an end is no edge; city 5 is alone.
CITIES = {1: "Ash", 2: "Birch", 3: "Cedar", 4: "Dale", 5: "Elm"}
ROADS = [(10, 1, 2, 1.0), (11, 2, 3, 2.0), (12, 3, 1, 4.0), (13, 3, 4, 1.0), (14, 4, None, 9.0)]
# Two triangles a-b-c and d-e-f joined by the bridge c-d (undirected).
FRIENDS = [("a", "b"), ("b", "c"), ("a", "c"), ("c", "d"), ("d", "e"), ("e", "f"), ("d", "f")]


@pytest.fixture()
def con() -> duckdb.DuckDBPyConnection:
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    connection.execute("CREATE TABLE city(id INTEGER, name VARCHAR)")
    connection.executemany("INSERT INTO city VALUES (?, ?)", list(CITIES.items()))
    connection.execute("CREATE TABLE road(id INTEGER, from_city INTEGER, to_city INTEGER, length DOUBLE)")
    connection.executemany("INSERT INTO road VALUES (?, ?, ?, ?)", ROADS)
    connection.execute("CREATE TABLE person(id VARCHAR)")
    connection.executemany("INSERT INTO person VALUES (?)", [(p,) for p in "abcdef"])
    connection.execute("CREATE TABLE friendship(id INTEGER, p1 VARCHAR, p2 VARCHAR)")
    connection.executemany("INSERT INTO friendship VALUES (?, ?, ?)", [(i, a, b) for i, (a, b) in enumerate(FRIENDS)])
    register = [
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("City", "city", "id", "")),
        ("SELECT marlo_register_property(?, ?, ?)", ("City", "name", "name")),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Road", "road", "id", "")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Road", "from_city", "City", "FK:from_city")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Road", "to_city", "City", "FK:to_city")),
        ("SELECT marlo_register_property(?, ?, ?)", ("Road", "length", "length")),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Person", "person", "id", "")),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Friendship", "friendship", "id", "")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Friendship", "p1", "Person", "FK:p1")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Friendship", "p2", "Person", "FK:p2")),
    ]
    for sql, args in register:
        connection.execute(sql, list(args)).fetchall()
    yield connection
    connection.close()


def road_options(algo: str, columns: tuple[str, ...], params: str = "", weighted: bool = False,
                 aggregator: str = "") -> str:
    cols = "".join(f"[5,,{c}]" for c in columns)
    return (f"[16,{algo},,{cols}[5,node_concept,City][5,edge_concept,Road][5,src_concept,City]"
            f"[5,dst_concept,City][5,src_rel,from_city][5,dst_rel,to_city]"
            f"[5,weight_rel,{'length' if weighted else ''}][5,directed,1][5,weighted,{int(weighted)}]"
            f"[5,aggregator,{aggregator}]{params}]")


def friend_options(algo: str, columns: tuple[str, ...], params: str = "") -> str:
    cols = "".join(f"[5,,{c}]" for c in columns)
    return (f"[16,{algo},,{cols}[5,node_concept,Person][5,edge_concept,Friendship][5,src_concept,Person]"
            f"[5,dst_concept,Person][5,src_rel,p1][5,dst_rel,p2][5,weight_rel,][5,directed,0][5,weighted,0]"
            f"[5,aggregator,]{params}]")


def call(algo: str, args: list[str], options: str) -> str:
    return f"[14,{algo},{args[0]}," + "".join(f"[5,,{a}]" for a in args[1:]) + options + "]"


def query(projections: str, concepts: str, filters: str) -> str:
    return f"[9,,,[10,,,{projections}][11,,,{filters}][12,,,][13,,,{concepts}][15,,,]]"


def rows(con, ast: str) -> list[tuple]:
    return sorted(con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall())


def reference_pagerank(nodes, edges, damping=0.85, iterations=500):
    rank = {n: 1 / len(nodes) for n in nodes}
    out = {n: [b for a, b in edges if a == n] for n in nodes}
    for _ in range(iterations):
        dangling = sum(rank[n] for n in nodes if not out[n])
        new = {n: (1 - damping) / len(nodes) + damping * dangling / len(nodes) for n in nodes}
        for n in nodes:
            for m in out[n]:
                new[m] += damping * rank[n] / len(out[n])
        rank = new
    return rank


PAGERANK = ("[14,pagerank,n,[5,,s][16,pagerank,,[5,,node][5,,score][5,node_concept,City][5,edge_concept,Road]"
            "[5,src_concept,City][5,dst_concept,City][5,src_rel,from_city][5,dst_rel,to_city][5,weight_rel,]"
            "[5,directed,1][5,weighted,0][5,aggregator,][5,param_damping_factor,0.85][5,param_tolerance,1e-06]"
            "[5,param_max_iter,200][5,param_diagnostic_info,0]]]")


def test_pagerank_record_binds_each_city_score_and_recompiles_to_a_rerunnable_call(con):
    ast = query("[1,id,n][0,s,Primitive]", "[0,n,City]", PAGERANK)
    got = dict(rows(con, ast))
    edges = [(a, b) for _, a, b, _ in ROADS if b is not None]
    expected = reference_pagerank(list(CITIES), edges)
    assert got.keys() == expected.keys()
    assert all(abs(got[c] - expected[c]) < 1e-5 for c in CITIES)
    sql = con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert "marlo_graph_algorithm(" in sql
    assert sorted(con.execute(sql).fetchall()) == sorted(got.items())


NODE_COLUMNS = {"node", "node_u", "node_v", "node_a", "node_b", "node_c", "neighbor_node", "inneighbor_node",
                "outneighbor_node", "common_neighbor_node"}

# (algorithm, result columns, expected rows over the roads: node ids as ints), unweighted and directed.
ROAD_CASES = [
    ("num_nodes", ("count",), [(5,)]),
    ("num_edges", ("count",), [(4,)]),
    ("degree", ("node", "node_degree"), [(1, 2), (2, 2), (3, 3), (4, 1), (5, 0)]),
    ("indegree", ("node", "node_indegree"), [(1, 1), (2, 1), (3, 1), (4, 1), (5, 0)]),
    ("outdegree", ("node", "node_outdegree"), [(1, 1), (2, 1), (3, 2), (4, 0), (5, 0)]),
    ("outneighbor", ("node", "outneighbor_node"), [(1, 2), (2, 3), (3, 1), (3, 4)]),
    ("inneighbor", ("node", "inneighbor_node"), [(1, 3), (2, 1), (3, 2), (4, 3)]),
    ("reachable", ("node_u", "node_v"),
     sorted((u, v) for u in (1, 2, 3) for v in (1, 2, 3, 4))),
    ("weakly_connected_component", ("node", "component_id"), [(1, 0), (2, 0), (3, 0), (4, 0), (5, 1)]),
    ("is_connected", ("connected",), [(False,)]),
    ("is_acyclic", ("acyclic",), [(False,)]),
    ("unique_triangle", ("node_a", "node_b", "node_c"), [(1, 2, 3)]),
    ("num_triangles", ("count",), [(1,)]),
    ("triangle_count", ("node", "triangle_count"), [(1, 1), (2, 1), (3, 1), (4, 0), (5, 0)]),
    ("local_clustering_coefficient", ("node", "coefficient"), [(1, 1.0), (2, 1.0), (3, 1 / 3), (4, 0.0), (5, 0.0)]),
    ("min_bound", ("value",), [(3,)]),
    ("max_bound", ("value",), [(3,)]),
]


@pytest.mark.parametrize(("algo", "columns", "expected"), ROAD_CASES, ids=[c[0] for c in ROAD_CASES])
def test_algorithm_results_over_the_road_graph(con, algo, columns, expected):
    args, concepts, projections = [], "", ""
    for i, column in enumerate(columns):
        if column in NODE_COLUMNS:
            args.append(f"c{i}")
            concepts += f"[0,c{i},City]"
            projections += f"[1,id,c{i}]"
        else:
            args.append(f"v{i}")
            projections += f"[0,v{i},Primitive]"
    ast = query(projections, concepts, call(algo, args, road_options(algo, columns)))
    got = rows(con, ast)
    assert len(got) == len(expected)
    for g, e in zip(got, sorted(expected)):
        assert g == pytest.approx(e)


def test_weighted_distance_and_degree_follow_the_edge_weights(con):
    cols = ("node_u", "node_v", "score")
    ast = query("[1,id,u][1,id,v][0,d,Primitive]", "[0,u,City][0,v,City]",
                call("distance", ["u", "v", "d"], road_options("distance", cols, weighted=True)))
    got = {(u, v): d for u, v, d in rows(con, ast)}
    # 1 -> 2 -> 3 costs 3, 3 -> 1 -> 2 costs 5; every node is at 0 from itself.
    assert got[(1, 3)] == 3.0 and got[(3, 2)] == 5.0 and got[(1, 4)] == 4.0 and got[(5, 5)] == 0.0
    assert (4, 1) not in got
    ast = query("[1,id,n][0,w,Primitive]", "[0,n,City]",
                call("weighted_outdegree", ["n", "w"],
                     road_options("weighted_outdegree", ("node", "node_weighted_outdegree"), weighted=True)))
    assert rows(con, ast) == [(1, 1.0), (2, 2.0), (3, 5.0), (4, 0.0), (5, 0.0)]


def test_parallel_edges_merge_by_the_aggregator_or_stay_separate(con):
    con.execute("INSERT INTO road VALUES (15, 1, 2, 3.0)")
    columns = ("node", "node_weighted_outdegree")
    for aggregator, expected in [("", 4.0), ("sum", 4.0), ("max", 3.0), ("min", 1.0), ("mean", 2.0)]:
        ast = query("[1,id,n][0,w,Primitive]", "[0,n,City]",
                    "[2,%3D,,[1,id,n][5,,1]]" + call("weighted_outdegree", ["n", "w"],
                                                     road_options("weighted_outdegree", columns, weighted=True,
                                                                  aggregator=aggregator)))
        assert rows(con, ast) == [(1, expected)], aggregator
    ast = query("[0,c,Primitive]", "", call("num_edges", ["c"], road_options("num_edges", ("count",))))
    assert rows(con, ast) == [(5,)]


def test_answers_follow_the_tables_after_a_delete(con):
    ast = query("[1,id,u][1,id,v]", "[0,u,City][0,v,City]",
                "[2,%3D,,[1,id,u][5,,1]]" + call("reachable", ["u", "v"],
                                                 road_options("reachable", ("node_u", "node_v"),
                                                              "[5,param_use_cache,0]")))
    assert [v for _, v in rows(con, ast)] == [1, 2, 3, 4]
    con.execute("DELETE FROM road WHERE id = 11")
    assert [v for _, v in rows(con, ast)] == [2]


def test_filters_node_sets_and_bound_values_restrict_the_result(con):
    cols = ("node", "node_degree")
    # A filter on the node variable and a condition on the bound value.
    ast = query("[1,name,n][0,d,Primitive]", "[0,n,City]",
                call("degree", ["n", "d"], road_options("degree", cols)) + "[2,%3E%3D,,[0,d,Primitive][5,,2]]")
    assert rows(con, ast) == [("Ash", 2), ("Birch", 2), ("Cedar", 3)]
    # `of` names a variable filtered to two cities: the node column keeps only those.
    ast = query("[1,id,m][0,d,Primitive]", "[0,m,City][0,k,City]",
                "[2,in,,[1,id,k][26,,,[5,,3][5,,4]]]"
                + call("degree", ["m", "d"], road_options("degree", cols, "[5,param_of,k]")))
    assert rows(con, ast) == [(3, 3), (4, 1)]
    # A value variable already bound elsewhere is compared, not rebound.
    ast = query("[1,id,n]", "[0,n,City]",
                "[2,%3D,,[0,d,Primitive][5,,1]]" + call("degree", ["n", "d"], road_options("degree", cols)))
    assert rows(con, ast) == [(4,)]
    # between restricts both ends of a pair algorithm.
    ast = query("[1,id,u][1,id,v]", "[0,u,City][0,v,City][0,k,City]",
                "[2,in,,[1,id,k][26,,,[5,,1][5,,2]]]"
                + call("reachable", ["u", "v"], road_options("reachable", ("node_u", "node_v"),
                                                             "[5,param_between,k]")))
    assert rows(con, ast) == [(1, 1), (1, 2), (2, 1), (2, 2)]
    # Under a negation the algorithm's rows are the part's own: cities that city 1 cannot reach.
    ast = query("[1,id,v]", "[0,u,City][0,v,City]",
                "[2,%3D,,[1,id,u][5,,1]][6,NOT,," + call("reachable", ["u", "v"],
                                                        road_options("reachable", ("node_u", "node_v"))) + "]")
    assert rows(con, ast) == [(5,)]


@pytest.mark.parametrize("algo", ["louvain", "leiden", "label_propagation", "infomap"])
def test_community_methods_split_the_two_triangles(con, algo):
    ast = query("[1,id,p][0,c,Primitive]", "[0,p,Person]",
                call(algo, ["p", "c"], friend_options(algo, ("node", "community_label"))))
    assert rows(con, ast) == [("a", 0), ("b", 0), ("c", 0), ("d", 1), ("e", 1), ("f", 1)]


@pytest.mark.parametrize(("algo", "columns", "u", "v", "score"), [
    ("jaccard_similarity", ("node_u", "node_v", "score"), "a", "b", 1 / 3),
    ("cosine_similarity", ("node_u", "node_v", "score"), "a", "b", 0.5),
    ("preferential_attachment", ("node_u", "node_v", "score"), "a", "c", 6.0),
    ("betweenness_centrality", ("node", "centrality"), "c", None, 0.6),
])
def test_similarity_and_betweenness_over_the_undirected_friendships(con, algo, columns, u, v, score):
    if v is None:
        ast = query("[1,id,p][0,s,Primitive]", "[0,p,Person]",
                    "[2,%3D,,[1,id,p][5,,%27" + u + "%27]]" + call(algo, ["p", "s"], friend_options(algo, columns)))
        assert rows(con, ast) == [(u, pytest.approx(score))]
        return
    ast = query("[0,s,Primitive]", "[0,p,Person][0,q,Person]",
                f"[2,%3D,,[1,id,p][5,,%27{u}%27]][2,%3D,,[1,id,q][5,,%27{v}%27]]"
                + call(algo, ["p", "q", "s"], friend_options(algo, columns)))
    assert rows(con, ast) == [(pytest.approx(score),)]


@pytest.mark.parametrize(("options", "message"), [
    (road_options("pagerank", ("node", "score"), "[5,param_damping_factor,1.5]"), "damping_factor must be a number"),
    (road_options("pagerank", ("node", "score"), "[5,param_max_iter,0]"), "max_iter must be a whole number"),
    (road_options("pagerank", ("node", "score"), "[5,param_max_iter,ten]"), "max_iter must be a whole number"),
    (road_options("pagerank", ("node", "score"), "[5,param_seed,3]"), "takes no parameter 'seed'"),
    (road_options("pagerank", ("node", "score"), "[5,param_diagnostic_info,2]"), "0 or 1"),
    (road_options("pagerank", ("node", "rank")), "gives the columns node, score"),
    (road_options("pagerank", ("node", "score")).replace("[5,src_rel,from_city]", "[5,src_rel,]"),
     "needs the edge concept's source and destination relationships"),
    (road_options("pagerank", ("node", "score")).replace("Road]", "Lane]"), "unknown edge concept 'Lane'"),
    (road_options("pagerank", ("node", "score"), "[5,param_of,nowhere]").replace("pagerank", "degree")
     .replace("[5,,score]", "[5,,node_degree]"), "names no concept variable"),
])
def test_invalid_calls_are_refused_with_the_reason(con, options, message):
    algo = options.split(",")[1]
    ast = query("[1,id,n][0,s,Primitive]", "[0,n,City]", call(algo, ["n", "s"], options))
    with pytest.raises(duckdb.Error, match=message.replace("(", r"\(")):
        con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall()
    with pytest.raises(duckdb.Error, match=message.replace("(", r"\(")):
        con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchall()


def test_the_table_function_refuses_a_bad_record_directly(con):
    with pytest.raises(duckdb.Error, match="OPTIONS record"):
        con.execute("SELECT * FROM marlo_graph_algorithm('[5,,1]')").fetchall()
    with pytest.raises(duckdb.Error, match="from 0 to 1"):
        con.execute("SELECT * FROM marlo_graph_algorithm(?)",
                    [road_options("pagerank", ("node", "score"), "[5,param_damping_factor,-1]")]).fetchall()


def _networkx_or_none(algo: str, acyclic: bool, max_iter: int):
    import networkx as nx

    roads = [(a, b) for road_id, a, b, _ in ROADS if b is not None and not (acyclic and road_id == 12)]
    graph = nx.DiGraph(roads)
    graph.add_nodes_from(CITIES)
    run = nx.eigenvector_centrality if algo == "eigenvector_centrality" else nx.pagerank
    try:
        return run(graph, max_iter=max_iter, tol=1e-06)
    except nx.PowerIterationFailedConvergence:
        return None


@pytest.mark.parametrize(("algo", "acyclic", "max_iter"), [
    ("eigenvector_centrality", False, 200),
    ("eigenvector_centrality", False, 5),
    # Without the road 3 -> 1 the roads form a chain: the iterate creeps towards its end and needs ~800 steps.
    ("eigenvector_centrality", True, 200),
    ("eigenvector_centrality", True, 2000),
    ("pagerank", False, 5),
    ("pagerank", True, 200),
])
def test_power_iterations_answer_only_once_converged(con, algo, acyclic, max_iter):
    if acyclic:
        con.execute("DELETE FROM road WHERE id = 12")
    expected = _networkx_or_none(algo, acyclic, max_iter)
    column = "centrality" if algo == "eigenvector_centrality" else "score"
    options = road_options(algo, ("node", column), f"[5,param_tolerance,1e-06][5,param_max_iter,{max_iter}]")
    ast = query("[1,id,n][0,s,Primitive]", "[0,n,City]", call(algo, ["n", "s"], options))
    if expected is None:
        with pytest.raises(duckdb.Error, match=f"{algo} did not converge to tolerance 1e-06 within max_iter = "
                                               f"{max_iter} iterations"):
            rows(con, ast)
        return
    got = dict(rows(con, ast))
    assert got == pytest.approx(expected, abs=1e-5)
