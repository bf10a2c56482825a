"""The model's entry points: concept reuse, scalar variables, deferred evaluation, missing subsystems."""
from __future__ import annotations

import importlib.util

import pytest

import tolvin_duckdb
from tolvin_duckdb import model_requirements
from tolvin_duckdb.expression import PropertyReference
from tolvin_duckdb.relationship import Relationship
from tolvin_duckdb.types import Float, Integer, String


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    return tolvin_duckdb.Model()


@pytest.fixture
def people(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.score = model.Property(f"{Person} has {Integer:score}")
    model.define(Person.new(id=1, age=30), Person.new(id=2, age=50))
    return model, Person


def _statements(model, monkeypatch):
    seen: list = []
    original = model.con.execute

    def spy(sql, *args, **kwargs):
        seen.append(sql)
        return original(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", spy)
    return seen


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


# --- Concept, concepts, concept_index --------------------------------------------------


def test_concept_name_already_registered_returns_first_and_runs_nothing(model, monkeypatch):
    first = model.Concept("Person", identify_by={"id": Integer})
    seen = _statements(model, monkeypatch)
    assert model.Concept("Person") is first
    assert model.Concept("Person", identify_by={"id": Integer}) is first
    assert model.Concept("Person", table_name="other_people") is first
    # Another key would be ignored without a word, and entities defined with it would meet
    # the first key's columns: refused instead, and nothing runs.
    with pytest.raises(ValueError, match="already declared with the key id"):
        model.Concept("Person", identify_by={"code": String})
    assert first.table_name == "person"
    assert seen == []


def test_concepts_is_a_copy_and_concept_index_is_live(model):
    person = model.Concept("Person")
    listed = model.concepts
    listed.clear()
    assert model.concepts == [person]
    assert model.concept_index is model._concepts
    model._schema_dirty = False
    del model.concept_index["Person"]
    assert model.concepts == [] and model._schema_dirty is True


# --- scalar variables -------------------------------------------------------------------


def test_scalar_variables_share_one_row(model, monkeypatch):
    first = model.Relationship(f"{Integer:is_bucket_1}")
    assert isinstance(first, PropertyReference)
    assert first.prop_obj is model._concepts["MarloScalar"].properties["is_bucket_1"]
    model.Relationship(f"{Float:capacity}")
    flag = model.Relationship("is switched on")  # no typed placeholder: a Boolean
    columns = {row[0]: row[1] for row in _rows(model, "DESCRIBE marlo_scalar")}
    assert columns == {
        "marlo_scalar_id": "BIGINT",
        "is_bucket_1": "BIGINT",
        "capacity": "DOUBLE",
        "is_switched_on": "BOOLEAN",
    }
    assert _rows(model, "SELECT * FROM marlo_scalar") == [(1, None, None, None)]

    seen = _statements(model, monkeypatch)
    again = model.Relationship(f"{Integer:is_bucket_1}")
    assert not [s for s in seen if s.startswith(("ALTER", "INSERT"))]
    assert again.prop_obj is not first.prop_obj
    assert _rows(model, "SELECT count(*) FROM marlo_scalar") == [(1,)]

    model.con.execute("UPDATE marlo_scalar SET is_bucket_1 = 4, capacity = 2.5, is_switched_on = true")
    frame = model.select(again, model._concepts["MarloScalar"].capacity, flag).to_df()
    assert frame.values.tolist() == [[4, 2.5, True]]


def test_scalar_table_left_by_an_earlier_model_keeps_its_row(tmp_path, monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    path = str(tmp_path / "scalars.db")
    earlier = tolvin_duckdb.Model(db_path=path)
    earlier.Relationship(f"{Integer:limit}")
    earlier.con.execute("UPDATE marlo_scalar SET \"limit\" = 7")

    later = tolvin_duckdb.Model(db_path=path)
    later.Relationship(f"{Integer:limit}")
    assert _rows(later, "SELECT * FROM marlo_scalar") == [(1, 7)]


def test_relationship_naming_concepts_is_returned_as_relationship(model):
    person = model.Concept("Person")
    knows = model.Relationship(f"{person} knows {person}")
    assert isinstance(knows, Relationship)
    assert "MarloScalar" not in model._concepts


# --- deferred evaluation ----------------------------------------------------------------


@pytest.fixture
def settles(monkeypatch):
    """Records each real settle with the deferring flag it saw."""
    calls: list = []
    original = model_requirements.flush_and_evaluate

    def recording(model, on_error="raise"):
        calls.append(getattr(model, "_deferring_evaluation", False))
        return original(model, on_error)

    monkeypatch.setattr(model_requirements, "flush_and_evaluate", recording)
    return calls


def test_pending_definition_waits_for_the_outermost_scope(people, settles):
    model, Person = people
    with model.deferred_evaluation() as bound:
        assert bound is model
        with model.deferred_evaluation():
            builder = model.define(Person.score(Person.age + 1))
            assert type(builder).__name__ == "RuleBuilder"
        assert model._deferring_evaluation is True
        # Every statement inside still passes the settle step, which holds back.
        assert _rows(model, "SELECT score FROM person ORDER BY id") == [(None,), (None,)]
        assert model._pending_rules == [builder]
    assert model._deferring_evaluation is False
    assert model._pending_rules == []
    assert settles.count(False) >= 1
    assert _rows(model, "SELECT score FROM person ORDER BY id") == [(31,), (51,)]


def test_block_that_raises_settles_nothing_and_leaves_work_queued(people):
    model, Person = people
    with pytest.raises(KeyError):
        with model.deferred_evaluation():
            builder = model.define(Person.score(Person.age * 2))
            raise KeyError("stop")
    assert model._deferring_evaluation is False
    assert model._pending_rules == [builder]
    # The next statement settles it.
    assert _rows(model, "SELECT score FROM person ORDER BY id") == [(60,), (100,)]


def test_settle_failure_at_scope_end_raises_with_flag_restored(model, monkeypatch):
    def failing(model, on_error="raise"):
        if not getattr(model, "_deferring_evaluation", False):
            raise RuntimeError("settle broke")

    monkeypatch.setattr(model_requirements, "flush_and_evaluate", failing)
    scope = model.deferred_evaluation()
    with pytest.raises(RuntimeError, match="settle broke"):
        with scope:
            pass
    assert model._deferring_evaluation is False


# --- doors into later subsystems --------------------------------------------------------


def _absent(module_name):
    return importlib.util.find_spec(module_name) is None


@pytest.mark.parametrize(
    "module_name, call",
    [
        ("tolvin_duckdb.procedural", lambda m: m.procedure()),
        ("tolvin_duckdb.path", lambda m: m.path()),
        ("tolvin_duckdb.rpq", lambda m: m.rpq(None, None)),
        ("tolvin_duckdb.semantic_helpers", lambda m: m.union()),
        ("tolvin_duckdb.semantic_helpers", lambda m: m.intersect()),
        ("tolvin_duckdb.semantic_helpers", lambda m: m.except_()),
    ],
)
def test_missing_subsystem_is_named(model, module_name, call):
    if not _absent(module_name):
        pytest.skip(module_name + " exists now")
    with pytest.raises(NotImplementedError, match=module_name.replace(".", r"\.")):
        call(model)


def test_exec_gql_is_exec_sql():
    assert tolvin_duckdb.Model.exec_gql is tolvin_duckdb.Model.exec_sql
