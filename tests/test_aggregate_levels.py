"""Aggregates at more than one level in one query, repeated embedded queries and repeated chains.

Each expected value is computed by plain DuckDB SQL over the same rows, or written out by hand from the rows.
"""
from __future__ import annotations

import duckdb
import pytest

import tolvin_duckdb as td
from tolvin_duckdb import Float, Integer, String
from tolvin_duckdb.std import aggregates as agg

PARTS = [(1, "x"), (2, "x"), (3, "y")]
LINES = [(1, 1, 1.0, 10.0), (2, 1, 9.0, 20.0), (3, 2, 2.0, 30.0), (4, 2, 10.0, 40.0), (5, 3, 1.0, 50.0),
         (6, 3, 9.0, 60.0)]


def _plain(value):
    return None if value is None or value != value else value  # NaN and missing alike


def _rows(frame) -> list:
    return sorted((tuple(_plain(v) for v in r) for r in frame.itertuples(index=False, name=None)), key=_order)


def _order(row: tuple) -> tuple:
    return tuple((v is None, 0 if v is None else v) for v in row)


@pytest.fixture
def oracle():
    con = duckdb.connect()
    con.execute("CREATE TABLE part (pk INTEGER, brand VARCHAR)")
    con.executemany("INSERT INTO part VALUES (?, ?)", PARTS)
    con.execute("CREATE TABLE line (lk INTEGER, part INTEGER, qty DOUBLE, price DOUBLE)")
    con.executemany("INSERT INTO line VALUES (?, ?, ?, ?)", LINES)
    con.execute("CREATE TABLE s (k INTEGER, v INTEGER)")
    con.executemany("INSERT INTO s VALUES (?, ?)", [(1, -1), (2, 5), (3, 5), (4, 1)])
    con.execute("CREATE TABLE emp (id INTEGER, dept INTEGER, age INTEGER)")
    con.executemany("INSERT INTO emp VALUES (?, ?, ?)",
                    [(1, 1, 25), (2, 1, 40), (3, 1, 50), (4, 2, 31), (5, 2, 20), (6, 2, 60), (7, 1, 33)])
    con.execute("CREATE TABLE proj (id INTEGER, budget DOUBLE)")
    con.executemany("INSERT INTO proj VALUES (?, ?)", [(1, 100.0), (2, 600.0), (3, 900.0), (4, 50.0)])
    con.execute("CREATE TABLE works_on (emp INTEGER, proj INTEGER)")
    con.executemany("INSERT INTO works_on VALUES (?, ?)",
                    [(1, 1), (1, 2), (2, 2), (2, 3), (3, 4), (4, 1), (4, 2), (4, 3), (6, 3)])
    yield con
    con.close()


@pytest.fixture
def parts_model():
    m = td.Model("aggregate_levels_parts")
    P = m.Concept("P", identify_by={"pk": Integer})
    P.brand = m.Property(f"{P} has {String:brand}")
    L = m.Concept("L", identify_by={"lk": Integer})
    L.part = m.Property(f"{L} is of {P}")
    L.qty = m.Property(f"{L} has {Float:qty}")
    L.price = m.Property(f"{L} has {Float:price}")
    m.define(*[P.new(pk=k, brand=b) for k, b in PARTS])
    m.define(*[L.new(lk=lk, part=P.lookup(pk=p), qty=q, price=pr) for lk, p, q, pr in LINES])
    return m, P, L


@pytest.fixture
def staff_model(oracle):
    m = td.Model("aggregate_levels_staff")
    D = m.Concept("D", identify_by={"id": Integer})
    E = m.Concept("E", identify_by={"id": Integer})
    E.dept = m.Property(f"{E} works in {D}")
    E.age = m.Property(f"{E} has {Integer:age}")
    Pj = m.Concept("Pj", identify_by={"id": Integer})
    Pj.budget = m.Property(f"{Pj} has {Float:budget}")
    E.works_on = m.Relationship(f"{E} works on {Pj}")
    m.define(*[D.new(id=d) for d in (1, 2)])
    m.define(*[Pj.new(id=i, budget=b) for i, b in oracle.execute("SELECT * FROM proj").fetchall()])
    m.define(*[E.new(id=i, dept=D.lookup(id=d), age=a) for i, d, a in oracle.execute("SELECT * FROM emp").fetchall()])
    for e, p in oracle.execute("SELECT * FROM works_on").fetchall():
        m.define(E.works_on(E.lookup(id=e), Pj.lookup(id=p)))
    return m, E, D, Pj


def test_two_equal_embedded_queries_stay_two_variables_on_both_roads(oracle):
    m = td.Model("aggregate_levels_embedded")
    S = m.Concept("S", identify_by={"k": Integer})
    S.v = m.Property(f"{S} has {Integer:v}")
    m.define(*[S.new(k=k, v=v) for k, v in oracle.execute("SELECT * FROM s").fetchall()])

    def view():
        s = S.ref()
        return td.concat(m.where(s.v > 0).select(s.k.alias("k"), s.v.alias("v")))

    u0, u1 = view(), view()
    q = m.where(u0[1] == agg.max(u1[1])).select(u0[0].alias("k"))
    expected = oracle.execute("SELECT k FROM s WHERE v > 0 AND v = (SELECT max(v) FROM s WHERE v > 0)").fetchall()
    assert _rows(q.to_df()) == sorted(expected)
    assert _rows(q.to_df(params={})) == sorted(expected)
    # Run again: the shared definitions are reused, the variables stay apart.
    assert _rows(q.to_df()) == sorted(expected)


def test_a_traversal_call_through_the_concept_leaves_later_chains_alone(staff_model, oracle):
    m, E, D, Pj = staff_model
    p5 = Pj.ref()
    E.works_on(p5)  # built and dropped
    cheap = m.where(E.works_on(p5), p5.budget < 200, E.works_on.budget > 500).select(E.id.alias("id"))
    expected = oracle.execute(
        "SELECT w1.emp FROM works_on w1 JOIN proj a ON a.id = w1.proj JOIN works_on w2 ON w2.emp = w1.emp "
        "JOIN proj b ON b.id = w2.proj WHERE a.budget < 200 AND b.budget > 500").fetchall()
    assert _rows(cheap.to_df()) == sorted(expected)
    counted = m.where(E.works_on.budget > 500).select(agg.count(E))
    assert _rows(counted.to_df()) == oracle.execute(
        "SELECT count(DISTINCT w.emp) FROM works_on w JOIN proj p ON p.id = w.proj WHERE p.budget > 500").fetchall()


def test_private_aggregate_keyed_by_a_row_variable_beside_another_aggregate(parts_model, oracle):
    m, P, L = parts_model
    p, l, l2 = P.ref(), L.ref(), L.ref()
    avg_qty = agg.avg(l2.qty).per(p).where(l2.part == p)
    q = m.where(l.part == p, p.brand == "x", l.qty < 0.5 * avg_qty).select(agg.sum(l.price).alias("total"))
    expected = oracle.execute(
        "SELECT sum(l.price) FROM line l JOIN part p ON p.pk = l.part WHERE p.brand = 'x' "
        "AND l.qty < 0.5 * (SELECT avg(l2.qty) FROM line l2 WHERE l2.part = p.pk)").fetchall()
    assert expected == [(40.0,)]
    assert _rows(q.to_df()) == expected
    assert _rows(q.to_df(params={})) == expected
    # Beside a keyed aggregate of the query, the rows are that aggregate's groups.
    keyed = m.where(l.part == p, l.qty < 0.5 * avg_qty).select(p.pk, agg.sum(l.price).per(p))
    assert _rows(keyed.to_df()) == oracle.execute(
        "SELECT p.pk, sum(l.price) FROM line l JOIN part p ON p.pk = l.part "
        "WHERE l.qty < 0.5 * (SELECT avg(l2.qty) FROM line l2 WHERE l2.part = p.pk) GROUP BY p.pk ORDER BY 1").fetchall()


def test_conditions_at_a_finer_level_than_the_projected_groups(staff_model, oracle):
    m, E, D, Pj = staff_model
    q = m.where(E.dept == D, agg.max(E.age).per(E) > 30).select(D.id, agg.count(E).per(D))
    expected = oracle.execute("SELECT dept, count(*) FROM emp WHERE age > 30 GROUP BY dept ORDER BY 1").fetchall()
    assert expected == [(1, 3), (2, 2)]
    assert _rows(q.to_df()) == expected
    assert _rows(q.to_df(params={})) == expected
    # A coarser condition under finer groups: the employees of departments with more than three of them.
    coarse = m.where(E.dept == D, agg.count(E).per(D) > 3).select(E.id, agg.count(E.works_on).per(E))
    assert _rows(coarse.to_df()) == oracle.execute(
        "SELECT e.id, count(w.proj) FROM emp e LEFT JOIN works_on w ON w.emp = e.id "
        "WHERE e.dept IN (SELECT dept FROM emp GROUP BY dept HAVING count(*) > 3) GROUP BY e.id ORDER BY 1").fetchall()
    # An aggregate without keys beside them is over the rows the finer condition keeps.
    whole = m.where(E.dept == D, agg.max(E.age).per(E) > 30).select(D.id, agg.count(E).per(D), agg.count(E))
    assert _rows(whole.to_df()) == oracle.execute(
        "SELECT dept, count(*), (SELECT count(*) FROM emp WHERE age > 30) FROM emp WHERE age > 30 "
        "GROUP BY dept ORDER BY 1").fetchall()


def test_two_mentions_of_one_chain_in_one_aggregate_are_one_traversal(staff_model, oracle):
    m, E, D, Pj = staff_model
    total = m.where(E).select(agg.sum(E.works_on.budget).where(E.works_on.budget > 500))
    assert _rows(total.to_df()) == oracle.execute(
        "SELECT sum(p.budget) FROM works_on w JOIN proj p ON p.id = w.proj WHERE p.budget > 500").fetchall()
    keyed = m.where(E).select(E.id, agg.sum(E.works_on.budget).where(E.works_on.budget > 500).per(E))
    assert _rows(keyed.to_df()) == sorted(oracle.execute(
        "SELECT e.id, sum(p.budget) FILTER (WHERE p.budget > 500) FROM emp e LEFT JOIN works_on w ON w.emp = e.id "
        "LEFT JOIN proj p ON p.id = w.proj GROUP BY e.id").fetchall(), key=_order)
    # Two conditions on one chain: one project that meets both.
    between = m.where(E).select(agg.count(E).where(E.works_on.budget > 80, E.works_on.budget < 200))
    assert _rows(between.to_df()) == oracle.execute(
        "SELECT count(DISTINCT w.emp) FROM works_on w JOIN proj p ON p.id = w.proj "
        "WHERE p.budget > 80 AND p.budget < 200").fetchall()


@pytest.mark.parametrize("key", ["max", "count", "nested"])
def test_an_aggregate_as_a_key_of_per_is_refused(staff_model, key):
    m, E, D, Pj = staff_model
    c = E.ref()
    item = {"max": lambda: agg.max(E.age), "count": lambda: agg.count(E),
            "nested": lambda: agg.max(E.age) + 1}[key]()
    with pytest.raises(ValueError, match=r"count\(\.\.\.\)\.per\(.*is an aggregate.*cannot group"):
        agg.count(c).per(item)


def test_a_row_compared_with_an_aggregate_over_the_rows(oracle):
    m = td.Model("aggregate_levels_rows")
    S = m.Concept("S", identify_by={"k": Integer})
    S.v = m.Property(f"{S} has {Integer:v}")
    m.define(*[S.new(k=k, v=v) for k, v in oracle.execute("SELECT * FROM s").fetchall()])
    s = S.ref()
    top = m.where(s.v == agg.max(s.v)).select(s.k)
    assert _rows(top.to_df()) == oracle.execute("SELECT k FROM s WHERE v = (SELECT max(v) FROM s) ORDER BY 1").fetchall()
    # Over the rows the other conditions keep.
    above = m.where(s.v > 0, s.v < agg.avg(s.v)).select(s.k)
    assert _rows(above.to_df()) == oracle.execute(
        "SELECT k FROM s WHERE v > 0 AND v < (SELECT avg(v) FROM s WHERE v > 0) ORDER BY 1").fetchall()
