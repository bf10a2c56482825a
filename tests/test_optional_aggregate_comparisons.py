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
