"""Reading a value indexed by further roles (a store's sales per year) with a variable for the index."""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer

from std_staff import needs_engine

# (store, year, month, sales): store 3 has no sales; 2023 and 2024 are shared by stores 1 and 2.
# Year 6 month 6 is the one row whose two indexes are equal.
SALES = [(1, 2023, 1, 4.0), (1, 2024, 1, 9.5), (1, 2024, 2, 2.0), (2, 2024, 1, 3.0), (2, 2022, 6, 8.0), (2, 6, 6, 0.5)]

# (from store, to store, day, quantity); store 1 ships to itself on day 3.
SHIPMENTS = [(1, 2, 1, 5.0), (1, 2, 2, 1.0), (2, 1, 1, 4.0), (1, 1, 3, 3.0), (2, 3, 3, 2.0)]


class Shops:
    def __init__(self) -> None:
        m = tolvin_duckdb.Model()
        self.model = m
        S = self.Store = m.Concept("Store", identify_by={"id": Integer})
        S.sales = m.Relationship(f"{S} in {Integer:year} and {Integer:month} has {Float:sales}")
        S.total = m.Relationship(f"{S} in {Integer:year} has {Float:total}")
        S.ships = m.Relationship(f"{S} ships to {S} on day {Integer:day} a quantity {Float:qty}")
        m.define(S.new(id=1), S.new(id=2), S.new(id=3))
        m.con.executemany("INSERT INTO rel_store_ships_store VALUES (?, ?, ?, ?)", SHIPMENTS)
        for store, year, month, value in SALES:
            m.define(S.sales(S.lookup(id=store), year, month, value))
        totals: dict[tuple[int, int], float] = {}
        for store, year, _, value in SALES:
            totals[(store, year)] = totals.get((store, year), 0.0) + value
        for (store, year), value in totals.items():
            m.define(S.total(S.lookup(id=store), year, value))

    def sql(self, text: str) -> list:
        # The bridges as declared: rel_store_sales(source_id, year, month, sales), rel_store_total(source_id,
        # year, total), rel_store_ships_store(source_id, target_id, day, qty).
        return sorted(self.model.con.execute(text).fetchall(), key=repr)


def _rows(query) -> list:
    frame = query.to_df()
    plain = lambda v: None if pd.isna(v) else (v.item() if hasattr(v, "item") else v)  # noqa: E731
    return sorted((tuple(plain(v) for v in row) for row in frame.itertuples(index=False, name=None)), key=repr)


@pytest.fixture(scope="module")
def shops():
    return Shops()


CASES = {
    "every year of every store": (
        lambda m, S, s, t, y, mo, v, w: m.where(S.total(s, y, v)).select(s.id, y, v),
        "SELECT source_id, year, total FROM rel_store_total",
    ),
    "the dotted call": (
        lambda m, S, s, t, y, mo, v, w: m.where(s.total(y, v)).select(s.id, y, v),
        "SELECT source_id, year, total FROM rel_store_total",
    ),
    "a condition on the index": (
        lambda m, S, s, t, y, mo, v, w: m.where(S.total(s, y, v), y >= 2023).select(s.id, y),
        "SELECT source_id, year FROM rel_store_total WHERE year >= 2023",
    ),
    "a condition on the value": (
        lambda m, S, s, t, y, mo, v, w: m.where(S.total(s, y, v), v > 5).select(s.id, y),
        "SELECT source_id, year FROM rel_store_total WHERE total > 5",
    ),
    "one index a variable, the other a literal": (
        lambda m, S, s, t, y, mo, v, w: m.where(S.sales(s, y, 1, v)).select(s.id, y, v),
        "SELECT source_id, year, sales FROM rel_store_sales WHERE month = 1",
    ),
    "both indexes variables": (
        lambda m, S, s, t, y, mo, v, w: m.where(S.sales(s, y, mo, v)).select(s.id, y, mo, v),
        "SELECT source_id, year, month, sales FROM rel_store_sales",
    ),
    "one variable at both indexes": (
        lambda m, S, s, t, y, mo, v, w: m.where(S.sales(s, y, y, v)).select(s.id, y, v),
        "SELECT source_id, year, sales FROM rel_store_sales WHERE year = month",
    ),
    "the index bound by an equality before the read": (
        lambda m, S, s, t, y, mo, v, w: m.where(y == 2024, S.total(s, y, v)).select(s.id, v),
        "SELECT source_id, total FROM rel_store_total WHERE year = 2024",
    ),
    "two stores sharing a year": (
        lambda m, S, s, t, y, mo, v, w: m.where(S.total(s, y, v), S.total(t, y, w), s.id < t.id).select(
            s.id, t.id, y
        ),
        "SELECT a.source_id, b.source_id, a.year FROM rel_store_total a JOIN rel_store_total b "
        "ON a.year = b.year AND a.source_id < b.source_id",
    ),
    "shipments on every day": (
        lambda m, S, s, t, y, mo, v, w: m.where(S.ships(s, t, y, v)).select(s.id, t.id, y, v),
        "SELECT source_id, target_id, day, qty FROM rel_store_ships_store",
    ),
    "shipments, dotted, with a condition on the day stated first": (
        lambda m, S, s, t, y, mo, v, w: m.where(y > 1, s.ships(t, y, 3.0)).select(s.id, t.id, y),
        "SELECT source_id, target_id, day FROM rel_store_ships_store WHERE day > 1 AND qty = 3.0",
    ),
    "shipments on a day numbered like a month of sales": (
        lambda m, S, s, t, y, mo, v, w: m.where(S.ships(s, t, y, v), S.sales(t, 2024, y, w)).select(s.id, t.id, y),
        "SELECT h.source_id, h.target_id, h.day FROM rel_store_ships_store h JOIN rel_store_sales x "
        "ON x.source_id = h.target_id AND x.year = 2024 AND x.month = h.day",
    ),
    "a total per year": (
        lambda m, S, s, t, y, mo, v, w: m.where(S.total(s, y, v)).select(y, agg.sum(v).per(y).alias("t")),
        "SELECT year, sum(total) FROM rel_store_total GROUP BY year",
    ),
}


@needs_engine
@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_an_index_variable_ranges_over_the_stored_indexes(shops, case):
    build, sql = CASES[case]
    S = shops.Store
    s, t, y, mo, v, w = S.ref(), S.ref(), Integer.ref(), Integer.ref(), Float.ref(), Float.ref()
    assert _rows(build(shops.model, S, s, t, y, mo, v, w)) == shops.sql(sql)
