"""DataFrame tables, table copies and range tables of a model, on the real engine."""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Integer


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    return tolvin_duckdb.Model()


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


# --- data and Table -----------------------------------------------------------------------


def test_data_tables_are_numbered_and_hold_the_frame(model):
    frame = pd.DataFrame({"id": [1, 2], "city": ["A", "B"]})
    first = model.data(frame)
    second = model.data(pd.DataFrame({"x": [9]}))
    assert (first._wrapper_name, second._wrapper_name) == ("df_1", "df_2")
    assert first.df is frame and first._model is model
    assert _rows(model, 'SELECT * FROM main."df_1" ORDER BY id') == [(1, "A"), (2, "B")]
    assert _rows(model, 'SELECT x FROM main."df_2"') == [(9,)]


def test_failed_data_call_still_uses_up_its_number(model):
    with pytest.raises(Exception):
        model.data(object())
    assert model.data(pd.DataFrame({"x": [1]}))._wrapper_name == "df_2"


def test_data_replaces_what_an_earlier_model_left_under_the_name(model):
    model.con.execute('CREATE VIEW "df_1" AS SELECT 42 AS stale')
    wrapper = model.data(pd.DataFrame({"fresh": [1]}))
    assert _rows(model, f'SELECT * FROM main."{wrapper._wrapper_name}"') == [(1,)]


def test_table_copies_a_qualified_source_under_its_last_name(model):
    model.con.execute("CREATE SCHEMA sales")
    model.con.execute("CREATE TABLE sales.orders AS SELECT * FROM (VALUES (1, 9.5), (2, 3.0)) t(id, amount)")
    copied = model.Table("sales.orders")
    assert copied._wrapper_name == "orders"
    assert copied.df["amount"].tolist() == [9.5, 3.0]
    model.con.execute("DELETE FROM sales.orders")
    assert _rows(model, 'SELECT count(*) FROM main."orders"') == [(2,)]


def test_table_of_missing_source_raises_and_creates_nothing(model):
    import duckdb

    with pytest.raises(duckdb.CatalogException):
        model.Table("nowhere")
    assert _rows(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'nowhere'") == [(0,)]


# --- range --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "bounds, expected",
    [
        ((5,), [0, 1, 2, 3, 4]),
        ((2, 5), [2, 3, 4]),
        ((0, 10, 3), [0, 3, 6, 9]),
        ((4.9,), [0, 1, 2, 3]),
        ((True, 3), [1, 2]),
        ((5, 0, -2), [5, 3, 1]),
    ],
)
def test_plain_range(model, bounds, expected):
    wrapper = model.range(*bounds)
    assert wrapper._wrapper_name == "marlo_range_1"
    assert wrapper.df["range"].tolist() == expected
    assert [r[0] for r in _rows(model, 'SELECT "range" FROM marlo_range_1')] == expected


@pytest.mark.parametrize("bounds", [(), (1, 2, 3, 4)])
def test_range_arity_is_refused_before_anything_runs(model, bounds):
    with pytest.raises(ValueError, match=r"^range\(\) takes 1 to 3 integer arguments"):
        model.range(*bounds)
    assert getattr(model, "_range_counter", 0) == 0
    assert model.range(1)._wrapper_name == "marlo_range_1"


@pytest.fixture
def orders(model):
    Order = model.Concept("Order", identify_by={"id": Integer})
    Order.qty = model.Property(f"{Order} has {Integer:qty}")
    Order.first = model.Property(f"{Order} has {Integer:first}")
    model.con.execute('INSERT INTO "order" VALUES (1, 2, 0), (2, 0, 0), (3, 3, 1)')
    return Order


def _pairs(wrapper):
    return sorted(map(tuple, wrapper.df[["id", "range"]].values.tolist()))


def test_range_per_concept_row_carries_the_row_identity(model, orders):
    Order = orders
    per_row = model.range(1, Order.qty)
    assert list(per_row.df.columns) == ["id", "range"]
    # Order 2 has an empty range and contributes no rows.
    assert _pairs(per_row) == [(1, 1), (3, 1), (3, 2)]
    # The per-concept table's frame is registered on the connection as well.
    assert model.con.execute(f"SELECT count(*) FROM {per_row._wrapper_name}").fetchone() == (3,)

    both_bounds = model.range(Order.first, Order.qty)
    assert _pairs(both_bounds) == [(1, 0), (1, 1), (3, 1), (3, 2)]

    computed = model.range(Order.qty + 1)
    assert _pairs(computed) == [(1, 0), (1, 1), (1, 2), (2, 0), (3, 0), (3, 1), (3, 2), (3, 3)]


def test_range_refuses_bounds_from_two_concepts(model, orders):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.size = model.Property(f"{Item} has {Integer:size}")
    with pytest.raises(ValueError, match=r"more than one concept \((Order, Item|Item, Order)\)"):
        model.range(orders.qty, Item.size)


def test_range_needs_an_identity(model):
    Bare = model.Concept("Bare")
    Bare.n = model.Property(f"{Bare} has {Integer:n}")
    if Bare.get_identity_scheme():
        pytest.skip("concepts without identify_by get an identity in this build")
    with pytest.raises(ValueError, match="^range\\(\\) needs Bare to have an identity"):
        model.range(Bare.n)
