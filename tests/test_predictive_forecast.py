"""Forecaster features and recursive multi-step forecasts, against a deterministic stand-in estimator."""
from __future__ import annotations

import contextlib
import datetime as dt
import io

import pandas as pd
import pytest

import tabicl_application_doubles as doubles
from tolvin_duckdb import Model
from tolvin_duckdb.reasoners.predictive import predictive_forecast as pf


@pytest.fixture
def model():
    with contextlib.redirect_stdout(io.StringIO()):
        return Model()


seen_tests: list = []


def naive_plus_one(train, test, features, target, task):
    """The next value is the newest value plus one: easy to follow through the recursion."""
    seen_tests.append(test)
    out = []
    for row in test.to_dict("records"):
        lag = row.get("target_lag_1")
        value = (float(lag) if lag is not None else 0.0) + 1.0
        out.append((value, value, None))
    return out


@pytest.fixture
def estimator(monkeypatch):
    seen_tests.clear()
    return doubles.install(monkeypatch, rule=naive_plus_one)


def _insert_sales(model, rows):
    model.con.execute("CREATE TABLE sales (store VARCHAR, day DATE, qty DOUBLE, price DOUBLE)")
    for store, day, qty, price in rows:
        values = [f"'{store}'", f"DATE '{day}'", "NULL" if qty is None else str(qty), "NULL" if price is None else str(price)]
        model.con.execute("INSERT INTO sales VALUES (" + ", ".join(values) + ")")


def _two_stores(model):
    rows = [("a", f"2024-01-0{d}", 10.0 * d, 1.0 + d) for d in range(1, 7)]
    rows += [("b", f"2024-03-0{d}", 100.0 + d, 5.0) for d in range(1, 4)]
    _insert_sales(model, rows)


# -- construction --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"freq": "d"}, "freq must be one of ['D', 'H', 'M', 'Q', 'W', 'Y'], got 'd'"),
        ({"covariate_cols": ["price", "item_id"]},
         "TabICLForecaster: covariate_cols cannot use reserved names ['item_id']."),
        ({"covariate_cols": ["time_col", "__tabicl_rowid"]},
         "TabICLForecaster: covariate_cols cannot use reserved names ['__tabicl_rowid', 'time_col']."),
        # The next-step query ranks rows as "rn": a covariate of that name was read as the rank, and
        # the forecast came back with no times and a step repeated.
        ({"covariate_cols": ["rn"]}, "TabICLForecaster: covariate_cols cannot use reserved names ['rn']."),
        # Lags and windows are spliced into SQL as row counts: only positive integers are let through.
        ({"lags": ["1) x --"]}, "TabICLForecaster: lags must hold positive integers only, got '1) x --'."),
        ({"lags": [0]}, "TabICLForecaster: lags must hold positive integers only, got 0."),
        ({"rolling_windows": [True]}, "TabICLForecaster: rolling_windows must hold positive integers only, got True."),
        ({"rolling_windows": [2.0]}, "TabICLForecaster: rolling_windows must hold positive integers only, got 2.0."),
    ],
)
def test_constructor_refusals(model, estimator, kwargs, message):
    with pytest.raises(ValueError) as err:
        pf.TabICLForecaster(model, "sales", "qty", "day", **kwargs)
    assert str(err.value) == message


def test_defaults_feature_order_and_no_statement_at_construction(model, estimator, monkeypatch):
    def refuse(*_a, **_k):
        raise AssertionError("no statement expected")

    monkeypatch.setattr(model.con, "execute", refuse)
    f = pf.TabICLForecaster(model, "sales", "qty", "day", item_id_col="", covariate_cols=None, lags=[], rolling_windows=[])
    assert (f.lags, f.rolling_windows, f.covariate_cols) == ([1, 2, 3, 7], [7, 28], [])
    g = pf.TabICLForecaster(model, "sales", "qty", "day", covariate_cols=("price",))
    assert g._feature_columns() == [
        "item_id", "time_col_year", "time_col_month", "time_col_dow",
        "target_lag_1", "price_lag_1", "target_lag_2", "price_lag_2", "target_lag_3", "price_lag_3",
        "target_lag_7", "price_lag_7", "target_rollmean_7", "target_rollmean_28",
    ]
    h = pf.TabICLForecaster(model, "sales", "qty", "day", lags=[3, 1])
    for text in (h._historical_features_sql(), h._step_features_sql()):
        assert text.index('"target_lag_3"') < text.index('"target_lag_1"')
    made = estimator.instances[0]
    assert (made.task_type, made.seed) == ("regression", 42)

    class Holder:
        table_name = "sales_tbl"

    assert pf.TabICLForecaster(model, Holder(), "qty", "day").table_name == "sales_tbl"


def test_both_sides_compute_the_same_lags_and_means(model, estimator):
    _insert_sales(model, [("a", "2024-01-01", 10.0, 1.0), ("a", "2024-01-02", 20.0, 2.0), ("a", "2024-01-03", 30.0, 3.0)])
    f = pf.TabICLForecaster(model, "sales", "qty", "day", item_id_col="store", lags=[1, 2], rolling_windows=[2])
    f._init_working_table()
    hist = model.con.execute(f._historical_features_sql() + " ORDER BY row_id").df()
    assert list(hist.columns) == ["item_id", "row_id", "target_col", "time_col_year", "time_col_month",
                                  "time_col_dow", "target_lag_1", "target_lag_2", "target_rollmean_2"]
    as_list = lambda s: [None if pd.isna(v) else v for v in s]  # noqa: E731
    assert as_list(hist["target_lag_1"]) == [None, 10.0, 20.0]
    assert as_list(hist["target_lag_2"]) == [None, None, 10.0]
    assert as_list(hist["target_rollmean_2"]) == [None, 10.0, 15.0]
    step = model.con.execute(f._step_features_sql()).df()
    assert step.loc[0, ["target_lag_1", "target_lag_2", "target_rollmean_2"]].tolist() == [30.0, 20.0, 25.0]
    assert step.loc[0, "row_id"] == "a_2024-01-04 00:00:00"  # DATE + INTERVAL is a TIMESTAMP in DuckDB
    assert step.loc[0, "time_col_dow"] == dt.date(2024, 1, 4).isoweekday() % 7


@pytest.mark.parametrize("freq, expected", [("M", dt.date(2024, 2, 29)), ("Q", dt.date(2024, 4, 30)),
                                            ("W", dt.date(2024, 2, 7)), ("Y", dt.date(2025, 1, 31))])
def test_next_time_is_date_arithmetic_from_each_series_newest_row(model, estimator, freq, expected):
    _insert_sales(model, [("a", "2024-01-31", 1.0, 0.0), ("b", "2023-06-15", 2.0, 0.0)])
    f = pf.TabICLForecaster(model, "sales", "qty", "day", item_id_col="store", freq=freq)
    f._init_working_table()
    times = {r[0]: r[1] for r in model.con.execute(f"SELECT item_id, time_col FROM ({f._step_features_sql()})").fetchall()}
    assert pd.Timestamp(times["a"]).date() == expected
    assert pd.Timestamp(times["b"]).date() > dt.date(2023, 6, 15)


# -- forecasting ---------------------------------------------------------------------------------


def test_two_series_three_steps_recurse_on_their_own_predictions(model, estimator):
    _two_stores(model)
    f = pf.TabICLForecaster(model, "sales", "qty", "day", item_id_col="store", covariate_cols=["price"])
    out = f.forecast(3)
    assert list(out.columns) == ["item_id", "time_col", "predicted_value", "step"]
    assert list(out.index) == list(range(6))
    assert out["step"].tolist() == [1, 1, 2, 2, 3, 3]
    got = {(r.item_id, r.step): (pd.Timestamp(r.time_col).date(), r.predicted_value) for r in out.itertuples()}
    assert got[("a", 1)] == (dt.date(2024, 1, 7), 61.0)
    assert got[("a", 3)] == (dt.date(2024, 1, 9), 63.0)
    assert got[("b", 3)] == (dt.date(2024, 3, 6), 106.0)
    work = f._working_table()
    appended = model.con.execute(
        f'SELECT item_id, target_col, price FROM "{work}" WHERE time_col > DATE \'2024-03-03\' OR '
        f"(item_id = 'a' AND time_col > DATE '2024-01-06') ORDER BY item_id, time_col"
    ).fetchall()
    assert appended == [("a", 61.0, None), ("a", 62.0, None), ("a", 63.0, None),
                        ("b", 104.0, None), ("b", 105.0, None), ("b", 106.0, None)]
    assert estimator.instances[0].loads == 1
    # A later forecast starts again from the source rows alone.
    f.forecast(2)
    assert model.con.execute(f'SELECT COUNT(*) FROM "{work}"').fetchone()[0] == 9 + 4


def test_covariate_lags_in_step_three_read_predictions_as_null(model, estimator):
    _two_stores(model)
    f = pf.TabICLForecaster(model, "sales", "qty", "day", item_id_col="store", covariate_cols=["price"])
    f.forecast(3)
    step3 = seen_tests[2]
    row = step3[step3["row_id"] == "a_2024-01-09 00:00:00"].iloc[0]
    assert row["price_lag_1"] is None and row["price_lag_2"] is None
    # Store a observed 2.0 .. 7.0; in step 3 the newest observed row is third newest.
    assert row["price_lag_3"] == 7.0
    assert row["price_lag_7"] == 3.0
    run = estimator.instances[0].runs[2]
    assert (run["data_view"], run["features"]) == (f._step_view(), f._feature_columns())


def test_single_series_and_a_series_without_labels(model, estimator):
    _insert_sales(model, [("x", "2024-01-01", 5.0, 0.0), ("y", "2024-01-01", None, 0.0), ("y", "2024-01-02", None, 0.0)])
    single = pf.TabICLForecaster(model, "sales", "qty", "day").forecast(2)
    assert set(single["item_id"]) == {"__single_series__"} and len(single) == 2
    per_store = pf.TabICLForecaster(model, "sales", "qty", "day", item_id_col="store").forecast(2)
    assert sorted(per_store.loc[per_store["step"] == 2, "item_id"]) == ["x", "y"]


def test_length_zero_runs_nothing_and_an_empty_source_fails_in_step_one(model, estimator):
    f = pf.TabICLForecaster(model, "sales", "qty", "day")
    with pytest.raises(ValueError) as err:
        f.forecast(0)
    assert str(err.value) == "prediction_length must be >= 1, got 0"
    assert estimator.instances[0].loads == 0
    _insert_sales(model, [])
    with pytest.raises(ValueError, match=r"^TabICL: 'target_col' has no non-NULL"):
        f.forecast(1)


def test_two_forecasters_keep_their_own_working_tables(model, estimator):
    _two_stores(model)
    first = pf.TabICLForecaster(model, "sales", "qty", "day", item_id_col="store")
    second = pf.TabICLForecaster(model, "sales", "qty", "day")
    first.forecast(1)
    second.forecast(2)
    assert first._working_table() != second._working_table()
    assert model.con.execute(f'SELECT COUNT(*) FROM "{first._working_table()}"').fetchone()[0] == 11
    assert model.con.execute(f'SELECT COUNT(*) FROM "{second._working_table()}"').fetchone()[0] == 11


@pytest.mark.skipif(not doubles.real_estimator_available(), reason="the real in-context estimator is not built yet")
def test_end_to_end_with_the_real_estimator(model):
    _two_stores(model)
    f = pf.TabICLForecaster(model, "sales", "qty", "day", item_id_col="store")
    try:
        out = f.forecast(2)
    except RuntimeError as exc:
        pytest.skip("outside extension unavailable: " + str(exc)[:80])
    assert out["step"].tolist() == [1, 1, 2, 2]


def test_a_null_item_id_is_refused_before_any_step(model, estimator):
    _insert_sales(model, [("x", "2024-01-01", 5.0, 0.0), ("y", "2024-01-01", 7.0, 0.0), ("y", "2024-01-02", 8.0, 0.0)])
    model.con.execute("UPDATE sales SET store = NULL WHERE store = 'y'")
    forecaster = pf.TabICLForecaster(model, "sales", "qty", "day", item_id_col="store")
    with pytest.raises(ValueError, match=r"^TabICLForecaster: item_id_col 'store' is NULL on 2 row\(s\) of 'sales'"):
        forecaster.forecast(2)
    assert seen_tests == []
