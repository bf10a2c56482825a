"""How a graph call reads its graph: nodes numbered in the order of their keys in the keys' own type (which decides
the ids of components and communities), node rows that repeat a key, ends that are no node or NULL, and an edge key
with several ends, over hand-made tables whose answers are worked out here."""
from __future__ import annotations

import datetime
import pathlib

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")


def connect(key_type: str) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    con.execute(f"CREATE TABLE item(id {key_type})")
    con.execute(f"CREATE TABLE link(id INTEGER, a {key_type}, b {key_type}, w DOUBLE)")
    for sql, args in [
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Item", "item", "id", "")),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Link", "link", "id", "")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Link", "a", "Item", "FK:a")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Link", "b", "Item", "FK:b")),
        ("SELECT marlo_register_property(?, ?, ?)", ("Link", "w", "w")),
    ]:
        con.execute(sql, list(args)).fetchall()
    return con


def options(algo: str, columns: tuple[str, ...], weighted: bool = False, params: str = "") -> str:
    cols = "".join(f"[5,,{c}]" for c in columns)
    return (f"[16,{algo},,{cols}[5,node_concept,Item][5,edge_concept,Link][5,src_concept,Item]"
            f"[5,dst_concept,Item][5,src_rel,a][5,dst_rel,b][5,weight_rel,{'w' if weighted else ''}]"
            f"[5,directed,1][5,weighted,{int(weighted)}][5,aggregator,]{params}]")


def ask(con, projections: str, concepts: str, algo: str, args: list[str], opts: str) -> list[tuple]:
    call = f"[14,{algo},{args[0]}," + "".join(f"[5,,{a}]" for a in args[1:]) + opts + "]"
    ast = f"[9,,,[10,,,{projections}][11,,,{call}][12,,,][13,,,{concepts}][15,,,]]"
    return sorted(con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall())


def component_ids(con) -> dict:
    got = ask(con, "[1,id,n][0,c,Primitive]", "[0,n,Item]", "weakly_connected_component", ["n", "c"],
              options("weakly_connected_component", ("node", "component_id")))
    return dict(got)


# Keys whose order as text differs from their order in their own type; the last three types are ordered by the
# database (their rank), the others by the engine itself.
KEY_CASES = [
    ("INTEGER", [10, 2, -7, 33, -40, 0]),
    ("BIGINT", [2**62, -(2**62), 9, 10, -1]),
    ("UTINYINT", [200, 3, 25]),
    ("UBIGINT", [2**64 - 1, 2**63, 5, 10]),
    ("VARCHAR", ["b", "B", "a10", "a2", "é", "", "Z"]),
    ("DATE", [datetime.date(2024, 1, 10), datetime.date(2023, 12, 31), datetime.date(1999, 5, 1)]),
    ("HUGEINT", [2**70, -(2**70), 3]),
    ("DECIMAL(6,2)", [10.5, 9.25, -3.0, 100.0]),
]


@pytest.mark.parametrize(("key_type", "keys"), KEY_CASES, ids=[c[0] for c in KEY_CASES])
def test_nodes_are_numbered_in_the_order_of_their_keys(key_type, keys):
    con = connect(key_type)
    con.executemany("INSERT INTO item VALUES (?)", [(k,) for k in keys])
    # No edges: each node is a component of its own, numbered in node order.
    expected = {key: rank for rank, key in enumerate(sorted(keys))}
    got = component_ids(con)
    if key_type.startswith("DECIMAL"):
        got = {float(k): v for k, v in got.items()}
    assert got == expected


def test_edges_keep_node_ends_only_and_repeated_node_rows_are_one_node():
    con = connect("INTEGER")
    # Node 2 has two rows (the table has no key); 9 is an end that is no node; NULL ends make no edge.
    con.executemany("INSERT INTO item VALUES (?)", [(1,), (2,), (2,), (3,), (4,)])
    con.executemany("INSERT INTO link VALUES (?, ?, ?, ?)", [
        (1, 1, 2, 1.0), (2, 2, 3, 1.0), (3, 3, 9, 1.0), (4, 9, 4, 1.0), (5, None, 4, 1.0), (6, 3, None, 1.0),
        (7, 1, 3, 5.0),
    ])
    assert ask(con, "[0,c,Primitive]", "", "num_nodes", ["c"], options("num_nodes", ("count",))) == [(4,)]
    assert ask(con, "[0,c,Primitive]", "", "num_edges", ["c"], options("num_edges", ("count",))) == [(3,)]
    got = ask(con, "[1,id,u][1,id,v][0,d,Primitive]", "[0,u,Item][0,v,Item]", "distance", ["u", "v", "d"],
              options("distance", ("node_u", "node_v", "score"), weighted=True))
    # 1 -> 2 -> 3 costs 2, the direct edge 5; node 4 is reached from nowhere (its only edge starts at 9). The
    # query binds u and v to each row of the table, so node 2's rows repeat.
    assert sorted(set(got)) == [(1, 1, 0.0), (1, 2, 1.0), (1, 3, 2.0), (2, 2, 0.0), (2, 3, 1.0), (3, 3, 0.0), (4, 4, 0.0)]


def test_an_edge_key_with_several_ends_gives_every_pair_of_them():
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    con.execute("CREATE TABLE item(id VARCHAR)")
    con.executemany("INSERT INTO item VALUES (?)", [(k,) for k in "abcd"])
    con.execute("CREATE TABLE link(id VARCHAR)")
    con.executemany("INSERT INTO link VALUES (?)", [("e1",), ("e2",)])
    # Bridge tables: e1 runs from a and from b to c and to d; e2 from c to a; e3 has ends but no edge row.
    con.execute("CREATE TABLE link_src(source_id VARCHAR, target_id VARCHAR)")
    con.execute("CREATE TABLE link_dst(source_id VARCHAR, target_id VARCHAR)")
    con.executemany("INSERT INTO link_src VALUES (?, ?)", [("e1", "a"), ("e1", "b"), ("e2", "c"), ("e3", "d")])
    con.executemany("INSERT INTO link_dst VALUES (?, ?)", [("e1", "c"), ("e1", "d"), ("e2", "a"), ("e3", "a")])
    for sql, args in [
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Item", "item", "id", "")),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Link", "link", "id", "")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Link", "a", "Item", "JT:link_src:source_id:target_id")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Link", "b", "Item", "JT:link_dst:source_id:target_id")),
    ]:
        con.execute(sql, list(args)).fetchall()
    got = ask(con, "[1,id,u][1,id,v]", "[0,u,Item][0,v,Item]", "outneighbor", ["u", "v"],
              options("outneighbor", ("node", "outneighbor_node")))
    # Each edge row joins its ends by edge key; e3 is no edge, whatever end rows carry its key.
    assert got == [("a", "c"), ("a", "d"), ("b", "c"), ("b", "d"), ("c", "a")]
