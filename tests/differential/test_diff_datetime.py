"""The date and time functions of the standard library against Python's datetime, on seeded tables.

Per seed, one table holds two dates and two timestamps per row, drawn to land often on month ends,
leap days, the turn of a year and the years before 1000 and near 9999, and a small signed count; some
values are missing. Each function is asked through a model query and answered again in plain Python
(datetime, calendar). Where the engine's meaning of a function is its own (whole weeks in a week
difference, the age of two timestamps, a four-digit year in formatted text) the reference says so
and computes that meaning by hand.

The current instant is a separate matter: DateTime columns hold UTC instants, so `now` must compare
with them, and be shown, as the UTC instant in whatever TimeZone the session has.
"""
from __future__ import annotations

import calendar
import datetime as dt
import random
from typing import Any

import pytest

from test_diff_std import Scalar, host, same
import tolvin_duckdb as td
import tolvin_duckdb.std.datetime as D
import tolvin_duckdb.std.math as M
from tolvin_duckdb.types import Date, DateTime, Integer

SEEDS = (0, 1, 2)
_COLUMNS = (("d", Date), ("e", Date), ("ts", DateTime), ("us", DateTime), ("n", Integer))
_ORDINALS = (dt.date(1, 1, 1).toordinal(), dt.date(9998, 12, 31).toordinal())


def _day(rng: random.Random) -> dt.date:
    draw = rng.random()
    if draw < 0.3:
        year, month = rng.randint(1, 9998), rng.randint(1, 12)
        return dt.date(year, month, calendar.monthrange(year, month)[1])
    if draw < 0.45:
        # February's last days in leap years, centuries that are not leap years, and ones that are.
        year = rng.choice((1600, 1900, 2000, 2004, 2023, 2024, 2100))
        return dt.date(year, 2, rng.choice((28, 29)) if calendar.isleap(year) else 28)
    if draw < 0.55:
        return dt.date(rng.randint(1, 9998), rng.choice((1, 12)), rng.choice((1, 2, 3, 4, 28, 29, 30, 31)))
    return dt.date.fromordinal(rng.randint(*_ORDINALS))


def _stamp(rng: random.Random, day: dt.date) -> dt.datetime:
    start = dt.datetime.combine(day, dt.time())
    if rng.random() < 0.2:
        return start + dt.timedelta(seconds=rng.choice((0, 1, 86_399)))
    return start + dt.timedelta(microseconds=rng.randrange(86_400_000_000))


def generate(seed: int) -> list:
    rng = random.Random(seed * 7919 + 3)
    rows = []
    for key in range(1, 121):
        d = _day(rng)
        # The second date is near the first half of the time: differences of days and weeks, not ages.
        near = dt.date.fromordinal(min(max(d.toordinal() + rng.randint(-400, 400), _ORDINALS[0]), _ORDINALS[1]))
        e = near if rng.random() < 0.5 else _day(rng)
        values = {"d": d, "e": e, "ts": _stamp(rng, d), "us": _stamp(rng, e), "n": rng.randint(-30, 30)}
        rows.append({"id": key, **{k: None if rng.random() < 0.06 else v for k, v in values.items()}})
    return rows


class Table:
    def __init__(self, seed: int) -> None:
        self.rows = generate(seed)
        self.model = m = td.Model()
        self.Row = Row = m.Concept("Sample", identify_by={"id": Integer})
        for name, type_ in _COLUMNS:
            setattr(Row, name, m.Property(f"{Row} has {type_:{name}}"))
        m.con.executemany("INSERT INTO sample (id, d, e, ts, us, n) VALUES (?, ?, ?, ?, ?, ?)",
                          [[row["id"], *(row[name] for name, _type in _COLUMNS)] for row in self.rows])


_tables: dict[int, Table] = {}


def table(seed: int) -> Table:
    if seed not in _tables:
        _tables[seed] = Table(seed)
    return _tables[seed]


# --- references ----------------------------------------------------------------------------------------------

_US = dt.timedelta(microseconds=1)
_EPOCH = dt.datetime(1970, 1, 1)


def _midnight(day: dt.date) -> dt.datetime:
    return dt.datetime.combine(day, dt.time())


def _add_months(day: Any, months: int) -> Any:
    """The same day (and time) `months` later, or the month's last day when it has no such day."""
    year, month = divmod(day.year * 12 + day.month - 1 + months, 12)
    return day.replace(year=year, month=month + 1, day=min(day.day, calendar.monthrange(year, month + 1)[1]))


def _truncated(stamp: dt.datetime, part: str) -> dt.datetime:
    if part == "week":
        return _truncated(stamp - dt.timedelta(days=stamp.weekday()), "day")
    fields = ("year", "quarter", "month", "day", "hour", "minute", "second", "millisecond")
    keep = fields.index(part)
    return dt.datetime(
        stamp.year,
        1 if keep < 1 else (stamp.month - 1) // 3 * 3 + 1 if keep == 1 else stamp.month,
        stamp.day if keep >= 3 else 1,
        stamp.hour if keep >= 4 else 0,
        stamp.minute if keep >= 5 else 0,
        stamp.second if keep >= 6 else 0,
        stamp.microsecond // 1000 * 1000 if keep >= 7 else 0,
    )


_SPANS = {"hour": 3_600_000_000, "minute": 60_000_000, "second": 1_000_000, "millisecond": 1_000, "microsecond": 1}


def _boundaries(start: dt.datetime, end: dt.datetime, part: str) -> int:
    """How many `part` boundaries lie between two timestamps: end's count since the epoch minus start's."""
    if part == "year":
        return end.year - start.year
    if part == "quarter":
        return (end.year * 4 + (end.month - 1) // 3) - (start.year * 4 + (start.month - 1) // 3)
    if part == "month":
        return (end.year * 12 + end.month) - (start.year * 12 + start.month)
    if part == "day":
        return (end.date() - start.date()).days
    if part == "week":
        # Whole weeks between the two dates, truncated toward zero; the time of day does not count.
        days = (end.date() - start.date()).days
        return abs(days) // 7 * (1 if days >= 0 else -1)
    span = _SPANS[part]
    return (end - _EPOCH) // _US // span - (start - _EPOCH) // _US // span


def _age(later: dt.datetime, earlier: dt.datetime) -> dt.timedelta:
    """The age of `later` at `earlier` in years, months, days and time, as an interval is read back:
    a month as 30 days. Borrowed days are those of the earlier value's month; an age that runs
    backwards is the negated age of the swapped pair."""
    if later < earlier:
        return -_age(earlier, later)
    months = (later.year - earlier.year) * 12 + later.month - earlier.month
    days = later.day - earlier.day
    rest = dt.timedelta(hours=later.hour, minutes=later.minute, seconds=later.second,
                        microseconds=later.microsecond) - dt.timedelta(
        hours=earlier.hour, minutes=earlier.minute, seconds=earlier.second, microseconds=earlier.microsecond)
    if rest < dt.timedelta(0):
        rest += dt.timedelta(days=1)
        days -= 1
    if days < 0:
        days += calendar.monthrange(earlier.year, earlier.month)[1]
        months -= 1
    return dt.timedelta(days=months * 30 + days) + rest


def _formatted(stamp: Any, fmt: str) -> str:
    """Python's strftime with the year always written with four digits (%Y, %G), as ISO 8601 and the
    engine write it; the C library Python uses drops the leading zeros of years before 1000."""
    fmt = fmt.replace("%Y", f"{stamp.year:04d}").replace("%G", f"{stamp.isocalendar()[0]:04d}")
    return stamp.strftime(fmt)


_FORMATS = (
    "%Y-%m-%d %H:%M:%S.%f", "%d/%m/%y %I:%M:%S %p", "%j %U %W %V %G %u %w", "%a %A %b %B %-d %-m %-H", "%Y%m%d%H%M%S %%",
)
_PARSED_FORMATS = ("%Y-%m-%d %H:%M:%S.%f", "%d %B %Y %I:%M %p", "%j/%Y %H", "%Y%m%d", "%A, %d %b %Y %S")


def _parsed(stamp: dt.datetime, fmt: str) -> dt.datetime:
    return dt.datetime.strptime(_formatted(stamp, fmt), fmt)


# --- scalar cases --------------------------------------------------------------------------------------------

_PARTS = ("year", "quarter", "month", "week", "day", "hour", "minute", "second", "millisecond")
_DIFF_PARTS = ("year", "quarter", "month", "week", "day", "hour", "minute", "second", "millisecond", "microsecond")
_DATE_PARTS = ("year", "quarter", "month", "week", "day")

_SCALARS = [
    *(Scalar(f"date_trunc_{part}", ("ts",), lambda r, p=part: D.date_trunc(p, r.ts),
             lambda row, p=part: _truncated(row["ts"], p), lambda row: row["ts"].year > 1) for part in _PARTS),
    *(Scalar(f"date_trunc_date_{part}", ("d",), lambda r, p=part: D.date_trunc(p, r.d),
             lambda row, p=part: _truncated(_midnight(row["d"]), p).date(), lambda row: row["d"].year > 1)
      for part in _DATE_PARTS),
    *(Scalar(f"date_diff_{part}", ("ts", "us"), lambda r, p=part: D.date_diff(p, r.ts, r.us),
             lambda row, p=part: _boundaries(row["ts"], row["us"], p)) for part in _DIFF_PARTS),
    *(Scalar(f"date_diff_date_{part}", ("d", "e"), lambda r, p=part: D.date_diff(p, r.d, r.e),
             lambda row, p=part: _boundaries(_midnight(row["d"]), _midnight(row["e"]), p)) for part in _DATE_PARTS),
    Scalar("year", ("ts",), lambda r: D.year(r.ts), lambda row: row["ts"].year),
    Scalar("month", ("d",), lambda r: D.month(r.d), lambda row: row["d"].month),
    Scalar("day", ("ts",), lambda r: D.day(r.ts), lambda row: row["ts"].day),
    # Epochs before 1970 are negative, with the fraction of a second counted toward the past.
    Scalar("epoch", ("ts",), lambda r: D.epoch(r.ts), lambda row: (row["ts"] - _EPOCH) / dt.timedelta(seconds=1)),
    Scalar("epoch_date", ("d",), lambda r: D.epoch(r.d), lambda row: float((row["d"] - _EPOCH.date()).days * 86_400)),
    # Calendar arithmetic: a month later from the 31st is the month's last day, a year from 29 February
    # is the 28th.
    Scalar("date_plus_months", ("d", "n"), lambda r: r.d + D.months(r.n), lambda row: _add_months(row["d"], row["n"]),
           lambda row: 1 < row["d"].year < 9998),
    Scalar("date_minus_months", ("d", "n"), lambda r: r.d - D.months(r.n),
           lambda row: _add_months(row["d"], -row["n"]), lambda row: 1 < row["d"].year < 9998),
    Scalar("timestamp_plus_years", ("ts", "n"), lambda r: r.ts + D.years(r.n),
           lambda row: _add_months(row["ts"], 12 * row["n"]), lambda row: 30 < row["ts"].year < 9960),
    Scalar("timestamp_plus_weeks", ("ts", "n"), lambda r: r.ts + D.weeks(r.n),
           lambda row: row["ts"] + dt.timedelta(weeks=row["n"]), lambda row: 1 < row["ts"].year < 9998),
    *(Scalar(f"timestamp_plus_{unit}", ("ts", "n"), lambda r, b=build: r.ts + b(r.n),
             lambda row, u=unit: row["ts"] + dt.timedelta(**{u: row["n"]}), lambda row: 1 < row["ts"].year < 9998)
      for unit, build in (("days", D.days), ("hours", D.hours), ("minutes", D.minutes), ("seconds", D.seconds),
                          ("milliseconds", D.milliseconds), ("microseconds", D.microseconds))),
    Scalar("timestamp_difference", ("ts", "us"), lambda r: r.us - r.ts, lambda row: row["us"] - row["ts"]),
    Scalar("date_difference", ("d", "e"), lambda r: r.e - r.d, lambda row: (row["e"] - row["d"]).days),
    Scalar("age", ("ts", "us"), lambda r: D.age(r.us, r.ts), lambda row: _age(row["us"], row["ts"])),
    Scalar("age_of_dates", ("d", "e"), lambda r: D.age(r.e, r.d), lambda row: _age(_midnight(row["e"]),
                                                                                  _midnight(row["d"]))),
    *(Scalar(f"strftime_{k}", ("ts",), lambda r, f=fmt: D.strftime(r.ts, f), lambda row, f=fmt: _formatted(row["ts"], f))
      for k, fmt in enumerate(_FORMATS)),
    Scalar("strftime_date", ("d",), lambda r: D.strftime(r.d, _FORMATS[2]), lambda row: _formatted(row["d"], _FORMATS[2])),
    *(Scalar(f"strptime_{k}", ("ts",), lambda r, f=fmt: D.strptime(D.strftime(r.ts, f), f),
             lambda row, f=fmt: _parsed(row["ts"], f), lambda row: row["ts"].year >= 1000)
      for k, fmt in enumerate(_PARSED_FORMATS)),
    # Text is parsed as the format says, whatever the value it came from.
    Scalar("strptime_literal", ("n",), lambda r: D.strptime("29/02/2024 23:59", "%d/%m/%Y %H:%M"),
           lambda row: dt.datetime(2024, 2, 29, 23, 59), nulls="ref"),
]


@pytest.mark.parametrize(("case", "seed"), [p for case in _SCALARS for p in case.params()])
def test_datetime_function_agrees_with_python(case: Scalar, seed: int) -> None:
    t = table(seed)
    expected, missing = {}, set()
    for row in t.rows:
        if case.nulls != "ref" and any(row[name] is None for name in case.uses):
            missing.add(row["id"])
        elif case.domain(row):
            expected[row["id"]] = case.ref(row)
    frame = t.model.where(t.Row.id.isin(sorted(expected) + sorted(missing))).select(
        t.Row.id, case.build(t.Row).alias("v")).to_df()
    got = {key: host(value) for key, value in frame.itertuples(index=False, name=None)}
    got = {key: value.to_pytimedelta() if hasattr(value, "to_pytimedelta") else value for key, value in got.items()}
    inputs = {row["id"]: tuple(str(row[name]) for name in case.uses) for row in t.rows}
    wrong = {key: (inputs[key], got.get(key, "<no row>"), value)
             for key, value in expected.items() if not same(got.get(key), value)}
    assert not wrong, f"{case.name}, seed {seed}: (inputs, package, reference) per row id: {wrong}"
    leaked = {key: got[key] for key in missing if got.get(key) is not None}
    assert not leaked, f"{case.name}, seed {seed}: rows with a missing input gave values: {leaked}"


# --- the current instant, and parsed instants ----------------------------------------------------------------

_ZONES = ("UTC", "Asia/Kolkata", "America/New_York")


def _items_in(zone: str) -> tuple:
    """A model whose session has the TimeZone `zone`, with one DateTime property."""
    m = td.Model()
    m.con.execute(f"SET TimeZone = '{zone}'")
    Item = m.Concept("Item", identify_by={"id": Integer})
    Item.t = m.Property(f"{Item} has {DateTime:t}")
    return m, Item


@pytest.mark.parametrize("zone", _ZONES)
def test_now_is_the_utc_instant_in_any_session_zone(zone: str) -> None:
    m, Item = _items_in(zone)
    before = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    # Two hours either side of now, as the UTC instants DateTime columns hold.
    m.define(Item.new(id=1, t=before - dt.timedelta(hours=2)), Item.new(id=2, t=before + dt.timedelta(hours=2)))
    assert m.where(Item.t < D.now()).select(Item.id).to_df()["id"].tolist() == [1]
    frame = m.select(Item.id, D.date_diff("minute", Item.t, D.now()).alias("ahead"),
                     D.age(Item.t).alias("age"), D.now().alias("now")).to_df().sort_values("id")
    after = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    assert [abs(v) for v in frame["ahead"].tolist()] in ([120, 120], [119, 119], [120, 119], [119, 120])
    assert [v > 0 for v in frame["ahead"].tolist()] == [True, False]
    # One value's age is measured from now, not from midnight of the session's date.
    ages = [v.to_pytimedelta() for v in frame["age"]]
    assert all(dt.timedelta(hours=1, minutes=59) < abs(a) <= dt.timedelta(hours=2, minutes=1) for a in ages), ages
    shown = frame["now"].iloc[0].to_pydatetime()
    assert shown.tzinfo is None and before <= shown <= after


# Offsets either side of UTC, a half and a three-quarter hour, across midnight and the turn of a year.
_ZONED_TEXTS = ("2000-01-01 12:00:00 +0500", "1999-12-31 23:30:00 -0330", "2024-02-29 00:15:00 +0545",
                "1969-12-31 20:00:00 -0400", "2024-07-01 02:00:00 +0000")


@pytest.mark.parametrize("zone", _ZONES)
def test_parsed_offsets_are_utc_instants_in_any_session_zone(zone: str) -> None:
    m, Item = _items_in(zone)
    fmt = "%Y-%m-%d %H:%M:%S %z"
    instants = [dt.datetime.strptime(text, fmt).astimezone(dt.timezone.utc).replace(tzinfo=None)
                for text in _ZONED_TEXTS]
    m.define(*[Item.new(id=k, t=v) for k, v in enumerate(instants)])
    for k, text in enumerate(_ZONED_TEXTS):
        parsed = D.strptime(text, fmt)
        assert m.where(Item.t == parsed).select(Item.id).to_df()["id"].tolist() == [k], text
        assert m.select(parsed.alias("v")).to_df()["v"].iloc[0].to_pydatetime() == instants[k], text


# --- text with a UTC offset against DateTime expressions ------------------------------------------------------

# Ways of writing an instant with an offset, all read by Python's datetime.fromisoformat.
_SPELL = (
    lambda wall, sign, h, m, s: wall.isoformat() + f"{sign}{h:02d}:{m:02d}:{s:02d}",
    lambda wall, sign, h, m, s: wall.strftime("%Y%m%dT%H%M%S") + f"{sign}{h:02d}{m:02d}{s:02d}",
    lambda wall, sign, h, m, s: wall.isoformat(sep=" ", timespec="seconds") + f"{sign}{h:02d}{m:02d}",
    lambda wall, sign, h, m, s: wall.isoformat(timespec="minutes") + f"{sign}{h:02d}:{m:02d}",
)

def _present(ref: Any, *names: str) -> Any:
    return lambda row: None if any(row[name] is None for name in names) else ref(row)


# A DateTime expression over the table's `ts` and `us`, then its value per row in plain Python.
_DATETIME_EXPRESSIONS = (
    ("ts", lambda r: r.ts, lambda row: row["ts"]),
    ("plus_hours", lambda r: r.ts + D.hours(r.n), _present(lambda row: row["ts"] + dt.timedelta(hours=row["n"]),
                                                           "ts", "n")),
    ("minus_days", lambda r: r.ts - D.days(2), _present(lambda row: row["ts"] - dt.timedelta(days=2), "ts")),
    ("date_trunc_day", lambda r: D.date_trunc("day", r.ts), _present(lambda row: _truncated(row["ts"], "day"), "ts")),
    ("coalesce", lambda r: M.coalesce(r.ts, r.us), lambda row: row["ts"] if row["ts"] is not None else row["us"]),
    # DuckDB's greatest passes over a missing argument.
    ("greatest", lambda r: M.greatest(r.ts, r.us),
     lambda row: max((v for v in (row["ts"], row["us"]) if v is not None), default=None)),
)


def _offset_texts(seed: int, rows: list) -> list:
    """(text, its UTC instant) for some rows' own `ts`, written with a random offset in a random spelling."""
    rng = random.Random(seed * 31 + 7)
    picked = [row["ts"] for row in rows if row["ts"] is not None and 1000 < row["ts"].year < 9000]
    texts = []
    for stamp in rng.sample(picked, 6):
        stamp = stamp.replace(microsecond=0)
        h, m, s, sign = rng.randint(0, 14), rng.choice((0, 15, 30, 45)), rng.choice((0, 0, 20)), rng.choice("+-")
        offset = dt.timedelta(hours=h, minutes=m, seconds=s) * (1 if sign == "+" else -1)
        spell = rng.choice(_SPELL[:2] if s else _SPELL)
        text = spell(stamp + offset, sign, h, m, s)
        texts.append((text, dt.datetime.fromisoformat(text).astimezone(dt.timezone.utc).replace(tzinfo=None)))
    return texts


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize(("name", "build", "ref"), _DATETIME_EXPRESSIONS, ids=[e[0] for e in _DATETIME_EXPRESSIONS])
def test_offset_text_compares_with_datetime_expressions_as_its_instant(name, build, ref, seed: int) -> None:
    t = table(seed)
    values = {}
    for row in t.rows:
        try:
            values[row["id"]] = ref(row)
        except (OverflowError, ValueError):
            values[row["id"]] = "out of range"
    usable = sorted(key for key, value in values.items() if value != "out of range")
    for text, instant in _offset_texts(seed, t.rows):
        found = t.model.where(t.Row.id.isin(usable), build(t.Row) >= text).select(t.Row.id).to_df()["id"].tolist()
        expected = [key for key in usable if values[key] is not None and values[key] >= instant]
        assert sorted(found) == expected, (name, text, instant)
