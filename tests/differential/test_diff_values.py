"""Awkward values of every property type, loaded by each road the package offers and read back.

Per seed, one table of rows holds random values of every property type, mixed with the edges of each
type: 64-bit integer bounds, negative zero, infinities, NaN, the smallest and largest doubles, doubles
that need all 17 digits, empty and unicode text with quotes, backslashes and control characters, the
first and last dates, time-zone-aware datetimes, decimals at their precision's edge, and missing
values. The same rows are loaded into a model by literal `new(...)` facts, by DataFrames, by lookups
and by raw SQL on the model's connection, and into an oracle (a plain DuckDB connection, rows bound
as parameters). The package's meaning of a value is stated here in plain Python: NaN is a missing
value, and a datetime with a zone is the UTC instant without its zone. Some values come as the NumPy
scalars a frame cell hands over. Every comparison is exact: the sign of a zero and the last bit of a
double count.
"""
from __future__ import annotations

import dataclasses
import datetime as dt
import decimal
import math
import random
import struct
import time
from typing import Any, Callable

import duckdb
import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Boolean, Date, DateTime, Float, Integer, Number, String
from harness import SEEDS, Case

# (column, package type, DuckDB type)
COLUMNS = (
    ("f", Float, "DOUBLE"),
    ("i", Integer, "BIGINT"),
    ("s", String, "VARCHAR"),
    ("b", Boolean, "BOOLEAN"),
    ("d", Date, "DATE"),
    ("t", DateTime, "TIMESTAMP"),
    ("n", Number.size(18, 4), "DECIMAL(18,4)"),
    ("w", Number.size(38, 10), "DECIMAL(38,10)"),
)
NAMES = tuple(name for name, _type, _sql in COLUMNS)
_UTC = dt.timezone.utc

_FLOAT_EDGES = (
    0.0, -0.0, 1.0, -1.0, 0.1, 1 / 3, 0.30000000000000004, 0.09698132768381157, 2.0**53 + 2, 1e16,
    5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308, 1e-300, 1e300,
    math.inf, -math.inf, math.nan,
)
_INT_EDGES = (0, 1, -1, 2**31 - 1, -(2**31), 2**53 + 1, 2**63 - 1, -(2**63), -(2**63) + 1, 2**62)
_STRING_EDGES = (
    "", " ", "'", "''", '"', "\\", "\\'", "a\nb", "\r\n", "\t", "\x01\x1f\x7f", "é", "日本語", "\U0001f600",
    "  padded  ", "NULL", "None", "nan", "1e5", "2024-01-01", "True", "__MARLO_PARAM_p__", "$1", "?", "-- x",
    "/* x */", "a;b", "x" * 2000, "O'Brien \\n \"q\"",
)
_DATE_EDGES = (dt.date(1, 1, 1), dt.date(9999, 12, 31), dt.date(1970, 1, 1), dt.date(2000, 2, 29), dt.date(1899, 12, 31))
_DATETIME_EDGES = (
    dt.datetime(1, 1, 1),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
    dt.datetime(1970, 1, 1),
    dt.datetime(2024, 2, 29, 12, 30, 0, 1),
    dt.datetime(2024, 3, 1, 0, 30, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
    dt.datetime(2023, 12, 31, 20, 0, 0, 500000, tzinfo=dt.timezone(dt.timedelta(hours=-8))),
    dt.datetime(2020, 6, 1, 12, 0, tzinfo=_UTC),
)
_DECIMAL_EDGES = {
    "n": ("0", "-0.0001", "0.0001", "99999999999999.9999", "-99999999999999.9999", "1.5", "-2.25"),
    "w": ("0", "9999999999999999999999999999.9999999999", "-9999999999999999999999999999.9999999999",
          "0.0000000001", "1234567890123456789.0123456789"),
}


def _random_float(rng: random.Random) -> float:
    kind = rng.randrange(4)
    if kind == 0:
        while True:
            value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if math.isfinite(value):
                return value
    if kind == 1:
        return rng.random() * 10.0 ** rng.randint(-20, 20)
    if kind == 2:
        return round(rng.uniform(-1e4, 1e4), rng.randint(0, 6))
    return rng.uniform(-1, 1)


def _random_string(rng: random.Random) -> str:
    alphabet = "ab' \"\\\n\t\x02é日\U0001f600;-"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))


def _random_datetime(rng: random.Random) -> dt.datetime:
    value = dt.datetime(1, 1, 1) + dt.timedelta(microseconds=rng.randrange(int(3e17)))
    if rng.random() < 0.3 and dt.datetime(2, 1, 1) < value < dt.datetime(9998, 1, 1):
        offset = dt.timedelta(minutes=rng.randrange(-14 * 60, 14 * 60 + 1, 15))
        value = value.replace(tzinfo=dt.timezone(offset))
    return value


def _random_decimal(rng: random.Random, column: str) -> decimal.Decimal:
    whole, scale = (14, 4) if column == "n" else (28, 10)
    digits = rng.randint(0, whole)
    unscaled = rng.randrange(10 ** (digits + scale))
    return decimal.Decimal(unscaled).scaleb(-scale) * rng.choice((1, -1))


def _as_numpy(value: Any) -> Any:
    """The NumPy scalar a frame cell would hand over for `value`, where NumPy has one."""
    if isinstance(value, bool):
        return np.bool_(value)
    if isinstance(value, int):
        return np.int64(value)
    if isinstance(value, float):
        return np.float64(value)
    if isinstance(value, dt.datetime):
        return value if value.tzinfo is not None else np.datetime64(value, "us")
    if isinstance(value, dt.date):
        return np.datetime64(value, "D")
    return value


def host(value: Any) -> Any:
    """A NumPy scalar as the plain Python value it stands for."""
    return value.item() if isinstance(value, np.generic) else value


def _value(rng: random.Random, column: str) -> Any:
    value = _plain_value(rng, column)
    return _as_numpy(value) if rng.random() < 0.15 else value


def _plain_value(rng: random.Random, column: str) -> Any:
    if rng.random() < 0.1:
        return None
    edge = rng.random() < 0.4
    if column == "f":
        return rng.choice(_FLOAT_EDGES) if edge else _random_float(rng)
    if column == "i":
        return rng.choice(_INT_EDGES) if edge else rng.randint(-(2**63), 2**63 - 1)
    if column == "s":
        return rng.choice(_STRING_EDGES) if edge else _random_string(rng)
    if column == "b":
        return rng.random() < 0.5
    if column == "d":
        return rng.choice(_DATE_EDGES) if edge else dt.date.fromordinal(rng.randint(1, dt.date.max.toordinal()))
    if column == "t":
        return rng.choice(_DATETIME_EDGES) if edge else _random_datetime(rng)
    if edge:
        return decimal.Decimal(rng.choice(_DECIMAL_EDGES[column]))
    return _random_decimal(rng, column)


@dataclasses.dataclass
class Values:
    """Rows (id, f, i, s, b, d, t, n, w) of one seed; ids are 1..len(rows)."""

    rows: list

    def describe(self) -> str:
        return "rows = " + repr(self.rows)


def generate_values(seed: int) -> Values:
    rng = random.Random(seed * 7919 + 17)
    count = rng.randint(100, 140)
    return Values([(k, *(_value(rng, name) for name in NAMES)) for k in range(1, count + 1)])


def stored(value: Any) -> Any:
    """The value the package keeps for `value`: NaN is missing; a zoned datetime is its UTC instant."""
    value = host(value)
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, dt.datetime) and value.tzinfo is not None:
        return value.astimezone(_UTC).replace(tzinfo=None)
    return value


# --- the oracle --------------------------------------------------------------------------------------------

_ORACLE_DDL = "CREATE TABLE item (id BIGINT, " + ", ".join(f"{name} {sql}" for name, _t, sql in COLUMNS) + ")"


def value_oracle(values: Values) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect()
    con.execute(_ORACLE_DDL)
    row = "(" + ", ".join("?" for _ in range(len(NAMES) + 1)) + ")"
    if values.rows:
        con.execute(
            "INSERT INTO item VALUES " + ", ".join(row for _ in values.rows),
            [stored(v) for row_values in values.rows for v in row_values],
        )
    return con


# --- the package model and its loading roads ---------------------------------------------------------------


class ValueModel:
    def __init__(self) -> None:
        m = td.Model()
        self.model = m
        self.Item = Item = m.Concept("Item", identify_by={"id": Integer})
        for name, type_, _sql in COLUMNS:
            setattr(Item, name, m.Property(f"{Item} has {type_:{name}}"))

    def column(self, name: str) -> Any:
        return getattr(self.Item, name)


def _literal_facts(vm: ValueModel, rows: list) -> list:
    # A missing value is left out of the fact, as a caller with nothing to say would.
    return [
        vm.Item.new(id=row[0], **{name: v for name, v in zip(NAMES, row[1:]) if v is not None}) for row in rows
    ]


def load_literals_each(vm: ValueModel, rows: list) -> None:
    for start in range(0, len(rows), 30):
        vm.model.define(*_literal_facts(vm, rows[start:start + 30]))


def load_literals_batch(vm: ValueModel, rows: list) -> None:
    vm.model.define(*_literal_facts(vm, rows))


def load_literals_with_none(vm: ValueModel, rows: list) -> None:
    # Every field given, a missing one as None: many rows of one shape in one load.
    vm.model.define(*[vm.Item.new(id=row[0], **dict(zip(NAMES, row[1:]))) for row in rows])


def _typed_frame(rows: list) -> pd.DataFrame:
    rows = [tuple(host(v) for v in row) for row in rows]
    columns = list(zip(*rows)) if rows else [()] * (len(NAMES) + 1)
    return pd.DataFrame(
        {
            "id": pd.Series(columns[0], dtype="int64"),
            "f": pd.Series([math.nan if v is None else v for v in columns[1]], dtype="float64"),
            "i": pd.Series(columns[2], dtype="Int64"),
            "s": pd.Series(columns[3], dtype=object),
            "b": pd.Series(columns[4], dtype="boolean"),
            "d": pd.Series(columns[5], dtype=object),
            "t": pd.Series([stored(v) for v in columns[6]], dtype=object),
            "n": pd.Series(columns[7], dtype=object),
            "w": pd.Series(columns[8], dtype=object),
        }
    )


def load_frame_new(vm: ValueModel, rows: list) -> None:
    frame = vm.model.data(_typed_frame(rows))
    vm.model.define(vm.Item.new(id=frame.id, **{name: getattr(frame, name) for name in NAMES}))


def load_object_frame_new(vm: ValueModel, rows: list) -> None:
    # DuckDB cannot read a column of naive and zoned datetimes mixed: the frame holds their instants.
    rows = [tuple(host(v) for v in row[:6]) + (stored(row[6]),) + tuple(host(v) for v in row[7:]) for row in rows]
    # Built as objects from the start: pandas would otherwise turn whole numbers beside a None into floats.
    frame = vm.model.data(pd.DataFrame(rows, columns=["id", *NAMES], dtype=object))
    vm.model.define(vm.Item.new(id=frame.id, **{name: getattr(frame, name) for name in NAMES}))


def _entities_first(vm: ValueModel, rows: list) -> None:
    vm.model.define(*[vm.Item.new(id=row[0]) for row in rows])


def _lookup_facts(vm: ValueModel, rows: list) -> list:
    """The entities written first; then one fact per value, on a lookup of its entity."""
    _entities_first(vm, rows)
    return [
        vm.column(name)(vm.Item.lookup(id=row[0]), value)
        for row in rows
        for name, value in zip(NAMES, row[1:])
        if value is not None
    ]


def load_lookup_literals(vm: ValueModel, rows: list) -> None:
    vm.model.define(*_lookup_facts(vm, rows))


def load_lookup_frame(vm: ValueModel, rows: list) -> None:
    _entities_first(vm, rows)
    frame = _typed_frame(rows)
    for name in NAMES:
        part = vm.model.data(frame[["id", name]])
        vm.model.define(vm.column(name)(vm.Item.lookup(id=part.id), getattr(part, name)))


def load_sql_parameters(vm: ValueModel, rows: list) -> None:
    placeholders = ", ".join("?" for _ in range(len(NAMES) + 1))
    for row in rows:
        vm.model.con.execute(f"INSERT INTO item (id, {', '.join(NAMES)}) VALUES ({placeholders})",
                             [stored(v) for v in row])


def sql_text(value: Any) -> str:
    """A hand-written SQL literal that DuckDB reads as exactly `value`."""
    value = stored(value)
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, float):
        return "'" + repr(value) + "'::DOUBLE"
    if isinstance(value, (int, decimal.Decimal)):
        return "'" + str(value) + "'"
    if isinstance(value, dt.datetime):
        return "TIMESTAMP '" + value.isoformat(sep=" ") + "'"
    if isinstance(value, dt.date):
        return "DATE '" + value.isoformat() + "'"
    return "'" + value.replace("'", "''") + "'"


def load_sql_text(vm: ValueModel, rows: list) -> None:
    # One INSERT statement whose values are written out as SQL text, run through the model's connection.
    if rows:
        tuples = ", ".join("(" + ", ".join(sql_text(v) for v in row) + ")" for row in rows)
        vm.model.con.execute(f"INSERT INTO item (id, {', '.join(NAMES)}) VALUES {tuples}")


def load_raw_define_new(vm: ValueModel, rows: list) -> None:
    # A define on a query without filters writes its rows at once, from the query's results.
    vm.model.where().define(*_literal_facts(vm, rows))


def load_raw_define_lookups(vm: ValueModel, rows: list) -> None:
    vm.model.where().define(*_lookup_facts(vm, rows))


ROADS: dict[str, Callable[[ValueModel, list], None]] = {
    f.__name__.removeprefix("load_"): f
    for f in (
        load_literals_each,
        load_literals_batch,
        load_literals_with_none,
        load_frame_new,
        load_object_frame_new,
        load_lookup_literals,
        load_lookup_frame,
        load_sql_parameters,
        load_sql_text,
        load_raw_define_new,
        load_raw_define_lookups,
    )
}


# --- comparing ---------------------------------------------------------------------------------------------


def exact(value: Any) -> Any:
    """A value in a form whose equality is exact: floats by their bits, missing markers as None."""
    if value is None or value is pd.NaT or value is pd.NA:
        return None
    if type(value).__module__ == "numpy":
        value = value.item()
    if isinstance(value, float):
        if math.isnan(value):
            return ("float", "nan")
        return ("float", value.hex())
    if isinstance(value, pd.Timestamp):
        return value.to_pydatetime()
    return value


def exact_rows(rows: list) -> list:
    return sorted((tuple(exact(v) for v in row) for row in rows), key=repr)


def frame_rows(frame: pd.DataFrame) -> list:
    return [tuple(row) for row in frame.astype(object).itertuples(index=False, name=None)]


def expected_frame_rows(con: Any, sql: str) -> list:
    """The rows that a frame of `sql` must hold: DuckDB's own frame, except that a decimal column with a
    value that its double, rounded at the column's scale, does not give back holds the exact decimals."""
    rows = con.execute(sql).fetchall()
    plain = frame_rows(con.execute(sql).df())
    assert len(rows) == len(plain)

    def lossy(value: Any) -> bool:
        if not isinstance(value, decimal.Decimal):
            return False
        with decimal.localcontext() as context:
            context.prec = 80
            unit = decimal.Decimal(1).scaleb(value.as_tuple().exponent)
            return decimal.Decimal(float(value)).quantize(unit) != value

    exact = {i for i in range(len(rows[0]) if rows else 0) if any(lossy(row[i]) for row in rows)}
    return [tuple(row[i] if i in exact else cell for i, cell in enumerate(frame_row))
            for row, frame_row in zip(rows, plain)]


# --- the questions -----------------------------------------------------------------------------------------

_SELECT_ALL = "SELECT id, " + ", ".join(NAMES) + " FROM item"


def q_stored(vm, con, rng):
    return vm.model.con.execute(_SELECT_ALL).fetchall(), con.execute(_SELECT_ALL).fetchall()


def _select_all(vm):
    I = vm.Item
    return vm.model.where(I).select(I.id, *(vm.column(name) for name in NAMES))


def q_select_frame(vm, con, rng):
    return frame_rows(_select_all(vm).to_df()), expected_frame_rows(con, _SELECT_ALL)


def q_compiled_sql(vm, con, rng):
    return vm.model.con.execute(_select_all(vm).to_sql()).fetchall(), con.execute(_SELECT_ALL).fetchall()


def _probes(vm, rng, count: int = 4) -> list:
    """Values present in the rows, `count` per column (fewer where a column has fewer), as (column, value)."""
    probes = []
    for position, name in enumerate(NAMES, start=1):
        present = [row[position] for row in vm.rows if stored(row[position]) is not None]
        for value in rng.sample(present, min(count, len(present))):
            probes.append((name, value))
    return probes


_MARK = "__MARLO_PARAM_"


def _holds_mark(value: Any) -> bool:
    return isinstance(value, str) and _MARK in value


def q_filter_literal(vm, con, rng):
    # A text holding the mark of a query parameter is refused as a constant (it would be bound to one).
    got, expected = [], []
    for name, value in _probes(vm, rng) + [("s", "__MARLO_PARAM_p__")]:
        I = vm.Item
        try:
            ids = sorted(r[0] for r in frame_rows(vm.model.where(vm.column(name) == value).select(I.id).to_df()))
        except ValueError as exc:
            ids = "refused" if "the mark of a query parameter" in str(exc) else repr(exc)
        got.append((name, repr(value), ids))
        oracle_ids = con.execute(f"SELECT id FROM item WHERE {name} = ?", [stored(value)]).fetchall()
        expected.append((name, repr(value), "refused" if _holds_mark(value) else sorted(r[0] for r in oracle_ids)))
    return got, expected


def q_filter_membership(vm, con, rng):
    # Every value of a column (up to 60) in one list: a literal DuckDB reads as another value loses its row.
    got, expected = [], []
    for position, name in enumerate(NAMES, start=1):
        present = [row[position] for row in vm.rows if stored(row[position]) is not None]
        present = [value for value in present if not _holds_mark(value)]
        chosen = rng.sample(present, min(60, len(present)))
        ids = frame_rows(vm.model.where(vm.column(name).isin(chosen)).select(vm.Item.id).to_df())
        got.append((name, sorted(r[0] for r in ids)))
        marks = ", ".join("?" for _ in chosen)
        oracle_ids = con.execute(f"SELECT id FROM item WHERE {name} IN ({marks})", [stored(v) for v in chosen])
        expected.append((name, sorted(r[0] for r in oracle_ids.fetchall())))
    return got, expected


def q_filter_parameter(vm, con, rng):
    got, expected = [], []
    for name, value in _probes(vm, rng):
        I = vm.Item
        query = vm.model.where(vm.column(name) == Parameter("p")).select(I.id)
        # Parameter values go to DuckDB as they are, and DuckDB binds no NumPy scalar: plain values here.
        ids = frame_rows(query.to_df(params={"p": host(value)}))
        got.append((name, repr(value), sorted(r[0] for r in ids)))
        oracle_ids = con.execute(f"SELECT id FROM item WHERE {name} = ?", [stored(value)]).fetchall()
        expected.append((name, repr(value), sorted(r[0] for r in oracle_ids)))
    return got, expected


def q_aggregates(vm, con, rng):
    I = vm.Item
    parts, sql = [], []
    for name in NAMES:
        column = vm.column(name)
        parts += [agg.count(column), agg.min(column), agg.max(column)]
        sql += [f"count({name})", f"min({name})", f"max({name})"]
        if name in ("f", "n"):
            parts.append(agg.sum(column))
            sql.append(f"sum({name})")
    got = vm.model.con.execute(vm.model.where(I).select(*parts).to_sql()).fetchall()
    return got, con.execute("SELECT " + ", ".join(sql) + " FROM item").fetchall()


def q_rule_copies(vm, con, rng):
    # Values written again by the engine: a rule makes a copy of each item, another a derived property.
    fresh = _loaded("sql_parameters", vm.rows)
    m, I = fresh.model, fresh.Item
    Copy = m.Concept("Copy", identify_by={"id": Integer})
    for name, type_, _sql in COLUMNS:
        setattr(Copy, name, m.Property(f"{Copy} has {type_:{name}}"))
        setattr(I, "again_" + name, m.Property(f"{I} again has {type_:again_{name}}"))
        m.where(I).define(getattr(I, "again_" + name)(getattr(I, name)))
    m.where(I).define(Copy.new(id=I.id, **{name: getattr(I, name) for name in NAMES}))
    derived = m.where(I).select(I.id, *(getattr(I, "again_" + name) for name in NAMES)).to_df()
    copies = m.con.execute("SELECT id, " + ", ".join(NAMES) + " FROM copy").fetchall()
    expected = con.execute(_SELECT_ALL).fetchall()
    return [("copy", *row) for row in copies] + [("derived", *row) for row in frame_rows(derived)], [
        ("copy", *row) for row in expected
    ] + [("derived", *row) for row in expected_frame_rows(con, _SELECT_ALL)]


def q_rule_constants(vm, con, rng, count: int = 10):
    # Values written as constants of rules, one rule per value: the heads of one property are one union.
    # A NaN constant of a rule stays NaN (it is no missing value there), so NaN is left out.
    fresh = ValueModel()
    m, I = fresh.model, fresh.Item
    rows = vm.rows[:count]
    m.define(*[I.new(id=row[0]) for row in rows])
    kept = set()
    for row in rows:
        for name, value in zip(NAMES, row[1:]):
            if stored(value) is not None:
                m.where(I.id == row[0]).define(fresh.column(name)(value))
                kept.add((row[0], name))
    m.where(I).select(I.id).to_df()  # evaluates the rules
    got = [(k, name, v) for k, *values in m.con.execute(_SELECT_ALL).fetchall() for name, v in zip(NAMES, values)]
    expected = con.execute(_SELECT_ALL + " WHERE id <= ?", [count]).fetchall()
    expected = [(k, name, v) for k, *values in expected for name, v in zip(NAMES, values)]
    return got, [(k, name, v if (k, name) in kept else None) for k, name, v in expected]


# Relationships to a value (several values per entity, kept in a join table) take every type but decimals.
_VALUED = tuple((name, type_) for name, type_, sql in COLUMNS if not sql.startswith("DECIMAL"))


def _relationship_values(road: str, count: int = 25) -> Callable:
    def ask(vm, con, rng):
        rows = vm.rows[:count]
        m = td.Model()
        Item = m.Concept("Item", identify_by={"id": Integer})
        for name, type_ in _VALUED:
            setattr(Item, "many_" + name, m.Relationship(f"{Item} is tagged {type_:many_{name}}"))
        facts = []
        if road == "new":
            for row in rows:
                values = {"many_" + name: v for (name, _t), v in zip(_VALUED, row[1:]) if stored(v) is not None}
                facts.append(Item.new(id=row[0], **values))
        else:
            m.define(*[Item.new(id=row[0]) for row in rows])
        for position, (name, _type) in enumerate(_VALUED, start=1):
            relationship = getattr(Item, "many_" + name)
            pairs = [(row[0], row[position]) for row in rows if stored(row[position]) is not None]
            if road == "lookup":
                facts += [relationship(Item.lookup(id=key), value) for key, value in pairs]
            elif road == "frame":
                frame = m.data(pd.DataFrame([(k, stored(v)) for k, v in pairs], columns=["id", "v"], dtype=object))
                facts.append(relationship(Item.lookup(id=frame.id), frame.v))
        m.define(*facts)
        got, expected = [], []
        for name, type_ in _VALUED:
            value = type_.ref()
            found = m.where(getattr(Item, "many_" + name)(Item, value)).select(Item.id, value).to_df()
            got += [(name, *row) for row in frame_rows(found)]
            held = con.execute(f"SELECT id, {name} FROM item WHERE {name} IS NOT NULL AND id <= ?", [count]).df()
            expected += [(name, *row) for row in frame_rows(held)]
        return got, expected

    ask.__name__ = "q_relationship_values_by_" + road
    return ask


QUESTIONS = (
    q_stored, q_select_frame, q_compiled_sql, q_filter_literal, q_filter_membership, q_filter_parameter, q_aggregates,
    q_rule_copies,
    q_rule_constants,
)


# --- running -----------------------------------------------------------------------------------------------

_SHRINK_SECONDS = 30.0


def _loaded(road: str, rows: list) -> ValueModel:
    vm = ValueModel()
    vm.rows = rows
    ROADS[road](vm, rows)
    return vm


def _outcome(case: Case, road: str, rows: list, seed: int, vm: ValueModel | None = None, con: Any = None) -> tuple:
    rng = random.Random(seed * 1_000_003 + len(case.name))
    vm = vm if vm is not None else _loaded(road, rows)
    own = con is None
    con = value_oracle(Values(rows)) if own else con
    try:
        got, expected = case.ask(vm, con, rng)
    finally:
        if own:
            con.close()
    return exact_rows(got), exact_rows(expected)


def _shrink(case: Case, road: str, rows: list, seed: int) -> list:
    deadline = time.monotonic() + _SHRINK_SECONDS

    def differs(candidate: list) -> bool:
        try:
            got, expected = _outcome(case, road, candidate, seed)
        except Exception:  # noqa: BLE001 - a set of rows that breaks differently is not a smaller example
            return False
        return got != expected

    chunk = max(1, len(rows) // 2)
    while chunk >= 1 and time.monotonic() < deadline:
        start = 0
        while start < len(rows) and time.monotonic() < deadline:
            candidate = rows[:start] + rows[start + chunk:]
            if candidate and differs(candidate):
                rows = candidate
            else:
                start += chunk
        chunk //= 2
    return rows


# Per (road, seed) the loaded model, per (seed, row count) the oracle: the questions only read them.
_models: dict = {}
_oracles: dict = {}


# A road that writes one statement per value loads the first rows only.
ROW_LIMITS = {"lookup_literals": 20, "raw_define_new": 30, "raw_define_lookups": 15}
_DECIMALS = tuple(position for position, (_n, _t, sql) in enumerate(COLUMNS, start=1) if sql.startswith("DECIMAL"))


def _only_decimals(row: tuple) -> tuple:
    return tuple(v if position == 0 or position in _DECIMALS else None for position, v in enumerate(row))


def _no_decimals(row: tuple) -> tuple:
    # These roads write through a query, which refuses a text holding the parameter mark (asked elsewhere).
    return tuple(None if position in _DECIMALS or _holds_mark(v) else v for position, v in enumerate(row))


# A case may load some columns only: its name then ends in the part it keeps.
ROW_PARTS = {"decimals": _only_decimals, "no_decimals": _no_decimals}


def check_values(case: Case, road: str, seed: int) -> None:
    rows = generate_values(seed).rows[: ROW_LIMITS.get(road)]
    part = next((name for name in sorted(ROW_PARTS, key=len, reverse=True) if case.name.endswith("_" + name)), None)
    if part is not None:
        rows = [ROW_PARTS[part](row) for row in rows]
    key = (road, seed, part)
    try:
        if key not in _models:
            _models[key] = _loaded(road, rows)
        if (seed, len(rows), part) not in _oracles:
            _oracles[seed, len(rows), part] = value_oracle(Values(rows))
        got, expected = _outcome(case, road, rows, seed, _models[key], _oracles[seed, len(rows), part])
    except Exception as exc:
        raise AssertionError(f"{case.name} after loading by {road}, seed {seed}: raised {exc!r}") from exc
    if got == expected:
        return
    if case.known_fault is not None:
        pytest.fail(f"{case.name}/{road}, seed {seed}: {case.known_fault}", pytrace=False)
    small = _shrink(case, road, rows, seed)
    small_got, small_expected = _outcome(case, road, small, seed)
    wrong = [(g, e) for g, e in zip(small_got, small_expected) if g != e][:5]
    pytest.fail(
        f"{case.name} after loading by {road}, seed {seed}: the package and DuckDB differ.\n"
        f"Smallest set of rows found:\n{Values(small).describe()}\n"
        f"first differing rows (package, independent):\n" + "\n".join(repr(w) for w in wrong),
        pytrace=False,
    )


def _params(cases_and_roads: list) -> list:
    params = []
    for case, road in cases_and_roads:
        marks = () if case.known_fault is None else pytest.mark.xfail(strict=True, reason=case.known_fault)
        for seed in case.seeds:
            params.append(pytest.param(case, road, seed, marks=marks, id=f"{case.name}-{road}-{seed}"))
    return params


def _some_seeds(position: int, steps: tuple = (0, 3, 6)) -> tuple:
    # A few seeds per case, different ones for each case: the values vary, the time does not grow.
    return tuple(sorted({SEEDS[(position + step) % len(SEEDS)] for step in steps}))


_RAW = ("raw_define_new", "raw_define_lookups")
# Every road is read back raw, two also as a frame; the questions that only read are asked of one road.
STORED_CASES = [
    (Case("stored", q_stored, seeds=_some_seeds(k)), road) for k, road in enumerate(ROADS) if road not in _RAW
] + [
    (Case("stored_no_decimals", q_stored, seeds=_some_seeds(k)), road) for k, road in enumerate(_RAW)
] + [
    (Case("stored_decimals", q_stored, seeds=_some_seeds(k, (0,))), road)
    for k, road in enumerate(_RAW)
] + [
    (Case("select_frame", q_select_frame, seeds=_some_seeds(k, (0, 4))), road)
    for k, road in enumerate(("literals_batch", "frame_new"))
]
RELATIONSHIP_CASES = [
    (Case(f"relationship_values_by_{road}", _relationship_values(road), seeds=_some_seeds(k, (1, 5))), "sql_parameters")
    for k, road in enumerate(("new", "lookup", "frame"))
]
READ_CASES = [
    (Case(q.__name__.removeprefix("q_"), q, seeds=_some_seeds(k, (0, 4) if q in (q_rule_copies, q_rule_constants) else (0, 3, 6))),
     "sql_parameters")
    for k, q in enumerate(QUESTIONS)
    if q is not q_stored
]


@pytest.mark.parametrize(("case", "road", "seed"), _params(STORED_CASES + READ_CASES + RELATIONSHIP_CASES))
def test_value_round_trip(case, road, seed):
    check_values(case, road, seed)


# --- zoned datetimes on a connection whose session time zone is not UTC -------------------------------------

_ZONED = (
    dt.datetime(2024, 3, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=-8))),
    dt.datetime(2024, 3, 31, 1, 30, 0, 250000, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=45))),
    dt.datetime(1999, 12, 31, 23, 59, 59, 999999, tzinfo=_UTC),
)


def _zoned_model() -> ValueModel:
    vm = ValueModel()
    # DuckDB's default is the machine's own zone; a user's machine is rarely on UTC.
    vm.model.con.execute("SET TimeZone = 'Asia/Kolkata'")
    return vm


def _zoned_literals(vm):
    vm.model.define(*[vm.Item.new(id=k, t=v) for k, v in enumerate(_ZONED)])


def _zoned_lookups(vm):
    vm.model.define(*[vm.Item.new(id=k) for k in range(len(_ZONED))])
    vm.model.define(*[vm.Item.t(vm.Item.lookup(id=k), v) for k, v in enumerate(_ZONED)])


def _zoned_frame(vm):
    frame = vm.model.data(pd.DataFrame({"id": range(len(_ZONED)), "t": pd.to_datetime(list(_ZONED), utc=True)}))
    vm.model.define(vm.Item.new(id=frame.id, t=frame.t))


def _stored_instants(vm):
    return [row[0] for row in vm.model.con.execute("SELECT t FROM item ORDER BY id").fetchall()]


def _found_by_literal(vm):
    return [vm.model.where(vm.Item.t == v).select(vm.Item.id).to_df()["id"].tolist() for v in _ZONED]


def _found_by_parameter(vm):
    query = vm.model.where(vm.Item.t == Parameter("p")).select(vm.Item.id)
    return [query.to_df(params={"p": v})["id"].tolist() for v in _ZONED]


@pytest.mark.parametrize(
    ("load", "read", "expected"),
    [
        pytest.param(_zoned_literals, _stored_instants, [stored(v) for v in _ZONED], id="literal-load"),
        pytest.param(_zoned_lookups, _stored_instants, [stored(v) for v in _ZONED], id="lookup-load"),
        pytest.param(_zoned_frame, _stored_instants, [stored(v) for v in _ZONED], id="frame-load"),
        pytest.param(_zoned_literals, _found_by_literal, [[k] for k in range(len(_ZONED))], id="literal-filter"),
        pytest.param(_zoned_literals, _found_by_parameter, [[k] for k in range(len(_ZONED))], id="parameter-filter"),
    ],
)
def test_zoned_datetimes_are_their_utc_instants_in_any_session_zone(load, read, expected):
    vm = _zoned_model()
    load(vm)
    assert read(vm) == expected
