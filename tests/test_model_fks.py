"""Foreign-key rediscovery: which keys the schema implies and how each one fares."""
from __future__ import annotations

import warnings

import pytest

import tolvin_duckdb
from tolvin_duckdb.relationship import ForeignKey
from tolvin_duckdb.types import Integer, String


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    return tolvin_duckdb.Model()


def _registrations(model, monkeypatch):
    calls: list = []
    original = model.con.execute

    def spy(sql, *args, **kwargs):
        if sql == "SELECT marlo_register_fk(?, ?, ?, ?);":
            calls.append(tuple(args[0]))
        return original(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", spy)
    return calls


def test_empty_model_reports_nothing_and_empties_the_plan_cache(model):
    cleared: list = []
    model._plan_cache.clear = lambda: cleared.append(True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.register_fks()
    assert model._fk_registration_report == {
        "discovered": 0,
        "registered": 0,
        "rejected_nullable_child": [],
        "rejected_parent_not_unique": [],
        "rejected_error": [],
    }
    assert cleared == [True]


def test_bridge_keys_register_and_nullable_reference_is_rejected(model, monkeypatch):
    Person = model.Concept("Person", identify_by={"id": Integer})
    City = model.Concept("City", identify_by={"code": String})
    Person.lives_in = model.Property(f"{Person} lives in {City}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    calls = _registrations(model, monkeypatch)

    model.register_fks()

    report = model._fk_registration_report
    assert report["discovered"] == 3 and report["registered"] == 2
    assert sorted(calls) == [
        ("rel_person_knows_person", "source_id", "person", "id"),
        ("rel_person_knows_person", "target_id", "person", "id"),
    ]
    assert report["rejected_nullable_child"] == ["person.lives_in_id"]
    assert report["rejected_parent_not_unique"] == report["rejected_error"] == []


@pytest.mark.parametrize(
    "fk_on_source, expected",
    [
        (True, ("pet", "owner_id", "person", "id")),
        (False, ("person", "owner_id", "pet", "pid")),
    ],
)
def test_foreign_key_relationship_direction(model, monkeypatch, fk_on_source, expected):
    Pet = model.Concept("Pet", identify_by={"pid": Integer})
    Person = model.Concept("Person", identify_by={"id": Integer})
    rel = model.Relationship(f"{Pet} owned by {Person}", mapped_to=ForeignKey("owner_id"))
    rel.fk_on_source = fk_on_source
    Pet.owner = rel
    child_table = expected[0]
    model.con.execute(f'ALTER TABLE "{child_table}" ADD COLUMN IF NOT EXISTS owner_id BIGINT')
    model.con.execute(f'ALTER TABLE "{child_table}" ALTER COLUMN owner_id SET NOT NULL')
    calls = _registrations(model, monkeypatch)

    model.register_fks()

    assert expected in calls
    assert model._fk_registration_report["registered"] >= 1


def test_composite_parent_key_warns_with_first_rejections(model):
    model.con.execute("CREATE TABLE region (country VARCHAR, code VARCHAR, PRIMARY KEY (country, code))")
    Region = model.Concept("Region", identify_by={"code": String})
    Shop = model.Concept("Shop", identify_by={"id": Integer})
    Shop.region = model.Property(f"{Shop} is in {Region}")

    with pytest.warns(RuntimeWarning) as caught:
        model.register_fks()

    report = model._fk_registration_report
    assert report["rejected_parent_not_unique"] == ["shop.region_id -> region.code"]
    text = str(caught[0].message)
    assert text.startswith("marlo: discovered 1 foreign key(s) and registered none -- every")
    assert text.endswith("First few: ['shop.region_id -> region.code']")
    assert caught[0].filename == __file__


def test_refused_key_is_recorded_with_the_engine_error(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    model.con.execute("INSERT INTO person VALUES (1)")
    model.con.execute("INSERT INTO rel_person_knows_person VALUES (1, 99)")

    model.register_fks()

    report = model._fk_registration_report
    assert report["registered"] == 1
    (error,) = report["rejected_error"]
    assert error.startswith("rel_person_knows_person.target_id -> person.id: ")


def test_key_reached_from_two_concepts_is_handled_once(model, monkeypatch):
    City = model.Concept("City", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.lives_in = model.Property(f"{Person} lives in {City}")
    Other = model.Concept("Other", table_name="person")
    Other.properties["lives_in"] = Person.properties["lives_in"]
    model.con.execute('ALTER TABLE person ALTER COLUMN lives_in_id SET NOT NULL')
    calls = _registrations(model, monkeypatch)

    model.register_fks()

    assert calls == [("person", "lives_in_id", "city", "code")]
    assert model._fk_registration_report["discovered"] == 1
