"""Requirements over random worlds: the violations each one finds, and which one a check reports.

Per seed, one world gets a table of requirements, from plain comparisons (with NULLs in the compared
properties) to conditions through a relationship, scoped requirements and per-group aggregates. Each
requirement's violation SQL is run and its rows counted; the count is worked out in plain Python over
the same rows. The meaning stated here: a comparison with a missing value is unknown, never a
violation, except that "==" counts a missing left side as unequal (a violation); a bare property
requires a value; a condition read through a relationship holds when some value reached through it
satisfies it, so an employee without one (no department, no acquaintance) breaks it; a group is a
department with at least one employee.
"""
from __future__ import annotations

import random
from collections import Counter

import pytest

from tolvin_duckdb.expression import NegatedExpression
from tolvin_duckdb.std.aggregates import count
from tolvin_duckdb.std.aggregates import sum as total
from harness import SEEDS
from world import World, generate


def _known(value):
    return value is not None


def _emps(data):
    return [dict(zip(("id", "name", "age", "sal", "city", "dept", "boss"), e)) for e in data.emps]


def _plain_requirements(w, data, rng_value):
    """(name, register(model), violations in plain Python)."""
    Emp = w.Emp
    emps = _emps(data)
    budget = {d[0]: d[2] for d in data.depts}
    age = {e["id"]: e["age"] for e in emps}
    sal = {e["id"]: e["sal"] for e in emps}
    age_floor = rng_value("age", 18, 70)
    sal_cap = rng_value("sal", 10, 500)
    old_enough = {src for src, dst in data.knows if _known(age[dst]) and age[dst] >= age_floor}
    return [
        ("age_floor", lambda m: m.require(Emp.age >= age_floor, name="age_floor"),
         sum(_known(e["age"]) and not e["age"] >= age_floor for e in emps)),
        ("in_oslo", lambda m: m.require(Emp.city == "Oslo", name="in_oslo"),
         sum(e["city"] != "Oslo" for e in emps)),
        ("not_lyon", lambda m: m.require(Emp.city != "Lyon", name="not_lyon"),
         sum(e["city"] == "Lyon" for e in emps)),
        ("has_age", lambda m: m.require(Emp.age, name="has_age"),
         sum(e["age"] is None for e in emps)),
        ("age_and_sal", lambda m: m.require((Emp.age >= age_floor) & (Emp.sal <= sal_cap), name="age_and_sal"),
         # NOT (a AND b) is true when one side is false, whatever the other.
         sum((_known(e["age"]) and e["age"] < age_floor) or (_known(e["sal"]) and e["sal"] > sal_cap)
             for e in emps)),
        ("age_or_sal", lambda m: m.require((Emp.age >= age_floor) | (Emp.sal <= sal_cap), name="age_or_sal"),
         sum(_known(e["age"]) and e["age"] < age_floor and _known(e["sal"]) and e["sal"] > sal_cap
             for e in emps)),
        ("not_young", lambda m: m.require(NegatedExpression(Emp.age < age_floor), name="not_young"),
         sum(_known(e["age"]) and e["age"] < age_floor for e in emps)),
        ("dept_budget", lambda m: m.require(Emp.dept.budget >= sal_cap, name="dept_budget"),
         sum(not (e["dept"] is not None and _known(budget[e["dept"]]) and budget[e["dept"]] >= sal_cap)
             for e in emps)),
        ("scoped", lambda m: m.where(Emp.age > age_floor).require(Emp.sal <= sal_cap, name="scoped"),
         sum(_known(e["age"]) and e["age"] > age_floor and _known(e["sal"]) and e["sal"] > sal_cap
             for e in emps)),
        # Through a many-to-many relationship: one violation per employee without an acquaintance that
        # meets it.
        ("knows_age", lambda m: m.require(Emp.knows.age >= age_floor, name="knows_age"),
         sum(e["id"] not in old_enough for e in emps)),
        # Scoped by the query's filters: the same, among the employees the filters keep.
        ("scoped_knows", lambda m: m.where(Emp.sal > sal_cap).require(Emp.knows.age >= age_floor, name="scoped_knows"),
         sum(_known(e["sal"]) and e["sal"] > sal_cap and e["id"] not in old_enough for e in emps)),
        ("boss_paid_less", lambda m: m.require(Emp.boss.sal <= Emp.sal, name="boss_paid_less"),
         sum(not (e["boss"] is not None and _known(sal[e["boss"]]) and _known(e["sal"]) and sal[e["boss"]] <= e["sal"])
             for e in emps)),
    ]


def _group_requirements(w, data, rng_value):
    """Per-department aggregates; one violation per department that breaks the bound."""
    Emp, Dept = w.Emp, w.Dept
    emps = _emps(data)
    per_dept: dict = {}
    for e in emps:
        if e["dept"] is not None:
            per_dept.setdefault(e["dept"], []).append(e)
    head_cap = rng_value("heads", 1, 25)
    pay_cap = rng_value("pay", 100, 4000)

    def pay(members):
        known = [e["sal"] for e in members if e["sal"] is not None]
        return sum(known) if known else None

    def heads(m):
        e, d = Emp.ref(), Dept.ref()
        return m.require(count(e).per(d) <= head_cap, name="heads").where(e.dept == d)

    def acquaintances(m):
        other = Emp.ref()
        return m.require(count(other).per(Emp) <= head_cap // 4, name="acquaintances").where(Emp.knows(other))

    def pay_bound(m):
        e, d = Emp.ref(), Dept.ref()
        return m.require(total(e.sal).per(d) <= pay_cap, name="pay").where(e.dept == d)

    return [
        ("heads", heads, sum(len(members) > head_cap for members in per_dept.values())),
        ("acquaintances", acquaintances,
         sum(n > head_cap // 4 for n in Counter(src for src, _dst in data.knows).values())),
        ("pay", pay_bound, sum(pay(members) is not None and pay(members) > pay_cap for members in per_dept.values())),
    ]


_GROUPED = ("heads", "acquaintances", "pay")


@pytest.mark.parametrize("seed", SEEDS[:4])
def test_requirement_violations_match_plain_python(seed):
    data = generate(seed)
    w = World(data)
    m = w.model
    values: dict = {}

    def rng_value(key, low, high):
        # Bounds drawn per seed and kept, so that both worlds of the seed get the same table.
        return values.setdefault(key, random.Random(f"{seed}-{key}").randint(low, high))

    def requirements(world):
        table = _plain_requirements(world, data, rng_value) + _group_requirements(world, data, rng_value)
        turn = seed % len(table)  # registration order differs per seed
        return table[turn:] + table[:turn]

    table = requirements(w)
    for _name, register, _expected in table:
        register(m)
    got = {name: len(m.con.execute(m.constraints[name]).fetchall()) for name, _r, _e in table}
    assert got == {name: expected for name, _r, expected in table}
    # The check before a query names the first requirement, in registration order, that is violated.
    first = next((name for name, _r, expected in table if expected), None)
    if first is None:
        m.check_requirements()
    else:
        # The message goes on with the number of violating employees (up to five of them named), or of
        # violating departments for a per-department bound.
        count = next(expected for name, _r, expected in table if name == first)
        if first in _GROUPED:
            tail = " in " + str(count) + " groups" if count > 1 else ""
        else:
            tail = " by " + str(count) + (" entity: " if count == 1 else " entities: ") + r"Emp\(id=\d+\)(, Emp\(id=\d+\)){" + str(min(count, 5) - 1) + "}"
            tail += " and " + str(count - 5) + " more" if count > 5 else ""
        with pytest.raises(ValueError, match="^Requirement '" + first + "' violated" + tail + "$"):
            m.where(w.Emp).select(w.Emp.id).to_df()
    # The same world with only the requirements that hold: the query runs.
    w = World(data)
    for _name, register, _expected in [entry for entry in requirements(w) if entry[2] == 0]:
        register(w.model)
    assert sorted(w.model.where(w.Emp).select(w.Emp.id).to_df()["id"]) == [e[0] for e in data.emps]
