"""Entities and facts loaded from pandas frames, compared with what plain pandas says the frame holds.

Per seed, one random frame mixes the dtypes a caller's frame really has: float64 with NaN, the nullable
Float64, Int64, boolean and string dtypes with pd.NA, object columns with None and NaN side by side,
categoricals with a missing value, naive datetimes with NaT and zoned ones, 64-bit integers at their
bounds, a shuffled (sometimes repeated) index, extra columns and any column order. It is loaded by each
road the package offers: `Concept.new` over a wrapped frame and over the frame's own Series, property
facts on lookups of existing entities (wrapped and raw), and one literal `new` per row as a caller
iterating the frame would write it. The expected rows come from pandas alone: a missing marker of any
kind is no value, a zoned datetime is its UTC instant, and an integer is exact.
"""
from __future__ import annotations

import datetime as dt
import math
import random

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Boolean, DateTime, Float, Integer, String
from harness import SEEDS, frame_cell

PROPS = (("f", Float), ("i", Integer), ("s", String), ("b", Boolean), ("t", DateTime), ("c", String))
NAMES = tuple(name for name, _type in PROPS)
_BIG = (2**63 - 1, -(2**63), 2**53 + 1, -(2**53) - 1, 0)
_ZONES = ("UTC", "America/New_York", "Asia/Kathmandu")


def _floats(rng: random.Random, n: int) -> pd.Series:
    values = [None if rng.random() < 0.25 else rng.choice((rng.uniform(-1e6, 1e6), 0.1, -0.0, 1e300)) for _ in range(n)]
    if rng.random() < 0.5:
        return pd.Series([math.nan if v is None else v for v in values], dtype="float64")
    return pd.Series(values, dtype="Float64")


def _ints(rng: random.Random, n: int) -> pd.Series:
    values = [None if rng.random() < 0.25 else rng.choice((rng.choice(_BIG), rng.randint(-1000, 1000))) for _ in range(n)]
    if rng.random() < 0.3:
        return pd.Series([0 if v is None else v for v in values], dtype="int64")
    return pd.Series(values, dtype="Int64")


def _strings(rng: random.Random, n: int) -> pd.Series:
    alphabet = ("a", "é", "'", '"', " ", "日", "\\", "1")
    values = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 5))) for _ in range(n)]
    kind = rng.randrange(3)
    if kind == 0:  # object: None and NaN both stand for no value
        return pd.Series([rng.choice((None, math.nan)) if rng.random() < 0.25 else v for v in values], dtype=object)
    if kind == 1:
        return pd.Series([pd.NA if rng.random() < 0.25 else v for v in values], dtype="string")
    return pd.Series(pd.Categorical([None if rng.random() < 0.25 else v for v in values]))


def _booleans(rng: random.Random, n: int) -> pd.Series:
    values = [rng.random() < 0.5 for _ in range(n)]
    kind = rng.randrange(3)
    if kind == 0:
        return pd.Series(values, dtype="bool")
    if kind == 1:
        return pd.Series([pd.NA if rng.random() < 0.25 else v for v in values], dtype="boolean")
    return pd.Series([None if rng.random() < 0.25 else v for v in values], dtype=object)


def _datetimes(rng: random.Random, n: int) -> pd.Series:
    start = dt.datetime(1970, 1, 1)
    values = [None if rng.random() < 0.25 else start + dt.timedelta(seconds=rng.randrange(2 * 10**9), microseconds=rng.randrange(10**6))
              for _ in range(n)]
    series = pd.Series(pd.to_datetime(values))
    if rng.random() < 0.5:
        series = series.dt.tz_localize("UTC").dt.tz_convert(rng.choice(_ZONES))
    return series


def _category_labels(rng: random.Random, n: int) -> pd.Series:
    labels = [None if rng.random() < 0.3 else rng.choice(("lo", "mid", "hi")) for _ in range(n)]
    return pd.Series(pd.Categorical(labels, categories=["hi", "mid", "lo"], ordered=True))


def make_frame(seed: int) -> pd.DataFrame:
    """A frame of distinct keys with every awkward dtype, a shuffled index and extra columns."""
    rng = random.Random(seed * 7727 + 3)
    n = rng.choice((0, 1, rng.randint(2, 40), rng.randint(2, 40)))
    keys = rng.sample(range(-(2**40), 2**40), n)
    frame = pd.DataFrame({
        "k": pd.Series(keys, dtype=rng.choice(("int64", "Int64"))),
        "f": _floats(rng, n), "i": _ints(rng, n), "s": _strings(rng, n), "b": _booleans(rng, n),
        "t": _datetimes(rng, n), "c": _category_labels(rng, n),
        "extra": pd.Series([rng.random() for _ in range(n)], dtype="float64"),
    })
    index = list(range(n))
    rng.shuffle(index)
    if n > 2 and rng.random() < 0.3:
        index[1] = index[0]  # a repeated index label: positions, not labels, pair the columns
    frame.index = pd.Index([10 * v for v in index])
    columns = list(frame.columns)
    rng.shuffle(columns)
    return frame[columns]


def expected_rows(frame: pd.DataFrame) -> list:
    columns = ["k", *NAMES]
    rows = [tuple(frame_cell(frame[name].iloc[pos]) for name in columns) for pos in range(len(frame))]
    return _sorted(rows)


def _sorted(rows) -> list:
    def exact(value):
        if isinstance(value, float):
            return ("float", value.hex())
        return value

    return sorted((tuple(exact(v) for v in row) for row in rows), key=repr)


# --- the model and its loading roads -----------------------------------------------------------------------


def make_model():
    m = td.Model()
    C = m.Concept("C", identify_by={"k": Integer})
    for name, type_ in PROPS:
        setattr(C, name, m.Property(f"{C} has {type_:{name}}"))
    return m, C


def load_new_wrapped(m, C, frame):
    data = m.data(frame)
    m.define(C.new(k=data.k, **{name: getattr(data, name) for name in NAMES}))


def load_new_series(m, C, frame):
    m.define(C.new(k=frame["k"], **{name: frame[name] for name in NAMES}))


def load_lookup_series(m, C, frame):
    m.define(C.new(k=frame["k"]))
    for name in NAMES:
        m.define(getattr(C, name)(C.lookup(k=frame["k"]), frame[name]))


def load_lookup_wrapped(m, C, frame):
    data = m.data(frame)
    m.define(C.new(k=data.k))
    for name in NAMES:
        m.define(getattr(C, name)(C.lookup(k=data.k), getattr(data, name)))


def load_row_literals(m, C, frame):
    # What a caller iterating the frame hands over: NumPy scalars, pd.NA, NaT, NaN and Timestamps.
    facts = [C.new(k=row["k"], **{name: row[name] for name in NAMES}) for _label, row in frame.iterrows()]
    if facts:
        m.define(*facts)


ROADS = (load_new_wrapped, load_new_series, load_lookup_series, load_lookup_wrapped, load_row_literals)
_SELECT = "SELECT k, " + ", ".join(NAMES) + " FROM c"


# Each road loads half of the seeds' frames, a different half for neighbouring roads.
_ROAD_SEEDS = [
    pytest.param(road, seed, id=f"{seed}-{road.__name__.removeprefix('load_')}")
    for k, road in enumerate(ROADS) for seed in SEEDS[k % 2::2]
]


@pytest.mark.parametrize(("road", "seed"), _ROAD_SEEDS)
def test_frame_rows_load_as_pandas_reads_them(road, seed):
    frame = make_frame(seed)
    m, C = make_model()
    road(m, C, frame)
    expected = expected_rows(frame)
    assert _sorted(m.con.execute(_SELECT).fetchall()) == expected, frame.dtypes.to_dict()
    # Read back through a query too, and loading the same frame again changes nothing.
    road(m, C, frame)
    got = m.where(C).select(C.k, *(getattr(C, name) for name in NAMES)).to_df()
    assert _sorted([tuple(frame_cell(v) for v in row) for row in got.astype(object).itertuples(index=False)]) == expected


# --- links read from a frame -------------------------------------------------------------------------------


def _link_model():
    m = td.Model()
    A = m.Concept("A", identify_by={"k": Integer})
    B = m.Concept("B", identify_by={"k": String})
    A.likes = m.Relationship(f"{A} likes {B}")
    A.home = m.Property(f"{A} lives in {B}")
    A.tags = m.Relationship(f"{A} is tagged {Integer:tag}")
    return m, A, B


@pytest.mark.parametrize(("seed", "wrapped"), [(seed, seed % 2 == 1) for seed in SEEDS])
def test_links_from_a_frame_are_the_distinct_pairs(seed, wrapped):
    rng = random.Random(seed * 31 + 7)
    a_keys = rng.sample(range(-50, 50), rng.randint(1, 8))
    b_keys = [rng.choice("xyzw") + str(v) for v in range(rng.randint(1, 8))]
    pairs = [(rng.choice(a_keys), rng.choice(b_keys)) for _ in range(rng.randint(0, 30))]
    frame = pd.DataFrame(pairs, columns=["a", "b"]).astype({"a": "int64", "b": object})
    frame["tag"] = pd.Series([rng.randint(-3, 3) for _ in pairs], dtype="int64").values
    frame.index = pd.Index(rng.sample(range(1000), len(frame)))
    m, A, B = _link_model()
    m.define(*[A.new(k=k) for k in a_keys], *[B.new(k=k) for k in b_keys])
    data = m.data(frame) if wrapped else frame
    m.define(A.likes(A.lookup(k=data["a"]), B.lookup(k=data["b"])))
    m.define(A.tags(A.lookup(k=data["a"]), data["tag"]))
    b = B.ref()
    got = m.where(A.likes(A, b)).select(A.k, b.k).to_df()
    assert sorted(map(tuple, got.values.tolist())) == sorted(set(pairs))
    tag = Integer.ref()
    got = m.where(A.tags(A, tag)).select(A.k, tag).to_df()
    assert sorted(map(tuple, got.values.tolist())) == sorted(set(zip(frame["a"], frame["tag"])))
    # A single-valued link from a frame whose sources are distinct: one value per source, the frame's.
    single = frame.drop_duplicates("a", keep="last")
    data = m.data(single) if wrapped else single
    m.define(A.home(A.lookup(k=data["a"]), B.lookup(k=data["b"])))
    got = m.where(A.home(A, b)).select(A.k, b.k).to_df()
    assert sorted(map(tuple, got.values.tolist())) == sorted(zip(single["a"], single["b"]))
