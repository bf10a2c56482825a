"""Query shapes the package answers in several pieces or rewrites, against hand-written DuckDB SQL.

Aggregates over references no filter joins, aggregates beside an embedded set operation, top-k selections
under aggregates and distinct projections, pivots, `|` case chains, set operations, orderings and groupings
with missing values. Each case states the language's meaning in SQL over the seeded worlds of `world.py`.
Where a top-k boundary falls inside a run of equal sort values, only what every valid answer shares is
compared: the aggregate of the sort values themselves, or the distinct sort values.
"""
from __future__ import annotations

import tolvin_duckdb as td
from tolvin_duckdb import not_
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer, String
from harness import Case, check, frame_rows, normalize, package_rows, parametrize, sql_rows
from world import CITIES, World


def _city(rng):
    return rng.choice(CITIES)


def _in_order(rows):
    """An ordered answer as one row, so that the comparison keeps its order."""
    return [("ordered",) + tuple(v for row in rows for v in row)]


# --- aggregates over references that no filter joins -------------------------------------------------------

_STAFF = "SELECT dept AS d, count(*) AS n FROM emp e WHERE {cond} GROUP BY dept"
_LED = "SELECT l.dept AS d, sum(p.budget) AS total FROM proj p JOIN emp l ON l.id = p.lead WHERE {cond} GROUP BY l.dept"
_UNDER = "SELECT b.dept AS d, count(*) AS n FROM emp e JOIN emp b ON b.id = e.boss GROUP BY b.dept"


def _per_dept(con, parts, params=()):
    """Per department, each sub-result's value (0 where it has no row), for departments some sub-result reaches."""
    joins = " ".join(f"LEFT JOIN ({sql}) s{i} ON s{i}.d = dept.id" for i, (sql, _) in enumerate(parts))
    values = ", ".join(f"coalesce(s{i}.{col}, 0)" for i, (_, col) in enumerate(parts))
    reached = " OR ".join(f"s{i}.d IS NOT NULL" for i in range(len(parts)))
    return sql_rows(con, f"SELECT dept.id, {values} FROM dept {joins} WHERE {reached}", list(params))


def per_key_aggregates_three_unjoined_references(w, con, rng):
    E, P, D = w.Emp, w.Proj, w.Dept
    b = E.ref()
    got = package_rows(
        w.model.where(E.dept == D, P.lead.dept == D, b.boss.dept == D).select(
            td.distinct(
                D.id,
                agg.count(E).per(D).alias("staff"),
                agg.sum(P.budget).per(D).alias("led"),
                agg.count(b).per(D).alias("under"),
            )
        )
    )
    return got, _per_dept(
        con,
        [(_STAFF.format(cond="true"), "n"), (_LED.format(cond="true"), "total"), (_UNDER, "n")],
    )


def per_key_aggregates_two_over_one_reference(w, con, rng):
    # Two figures of the projects beside one of the staff: the projects' pair comes from one sub-query.
    E, P, D = w.Emp, w.Proj, w.Dept
    query = w.model.where(E.dept == D, P.lead.dept == D).select(
        D.id.alias("d"),
        agg.count(E).per(D).alias("staff"),
        agg.sum(P.budget).per(D).alias("led"),
        agg.max(P.budget).per(D).alias("top"),
    )
    got = [("df",) + r for r in package_rows(query)] + [("sql",) + r for r in _text_rows(query)]
    rows = sql_rows(
        con,
        "SELECT dept.id, coalesce(s.n, 0), coalesce(l.total, 0), l.top FROM dept "
        f"LEFT JOIN ({_STAFF.format(cond='true')}) s ON s.d = dept.id "
        "LEFT JOIN (SELECT l.dept AS d, sum(p.budget) AS total, max(p.budget) AS top FROM proj p "
        "JOIN emp l ON l.id = p.lead GROUP BY l.dept) l ON l.d = dept.id "
        "WHERE s.d IS NOT NULL OR l.d IS NOT NULL",
    )
    return got, [(road,) + row for road in ("df", "sql") for row in rows]


def _text_rows(query, params=None):
    """The rows of the query's SQL text, run as it stands on the model's connection."""
    return query.model.con.execute(query.to_sql(), params or {}).fetchall()


def per_key_aggregates_through_the_sql_text(w, con, rng):
    # The SQL text answers as the DataFrame does: each group of aggregates over its own references, the
    # groups joined on the key (a department some group reaches), an ungrouped figure and a parameter too.
    from tolvin_duckdb.parameter import Parameter

    E, P, D = w.Emp, w.Proj, w.Dept
    b = E.ref()
    t = rng.randint(20, 60)
    query = w.model.where(E.dept == D, E.age > Parameter("t"), P.lead.dept == D, b.boss.dept == D).select(
        D.id.alias("d"),
        agg.count(E).per(D).alias("staff"),
        agg.sum(P.budget).per(D).alias("led"),
        agg.count(b).per(D).alias("under"),
        agg.count(P).alias("projects"),
    )
    frame = query.to_df(params={"t": t})
    assert list(frame.columns) == ["d", "staff", "led", "under", "projects"]
    got = [("df",) + r for r in frame_rows(frame)] + [("sql",) + r for r in _text_rows(query, {"t": t})]
    rows = _per_dept(
        con, [(_STAFF.format(cond="e.age > ?"), "n"), (_LED.format(cond="true"), "total"), (_UNDER, "n")], [t]
    )
    (n_projects,) = con.execute(
        "SELECT count(*) FROM proj p JOIN emp l ON l.id = p.lead JOIN dept d ON d.id = l.dept"
    ).fetchone()
    return got, [(road,) + row + (n_projects,) for road in ("df", "sql") for row in rows]


def per_key_aggregates_each_under_its_own_filter(w, con, rng):
    # A filter over one aggregate's references narrows that aggregate alone.
    E, P, D = w.Emp, w.Proj, w.Dept
    t, lo = rng.randint(20, 60), rng.randint(1, 30) * 50
    got = package_rows(
        w.model.where(E.dept == D, E.age > t, P.lead.dept == D, P.budget >= lo).select(
            D.id, agg.count(E).per(D).alias("staff"), agg.sum(P.budget).per(D).alias("led")
        )
    )
    return got, _per_dept(
        con,
        [(_STAFF.format(cond="e.age > ?"), "n"), (_LED.format(cond="p.budget >= ?"), "total")],
        [t, lo],
    )


def per_key_aggregates_beside_an_ungrouped_one(w, con, rng):
    # An ungrouped aggregate over a concept no filter mentions is over all of its entities.
    E, P, D = w.Emp, w.Proj, w.Dept
    got = package_rows(
        w.model.where(E.dept == D, P.lead.dept == D).select(
            td.distinct(
                D.id,
                agg.count(E).per(D).alias("staff"),
                agg.sum(P.budget).per(D).alias("led"),
                agg.count(w.Dept.ref()).alias("depts"),
            )
        )
    )
    rows = _per_dept(con, [(_STAFF.format(cond="true"), "n"), (_LED.format(cond="true"), "total")])
    (n_depts,) = con.execute("SELECT count(*) FROM dept").fetchone()
    return got, [row + (n_depts,) for row in rows]


def per_key_aggregates_beside_an_ungrouped_one_over_a_filtered_reference(w, con, rng):
    # An ungrouped count of the employees the query's filters keep, beside per-department figures.
    E, P, D = w.Emp, w.Proj, w.Dept
    t = rng.randint(20, 60)
    got = package_rows(
        w.model.where(E.dept == D, E.age > t, P.lead.dept == D).select(
            td.distinct(
                D.id,
                agg.count(E).per(D).alias("staff"),
                agg.sum(P.budget).per(D).alias("led"),
                agg.count(E).alias("all_staff"),
            )
        )
    )
    rows = _per_dept(
        con, [(_STAFF.format(cond="e.age > ?"), "n"), (_LED.format(cond="true"), "total")], [t]
    )
    (n,) = con.execute(
        "SELECT count(*) FROM emp e WHERE age > ? AND EXISTS (SELECT 1 FROM dept d WHERE d.id = e.dept)", [t]
    ).fetchone()
    return got, [row + (n,) for row in rows]


# --- ungrouped aggregates beside an embedded set operation -------------------------------------------------


def _city_and_pay(w, cond):
    return w.model.where(cond).select(w.Emp.city.alias("c"), w.Emp.sal.alias("s"))


def scalar_aggregates_over_a_concatenation_and_concepts(w, con, rng):
    E, P, t = w.Emp, w.Proj, rng.randint(30, 60)
    both = td.concat(
        _city_and_pay(w, E.age > t),
        _city_and_pay(w, E.city == "Oslo"),
    )
    got = package_rows(
        w.model.where().select(
            agg.sum(both[1]).alias("s"), agg.count(both[0]).alias("n"), agg.count(P).alias("p"),
            agg.max(E.age).alias("m"),
        )
    )
    return got, sql_rows(
        con,
        "WITH u AS (SELECT city AS c, sal AS s FROM emp WHERE age > ? UNION ALL "
        "SELECT city, sal FROM emp WHERE city = 'Oslo') "
        "SELECT (SELECT sum(s) FROM u), (SELECT count(c) FROM u), (SELECT count(*) FROM proj), "
        "(SELECT max(age) FROM emp)",
        [t],
    )


def scalar_aggregates_over_a_filtered_union(w, con, rng):
    E, t, s = w.Emp, rng.randint(30, 60), rng.randint(10, 40) * 10
    both = td.union(
        _city_and_pay(w, E.age > t),
        _city_and_pay(w, E.city == "Oslo"),
    )
    got = package_rows(
        w.model.where(both[1] > s).select(
            agg.sum(both[1]).alias("s"), agg.count(both[0]).alias("n"), agg.min(both[1]).alias("m")
        )
    )
    return got, sql_rows(
        con,
        "SELECT sum(s), count(c), min(s) FROM (SELECT city AS c, sal AS s FROM emp WHERE age > ? UNION "
        "SELECT city, sal FROM emp WHERE city = 'Oslo') WHERE s > ?",
        [t, s],
    )


# --- aggregates over a top-k selection ---------------------------------------------------------------------


def aggregates_over_top_k_with_ties(w, con, rng):
    # Without a tie-break the k rows are open at the boundary; the sum, count and least of their sort values
    # are not.
    E, k = w.Emp, rng.randint(1, 15)
    got = package_rows(
        w.model.where(E.sal > 0, agg.top(k, E.sal)).select(agg.sum(E.sal), agg.count(E), agg.min(E.sal))
    )
    return got, sql_rows(
        con, "SELECT sum(sal), count(*), min(sal) FROM (SELECT sal FROM emp WHERE sal > 0 ORDER BY sal DESC LIMIT ?)",
        [k],
    )


def aggregate_expressions_over_bottom_k(w, con, rng):
    E, k = w.Emp, rng.randint(1, 15)
    got = package_rows(
        w.model.where(E.age > 0, agg.bottom(k, E.age, E.id)).select(
            (agg.max(E.age) - agg.min(E.age)).alias("spread"), agg.avg(E.sal).alias("pay"),
            agg.count(td.distinct(E.city)).alias("cities"),
        )
    )
    return got, sql_rows(
        con,
        "SELECT max(age) - min(age), avg(sal), count(DISTINCT city) FROM "
        "(SELECT * FROM emp WHERE age > 0 ORDER BY age, id LIMIT ?)",
        [k],
    )


def aggregates_over_top_k_with_missing_sort_values(w, con, rng):
    # Descending, a missing value sorts before every other.
    E, k = w.Emp, rng.randint(1, 20)
    got = package_rows(w.model.where(E, agg.top(k, E.sal, E.id)).select(agg.count(E), agg.sum(E.age)))
    return got, sql_rows(
        con, "SELECT count(*), sum(age) FROM (SELECT * FROM emp ORDER BY sal DESC NULLS FIRST, id DESC LIMIT ?)",
        [k],
    )


# --- distinct values of a top-k selection, and the k highest distinct values -------------------------------


def distinct_sort_values_of_top_k(w, con, rng):
    # The distinct values among the k best rows are fixed even when the k-th row ties, and come highest first.
    E, k = w.Emp, rng.randint(1, 15)
    got = frame_rows(w.model.where(E.sal > 0, agg.top(k, agg.desc(E.sal))).select(td.distinct(E.sal)).to_df())
    return _in_order(got), _in_order(sql_rows(
        con,
        "SELECT DISTINCT sal FROM (SELECT sal FROM emp WHERE sal > 0 ORDER BY sal DESC LIMIT ?) ORDER BY sal DESC",
        [k],
    ))


def distinct_sort_values_of_bottom_k(w, con, rng):
    E, k = w.Emp, rng.randint(1, 15)
    got = frame_rows(w.model.where(E.age > 0, agg.bottom(k, E.age)).select(td.distinct(E.age)).to_df())
    return _in_order(got), _in_order(sql_rows(
        con, "SELECT DISTINCT age FROM (SELECT age FROM emp WHERE age > 0 ORDER BY age LIMIT ?) ORDER BY age", [k]
    ))


def distinct_values_of_top_k_over_another_column(w, con, rng):
    E, k = w.Emp, rng.randint(1, 15)
    got = package_rows(w.model.where(E.age > 0, agg.top(k, E.age, E.id)).select(td.distinct(E.city, E.dept)))
    return got, sql_rows(
        con,
        "SELECT DISTINCT city, dept FROM (SELECT * FROM emp WHERE age > 0 ORDER BY age DESC, id DESC LIMIT ?)",
        [k],
    )


def top_distinct_values(w, con, rng):
    E, k = w.Emp, rng.randint(1, 8)
    got = frame_rows(w.model.where(E.sal > 0, agg.top_distinct(k, agg.desc(E.sal))).select(td.distinct(E.sal)).to_df())
    return _in_order(got), _in_order(sql_rows(
        con, "SELECT DISTINCT sal FROM emp WHERE sal > 0 ORDER BY sal DESC LIMIT ?", [k]
    ))


def bottom_distinct_values_with_missing_ones(w, con, rng):
    # Ascending, a missing city sorts after every other: it is among the k lowest only past the known cities.
    E, k = w.Emp, rng.randint(1, 5)
    got = frame_rows(w.model.where(E, agg.bottom_distinct(k, E.city)).select(td.distinct(E.city)).to_df())
    return _in_order(got), _in_order(sql_rows(
        con, "SELECT DISTINCT city FROM emp ORDER BY city ASC NULLS LAST LIMIT ?", [k]
    ))


def top_distinct_pairs_by_one_of_them(w, con, rng):
    # Pairs tied on the sort value may trade places at the boundary; their sort values, in order, may not.
    E, k, t = w.Emp, rng.randint(1, 10), rng.randint(18, 50)
    got = frame_rows(
        w.model.where(E.age > t, E.sal > 0, agg.top_distinct(k, agg.desc(E.sal)))
        .select(td.distinct(E.city.alias("c"), E.sal.alias("s"))).to_df()[["s"]]
    )
    return _in_order(got), _in_order(sql_rows(
        con, "SELECT s FROM (SELECT DISTINCT city AS c, sal AS s FROM emp WHERE age > ? AND sal > 0) "
        "ORDER BY s DESC LIMIT ?", [t, k]
    ))


def distinct_values_in_order(w, con, rng):
    # An ordering without a limit keeps every row and orders the distinct values; missing ones last going up.
    E = w.Emp
    cities = frame_rows(w.model.where(E, agg.order_by(E.city)).select(td.distinct(E.city)).to_df())
    pairs = frame_rows(
        w.model.where(E.age > 0, agg.bottom_distinct(5, E.city, E.age)).select(td.distinct(E.city, E.age)).to_df()
    )
    return _in_order(cities) + _in_order(pairs), _in_order(
        sql_rows(con, "SELECT DISTINCT city FROM emp ORDER BY city NULLS LAST")
    ) + _in_order(sql_rows(con, "SELECT DISTINCT city, age FROM emp WHERE age > 0 ORDER BY city NULLS LAST, age LIMIT 5"))


def distinct_of_a_limit_without_order(w, con, rng):
    # Any k rows: the answer is some set of at most k distinct cities, each one that occurs.
    E, k = w.Emp, rng.randint(1, 10)
    got = normalize(package_rows(w.model.where(E, agg.limit(k)).select(td.distinct(E.city))))
    cities = set(normalize(sql_rows(con, "SELECT DISTINCT city FROM emp")))
    values = [row for row in got]
    return (len(values) <= k, len(set(values)) == len(values), set(values) <= cities), (True, True, True)


# --- pivots --------------------------------------------------------------------------------------------------


def pivot_with_missing_combinations(w, con, rng):
    # A pivot value no row of a group has: the group's sum is missing there, its count 0.
    E = w.Emp
    a, b = rng.sample(range(18, 71), 2)
    sums = w.model.where(E).pivot(E.city, E.age, E.sal, [a, b, 99])
    counts = w.model.where(E).pivot(E.city, E.age, E, {a: "na", 99: "n99"}, agg_func="count")
    got = [tuple(r) for r in frame_rows(sums.to_df())] + [("n",) + tuple(r) for r in frame_rows(counts.to_df())]
    expected = sql_rows(
        con,
        "SELECT city, sum(sal) FILTER (WHERE age = ?), sum(sal) FILTER (WHERE age = ?), "
        "sum(sal) FILTER (WHERE age = 99) FROM emp GROUP BY city",
        [a, b],
    ) + sql_rows(
        con,
        "SELECT 'n', city, count(*) FILTER (WHERE age = ?), count(*) FILTER (WHERE age = 99) FROM emp GROUP BY city",
        [a],
    )
    return got, expected


def pivot_through_the_sql_text(w, con, rng):
    # With parameter values a query runs from its SQL text: the pivot's per-column conditions stay
    # conditions of their own aggregates there too.
    from tolvin_duckdb.parameter import Parameter

    E = w.Emp
    a, s = rng.randint(18, 70), rng.randint(10, 40) * 10
    query = w.model.where(E.sal > Parameter("s")).pivot(E.city, E.age, E.sal, [a, 99])
    got = frame_rows(query.to_df(params={"s": s}))
    return got, sql_rows(
        con,
        "SELECT city, sum(sal) FILTER (WHERE age = ?), sum(sal) FILTER (WHERE age = 99) FROM emp WHERE sal > ? "
        "GROUP BY city",
        [a, s],
    )


# --- case chains -------------------------------------------------------------------------------------------


def case_chain_passes_missing_values_on(w, con, rng):
    # An arm whose condition holds but whose value is missing hands the row to the next arm.
    E, t, c = w.Emp, rng.randint(20, 60), _city(rng)
    chain = w.model.where(E.age > t).select(E.sal) | w.model.where(E.city == c).select(E.age * 10) | -1
    got = package_rows(w.model.select(E.id, chain.alias("v")))
    return got, sql_rows(
        con,
        "SELECT id, coalesce(CASE WHEN age > ? THEN sal END, CASE WHEN city = ? THEN age * 10 END, -1) FROM emp",
        [t, c],
    )


def case_chain_buckets(w, con, rng):
    E, lo, hi = w.Emp, rng.randint(20, 35), rng.randint(40, 60)
    chain = (
        w.model.where(E.age < lo).select("young")
        | w.model.where(E.age < hi).select("mid")
        | w.model.where(E.age >= hi).select("old")
        | "unknown"
    )
    got = package_rows(w.model.select(E.id, chain.alias("band")))
    return got, sql_rows(
        con,
        "SELECT id, CASE WHEN age < ? THEN 'young' WHEN age < ? THEN 'mid' WHEN age >= ? THEN 'old' "
        "ELSE 'unknown' END FROM emp",
        [lo, hi, hi],
    )


def case_chain_through_a_reference(w, con, rng):
    # An arm that reads the department does not drop the employees without one.
    E, b = w.Emp, rng.randint(1, 20) * 100
    chain = w.model.where(E.dept.budget > b).select(E.dept.name) | w.model.where(E).select(E.city) | "none"
    got = package_rows(w.model.select(E.id, chain.alias("v")))
    return got, sql_rows(
        con,
        "SELECT e.id, coalesce(CASE WHEN d.budget > ? THEN d.name END, e.city, 'none') "
        "FROM emp e LEFT JOIN dept d ON d.id = e.dept",
        [b],
    )


def case_chain_with_negated_condition(w, con, rng):
    E, c = w.Emp, _city(rng)
    chain = w.model.where(not_(E.city == c)).select(E.age) | 0
    got = package_rows(w.model.select(E.id, chain.alias("v")))
    return got, sql_rows(
        con, "SELECT id, coalesce(CASE WHEN city <> ? OR city IS NULL THEN age END, 0) FROM emp", [c]
    )


def case_chain_of_aggregates(w, con, rng):
    # An aggregate arm is over the rows where its condition holds: a count over none is 0, a sum over none
    # is missing and takes the next arm.
    E, t = w.Emp, rng.randint(30, 60)
    f = E.ref()
    older = w.model.where(E.age > t).select(agg.count(E).per(E.city)) | 0
    per_city = package_rows(w.model.where(E).select(E.city, older.alias("n")))
    known = w.model.where(E.knows(f), f.age > t).select(agg.sum(f.age).per(E)) | -1
    per_emp = package_rows(w.model.where(E).select(E.id, known.alias("n")))
    got = [("city",) + r for r in per_city] + [("emp",) + r for r in per_emp]
    return got, sql_rows(
        con, "SELECT 'city', city, count(*) FILTER (WHERE age > ?) FROM emp GROUP BY city", [t]
    ) + sql_rows(
        con,
        "SELECT 'emp', e.id, coalesce((SELECT sum(f.age) FROM knows k JOIN emp f ON f.id = k.dst "
        "WHERE k.src = e.id AND f.age > ?), -1) FROM emp e",
        [t],
    )


# --- set operations ----------------------------------------------------------------------------------------


def _pairs(w, cond):
    E = w.Emp
    return w.model.where(cond).select(E.city.alias("c"), E.dept.id.alias("d"))


def union_removes_duplicates_with_missing_values(w, con, rng):
    # Rows equal up to their missing values are one row; an employee without a department has no pair.
    E, t, s = w.Emp, rng.randint(30, 60), rng.randint(10, 40) * 10
    got = package_rows(td.union(_pairs(w, E.age > t), _pairs(w, E.sal > s)))
    return got, sql_rows(
        con,
        "SELECT e.city, d.id FROM emp e JOIN dept d ON d.id = e.dept WHERE e.age > ? UNION "
        "SELECT e.city, d.id FROM emp e JOIN dept d ON d.id = e.dept WHERE e.sal > ?",
        [t, s],
    )


def union_of_integer_and_real_columns(w, con, rng):
    # 30 and 30.0 are one value of the combined column.
    E, t = w.Emp, rng.randint(30, 60)
    ages = w.model.where(E.age > t).select(E.age.alias("v"))
    pay = w.model.where(E.sal < 300).select((E.sal / 10).alias("v"))
    got = package_rows(td.union(ages, pay))
    return got, sql_rows(
        con, "SELECT age FROM emp WHERE age > ? UNION SELECT sal / 10 FROM emp WHERE sal < 300", [t]
    )


def nested_set_operations(w, con, rng):
    E, t, c = w.Emp, rng.randint(30, 60), _city(rng)
    cities = lambda cond: w.model.where(cond).select(E.city.alias("c"))  # noqa: E731
    got = package_rows(
        td.except_(td.concat(cities(E.age > t), cities(E.sal > 200)), td.intersect(cities(E.city == c), cities(E.age > 0)))
    )
    return got, sql_rows(
        con,
        "(SELECT city FROM emp WHERE age > ? UNION ALL SELECT city FROM emp WHERE sal > 200) EXCEPT "
        "(SELECT city FROM emp WHERE city = ? INTERSECT SELECT city FROM emp WHERE age > 0)",
        [t, c],
    )


def union_of_grouped_members_with_conditional_aggregates(w, con, rng):
    # A set operation runs from its SQL text: each member's own FILTER stays with its aggregate.
    E, t, s = w.Emp, rng.randint(20, 40), rng.randint(10, 40) * 10
    paid = w.model.where(E.age > t).select(
        E.city.alias("c"), agg.count(E).where(E.sal > s).per(E.city).alias("n"), agg.count(E).per(E.city).alias("m")
    )
    older = w.model.where(E.age > 60).select(
        E.city.alias("c"), agg.count(E).per(E.city).alias("n"), agg.max(E.age).per(E.city).alias("m")
    )
    got = package_rows(td.union(paid, older))
    return got, sql_rows(
        con,
        "SELECT city, count(*) FILTER (WHERE sal > ?), count(*) FROM emp WHERE age > ? GROUP BY city UNION "
        "SELECT city, count(*), max(age) FROM emp WHERE age > 60 GROUP BY city",
        [s, t],
    )


def grouped_aggregate_over_a_concatenation(w, con, rng):
    E, t = w.Emp, rng.randint(30, 60)
    both = td.concat(
        _city_and_pay(w, E.age > t),
        _city_and_pay(w, E.sal > 100),
    )
    got = package_rows(w.model.select(both[0], agg.sum(both[1]).per(both[0]), agg.count(both[1]).per(both[0])))
    return got, sql_rows(
        con,
        "SELECT c, sum(s), count(s) FROM (SELECT city AS c, sal AS s FROM emp WHERE age > ? UNION ALL "
        "SELECT city, sal FROM emp WHERE sal > 100) GROUP BY c",
        [t],
    )


def set_operation_as_a_filter(w, con, rng):
    # The rows of the outer query that one member's conditions admit, or both, or the first only: rows of
    # employees, even where two employees share their department's name.
    E, t, c = w.Emp, rng.randint(30, 60), _city(rng)
    older, living = w.model.where(E.age > t).select(E.id), w.model.where(E.city == c).select(E.id)
    got = []
    for tag, combined in (("u", td.union), ("i", td.intersect), ("x", td.except_)):
        query = w.model.where(combined(older, living), E.sal > 100).select(E.dept.name)
        got += [(tag,) + r for r in package_rows(query)]
    rows = "SELECT d.name FROM emp e JOIN dept d ON d.id = e.dept WHERE sal > 100 AND "
    return got, sql_rows(
        con,
        f"SELECT 'u', * FROM ({rows} (age > ? OR city = ?)) UNION ALL "
        f"SELECT 'i', * FROM ({rows} age > ? AND city = ?) UNION ALL "
        f"SELECT 'x', * FROM ({rows} age > ? AND (city = ?) IS NOT TRUE)",
        [t, c, t, c, t, c],
    )


def set_operation_as_a_filter_through_the_sql_text(w, con, rng):
    # The SQL text keeps the rows apart as the DataFrame does; concat keeps the rows both members admit twice.
    E, t, c = w.Emp, rng.randint(30, 60), _city(rng)
    older, living = w.model.where(E.age > t).select(E.id), w.model.where(E.city == c).select(E.id)
    got = []
    for tag, combined in (("u", td.union), ("i", td.intersect), ("x", td.except_), ("c", td.concat)):
        query = w.model.where(combined(older, living), E.sal > 100).select(E.dept.name)
        frame = query.to_df()
        assert list(frame.columns) == ["name"]
        got += [(tag, "df") + r for r in frame_rows(frame)] + [(tag, "sql") + r for r in _text_rows(query)]
    rows = "SELECT d.name FROM emp e JOIN dept d ON d.id = e.dept WHERE sal > 100 AND "
    expected = sql_rows(
        con,
        f"SELECT 'u', * FROM ({rows} (age > ? OR city = ?)) UNION ALL "
        f"SELECT 'i', * FROM ({rows} age > ? AND city = ?) UNION ALL "
        f"SELECT 'x', * FROM ({rows} age > ? AND (city = ?) IS NOT TRUE) UNION ALL "
        f"SELECT 'c', * FROM ({rows} age > ?) UNION ALL SELECT 'c', * FROM ({rows} city = ?)",
        [t, c, t, c, t, c, t, c],
    )
    return got, [(tag, road) + tuple(rest) for tag, *rest in expected for road in ("df", "sql")]


# --- orderings and groupings with missing values -----------------------------------------------------------


def order_by_with_missing_values(w, con, rng):
    # Ties leave the rows' order open; the sequence of sort values is fixed.
    E = w.Emp
    up = frame_rows(w.model.where(agg.order_by(E.age)).select(E.id, E.age).to_df()[["age"]])
    down = frame_rows(w.model.where(agg.order_by(agg.desc(E.sal))).select(E.id, E.sal).to_df()[["sal"]])
    return _in_order(up) + _in_order(down), _in_order(
        sql_rows(con, "SELECT age FROM emp ORDER BY age ASC NULLS LAST")
    ) + _in_order(sql_rows(con, "SELECT sal FROM emp ORDER BY sal DESC NULLS FIRST"))


def order_by_several_keys(w, con, rng):
    E = w.Emp
    got = frame_rows(
        w.model.where(agg.order_by(E.city, agg.desc(E.age), E.id)).select(E.id, E.city, E.age).to_df()
    )
    return _in_order(got), _in_order(sql_rows(
        con, "SELECT id, city, age FROM emp ORDER BY city ASC NULLS LAST, age DESC NULLS FIRST, id"
    ))


def group_by_keys_with_missing_values(w, con, rng):
    E = w.Emp
    got = package_rows(
        w.model.where(E).select(E.city, E.age, agg.count(E).per(E.city, E.age), agg.sum(E.sal).per(E.city, E.age))
    )
    return got, sql_rows(con, "SELECT city, age, count(*), sum(sal) FROM emp GROUP BY city, age")


def group_by_a_reference_property_with_missing_values(w, con, rng):
    # Employees whose boss has no city form a group of their own; those without a boss are in no group.
    E, b = w.Emp, w.Emp.ref()
    got = package_rows(w.model.where(E.boss == b).select(b.city, agg.count(E).per(b.city), agg.max(E.age).per(b.city)))
    return got, sql_rows(
        con, "SELECT b.city, count(*), max(e.age) FROM emp e JOIN emp b ON b.id = e.boss GROUP BY b.city"
    )


def threshold_per_key_with_missing_values(w, con, rng):
    # Only ungrouped figures beside a per-group threshold: the rows of every qualifying group, the group of
    # employees without a city among them.
    E, n = w.Emp, rng.randint(2, 20)
    got = package_rows(w.model.where(agg.count(E).per(E.city) > n).select(agg.sum(E.sal), agg.count(E)))
    return got, sql_rows(
        con,
        "SELECT sum(sal), count(*) FROM emp e WHERE (SELECT count(*) FROM emp x "
        "WHERE x.city IS NOT DISTINCT FROM e.city) > ?",
        [n],
    )


# --- traversals that walk back along a declared inverse ----------------------------------------------------


_derived: list = []  # (kind, data, value): models built from the last few worlds, for the cases below to share


def _derived_from(kind, data, build):
    for k, d, value in _derived:
        if k == kind and d == data:
            return value
    value = build(data)
    _derived[:] = _derived[-15:] + [(kind, data, value)]
    return value


def _insert_pairs(con, table, rows):
    if rows:
        values = ", ".join(f"({a!r}, {b!r})" for a, b in rows)
        con.execute(f"INSERT INTO {table} (source_id, target_id) VALUES {values}")


def _leads_world(data):
    leads = World(data)
    leads.Emp.leads = leads.model.Relationship(f"{leads.Emp} leads {leads.Proj}", inverse="lead")
    _insert_pairs(leads.model.con, "rel_emp_leads_proj", [(p[2], p[0]) for p in data.projs if p[2] is not None])
    return leads


def _with_leads(w):
    """A copy of the world with Emp.leads, declared the inverse of Proj.lead and holding the same pairs, so
    that p.lead(x) after E.leads(p) can only be E."""
    leads = _derived_from("leads", w.data, _leads_world)
    return leads, leads.Emp, leads.Proj.ref(), leads.Emp.ref()


_LEADS = "FROM proj p JOIN emp e ON e.id = p.lead JOIN emp e2 ON e2.id = p.lead"


def inverse_step_in_filters_and_projections(w, con, rng):
    w, E, p, e2 = _with_leads(w)
    t = rng.randint(20, 60)
    got = package_rows(w.model.where(E.leads(p), p.lead(e2), e2.age > t).select(E.id, p.id, e2.name))
    return got, sql_rows(con, f"SELECT e.id, p.id, e2.name {_LEADS} WHERE e2.age > ?", [t])


def inverse_step_under_functions_and_aggregates(w, con, rng):
    from tolvin_duckdb.std import strings

    w, E, p, e2 = _with_leads(w)
    got = package_rows(
        w.model.where(E.leads(p), p.lead(e2)).select(
            td.distinct(E.id, strings.upper(e2.city), agg.count(p).per(E), agg.sum(p.budget).per(e2))
        )
    )
    return got, sql_rows(
        con, f"SELECT e.id, upper(any_value(e2.city)), count(*), sum(p.budget) {_LEADS} GROUP BY e.id"
    )


def inverse_step_in_a_top_k(w, con, rng):
    w, E, p, e2 = _with_leads(w)
    k = rng.randint(1, 6)
    got = package_rows(w.model.where(E.leads(p), p.lead(e2), agg.top(k, e2.age, p.id)).select(p.id))
    return got, sql_rows(con, f"SELECT p.id {_LEADS} ORDER BY e2.age DESC NULLS FIRST, p.id DESC LIMIT ?", [k])


# --- a relationship to a union of concepts -----------------------------------------------------------------

_UNIT_OFFSET = 1000  # unit ids apart from staff ids: union members need disjoint identities


def _sponsors(data):
    """Each project's sponsors: its lead (a Staff entity) and the lead's department (a Unit entity)."""
    pairs = []
    dept_of = {e[0]: e[5] for e in data.emps}
    for pid, _budget, lead in data.projs:
        if lead is not None:
            pairs.append((pid, str(lead)))
            if dept_of.get(lead) is not None:
                pairs.append((pid, str(dept_of[lead] + _UNIT_OFFSET)))
    return pairs


def _values(rows):
    return ", ".join("(" + ", ".join("NULL" if v is None else repr(v) for v in row) + ")" for row in rows)


def _party_model(data):
    m = td.Model()
    staff = m.Concept("Staff", identify_by={"id": Integer})
    staff.age = m.Property(f"{staff} has {Integer:age}")
    unit = m.Concept("Unit", identify_by={"id": Integer})
    party = td.concept_union(staff, unit, name="Party")
    proj = m.Concept("Proj", identify_by={"id": Integer})
    proj.budget = m.Property(f"{proj} has {Float:budget}")
    proj.sponsor = m.Relationship(f"{proj} sponsored by {party}")
    con = m.con
    if data.emps:
        con.execute("INSERT INTO staff (id, age) VALUES " + _values([(e[0], e[2]) for e in data.emps]))
    if data.depts:
        con.execute("INSERT INTO unit (id) VALUES " + _values([(d[0] + _UNIT_OFFSET,) for d in data.depts]))
    if data.projs:
        con.execute("INSERT INTO proj (id, budget) VALUES " + _values([(p[0], p[1]) for p in data.projs]))
    _insert_pairs(con, "rel_proj_sponsor_party", _sponsors(data))
    return m, staff, party, proj


def union_typed_relationship(w, con, rng):
    m, staff, party, proj = _derived_from("party", w.data, _party_model)
    x, b = party.ref(), rng.randint(1, 30) * 50
    per_kind = package_rows(
        m.where(proj.sponsor(x), proj.budget > b).select(x.concept_type, agg.count(proj).per(x.concept_type))
    )
    unsponsored = package_rows(m.where(proj, not_(proj.sponsor(x))).select(proj.id))
    by_staff = package_rows(m.where(proj.sponsor(staff), staff.age > 40).select(proj.id, staff.id))
    got = [("kind",) + r for r in per_kind] + [("none",) + r for r in unsponsored] + [("staff",) + r for r in by_staff]
    rows = [(p, s, "Staff" if int(s) < _UNIT_OFFSET else "Unit") for p, s in _sponsors(w.data)]
    sponsor = "(VALUES " + _values(rows) + ")" if rows else "(SELECT NULL::INTEGER, NULL, NULL WHERE false)"
    sponsor += " AS s(proj, party, kind)"
    expected = (
        sql_rows(
            con,
            f"SELECT 'kind', s.kind, count(*) FROM {sponsor} JOIN proj p ON p.id = s.proj WHERE p.budget > ? "
            "GROUP BY s.kind",
            [b],
        )
        + sql_rows(con, f"SELECT 'none', id FROM proj WHERE id NOT IN (SELECT s.proj FROM {sponsor})")
        + sql_rows(
            con, f"SELECT 'staff', s.proj, e.id FROM {sponsor} JOIN emp e ON e.id::VARCHAR = s.party WHERE e.age > 40"
        )
    )
    return got, expected


# --- a concept declared in partitions -----------------------------------------------------------------------

_AGE_BANDS = {"young": (18, 30), "mid": (30, 50), "old": (50, None)}
_KNOWN_AGE = "SELECT * FROM emp WHERE age IS NOT NULL"  # the people: every one of them lies in a band


def _banded_model(data):
    m = td.Model()
    person = m.Concept("Person", identify_by={"id": Integer}, partition_by="age", partitions=_AGE_BANDS)
    person.age = m.Property(f"{person} has {Integer:age}")
    person.city = m.Property(f"{person} lives in {String:city}")
    person.knows = m.Relationship(f"{person} knows {person}")
    people = [(e[0], e[2], e[4]) for e in data.emps if e[2] is not None]
    if people:
        m.con.execute("INSERT INTO person (id, age, city) VALUES " + _values(people))
    ids = {row[0] for row in people}
    _insert_pairs(m.con, "rel_person_knows_person", [k for k in data.knows if k[0] in ids and k[1] in ids])
    return m, person


_BOUNDS = (">", ">=", "<", "<=", "==")


def _bound(rng, ref, column):
    op, v = rng.choice(_BOUNDS), rng.choice((rng.randint(15, 75), 18, 30, 49, 50))
    sides = {">": ref > v, ">=": ref >= v, "<": ref < v, "<=": ref <= v, "==": ref == v}
    return sides[op], f"{column} {'=' if op == '==' else op} {v}"


def partition_bounds(w, con, rng):
    # One or two bounds on the key pin the people to some bands; the answer is the rows, whatever is pruned.
    m, person = _derived_from("bands", w.data, _banded_model)
    got, expected = [], []
    for i in range(4):
        (c1, s1), (c2, s2) = _bound(rng, person.age, "age"), _bound(rng, person.age, "age")
        got += [(i,) + r for r in package_rows(m.where(c1, c2).select(person.id, person.city))]
        expected += sql_rows(con, f"SELECT {i}, id, city FROM ({_KNOWN_AGE}) WHERE {s1} AND {s2}")
    return got, expected


def partition_bounds_on_two_variables(w, con, rng):
    m, person = _derived_from("bands", w.data, _banded_model)
    a, b = person.ref(), person.ref()
    (c1, s1), (c2, s2) = _bound(rng, a.age, "a.age"), _bound(rng, b.age, "b.age")
    got = package_rows(m.where(a.knows(b), c1, c2).select(a.id, b.id))
    return got, sql_rows(
        con,
        f"SELECT a.id, b.id FROM knows k JOIN ({_KNOWN_AGE}) a ON a.id = k.src JOIN ({_KNOWN_AGE}) b "
        f"ON b.id = k.dst WHERE {s1} AND {s2}",
    )


def partition_bounds_under_or_and_not(w, con, rng):
    m, person = _derived_from("bands", w.data, _banded_model)
    lo, hi, c = rng.randint(18, 40), rng.randint(35, 70), _city(rng)
    either = package_rows(m.where((person.age < lo) | (person.age > hi), person.city == c).select(person.id))
    neither = package_rows(m.where(person, not_(person.age >= lo)).select(person.id))
    # A band that only a negated part pins down is no band of the rows.
    b = person.ref()
    no_young_friend = package_rows(m.where(person, not_(person.knows(b), b.age < lo)).select(person.id))
    got = [("or",) + r for r in either] + [("not",) + r for r in neither] + [("none",) + r for r in no_young_friend]
    return got, sql_rows(
        con,
        f"SELECT 'or', id FROM ({_KNOWN_AGE}) WHERE (age < ? OR age > ?) AND city = ? UNION ALL "
        f"SELECT 'not', id FROM ({_KNOWN_AGE}) WHERE NOT (age >= ?) UNION ALL "
        f"SELECT 'none', id FROM ({_KNOWN_AGE}) a WHERE NOT EXISTS (SELECT 1 FROM knows k "
        f"JOIN ({_KNOWN_AGE}) b ON b.id = k.dst WHERE k.src = a.id AND b.age < ?)",
        [lo, hi, c, lo, lo],
    )


# --- variables read only inside the branches of `|` -------------------------------------------------------

_FRIEND = "EXISTS (SELECT 1 FROM knows k JOIN emp b ON b.id = k.dst WHERE k.src = e.id{cond})"


def _or_leaf(rng, E, friends):
    """One branch: a condition and its SQL over `emp e`; a friend variable read here is some friend of the row."""
    b, t, c = rng.choice(friends), rng.randint(20, 65), _city(rng)
    kind = rng.randrange(6)
    if kind == 0:
        return E.age > t, f"e.age > {t}"
    if kind == 1:
        return E.knows(b), _FRIEND.format(cond="")
    if kind == 2:
        return E.knows(b) & (b.age < t), _FRIEND.format(cond=f" AND b.age < {t}")
    if kind == 3:
        return (E.city == c) & E.knows(b) & (b.city == c), f"e.city = '{c}' AND " + _FRIEND.format(cond=f" AND b.city = '{c}'")
    if kind == 4:
        return not_(E.knows(b), b.age > t), "NOT " + _FRIEND.format(cond=f" AND b.age > {t}")
    return b.age > t + 20, f"EXISTS (SELECT 1 FROM emp b WHERE b.age > {t + 20})"


def _or_tree(rng, E, friends, depth):
    if depth == 0 or rng.random() < 0.3:
        return _or_leaf(rng, E, friends)
    (l, ls), (r, rs) = _or_tree(rng, E, friends, depth - 1), _or_tree(rng, E, friends, depth - 1)
    return l | r, f"({ls}) OR ({rs})"


def or_branches_range_over_their_own_variables(w, con, rng):
    # A friend variable that only branches read is some friend per branch: each employee at most once, in the
    # rows, in a count over them and in the SQL text, whatever the nesting and however the branches share it.
    E = w.Emp
    got, expected = [], []
    for i in range(6):
        friends = [E.ref()] if rng.random() < 0.5 else [E.ref(), E.ref()]
        cond, sql = _or_tree(rng, E, friends, 3)
        if "OR" not in sql or "e." not in sql:
            # At least one `|`, and the employee read by some branch (a filter over friends alone is refused).
            cond, sql = cond | (E.age > 30), f"({sql}) OR (e.age > 30)"
        query = w.model.where(cond).select(E.id)
        got += [(i, "df") + r for r in package_rows(query)] + [(i, "sql") + tuple(r) for r in _text_rows(query)]
        got += [(i, "n") + r for r in package_rows(w.model.where(cond).select(agg.count(E).alias("n")))]
        rows = sql_rows(con, f"SELECT e.id FROM emp e WHERE {sql}")
        expected += [(i, road) + r for road in ("df", "sql") for r in rows] + [(i, "n", len(rows))]
    return got, expected


# Five of the eight worlds keep the file quick: two without missing values and three with 10 or 30 percent.
_SEEDS = (0, 2, 5, 6, 7)

CASES = [
    Case(f.__name__, f, seeds=_SEEDS)
    for f in (
        per_key_aggregates_three_unjoined_references,
        per_key_aggregates_through_the_sql_text,
        per_key_aggregates_two_over_one_reference,
        per_key_aggregates_each_under_its_own_filter,
        per_key_aggregates_beside_an_ungrouped_one,
        per_key_aggregates_beside_an_ungrouped_one_over_a_filtered_reference,
        scalar_aggregates_over_a_concatenation_and_concepts,
        scalar_aggregates_over_a_filtered_union,
        aggregates_over_top_k_with_ties,
        aggregate_expressions_over_bottom_k,
        aggregates_over_top_k_with_missing_sort_values,
        distinct_sort_values_of_top_k,
        distinct_sort_values_of_bottom_k,
        distinct_values_of_top_k_over_another_column,
        top_distinct_values,
        bottom_distinct_values_with_missing_ones,
        top_distinct_pairs_by_one_of_them,
        distinct_values_in_order,
        distinct_of_a_limit_without_order,
        pivot_with_missing_combinations,
        pivot_through_the_sql_text,
        case_chain_passes_missing_values_on,
        case_chain_buckets,
        case_chain_through_a_reference,
        case_chain_with_negated_condition,
        case_chain_of_aggregates,
        union_removes_duplicates_with_missing_values,
        union_of_integer_and_real_columns,
        nested_set_operations,
        union_of_grouped_members_with_conditional_aggregates,
        grouped_aggregate_over_a_concatenation,
        set_operation_as_a_filter,
        set_operation_as_a_filter_through_the_sql_text,
        order_by_with_missing_values,
        order_by_several_keys,
        group_by_keys_with_missing_values,
        group_by_a_reference_property_with_missing_values,
        threshold_per_key_with_missing_values,
        or_branches_range_over_their_own_variables,
    )
] + [
    # Each of these builds a model of its own per world.
    Case(f.__name__, f, seeds=(0, 5, 6))
    for f in (
        partition_bounds,
        partition_bounds_on_two_variables,
        partition_bounds_under_or_and_not,
        union_typed_relationship,
        inverse_step_in_filters_and_projections,
        inverse_step_under_functions_and_aggregates,
        inverse_step_in_a_top_k,
    )
]


@parametrize(CASES)
def test_query_shapes(case, seed):
    check(case, seed)
