"""A graph call made again after a write answers from the rows as they are now: the write made through the same
connection, another connection, or a transaction committed elsewhere, whether it changes the number of rows or only
their values, and a table made again under the same name. Expected answers come from networkx over the rows read
back with plain SQL."""
from __future__ import annotations

import pathlib

import duckdb
import networkx as nx
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

LINKS = [(1, 1, 2, 1.0), (2, 2, 3, 1.0), (3, 1, 3, 5.0), (4, 3, 4, 2.0), (5, 2, 4, 7.0)]


def register(con, a_mapping: str, b_mapping: str) -> None:
    """Item nodes and Link edges, their ends mapped as given, weighed by the edge's w."""
    for sql, args in [
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Item", "item", "id", "")),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Link", "link", "id", "")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Link", "a", "Item", a_mapping)),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Link", "b", "Item", b_mapping)),
        ("SELECT marlo_register_property(?, ?, ?)", ("Link", "w", "w")),
    ]:
        con.execute(sql, list(args)).fetchall()


def with_items() -> duckdb.DuckDBPyConnection:
    """A new database with the engine loaded and the nodes 1 to 5."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    con.execute("CREATE TABLE item(id INTEGER)")
    con.executemany("INSERT INTO item VALUES (?)", [(k,) for k in range(1, 6)])
    return con


def connect_fk() -> duckdb.DuckDBPyConnection:
    """Edges as rows of one table, their ends and weight in its columns."""
    con = with_items()
    con.execute("CREATE TABLE link(id INTEGER, a INTEGER, b INTEGER, w DOUBLE)")
    con.executemany("INSERT INTO link VALUES (?, ?, ?, ?)", LINKS)
    register(con, "FK:a", "FK:b")
    return con


def connect_bridges() -> duckdb.DuckDBPyConnection:
    """Edges whose ends are rows of two bridge tables keyed by the edge's key (weights in the edge table)."""
    con = with_items()
    con.execute("CREATE TABLE link(id VARCHAR, w DOUBLE)")
    con.execute("CREATE TABLE link_a(source_id VARCHAR, target_id INTEGER)")
    con.execute("CREATE TABLE link_b(source_id VARCHAR, target_id INTEGER)")
    con.executemany("INSERT INTO link VALUES (?, ?)", [(f"e{i}", w) for i, _, _, w in LINKS])
    con.executemany("INSERT INTO link_a VALUES (?, ?)", [(f"e{i}", a) for i, a, _, _ in LINKS])
    con.executemany("INSERT INTO link_b VALUES (?, ?)", [(f"e{i}", b) for i, _, b, _ in LINKS])
    register(con, "JT:link_a:source_id:target_id", "JT:link_b:source_id:target_id")
    return con


# The (source, target, weight) rows of each layout, joined with plain SQL.
EDGE_ROWS = {
    "fk": "SELECT a, b, w FROM link WHERE a IS NOT NULL AND b IS NOT NULL AND w IS NOT NULL",
    "bridges": "SELECT s.target_id, d.target_id, l.w FROM link_a s JOIN link_b d ON s.source_id = d.source_id "
               "JOIN link l ON l.id = s.source_id WHERE l.w IS NOT NULL",
}


def weighted_distances(con, directed: bool = True, aggregator: str = "") -> list[tuple]:
    opts = ("[16,distance,,[5,,node_u][5,,node_v][5,,score][5,node_concept,Item][5,edge_concept,Link]"
            "[5,src_concept,Item][5,dst_concept,Item][5,src_rel,a][5,dst_rel,b][5,weight_rel,w]"
            f"[5,directed,{int(directed)}][5,weighted,1][5,aggregator,{aggregator}]]")
    call = f"[14,distance,u,[5,,v][5,,d]{opts}]"
    ast = (f"[9,,,[10,,,[1,id,u][1,id,v][0,d,Primitive]][11,,,{call}][12,,,][13,,,[0,u,Item][0,v,Item]][15,,,]]")
    return sorted(set(con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall()))


def networkx_distances(con, layout: str) -> list[tuple]:
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(k for (k,) in con.execute("SELECT id FROM item WHERE id IS NOT NULL").fetchall())
    for a, b, w in con.execute(EDGE_ROWS[layout]).fetchall():
        if a in graph and b in graph:
            graph.add_edge(a, b, weight=w)
    return sorted(
        (u, v, float(d)) for u, row in nx.all_pairs_dijkstra_path_length(graph, weight="weight") for v, d in row.items()
    )


# Writes that change the graph, each in both layouts: values changed in place (row counts stay), rows added or
# removed, ends swapped between two rows (every column keeps the same values), and a table made again.
WRITES = {
    "fk": {
        "weight changed": ["UPDATE link SET w = 0.5 WHERE id = 3"],
        "end changed": ["UPDATE link SET b = 5 WHERE id = 4"],
        "ends swapped between rows": ["UPDATE link SET b = CASE id WHEN 2 THEN 4 ELSE 3 END WHERE id IN (2, 5)"],
        "edge removed": ["DELETE FROM link WHERE id = 1"],
        "edge added": ["INSERT INTO link VALUES (6, 4, 5, 1.0)"],
        "node removed": ["DELETE FROM item WHERE id = 3"],
        "table made again": ["DROP TABLE link", "CREATE TABLE link(id INTEGER, a INTEGER, b INTEGER, w DOUBLE)",
                             "INSERT INTO link VALUES (1, 5, 1, 1.0), (2, 1, 2, 3.0)"],
    },
    "bridges": {
        "weight changed": ["UPDATE link SET w = 0.5 WHERE id = 'e3'"],
        "end changed": ["UPDATE link_b SET target_id = 5 WHERE source_id = 'e4'"],
        "edge keys swapped between rows": [
            "UPDATE link_b SET source_id = CASE source_id WHEN 'e2' THEN 'e5' ELSE 'e2' END "
            "WHERE source_id IN ('e2', 'e5')"],
        "edge removed": ["DELETE FROM link_a WHERE source_id = 'e1'"],
        "second end added": ["INSERT INTO link_b VALUES ('e1', 5)"],
        "node removed": ["DELETE FROM item WHERE id = 3"],
        "table made again": ["DROP TABLE link_a", "CREATE TABLE link_a(source_id VARCHAR, target_id INTEGER)",
                             "INSERT INTO link_a VALUES ('e1', 4), ('e4', 1)"],
    },
}
CASES = [(layout, name, road) for layout, writes in WRITES.items() for name in writes
         for road in ("same connection", "other connection", "committed transaction")]


@pytest.mark.parametrize(("layout", "write", "road"), CASES, ids=[" / ".join(case) for case in CASES])
def test_a_graph_call_after_a_write_answers_from_the_rows_as_they_are_now(layout, write, road):
    con = connect_fk() if layout == "fk" else connect_bridges()
    before = networkx_distances(con, layout)
    # Twice: the second call is answered from the graph as it was just read.
    assert weighted_distances(con) == before
    assert weighted_distances(con) == before
    writer = con if road == "same connection" else con.cursor()
    if road == "committed transaction":
        writer.execute("BEGIN TRANSACTION")
    for sql in WRITES[layout][write]:
        writer.execute(sql)
    if road == "committed transaction":
        # Not yet committed: the engine reads committed data only.
        assert weighted_distances(con) == before
        writer.execute("COMMIT")
    after = networkx_distances(con, layout)
    assert after != before
    assert weighted_distances(con) == after


def test_a_node_table_made_again_with_another_key_type_numbers_its_nodes_in_the_new_order():
    con = connect_fk()
    opts = ("[16,weakly_connected_component,,[5,,node][5,,component_id][5,node_concept,Item][5,edge_concept,Link]"
            "[5,src_concept,Item][5,dst_concept,Item][5,src_rel,a][5,dst_rel,b][5,weight_rel,][5,directed,1]"
            "[5,weighted,0][5,aggregator,]]")
    call = f"[14,weakly_connected_component,n,[5,,c]{opts}]"
    ast = f"[9,,,[10,,,[1,id,n][0,c,Primitive]][11,,,{call}][12,,,][13,,,[0,n,Item]][15,,,]]"
    con.execute("DELETE FROM link")
    con.execute("DROP TABLE item")
    con.execute("CREATE TABLE item(id VARCHAR)")
    con.executemany("INSERT INTO item VALUES (?)", [("10",), ("9",), ("100",)])

    def ids() -> dict:
        return {str(k): v for k, v in con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall()}

    # No edges: each node is its own component, numbered in the order of the keys in their type.
    assert ids() == ids() == {"10": 0, "100": 1, "9": 2}
    con.execute("CREATE OR REPLACE TABLE item AS SELECT CAST(id AS INTEGER) AS id FROM item")
    assert ids() == {"9": 0, "10": 1, "100": 2}


def test_calls_that_read_the_same_rows_as_another_direction_or_merge_each_get_their_own_graph():
    con = connect_fk()
    # A second edge from 1 to 2: summed, 1 -> 2 costs 4 (and 1 -> 3 goes direct, 5); kept apart, the cheaper one.
    con.execute("INSERT INTO link VALUES (6, 1, 2, 3.0)")
    rows = con.execute(EDGE_ROWS["fk"]).fetchall()

    def expected(directed: bool, summed: bool) -> list[tuple]:
        graph = nx.DiGraph() if directed else nx.Graph()
        graph.add_nodes_from(range(1, 6))
        for a, b, w in rows:
            if graph.has_edge(a, b):
                graph[a][b]["weight"] = graph[a][b]["weight"] + w if summed else min(graph[a][b]["weight"], w)
            else:
                graph.add_edge(a, b, weight=w)
        return sorted((u, v, float(d)) for u, row in nx.all_pairs_dijkstra_path_length(graph) for v, d in row.items())

    for directed, aggregator in [(True, ""), (False, ""), (True, "sum"), (True, ""), (False, "sum"), (False, "")]:
        assert weighted_distances(con, directed, aggregator) == expected(directed, aggregator == "sum"), (
            directed, aggregator)
