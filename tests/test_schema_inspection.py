"""Schema inspection: the overview of a model, the fields of a relation, and handle resolution."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.concept_helpers import ConceptReference
from tolvin_duckdb.expression import PropertyReference
from tolvin_duckdb.semantics import inspect as si
from tolvin_duckdb.types import Integer, String


class _NoDatabase:
    """Stands in for the raw connection: any use of it fails the test."""

    def __getattr__(self, name):
        raise AssertionError("inspection reached the database through '" + name + "'")


@pytest.fixture
def staff(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    model = tolvin_duckdb.Model(name="staff")
    Team = model.Concept("Team", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Badge = model.Concept("Badge")
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.team = model.Property(f"{Person} plays in {Team:team}", inverse="members")
    Person.friend = model.Relationship(f"{Person} knows {Person:friend}")
    Person.score = model.Relationship(f"{Person} scored {Integer:score}")
    Team.title = model.Property(f"{Team} has {String:title}")
    Badge.holder = model.Relationship(f"{Badge} is held by {Person:holder}")
    # Rules and requirements live beside the concepts; the overview lists concepts only.
    model.require("named", Person.name != "")
    model.where(Person.score > 3).define(Person.friend(Person, Person))
    return model


def test_overview_of_a_model(staff, monkeypatch):
    monkeypatch.setattr(staff.con, "_con", _NoDatabase())
    overview = si.schema(staff)
    assert isinstance(overview, si.ModelSchema) and overview.model is staff
    assert repr(overview) == "\n".join(
        [
            "Model: staff",
            "  Concept: Team",
            "    Identity: code",
            "    Properties: code, title",
            "  Concept: Person",
            "    Identity: pid",
            "    Properties: pid, name, score",
            "    Relationships: team, friend",
            "  Concept: Badge",
            "    Identity: id",
            "    Relationships: holder",
        ]
    )
    concepts = overview.to_dict()["concepts"]
    assert list(concepts) == ["Team", "Person", "Badge"]
    assert concepts["Person"] == {
        "name": "Person",
        "identity": ["pid"],
        "properties": {
            "pid": {"type": Integer, "column": "pid"},
            "name": {"type": String, "column": "name"},
            # A primitive-valued relationship is a value entry, listed with the properties.
            "score": {"type": Integer, "column": "score"},
        },
        "relationships": {
            "team": {"target": "Team", "inverse": "members"},
            "friend": {"target": "Person", "inverse": None},
        },
    }
    assert concepts["Badge"]["properties"] == {} and concepts["Team"]["relationships"] == {}
    assert overview["Badge"] == concepts["Badge"]
    # Built anew on each call: the caller may change what it gets.
    concepts["Team"]["identity"].append("x")
    assert overview["Team"]["identity"] == ["code"]


def test_entries_without_optional_attributes_fall_back(staff):
    # Entries made elsewhere may lack the attributes the overview reads with a fallback.
    class Bare:
        is_concept_to_concept = False

    class Link:
        is_concept_to_concept = True
        target_concept_name = "Team"

    staff.concept_index["Badge"].properties.update(bare=Bare(), link=Link())
    badge = si.schema(staff)["Badge"]
    assert badge["properties"] == {"bare": {"type": "Any", "column": None}}
    assert badge["relationships"]["link"] == {"target": "Team", "inverse": None}


def test_empty_model_and_missing_concept(monkeypatch):
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    overview = si.schema(tolvin_duckdb.Model())
    assert repr(overview) == "Model: model"
    assert overview.to_dict() == {"concepts": {}}
    with pytest.raises(KeyError) as caught:
        overview["Ghost"]
    assert caught.value.args == ("Concept 'Ghost' not found in model.",)


def _described(refs):
    """(concept name or alias, member name) of each field reference."""
    out = []
    for ref in refs:
        assert isinstance(ref, PropertyReference)
        holder = ref.concept_ref
        out.append((getattr(holder, "_concept_name", None) or str(holder.alias), ref.name))
    return out


def test_fields_of_concepts_references_and_links(staff):
    Person, Team, Badge = (staff.concept_index[n] for n in ("Person", "Team", "Badge"))
    assert _described(si.fields(Person)) == [("Person", "pid"), ("Person", "name"), ("Person", "score")]
    assert si.fields(Badge) == ()

    mate = ConceptReference(Person, "mate")
    assert _described(si.fields(mate)) == [("mate", "pid"), ("mate", "name"), ("mate", "score")]

    # A link reached through a reference walks on to the target's value fields.
    through_ref = si.fields(Person.team)
    assert [ref.name for ref in through_ref] == ["code", "title"]
    assert all(ref.prop_obj is Team.properties[ref.name] for ref in through_ref)

    # The declared link itself gives the same walk, from its source concept.
    through_decl = si.fields(Person.properties["team"])
    assert [ref.name for ref in through_decl] == ["code", "title"]
    assert all(ref.prop_obj is Team.properties[ref.name] for ref in through_decl)


def test_fields_of_anything_else_is_the_thing_itself(staff):
    Person = staff.concept_index["Person"]
    dangling = staff.Relationship(f"{Person} mentors {Person:protege}")
    dangling.target_concept_name = "Ghost"
    name_ref = Person.name
    for handle in (name_ref, Person.properties["name"], dangling, "plain text", 7):
        result = si.fields(handle)
        assert type(result) is tuple and len(result) == 1 and result[0] is handle


def test_to_concept_resolves_every_kind_of_handle(staff):
    Person, Team = staff.concept_index["Person"], staff.concept_index["Team"]
    cases = [
        (Person, Person),
        (ConceptReference(Team, "t"), Team),
        (Person.name, Person),  # a value property resolves to the concept that declared it
        (Person.team, Team),  # a link resolves to its target
        (Person.properties["score"], Person),
        (Person.properties["friend"], Person),
        (staff.concept_index["Badge"].properties["holder"], Person),
    ]
    for handle, expected in cases:
        assert si.to_concept(handle) is expected


def test_to_concept_default_and_failure(staff):
    Person = staff.concept_index["Person"]
    orphan = staff.Relationship(f"{Person} mentors {Person:protege}")
    orphan.target_concept_name = "Ghost"  # a missing target is not retried against the source
    for handle in (42, orphan):
        assert si.to_concept(handle, None) is None
        assert si.to_concept(handle, "fallback") == "fallback"
    with pytest.raises(ValueError) as caught:
        si.to_concept(42)
    assert str(caught.value) == "Could not resolve handle 42 to a Concept."
    with pytest.raises(ValueError, match="^Could not resolve handle .* to a Concept.$"):
        si.to_concept(orphan)


def test_a_subtype_reports_the_key_it_shares_with_its_parent(monkeypatch):
    # The expected keys are the primary-key columns that DuckDB holds for each concept's table.
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    model = tolvin_duckdb.Model(name="boxes")
    Box = model.Concept("Box", identify_by={"code": String, "n": Integer})
    Big = model.Concept("Big", extends=[Box])
    Item = model.Concept("Item", identify_by={"sku": Integer})
    model.Concept("Rare", extends=[Item])
    model.Concept("Crate", extends=[Item], identify_by={"label": String})
    assert Big.table_name == "big"
    keys = dict(model.con.execute(
        "SELECT table_name, constraint_column_names FROM duckdb_constraints() WHERE constraint_type = 'PRIMARY KEY'"
    ).fetchall())
    concepts = si.schema(model).to_dict()["concepts"]
    for name in ("Box", "Big", "Item", "Rare", "Crate"):
        assert concepts[name]["identity"] == keys[model.concept_index[name].table_name], name
    assert "    Identity: code, n" in repr(si.schema(model)).split("  Concept: Big")[1]
