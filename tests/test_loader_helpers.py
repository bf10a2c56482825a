"""SQL text helpers: quoting, literals, type-name checks and the small probes the loaders share."""
from __future__ import annotations

import datetime as dt
import decimal
import uuid

import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb import concept_sql_text
from tolvin_duckdb.loader_helpers import (
    RenderedSQL,
    has_writable_id_column,
    lookup_condition,
    quote_identifier,
    sql_literal,
    sync_edge_cache,
    validate_sql_type_name,
)


@pytest.mark.parametrize(
    "name, quoted",
    [("id", '"id"'), ('a"b', '"a""b"'), ("", '""'), (5, '"5"'), ("x.y Z", '"x.y Z"')],
)
def test_quote_identifier(name, quoted):
    assert quote_identifier(name) == quoted


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "NULL"),
        (float("nan"), "NULL"),
        (np.float64("nan"), "NULL"),
        (pd.NaT, "NULL"),
        (pd.NA, "NULL"),
        (True, "TRUE"),
        (np.bool_(False), "FALSE"),
        (np.int64(5), "5"),
        (-7, "-7"),
        (1.5, "1.5e0"),
        (np.float64(0.25), "0.25e0"),
        (-0.0, "-0.0e0"),
        (1e16, "1e+16"),
        (float("inf"), "'inf'"),
        (float("-inf"), "'-inf'"),
        ("O'Brien", "'O''Brien'"),
        (RenderedSQL("0"), "'0'"),
        (dt.date(2020, 1, 2), "'2020-01-02'"),
        (dt.datetime(2020, 1, 2, 3, 4, 5), "'2020-01-02 03:04:05'"),
        (dt.datetime(2020, 1, 2, 5, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=2))), "'2020-01-02 03:04:05'"),
        (np.datetime64("2020-01-02T03:04:05.123456789"), "'2020-01-02T03:04:05.123456789'"),
        (decimal.Decimal("1.50"), "'1.50'"),
        (uuid.UUID(int=1), "'00000000-0000-0000-0000-000000000001'"),
    ],
)
def test_sql_literal(value, text):
    assert sql_literal(value) == text


def test_literals_read_back_as_the_values_they_render():
    con = tolvin_duckdb.Model().con
    hostile = "x'); DROP TABLE t; --"
    assert con.execute("SELECT " + sql_literal(hostile)).fetchone()[0] == hostile
    assert con.execute("SELECT 1 AS " + quote_identifier('a"; DROP')).description[0][0] == 'a"; DROP'


def test_float_literals_read_back_as_the_same_double():
    # A float written as plain decimal text is read as a DECIMAL and cast: the sign of a zero and
    # the last bit of a 17-digit value were lost. Each value is compared bit for bit.
    floats = [-0.0, 0.30000000000000004, 0.09698132768381157, 0.9151140310617001, 12345.678901234567,
              5e-324, 1.7976931348623157e308, -2.2250738585072014e-308, 1 / 3]
    con = tolvin_duckdb.Model().con
    con.execute("CREATE TABLE floats (x DOUBLE)")
    con.execute("INSERT INTO floats VALUES " + ", ".join("(" + sql_literal(x) + ")" for x in floats))
    stored = [row[0] for row in con.execute("SELECT x FROM floats").fetchall()]
    assert [x.hex() for x in stored] == [x.hex() for x in floats]


@pytest.mark.parametrize(
    "value, text",
    [(float("nan"), '"c" IS NULL'), (None, '"c" IS NULL'), (3, '"c" = 3'), ("a'b", "\"c\" = 'a''b'")],
)
def test_lookup_condition(value, text):
    assert lookup_condition('"c"', value) == text


@pytest.mark.parametrize("good", ["VARCHAR", "DOUBLE", "TIMESTAMP WITH TIME ZONE", "DECIMAL(38, 4)", "VARCHAR()", "A)B"])
def test_type_names_accepted_unchanged(good):
    assert validate_sql_type_name(good) is good


@pytest.mark.parametrize(
    "bad, message",
    [
        ("", "invalid type: sql_type must be a non-empty string, got ''"),
        (None, "invalid type: sql_type must be a non-empty string, got None"),
        (5, "invalid type: sql_type must be a non-empty string, got 5"),
        ("VARCHAR;", "invalid type \"VARCHAR;\": disallowed character ';'"),
        ("VARCHAR[]", "invalid type \"VARCHAR[]\": disallowed character '['"),
        ("STRUCT(a INTEGER)", 'invalid type "STRUCT(a INTEGER)"'),
        ("DECIMAL(10", 'invalid type "DECIMAL(10"'),
        ("A)B(1)", 'invalid type "A)B(1)"'),
    ],
)
def test_type_names_refused(bad, message):
    with pytest.raises(ValueError) as info:
        validate_sql_type_name(bad)
    assert str(info.value) == message


def test_concept_sql_text_reexports_the_one_definition():
    from tolvin_duckdb import loader_helpers

    assert concept_sql_text.sql_text_helpers() == (
        loader_helpers.quote_identifier,
        loader_helpers.sql_string_literal,
        loader_helpers.validate_sql_type_name,
    )
    assert concept_sql_text.validate_sql_type_name("VARCHAR", "x") == "VARCHAR"


def test_has_writable_id_column():
    model = tolvin_duckdb.Model()
    con = model.con
    con.execute('CREATE TABLE plain_caps ("ID" BIGINT, v INT)')
    con.execute("CREATE TABLE no_id (v INT)")
    con.execute("CREATE TABLE defaulted (id VARCHAR DEFAULT 'x', v INT)")
    assert has_writable_id_column(model, "plain_caps") is True
    for table in ["missing_table", "no_id", "defaulted"]:
        assert has_writable_id_column(model, table) is False


def test_edge_cache_failure_is_printed_and_the_connection_goes_on(capsys):
    model = tolvin_duckdb.Model()
    capsys.readouterr()
    sync_edge_cache(model, "SELECT no_such_function(?)", [1])
    out = capsys.readouterr().out
    assert out.startswith("WARNING: marlo_add_edge cache sync failed (")
    assert out.rstrip().endswith("graph cache may be stale for: SELECT no_such_function(?)")
    assert model.con.execute("SELECT 41 + 1").fetchone()[0] == 42
