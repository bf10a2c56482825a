"""Grouped aggregates under OR / NOT in a filter, aggregates beside a grouped top filter or a window filter,
aggregates over window values, windows on the groups of a threshold, and top filters off the condition list.

Each refused shape used to reach DuckDB: some came back as DuckDB binder errors, others as one row per
group where the query asks for one total (no error). The shapes around them that one GROUP BY does answer
keep answering, checked against hand-written DuckDB SQL on the same tables.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String
from sorted_rows import query_rows, sql_rows

# (id, sal, age, city, dept): city "a" has 3 people, "b" 2, "c" 1, one person has no city.
PEOPLE = [
    (1, 10, 30, "a", 1), (2, 20, 60, "a", 1), (3, 5, 40, "a", 2), (4, 7, 55, "b", 2),
    (5, 8, 20, "c", None), (6, 9, 70, None, 3), (7, 3, 25, "b", 3),
]


@pytest.fixture(scope="module")
def staff():
    m = td.Model()
    D = m.Concept("D", identify_by={"id": Integer})
    E = m.Concept("E", identify_by={"id": Integer})
    E.sal = m.Property(f"{E} has {Integer:sal}")
    E.age = m.Property(f"{E} has {Integer:age}")
    E.city = m.Property(f"{E} has {String:city}")
    E.dept = m.Property(f"{E} works in {D:dept}")
    for key in (1, 2, 3):
        m.con.execute("INSERT INTO d (id) VALUES (?)", [key])
    for row in PEOPLE:
        m.con.execute("INSERT INTO e (id, sal, age, city, dept_id) VALUES (?, ?, ?, ?, ?)", list(row))
    return m, E, D


def _sql(m, text: str) -> list:
    return sql_rows(m.con, text)


REFUSED = [
    # A total beside the threshold: one row per city came back, silently.
    ("total-or-key", lambda E, d: ((agg.count(E).per(E.city) > 2) | (E.city == "b"),), lambda E, d: (agg.sum(E.sal),),
     "count(...).per(...) stands inside an OR or a negation"),
    ("total-not", lambda E, d: (td.not_(agg.count(E).per(E.city) > 2),), lambda E, d: (agg.sum(E.sal),),
     "count(...).per(...) stands inside an OR or a negation"),
    ("total-or-row", lambda E, d: ((agg.count(E).per(E.city) > 2) | (E.age > 50),), lambda E, d: (agg.sum(E.sal),),
     "count(...).per(...) stands inside an OR or a negation"),
    ("rows-or-row", lambda E, d: ((agg.max(E.sal).per(E.city) >= 20) | (E.age > 50),), lambda E, d: (E.id,),
     "max(...).per(...) stands inside an OR or a negation"),
    ("grouped-sum-over-grouped-top", lambda E, d: (E.dept == d, agg.top(2, E.sal, E.id).per(d)),
     lambda E, d: (d.id, agg.sum(E.sal).per(d)), "an aggregate (sum(...)) is selected beside a grouped top filter"),
    ("total-over-grouped-top", lambda E, d: (E.dept == d, agg.top(2, E.sal, E.id).per(d)),
     lambda E, d: (agg.count(E) + 1,), "an aggregate (count(...)) is selected beside a grouped top filter"),
    # A window condition is tested after the GROUP BY, so it cannot pick the rows the aggregate reads:
    # these reached DuckDB's binder and came back with its GROUP BY advice.
    ("total-beside-window-filter", lambda E, d: ((agg.count_over(E).per(E.city) > 2) | (E.age > 50),),
     lambda E, d: (agg.sum(E.sal),), "the window function count_over(...) in where(...)"),
    ("grouped-count-beside-window-filter", lambda E, d: (agg.count_over(E).per(E.city) >= 2,),
     lambda E, d: (E.city, agg.count(E)), "the window function count_over(...) in where(...)"),
    ("total-beside-rank-filter", lambda E, d: (agg.rank(agg.desc(E.sal)).per(E.city) <= 1,),
     lambda E, d: (agg.max(E.age),), "the window function rank(...) in where(...)"),
    ("per-sum-beside-lag-under-not", lambda E, d: (E.dept == d, td.not_(agg.lag(E.sal, E.id).per(d) > 6)),
     lambda E, d: (d.id, agg.sum(E.sal).per(d)), "the window function lag(...) in where(...)"),
    # A figure of each row (over a variable only it reads) is joined back by grouping the rows: DuckDB's binder
    # refused the window's salaries, with advice to group by them.
    ("row-figure-beside-rank-filter", lambda E, d: (agg.rank(agg.desc(E.sal)).per(E.city) <= 2,),
     lambda E, d: (E.id, agg.count(f := E.ref()).where(f.city == E.city, f.sal > E.sal)),
     "is a figure of each row over a variable only it reads"),
    # The grouped top's row numbers and the window condition were tested on the same rows, so a row the
    # condition drops still took a place in its group: people 3 and 7 pass, only 7 came back, silently.
    ("grouped-top-beside-lag-filter",
     lambda E, d: (agg.bottom(1, E.age, E.id).per(E.city), agg.lag(E.sal, E.id).per(E.city) > 6),
     lambda E, d: (E.id,), "the window function lag(...) in where(...) stands beside the grouped top filter"),
    # The same two joined by & (the check above read only the filters given apart).
    ("grouped-top-and-lag-filter",
     lambda E, d: (agg.bottom(1, E.age, E.id).per(E.city) & (agg.lag(E.sal, E.id).per(E.city) > 6),),
     lambda E, d: (E.id,), "the window function lag(...) in where(...) stands beside the grouped top filter"),
    # The grouped figure inside the window is per (city, dept) but the rows are the cities: each city took one
    # of its depts' counts (the least), so max_over answered 1 for city "a", whose depts count 2 and 1.
    ("window-over-finer-figure", lambda E, d: (),
     lambda E, d: (E.city, agg.max_over(agg.count(E).per(E.city, E.dept)).per(E.city)),
     "count(...).per(...) inside the window function max_over(...) is grouped by keys the query's rows are not"),
    # The threshold stays grouped (its rows are no totals), so the query's rows are the cities and the window
    # read salaries the groups do not have: DuckDB's binder refused it, naming a column.
    ("threshold-beside-rank-on-its-key",
     lambda E, d: (agg.count(E).per(E.city) > 1, agg.rank(agg.desc(E.sal)).per(E.city) <= 1),
     lambda E, d: (E.id,), "the window function rank(...) beside it would be computed on those groups"),
    ("threshold-beside-selected-lag", lambda E, d: (agg.sum(E.sal).per(E.city) > 10,),
     lambda E, d: (E.city, agg.lag(E.sal, E.id).per(E.city)), "where(sum_over(...).per(...) > n, ...)"),
    # The same for a top filter ranking by salaries, and for a selected row value: DuckDB's binder refused them.
    ("threshold-beside-grouped-top", lambda E, d: (agg.count(E).per(E.city) > 1, agg.top(1, E.sal, E.id).per(E.city)),
     lambda E, d: (E.id,), "the top filter top(...) beside it would rank those groups, where E.sal has no single"),
    ("threshold-beside-ungrouped-bottom", lambda E, d: (agg.count(E).per(E.city) > 1, agg.bottom(1, E.sal)),
     lambda E, d: (E.city,), "the top filter bottom(...) beside it would rank those groups"),
    ("threshold-with-row-selected", lambda E, d: (agg.count(E).per(E.city) > 1,), lambda E, d: (E.id,),
     "where the selected E.id has no single value"),
    ("threshold-with-entity-selected", lambda E, d: (agg.count(E).per(E.city) > 1,), lambda E, d: (E.city, E),
     "where the selected E has no single value"),
    # An ungrouped top anywhere but among the query's conditions was written as a condition that always holds:
    # every row came back under the OR, none under the negation, the sum read every row (no error).
    ("top-or-row", lambda E, d: (agg.top(2, E.sal) | (E.age > 60),), lambda E, d: (E.id,),
     "the top filter top(...) stands inside a condition"),
    ("not-top", lambda E, d: (td.not_(agg.top(2, E.sal)),), lambda E, d: (E.id,),
     "the top filter top(...) stands inside a condition"),
    ("sum-where-top", lambda E, d: (), lambda E, d: (agg.sum(E.sal).where(agg.bottom(2, E.age)),),
     "the top filter bottom(...) stands in select(...)"),
    ("top-selected", lambda E, d: (), lambda E, d: (E.id, agg.top(2, E.sal).alias("t")),
     "the top filter top(...) stands in select(...)"),
    # A grouped one under an OR came back as an engine error of the statement.
    ("grouped-top-or-row", lambda E, d: ((E.age > 60) | agg.top(1, E.sal).per(E.city),), lambda E, d: (E.id,),
     "the top filter top(...) stands inside a condition"),
    # One SELECT cannot aggregate a window's values: DuckDB refused "aggregate function calls cannot contain
    # window function calls", naming neither construct of the query.
    ("total-of-lag", lambda E, d: (), lambda E, d: (agg.sum(agg.lag(E.sal, E.id).per(E.city)),),
     "the aggregate sum(...) reads the window function lag(...)"),
    ("per-max-of-rank", lambda E, d: (), lambda E, d: (E.city, agg.max(agg.rank(agg.desc(E.sal)).per(E.city) + 1)
     .per(E.city)), "the aggregate max(...) reads the window function rank(...)"),
    ("count-where-rank", lambda E, d: (E.age > 20,),
     lambda E, d: (agg.count(E).where(agg.rank(agg.desc(E.sal)).per(E.city) <= 1),),
     "the aggregate count(...) reads the window function rank(...)"),
]


@pytest.mark.parametrize("name, where, select, text", REFUSED, ids=[case[0] for case in REFUSED])
def test_shapes_one_group_by_cannot_answer_are_refused_before_running(staff, name, where, select, text):
    m, E, D = staff
    d = D.ref()
    query = m.where(*where(E, d)).select(*select(E, d))
    for run in (query.to_sql, query.to_df):
        with pytest.raises(ValueError, match="marlo: ") as caught:
            run()
        assert text in str(caught.value)


def test_shapes_beside_them_keep_their_answers(staff):
    m, E, D = staff
    d = D.ref()
    # The grouped condition under OR, selecting its own key: the rows are the groups.
    assert query_rows(m.where((agg.count(E).per(E.city) > 2) | (E.city == "b")).select(E.city)) == _sql(
        m, "SELECT city FROM e GROUP BY city HAVING count(*) > 2 OR city = 'b'")
    # A top-level threshold keeps the rows of the qualifying groups.
    assert query_rows(m.where(agg.count(E).per(E.city) >= 2, E.age > 35).select(agg.sum(E.sal))) == _sql(
        m, "SELECT sum(sal) FROM e WHERE age > 35 AND city IN "
           "(SELECT city FROM e WHERE age > 35 GROUP BY city HAVING count(*) >= 2)")
    # A fallback value is not an OR.
    assert query_rows(m.where((agg.sum(E.sal).per(E.city) | 0) > 20).select(E.city)) == _sql(
        m, "SELECT city FROM e GROUP BY city HAVING coalesce(sum(sal), 0) > 20")
    # The advised window form compares each row with its group's figure.
    assert query_rows(m.where((agg.count_over(E).per(E.city) > 2) | (E.age > 50)).select(E.id)) == _sql(
        m, "SELECT id FROM e QUALIFY count(*) OVER (PARTITION BY city) > 2 OR age > 50")
    # A window over the grouped figures themselves is tested on the groups, as it reads.
    assert query_rows(m.where(agg.rank(agg.desc(agg.sum(E.sal).per(E.city))) <= 2).select(
        E.city, agg.sum(E.sal).per(E.city))) == _sql(
        m, "SELECT city, sum(sal) FROM e GROUP BY city QUALIFY rank() OVER (ORDER BY sum(sal) DESC) <= 2")
    # The advised form for a total over the rows a window condition keeps: those rows as a query of their own.
    kept = td.concat(m.where((agg.count_over(E).per(E.city) > 2) | (E.age > 50)).select(E.id, E.sal))
    assert query_rows(m.where().select(agg.sum(kept[1]))) == _sql(
        m, "SELECT sum(sal) FROM (SELECT * FROM e QUALIFY count(*) OVER (PARTITION BY city) > 2 OR age > 50)")
    # The window over a figure whose keys are all selected: one row per (dept, city).
    assert query_rows(m.where().select(E.dept, E.city, agg.max_over(agg.count(E).per(E.dept, E.city)).per(E.dept))) == _sql(
        m, "SELECT dept_id, city, max(count(*)) OVER (PARTITION BY dept_id) FROM e GROUP BY dept_id, city")
    # The advised form for an aggregate over window values: the values as a query of their own.
    lags = td.concat(m.where().select(E.id, E.city, agg.lag(E.sal, E.id).per(E.city).alias("l")))
    assert query_rows(m.where().select(lags[1], agg.sum(lags[2]).per(lags[1]))) == _sql(
        m, "SELECT city, sum(l) FROM (SELECT city, lag(sal) OVER (PARTITION BY city ORDER BY id) AS l FROM e) "
           "GROUP BY city")
    # The advised form for a grouped top over the rows a window condition keeps.
    kept = td.concat(m.where(agg.lag(E.sal, E.id).per(E.city) > 6).select(E.id, E.city, E.age))
    assert query_rows(m.where(agg.bottom(1, kept[2], kept[0]).per(kept[1])).select(kept[0])) == [(3,), (7,)]
    # The advised window form of a threshold beside a window on its key: both are tested on the rows.
    assert query_rows(m.where(agg.count_over(E).per(E.city) > 1, agg.rank(agg.desc(E.sal)).per(E.city) <= 1)
                 .select(E.id)) == _sql(
        m, "SELECT id FROM e QUALIFY count(*) OVER (PARTITION BY city) > 1 "
           "AND rank() OVER (PARTITION BY city ORDER BY sal DESC) <= 1")
    # The advised forms for a threshold beside a top filter or a selected row value: the rows of the
    # qualifying groups, by the window form, as the rows (or a query) of their own.
    assert query_rows(m.where(agg.count_over(E).per(E.city) > 1).select(E.id)) == _sql(
        m, "SELECT id FROM e QUALIFY count(*) OVER (PARTITION BY city) > 1") == [(1,), (2,), (3,), (4,), (7,)]
    rows = td.concat(m.where(agg.count_over(E).per(E.city) > 1).select(E.id, E.city, E.sal))
    assert query_rows(m.where(agg.top(1, rows[2], rows[0]).per(rows[1])).select(rows[0])) == _sql(
        m, "SELECT id FROM (SELECT * FROM e QUALIFY count(*) OVER (PARTITION BY city) > 1) "
           "QUALIFY row_number() OVER (PARTITION BY city ORDER BY sal DESC, id DESC) <= 1") == [(2,), (4,)]
    # A window over the group keys themselves reads one value per group.
    assert query_rows(m.where(agg.count(E).per(E.city) > 1, agg.rank(agg.desc(E.city)) <= 1).select(E.city)) == _sql(
        m, "SELECT city FROM e GROUP BY city HAVING count(*) > 1 QUALIFY rank() OVER (ORDER BY city DESC) <= 1")
    # The advised form for a figure of each row beside a window condition: the kept ids as a query of their own.
    kept, f = td.concat(m.where(agg.rank(agg.desc(E.sal)).per(E.city) <= 2).select(E.id)), E.ref()
    assert query_rows(m.where(E.id == kept[0]).select(E.id, agg.count(f).where(f.city == E.city, f.sal > E.sal))) == _sql(
        m, "SELECT e.id, (SELECT count(*) FROM e AS f WHERE f.city = e.city AND f.sal > e.sal) FROM e "
           "QUALIFY rank() OVER (PARTITION BY city ORDER BY sal DESC) <= 2")
    # The kept rows of a grouped top, without an aggregate.
    assert query_rows(m.where(E.dept == d, agg.top(2, E.sal, E.id).per(d)).select(d.id, E.id)) == _sql(
        m, "SELECT dept_id, id FROM e WHERE dept_id IS NOT NULL "
           "QUALIFY row_number() OVER (PARTITION BY dept_id ORDER BY sal DESC, id DESC) <= 2")


def test_top_filters_joined_by_and_are_the_query_conditions(staff):
    m, E, _ = staff
    # Two grouped tops, each numbering every row, came back as one QUALIFY of both (ids 1, 5, 7) where the
    # second may be read over the rows the first keeps (ids 1, 4, 5, 7): refused as two top filters are.
    for where in (
        lambda: m.where(agg.top(2, E.sal).per(E.city) & agg.bottom(1, E.age).per(E.dept)),
        lambda: m.where(E.age > 0).where((E.sal > 0) & agg.top(2, E.sal) & agg.limit(3)),
        lambda: m.where(agg.top(2, E.sal).per(E.city), (E.age > 0) & agg.bottom(1, E.age)),
    ):
        with pytest.raises(ValueError, match="received more than one top"):
            where()
    # One top in the chain is the query's top filter: the other conditions first, then the cut.
    assert query_rows(m.where(agg.top(2, E.sal, E.id) & (E.age > 30)).select(E.id)) == _sql(
        m, "SELECT id FROM e WHERE age > 30 ORDER BY sal DESC, id DESC LIMIT 2")
