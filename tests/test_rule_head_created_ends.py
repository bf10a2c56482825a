"""A rule head that links an entity it creates makes both the entity and the link."""
from __future__ import annotations

import pytest

from tolvin_duckdb import Integer, Model


_LINKS = {
    "relationship": "SELECT source_id, target_id FROM rel_doc_owner_org",
    "property": "SELECT did, owner_id FROM doc WHERE owner_id IS NOT NULL",
}

_HEADS = {
    "new() as the source of a call": lambda doc, org: doc.owner(doc.new(did=org.id + 6), org),
    "link called on a new()": lambda doc, org: doc.new(did=org.id + 6).owner(org),
}


def _model(shape):
    model = Model()
    org = model.Concept("Org", identify_by={"id": Integer})
    doc = model.Concept("Doc", identify_by={"did": Integer})
    model.define(doc.new(did=7), org.new(id=1), org.new(id=2), org.new(id=3))
    declare = model.Relationship if shape == "relationship" else model.Property
    doc.owner = declare(f"{doc} has {org:owner}")
    return model, org, doc


def _state(model, shape):
    docs = [row[0] for row in model.con.execute("SELECT did FROM doc ORDER BY did").fetchall()]
    return docs, sorted(model.con.execute(_LINKS[shape]).fetchall())


@pytest.mark.parametrize("head", sorted(_HEADS))
@pytest.mark.parametrize("shape", sorted(_LINKS))
def test_the_created_entity_and_its_link_follow_the_body(shape, head):
    model, org, doc = _model(shape)
    model.where(org.id >= 2).define(_HEADS[head](doc, org))
    model.where(doc.did > 0).select(doc.did).to_df()
    assert _state(model, shape) == ([7, 8, 9], [(8, 2), (9, 3)])
    model.define(org.new(id=4))
    model.where(doc.did > 0).select(doc.did).to_df()
    assert _state(model, shape) == ([7, 8, 9, 10], [(8, 2), (9, 3), (10, 4)])


def test_a_created_end_without_its_identity_is_refused_when_the_rule_is_defined():
    model, org, doc = _model("relationship")
    with pytest.raises(ValueError, match=r"does not give Doc's identity \(did\).*Doc\.lookup"):
        model.where(org.id == 2).define(doc.owner(doc.new(), org))
    model.where(doc.did > 0).select(doc.did).to_df()
    assert _state(model, "relationship") == ([7], [])
