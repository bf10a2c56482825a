"""A new entity given as the value of a link field (`Doc.new(did=1, owner=Org.new(oid=5))`) is created with the
load: the link names an entity that exists, whose fields are the ones given. Expected rows are written by hand."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Integer, String


@pytest.fixture
def docs():
    model = tolvin_duckdb.Model("nested")
    Land = model.Concept("Land", identify_by={"code": String})
    Org = model.Concept("Org", identify_by={"oid": Integer})
    Org.name = model.Property(f"{Org} has {String:name}")
    Org.land = model.Relationship(f"{Org} is in {Land}")
    Doc = model.Concept("Doc", identify_by={"did": Integer})
    Doc.owner = model.Relationship(f"{Doc} is owned by {Org}")
    Doc.node = model.Property(f"{Doc} sits at {Org}")
    return model, Land, Org, Doc


def _rows(model, sql):
    return sorted(model.con.execute(sql).fetchall())


def test_a_nested_new_creates_the_entity_it_links_to(docs):
    model, Land, Org, Doc = docs
    model.define(Org.new(oid=1, name="old"))
    model.define(
        Doc.new(did=1, owner=Org.new(oid=5, name="acme", land=Land.new(code="fr"))),
        Doc.new(did=2, owner=Org.new(oid=5, name="acme")),  # the same entity again: created once
        Doc.new(did=3, owner=Org.new(oid=1)),  # an existing entity: linked, left as it is
    )
    assert _rows(model, "SELECT oid, name FROM org") == [(1, "old"), (5, "acme")]
    assert _rows(model, "SELECT code FROM land") == [("fr",)]
    d, o, land = Doc.ref(), Org.ref(), Land.ref()
    links = model.where(d.owner(o)).select(d.did, o.oid, o.name).to_df().values.tolist()
    assert sorted(map(tuple, links)) == [(1, 5, "acme"), (2, 5, "acme"), (3, 1, "old")]
    assert model.where(o.land(land)).select(o.oid, land.code).to_df().values.tolist() == [[5, "fr"]]


def test_a_nested_new_in_a_column_property_is_refused_and_creates_nothing(docs):
    model, Land, Org, Doc = docs
    with pytest.raises(ValueError, match=r"Doc\.new\(.*was given a EntityCreation"):
        model.define(Doc.new(did=1, node=Org.new(oid=7)))
    assert _rows(model, "SELECT oid FROM org") == [] and _rows(model, "SELECT did FROM doc") == []


def test_a_recorded_fact_with_a_nested_new_records_that_entity_too(docs):
    model, Land, Org, Doc = docs
    model.define_facts(Doc.new(did=2, owner=Org.new(oid=6, name="beta", land=Land.new(code="fr"))))
    d, o, land = Doc.ref(), Org.ref(), Land.ref()
    rows = model.where(d.owner(o), o.land(land)).select(d.did, o.oid, o.name, land.code).to_df().values.tolist()
    assert rows == [[2, 6, "beta", "fr"]]
    # Without the nested entity's identity there is no entity to link: refused, nothing recorded.
    rules = len(model.datalog_rules)
    with pytest.raises(ValueError, match=r"does not give Org's identity \(oid\)"):
        model.define_facts(Doc.new(did=3, owner=Org.new(name="x")))
    assert len(model.datalog_rules) == rules
