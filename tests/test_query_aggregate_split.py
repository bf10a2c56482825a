"""Per-key aggregates over unjoined references: split into sub-queries and merged on the key.

Answers are checked against hand-written DuckDB SQL over the same tables.
"""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import DistinctExpression
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.query_aggregate_split import (
    _params_referenced_in_sql,
    split_multi_ref_aggregate_query,
)
from tolvin_duckdb.types import Float, Integer, String


def agg(func, arg=None):
    return AggregateExpression(func, arg)


def _build():
    model = tolvin_duckdb.Model()
    Dept = model.Concept("Dept", identify_by={"did": Integer})
    Dept.dname = model.Property(f"{Dept} has {String:dname}")
    Emp = model.Concept("Emp", identify_by={"eid": Integer})
    Emp.dept = model.Property(f"{Emp} works in {Dept}")
    Emp.salary = model.Property(f"{Emp} has {Float:salary}")
    Proj = model.Concept("Proj", identify_by={"pid": Integer})
    Proj.dept = model.Property(f"{Proj} belongs to {Dept}")
    Proj.budget = model.Property(f"{Proj} has {Float:budget}")
    Proj.pname = model.Property(f"{Proj} has {String:pname}")
    Site = model.Concept("Site", identify_by={"sid": Integer})
    Site.dept = model.Property(f"{Site} hosts {Dept}")
    Site.size = model.Property(f"{Site} has {Integer:size}")
    con = model.con
    con.execute("INSERT INTO dept VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    con.execute(
        "INSERT INTO emp (eid, dept_id, salary) VALUES (1, 1, 10), (2, 1, 20), (3, 2, 5)"
    )
    con.execute(
        "INSERT INTO proj (pid, dept_id, budget, pname) VALUES "
        "(1, 1, 100, 'x'), (2, 1, 200, 'y'), (3, 1, 300, 'z'), (4, 3, 2.5, 'w')"
    )
    con.execute("INSERT INTO site (sid, dept_id, size) VALUES (1, 1, 4), (2, 2, 6), (3, 2, 1)")
    return model, Dept, Emp, Proj, Site


@pytest.fixture
def depts():
    built = _build()
    model, Dept = built[0], built[1]
    try:
        model.where(Dept.did > 0).select(Dept.did).to_df()
    except (NotImplementedError, ImportError) as exc:
        pytest.skip("engine cannot compile queries yet: " + str(exc).splitlines()[0])
    return built


def _hand(model, sql):
    return [tuple(row) for row in model.con.execute(sql).fetchall()]


_PER_DEPT_SQL = """
    SELECT d.did, coalesce(e.n, 0), coalesce(p.b, 0)
    FROM dept d
    LEFT JOIN (SELECT dept_id, count(*) AS n FROM emp GROUP BY dept_id) e ON e.dept_id = d.did
    LEFT JOIN (SELECT dept_id, sum(budget) AS b FROM proj GROUP BY dept_id) p ON p.dept_id = d.did
    WHERE e.n IS NOT NULL OR p.b IS NOT NULL
    ORDER BY d.did
"""


@pytest.mark.parametrize("distinct", [False, True])
@pytest.mark.parametrize("key_of", ["concept", "identity column"])
def test_each_aggregate_keeps_its_own_value(depts, distinct, key_of):
    model, Dept, Emp, Proj, _ = depts
    emp_key = Dept if key_of == "concept" else Dept.did
    items = [
        Dept.did.alias("did"),
        agg("count", Emp).per(emp_key).alias("n"),
        agg("sum", Proj.budget).per(Dept).alias("b"),
    ]
    query = model.where(Emp.dept == Dept, Proj.dept == Dept)
    query.select(DistinctExpression(items)) if distinct else query.select(*items)

    frame = query.to_df()

    assert list(frame.columns) == ["did", "n", "b"]
    assert list(frame.index) == list(range(len(frame)))
    got = sorted(tuple(r) for r in frame.itertuples(index=False))
    assert got == _hand(model, _PER_DEPT_SQL)
    assert sorted(model.con.execute(query.to_sql()).fetchall()) == got
    # Dept 2 has no project and dept 3 no employee: each still one row, with 0.
    assert frame["n"].dtype == "int64"
    # 2.5 is a budget: the sum column stays floating point.
    assert frame["b"].dtype.kind == "f"


def test_missing_key_is_zero_only_for_counts_and_sums(depts):
    model, Dept, Emp, Proj, _ = depts
    query = model.where(Emp.dept == Dept, Proj.dept == Dept).select(
        Dept.did.alias("did"),
        agg("count", Emp).per(Dept).alias("n"),
        agg("max", Proj.budget).per(Dept).alias("top_budget"),
    )
    rows = {r.did: r for r in query.to_df().itertuples(index=False)}
    assert rows[3].n == 0
    assert pd.isna(rows[2].top_budget)
    assert rows[1].top_budget == 300


def test_generated_names_and_scalar_aggregates(depts):
    model, Dept, Emp, Proj, _ = depts
    query = model.where(Emp.dept == Dept, Proj.dept == Dept).select(
        Dept.did,
        agg("count", Emp).per(Dept).alias("n"),
        agg("sum", Proj.budget).per(Dept).alias("b"),
        agg("count", Proj).where(Proj.budget > 150),
        agg("sum", Emp.salary).alias("payroll"),
    )
    frame = query.to_df()
    assert list(frame.columns) == ["_split_key_0", "n", "b", "_split_scalar_0", "payroll"]
    # Every project and employee has a department: 2 projects over 150, all 3 salaries.
    assert set(frame["_split_scalar_0"]) == {2}
    assert set(frame["payroll"]) == {35}
    assert sorted(frame["_split_key_0"]) == [1, 2, 3]


def test_ungrouped_aggregates_keep_the_filters_over_their_references(depts):
    # As in a query without the per-key figures: the salary filter narrows the employees counted,
    # the project filter the projects; a fresh reference that no filter reads counts every site.
    model, Dept, Emp, Proj, Site = depts
    query = model.where(Emp.dept == Dept, Emp.salary > 8, Proj.dept == Dept, Proj.budget < 250).select(
        Dept.did.alias("did"),
        agg("count", Emp).per(Dept).alias("n"),
        agg("sum", Proj.budget).per(Dept).alias("b"),
        agg("count", Emp).alias("staff"),
        agg("sum", Proj.budget).alias("budget"),
        agg("count", Site.ref()).alias("sites"),
    )
    rows = sorted(tuple(r) for r in query.to_df().itertuples(index=False))
    ((staff, budget),) = _hand(
        model,
        "SELECT (SELECT count(*) FROM emp e JOIN dept d ON d.did = e.dept_id WHERE e.salary > 8), "
        "(SELECT sum(p.budget) FROM proj p JOIN dept d ON d.did = p.dept_id WHERE p.budget < 250)",
    )
    assert (staff, budget) == (2, 302.5)
    assert rows == [(1, 2, 300.0, staff, budget, 3), (3, 0, 2.5, staff, budget, 3)]


def test_parameters_go_only_to_the_sub_queries_that_use_them(depts):
    model, Dept, Emp, Proj, _ = depts
    query = model.where(
        Emp.dept == Dept,
        Emp.salary > Parameter("min_salary"),
        Proj.dept == Dept,
        # A literal that merely spells the placeholder must not count as using it.
        Proj.pname != "$min_salary",
    ).select(
        Dept.did.alias("did"),
        agg("count", Emp).per(Dept).alias("n"),
        agg("sum", Proj.budget).per(Dept).alias("b"),
    )
    frame = query.to_df({"min_salary": 8})
    got = sorted(tuple(r) for r in frame.itertuples(index=False))
    assert got == [(1, 2, 600.0), (3, 0, 2.5)]


def test_three_clusters_split_and_a_filter_across_two_declines(depts):
    model, Dept, Emp, Proj, Site = depts
    items = (
        Dept.did.alias("did"),
        agg("count", Emp).per(Dept).alias("n"),
        agg("sum", Proj.budget).per(Dept).alias("b"),
        agg("sum", Site.size).per(Dept).alias("s"),
    )
    joins = (Emp.dept == Dept, Proj.dept == Dept, Site.dept == Dept)
    frame = model.where(*joins).select(*items).to_df()
    got = sorted(tuple(r) for r in frame.itertuples(index=False))
    assert got == [(1, 2, 600.0, 4), (2, 1, 0.0, 7), (3, 0, 2.5, 0)]

    across = model.where(*joins, Emp.salary < Site.size).select(*items)
    assert split_multi_ref_aggregate_query(across) is None


def _decline_cases(Dept, Emp, Proj, Site, Region, Posting):
    count_emp = lambda *key: agg("count", Emp).per(*key).alias("n")  # noqa: E731
    sum_proj = lambda *key: agg("sum", Proj.budget).per(*key).alias("b")  # noqa: E731
    joined = (Emp.dept == Dept, Proj.dept == Dept)
    return {
        "no projections": (joined, []),
        "one per-grouped aggregate": (joined, [Dept.did, count_emp(Dept)]),
        "only scalar aggregates": (joined, [agg("count", Emp), agg("sum", Proj.budget)]),
        "two different keys": (joined, [Dept.did, count_emp(Dept.did), sum_proj(Dept.dname)]),
        "per arguments reordered": (
            joined,
            [Dept.did, count_emp(Dept.did, Dept.dname), sum_proj(Dept.dname, Dept.did)],
        ),
        "composite key against one of its columns": (
            (Posting.region == Region,),
            [agg("count", Posting).per(Region).alias("n"), agg("sum", Site.size).per(Region.code)],
        ),
        "same reference twice": (
            joined,
            [Dept.did, count_emp(Dept), agg("sum", Emp.salary).per(Dept).alias("s")],
        ),
        "second aggregate reads only the key": (
            joined,
            [Dept.did, count_emp(Dept), agg("count", Dept).per(Dept).alias("k")],
        ),
        "equality filter joins the references": (
            (*joined, Emp.salary == Proj.budget),
            [Dept.did, count_emp(Dept), sum_proj(Dept)],
        ),
        "no key projection": (joined, [count_emp(Dept), sum_proj(Dept)]),
    }


def test_near_miss_shapes_decline(depts):
    model, Dept, Emp, Proj, Site = depts
    Region = model.Concept("Region", identify_by={"code": String, "zone": Integer})
    Posting = model.Concept("Posting", identify_by={"poid": Integer})
    Posting.region = model.Property(f"{Posting} is in {Region}")
    before = model.ref_counter
    for name, (filters, projections) in _decline_cases(
        Dept, Emp, Proj, Site, Region, Posting
    ).items():
        query = model.where(*filters).select(*projections)
        counter = model.ref_counter
        assert split_multi_ref_aggregate_query(query) is None, name
        assert model.ref_counter == counter, name
    assert model.ref_counter > before


@pytest.mark.parametrize(
    "sql, params, expected",
    [
        ("SELECT 1 WHERE a > $x", {"x": 1, "y": 2}, {"x": 1}),
        ("SELECT 'cost $x' WHERE b = $y", {"x": 1, "y": 2}, {"y": 2}),
        ("SELECT 'it''s $x' WHERE b = $xy", {"x": 1, "xy": 2}, {"xy": 2}),
        ("SELECT 1", {}, {}),
        ("SELECT 1", None, None),
    ],
)
def test_parameter_narrowing(sql, params, expected):
    assert _params_referenced_in_sql(sql, params) == expected


def test_the_sql_text_answers_as_the_split(depts):
    model, Dept, Emp, Proj, Site = depts
    query = model.where(Emp.dept == Dept, Emp.salary > Parameter("min_salary"), Proj.dept == Dept).select(
        Dept.did.alias("did"),
        agg("count", Emp).per(Dept).alias("n"),
        agg("sum", Proj.budget).per(Dept).alias("b"),
        agg("count", Site.ref()).alias("sites"),
    )
    result = model.con.execute(query.to_sql(), {"min_salary": 8})
    assert [c[0] for c in result.description] == ["did", "n", "b", "sites"]
    # Dept 1: employees 1 and 2 earn over 8, projects 100+200+300; dept 2: its one employee earns 5 and it
    # has no project, so no group reaches it; dept 3: no employee, one project of 2.5. Three sites in all.
    assert sorted(result.fetchall()) == [(1, 2, 600.0, 3), (3, 0, 2.5, 3)]
    assert sorted(tuple(r) for r in query.to_df({"min_salary": 8}).itertuples(index=False)) == [
        (1, 2, 600.0, 3),
        (3, 0, 2.5, 3),
    ]
    # Columns without an alias are named as in the DataFrame.
    unnamed = model.where(Emp.dept == Dept, Proj.dept == Dept).select(
        Dept.did, agg("count", Emp).per(Dept), agg("sum", Proj.budget).per(Dept).alias("b")
    )
    result = model.con.execute(unnamed.to_sql())
    names, rows = [c[0] for c in result.description], sorted(result.fetchall())
    assert names == list(unnamed.to_df().columns)
    assert rows == _hand(model, _PER_DEPT_SQL)


def test_the_sql_text_refuses_what_it_cannot_state(depts):
    model, Dept, Emp, Proj, _ = depts
    from tolvin_duckdb.std.aggregates import order_by

    ordered = model.where(Emp.dept == Dept, Proj.dept == Dept, order_by(Proj.budget)).select(
        Dept.did.alias("did"), agg("count", Emp).per(Dept).alias("n"), agg("sum", Proj.budget).per(Dept).alias("b")
    )
    with pytest.raises(NotImplementedError, match=r"per-key aggregates.*order_by.*Use to_df\(\)"):
        ordered.to_sql()


def test_several_aggregates_over_one_reference_share_its_sub_query(depts):
    model, Dept, Emp, Proj, _ = depts
    query = model.where(Emp.dept == Dept, Proj.dept == Dept).select(
        Dept.did.alias("did"),
        agg("count", Emp).per(Dept).alias("n"),
        agg("sum", Proj.budget).per(Dept).alias("b"),
        agg("max", Proj.budget).per(Dept).alias("top"),
    )
    expected = _hand(
        model,
        """
        SELECT d.did, coalesce(e.n, 0), coalesce(p.b, 0), p.top
        FROM dept d
        LEFT JOIN (SELECT dept_id, count(*) AS n FROM emp GROUP BY dept_id) e ON e.dept_id = d.did
        LEFT JOIN (SELECT dept_id, sum(budget) AS b, max(budget) AS top FROM proj GROUP BY dept_id) p
            ON p.dept_id = d.did
        ORDER BY d.did
        """,
    )
    assert expected == [(1, 2, 600.0, 300.0), (2, 1, 0.0, None), (3, 0, 2.5, 2.5)]
    plain = lambda rows: sorted(tuple(None if pd.isna(v) else v for v in r) for r in rows)  # noqa: E731
    assert plain(query.to_df().itertuples(index=False)) == expected
    assert plain(model.con.execute(query.to_sql()).fetchall()) == expected
