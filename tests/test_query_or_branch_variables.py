"""A variable that only the branches of `|` read: some row of it satisfies the branch, the outer rows once each.

Every expected answer is hand-written DuckDB SQL over the same tables (an EXISTS per branch).
"""
from __future__ import annotations

import pytest

import tolvin_duckdb as td
from tolvin_duckdb import not_
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Boolean, Integer

_PEOPLE = [(1, 20, "true"), (2, 40, "false"), (3, 60, "NULL"), (4, 25, "false"), (5, 35, "true")]
_KNOWS = [(1, 2), (1, 3), (2, 3), (4, 4), (5, 2)]

# Some friend of p older than 50 / younger than 30.
_OLD_FRIEND = ("EXISTS (SELECT 1 FROM rel_person_knows_person k JOIN person b ON b.id = k.target_id "
               "WHERE k.source_id = p.id AND b.age > 50)")
_YOUNG_FRIEND = _OLD_FRIEND.replace("b.age > 50", "b.age < 30")
_ANY_FRIEND = "EXISTS (SELECT 1 FROM rel_person_knows_person k WHERE k.source_id = p.id)"


@pytest.fixture(scope="module")
def people():
    m = td.Model()
    person = m.Concept("Person", identify_by={"id": Integer})
    person.age = m.Property(f"{person} has {Integer:age}")
    person.flag = m.Property(f"{person} is flagged {Boolean:flag}")
    person.knows = m.Relationship(f"{person} knows {person}")
    m.con.execute("INSERT INTO person (id, age, flag) VALUES " + ", ".join(f"({i}, {a}, {f})" for i, a, f in _PEOPLE))
    m.con.execute("INSERT INTO rel_person_knows_person VALUES " + ", ".join(f"({s}, {t})" for s, t in _KNOWS))
    return m, person


def _filters(P, b):
    """name -> (the `|` filter, the same condition over `person p` in SQL)."""
    return {
        "call and its property in one branch": (
            (P.knows(b) & (b.age > 50)) | (P.age < 22), f"{_OLD_FRIEND} OR p.age < 22"),
        "bare call in one branch": (P.knows(b) | (P.age < 22), f"{_ANY_FRIEND} OR p.age < 22"),
        "property before the call": (((b.age > 50) & P.knows(b)) | (P.age < 22), f"{_OLD_FRIEND} OR p.age < 22"),
        "the variable in both branches": (
            (P.knows(b) & (b.age > 50)) | (P.knows(b) & (b.age < 30)), f"{_OLD_FRIEND} OR {_YOUNG_FRIEND}"),
        "only a property of the variable in the other branch": (
            (P.knows(b) & (b.age > 50)) | (b.age > 100), f"{_OLD_FRIEND} OR EXISTS (SELECT 1 FROM person b WHERE b.age > 100)"),
        "nested on the left": (
            ((P.knows(b) & (b.age > 50)) | (P.age > 38)) | (P.age < 22), f"{_OLD_FRIEND} OR p.age > 38 OR p.age < 22"),
        "nested on the right": (
            (P.age < 22) | ((P.age > 38) | (P.knows(b) & (b.age < 30))), f"p.age < 22 OR p.age > 38 OR {_YOUNG_FRIEND}"),
        "negation inside the branch": (
            (P.knows(b) & not_(b.age > 50)) | (P.age > 55),
            f"{_OLD_FRIEND.replace('b.age > 50', 'NOT (b.age > 50)')} OR p.age > 55"),
        "negated call as the other branch": (
            (P.knows(b) & (b.age > 50)) | not_(P.knows(b)), f"{_OLD_FRIEND} OR NOT {_ANY_FRIEND}"),
        "negated call in a nested OR": (
            ((P.knows(b) & (b.age > 50)) | not_(P.knows(b), b.age < 30)) | (P.age < 22),
            f"{_OLD_FRIEND} OR NOT {_YOUNG_FRIEND} OR p.age < 22"),
        "boolean column on the left": (P.flag | (P.knows(b) & (b.age > 50)), f"p.flag OR {_OLD_FRIEND}"),
    }


@pytest.mark.parametrize("name", [
    "call and its property in one branch", "bare call in one branch", "property before the call",
    "the variable in both branches", "only a property of the variable in the other branch", "nested on the left",
    "nested on the right", "negation inside the branch", "negated call as the other branch",
    "negated call in a nested OR", "boolean column on the left",
])
def test_each_person_once_through_frame_text_and_count(people, name):
    m, P = people
    cond, sql = _filters(P, P.ref())[name]
    expected = sorted(r[0] for r in m.con.execute(f"SELECT p.id FROM person p WHERE {sql}").fetchall())
    query = m.where(cond).select(P.id)
    assert sorted(query.to_df()["id"].tolist()) == expected
    assert sorted(r[0] for r in m.con.execute(query.to_sql()).fetchall()) == expected
    count = m.where(cond).select(agg.count(P).alias("n")).to_df()["n"].tolist()
    assert count == [len(expected)]


def test_a_selected_variable_is_joined_into_the_rows(people):
    # b is read outside the `|` too: one row per pair, the branch without b holding for every b.
    m, P = people
    b = P.ref()
    query = m.where((P.knows(b) & (b.age > 50)) | (P.age < 22)).select(P.id.alias("p"), b.id.alias("b"))
    expected = m.con.execute(
        "SELECT p.id, b.id FROM person p, person b WHERE (EXISTS (SELECT 1 FROM rel_person_knows_person k "
        "WHERE k.source_id = p.id AND k.target_id = b.id) AND b.age > 50) OR p.age < 22").fetchall()
    assert sorted(map(tuple, query.to_df().itertuples(index=False))) == sorted(expected)


def test_aggregate_per_person_over_an_or_filter(people):
    # The friends older than 50 of the people who have one or are under 22: the aggregate counts b once per
    # friend, whatever the `|` does with the outer rows.
    m, P = people
    b, c = P.ref(), P.ref()
    query = m.where((P.knows(c) & (c.age > 50)) | (P.age < 22), P.knows(b)).select(
        P.id.alias("p"), agg.count(b).per(P).alias("n"))
    expected = m.con.execute(
        "SELECT p.id, count(*) FROM person p JOIN rel_person_knows_person k ON k.source_id = p.id "
        f"WHERE {_OLD_FRIEND.replace(' b ', ' c ').replace('b.', 'c.')} OR p.age < 22 GROUP BY p.id").fetchall()
    assert sorted(map(tuple, query.to_df().itertuples(index=False))) == sorted(expected)


def test_rule_heads_over_an_or_body_write_what_the_query_finds():
    # One rule per `|` shape and head kind in one model: a property, a relationship and an entity creation, each
    # with a count of the body's rows, which repeated outer rows would inflate. Expected: the shape's SQL, one
    # row per person and a count of 1. (A bare Boolean column on the left read as "flag, else the rest" in rules.)
    m = td.Model()
    P = m.Concept("Person", identify_by={"id": Integer})
    P.age = m.Property(f"{P} has {Integer:age}")
    P.flag = m.Property(f"{P} is flagged {Boolean:flag}")
    P.knows = m.Relationship(f"{P} knows {P}")
    Pick = m.Concept("Pick", identify_by={"shape": Integer, "pid": Integer})
    Pick.n = m.Property(f"{Pick} has {Integer:n}")
    m.con.execute("INSERT INTO person (id, age, flag) VALUES " + ", ".join(f"({i}, {a}, {f})" for i, a, f in _PEOPLE))
    m.con.execute("INSERT INTO rel_person_knows_person VALUES " + ", ".join(f"({s}, {t})" for s, t in _KNOWS))
    shapes = _filters(P, P.ref())
    names = ("call and its property in one branch", "negated call as the other branch", "nested on the left",
             "boolean column on the left")
    for i, name in enumerate(names):
        cond = shapes[name][0]
        setattr(P, f"n{i}", m.Property(f"{P} has {Integer:n{i}}"))
        setattr(P, f"r{i}", m.Relationship(f"{P} marks{i} {P} at {Integer:v}"))
        m.where(cond).define(getattr(P, f"n{i}")(agg.count()))
        m.where(cond).define(getattr(P, f"r{i}")(P, agg.count()))
        m.where(cond).define(Pick.new(shape=i, pid=P.id, n=agg.count()))

    def rows(query):
        return sorted(tuple(int(v) for v in row) for row in query.to_df().itertuples(index=False))

    for i, name in enumerate(names):
        ids = sorted(r[0] for r in m.con.execute(f"SELECT p.id FROM person p WHERE {shapes[name][1]}").fetchall())
        x, y, v = P.ref(), P.ref(), Integer.ref()
        assert rows(m.where(getattr(P, f"n{i}") > 0).select(P.id, getattr(P, f"n{i}"))) == [(k, 1) for k in ids], name
        assert rows(m.where(getattr(x, f"r{i}")(y, v)).select(x.id, y.id, v)) == [(k, k, 1) for k in ids], name
        assert rows(m.where(Pick.shape == i).select(Pick.pid, Pick.n)) == [(k, 1) for k in ids], name
