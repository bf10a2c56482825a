"""Window functions against hand-written DuckDB SQL: ties and missing sort values, partition edges, windows
over grouped figures, window conditions under OR and NOT, windows in fallbacks and case arms, and windows
computed by rules.

Sort orders read missing values as the largest: ascending puts them last, descending first. The value
windows (first, last, n-th) read the whole sorted partition; the running ones read up to the current row.
"""
from __future__ import annotations

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer
from harness import Case, check, frame_rows, package_rows, parametrize, sql_rows

_SEEDS = tuple(range(4))
_WHOLE = "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING"


# --- ties and missing sort values --------------------------------------------------------------------------


def ranks_with_ties_and_missing_keys(w, con, rng):
    # Ages repeat and may be missing; rank and dense_rank give ties one number, row_number breaks them by id.
    E, t = w.Emp, rng.randint(18, 40)
    got = package_rows(
        w.model.where(E.sal > t).select(
            E.id,
            agg.rank(E.age).per(E.dept),
            agg.dense_rank(agg.desc(E.age)).per(E.city),
            agg.row_number(agg.desc(E.age), E.id),
        )
    )
    return got, sql_rows(
        con,
        "SELECT id, rank() OVER (PARTITION BY dept ORDER BY age ASC NULLS LAST), "
        "dense_rank() OVER (PARTITION BY city ORDER BY age DESC NULLS FIRST), "
        "row_number() OVER (ORDER BY age DESC NULLS FIRST, id ASC NULLS LAST) FROM emp WHERE sal > ?",
        [t],
    )


def running_values_over_tied_and_missing_keys(w, con, rng):
    # The running frames are rows, so ties split by the tie-break: id makes the order total.
    E, t = w.Emp, rng.randint(18, 40)
    got = package_rows(
        w.model.where(E.age > t).select(
            E.id,
            agg.cumsum_asc(E.sal, E.sal, E.id).per(E.city),
            agg.cummin_asc(E.sal, agg.desc(E.age), E.id).per(E.dept),
        )
    )
    return got, sql_rows(
        con,
        "SELECT id, sum(sal) OVER (PARTITION BY city ORDER BY sal ASC NULLS LAST, id "
        "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW), "
        "min(sal) OVER (PARTITION BY dept ORDER BY age DESC NULLS FIRST, id "
        "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM emp WHERE age > ?",
        [t],
    )


# --- partition edges ---------------------------------------------------------------------------------------


def lag_and_lead_at_partition_edges(w, con, rng):
    E, D = w.Emp, w.Dept
    offset, fallback = rng.randint(1, 3), float(rng.randint(0, 5))
    got = package_rows(
        w.model.where(E.dept == D).select(
            E.id,
            agg.lag(E.sal, E.age, E.id, offset=offset).per(D),
            agg.lead(E.id, agg.desc(E.sal), E.id, offset=offset, default=-1).per(D.name),
            agg.lag(E.sal, E.id, default=fallback).per(E.city),
        )
    )
    return got, sql_rows(
        con,
        "SELECT e.id, lag(e.sal, ?) OVER (PARTITION BY e.dept ORDER BY e.age ASC NULLS LAST, e.id), "
        "lead(e.id, ?, -1) OVER (PARTITION BY d.name ORDER BY e.sal DESC NULLS FIRST, e.id), "
        "lag(e.sal, 1, ?) OVER (PARTITION BY e.city ORDER BY e.id) FROM emp e JOIN dept d ON d.id = e.dept",
        [offset, offset, fallback],
    )


def value_windows_read_the_whole_sorted_partition(w, con, rng):
    E, n = w.Emp, rng.randint(1, 4)
    got = package_rows(
        w.model.where(E.sal > 0).select(
            E.id,
            agg.first_value(E.sal, agg.desc(E.age), E.id).per(E.city),
            agg.last_value(E.id, E.sal, E.id).per(E.dept),
            agg.nth_value(E.age, n, E.id).per(E.city),
        )
    )
    return got, sql_rows(
        con,
        f"SELECT id, first_value(sal) OVER (PARTITION BY city ORDER BY age DESC NULLS FIRST, id {_WHOLE}), "
        f"last_value(id) OVER (PARTITION BY dept ORDER BY sal ASC NULLS LAST, id {_WHOLE}), "
        f"nth_value(age, ?) OVER (PARTITION BY city ORDER BY id {_WHOLE}) FROM emp WHERE sal > 0",
        [n],
    )


# --- windows over grouped figures --------------------------------------------------------------------------


def windows_over_grouped_figures(w, con, rng):
    E, t = w.Emp, rng.randint(18, 40)
    got = package_rows(
        w.model.where(E.age > t).select(
            E.city,
            agg.sum(E.sal).per(E.city),
            agg.rank(agg.desc(agg.sum(E.sal).per(E.city))),
            agg.sum_over(agg.count(E).per(E.city)),
        )
    )
    return got, sql_rows(
        con,
        "SELECT city, sum(sal), rank() OVER (ORDER BY sum(sal) DESC NULLS FIRST), sum(count(*)) OVER () "
        "FROM emp WHERE age > ? GROUP BY city",
        [t],
    )


def ranks_of_grouped_figures_selected_only_inside_the_rank(w, con, rng):
    # The figure stands only in the rank's sort key; the rows are still its groups.
    E, D, t = w.Emp, w.Dept, rng.randint(18, 40)
    got = package_rows(
        w.model.where(E.dept == D, E.age > t).select(
            D.id, agg.rank(agg.desc(agg.sum(E.sal).per(D))), agg.dense_rank(agg.count(E).per(D))
        )
    )
    return got, sql_rows(
        con,
        "SELECT d.id, rank() OVER (ORDER BY sum(e.sal) DESC NULLS FIRST), "
        "dense_rank() OVER (ORDER BY count(*) ASC NULLS LAST) "
        "FROM emp e JOIN dept d ON d.id = e.dept WHERE e.age > ? GROUP BY d.id",
        [t],
    )


def condition_on_a_window_over_grouped_figures(w, con, rng):
    E, D, k = w.Emp, w.Dept, rng.randint(1, 4)
    got = package_rows(
        w.model.where(E.dept == D, agg.dense_rank(agg.desc(agg.count(E).per(D))) <= k).select(
            D.name, agg.count(E).per(D)
        )
    )
    return got, sql_rows(
        con,
        "SELECT d.name, count(*) FROM emp e JOIN dept d ON d.id = e.dept GROUP BY d.id, d.name "
        "QUALIFY dense_rank() OVER (ORDER BY count(*) DESC NULLS FIRST) <= ?",
        [k],
    )


# --- window conditions under OR and NOT, windows in fallbacks and case arms --------------------------------


def window_conditions_under_or_and_not(w, con, rng):
    E, k, t = w.Emp, rng.randint(1, 3), rng.randint(30, 65)
    top_paid = agg.rank(agg.desc(E.sal)).per(E.city) <= k
    above_average = E.sal > agg.avg_over(E.sal).per(E.dept)
    got = package_rows(
        w.model.where(E.age > 20, top_paid | (E.age > t), td.not_(above_average)).select(E.id, E.sal)
    )
    return got, sql_rows(
        con,
        "SELECT id, sal FROM emp WHERE age > 20 "
        "QUALIFY (rank() OVER (PARTITION BY city ORDER BY sal DESC NULLS FIRST) <= ? OR age > ?) "
        "AND NOT (sal > avg(sal) OVER (PARTITION BY dept))",
        [k, t],
    )


def windows_in_fallbacks_and_case_arms(w, con, rng):
    E, t = w.Emp, rng.randint(25, 60)
    arm = w.model.where(E.age > t).select(agg.max_over(E.sal).per(E.city)) | agg.min_over(E.sal).per(E.city)
    got = package_rows(
        w.model.where(E.id > 0).select(E.id, agg.lag(E.sal, E.id).per(E.dept) | -1.0, arm.alias("v"))
    )
    return got, sql_rows(
        con,
        "SELECT id, coalesce(lag(sal) OVER (PARTITION BY dept ORDER BY id), -1.0), "
        "CASE WHEN age > ? THEN max(sal) OVER (PARTITION BY city) ELSE min(sal) OVER (PARTITION BY city) END "
        "FROM emp WHERE id > 0",
        [t],
    )


# --- windows beside a top filter --------------------------------------------------------------------------


def windows_beside_a_top_filter_read_the_rows_before_the_cut(w, con, rng):
    # The ranks and partition figures are computed first and the top rows then kept, as a rank projection
    # is ranked before a top filter cuts the rows.
    E, D, k = w.Emp, w.Dept, rng.randint(1, 3)
    got = package_rows(
        w.model.where(E.dept == D, E.sal > 0, agg.top(k, E.sal, E.id).per(D)).select(
            E.id, agg.rank(agg.desc(E.age)).per(D), agg.count_over(E).per(D)
        )
    )
    return got, sql_rows(
        con,
        "SELECT id, r, n FROM (SELECT e.id, rank() OVER (PARTITION BY e.dept ORDER BY e.age DESC NULLS FIRST) r, "
        "count(*) OVER (PARTITION BY e.dept) n, row_number() OVER (PARTITION BY e.dept ORDER BY e.sal DESC, "
        "e.id DESC) k FROM emp e JOIN dept d ON d.id = e.dept WHERE e.sal > 0) WHERE k <= ?",
        [k],
    )


def window_conditions_beside_top_filters(w, con, rng):
    # A window condition keeps its rows first and a top filter cuts what is left; beside a grouped top the
    # condition's rows are selected in a query of their own.
    E, k, n = w.Emp, rng.randint(1, 5), rng.randint(1, 3)
    ungrouped = package_rows(
        w.model.where(agg.top(k, E.sal, E.id), agg.rank(agg.desc(E.age)).per(E.city) <= n).select(E.id)
    )
    kept = td.concat(w.model.where(agg.lag(E.sal, E.id).per(E.dept) > 100).select(E.id, E.dept, E.age))
    grouped = package_rows(w.model.where(agg.bottom(n, kept[2], kept[0]).per(kept[1])).select(kept[0]))
    expected_ungrouped = sql_rows(
        con,
        "SELECT id FROM emp QUALIFY rank() OVER (PARTITION BY city ORDER BY age DESC NULLS FIRST) <= ? "
        "ORDER BY sal DESC NULLS FIRST, id DESC LIMIT ?",
        [n, k],
    )
    expected_grouped = sql_rows(
        con,
        "SELECT id FROM (SELECT id, dept, age, lag(sal) OVER (PARTITION BY dept ORDER BY id) AS prev FROM emp) "
        "WHERE prev > 100 QUALIFY row_number() OVER (PARTITION BY dept ORDER BY age ASC NULLS LAST, id) <= ?",
        [n],
    )
    return (
        [("top",) + r for r in ungrouped] + [("bottom",) + r for r in grouped],
        [("top",) + r for r in expected_ungrouped] + [("bottom",) + r for r in expected_grouped],
    )


def top_filters_inside_a_conjunction(w, con, rng):
    # A top filter joined to other conditions with & keeps its rows as it does given on its own: the other
    # conditions first, then the cut.
    E, k, n, t = w.Emp, rng.randint(1, 4), rng.randint(1, 2), rng.randint(18, 40)
    ungrouped = package_rows(w.model.where(agg.top(k, E.sal, E.id) & (E.age > t)).select(E.id))
    grouped = package_rows(w.model.where((E.age > t) & agg.bottom(n, E.age, E.id).per(E.city)).select(E.id))
    expected_ungrouped = sql_rows(
        con, "SELECT id FROM emp WHERE age > ? ORDER BY sal DESC NULLS FIRST, id DESC LIMIT ?", [t, k]
    )
    expected_grouped = sql_rows(
        con,
        "SELECT id FROM emp WHERE age > ? "
        "QUALIFY row_number() OVER (PARTITION BY city ORDER BY age ASC NULLS LAST, id) <= ?",
        [t, n],
    )
    return (
        [("top",) + r for r in ungrouped] + [("bottom",) + r for r in grouped],
        [("top",) + r for r in expected_ungrouped] + [("bottom",) + r for r in expected_grouped],
    )


# --- windows computed by rules -----------------------------------------------------------------------------


def windows_in_rules(w, con, rng):
    E, m, t = w.Emp, w.model, rng.randint(18, 40)
    E.place = m.Property(f"{E} has {Integer:place}")
    E.share = m.Property(f"{E} has {Float:share}")
    E.first_in_dept = m.Property(f"{E} is first in dept {Integer:first_in_dept}")
    m.where(E.age > t).define(E.place(agg.rank(agg.desc(E.sal), E.id).per(E.city)))
    m.where(E.sal > 0).define(E.share(E.sal / agg.sum_over(E.sal).per(E.dept)))
    m.where(agg.row_number(E.age, E.id).per(E.dept) == 1).define(E.first_in_dept(1))
    got = package_rows(m.where(E.id > 0).select(E.id, E.place, E.share, E.first_in_dept))
    return got, sql_rows(
        con,
        "SELECT e.id, p.place, s.share, f.one FROM emp e "
        "LEFT JOIN (SELECT id, rank() OVER (PARTITION BY city ORDER BY sal DESC NULLS FIRST, id) AS place "
        "FROM emp WHERE age > ?) p ON p.id = e.id "
        "LEFT JOIN (SELECT id, sal / sum(sal) OVER (PARTITION BY dept) AS share FROM emp WHERE sal > 0) s "
        "ON s.id = e.id "
        "LEFT JOIN (SELECT id, 1 AS one FROM emp "
        "QUALIFY row_number() OVER (PARTITION BY dept ORDER BY age ASC NULLS LAST, id) = 1) f ON f.id = e.id",
        [t],
    )


# --- window conditions on an optional variable --------------------------------------------------------------

# A window condition on an optional employee narrows which employees a department is joined with, as any other
# condition on it: a department none of whose employees meets it (or that has none) keeps one row with no
# employee. The window is taken over the joined rows before the condition; a figure selected beside it is its
# value on those rows, NULL on a department's row without an employee.
# (name, condition on e and d, the window in SQL over the joined rows, the comparison in SQL, selected figure)
_OPTIONAL_WINDOWS = [
    ("greatest", lambda e, d: e.sal == agg.max_over(e.sal).per(d), "max(e.sal) OVER (PARTITION BY d.id)",
     "sal = w", None),
    ("below_average", lambda e, d: e.sal < agg.avg_over(e.sal).per(d), "avg(e.sal) OVER (PARTITION BY d.id)",
     "sal < w", lambda e, d: agg.avg_over(e.sal).per(d)),
    ("first_two", lambda e, d: agg.row_number(agg.desc(e.sal), e.id).per(d) <= 2,
     "row_number() OVER (PARTITION BY d.id ORDER BY e.sal DESC NULLS FIRST, e.id ASC NULLS LAST)", "w <= 2",
     lambda e, d: agg.row_number(agg.desc(e.sal), e.id).per(d)),
    ("greatest_of_their_city", lambda e, d: e.sal == agg.max_over(e.sal).per(e.city),
     "max(e.sal) OVER (PARTITION BY e.city)", "sal = w", None),
]


def _optional_window(name, condition, window_sql, compare_sql, figure):
    def ask(w, con, rng):
        e, d, t = w.Emp.ref().optional(), w.Dept.ref(), rng.randint(40, 68)
        shown = [d.id, e.id] + ([figure(e, d).alias("figure")] if figure else [])
        query = w.model.where(e.dept == d, e.age > t, condition(e, d)).select(*shown)
        got = [("df",) + r for r in package_rows(query)]
        got += [("params",) + r for r in frame_rows(query.to_df(params={}))]
        expected = sql_rows(
            con,
            f"WITH j AS (SELECT d.id AS did, e.id AS eid, e.sal, {window_sql} AS w FROM dept d "
            "LEFT JOIN emp e ON e.dept = d.id AND e.age > ?) "
            f"SELECT d.id, k.eid{', k.w' if figure else ''} FROM dept d "
            f"LEFT JOIN (SELECT did, eid, w FROM j WHERE {compare_sql}) k ON k.did = d.id",
            [t],
        )
        return got, [("df",) + tuple(r) for r in expected] + [("params",) + tuple(r) for r in expected]

    ask.__name__ = "optional_window_" + name
    return ask


def _optional_window_followed(name, condition, window_sql, compare_sql, figure):
    """The same condition with a further optional employee joined after (the department's young staff): the
    figure is still its value on the joined rows before the condition, each row read with its own partners."""
    def ask(w, con, rng):
        e, d, f, t, y = w.Emp.ref().optional(), w.Dept.ref(), w.Emp.ref().optional(), rng.randint(40, 68), 30
        shown = [d.id, e.id, f.id] + ([figure(e, d).alias("figure")] if figure else [])
        query = w.model.where(e.dept == d, e.age > t, condition(e, d), f.dept == d, f.age < y).select(*shown)
        got = [("df",) + r for r in package_rows(query)]
        got += [("params",) + r for r in frame_rows(query.to_df(params={}))]
        young = "LEFT JOIN emp f ON f.dept = d.id AND f.age < ?"
        expected = sql_rows(
            con,
            f"WITH j AS (SELECT d.id AS did, e.id AS eid, f.id AS fid, e.sal, {window_sql} AS w FROM dept d "
            f"LEFT JOIN emp e ON e.dept = d.id AND e.age > ? {young}), "
            f"k AS (SELECT DISTINCT did, eid FROM j WHERE {compare_sql}) "
            f"SELECT d.id, e.id, f.id{', j.w' if figure else ''} FROM dept d LEFT JOIN k ON k.did = d.id "
            f"LEFT JOIN emp e ON e.id = k.eid {young} LEFT JOIN j ON j.did = d.id AND j.eid IS NOT DISTINCT FROM "
            "e.id AND j.fid IS NOT DISTINCT FROM f.id",
            [t, y, y],
        )
        return got, [("df",) + tuple(r) for r in expected] + [("params",) + tuple(r) for r in expected]

    ask.__name__ = "optional_window_followed_" + name
    return ask


def _optional_window_other_figures(followed):
    """Figures not reading the optional employee (the department's rows, its row numbers) beside its window
    condition are over the joined rows before the condition, as a QUALIFY takes them; a returned row that was not
    among those rows reads NULL. With `followed`, the department's young staff are joined after."""
    def ask(w, con, rng):
        e, d, f, t, y = w.Emp.ref().optional(), w.Dept.ref(), w.Emp.ref().optional(), rng.randint(40, 68), 30
        young = [f.dept == d, f.age < y] if followed else []
        shown = [d.id, e.id] + ([f.id] if followed else []) + [
            agg.count_over(d.id).per(d).alias("rows"), agg.max_over(e.sal).per(d).alias("top")]
        query = w.model.where(e.dept == d, e.age > t, e.sal == agg.max_over(e.sal).per(d), *young).select(*shown)
        got = [("df",) + r for r in package_rows(query)]
        got += [("params",) + r for r in frame_rows(query.to_df(params={}))]
        join = "LEFT JOIN emp f ON f.dept = d.id AND f.age < ?" if followed else ""
        fid, same_f = ("f.id", " AND j.fid IS NOT DISTINCT FROM f.id") if followed else ("NULL", "")
        expected = sql_rows(
            con,
            f"WITH j AS (SELECT d.id AS did, e.id AS eid, {fid} AS fid, e.sal, "
            "max(e.sal) OVER (PARTITION BY d.id) AS w, count(d.id) OVER (PARTITION BY d.id) AS c FROM dept d "
            f"LEFT JOIN emp e ON e.dept = d.id AND e.age > ? {join}), "
            "k AS (SELECT DISTINCT did, eid FROM j WHERE sal = w) "
            f"SELECT d.id, e.id{', f.id' if followed else ''}, j.c, j.w FROM dept d LEFT JOIN k ON k.did = d.id "
            f"LEFT JOIN emp e ON e.id = k.eid {join} LEFT JOIN j ON j.did = d.id "
            f"AND j.eid IS NOT DISTINCT FROM e.id{same_f}",
            [t, y, y] if followed else [t],
        )
        return got, [("df",) + tuple(r) for r in expected] + [("params",) + tuple(r) for r in expected]

    ask.__name__ = "optional_window_other_figures" + ("_followed" if followed else "")
    return ask


CASES = [
    Case("ranks_with_ties_and_missing_keys", ranks_with_ties_and_missing_keys, seeds=_SEEDS),
    Case("running_values_over_tied_and_missing_keys", running_values_over_tied_and_missing_keys, seeds=_SEEDS),
    Case("lag_and_lead_at_partition_edges", lag_and_lead_at_partition_edges, seeds=_SEEDS),
    Case("value_windows_read_the_whole_sorted_partition", value_windows_read_the_whole_sorted_partition, seeds=_SEEDS),
    Case("windows_over_grouped_figures", windows_over_grouped_figures, seeds=_SEEDS),
    Case(
        "ranks_of_grouped_figures_selected_only_inside_the_rank",
        ranks_of_grouped_figures_selected_only_inside_the_rank,
        seeds=_SEEDS,
    ),
    Case("condition_on_a_window_over_grouped_figures", condition_on_a_window_over_grouped_figures, seeds=_SEEDS),
    Case("window_conditions_under_or_and_not", window_conditions_under_or_and_not, seeds=_SEEDS),
    Case("windows_in_fallbacks_and_case_arms", windows_in_fallbacks_and_case_arms, seeds=_SEEDS),
    Case(
        "windows_beside_a_top_filter_read_the_rows_before_the_cut",
        windows_beside_a_top_filter_read_the_rows_before_the_cut,
        seeds=_SEEDS,
    ),
    Case("window_conditions_beside_top_filters", window_conditions_beside_top_filters, seeds=_SEEDS),
    Case("top_filters_inside_a_conjunction", top_filters_inside_a_conjunction, seeds=_SEEDS),
    Case("windows_in_rules", windows_in_rules, fresh=True, seeds=(0, 1)),
    *[Case("optional_window_" + c[0], _optional_window(*c), seeds=_SEEDS) for c in _OPTIONAL_WINDOWS],
    # Not the ranking: the young staff repeat each employee's row, and rows tied on every ordering key rank in
    # any order, in the package as in DuckDB.
    *[Case("optional_window_followed_" + c[0], _optional_window_followed(*c), seeds=_SEEDS)
      for c in _OPTIONAL_WINDOWS if c[0] != "first_two"],
    Case("optional_window_other_figures", _optional_window_other_figures(False), seeds=_SEEDS),
    Case("optional_window_other_figures_followed", _optional_window_other_figures(True), seeds=_SEEDS),
]


@parametrize(CASES)
def test_windows_agree_with_duckdb(case, seed):
    check(case, seed)
