"""Date/time, bit-string and BLOB wrappers: node shapes, ISO text builders and engine results."""
from __future__ import annotations

import datetime as host_datetime
from zoneinfo import ZoneInfo

import pytest

import tolvin_duckdb
from tolvin_duckdb.expression import FunctionCallExpression
from tolvin_duckdb.std import bitstring, blob
from tolvin_duckdb.std import datetime as dt
from tolvin_duckdb.types import Date, DateTime, Integer, String
from std_staff import needs_engine

A, B, C = object(), object(), object()

SHAPES = [
    (lambda: dt.year(A), "year", [A]),
    (lambda: dt.weeks(A), "weeks", [A]),
    (lambda: dt.now(), "now", []),
    (lambda: dt.current_date(), "current_date", []),
    (lambda: dt.current_time(), "current_time", []),
    (lambda: dt.date_trunc(A, B), "date_trunc", [A, B]),
    (lambda: dt.date_diff("day", B, C), "date_diff", ["day", B, C]),
    (lambda: dt.date_diff(end=C, start=B, part="day"), "date_diff", ["day", B, C]),
    (lambda: dt.age(A), "age", [A]),
    (lambda: dt.age(A, None), "age", [A]),
    (lambda: dt.age(A, 0), "age", [A, 0]),
    (lambda: dt.strptime(A, B), "strptime", [A, B]),
    (lambda: bitstring.bit_position(A, B), "bit_position", [A, B]),
    (lambda: bitstring.set_bit(A, B, C), "set_bit", [A, B, C]),
    (lambda: blob.decode(A), "decode", [A, "utf-8"]),
    (lambda: blob.decode(A, "latin-1"), "decode", [A, "latin-1"]),
    (lambda: blob.encode(A), "encode", [A]),
]


@pytest.mark.parametrize(("build", "name", "args"), SHAPES)
def test_wrappers_build_a_call_named_like_themselves(build, name, args):
    node = build()
    assert type(node) is FunctionCallExpression
    assert node.func_name == name and node.args == args


@pytest.mark.parametrize(("text", "expected"), [
    (dt.date(2024, 1, 5), "2024-01-05"),
    (dt.date(999, 12, 31), "0999-12-31"),
    (dt.date(-5, 1, 1), "-005-01-01"),
    (dt.datetime(2024, 1, 5), "2024-01-05T00:00:00Z"),
    (dt.datetime(2024, 1, 5, 13, 4, 9, tz="+02:00"), "2024-01-05T13:04:09+02:00"),
    (dt.datetime(2024, 1, 5, tz=""), "2024-01-05T00:00:00"),
    # A named zone is written as the offset it has at that local time (ISO 8601 carries no zone names).
    (dt.datetime(2024, 1, 5, 13, 4, 9, tz="Europe/Berlin"), "2024-01-05T13:04:09+01:00"),
    (dt.datetime(2024, 7, 5, 13, 4, 9, tz="Europe/Berlin"), "2024-07-05T13:04:09+02:00"),
    (dt.datetime(2024, 1, 5, tz="America/St_Johns"), "2024-01-05T00:00:00-03:30"),
    (dt.datetime(2024, 1, 5, tz=ZoneInfo("Asia/Kolkata")), "2024-01-05T00:00:00+05:30"),
])
def test_iso_text_builders(text, expected):
    assert text == expected


@pytest.mark.parametrize(("args", "tz", "message"), [
    ((2024, 1, 5), "Mars/Olympus", "no time zone known here"),
    ((2024, 1, 5), "Europe/../etc", "no time zone known here"),
    ((2024, 3, 31, 2, 30), "Europe/Berlin", "skips or passes twice"),
    ((2024, 10, 27, 2, 30), "Europe/Berlin", "skips or passes twice"),
    ((2024, 2, 30), "Europe/Berlin", "day is out of range"),
])
def test_datetime_refuses_a_zone_with_no_single_offset(args, tz, message):
    with pytest.raises(ValueError, match=message):
        dt.datetime(*args, tz=tz)


@pytest.mark.parametrize(("args", "error"), [((2024, 1.0, 5), ValueError), (("2024", 1, 5), ValueError),
                                             ((None, 1, 5), TypeError)])
def test_iso_text_builders_need_integers(args, error):
    with pytest.raises(error):
        dt.date(*args)


@pytest.fixture
def events():
    model = tolvin_duckdb.Model()
    Event = model.Concept("Event", identify_by={"id": Integer})
    Event.start_day = model.Property(f"{Event} has {Date:start_day}")
    Event.end_day = model.Property(f"{Event} has {Date:end_day}")
    Event.stamp = model.Property(f"{Event} has {DateTime:stamp}")
    Event.label = model.Property(f"{Event} has {String:label}")
    Event.flags = model.Property(f"{Event} has {Integer:flags}")
    model.con.execute(
        "INSERT INTO event (id, start_day, end_day, stamp, label, flags) VALUES "
        "(1, DATE '2024-02-29', DATE '2024-03-10', TIMESTAMP '2024-02-29 13:04:09', 'hé', 5), "
        "(2, DATE '1999-12-31', DATE '2000-01-01', TIMESTAMP '1970-01-02 00:00:00', 'ab', 255)"
    )
    return model, Event


# Each pairs a wrapper over the event model with DuckDB's own SQL for the same value.
ENGINE_CASES = [
    (lambda E: dt.year(E.start_day), "year(start_day)"),
    (lambda E: dt.month(E.start_day), "month(start_day)"),
    (lambda E: dt.day(E.start_day), "day(start_day)"),
    (lambda E: dt.date_trunc("month", E.start_day), "date_trunc('month', start_day)"),
    (lambda E: dt.date_diff("day", E.start_day, E.end_day), "date_diff('day', start_day, end_day)"),
    (lambda E: dt.strftime(E.stamp, "%Y/%m %H"), "strftime(stamp, '%Y/%m %H')"),
    (lambda E: dt.epoch(E.stamp), "epoch(stamp)"),
    (lambda E: blob.hex(blob.encode(E.label)), "hex(encode(label))"),
    (lambda E: blob.base64(blob.encode(E.label)), "base64(encode(label))"),
    (lambda E: blob.decode(blob.from_base64(blob.base64(blob.encode(E.label)))), "label"),
    (lambda E: blob.decode(blob.unhex(blob.hex(blob.encode(E.label)))), "label"),
    (lambda E: bitstring.bit_count(E.flags), "bit_count(flags)"),
]


@needs_engine
@pytest.mark.parametrize(("build", "sql"), ENGINE_CASES)
def test_wrappers_compute_what_duckdb_computes(events, build, sql):
    model, Event = events
    frame = model.select(Event.id, build(Event).alias("v")).to_df().sort_values("id")
    expected = model.con.execute(f"SELECT {sql} FROM event ORDER BY id").fetchall()
    got = [v.date() if isinstance(v, host_datetime.datetime) and not isinstance(e[0], host_datetime.datetime)
           else v for v, e in zip(frame["v"].tolist(), expected)]
    assert got == [row[0] for row in expected]


@needs_engine
def test_interval_builders_shift_dates(events):
    model, Event = events
    query = model.select(Event.id, (Event.start_day + dt.days(1)).alias("next"), (Event.start_day + dt.months(1)).alias("later"))
    frame = query.to_df().sort_values("id")
    expected = model.con.execute(
        "SELECT start_day + INTERVAL 1 DAY, start_day + INTERVAL 1 MONTH FROM event ORDER BY id").fetchall()
    as_dates = [(a.date() if hasattr(a, "date") else a, b.date() if hasattr(b, "date") else b)
                for a, b in zip(frame["next"].tolist(), frame["later"].tolist())]
    assert as_dates == [(a.date() if hasattr(a, "date") else a, b.date() if hasattr(b, "date") else b)
                        for a, b in expected]


@needs_engine
def test_a_named_zone_filters_like_its_instant(events):
    # 14:04:09 in Berlin on 29 February is 13:04:09 UTC, the first event's stamp.
    model, Event = events
    query = model.where(Event.stamp >= dt.datetime(2024, 2, 29, 14, 4, 9, tz="Europe/Berlin")).select(Event.id)
    expected = model.con.execute(
        "SELECT id FROM event WHERE stamp >= TIMESTAMP '2024-02-29 13:04:09' ORDER BY id").fetchall()
    assert sorted(query.to_df()["id"].tolist()) == [row[0] for row in expected] == [1]
