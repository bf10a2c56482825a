"""Exact numbers: arithmetic, rounding and comparisons across integers, doubles and decimals, asked by every road.

One small table holds the awkward operands: negatives on either side of an integer division and a modulo, a zero
divisor (and 0/0), the 64-bit bounds, signed zeros and infinities, decimals at the edge of their precision and
half-way values for rounding, and missing values. Each expression is asked of the model as a query (compiled SQL
run by hand, and the frame), and as a rule that writes a derived property of the answer's own type, which is then
read back; the independent answer is the same expression written by hand in DuckDB SQL over the same rows. Every
comparison is exact: decimals digit for digit, doubles by their bits. Rows on which DuckDB itself refuses an
expression (an overflow) are asked apart and must be refused by every road too.

Values given by the caller (literals in a query or a rule, query parameters, facts) are compared with the same
value bound to DuckDB as its plain Python value; NumPy scalars mean the number they hold.
"""
from __future__ import annotations

import math
import re
from decimal import Decimal
from typing import Any, Callable

import duckdb
import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb as td
import tolvin_duckdb.std.math as M
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.types import Boolean, Float, Integer, Number

_DDL = "CREATE TABLE item (id BIGINT, i BIGINT, j BIGINT, f DOUBLE, n DECIMAL(18,4), w DECIMAL(38,10))"
_BIG_W = Decimal("9999999999999999999999999999.9999999999")
# (id, i, j, f, n, w)
ROWS = (
    (1, 7, 2, 1.5, Decimal("2.5000"), Decimal("0.0000000001")),
    (2, -7, 2, -2.5, Decimal("-2.5000"), Decimal("-1.5")),
    (3, 7, -2, 0.5, Decimal("0.0050"), Decimal("1.0000000005")),
    (4, -7, -2, -0.5, Decimal("-0.0050"), Decimal("-1.0000000005")),
    (5, 0, 0, -0.0, Decimal("1.0000"), Decimal("2.5")),
    (6, None, 3, None, None, None),
    (7, 5, None, 2.5, Decimal("0.1000"), Decimal("1.10")),
    (8, -1, 7, 0.1, Decimal("-0.0001"), Decimal("-2.5")),
    (9, 3, 1, math.inf, Decimal("-0.5000"), Decimal("0.5")),
    (10, -3, -1, -math.inf, Decimal("0.0001"), Decimal("-0.0000000001")),
)
# Operands at the edge: most expressions overflow on one of them.
EDGE_ROWS = (
    (11, 2**63 - 1, 1, 1.7976931348623157e308, Decimal("99999999999999.9999"), _BIG_W),
    (12, -(2**63), -1, -1.7976931348623157e308, Decimal("-99999999999999.9999"), -_BIG_W),
)
_COLUMNS = (("i", Integer), ("j", Integer), ("f", Float), ("n", Number.size(18, 4)), ("w", Number.size(38, 10)))


def _model(rows: tuple) -> tuple:
    m = td.Model(config={"threads": 1})
    Item = m.Concept("Item", identify_by={"id": Integer})
    for name, type_ in _COLUMNS:
        setattr(Item, name, m.Property(f"{Item} has {type_:{name}}"))
    _insert(m.con, rows)
    return m, Item


def _insert(con: Any, rows: tuple) -> None:
    for row in rows:
        con.execute("INSERT INTO item (id, i, j, f, n, w) VALUES (?, ?, ?, ?, ?, ?)", list(row))


def _oracle(rows: tuple) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(config={"threads": 1})
    con.execute(_DDL)
    _insert(con, rows)
    return con


def exact(value: Any) -> Any:
    """A value whose equality is exact: doubles by their bits, decimals with their scale, NumPy as host values."""
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or value is pd.NA:
        return None
    if isinstance(value, float):
        return ("double", "nan" if math.isnan(value) else value.hex())
    if isinstance(value, Decimal):
        return ("decimal", str(value))
    return value


def _frame_cell(value: Any, expected: Any) -> Any:
    """What a frame cell says of `expected`'s value: a double column shows no value as NaN, and a decimal column
    may come as doubles (when each of them gives the decimal back at its scale), each the double nearest to it."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and math.isnan(value) and not isinstance(expected, float):
        return None
    if isinstance(value, float) and isinstance(expected, Decimal):
        return expected if value == float(expected) else value
    if isinstance(value, float) and isinstance(expected, float) and math.isnan(value) and math.isnan(expected):
        return expected
    return value


# (name, the expression on the model, the same in DuckDB SQL)
EXPRESSIONS: tuple = (
    ("int_divide", lambda I: I.i / I.j, "i / j"),
    ("int_times", lambda I: I.i * I.j, "i * j"),
    ("int_minus", lambda I: I.i - I.j, "i - j"),
    ("int_modulo", lambda I: M.modulo(I.i, I.j), "i % j"),
    ("decimal_modulo", lambda I: M.modulo(I.n, I.j), "n % j"),
    ("double_modulo", lambda I: M.modulo(I.f, I.j), "f % j"),
    ("decimal_times_decimal", lambda I: I.n * I.n, "n * n"),
    ("wide_times_wide", lambda I: I.w * I.w, "w * w"),
    ("wide_plus_decimal", lambda I: I.w + I.n, "w + n"),
    ("decimal_over_int", lambda I: I.n / I.j, "n / j"),
    ("wide_over_decimal", lambda I: I.w / I.n, "w / n"),
    ("decimal_plus_int", lambda I: I.n + I.i, "n + i"),
    ("decimal_times_double", lambda I: I.n * I.f, "n * f"),
    ("mixed", lambda I: I.n * I.j + I.f / 2 - I.i, "n * j + f / 2 - i"),
    ("round_decimal_half", lambda I: M.round(I.n, 2), "round(n, 2)"),
    ("round_decimal_whole", lambda I: M.round(I.n, 0), "round(n, 0)"),
    ("round_wide_tens", lambda I: M.round(I.w, -1), "round(w, -1)"),
    ("round_double_half", lambda I: M.round(I.f, 0), "round(f, 0)"),
    ("round_int_tens", lambda I: M.round(I.i, -1), "round(i, -1)"),
    ("floor_decimal", lambda I: M.floor(I.n), "floor(n)"),
    ("ceil_decimal", lambda I: M.ceil(I.n), "ceil(n)"),
    ("abs_int", lambda I: M.abs(I.i), "abs(i)"),
    ("sign_decimal", lambda I: M.sign(I.n), "sign(n)"),
    ("int_plus_literal", lambda I: I.i + 1, "i + 1"),
    ("int_past_64_bits", lambda I: I.i + 2**63, "i + 9223372036854775808"),
    ("int_past_128_bits", lambda I: I.i * 0 + 10**40, "i * 0 + 10000000000000000000000000000000000000000"),
    ("decimal_times_decimal_literal", lambda I: I.n * Decimal("1.10"), "n * 1.10"),
    ("wide_plus_tiny_decimal", lambda I: I.w + Decimal("1E-10"), "w + 0.0000000001"),
    ("decimal_plus_double_literal", lambda I: I.n + 0.1, "n + 0.1::DOUBLE"),
    ("literal_over_int", lambda I: 1 / I.j, "1 / j"),
    ("decimal_equals_double", lambda I: I.n == 2.5, "n = 2.5::DOUBLE"),
    ("decimal_equals_decimal", lambda I: I.n == Decimal("2.50000"), "n = 2.50000"),
    ("int_equals_double", lambda I: I.i == 7.0, "i = 7.0::DOUBLE"),
    ("int_equals_decimal", lambda I: I.i == Decimal("-7.0"), "i = -7.0"),
    ("int_above_64_bits", lambda I: I.i < 2**63, "i < 9223372036854775808"),
    ("double_below_infinity", lambda I: I.f < math.inf, "f < 'Infinity'::DOUBLE"),
    ("decimal_above_double", lambda I: I.n > 0.1, "n > 0.1::DOUBLE"),
)


def _case_ids(cases: tuple) -> list:
    return [case[0] for case in cases]


@pytest.fixture(scope="module")
def table() -> tuple:
    m, Item = _model(ROWS)
    oracle = _oracle(ROWS)
    yield m, Item, oracle
    oracle.close()


def _expected(oracle: Any, sql: str) -> dict:
    return {key: value for key, value in oracle.execute(f"SELECT id, {sql} FROM item").fetchall()}


@pytest.mark.parametrize(("name", "build", "sql"), EXPRESSIONS, ids=_case_ids(EXPRESSIONS))
def test_query_answers_as_duckdb_computes_them(table, name, build, sql):
    m, Item, oracle = table
    expected = _expected(oracle, sql)
    query = m.where(Item).select(Item.id, build(Item).alias("v"))
    compiled = {key: value for key, value in m.con.execute(query.to_sql()).fetchall()}
    assert {k: exact(v) for k, v in compiled.items()} == {k: exact(v) for k, v in expected.items()}
    frame = query.to_df()
    cells = {key: _frame_cell(value, expected[key]) for key, value in zip(frame["id"], frame["v"].astype(object))}
    assert {k: exact(v) for k, v in cells.items()} == {k: exact(v) for k, v in expected.items()}


def _package_type(sql_type: str) -> Any:
    if sql_type.startswith("DECIMAL"):
        precision, scale = re.findall(r"\d+", sql_type)
        return Number.size(int(precision), int(scale))
    return {"BIGINT": Integer, "TINYINT": Integer, "DOUBLE": Float, "BOOLEAN": Boolean}.get(sql_type)


_RULE_CASES = tuple(case for case in EXPRESSIONS if not case[0].startswith("int_past_64"))


@pytest.mark.parametrize(("name", "build", "sql"), _RULE_CASES, ids=_case_ids(_RULE_CASES))
def test_rule_writes_what_duckdb_computes(table, name, build, sql):
    _m, _Item, oracle = table
    sql_type = oracle.execute(f"SELECT typeof({sql}) FROM item LIMIT 1").fetchone()[0]
    m, Item = _model(ROWS)
    Item.v = m.Property(f"{Item} has {_package_type(sql_type):v}")
    m.where(Item).define(Item.v(build(Item)))
    read = m.where(Item).select(Item.id, Item.v).to_df()
    assert len(read) == len(ROWS)
    stored = dict(m.con.execute("SELECT id, v FROM item").fetchall())
    expected = dict(oracle.execute(f"SELECT id, CAST({sql} AS {sql_type}) FROM item").fetchall())
    assert {k: exact(v) for k, v in stored.items()} == {k: exact(v) for k, v in expected.items()}


# Expressions that DuckDB refuses on one of the edge rows: each road must refuse them, never answer without it.
OVERFLOWS: tuple = (
    ("int_times", lambda I: I.i * I.j, "i * j"),
    ("int_plus", lambda I: I.i + I.j, "i + j"),
    ("int_modulo", lambda I: M.modulo(I.i, I.j), "i % j"),
    ("int_abs", lambda I: M.abs(I.i), "abs(i)"),
    ("decimal_times", lambda I: I.n * I.n, "n * n"),
    ("wide_plus", lambda I: I.w + Decimal("1E-10"), "w + 0.0000000001"),
)


@pytest.mark.parametrize(("name", "build", "sql"), OVERFLOWS, ids=_case_ids(OVERFLOWS))
def test_overflow_is_refused_by_every_road(name, build, sql):
    oracle = _oracle(EDGE_ROWS)
    with pytest.raises(duckdb.OutOfRangeException):
        oracle.execute(f"SELECT {sql} FROM item").fetchall()
    m, Item = _model(EDGE_ROWS)
    with pytest.raises(Exception, match="Overflow"):
        m.where(Item).select(Item.id, build(Item)).to_df()
    with pytest.raises(Exception, match="Overflow"):
        m.require(build(Item) == build(Item), name="same")
        m.where(Item).select(Item.id).to_df()
    sql_type = oracle.execute(f"SELECT typeof({sql}) FROM item LIMIT 1").fetchone()[0]
    m, Item = _model(EDGE_ROWS)
    Item.v = m.Property(f"{Item} has {_package_type(sql_type):v}")
    m.where(Item).define(Item.v(build(Item)))
    with pytest.raises(Exception, match="Overflow"):
        m.where(Item).select(Item.id, Item.v).to_df()


# --- values the caller gives ------------------------------------------------------------------------------

# (column, value): each value as a literal of a filter and as a rule's constant.
LITERALS: tuple = (
    ("f", np.float32(0.1)),
    ("f", np.float16(0.1)),
    ("f", np.float32(-2.5)),
    ("f", np.float64(0.1)),
    ("f", Decimal("NaN")),
    ("f", Decimal("-Infinity")),
    ("f", Decimal("1E+1")),
    ("n", Decimal("NaN")),
    ("n", Decimal("Infinity")),
    ("n", Decimal("-2.50")),
    ("n", np.float32(0.1)),
    ("i", np.int64(-7)),
    ("i", np.uint64(2**64 - 1)),
    ("i", np.int8(-3)),
    ("i", np.bool_(True)),
    ("i", 2**63),
)


def _host(value: Any) -> Any:
    """The plain value to bind for `value` in the oracle. DuckDB's binding misreads a decimal with an exponent
    and drops the sign of a decimal infinity: a decimal goes as its positional digits, or as the double it
    stands for."""
    if isinstance(value, Decimal):
        return Decimal(format(value, "f")) if value.is_finite() else float(value)
    return value.item() if isinstance(value, np.generic) else value


def _stored(value: Any) -> Any:
    """The value the package keeps for `value`: a NaN is a missing value."""
    value = float(_host(value))
    return None if math.isnan(value) else value


@pytest.fixture(scope="module")
def literal_table() -> tuple:
    # The rows, and the same values stored again by the fact loader (a NumPy scalar stores the number it holds).
    extra = [(20 + k, value) for k, (column, value) in enumerate(LITERALS) if column == "f"]
    m, Item = _model(ROWS)
    m.define(*[Item.new(id=key, f=value) for key, value in extra])
    oracle = _oracle(ROWS)
    for key, value in extra:
        oracle.execute("INSERT INTO item (id, f) VALUES (?, ?)", [key, _stored(value)])
    yield m, Item, oracle
    oracle.close()


@pytest.mark.parametrize(("column", "value"), LITERALS, ids=[f"{c}-{v!r}" for c, v in LITERALS])
def test_literals_mean_the_value_they_hold(literal_table, column, value):
    m, Item, oracle = literal_table
    expected = sorted(r[0] for r in oracle.execute(f"SELECT id FROM item WHERE {column} = ?", [_host(value)]).fetchall())
    found = m.where(getattr(Item, column) == value).select(Item.id).to_df()["id"].tolist()
    assert sorted(found) == expected
    # As a rule's constant, written into a property of the column's type.
    written, Written = _model(ROWS[:1])
    type_ = dict(_COLUMNS)[column]
    Written.v = written.Property(f"{Written} has {type_:v}")
    sql_type = oracle.execute(f"SELECT typeof({column}) FROM item LIMIT 1").fetchone()[0]
    try:
        (cast,) = oracle.execute(f"SELECT CAST(? AS {sql_type})", [_host(value)]).fetchone()
    except duckdb.Error:
        cast = "refused"
    written.where(Written).define(Written.v(value))
    try:
        written.where(Written).select(Written.id).to_df()
        (stored,) = written.con.execute("SELECT v FROM item").fetchone()
    except Exception:
        stored = "refused"
    assert exact(stored) == exact(cast)


@pytest.mark.parametrize("value", [Decimal("1E+3"), Decimal("2.5E+2"), Decimal("-1E+1"), Decimal("1.10")], ids=str)
def test_decimal_parameters_keep_their_exponent(table, value):
    m, Item, _oracle = table
    p = Parameter("p")
    frame = m.where(Item).select(Item.id, (Item.n + p).alias("v")).to_df(params={"p": value})
    got = {key: None if pd.isna(v) else float(v) for key, v in zip(frame["id"], frame["v"].astype(object))}
    assert got == {row[0]: None if row[4] is None else float(row[4] + value) for row in ROWS}
    below = m.where(Item.n < p).select(Item.id).to_df(params={"p": value})["id"].tolist()
    assert sorted(below) == sorted(row[0] for row in ROWS if row[4] is not None and row[4] < value)


def test_a_fact_holding_a_numpy_number_is_written_by_its_define():
    m, Item = _model(ROWS[:2])
    # Out of the property's range: refused by this define, not by whichever statement comes next.
    with pytest.raises(ValueError, match="could not write its facts"):
        m.define(Item.i(Item.lookup(id=1), np.uint64(2**63)))
    m.define(Item.i(Item.lookup(id=2), np.int64(5)), Item.f(Item.lookup(id=1), np.float32(0.5)))
    assert sorted(m.con.execute("SELECT id, i, f FROM item").fetchall()) == [(1, 7, 0.5), (2, 5, -2.5)]


_EXPONENTS = (Decimal("1E+3"), Decimal("2.5E+2"), Decimal("-1E+1"), Decimal("1.10"), Decimal("0.00005"))


@pytest.mark.parametrize("road", ["new", "lookup", "frame"])
def test_decimal_facts_keep_their_exponent(road):
    m, Item = _model(())
    keyed = list(enumerate(_EXPONENTS, start=1))
    if road == "new":
        m.define(*[Item.new(id=key, n=value) for key, value in keyed])
    elif road == "lookup":
        m.define(*[Item.new(id=key) for key, _value in keyed])
        m.define(*[Item.n(Item.lookup(id=key), value) for key, value in keyed])
    else:
        frame = m.data(pd.DataFrame({"id": [key for key, _v in keyed], "n": [v for _k, v in keyed]}, dtype=object))
        m.define(Item.new(id=frame.id, n=frame.n))
    stored = dict(m.con.execute("SELECT id, n FROM item").fetchall())
    # DECIMAL(18,4) rounds half away from zero at its scale.
    assert stored == {key: value.quantize(Decimal("0.0001"), rounding="ROUND_HALF_UP") for key, value in keyed}
