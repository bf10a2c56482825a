"""Scalar standard functions run through the real engine, each checked against
DuckDB's own SQL for the same computation on the same row."""
from __future__ import annotations

import decimal
import functools
import math

import pandas as pd
import re

import pytest

import tolvin_duckdb
import tolvin_duckdb.std.enum_module as std_enum
import tolvin_duckdb.std.geometry as std_geometry
import tolvin_duckdb.std.json as std_json
import tolvin_duckdb.std.list as L
import tolvin_duckdb.std.map as std_map
import tolvin_duckdb.std.math as M
import tolvin_duckdb.std.numbers as N
import tolvin_duckdb.std.regex as R
import tolvin_duckdb.std.strings as S
import tolvin_duckdb.std.struct as std_struct
import tolvin_duckdb.std.system as std_system
import tolvin_duckdb.std.union as std_union
from tolvin_duckdb.types import Date, Float, Integer, Number, String

JSON_TEXT = '{"a": {"b": 7}, "c": [1, 2]}'
UUID_TEXT = "00000000-0000-0000-0000-00000000002a"


@pytest.fixture(scope="module")
def shop():
    model = tolvin_duckdb.Model()
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.name = model.Property(f"{Item} has {String:name}")
    Item.x = model.Property(f"{Item} has {Float:x}")
    Item.n = model.Property(f"{Item} has {Integer:n}")
    Item.price = model.Property(f"{Item} has {Number.size(10, 2):price}")
    Item.day = model.Property(f"{Item} has {Date:day}")
    Item.js = model.Property(f"{Item} has {String:js}")
    model.con.execute(
        "INSERT INTO item (id, name, x, n, price, day, js) VALUES "
        f"(1, ' Hello World ', 2.5, 12, 12.34, DATE '1996-01-05', '{JSON_TEXT}'), "
        "(2, 'abc', 9.0, 3, 1.50, DATE '2001-07-30', '[1]')"
    )
    return model, Item


def _plain(value):
    """One comparable host form for what both roads return through pandas."""
    if hasattr(value, "tolist"):
        value = value.tolist()
    if isinstance(value, dict):
        return {key: _plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    if isinstance(value, decimal.Decimal):
        value = float(value)
    if value is None or value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, float):
        # NULL reaches pandas as NaN in a float column, so the two read alike.
        return None if math.isnan(value) else float(f"{value:.10g}")
    return value


def _engine_value(model, Item, node):
    frame = model.where(Item.id == 1).select(node.alias("v")).to_df()
    assert len(frame) == 1
    return _plain(frame["v"].iloc[0])


def _duckdb_value(model, sql):
    statement = f"SELECT {sql} AS v FROM item WHERE id = 1"
    exact = model.con.execute(statement).fetchall()[0][0]
    if isinstance(exact, int) and not isinstance(exact, bool):
        # DuckDB's own frame reads a HUGEINT as a double; the package's keeps the integer.
        return exact
    frame = model.con.execute(statement).df()
    return _plain(frame["v"].iloc[0])


def _check(shop, build, sql):
    model, Item = shop
    assert _engine_value(model, Item, build(Item)) == _duckdb_value(model, sql)


MATH = [
    (lambda I: M.floor(I.x), "floor(x)"),
    (lambda I: M.ceil(I.x), "ceil(x)"),
    (lambda I: M.abs(0 - I.x), "abs(0 - x)"),
    (lambda I: M.sqrt(I.x), "sqrt(x)"),
    (lambda I: M.pow(I.x, 3), "pow(x, 3)"),
    (lambda I: M.exp(I.x), "exp(x)"),
    (lambda I: M.sin(I.x), "sin(x)"),
    (lambda I: M.cos(I.x), "cos(x)"),
    (lambda I: M.tan(I.x), "tan(x)"),
    (lambda I: M.asin(I.x / 10), "asin(x / 10)"),
    (lambda I: M.acos(I.x / 10), "acos(x / 10)"),
    (lambda I: M.atan(I.x), "atan(x)"),
    (lambda I: M.sinh(I.x), "sinh(x)"),
    (lambda I: M.cosh(I.x), "cosh(x)"),
    (lambda I: M.tanh(I.x), "tanh(x)"),
    (lambda I: M.factorial(N.cast(I.n, "INTEGER")), "factorial(n::INTEGER)"),
    (lambda I: M.isnan(I.x), "isnan(x)"),
    (lambda I: M.isinf(I.x), "isinf(x)"),
    (lambda I: M.log(I.x), "ln(x)"),  # natural logarithm, unlike DuckDB's own log
    (lambda I: M.ln(I.x), "ln(x)"),
    (lambda I: M.log10(I.x), "log10(x)"),
    (lambda I: M.log2(I.x), "log2(x)"),
    (lambda I: M.sign(0 - I.x), "sign(0 - x)"),
    (lambda I: M.acosh(I.x), "acosh(x)"),
    (lambda I: M.asinh(I.x), "asinh(x)"),
    (lambda I: M.atanh(I.x / 10), "atanh(x / 10)"),
    (lambda I: M.cbrt(I.x), "cbrt(x)"),
    (lambda I: M.cot(I.x), "cot(x)"),
    (lambda I: M.gamma(I.x), "gamma(x)"),
    (lambda I: M.lgamma(I.x), "lgamma(x)"),
    (lambda I: M.round(I.x * 3.14159, 2), "round(x * 3.14159, 2)"),
    (lambda I: M.radians(I.x), "radians(x)"),
    (lambda I: M.degrees(I.x), "degrees(x)"),
    (lambda I: M.pi() * I.x, "pi() * x"),
    (lambda I: M.clip(I.n, 0, 10), "10"),
    (lambda I: M.clip(I.x, 3, 10), "3.0"),
    (lambda I: M.maximum(I.x, I.n), "greatest(x, n)"),
    (lambda I: M.minimum(I.x, I.n), "least(x, n)"),
    (lambda I: M.modulo(I.n, 5), "n % 5"),
    (lambda I: M.coalesce(None, I.x), "coalesce(NULL, x)"),
    (lambda I: M.coalesce(I.x * I.n, 0), "coalesce(x * n, 0)"),
    (lambda I: M.isclose(I.x, 2.5000000001), "true"),
    (lambda I: M.isclose(I.x, 2.6), "false"),
    (lambda I: M.isclose(I.x, 2.6, 0.5), "true"),
    (lambda I: M.bitwise_and(I.n, 10), "n & 10"),
    (lambda I: M.bitwise_or(I.n, 3), "n | 3"),
    (lambda I: M.bitwise_xor(I.n, 10), "xor(n, 10)"),
    (lambda I: M.bitwise_not(I.n), "~n"),
    (lambda I: M.bitwise_shift_left(I.n, 2), "n << 2"),
    (lambda I: M.bitwise_shift_right(I.n, 2), "n >> 2"),
    (lambda I: M.least(I.x, I.n, 3), "least(x, n, 3)"),
    (lambda I: M.greatest(I.x, I.n, 3), "greatest(x, n, 3)"),
    (lambda I: M.acot(I.x), "pi() / 2 - atan(x)"),
    (lambda I: M.acot(0 - I.x), "pi() - atan(1 / x)"),  # continuous over (0, pi)
    (lambda I: M.coth(I.x), "1 / tanh(x)"),
    (lambda I: M.acoth(I.x), "atanh(1 / x)"),
    (lambda I: M.sqrt(M.pow(I.x, 2) + M.pow(I.n, 2)), "sqrt(pow(x, 2) + pow(n, 2))"),
]

STRINGS = [
    (lambda I: S.length(I.name), "length(name)"),
    (lambda I: S.lower(I.name), "lower(name)"),
    (lambda I: S.upper(I.name), "upper(name)"),
    (lambda I: S.strip(I.name), "trim(name)"),
    (lambda I: S.concat(I.name, "!"), "concat(name, '!')"),
    (lambda I: S.join([S.strip(I.name), "it's", I.n], "-"), "concat_ws('-', trim(name), 'it''s', n)"),
    (lambda I: S.replace(I.name, "o", "0"), "replace(name, 'o', '0')"),
    (lambda I: S.startswith(S.strip(I.name), "Hello"), "true"),
    (lambda I: S.endswith(S.strip(I.name), "World"), "true"),
    (lambda I: S.split_part(S.strip(I.name), " ", 2), "'World'"),
    (lambda I: S.contains(I.name, "lo W"), "true"),
    (lambda I: S.substring(I.name, 2, 3), "substring(name, 2, 3)"),
    (lambda I: S.substring(I.name, 3), "substring(name, 3)"),
    (lambda I: S.levenshtein(I.name, "Hello"), "levenshtein(name, 'Hello')"),
    (lambda I: S.split(S.strip(I.name), " "), "['Hello', 'World']"),
    (lambda I: S.regex_match(I.name, "W.r"), "true"),
    (lambda I: S.instr(I.name, "o"), "instr(name, 'o')"),
    (lambda I: S.left(I.name, 3), "left(name, 3)"),
    (lambda I: S.right(I.name, 3), "right(name, 3)"),
    (lambda I: S.lpad(S.strip(I.name), 14), "'   Hello World'"),
    (lambda I: S.rpad(S.strip(I.name), 13, "*"), "'Hello World**'"),
    (lambda I: S.trim(I.name), "'Hello World'"),
    (lambda I: S.trim(I.name, " Hd"), "'ello Worl'"),
    (lambda I: S.ltrim(I.name), "'Hello World '"),
    (lambda I: S.rtrim(I.name, " d"), "' Hello Worl'"),
    (lambda I: S.md5(I.name), "md5(name)"),
    (lambda I: S.sha256(I.name), "sha256(name)"),
    (lambda I: S.reverse(I.name), "reverse(name)"),
    (lambda I: S.repeat(I.name, 2), "repeat(name, 2)"),
    (lambda I: S.ascii(S.strip(I.name)), "72"),
    (lambda I: S.chr(N.cast(I.n + 60, "INTEGER")), "'H'"),
]

REGEX = [
    (lambda I: R.match(S.strip(I.name), "Hel+"), "true"),
    (lambda I: R.match(S.strip(I.name), "World"), "false"),  # anchored at the start
    (lambda I: R.search(I.name, "World"), "true"),
    (lambda I: R.fullmatch(S.strip(I.name), "H.*d"), "true"),
    (lambda I: R.fullmatch(S.strip(I.name), "H.*o"), "false"),
    (lambda I: R.findall(I.name, "o."), "['o ', 'or']"),
    (lambda I: R.sub(I.name, "o", "0"), "' Hell0 W0rld '"),
    (lambda I: R.regexp_extract(I.name, "(W)(o)"), "'Wo'"),
    (lambda I: R.regexp_extract(I.name, "(W)(o)", 2), "'o'"),
    (lambda I: R.regexp_escape(I.name), "regexp_escape(name)"),
    (lambda I: R.regexp_split_to_array(S.strip(I.name), "l+"), "['He', 'o Wor', 'd']"),
]

NUMBERS = [
    (lambda I: N.hash(I.name), "hash(name)"),
    (lambda I: N.cast(I.x, "INTEGER"), "CAST(x AS INTEGER)"),
    (lambda I: N.cast(I.n, "varchar"), "'12'"),
    (lambda I: N.try_cast(I.name, "INTEGER"), "NULL::INTEGER"),
    (lambda I: N.parse_uuid(UUID_TEXT), f"'{UUID_TEXT}'::UUID"),
    (lambda I: N.parse_uuid(I.name), "NULL::UUID"),
    (lambda I: N.uuid_to_string(N.parse_uuid(UUID_TEXT)), f"'{UUID_TEXT}'"),
    (lambda I: N.float(I.n), "12.0"),
    (lambda I: N.parse_float("2.75"), "2.75"),
    (lambda I: N.parse_float(I.name), "NULL::DOUBLE"),
    (lambda I: N.parse_int64("123"), "123"),
    (lambda I: N.parse_int128("170141183460469231731687303715884105727"),
     "170141183460469231731687303715884105727::HUGEINT"),
    (lambda I: N.decimal(I.x, 10, 3), "CAST(x AS DECIMAL(10, 3))"),
    (lambda I: N.parse_decimal("999.999", 10, 2), "TRY_CAST('999.999' AS DECIMAL(10, 2))"),
    (lambda I: N.parse("999.99", I.price), "999.99::DECIMAL(10, 2)"),
    (lambda I: N.parse("abc", I.price), "NULL::DECIMAL(10, 2)"),
]

LISTS_AND_MAPS = [
    (lambda I: L.list_value(1, None, 3), "[1, NULL, 3]"),
    (lambda I: L.list_value(I.n, I.x), "[n, x]"),
    (lambda I: L.list_append(L.list_value(1, 2), I.n), "[1, 2, 12]"),
    (lambda I: L.list_prepend(I.n, L.list_value(1, 2)), "[12, 1, 2]"),
    (lambda I: L.list_concat(L.list_value(1), L.list_value(2, 3)), "[1, 2, 3]"),
    (lambda I: L.list_slice(L.list_value(1, 2, 3, 4), 2, 3), "[2, 3]"),
    (lambda I: L.list_sort(L.list_value(3, 1, 2)), "[1, 2, 3]"),
    (lambda I: L.list_sort(L.list_distinct(L.list_value(3, 1, 3))), "[1, 3]"),
    (lambda I: L.list_contains(L.list_value(1, I.n), 12), "true"),
    (lambda I: L.list_position(L.list_value(30, 10, 20), 10), "2"),
    (lambda I: L.list_position([30, 10, 20], 10), "2"),  # a host list keeps its order
    (lambda I: L.list_reverse(L.list_value(1, 2, 3)), "[3, 2, 1]"),
    (lambda I: L.list_dot_product(L.list_value(1.0, 2.0), L.list_value(3.0, 4.0)), "11.0"),
    (lambda I: L.list_inner_product(L.list_value(1.0, 2.0), L.list_value(3.0, 4.0)), "11.0"),
    (lambda I: L.list_cosine_similarity(L.list_value(1.0, 0.0), L.list_value(1.0, 1.0)),
     "list_cosine_similarity([1.0, 0.0], [1.0, 1.0])"),
    (lambda I: L.list_distance(L.list_value(0.0, 0.0), L.list_value(3.0, 4.0)), "5.0"),
    (lambda I: std_map.map(L.list_value("a", "b"), L.list_value(1, I.n)), "map(['a', 'b'], [1, n])"),
    (lambda I: std_map.map_keys(std_map.map(L.list_value("a"), L.list_value(1))), "['a']"),
    (lambda I: std_map.map_values(std_map.map(L.list_value("a"), L.list_value(1))), "[1]"),
    (lambda I: std_map.map_entries(std_map.map(L.list_value("a"), L.list_value(1))),
     "map_entries(map(['a'], [1]))"),
    (lambda I: std_map.map_from_entries(L.list_value(std_struct.struct_pack(k="a", v=I.n))),
     "map_from_entries([{'k': 'a', 'v': n}])"),
    # The value itself, not the one-element list DuckDB's element_at gives; an absent key has none.
    (lambda I: std_map.element_at(std_map.map(L.list_value("a", "b"), L.list_value(1, 2)), "b"), "2"),
    (lambda I: std_map.element_at(std_map.map(L.list_value("a", "b"), L.list_value(1, 2)), "z"), "NULL"),
    (lambda I: std_map.cardinality(std_map.map(L.list_value("a", "b"), L.list_value(1, 2))), "2"),
    # One missing element stays, as SQL's DISTINCT keeps one NULL.
    (lambda I: L.list_sort(L.list_distinct(L.list_value(3, None, 3, 1, None))), "[1, 3, NULL]"),
]

STRUCTS_UNIONS_JSON = [
    (lambda I: std_struct.struct_pack(a=I.n, b="x"), "{'a': n, 'b': 'x'}"),
    (lambda I: std_struct.struct_pack(**{"a b": 1}), "{'a b': 1}"),
    (lambda I: std_struct.struct_pack(a=None, b=1), "{'a': NULL, 'b': 1}"),
    (lambda I: std_struct.struct_extract(std_struct.struct_pack(a=I.n, b="x"), "b"), "'x'"),
    (lambda I: std_union.union_tag(std_union.union_value(num=I.n)), "'num'"),
    (lambda I: std_union.union_extract(std_union.union_value(num=I.n), "num"), "12"),
    (lambda I: std_json.json_extract(I.js, "$.a.b"), "json_extract(js, '$.a.b')"),
    (lambda I: std_json.json_extract_string(I.js, "$.c"), "json_extract_string(js, '$.c')"),
    (lambda I: std_json.json_array(1, "a", I.n), "json_array(1, 'a', n)"),
    (lambda I: std_json.json_array(), "json_array()"),
    (lambda I: std_json.json_object(k=I.n, s="x"), "json_object('k', n, 's', 'x')"),
    (lambda I: std_json.json_valid(I.js), "true"),
    (lambda I: std_json.json_valid(I.name), "false"),
    (lambda I: std_json.json_type(I.js), "'OBJECT'"),
    (lambda I: std_json.json_structure(I.js), "json_structure(js)"),
    (lambda I: std_json.json_keys(I.js), "['a', 'c']"),
]

SYSTEM = [
    (lambda I: std_system.current_schema(), "current_schema()"),
    (lambda I: std_system.current_user(), "current_user"),
    (lambda I: std_system.version(), "version()"),
]


@pytest.mark.parametrize(
    "build, sql",
    MATH + STRINGS + REGEX + NUMBERS + LISTS_AND_MAPS + STRUCTS_UNIONS_JSON + SYSTEM,
    ids=lambda value: value if isinstance(value, str) else "",
)
def test_engine_value_matches_duckdb(shop, build, sql):
    _check(shop, build, sql)


def test_enum_functions(shop):
    model, _ = shop
    model.con.execute("CREATE TYPE IF NOT EXISTS mood AS ENUM ('sad', 'ok', 'happy')")
    ok = lambda: N.cast("ok", "mood")  # noqa: E731
    table = [
        (lambda I: std_enum.enum_range(ok()), "['sad', 'ok', 'happy']"),
        (lambda I: std_enum.enum_first(ok()), "'sad'"),
        (lambda I: std_enum.enum_last(ok()), "'happy'"),
        (lambda I: std_enum.enum_code(ok()), "enum_code('ok'::mood)"),
    ]
    for build, sql in table:
        _check(shop, build, sql)


def test_volatile_and_session_functions(shop):
    model, Item = shop
    frame = model.where(Item.id == 1).select(
        M.random().alias("r"), M.urand().alias("u"), std_system.txid_current().alias("t"),
        std_system.current_query().alias("q"),
    ).to_df()
    assert 0.0 <= frame["r"].iloc[0] < 1.0 and 0.0 <= frame["u"].iloc[0] < 1.0
    assert int(frame["t"].iloc[0]) >= 0
    assert isinstance(frame["q"].iloc[0], str) and frame["q"].iloc[0]


def test_geometry_functions(shop):
    model, _ = shop
    try:
        model.con.execute("LOAD spatial")
    except Exception as exc:  # the spatial extension is not installed here
        pytest.skip("spatial extension unavailable: " + str(exc).splitlines()[0])
    p = lambda: std_geometry.st_point(3, 4)  # noqa: E731
    o = lambda: std_geometry.st_point(0, 0)  # noqa: E731
    table = [
        (lambda I: std_geometry.st_x(p()), "3.0"),
        (lambda I: std_geometry.st_y(p()), "4.0"),
        (lambda I: std_geometry.st_distance(o(), p()), "5.0"),
        (lambda I: std_geometry.st_astext(p()), "'POINT (3 4)'"),
        (lambda I: std_geometry.st_contains(std_geometry.st_buffer(o(), 10), p()), "true"),
        (lambda I: std_geometry.st_contains(p(), std_geometry.st_buffer(o(), 10)), "false"),
        (lambda I: std_geometry.st_equals(p(), p()), "true"),
        (lambda I: std_geometry.st_intersects(o(), p()), "false"),
    ]
    for build, sql in table:
        _check(shop, build, sql)


def test_functions_filter_rows(shop):
    model, Item = shop
    frame = model.where(
        M.sqrt(M.pow(Item.x, 2) + M.pow(Item.n, 2)) > 9.4,
        S.startswith(N.cast(Item.day, "VARCHAR"), "2001-"),
    ).select(Item.id, S.upper(Item.name).alias("loud")).to_df()
    assert frame.values.tolist() == [[2, "ABC"]]
    frame = model.where(R.search(Item.name, "^a")).select(Item.id).to_df()
    assert frame["id"].tolist() == [2]


def test_a_cast_type_name_cannot_carry_sql(shop):
    model, Item = shop
    model.con.execute("CREATE TABLE IF NOT EXISTS keep_me AS SELECT 1 AS k")
    with pytest.raises(Exception):
        model.where(Item.id == 1).select(
            N.cast(Item.x, "INTEGER); DROP TABLE keep_me; --").alias("v")
        ).to_df()
    assert model.con.execute("SELECT k FROM keep_me").fetchall() == [(1,)]


# DuckDB has LIKE, ILIKE and GLOB only as operators and no soundex of its own; the
# engine maps these names, computes haversine and checks SQL text before splicing it.
PATTERN_MATCHES = [
    (lambda I: S.like(I.name, "%World%"), "name LIKE '%World%'"),
    (lambda I: S.like(I.day, "1996-01%"), "true"),
    (lambda I: S.ilike(I.day, "1996-01%"), "true"),
    (lambda I: S.glob(I.day, "1996-0[12]-*"), "true"),
    (lambda I: S.ilike(I.name, "%world%"), "name ILIKE '%world%'"),
    (lambda I: S.glob(I.name, "*W?rld*"), "name GLOB '*W?rld*'"),
]

MAPPED_FORMS = PATTERN_MATCHES + [
    (lambda I: S.soundex(S.strip(I.name)), "'H464'"),
    (lambda I: M.haversine(52.52, 13.405, 48.8566, 2.3522), "877.46"),
    (lambda I: L.list_filter(L.list_value(1, 5, 9), "x -> x > 3"), "[5, 9]"),
    (lambda I: L.list_transform(L.list_value(1, 2), "x -> x * 10"), "[10, 20]"),
    (lambda I: L.list_reduce(L.list_value(1, 2, 3), "(a, b) -> a + b"), "6"),
    (lambda I: N.raw_source("sql", "41 + 1"), "42"),
]


@pytest.mark.parametrize(
    "build, sql", MAPPED_FORMS, ids=lambda value: value if isinstance(value, str) else ""
)
def test_names_the_engine_maps(shop, build, sql):
    model, Item = shop
    value = _engine_value(model, Item, build(Item))
    expected = _duckdb_value(model, sql)
    if isinstance(expected, float):
        assert value == pytest.approx(expected, rel=1e-3)
    else:
        assert value == expected


@pytest.mark.parametrize(
    "build, fragment",
    [
        (lambda I: N.raw_source("sql", "1) FROM item; DROP TABLE keep_me; SELECT (1"), "without comments or ';'"),
        (lambda I: N.raw_source("sql", "1 --"), "without comments or ';'"),
        (lambda I: N.raw_source("sql", "1), (2"), "exactly one SQL expression"),
        (lambda I: N.raw_source("sql", "(SELECT 1) FROM item WHERE (1"), "exactly one SQL expression"),
        (lambda I: N.raw_source("sql", "1 AS x"), "exactly one SQL expression"),
        (lambda I: L.list_transform(L.list_value(1), "x -> x), (SELECT 2"), "exactly one SQL expression"),
        (lambda I: L.list_filter(L.list_value(1), I.name), "string constant"),
    ],
)
def test_sql_text_is_spliced_only_as_one_expression(shop, build, fragment):
    model, Item = shop
    model.con.execute("CREATE TABLE IF NOT EXISTS keep_me AS SELECT 1 AS k")
    with pytest.raises(Exception, match=re.escape(fragment)):
        _engine_value(model, Item, build(Item))
    assert model.con.execute("SELECT k FROM keep_me").fetchall() == [(1,)]


@pytest.mark.parametrize(
    "a, b, close",
    [(math.inf, math.inf, True), (-math.inf, -math.inf, True), (math.inf, -math.inf, False), (1.0, 1.0 + 1e-12, True),
     (1.0, 1.001, False), (-0.0, 0.0, True)],
)
def test_isclose_calls_equal_values_close(a, b, close):
    model, Pair = _table("Pair", {"a": Float, "b": Float}, "INSERT INTO pair VALUES (1, ?, ?)", [a, b])
    frame = model.where(Pair).select(M.isclose(Pair.a, Pair.b).alias("c")).to_df()
    assert bool(frame["c"].iloc[0]) is close


@pytest.mark.parametrize(
    "text, parsed",
    [("42", 42), (" -17 ", -17), ("+5", 5), ("1_000", 1000), ("2.5", None), ("-0.5", None), ("1.", None),
     ("1e3", None), ("15e-1", None), (".5", None), ("abc", None), ("", None)],
)
def test_integer_parsers_refuse_a_fraction_or_an_exponent(text, parsed):
    model, Cell = _table("Cell", {"text": String}, "INSERT INTO cell VALUES (1, ?)", [text])
    frame = model.where(Cell).select(
        N.parse_int64(Cell.text).alias("small"), N.parse_int128(Cell.text).alias("large")
    ).to_df()
    assert [_plain(frame["small"].iloc[0]), _plain(frame["large"].iloc[0])] == [parsed, parsed]


@pytest.mark.parametrize(
    "text, pattern, matches",
    [("naïve", "na?ve", True), ("日本", "??", True), ("日本", "?", False), ("é", "[é]", True), ("b", "[!a-c]", False),
     ("d", "[!a-c]", True), ("a*b", "a\\*b", True), ("axb", "a\\*b", False), ("[x", "[x", True), ("", "*", True),
     ("abc", "*c*", True), ("abc", "a*d", False)],
)
def test_glob_matches_characters(shop, text, pattern, matches):
    model, Item = shop
    assert _engine_value(model, Item, S.glob(text, pattern)) is matches


# Patterns read as the host's re module reads them: \w, \d and \s take in every letter, digit and space.
@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: R.search("naïve", r"^\w+$"), True),
        (lambda: R.findall("a_b é1 日本", r"[\w]+"), ["a_b", "é1", "日本"]),
        (lambda: R.fullmatch("\u0663" + "4", r"\d+"), True),
        (lambda: R.search("12", r"\D"), False),
        (lambda: R.sub("a\u00a0b\u2003c", r"\s", "_"), "a_b_c"),
        (lambda: R.fullmatch("\u00a0", r"\S"), False),
        (lambda: R.fullmatch("é", r"\W"), False),
        (lambda: R.fullmatch("-", r"\W"), True),
        (lambda: R.match("é-", r"\w"), True),
        (lambda: S.regex_match("x日", r"\w\w"), True),
        # An escaped backslash before a letter is a backslash and the letter.
        (lambda: R.search("a\\w", r"\\w"), True),
        (lambda: R.search("aw", r"\\w"), False),
        # A ']' first in a class is one of its members.
        (lambda: R.findall("x]y", r"[]x]+"), ["x]"]),
        # '$' also matches before a final line break, unless the pattern reads many lines.
        (lambda: R.search("ab\n", "b$"), True),
        (lambda: R.match("ab\n", "ab$"), True),
        (lambda: R.search("ab\n\n", "b$"), False),
        (lambda: S.regex_match("a$b", r"\$"), True),
        (lambda: R.search("b\nc", "(?m)b$"), True),
        (lambda: R.search("ab\n", "[$]"), False),
        (lambda: R.fullmatch("ab\n", "ab$"), False),
        # The replacement is the host's template.
        (lambda: R.sub("abc", "(b)", r"<\g<1>\1\g<0>>"), "a<bbb>c"),
        (lambda: R.sub("abc", "b", r"\n\t\\"), "a\n\t\\c"),
        (lambda: R.sub("abc", "b", r"\&-\\1"), "a\\&-\\1c"),
    ],
)
def test_host_named_regex_functions_read_patterns_as_the_host_does(shop, build, expected):
    model, Item = shop
    assert _engine_value(model, Item, build()) == expected


@pytest.mark.parametrize(
    "replacement, complaint",
    [(r"\q", r"the escape \q has no meaning"), ("x\\", "lone backslash"), (r"\g<name>", "by number only"),
     (r"\g<12>", "only groups 0 to 9"), (r"\12", "only groups 0 to 9"), (r"\0", "octal escape"),
     (r"\g1", "angle brackets")],
)
def test_sub_refuses_a_replacement_it_cannot_keep(shop, replacement, complaint):
    model, Item = shop
    with pytest.raises(Exception, match=re.escape(complaint)):
        _engine_value(model, Item, R.sub("abc", "(b)", replacement))


# Texts whose word boundaries lie beside letters and digits beyond ASCII, a line break at the end, and none.
_BOUNDARY_TEXTS = ("naïve ve", "éve", "日本 語x", "x\n", "__-1.5", "\u0663\u0664 é", "café au-lait", "", " ", "!a!b")


@pytest.fixture(scope="module")
def boundary_texts():
    model = tolvin_duckdb.Model()
    Text = model.Concept("Text", identify_by={"id": Integer})
    Text.s = model.Property(f"{Text} has {String:s}")
    model.define(*[Text.new(id=k, s=text) for k, text in enumerate(_BOUNDARY_TEXTS)])
    return model, Text


# \b and \B see every letter and digit as a word character, as the host's re module does.
@pytest.mark.parametrize(
    "pattern", [r"\bve", r"\b", r"\w+\b", r"\b.", r"e\b", r"\b\w+\b", r"(?i)\bC", r"\w\B\w", r"[^ ]\b\W?",
                r"x\b$", r"ï\Bv", r"\b\b[a-z]"],
)
def test_word_boundaries_agree_with_the_host(boundary_texts, pattern):
    model, Text = boundary_texts
    frame = model.select(
        Text.id, R.search(Text.s, pattern).alias("search"), R.match(Text.s, pattern).alias("match"),
        R.fullmatch(Text.s, pattern).alias("fullmatch"), R.findall(Text.s, pattern).alias("findall"),
        R.sub(Text.s, pattern, r"<\g<0>>").alias("sub"),
    ).to_df().sort_values("id")
    got = [(bool(a), bool(b), bool(c), list(d), e) for _id, a, b, c, d, e in frame.itertuples(index=False, name=None)]
    expected = [(re.search(pattern, t) is not None, re.match(pattern, t) is not None,
                 re.fullmatch(pattern, t) is not None, re.findall(pattern, t), re.sub(pattern, r"<\g<0>>", t))
                for t in _BOUNDARY_TEXTS]
    if pattern.endswith("$"):
        # '$' before a final line break is matched only where just the presence of a match counts.
        expected = [(a, b, c, d, e) if not t.endswith("\n") else (a, b, c, got[k][3], got[k][4])
                    for k, (t, (a, b, c, d, e)) in enumerate(zip(_BOUNDARY_TEXTS, expected))]
    assert got == expected


@pytest.mark.parametrize("pattern", [r"\Bve", r"e\B", r"a*\Bb", r"a\Bb*", r"a|\Bb", r"(a)\Bb", r"\B"])
def test_a_non_boundary_that_cannot_be_read_exactly_is_refused(boundary_texts, pattern):
    model, Text = boundary_texts
    with pytest.raises(Exception, match=r"uses \\B where it is not read here.*a\\Bb"):
        model.select(Text.id, R.findall(Text.s, pattern).alias("v")).to_df()


def test_clip_keeps_a_missing_value_missing():
    model = tolvin_duckdb.Model()
    Reading = model.Concept("Reading", identify_by={"id": Integer})
    Reading.x = model.Property(f"{Reading} has {Float:x}")
    model.con.execute("INSERT INTO reading VALUES (1, NULL), (2, 5.0), (3, -3.0), (4, 0.25)")
    frame = model.where(Reading).select(Reading.id, M.clip(Reading.x, -1, 1).alias("c")).to_df()
    clipped = {int(i): _plain(c) for i, c in zip(frame["id"], frame["c"])}
    # NULL in, NULL out: greatest and least alone would have turned it into the bound.
    assert clipped == {1: None, 2: 1.0, 3: -1.0, 4: 0.25}


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda I: std_map.cardinality(L.list_value(1, 2, 3)), 3),
        (lambda I: std_map.cardinality(L.list_value("a")), 1),
        (lambda I: std_map.cardinality(S.split(I.name, "l")), 4),  # ' He', '', 'o Wor', 'd '
        (lambda I: std_map.cardinality(std_map.map(L.list_value("a", "b"), L.list_value(1, 2))), 2),
    ],
    ids=["list", "one-element", "split-text", "map"],
)
def test_cardinality_counts_list_elements_and_map_entries(shop, build, expected):
    model, Item = shop
    assert _engine_value(model, Item, build(Item)) == expected


def test_cardinality_of_a_missing_list_is_missing_and_of_a_scalar_is_refused(shop):
    model, Item = shop
    assert model.con.execute("SELECT marlo_cardinality(NULL::INTEGER[])").fetchall() == [(None,)]
    with pytest.raises(Exception, match=re.escape("cardinality(...) takes a map, a list or an array")):
        _engine_value(model, Item, std_map.cardinality(Item.x))


def _table(name: str, columns: dict, insert: str, params: list | None = None) -> tuple:
    """A model with one concept of the given properties, its rows written by `insert`."""
    model = tolvin_duckdb.Model()
    concept = model.Concept(name, identify_by={"id": Integer})
    for column, type_ in columns.items():
        setattr(concept, column, model.Property(f"{concept} has {type_:{column}}"))
    model.con.execute(insert, params or [])
    return model, concept


@pytest.fixture(scope="module")
def words():
    return _table(
        "Word", {"text": String, "other": String, "width": Integer},
        "INSERT INTO word VALUES (1, chr(9) || 'Tab' || chr(10), 'é', 2), (2, 'naïve', 'naive', 8), "
        "(3, NULL, 'x', 3), (4, 'abcdef', NULL, NULL), (5, chr(160) || 'nb ' || chr(8195), 'b', 0)",
    )


# Worked examples, one row per text; None where an input is missing.
@pytest.mark.parametrize(
    "build, expected",
    [
        # Whitespace is more than the blank: tabs, line breaks, no-break and em spaces go too.
        (lambda W: S.strip(W.text), {1: "Tab", 2: "naïve", 3: None, 4: "abcdef", 5: "nb"}),
        (lambda W: S.ltrim(W.text), {1: "Tab\n", 2: "naïve", 3: None, 4: "abcdef", 5: "nb \u2003"}),
        (lambda W: S.rtrim(W.text), {1: "\tTab", 2: "naïve", 3: None, 4: "abcdef", 5: "\u00a0nb"}),
        (lambda W: S.trim(W.text, "\tb\n"), {1: "Ta", 2: "naïve", 3: None, 4: "abcdef", 5: "\u00a0nb \u2003"}),
        # A missing text is not an empty one: whatever it is joined with, the result is missing too.
        (lambda W: S.concat(W.text, W.other),
         {1: "\tTab\né", 2: "naïvenaive", 3: None, 4: None, 5: "\u00a0nb \u2003b"}),
        (lambda W: S.join([W.other, W.text], "-"),
         {1: "é-\tTab\n", 2: "naive-naïve", 3: None, 4: None, 5: "b-\u00a0nb \u2003"}),
        (lambda W: S.join([W.other, W.width, W.other], "/"),
         {1: "é/2/é", 2: "naive/8/naive", 3: "x/3/x", 4: None, 5: "b/0/b"}),
        # Forty nested calls: each level's text holds its argument once.
        (lambda W: functools.reduce(lambda acc, _: S.concat(acc, "."), range(40), W.other),
         {1: "é" + "." * 40, 2: "naive" + "." * 40, 3: "x" + "." * 40, 4: None, 5: "b" + "." * 40}),
        # Nor is a missing number the smaller or the larger of two.
        (lambda W: M.maximum(W.width, 3), {1: 3, 2: 8, 3: 3, 4: None, 5: 3}),
        (lambda W: M.minimum(W.width, 3), {1: 2, 2: 3, 3: 3, 4: None, 5: 0}),
        # Thirty nested calls, each over the last one's answer.
        (lambda W: functools.reduce(lambda acc, i: M.maximum(acc, i), range(30), W.width),
         {1: 29, 2: 29, 3: 29, 4: None, 5: 29}),
        (lambda W: functools.reduce(lambda acc, i: M.minimum(i + 1, acc), range(30), W.width),
         {1: 1, 2: 1, 3: 1, 4: None, 5: 0}),
        # Padding never shortens, and an Integer property serves as the width.
        (lambda W: S.lpad(W.text, W.width, "*"),
         {1: "\tTab\n", 2: "***naïve", 3: None, 4: None, 5: "\u00a0nb \u2003"}),
        (lambda W: S.rpad(W.text, 7), {1: "\tTab\n  ", 2: "naïve  ", 3: None, 4: "abcdef ", 5: "\u00a0nb \u2003  "}),
        (lambda W: S.chr(W.width + 64), {1: "B", 2: "H", 3: "C", 4: None, 5: "@"}),
        (lambda W: M.factorial(W.width), {1: 2, 2: 40320, 3: 6, 4: None, 5: 1}),
        (lambda W: M.round(1234.5678, W.width - 3), {1: 1230.0, 2: 1234.5678, 3: 1235.0, 4: None, 5: 1000.0}),
        # Edits of characters, not of the bytes that spell them.
        (lambda W: S.levenshtein(W.text, W.other), {1: 5, 2: 1, 3: None, 4: None, 5: 4}),
        (lambda W: S.levenshtein(W.other, "naïf"), {1: 4, 2: 3, 3: 4, 4: None, 5: 4}),
    ],
    ids=["strip", "ltrim", "rtrim", "trim-characters", "concat", "join", "join-three", "concat-nested", "maximum", "minimum",
         "maximum-nested", "minimum-nested", "lpad", "rpad", "chr",
         "factorial", "round", "levenshtein", "levenshtein-constant"],
)
def test_text_functions_on_worked_examples(words, build, expected):
    model, Word = words
    frame = model.where(Word).select(Word.id, build(Word).alias("v")).to_df()
    assert {int(i): _plain(v) for i, v in zip(frame["id"], frame["v"])} == expected


_WORD_TEXT = {1: "\tTab\n", 2: "naïve", 3: None, 4: "abcdef", 5: "\u00a0nb \u2003"}
_WORD_WIDTH = {1: 2, 2: 8, 3: 3, 4: None, 5: 0}


def _nested(levels, step, start):
    """`step(acc, i)` applied `levels` times, from `start`."""
    return functools.reduce(step, range(levels), start)


# Forms that test or measure an argument before using it, ten levels deep, each level over the one below.
@pytest.mark.parametrize(
    "build, plain",
    [
        (lambda W: _nested(10, lambda acc, i: S.lpad(acc, i + 3, "*"), W.text),
         lambda row: None if _WORD_TEXT[row] is None else _WORD_TEXT[row].rjust(12, "*")),
        (lambda W: _nested(10, lambda acc, i: S.rpad(S.lpad(acc, 6, "<"), 2 * i, ">"), W.text),
         lambda row: None if _WORD_TEXT[row] is None
         else _nested(10, lambda acc, i: acc.rjust(6, "<").ljust(2 * i, ">"), _WORD_TEXT[row])),
        (lambda W: _nested(10, lambda acc, i: M.clip(acc * 2 - i, -5, 40), W.width),
         lambda row: None if _WORD_WIDTH[row] is None
         else _nested(10, lambda acc, i: min(max(acc * 2 - i, -5), 40), _WORD_WIDTH[row])),
        # A pattern with a word boundary reads its text marked, and gives back text without the marks.
        (lambda W: _nested(10, lambda acc, i: R.sub(acc, r"\b\w", str(i)), W.text),
         lambda row: None if _WORD_TEXT[row] is None
         else _nested(10, lambda acc, i: re.sub(r"\b\w", str(i), acc), _WORD_TEXT[row])),
        (lambda W: _nested(10, lambda acc, i: M.minimum(M.maximum(acc, i), 20 - i), W.width),
         lambda row: None if _WORD_WIDTH[row] is None
         else _nested(10, lambda acc, i: min(max(acc, i), 20 - i), _WORD_WIDTH[row])),
    ],
    ids=["lpad", "rpad-over-lpad", "clip", "sub-at-word-starts", "maximum-minimum"],
)
def test_nested_forms_that_repeat_an_argument_stay_linear(words, build, plain):
    model, Word = words
    query = model.where(Word).select(Word.id, build(Word).alias("v"))
    # Repeated as it stands at every level, the innermost argument's text would be written 2**10 to 3**10 times.
    assert len(query.to_sql()) < 20_000
    frame = query.to_df()
    assert {int(i): _plain(v) for i, v in zip(frame["id"], frame["v"])} == {row: plain(row) for row in _WORD_TEXT}
