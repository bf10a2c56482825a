"""A value selected beside a grouped aggregate whose `.per(...)` keys do not determine it.

Such a query groups its rows by the keys, so the value has no single value per group; DuckDB's binder
refused the statement with its own column names and SQL advice. The error raised instead is a ValueError
naming the member the user selected, the keys and the fixes, and never the statement. The shapes beside
them that the keys do determine keep their answers (checked against hand-written SQL).
"""
from __future__ import annotations

import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String
from sorted_rows import query_rows, sql_rows

# Nations, customers (id, name, nation), orders (id, customer, x); dept (id), emp (id, age, sal, dept).
NATIONS = [(1, "fr"), (2, "de")]
CUSTOMERS = [(1, "ann", 1), (2, "bob", 1), (3, "cy", 2)]
ORDERS = [(1, 1, 5), (2, 1, 7), (3, 2, 1), (4, 3, 4), (5, 3, 6)]
DEPTS = [1, 2]
EMPS = [(1, 30, 10, 1), (2, 50, 20, 1), (3, 45, 5, 2), (4, 20, 7, 2), (5, 41, 8, 2)]


@pytest.fixture(scope="module")
def world():
    m = td.Model()
    N = m.Concept("N", identify_by={"id": Integer})
    N.name = m.Property(f"{N} has {String:name}")
    C = m.Concept("C", identify_by={"id": Integer})
    C.name = m.Property(f"{C} has {String:name}")
    C.nation = m.Property(f"{C} lives in {N:nation}")
    L = m.Concept("L", identify_by={"id": Integer})
    L.x = m.Property(f"{L} has {Integer:x}")
    L.customer = m.Property(f"{L} is ordered by {C:customer}")
    D = m.Concept("D", identify_by={"id": Integer})
    E = m.Concept("E", identify_by={"id": Integer})
    E.age = m.Property(f"{E} has {Integer:age}")
    E.sal = m.Property(f"{E} has {Integer:sal}")
    E.dept = m.Property(f"{E} works in {D:dept}")
    for row in NATIONS:
        m.con.execute("INSERT INTO n (id, name) VALUES (?, ?)", list(row))
    for row in CUSTOMERS:
        m.con.execute("INSERT INTO c (id, name, nation_id) VALUES (?, ?, ?)", list(row))
    for row in ORDERS:
        m.con.execute("INSERT INTO l (id, customer_id, x) VALUES (?, ?, ?)", list(row))
    for key in DEPTS:
        m.con.execute("INSERT INTO d (id) VALUES (?)", [key])
    for row in EMPS:
        m.con.execute("INSERT INTO e (id, age, sal, dept_id) VALUES (?, ?, ?, ?)", list(row))
    return m, N, C, L, D, E


def _sql(m, text: str) -> list:
    return sql_rows(m.con, text)


# (name, query, the member the error names, the keys it names).
UNGROUPED = [
    ("joined-name-beside-sum-per-customer",
     lambda m, N, C, L, D, E: m.where(L.customer == C, C.nation == N).select(C.name, N.name, agg.sum(L.x).per(C)),
     "N.name", "per(C"),
    ("joined-name-beside-count-per-customer",
     lambda m, N, C, L, D, E: m.where(L.customer == C, C.nation == N).select(N.name, agg.count(L).per(C)),
     "N.name", "per(C"),
    ("row-beside-headcount-per-dept-under-threshold",
     lambda m, N, C, L, D, E: m.where(E.dept == D, agg.count(E).per(D) > 1).select(E.id, agg.count(E).per(D)),
     "E.id", "per(D"),
    ("row-beside-headcount-per-dept-under-payroll-threshold",
     lambda m, N, C, L, D, E: m.where(E.dept == D, agg.sum(E.sal).per(D) > 10).select(E.id, agg.count(E).per(D)),
     "E.id", "per(D"),
    ("row-beside-figure-per-customer",
     lambda m, N, C, L, D, E: m.where(L.customer == C).select(L.id, agg.sum(L.x).per(C)),
     "L.id", "per(C"),
    ("named-ref-beside-figure-per-customer",
     lambda m, N, C, L, D, E: m.where(L.customer == (c := C.ref("buyer")), c.nation == N)
     .select(N.name, agg.max(L.x).per(c)), "N.name", "per(buyer"),
    ("joined-entity-beside-sum-per-customer",
     lambda m, N, C, L, D, E: m.where(L.customer == C, C.nation == N).select(N, agg.sum(L.x).per(C)),
     "selected N has", "per(C"),
    # The roads that rank or cut rows after the statement runs.
    ("joined-name-beside-sum-and-rank",
     lambda m, N, C, L, D, E: m.where(L.customer == C, C.nation == N)
     .select(N.name, agg.sum(L.x).per(C), agg.rank(agg.desc(L.x)).per(C)), "N.name", "per(C"),
    ("joined-name-beside-sum-under-top",
     lambda m, N, C, L, D, E: m.where(L.customer == C, C.nation == N, agg.top(2, L.x))
     .select(N.name, agg.sum(L.x).per(C)), "N.name", "per(C"),
]


@pytest.mark.parametrize("name, build, member, keys", UNGROUPED, ids=[case[0] for case in UNGROUPED])
def test_ungrouped_member_is_named_with_its_fix(world, name, build, member, keys):
    query = build(*world)
    for run in (query.to_df, lambda: query.to_df(params={})):
        with pytest.raises(ValueError) as caught:
            run()
        text = str(caught.value)
        assert member in text and keys in text
        assert "add it to .per(...)" in text.lower() and "aggregate it" in text
        for internal in ("SELECT", "GROUP BY", "marlo_query_", "Binder", "_1"):
            assert internal not in text


def test_members_the_keys_determine_keep_their_answers(world):
    m, N, C, L, D, E = world
    # The nation's name beside a figure per customer and nation: one nation per customer.
    assert query_rows(m.where(L.customer == C, C.nation == N).select(C.name, N.name, agg.sum(L.x).per(C, N))) == _sql(
        m, "SELECT c.name, n.name, sum(l.x) FROM l JOIN c ON c.id = l.customer_id JOIN n ON n.id = c.nation_id "
           "GROUP BY c.id, c.name, n.id, n.name")
    # A figure per customer beside each order, with a figure per order among the conditions.
    assert query_rows(m.where(L.customer == C, agg.max(L.x).per(L) > 1).select(L.id, agg.sum(L.x).per(C))) == _sql(
        m, "SELECT l.id, (SELECT sum(l2.x) FROM l l2 WHERE l2.customer_id = l.customer_id AND l2.x > 1) "
           "FROM l WHERE l.x > 1")


def test_a_refusal_left_to_the_database_does_not_quote_the_statement():
    # Plain values (no member of a concept) keep the database's refusal, without the statement it quotes.
    x, y = Integer.ref("x"), Integer.ref("y")
    with pytest.raises(Exception) as caught:
        td.Model().where(x > 0, x == 1, y == 2).select(x, agg.count(x).per(y)).to_df()
    assert "GROUP BY" in str(caught.value)
    assert "SELECT" not in str(caught.value) and "marlo_query_" not in str(caught.value)
