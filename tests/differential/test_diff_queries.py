"""Query shapes, answered by the package and by hand-written DuckDB SQL over the same rows, on seeded worlds.

Each case draws its constants (thresholds, cities, k) from its own seeded random source, so a case and a seed
always ask the same question. The SQL states the language's meaning directly: a negated equality also holds
where the left side is missing; an ungrouped aggregate is over the rows of its own argument; a missing value
sorts after all others ascending and before all others descending.
"""
from __future__ import annotations

import tolvin_duckdb as td
from tolvin_duckdb import not_
from tolvin_duckdb.std import aggregates as agg
from harness import Case, check, package_rows, parametrize, sql_rows
from world import CITIES, DEPT_NAMES, World, generate, oracle


def _city(rng):
    return rng.choice(CITIES)


# --- filters -----------------------------------------------------------------------------------------------


def filter_comparison(w, con, rng):
    E, t = w.Emp, rng.randint(18, 70)
    got = package_rows(w.model.where(E.age > t).select(E.id, E.name))
    return got, sql_rows(con, "SELECT id, name FROM emp WHERE age > ?", [t])


def filter_or_with_nulls(w, con, rng):
    E, t, c = w.Emp, rng.randint(18, 70), _city(rng)
    got = package_rows(w.model.where((E.age < t) | (E.city == c)).select(E.id))
    return got, sql_rows(con, "SELECT id FROM emp WHERE age < ? OR city = ?", [t, c])


def filter_and_arithmetic(w, con, rng):
    E, k = w.Emp, rng.choice((2, 5, 10))
    got = package_rows(w.model.where(E.sal > E.age * k, E.city != "Oslo").select(E.id, E.sal - E.age))
    return got, sql_rows(
        con, "SELECT id, sal - age FROM emp WHERE sal > age * ? AND city <> 'Oslo'", [k]
    )


def filter_membership(w, con, rng):
    E = w.Emp
    cities = rng.sample(CITIES, 2)
    got = package_rows(w.model.where(E.city.isin(cities), E.age.not_in([30, 40, 50])).select(E.id))
    return got, sql_rows(
        con, "SELECT id FROM emp WHERE city IN (?, ?) AND age NOT IN (30, 40, 50)", cities
    )


def filter_missing_values(w, con, rng):
    E = w.Emp
    got = package_rows(w.model.where(E, not_(E.sal)).select(E.id))
    return got, sql_rows(con, "SELECT id FROM emp WHERE sal IS NULL")


def scalar_functions_over_missing_values(w, con, rng):
    from tolvin_duckdb.std import map as maps
    from tolvin_duckdb.std import math, strings

    E, lo, hi = w.Emp, rng.randint(1, 10) * 10, rng.randint(20, 50) * 10
    got = package_rows(
        w.model.where(E).select(
            E.id,
            math.clip(E.sal, lo, hi),
            math.abs(E.age - 40),
            math.round(E.sal / 7, 2),
            math.coalesce(E.city, "none"),
            strings.length(E.city),
            maps.cardinality(strings.split(E.city, "o")),
        )
    )
    return got, sql_rows(
        con,
        "SELECT id, CASE WHEN sal IS NULL THEN NULL ELSE greatest(?, least(sal, ?)) END, abs(age - 40), "
        "round(sal / 7, 2), coalesce(city, 'none'), length(city), len(string_split(city, 'o')) FROM emp",
        [lo, hi],
    )


# --- joins through properties and relationships ------------------------------------------------------------


def join_reference_property(w, con, rng):
    E, name = w.Emp, rng.choice(DEPT_NAMES[:4])
    got = package_rows(w.model.where(E.dept.name == name).select(E.id))
    return got, sql_rows(con, "SELECT e.id FROM emp e JOIN dept d ON e.dept = d.id WHERE d.name = ?", [name])


def join_explicit_variable(w, con, rng):
    E, b = w.Emp, rng.randint(1, 20) * 100
    d = w.Dept.ref()
    got = package_rows(w.model.where(E.dept == d, d.budget > b).select(E.id, d.name))
    return got, sql_rows(
        con, "SELECT e.id, d.name FROM emp e JOIN dept d ON e.dept = d.id WHERE d.budget > ?", [b]
    )


def join_self_reference(w, con, rng):
    E = w.Emp
    got = package_rows(w.model.where(E.boss.age > E.age).select(E.id, E.boss.id))
    return got, sql_rows(con, "SELECT e.id, b.id FROM emp e JOIN emp b ON e.boss = b.id WHERE b.age > e.age")


def join_two_hops(w, con, rng):
    P, name = w.Proj, rng.choice(DEPT_NAMES[:4])
    got = package_rows(w.model.where(P.lead.dept.name == name).select(P.id, P.lead.name))
    return got, sql_rows(
        con,
        "SELECT p.id, e.name FROM proj p JOIN emp e ON p.lead = e.id JOIN dept d ON e.dept = d.id "
        "WHERE d.name = ?",
        [name],
    )


def join_relationship(w, con, rng):
    E = w.Emp
    f = E.ref()
    got = package_rows(w.model.where(E.knows(f), f.city == E.city).select(E.id, f.id))
    return got, sql_rows(
        con,
        "SELECT a.id, b.id FROM knows k JOIN emp a ON a.id = k.src JOIN emp b ON b.id = k.dst "
        "WHERE b.city = a.city",
    )


def join_relationship_cycle(w, con, rng):
    E = w.Emp
    f, g = E.ref(), E.ref()
    got = package_rows(w.model.where(E.knows(f), f.knows(g), g.knows(E)).select(E.id, f.id, g.id))
    return got, sql_rows(
        con,
        "SELECT k1.src, k1.dst, k2.dst FROM knows k1 JOIN knows k2 ON k2.src = k1.dst "
        "JOIN knows k3 ON k3.src = k2.dst AND k3.dst = k1.src",
    )


def join_relationship_to_other_concept(w, con, rng):
    E, b = w.Emp, rng.randint(1, 30) * 50
    p = w.Proj.ref()
    got = package_rows(w.model.where(E.works_on(p), p.budget >= b).select(E.name, p.id))
    return got, sql_rows(
        con,
        "SELECT e.name, p.id FROM works_on x JOIN emp e ON e.id = x.emp JOIN proj p ON p.id = x.proj "
        "WHERE p.budget >= ?",
        [b],
    )


# --- optional and negated parts ----------------------------------------------------------------------------


def optional_reference(w, con, rng):
    E, t = w.Emp, rng.randint(18, 70)
    d = w.Dept.ref().optional()
    got = package_rows(w.model.where(E.age > t, E.dept == d).select(E.id, d.name))
    return got, sql_rows(
        con, "SELECT e.id, d.name FROM emp e LEFT JOIN dept d ON e.dept = d.id WHERE e.age > ?", [t]
    )


def negated_relationship(w, con, rng):
    E = w.Emp
    f = E.ref()
    got = package_rows(w.model.where(E, not_(E.knows(f))).select(E.id))
    return got, sql_rows(con, "SELECT id FROM emp WHERE NOT EXISTS (SELECT 1 FROM knows WHERE src = emp.id)")


def negated_equality_keeps_missing(w, con, rng):
    E, c = w.Emp, _city(rng)
    got = package_rows(w.model.where(E, not_(E.city == c)).select(E.id))
    return got, sql_rows(con, "SELECT id FROM emp WHERE city <> ? OR city IS NULL", [c])


def negated_correlated_condition(w, con, rng):
    E = w.Emp
    f = E.ref()
    got = package_rows(w.model.where(E, not_(E.knows(f), f.age > E.age)).select(E.id))
    return got, sql_rows(
        con,
        "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM knows k JOIN emp f ON f.id = k.dst "
        "WHERE k.src = e.id AND f.age > e.age)",
    )


# --- aggregates --------------------------------------------------------------------------------------------


def aggregates_scalar(w, con, rng):
    E = w.Emp
    got = package_rows(
        w.model.where(E).select(agg.count(E), agg.sum(E.sal), agg.avg(E.age), agg.min(E.sal), agg.max(E.age))
    )
    return got, sql_rows(con, "SELECT count(*), sum(sal), avg(age), min(sal), max(age) FROM emp")


def aggregates_filtered(w, con, rng):
    E, c = w.Emp, _city(rng)
    got = package_rows(w.model.where(E.city == c).select(agg.count(E), agg.sum(E.sal)))
    return got, sql_rows(con, "SELECT count(*), sum(sal) FROM emp WHERE city = ?", [c])


def aggregates_per_property(w, con, rng):
    E = w.Emp
    got = package_rows(
        w.model.where(E).select(E.city, agg.count(E).per(E.city), agg.sum(E.sal).per(E.city))
    )
    return got, sql_rows(con, "SELECT city, count(*), sum(sal) FROM emp GROUP BY city")


def aggregates_per_reference_property(w, con, rng):
    E = w.Emp.ref()
    got = package_rows(w.model.where(E).select(E.dept.name, agg.median(E.sal).per(E.dept)))
    return got, sql_rows(
        con, "SELECT d.name, median(e.sal) FROM emp e JOIN dept d ON e.dept = d.id GROUP BY d.id, d.name"
    )


def aggregates_per_variable(w, con, rng):
    E = w.Emp
    d = w.Dept.ref()
    got = package_rows(w.model.where(E.dept == d).select(d.name, agg.avg(E.sal).per(d), agg.count(E).per(d)))
    return got, sql_rows(
        con, "SELECT d.name, avg(e.sal), count(*) FROM emp e JOIN dept d ON e.dept = d.id GROUP BY d.id, d.name"
    )


def aggregates_over_relationship(w, con, rng):
    E = w.Emp
    f = E.ref()
    got = package_rows(w.model.where(E.knows(f)).select(E.id, agg.count(f).per(E), agg.max(f.age).per(E)))
    return got, sql_rows(
        con, "SELECT k.src, count(*), max(f.age) FROM knows k JOIN emp f ON f.id = k.dst GROUP BY k.src"
    )


def aggregates_unrelated_concepts(w, con, rng):
    E, P, D = w.Emp, w.Proj, w.Dept
    got = package_rows(
        w.model.where().select(agg.count(E.ref()), agg.sum(P.ref().budget), agg.max(D.ref().budget))
    )
    return got, sql_rows(
        con, "SELECT (SELECT count(*) FROM emp), (SELECT sum(budget) FROM proj), (SELECT max(budget) FROM dept)"
    )


def aggregates_unrelated_shared_concept(w, con, rng):
    E, P = w.Emp, w.Proj
    got = package_rows(w.model.where().select(agg.count(E), agg.sum(E.sal), agg.count(P), agg.avg(P.budget)))
    return got, sql_rows(
        con,
        "SELECT (SELECT count(*) FROM emp), (SELECT sum(sal) FROM emp), (SELECT count(*) FROM proj), "
        "(SELECT avg(budget) FROM proj)",
    )


def aggregates_unrelated_in_one_expression(w, con, rng):
    E, P = w.Emp, w.Proj
    got = package_rows(w.model.where().select((agg.sum(P.budget) / agg.count(E)).alias("per_head")))
    return got, sql_rows(con, "SELECT (SELECT sum(budget) FROM proj) / (SELECT count(*) FROM emp)")


def aggregates_as_a_condition(w, con, rng):
    E, D, n = w.Emp, w.Dept, rng.randint(2, 12)
    got = package_rows(w.model.where(E.dept == D, agg.count(E).per(D) > n).select(D.id, agg.sum(E.sal).per(D)))
    return got, sql_rows(
        con, "SELECT d.id, sum(e.sal) FROM emp e JOIN dept d ON d.id = e.dept GROUP BY d.id HAVING count(*) > ?", [n]
    )


def aggregates_negated_as_a_condition(w, con, rng):
    E, n = w.Emp, rng.randint(0, 3)
    f = E.ref()
    got = package_rows(w.model.where(E.age > 30, not_(agg.count(f).where(E.knows(f)).per(E) > n)).select(E.id))
    return got, sql_rows(
        con,
        "SELECT id FROM emp e WHERE age > 30 AND NOT ((SELECT count(*) FROM knows k WHERE k.src = e.id) > ?)",
        [n],
    )


def aggregates_over_related_targets(w, con, rng):
    E = w.Emp
    p = w.Proj.ref()
    got = package_rows(
        w.model.where(E.works_on(p)).select(E.id, agg.sum(p.budget).per(E), agg.count(p).per(E))
    )
    return got, sql_rows(
        con,
        "SELECT x.emp, sum(p.budget), count(*) FROM works_on x JOIN proj p ON p.id = x.proj "
        "JOIN emp e ON e.id = x.emp GROUP BY x.emp",
    )


def aggregate_beside_rows(w, con, rng):
    E, P, t = w.Emp, w.Proj, rng.randint(40, 70)
    got = package_rows(w.model.where(E.age > t).select(E.id, agg.count(P), agg.sum(P.budget)))
    return got, sql_rows(
        con,
        "SELECT id, (SELECT count(*) FROM proj), (SELECT sum(budget) FROM proj) FROM emp WHERE age > ?",
        [t],
    )


def aggregates_with_their_own_condition(w, con, rng):
    E, c, t = w.Emp, _city(rng), rng.randint(20, 60)
    got = package_rows(
        w.model.where(E.age > t).select(agg.count(E), agg.sum(E.sal).where(E.city == c).alias("in_city"))
    )
    return got, sql_rows(
        con, "SELECT count(*), sum(sal) FILTER (WHERE city = ?) FROM emp WHERE age > ?", [c, t]
    )


def aggregates_per_group_over_unjoined_references(w, con, rng):
    # Each per-key aggregate is over the references its own filters relate to the key: a key that only one
    # side reaches has one row, with 0 for the other side's count or sum.
    E, P, D = w.Emp, w.Proj, w.Dept
    got = package_rows(
        w.model.where(E.dept == D, P.lead.dept == D).select(
            td.distinct(D.id, agg.count(E).per(D).alias("staff"), agg.sum(P.budget).per(D).alias("budget"))
        )
    )
    return got, sql_rows(
        con,
        "SELECT d.id, coalesce(s.n, 0), coalesce(b.total, 0) FROM dept d "
        "LEFT JOIN (SELECT dept, count(*) AS n FROM emp GROUP BY dept) s ON s.dept = d.id "
        "LEFT JOIN (SELECT l.dept, sum(p.budget) AS total, count(*) AS n FROM proj p JOIN emp l ON l.id = p.lead "
        "GROUP BY l.dept) b ON b.dept = d.id WHERE s.n IS NOT NULL OR b.n IS NOT NULL",
    )


def aggregates_beside_a_set_operation(w, con, rng):
    E, P, t = w.Emp, w.Proj, rng.randint(30, 60)
    ages = td.union(
        w.model.where(E.age > t).select(E.id, E.sal), w.model.where(E.city == "Oslo").select(E.id, E.sal)
    )
    got = package_rows(w.model.where().select(agg.sum(ages[1]).alias("s"), agg.count(P).alias("n")))
    return got, sql_rows(
        con,
        "SELECT (SELECT sum(sal) FROM (SELECT id, sal FROM emp WHERE age > ? UNION SELECT id, sal FROM emp "
        "WHERE city = 'Oslo')), (SELECT count(*) FROM proj)",
        [t],
    )


def distinct_values(w, con, rng):
    E, t = w.Emp, rng.randint(20, 60)
    got = package_rows(w.model.where(E.age > t).select(td.distinct(E.city, E.dept)))
    return got, sql_rows(con, "SELECT DISTINCT city, dept FROM emp WHERE age > ?", [t])


def case_chain(w, con, rng):
    E, t = w.Emp, rng.randint(20, 60)
    chain = w.model.where(E.age > t).select(E.age) | 0
    got = package_rows(w.model.select(E.id, chain.alias("v")))
    return got, sql_rows(con, "SELECT id, CASE WHEN age > ? THEN age ELSE 0 END FROM emp", [t])


def string_function_filter(w, con, rng):
    from tolvin_duckdb.std import strings

    E, prefix = w.Emp, rng.choice(("e1", "e2", "e3"))
    got = package_rows(w.model.where(strings.startswith(E.name, prefix)).select(E.id, strings.upper(E.city)))
    return got, sql_rows(con, "SELECT id, upper(city) FROM emp WHERE starts_with(name, ?)", [prefix])


# --- ranking, windows and top-k# --- ranking, windows and top-k ----------------------------------------------------------------------------


def ranking_per_group(w, con, rng):
    E = w.Emp
    got = package_rows(
        w.model.where(E.city).select(E.id, agg.rank(agg.desc(E.sal)).per(E.city))
    )
    return got, sql_rows(
        con,
        "SELECT id, rank() OVER (PARTITION BY city ORDER BY sal DESC NULLS FIRST) FROM emp WHERE city IS NOT NULL",
    )


def ranking_dense_and_row_number(w, con, rng):
    E, t = w.Emp, rng.randint(18, 50)
    got = package_rows(
        w.model.where(E.age > t).select(
            E.id, agg.dense_rank(E.age), agg.row_number(agg.desc(E.age), E.id)
        )
    )
    return got, sql_rows(
        con,
        "SELECT id, dense_rank() OVER (ORDER BY age), row_number() OVER (ORDER BY age DESC, id) "
        "FROM emp WHERE age > ?",
        [t],
    )


def window_running_sum(w, con, rng):
    E = w.Emp
    got = package_rows(
        w.model.where(E.dept == w.Dept).select(E.id, agg.cumsum_asc(E.sal, E.id).per(w.Dept), agg.sum_over(E.sal))
    )
    return got, sql_rows(
        con,
        "SELECT e.id, sum(e.sal) OVER (PARTITION BY e.dept ORDER BY e.id ROWS UNBOUNDED PRECEDING), "
        "sum(e.sal) OVER () FROM emp e JOIN dept d ON e.dept = d.id",
    )


def window_lag(w, con, rng):
    E = w.Emp
    got = package_rows(w.model.where(E.age > 0).select(E.id, agg.lag(E.sal, E.id).per(E.city)))
    return got, sql_rows(
        con, "SELECT id, lag(sal) OVER (PARTITION BY city ORDER BY id) FROM emp WHERE age > 0"
    )


def top_k(w, con, rng):
    E, k = w.Emp, rng.randint(1, 12)
    got = package_rows(w.model.where(E.sal > 0, agg.top(k, E.sal, E.id)).select(E.id))
    return got, sql_rows(con, "SELECT id FROM emp WHERE sal > 0 ORDER BY sal DESC, id DESC LIMIT ?", [k])


def top_k_per_group(w, con, rng):
    E, k = w.Emp, rng.randint(1, 3)
    D = w.Dept
    got = package_rows(w.model.where(E.dept == D, agg.top(k, E.sal, E.id).per(D)).select(D.id, E.id))
    return got, sql_rows(
        con,
        "SELECT dept, id FROM (SELECT dept, id, row_number() OVER (PARTITION BY dept ORDER BY sal DESC NULLS FIRST, "
        "id DESC) AS r FROM emp e WHERE dept IS NOT NULL AND EXISTS (SELECT 1 FROM dept d WHERE d.id = e.dept)) "
        "WHERE r <= ?",
        [k],
    )


def bottom_k(w, con, rng):
    E, k = w.Emp, rng.randint(1, 12)
    got = package_rows(w.model.where(E.age > 0, agg.bottom(k, E.age, E.id)).select(E.id))
    return got, sql_rows(con, "SELECT id FROM emp WHERE age > 0 ORDER BY age, id LIMIT ?", [k])


def top_k_distinct(w, con, rng):
    E, k = w.Emp, rng.randint(2, 15)
    got = package_rows(w.model.where(E.sal > 0, agg.top(k, E.sal, E.id)).select(td.distinct(E.city)))
    return got, sql_rows(
        con, "SELECT DISTINCT city FROM (SELECT city FROM emp WHERE sal > 0 ORDER BY sal DESC, id DESC LIMIT ?)", [k]
    )


# --- set operations ----------------------------------------------------------------------------------------


def _older(w, t):
    return w.model.where(w.Emp.age > t).select(w.Emp.city.alias("c"))


def _living_in(w, c):
    return w.model.where(w.Emp.city == c).select(w.Emp.city.alias("c"))


def set_union(w, con, rng):
    t, c = rng.randint(30, 60), _city(rng)
    got = package_rows(td.union(_older(w, t), _living_in(w, c)))
    return got, sql_rows(con, "SELECT city FROM emp WHERE age > ? UNION SELECT city FROM emp WHERE city = ?", [t, c])


def set_concat(w, con, rng):
    t, c = rng.randint(30, 60), _city(rng)
    got = package_rows(td.concat(_older(w, t), _living_in(w, c)))
    return got, sql_rows(
        con, "SELECT city FROM emp WHERE age > ? UNION ALL SELECT city FROM emp WHERE city = ?", [t, c]
    )


def set_intersect(w, con, rng):
    E, t = w.Emp, rng.randint(25, 55)
    older = w.model.where(E.age > t).select(E.id)
    knowing = w.model.where(E.knows(E.ref())).select(E.id)
    got = package_rows(td.intersect(older, knowing))
    return got, sql_rows(con, "SELECT id FROM emp WHERE age > ? INTERSECT SELECT src FROM knows", [t])


def set_except(w, con, rng):
    E, t = w.Emp, rng.randint(25, 55)
    older = w.model.where(E.age > t).select(E.id)
    knowing = w.model.where(E.knows(E.ref())).select(E.id)
    got = package_rows(td.except_(older, knowing))
    return got, sql_rows(con, "SELECT id FROM emp WHERE age > ? EXCEPT SELECT src FROM knows", [t])


CASES = [
    Case(f.__name__, f)
    for f in (
        filter_comparison,
        filter_or_with_nulls,
        filter_and_arithmetic,
        filter_membership,
        filter_missing_values,
        scalar_functions_over_missing_values,
        join_reference_property,
        join_explicit_variable,
        join_self_reference,
        join_two_hops,
        join_relationship,
        join_relationship_cycle,
        join_relationship_to_other_concept,
        optional_reference,
        negated_relationship,
        negated_equality_keeps_missing,
        negated_correlated_condition,
        aggregates_scalar,
        aggregates_filtered,
        aggregates_per_property,
        aggregates_per_reference_property,
        aggregates_per_variable,
        aggregates_over_relationship,
        aggregates_unrelated_concepts,
        aggregates_unrelated_shared_concept,
        aggregates_unrelated_in_one_expression,
        aggregates_as_a_condition,
        aggregates_negated_as_a_condition,
        aggregates_over_related_targets,
        aggregate_beside_rows,
        aggregates_with_their_own_condition,
        aggregates_per_group_over_unjoined_references,
        aggregates_beside_a_set_operation,
        distinct_values,
        case_chain,
        string_function_filter,
        ranking_per_group,
        ranking_dense_and_row_number,
        window_running_sum,
        window_lag,
        top_k,
        top_k_per_group,
        bottom_k,
        top_k_distinct,
        set_union,
        set_concat,
        set_intersect,
        set_except,
    )
]


@parametrize(CASES)
def test_query_shapes(case, seed):
    check(case, seed)


def test_loaders_agree():
    # The worlds above are loaded with plain INSERTs; the package's own fact loaders give the same model.
    data = generate(3)
    direct, loaded = World(data), World(data, load=False)
    loaded.load_with_fact_loaders()
    for world in (direct, loaded):
        E, f, p = world.Emp, world.Emp.ref(), world.Proj.ref()
        world.answers = [
            sorted(package_rows(world.model.where(E).select(E.id, E.name, E.age, E.sal, E.city)), key=repr),
            sorted(package_rows(world.model.where(E.dept == world.Dept).select(E.id, world.Dept.id))),
            sorted(package_rows(world.model.where(E.boss == f).select(E.id, f.id))),
            sorted(package_rows(world.model.where(world.Proj.lead == E).select(world.Proj.id, E.id))),
            sorted(package_rows(world.model.where(E.knows(f)).select(E.id, f.id))),
            sorted(package_rows(world.model.where(E.works_on(p)).select(E.id, p.id))),
        ]
    assert direct.answers == loaded.answers
    con = oracle(data)
    assert direct.answers[4] == sorted(con.execute("SELECT src, dst FROM knows").fetchall())
