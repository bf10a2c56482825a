"""Many literal facts written from a frame of their values: the rows are those of the literals.

Each case loads the same values twice: through `define` and through a hand-written
multi-row INSERT of SQL literals into a table of the same columns. The tables must hold
the same rows; which road `define` took is checked too.
"""
from __future__ import annotations

import datetime
import decimal

import pytest

import tolvin_duckdb
from tolvin_duckdb.loader_helpers import sql_literal
from tolvin_duckdb.loader_literal_frame import FRAME_ROWS, RenderedLiteral
from tolvin_duckdb.types import Float, Integer, String

N = FRAME_ROWS + 5


def cycle(values):
    return [values[i % len(values)] for i in range(N)]


def load(column_type: str, values: list):
    """(rows written by define, rows of the literal INSERT, statements define ran)."""
    m = tolvin_duckdb.Model()
    m.con.execute(f"CREATE TABLE thing (id BIGINT PRIMARY KEY, v {column_type})")
    Thing = m.Concept("Thing", identify_by={"id": Integer})
    Thing.v = m.Property(f"{Thing} has {String:v}")
    m.con._con.execute(f"CREATE TABLE hand (id BIGINT PRIMARY KEY, v {column_type})")
    m.con._con.execute(
        "INSERT INTO hand (id, v) VALUES " + ", ".join(f"({i}, {sql_literal(v)})" for i, v in enumerate(values))
    )
    statements: list = []
    execute = m.con.execute

    def recording(sql, *args, **kwargs):
        statements.append(str(sql))
        return execute(sql, *args, **kwargs)

    m.con.execute = recording
    try:
        m.define(*[Thing.new(id=i, v=v) for i, v in enumerate(values)])
    finally:
        del m.con.execute
    ours = m.con.execute("SELECT id, v FROM thing ORDER BY id").fetchall()
    theirs = m.con.execute("SELECT id, v FROM hand ORDER BY id").fetchall()
    return ours, theirs, statements


def took_frame(statements) -> bool:
    return any("FROM temp_df_" in s and s.startswith("INSERT OR IGNORE INTO") for s in statements)


FLOATS = [0.1, 0.5, 1e-05, 1e20, 0.30000000000000004, -2.5, 123456789.123456789, 2.0**60, 5e-324, 1.7976931348623157e308]


@pytest.mark.parametrize(
    "column_type, values, frame",
    [
        ("BIGINT", cycle([0, 1, -7, 2**63 - 1, -(2**63)]), True),
        ("INTEGER", cycle([0, 1, -7, 2**31 - 1, None]), True),
        ("DOUBLE", cycle([1, 2, -3]), True),
        ("VARCHAR", cycle([5, -12, 0]), True),
        ("DECIMAL(18,3)", cycle([5, -12, 0, None]), True),
        ("DOUBLE", cycle(FLOATS), True),
        ("DOUBLE", cycle(FLOATS + [None]), True),
        ("DOUBLE", cycle([1.0, -0.0, 0.09698132768381157]), True),
        ("VARCHAR", cycle(["a", "O'Brien", 'q"uote', "", "é", None]), True),
        ("BOOLEAN", cycle([True, False, None]), True),
        ("VARCHAR", cycle([None]), True),
        # Kept on the VALUES road: the literal's reading differs from the host value's.
        ("FLOAT", cycle(FLOATS[:-1]), False),
        ("DECIMAL(10,2)", cycle([1.005, 2.675, 0.125]), False),
        ("VARCHAR", cycle([0.1, 2.5]), False),
        ("DOUBLE", cycle([1.0, float("nan"), float("inf")]), False),
        ("DOUBLE", cycle([1, 0.5]), False),
        ("HUGEINT", cycle([2**63, 1]), False),
        ("DATE", cycle(["2024-01-31", "1999-12-01"]), False),
        ("DATE", cycle([datetime.date(2024, 1, 31)]), False),
        ("DECIMAL(10,2)", cycle([decimal.Decimal("1.005")]), False),
        ("BOOLEAN", cycle([1, 0]), False),
    ],
)
def test_rows_equal_those_of_the_literals(column_type, values, frame):
    ours, theirs, statements = load(column_type, values)
    assert ours == theirs
    assert [repr(v) for _, v in ours] == [repr(v) for _, v in theirs]
    assert took_frame(statements) is frame


def test_few_rows_keep_the_values_road():
    ours, theirs, statements = load("BIGINT", list(range(FRAME_ROWS - 1)))
    assert ours == theirs and not took_frame(statements)


def test_rendered_literal_keeps_its_value_through_a_copy():
    import copy

    rendered = RenderedLiteral("'a'", "a")
    for twin in (copy.copy(rendered), copy.deepcopy(rendered)):
        assert twin == "'a'" and twin.value == "a" and isinstance(twin, RenderedLiteral)


def test_duplicate_keys_with_different_values_are_refused_before_anything_is_written():
    m = tolvin_duckdb.Model()
    Thing = m.Concept("Thing", identify_by={"id": Integer})
    Thing.v = m.Property(f"{Thing} has {Float:v}")
    facts = [Thing.new(id=i, v=float(i)) for i in range(N)] + [Thing.new(id=3, v=-1.0)]
    with pytest.raises(ValueError, match="twice with different values"):
        m.define(*facts)
    assert m.con.execute("SELECT count(*) FROM thing").fetchone()[0] == 0
