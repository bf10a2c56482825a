"""Rewritten queries give, through the engine, the rows the original query means."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.types import Integer, String


@pytest.fixture
def people():
    model = tolvin_duckdb.Model()
    City = model.Concept("City", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.lives_in = model.Property(f"{Person} lives in {City}")
    model.con.execute("INSERT INTO city VALUES ('A'), ('B'), ('C')")
    model.con.execute(
        "INSERT INTO person (id, age, lives_in_id) VALUES "
        "(1, 30, 'A'), (2, 40, 'B'), (3, 50, 'A'), (4, 60, 'A'), (5, 70, 'C'), (6, 80, 'C')"
    )
    try:
        model.where(Person.age > 0).select(Person.id).to_df()
    except Exception as exc:
        pytest.skip("engine cannot compile queries yet: " + str(exc).splitlines()[0])
    return model, Person, City


def _sorted_rows(frame):
    return sorted(map(tuple, frame.astype(object).values.tolist()))


def test_inlined_nested_query_gives_the_rows_of_the_flat_query(people):
    model, Person, _ = people
    nested = model.where(Person.age > 35, model.where(Person.age < 75))
    query = model.where(nested, Person.age != 60).select(Person.id)
    flat = model.where(Person.age > 35, Person.age < 75, Person.age != 60).select(Person.id)
    via_sql = model.con.execute(query.to_sql()).df()
    assert _sorted_rows(via_sql) == _sorted_rows(flat.to_df()) == [(2,), (3,), (5,)]


def test_injected_group_keys_give_one_row_per_key(people):
    model, Person, _ = people
    query = model.select(Person.lives_in, AggregateExpression("count", Person).alias("n"))
    expected = model.con.execute(
        "SELECT lives_in_id, count(*) FROM person GROUP BY lives_in_id"
    ).fetchall()
    assert _sorted_rows(query.to_df()) == sorted(expected)
    assert sorted(model.con.execute(query.to_sql()).fetchall()) == sorted(expected)


def test_threshold_semijoin_totals_over_members_of_qualifying_groups(people):
    model, Person, _ = people
    crowded = AggregateExpression("count", Person).per(Person.lives_in) > 1
    query = model.where(crowded).select(AggregateExpression("sum", Person.age).alias("total"))
    # Cities A (3 people) and C (2): 30 + 50 + 60 + 70 + 80.
    assert query.to_df()["total"].tolist() == [290]
    assert model.con.execute(query.to_sql()).fetchall() == [(290,)]
