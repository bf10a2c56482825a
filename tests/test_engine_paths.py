"""Path walks over one repeated relationship and regular path queries, end to end: hand-written AST texts on the
data-frame road and through marlo_compile_ast, checked against walks enumerated here over the same small graph."""
from __future__ import annotations

import pathlib
from collections import deque
from urllib.parse import quote

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

# knows: a cycle 1 -> 2 -> 3 -> 1 with the chords 1 -> 3, 2 -> 4, 3 -> 4; follows: 4 -> 1; 5 is alone.
KNOWS = [(1, 2), (2, 3), (3, 1), (1, 3), (3, 4), (2, 4)]
FOLLOWS = [(4, 1)]
NAMES = {1: "Ann", 2: "Bob", 3: "Cy", 4: "Di", 5: "Ed"}
MANAGER = {2: 1, 3: 2, 4: 2}

PATH_PROPS = ["path_id", "step", "length", "fidx", "field_1"]
RPQ_PROPS = [("path_id", "path_id"), ("length", "length"), ("src", "src"), ("dst", "dst"), ("nodes", "nodes"),
             ("labels", "labels"), ("group", "group_num"), ("rank", "rank_num")]


@pytest.fixture(scope="module")
def con() -> duckdb.DuckDBPyConnection:
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    connection.execute("CREATE TABLE person(id INTEGER PRIMARY KEY, name VARCHAR, manager_id INTEGER)")
    connection.executemany("INSERT INTO person VALUES (?, ?, ?)",
                           [(k, v, MANAGER.get(k)) for k, v in NAMES.items()])
    connection.execute("CREATE TABLE knows(src INTEGER, dst INTEGER)")
    connection.executemany("INSERT INTO knows VALUES (?, ?)", KNOWS)
    connection.execute("CREATE TABLE follows(src INTEGER, dst INTEGER)")
    connection.executemany("INSERT INTO follows VALUES (?, ?)", FOLLOWS)
    # A three-concept reading keeps its middle concept in field_1.
    connection.execute("CREATE TABLE visits(src INTEGER, dst INTEGER, field_1 VARCHAR)")
    connection.execute("INSERT INTO visits VALUES (1, 2, 'park'), (2, 3, 'zoo')")
    # Bridge ends stored as "Concept:key" text.
    connection.execute("CREATE TABLE item(id INTEGER)")
    connection.execute("INSERT INTO item VALUES (1), (2), (3)")
    connection.execute("CREATE TABLE item_link(source_id VARCHAR, target_id VARCHAR)")
    connection.execute("INSERT INTO item_link VALUES ('Item:1', 'Item:2'), ('Item:2', 'Item:3')")
    register = [
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Person", "person", "id", "")),
        ("SELECT marlo_register_property(?, ?, ?)", ("Person", "name", "name")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Person", "knows", "Person", "JT:knows:src:dst")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Person", "follows", "Person", "JT:follows:src:dst")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Person", "manager", "Person", "FK:manager_id")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)", ("Person", "visits", "Person", "JT:visits:src:dst")),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("Item", "item", "id", "")),
        ("SELECT marlo_register_relationship(?, ?, ?, ?)",
         ("Item", "link", "Item", "JT:item_link:source_id:target_id@qq")),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("path_var_q0_tbl", "path_var_q0_tbl", "path_id", "")),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", ("rpq_var_q0_tbl", "rpq_var_q0_tbl", "path_id", "")),
    ]
    register += [("SELECT marlo_register_property(?, ?, ?)", ("path_var_q0_tbl", p, p)) for p in PATH_PROPS]
    register += [("SELECT marlo_register_property(?, ?, ?)", ("rpq_var_q0_tbl", p, c)) for p, c in RPQ_PROPS]
    for sql, args in register:
        connection.execute(sql, list(args)).fetchall()
    yield connection
    connection.close()


def query(projections: str, concepts: str, filters: str = "") -> str:
    return f"[9,,,[10,,,{projections}][11,,,{filters}][12,,,][13,,,{concepts}][15,,,]]"


def rows(con, ast: str) -> list[tuple]:
    return con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall()


def walks(edges, start, min_hops, max_hops):
    """Every walk from `start` of min..max hops (max None: node-simple walks of any length)."""
    out = []
    pending = [[start]]
    while pending:
        walk = pending.pop()
        hops = len(walk) - 1
        if hops >= min_hops:
            out.append(walk)
        if max_hops is not None and hops == max_hops:
            continue
        for a, b in edges:
            if a == walk[-1] and (max_hops is not None or b not in walk):
                pending.append(walk + [b])
    return out


PATH = "[0,path_var_q0_tbl,path_var_q0_tbl[16,{rel},{lo},[5,,{hi}][5,,Person][5,,Person][5,,u][5,,{end}]]{opt}]"
T = "path_var_q0_tbl"


def path_var(rel="knows", lo=1, hi=2, end="b", optional=False) -> str:
    return PATH.format(rel=rel, lo=lo, hi="" if hi is None else hi, end=end,
                       opt="[5,optional,true]" if optional else "")


@pytest.mark.parametrize(("rel", "edges", "lo", "hi"), [
    ("knows", KNOWS, 1, 2),
    ("knows", KNOWS, 2, 3),
    ("knows", KNOWS, 0, 1),
    ("knows", KNOWS, 1, None),
    ("manager", [(k, v) for k, v in MANAGER.items()], 1, None),
])
def test_path_walk_gives_one_row_per_node_of_each_walk_between_the_end_variables(con, rel, edges, lo, hi):
    ast = query(f"[1,id,u][1,id,b][1,length,{T}][1,step,{T}][1,node_id,{T}][1,path_id,{T}]",
                "[0,u,Person][0,b,Person]" + path_var(rel, lo, hi))
    got = sorted((u, b, length, step, node) for u, b, length, step, node, _ in rows(con, ast))
    expected = sorted((w[0], w[-1], len(w) - 1, i, n)
                      for s in NAMES for w in walks(edges, s, lo, hi) for i, n in enumerate(w))
    assert got == expected
    # One path_id per walk, the same on each of its rows.
    ids = {}
    for u, b, length, step, node, path_id in rows(con, ast):
        ids.setdefault(path_id, set()).add((u, b, length))
    assert len(ids) == sum(len(walks(edges, s, lo, hi)) for s in NAMES)
    assert all(len(v) == 1 for v in ids.values())


def test_path_walk_filters_node_casts_and_compile_road(con):
    # Walks of exactly two hops from Ann to Di, with each node's name through a cast of the walk's nodes.
    ast = query(f"[1,path_id,{T}][1,step,{T}][1,name,path_var_q0_node]",
                "[0,u,Person][0,b,Person][0,path_var_q0_node,Person]" + path_var(lo=2, hi=2),
                "[2,%3D,,[1,name,u][5,,%27Ann%27]][2,%3D,,[1,name,b][5,,%27Di%27]]")
    got = sorted((path_id, step, name) for path_id, step, name in rows(con, ast))
    expected_walks = [w for w in walks(KNOWS, 1, 2, 2) if w[-1] == 4]
    assert len({p for p, _, _ in got}) == len(expected_walks) == 2
    assert sorted(name for _, step, name in got if step == 1) == ["Bob", "Cy"]
    sql = con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert "WITH RECURSIVE" in sql
    assert sorted(con.execute(sql).fetchall()) == got


def test_optional_path_keeps_a_start_without_walks(con):
    ast = query(f"[1,name,u][1,path_id,{T}]", "[0,u,Person]" + path_var(lo=1, hi=1, end="person", optional=True))
    got = rows(con, ast)
    assert ("Ed", None) in got and ("Di", None) in got
    # Two one-hop walks from Ann, two node rows each.
    assert sorted(r[1] for r in got if r[0] == "Ann") == ["[1, 2]", "[1, 2]", "[1, 3]", "[1, 3]"]


def test_path_walk_inside_a_negation_and_an_escaped_endpoint_alias(con):
    # People with no one-hop walk to Di: the walk and its end are scoped to the NOT.
    negation = f"[6,NOT,,[3,%26,,[2,%3D,,[1,name,b][5,,%27Di%27]][8,IS NOT NULL,,[1,path_id,{T}]]]]"
    ast = query("[1,name,u]", "[0,u,Person][0,b,Person]" + path_var(lo=1, hi=1), negation)
    assert sorted(rows(con, ast)) == [("Ann",), ("Di",), ("Ed",)]
    # An alias holding a comma, a bracket and a double quote arrives percent-encoded and means itself.
    alias = quote('a,b]"x', safe="")
    var = path_var(lo=1, hi=1).replace("[5,,u]", f"[5,,{alias}]")
    got = rows(con, query(f"[1,name,{alias}][1,path_id,{T}]", f"[0,{alias},Person][0,b,Person]" + var))
    assert sorted({r for r in got if r[0] == "Ann"}) == [("Ann", "[1, 2]"), ("Ann", "[1, 3]")]


def test_bridge_field_and_qualified_ends(con):
    ast = query(f"[1,step,{T}][1,node_id,{T}][1,fidx,{T}][1,field_1,{T}]",
                "[0,u,Person][0,b,Person]" + path_var(rel="visits", lo=2, hi=2))
    assert sorted(rows(con, ast)) == [(0, 1, None, None), (1, 2, 1, "park"), (2, 3, 2, "zoo")]
    items = ("[0,path_var_q0_tbl,path_var_q0_tbl[16,link,1,[5,,][5,,Item][5,,Item][5,,u][5,,b]]]"
             "[0,u,Item][0,b,Item]")
    got = sorted(rows(con, query(f"[1,id,u][1,id,b][1,length,{T}][1,step,{T}]", items)))
    assert {(u, b, n) for u, b, n, _ in got} == {(1, 2, 1), (2, 3, 1), (1, 3, 2)}
    assert len(got) == 2 + 2 + 3


@pytest.mark.parametrize(("var", "fragment"), [
    (path_var(lo=3, hi=1), "lower bound exceeds the upper bound"),
    (path_var(rel="likes"), "no relationship 'likes'"),
    (path_var(lo="x"), "hop counts are whole numbers"),
])
def test_path_walk_refusals(con, var, fragment):
    with pytest.raises(duckdb.Error, match=fragment):
        rows(con, query(f"[1,path_id,{T}]", "[0,u,Person][0,b,Person]" + var))


R = "rpq_var_q0_tbl"
RPQ_COLUMNS = f"[1,src,{R}][1,dst,{R}][1,length,{R}][1,nodes,{R}][1,labels,{R}][1,group,{R}][1,rank,{R}]"
SPECS = "[16,knows,Person,[5,,knows]][16,follows,Person,[5,,follows]]"


def marker(pattern="(`knows`)+", selector="ANY_SHORTEST", k=0, restrictor="WALK", end="[16,,]",
           start="[16,,][5,,][5,,1]", specs=SPECS) -> str:
    return (f"[16,__marlo_rpq__,{quote(pattern, safe='')},[5,,{selector}][5,,{k}][5,,{restrictor}]{end}{start}"
            f"{specs}]")


def rpq(con, concepts_extra="", filters="", projections=RPQ_COLUMNS, **kw) -> list[tuple]:
    return rows(con, query(projections, f"[0,{R},{R}{marker(**kw)}]" + concepts_extra, filters))


def shortest(edges, start):
    """Shortest hop count (at least one hop) from `start` to every node it reaches."""
    dist = {}
    queue = deque((b, 1) for a, b in edges if a == start)
    while queue:
        node, d = queue.popleft()
        if node in dist:
            continue
        dist[node] = d
        queue.extend((b, d + 1) for a, b in edges if a == node)
    return dist


def reference_lengths(selector, k, restrictor, start=1, longest=8):
    """Hop counts of the walks each end keeps, from walks enumerated here (WALK: up to `longest` hops)."""
    found = []
    pending = [([start], [])]
    while pending:
        nodes, used = pending.pop()
        if used:
            found.append((nodes[-1], len(used)))
        if restrictor == "WALK" and len(used) == longest or restrictor == "SIMPLE" and used and nodes[-1] == start:
            continue
        for i, (a, b) in enumerate(KNOWS):
            if a != nodes[-1]:
                continue
            if restrictor == "TRAIL" and i in used:
                continue
            if restrictor in ("ACYCLIC", "SIMPLE") and b in nodes and not (restrictor == "SIMPLE" and b == start):
                continue
            pending.append((nodes + [b], used + [i]))
    per_end = {}
    for end, length in found:
        per_end.setdefault(str(end), []).append(length)
    kept = {}
    for end, lengths in per_end.items():
        lengths.sort()
        if selector in ("ALL_SHORTEST", "SHORTEST_K_GROUPS"):
            distinct = sorted(set(lengths))[:k if selector == "SHORTEST_K_GROUPS" else 1]
            kept[end] = [n for n in lengths if n in distinct]
        else:
            kept[end] = lengths[:k if selector in ("ANY_K", "SHORTEST_K") else 1]
    return kept


@pytest.mark.parametrize(("selector", "k", "restrictor"), [
    ("ANY_SHORTEST", 0, "WALK"),
    ("ANY", 0, "WALK"),
    ("REACHABLE", 0, "WALK"),
    ("ALL_SHORTEST", 0, "WALK"),
    ("SHORTEST_K", 2, "WALK"),
    ("ANY_K", 3, "WALK"),
    ("SHORTEST_K_GROUPS", 3, "WALK"),
    ("SHORTEST_K", 9, "ACYCLIC"),
    ("ANY_SHORTEST", 0, "SIMPLE"),
    ("SHORTEST_K", 20, "SIMPLE"),
    ("SHORTEST_K", 20, "TRAIL"),
    ("ALL_SHORTEST", 0, "TRAIL"),
])
def test_selectors_and_restrictors_on_a_graph_with_a_cycle(con, selector, k, restrictor):
    got = {}
    for src, dst, length, nodes, labels, group, rank in rpq(con, selector=selector, k=k, restrictor=restrictor):
        assert src == "1" and nodes[0] == "1" and nodes[-1] == dst
        assert len(nodes) == length + 1 and labels == ["knows"] * length
        assert (group is None) == (selector != "SHORTEST_K_GROUPS")
        got.setdefault(dst, []).append(length)
    assert {d: sorted(v) for d, v in got.items()} == reference_lengths(selector, k, restrictor)
    if restrictor == "ACYCLIC":
        assert "1" not in got


def test_reachable_from_every_row_of_a_concept_matches_a_breadth_first_search(con):
    got = {(src, dst): length for src, dst, length, *_ in
           rpq(con, selector="REACHABLE", start="[16,,Person][5,,]")}
    expected = {(str(s), str(d)): n for s in NAMES for d, n in shortest(KNOWS, s).items()}
    assert got == expected


def test_shortest_groups_number_lengths_and_ranks(con):
    got = [(dst, length, group, rank) for _, dst, length, _, _, group, rank in
           rpq(con, selector="SHORTEST_K_GROUPS", k=2)]
    to_four = [row for row in got if row[0] == "4"]
    assert to_four == [("4", 2, 1, 1), ("4", 2, 1, 2), ("4", 3, 2, 1)]
    assert all(group in (1, 2) for _, _, group, _ in got)


def test_label_sequence_end_variable_start_filter_and_compile_road(con):
    # follows after one or more knows, from the people the filter selects, ending on Ann.
    filter_sql = "SELECT id FROM person WHERE name IN ('Ann', 'Bob')"
    kw = dict(pattern="((`knows`)+) . (`follows`)", end="[16,p_1,Person]",
              start=f"[16,,Person][5,,{quote(filter_sql, safe='')}]")
    ast = query(f"[1,src,{R}][1,labels,{R}][1,name,p_1]", f"[0,{R},{R}{marker(**kw)}][0,p_1,Person]")
    got = sorted(rows(con, ast))
    assert got == [("1", ["knows", "knows", "follows"], "Ann"), ("2", ["knows", "follows"], "Ann")]
    sql = con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert "marlo_rpq_walk(" in sql
    assert sorted(con.execute(sql).fetchall()) == got
    # The end restricts through the join only: an end filter leaves the other walks out.
    only_di = rpq(con, concepts_extra="[0,p_1,Person]", end="[16,p_1,Person]",
                  filters="[2,%3D,,[1,name,p_1][5,,%27Di%27]]")
    assert [row[1] for row in only_di] == ["4"]
    # An end named by a concept's table name that is no variable of the query still restricts the end.
    assert len(rpq(con, end="[16,person,Person]")) == 4
    # A walk over people never ends on an item, though the items' keys 1 to 3 are people's keys too.
    assert rpq(con, end="[16,item,Item]") == []


def test_literal_starts_and_a_star_pattern_include_the_empty_walk(con):
    got = sorted((src, dst, length) for src, dst, length, *_ in
                 rpq(con, pattern="(`knows`)*", start="[16,,][5,,][5,,5][5,,4][5,,4]"))
    assert got == [("4", "4", 0), ("5", "5", 0)]
    assert rpq(con, start="[16,,][5,,]") == []


@pytest.mark.parametrize(("kw", "fragment"), [
    (dict(selector="SHORTEST_K", k=0), "SHORTEST_K needs a count of at least 1, got 0"),
    (dict(selector="SHORTEST_K_GROUPS", k=-1), "needs a count of at least 1, got -1"),
    (dict(selector="SHORTEST"), "unknown path selector 'SHORTEST'"),
    (dict(restrictor="walk"), "unknown path restrictor 'walk'"),
    (dict(pattern="(`knows`){3,1}"), "lower bound 3 exceeds its upper bound 1"),
    (dict(pattern=""), "path pattern is empty"),
    (dict(pattern="(`likes`)"), "label 'likes'"),
    (dict(specs="[16,likes,Person,[5,,likes]]", pattern="(`likes`)"), "no relationship 'likes'"),
    (dict(start="[16,,Person][5,," + quote("SELECT 1; SELECT 2", safe="") + "]"), "exactly one SELECT statement"),
])
def test_regular_path_query_refusals(con, kw, fragment):
    with pytest.raises(duckdb.Error, match=fragment):
        rpq(con, **kw)


def test_a_destructive_start_filter_is_refused_and_runs_nothing(con):
    bad = "DELETE FROM person"
    with pytest.raises(duckdb.Error, match="exactly one SELECT"):
        rpq(con, start=f"[16,,Person][5,,{quote(bad, safe='')}]")
    assert con.execute("SELECT count(*) FROM person").fetchone()[0] == len(NAMES)


def test_result_cap_raises_instead_of_growing(con):
    con.execute("SET marlo_rpq_max_rows = 3")
    try:
        with pytest.raises(duckdb.Error, match="more than 3 walks"):
            rpq(con, selector="SHORTEST_K", k=5)
        assert len(rpq(con, pattern="(`follows`)", start="[16,,][5,,][5,,4]")) == 1
    finally:
        con.execute("RESET marlo_rpq_max_rows")
