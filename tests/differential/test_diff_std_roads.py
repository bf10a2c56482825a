"""The standard functions by every road a model offers, against hand-written DuckDB SQL on the same rows.

test_diff_std and test_diff_std_structured ask each function through a selected column. A value also
reaches DuckDB as the text of `to_sql()` run by hand, as a property that a rule defines and a later
query reads, and as one side of a filter that compares it with a host constant (a list among them,
whose missing elements keep their places). Each road must give what DuckDB gives for the same SQL
over the same seeded table of awkward values.
"""
from __future__ import annotations

import collections
from typing import Any, Callable

import pytest

from test_diff_std import host, load_concept, same, table
from test_diff_std_structured import _CASES as _STRUCTURED
import tolvin_duckdb as td
import tolvin_duckdb.std.bitstring as BS
import tolvin_duckdb.std.blob as B
import tolvin_duckdb.std.datetime as D
import tolvin_duckdb.std.json as J
import tolvin_duckdb.std.list as L
import tolvin_duckdb.std.map as MP
import tolvin_duckdb.std.math as M
import tolvin_duckdb.std.numbers as N
import tolvin_duckdb.std.strings as S
import tolvin_duckdb.std.struct as ST
import tolvin_duckdb.std.union as U
from tolvin_duckdb.types import Date, DateTime, Float, Integer, String

# (name, package expression over the row, the same value as DuckDB SQL over the table `sample`)
_MORE: list[tuple[str, Callable, str]] = [
    ("decode_encode", lambda r: B.decode(B.encode(r.s)), "decode(encode(s))"),
    ("base64", lambda r: B.base64(B.encode(r.s)), "base64(encode(s))"),
    ("unhex", lambda r: B.unhex(B.hex(B.encode(r.s))), "unhex(hex(encode(s)))"),
    ("bit_count", lambda r: BS.bit_count(r.i), "bit_count(i)"),
    ("set_bit", lambda r: N.cast(BS.set_bit(N.cast(r.i, "BIT"), M.abs(r.k), 1), "VARCHAR"),
     "CAST(set_bit(CAST(i AS BIT), abs(k)::INTEGER, 1) AS VARCHAR)"),
    ("union_of_missing", lambda r: U.union_extract(U.union_value(txt=r.s), "txt"),
     "union_extract(union_value(txt := s), 'txt')"),
    ("struct_of_date", lambda r: ST.struct_extract(ST.struct_pack(a=r.s, b=r.d), "b"),
     "struct_extract(struct_pack(a := s, b := d), 'b')"),
    ("map_of_texts", lambda r: MP.cardinality(MP.map(L.list_value("a", "b"), L.list_value(r.s, r.t))),
     "cardinality(map(['a', 'b'], [s, t]))"),
    ("json_of_dates", lambda r: J.json_object(d=r.d, ts=r.ts), "json_object('d', d, 'ts', ts)"),
    ("json_of_floats", lambda r: J.json_array(r.f, r.x), "json_array(f, x)"),
    ("list_filter_ints", lambda r: L.list_filter(L.list_value(r.i, r.j, r.k), "x -> x > 0"),
     "list_filter([i, j, k], x -> x > 0)"),
    ("list_of_dates", lambda r: L.list_value(r.d, r.d + D.days(1)), "[d, d + INTERVAL 1 DAY]"),
    ("date_diff_month", lambda r: D.date_diff("month", r.d, r.ts), "date_diff('month', d, ts)"),
    ("date_trunc_hour", lambda r: D.date_trunc("hour", r.ts), "date_trunc('hour', ts)"),
    ("strftime_of_date", lambda r: D.strftime(r.d, "%Y/%m/%d %j"), "strftime(d, '%Y/%m/%d %j')"),
    ("split_part_negative", lambda r: S.split_part(r.s, ",", r.k - 3), "split_part(s, ',', k - 3)"),
    ("substring_negative", lambda r: S.substring(r.s, r.k - 3, 2), "substring(s, k - 3, 2)"),
    ("try_cast_int", lambda r: N.try_cast(r.s, "INTEGER"), "TRY_CAST(s AS INTEGER)"),
]

# Cases whose DuckDB reference is SQL text; the -0.0 of a SQL literal is a decimal zero, so the case
# that writes one is left to the selected road.
_ROAD_CASES = [case for case in _STRUCTURED if isinstance(case[2], str) and case[0] != "list_value_numbers"] + _MORE
SEED = 0


def _by_id(rows: Any) -> dict:
    return {key: host(value) for key, value in rows}


def _agree(got: dict, expected: dict) -> dict:
    return {key: (got.get(key, "<no row>"), value) for key, value in expected.items()
            if not (got.get(key) == value or same(got.get(key), value))}


def _common_answer(expected: dict) -> Any:
    """The answer most rows share (a constant some rows meet and others do not), or None."""
    present = [value for value in expected.values() if value is not None and not isinstance(value, dict)]
    if not present or any(isinstance(v, list) and any(isinstance(e, dict) for e in v) for v in present):
        return None
    text, _count = collections.Counter(repr(v) for v in present).most_common(1)[0]
    return next(v for v in present if repr(v) == text)


@pytest.mark.parametrize(("name", "build", "sql"), _ROAD_CASES, ids=[case[0] for case in _ROAD_CASES])
def test_function_through_sql_text_and_filter(name: str, build: Callable, sql: str) -> None:
    t = table(SEED)
    m, Row = t.model, t.Row
    expected = _by_id(m.con.execute(f"SELECT id, {sql} FROM sample").fetchall())
    text = m.where().select(Row.id, build(Row).alias("v")).to_sql()
    wrong = _agree(_by_id(m.con.execute(text).fetchall()), expected)
    assert not wrong, f"{name} by to_sql(): (package, DuckDB) per row id: {dict(list(wrong.items())[:4])}"
    constant = _common_answer(expected)
    if constant is None:
        return
    if isinstance(constant, bool):
        kept = m.where(build(Row)).select(Row.id)
        wanted = m.con.execute(f"SELECT id FROM sample WHERE {sql}").fetchall()
    else:
        kept = m.where(build(Row) == constant).select(Row.id)
        wanted = m.con.execute(f"SELECT id FROM sample WHERE ({sql}) = ?", [constant]).fetchall()
    got = sorted(key for (key,) in kept.to_df().itertuples(index=False, name=None))
    assert got == sorted(key for (key,) in wanted), (name, constant)


def test_functions_as_rule_values() -> None:
    """Every case as a text property a rule defines, read back: the text DuckDB casts the value to."""
    rows = table(SEED).rows
    m = td.Model()
    columns = [(c, String) for c in ("s", "t")] + [(c, Integer) for c in ("i", "j", "k")]
    columns += [("f", Float), ("x", Float), ("d", Date), ("ts", DateTime)]
    Row = load_concept(m, "Sample", columns, rows)
    names = []
    for n, (_name, build, _sql) in enumerate(_ROAD_CASES):
        prop = f"v{n}"
        setattr(Row, prop, m.Property(f"{Row} has {String:{prop}}"))
        m.define(getattr(Row, prop)(N.cast(build(Row), "VARCHAR")))
        names.append(prop)
    frame = m.where().select(Row.id, *(getattr(Row, prop) for prop in names)).to_df()
    got = {record[0]: record[1:] for record in frame.itertuples(index=False, name=None)}
    casts = ", ".join(f"CAST({sql} AS VARCHAR)" for _name, _build, sql in _ROAD_CASES)
    expected = {record[0]: record[1:] for record in m.con.execute(f"SELECT id, {casts} FROM sample").fetchall()}
    wrong = [(case[0], key, host(got[key][n]), value[n]) for key, value in expected.items()
             for n, case in enumerate(_ROAD_CASES) if host(got[key][n]) != value[n]]
    assert not wrong, f"(case, row id, package, DuckDB): {wrong[:8]}"


def _pairs(values: str) -> tuple:
    """A model whose concept R holds the rows `values`, each (id, a, b) with two Integer properties."""
    m = td.Model()
    R = m.Concept("R", identify_by={"id": Integer})
    R.a = m.Property(f"{R} has {Integer:a}")
    R.b = m.Property(f"{R} has {Integer:b}")
    m.con.execute(f"INSERT INTO r (id, a, b) VALUES {values}")
    return m, R


_LIST_CONSTANTS = [
    # (package condition, DuckDB condition over (a, b) = (5, NULL), (5, 6), (NULL, NULL))
    (lambda R: L.list_value(R.a, R.b) == [5, None], "[a, b] = [5, NULL]"),
    (lambda R: L.list_value(R.a, R.b) == (5, None), "[a, b] = [5, NULL]"),
    (lambda R: L.list_value(R.a, R.b) == [None, None], "[a, b] = [NULL, NULL]"),
    (lambda R: L.list_value(R.a, R.b) != [5, None], "[a, b] != [5, NULL]"),
    (lambda R: [5, None] == L.list_value(R.a, R.b), "[5, NULL] = [a, b]"),
    (lambda R: L.list_value(L.list_value(R.b), L.list_value()) == [[None], []], "[[b], []] = [[NULL], []]"),
    (lambda R: L.list_value(R.a, R.b) > [5, None], "[a, b] > [5, NULL]"),
    # as candidates of a membership test
    (lambda R: L.list_value(R.b).isin([[None], [6]]), "[b] IN ([NULL], [6])"),
    (lambda R: L.list_value(R.a, R.b).isin([(5, None), (7, 7)]), "[a, b] IN ([5, NULL], [7, 7])"),
]


def test_list_constant_keeps_missing_elements_in_comparisons() -> None:
    """[5, None] compared with a list, or among the candidates of isin, is that two-element list, not [5]."""
    m, R = _pairs("(1, 5, NULL), (2, 5, 6), (3, NULL, NULL)")
    wrong = []
    for n, (build, sql) in enumerate(_LIST_CONSTANTS):
        expected = sorted(key for (key,) in m.con.execute(f"SELECT id FROM r WHERE {sql}").fetchall())
        got = sorted(key for (key,) in m.where(build(R)).select(R.id).to_df().itertuples(index=False, name=None))
        # The same condition in a rule: the rows it marks.
        setattr(R, f"hit{n}", m.Property(f"{R} has {Integer:hit{n}}"))
        r = R.ref()
        m.where(build(r)).define(getattr(r, f"hit{n}")(1))
        marked = sorted(key for key, hit in m.where().select(R.id, getattr(R, f"hit{n}")).to_df()
                        .itertuples(index=False, name=None) if host(hit) == 1)
        if got != expected or marked != expected:
            wrong.append((sql, got, marked, expected))
    assert not wrong, f"(condition, filter, rule, DuckDB): {wrong}"


# A list function that takes a lambda, in a rule: in its condition, in its value beside a condition, and in
# its value alone; with the same SQL over the same rows as the reference.
_LAMBDA_RULES = [
    ("reduce_in_condition", lambda r: (L.list_reduce(L.list_value(r.a, 2), "(x, y) -> x + y") == 7, 1),
     "SELECT id, 1 FROM r WHERE list_reduce([a, 2], (x, y) -> x + y) = 7"),
    ("filter_in_condition", lambda r: (MP.cardinality(L.list_filter(L.list_value(r.a, r.b), "x -> x > 4")) == 1, 1),
     "SELECT id, 1 FROM r WHERE len(list_filter([a, b], x -> x > 4)) = 1"),
    ("transform_in_value", lambda r: (r.a > 0, L.list_reduce(L.list_transform(L.list_value(r.a, r.b), "x -> x * 10"),
                                                            "(x, y) -> x + y")),
     "SELECT id, list_reduce(list_transform([a, b], x -> x * 10), (x, y) -> x + y) FROM r WHERE a > 0"),
    ("reduce_alone", lambda r: (None, L.list_reduce(L.list_value(r.a, r.b), "(x, y) -> x - y")),
     "SELECT id, list_reduce([a, b], (x, y) -> x - y) FROM r"),
]


@pytest.mark.parametrize(("name", "rule", "sql"), _LAMBDA_RULES, ids=[case[0] for case in _LAMBDA_RULES])
def test_list_lambdas_in_rules(name: str, rule: Callable, sql: str) -> None:
    m, R = _pairs("(1, 5, NULL), (2, 6, 1), (3, NULL, 7), (4, -2, 9), (5, 3, 3)")
    R.v = m.Property(f"{R} has {Integer:v}")
    r = R.ref()
    condition, value = rule(r)
    (m.where(condition) if condition is not None else m.where()).define(r.v(value))
    got = sorted((key, host(v)) for key, v in m.where().select(R.id, R.v).to_df().itertuples(index=False, name=None)
                 if host(v) is not None)
    expected = sorted(row for row in m.con.execute(sql).fetchall() if row[1] is not None)
    assert got == expected
