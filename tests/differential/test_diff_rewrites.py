"""Every rewrite on a query's way to SQL, switched off one at a time, against hand-written DuckDB SQL.

A query goes through prepasses (nested queries inlined, per-group thresholds turned into membership tests,
case-arm references made optional, group keys added, union CTEs hoisted, typed variables unified), splits
into several queries (per-reference aggregates, top-k under aggregates or a distinct projection, independent
scalar aggregates, set-operation filters), text rewrites of the engine's SQL (aggregate conditions moved to
HAVING, negated cross products to NOT EXISTS, correlated NOT EXISTS to ANTI JOIN), the engine's left-out
joins and the plan cache. Each random question below aims at what one of them rewrites: negations with
missing values on either side, thresholds per group with a missing group key, case arms through missing
references, group keys with missing values, typed variables equated with several columns, nested queries
as filters. Each is answered on both roads (the DataFrame and the SQL text the package hands out), with
every rewrite made and with each one it aims at left out (`rewrite_switches`); every answer that comes back
must be the SQL's. With every rewrite made, both roads must answer. A rewrite that a question cannot do
without makes the compile fail on that road, which is no answer and is not compared; a few rewrites carry
meaning (`NEEDED`), and without them only the compile is asked. Any other difference is a fault of the
rewrite or of the road without it.
"""
from __future__ import annotations

import random
import zlib

import pytest

from tolvin_duckdb import not_
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String
from harness import normalize, frame_rows, sql_rows
from rewrite_switches import REWRITES, switched_off
from world import CITIES, Data, World, generate, oracle
import test_diff_query_shapes as shapes

# --- the two roads -------------------------------------------------------------------------------------------


def _both_roads(query) -> list:
    """The rows of the DataFrame, then of the SQL text run as it stands, each tagged with its road; a road
    whose compile fails gives the single row ("failed", road)."""
    rows = []
    for road, run in (("df", lambda: frame_rows(query.to_df())), ("sql", lambda: _text_rows(query))):
        try:
            rows.append((road, run()))
        except Exception:  # noqa: BLE001 - a road without a rewrite it needs has no answer to compare
            rows.append((road, None))
    return rows


def _text_rows(query) -> list:
    return query.model.con.execute(query.to_sql()).fetchall()


# --- negations with missing values on either side --------------------------------------------------------------


def negation(w, rng):
    E, P = w.Emp, w.Proj
    t, x, c = rng.randint(20, 60), rng.randint(1, 30) * 50, rng.choice(CITIES)
    b, f, p = E.ref(), E.ref(), P.ref()
    shape = rng.choice(("boss-city", "known-dept", "works-budget", "dept-budget", "pair", "leads-none", "not-led"))
    if shape == "boss-city":
        q = w.model.where(E.age > t, not_(E.boss == b, b.city == E.city)).select(E.id)
        sql = "SELECT id FROM emp e WHERE age > ? AND NOT EXISTS (SELECT 1 FROM emp b WHERE b.id = e.boss AND b.city = e.city)"
        return q, sql, [t]
    if shape == "known-dept":
        q = w.model.where(E, not_(E.knows(f), f.dept == E.dept)).select(E.id, E.city)
        sql = (
            "SELECT id, city FROM emp e WHERE NOT EXISTS (SELECT 1 FROM knows k JOIN emp f ON f.id = k.dst "
            "WHERE k.src = e.id AND f.dept = e.dept)"
        )
        return q, sql, []
    if shape == "works-budget":
        q = w.model.where(E.city == c, not_(E.works_on(p), p.budget > x)).select(agg.count(E), agg.sum(E.sal))
        sql = (
            "SELECT count(*), sum(sal) FROM emp e WHERE city = ? AND NOT EXISTS (SELECT 1 FROM works_on o "
            "JOIN proj p ON p.id = o.proj WHERE o.emp = e.id AND p.budget > ?)"
        )
        return q, sql, [c, x]
    if shape == "dept-budget":
        d = w.Dept.ref()
        q = w.model.where(E, not_(E.dept == d, d.budget > x * 2)).select(E.id)
        sql = "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM dept d WHERE d.id = e.dept AND d.budget > ?)"
        return q, sql, [x * 2]
    if shape == "pair":
        # Both ends bound outside the negation: a test of the one link between them.
        q = w.model.where(E.boss == b, not_(b.knows(E))).select(E.id, b.id)
        sql = (
            "SELECT e.id, b.id FROM emp e JOIN emp b ON b.id = e.boss "
            "WHERE NOT EXISTS (SELECT 1 FROM knows k WHERE k.src = b.id AND k.dst = e.id)"
        )
        return q, sql, []
    if shape == "leads-none":
        # The project lies inside the negation only.
        q = w.model.where(E.age > t, not_(P.lead == E)).select(E.id)
        sql = "SELECT id FROM emp e WHERE age > ? AND NOT EXISTS (SELECT 1 FROM proj p WHERE p.lead = e.id)"
        return q, sql, [t]
    # Both bound outside: the pairs of an employee and a project the employee does not lead.
    q = w.model.where(E.age > t, P.budget > x, not_(P.lead == E)).select(E.id, P.id)
    sql = (
        "SELECT e.id, p.id FROM emp e, proj p WHERE e.age > ? AND p.budget > ? "
        "AND (p.lead IS NULL OR p.lead <> e.id)"
    )
    return q, sql, [t, x]


# --- thresholds per group ----------------------------------------------------------------------------------------

_OPS = (">", "<", ">=", "<=", "==", "!=")
_SQL_OP = {"==": "=", "!=": "<>"}


def _compare(left, op, right):
    return {
        ">": lambda: left > right,
        "<": lambda: left < right,
        ">=": lambda: left >= right,
        "<=": lambda: left <= right,
        "==": lambda: left == right,
        "!=": lambda: left != right,
    }[op]()


def threshold(w, rng):
    E = w.Emp
    key, column = rng.choice(((E.city, "city"), (E.age, "age")))
    op, n, t = rng.choice(_OPS), rng.randint(1, 12), rng.randint(20, 50)
    count = agg.count(E).per(key)
    filtered = rng.random() < 0.5
    filters = [E.sal > t * 5] if filtered else []
    q = w.model.where(*filters, _compare(count, op, n)).select(agg.sum(E.sal), agg.count(E))
    own = "e.sal > ?" if filtered else "true"
    inner = "x.sal > ?" if filtered else "true"
    sql = (
        f"SELECT sum(sal), count(*) FROM emp e WHERE {own} AND (SELECT count(*) FROM emp x WHERE {inner} "
        f"AND x.{column} IS NOT DISTINCT FROM e.{column}) {_SQL_OP.get(op, op)} ?"
    )
    return q, sql, ([t * 5, t * 5] if filtered else []) + [n]


# --- case arms through missing references ---------------------------------------------------------------------


def case_arms(w, rng):
    E = w.Emp
    c, b, t = rng.choice(CITIES), rng.randint(1, 20) * 100, rng.randint(20, 60)
    chain = (
        w.model.where(E.boss.city == c).select(E.boss.age)
        | w.model.where(E.dept.budget > b).select(E.sal)
        | -1
    )
    q = w.model.where(E.age > t).select(E.id, chain.alias("v"))
    sql = (
        "SELECT e.id, coalesce(CASE WHEN s.city = ? THEN s.age END, CASE WHEN d.budget > ? THEN e.sal END, -1) "
        "FROM emp e LEFT JOIN emp s ON s.id = e.boss LEFT JOIN dept d ON d.id = e.dept WHERE e.age > ?"
    )
    return q, sql, [c, b, t]


# --- group keys with missing values --------------------------------------------------------------------------


def group_keys(w, rng):
    E = w.Emp
    b = E.ref()
    shape = rng.choice(("city", "city-age", "boss-city", "shifted-age"))
    if shape == "city":
        q = w.model.where(E).select(E.city, agg.count(E), agg.sum(E.sal))
        return q, "SELECT city, count(*), sum(sal) FROM emp GROUP BY city", []
    if shape == "city-age":
        q = w.model.where(E.sal > 100).select(E.city, E.age, agg.max(E.sal))
        return q, "SELECT city, age, max(sal) FROM emp WHERE sal > 100 GROUP BY city, age", []
    if shape == "boss-city":
        q = w.model.where(E.boss == b).select(b.city, agg.count(E), agg.min(E.age))
        return q, "SELECT b.city, count(*), min(e.age) FROM emp e JOIN emp b ON b.id = e.boss GROUP BY b.city", []
    q = w.model.where(E).select((E.age + 1).alias("a"), agg.count(E))
    return q, "SELECT age + 1, count(*) FROM emp GROUP BY age + 1", []


# --- typed variables equated with several columns ---------------------------------------------------------------


def unification(w, rng):
    E, D = w.Emp, w.Dept
    b = E.ref()
    shape = rng.choice(("equal-ages", "equal-cities-count", "dept-number", "constant"))
    if shape == "equal-ages":
        x = Integer.ref("x")
        t = rng.randint(20, 60)
        q = w.model.where(E.age == x, b.age == x, x > t).select(E.id, b.id, x)
        sql = "SELECT e.id, b.id, e.age FROM emp e JOIN emp b ON b.age = e.age WHERE e.age > ?"
        return q, sql, [t]
    if shape == "equal-cities-count":
        s = String.ref("s")
        q = w.model.where(E.city == s, b.city == s, E.knows(b)).select(s, agg.count(E).per(s))
        # count(E) counts employees: one who knows two others of the city counts once.
        sql = (
            "SELECT e.city, count(DISTINCT e.id) FROM knows k JOIN emp e ON e.id = k.src JOIN emp b ON b.id = k.dst "
            "WHERE e.city = b.city GROUP BY e.city"
        )
        return q, sql, []
    if shape == "dept-number":
        x = Integer.ref("x")
        q = w.model.where(E.dept == D, D.id == x, b.age == x).select(E.id, b.id)
        sql = "SELECT e.id, b.id FROM emp e JOIN dept d ON d.id = e.dept JOIN emp b ON b.age = d.id"
        return q, sql, []
    x = Integer.ref("x")
    t = rng.randint(20, 60)
    q = w.model.where(x == t, E.age == x).select(E.id, x)
    return q, "SELECT id, age FROM emp WHERE age = ?", [t]


# --- nested queries as filters ----------------------------------------------------------------------------------


def nested(w, rng):
    E = w.Emp
    t, c = rng.randint(20, 60), rng.choice(CITIES)
    q = w.model.where(w.model.where(E.age > t, E.city == c), E.sal > 100).select(E.id, E.sal)
    return q, "SELECT id, sal FROM emp WHERE age > ? AND city = ? AND sal > 100", [t, c]


FAMILIES = (negation, threshold, case_arms, group_keys, unification, nested)

# The rewrites each family aims at: with every rewrite made, every family is asked; with one left out, the
# families whose shapes that rewrite changes.
AIMS = {
    "inline_nested_queries": (nested,),
    "per_aggregate_semijoin": (threshold,),
    "case_arms_optional": (case_arms,),
    "group_keys": (group_keys, unification, case_arms),
    "top_sort_key_aggregates": (group_keys,),
    "union_ctes": (nested, threshold),
    "post_unify": (group_keys, unification),
    "primitive_unification": (unification,),
    "where_to_having": (threshold, group_keys),
    "not_exists": (negation,),
    "anti_join": (negation,),
    "split_multi_ref_aggregate": (group_keys, threshold),
    "split_topk_aggregate": (group_keys,),
    "split_topk_distinct": (group_keys,),
    "split_independent_aggregates": (threshold, negation),
    "split_topk_distinct_limit": (group_keys,),
    "union_filter_recombination": (nested,),
    "plan_cache": (negation, nested, unification),
    "engine_join_elimination": (negation, case_arms, unification),
}
assert set(AIMS) == set(REWRITES)

# Rewrites that carry meaning: without them the query answers another question (a per-group threshold
# groups the whole query, a case arm's reference drops the rows without it, aggregates over unrelated
# references multiply each other, a distinct projection of a top-k takes the k first distinct rows). With
# them left out only the compile's success is asked, not the answer.
NEEDED = {"per_aggregate_semijoin", "case_arms_optional", "split_multi_ref_aggregate", "split_topk_distinct"}

DRAWS = 3  # random shapes and constants per family and seed
SEEDS = (5, 6)


def _draws(family, seed):
    rng = random.Random(seed * 7919 + zlib.crc32(family.__name__.encode()))
    return [random.Random(rng.random()) for _ in range(DRAWS)]


def _answers(world, con, family, seed) -> list:
    """(road answers, the SQL's) for each draw of `family` on the world."""
    out = []
    for rng in _draws(family, seed):
        query, sql, params = family(world, rng)
        expected = normalize(sql_rows(con, sql, params))
        out.append(([(road, None if rows is None else normalize(rows)) for road, rows in _both_roads(query)], expected))
    return out


def _differences(rewrite, family, answers) -> list:
    found = []
    for i, (roads, expected) in enumerate(answers):
        for road, got in roads:
            where = f"{family.__name__} draw {i}, {road} road, {rewrite or 'every rewrite made'}"
            if rewrite is None and got is None:
                found.append(f"{where}: the compile failed")
            elif got is not None and got != expected and rewrite not in NEEDED:
                found.append(f"{where}: {got[:6]!r}... != {expected[:6]!r}...")
    return found


@pytest.mark.parametrize("seed", SEEDS)
def test_every_rewrite_keeps_the_answer(seed):
    data = generate(seed)
    con = oracle(data)
    world = World(data)
    problems = []
    for family in FAMILIES:
        problems += _differences(None, family, _answers(world, con, family, seed))
    for rewrite, families in AIMS.items():
        # No plan compiled under another switch may serve this one.
        world.model._plan_cache.clear()
        with switched_off(rewrite):
            for family in families:
                problems += _differences(rewrite, family, _answers(world, con, family, seed))
    world.model._plan_cache.clear()
    assert not problems, f"seed {seed}:\n" + "\n".join(problems)


# Shapes of `test_diff_query_shapes` that the splits and the set-operation rewrites aim at, with the rewrites
# each of them goes through: top-k selections with ties and missing sort values under aggregates and distinct
# projections, a distinct projection of a limit, set operations as filters and under aggregates.
SHAPE_AIMS = {
    shapes.aggregates_over_top_k_with_ties: ("split_topk_aggregate", "top_sort_key_aggregates", "plan_cache"),
    shapes.aggregates_over_top_k_with_missing_sort_values: ("split_topk_aggregate", "top_sort_key_aggregates"),
    shapes.distinct_values_of_top_k_over_another_column: ("split_topk_distinct_limit", "group_keys"),
    shapes.top_distinct_values: ("split_topk_distinct_limit", "top_sort_key_aggregates"),
    shapes.distinct_of_a_limit_without_order: ("split_topk_distinct_limit",),
    shapes.set_operation_as_a_filter: ("union_filter_recombination", "union_ctes", "inline_nested_queries"),
    shapes.scalar_aggregates_over_a_filtered_union: ("union_ctes", "split_independent_aggregates", "post_unify"),
}


@pytest.mark.parametrize("seed", (6,))
def test_rewrites_of_top_k_and_set_operation_shapes_keep_the_answer(seed):
    data = generate(seed)
    con = oracle(data)
    world = World(data)
    problems = []
    for case, rewrites in SHAPE_AIMS.items():
        for rewrite in rewrites:
            world.model._plan_cache.clear()
            rng = random.Random(seed * 7919 + zlib.crc32(case.__name__.encode()))
            with switched_off(rewrite):
                try:
                    got, expected = case(world, con, rng)
                except Exception:  # noqa: BLE001 - a compile that needs the rewrite has no answer
                    continue
            if normalize(got) != normalize(expected) and rewrite not in NEEDED:
                problems.append(f"{case.__name__} without {rewrite}: {normalize(got)!r} != {normalize(expected)!r}")
    world.model._plan_cache.clear()
    assert not problems, f"seed {seed}:\n" + "\n".join(problems)


def test_a_typed_variable_bound_in_one_branch_of_an_or_is_not_one_column_for_both():
    # x is an employee's age in one branch and the boss's in the other. Standing one column in for x in
    # both branches joins them (only pairs of equal ages would remain); a road either answers with both
    # branches' values or refuses the query.
    data = generate(0)
    con = oracle(data)
    w = World(data)
    E, b, x = w.Emp, w.Emp.ref(), Integer.ref("x")
    query = w.model.where(E.boss == b, (x == E.age) | (x == b.age)).select(E.id, b.id, x)
    expected = normalize(sql_rows(
        con,
        "SELECT DISTINCT e.id, b.id, v FROM emp e JOIN emp b ON b.id = e.boss, (VALUES (e.age), (b.age)) t(v) "
        "WHERE v IS NOT NULL",
    ))
    assert len(expected) > 20
    for road, rows in _both_roads(query):
        assert rows is None or normalize(rows) == expected, road


def test_a_typed_variable_relates_the_variables_equated_with_it():
    # Nothing but x relates the second employee to the department: x == D.id and b.age == x join them.
    data = generate(0)
    con = oracle(data)
    w = World(data)
    E, D, b, x = w.Emp, w.Dept, w.Emp.ref(), Integer.ref("x")
    query = w.model.where(E.dept == D, D.id == x, b.age == x).select(E.id, b.id, x)
    w.model.con.execute("INSERT INTO emp (id, name, age, sal, dept_id) VALUES (999, 'late', 3, 10.0, 3)")
    con.execute("INSERT INTO emp (id, name, age, sal, dept) VALUES (999, 'late', 3, 10.0, 3)")
    expected = normalize(sql_rows(
        con, "SELECT e.id, b.id, d.id FROM emp e JOIN dept d ON d.id = e.dept JOIN emp b ON b.age = d.id"
    ))
    assert expected
    assert [(road, None if rows is None else normalize(rows)) for road, rows in _both_roads(query)] == [
        ("df", expected), ("sql", expected)
    ]


@pytest.mark.parametrize("seed", (5,))
def test_a_negated_equation_over_a_variable_of_its_own_asks_for_none(seed):
    # The project is read inside the negation only: "leads no project", not "some project has another lead
    # (or none has one)". With the project bound outside, the pair of an employee and a project the employee
    # does not lead (its lead missing or another) is the row-by-row reading.
    data = generate(seed)
    con = oracle(data)
    w = World(data)
    E, P, p, t = w.Emp, w.Proj, w.Proj.ref(), 30
    questions = [
        (w.model.where(E.age > t, not_(P.lead == E)).select(E.id),
         "SELECT id FROM emp e WHERE age > ? AND NOT EXISTS (SELECT 1 FROM proj p WHERE p.lead = e.id)"),
        (w.model.where(E.age > t, not_(p.lead == E)).select(E.city, agg.count(E)),
         "SELECT city, count(*) FROM emp e WHERE age > ? AND NOT EXISTS (SELECT 1 FROM proj p WHERE p.lead = e.id) "
         "GROUP BY city"),
        # Inside a conjunction or a disjunction, the project is still the negation's own.
        (w.model.where((E.age > t) & not_(P.lead == E)).select(E.id),
         "SELECT id FROM emp e WHERE age > ? AND NOT EXISTS (SELECT 1 FROM proj p WHERE p.lead = e.id)"),
        (w.model.where(E, (E.age <= t) | not_(P.lead == E)).select(E.id),
         "SELECT id FROM emp e WHERE age <= ? OR NOT EXISTS (SELECT 1 FROM proj p WHERE p.lead = e.id)"),
        (w.model.where(E.age > t, p.budget > 500, not_(p.lead == E)).select(E.id, p.id),
         "SELECT e.id, p.id FROM emp e, proj p WHERE e.age > ? AND p.budget > 500 AND (p.lead IS NULL OR p.lead <> e.id)"),
    ]
    for query, sql in questions:
        expected = normalize(sql_rows(con, sql, [t]))
        for road, rows in _both_roads(query):
            assert rows is not None and normalize(rows) == expected, (road, sql)


@pytest.mark.parametrize("op", ["==", ">=", "!="])
def test_a_per_group_count_equal_to_a_number_keeps_one_total(op):
    # Two cities have two employees each, one has one: "== 2" admits both pairs, and the figures beside it
    # are one total over the four, not one row per city.
    emps = [
        (1, "a", 30, 10.0, "Lyon", None, None), (2, "b", 40, 20.0, "Lyon", None, None),
        (3, "c", 50, 40.0, "Oslo", None, None), (4, "d", 60, 80.0, "Oslo", None, None),
        (5, "e", 70, 160.0, "Pune", None, None),
    ]
    data = Data([], emps, [], [], [])
    w = World(data)
    E = w.Emp
    query = w.model.where(E.age > 0, _compare(agg.count(E).per(E.city), op, 2)).select(agg.sum(E.sal), agg.count(E))
    expected = {"==": [(150.0, 4.0)], ">=": [(150.0, 4.0)], "!=": [(160.0, 1.0)]}[op]
    for road, rows in _both_roads(query):
        assert normalize(rows) == expected, road


def test_figures_computed_from_totals_beside_a_per_group_threshold_stay_totals():
    # Arithmetic over ungrouped aggregates is as ungrouped as they are: one row, not one per qualifying city.
    data = generate(0)
    con = oracle(data)
    w = World(data)
    E, n = w.Emp, 20
    query = w.model.where(agg.count(E).per(E.city) > n).select(
        agg.sum(E.sal).alias("s"), (agg.count(E) + 1).alias("c"), (agg.max(E.age) - agg.min(E.age)).alias("r")
    )
    expected = normalize(sql_rows(
        con,
        "SELECT sum(sal), count(*) + 1, max(age) - min(age) FROM emp e "
        "WHERE (SELECT count(*) FROM emp x WHERE x.city IS NOT DISTINCT FROM e.city) > ?",
        [n],
    ))
    assert len(expected) == 1 and expected[0][1] > 2
    for road, rows in _both_roads(query):
        assert normalize(rows) == expected, road
