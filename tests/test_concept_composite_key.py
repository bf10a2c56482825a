"""Composite identities: the escaped text id that a concept's table computes from its key columns."""
from __future__ import annotations

import datetime

import duckdb
import pytest

from tolvin_duckdb import Date, Integer, Model, String
from tolvin_duckdb.composite_key import composite_key_sql, escaped_key_part_sql


def test_part_text_is_inserted_verbatim():
    assert "CAST(t.k AS VARCHAR)" in escaped_key_part_sql("t.k")
    assert escaped_key_part_sql("a") in composite_key_sql(["a"])


@pytest.mark.parametrize(
    "parts, expected",
    [
        (("a_b", "7"), "a\\_b_7"),
        (("a", "b_7"), "a_b\\_7"),
        (("x\\_y", "z"), "x\\\\\\_y_z"),
        (("x", None, "y"), "x_y"),
        (("x", "y", None), "x_y"),
        (("only",), "only"),
    ],
)
def test_identity_values_escape_the_separator(parts, expected):
    con = duckdb.connect()
    sql = composite_key_sql(["?"] * len(parts))
    assert con.execute("SELECT " + sql, list(parts)).fetchone()[0] == expected


@pytest.fixture
def model():
    return Model()


def test_generated_id_column_of_a_concept_table(model):
    model.Concept("Order", identify_by={"region": String, "num": Integer})
    model.con.execute("INSERT INTO \"order\" VALUES ('a_b', 7), ('a', 42), ('c\\_d', 1)")
    ids = model.con.execute('SELECT id FROM "order" ORDER BY ALL').fetchall()
    assert ids == [("a\\_b_7",), ("a_42",), ("c\\\\\\_d_1",)]


def test_non_text_keys_enter_as_their_varchar_rendering(model):
    model.Concept("Shift", identify_by={"day": Date, "slot": Integer})
    model.con.execute("INSERT INTO shift VALUES (?, 3)", [datetime.date(2024, 2, 29)])
    assert model.con.execute("SELECT id FROM shift").fetchone()[0] == "2024-02-29_3"
