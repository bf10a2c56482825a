"""Aggregates at several levels of one query, repeated embedded queries and chains read twice in one aggregate,
answered by the package on both of its roads and by hand-written DuckDB SQL.

- Mixed levels: a condition taken at one level (`count(E.knows).per(E) > n`, `count(E).per(D) > n`) keeps or
  drops the query's rows; the projections alone decide the groups of the answer (their keys; none: one row).
- Private aggregates: an aggregate with a variable of its own and `.per(...)` of a query variable is a value per
  row of the query, beside any other aggregate; it never groups the query.
- Repeated embedded queries: two structurally equal embedded queries are two variables over equal rows.
- Chains: every mention of one chain inside one aggregate (its argument and its `.where(...)`) is one traversal;
  a traversal call made through the concept beforehand changes nothing.
- Figures of figures: a figure per key selected in an embedded query and aggregated again by the query around it
  (the departments per headcount, a department without staff counting 0; the cities whose payroll is the
  greatest).
- A row compared with an aggregate over the query's rows (`e.sal == max(e.sal)`), whichever variable the rows
  are joined from first, and with the rows of an embedded query.
"""
from __future__ import annotations

import itertools

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from harness import Case, frame_rows, parametrize, check, sql_rows

_SEEDS = (0, 1, 2, 6)


def _both_roads(query) -> list:
    """The rows of `to_df()` tagged "df" and those of `to_df(params={})` tagged "params"."""
    plain = [("df",) + row for row in frame_rows(query.to_df())]
    return plain + [("params",) + row for row in frame_rows(query.to_df(params={}))]


def _twice(rows: list) -> list:
    return [("df",) + tuple(r) for r in rows] + [("params",) + tuple(r) for r in rows]


# --- mixed grouping levels -------------------------------------------------------------------------------

# A condition at the level of one employee or one department: (name, package condition, SQL condition, bound).
_FRIENDS = "(SELECT count(*) FROM knows k WHERE k.src = e.id)"
_BUDGET = "(SELECT sum(p.budget) FROM works_on x JOIN proj p ON p.id = x.proj WHERE x.emp = e.id)"
_CONDITIONS = {
    "friends": (lambda w, t: agg.count(w.Emp.knows).per(w.Emp) > t, f"{_FRIENDS} > ?", lambda r: r.randint(0, 3)),
    "budget": (lambda w, t: agg.sum(w.Emp.works_on.budget).per(w.Emp) > t, f"{_BUDGET} > ?",
               lambda r: r.randint(2, 30) * 50),
    "age": (lambda w, t: agg.max(w.Emp.age).per(w.Emp) > t, "e.age > ?", lambda r: r.randint(25, 60)),
    "headcount": (lambda w, t: agg.count(w.Emp).per(w.Dept) > t,
                  "(SELECT count(*) FROM emp e2 WHERE e2.dept = d.id) > ?", lambda r: r.randint(2, 20)),
    "payroll": (lambda w, t: agg.sum(w.Emp.sal).per(w.Dept) > t,
                "(SELECT sum(e2.sal) FROM emp e2 WHERE e2.dept = d.id) > ?", lambda r: r.randint(5, 80) * 100),
}

# What the query shows: (name, package projections, SQL over the kept rows `r`).
_PROJECTIONS = {
    "dept_count": (lambda w: (w.Dept.id, agg.count(w.Emp).per(w.Dept)), "SELECT did, count(*) FROM r GROUP BY did"),
    "dept_figures": (lambda w: (w.Dept.id, agg.max(w.Emp.age).per(w.Dept), agg.sum(w.Emp.sal).per(w.Dept)),
                     "SELECT did, max(age), sum(sal) FROM r GROUP BY did"),
    "emp_projects": (lambda w: (w.Emp.id, agg.count(w.Emp.works_on).per(w.Emp)),
                     "SELECT r.eid, count(x.proj) FROM r LEFT JOIN works_on x ON x.emp = r.eid GROUP BY r.eid"),
    "emp_beside_dept": (lambda w: (w.Emp.id, agg.count(w.Emp).per(w.Dept)),
                        "SELECT eid, (SELECT count(*) FROM r r2 WHERE r2.did = r.did) FROM r"),
    "whole": (lambda w: (agg.count(w.Emp), agg.sum(w.Emp.sal)), "SELECT count(*), sum(sal) FROM r"),
    "dept_and_whole": (lambda w: (w.Dept.id, agg.count(w.Emp).per(w.Dept), agg.count(w.Emp)),
                       "SELECT did, count(*), (SELECT count(*) FROM r) FROM r GROUP BY did"),
}


def _kept_rows_case(conditions: dict, projections: dict, condition: str, projection: str, name: str):
    """A case asking `conditions[condition]` with `projections[projection]`, against the SQL over the kept rows."""
    build, sql_condition, bound = conditions[condition]
    project, sql_projection = projections[projection]

    def ask(w, con, rng):
        t = bound(rng)
        query = w.model.where(w.Emp.dept == w.Dept, build(w, t)).select(*project(w))
        kept = (f"WITH r AS (SELECT e.id AS eid, d.id AS did, e.age, e.sal FROM emp e JOIN dept d ON d.id = e.dept "
                f"WHERE {sql_condition}) ")
        return _both_roads(query), _twice(sql_rows(con, kept + sql_projection, [t]))

    ask.__name__ = name
    return ask


def _mixed_levels(condition: str, projection: str):
    return _kept_rows_case(_CONDITIONS, _PROJECTIONS, condition, projection, f"levels_{condition}_{projection}")


# --- private aggregates with .per(...) beside others -------------------------------------------------------

# (name, package condition over a private aggregate, SQL condition, bound).
def _dept_avg_sal(w, f):
    e2 = w.Emp.ref()
    return w.Emp.sal > f * agg.avg(e2.sal).per(w.Dept).where(e2.dept == w.Dept)


def _dept_max_age(w, t):
    e2 = w.Emp.ref()
    return w.Emp.age > agg.max(e2.age).per(w.Dept).where(e2.dept == w.Dept) - t


def _friend_count(w, n):
    f = w.Emp.ref()
    return agg.count(f).per(w.Emp).where(w.Emp.knows(f)) > n


def _project_budget(w, b):
    p = w.Proj.ref()
    return agg.sum(p.budget).per(w.Emp).where(w.Emp.works_on(p)) > b


_PRIVATE = {
    "dept_avg_sal": (_dept_avg_sal, "e.sal > ? * (SELECT avg(e2.sal) FROM emp e2 WHERE e2.dept = d.id)",
                     lambda r: r.choice((0.5, 1.0, 1.2))),
    "dept_max_age": (_dept_max_age, "e.age > (SELECT max(e2.age) FROM emp e2 WHERE e2.dept = d.id) - ?",
                     lambda r: r.randint(0, 20)),
    "friend_count": (_friend_count, f"{_FRIENDS} > ?", lambda r: r.randint(0, 3)),
    "project_budget": (_project_budget, f"{_BUDGET} > ?", lambda r: r.randint(2, 30) * 50),
}

_BESIDE = {
    "total": (lambda w: (agg.sum(w.Emp.sal),), "SELECT sum(sal) FROM r"),
    "count_max": (lambda w: (agg.count(w.Emp), agg.max(w.Emp.age)), "SELECT count(*), max(age) FROM r"),
    "dept_count": _PROJECTIONS["dept_count"],
    "emp_projects": _PROJECTIONS["emp_projects"],
}


def _private_beside(private: str, beside: str):
    return _kept_rows_case(_PRIVATE, _BESIDE, private, beside, f"private_{private}_beside_{beside}")


# --- repeated embedded queries ------------------------------------------------------------------------------

_VIEWS = {
    # (package rows of the view as (key, value) for a bound, SQL of the same rows, bound)
    "emps": (lambda w, t: (lambda e: w.model.where(e.age > t).select(e.id.alias("k"), e.age.alias("v")))(w.Emp.ref()),
             "SELECT id AS k, age AS v FROM emp WHERE age > {t}", lambda r: r.randint(20, 50)),
    "projects": (lambda w, t: (lambda p: w.model.where(p.budget > t).select(p.id.alias("k"), p.budget.alias("v")))(
        w.Proj.ref()), "SELECT id AS k, budget AS v FROM proj WHERE budget > {t}", lambda r: r.randint(1, 20) * 50),
}

_SHAPES = {
    "equal_to_max": (lambda m, u0, u1: m.where(u0[1] == agg.max(u1[1])).select(u0[0].alias("k")),
                     "SELECT a.k FROM a WHERE a.v = (SELECT max(v) FROM b)"),
    "above_average": (lambda m, u0, u1: m.where(u0[1] > agg.avg(u1[1])).select(u0[0].alias("k")),
                      "SELECT a.k FROM a WHERE a.v > (SELECT avg(v) FROM b)"),
    "paired": (lambda m, u0, u1: m.where(u0[0] == u1[0]).select(u0[0].alias("k"), u1[1].alias("v")),
               "SELECT a.k, b.v FROM a JOIN b ON a.k = b.k"),
    "counted_apart": (lambda m, u0, u1: m.where(u0[1] < u1[1]).select(u0[0].alias("k"), agg.count(u1[0]).per(u0[0])),
                      "SELECT a.k, count(DISTINCT b.k) FROM a JOIN b ON a.v < b.v GROUP BY a.k"),
}


def _repeated(view: str, shape: str, kind: str, same_bound: bool):
    build, sql_view, bound = _VIEWS[view]
    make, sql_shape = _SHAPES[shape]
    combine = {"concat": td.concat, "union": td.union}[kind]

    def ask(w, con, rng):
        t0 = bound(rng)
        t1 = t0 if same_bound else bound(rng)
        u0, u1 = combine(build(w, t0)), combine(build(w, t1))
        query = make(w.model, u0, u1)
        distinct = "DISTINCT " if kind == "union" else ""
        ctes = (f"WITH a AS (SELECT {distinct}* FROM ({sql_view.format(t=t0)})), "
                f"b AS (SELECT {distinct}* FROM ({sql_view.format(t=t1)})) ")
        return _both_roads(query), _twice(sql_rows(con, ctes + sql_shape))

    ask.__name__ = f"repeated_{view}_{shape}_{kind}_{'same' if same_bound else 'other'}"
    return ask


# --- figures of figures -------------------------------------------------------------------------------------

# The staff of each department older than a bound, three ways: the staff an optional variable (a department
# without any has one row with no employee), its ids or itself counted; or the staff a variable of the count's own.
def _headcount_optional_ids(w, t):
    e = w.Emp.ref().optional()
    return w.model.where(w.Dept, e.dept == w.Dept, e.age > t).select(
        w.Dept.id.alias("d"), agg.count(e.id).per(w.Dept).alias("n"))


def _headcount_optional(w, t):
    e = w.Emp.ref().optional()
    return w.model.where(w.Dept, e.dept == w.Dept, e.age > t).select(
        w.Dept.id.alias("d"), agg.count(e).per(w.Dept).alias("n"))


def _headcount_private(w, t):
    e = w.Emp.ref()
    return w.model.where(w.Dept).select(
        w.Dept.id.alias("d"), agg.count(e).where(e.dept == w.Dept, e.age > t).per(w.Dept).alias("n"))


_HEADCOUNTS = {"optional_ids": _headcount_optional_ids, "optional": _headcount_optional,
               "private": _headcount_private}
_HEADCOUNT_SQL = ("WITH h AS (SELECT d.id AS d, count(e.id) AS n FROM dept d LEFT JOIN emp e ON e.dept = d.id "
                  "AND e.age > ? GROUP BY d.id) ")
_OVER_HEADCOUNTS = {
    "per_count": (lambda w, h, h2: w.model.select(h[1].alias("n"), agg.count(h[0]).per(h[1]).alias("depts")),
                  "SELECT n, count(*) FROM h GROUP BY n"),
    "average": (lambda w, h, h2: w.model.select(agg.avg(h[1]).alias("mean")), "SELECT avg(n) FROM h"),
    "largest": (lambda w, h, h2: w.model.where(h[1] == agg.max(h2[1])).select(h[0].alias("d")),
                "SELECT d FROM h WHERE n = (SELECT max(n) FROM h)"),
}


def _figures_of_headcounts(count: str, over: str):
    make, sql = _OVER_HEADCOUNTS[over]

    def ask(w, con, rng):
        t = rng.randint(18, 60)
        query = make(w, td.concat(_HEADCOUNTS[count](w, t)), td.concat(_HEADCOUNTS[count](w, t)))
        return _both_roads(query), _twice(sql_rows(con, _HEADCOUNT_SQL + sql, [t]))

    ask.__name__ = f"headcount_{count}_{over}"
    return ask


def greatest_city_payroll(w, con, rng):
    # The payroll of each city (employees older than a bound) read twice: each city's, and the greatest of them.
    t = rng.randint(18, 50)

    def payroll():
        e = w.Emp.ref()
        return td.concat(w.model.where(e.age > t).select(e.city.alias("city"), agg.sum(e.sal).per(e.city).alias("s")))

    p0, p1 = payroll(), payroll()
    query = w.model.where(p0[1] == agg.max(p1[1])).select(p0[0].alias("city"), p0[1].alias("s"))
    sql = ("WITH p AS (SELECT city, sum(sal) AS s FROM emp WHERE age > ? GROUP BY city) "
           "SELECT city, s FROM p WHERE s = (SELECT max(s) FROM p)")
    return _both_roads(query), _twice(sql_rows(con, sql, [t]))


def cheapest_in_dept_by_window(w, con, rng):
    # Each employee older than a bound whose salary is the least of those rows in the department.
    E, t = w.Emp, rng.randint(18, 50)
    query = w.model.where(E.dept == w.Dept, E.age > t, E.sal == agg.min_over(E.sal).per(w.Dept)).select(E.id)
    sql = ("SELECT e.id FROM emp e JOIN dept d ON d.id = e.dept WHERE e.age > ? AND e.sal = "
           "(SELECT min(e2.sal) FROM emp e2 JOIN dept d2 ON d2.id = e2.dept WHERE e2.dept = e.dept AND e2.age > ?)")
    return _both_roads(query), _twice(sql_rows(con, sql, [t, t]))


# --- a row compared with an aggregate over the query's rows --------------------------------------------------

# The joined rows (department, employee) kept by a budget bound; each case keeps those whose value stands in a
# relation to an aggregate over all of them. Listed with the department's condition first, the employee is the
# second source of the rows; listed last, the first.
_OVER_ROWS = {
    "greatest_salary": (lambda e: e.sal == agg.max(e.sal), "e.sal = (SELECT max(sal) FROM r)"),
    "older_than_average": (lambda e: e.age > agg.avg(e.age), "e.age > (SELECT avg(age) FROM r)"),
}


def _row_against_rows(shape: str, department_first: bool):
    condition, sql_condition = _OVER_ROWS[shape]

    def ask(w, con, rng):
        b = rng.randint(1, 15) * 100
        d, e = w.Dept.ref(), w.Emp.ref()
        joined = [d.budget > b, e.dept == d, condition(e)]
        filters = joined if department_first else joined[::-1]
        query = w.model.where(*filters).select(d.name, e.id)
        sql = ("WITH r AS (SELECT e.* FROM dept d JOIN emp e ON e.dept = d.id WHERE d.budget > ?) "
               f"SELECT d.name, e.id FROM dept d JOIN emp e ON e.dept = d.id WHERE d.budget > ? AND {sql_condition}")
        return _both_roads(query), _twice(sql_rows(con, sql, [b, b]))

    ask.__name__ = f"rows_{shape}_{'department' if department_first else 'employee'}_first"
    return ask


def greatest_department_payroll(w, con, rng):
    # Each department's payroll, selected in a query of its own and read once: the rows whose payroll is the
    # greatest of them (the query's rows are the departments joined with their payrolls).
    t = rng.randint(18, 50)
    e = w.Emp.ref()
    payroll = td.concat(w.model.where(e.age > t, e.dept == w.Dept).select(
        w.Dept.id.alias("d"), agg.sum(e.sal).per(w.Dept).alias("s")))
    query = w.model.where(w.Dept.id == payroll[0], payroll[1] == agg.max(payroll[1])).select(
        w.Dept.name, payroll[1].alias("s"))
    sql = ("WITH p AS (SELECT e.dept AS d, sum(e.sal) AS s FROM emp e JOIN dept d ON d.id = e.dept WHERE e.age > ? "
           "GROUP BY e.dept), r AS (SELECT d.name, p.s FROM dept d JOIN p ON p.d = d.id) "
           "SELECT name, s FROM r WHERE s = (SELECT max(s) FROM r)")
    return _both_roads(query), _twice(sql_rows(con, sql, [t]))


# --- one chain mentioned twice in one aggregate -------------------------------------------------------------

_ON_PROJECTS = "FROM emp e JOIN works_on x ON x.emp = e.id JOIN proj p ON p.id = x.proj"
_ON_FRIENDS = "FROM emp e JOIN knows k ON k.src = e.id JOIN emp f ON f.id = k.dst"


def _chain_cases(w, rng):
    E, P = w.Emp, w.Proj
    b, lo, t = rng.randint(2, 20) * 50, rng.randint(1, 10) * 50, rng.randint(25, 55)
    hi = lo + rng.randint(2, 12) * 50
    return {
        "sum_over": (w.model.where(E).select(agg.sum(E.works_on.budget).where(E.works_on.budget > b)),
                     f"SELECT sum(p.budget) {_ON_PROJECTS} WHERE p.budget > ?", [b]),
        "count_between": (w.model.where(E).select(agg.count(E).where(E.works_on.budget > lo, E.works_on.budget < hi)),
                          f"SELECT count(DISTINCT e.id) {_ON_PROJECTS} WHERE p.budget > ? AND p.budget < ?", [lo, hi]),
        "keyed_sum_over": (w.model.where(E).select(
            E.id, agg.sum(E.works_on.budget).where(E.works_on.budget > b).per(E)),
            "SELECT e.id, sum(p.budget) FILTER (WHERE p.budget > ?) FROM emp e LEFT JOIN works_on x ON x.emp = e.id "
            "LEFT JOIN proj p ON p.id = x.proj GROUP BY e.id", [b]),
        "friends_age_under": (w.model.where(E).select(agg.max(E.knows.age).where(E.knows.age < t)),
                              f"SELECT max(f.age) {_ON_FRIENDS} WHERE f.age < ?", [t]),
        "keyed_friends_over": (w.model.where(E).select(
            E.id, agg.count(E.knows.age).where(E.knows.age > t).per(E)),
            "SELECT e.id, count(f.age) FILTER (WHERE f.age > ?) FROM emp e LEFT JOIN knows k ON k.src = e.id "
            "LEFT JOIN emp f ON f.id = k.dst GROUP BY e.id", [t]),
        "lead_age": (w.model.where(P).select(agg.avg(P.lead.age).where(P.lead.age > t)),
                     "SELECT avg(l.age) FROM proj p JOIN emp l ON l.id = p.lead WHERE l.age > ?", [t]),
    }


def _chain_twice(name: str, after_call: bool):
    def ask(w, con, rng):
        if after_call:
            # A traversal call through the concept, built and dropped, must not change what the chains read.
            w.Emp.works_on(w.Proj.ref())
            w.Emp.knows(w.Emp.ref())
        query, sql, params = _chain_cases(w, rng)[name]
        return _both_roads(query), _twice(sql_rows(con, sql, params))

    ask.__name__ = f"chain_{name}{'_after_a_call' if after_call else ''}"
    return ask


_CHAIN_NAMES = ("sum_over", "count_between", "keyed_sum_over", "friends_age_under", "keyed_friends_over", "lead_age")

# A plain projection of a variable that no key reaches beside a figure per a coarser key, with only keys of
# that coarser level in the query (`where(count(e).per(d) > n).select(e.id, count(e).per(d))`), is refused
# with an error naming e.id and the .per(...) keys, as `select(e.id, count(e).per(d))` alone is.
_KNOWN = {
    (condition, "emp_beside_dept"): "a row value beside a figure per a coarser key is refused, not answered"
    for condition in ("headcount", "payroll")
}

CASES = [
    *(Case(f.__name__, f, seeds=_SEEDS, known_fault=_KNOWN.get((c, p))) for c, p, f in (
        (c, p, _mixed_levels(c, p)) for c, p in itertools.product(_CONDITIONS, _PROJECTIONS))),
    *(Case(f.__name__, f, seeds=_SEEDS) for f in (
        _private_beside(c, p) for c, p in itertools.product(_PRIVATE, _BESIDE))),
    *(Case(f.__name__, f, seeds=_SEEDS) for f in (
        _repeated(v, s, k, same) for v, s, k, same in itertools.product(_VIEWS, _SHAPES, ("concat", "union"),
                                                                          (True, False)))),
    *(Case(f.__name__, f, seeds=_SEEDS) for f in (
        _figures_of_headcounts(c, o) for c, o in itertools.product(_HEADCOUNTS, _OVER_HEADCOUNTS))),
    Case(greatest_city_payroll.__name__, greatest_city_payroll, seeds=_SEEDS),
    *(Case(f.__name__, f, seeds=_SEEDS) for f in (
        _row_against_rows(shape, first) for shape, first in itertools.product(_OVER_ROWS, (True, False)))),
    Case(greatest_department_payroll.__name__, greatest_department_payroll, seeds=_SEEDS),
    Case(cheapest_in_dept_by_window.__name__, cheapest_in_dept_by_window, seeds=_SEEDS),
    # A world of their own: a traversal call that another case made through the concept stays out of them.
    *(Case(f.__name__, f, fresh=True, seeds=_SEEDS) for f in (
        _chain_twice(n, after) for n, after in itertools.product(_CHAIN_NAMES, (False, True)))),
]


@parametrize(CASES)
def test_aggregate_levels(case, seed):
    check(case, seed)
