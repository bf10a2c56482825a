"""Concept unions: a view over member tables, registered as a synthetic concept."""
from __future__ import annotations

import re

import pytest

from tolvin_duckdb import Integer, Model, String, concept_union
from tolvin_duckdb.property import ForeignKey


@pytest.fixture
def model():
    return Model()


@pytest.fixture
def parties(model):
    individual = model.Concept("Individual", identify_by={"ssn": String})
    organization = model.Concept("Organization")
    model.con.execute("INSERT INTO individual VALUES ('s1'), ('s2')")
    model.con.execute("INSERT INTO organization VALUES ('o1')")
    return individual, organization


def catalog(model, scope):
    return model.con.execute(
        "SELECT kind, name, detail FROM marlo_catalog_entries() WHERE scope = ? ORDER BY ALL", [scope]
    ).fetchall()


def test_union_view_lists_every_member_entity_and_registers_as_synthetic(model, parties):
    individual, organization = parties
    union = concept_union(individual, organization)
    assert union._concept_name == union.table_name == "union_individual_organization"
    assert model.con.execute("SELECT id, concept_type FROM union_individual_organization ORDER BY ALL").fetchall() == [
        ("o1", "Organization"),
        ("s1", "Individual"),
        ("s2", "Individual"),
    ]
    assert union._is_cte_backed is True and union._is_concept_union is True
    assert union._union_members == {
        "Individual": ("individual", "ssn"),
        "Organization": ("organization", "id"),
    }
    assert list(union.properties) == ["id", "concept_type"]
    assert model._concepts.get(union._concept_name) is union
    assert catalog(model, "union_individual_organization") == [
        ("concept", "union_individual_organization", "keys=id;parents=;synthetic"),
        ("property", "concept_type", "concept_type"),
        ("property", "id", "id"),
    ]
    # The view reads the members live.
    model.con.execute("INSERT INTO organization VALUES ('o2')")
    assert model.con.execute("SELECT count(*) FROM union_individual_organization").fetchone()[0] == 4


def test_union_names_follow_argument_order_and_get_suffixes(model, parties):
    individual, organization = parties
    assert concept_union(individual, organization)._concept_name == "union_individual_organization"
    assert concept_union(organization, individual)._concept_name == "union_organization_individual"
    assert concept_union(individual, organization)._concept_name == "union_individual_organization_2"
    assert concept_union(individual, organization, name="Party")._concept_name == "Party"
    assert concept_union(individual, organization, name="Party")._concept_name == "Party_2"


def test_members_with_empty_tables_make_an_empty_union(model):
    a = model.Concept("A")
    b = model.Concept("B", identify_by={"k": Integer})
    union = concept_union(a, b)
    assert model.con.execute("SELECT count(*) FROM " + union.table_name).fetchone()[0] == 0


def test_colliding_identities_are_refused_with_the_surplus_count(model, parties):
    individual, organization = parties
    model.con.execute("INSERT INTO organization VALUES ('s1'), ('s2')")
    with pytest.raises(ValueError) as raised:
        concept_union(individual, organization)
    assert str(raised.value) == (
        "concept_union(Individual, Organization) members have 2 colliding id value(s) across "
        "their tables at declaration time -- union members must have disjoint identity values"
    )
    assert model._concepts.get("union_individual_organization") is None


def test_union_member_checks(model, parties):
    individual, organization = parties
    composite = model.Concept("Pair", identify_by={"a": String, "b": String})
    other_model_concept = Model().Concept("Elsewhere")
    union = concept_union(individual, organization)
    sub = model.Concept("SubPair", extends=[composite])
    cases = [
        ((individual,), ValueError, "concept_union(...) requires at least 2 concept types, got 1"),
        ((), ValueError, "concept_union(...) requires at least 2 concept types, got 0"),
        (
            (individual, String),
            TypeError,
            "concept_union(...) member String is not a concrete Concept -- primitive/value types "
            "cannot be union members",
        ),
        (
            (individual, union),
            NotImplementedError,
            "concept_union(...) of a concept_union ('union_individual_organization') is not supported yet",
        ),
        (
            (composite, individual),
            ValueError,
            "concept_union(...) member 'Pair' has a composite identify_by -- composite primary keys "
            "are not supported for union members in v1",
        ),
        (
            (individual, other_model_concept),
            ValueError,
            "concept_union(...) members must all belong to the same Model",
        ),
        ((individual, individual), ValueError, "concept_union(...) received the same concept more than once"),
    ]
    for args, error, message in cases:
        with pytest.raises(error) as raised:
            concept_union(*args)
        assert str(raised.value) == message
    # A subtype without its own identify_by passes although its parent's key is composite.
    assert concept_union(sub, organization)._union_members["SubPair"] == ("subpair", "id")


def test_link_to_a_union_is_refused_after_a_later_key_collision_until_it_is_gone(model):
    individual = model.Concept("Individual", identify_by={"id": Integer})
    organization = model.Concept("Org", identify_by={"code": String})
    account = model.Concept("Account", identify_by={"id": Integer})
    model.define(individual.new(id=1), organization.new(code="7"), account.new(id=10), account.new(id=12))
    union = concept_union(individual, organization)
    account.owner = model.Relationship(f"{account} owned by {union:owner}")
    model.define(account.owner(account.lookup(id=10), individual.lookup(id=1)))
    model.define(account.owner(account.lookup(id=12), organization.lookup(code="7")))
    query = model.where(account.owner == union).select(account.id, union.id, union.concept_type)

    def rows():
        return sorted(map(tuple, query.to_df().itertuples(index=False, name=None)))

    assert rows() == [(10, "1", "Individual"), (12, "7", "Org")]
    # The link stores the text "7" alone: once Individual 7 exists it could name either member.
    model.define(individual.new(id=7))
    with pytest.raises(ValueError, match=r"share the key '7' \(Individual, Org\).*change or delete"):
        rows()
    model.con.execute("DELETE FROM individual WHERE id = 7")
    assert rows() == [(10, "1", "Individual"), (12, "7", "Org")]
    # A passed check is not trusted past a write, whichever road it takes.
    model.con.execute("INSERT INTO individual (id) VALUES (7)")
    with pytest.raises(ValueError, match="share the key '7'"):
        rows()


def _owned_documents(kind):
    """Doc 7, 8 and 9 and an owner link to the union of Person and Org, declared as `kind`."""
    model = Model()
    person = model.Concept("Person", identify_by={"pid": Integer})
    org = model.Concept("Org")
    org.label = model.Property(f"{org} has {String:label}")
    doc = model.Concept("Doc", identify_by={"did": Integer})
    model.define(person.new(pid=1), org.new(id=2, label="Acme"), doc.new(did=7), doc.new(did=8), doc.new(did=9))
    owner = concept_union(person, org, name="Owner")
    if kind == "bridge":
        doc.owner = model.Relationship(f"{doc} has {owner:owner}")
    elif kind == "key column":
        doc.owner = model.Relationship(f"{doc} has {owner:owner}", mapped_to=ForeignKey("owner_key"))
    else:
        doc.owner = model.Property(f"{doc} has {owner:owner}")
    return model, person, org, doc, owner


# Where each declaration keeps the link, and the rows Doc 7 -> Org 2, Doc 8 -> Person 1 leave there:
# only the member's key, as text.
_STORED = {
    "bridge": ("SELECT source_id, target_id FROM rel_doc_owner_owner ORDER BY ALL", [(7, "2"), (8, "1")]),
    "key column": ("SELECT did, owner_key FROM doc ORDER BY ALL", [(7, "2"), (8, "1"), (9, None)]),
    "property": ("SELECT did, owner_id FROM doc ORDER BY ALL", [(7, "2"), (8, "1"), (9, None)]),
}


@pytest.mark.parametrize("kind", sorted(_STORED))
def test_facts_and_rules_store_the_same_union_links(kind):
    sql, expected = _STORED[kind]
    facts, person, org, doc, owner = _owned_documents(kind)
    facts.define(
        doc.owner(doc.lookup(did=7), org.lookup(id=2)),
        doc.owner(doc.lookup(did=8), person.lookup(pid=1)),
    )
    # A rule whose lookup finds nothing derives nothing; a fact naming no entity is refused.
    with pytest.raises(ValueError, match="Org.lookup\\(label='Nobody'\\), which matches no Org row"):
        facts.define(doc.owner(doc.lookup(did=9), org.lookup(label="Nobody")))
    rules, r_person, r_org, r_doc, r_owner = _owned_documents(kind)
    rules.where(r_doc.did == 7, r_org.id == 2).define(r_doc.owner(r_doc, r_org))
    rules.where(r_doc.did == 8, r_person.pid == 1).define(r_doc.owner(r_doc, r_person))
    rules.where(r_doc.did == 9, r_org.label == "Nobody").define(r_doc.owner(r_doc, r_org))
    for model, d, o in ((facts, doc, owner), (rules, r_doc, r_owner)):
        assert model.con.execute(sql).fetchall() == expected
        rows = model.where(d.owner == o).select(d.did, o.id, o.concept_type).to_df()
        assert sorted(rows.itertuples(index=False, name=None)) == [(7, "2", "Org"), (8, "1", "Person")]


@pytest.mark.parametrize("kind", sorted(_STORED))
def test_a_fact_linking_an_entity_outside_the_union_is_refused(kind):
    import pandas as pd

    model, person, org, doc, owner = _owned_documents(kind)
    team = model.Concept("Team")
    model.define(team.new(id=5))
    frame = pd.DataFrame({"d": [8], "t": [5]})
    message = (
        "'owner' is a union-typed relationship over ['Org', 'Person'] -- 'Team' is not one of its "
        "declared members"
    )
    # Stored, the bare key 5 would stand for whichever member entity has that key, or none.
    for fact in (
        doc.owner(doc.lookup(did=7), team.lookup(id=5)),
        doc.owner(doc.lookup(did=frame.d), team.lookup(id=frame.t)),
    ):
        with pytest.raises(ValueError, match=re.escape(message)):
            model.define(fact)
    nothing_linked = [] if kind == "bridge" else [(7, None), (8, None), (9, None)]
    assert model.con.execute(_STORED[kind][0]).fetchall() == nothing_linked


@pytest.mark.parametrize("kind", sorted(_STORED))
@pytest.mark.parametrize("road", ["define", "define_facts"])
def test_new_sets_the_union_link_on_every_road(kind, road):
    sql, _links_of_other_facts = _STORED[kind]
    model, person, org, doc, owner = _owned_documents(kind)
    getattr(model, road)(doc.new(did=10, owner=org.lookup(id=2)), doc.new(did=11, owner=person.lookup(pid=1)))
    d, o = doc.ref(), owner.ref()
    rows = model.where(d.owner == o).select(d.did, o.id, o.concept_type).to_df()
    assert sorted(rows.itertuples(index=False, name=None)) == [(10, "2", "Org"), (11, "1", "Person")]
    # Only the two new links are stored, as the members' keys; docs 7-9 hold no owner.
    unlinked = [] if kind == "bridge" else [(7, None), (8, None), (9, None)]
    assert model.con.execute(sql).fetchall() == unlinked + [(10, "2"), (11, "1")]
