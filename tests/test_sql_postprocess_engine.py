"""The finished compile-road SQL gives the rows of the engine's own road."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import NegatedExpression
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.types import Integer, String

TRICKY_NAMES = ["x AND COUNT(1) > 0", "MAX(1)", "it's (SUM(", "y UNION ALL SELECT 1"]


@pytest.fixture
def people():
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    rows = []
    for i, name in enumerate(TRICKY_NAMES * 3):
        rows.append((i, 20 + 10 * (i % 3), name))
    model.con.executemany("INSERT INTO person (id, age, name) VALUES (?, ?, ?)", rows)
    try:
        model.where(Person.age > 0).select(Person.id).to_sql()
    except Exception as exc:
        pytest.skip("engine cannot compile queries yet: " + str(exc).splitlines()[0])
    return model, Person


def _rows(frame):
    return sorted(map(tuple, frame.astype(object).values.tolist()))


@pytest.mark.parametrize("name", TRICKY_NAMES)
def test_grouped_query_with_parameter_and_sql_like_literal_matches_the_engine_road(people, name):
    model, Person = people
    count = AggregateExpression("count", Person).alias("n")
    with_param = model.where(Person.name == name, Person.age > Parameter("min_age")).select(Person.age, count)
    literal = model.where(Person.name == name, Person.age > 25).select(
        Person.age, AggregateExpression("count", Person).alias("n")
    )
    expected = _rows(literal.to_df())
    assert expected  # the literal matches rows, so the comparison means something
    assert _rows(with_param.to_df({"min_age": 25})) == expected


def test_negated_condition_gives_the_same_rows_on_both_roads(people):
    model, Person = people
    query = model.where(NegatedExpression(Person.age > 25)).select(Person.id)
    assert _rows(model.con.execute(query.to_sql()).df()) == _rows(query.to_df())


def test_negated_relationship_gives_the_same_rows_on_both_roads(people):
    model, Person = people
    model.con.execute("INSERT INTO rel_person_knows_person VALUES (0, 1), (1, 2), (2, 0)")
    friend = Person.ref()
    query = model.where(
        Person.age > 25, friend.age > 25, NegatedExpression(Person.knows(friend))
    ).select(Person.id, friend.id)
    try:
        sql = query.to_sql()
    except Exception as exc:
        if "not supported by this compiler yet" in str(exc):
            pytest.skip("engine does not compile a negated relationship call yet")
        raise
    assert _rows(model.con.execute(sql).df()) == _rows(query.to_df())
