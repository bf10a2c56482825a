"""The question pipeline's answers against the same query run by hand on DuckDB.

A scripted language model hands the pipeline query code; the answer it returns is compared with
what the query's own SQL gives when run directly on the database, on both roads: in process, and in
the confined child over the database file. The data holds NULLs in every column, dates, timestamps,
fractions and texts with quotes, so a value that changes type or meaning on the way shows.
"""
from __future__ import annotations

import contextlib
import datetime as dt
import io
import math
import os
import subprocess
import sys

import duckdb
import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb.nlq import answer_question

ITEMS = [
    (1, "bolt", 12, 0.25, dt.date(2024, 1, 31), dt.datetime(2024, 1, 31, 23, 59, 59)),
    (2, "nut's", None, 0.1, dt.date(2024, 2, 29), None),
    (3, None, 7, None, None, dt.datetime(2024, 3, 1, 0, 0, 0, 500)),
    (4, "washer", 0, 1e-7, dt.date(1999, 12, 31), dt.datetime(1970, 1, 1)),
    (5, "ünïcode", -3, 12345.5, dt.date(2024, 12, 1), dt.datetime(2024, 12, 1, 12)),
]


def build_model(con=None):
    model = td.Model("shop", connection=con) if con is not None else td.Model("shop")
    Item = model.Concept("Item", identify_by={"id": td.Integer})
    Item.name = model.Property(f"{Item} has {td.String:name}")
    Item.qty = model.Property(f"{Item} has {td.Integer:qty}")
    Item.price = model.Property(f"{Item} has {td.Float:price}")
    Item.day = model.Property(f"{Item} has {td.Date:day}")
    Item.seen = model.Property(f"{Item} has {td.DateTime:seen}")
    return model


def populate(model):
    model.con.executemany("INSERT INTO item (id, name, qty, price, day, seen) VALUES (?, ?, ?, ?, ?, ?)", ITEMS)
    return model


def write_database(path):
    con = duckdb.connect(str(path), config={"allow_unsigned_extensions": "true"})
    populate(build_model(con))
    con.close()


@pytest.fixture(scope="module")
def model():
    with contextlib.redirect_stdout(io.StringIO()):
        return populate(build_model())


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("nlq_answers") / "shop.duckdb"
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=here)
    env.pop("MARLO_DB_PATH", None)
    subprocess.run([sys.executable, "-c", f"import test_diff_nlq_answers as t; t.write_database({str(path)!r})"],
                   check=True, env=env, capture_output=True, timeout=300)
    return str(path)


def _same(a, b) -> bool:
    if a is None or b is None or (isinstance(a, float) and math.isnan(a)) or (isinstance(b, float) and math.isnan(b)):
        return all(v is None or v is pd.NaT or (isinstance(v, float) and math.isnan(v)) for v in (a, b))
    return type(a) is type(b) and a == b


def _ask(model, code, db_path=None):
    kwargs = {"db_path": db_path, "rebuild_model_fn": build_model} if db_path else {}
    with contextlib.redirect_stdout(io.StringIO()):
        return answer_question(model, "question", lambda prompt: code, max_retries=0, **kwargs).result


# The code the language model writes, and the same query built here for its SQL.
QUERIES = {
    "every column": ("select(Item.id, Item.name, Item.qty, Item.price, Item.day, Item.seen)",
                     lambda I, date: td.select(I.id, I.name, I.qty, I.price, I.day, I.seen)),
    "filtered on a date": ("select(Item.id, Item.day).where(Item.day >= date(2024, 2, 29))",
                           lambda I, date: td.select(I.id, I.day).where(I.day >= date(2024, 2, 29))),
    "quoted text": ("select(Item.id, Item.name).where(Item.name == \"nut's\")",
                    lambda I, date: td.select(I.id, I.name).where(I.name == "nut's")),
}


@pytest.mark.parametrize("road", ["in process", "confined child"])
def test_rows_answer_what_the_querys_sql_returns(model, db_path, road):
    program = "\n".join(f"answer_{i} = {code}.to_dict()" for i, (code, _) in enumerate(QUERIES.values()))
    program += "\nresult = {" + ", ".join(f"'{i}': answer_{i}" for i in range(len(QUERIES))) + "}"
    answers = _ask(model, program, db_path if road == "confined child" else None)
    for i, (query, (_code, build)) in enumerate(QUERIES.items()):
        cursor = model.con.execute(build(model.concept_index["Item"], _std_date()).to_sql())
        names = [d[0] for d in cursor.description]
        expected = [dict(zip(names, row)) for row in cursor.fetchall()]
        got = answers[str(i)]
        key = lambda row: row["id"]  # noqa: E731
        assert len(got) == len(expected), query
        for mine, theirs in zip(sorted(got, key=key), sorted(expected, key=key)):
            assert list(mine) == list(theirs)
            for column in mine:
                assert _same(_plain(mine[column]), _plain(theirs[column])), (query, column, mine, theirs)


def _std_date():
    from tolvin_duckdb.std import datetime as std_datetime

    return std_datetime.date


def _plain(value):
    if value is pd.NaT:
        return None
    if isinstance(value, pd.Timestamp):
        value = value.to_pydatetime()
    if isinstance(value, dt.datetime) and value.time() == dt.time(0) and value.tzinfo is None:
        # A frame holds a DATE as a timestamp at midnight: compared as the day.
        return value.date()
    if isinstance(value, dt.date):
        return value
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        return value.item()
    return value


@pytest.mark.parametrize("road", ["in process", "confined child"])
def test_frames_answer_what_the_querys_sql_returns(model, db_path, road):
    code, build = QUERIES["every column"]
    sql = build(model.concept_index["Item"], _std_date()).to_sql()
    expected = model.con.execute(sql).df().sort_values("id").reset_index(drop=True)
    got = _ask(model, f"result = {code}.to_df()", db_path if road == "confined child" else None)
    got = got.sort_values("id").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    assert [got[c].isna().sum() for c in got] == [expected[c].isna().sum() for c in expected]


# Answers that code writes from a frame: keys and values of plain Python containers, which keep
# their kinds (a tuple stays a tuple, an integer key an integer) on both roads.
SHAPED = [
    ("quantities by id", "df = select(Item.id, Item.qty).to_df()\nresult = dict(zip(df['id'], df['qty']))",
     "SELECT id, qty FROM item", lambda rows: {i: q for i, q in rows}),
    ("rows as tuples", "df = select(Item.id, Item.name).to_df()\nresult = sorted(zip(df['id'], df['name']))",
     "SELECT id, name FROM item ORDER BY id", lambda rows: [tuple(r) for r in rows]),
    ("days by name", "df = select(Item.name, Item.day).to_df().dropna()\n"
     "result = {n: d.date() for n, d in zip(df['name'], df['day'])}",
     "SELECT name, day FROM item WHERE name IS NOT NULL AND day IS NOT NULL", lambda rows: dict(rows)),
    ("newest time", "df = select(Item.id, Item.seen).to_df()\nresult = df['seen'].max()",
     "SELECT max(seen) FROM item", lambda rows: rows[0][0]),
]


def _norm(value):
    """Missing values as None and numpy scalars as their host values; containers keep their kind."""
    if isinstance(value, tuple):
        return tuple(_norm(v) for v in value)
    if isinstance(value, list):
        return [_norm(v) for v in value]
    if isinstance(value, dict):
        return {_norm(k): _norm(v) for k, v in value.items()}
    if value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and math.isnan(value)):
        return None
    if isinstance(value, pd.Timestamp):
        return value.to_pydatetime()
    if hasattr(value, "item") and not isinstance(value, (str, bytes, dt.date)):
        return _norm(value.item())
    return value


def _kinds(value):
    if isinstance(value, (tuple, list)):
        return (type(value).__name__, [_kinds(v) for v in value])
    if isinstance(value, dict):
        return ("dict", [(type(k).__name__, _kinds(v)) for k, v in value.items()])
    return type(value).__name__


@pytest.mark.parametrize("road", ["in process", "confined child"])
def test_shaped_answers_keep_their_keys_and_values(model, db_path, road):
    # One run answers every case (a child costs a process start): the answers are indented into
    # one program, each under its own name, and returned together as a text-keyed mapping.
    lines, names = [], []
    for i, (_name, code, _sql, _shape) in enumerate(SHAPED):
        lines.append(code.replace("result =", f"answer_{i} ="))
        names.append(f"'{i}': answer_{i}")
    program = "\n".join(lines) + "\nresult = {" + ", ".join(names) + "}"
    got = _ask(model, program, db_path if road == "confined child" else None)
    for i, (name, _code, sql, shape) in enumerate(SHAPED):
        expected = shape(model.con.execute(sql).fetchall())
        mine = _norm(got[str(i)])
        assert mine == expected, name
        assert _kinds(mine) == _kinds(expected), name
