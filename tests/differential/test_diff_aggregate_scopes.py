"""Aggregates over chained reads and multi-valued members, answered by the package and by hand-written DuckDB SQL.

An aggregate with keys of its own (`.per(e)`) ranges over the values that its chained read or member reaches from
each key, not over the query's rows: an entity that reaches no value keeps its row, with a count of 0 and no
sum, average or maximum. Conditions then read those figures row by row, with SQL's missing-value logic: a count
of 0 fails `> n` and passes its negation; a missing sum fails a comparison and its negation alike. An aggregate
without keys stays over the query's rows and the values they reach.
"""
from __future__ import annotations

from tolvin_duckdb import not_
from tolvin_duckdb.std import aggregates as agg
from harness import Case, check, package_rows, parametrize, sql_rows
from world import CITIES


def _tagged(pairs: list) -> tuple:
    """Several (tag, package rows, independent rows) as one answer each way."""
    got = [(tag,) + tuple(r) for tag, rows, _ in pairs for r in rows]
    expected = [(tag,) + tuple(r) for tag, _, rows in pairs for r in rows]
    return got, expected


# Each employee's projects and friends, kept for employees without any.
_PROJECTS = "FROM emp e LEFT JOIN works_on x ON x.emp = e.id LEFT JOIN proj p ON p.id = x.proj"
_FRIENDS = "FROM emp e LEFT JOIN knows k ON k.src = e.id LEFT JOIN emp f ON f.id = k.dst"


def keyed_aggregates_in_projections(w, con, rng):
    E, P, D = w.Emp, w.Proj, w.Dept
    t = rng.randint(25, 60)
    return _tagged([
        ("sum", package_rows(w.model.where(E).select(E.id, agg.sum(E.works_on.budget).per(E))), sql_rows(
            con, f"SELECT e.id, sum(p.budget) {_PROJECTS} GROUP BY e.id")),
        ("projects", package_rows(w.model.where(E).select(E.id, agg.count(E.works_on).per(E))), sql_rows(
            con, f"SELECT e.id, count(x.proj) {_PROJECTS} GROUP BY e.id")),
        ("friends", package_rows(w.model.where(E.age > t).select(E.id, agg.count(E.knows).per(E))), sql_rows(
            con, f"SELECT e.id, count(k.dst) {_FRIENDS} WHERE e.age > ? GROUP BY e.id", [t])),
        # Counting a value counts the friends whose age is known; the oldest is missing without any.
        ("ages", package_rows(w.model.where(E).select(
            E.id, agg.count(E.knows.age).per(E), agg.max(E.knows.age).per(E))), sql_rows(
            con, f"SELECT e.id, count(f.age), max(f.age) {_FRIENDS} GROUP BY e.id")),
        # Two hops, the first through a key column: a project without lead or whose lead knows nobody.
        ("lead", package_rows(w.model.where(P).select(P.id, agg.avg(P.lead.knows.age).per(P))), sql_rows(
            con, "SELECT p.id, avg(f.age) FROM proj p LEFT JOIN emp l ON l.id = p.lead "
            "LEFT JOIN knows k ON k.src = l.id LEFT JOIN emp f ON f.id = k.dst GROUP BY p.id")),
        # Keyed by a department the query's rows reach: over its employees' projects, once each.
        ("dept", package_rows(w.model.where(E.dept == D).select(D.id, agg.sum(E.works_on.budget).per(D))),
         sql_rows(con, f"SELECT d.id, sum(p.budget) FROM dept d JOIN emp e ON e.dept = d.id "
                  "LEFT JOIN works_on x ON x.emp = e.id LEFT JOIN proj p ON p.id = x.proj GROUP BY d.id")),
    ])


def keyed_aggregates_in_conditions(w, con, rng):
    E = w.Emp
    n, b = rng.randint(0, 3), rng.randint(2, 30) * 50
    return _tagged([
        ("more", package_rows(w.model.where(E, agg.count(E.knows).per(E) > n).select(E.id)), sql_rows(
            con, f"SELECT e.id {_FRIENDS} GROUP BY e.id HAVING count(k.dst) > ?", [n])),
        ("none", package_rows(w.model.where(E, agg.count(E.works_on).per(E) == 0).select(E.id)), sql_rows(
            con, "SELECT id FROM emp e WHERE NOT EXISTS (SELECT 1 FROM works_on x WHERE x.emp = e.id)")),
        ("rich", package_rows(w.model.where(E, agg.sum(E.works_on.budget).per(E) > b).select(E.id)), sql_rows(
            con, f"SELECT e.id {_PROJECTS} GROUP BY e.id HAVING sum(p.budget) > ?", [b])),
        ("both", package_rows(w.model.where(E, agg.count(E.knows).per(E) <= n).select(
            E.id, agg.count(E.knows).per(E))), sql_rows(
            con, f"SELECT e.id, count(k.dst) {_FRIENDS} GROUP BY e.id HAVING count(k.dst) <= ?", [n])),
    ])


def keyed_aggregates_under_negation(w, con, rng):
    E = w.Emp
    n, b = rng.randint(0, 3), rng.randint(2, 30) * 50
    return _tagged([
        ("few", package_rows(w.model.where(E, not_(agg.count(E.knows).per(E) > n)).select(E.id)), sql_rows(
            con, f"SELECT e.id {_FRIENDS} GROUP BY e.id HAVING NOT (count(k.dst) > ?)", [n])),
        ("old", package_rows(w.model.where(E, not_(agg.count(E.knows.age).per(E) > n)).select(E.id)), sql_rows(
            con, f"SELECT e.id {_FRIENDS} GROUP BY e.id HAVING NOT (count(f.age) > ?)", [n])),
        # No sum is neither over nor under the bound: the employee without projects passes neither.
        ("poor", package_rows(w.model.where(E, not_(agg.sum(E.works_on.budget).per(E) > b)).select(E.id)),
         sql_rows(con, f"SELECT e.id {_PROJECTS} GROUP BY e.id HAVING NOT (sum(p.budget) > ?)", [b])),
    ])


def keyed_aggregates_in_branches_of_an_or(w, con, rng):
    E = w.Emp
    n, s, c = rng.randint(0, 3), rng.randint(20, 35), rng.choice(CITIES)
    return _tagged([
        ("or", package_rows(w.model.where(E, (agg.count(E.knows).per(E) > n) | (E.age < s)).select(E.id)),
         sql_rows(con, f"SELECT e.id {_FRIENDS} GROUP BY e.id, e.age HAVING count(k.dst) > ? OR e.age < ?",
                  [n, s])),
        ("or_not", package_rows(w.model.where(
            E, (E.city == c) | not_(agg.count(E.works_on).per(E) > n)).select(E.id)), sql_rows(
            con, f"SELECT e.id {_PROJECTS} GROUP BY e.id, e.city HAVING e.city = ? OR NOT (count(x.proj) > ?)",
            [c, n])),
    ])


def aggregates_without_keys_stay_over_the_rows(w, con, rng):
    # Without keys the figure is over the query's rows and the values they reach: one total.
    E, t = w.Emp, rng.randint(25, 60)
    return _tagged([
        ("total", package_rows(w.model.where(E.age > t).select(agg.sum(E.works_on.budget))), sql_rows(
            con, "SELECT sum(p.budget) FROM emp e JOIN works_on x ON x.emp = e.id JOIN proj p ON p.id = x.proj "
            "WHERE e.age > ?", [t])),
    ])


def aggregates_without_keys_beside_private_ones(w, con, rng):
    # An aggregate with a variable of its own, joined to the query's rows by its where (or reached through a
    # chained read), is one figure over those rows and what they reach, as is any aggregate beside it: the
    # employees without projects still count.
    E, P, t = w.Emp, w.Proj, rng.randint(25, 60)
    p1, p2, p3, p4, p5 = P.ref(), P.ref(), P.ref(), P.ref(), P.ref()
    reached = "FROM emp e JOIN works_on x ON x.emp = e.id JOIN proj p ON p.id = x.proj WHERE e.age > ?"
    # The statement that to_sql() gives answers the same.
    text = w.model.con.execute(w.model.where(E.age > t).select(
        agg.count(E), agg.sum(p5.budget).where(E.works_on(p5)), agg.max(E.sal)).to_sql()).fetchall()
    return _tagged([
        ("text", text, sql_rows(
            con, f"SELECT (SELECT count(*) FROM emp WHERE age > ?), (SELECT sum(p.budget) {reached}), "
            "(SELECT max(sal) FROM emp WHERE age > ?)", [t, t, t])),
        ("own", package_rows(w.model.where(E.age > t).select(
            agg.count(E), agg.sum(p1.budget).where(E.works_on(p1)))), sql_rows(
            con, f"SELECT (SELECT count(*) FROM emp WHERE age > ?), (SELECT sum(p.budget) {reached})", [t, t])),
        ("chained", package_rows(w.model.where(E.age > t).select(agg.count(E), agg.sum(E.works_on.budget))),
         sql_rows(con, f"SELECT (SELECT count(*) FROM emp WHERE age > ?), (SELECT sum(p.budget) {reached})",
                  [t, t])),
        ("alone", package_rows(w.model.where(E.age > t).select(agg.sum(p2.budget).where(E.works_on(p2)))),
         sql_rows(con, f"SELECT sum(p.budget) {reached}", [t])),
        # Counting the private variable counts each project once, however many of the employees work on it.
        ("projects", package_rows(w.model.where(E.age > t).select(
            agg.count(p3).where(E.works_on(p3)), agg.avg(p4.budget).where(E.works_on(p4)), agg.max(E.sal))),
         sql_rows(con, f"SELECT (SELECT count(DISTINCT p.id) {reached}), (SELECT avg(p.budget) {reached}), "
                  "(SELECT max(sal) FROM emp WHERE age > ?)", [t, t, t])),
    ])


def counts_and_presence_of_conditions(w, con, rng):
    # A condition given to count or exists is counted where it holds: a false comparison, or one over a missing
    # value, is no row to count. Over the friends each employee reaches, over the query's rows, and per key.
    E, D = w.Emp, w.Dept
    t, c = rng.randint(25, 60), rng.choice(CITIES)
    friends = "SELECT 1 FROM knows k JOIN emp f ON f.id = k.dst WHERE k.src = e.id AND f.age > ?"
    return _tagged([
        ("count", package_rows(w.model.where(E).select(E.id, agg.count(E.knows.age > t).per(E))), sql_rows(
            con, f"SELECT e.id, count(*) FILTER (WHERE f.age > ?) {_FRIENDS} GROUP BY e.id", [t])),
        ("exists", package_rows(w.model.where(E, agg.exists(E.knows.age > t).per(E)).select(E.id)), sql_rows(
            con, f"SELECT e.id FROM emp e WHERE EXISTS ({friends})", [t])),
        ("none", package_rows(w.model.where(E, agg.not_exists(E.knows.age > t).per(E)).select(E.id)), sql_rows(
            con, f"SELECT e.id FROM emp e WHERE NOT EXISTS ({friends})", [t])),
        ("rows", package_rows(w.model.select(
            agg.count(E.age > t), agg.count(not_(E.age > t)), agg.count((E.age > t) | (E.city == c)),
            agg.count((E.age > t) & (E.city == c)))), sql_rows(
            con, "SELECT count(*) FILTER (WHERE age > ?), count(*) FILTER (WHERE NOT (age > ?)), "
            "count(*) FILTER (WHERE age > ? OR city = ?), count(*) FILTER (WHERE age > ? AND city = ?) FROM emp",
            [t, t, t, c, t, c])),
        ("dept", package_rows(w.model.where(E.dept == D).select(D.id, agg.count(E.city == c).per(D))), sql_rows(
            con, "SELECT d.id, count(*) FILTER (WHERE e.city = ?) FROM dept d JOIN emp e ON e.dept = d.id "
            "GROUP BY d.id", [c])),
    ])


# A world without missing values (2), one with 10 percent of them (0) and one with 30 (6).
_SEEDS = (0, 2, 6)

CASES = [
    Case(f.__name__, f, seeds=_SEEDS)
    for f in (
        keyed_aggregates_in_projections,
        keyed_aggregates_in_conditions,
        keyed_aggregates_under_negation,
        keyed_aggregates_in_branches_of_an_or,
        aggregates_without_keys_stay_over_the_rows,
        aggregates_without_keys_beside_private_ones,
        counts_and_presence_of_conditions,
    )
]


@parametrize(CASES)
def test_aggregate_scopes(case, seed):
    check(case, seed)
