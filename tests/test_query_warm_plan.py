"""A query run again reuses the plan it remembered, and never a stale one.

Each case runs a query until its plan is remembered, changes the query or the model,
and runs it again: the answer must be that of hand-written SQL over the same tables.
"""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler.query_fingerprint import fingerprint
from tolvin_duckdb.types import Integer, String


@pytest.fixture
def model():
    m = tolvin_duckdb.Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.age = m.Property(f"{Person} has {Integer:age}")
    Person.team = m.Property(f"{Person} has {String:team}")
    m.con.execute(
        "INSERT INTO person (id, age, team) VALUES (1, 20, 'a'), (2, 35, 'a'), (3, 50, 'b'), (4, 65, 'b')"
    )
    m.Person = Person
    return m


def hand(model, sql):
    return model.con._con.execute(sql).df()


def same_rows(ours: pd.DataFrame, theirs: pd.DataFrame) -> bool:
    columns = list(theirs.columns)
    if sorted(ours.columns) != sorted(columns):
        return False
    a = ours[columns].sort_values(columns).reset_index(drop=True).astype(object)
    b = theirs.sort_values(columns).reset_index(drop=True).astype(object)
    return a.equals(b)


def warm(query):
    """Runs the query until its plan is remembered."""
    query.to_df()
    query.to_df()
    assert query.__dict__.get("_warm_plan") is not None
    return query


def test_a_remembered_plan_serves_the_same_answer_without_serialising(model, monkeypatch):
    p = model.Person.ref()
    query = warm(model.where(p.age > 30).select(p.id, p.age))
    from tolvin_duckdb.compiler import alias_canon

    def no_key(*_args, **_kwargs):
        raise AssertionError("a warm run took a plan-cache key")

    monkeypatch.setattr(alias_canon, "canonical_plan_cache_key", no_key)
    monkeypatch.setattr(alias_canon, "canonical_plan_cache_key_and_aliases", no_key)
    assert same_rows(query.to_df(), hand(model, "SELECT id, age FROM person WHERE age > 30"))


def _mutations():
    def more_filters(m, q, parts):
        q.where(parts["p"].age < 60)
        return "SELECT id, age FROM person WHERE age > 30 AND age < 60"

    def more_projections(m, q, parts):
        q.select(parts["p"].team)
        return "SELECT id, age, team FROM person WHERE age > 30"

    def literal_in_place(m, q, parts):
        parts["filter"].right = 40
        return "SELECT id, age FROM person WHERE age > 40"

    def operator_in_place(m, q, parts):
        parts["filter"].op = "<"
        return "SELECT id, age FROM person WHERE age < 30"

    return {
        "where": more_filters,
        "select": more_projections,
        "literal": literal_in_place,
        "operator": operator_in_place,
    }


@pytest.mark.parametrize("mutate", _mutations().values(), ids=_mutations().keys())
def test_a_query_changed_after_its_run_is_compiled_again(model, mutate):
    p = model.Person.ref()
    condition = p.age > 30
    query = warm(model.where(condition).select(p.id, p.age))
    expected = mutate(model, query, {"p": p, "filter": condition})
    assert same_rows(query.to_df(), hand(model, expected))


def test_an_aggregate_grouped_again_in_place_is_compiled_again(model):
    p = model.Person.ref()
    total = AggregateExpression("sum", p.age)
    query = warm(model.where(p.age > 0).select(total.alias("total")))
    assert query.to_df()["total"].tolist() == [170]
    total.per(p.team)
    query.select(p.team)
    assert same_rows(query.to_df(), hand(model, "SELECT sum(age) AS total, team FROM person GROUP BY team"))


def test_new_requirement_is_checked_by_a_warm_run(model):
    p = model.Person.ref()
    query = warm(model.where(p.age > 30).select(p.id))
    model.require(model.Person.age < 60)
    with pytest.raises(ValueError, match="violated"):
        query.to_df()


def test_requirements_are_checked_on_every_run_without_resynchronising(model):
    model.require(model.Person.age < 100)
    p = model.Person.ref()
    query = warm(model.where(p.age > 30).select(p.id))
    remembered = query._warm_plan
    for _ in range(3):
        assert same_rows(query.to_df(), hand(model, "SELECT id FROM person WHERE age > 30"))
    # Checking the requirement left the schema alone: the same plan served every run.
    assert query._warm_plan is remembered
    model.con.execute("INSERT INTO person (id, age, team) VALUES (9, 120, 'c')")
    with pytest.raises(ValueError, match="violated"):
        query.to_df()
    model.con.execute("DELETE FROM person WHERE id = 9")
    model.require(model.Person.age > 25)
    with pytest.raises(ValueError, match="violated"):
        query.to_df()


def test_new_rule_is_evaluated_before_a_warm_run(model):
    Person = model.Person
    Person.senior = model.Property(f"{Person} is senior {Integer:senior}")
    p = Person.ref()
    query = warm(model.where(p.senior == 1).select(p.id))
    assert query.to_df().empty
    q = Person.ref()
    model.where(q.age > 60).define(q.senior(1))
    assert query.to_df()["id"].tolist() == [4]


@pytest.mark.parametrize("change", ["property", "relationship", "concept"])
def test_schema_declarations_retire_the_remembered_plan(model, change):
    p = model.Person.ref()
    query = warm(model.where(p.age > 30).select(p.id))
    remembered = query._warm_plan
    if change == "property":
        model.Person.height = model.Property(f"{model.Person} has {Integer:height}")
    elif change == "relationship":
        model.Person.knows = model.Relationship(f"{model.Person} knows {model.Person:friend}")
    else:
        model.Concept("Team", identify_by={"code": String})
    assert same_rows(query.to_df(), hand(model, "SELECT id FROM person WHERE age > 30"))
    assert query._warm_plan is not remembered
    assert query._warm_plan.generation > remembered.generation


def test_catalog_cleared_by_another_model_on_the_database(model):
    p = model.Person.ref()
    query = warm(model.where(p.age > 30).select(p.id))
    other = tolvin_duckdb.Model(connection=model.con._con)
    other.Concept("Gadget", identify_by={"code": String})
    other.con.execute("SELECT 1").fetchall()
    assert same_rows(query.to_df(), hand(model, "SELECT id FROM person WHERE age > 30"))


def test_switching_the_native_compiler_off_takes_the_compile_road(model):
    p = model.Person.ref()
    query = warm(model.where(p.age > 30).select(p.id))
    model.use_cpp_compiler = False
    try:
        assert same_rows(query.to_df(), hand(model, "SELECT id FROM person WHERE age > 30"))
    finally:
        model.use_cpp_compiler = True


def test_a_query_holding_a_dataframe_is_never_remembered(model):
    from tolvin_duckdb.wrapper import DataFrameWrapper

    frame = pd.DataFrame({"x": [1, 2]})
    query = model.where(model.Person.age > 30).select(model.Person.id)
    query._holding = DataFrameWrapper(frame)
    assert fingerprint(query) is None


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (1, 1, True),
        (1, True, False),
        (1, 1.0, False),
        (0.0, -0.0, False),
        ("1", 1, False),
    ],
)
def test_snapshot_tells_literals_apart_by_type_and_spelling(model, left, right, equal):
    p = model.Person.ref()
    first = model.where(p.age > left).select(p.id)
    second_filter = p.age > left
    second = model.where(second_filter).select(p.id)
    second.alias = first.alias
    second_filter.right = right
    assert (fingerprint(first) == fingerprint(second)) is equal


# --- the engine's cache of compiled SQL, keyed by AST text and catalog generation ----------


def test_engine_recompiles_a_cached_ast_after_the_catalog_changes():
    import duckdb

    m = tolvin_duckdb.Model()
    raw = m.con._con
    raw.execute("CREATE TABLE first_rows (id BIGINT PRIMARY KEY, v BIGINT)")
    raw.execute("CREATE TABLE second_rows (id BIGINT PRIMARY KEY, v BIGINT)")
    raw.execute("INSERT INTO first_rows VALUES (1, 10)")
    raw.execute("INSERT INTO second_rows VALUES (2, 20)")
    statement = 'SELECT * FROM "marlo_query_[9,,,[10,,,[1,v,t]][11,,,][12,,,][13,,,[0,t,Thing]][15,,,]]"'

    def register(table):
        raw.execute("SELECT marlo_clear_catalog()")
        raw.execute("SELECT marlo_register_concept('Thing', ?, 'id', '')", [table]).fetchall()
        raw.execute("SELECT marlo_register_property('Thing', 'v', 'v')").fetchall()

    register("first_rows")
    assert raw.execute(statement).fetchall() == [(10,)]
    assert raw.execute(statement).fetchall() == [(10,)]
    register("second_rows")
    assert raw.execute(statement).fetchall() == [(20,)]
    assert isinstance(raw, duckdb.DuckDBPyConnection)


def test_contradiction_flag_stays_per_connection_when_plans_are_reused():
    m = tolvin_duckdb.Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.age = m.Property(f"{Person} has {Integer:age}")
    m.con.execute("INSERT INTO person (id, age) VALUES (1, 20)")
    plain = m.where(Person.age > 10).select(Person.id)
    contradictory = m.where(Person.age > 10, Person.age == 1, Person.age == 2).select(Person.id)
    warm(plain)
    raw = m.con._con
    other = raw.cursor()
    flag = "SELECT marlo_last_compile_was_contradiction()"
    statement = plain._warm_plan.sql

    contradictory.to_df()
    assert raw.execute(flag).fetchone()[0] is True
    # A cached plan run on another connection records its compile there only.
    other.execute(statement).fetchall()
    assert other.execute(flag).fetchone()[0] is False
    assert raw.execute(flag).fetchone()[0] is True
    # The flagged connection's next run of a cached plan clears its own flag.
    raw.execute(statement).fetchall()
    assert raw.execute(flag).fetchone()[0] is False
    assert plain.to_df()["id"].tolist() == [1]
