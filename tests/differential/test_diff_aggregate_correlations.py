"""Grouped queries whose conditions hold an aggregate over rows of their own, against hand-written SQL.

The shape: keep the groups of an order whose own lines (read again, apart from the query's) add up past a
bound, and report per order what the query's lines add up to. The aggregate of the condition is correlated
with each order through an equality, which may be with the order's key or with a value that is sometimes
missing; the lines' side is sometimes missing too. Each seed loads the same rows into a model and a plain
DuckDB connection, and the SQL written by hand is the reference.
"""
from __future__ import annotations

import random

import duckdb
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer, String
from test_diff_std import query_rows

SEEDS = (0, 1, 2, 3)


def _data(seed: int) -> tuple:
    rng = random.Random(seed * 15485863 + 11)
    orders = [(ok, rng.choice((None, 1, 2, 3, 4)), rng.choice((None, *range(1, 12))))
              for ok in range(1, rng.randint(8, 14))]
    lines = [(lid, rng.choice((None, *range(1, 14))), rng.randint(1, 9), rng.choice(("a", "b", None)))
             for lid in range(1, rng.randint(30, 60))]
    return orders, lines


class World:
    def __init__(self, seed: int) -> None:
        self.orders, self.lines = _data(seed)
        m = td.Model()
        Order = m.Concept("Order", identify_by={"ok": Integer})
        Order.cust = m.Property(f"{Order} has {Integer:cust}")
        Order.ref = m.Property(f"{Order} has {Integer:ref}")
        Line = m.Concept("Line", identify_by={"lid": Integer})
        Line.ok = m.Property(f"{Line} has {Integer:ok}")
        Line.qty = m.Property(f"{Line} has {Integer:qty}")
        Line.flag = m.Property(f"{Line} has {String:flag}")
        m.con.executemany('INSERT INTO "order" (ok, cust, ref) VALUES (?, ?, ?)', self.orders)
        m.con.executemany("INSERT INTO line (lid, ok, qty, flag) VALUES (?, ?, ?, ?)", self.lines)
        self.m, self.Order, self.Line = m, Order, Line
        self.sql = duckdb.connect()
        self.sql.execute("CREATE TABLE orders (ok INTEGER, cust INTEGER, ref INTEGER)")
        self.sql.execute("CREATE TABLE line (lid INTEGER, ok INTEGER, qty INTEGER, flag VARCHAR)")
        self.sql.executemany("INSERT INTO orders VALUES (?, ?, ?)", self.orders)
        self.sql.executemany("INSERT INTO line VALUES (?, ?, ?, ?)", self.lines)


@pytest.fixture(scope="module", params=SEEDS)
def world(request: pytest.FixtureRequest) -> World:
    return World(request.param)


def _sorted(rows: list) -> list:
    return sorted(rows, key=lambda row: tuple((v is None, v if v is not None else 0) for v in row))


def test_orders_past_a_bound_keep_their_groups(world: World) -> None:
    m, O, L = world.m, world.Order, world.Line
    L2 = L.ref()
    for bound in (0, 9, 15):
        query = m.where(
            agg.sum(L2.qty).where(L2.ok == O.ok).per(O) > bound, O.ok == L.ok,
        ).select(O.ok, O.cust, agg.sum(L.qty).per(O.ok, O.cust).alias("total"))
        expected = world.sql.execute(
            "SELECT o.ok, o.cust, SUM(l.qty) FROM orders o JOIN line l ON o.ok = l.ok "
            "WHERE o.ok IN (SELECT ok FROM line GROUP BY ok HAVING SUM(qty) > ?) GROUP BY o.ok, o.cust", [bound]
        ).fetchall()
        assert _sorted(query_rows(query)) == _sorted(expected), bound


@pytest.mark.parametrize("name", ["sum", "count", "max"])
def test_correlation_on_a_value_that_may_be_missing(world: World, name: str) -> None:
    m, O, L = world.m, world.Order, world.Line
    L2 = L.ref()
    # Lines of another order (the one an order refers to), flagged 'a': an order without a reference, or whose
    # reference has no such line, has the empty aggregate (no sum, no maximum, a count of 0).
    inner = {
        "sum": agg.sum(L2.qty), "count": agg.count(L2), "max": agg.max(L2.qty),
    }[name].where(L2.ok == O.ref, L2.flag == "a").per(O)
    query = m.where(inner < 12, O.ok == L.ok).select(O.ok, agg.count(L).per(O.ok).alias("lines"))
    sql_inner = {"sum": "SUM(l2.qty)", "count": "COUNT(*)", "max": "MAX(l2.qty)"}[name]
    expected = world.sql.execute(
        f"SELECT o.ok, COUNT(*) FROM orders o JOIN line l ON o.ok = l.ok "
        f"WHERE (SELECT {sql_inner} FROM line l2 WHERE l2.ok = o.ref AND l2.flag = 'a') < 12 GROUP BY o.ok"
    ).fetchall()
    assert _sorted(query_rows(query)) == _sorted(expected)
