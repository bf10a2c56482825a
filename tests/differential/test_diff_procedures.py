"""Procedures over random worlds: statements and loops whose effect plain Python computes.

Per seed, a procedure runs on a fresh world and the relations it wrote are read back raw. The expected
contents come from plain Python over the world's rows: an assign replaces the relation with the source
rows (rows the source does not give lose their value), an upsert overwrites only the rows it gives, a
loop runs its body at least once and then until its break condition holds, and breadth-first distances
and reachability are computed by ordinary graph search.
"""
from __future__ import annotations

import random
from collections import deque

import pytest

from tolvin_duckdb.types import Integer
from harness import SEEDS
from world import World, generate


def _rows(model, sql):
    return sorted(model.con.execute(sql).fetchall(), key=repr)


def _emps(data):
    return [dict(zip(("id", "name", "age", "sal", "city", "dept", "boss"), e)) for e in data.emps]


def _bound(seed, key, low, high):
    return random.Random(f"{seed}-{key}").randint(low, high)


def _bfs(start, edges):
    dist = {start: 0}
    queue = deque([start])
    while queue:
        node = queue.popleft()
        for src, dst in edges:
            if src == node and dst not in dist:
                dist[dst] = dist[node] + 1
                queue.append(dst)
    return dist


@pytest.mark.parametrize("seed", SEEDS[:4])
def test_assign_and_upsert_over_rows(seed):
    data = generate(seed)
    w = World(data)
    m, Emp = w.model, w.Emp
    floor = _bound(seed, "age", 18, 70)
    with m.procedure(Emp.sal, Emp.age) as p:
        # Upsert: only the rows the source gives change.
        p.with_arity(1).upsert(Emp.sal(Emp.sal * 2), Emp.age > floor)
        # Assign: the relation becomes exactly the source rows.
        p.assign(Emp.age(Emp.age + 1), Emp.city == "Oslo")
    emps = _emps(data)
    sal = {e["id"]: (e["sal"] * 2 if e["age"] is not None and e["age"] > floor and e["sal"] is not None
                     else e["sal"]) for e in emps}
    age = {e["id"]: (e["age"] + 1 if e["city"] == "Oslo" and e["age"] is not None else None) for e in emps}
    assert _rows(m, "SELECT id, sal, age FROM emp") == sorted(((k, sal[k], age[k]) for k in sal), key=repr)


@pytest.mark.parametrize("seed", SEEDS[:4])
def test_breadth_first_distances_and_reachability_by_loops(seed):
    data = generate(seed)
    w = World(data)
    m, Emp = w.model, w.Emp
    sources = sorted({a for a, _b in data.knows})
    start = sources[_bound(seed, "start", 0, len(sources) - 1)]
    src, dst = Emp.ref(), Emp.ref()
    with m.procedure() as p:
        Emp.hops = m.Property(f"{Emp} is at {Integer:hops}")
        Emp.seen = m.Relationship(f"{Emp} is seen")
        Emp.reach = m.Relationship(f"{Emp} reaches {Emp:other}")
        rounds = m.Property(f"{Integer:rounds}")
        p.assign(Emp.hops(0), Emp.id == start)
        p.assign(Emp.seen(True), Emp.id == start)
        p.assign(rounds(0))
        with p.loop():
            p.with_arity(1).upsert(dst.hops(src.hops + 1), src.knows(dst), src.seen == True, dst.seen == False)  # noqa: E712
            p.with_arity(1).upsert(dst.seen(True), src.knows(dst), src.seen == True)  # noqa: E712
            p.assign(rounds(rounds + 1))
            p.break_if(src.knows(dst), src.seen == True, dst.seen == False, empty=True)  # noqa: E712
        # Transitive closure of `knows`, grown one step per iteration until nothing new appears.
        p.assign(Emp.reach(src, dst), src.knows(dst))
        mid = Emp.ref()
        with p.loop():
            p.with_arity(0).upsert(Emp.reach(src, dst), src.reach(mid), mid.knows(dst))
            p.break_if(src.reach(mid), mid.knows(dst), ~src.reach(dst), empty=True)
    dist = _bfs(start, data.knows)
    assert _rows(m, "SELECT id, hops FROM emp WHERE hops IS NOT NULL") == sorted(dist.items(), key=repr)
    # Do-while: the body runs once per level it discovers, and at least once.
    assert _rows(m, 'SELECT rounds FROM "_procsingleton"') == [(max(1, max(dist.values())),)]
    closure = set(data.knows)
    while True:
        grown = closure | {(a, d) for a, b in closure for c, d in data.knows if b == c}
        if grown == closure:
            break
        closure = grown
    reach = m.con.execute("SELECT source_id, target_id FROM rel_emp_reach_emp").fetchall()
    assert sorted(reach) == sorted(closure)


def test_a_failing_statement_keeps_what_ran_before_it_and_leaves_its_relation_whole():
    data = generate(0)
    w = World(data)
    m, Emp = w.model, w.Emp
    before = _rows(m, "SELECT id, age FROM emp")
    with pytest.raises(Exception):
        with m.procedure(Emp.sal, Emp.age) as p:
            p.assign(Emp.sal(1.0))
            p.assign(Emp.age(Emp.age + 1))
            p.raw_sql("SELECT no_such_column FROM emp")
            p.assign(Emp.sal(2.0))
    emps = _emps(data)
    assert _rows(m, "SELECT id, sal FROM emp") == sorted(((e["id"], 1.0) for e in emps), key=repr)
    assert _rows(m, "SELECT id, age FROM emp") == sorted(
        ((k, None if a is None else a + 1) for k, a in before), key=repr
    )
