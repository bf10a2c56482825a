"""Queries that share a model's plan cache get their own answers.

Many queries that differ in one detail run in a shuffled order on one model, each several times, so that
each is served from the cache after the first run; every answer must equal hand-written SQL. Rebuilt
queries share a plan through canonical variable names; their result columns must still be named by their
own variables.
"""
from __future__ import annotations

import random

import pandas as pd
import pytest

import tolvin_duckdb as td
from tolvin_duckdb import Integer, String, distinct, not_
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.std import aggregates as agg

ROWS = [(1, 20, 170, "a|b", "x"), (2, 35, 35, "a", "x"), (3, 50, 180, "b", "y"), (4, 65, 20, "a,[1]", "y"),
        (5, 35, 160, "%27", "x"), (6, 40, 40, "'", "y")]


@pytest.fixture(scope="module")
def world():
    m = td.Model("keys")
    concepts = {}
    for name in ("Person", "Robot"):
        c = m.Concept(name, identify_by={"id": Integer})
        c.age = m.Property(f"{c} has {Integer:age}")
        c.height = m.Property(f"{c} has {Integer:height}")
        c.name = m.Property(f"{c} has {String:name}")
        c.team = m.Property(f"{c} has {String:team}")
        concepts[name] = c
    values = ", ".join("(" + ", ".join(repr(v) if not isinstance(v, str) else "'" + v.replace("'", "''") + "'"
                                       for v in row) + ")" for row in ROWS)
    m.con.execute(f"INSERT INTO person (id, age, height, name, team) VALUES {values}")
    # Same shape, other rows: a plan of one concept answering for the other shows.
    m.con.execute(f"INSERT INTO robot (id, age, height, name, team) VALUES {values}")
    m.con.execute("UPDATE robot SET age = age + 1")
    return m, concepts["Person"], concepts["Robot"]


def _cases(m, P, R):
    k = Parameter("k")
    return [
        # (build, hand SQL, params)
        (lambda: m.where(P.age > 35).select(P.id), "SELECT id FROM person WHERE age > 35", None),
        (lambda: m.where(P.age > 36).select(P.id), "SELECT id FROM person WHERE age > 36", None),
        (lambda: m.where(P.age >= 35).select(P.id), "SELECT id FROM person WHERE age >= 35", None),
        (lambda: m.where(P.age < 35).select(P.id), "SELECT id FROM person WHERE age < 35", None),
        (lambda: m.where(P.age <= 35).select(P.id), "SELECT id FROM person WHERE age <= 35", None),
        (lambda: m.where(P.age != 35).select(P.id), "SELECT id FROM person WHERE age <> 35", None),
        (lambda: m.where(P.age > 35.5).select(P.id), "SELECT id FROM person WHERE age > 35.5", None),
        (lambda: m.where(P.height > 35).select(P.id), "SELECT id FROM person WHERE height > 35", None),
        (lambda: m.where(R.age > 35).select(R.id), "SELECT id FROM robot WHERE age > 35", None),
        (lambda: m.where(P.age > 35).select(P.id, P.age), "SELECT id, age FROM person WHERE age > 35", None),
        (lambda: m.where(P.age > 35).select(P.age, P.id), "SELECT age, id FROM person WHERE age > 35", None),
        (lambda: m.where(P.age == P.height).select(P.id), "SELECT id FROM person WHERE age = height", None),
        # Texts holding the AST's own separators and escapes.
        *[
            (lambda text=text: m.where(P.name == text).select(P.id),
             "SELECT id FROM person WHERE name = '" + text.replace("'", "''") + "'", None)
            for text in ("a|b", "a", "a,[1]", "%27", "'", "a,[1", "a%7Cb")
        ],
        (lambda: m.where(P.age > k).select(P.id), "SELECT id FROM person WHERE age > 35", {"k": 35}),
        (lambda: m.where(P.age > k).select(P.id), "SELECT id FROM person WHERE age > 50", {"k": 50}),
        (lambda: m.where(P.age > k).select(P.id), "SELECT id FROM person WHERE age > 35.5", {"k": 35.5}),
        (lambda: m.where(P.name == k).select(P.id), "SELECT id FROM person WHERE name = 'a'", {"k": "a"}),
        (lambda: m.where(P.age > 0).select(distinct(P.team)), "SELECT DISTINCT team FROM person", None),
        (lambda: m.where(P.age > 0).select(P.team), "SELECT team FROM person", None),
        (lambda: m.where(not_(P.age > 35)).select(P.id), "SELECT id FROM person WHERE NOT age > 35", None),
        (lambda: m.where(P.age > 35, not_(P.team == "x")).select(P.id),
         "SELECT id FROM person WHERE age > 35 AND NOT team = 'x'", None),
        (lambda: m.where(not_(P.age > 35, P.team == "x")).select(P.id),
         "SELECT id FROM person WHERE NOT (age > 35 AND team = 'x')", None),
        (lambda: m.where(P.age > 0).select(P.team, agg.sum(P.age).per(P.team).alias("s")),
         "SELECT team, sum(age) AS s FROM person GROUP BY team", None),
        (lambda: m.where(P.age > 0).select(P.team, agg.sum(P.height).per(P.team).alias("s")),
         "SELECT team, sum(height) AS s FROM person GROUP BY team", None),
        (lambda: m.where(P.age > 0).select(P.team, agg.max(P.height).per(P.team).alias("s")),
         "SELECT team, max(height) AS s FROM person GROUP BY team", None),
    ]


def _rows(frame: pd.DataFrame) -> tuple:
    values = frame.astype(object).where(pd.notna(frame), None).values.tolist()
    return list(frame.columns), sorted(map(tuple, values), key=repr)


def test_queries_differing_in_one_detail_keep_their_own_answers(world):
    m, P, R = world
    cases = _cases(m, P, R)
    order = [i for i in range(len(cases)) for _ in range(3)]
    random.Random(33).shuffle(order)
    raw = m.con._con
    for i in order:
        build, sql, params = cases[i]
        got = build().to_df(params) if params is not None else build().to_df()
        assert _rows(got) == _rows(raw.execute(sql).df()), sql


def test_rebuilt_queries_name_their_columns_by_their_own_variables(world):
    m, P, _ = world
    raw = m.con._con
    for _ in range(3):
        p, q = P.ref(), P.ref()
        got = m.where(p.height == q.age).select(p.age, q.age).to_df()
        assert list(got.columns) == [f"{p.alias}_age", f"{q.alias}_age"]
        hand = raw.execute("SELECT p.age, q.age FROM person p JOIN person q ON p.height = q.age").fetchall()
        assert sorted(map(tuple, got.values.tolist())) == sorted(hand)

        got = m.where(p.height == q.age).select(q.id, agg.count(p).per(q)).to_df()
        assert list(got.columns) == ["id", f"count(DISTINCT {p.alias}.id)"]


def test_rebuilt_queries_on_the_compile_road_spell_their_own_variables(world):
    m, P, _ = world
    for _ in range(3):
        p, q = P.ref(), P.ref()
        query = m.where(p.height == q.age, p.age > Parameter("k")).select(p.age, q.age)
        assert list(query.to_df({"k": 0}).columns) == [f"{p.alias}_age", f"{q.alias}_age"]
        text = query.to_sql()
        assert f'"{p.alias}"' in text and f'"{q.alias}"' in text
