"""Frames of unusual shape and content loaded into entities and links, read back with plain SQL.

Beside the random mixed-dtype frames of test_diff_loaders, this loads the frames a caller's data really
produces at the edges: keys that are whole floats, categoricals, zoned instants, uint64 and the int64
bounds; pyarrow-backed dtypes; decimals and mixed objects in value columns; empty frames; odd column names
(blanks, quotes, reserved words, SQL text); a key carried by the index; missing values in keys and link ends;
duplicated keys. Each frame goes by three roads: a wrapped frame (`model.data`), the frame's own Series, and
one literal `new` per row. The expected rows are computed from the frame in plain Python.

A number with a fractional part given for an Integer property, key or value link is refused by name: the
database would otherwise round it (2.5 stored as 2, keys 1.5 and 2.0 merged into one entity).
"""
from __future__ import annotations

import datetime
import decimal
import math

import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Boolean, Date, DateTime, Float, Integer, String
from harness import frame_cell

ROADS = ("wrapped", "series", "rows")
_INJECTION = 'k"); DROP TABLE c; --'


def make_model(key_type=Integer, value_type=String):
    m = td.Model()
    C = m.Concept("C", identify_by={"k": key_type})
    C.v = m.Property(f"{C} has {value_type:v}")
    return m, C


def load(m, C, frame, road, key="k"):
    if road == "wrapped":
        data = m.data(frame)
        m.define(C.new(k=data[key], v=data.v))
    elif road == "series":
        m.define(C.new(k=frame[key], v=frame["v"]))
    else:
        facts = [C.new(k=row[key], v=row["v"]) for _label, row in frame.iterrows()]
        if facts:
            m.define(*facts)


def stored(m):
    return sorted(m.con.execute("SELECT k, v FROM c").fetchall(), key=repr)


def _zoned(texts, zone, ambiguous):
    return pd.Series(pd.to_datetime(texts)).dt.tz_localize(zone, ambiguous=np.array(ambiguous))


# (id, frame, key type, value type, how a key and a value read in Python). Keys and values are converted
# by the conversion a caller would write for the declared type; a missing value stays None.
_AS = {Integer: int, String: str, Float: float, Boolean: bool, DateTime: lambda v: v}
def _case(name, keys, values, key_type, value_type):
    return (name, pd.DataFrame({"k": keys, "v": values}), key_type, value_type)


_MANY = range(120)
LOADS = [
    _case("whole-float-keys", [1.0, -2.0, 2.0**53], ["a", "b", "c"], Integer, String),
    _case("int64-bounds", np.array([2**63 - 1, -(2**63), 0], dtype="int64"), ["a", "b", None], Integer, String),
    _case("uint64-in-range", np.array([0, 2**62], dtype="uint64"), ["a", "b"], Integer, String),
    _case("nullable-int-keys", pd.array([3, 4], dtype="Int64"), pd.array([pd.NA, "x"], dtype="string"),
          Integer, String),
    _case("categorical-text-keys", pd.Categorical(["b", "a", "é"]), ["x", "y", "z"], String, String),
    _case("categorical-int-keys", pd.Categorical([10, 20]), pd.Categorical(["p", None]), Integer, String),
    # The same wall-clock time twice, an hour apart in UTC: two entities.
    _case("zoned-instant-keys",
          _zoned(["2020-11-01 01:30", "2020-11-01 01:30", "2020-03-08 03:30"], "America/New_York",
                 [True, False, False]),
          ["x", "y", "z"], DateTime, String),
    _case("naive-datetime-values", [1, 2, 3],
          pd.to_datetime(["1969-12-31 23:59:59.5", None, "2262-04-11 00:00:00"], format="ISO8601"),
          Integer, DateTime),
    _case("pyarrow-dtypes", pd.array([7, 8, 9], dtype="int64[pyarrow]"),
          pd.array([0.5, None, -1e300], dtype="double[pyarrow]"), Integer, Float),
    _case("pyarrow-text-and-bool", pd.array(["a", "b", "c"], dtype="string[pyarrow]"),
          pd.array([True, None, False], dtype="bool[pyarrow]"), String, Boolean),
    _case("decimal-objects", [1, 2, 3], [decimal.Decimal("1.10"), None, decimal.Decimal("-0.5")], Integer, Float),
    _case("whole-decimal-into-integer", [1, 2], [decimal.Decimal("4"), decimal.Decimal("-3.000")],
          Integer, Integer),
    _case("mixed-object-text", [1, 2, 3, 4], ["a", 5, 2.5, None], Integer, String),
    _case("text-keys-into-integer", ["1", "-2"], ["a", "b"], Integer, String),
    # Enough rows that one literal per row is written from a frame of host values, not VALUES text.
    _case("many-rows-text", _MANY, [None if i % 7 == 0 else f"é'{i}\"" for i in _MANY], Integer, String),
    _case("many-rows-float", [i - 60 for i in _MANY], [math.nan if i % 5 == 0 else i / 3 for i in _MANY],
          Integer, Float),
    _case("empty-untyped", [], [], Integer, String),
    _case("empty-typed", pd.Series([], dtype="int64"), pd.Series([], dtype="float64"), Integer, Float),
]


def expected_rows(frame, key_type, value_type):
    rows = []
    for k, v in zip(frame["k"], frame["v"]):
        k, v = frame_cell(k), frame_cell(v)
        rows.append((None if k is None else _AS[key_type](k), None if v is None else _AS[value_type](v)))
    return sorted(rows, key=repr)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(("frame", "key_type", "value_type"), [pytest.param(*case[1:], id=case[0]) for case in LOADS])
def test_unusual_frames_store_what_the_frame_holds(frame, key_type, value_type, road):
    m, C = make_model(key_type, value_type)
    load(m, C, frame, road)
    expected = expected_rows(frame, key_type, value_type)
    assert stored(m) == expected
    load(m, C, frame, road)  # the same frame again changes nothing
    assert stored(m) == expected


@pytest.mark.parametrize("road", ("wrapped", "series"))
@pytest.mark.parametrize(("key", "value"), [("my key", 'the "v"'), ("it's", "日本"), ("select", _INJECTION)])
def test_any_column_name_is_read_as_a_name(key, value, road):
    frame = pd.DataFrame({key: [1, 2], value: ["a", "b"]})
    m, C = make_model()
    if road == "wrapped":
        data = m.data(frame)
        m.define(C.new(k=data[key], v=data[value]))
    else:
        m.define(C.new(k=frame[key], v=frame[value]))
    assert stored(m) == [(1, "a"), (2, "b")]
    # The property-call road reads the same columns by name.
    frame[value] = ["x", "y"]
    m.define(C.v(C.lookup(k=frame[key]), frame[value]))
    assert stored(m) == [(1, "x"), (2, "y")]


def test_integer_column_labels_are_column_names():
    # pandas labels columns with any value; 0 and 1 here are names, not the numbers 0 and 1.
    frame = pd.DataFrame({0: [1, 2], 1: ["a", "b"]})
    for road in ("wrapped", "series"):
        m, C = make_model()
        data = m.data(frame) if road == "wrapped" else frame
        m.define(C.new(k=data[0], v=data[1]))
        assert stored(m) == [(1, "a"), (2, "b")], road
        m.define(C.v(C.lookup(k=data[0]), data[1]))
        assert stored(m) == [(1, "a"), (2, "b")], road
        twice = pd.DataFrame({0: [3, 3], 1: ["c", "d"]})
        twice = m.data(twice) if road == "wrapped" else twice
        with pytest.raises(ValueError, match="key k = 3 twice with different values"):
            m.define(C.new(k=twice[0], v=twice[1]))
        assert stored(m) == [(1, "a"), (2, "b")], road
    m = td.Model()
    A = m.Concept("A", identify_by={"k": Integer})
    A.likes = m.Relationship(f"{A} likes {A}")
    m.define(A.new(k=1), A.new(k=2))
    data = m.data(pd.DataFrame({0: [1, 2], 1: [2, 1]}))
    m.define(A.likes(A.lookup(k=data[0]), A.lookup(k=data[1])))
    other = A.ref()
    got = m.where(A.likes(A, other)).select(A.k, other.k).to_df()
    assert sorted(map(tuple, got.values.tolist())) == [(1, 2), (2, 1)]


def test_a_key_carried_by_the_index():
    frame = pd.DataFrame({"v": ["a", "b"]}, index=pd.Index([30, 10], name="k"))
    for data in (frame.reset_index(), frame.index.to_series()):
        m, C = make_model()
        if isinstance(data, pd.Series):
            m.define(C.new(k=data, v=frame["v"]))
        else:
            wrapped = m.data(data)
            m.define(C.new(k=wrapped.k, v=wrapped.v))
        assert stored(m) == [(10, "b"), (30, "a")]


def test_series_of_one_new_pair_by_index_label_as_pandas_does():
    frame = pd.DataFrame({"k": [1, 2, 3], "v": ["c", "a", "b"]}, index=[10, 20, 30])
    reordered = frame["v"].sort_values()  # labels 20, 30, 10
    expected = sorted(map(tuple, pd.DataFrame({"k": frame["k"], "v": reordered}).values.tolist()))
    m, C = make_model()
    m.define(C.new(k=frame["k"], v=reordered))
    assert stored(m) == expected
    # The property-call road pairs the same two Series the same way.
    m2, C2 = make_model()
    m2.define(C2.new(k=frame["k"]))
    m2.define(C2.v(C2.lookup(k=frame["k"]), reordered))
    assert stored(m2) == expected
    # Labels that do not match one to one pair nothing reliably: refused.
    relabelled = frame["v"].set_axis([10, 20, 40])
    with pytest.raises(ValueError, match="index"):
        m.define(C.new(k=frame["k"] + 10, v=relabelled))
    assert stored(m) == expected


# --- refused without a write ---------------------------------------------------------------------------------


_FRACTIONAL = [
    ("k", [1.5, 2.0]),  # would be merged into one entity 2
    ("k", [decimal.Decimal("0.5"), decimal.Decimal("7")]),
    ("v", [3.0, 2.5]),
    ("v", [decimal.Decimal("2.5"), None]),
    ("v", ["1.5", "2"]),
    ("v", pd.array([1.75, None], dtype="double[pyarrow]")),
]


@pytest.mark.parametrize("road", ROADS)
def test_fractional_numbers_for_integers_are_refused(road):
    m, C = make_model(Integer, Integer)
    for column, values in _FRACTIONAL:
        frame = pd.DataFrame({"k": [1, 2], "v": [5, 6]})
        frame[column] = values
        with pytest.raises(ValueError, match="not whole numbers") as caught:
            load(m, C, frame, road)
        assert repr(column) in str(caught.value)
        assert m.con.execute("SELECT count(*) FROM c").fetchone() == (0,)


@pytest.mark.parametrize("road", ROADS)
def test_big_integers_beside_floats_are_never_stored_with_other_digits(road):
    # An object column mixing floats with integers past 2**53: read as a whole column it is DOUBLE.
    frame = pd.DataFrame({"k": [1, 2, 3], "v": pd.Series([2**53 + 1, 2.0, None], dtype=object)})
    m, C = make_model(Integer, Integer)
    if road == "rows":  # one literal per value: each is exact
        load(m, C, frame, road)
        assert stored(m) == [(1, 2**53 + 1), (2, 2), (3, None)]
        return
    with pytest.raises(ValueError, match=r"'v'.*9007199254740993"):
        load(m, C, frame, road)
    assert m.con.execute("SELECT count(*) FROM c").fetchone() == (0,)


def test_fractional_numbers_for_integers_are_refused_on_property_and_link_roads():
    m, C = make_model(Integer, Integer)
    C.tags = m.Relationship(f"{C} is tagged {Integer:tag}")
    m.define(C.new(k=1, v=1), C.new(k=2, v=2))
    frame = pd.DataFrame({"k": [1, 2], "v": [10.0, 2.5]})
    wrapped = m.data(frame)
    facts = {
        "literal": lambda: C.v(C.lookup(k=1), 2.5),
        "series": lambda: C.v(C.lookup(k=frame["k"]), frame["v"]),
        "wrapped": lambda: C.v(C.lookup(k=wrapped.k), wrapped.v),
        "link-literal": lambda: C.tags(C.lookup(k=1), 0.5),
        "link-series": lambda: C.tags(C.lookup(k=frame["k"]), frame["v"]),
        "new-link-literal": lambda: C.new(k=3, tags=1.5),
        "new-link-frame": lambda: C.new(k=wrapped.k, tags=wrapped.v),
    }
    for name, fact in facts.items():
        with pytest.raises(ValueError, match="not whole numbers"):
            m.define(fact())
    assert m.con.execute("SELECT k, v FROM c ORDER BY k").fetchall() == [(1, 1), (2, 2)]
    tags = m.where(C.tags(C, Integer.ref())).select(C.k).to_df()
    assert tags.empty
    # Whole floats pass, as the integers they are.
    m.define(C.v(C.lookup(k=frame["k"]), frame["v"].where(frame["v"] != 2.5, 4.0)))
    assert m.con.execute("SELECT k, v FROM c ORDER BY k").fetchall() == [(1, 10), (2, 4)]


@pytest.mark.parametrize("road", ROADS)
def test_missing_or_repeated_keys_fail_the_load_and_write_nothing(road):
    m, C = make_model()
    for missing in (None, math.nan, pd.NA):
        frame = pd.DataFrame({"k": pd.Series([1, missing, 3], dtype="Int64" if missing is pd.NA else object),
                              "v": ["a", "b", "c"]})
        with pytest.raises(ValueError, match="identity field 'k'.*" + ("from column 'k'" if road != "rows" else "")):
            load(m, C, frame, road)
    # One key with two values: which one would be kept is arbitrary.
    with pytest.raises(ValueError, match="twice|duplicate"):
        load(m, C, pd.DataFrame({"k": [1, 2, 1], "v": ["a", "b", "c"]}), road)
    assert m.con.execute("SELECT count(*) FROM c").fetchone() == (0,)


@pytest.mark.parametrize("road", ROADS)
def test_rows_repeating_a_key_alike_are_one_entity_and_unlike_are_refused(road):
    # The same row twice (an unread column aside) is the same fact: loaded once, on every road.
    m, C = make_model()
    load(m, C, pd.DataFrame({"k": [1, 2, 1, 2, 1], "v": ["a", None, "a", None, "a"], "extra": range(5)}), road)
    assert stored(m) == [(1, "a"), (2, None)]
    with pytest.raises(ValueError, match="identity key k = 3 twice with different values of 'v'"):
        load(m, C, pd.DataFrame({"k": [3, 3, 4], "v": [None, "b", "c"]}), road)
    if road != "rows":
        # One key written as a number for every row of a frame.
        m.define(C.new(k=5, v=pd.Series(["e", "e"])))
        with pytest.raises(ValueError, match="identity key k = 6 twice with different values of 'v'"):
            m.define(C.new(k=6, v=pd.Series(["e", "f"])))
    assert stored(m) == [(1, "a"), (2, None)] + ([(5, "e")] if road != "rows" else [])

    # A key of two fields, and a repeated key with a generated id column beside it.
    m = td.Model()
    P = m.Concept("P", identify_by={"a": Integer, "b": String})
    P.v = m.Property(f"{P} has {String:v}")
    frame = pd.DataFrame({"a": [1, 1, 1], "b": ["x", "x", "y"], "v": ["p", "p", "q"]})
    data = m.data(frame) if road == "wrapped" else frame
    new = [P.new(a=r.a, b=r.b, v=r.v) for r in frame.itertuples()] if road == "rows" else [
        P.new(a=data["a"], b=data["b"], v=data["v"])]
    m.define(*new)
    assert sorted(m.con.execute("SELECT a, b, v FROM p").fetchall()) == [(1, "x", "p"), (1, "y", "q")]
    assert m.con.execute("SELECT count(DISTINCT id) FROM p").fetchone() == (2,)


@pytest.mark.parametrize("single_valued", [False, True], ids=["bridge", "single-valued"])
@pytest.mark.parametrize("road", ROADS)
def test_new_entities_repeated_with_their_links(single_valued, road):
    m, A, B = link_model(single_valued)

    def define(frame):
        if road == "rows":
            m.define(*[A.new(k=a, likes=B.lookup(k=b)) for a, b in zip(frame["a"], frame["b"])])
        else:
            data = m.data(frame) if road == "wrapped" else frame
            m.define(A.new(k=data["a"], likes=B.lookup(k=data["b"])))

    frame = pd.DataFrame({"a": [4, 4, 5, 6, 6], "b": ["x", "x", "y", "x", "y"]})
    if single_valued:
        # 6 would hold one link to x and one to y: refused, nothing written.
        with pytest.raises(ValueError, match="identity key k = 6 twice with different values of 'likes'"):
            define(frame)
        assert m.con.execute("SELECT count(*) FROM a").fetchone() == (3,)
        frame = frame.iloc[:3]
    define(frame)
    keys = [1, 2, 3, 4, 5] + ([] if single_valued else [6])
    assert sorted(m.con.execute("SELECT k FROM a").fetchall()) == [(k,) for k in keys]
    expected = [(4, "x"), (5, "y")] + ([] if single_valued else [(6, "x"), (6, "y")])
    assert links(m, A, B) == expected


def _arrow_table():
    import pyarrow as pa

    return pa.table({
        "k": pa.array([1, 2, 3], pa.int64()),
        "i": pa.array([2**62 + 1, None, -5], pa.int64()),
        "f": pa.array([0.5, None, 1e300]),
        "s": pa.array(["a", None, "é'"]).dictionary_encode(),
        "b": pa.array([True, None, False]),
        "d": pa.array([datetime.date(2020, 1, 2), None, datetime.date(1900, 3, 4)]),
        "t": pa.array([datetime.datetime(1969, 12, 31, 23, 59, 0, 1), None, datetime.datetime(2020, 1, 2)],
                      pa.timestamp("us")),
        # Values of a zoned Arrow type are UTC instants.
        "z": pa.array([datetime.datetime(2020, 6, 1, 12), None, datetime.datetime(2020, 1, 1)],
                      pa.timestamp("us", tz="Europe/Berlin")),
        "x": pa.array([decimal.Decimal("1.25"), None, decimal.Decimal("-3.50")], pa.decimal128(10, 2)),
    })


@pytest.mark.parametrize("batch", [False, True], ids=["table", "record-batch"])
def test_arrow_data_loads_and_queries_as_a_frame_does(batch):
    m = td.Model()
    C = m.Concept("C", identify_by={"k": Integer})
    types = {"i": Integer, "f": Float, "s": String, "b": Boolean, "d": Date, "t": DateTime, "z": DateTime, "x": Float}
    for name, kind in types.items():
        setattr(C, name, m.Property(f"{C} has {kind:{name}}"))
    table = _arrow_table()
    data = m.data(table.to_batches()[0] if batch else table)
    m.define(C.new(k=data.k, **{name: data[name] for name in types}))
    expected = [
        (1, 2**62 + 1, 0.5, "a", True, datetime.date(2020, 1, 2), datetime.datetime(1969, 12, 31, 23, 59, 0, 1),
         datetime.datetime(2020, 6, 1, 12), 1.25),
        (2, None, None, None, None, None, None, None, None),
        (3, -5, 1e300, "é'", False, datetime.date(1900, 3, 4), datetime.datetime(2020, 1, 2),
         datetime.datetime(2020, 1, 1), -3.5),
    ]
    assert m.con.execute("SELECT k, i, f, s, b, d, t, z, x FROM c ORDER BY k").fetchall() == expected
    # The property-call road and a query joining the data read the same columns.
    m.define(C.i(C.lookup(k=data.k), data.k))
    joined = m.where(C.k == data.k).select(C.k, C.i, data.s).to_df()
    assert sorted(map(tuple, joined.astype(object).where(joined.notna(), None).values.tolist())) == [
        (1, 1, "a"), (2, 2, None), (3, 3, "é'")]


# --- links read from a frame with missing ends -----------------------------------------------------------------


def link_model(single_valued=False):
    """A (integer keys 1, 2, 3) likes B (text keys x, y): a bridge, or a single-valued link."""
    m = td.Model()
    A = m.Concept("A", identify_by={"k": Integer})
    B = m.Concept("B", identify_by={"k": String})
    A.likes = (m.Property if single_valued else m.Relationship)(f"{A} likes {B}")
    m.define(*[A.new(k=k) for k in (1, 2, 3)], B.new(k="x"), B.new(k="y"))
    return m, A, B


def links(m, A, B):
    b = B.ref()
    got = m.where(A.likes(A, b)).select(A.k, b.k).to_df()
    return sorted(map(tuple, got.values.tolist()))


@pytest.mark.parametrize("wrapped", [False, True], ids=["series", "wrapped"])
def test_link_rows_with_a_missing_end_write_no_link(wrapped):
    m, A, B = link_model()
    frame = pd.DataFrame({"a": pd.array([1, None, 2, 2, 1], dtype="Int64"),
                          "b": pd.Series(["x", "y", None, "y", math.nan], dtype=object)})
    data = m.data(frame) if wrapped else frame
    m.define(A.likes(A.lookup(k=data["a"]), B.lookup(k=data["b"])))
    expected = {(frame_cell(a), frame_cell(t)) for a, t in zip(frame["a"], frame["b"])
                if frame_cell(a) is not None and frame_cell(t) is not None}
    assert links(m, A, B) == sorted(expected)


@pytest.mark.parametrize("wrapped", [False, True], ids=["series", "wrapped"])
def test_single_valued_links_from_a_frame_leave_an_entity_with_a_missing_end_unchanged(wrapped):
    # As a single fact with a missing end writes nothing, so does a frame row with one.
    m, A, B = link_model(single_valued=True)
    m.define(*[A.likes(A.lookup(k=k), B.lookup(k="x")) for k in (1, 2, 3)])
    m.define(A.likes(A.lookup(k=2), B.lookup(k=None)))
    frame = pd.DataFrame({"a": [1, 3], "b": [math.nan, "y"]})
    data = m.data(frame) if wrapped else frame
    m.define(A.likes(A.lookup(k=data["a"]), B.lookup(k=data["b"])))
    assert links(m, A, B) == [(1, "x"), (2, "x"), (3, "y")]


@pytest.mark.parametrize("single_valued", [False, True], ids=["bridge", "single-valued"])
def test_link_columns_with_any_name_are_read_as_names(single_valued):
    m, A, B = link_model(single_valued)
    source, target = 'a"); DROP TABLE b; --', "x' OR 1=1; --"
    frame = pd.DataFrame({source: [1, 2], target: ["x", "y"]})
    for data in (frame, m.data(frame)):
        m.define(A.likes(A.lookup(k=data[source]), B.lookup(k=data[target])))
    assert links(m, A, B) == [(1, "x"), (2, "y")]
    assert sorted(m.con.execute("SELECT k FROM b").fetchall()) == [("x",), ("y",)]


def test_new_entities_with_a_link_column_skip_missing_targets():
    m, A, B = link_model()
    frame = pd.DataFrame({"a": [4, 5, 6], "b": ["x", None, math.nan]})
    data = m.data(frame)
    m.define(A.new(k=data.a, likes=B.lookup(k=data.b)))
    assert sorted(m.con.execute("SELECT k FROM a").fetchall()) == [(k,) for k in range(1, 7)]
    assert links(m, A, B) == [(4, "x")]
    # A missing key is refused by its column before any link of the creation is written.
    gap = m.data(pd.DataFrame({"a": pd.array([7, None], dtype="Int64"), "b": ["x", "x"]}))
    with pytest.raises(ValueError, match="identity field 'k' from column 'a'"):
        m.define(A.new(k=gap.a, likes=B.lookup(k=gap.b)))
    assert links(m, A, B) == [(4, "x")]


# --- facts recorded as rules -----------------------------------------------------------------------------------


def test_recorded_facts_read_missing_markers_as_no_value_and_refuse_what_they_cannot_evaluate():
    m, C = make_model(Integer, Float)
    markers = [None, math.nan, np.float64("nan"), pd.NA, pd.NaT]
    m.define_facts(*[C.new(k=k, v=marker) for k, marker in enumerate(markers)], C.new(k=9, v=0.5))
    m.where(C).select(C.k).to_df()  # evaluates the recorded facts
    assert sorted(m.con.execute("SELECT k, v FROM c").fetchall()) == [(k, None) for k in range(5)] + [(9, 0.5)]

    m, C = make_model(Integer, Integer)
    frame = pd.DataFrame({"k": pd.array([1, 2], dtype="Int64"), "v": [4.0, 2.5]})
    data = m.data(frame)
    gap = m.data(pd.DataFrame({"k": pd.array([1, None], dtype="Int64"), "v": [1, 2]}))
    refused = [
        (lambda: C.new(k=frame["k"], v=frame["v"]), "pandas Series"),
        (lambda: C.new(k=data.k, v=data.v), "not whole numbers"),
        (lambda: C.new(k=3, v=decimal.Decimal("0.5")), "not whole numbers"),
        (lambda: C.v(C.lookup(k=1), 7.25), "not whole numbers"),
        (lambda: C.new(k=gap.k, v=gap.v), "identity field 'k'"),
        (lambda: C.new(k=None, v=1), "needs a value"),
    ]
    for fact, match in refused:
        with pytest.raises(ValueError, match=match):
            m.define_facts(C.new(k=5, v=5), fact())
    assert m.datalog_rules == []
    m.where(C).select(C.k).to_df()
    assert m.con.execute("SELECT count(*) FROM c").fetchone() == (0,)


def test_recorded_facts_giving_one_entity_two_values_are_refused():
    # A rule evaluation keeps one of two values of a single-valued column without a word.
    m, C = make_model(Integer, Integer)
    C.tags = m.Relationship(f"{C} has {Integer:tag}")
    clash = m.data(pd.DataFrame({"k": [1, 2, 1], "v": [4, 5, 6]}))
    alike = m.data(pd.DataFrame({"k": [1, 2, 1], "v": [4, 5, 4]}))
    refused = [
        [C.new(k=1, v=1), C.new(k=1, v=2)],
        [C.new(k=1, v=1), C.v(C.lookup(k=1), 2)],
        [C.new(k=1), C.v(C.lookup(k=1), 1), C.v(C.lookup(k=1), 2)],
        [C.new(k=clash.k, v=clash.v)],
    ]
    for facts in refused:
        with pytest.raises(ValueError, match=r"k = 1 (two values|twice with different values) of 'v' \(\d and \d\)"):
            m.define_facts(*facts)
    assert m.datalog_rules == []
    # The same value repeated, and several values of a multi-valued relation, are no clash.
    m.define_facts(C.new(k=1, v=4), C.new(k=1, v=4), C.tags(C.lookup(k=1), 7), C.tags(C.lookup(k=1), 8))
    m.define_facts(C.new(k=alike.k, v=alike.v))
    m.where(C).select(C.k).to_df()
    assert sorted(m.con.execute("SELECT k, v FROM c").fetchall()) == [(1, 4), (2, 5)]


def test_recorded_facts_clashing_with_an_earlier_call_are_refused():
    # Facts of two calls are two rules writing one column; their evaluation would keep one value silently.
    m, C = make_model(Integer, Integer)
    C.tags = m.Relationship(f"{C} has {Integer:tag}")
    m.define_facts(C.new(k=1), C.new(k=2, v=5))
    m.define_facts(C.v(C.lookup(k=1), 4))
    m.define_facts(C.tags(C.lookup(k=1), 7))
    recorded = len(m.datalog_rules)
    refused = [
        (C.v(C.lookup(k=1), 6), r"k = 1 two values of 'v' \(4, recorded by an earlier define_facts call, and 6\)"),
        (C.new(k=2, v=3), r"k = 2 two values of 'v' \(5, recorded by an earlier define_facts call, and 3\)"),
        (C.v(C.lookup(k=2), 9), r"k = 2 two values of 'v' \(5, recorded .* and 9\)"),
    ]
    for fact, match in refused:
        with pytest.raises(ValueError, match=match):
            m.define_facts(C.new(k=3, v=1), fact)
    assert len(m.datalog_rules) == recorded
    # Repeating a recorded value, another entity's value and a second value of a multi-valued relation pass.
    m.define_facts(C.v(C.lookup(k=1), 4), C.new(k=2, v=5), C.new(k=3, v=6), C.tags(C.lookup(k=1), 8))
    m.where(C).select(C.k).to_df()
    assert sorted(m.con.execute("SELECT k, v FROM c").fetchall()) == [(1, 4), (2, 5), (3, 6)]
    assert sorted(m.con.execute("SELECT tags FROM rel_c_tags").fetchall()) == [(7,), (8,)]


# --- durations ---------------------------------------------------------------------------------------------------

DURATIONS = [pd.Timedelta("1 day 2h"), pd.Timedelta("-1h"), pd.Timedelta("-1 days 3us"), pd.Timedelta(1500, "ns"),
             pd.Timedelta("400 days 0.5s"), pd.NaT]
# DuckDB's text of each as a Python timedelta (days, then the rest of the day); nanoseconds dropped.
DURATION_TEXTS = ["1 day 02:00:00", "-1 day 23:00:00", "-2 days 23:59:59.999997", "00:00:00.000001",
                  "400 days 00:00:00.5", None]
DURATION_ROADS = ("wrapped", "series", "rows", "python", "numpy", "property-call", "property-numpy",
                  "property-series", "recorded")


def _load_durations(m, C, road):
    frame = pd.DataFrame({"k": range(len(DURATIONS)), "v": pd.Series(DURATIONS, dtype="timedelta64[ns]")})
    values = [None if d is pd.NaT else d for d in DURATIONS]
    if road in ("wrapped", "series", "rows"):
        load(m, C, frame, road)
    elif road in ("python", "numpy", "recorded"):
        convert = {"numpy": lambda d: d.to_timedelta64()}.get(road, lambda d: d.floor("us").to_pytimedelta())
        facts = [C.new(k=k, v=None if d is None else convert(d)) for k, d in enumerate(values)]
        if road == "recorded":
            m.define_facts(*facts)
            m.where(C).select(C.k).to_df()
        else:
            m.define(*facts)
    else:
        m.define(*[C.new(k=k) for k in frame["k"]])
        if road == "property-series":
            m.define(C.v(C.lookup(k=frame["k"]), frame["v"]))
        else:
            convert = (lambda d: d.to_timedelta64()) if road == "property-numpy" else (lambda d: d)
            m.define(*[C.v(C.lookup(k=k), convert(d)) for k, d in enumerate(values) if d is not None])


@pytest.mark.parametrize("column", ["VARCHAR", "INTERVAL"])
@pytest.mark.parametrize("road", DURATION_ROADS)
def test_durations_are_written_alike_on_every_road(road, column):
    m = td.Model()
    if column == "INTERVAL":
        m.con.execute("CREATE TABLE c (k BIGINT PRIMARY KEY, v INTERVAL)")
    C = m.Concept("C", identify_by={"k": Integer})
    C.v = m.Property(f"{C} has {(DateTime if column == 'INTERVAL' else String):v}")
    _load_durations(m, C, road)
    texts = [row[0] for row in m.con.execute("SELECT CAST(v AS VARCHAR) FROM c ORDER BY k").fetchall()]
    assert texts == DURATION_TEXTS
    if column == "INTERVAL":
        # Calendar arithmetic sees the exact duration: no 30-day months folded in.
        start = datetime.datetime(2020, 1, 31)
        expected = [None if d is pd.NaT else start + d.floor("us").to_pytimedelta() for d in DURATIONS]
        got = m.con.execute("SELECT TIMESTAMP '2020-01-31' + v FROM c ORDER BY k").fetchall()
        assert [row[0] for row in got] == expected
        found = m.where(C.v == pd.Timedelta("-1h")).select(C.k).to_df()
        assert found["k"].tolist() == [1]
