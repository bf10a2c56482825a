"""Metrics, forecasts and table autocomplete against values worked out independently.

- Metrics: random label, score and value arrays scored by the package and by plain Python counting
  (confusion counts, squared errors) and scipy's Mann-Whitney U statistic for the AUC.
- Forecasts and autocomplete run on tables small enough that the learner behind the extension (k
  nearest neighbours, k = 15) sees every labelled row as a neighbour: a regression answer is then the
  plain mean of the labelled values and a class the most frequent label (a tie to the smaller text),
  whatever the features. The time steps are worked out by hand with calendar arithmetic.
"""
from __future__ import annotations

import datetime as dt
import math
import random

import pandas as pd
import pytest
from scipy.stats import mannwhitneyu

from tolvin_duckdb.reasoners.predictive import predictive_metrics as pm

from predictive_standin import needs_extension, quiet, quiet_model

SEEDS = tuple(range(4))


# --- metrics ----------------------------------------------------------------------------------


def _counts(truth: list, pred: list, positive) -> tuple[int, int, int]:
    tp = sum(1 for t, p in zip(truth, pred) if t == positive and p == positive)
    fp = sum(1 for t, p in zip(truth, pred) if t != positive and p == positive)
    fn = sum(1 for t, p in zip(truth, pred) if t == positive and p != positive)
    return tp, fp, fn


def _f1(tp: int, fp: int, fn: int) -> float:
    # 2tp / (2tp + fp + fn) is the harmonic mean of precision and recall, 0 when tp is 0.
    return 2 * tp / (2 * tp + fp + fn) if tp else 0.0


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("labels", [(0, 1), (0, 1, 2), ("cat", "dog", "emu")])
def test_label_metrics_match_confusion_counts(seed, labels):
    rng = random.Random(seed)
    n = rng.randint(1, 40)
    truth = [rng.choice(labels) for _ in range(n)]
    pred = [t if rng.random() < 0.6 else rng.choice(labels) for t in truth]
    classes = sorted(set(truth) | set(pred))
    tp, fp, fn = _counts(truth, pred, classes[-1])
    expected = {
        "accuracy": sum(t == p for t, p in zip(truth, pred)) / n,
        "precision": tp / (tp + fp) if tp + fp else 0.0,
        "recall": tp / (tp + fn) if tp + fn else 0.0,
        "f1": _f1(tp, fp, fn),
        "macro_f1": sum(_f1(*_counts(truth, pred, c)) for c in classes) / len(classes),
    }
    for name, value in expected.items():
        assert pm.compute_metric(name, truth, y_pred=pred) == pytest.approx(value), name


@pytest.mark.parametrize("seed", SEEDS)
def test_roc_auc_matches_mann_whitney_u(seed):
    rng = random.Random(10 + seed)
    n = rng.randint(2, 60)
    truth = [rng.randint(0, 1) for _ in range(n)]
    truth[0], truth[1] = 0, 1
    # Scores on a coarse grid, so that ties inside and across the classes are common.
    scores = [rng.randint(0, 6) / 6 for _ in range(n)]
    positives = [s for s, t in zip(scores, truth) if t == 1]
    negatives = [s for s, t in zip(scores, truth) if t == 0]
    u = mannwhitneyu(positives, negatives, alternative="two-sided").statistic
    assert pm.compute_metric("roc_auc", truth, y_score=scores) == pytest.approx(u / (len(positives) * len(negatives)))
    # The larger of two text labels is the positive one.
    text_truth = ["yes" if t else "no" for t in truth]
    assert pm.compute_metric("roc_auc", text_truth, y_score=scores) == pytest.approx(u / (len(positives) * len(negatives)))


@pytest.mark.parametrize("seed", SEEDS)
def test_error_metrics_match_plain_sums(seed):
    rng = random.Random(20 + seed)
    n = rng.randint(1, 30)
    truth = [round(rng.uniform(-50, 50), 3) for _ in range(n)]
    pred = [round(rng.uniform(-50, 50), 3) for _ in range(n)]
    squares = sum((t - p) ** 2 for t, p in zip(truth, pred))
    mean = sum(truth) / n
    total = sum((t - mean) ** 2 for t in truth)
    assert pm.compute_metric("mse", truth, y_pred=pred) == pytest.approx(squares / n)
    assert pm.compute_metric("rmse", truth, y_pred=pred) == pytest.approx(math.sqrt(squares / n))
    assert pm.compute_metric("mae", truth, y_pred=pred) == pytest.approx(sum(abs(t - p) for t, p in zip(truth, pred)) / n)
    r2 = pm.compute_metric("r2", truth, y_pred=pred)
    assert r2 == (pytest.approx(1 - squares / total) if total > 0 else None)
    # Truth read back as text scores as its numbers.
    assert pm.compute_metric("mse", [str(t) for t in truth], y_pred=pred) == pytest.approx(squares / n)


@pytest.mark.parametrize(
    "name, truth, pred, score, expected",
    [
        ("roc_auc", [1, 1, 1], None, [0.1, 0.5, 0.9], None),  # one class: no ranking to measure
        ("roc_auc", [0, 1, 2], None, [0.1, 0.5, 0.9], None),  # three classes: no binary AUC
        ("roc_auc", [0, 1, 0, 1], None, [0.4] * 4, 0.5),  # all scores equal: every pair a tie
        ("r2", [3.0, 3.0, 3.0], [3.0, 2.0, 4.0], None, None),  # constant truth
        ("mae", [3.0, 3.0], [3.0, 3.0], None, 0.0),
        ("accuracy", [], [], None, None),
        ("macro_f1", ["a", "a"], ["a", "a"], None, 1.0),  # one class everywhere
        ("precision", [0, 0], [0, 0], None, 1.0),  # the only label is the positive one
        ("recall", [0, 0], [1, 1], None, 0.0),
    ],
)
def test_metric_edge_cases(name, truth, pred, score, expected):
    got = pm.compute_metric(name, truth, y_pred=pred, y_score=score)
    assert got == (None if expected is None else pytest.approx(expected))


# --- forecasts ----------------------------------------------------------------------------------

T = dt.datetime


@needs_extension
@pytest.mark.parametrize(
    "freq, sql_type, times, expected",
    [
        # One interval at a time from the previous step: a month clipped to February stays clipped.
        ("M", "DATE", [dt.date(2023, 12, 31), dt.date(2024, 1, 31)],
         [T(2024, 2, 29), T(2024, 3, 29), T(2024, 4, 29)]),
        ("Q", "DATE", [dt.date(2023, 8, 30), dt.date(2023, 11, 30)],
         [T(2024, 2, 29), T(2024, 5, 29), T(2024, 8, 29)]),
        ("Y", "DATE", [dt.date(2023, 2, 28), dt.date(2024, 2, 29)],
         [T(2025, 2, 28), T(2026, 2, 28), T(2027, 2, 28)]),
        ("W", "DATE", [dt.date(2024, 12, 18), dt.date(2024, 12, 25)],
         [T(2025, 1, 1), T(2025, 1, 8), T(2025, 1, 15)]),
        ("D", "DATE", [dt.date(2024, 2, 27), dt.date(2024, 2, 28)],
         [T(2024, 2, 29), T(2024, 3, 1), T(2024, 3, 2)]),
        ("H", "TIMESTAMP", [T(2024, 3, 30, 22), T(2024, 3, 30, 23)],
         [T(2024, 3, 31, 0), T(2024, 3, 31, 1), T(2024, 3, 31, 2)]),
    ],
)
def test_forecast_steps_follow_the_calendar_and_answer_the_labelled_mean(freq, sql_type, times, expected):
    from tolvin_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

    m = quiet_model()
    m.con.execute(f"CREATE TABLE s (t {sql_type}, v DOUBLE)")
    # Rows out of time order and one unlabelled row; four labelled values with mean 5.
    earlier = [times[0] - (dt.timedelta(hours=h) if sql_type == "TIMESTAMP" else dt.timedelta(days=400 * h))
               for h in (1, 2, 3)]
    rows = [(times[1], 1.0), (earlier[0], None), (times[0], 10.0), (earlier[2], 4.0), (earlier[1], 5.0)]
    m.con.executemany("INSERT INTO s VALUES (?, ?)", rows)
    out = quiet(TabICLForecaster(m, "s", "v", "t", freq=freq).forecast, 3)
    assert list(out.columns) == ["item_id", "time_col", "predicted_value", "step"]
    assert list(out["step"]) == [1, 2, 3]
    assert [pd.Timestamp(t).to_pydatetime() for t in out["time_col"]] == expected
    assert list(out["item_id"]) == ["__single_series__"] * 3
    assert list(out["predicted_value"]) == pytest.approx([5.0] * 3)


@needs_extension
def test_forecast_of_integer_item_ids_keeps_each_series_apart():
    from tolvin_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

    m = quiet_model()
    m.con.execute("CREATE TABLE s (store INTEGER, d DATE, v DOUBLE)")
    rows = [(1, dt.date(2024, 1, day), 2.0 * day) for day in (1, 2, 3)]
    rows += [(12, dt.date(2024, 1, day), 10.0) for day in (5, 6)]
    m.con.executemany("INSERT INTO s VALUES (?, ?, ?)", rows)
    out = quiet(TabICLForecaster(m, "s", "v", "d", item_id_col="store").forecast, 2)
    # Every labelled row of both series is a neighbour: the mean of 2, 4, 6, 10, 10.
    got = sorted((str(i), pd.Timestamp(t).date(), s) for i, t, s in out[["item_id", "time_col", "step"]].itertuples(index=False))
    assert got == [("1", dt.date(2024, 1, 4), 1), ("1", dt.date(2024, 1, 5), 2),
                   ("12", dt.date(2024, 1, 7), 1), ("12", dt.date(2024, 1, 8), 2)]
    assert list(out["predicted_value"]) == pytest.approx([6.4] * 4)


@needs_extension
def test_an_hourly_forecast_of_a_date_column_is_refused():
    from tolvin_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

    m = quiet_model()
    m.con.execute("CREATE TABLE s (d DATE, v DOUBLE)")
    m.con.executemany("INSERT INTO s VALUES (?, ?)", [(dt.date(2024, 1, d), float(d)) for d in (1, 2, 3)])
    # A step of one hour stored back into a DATE falls on the same day again: every step would
    # repeat the first step's time.
    with pytest.raises(ValueError, match=r"freq='H'.*DATE"):
        quiet(TabICLForecaster(m, "s", "v", "d", freq="H").forecast, 2)


# --- autocomplete -------------------------------------------------------------------------------

ID_CASES = [
    ("VARCHAR", ["k1", "k2", "k'3", "k4", "k5", "k6"]),
    ("BIGINT", [7, -3, 2**40, 0, 11, 12]),
    ("DECIMAL(9,2)", ["1.50", "2.25", "-3.00", "4.10", "5.00", "6.75"]),
    ("DOUBLE", [0.5, 1.25, -2.0, 3.0, 4.5, 1e9]),
    ("DATE", [dt.date(2024, 1, d) for d in (1, 2, 3, 4, 5, 6)]),
    ("TIMESTAMP", [T(2024, 1, 1, h) for h in (1, 2, 3, 4, 5, 6)]),
    ("UUID", ["00000000-0000-0000-0000-00000000000" + str(i) for i in range(1, 7)]),
]


@needs_extension
@pytest.mark.parametrize("sql_type, ids", ID_CASES, ids=[c[0] for c in ID_CASES])
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_autocomplete_fills_the_blanks_of_every_id_type(sql_type, ids, task):
    from tolvin_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete

    m = quiet_model()
    regression = task == "regression"
    m.con.execute(f"CREATE TABLE t (k {sql_type}, x DOUBLE, y {'DOUBLE' if regression else 'VARCHAR'})")
    labels = [1.0, 2.0, 3.0, 6.0] if regression else ["b", "a", "c", "a"]
    values = labels + [None, None]
    m.con.executemany(f"INSERT INTO t VALUES (CAST(? AS {sql_type}), ?, ?)",
                      [(str(k) if not isinstance(k, (dt.date, float, int)) else k, float(i), v)
                       for i, (k, v) in enumerate(zip(ids, values))])
    keyed = dict(m.con.execute("SELECT CAST(k AS VARCHAR), y FROM t").fetchall())
    blanks = sorted(k for k, v in keyed.items() if v is None)
    expected = 3.0 if regression else "a"  # the mean of 1, 2, 3, 6; "a" twice against one "b" and one "c"
    out = quiet(TabICLAutocomplete(m, "t", "y", "k", task_type=task).autocomplete)
    column = "predicted_value" if regression else "predicted_label"
    assert list(out[column]) == [expected] * len(blanks)
    # The answered ids are the blanks' ids, read back through DuckDB's own text form.
    m.con.register("answered", out[["k"]])
    assert sorted(r[0] for r in m.con.execute(f"SELECT CAST(CAST(k AS {sql_type}) AS VARCHAR) FROM answered").fetchall()) == blanks
    got = m.con.execute("SELECT CAST(k AS VARCHAR), y FROM t").fetchall()
    assert dict(got) == {k: (v if v is not None else expected) for k, v in keyed.items()}


@needs_extension
@pytest.mark.parametrize("sql_type", ["INTEGER", "DECIMAL(5,1)", "DOUBLE"])
def test_later_steps_learn_from_the_unrounded_predictions(sql_type):
    from tolvin_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

    m = quiet_model()
    m.con.execute(f"CREATE TABLE s (d DATE, v {sql_type})")
    m.con.executemany("INSERT INTO s VALUES (?, ?)", [(dt.date(2024, 1, 1), 1), (dt.date(2024, 1, 2), 2),
                                                      (dt.date(2024, 1, 3), 2)])
    # Each step's answer is the mean of every earlier value, predictions included: 5/3 three times. A
    # prediction stored back rounded to the column's type (2, or 1.7) would move the later steps.
    out = quiet(TabICLForecaster(m, "s", "v", "d").forecast, 3)
    assert list(out["predicted_value"]) == pytest.approx([5 / 3] * 3)
