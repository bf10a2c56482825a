"""A value computed by a rule takes the type its property declares, however the rule is written."""
from __future__ import annotations

import duckdb
import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb import std
from tolvin_duckdb.types import Integer, String

_ROWS = "(1, 5, '{\"k\": 3}'), (2, -7, '{\"k\": null}')"


@pytest.fixture
def rows():
    model = tolvin_duckdb.Model()
    R = model.Concept("R", identify_by={"id": Integer})
    R.a = model.Property(f"{R} has {Integer:a}")
    R.j = model.Property(f"{R} has {String:j}")
    R.n = model.Property(f"{R} has {Integer:n}")
    R.s = model.Property(f"{R} has {String:s}")
    model.con.execute("INSERT INTO r (id, a, j) VALUES " + _ROWS)
    return model, R


def _expected(sql_value: str) -> list:
    """What DuckDB itself gives for the value converted to the column's type, by id."""
    sql = f"SELECT {sql_value} FROM (VALUES {_ROWS}) AS t(id, a, j) ORDER BY id"
    return [row[0] for row in duckdb.sql(sql).fetchall()]


def _plain(values) -> list:
    return [None if pd.isna(v) else v for v in values]


ROADS = {
    # No condition: the definition is stored once and read back as the property.
    "definition": lambda m, R, head: m.define(head),
    # A condition: a standing rule, evaluated by the engine.
    "rule": lambda m, R, head: m.where(R.a > -100).define(head),
    # An empty condition: the values are written at once as rows.
    "rows": lambda m, R, head: m.where().define(head),
}

CASES = {
    # DuckDB's DOUBLE to BIGINT conversion rounds half to even: 2.5 -> 2, -3.5 -> -4.
    "fraction into Integer": ("n", lambda R: R.a / 2, "CAST(a / 2 AS BIGINT)"),
    "JSON null into Integer": ("n", lambda R: std.json.json_extract(R.j, "$.k"), "CAST(json_extract(j, '$.k') AS BIGINT)"),
    "number into String": ("s", lambda R: R.a / 2, "CAST(a / 2 AS VARCHAR)"),
    "list into String": ("s", lambda R: std.list.list_value(R.a, R.a), "CAST([a, a] AS VARCHAR)"),
    "blob into String": ("s", lambda R: std.blob.encode(R.j), "CAST(encode(j) AS VARCHAR)"),
    "interval into String": ("s", lambda R: std.datetime.days(R.a), "CAST(to_days(a) AS VARCHAR)"),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", CASES)
def test_rule_value_reads_back_as_the_declared_type(rows, road, case):
    model, R = rows
    name, value, sql_value = CASES[case]
    prop = getattr(R, name)
    ROADS[road](model, R, prop(value(R)))
    expected = _expected(sql_value)

    frame = model.select(R.id, prop).to_df()
    assert list(frame.columns) == ["id", name]
    assert _plain(frame[name]) == expected
    stored = [r[0] for r in model.con.execute(f"SELECT {name} FROM r ORDER BY id").fetchall()]
    assert stored == expected
    # The condition sees the same value the frame shows.
    found = model.where(prop == expected[0]).select(R.id).to_df()
    assert found["id"].tolist() == [1]
