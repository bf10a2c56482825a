"""Integers and decimals reach the caller's frame with every digit.

DuckDB's frame conversion reads HUGEINT (an integer SUM) and DECIMAL as float64; the
expected values here are plain Python ints and Decimals worked out by hand.
"""
from __future__ import annotations

import uuid
from decimal import Decimal

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.locked_fetch import fetch_df
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Float, Integer, Number, String


def _cells(frame: pd.DataFrame, column: str) -> list:
    return [None if pd.isna(v) else v for v in frame[column].tolist()]


@pytest.fixture
def ledger():
    m = td.Model()
    Acct = m.Concept("Acct", identify_by={"id": Integer})
    Acct.team = m.Property(f"{Acct} is in {String:team}")
    Acct.v = m.Property(f"{Acct} has {Integer:v}")
    Acct.amount = m.Property(f"{Acct} has {Number.size(18, 2):amount}")
    rows = [
        (1, "big", 2**62, Decimal("1234567890123456.78")),
        (2, "big", 2**62, Decimal("0.01")),
        (3, "big", 2**62, None),
        (4, "big", 7, None),
        (5, "mid", 2**53 + 1, Decimal("0.10")),
        (6, "mid", 0, Decimal("2.25")),
        (7, "none", None, None),
    ]
    for row in rows:
        m.con.execute("INSERT INTO acct (id, team, v, amount) VALUES (?, ?, ?, ?)", list(row))
    return m, Acct


def test_grouped_sums_keep_every_digit(ledger):
    m, Acct = ledger
    query = m.where(Acct).select(
        Acct.team, agg.sum(Acct.v).per(Acct.team).alias("total"), agg.sum(Acct.amount).per(Acct.team).alias("cash")
    )
    got = {row["team"]: (row["total"], row["cash"]) for row in query.to_df().to_dict("records")}
    # to_dict's nullable dtypes must not turn the Python ints into Float64 either.
    assert {row["team"]: row["total"] for row in query.to_dict()}["big"] == 3 * 2**62 + 7
    # Past 2**63: Python ints in an object column; the decimal past a double's digits stays a Decimal.
    assert got["big"][0] == 3 * 2**62 + 7 and type(got["big"][0]) is int
    assert got["big"][1] == Decimal("1234567890123456.79")
    assert got["mid"][0] == 2**53 + 1 and got["mid"][1] == Decimal("2.35")
    assert pd.isna(got["none"][0]) and pd.isna(got["none"][1])


def test_a_sum_that_fits_64_bits_is_an_integer_column(ledger):
    m, Acct = ledger
    frame = m.where(Acct.team.isin(["mid", "none"])).select(
        Acct.team, agg.sum(Acct.v).per(Acct.team).alias("total"), agg.sum(Acct.amount).per(Acct.team).alias("cash")
    ).to_df()
    assert str(frame["total"].dtype) == "Int64"
    assert sorted(_cells(frame, "total"), key=lambda v: v is None) == [2**53 + 1, None]
    # 2.35 reads back from its double, so the decimal sum stays float64, as DuckDB's frame has it.
    assert frame["cash"].dtype == "float64"
    ungrouped = m.where(Acct.team == "mid").select(agg.sum(Acct.v).alias("total")).to_df()
    assert ungrouped["total"].dtype == "int64" and ungrouped["total"].tolist() == [2**53 + 1]


@pytest.mark.parametrize(
    "amounts",
    [
        pytest.param({"a": ["1.10", "-2.50"], "b": ["-1.00", "-0.91"], "c": ["2.03"]}, id="money"),
        pytest.param({"a": ["-2.8", "0.02"], "b": ["-1.63"], "c": ["0.30", "-0.01", "-1.94"]}, id="mixed-signs"),
    ],
)
def test_decimal_sums_come_out_as_the_nearest_doubles(amounts):
    """A decimal sum whose doubles give it back is a float64 column; each double is the one nearest to the
    sum, as float() of the Decimal gives it (-1.40 is -1.4, not -1.4000000000000001)."""
    m = td.Model()
    Acct = m.Concept("Acct", identify_by={"id": Integer})
    Acct.team = m.Property(f"{Acct} is in {String:team}")
    Acct.amount = m.Property(f"{Acct} has {Number.size(18, 2):amount}")
    rows = [(team, Decimal(text)) for team, texts in amounts.items() for text in texts]
    m.define(*[Acct.new(id=k, team=team, amount=amount) for k, (team, amount) in enumerate(rows)])
    frame = m.where(Acct).select(Acct.team, agg.sum(Acct.amount).per(Acct.team).alias("cash")).to_df()
    assert frame["cash"].dtype == "float64"
    expected = {team: float(sum(Decimal(text) for text in texts)) for team, texts in amounts.items()}
    assert dict(zip(frame["team"], frame["cash"])) == expected


def test_ranked_rows_keep_every_digit(ledger):
    """A ranked query is read as JSON rows: a NULL beside a big integer must not turn it into a double."""
    m, Acct = ledger
    frame = m.where(Acct).select(Acct.id, Acct.v, Acct.amount, td.rank_asc(Acct.id).alias("r")).to_df()
    rows = sorted(frame.to_dict("records"), key=lambda row: row["id"])
    assert [None if pd.isna(row["v"]) else row["v"] for row in rows] == [2**62, 2**62, 2**62, 7, 2**53 + 1, 0, None]
    assert rows[0]["amount"] == Decimal("1234567890123456.78")


_WIDE = """SELECT 3 * 4611686018427387904::HUGEINT + 7 AS h, 170141183460469231731687303715884105733::UHUGEINT AS uh,
    12345678901234567890.1234567891::DECIMAL(38,10) AS d, 1.5::DECIMAL(30,1) AS d_plain,
    CASE WHEN x = 0 THEN 5::HUGEINT END AS h_null, 42::INTEGER AS i, 0.5::DOUBLE AS f, 'a' AS s,
    DATE '2024-02-29' AS day, '42dc3b15-3e01-4879-8ac0-5199edc379b8'::UUID AS u, [1, 2] AS l,
    'b'::ENUM('a', 'b') AS e FROM range(2) t(x) ORDER BY x"""


def test_wide_columns_beside_ordinary_ones():
    """Each wide type keeps its digits, and the ordinary columns beside them keep DuckDB's own dtypes."""
    m = td.Model()
    frame = fetch_df(m.con, _WIDE)
    ordinary = m.con.execute("SELECT 42::INTEGER AS i, 0.5::DOUBLE AS f, 'a' AS s, DATE '2024-02-29' AS day, "
                             "'42dc3b15-3e01-4879-8ac0-5199edc379b8'::UUID AS u, [1, 2] AS l, "
                             "'b'::ENUM('a', 'b') AS e FROM range(2)").df()
    expected = {
        "h": ([3 * 2**62 + 7] * 2, "object"),
        "uh": ([2**127 + 5] * 2, "object"),
        "d": ([Decimal("12345678901234567890.1234567891")] * 2, "object"),
        "d_plain": ([1.5, 1.5], "float64"),
        "h_null": ([5, None], "Int64"),
    }
    for column, (values, dtype) in expected.items():
        assert _cells(frame, column) == values, column
        assert str(frame[column].dtype) == dtype, column
    for column in ordinary.columns:
        assert frame[column].dtype == ordinary[column].dtype, column
    assert frame["u"].tolist() == [uuid.UUID("42dc3b15-3e01-4879-8ac0-5199edc379b8")] * 2
    assert [list(v) for v in frame["l"]] == [[1, 2], [1, 2]]
    assert frame["day"].tolist() == ordinary["day"].tolist()


def _two_ledgers(value_type) -> tuple:
    """Departments with employees (pay) and projects (cost) of `value_type`, and a function answering each
    department's two sums, over concepts that nothing joins but the department."""
    m = td.Model()
    Dept = m.Concept("Dept", identify_by={"did": Integer})
    Emp = m.Concept("Emp", identify_by={"eid": Integer})
    Emp.dept = m.Property(f"{Emp} works in {Dept}")
    Emp.pay = m.Property(f"{Emp} has {value_type:pay}")
    Proj = m.Concept("Proj", identify_by={"pid": Integer})
    Proj.dept = m.Property(f"{Proj} belongs to {Dept}")
    Proj.cost = m.Property(f"{Proj} has {value_type:cost}")

    def sums() -> pd.DataFrame:
        return m.where(Emp.dept == Dept, Proj.dept == Dept).select(
            Dept.did.alias("did"), agg.sum(Emp.pay).per(Dept).alias("pay"), agg.sum(Proj.cost).per(Dept).alias("cost")
        ).to_df()

    return m, sums


def test_sums_over_two_unjoined_concepts_merge_without_rounding():
    """Per department, a sum over employees and one over projects: a department without projects still
    gets its employees' sum whole, and 0 for the projects."""
    m, sums = _two_ledgers(Integer)
    m.con.execute("INSERT INTO dept VALUES (1), (2)")
    m.con.execute("INSERT INTO emp (eid, dept_id, pay) VALUES (1, 1, ?), (2, 1, 1), (3, 2, ?), (4, 2, 3)", [2**53, 2**53])
    m.con.execute("INSERT INTO proj (pid, dept_id, cost) VALUES (1, 1, ?), (2, 1, 1)", [2**62])
    got = sorted((int(r["did"]), r["pay"], r["cost"]) for r in sums().to_dict("records"))
    assert got == [(1, 2**53 + 1, 2**62 + 1), (2, 2**53 + 3, 0)]
    assert all(type(v) is int for row in got for v in row)


def test_merged_whole_sums_beyond_64_bits_stay_doubles():
    """Per department, a sum of doubles over employees and one over projects: sums that are whole numbers become
    integers after the merge, but not one past 64 bits, which no integer column holds."""
    m, sums = _two_ledgers(Float)
    m.con.execute("INSERT INTO dept VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO emp (eid, dept_id, pay) VALUES (1, 1, 1.0), (2, 1, 2.0), (3, 2, 4.0), (4, 3, 5.0)")
    m.con.execute("INSERT INTO proj (pid, dept_id, cost) VALUES (1, 1, 1e300), (2, 1, 1e300), (3, 3, ?)", [2.0**63])
    frame = sums()
    assert str(frame["pay"].dtype) == "int64" and str(frame["cost"].dtype) == "float64"
    got = {int(row["did"]): (row["pay"], row["cost"]) for row in frame.to_dict("records")}
    assert got == {1: (3, 2e300), 2: (4, 0.0), 3: (5, 2.0**63)}
