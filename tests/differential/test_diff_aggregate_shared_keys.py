"""Many aggregates over one grouping in one query (a pricing summary report's shape), against hand-written SQL.

Seeded order lines, identified by (order, line number), carry two grouping letters (sometimes missing: a
missing letter is a group of its own), a quantity, a price, a discount and a tax (each sometimes missing)
and a ship date. Every query asks for sums, averages and counts of the lines, each with the same `.per(...)`,
under a date filter; the reference is one GROUP BY over the same rows in a plain DuckDB connection. Further
cases put an aggregate's own `.where(...)` beside them, count a concept whose key is one column, and count
lines through a join to their orders (each line counted once however many columns are read).
"""
from __future__ import annotations

import datetime as dt
import math
import random
from typing import Any, Callable

import duckdb
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Date, Float, Integer, String

SEEDS = (0, 1, 2)
CUT = dt.date(1998, 9, 2)


def _lines(seed: int) -> tuple[list[dict], list[dict]]:
    rng = random.Random(seed * 104_729 + 11)

    def maybe(value: Any, missing: float = 0.08) -> Any:
        return None if rng.random() < missing else value

    orders = [{"orderkey": k, "priority": maybe(rng.choice(("1-URGENT", "2-HIGH", "5-LOW")))}
              for k in range(1, rng.randint(40, 70))]
    lines = []
    for order in orders:
        for number in range(1, rng.randint(1, 7) + 1):
            lines.append({
                "orderkey": order["orderkey"], "linenumber": number,
                "flag": maybe(rng.choice("RAN")), "status": maybe(rng.choice("OF")),
                "quantity": maybe(float(rng.randint(1, 50))), "price": maybe(rng.randint(100, 99999) / 100),
                "discount": maybe(rng.randint(0, 10) / 100), "tax": maybe(rng.randint(0, 8) / 100),
                "shipdate": dt.date(1992, 1, 1) + dt.timedelta(days=rng.randint(0, 2500)),
            })
    return orders, lines


_LINE_COLUMNS = [("flag", String, "VARCHAR"), ("status", String, "VARCHAR"), ("quantity", Float, "DOUBLE"),
                 ("price", Float, "DOUBLE"), ("discount", Float, "DOUBLE"), ("tax", Float, "DOUBLE"),
                 ("shipdate", Date, "DATE")]


class World:
    def __init__(self, seed: int) -> None:
        orders, lines = _lines(seed)
        self.model = td.Model()
        m = self.model
        self.Line = m.Concept("Line", identify_by={"orderkey": Integer, "linenumber": Integer})
        for column, type_, _sql in _LINE_COLUMNS:
            setattr(self.Line, column, m.Property(f"{self.Line} has {type_:{column}}"))
        self.Order = m.Concept("Ord", identify_by={"orderkey": Integer})
        self.Order.priority = m.Property(f"{self.Order} has {String:priority}")
        self.ref = duckdb.connect()
        self.ref.execute("CREATE TABLE line (orderkey BIGINT, linenumber BIGINT, "
                         + ", ".join(f"{c} {sql}" for c, _t, sql in _LINE_COLUMNS) + ")")
        self.ref.execute("CREATE TABLE ord (orderkey BIGINT, priority VARCHAR)")
        names = ["orderkey", "linenumber", *(c for c, _t, _s in _LINE_COLUMNS)]
        marks = ", ".join("?" for _ in names)
        for con in (m.con, self.ref):
            con.executemany(f"INSERT INTO line ({', '.join(names)}) VALUES ({marks})",
                            [[row[n] for n in names] for row in lines])
            con.executemany("INSERT INTO ord (orderkey, priority) VALUES (?, ?)",
                            [[o["orderkey"], o["priority"]] for o in orders])


_worlds: dict[int, World] = {}


def world(seed: int) -> World:
    if seed not in _worlds:
        _worlds[seed] = World(seed)
    return _worlds[seed]


def _summary(w: World) -> Any:
    L = w.Line
    g = (L.flag, L.status)
    disc = L.price * (1 - L.discount)
    return w.model.where(L.shipdate <= CUT).select(
        L.flag, L.status, agg.sum(L.quantity).per(*g), agg.sum(L.price).per(*g), agg.sum(disc).per(*g),
        agg.sum(disc * (1 + L.tax)).per(*g), agg.avg(L.quantity).per(*g), agg.avg(L.price).per(*g),
        agg.avg(L.discount).per(*g), agg.count(L).per(*g))


_SUMMARY_SQL = """SELECT flag, status, sum(quantity), sum(price), sum(price * (1 - discount)),
 sum(price * (1 - discount) * (1 + tax)), avg(quantity), avg(price), avg(discount), count(*)
 FROM line WHERE shipdate <= DATE '1998-09-02' GROUP BY flag, status"""


def _own_filters(w: World) -> Any:
    L = w.Line
    return w.model.where(L.shipdate <= CUT).select(
        L.flag, agg.count(L).per(L.flag), agg.sum(L.price).where(L.quantity > 25).per(L.flag),
        agg.count(L).where(L.discount >= 0.05).per(L.flag), agg.max(L.tax).per(L.flag))


_OWN_FILTERS_SQL = """SELECT flag, count(*), sum(price) FILTER (WHERE quantity > 25),
 count(*) FILTER (WHERE discount >= 0.05), max(tax)
 FROM line WHERE shipdate <= DATE '1998-09-02' GROUP BY flag"""


def _single_key(w: World) -> Any:
    O = w.Order
    return w.model.where(O).select(O.priority, agg.count(O).per(O.priority))


_SINGLE_KEY_SQL = "SELECT priority, count(*) FROM ord GROUP BY priority"


def _through_join(w: World) -> Any:
    L, O = w.Line, w.Order
    return w.model.where(L.orderkey == O.orderkey, L.shipdate <= CUT).select(
        O.priority, agg.count(L).per(O.priority), agg.count(O).per(O.priority), agg.sum(L.quantity).per(O.priority))


_THROUGH_JOIN_SQL = """SELECT o.priority, count(*), count(DISTINCT o.orderkey), sum(l.quantity)
 FROM line l JOIN ord o ON o.orderkey = l.orderkey WHERE l.shipdate <= DATE '1998-09-02' GROUP BY o.priority"""

CASES: list[tuple[str, Callable[[World], Any], str]] = [
    ("summary", _summary, _SUMMARY_SQL),
    ("own_filters", _own_filters, _OWN_FILTERS_SQL),
    ("single_key", _single_key, _SINGLE_KEY_SQL),
    ("through_join", _through_join, _THROUGH_JOIN_SQL),
]


def _plain(value: Any) -> Any:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item"):
        value = value.item()
    return value


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, float) or isinstance(b, float):
        return a is not None and b is not None and math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    return a == b


def _sorted(rows: list) -> list:
    rows = [tuple(_plain(v) for v in row) for row in rows]
    return sorted(rows, key=lambda row: tuple((v is None, v if v is not None else 0) for v in row))


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name,build,sql", CASES, ids=[c[0] for c in CASES])
def test_shared_grouping_matches_hand_sql(name: str, build: Callable[[World], Any], sql: str, seed: int) -> None:
    w = world(seed)
    got = _sorted(list(build(w).to_df().itertuples(index=False, name=None)))
    expected = _sorted(w.ref.execute(sql).fetchall())
    assert len(got) == len(expected), f"{name}, seed {seed}: {got} != {expected}"
    for g, e in zip(got, expected):
        assert len(g) == len(e) and all(_same(a, b) for a, b in zip(g, e)), f"{name}, seed {seed}: {g} != {e}"
