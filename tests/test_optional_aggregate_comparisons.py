"""An optional variable compared with an aggregate over the query's rows (`e.sal == max(e.sal)`, `e` optional), or
with a window over them (`e.sal == max_over(e.sal).per(d)`).

The comparison narrows which employee a department is joined with, as any condition on the optional variable
does: a department without one that satisfies it keeps one row with no employee. The aggregate is taken over
the query's rows before that comparison. Expected rows come from hand-written DuckDB SQL over the same tables.
"""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer, String


@pytest.fixture(scope="module")
def staff():
    m = td.Model()
    D = m.Concept("Dept", identify_by={"id": Integer})
    D.name = m.Property(f"{D} has {String:name}")
    E = m.Concept("Emp", identify_by={"id": Integer})
    E.sal = m.Property(f"{E} has {Float:sal}")
    E.dept = m.Property(f"{E} works in {D:dept}")
    m.define(*[D.new(id=i, name=n) for i, n in ((1, "a"), (2, "b"), (3, "c"), (4, "d"))])
    # Employee 3 has no salary, department 3 no staff; 5 and 6 share department 4's greatest salary.
    m.define(*[E.new(id=i, sal=s) if s is not None else E.new(id=i)
               for i, s in ((1, 10.0), (2, 30.0), (3, None), (4, 20.0), (5, 30.0), (6, 30.0), (7, 5.0))])
    m.define(*[E.dept(E.lookup(id=e), D.lookup(id=d)) for e, d in ((1, 1), (2, 1), (3, 2), (4, 2), (5, 4), (6, 4),
                                                                    (7, 4))])
    return m, D, E


# Joined rows: dept d LEFT JOIN emp e ON e.dept_id = d.id AND <own> AND <comparison>.
_ROWS = "FROM dept d LEFT JOIN emp e ON e.dept_id = d.id"
CASES = [
    # (name, extra conditions on e, comparison, SQL of the ON clause's extra conditions, SQL of the comparison)
    ("greatest", lambda e: [], lambda e: e.sal == agg.max(e.sal), "", "e.sal = (SELECT max(e.sal) {rows})"),
    ("above_average", lambda e: [], lambda e: e.sal > agg.avg(e.sal), "", "e.sal > (SELECT avg(e.sal) {rows})"),
    ("least_plus", lambda e: [], lambda e: e.sal <= agg.min(e.sal) + 6, "",
     "e.sal <= (SELECT min(e.sal) {rows}) + 6"),
    # The optional variable's own condition narrows the rows the aggregate is taken over too.
    ("greatest_of_the_well_paid", lambda e: [e.sal < 25], lambda e: e.sal == agg.max(e.sal), " AND e.sal < 25",
     "e.sal = (SELECT max(e.sal) {rows})"),
]


@pytest.mark.parametrize("road", ["df", "params"])
@pytest.mark.parametrize(("own", "compare", "own_sql", "compare_sql"), [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_an_optional_variable_compared_with_an_aggregate_of_the_rows(staff, road, own, compare, own_sql,
                                                                     compare_sql):
    m, D, E = staff
    e, d = E.ref().optional(), D.ref()
    query = m.where(e.dept == d, *own(e), compare(e)).select(d.name, e.id)
    got = query.to_df() if road == "df" else query.to_df(params={})
    rows = _ROWS + own_sql
    sql = f"SELECT d.name, e.id {rows} AND {compare_sql.format(rows=rows)}"
    expected = sorted(m.con.execute(sql).fetchall(), key=repr)
    assert sorted(((n, None if pd.isna(i) else int(i)) for n, i in got.itertuples(index=False)),
                  key=repr) == expected
    # Every department is listed: one without a matching employee once, with no employee.
    assert {n for n, _i in expected} == {"a", "b", "c", "d"}


@pytest.mark.parametrize("optional", [False, True], ids=["required", "optional"])
def test_a_row_compared_with_a_figure_of_a_grouped_query_is_refused_with_the_way_to_ask_it(staff, optional):
    """With an aggregate selected, an aggregate in where(...) is a figure of each group; a row value compared
    with it is refused in the query's terms, and the figure taken in a query of its own answers."""
    m, D, E = staff
    e, d = E.ref(), D.ref()
    e = e.optional() if optional else e
    with pytest.raises(ValueError, match=r"where\(\.\.\.\) compares Emp\.sal, a value of each row, with "
                                         r"max\(Emp\.sal\).*figure = concat\("):
        m.where(e.dept == d, e.sal == agg.max(e.sal)).select(d.name, agg.count(e)).to_df()
    e, d, e2 = E.ref(), D.ref(), E.ref()
    figure = td.concat(m.where(e2.dept == D.ref()).select(agg.max(e2.sal)))
    got = m.where(e.dept == d, e.sal == figure[0]).select(d.name, agg.count(e)).to_df()
    expected = m.con.execute(
        "SELECT d.name, count(*) FROM dept d JOIN emp e ON e.dept_id = d.id WHERE e.sal = "
        "(SELECT max(sal) FROM emp WHERE dept_id IS NOT NULL) GROUP BY d.name").fetchall()
    assert sorted((n, int(c)) for n, c in got.itertuples(index=False)) == sorted(expected)


# The window form: the window is taken over the joined rows before the comparison, and a figure selected beside
# it is its value on those rows; a department without an employee that meets the comparison keeps one row, with
# no employee and no figure. (name, the window, comparison with it, window SQL over the joined rows, comparison SQL)
WINDOWS = [
    ("greatest", lambda e, d: agg.max_over(e.sal).per(d), lambda e, w: e.sal == w,
     "max(e.sal) OVER (PARTITION BY d.id)", "sal = w"),
    ("above_average", lambda e, d: agg.avg_over(e.sal).per(d), lambda e, w: e.sal > w,
     "avg(e.sal) OVER (PARTITION BY d.id)", "sal > w"),
    ("least_in_all", lambda e, d: agg.min_over(e.sal), lambda e, w: e.sal == w, "min(e.sal) OVER ()", "sal = w"),
]


@pytest.mark.parametrize("road", ["df", "params"])
@pytest.mark.parametrize(("window", "compare", "window_sql", "compare_sql"), [c[1:] for c in WINDOWS],
                         ids=[c[0] for c in WINDOWS])
def test_an_optional_variable_compared_with_a_window_keeps_the_rows_without_a_partner(staff, road, window, compare,
                                                                                    window_sql, compare_sql):
    m, D, E = staff
    e, d = E.ref().optional(), D.ref()
    query = m.where(e.dept == d, compare(e, window(e, d))).select(d.name, e.id, window(e, d).alias("figure"))
    got = query.to_df() if road == "df" else query.to_df(params={})
    expected = m.con.execute(
        f"WITH j AS (SELECT d.id AS did, e.id AS eid, e.sal, {window_sql} AS w FROM dept d "
        "LEFT JOIN emp e ON e.dept_id = d.id) "
        f"SELECT d.name, k.eid, k.w FROM dept d LEFT JOIN (SELECT * FROM j WHERE {compare_sql}) k ON k.did = d.id"
    ).fetchall()
    assert sorted(((n, None if pd.isna(i) else int(i), None if pd.isna(f) else f)
                   for n, i, f in got.itertuples(index=False)), key=repr) == sorted(expected, key=repr)
    assert ("c", None, None) in expected


# A further optional variable joined after the one the window condition narrows (the department's low earners): a
# figure selected beside the condition is still its value on the joined rows before the condition, not over the
# rows returned. (name, condition, figure, condition's window SQL, comparison SQL, figure SQL over the joined rows)
FOLLOWED = [
    ("greatest", lambda e, d: e.sal == agg.max_over(e.sal).per(d), lambda e, d: agg.max_over(e.sal).per(d),
     "max(e.sal) OVER (PARTITION BY d.id)", "sal = w", "max(e.sal) OVER (PARTITION BY d.id)"),
    ("above_average", lambda e, d: e.sal > agg.avg_over(e.sal).per(d), lambda e, d: agg.avg_over(e.sal).per(d),
     "avg(e.sal) OVER (PARTITION BY d.id)", "sal > w", "avg(e.sal) OVER (PARTITION BY d.id)"),
    ("greatest_counted", lambda e, d: e.sal == agg.max_over(e.sal).per(d), lambda e, d: agg.count_over(e.id).per(d),
     "max(e.sal) OVER (PARTITION BY d.id)", "sal = w", "count(e.id) OVER (PARTITION BY d.id)"),
    # A figure not reading the narrowed variable is over the same rows, as a QUALIFY would take it.
    ("greatest_rows_per_dept", lambda e, d: e.sal == agg.max_over(e.sal).per(d),
     lambda e, d: agg.count_over(d.id).per(d), "max(e.sal) OVER (PARTITION BY d.id)", "sal = w",
     "count(d.id) OVER (PARTITION BY d.id)"),
]


@pytest.mark.parametrize("road", ["df", "params"])
@pytest.mark.parametrize(("condition", "figure", "window_sql", "compare_sql", "figure_sql"), [c[1:] for c in FOLLOWED],
                         ids=[c[0] for c in FOLLOWED])
def test_a_window_figure_beside_the_condition_is_taken_before_it_when_another_source_follows(
        staff, road, condition, figure, window_sql, compare_sql, figure_sql):
    m, D, E = staff
    e, d, f = E.ref().optional(), D.ref(), E.ref().optional()
    query = m.where(e.dept == d, condition(e, d), f.dept == d, f.sal < 15).select(
        d.name, e.id, f.id, figure(e, d).alias("figure"))
    got = query.to_df() if road == "df" else query.to_df(params={})
    joined = "FROM dept d LEFT JOIN emp e ON e.dept_id = d.id LEFT JOIN emp f ON f.dept_id = d.id AND f.sal < 15"
    expected = m.con.execute(
        f"WITH j AS (SELECT d.id AS did, e.id AS eid, f.id AS fid, e.sal, {window_sql} AS w, {figure_sql} AS g "
        f"{joined}), k AS (SELECT DISTINCT did, eid FROM j WHERE {compare_sql}) "
        "SELECT d.name, e.id, f.id, j.g FROM dept d LEFT JOIN k ON k.did = d.id LEFT JOIN emp e ON e.id = k.eid "
        "LEFT JOIN emp f ON f.dept_id = d.id AND f.sal < 15 "
        "LEFT JOIN j ON j.did = d.id AND j.eid IS NOT DISTINCT FROM e.id AND j.fid IS NOT DISTINCT FROM f.id"
    ).fetchall()
    assert sorted(((n, None if pd.isna(i) else int(i), None if pd.isna(j) else int(j), None if pd.isna(w) else w)
                   for n, i, j, w in got.itertuples(index=False)), key=repr) == sorted(expected, key=repr)


@pytest.mark.parametrize("road", ["df", "params"])
def test_a_figure_not_reading_the_optional_variable_is_taken_before_the_condition(staff, road):
    """count_over(d.id).per(d) beside e's window condition counts the joined rows before it, not the rows returned;
    a department's row without an employee reads its figures on that same row before the condition (department
    c, no staff: one row)."""
    m, D, E = staff
    e, d = E.ref().optional(), D.ref()
    query = m.where(e.dept == d, e.sal == agg.max_over(e.sal).per(d)).select(
        d.name, e.id, agg.count_over(d.id).per(d).alias("rows"), agg.max_over(e.sal).per(d).alias("top"))
    got = query.to_df() if road == "df" else query.to_df(params={})
    expected = m.con.execute(
        "WITH j AS (SELECT d.id AS did, e.id AS eid, e.sal, max(e.sal) OVER (PARTITION BY d.id) AS w, "
        "count(d.id) OVER (PARTITION BY d.id) AS c FROM dept d LEFT JOIN emp e ON e.dept_id = d.id) "
        "SELECT d.name, e.id, j.c, j.w FROM dept d LEFT JOIN (SELECT * FROM j WHERE sal = w) k ON k.did = d.id "
        "LEFT JOIN emp e ON e.id = k.eid LEFT JOIN j ON j.did = d.id AND j.eid IS NOT DISTINCT FROM e.id"
    ).fetchall()
    assert sorted(((n, None if pd.isna(i) else int(i), None if pd.isna(c) else int(c), None if pd.isna(w) else w)
                   for n, i, c, w in got.itertuples(index=False)), key=repr) == sorted(expected, key=repr)
    # Department a has two employees before the condition, one after it.
    assert ("a", 2, 2, 30.0) in expected and ("c", None, 1, None) in expected


@pytest.fixture(scope="module")
def tagged_staff(staff):
    """The staff beside tags naming departments, kept in a table of their own with no key and repeated (a bag):
    every joined row of a tagged department comes in identical copies, one per copy of its tag."""
    m, D, E = staff
    m.con.execute("CREATE TABLE tag (label VARCHAR)")
    m.con.execute("INSERT INTO tag VALUES ('a'), ('a'), ('a'), ('b'), ('b')")
    T = m.Concept("Tag")
    T.label = m.Property(f"{T} has {String:label}")
    return m, D, E, T


@pytest.mark.parametrize("road", ["df", "params"])
def test_identical_rows_keep_their_count_and_each_reads_the_figure_of_one_copy(tagged_staff, road):
    """Bag semantics: n identical joined rows come back n times, each with the ranking of one of the n copies
    before the condition (not n x n), beside a further optional variable."""
    m, D, E, T = tagged_staff
    t, e, d, f = T.ref(), E.ref().optional(), D.ref(), E.ref().optional()
    query = m.where(t.label == d.name, e.dept == d, e.sal == agg.max_over(e.sal).per(d), f.dept == d,
                    f.sal < 15).select(t.label, d.name, e.id, f.id, agg.row_number(e.id, f.id).per(d).alias("r"),
                                       agg.count_over(f.id).per(d).alias("c"))
    got = query.to_df() if road == "df" else query.to_df(params={})
    low = "LEFT JOIN emp f ON f.dept_id = d.id AND f.sal < 15"
    content = "tl, did, eid, fid"
    expected = m.con.execute(
        "WITH j AS (SELECT t.label AS tl, d.id AS did, e.id AS eid, f.id AS fid, e.sal, "
        "max(e.sal) OVER (PARTITION BY d.id) AS w, "
        "row_number() OVER (PARTITION BY d.id ORDER BY e.id ASC NULLS LAST, f.id ASC NULLS LAST) AS r, "
        "count(f.id) OVER (PARTITION BY d.id) AS c FROM tag t JOIN dept d ON d.name = t.label "
        f"LEFT JOIN emp e ON e.dept_id = d.id {low}), "
        "k AS (SELECT DISTINCT tl, did, eid FROM j WHERE sal = w), "
        "ret AS (SELECT t.label AS tl, d.id AS did, d.name AS dn, e.id AS eid, f.id AS fid FROM tag t JOIN dept d "
        f"ON d.name = t.label LEFT JOIN k ON k.tl = t.label AND k.did = d.id LEFT JOIN emp e ON e.id = k.eid {low}), "
        # The i-th copy of a returned row reads the figures of the i-th copy of the same joined row.
        f"rn AS (SELECT *, row_number() OVER (PARTITION BY {content}) AS n FROM ret), "
        f"jn AS (SELECT *, row_number() OVER (PARTITION BY {content} ORDER BY r) AS n FROM j) "
        "SELECT rn.tl, rn.dn, rn.eid, rn.fid, jn.r, jn.c FROM rn LEFT JOIN jn ON jn.tl = rn.tl AND jn.did = rn.did "
        "AND jn.eid IS NOT DISTINCT FROM rn.eid AND jn.fid IS NOT DISTINCT FROM rn.fid AND jn.n = rn.n"
    ).fetchall()
    rows = sorted(((g, n, None if pd.isna(i) else int(i), None if pd.isna(j) else int(j),
                    None if pd.isna(r) else int(r), None if pd.isna(c) else int(c))
                   for g, n, i, j, r, c in got.itertuples(index=False)), key=repr)
    assert rows == sorted(expected, key=repr)
    # Three copies of department a's kept row, ranked 4 to 6 once each (employee 1's copies rank 1 to 3).
    assert sorted(r[4] for r in expected if r[1] == "a") == [4, 5, 6]
    assert sorted(r[4] for r in expected if r[1] == "b") == [3, 4]
