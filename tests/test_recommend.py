"""The join graph of a query and the advice report on it."""
from __future__ import annotations

import itertools
import random
import re

import networkx as nx
import pytest

import tolvin_duckdb
from tolvin_duckdb.property import ForeignKey
from tolvin_duckdb.recommendation_engine import (
    _incremental_view_option,
    collect_concept_refs,
    default_rel_join_table_name,
    find_cycles,
    get_join_step_info,
    get_pk,
    recommend,
)
from tolvin_duckdb.relationship_bridges import JoinTable
from tolvin_duckdb.types import Integer, String

RULE = "=" * 42


def _social():
    model = tolvin_duckdb.Model()
    P = model.Concept("Person", identify_by={"id": Integer})
    City = model.Concept("City", identify_by={"code": String})
    P.knows = model.Relationship(f"{P} knows {P}")
    P.lives = model.Relationship(f"{P} lives in {City}")
    return model, P, City


def _graph(edges):
    adj: dict = {}
    for a, b in edges:
        adj.setdefault(a, set()).add(b)
        adj.setdefault(b, set()).add(a)
    return adj


@pytest.mark.parametrize(
    "edges, count",
    [
        ([("a", "b"), ("b", "c"), ("c", "a")], 1),
        ([("a", "b"), ("b", "c"), ("c", "d"), ("d", "a"), ("a", "c")], 3),
        ([(x, y) for x in "abcd" for y in "abcd" if x < y], 5),
        ([("a", "b")], 0),
    ],
    ids=["triangle", "square-with-diagonal", "k4", "back-and-forth"],
)
def test_find_cycles(edges, count):
    cycles = find_cycles(_graph(edges))
    assert len(cycles) == count
    assert len({tuple(sorted(c)) for c in cycles}) == count and all(len(c) >= 3 for c in cycles)


@pytest.mark.parametrize("seed", range(6))
def test_find_cycles_meets_every_node_set_that_networkx_finds(seed):
    rng = random.Random(seed)
    nodes = [f"v{i}" for i in range(rng.randint(4, 7))]
    edges = [(a, b) for i, a in enumerate(nodes) for b in nodes[i + 1:] if rng.random() < 0.45]
    graph = nx.Graph(edges)
    graph.add_nodes_from(nodes)
    expected = {frozenset(cycle) for cycle in nx.simple_cycles(graph) if len(cycle) >= 3}
    cycles = find_cycles(_graph(edges) | {n: set() for n in nodes if n not in _graph(edges)})
    assert {frozenset(c) for c in cycles} == expected and len(cycles) == len(expected)
    for cycle in cycles:  # each a closed walk along edges of the graph
        assert all(graph.has_edge(cycle[i], cycle[(i + 1) % len(cycle)]) for i in range(len(cycle)))


def test_empty_query_report_is_ten_lines():
    model, P, _City = _social()
    text = recommend(model.select())
    assert text.split("\n") == [
        RULE, " Marlo Query Recommendation Engine", RULE, "", "Analyzed query variables:", "  (None found)", "",
        "  No heavy optimization recommendations found. The query join pattern is optimized.", "", RULE,
    ]
    assert collect_concept_refs(None) == {}


def test_triangle_of_knows_is_one_cycle_recommendation():
    model, P, City = _social()
    a, b, c, d = P.ref("a"), P.ref("b"), P.ref("c"), City.ref("d")
    query = model.where(P.knows(a, b), P.knows(b, c), P.knows(c, a), a.id != 3).select(a.id, d.code)
    text = recommend(query)
    lines = text.split("\n")
    assert "  - Var 'd' of concept 'City'" in lines  # projection-only variable listed
    assert text.count("Join Graph Cycles Detected!") == 1 and "[Recommendation 1]" in text
    assert "  PersonPersonPersonCycle = Relationship(" in lines
    assert sum(line.startswith("  FROM rel_person_knows_person t1") for line in lines) == 2
    joins = [line for line in lines if line.startswith("  JOIN ")]
    assert len(joins) == 4 and "AND t3." in joins[1] and "AND" not in joins[0]
    # Three steps over one bridge table: no incremental view, the note instead.
    assert "it joins rel_person_knows_person more than once," in text
    assert "Option B: Create" not in text and "No heavy optimization" not in text


def test_inequality_pattern_report():
    model = tolvin_duckdb.Model()
    Tag = model.Concept("Tag", identify_by={"id": Integer})
    Msg = model.Concept("Message", identify_by={"id": Integer})
    Msg.reply_to = model.Property(f"{Msg} replies to {Msg}")
    Msg.tags = model.Relationship(f"{Msg} has tag {Tag}")
    Msg.topics = model.Relationship(f"{Msg} has topic {Tag}")
    c, m, t1, t2 = Msg.ref("c"), Msg.ref("m"), Tag.ref("t1"), Tag.ref("t2")
    query = model.where(Msg.tags(c, t1), Msg.topics(m, t2), c.reply_to == m, t1 != t2).select(c.id)
    lines = recommend(query).split("\n")
    assert "[Recommendation 1] Heavy Filter Inequality Pattern Detected!" in lines
    assert "  MessageSharesTagWithMessage = Relationship(" in lines
    assert "  JOIN message p2 ON p1.reply_to_id = p2.id" in lines or any(
        line.startswith("  JOIN message p2 ON p1.") for line in lines
    )
    # Both parents live in one table, so the incremental-view option gives way to the note.
    assert any(line.endswith("it joins message more than once,") for line in "\n".join(lines).split("\n"))
    # Different concepts, or a literal side, give nothing.
    for other in (model.where(Msg.tags(c, t1), c != t1), model.where(Msg.tags(c, t1), t1.id != 3)):
        assert "No heavy optimization" in recommend(other)


def test_join_steps_keys_and_bridge_names():
    model, P, City = _social()
    a, b = P.ref("a"), City.ref("b")
    refs = {"a": a, "b": b}
    rels = [("a", "b", P.lives.prop_obj)]
    table, u_col, v_col = get_join_step_info("a", "b", refs, rels, [])
    assert get_join_step_info("b", "a", refs, rels, []) == (table, v_col, u_col)
    assert get_join_step_info("a", "x", refs, rels, []) == ("unknown_join", "src_col", "tgt_col")
    assert get_pk(City) == "code" and get_pk(P) == "id"
    rel = P.lives.prop_obj
    rel.mapped_to = None
    assert default_rel_join_table_name(rel) == "rel_person_lives_city"


@pytest.mark.parametrize(
    "tables, repeated",
    [(["Person", "rel_x", "person"], "person"), (["b", "a", "b", "a", "a"], "a, b"), (["a", "b"], None)],
)
def test_incremental_view_option(tables, repeated):
    out = _incremental_view_option("v", "SELECT 1", tables)
    if repeated is None:
        assert out[1] == "  SELECT marlo_create_incremental_view('v', 'SELECT 1', 'natural');"
    else:
        assert len(out) == 1 and ("joins " + repeated + " more than once,\n") in out[0]


# --- the suggested materialisation computes the pattern it replaces ----------------------------------------


def _pattern_model(seed):
    """Two concepts joined by every storage kind a join step reads, with seeded rows kept in Python too."""
    rng = random.Random(seed)
    model = tolvin_duckdb.Model()
    P = model.Concept("Person", identify_by={"id": Integer})
    City = model.Concept("City", identify_by={"code": String})
    P.knows = model.Relationship(f"{P} knows {P:other}")
    P.boss = model.Property(f"{P} has boss {P:boss}")
    P.home = model.Property(f"{P} has home {City:home}")
    P.mayor = model.Relationship(f"{P} is mayor of {City}", mapped_to=ForeignKey("mayor_id"))
    P.mentor = model.Relationship(f"{P} is mentored by {P:mentor}", mapped_to=ForeignKey("mentor_id"))
    P.likes = model.Relationship(f"{P} likes {City}", mapped_to=JoinTable("likes_tbl", "who", "what"))
    # Keyed by two columns: rows are joined on the generated text id, "zone_slot".
    Bin = model.Concept("Bin", identify_by={"zone": String, "slot": Integer})
    Bin.keeper = model.Property(f"{Bin} is kept by {P:keeper}")
    P.spot = model.Property(f"{P} has spot {Bin:spot}")
    people, cities, bins = list(range(1, 7)), ["n", "s'", "e"], ["n_1", "n_2", "s_1"]
    facts = {
        "knows": {(a, b) for a in people for b in people if rng.random() < 0.35},
        "boss": {(a, rng.choice(people)) for a in people if rng.random() < 0.7},
        "home": {(a, rng.choice(cities)) for a in people if rng.random() < 0.7},
        "mayor": {(rng.choice(people), c) for c in cities if rng.random() < 0.8},
        "likes": {(a, c) for a in people for c in cities if rng.random() < 0.4},
        "keeper": {(z, rng.choice(people)) for z in bins if rng.random() < 0.8},
        "spot": {(a, rng.choice(bins)) for a in people if rng.random() < 0.7},
        "mentor": {(a, rng.choice(people)) for a in people if rng.random() < 0.7},
    }
    boss, home, spot, keeper, mentor = (dict(facts[n]) for n in ("boss", "home", "spot", "keeper", "mentor"))
    for a in people:
        model.con.execute(
            "INSERT INTO person (id, boss_id, home_id, spot_id, mentor_id) VALUES (?, ?, ?, ?, ?)",
            [a, boss.get(a), home.get(a), spot.get(a), mentor.get(a)],
        )
    for z in bins:
        zone, slot = z.split("_")
        model.con.execute("INSERT INTO bin (zone, slot, keeper_id) VALUES (?, ?, ?)", [zone, int(slot), keeper.get(z)])
    mayor = {c: a for a, c in facts["mayor"]}
    for c in cities:
        model.con.execute("INSERT INTO city (code, mayor_id) VALUES (?, ?)", [c, mayor.get(c)])
    model.con.executemany("INSERT INTO rel_person_knows_person VALUES (?, ?)", sorted(facts["knows"]))
    model.con.executemany("INSERT INTO likes_tbl VALUES (?, ?)", sorted(facts["likes"]))
    domains = {"P": people, "City": cities, "Bin": bins}
    return model, {"P": P, "City": City, "Bin": Bin}, facts, domains


# Each pattern: its variables with their concepts, and its links as (relation, source, target).
_PATTERNS = {
    "bridge, property, bridge": ({"a": "P", "b": "P", "c": "P"}, [("knows", "a", "b"), ("boss", "b", "c"), ("knows", "c", "a")]),
    "property loop": ({"a": "P", "b": "P", "c": "P"}, [("boss", "a", "b"), ("boss", "b", "c"), ("boss", "c", "a")]),
    "key on the target, custom bridge": ({"a": "P", "x": "City", "b": "P"}, [("mayor", "a", "x"), ("likes", "b", "x"), ("knows", "a", "b")]),
    "property to another concept, both ways": (
        {"a": "P", "b": "P", "x": "City"}, [("home", "a", "x"), ("knows", "b", "a"), ("home", "b", "x")],
    ),
    "four steps": (
        {"a": "P", "b": "P", "x": "City", "c": "P"},
        [("knows", "a", "b"), ("likes", "b", "x"), ("mayor", "c", "x"), ("boss", "c", "a")],
    ),
    "key column from a concept to itself": (
        {"a": "P", "b": "P", "c": "P"}, [("mentor", "a", "b"), ("knows", "b", "c"), ("mentor", "c", "a")],
    ),
    "properties of a two-column key": (
        {"a": "P", "b": "P", "z": "Bin"}, [("keeper", "z", "a"), ("knows", "a", "b"), ("spot", "b", "z")],
    ),
}


def _filters(concepts, variables, links):
    refs = {name: concepts[kind].ref(name) for name, kind in variables.items()}
    filters = []
    for relation, src, dst in links:
        if relation in ("boss", "home", "spot", "keeper"):
            filters.append(getattr(refs[src], relation) == refs[dst])
        else:
            filters.append(getattr(concepts["P"], relation)(refs[src], refs[dst]))
    return refs, filters


def _option_a_select(report):
    lines = report.split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("  CREATE TABLE "))
    end = lines.index("  ;", start)
    return " ".join(line.strip() for line in lines[start + 1:end])


@pytest.mark.parametrize("pattern", sorted(_PATTERNS))
@pytest.mark.parametrize("seed", [0, 1])
def test_suggested_materialisation_holds_the_pairs_of_the_cycle(pattern, seed):
    model, concepts, facts, domains = _pattern_model(seed)
    variables, links = _PATTERNS[pattern]
    refs, filters = _filters(concepts, variables, links)
    report = recommend(model.where(*filters).select(refs["a"].id))
    cycle_line = next(line for line in report.split("\n") if "Found a join cycle:" in line)
    order = re.findall(r"(\w+) \(\w+\) ->", cycle_line)
    assert sorted(order) == sorted(variables)
    got = set(model.con.execute(_option_a_select(report)).fetchall())
    # Plain Python: every assignment of the variables that satisfies every link, projected on the
    # cycle's first and last variable as the report lists them.
    names = list(variables)
    spaces = [domains[variables[n]] for n in names]
    expected = set()
    for values in itertools.product(*spaces):
        env = dict(zip(names, values))
        if all((env[src], env[dst]) in facts[relation] for relation, src, dst in links):
            expected.add((env[order[0]], env[order[-1]]))
    assert got == expected, report


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("reply_of", ["c", "m"])
def test_suggested_tag_intersection_holds_the_replies_that_share_a_tag(seed, reply_of):
    # Tags and topics live in bridges whose tag columns differ; the suggestion joins each on its own.
    # The reply link is read on the variable whose property the query reads, whichever side that is.
    rng = random.Random(seed)
    model = tolvin_duckdb.Model()
    Tag, Msg = (model.Concept(name, identify_by={"id": Integer}) for name in ("Tag", "Message"))
    Msg.reply_to = model.Property(f"{Msg} replies to {Msg}")
    Msg.tags = model.Relationship(f"{Msg} has tag {Tag}")
    Msg.topics = model.Relationship(f"{Msg} has topic {Tag}", mapped_to=JoinTable("topics_tbl", "msg", "topic"))
    msgs, tags = range(1, 8), range(1, 4)
    reply = {m: rng.choice(msgs) for m in msgs if rng.random() < 0.8}
    tagged = {(m, t) for m in msgs for t in tags if rng.random() < 0.4}
    topics = {(m, t) for m in msgs for t in tags if rng.random() < 0.4}
    model.con.executemany("INSERT INTO tag (id) VALUES (?)", [[t] for t in tags])
    model.con.executemany("INSERT INTO message (id, reply_to_id) VALUES (?, ?)", [[m, reply.get(m)] for m in msgs])
    model.con.executemany("INSERT INTO rel_message_tags_tag VALUES (?, ?)", sorted(tagged))
    model.con.executemany("INSERT INTO topics_tbl VALUES (?, ?)", sorted(topics))
    c, m, t1, t2 = Msg.ref("c"), Msg.ref("m"), Tag.ref("t1"), Tag.ref("t2")
    link = c.reply_to == m if reply_of == "c" else m.reply_to == c
    report = recommend(model.where(Msg.tags(c, t1), Msg.topics(m, t2), link, t1 != t2).select(c.id))
    got = set(model.con.execute(_option_a_select(report)).fetchall())
    # Pairs (c, m) linked by the reply and sharing a tag of c with a topic of m.
    linked = set(reply.items()) if reply_of == "c" else {(b, a) for a, b in reply.items()}
    expected = {(a, b) for a, b in linked if {t for x, t in tagged if x == a} & {t for y, t in topics if y == b}}
    assert got == expected, report
