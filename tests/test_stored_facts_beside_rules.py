"""Values the user stores in a member that rules also write stay stored; a value a rule contradicts fails.

Nodes 1..4 with edges 1->2, 2->3; `w` is loaded from a frame for nodes 1..3 and a rule gives node 4 its value.
Each case is checked with the rules evaluated in memory and in SQL rounds, and again after the file is closed and
opened with the same declarations.
"""
from __future__ import annotations

import gc

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer

ROADS = pytest.mark.parametrize("in_memory", [True, False], ids=["in memory", "sql rounds"])


def _declare(path: str, in_memory: bool):
    m = td.Model(db_path=path)
    if not in_memory:
        m.con.execute("SET marlo_datalog_in_memory = false")
    N = m.Concept("N", identify_by={"id": Integer})
    N.w = m.Property(f"{N} has {Float:w}")
    N.dist = m.Property(f"{N} has {Float:dist}")
    N.fan = m.Property(f"{N} has {Integer:fan}")
    N.edge = m.Relationship(f"{N} has an edge to {N}")
    return m, N


def _values(m, N, member: str) -> dict:
    x = N.ref()
    got = m.where(getattr(x, member) >= 0).select(x.id, getattr(x, member).alias("v")).to_df()
    return {int(i): float(v) for i, v in zip(got["id"], got["v"])}


def _close(m) -> None:
    m.con.close()
    gc.collect()


def _load(m, N) -> None:
    m.define(*[N.new(id=i) for i in range(1, 5)])
    m.define(N.edge(N.lookup(id=1), N.lookup(id=2)), N.edge(N.lookup(id=2), N.lookup(id=3)))
    frame = m.data(pd.DataFrame({"id": [1, 2, 3], "w": [1.0, 2.0, 3.0]}))
    m.define(N.lookup(id=frame.id).w(frame.w))


def _w_rule(m, N, node: int, value: float) -> None:
    x = N.ref()
    m.where(x.id == node).define(x.w(value))


@ROADS
def test_loaded_values_stay_beside_a_rule_and_through_reopening(in_memory, tmp_path):
    path = str(tmp_path / "w.db")
    m, N = _declare(path, in_memory)
    _load(m, N)
    _w_rule(m, N, 4, 40.0)
    want = {1: 1.0, 2: 2.0, 3: 3.0, 4: 40.0}
    assert _values(m, N, "w") == want
    # A value the user changes or deletes through SQL stays changed or deleted; the rule's value comes back.
    m.con.execute("UPDATE n SET w = 5.0 WHERE id = 1")
    m.con.execute("UPDATE n SET w = NULL WHERE id IN (2, 4)")
    want = {1: 5.0, 3: 3.0, 4: 40.0}
    assert _values(m, N, "w") == want
    _close(m)
    m, N = _declare(path, in_memory)
    _w_rule(m, N, 4, 40.0)
    assert _values(m, N, "w") == want
    # Opened with another rule instead: the value only the old rule derived goes, the stored ones stay.
    _close(m)
    m, N = _declare(path, in_memory)
    _w_rule(m, N, 3, 3.0)
    assert _values(m, N, "w") == {1: 5.0, 3: 3.0}
    _close(m)


@ROADS
def test_a_rule_contradicting_a_stored_value_fails_naming_both(in_memory, tmp_path):
    m, N = _declare(str(tmp_path / "w.db"), in_memory)
    _load(m, N)
    _w_rule(m, N, 2, 20.0)
    with pytest.raises(Exception, match=r"N\.w give the entity with key 2 two values, 2\.0 and 20\.0"):
        _values(m, N, "w")
    # The same value from both is one value.
    m, N = _declare(str(tmp_path / "w2.db"), in_memory)
    _load(m, N)
    _w_rule(m, N, 2, 2.0)
    assert _values(m, N, "w") == {1: 1.0, 2: 2.0, 3: 3.0}


@ROADS
def test_a_stored_distance_seeds_the_shortest_paths(in_memory, tmp_path):
    # dist(1) is stored; the rules give every node the least dist over its in-edges plus one.
    m, N = _declare(str(tmp_path / "d.db"), in_memory)
    _load(m, N)
    m.define(N.lookup(id=1).dist(0.0))
    a, b = N.ref(), N.ref()
    m.where(a.edge(b)).define(b.dist(agg.min(a.dist + 1.0)))
    assert _values(m, N, "dist") == {1: 0.0, 2: 1.0, 3: 2.0}
    m.con.execute("UPDATE n SET dist = 10.0 WHERE id = 1")
    assert _values(m, N, "dist") == {1: 10.0, 2: 11.0, 3: 12.0}


@ROADS
def test_a_stored_count_stays_where_no_rule_counts_and_must_agree_where_one_does(in_memory, tmp_path):
    m, N = _declare(str(tmp_path / "c.db"), in_memory)
    _load(m, N)
    m.define(N.lookup(id=1).fan(7), N.lookup(id=2).fan(1))
    a, b = N.ref(), N.ref()
    m.where(a.edge(b)).define(b.fan(agg.count(a)))
    # fan counts in-edges: 2 and 3 have one each; 1 has none, so its stored 7 stays.
    assert _values(m, N, "fan") == {1: 7.0, 2: 1.0, 3: 1.0}
    m.con.execute("UPDATE n SET fan = 5 WHERE id = 3")
    with pytest.raises(Exception, match=r"N\.fan give the entity with key 3 two values, 1 and 5"):
        _values(m, N, "fan")


@ROADS
def test_recorded_facts_join_what_frames_and_sql_stored(in_memory, tmp_path):
    m, N = _declare(str(tmp_path / "f.db"), in_memory)
    _load(m, N)
    m.define_facts(N.lookup(id=4).w(4.0), N.edge(N.lookup(id=3), N.lookup(id=4)))
    assert _values(m, N, "w") == {1: 1.0, 2: 2.0, 3: 3.0, 4: 4.0}
    m.con.execute("INSERT INTO rel_n_edge_n (source_id, target_id) VALUES (4, 1)")
    a, b = N.ref(), N.ref()
    got = m.where(a.edge(b)).select(a.id, b.id.alias("t")).to_df()
    assert sorted(map(tuple, got.values.tolist())) == [(1, 2), (2, 3), (3, 4), (4, 1)]


def _least_distances(stored: dict, edges: set) -> dict:
    """The least fixpoint of dist(b) = min(stored dist(b), dist(a) + 1 over edges a->b), in plain Python."""
    dist = dict(stored)
    changed = True
    while changed:
        changed = False
        for a, b in edges:
            if a in dist and dist[a] + 1.0 < dist.get(b, float("inf")):
                dist[b] = dist[a] + 1.0
                changed = True
    return dist


@ROADS
def test_a_stored_distance_a_shorter_walk_beats_comes_back_when_the_walk_goes(in_memory, tmp_path):
    # dist(3) = 5 is stored; the walk 1->2->3 beats it. Writing other keys of the column must not lose it.
    path = str(tmp_path / "d.db")
    m, N = _declare(path, in_memory)
    _load(m, N)
    m.define(N.edge(N.lookup(id=3), N.lookup(id=4)))
    m.define(N.lookup(id=1).dist(0.0), N.lookup(id=3).dist(5.0))
    a, b = N.ref(), N.ref()
    m.where(a.edge(b)).define(b.dist(agg.min(a.dist + 1.0)))
    stored, edges = {1: 0.0, 3: 5.0}, {(1, 2), (2, 3), (3, 4)}
    steps = [
        ("first", None),
        ("store dist(4) through define", lambda: m.define(N.lookup(id=4).dist(9.0))),
        ("store dist(2) through SQL", lambda: m.con.execute("UPDATE n SET dist = 7.0 WHERE id = 2")),
        ("drop the walk", lambda: m.con.execute("DELETE FROM rel_n_edge_n WHERE source_id = 2 AND target_id = 3")),
        ("walk back", lambda: m.con.execute("INSERT INTO rel_n_edge_n (source_id, target_id) VALUES (2, 3)")),
        ("reopen", None),
        ("store dist(1) through SQL", lambda: m.con.execute("UPDATE n SET dist = 1.0 WHERE id = 1")),
        ("drop the walk", lambda: m.con.execute("DELETE FROM rel_n_edge_n WHERE source_id = 2 AND target_id = 3")),
        # The user deletes the stored value: it is gone for good.
        ("delete dist(3)", lambda: m.con.execute("UPDATE n SET dist = NULL WHERE id = 3")),
        ("walk back", lambda: m.con.execute("INSERT INTO rel_n_edge_n (source_id, target_id) VALUES (2, 3)")),
        ("drop the walk", lambda: m.con.execute("DELETE FROM rel_n_edge_n WHERE source_id = 2 AND target_id = 3")),
    ]
    changes = {
        "store dist(4) through define": lambda: stored.update({4: 9.0}),
        "store dist(2) through SQL": lambda: stored.update({2: 7.0}),
        "drop the walk": lambda: edges.discard((2, 3)),
        "walk back": lambda: edges.add((2, 3)),
        "store dist(1) through SQL": lambda: stored.update({1: 1.0}),
        "delete dist(3)": lambda: stored.pop(3),
    }
    for step, act in steps:
        if step == "reopen":
            _close(m)
            m, N = _declare(path, in_memory)
            a, b = N.ref(), N.ref()
            m.where(a.edge(b)).define(b.dist(agg.min(a.dist + 1.0)))
        elif act is not None:
            act()
            changes[step]()
        assert _values(m, N, "dist") == _least_distances(stored, edges), step
    _close(m)


def _least_walks(stored: dict, edges: set) -> dict:
    """best(x, y) = min(stored best(x, y), 1 over an edge x->y, best(x, z) + 1 over an edge z->y), in plain
    Python."""
    best = dict(stored)
    for pair in edges:
        best[pair] = min(best.get(pair, float("inf")), 1.0)
    changed = True
    while changed:
        changed = False
        for (x, z), d in list(best.items()):
            for a, y in edges:
                if a == z and d + 1.0 < best.get((x, y), float("inf")):
                    best[(x, y)] = d + 1.0
                    changed = True
    return best


@ROADS
def test_a_stored_walk_length_in_a_valued_relationship_comes_back_when_a_shorter_walk_goes(in_memory, tmp_path):
    m, N = _declare(str(tmp_path / "b.db"), in_memory)
    N.best = m.Relationship(f"{N} reaches {N} within {Float:d}")
    _load(m, N)
    m.define(N.edge(N.lookup(id=3), N.lookup(id=4)))
    bridge = N.properties["best"].mapped_to.table_name
    m.con.execute(f"INSERT INTO {bridge} (source_id, target_id, d) VALUES (1, 3, 5.0)")
    x, y, z, d = N.ref(), N.ref(), N.ref(), Float.ref()
    m.where(x.edge(y)).define(x.best(y, agg.min(1.0)))
    m.where(x.best(y, d), y.edge(z)).define(x.best(z, agg.min(d + 1.0)))
    edge = "DELETE FROM rel_n_edge_n WHERE source_id = 2 AND target_id = 3"
    stored, edges = {(1, 3): 5.0}, {(1, 2), (2, 3), (3, 4)}
    steps = [
        ("first", None, None),
        ("store best(4, 1)", lambda: m.define_facts(N.best(N.lookup(id=4), N.lookup(id=1), 9.0)),
         lambda: stored.update({(4, 1): 9.0})),
        ("drop the walk", lambda: m.con.execute(edge), lambda: edges.discard((2, 3))),
        ("walk back", lambda: m.con.execute("INSERT INTO rel_n_edge_n (source_id, target_id) VALUES (2, 3)"),
         lambda: edges.add((2, 3))),
        # Derived rows the user overwrites: their values are stored, one below the derived value, one above.
        ("store best(2, 4) through SQL",
         lambda: m.con.execute(f"UPDATE {bridge} SET d = 0.5 WHERE source_id = 2 AND target_id = 4"),
         lambda: stored.update({(2, 4): 0.5})),
        ("store best(1, 4) through SQL",
         lambda: m.con.execute(f"UPDATE {bridge} SET d = 8.0 WHERE source_id = 1 AND target_id = 4"),
         lambda: stored.update({(1, 4): 8.0})),
        ("drop the walk", lambda: m.con.execute(edge), lambda: edges.discard((2, 3))),
    ]
    for step, act, change in steps:
        if act is not None:
            act()
            change()
        got = m.where(x.best(y, d)).select(x.id, y.id.alias("t"), d.alias("d")).to_df()
        got = {(int(a), int(b)): float(v) for a, b, v in zip(got["id"], got["t"], got["d"])}
        assert got == _least_walks(stored, edges), step


@ROADS
def test_a_pair_stored_after_the_first_evaluation_stays_and_derived_pairs_follow_their_edges(in_memory, tmp_path):
    m, N = _declare(str(tmp_path / "r.db"), in_memory)
    N.reach = m.Relationship(f"{N} reaches {N}")
    m.define(*[N.new(id=i) for i in range(1, 5)])
    m.define(N.edge(N.lookup(id=1), N.lookup(id=2)), N.edge(N.lookup(id=2), N.lookup(id=3)))
    x, y, z = N.ref(), N.ref(), N.ref()
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.reach(y), y.edge(z)).define(x.reach(z))
    reach = N.properties["reach"].mapped_to.table_name
    edge = N.properties["edge"].mapped_to.table_name

    def pairs() -> set:
        a, b = N.ref(), N.ref()
        got = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("d")).to_df()
        return {(int(s), int(d)) for s, d in zip(got["s"], got["d"])}

    # The first evaluation finds nothing stored.
    assert pairs() == {(1, 2), (2, 3), (1, 3)}
    # A pair stored through SQL afterwards is a fact: the rules extend it, and it outlives the edge that
    # derived pairs lose.
    m.con.execute(f"INSERT INTO {reach} SELECT 4, 1")
    assert pairs() == {(1, 2), (2, 3), (1, 3), (4, 1), (4, 2), (4, 3)}
    m.con.execute(f"DELETE FROM {edge} WHERE source_id = 2 AND target_id = 3")
    assert pairs() == {(1, 2), (4, 1), (4, 2)}
    # Every pair deleted, the stored one with them: the evaluation finds the table empty, and only what the
    # edges give comes back.
    m.con.execute(f"DELETE FROM {reach}")
    assert pairs() == {(1, 2)}
    # The next evaluation, on the pairs as that one left them, still finds nothing stored.
    m.con.execute(f"INSERT INTO {edge} SELECT 2, 3")
    assert pairs() == {(1, 2), (2, 3), (1, 3)}
    m.con.execute(f"INSERT INTO {reach} SELECT 3, 4")
    assert pairs() == {(1, 2), (2, 3), (1, 3), (3, 4)}
    _close(m)
