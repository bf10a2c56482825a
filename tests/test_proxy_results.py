"""A write through the model's connection answers with its own result.

The proxy asks the engine which views read a written table; those questions run before the write,
so the caller fetches the write's row count, not the answer to a lookup.
"""
from __future__ import annotations

import pathlib

import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"


@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_first_and_later_writes_return_their_row_counts():
    model = tolvin_duckdb.Model()
    model.con.execute("CREATE TABLE t(a INTEGER)")
    steps = [
        ("INSERT INTO t VALUES (1), (2)", [(2,)]),
        ("INSERT INTO t VALUES (3)", [(1,)]),
        ("UPDATE t SET a = a + 1", [(3,)]),
        ("DELETE FROM t WHERE a > 2", [(2,)]),
        ("SELECT a FROM t", [(2,)]),
    ]
    for sql, expected in steps:
        assert model.con.execute(sql).fetchall() == expected, sql


# Every statement runs on the model's connection and on a plain DuckDB connection, read the way named beside it.
# Table t has no view (an UPDATE of one column by a key is announced as an edge after it); w and x have views
# (a write that returns rows is not captured: the views are sent its table again after it).
RETURNING_WRITES = [
    ("UPDATE t SET v = 5 WHERE k = 1 RETURNING k, v", "fetchall"),
    ("INSERT INTO w VALUES (9, 9) RETURNING k", "fetchall"),
    ("DELETE FROM w WHERE k < 3 RETURNING *", "fetchall"),
    ("INSERT INTO w VALUES (3, 3), (4, 4) RETURNING v, k AS v, 'returning' AS s", "df"),
    ("UPDATE t SET v = 6 WHERE k = 2 RETURNING v AS \"Count\"", "fetchall"),
    ("UPDATE t SET v = 9 WHERE k = 2 RETURNING union_value(s := 'a')::UNION(i INTEGER, s VARCHAR) AS un", "arrow"),
    ("UPDATE t SET v = ? WHERE k = ? RETURNING *", "fetchone"),
    ("DELETE FROM w WHERE k = 99 RETURNING *", "fetchall"),
    ("UPDATE x SET k = k + 1 RETURNING *", "arrow"),
    ("DELETE FROM x RETURNING * EXCLUDE (k)", "arrow"),
    # No RETURNING of its own: the write's count, as before.
    ("UPDATE t SET v = 7 WHERE k = 2 -- RETURNING k", "fetchall"),
    ("INSERT INTO w VALUES (5, 5) /* RETURNING k */", "fetchall"),
    ("UPDATE w SET v = 1 WHERE v::VARCHAR = ' returning '", "fetchall"),
]

# Values whose type a plain Arrow export would not give back (BIT, TIME WITH TIME ZONE, UHUGEINT above DECIMAL(38)).
TYPED_COLUMNS = (
    "1 AS k, '0101'::BIT AS b, TIMETZ '12:34:56+05:30' AS tz, 340282366920938463463374607431768211455::UHUGEINT AS u, "
    "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::UUID AS id, INTERVAL '1 month' AS i, TIMESTAMP_NS '2024-01-02 "
    "03:04:05.123456789' AS ns, TIMESTAMPTZ '2024-01-02 03:04:05+02' AS ts, DATE 'infinity' AS d, "
    "MAP {'a': 1} AS m, '\\x00ab'::BLOB AS bl, {'a b': [1]} AS st, 'x'::ENUM('x', 'y') AS e"
)


def _read(con, sql, how):
    result = con.execute(sql, [8, 1]) if "?" in sql else con.execute(sql)
    description = result.description
    if how == "df":
        return description, result.df().to_dict("list")
    if how == "arrow":
        return description, result.to_arrow_table()
    return description, getattr(result, how)()


@pytest.mark.filterwarnings("ignore:marlo. F-IVM view\\(s\\) .* were created over base tables that already hold rows")
@pytest.mark.filterwarnings("ignore:marlo. F-IVM view .* was sent the table's rows anew")
@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_a_write_returning_rows_answers_them_when_upkeep_runs_after_it():
    """The statements the upkeep runs after a write took the place of the rows its RETURNING clause gave: the
    caller read [] (or the first returned value read as a row count)."""
    import duckdb

    model = tolvin_duckdb.Model()
    plain = duckdb.connect()
    for con in (model.con, plain):
        con.execute("CREATE TABLE t (k INTEGER, v INTEGER)")
        con.execute("INSERT INTO t VALUES (1, 1), (2, 2)")
        con.execute("CREATE TABLE w (k INTEGER PRIMARY KEY, v INTEGER)")
        con.execute(f"CREATE TABLE x AS SELECT {TYPED_COLUMNS}")
    model.con.execute("SELECT marlo_create_incremental_view('__fivm__w', 'SELECT k, v FROM w', 'boolean')").fetchall()
    model.con.execute("SELECT marlo_create_incremental_view('__fivm__x', 'SELECT k FROM x', 'natural')").fetchall()
    for sql, how in RETURNING_WRITES:
        got, want = _read(model.con, sql, how), _read(plain, sql, how)
        assert got[0] == want[0], sql
        assert got[1].equals(want[1]) if how == "arrow" else got[1] == want[1], sql
    assert model.con.execute("SELECT k, v FROM marlo_fivm_view('__fivm__w') ORDER BY k").fetchall() == [
        (3, 3),
        (4, 4),
        (5, 5),
        (9, 9),
    ]
    assert model.con.execute("SELECT count(*) FROM marlo_fivm_view('__fivm__x')").fetchall() == [(0,)]


@pytest.mark.filterwarnings("ignore:marlo. F-IVM view .* was sent the table's rows anew")
@pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")
def test_a_write_returning_rows_inside_a_transaction_keeps_the_connection_settings():
    model = tolvin_duckdb.Model()
    con = model.con
    con.execute("CREATE TABLE w (k INTEGER PRIMARY KEY, v INTEGER)")
    # The kept rows are read back as a Python variable, which this connection does not do on its own.
    con.execute("SET python_enable_replacements = false")
    con.execute("SELECT marlo_create_incremental_view('__fivm__w', 'SELECT k, v FROM w', 'boolean')").fetchall()
    con.execute("BEGIN")
    assert con.execute("INSERT INTO w VALUES (1, 1), (2, 2) RETURNING k").fetchall() == [(1,), (2,)]
    assert con.execute("UPDATE w SET v = 7 WHERE k = 2 RETURNING v").fetchone() == (7,)
    con.execute("ROLLBACK")
    assert con.execute("SELECT count(*) FROM w").fetchall() == [(0,)]

    # A write that fails aborts the transaction; the connection's Arrow export is as it was once it ends.
    con.execute("INSERT INTO w VALUES (1, 1)")
    con.execute("BEGIN")
    with pytest.raises(Exception, match="(?i)duplicate key"):
        con.execute("INSERT INTO w VALUES (1, 1) RETURNING k")
    con.execute("ROLLBACK")
    settings = "SELECT current_setting('arrow_lossless_conversion'), current_setting('python_enable_replacements')"
    assert con.execute(settings).fetchall() == [(False, False)]
    assert con.execute("SELECT k, v FROM marlo_fivm_view('__fivm__w')").fetchall() == [(1, 1)]
