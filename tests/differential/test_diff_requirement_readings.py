"""What a requirement over a member that may hold no value, or several, reports: each count against hand SQL.

A requirement holds of an entity exactly where a query filtered by its condition keeps that entity, so its
violations are the entities for which no binding of the members it reads satisfies the condition: an entity
with no skill breaks `E.skill == "sql"`, one without acquaintances breaks `E.knows.age >= t`. A comparison of
the entity's own missing value is unknown, never a violation. An aggregate grouped by an entity aggregates
no rows for an entity without any: a count of 0, which can break the bound, and a sum with no value, which
cannot. The worlds have employees without skills, acquaintances, department or boss.
"""
from __future__ import annotations

import random

import pytest

from tolvin_duckdb.types import String
from tolvin_duckdb.std.aggregates import count
from tolvin_duckdb.std.aggregates import sum as total
from harness import SEEDS
from world import World, _insert, generate, oracle

SKILLS = ("sql", "ops", "art")


def _cases(w, rng):
    """(name, register(model), hand SQL counting the violations, its parameters)."""
    E = w.Emp
    age_floor, budget_floor, pay_floor = rng.randint(25, 60), rng.randint(2, 15) * 100, rng.randint(40, 120)

    def knows_boss(m):
        boss = E.ref()
        return m.where(E.boss(boss)).require(E.knows(boss), name="knows_boss")

    def friends_age(m):
        return m.require(total(E.knows.age).per(E) >= pay_floor, name="friends_age")

    return [
        ("own_age", lambda m: m.require(E.age >= age_floor, name="own_age"),
         "SELECT count(*) FROM emp WHERE age < ?", [age_floor]),
        ("has_sql", lambda m: m.require(E.skill == "sql", name="has_sql"),
         "SELECT count(*) FROM emp e WHERE NOT EXISTS "
         "(SELECT 1 FROM skill s WHERE s.emp = e.id AND s.skill = 'sql')", []),
        ("friend_of_age", lambda m: m.require(E.knows.age >= age_floor, name="friend_of_age"),
         "SELECT count(*) FROM emp e WHERE NOT EXISTS "
         "(SELECT 1 FROM knows k JOIN emp f ON f.id = k.dst WHERE k.src = e.id AND f.age >= ?)", [age_floor]),
        ("dept_budget", lambda m: m.require(E.dept.budget >= budget_floor, name="dept_budget"),
         "SELECT count(*) FROM emp e WHERE NOT EXISTS "
         "(SELECT 1 FROM dept d WHERE d.id = e.dept AND d.budget >= ?)", [budget_floor]),
        ("paid_friend", lambda m: m.where(E.sal > pay_floor).require(E.knows.age >= age_floor, name="paid_friend"),
         "SELECT count(*) FROM emp e WHERE e.sal > ? AND NOT EXISTS "
         "(SELECT 1 FROM knows k JOIN emp f ON f.id = k.dst WHERE k.src = e.id AND f.age >= ?)",
         [pay_floor, age_floor]),
        ("knows_boss", knows_boss,
         "SELECT count(*) FROM emp e WHERE e.boss IS NOT NULL AND NOT EXISTS "
         "(SELECT 1 FROM knows k WHERE k.src = e.id AND k.dst = e.boss)", []),
        ("knows_everyone", lambda m: m.require(E.knows(E.ref()), name="knows_everyone"),
         "SELECT count(*) FROM emp a, emp b WHERE NOT EXISTS "
         "(SELECT 1 FROM knows k WHERE k.src = a.id AND k.dst = b.id)", []),
        ("friends_age", friends_age,
         "SELECT count(*) FROM emp e WHERE NOT ((SELECT sum(f.age) FROM knows k JOIN emp f ON f.id = k.dst "
         "WHERE k.src = e.id) >= ?)", [pay_floor]),
        ("friend_count", lambda m: m.require(count(E.knows).per(E) >= 2, name="friend_count"),
         "SELECT count(*) FROM emp e WHERE (SELECT count(*) FROM knows k WHERE k.src = e.id) < 2", []),
    ]


@pytest.mark.parametrize("seed", SEEDS[:4])
def test_violations_of_members_without_values_match_hand_sql(seed):
    data = generate(seed)
    w = World(data)
    E = w.Emp
    E.skill = w.model.Relationship(f"{E} has skill {String}")
    rng = random.Random(seed)
    skills = sorted({(e[0], s) for e in data.emps for s in SKILLS if rng.random() < 0.35})
    _insert(w.model.con, "rel_emp_skill", ("source_id", "skill"), skills)
    con = oracle(data)
    con.execute("CREATE TABLE skill (emp INTEGER, skill VARCHAR)")
    _insert(con, "skill", None, skills)
    # The worlds must hold the entities this is about.
    with_skills = {emp for emp, _s in skills}
    assert any(e[0] not in with_skills for e in data.emps)
    assert any(e[0] not in {src for src, _d in data.knows} for e in data.emps)

    cases = _cases(w, rng)
    for _name, register, _sql, _params in cases:
        register(w.model)
    got = {name: len(w.model.con.execute(w.model.constraints[name]).fetchall()) for name, *_rest in cases}
    expected = {name: con.execute(sql, params).fetchone()[0] for name, _r, sql, params in cases}
    assert got == expected
