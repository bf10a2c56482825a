"""A zoned datetime is its UTC instant on every road into and out of a DateTime property.

DuckDB casts a TIMESTAMPTZ to TIMESTAMP in the session's TimeZone, which it takes from the
machine. Each road is run under UTC and under two other zones (one with a half-hour offset, one
that keeps daylight saving), and the instants expected are worked out in plain Python.
"""
from __future__ import annotations

import datetime as dt
from zoneinfo import ZoneInfo

import pandas as pd
import pyarrow as pa
import pytest

import tolvin_duckdb as td
import tolvin_duckdb.std.datetime as D
import tolvin_duckdb.std.aggregates as A
import tolvin_duckdb.std.math as M
import tolvin_duckdb.std.numbers as N
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.types import DateTime, Integer, String

_ZONES = ("UTC", "Asia/Kolkata", "America/New_York")

# Offsets east and west of UTC, a fraction of a second, a day boundary crossed, and a plain UTC value.
_VALUES = (
    dt.datetime(2024, 3, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=-8))),
    dt.datetime(2024, 3, 31, 1, 30, 0, 250000, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=45))),
    dt.datetime(2024, 7, 4, 23, 15, tzinfo=dt.timezone(dt.timedelta(hours=-4))),
    dt.datetime(1999, 12, 31, 23, 59, 59, 999999, tzinfo=dt.timezone.utc),
)
# Worked out by hand: each wall time minus its offset.
_INSTANTS = [
    dt.datetime(2024, 3, 1, 20, 0),
    dt.datetime(2024, 3, 30, 19, 45, 0, 250000),
    dt.datetime(2024, 7, 5, 3, 15),
    dt.datetime(1999, 12, 31, 23, 59, 59, 999999),
]


class _Items:
    def __init__(self, zone: str) -> None:
        self.model = m = td.Model()
        m.con.execute(f"SET TimeZone = '{zone}'")
        self.Item = Item = m.Concept("Item", identify_by={"id": Integer})
        Item.t = m.Property(f"{Item} has {DateTime:t}")

    def stored(self) -> list:
        return [row[0] for row in self.model.con.execute("SELECT t FROM item ORDER BY id").fetchall()]


def _by_new(items: _Items, values: tuple = _VALUES) -> None:
    items.model.define(*[items.Item.new(id=k, t=v) for k, v in enumerate(values)])


def _entities(items: _Items) -> None:
    items.model.define(*[items.Item.new(id=k) for k in range(len(_VALUES))])


def _by_lookup(items: _Items, values: tuple = _VALUES) -> None:
    _entities(items)
    items.model.define(*[items.Item.t(items.Item.lookup(id=k), v) for k, v in enumerate(values)])


def _by_rule(items: _Items, values: tuple = _VALUES) -> None:
    _entities(items)
    for k, v in enumerate(values):
        items.model.where(items.Item.id == k).define(items.Item.t(v))


def _zoned_column(zone: str) -> pd.Series:
    return pd.Series(pd.to_datetime(list(_VALUES), utc=True)).dt.tz_convert(zone).astype(f"datetime64[us, {zone}]")


def _frame_new(items: _Items, column: pd.Series) -> None:
    frame = items.model.data(pd.DataFrame({"id": range(len(_VALUES)), "t": column}))
    items.model.define(items.Item.new(id=frame.id, t=frame.t))


def _by_zoned_frame(items: _Items) -> None:
    # One zone for the whole column, as pandas keeps it: the values are the same instants.
    _frame_new(items, _zoned_column("Asia/Tokyo"))


def _by_arrow_frame(items: _Items) -> None:
    _frame_new(items, _zoned_column("UTC").astype(pd.ArrowDtype(pa.timestamp("us", tz="America/Denver"))))


def _by_object_frame(items: _Items) -> None:
    _frame_new(items, pd.Series(_VALUES, dtype=object))


def _by_table_copy(items: _Items) -> None:
    # A table of the caller's with a TIMESTAMPTZ column, each row written as its instant.
    items.model.con.execute("CREATE TABLE events (id BIGINT, t TIMESTAMPTZ)")
    items.model.con.executemany("INSERT INTO events VALUES (?, ?)", list(enumerate(_VALUES)))
    events = items.model.Table("events")
    items.model.define(items.Item.new(id=events.id, t=events.t))


def _by_frame_lookup(items: _Items) -> None:
    _entities(items)
    frame = items.model.data(pd.DataFrame({"id": range(len(_VALUES)), "t": _zoned_column("UTC")}))
    items.model.define(items.Item.t(items.Item.lookup(id=frame.id), frame.t))


@pytest.mark.parametrize("zone", _ZONES)
@pytest.mark.parametrize(
    "load", [_by_new, _by_lookup, _by_rule, _by_zoned_frame, _by_arrow_frame, _by_object_frame, _by_frame_lookup,
             _by_table_copy],
)
def test_every_load_stores_the_utc_instant(load, zone):
    items = _Items(zone)
    load(items)
    assert items.stored() == _INSTANTS


def _found_by_literal(items: _Items, value) -> list:
    return items.model.where(items.Item.t == value).select(items.Item.id).to_df()["id"].tolist()


def _found_by_parameter(items: _Items, value) -> list:
    query = items.model.where(items.Item.t == Parameter("p")).select(items.Item.id)
    return query.to_df(params={"p": value})["id"].tolist()


def _found_by_timestamp_parameter(items: _Items, value) -> list:
    return _found_by_parameter(items, pd.Timestamp(value))


def _found_after(items: _Items, value) -> list:
    # An ordering, not only equality: a value read in the wrong zone moves across its neighbours.
    return sorted(items.model.where(items.Item.t >= value).select(items.Item.id).to_df()["id"].tolist())


_SAME = {k: [k] for k in range(len(_VALUES))}
_LATER_OR_EQUAL = {k: [j for j, other in enumerate(_INSTANTS) if other >= _INSTANTS[k]] for k in range(len(_VALUES))}


def _assert_finds(items: _Items, finds: tuple) -> None:
    for find, expected in finds:
        assert {k: find(items, v) for k, v in enumerate(_VALUES)} == expected, find.__name__


@pytest.mark.parametrize("zone", _ZONES)
def test_every_comparison_finds_the_row_of_the_same_instant(zone):
    items = _Items(zone)
    _by_new(items)
    _assert_finds(items, (
        (_found_by_literal, _SAME),
        (_found_by_parameter, _SAME),
        (_found_by_timestamp_parameter, _SAME),
        (_found_after, _LATER_OR_EQUAL),
    ))


@pytest.mark.parametrize("zone", _ZONES)
def test_naive_datetimes_and_the_callers_frame_and_session_are_left_as_they_are(zone):
    items = _Items(zone)
    naive = [v.replace(tzinfo=None) for v in _VALUES]
    column = _zoned_column("Asia/Tokyo")
    frame = pd.DataFrame({"id": range(len(_VALUES)), "t": column})
    wrapper = items.model.data(frame)
    items.model.define(*[items.Item.new(id=k, t=v) for k, v in enumerate(naive)])
    assert items.stored() == naive
    assert _found_by_parameter(items, naive[1]) == [1]
    assert items.model.con.execute("SELECT current_setting('TimeZone')").fetchone()[0] == zone
    assert frame["t"].equals(column)
    assert wrapper.df is frame


@pytest.mark.parametrize("dtype", [object, "datetime64[us, Asia/Tokyo]"])
def test_missing_values_beside_zoned_ones_stay_missing(dtype):
    items = _Items("America/New_York")
    column = pd.Series([_VALUES[0], None, pd.NaT, _VALUES[1]], dtype=object)
    if dtype is not object:
        column = pd.Series(pd.to_datetime(list(column), utc=True)).astype(dtype)
    frame = items.model.data(pd.DataFrame({"id": range(4), "t": column}))
    items.model.define(items.Item.new(id=frame.id, t=frame.t))
    assert items.stored() == [_INSTANTS[0], None, None, _INSTANTS[1]]
    query = items.model.where(items.Item.t == Parameter("p")).select(items.Item.id)
    assert query.to_df(params={"p": pd.NaT})["id"].tolist() == []


class _CallersItems(_Items):
    """`Item` declared over a table the caller made, its DateTime column TIMESTAMPTZ."""

    def __init__(self, zone: str) -> None:
        self.model = m = td.Model()
        m.con.execute(f"SET TimeZone = '{zone}'")
        m.con.execute("CREATE TABLE item (id BIGINT PRIMARY KEY, t TIMESTAMPTZ)")
        self.Item = Item = m.Concept("Item", identify_by={"id": Integer})
        Item.t = m.Property(f"{Item} has {DateTime:t}")

    def stored(self) -> list:
        # Read as UTC wall times, so the instants compare with the hand-worked ones in any zone.
        return [row[0] for row in self.model.con.execute("SELECT t AT TIME ZONE 'UTC' FROM item ORDER BY id").fetchall()]


def _by_raw_sql(items: _Items) -> None:
    # The caller's own rows, each written as its instant.
    items.model.con.executemany("INSERT INTO item VALUES (?, ?)", list(enumerate(_VALUES)))


_REFUSAL = r"DateTime property 't' is stored in the TIMESTAMPTZ column item\.t.*Declare the column TIMESTAMP"


@pytest.mark.parametrize("zone", _ZONES)
@pytest.mark.parametrize("load", [_by_new, _by_lookup, _by_rule])
def test_loads_into_a_callers_timestamptz_column_store_the_instant(load, zone):
    items = _CallersItems(zone)
    load(items)
    assert items.stored() == _INSTANTS
    # The package's own TIMESTAMP columns in the same model keep their UTC instants.
    Other = items.model.Concept("Other", identify_by={"id": Integer})
    Other.t = items.model.Property(f"{Other} has {DateTime:t}")
    items.model.define(Other.new(id=1, t=_VALUES[0]))
    assert items.model.con.execute("SELECT t FROM other").fetchall() == [(_INSTANTS[0],)]


@pytest.mark.parametrize("zone", _ZONES)
def test_literals_compared_with_a_callers_timestamptz_column_find_the_same_instant(zone):
    items = _CallersItems(zone)
    _by_raw_sql(items)
    _assert_finds(items, ((_found_by_literal, _SAME), (_found_after, _LATER_OR_EQUAL)))


@pytest.mark.parametrize("zone", _ZONES)
@pytest.mark.parametrize(
    "road",
    [_by_zoned_frame, _by_arrow_frame, _by_object_frame, _by_frame_lookup,
     lambda items: _found_by_parameter(items, _VALUES[0]),
     lambda items: _found_by_timestamp_parameter(items, _VALUES[0])],
    ids=["zoned_frame", "arrow_frame", "object_frame", "frame_lookup", "parameter", "timestamp_parameter"],
)
def test_roads_that_cannot_tell_the_column_refuse_a_zoned_value(road, zone):
    items = _CallersItems(zone)
    _by_raw_sql(items)
    with pytest.raises(ValueError, match=_REFUSAL):
        road(items)
    assert items.stored() == _INSTANTS
    # Naive values are still taken, read by DuckDB in the session zone as it reads the caller's own.
    assert _found_by_parameter(items, _VALUES[1].astimezone(ZoneInfo(zone)).replace(tzinfo=None)) == [1]


@pytest.mark.parametrize("zone", _ZONES)
def test_a_lookup_by_a_zoned_key_finds_its_row_in_a_callers_timestamptz_column(zone):
    items = _CallersItems(zone)
    _by_raw_sql(items)
    m = items.model
    Order = m.Concept("Order", identify_by={"oid": Integer})
    Order.item = m.Property(f"{Order} has {items.Item:item}")
    m.define(*[Order.new(oid=k, item=items.Item.lookup(t=v)) for k, v in enumerate(_VALUES)])
    assert m.con.execute('SELECT oid, item_id FROM "order" ORDER BY oid').fetchall() == [(k, k) for k in range(len(_VALUES))]


# The same instants as text with their offsets, as std.datetime.datetime writes them ('Z' for UTC).
_TEXTS = tuple(v.isoformat().replace("+00:00", "Z") for v in _VALUES)


def _by_new_in_two_defines(items: _Items, values: tuple) -> None:
    items.model.define(items.Item.new(id=0, t=values[0]), items.Item.new(id=1, t=values[1]))
    items.model.define(items.Item.new(id=2, t=values[2]), items.Item.new(id=3, t=values[3]))


@pytest.mark.parametrize("zone", ("UTC", "America/New_York"))
@pytest.mark.parametrize("load", [_by_new, _by_lookup, _by_rule, _by_new_in_two_defines])
def test_text_with_an_offset_is_stored_as_its_utc_instant(load, zone):
    items = _Items(zone)
    load(items, _TEXTS)
    assert items.stored() == _INSTANTS


def _found_in(items: _Items, value) -> list:
    return items.model.where(items.Item.t.isin([value, "1970-01-01T00:00:00+01:00"])).select(items.Item.id).to_df()[
        "id"].tolist()


def _found_before_reversed(items: _Items, value) -> list:
    # The text on the left of the comparison.
    return sorted(items.model.where(value >= items.Item.t).select(items.Item.id).to_df()["id"].tolist())


@pytest.mark.parametrize("zone", ("UTC", "Asia/Kolkata"))
def test_text_with_an_offset_compares_as_its_instant(zone):
    items = _Items(zone)
    _by_new(items)
    earlier_or_equal = {k: [j for j, other in enumerate(_INSTANTS) if other <= _INSTANTS[k]] for k in range(len(_VALUES))}
    for find, expected in ((_found_by_literal, _SAME), (_found_after, _LATER_OR_EQUAL), (_found_in, _SAME),
                           (_found_before_reversed, earlier_or_equal)):
        assert {k: find(items, v) for k, v in enumerate(_TEXTS)} == expected, find.__name__
    # Text without an offset is a wall time of its own, and text that is no datetime is left to DuckDB.
    assert _found_by_literal(items, "2024-03-01 20:00:00") == [0]
    with pytest.raises(Exception, match="timestamp"):
        _found_by_literal(items, "noon")


def _text_frame(items: _Items) -> None:
    frame = items.model.data(pd.DataFrame({"id": range(len(_TEXTS)), "t": list(_TEXTS)}))
    items.model.define(items.Item.new(id=frame.id, t=frame.t))


def _text_series(items: _Items) -> None:
    frame = pd.DataFrame({"id": range(len(_TEXTS)), "t": list(_TEXTS)})
    items.model.define(items.Item.new(id=frame["id"], t=frame["t"]))


def _text_frame_lookup(items: _Items) -> None:
    _entities(items)
    frame = items.model.data(pd.DataFrame({"id": range(len(_TEXTS)), "t": pd.Series(_TEXTS, dtype="string")}))
    items.model.define(items.Item.t(items.Item.lookup(id=frame.id), frame.t))


@pytest.mark.parametrize("zone", ("UTC", "America/New_York"))
@pytest.mark.parametrize("load", [_text_frame, _text_series, _text_frame_lookup])
def test_text_with_an_offset_in_a_frame_is_stored_as_its_utc_instant(load, zone):
    items = _Items(zone)
    load(items)
    assert items.stored() == _INSTANTS


def test_a_frame_column_feeding_a_datetime_and_a_text_property_keeps_its_text_for_the_text_one():
    items = _Items("UTC")
    items.Item.label = items.model.Property(f"{items.Item} has {String:label}")
    texts = [*_TEXTS[:2], None, "2024-03-01 20:00:00"]
    frame = pd.DataFrame({"id": range(4), "t": texts})
    before = frame.copy()
    wrapper = items.model.data(frame)
    items.model.define(items.Item.new(id=wrapper.id, t=wrapper.t, label=wrapper.t))
    # Missing values stay missing and text without an offset is a wall time of its own.
    assert items.stored() == [*_INSTANTS[:2], None, dt.datetime(2024, 3, 1, 20)]
    labels = items.model.con.execute("SELECT label FROM item ORDER BY id").fetchall()
    assert [row[0] for row in labels] == texts
    pd.testing.assert_frame_equal(frame, before)  # the caller's frame is not changed


@pytest.mark.parametrize("zone", ("UTC", "Asia/Kolkata"))
def test_text_with_an_offset_as_a_parameter_finds_the_row_of_its_instant(zone):
    items = _Items(zone)
    _by_new(items)
    assert {k: _found_by_parameter(items, v) for k, v in enumerate(_TEXTS)} == _SAME
    # Met by the property inside a call, and as the target of a traversal, the text is read the same way.
    query = items.model.where(items.Item.t(Parameter("p"))).select(items.Item.id)
    assert query.to_df(params={"p": _TEXTS[2]})["id"].tolist() == [2]
    # A parameter that meets no DateTime property keeps its text.
    Tag = items.model.Concept("Tag", identify_by={"name": String})
    items.model.define(Tag.new(name=_TEXTS[0]))
    assert items.model.where(Tag.name == Parameter("n")).select(Tag.name).to_df(params={"n": _TEXTS[0]})[
        "name"].tolist() == [_TEXTS[0]]


def test_text_with_an_offset_as_a_parameter_of_a_set_operation_finds_its_instant():
    items = _Items("Asia/Kolkata")
    _by_new(items)
    Item, m = items.Item, items.model
    first = m.where(Item.t == Parameter("a")).select(Item.id)
    second = m.where(Item.t > Parameter("b")).select(Item.id)
    union = m.union(first, second)
    found = union.to_df(params={"a": _TEXTS[0], "b": _TEXTS[2]})["id"].tolist()
    assert sorted(found) == sorted({0, *[k for k, other in enumerate(_INSTANTS) if other > _INSTANTS[2]]})


# Spellings Python's datetime.fromisoformat reads, each the same instant as Python makes of it.
_SPELLINGS = (
    "2024-03-01T12:00:00-08:00", "2024-03-01T12:00:00-0800", "2024-03-01T12:00-08", "2024-03-01 12:00:00.25-08:00",
    "2024-03-01T12:00:00,5-08:00", "20240301T120000-0800", "2024-03-01T12-08:00", "2024-03-01T20:00:00Z",
    "2024-03-01T12:00:00-07:59:30", "2024-03-01T12:00:00-075930", "2024-03-02T01:30:15+05:30:15",
    "2024-03-01T12:00:00.000001-07:59:59.999999",
)


def _python_instant(text: str) -> dt.datetime:
    return dt.datetime.fromisoformat(text).astimezone(dt.timezone.utc).replace(tzinfo=None)


@pytest.mark.parametrize("zone", ("UTC", "Asia/Kolkata"))
def test_every_offset_spelling_is_read_as_its_instant(zone):
    items = _Items(zone)
    instants = [_python_instant(text) for text in _SPELLINGS]
    _by_new(items, _SPELLINGS)
    assert items.stored() == instants
    for k, text in enumerate(_SPELLINGS):
        same = [j for j, other in enumerate(instants) if other == instants[k]]
        assert sorted(_found_by_literal(items, text)) == same, text
        assert sorted(_found_by_parameter(items, text)) == same, text


_NOON_AT_PLUS_5 = "2000-01-01T12:00:00+05:00"


def _chain(items: _Items) -> object:
    # The first value present: the time itself for even ids, else an hour later.
    return items.model.where(items.Item.id.isin([0, 2])).select(items.Item.t) | (items.Item.t + D.hours(1))


# A DateTime expression, then its value per row in plain Python.
_EXPRESSIONS = (
    ("plus_interval", lambda items: items.Item.t + D.hours(3), lambda k, v: v + dt.timedelta(hours=3)),
    ("minus_interval", lambda items: items.Item.t - D.minutes(90), lambda k, v: v - dt.timedelta(minutes=90)),
    ("interval_plus", lambda items: D.days(1) + items.Item.t, lambda k, v: v + dt.timedelta(days=1)),
    ("date_trunc", lambda items: D.date_trunc("hour", items.Item.t), lambda k, v: v.replace(minute=0, second=0,
                                                                                             microsecond=0)),
    ("coalesce", lambda items: M.coalesce(items.Item.t, D.now()), lambda k, v: v),
    ("case_chain", _chain, lambda k, v: v if k % 2 == 0 else v + dt.timedelta(hours=1)),
    ("cast", lambda items: N.cast(items.Item.t, "TIMESTAMP"), lambda k, v: v),
    # Windows in id order; the first row has no previous value.
    ("lag", lambda items: A.lag(items.Item.t, items.Item.id), lambda k, v: _INSTANTS[k - 1] if k else None),
    ("lead_with_offset_default", lambda items: A.lead(items.Item.t, items.Item.id, default=_NOON_AT_PLUS_5),
     lambda k, v: _INSTANTS[k + 1] if k + 1 < len(_INSTANTS) else _python_instant(_NOON_AT_PLUS_5)),
    ("first_value", lambda items: A.first_value(items.Item.t, items.Item.id), lambda k, v: _INSTANTS[0]),
    ("cummin_asc", lambda items: A.cummin_asc(items.Item.t, items.Item.id), lambda k, v: min(_INSTANTS[:k + 1])),
    ("max_over", lambda items: A.max_over(items.Item.t), lambda k, v: max(_INSTANTS)),
)


@pytest.mark.parametrize("zone", ("UTC", "America/New_York"))
@pytest.mark.parametrize(("name", "build", "ref"), _EXPRESSIONS, ids=[e[0] for e in _EXPRESSIONS])
def test_text_with_an_offset_compared_with_a_datetime_expression_is_its_instant(name, build, ref, zone):
    items = _Items(zone)
    _by_new(items)
    values = {k: ref(k, v) for k, v in enumerate(_INSTANTS)}
    # The boundary is each row's own value, written with an offset: >= keeps it, > drops it.
    for k, value in values.items():
        if value is None:
            continue
        text = (value - dt.timedelta(hours=5, minutes=30)).isoformat() + "-05:30"
        for op, keep in ((">=", lambda other: other >= value), (">", lambda other: other > value),
                         ("in", lambda other: other == value)):
            expr = build(items)
            cond = expr >= text if op == ">=" else expr > text if op == ">" else expr.isin([text])
            found = sorted(items.model.where(cond).select(items.Item.id).to_df()["id"].tolist())
            assert found == [j for j, other in values.items() if other is not None and keep(other)], (name, op, text)


@pytest.mark.parametrize("zone", ("UTC", "Asia/Kolkata"))
@pytest.mark.parametrize("given", ("constant", "parameter"))
def test_text_with_an_offset_beside_a_datetime_in_a_fallback_is_its_instant(given, zone):
    items = _Items(zone)
    Item, m = items.Item, items.model
    m.define(Item.new(id=0, t=_VALUES[0]), Item.new(id=1))
    text = "2000-01-01T12:00:00+05:00"
    fallback, params = (text, None) if given == "constant" else (Parameter("p"), {"p": text})
    for name, value in (("coalesce", M.coalesce(Item.t, fallback)), ("greatest", M.greatest(Item.t, fallback)),
                        ("case_chain", m.where(Item.id == 0).select(Item.t) | fallback)):
        frame = m.select(Item.id, value.alias("v")).to_df(params=params).sort_values("id")
        assert [v.to_pydatetime() for v in frame["v"]] == [_INSTANTS[0], _python_instant(text)], name


def test_two_creations_from_one_frame_of_offset_text_read_the_same_frame():
    items = _Items("UTC")
    items.Item.label = items.model.Property(f"{items.Item} has {String:label}")
    frame = items.model.data(pd.DataFrame({"id": range(len(_TEXTS)), "t": list(_TEXTS), "label": list(_TEXTS)}))
    # The second creation turns nothing of its own; both still read one frame.
    items.model.define(items.Item.new(id=frame.id, t=frame.t), items.Item.new(id=frame.id, label=frame.label))
    assert items.stored() == _INSTANTS


@pytest.mark.parametrize("zone", ("UTC", "Asia/Kolkata"))
def test_text_with_an_offset_as_a_parameter_of_a_datetime_expression_is_its_instant(zone):
    items = _Items(zone)
    Item, m = items.Item, items.model
    m.define(Item.new(id=0, t=_VALUES[0]))
    # Item.t + 3 hours is 2024-03-01 23:00 UTC; the texts are that instant, or two minutes later, in other offsets.
    later = m.where(Item.t + D.hours(3) >= Parameter("p")).select(Item.id)
    target = _INSTANTS[0] + dt.timedelta(hours=3)
    for wall, offset, expected in ((target - dt.timedelta(minutes=30), "-00:30", [0]),
                                   (target + dt.timedelta(minutes=1), "+00:01", [0]),
                                   (target + dt.timedelta(minutes=1), "-00:01", [])):
        text = wall.isoformat() + offset
        assert later.to_df(params={"p": text})["id"].tolist() == expected, text


@pytest.mark.parametrize("zone", ("UTC", "America/New_York"))
def test_text_with_an_offset_compared_with_a_set_operation_column_is_its_instant(zone):
    items = _Items(zone)
    Item, m = items.Item, items.model
    _by_new(items)
    union = m.union(m.where(Item.id < 2).select(Item.t), m.where(Item.id >= 2).select(Item.t))
    text = (_INSTANTS[1] + dt.timedelta(hours=2)).isoformat() + "+02:00"  # the instant of row 1
    for op, keep in ((">=", lambda v: v >= _INSTANTS[1]), (">", lambda v: v > _INSTANTS[1])):
        cond = union[0] >= text if op == ">=" else union[0] > text
        got = sorted(v.to_pydatetime() for v in m.where(cond).select(union[0]).to_df()["col_0"])
        assert got == sorted(v for v in _INSTANTS if keep(v)), op
