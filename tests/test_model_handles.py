"""Queued rule heads, requirement handles and model-bound enumerations on a real model."""
from __future__ import annotations

import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb.model_helpers import RequirementWrapper, RuleBuilder, has_dataframe_wrapper
from tolvin_duckdb.types import Integer


@pytest.fixture
def people(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.score = model.Property(f"{Person} has {Integer:score}")
    model.define(Person.new(id=1, age=30), Person.new(id=2, age=50))
    return model, Person


def _scores(model):
    return model.con.execute("SELECT score FROM person ORDER BY id").fetchall()


# --- RuleBuilder ------------------------------------------------------------------------


def test_builder_without_body_is_carried_out_by_the_next_settle(people):
    model, Person = people
    builder = model.define(Person.score(Person.age + 1))
    assert isinstance(builder, RuleBuilder) and builder.model is model
    assert isinstance(builder.consequences, tuple) and len(builder.consequences) == 1
    # The statement below settles the model before it runs.
    assert _scores(model) == [(31,), (51,)]
    assert model._pending_rules == []


def test_builder_where_without_filters_writes_once_and_leaves_the_queue(people):
    model, Person = people
    with model.deferred_evaluation():
        builder = model.define(Person.score(Person.age * 2))
        assert builder.where() is model
        assert model._pending_rules == []
    assert _scores(model) == [(60,), (100,)]
    assert model.datalog_rules == []


@pytest.mark.parametrize("road", ["literal", "frame"])
def test_facts_defined_in_a_deferred_scope_are_there_for_the_statements_after_them(people, road):
    # Settling is held back in the scope, writing is not: the UPDATE must find the score the define wrote.
    model, Person = people
    with model.deferred_evaluation():
        if road == "literal":
            model.define(Person.lookup(id=1).score(7))
        else:
            frame = model.data(pd.DataFrame({"id": [1], "score": [7]}))
            model.define(Person.lookup(id=frame.id).score(frame.score))
        model.con.execute("UPDATE person SET score = score + 1 WHERE score IS NOT NULL")
    assert _scores(model) == [(8,), (None,)]
    assert model._pending_rules == []


def test_builder_where_removes_by_identity_and_only_itself(people):
    model, Person = people
    with model.deferred_evaluation():
        first = model.define(Person.score(Person.age + 1))
        # The same value as the first: a stored value and a rule's value that disagree fail the evaluation.
        second = model.define(Person.score(Person.age + 1))
        try:
            second.where(Person.age > 40)
        except NotImplementedError:
            pass  # recording a rule needs the Datalog model; the queue is what is checked here
        assert model._pending_rules == [first]


# --- RequirementWrapper ----------------------------------------------------------------


def test_requirement_handle_narrows_the_stored_violation_query(people):
    model, Person = people
    handle = model.require(Person.age > 10)
    assert isinstance(handle, RequirementWrapper)
    name, condition, violation = handle.req_tuple
    assert model.requirements[-1] is handle.req_tuple
    before = list(violation.filters)
    a, b = Person.id == 1, Person.id == 2
    assert handle.where(a) is handle
    assert handle.where(b) is handle
    assert violation.filters == before + [a, b]
    assert violation._prescriptive_filters == violation.filters
    assert violation._prescriptive_filters is not violation.filters
    stored = model.constraints[name]
    assert stored == violation.to_sql()
    assert '"id" = 1' in stored and '"id" = 2' in stored
    model._schema_dirty = False
    handle.where()
    assert model.constraints[name] == stored and model._schema_dirty is True


def test_requirement_handle_chains_and_keeps_narrowing_its_own(people):
    model, Person = people
    first = model.require(Person.age > 10)
    second = first.require("adults", Person.age > 17)
    assert second.req_tuple[0] == "adults" and second is not first
    first.where(Person.id == 1)
    assert '"id" = 1' in model.constraints[first.req_tuple[0]]
    assert '"id" = 1' not in model.constraints["adults"]


def test_handle_without_a_query_changes_nothing(people):
    model, _Person = people
    record = ("by_sql", None, "SELECT 1")
    handle = RequirementWrapper(model, record)
    assert handle.where(object()) is handle
    assert "by_sql" not in model.constraints


def test_handle_on_a_model_without_the_engine_still_stores_the_sql(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    import tolvin_duckdb.model as model_mod

    monkeypatch.setattr(model_mod, "load_marlo_extension", lambda model: False)
    model = tolvin_duckdb.Model(require_extension=False)
    query = model.where()
    query.to_sql = lambda: "SELECT 42"
    handle = RequirementWrapper(model, ("offline", None, query))
    assert handle.where() is handle
    assert model.constraints["offline"] == "SELECT 42"


def test_dataframe_data_is_found_anywhere_in_a_tree(people):
    _model, Person = people
    frame = pd.DataFrame({"a": [1]})
    column = type("Column", (), {})()
    column.wrapper = object()
    assert has_dataframe_wrapper(frame["a"]) and has_dataframe_wrapper({"k": [column]})
    assert has_dataframe_wrapper(Person.age == column)
    assert has_dataframe_wrapper(Person.new(id=column))
    assert not has_dataframe_wrapper(Person.age == 3)
    assert not has_dataframe_wrapper(None)


# --- enumerations -----------------------------------------------------------------------


def test_enumeration_rows_members_and_queries(people):
    model, _Person = people

    class Color(model.Enum):
        RED = 1
        GREEN = 2
        SCARLET = 1  # same value: one row, named after the first
        ratio = 0.5  # not a member

    assert Color._members == {"RED": 1, "GREEN": 2, "SCARLET": 1}
    assert model.con.execute("SELECT * FROM color ORDER BY id").fetchall() == [(1, "RED"), (2, "GREEN")]
    assert [m.lookup_fields for m in Color] == [{"id": 1}, {"id": 2}, {"id": 1}]
    assert str(Color) == "Color" and format(Color, "") == format(Color._concept, "")
    assert Color.lookup("GREEN").lookup_fields == {"id": 2}
    assert Color.lookup("BLUE").lookup_fields == {"name": "BLUE"}
    frame = model.where(Color.name == "GREEN").select(Color.id).to_df()
    assert frame["id"].tolist() == [2]

    class Shade(Color):
        DARK = 3

    assert list(Shade._members) == ["DARK", "RED", "GREEN", "SCARLET"]
    assert model.con.execute("SELECT count(*) FROM shade").fetchone() == (3,)


def test_enumeration_with_refused_value_fails_midway(people):
    model, _Person = people
    with pytest.raises(Exception):
        class Size(model.Enum):
            SMALL = 1
            LARGE = "big"
    assert model.con.execute("SELECT * FROM size").fetchall() == [(1, "SMALL")]
