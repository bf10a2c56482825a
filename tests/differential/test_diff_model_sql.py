"""SQL through the model, against the same SQL on a plain DuckDB connection.

Per seed, a stream of writes reaches a concept's table by every road the model's connection offers
(bound `execute`, `sql`, `executemany`, a WITH-headed INSERT, UPDATE and DELETE with parameters, COPY
FROM a file, MERGE, `append` of a frame); the same writes go to an oracle connection as hand-written
SQL. After each write the rows a rule derives from the table, and the table read back as JSON by
`exec_sql`, must be the oracle's: a write that a road leaves unmarked leaves the derived rows stale.
`exec_sql` is also compared with the oracle on awkward values (quotes, statement text inside strings,
NULLs, lists, wide integers, decimals, dates) on both of its roads, and `Table` on a table of the
current schema must leave that table as it was and keep reading it live.
"""
from __future__ import annotations

import datetime as dt
import decimal
import json
import random

import duckdb
import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.types import Integer, String
from harness import SEEDS

THRESHOLD = 50


# --- writes by every road ------------------------------------------------------------------------------


class Derived:
    """A model whose rule doubles the quantity of each item above THRESHOLD, and its oracle."""

    def __init__(self) -> None:
        m = td.Model()
        self.model = m
        self.Item = Item = m.Concept("Item", identify_by={"id": Integer})
        Item.qty = m.Property(f"{Item} has {Integer:qty}")
        Item.note = m.Property(f"{Item} has {String:note}")
        Item.big = m.Property(f"{Item} scores {Integer:big}")
        x = Item.ref()
        m.where(x.qty > THRESHOLD).define(x.big(x.qty * 2))
        self.oracle = duckdb.connect()
        self.oracle.execute("CREATE TABLE item (id BIGINT PRIMARY KEY, qty BIGINT, note VARCHAR)")

    def derived(self) -> list:
        frame = self.model.select(self.Item.id, self.Item.big).to_df()
        return sorted((int(i), int(b)) for i, b in frame.itertuples(index=False, name=None) if not pd.isna(b))

    def oracle_derived(self) -> list:
        return self.oracle.execute(f"SELECT id, qty * 2 FROM item WHERE qty > {THRESHOLD} ORDER BY id").fetchall()

    def stored(self) -> list:
        text = self.model.exec_sql("SELECT id, qty, note FROM item ORDER BY id", raise_on_error=True)
        return [(row["id"], row["qty"], row["note"]) for row in json.loads(text)]


_NOTES = ("plain", "it's", "'; DROP TABLE item; --", "a\nb", "?", "$1", None)


def _new_row(rng: random.Random, taken: set) -> tuple:
    key = rng.choice([k for k in range(1, 40) if k not in taken])
    taken.add(key)
    return key, rng.choice([None, rng.randint(0, 100)]), rng.choice(_NOTES)


def _write(d: Derived, rng: random.Random, taken: set, tmp_path, step: int) -> str:
    """One random write through one road of the model; the same write on the oracle. Returns the road."""
    con, oracle = d.model.con, d.oracle
    roads = ["execute", "sql", "executemany", "with_insert", "copy", "merge", "append"]
    if taken:
        roads += ["update", "delete"]
    road = rng.choice(roads)
    insert = "INSERT INTO item (id, qty, note) VALUES (?, ?, ?)"
    if road in ("execute", "sql"):
        row = _new_row(rng, taken)
        if road == "execute":
            con.execute(insert, list(row))
        else:
            con.sql(insert, params=list(row))
        oracle.execute(insert, list(row))
    elif road == "executemany":
        rows = [list(_new_row(rng, taken)) for _ in range(rng.randint(1, 3))]
        con.executemany(insert, rows)
        oracle.executemany(insert, rows)
    elif road == "with_insert":
        row = _new_row(rng, taken)
        sql = "WITH v(id, qty, note) AS (SELECT ?::BIGINT, ?::BIGINT, ?::VARCHAR) INSERT INTO item (id, qty, note) SELECT * FROM v"
        con.execute(sql, list(row))
        oracle.execute(sql, list(row))
    elif road == "copy":
        rows = [_new_row(rng, taken) for _ in range(rng.randint(1, 3))]
        path = tmp_path / f"rows_{step}.parquet"
        frame = pd.DataFrame(rows, columns=["id", "qty", "note"]).astype({"qty": "Int64"})
        oracle.execute(f"COPY (SELECT * FROM frame) TO '{path}' (FORMAT parquet)")
        con.execute(f"COPY item (id, qty, note) FROM '{path}' (FORMAT parquet)")
        oracle.execute("INSERT INTO item SELECT * FROM frame")
    elif road == "merge":
        # One key already there (updated) and one new (inserted), when there is one.
        old = rng.choice(sorted(taken)) if taken else None
        # Above the threshold: the rule derives a row from it.
        new = (*_new_row(rng, taken)[:1], rng.randint(THRESHOLD + 1, 100), "merged")
        qty = rng.randint(0, 100)
        sql = (
            "MERGE INTO item USING (SELECT * FROM (VALUES (?::BIGINT, ?::BIGINT, ?::VARCHAR), (?::BIGINT, ?::BIGINT, "
            "?::VARCHAR)) s(id, qty, note)) s ON item.id = s.id WHEN MATCHED THEN UPDATE SET qty = s.qty "
            "WHEN NOT MATCHED THEN INSERT (id, qty, note) VALUES (s.id, s.qty, s.note)"
        )
        params = [*new, old if old is not None else new[0], qty, "merged"]
        con.execute(sql, params)
        if old is not None:
            oracle.execute("UPDATE item SET qty = ? WHERE id = ?", [qty, old])
        oracle.execute(insert, list(new))
    elif road == "append":
        rows = [_new_row(rng, taken) for _ in range(rng.randint(1, 3))]
        frame = pd.DataFrame(rows, columns=["id", "qty", "note"]).astype({"qty": "Int64"})
        frame["big"] = pd.Series([None] * len(rows), dtype="Int64")
        con.append("item", frame)
        oracle.executemany(insert, [list(r) for r in rows])
    elif road == "update":
        key, qty = rng.choice(sorted(taken)), rng.randint(0, 100)
        con.execute("UPDATE item SET qty = ? WHERE id = ?", [qty, key])
        oracle.execute("UPDATE item SET qty = ? WHERE id = ?", [qty, key])
    else:
        key = rng.choice(sorted(taken))
        taken.discard(key)
        con.execute("DELETE FROM item WHERE id = ?", [key])
        oracle.execute("DELETE FROM item WHERE id = ?", [key])
    return road


@pytest.mark.parametrize("seed", SEEDS[:3])
def test_every_write_road_reaches_the_rows_rules_derive(seed, tmp_path):
    rng = random.Random(seed * 104729 + 3)
    d = Derived()
    taken: set = set()
    for step in range(10):
        road = _write(d, rng, taken, tmp_path, step)
        oracle_rows = d.oracle.execute("SELECT id, qty, note FROM item ORDER BY id").fetchall()
        assert d.stored() == oracle_rows, f"seed {seed}, step {step}: rows after a write by {road}"
        assert d.derived() == d.oracle_derived(), f"seed {seed}, step {step}: derived rows after a write by {road}"


_ONE_ROW_ROADS = {
    "copy": lambda con, path: con.execute(f"COPY item (id, qty, note) FROM '{path}' (FORMAT parquet)"),
    "merge": lambda con, path: con.execute(
        "MERGE INTO item USING (SELECT 7 AS id, 70 AS qty) s ON item.id = s.id "
        "WHEN NOT MATCHED THEN INSERT (id, qty) VALUES (s.id, s.qty)"
    ),
    "append": lambda con, path: con.append("item", pd.DataFrame({"id": [7], "qty": [70], "note": [None], "big": [None]})),
    "sql": lambda con, path: con.sql("INSERT INTO item (id, qty) VALUES (7, 70)"),
}


@pytest.mark.parametrize("road", sorted(_ONE_ROW_ROADS))
def test_one_row_written_by_a_road_reaches_the_rule_at_once(road, tmp_path):
    d = Derived()
    d.model.con.execute("INSERT INTO item (id, qty) VALUES (1, 60), (2, 5)")
    assert d.derived() == [(1, 120)]
    path = tmp_path / "row.parquet"
    d.oracle.execute(f"COPY (SELECT 7::BIGINT AS id, 70::BIGINT AS qty, NULL::VARCHAR AS note) TO '{path}' (FORMAT parquet)")
    _ONE_ROW_ROADS[road](d.model.con, path)
    assert d.derived() == [(1, 120), (7, 140)]


# --- exec_sql on awkward values --------------------------------------------------------------------------

_TEXTS = ("", "it's", 'say "hi"', "'); DROP TABLE vals; --", "a\nb", "\\", "日本", "NULL", "?")


def _value_rows(seed: int) -> list:
    rng = random.Random(seed * 7 + 1)
    rows = []
    for key in range(1, rng.randint(20, 40)):
        rows.append((
            key,
            rng.choice([None, rng.randint(-(2**63), 2**63 - 1), 2**53 + 1]),
            rng.choice([None, decimal.Decimal(rng.randrange(-10**8, 10**8)).scaleb(-4)]),
            rng.choice([None, dt.date(1, 1, 1), dt.date.fromordinal(rng.randint(1, 3_000_000))]),
            rng.choice([None, *_TEXTS]),
            rng.choice([None, [], [rng.randint(-5, 5) for _ in range(rng.randint(1, 3))]]),
        ))
    return rows


_VALUES_DDL = "CREATE TABLE vals (id BIGINT, big BIGINT, amount DECIMAL(18,4), day DATE, note VARCHAR, nums INTEGER[])"


def _json_plain(row: tuple, decimals_as_float: bool) -> dict:
    """A row as the JSON reader hands it back: dates as ISO text, decimals as numbers."""
    key, big, amount, day, note, nums = row
    if amount is not None:
        amount = float(amount) if decimals_as_float else amount
    return {"id": key, "big": big, "amount": amount, "day": None if day is None else day.isoformat(), "note": note,
            "nums": nums}


@pytest.mark.parametrize("seed", SEEDS[:3])
def test_exec_sql_rows_are_the_oracles_on_both_roads(seed):
    rows = _value_rows(seed)
    m = td.Model()
    m.con.execute(_VALUES_DDL)
    m.con.executemany("INSERT INTO vals VALUES (?, ?, ?, ?, ?, ?)", [list(r) for r in rows])
    oracle = duckdb.connect()
    oracle.execute(_VALUES_DDL)
    oracle.executemany("INSERT INTO vals VALUES (?, ?, ?, ?, ?, ?)", [list(r) for r in rows])
    want = oracle.execute("SELECT * FROM vals ORDER BY id DESC").fetchall()
    assert want == sorted(rows, reverse=True)

    # Inside the database: decimals keep their digits.
    fast = json.loads(m.exec_sql("SELECT * FROM vals ORDER BY id DESC", raise_on_error=True), parse_float=decimal.Decimal)
    assert fast == [_json_plain(r, decimals_as_float=False) for r in want]
    # Fetched and encoded in the host (a trailing semicolon cannot be wrapped): decimals become floats.
    slow = json.loads(m.exec_sql("SELECT * FROM vals ORDER BY id DESC;", raise_on_error=True))
    assert slow == [_json_plain(r, decimals_as_float=True) for r in want]
    # The texts were bound, never run: the table is whole.
    assert m.con.execute("SELECT count(*) FROM vals").fetchone() == (len(rows),)


# --- Table on a table of the current schema, and DDL by another road ------------------------------------


@pytest.mark.parametrize("name", ["src", "SRC", "main.src", "Main.Src"])
def test_table_of_the_current_schema_is_read_where_it_is(name):
    m = td.Model()
    m.con.execute("CREATE TABLE src (id BIGINT, day DATE, amount DECIMAL(38,10))")
    m.con.execute("INSERT INTO src VALUES (1, DATE '2024-02-29', 12345678901234567890.0123456789), (2, NULL, NULL)")
    types = "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'src' ORDER BY column_index"
    wrapper = m.Table(name)
    assert m.con.execute(types).fetchall() == [("id", "BIGINT"), ("day", "DATE"), ("amount", "DECIMAL(38,10)")]
    assert wrapper.df["id"].tolist() == [1, 2]
    # Its rows are the wrapper's.
    Row = m.Concept("Row", identify_by={"id": Integer})
    m.define(Row.new(id=wrapper.id))
    assert sorted(m.con.execute("SELECT id FROM row").fetchall()) == [(1,), (2,)]
    # Still the caller's own table: it takes writes by its name, and reads by its name see them.
    m.con.execute("INSERT INTO src VALUES (3, DATE '2000-01-01', 1.5)")
    assert m.con.execute("SELECT * FROM src ORDER BY id").fetchall() == [
        (1, dt.date(2024, 2, 29), decimal.Decimal("12345678901234567890.0123456789")),
        (2, None, None),
        (3, dt.date(2000, 1, 1), decimal.Decimal("1.5")),
    ]


def test_a_column_added_by_a_cursor_is_the_one_a_property_reads():
    m = td.Model()
    Item = m.Concept("Item", identify_by={"id": Integer})
    Item.qty = m.Property(f"{Item} has {Integer:qty}")
    m.define(Item.new(id=1, qty=3), Item.new(id=2, qty=4))
    cursor = m.con.cursor()
    cursor.execute("ALTER TABLE item ADD COLUMN note VARCHAR")
    cursor.execute("UPDATE item SET note = 'n' || CAST(qty AS VARCHAR)")
    Item.note = m.Property(f"{Item} has {String:note}")
    frame = m.select(Item.id, Item.note).to_df()
    assert sorted(map(tuple, frame.itertuples(index=False, name=None))) == [(1, "n3"), (2, "n4")]

