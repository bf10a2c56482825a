"""The list, map, struct, union, JSON, blob and bit-string functions against DuckDB and plain Python.

Each function is used as a model would use it, over the seeded table of awkward values that
test_diff_std builds (empty and Unicode text, the 64-bit bounds, signed zeros and infinities,
missing values), and asked again as hand-written DuckDB SQL over the same table: what a call of
these names computes is what the database function of that name computes. Where the engine gives
a name a meaning of its own (a map's value rather than a one-element list, the size of a list as
well as of a map, a text joined from pieces of which one is missing), the reference is plain Python.
"""
from __future__ import annotations

import json
from typing import Any, Callable

import pytest

from test_diff_std import SEEDS, host, load_concept, same, table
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
from tolvin_duckdb.types import Integer, String

# (name, package expression over the row, reference: DuckDB SQL over the table `sample`, or a
# function of the row's values)
_CASES: list[tuple[str, Callable, Any]] = [
    # lists: 1-based and negative positions, slices past either end, a missing bound
    ("list_slice", lambda r: L.list_slice(L.list_value(10, 20, 30, 40, 50), r.k, r.j),
     "list_slice([10, 20, 30, 40, 50], k, j)"),
    ("list_slice_negative_start", lambda r: L.list_slice(L.list_value(10, 20, 30, 40, 50), r.j, r.k),
     "list_slice([10, 20, 30, 40, 50], j, k)"),
    ("list_slice_of_pieces", lambda r: L.list_slice(S.split(r.s, ","), r.j, r.k),
     "list_slice(string_split(s, ','), j, k)"),
    ("list_slice_huge_bounds", lambda r: L.list_slice(L.list_value(1, 2, 3), r.i, r.i), "list_slice([1, 2, 3], i, i)"),
    ("list_slice_missing_end", lambda r: L.list_slice(L.list_value(1, 2, 3), r.k, None),
     "list_slice([1, 2, 3], k, NULL)"),
    ("list_position", lambda r: L.list_position(S.split(r.s, ","), r.t), "list_position(string_split(s, ','), t)"),
    ("list_position_of_missing", lambda r: L.list_position(L.list_value(r.i, r.k, 5), r.k),
     "list_position([i, k, 5], k)"),
    ("list_contains", lambda r: L.list_contains(S.split(r.s, ","), r.t), "list_contains(string_split(s, ','), t)"),
    ("list_contains_missing", lambda r: L.list_contains(L.list_value(r.i, r.k, 5), r.k),
     "list_contains([i, k, 5], k)"),
    ("list_append", lambda r: L.list_append(S.split(r.s, ","), r.t), "list_append(string_split(s, ','), t)"),
    ("list_prepend", lambda r: L.list_prepend(r.t, S.split(r.s, ",")), "list_prepend(t, string_split(s, ','))"),
    ("list_concat", lambda r: L.list_concat(S.split(r.s, ","), S.split(r.t, "")),
     "list_concat(string_split(s, ','), string_split(t, ''))"),
    ("list_concat_empty", lambda r: L.list_concat(L.list_value(), S.split(r.s, ",")),
     "list_concat([], string_split(s, ','))"),
    ("list_sort_characters", lambda r: L.list_sort(S.split(r.s, "")), "list_sort(string_split(s, ''))"),
    ("list_sort_missing_last", lambda r: L.list_sort(L.list_value(r.i, r.j, r.k)), "list_sort([i, j, k])"),
    ("list_reverse", lambda r: L.list_reverse(S.split(r.s, "")), "list_reverse(string_split(s, ''))"),
    ("list_filter", lambda r: L.list_filter(S.split(r.s, ","), "x -> length(x) > 0"),
     "list_filter(string_split(s, ','), x -> length(x) > 0)"),
    ("list_transform", lambda r: L.list_transform(S.split(r.s, ","), "x -> upper(x)"),
     "list_transform(string_split(s, ','), x -> upper(x))"),
    ("list_reduce", lambda r: L.list_reduce(L.list_value(r.j, r.k, 5), "(a, b) -> a * 10 + b"),
     "list_reduce([j, k, 5], (a, b) -> a * 10 + b)"),
    ("list_inner_product", lambda r: L.list_inner_product(L.list_value(M.coalesce(r.x, 1.0), 2.0), L.list_value(-1.5, M.coalesce(r.j, 1))),
     "list_inner_product([coalesce(x, 1.0), 2.0], [-1.5, coalesce(j, 1)])"),
    ("list_cosine_similarity",
     lambda r: L.list_cosine_similarity(L.list_value(M.coalesce(r.x, 1.0), 2.0), L.list_value(-1.5, 0.5)),
     "list_cosine_similarity([coalesce(x, 1.0), 2.0], [-1.5, 0.5])"),
    # list values: a missing element keeps its place, nesting, text that needs quoting
    ("list_value_missing_middle", lambda r: L.list_value(r.i, None, r.k), "[i, NULL, k]"),
    ("list_value_nested", lambda r: L.list_value(L.list_value(r.i, r.j), L.list_value()), "[[i, j], []]"),
    ("list_value_texts", lambda r: L.list_value(r.t, "a'b", "日本", "\\n", "", "\U0001f600"),
     "[t, 'a''b', '日本', '\\n', '', '\U0001f600']"),
    ("list_value_numbers", lambda r: L.list_value(r.f, 1e300, -0.0, 0.1, 2**63 - 1),
     "[f, 1e300, -0.0, 0.1, 9223372036854775807]"),
    # datetime text with an offset beside a DateTime element is its instant, as in a comparison
    ("list_value_datetime_and_offset_text", lambda r: L.list_value(r.ts, D.datetime(2000, 1, 1, 12, tz="+05:00")),
     "[ts, TIMESTAMP '2000-01-01 07:00:00']"),
    ("list_of_structs", lambda r: L.list_value(ST.struct_pack(a=r.i), ST.struct_pack(a=r.j)), "[{'a': i}, {'a': j}]"),
    # host lists as list values: a None element keeps its place
    ("host_list_position", lambda r: L.list_position(["a", None, "b"], r.t), "list_position(['a', NULL, 'b'], t)"),
    ("host_list_cardinality", lambda r: MP.cardinality([r.i, None, 3]), lambda row: 3),
    ("host_list_slice", lambda r: L.list_slice([10, None, 30], r.k, r.j), "list_slice([10, NULL, 30], k, j)"),
    # maps
    ("cardinality_of_map", lambda r: MP.cardinality(MP.map(L.list_value("a", "b"), L.list_value(r.i, r.j))),
     lambda row: 2),
    ("cardinality_of_list", lambda r: MP.cardinality(L.list_value(r.i, None)), lambda row: 2),
    ("cardinality_of_pieces", lambda r: MP.cardinality(S.split(r.s, "")), lambda row: len(row["s"]) or 1),
    ("element_at", lambda r: MP.element_at(MP.map(L.list_value("a", "b", "ab"), L.list_value(r.i, r.j, r.k)), r.t),
     lambda row: {"a": row["i"], "b": row["j"], "ab": row["k"]}.get(row["t"])),
    ("map_keys", lambda r: MP.map_keys(MP.map(L.list_value(S.concat("k", M.coalesce(r.t, "?")), "zz"),
                                              L.list_value(r.i, r.j))),
     "map_keys(map(['k' || coalesce(t, '?'), 'zz'], [i, j]))"),
    ("map_values", lambda r: MP.map_values(MP.map(L.list_value(S.concat("k", M.coalesce(r.t, "?")), "zz"),
                                                  L.list_value(r.i, r.j))),
     "map_values(map(['k' || coalesce(t, '?'), 'zz'], [i, j]))"),
    ("map_entries", lambda r: MP.map_entries(MP.map(L.list_value("a", "b"), L.list_value(r.i, r.j))),
     "map_entries(map(['a', 'b'], [i, j]))"),
    ("map_from_entries",
     lambda r: MP.element_at(MP.map_from_entries(L.list_value(ST.struct_pack(k="a", v=r.i),
                                                              ST.struct_pack(k="b", v=r.j))), r.t),
     lambda row: {"a": row["i"], "b": row["j"]}.get(row["t"])),
    # structs and unions
    ("struct_extract", lambda r: ST.struct_extract(ST.struct_pack(a=r.s, b=r.i), "b"), lambda row: row["i"]),
    ("struct_field_names_to_quote",
     lambda r: ST.struct_extract(ST.struct_pack(**{"my field": r.s, "O'k": r.i, '"q"': r.f}), "O'k"),
     lambda row: row["i"]),
    ("struct_nested", lambda r: ST.struct_extract(ST.struct_extract(ST.struct_pack(o=ST.struct_pack(x=r.f)), "o"), "x"),
     lambda row: row["f"]),
    ("struct_whole", lambda r: ST.struct_pack(a=r.s, b=r.i), lambda row: {"a": row["s"], "b": row["i"]}),
    ("struct_missing_field_value", lambda r: ST.struct_pack(a=None, b=r.i), lambda row: {"a": None, "b": row["i"]}),
    ("struct_field_case", lambda r: ST.struct_extract(ST.struct_pack(Ab=r.i), "ab"), "struct_extract({'Ab': i}, 'ab')"),
    ("union_extract", lambda r: U.union_extract(U.union_value(num=r.i), "num"), lambda row: row["i"]),
    ("union_tag", lambda r: U.union_tag(U.union_value(num=r.i)), lambda row: "num"),
    # JSON
    ("json_object", lambda r: J.json_object(a=r.s, b=r.i, c=r.f), "json_object('a', s, 'b', i, 'c', f)"),
    ("json_object_missing_values", lambda r: J.json_object(a=None, b=None), lambda row: '{"a":null,"b":null}'),
    ("json_array_missing_last", lambda r: J.json_array(r.s, None), "json_array(s, NULL)"),
    ("json_array_literals", lambda r: J.json_array(r.i, "a'b\\\"", 2**62, 1.5, None, True),
     "json_array(i, 'a''b\\\"', 4611686018427387904, 1.5, NULL, true)"),
    ("json_extract", lambda r: J.json_extract(J.json_object(a=r.s, b=r.i), "$.b"),
     "json_extract(json_object('a', s, 'b', i), '$.b')"),
    ("json_extract_double", lambda r: J.json_extract_string(J.json_object(n=r.i, f=r.f), "$.f"),
     "json_extract_string(json_object('n', i, 'f', f), '$.f')"),
    ("json_extract_index", lambda r: J.json_extract_string(J.json_array(r.s, r.t, r.i), "$[1]"),
     "json_extract_string(json_array(s, t, i), '$[1]')"),
    ("json_extract_from_end", lambda r: J.json_extract_string(J.json_array(r.s, r.t, r.i), "$[#-1]"),
     "json_extract_string(json_array(s, t, i), '$[#-1]')"),
    ("json_type", lambda r: J.json_type(J.json_extract(J.json_array(r.i, r.s, r.f, None), "$[2]")),
     "json_type(json_extract(json_array(i, s, f, NULL), '$[2]'))"),
    ("json_valid", lambda r: J.json_valid(r.s), "json_valid(s)"),
    ("json_keys", lambda r: J.json_keys(J.json_object(**{'a"b': r.s, "日本": r.i, "": r.f})),
     lambda row: ['a"b', "日本", ""]),
    ("json_structure", lambda r: J.json_structure(J.json_object(a=r.s, b=r.f)),
     "json_structure(json_object('a', s, 'b', f))"),
    # blobs
    ("hex_of_text", lambda r: B.hex(B.encode(r.s)), lambda row: row["s"].encode().hex().upper()),
    ("hex_of_integer", lambda r: B.hex(r.i), "hex(i)"),
    ("unhex_round_trip", lambda r: B.decode(B.unhex(B.hex(B.encode(r.s)))), lambda row: row["s"]),
    ("unhex_lower_case", lambda r: B.hex(B.unhex("ab0f")), lambda row: "AB0F"),
    # bit strings: indexes from 0 on the left, positions from 1
    ("bit_count_of_integer", lambda r: BS.bit_count(r.i), lambda row: bin(row["i"] & (2**64 - 1)).count("1")),
    ("bit_count_of_bits", lambda r: BS.bit_count(N.cast(r.i, "BIT")), lambda row: bin(row["i"] & (2**64 - 1)).count("1")),
    ("get_bit", lambda r: BS.get_bit(N.cast(r.i, "BIT"), M.abs(r.k)),
     lambda row: int(format(row["i"] & (2**64 - 1), "064b")[abs(row["k"])])),
    ("set_bit", lambda r: N.cast(BS.set_bit(N.cast(r.i, "BIT"), M.abs(r.k) * 7, 0), "VARCHAR"),
     lambda row: (lambda bits, at: bits[:at] + "0" + bits[at + 1:])(format(row["i"] & (2**64 - 1), "064b"),
                                                                     abs(row["k"]) * 7)),
    ("bit_position", lambda r: BS.bit_position(N.cast("101", "BIT"), N.cast(r.i, "BIT")),
     lambda row: format(row["i"] & (2**64 - 1), "064b").find("101") + 1),
    # text joined from pieces, one of them missing: missing, as with a property that has no value
    ("join_with_missing_piece", lambda r: S.join([r.s, None, r.t], "|"), lambda row: None),
]

_INPUTS = ("s", "t", "i", "j", "k", "f", "x")


def _python_answers(ref: Callable, rows: list, build: Callable) -> dict:
    """Per row id, the Python answer; rows with a missing input that the case reads are left out."""
    used = _columns_read(build)
    return {row["id"]: ref(row) for row in rows if all(row[c] is not None for c in used)}


def _columns_read(build: Callable) -> set:
    names = set(build.__code__.co_names)
    return {c for c in _INPUTS if c in names}


def _sql_answers(t: Any, sql: str) -> dict:
    frame = t.model.con.execute(f"SELECT id, {sql} AS v FROM sample").df()
    return {key: host(value) for key, value in frame.itertuples(index=False, name=None)}


def _agrees(got: Any, expected: Any) -> bool:
    if isinstance(got, str) and isinstance(expected, (dict, list)) and not isinstance(expected, str):
        return False
    return got == expected or same(got, expected)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize(("name", "build", "ref"), _CASES, ids=[case[0] for case in _CASES])
def test_structured_function_in_select(name: str, build: Callable, ref: Any, seed: int) -> None:
    t = table(seed)
    got = {key: host(value) for key, value in t.select(t.Row.id, build(t.Row).alias("v"))}
    expected = _sql_answers(t, ref) if isinstance(ref, str) else _python_answers(ref, t.rows, build)
    # A missing value is a row with a missing cell, never a row left out.
    assert sorted(got) == sorted(row["id"] for row in t.rows)
    wrong = {key: (got.get(key, "<no row>"), value) for key, value in expected.items()
             if not _agrees(got.get(key), value)}
    assert not wrong, f"{name}, seed {seed}: (package, reference) per row id: {dict(list(wrong.items())[:6])}"


# Conditions over structured values, as filters: the rows kept against DuckDB's WHERE.
_FILTERS: list[tuple[str, Callable, str]] = [
    ("list_contains", lambda r: L.list_contains(S.split(r.s, ","), r.t), "list_contains(string_split(s, ','), t)"),
    ("cardinality", lambda r: MP.cardinality(S.split(r.s, ",")) > 2, "len(string_split(s, ',')) > 2"),
    ("element_at", lambda r: MP.element_at(MP.map(L.list_value("a", "b"), L.list_value(r.i, r.j)), r.t) > 0,
     "map_extract_value(map(['a', 'b'], [i, j]), t) > 0"),
    ("struct_field", lambda r: ST.struct_extract(ST.struct_pack(a=r.s, b=r.k), "b") >= 3,
     "struct_extract({'a': s, 'b': k}, 'b') >= 3"),
    ("json_valid", lambda r: J.json_valid(r.s), "json_valid(s)"),
    ("json_field", lambda r: J.json_extract_string(J.json_object(a=r.t), "$.a") == "a",
     "json_extract_string(json_object('a', t), '$.a') = 'a'"),
    ("list_position", lambda r: L.list_position(L.list_value(3, 1, 4), r.k) == 2, "list_position([3, 1, 4], k) = 2"),
    ("get_bit", lambda r: BS.get_bit(N.cast(r.i, "BIT"), M.abs(r.k)) == 1, "get_bit(CAST(i AS BIT), abs(k)::INTEGER) = 1"),
]


@pytest.mark.parametrize("seed", SEEDS)
def test_structured_conditions_in_where(seed: int) -> None:
    t = table(seed)
    wrong = {}
    for name, build, sql in _FILTERS:
        got = sorted(key for (key,) in t.select(t.Row.id, where=(build(t.Row),)))
        expected = sorted(key for (key,) in t.model.con.execute(f"SELECT id FROM sample WHERE {sql}").fetchall())
        if got != expected:
            wrong[name] = (sorted(set(got) - set(expected)), sorted(set(expected) - set(got)))
    assert not wrong, f"seed {seed}: (kept only by the package, kept only by DuckDB): {wrong}"


def test_properties_defined_from_structured_values() -> None:
    """Rules whose values come out of lists, maps, structs and JSON, read back as properties."""
    rows = [row for row in table(0).rows]
    m = td.Model()
    Row = load_concept(m, "Sample", [("s", String), ("t", String), ("i", Integer), ("k", Integer)], rows)
    Row.pieces = m.Property(f"{Row} has {Integer:pieces}")
    Row.second = m.Property(f"{Row} has {String:second}")
    Row.picked = m.Property(f"{Row} has {Integer:picked}")
    Row.doc = m.Property(f"{Row} has {String:doc}")
    m.define(Row.pieces(MP.cardinality(S.split(Row.s, ","))))
    m.define(Row.second(J.json_extract_string(J.json_array(Row.s, Row.t), "$[1]")))
    m.define(Row.picked(ST.struct_extract(ST.struct_pack(a=Row.i, b=Row.k), "b")))
    m.define(Row.doc(N.cast(J.json_object(key=Row.t), "VARCHAR")))
    got = {key: (pieces, second, picked, doc) for key, pieces, second, picked, doc in
           (tuple(host(v) for v in record) for record in
            m.where().select(Row.id, Row.pieces, Row.second, Row.picked, Row.doc).to_df().itertuples(index=False))}
    for row in rows:
        expected = (
            None if row["s"] is None else len(row["s"].split(",")),
            row["t"],
            row["k"],
            json.dumps({"key": row["t"]}, ensure_ascii=False, separators=(",", ":")),
        )
        assert got.get(row["id"]) == expected, (row["id"], got.get(row["id"]), expected)
