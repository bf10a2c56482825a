"""Label-history features joined onto a flatten view, checked through DuckDB."""

from __future__ import annotations

import contextlib
import io

import pytest

from tolvin_duckdb import Model
from tolvin_duckdb.types import Date, Float, Integer, String
from tolvin_duckdb.reasoners.predictive import predictive_flatten as pf
from tolvin_duckdb.reasoners.predictive.predictive_label_history import (
    LabelHistoryConfig,
    label_history_join_clauses_and_columns,
)


def _new_model() -> Model:
    with contextlib.redirect_stdout(io.StringIO()):
        return Model()


@pytest.mark.parametrize(
    "horizon, aggs, message",
    [
        ("", ("count",), "resolution_horizon is mandatory -- no default."),
        (None, ("count",), "resolution_horizon is mandatory -- no default."),
        ("-1 day", ("count",), "resolution_horizon '-1 day' must not be NEGATIVE."),
        ("soon", ("count",), "resolution_horizon 'soon' could not be parsed as a duration"),
        ("1 day' OR '1'='1", ("count",), "could not be parsed as a duration"),
        ("7 days", ("count", "max", "p90", "max"), "supports only ['count', 'mean'], got ['max', 'p90']."),
    ],
)
def test_config_refuses_bad_values(horizon, aggs, message):
    with pytest.raises(ValueError) as info:
        LabelHistoryConfig("cust", horizon, aggs)
    assert message in str(info.value)
    if horizon == "soon":
        assert info.value.__cause__ is not None


def test_config_accepts_and_prints():
    cfg = LabelHistoryConfig("cust", "7 days")
    assert cfg.aggs == ("count", "mean")
    assert cfg == LabelHistoryConfig(key_col="cust", resolution_horizon="7 days")
    assert repr(cfg) == "LabelHistoryConfig(key_col='cust', resolution_horizon='7 days', aggs=('count', 'mean'))"
    assert LabelHistoryConfig("cust", "0 days", aggs=[]).aggs == []


@pytest.fixture
def visits():
    m = _new_model()
    v = m.Concept("Visit", identify_by={"vid": Integer})
    m.Property(f"{v} has {String:patient}")
    m.Property(f"{v} has {Date:day}")
    m.Property(f"{v} has {Float:outcome}")
    m.Property(f"{v} has {String:note}")
    m.con.execute(
        "INSERT INTO visit VALUES "
        "(1, 'p', '2024-01-01', 1, 'a'), "
        "(2, 'p', '2024-01-04', 0, 'a'), "   # 3 days after visit 1
        "(3, 'p', '2024-01-11', NULL, 'a'), "  # 10 days after visit 1, own label unknown
        "(4, 'p', '2024-01-11', 1, 'a'), "
        "(5, 'q', '2024-01-01', 3, 'a'), "
        "(6, 'q', NULL, 5, 'a'), "
        "(7, NULL, '2024-01-01', 9, 'a')"
    )
    pf.create_flatten_view(m, v, "flat_visit")
    return m, v


def _history(m, v, horizon, aggs=("count", "mean")):
    cfg = LabelHistoryConfig("patient", horizon, aggs)
    joins, frags = label_history_join_clauses_and_columns(
        m, v, cfg, "outcome", "day", flat_alias="flat", prefix="label_history"
    )
    sql = 'SELECT flat."vid", ' + ", ".join(frags or ["1 AS one"]) + ' FROM "flat_visit" AS "flat" ' + " ".join(joins)
    cur = m.con.execute(sql + ' ORDER BY flat."vid"')
    names = [d[0] for d in cur.description]
    return {row[0]: dict(zip(names, row)) for row in cur.fetchall()}


def test_seven_day_horizon_counts_only_resolved_labels(visits):
    m, v = visits
    rows = _history(m, v, "7 days")
    got = {vid: (r["label_history_count"], r["label_history_mean"]) for vid, r in rows.items()}
    assert got[1] == (0, None)
    assert got[2] == (0, None)  # visit 1 resolves four days too late
    # Visits 1 and 2 are resolved by 2024-01-11; visit 3's own unknown label counts for nobody.
    assert got[3] == (2, pytest.approx(0.5))
    assert got[4] == (2, pytest.approx(0.5))
    assert got[6] == (0, None)  # NULL cutoff


def test_zero_horizon_excludes_only_the_row_itself(visits):
    m, v = visits
    rows = _history(m, v, "0 days")
    got = {vid: (r["label_history_count"], r["label_history_mean"]) for vid, r in rows.items()}
    assert got[1] == (0, None)
    assert got[2] == (1, pytest.approx(1.0))
    assert got[3] == (3, pytest.approx(2 / 3))  # visit 4, same day, is counted
    assert got[4] == (2, pytest.approx(0.5))  # its own label is not
    assert got[5] == (0, None)
    # A NULL key matches nothing and has nothing of its own to take back out.
    assert got[7] == (0, None)


def test_aggs_choose_fragments(visits):
    m, v = visits
    assert list(_history(m, v, "1 day", aggs=("mean",))[3]) == ["vid", "label_history_mean"]
    cfg = LabelHistoryConfig("patient", "1 day", aggs=())
    joins, frags = label_history_join_clauses_and_columns(m, v, cfg, "outcome", "day", "flat", "label_history")
    assert frags == [] and len(joins) == 2
    assert joins[0] == (
        'LEFT JOIN "visit" AS "label_history_root" ON "flat"."vid" = "label_history_root"."vid"'
    )
    assert joins[1].startswith('ASOF LEFT JOIN (SELECT "patient" AS "join_key", ("day" + INTERVAL \'1 day\')')


@pytest.mark.parametrize(
    "key, target, cutoff, message",
    [
        ("nobody", "outcome", "day", "label_history: 'nobody' is not a property on Visit."),
        ("patient", "outcome", "note", "label_history: cutoff_col 'note' is not a Date/DateTime property on Visit."),
        ("patient", "outcome", "gone", "label_history: cutoff_col 'gone' is not a Date/DateTime property on Visit."),
        ("patient", "score", "day", "label_history: target property 'score' must be a real, already-materialized"),
    ],
)
def test_missing_columns_refused(visits, key, target, cutoff, message):
    m, v = visits
    with pytest.raises(ValueError) as info:
        label_history_join_clauses_and_columns(
            m, v, LabelHistoryConfig(key, "1 day"), target, cutoff, "flat", "label_history"
        )
    assert str(info.value).startswith(message)


def test_hostile_names_in_history():
    m = _new_model()
    v = m.Concept("Visit", table_name='vi"sit', identify_by={"vid": Integer})
    m.Property(f"{v} has {String:patient}", column_name='pat"ient')
    m.Property(f"{v} has {Date:day}", column_name="d'ay")
    m.Property(f"{v} has {Float:outcome}")
    m.con.execute("""INSERT INTO "vi""sit" VALUES (1, 'p', '2024-01-01', 2), (2, 'p', '2024-01-05', 4)""")
    pf.create_flatten_view(m, v, "fv")
    cfg = LabelHistoryConfig("patient", "1 day")
    joins, frags = label_history_join_clauses_and_columns(m, v, cfg, "outcome", "day", 'f"l', 'h"x')
    rows = m.con.execute(
        'SELECT "f""l"."vid", ' + ", ".join(frags) + ' FROM "fv" AS "f""l" ' + " ".join(joins) + " ORDER BY 1"
    ).fetchall()
    assert rows == [(1, 0, None), (2, 1, 2.0)]
