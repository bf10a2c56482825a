"""Incremental views over every kind of value, and bag views, under writes, against the query over the table.

A view keeps the rows it was sent as texts and casts them back to the column types when it is read. Each case
below stores values of one type through every road a row takes into a view (a bulk load, captured inserts,
the rows an UPDATE replaces, deletes, a keyless table holding a row twice, a rolled back transaction, a write
whose rows are not captured) and compares the view with DuckDB's own answer over the table: the text of each
value, so a value that comes back as another one of equal sort (an interval of 30 days for one of a month)
shows too. Bag ('natural') views, which count each copy of a row, go through the same roads and are compared
with a hand-written count per distinct row.
"""
from __future__ import annotations

import heapq
import warnings
from typing import Any

import duckdb
import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.fivm import fivm_bulk_load

# Per type: the values stored, as SQL; every value is inserted, then each row takes the next row's value.
VALUES = {
    "MAP(VARCHAR, INTEGER)": ["MAP {'a': 1, 'b': NULL}", "MAP {}", "MAP {'it''s': 2, 'x=y, z': 3}"],
    "MAP(INTEGER, STRUCT(x VARCHAR[]))": ["MAP {1: {'x': ['a']}, 2: {'x': []}}", "MAP {3: NULL}"],
    "ENUM('a', 'b b', 'c''d')": ["'a'", "'b b'", "'c''d'"],
    "INTERVAL": ["INTERVAL '1 month'", "INTERVAL '1 day 3 hours 0.000001 seconds'", "INTERVAL '-2 years 3 days'"],
    "BLOB": ["'\\x00ab\\xFF\\x80'::BLOB", "''::BLOB", "'a\\x5Cb''c\\x0A'::BLOB"],
    "UUID": ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "'00000000-0000-0000-0000-000000000000'"],
    "HUGEINT": ["170141183460469231731687303715884105727", "-170141183460469231731687303715884105728"],
    "UHUGEINT": ["340282366920938463463374607431768211455", "0"],
    "DECIMAL(38,10)": ["1234567890123456789012345678.0123456789", "0", "-0.0000000001"],
    "TIMESTAMPTZ": ["'2024-01-02 03:04:05.123456+02'", "'infinity'", "'1969-12-31 23:59:59-11'"],
    "TIME": ["'23:59:59.999999'", "'00:00:00'"],
    "TIMETZ": ["'12:34:56+05:30'", "'00:00:00-15:59'"],
    "TIMESTAMP_NS": ["'2024-01-02 03:04:05.123456789'", "'1677-09-22 00:00:00.000000001'"],
    "TIMESTAMP": ["'2024-01-02 03:04:05.5'", "'-infinity'"],
    "DATE": ["'2024-02-29'", "'infinity'", "'0044-03-15 (BC)'"],
    "BIT": ["'0101'::BIT", "'1'::BIT"],
    "STRUCT(a INTEGER, b VARCHAR)[]": ["[{'a': 1, 'b': 'x'}, NULL, {'a': NULL, 'b': NULL}]", "[]"],
    "STRUCT(a INTEGER[], b STRUCT(c VARCHAR))": ["{'a': [], 'b': {'c': NULL}}", "{'a': NULL, 'b': NULL}"],
    "VARCHAR": ["'it''s \"q\"'", "'line\nbreak\ttab'", "'ünï 🙂 ∑'", "''", "'\\'", "'NULL'", "'a' || chr(0) || 'b'"],
    "DOUBLE": ["'nan'::DOUBLE", "'inf'::DOUBLE", "'-inf'::DOUBLE", "0.1", "-0.0", "5e-324"],
    "FLOAT": ["'nan'::FLOAT", "0.1::FLOAT", "3.4028235e38::FLOAT"],
    "INTEGER[][]": ["[[], [1, NULL]]", "[]"],
    "INTEGER[3]": ["[1, 2, NULL]"],
    "VARCHAR[]": ["['a''b', NULL, 'c\\d', '', 'x]']"],
}


def _view_of(con: Any, name: str, sql: str, semiring: str = "boolean") -> None:
    con.execute("SELECT marlo_create_incremental_view(?, ?, ?)", [name, sql, semiring]).fetchall()


def _assert_views_answer(con: Any, views: dict[str, str], columns: str, expected: str, step: Any) -> None:
    """Each view's rows (`columns` of them) against `expected` with the view's query in its braces."""
    for name, sql in views.items():
        got = con.execute(f"SELECT {columns} FROM marlo_fivm_view('{name}') ORDER BY ALL").fetchall()
        want = con.execute(expected.format(sql) + " ORDER BY ALL").fetchall()
        assert got == want, (step, name)


@pytest.fixture(scope="module")
def model() -> Any:
    return tolvin_duckdb.Model()


@pytest.mark.parametrize("type_", list(VALUES))
def test_a_value_of_every_type_comes_back_from_the_view_as_the_table_holds_it(model: Any, type_: str) -> None:
    con, values = model.con, VALUES[type_]
    table = "t_" + str(list(VALUES).index(type_))
    con.execute(f"CREATE TABLE {table} (k INTEGER PRIMARY KEY, v {type_})")
    # A table without a key holds a row twice; deleting one copy leaves the row in the view.
    con.execute(f"CREATE TABLE {table}_bag (v {type_})")
    con.execute(f"INSERT INTO {table} VALUES (0, {values[0]})")
    con.execute(f"INSERT INTO {table}_bag VALUES ({values[-1]}), ({values[-1]}), ({values[0]})")
    queries = {
        f"__fivm__{table}": f"SELECT k, v, CAST(v AS VARCHAR) AS txt, v IS NULL AS missing FROM {table}",
        f"__fivm__{table}_bag": f"SELECT v, CAST(v AS VARCHAR) AS txt, v IS NULL AS missing FROM {table}_bag",
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, sql in queries.items():
            _view_of(con, name, sql)
    fivm_bulk_load(con, f"__fivm__{table}", table)
    fivm_bulk_load(con, f"__fivm__{table}_bag", f"{table}_bag")

    def check(step: str) -> None:
        # The typed value is compared by its text, which tells apart what compares equal (a month, 30 days).
        _assert_views_answer(con, queries, "* EXCLUDE (v, payload)", "SELECT DISTINCT * EXCLUDE (v) FROM ({})", step)

    check("bulk load")
    for i, value in enumerate(values, 1):
        con.execute(f"INSERT INTO {table} VALUES ({i}, {value})")
    con.execute(f"INSERT INTO {table} VALUES (100, NULL)")
    check("insert")
    for i in range(1, len(values) + 1):
        con.execute(f"UPDATE {table} SET v = {values[i % len(values)]} WHERE k = {i}")
    con.execute(f"UPDATE {table} SET v = NULL WHERE k = 0")
    check("update")
    con.execute(f"DELETE FROM {table} WHERE k BETWEEN 1 AND 2")
    con.execute(f"DELETE FROM {table}_bag WHERE rowid = 0")
    check("delete")
    con.execute("BEGIN")
    con.execute(f"INSERT INTO {table} VALUES (50, {values[0]})")
    con.execute(f"DELETE FROM {table} WHERE k = 0")
    con.execute(f"DELETE FROM {table}_bag")
    con.execute("ROLLBACK")
    check("rollback")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # The rows of an UPDATE ... FROM are not captured: the views are sent the table anew.
        con.execute(f"UPDATE {table} SET v = s.v FROM (SELECT v FROM {table}_bag LIMIT 1) AS s WHERE k = 100")
    check("table sent anew")
    con.execute(f"DELETE FROM {table}")
    check("delete all")


def test_a_union_column_is_refused_where_its_member_would_be_lost(model: Any) -> None:
    """A union's text does not tell its member: union_value(i := 5) and union_value(s := '5') are both '5'."""
    con = model.con
    con.execute("CREATE TABLE tagged (k INTEGER, u UNION(i INTEGER, s VARCHAR))")
    con.execute("CREATE TABLE nested (k INTEGER, p STRUCT(\"union\" INTEGER, w UNION(a DATE, b BLOB)[]))")
    con.execute("CREATE TABLE plain (k INTEGER)")
    cases = [
        ("SELECT marlo_create_incremental_view('__fivm__tagged', 'SELECT k FROM tagged', 'boolean')", "u", "tagged"),
        ("SELECT marlo_create_incremental_view('__fivm__nested', 'SELECT k FROM nested', 'natural')", "p", "nested"),
        (
            "SELECT marlo_create_incremental_view_recursive('__fivm__rec', '\"k\" INTEGER', "
            "'SELECT t.k FROM __fivm__rec AS r JOIN tagged AS t ON t.k = r.k', 'boolean')",
            "u",
            "tagged",
        ),
    ]
    for sql, column, table in cases:
        with pytest.raises(duckdb.Error, match=f'column "{column}" of table "{table}" has type .*UNION'):
            con.execute(sql).fetchall()
    # A union column added after the view was made: its reading is refused, not answered with other values.
    _view_of(con, "__fivm__plain", "SELECT k FROM plain")
    con.execute("INSERT INTO plain VALUES (1)")
    con.execute("ALTER TABLE plain ADD COLUMN u UNION(i INTEGER, s VARCHAR)")
    with pytest.raises(duckdb.Error, match='column "u" of table "plain" has type UNION'):
        con.execute("SELECT * FROM marlo_fivm_view('__fivm__plain')").fetchall()


BAG_VIEWS = {
    "__fivm__bag_join": "SELECT p.grp, e.tag FROM e JOIN p ON p.id = e.dst",
    "__fivm__bag_edges": "SELECT src, tag FROM e",
}

# Each step a write the bag views must follow; the second item names a pass-through or method road.
BAG_STEPS = [
    "INSERT INTO e VALUES (1, 2, 'x')",
    "INSERT INTO e VALUES (3, 1, 'y'), (3, 1, 'y'), (2, 2, NULL)",
    "DELETE FROM e WHERE rowid = (SELECT min(rowid) FROM e WHERE src = 1)",
    "UPDATE e SET tag = 'z' WHERE src = 3",
    "UPDATE p SET grp = 'c' WHERE id = 2",
    "DELETE FROM p WHERE id = 1",
    "INSERT OR IGNORE INTO p VALUES (2, 'q'), (1, 'a')",
    "INSERT INTO p VALUES (3, 'u') ON CONFLICT (id) DO UPDATE SET grp = excluded.grp",
    "UPDATE e SET tag = p.grp FROM p WHERE p.id = e.dst",
    "DELETE FROM e WHERE src IN (SELECT id FROM p WHERE grp = 'u')",
    "INSERT INTO e SELECT id, id, grp FROM p",
    "/* c */ INSERT INTO e VALUES (9, 9, 'c')",
    "INSERT INTO e VALUES (8, 8, 'd'); DELETE FROM e WHERE src = 9",
    ("executemany", "INSERT INTO e VALUES (?, ?, ?)", [[5, 1, "m"], [5, 1, "m"]]),
    ("sql", "DELETE FROM e WHERE src = 5 AND rowid = (SELECT max(rowid) FROM e WHERE src = 5)"),
    ("rollback", "INSERT INTO e VALUES (1, 2, 'x')", "DELETE FROM e WHERE src = 8", "UPDATE e SET tag = 'r'"),
    ("commit", "INSERT INTO e VALUES (1, 2, 'x')", "DELETE FROM e WHERE src = 8"),
    ("append",),
    "TRUNCATE e",
]


def test_bag_views_count_every_copy_of_a_row_through_every_write_road() -> None:
    """A 'natural' view counts each copy of a row; plain writes used to leave it as it was, warned once and
    then answered stale. Its rows are sent once per copy written, as a Boolean view's are."""
    m = tolvin_duckdb.Model()
    con = m.con
    con.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, grp VARCHAR)")
    con.execute("CREATE TABLE e (src INTEGER, dst INTEGER, tag VARCHAR)")
    con.execute("INSERT INTO p VALUES (1, 'a'), (2, 'b'), (3, 'a')")
    con.execute("INSERT INTO e VALUES (1, 2, 'x'), (1, 2, 'x'), (2, 3, NULL)")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        con.execute(f"SELECT marlo_create_incremental_view('__fivm__bag_join', '{BAG_VIEWS['__fivm__bag_join']}', "
                    "'natural')").fetchall()
    # Made over stored rows, it starts empty: that is said, as for a Boolean view.
    assert any("already hold rows" in str(w.message) for w in caught)
    _view_of(con, "__fivm__bag_edges", BAG_VIEWS["__fivm__bag_edges"], "natural")
    for name, tables in (("__fivm__bag_join", ("p", "e")), ("__fivm__bag_edges", ("e",))):
        for table in tables:
            fivm_bulk_load(con, name, table)

    def check(step: Any) -> None:
        _assert_views_answer(con, BAG_VIEWS, "*", "SELECT *, count(*)::DOUBLE FROM ({}) GROUP BY ALL", step)

    check("bulk load")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for step in BAG_STEPS:
            if isinstance(step, str):
                con.execute(step)
            elif step[0] == "executemany":
                con.executemany(step[1], step[2])
            elif step[0] == "sql":
                con.sql(step[1])
            elif step[0] in ("rollback", "commit"):
                con.execute("BEGIN")
                for sql in step[1:]:
                    con.execute(sql)
                con.execute(step[0].upper())
            else:
                con.append("e", pd.DataFrame({"src": [7, 7], "dst": [3, 3], "tag": ["f", "f"]}))
            check(step)
    # No write left a bag view out of step: none was reported as one.
    assert not [w for w in caught if "out of step" in str(w.message)]
    assert all(f.get("recovered") for f in getattr(m, "fivm_propagation_failures", None) or [])


def _least_distances(roads: list, start: int) -> dict:
    """Dijkstra over (source, target, weight) roads: the least distance from `start` to every key a road reaches."""
    best: dict = {}
    heap = [(0.0, start)]
    while heap:
        dist, node = heapq.heappop(heap)
        if node in best:
            continue
        best[node] = dist
        for source, target, weight in roads:
            if source == node and target not in best:
                heapq.heappush(heap, (dist + weight, target))
    best.pop(start)
    return best


def assert_that(holds: bool) -> None:
    assert holds


def test_a_weighted_view_no_write_keeps_is_refused_until_it_is_sent_its_table_again() -> None:
    """A tropical view made by hand takes its weights from a column only the caller knows: a plain write cannot
    keep it. It was warned once and then answered with the distances from before every later write."""
    m = tolvin_duckdb.Model()
    con = m.con
    con.execute("CREATE TABLE road (src BIGINT, dst BIGINT, w DOUBLE)")
    create = (
        "SELECT marlo_create_incremental_view_recursive('dist', '\"id\" BIGINT', "
        "'SELECT e.dst FROM dist AS p JOIN road AS e ON e.src = p.id', 'tropical')"
    )
    con.execute(create).fetchall()
    con.execute("SELECT marlo_fivm_propagate('dist', 'dist', 1, ['1'], '0', false)").fetchall()

    def answer() -> dict:
        return dict(con.execute("SELECT * FROM marlo_fivm_view('dist')").fetchall())

    def expected() -> dict:
        return _least_distances(con.execute("SELECT * FROM road").fetchall(), 1)

    writes = [
        lambda: con.sql("INSERT INTO road VALUES (1, 2, 5.0), (2, 3, 1.0), (1, 3, 9.0), (1, 3, 9.0)"),
        lambda: con.execute("UPDATE road SET w = 1.5 WHERE src = 1 AND dst = 3"),
        # The write's own answer (the rows it changed) is still there to read after the view is marked.
        lambda: assert_that(con.execute("DELETE FROM road WHERE dst = 3 AND src = 1").fetchall() == [(2,)]),
        lambda: con.append("road", pd.DataFrame({"src": [3], "dst": [4], "w": [2.0]})),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for write in writes:
            write()
            with pytest.raises(duckdb.Error, match='view "dist" is out of step with table "road".*fivm_bulk_load'):
                con.execute("SELECT * FROM marlo_fivm_view('dist')").fetchall()
            # Sent the table's rows anew, it answers for them; loading twice changes nothing.
            for _ in range(2):
                fivm_bulk_load(con, "dist", "road", payload_column="w")
            assert answer() == expected()
    assert answer() == {2: 5.0, 3: 6.0, 4: 8.0}
    # Made again under its name, the view holds the rows it held before, the missed write among them.
    con.execute("DELETE FROM road WHERE src = 3")
    con.execute(create)
    with pytest.raises(duckdb.Error, match='out of step with table "road"'):
        answer()
    fivm_bulk_load(con, "dist", "road", payload_column="w")
    assert answer() == expected() == {2: 5.0, 3: 6.0}


def test_a_write_answers_its_caller_as_the_write_alone_does() -> None:
    """The rows a write adds or removes were read off its own answer for the views, and the upkeep after a write
    (re-sending a table, announcing an edge) ran statements that took the place of its answer: its caller read
    [] instead of the rows it wrote."""
    m = tolvin_duckdb.Model()
    plain = duckdb.connect()
    writes = [
        "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, NULL)",
        "INSERT OR IGNORE INTO t VALUES (3, 'c'), (4, 'd')",
        "UPDATE t SET s = 'z' WHERE k > 1",
        "DELETE FROM t WHERE s = 'z'",
        "DELETE FROM t WHERE k = 99",
        "INSERT INTO t VALUES (1, 'e'), (5, 'f') ON CONFLICT (k) DO UPDATE SET s = excluded.s",
        "UPDATE t SET s = 'y' WHERE k = 5",
        # A table no view reads: an UPDATE of one column by a key is announced as an edge.
        "INSERT INTO u VALUES (1, 'a'), (2, 'a')",
        "UPDATE u SET s = 'b' WHERE k = 1",
    ]
    for con in (m.con, plain):
        con.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, s VARCHAR)")
        con.execute("CREATE TABLE u (k INTEGER, s VARCHAR)")
    _view_of(m.con, "__fivm__t", "SELECT k, s FROM t", "natural")
    with warnings.catch_warnings():
        # The upsert's rows are not captured: the view is sent the table anew, and that is said.
        warnings.simplefilter("ignore")
        for sql in writes:
            assert m.con.execute(sql).fetchall() == plain.execute(sql).fetchall(), sql
    assert m.con.execute("SELECT k, s FROM marlo_fivm_view('__fivm__t') ORDER BY k").fetchall() == [
        (1, "e"),
        (5, "y"),
    ]
