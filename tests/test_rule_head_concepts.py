"""A rule head's ends must be entities of the concepts its relation is declared between."""
from __future__ import annotations

import re

import pytest

from tolvin_duckdb import Integer, Model, concept_union


def _documents(kind):
    """Doc 7 and 8, Org 2, Company 3 (a subtype of Org), Team 5 and an owner link Doc -> Org of `kind`."""
    model = Model()
    org = model.Concept("Org")
    company = model.Concept("Company", extends=[org])
    team = model.Concept("Team")
    doc = model.Concept("Doc", identify_by={"did": Integer})
    model.define(doc.new(did=7), doc.new(did=8), org.new(id=2), company.new(id=3), team.new(id=5))
    declare = model.Relationship if kind == "relationship" else model.Property
    doc.owner = declare(f"{doc} has {org:owner}")
    return model, org, company, team, doc


def _owners(model, doc, org):
    rows = model.where(doc.owner == org).select(doc.did, org.id).to_df()
    return sorted(rows.itertuples(index=False, name=None))


@pytest.mark.parametrize("kind", ["relationship", "property"])
def test_a_head_given_an_entity_of_another_concept_is_refused(kind):
    model, org, company, team, doc = _documents(kind)
    with pytest.raises(ValueError) as raised:
        model.where(doc.did == 7, team.id == 5).define(doc.owner(doc, team))
    assert str(raised.value) == (
        "define(): the target of " + kind + " 'owner' is declared as Org, but it is given an entity of "
        "Team, which is neither Org nor one of its subtypes. Give 'owner' a Org there, or declare it towards Team."
    )
    # The wrong source is refused the same way.
    with pytest.raises(ValueError, match="the source of " + kind + " 'owner' is declared as Doc, but it is given an entity of Team"):
        model.where(team.id == 5, org.id == 2).define(doc.owner(team, org))
    # Nothing was kept: Org 5, declared later, is not anybody's owner.
    model.define(org.new(id=5))
    assert _owners(model, doc, org) == []


# Where each declaration keeps the owner link: a bridge row naming the end's concept, or the key on the doc row.
_STORED = {
    "relationship": ("SELECT * FROM rel_doc_owner_org ORDER BY ALL", [(7, "Company:3"), (8, "Org:2")]),
    "property": ("SELECT did, owner_id FROM doc ORDER BY ALL", [(7, "3"), (8, "2")]),
}


@pytest.mark.parametrize("kind", sorted(_STORED))
def test_a_head_given_a_subtype_entity_is_stored(kind):
    sql, expected = _STORED[kind]
    model, org, company, team, doc = _documents(kind)
    model.where(doc.did == 7, company.id == 3).define(doc.owner(doc, company))
    model.where(doc.did == 8, org.id == 2).define(doc.owner(doc, org))
    assert _owners(model, doc, company) == [(7, "3")]
    assert model.con.execute(sql).fetchall() == expected


def test_a_union_head_takes_members_and_refuses_other_concepts():
    model = Model()
    person = model.Concept("Person", identify_by={"pid": Integer})
    org = model.Concept("Org")
    team = model.Concept("Team")
    doc = model.Concept("Doc", identify_by={"did": Integer})
    model.define(person.new(pid=1), org.new(id=2), team.new(id=5), doc.new(did=7), doc.new(did=8))
    owner = concept_union(person, org, name="Owner")
    doc.owner = model.Relationship(f"{doc} has {owner:owner}")
    with pytest.raises(ValueError, match=r"neither Owner nor one of its subtypes \(nor a member of the union: Org, Person\)"):
        model.where(doc.did == 7, team.id == 5).define(doc.owner(doc, team))
    model.where(doc.did == 7, org.id == 2).define(doc.owner(doc, org))
    model.where(doc.did == 8, person.pid == 1).define(doc.owner(doc, person))
    rows = model.where(doc.owner == owner).select(doc.did, owner.id, owner.concept_type).to_df()
    assert sorted(rows.itertuples(index=False, name=None)) == [(7, "2", "Org"), (8, "1", "Person")]


@pytest.mark.parametrize("kind", ["relationship", "property"])
def test_a_fact_given_an_entity_of_another_concept_is_refused_and_writes_nothing(kind):
    model, org, company, team, doc = _documents(kind)
    with pytest.raises(ValueError, match="the target of " + kind + " 'owner' is declared as Org, but it is given an entity of Team"):
        model.define(doc.owner(doc.lookup(did=8), org.lookup(id=2)), doc.owner(doc.lookup(did=7), team.lookup(id=5)))
    model.define(doc.owner(doc.lookup(did=8), company.lookup(id=3)))
    sql, _ = _STORED[kind]
    expected = {"relationship": [(8, "Company:3")], "property": [(7, None), (8, "3")]}
    assert model.con.execute(sql).fetchall() == expected[kind]



@pytest.mark.parametrize("road", ["rule", "fact"])
def test_a_graph_reusing_the_shared_edge_concept_takes_its_own_nodes_as_ends(road):
    """A second graph over City reuses the model's "Edge", whose ends were declared towards "Node": its
    edges' ends are Cities, by rule and by fact; a concept no graph reads as nodes is still refused."""
    from tolvin_duckdb import String
    from tolvin_duckdb.reasoners.graph import Graph

    model = Model()
    Graph(model, directed=True, weighted=False)
    city = model.Concept("City", identify_by={"cid": String})
    town = model.Concept("Town", identify_by={"tid": String})
    by_city = Graph(model, directed=True, weighted=False, node_concept=city)
    edge = model.Concept("Edge")
    model.define(city.new(cid="a"), city.new(cid="b"), city.new(cid="c"), town.new(tid="t"))
    model.define(edge.new(id="e1"), edge.new(id="e2"))
    links = [("e1", edge.src, "a"), ("e1", edge.dst, "b"), ("e2", edge.src, "b"), ("e2", edge.dst, "c")]
    if road == "rule":
        for eid, end, cid in links:
            c = city.ref()
            model.where(edge.id == eid, c.cid == cid).define(end(edge, c))
        refused = lambda: model.where(edge.id == "e1", town.tid == "t").define(edge.src(edge, town))  # noqa: E731
    else:
        model.define(*(end(edge.lookup(id=eid), city.lookup(cid=cid)) for eid, end, cid in links))
        refused = lambda: model.define(edge.src(edge.lookup(id="e1"), town.lookup(tid="t")))  # noqa: E731
    with pytest.raises(ValueError, match="the target of relationship 'src' is declared as Node, but it is given an entity of Town"):
        refused()
    degrees = by_city.outdegree().to_df()
    assert sorted(map(tuple, degrees.values.tolist())) == [("a", 1), ("b", 1), ("c", 0)]


# Heads that link on a creation, or as its field, on each road; each gives Team 5 where an Org is declared.
_ON_A_CREATION = {
    "fact: link called on a new()": lambda m, org, team, doc: m.define(doc.new(did=9).owner(team.lookup(id=5))),
    "fact: field of a new()": lambda m, org, team, doc: m.define(doc.new(did=9, owner=team.lookup(id=5))),
    "rule: link called on a new()": lambda m, org, team, doc: m.where(team.id == 5).define(doc.new(did=9).owner(team)),
    "rule: field of a new()": lambda m, org, team, doc: m.where(team.id == 5).define(doc.new(did=9, owner=team)),
    "rule: new() source": lambda m, org, team, doc: m.where(team.id == 5).define(doc.owner(doc.new(did=9), team)),
    "direct write by lists": lambda m, org, team, doc: m.where().define(
        doc.owner(doc.lookup(did=[7]), team.lookup(id=[5]))
    ),
}


@pytest.mark.parametrize("head", sorted(_ON_A_CREATION))
@pytest.mark.parametrize("kind", ["relationship", "property"])
def test_a_link_on_or_to_a_new_entity_is_checked_like_any_head(kind, head):
    model, org, company, team, doc = _documents(kind)
    with pytest.raises(ValueError, match=re.escape(
        "the target of " + kind + " 'owner' is declared as Org, but it is given an entity of Team"
    )):
        _ON_A_CREATION[head](model, org, team, doc)
    assert model.con.execute("SELECT did FROM doc ORDER BY did").fetchall() == [(7,), (8,)]
    assert _owners(model, doc, org) == []
    assert model.con.execute("SELECT count(*) FROM team").fetchone() == (1,)


def _shipping():
    """Firm 1, Good 2, Town 3, Team 5 and a three-ended "{Firm} ships {Good} to {Town}"."""
    model = Model()
    firm, good, town, team = (model.Concept(name) for name in ("Firm", "Good", "Town", "Team"))
    model.define(firm.new(id=1), good.new(id=2), town.new(id=3), team.new(id=5))
    firm.ships = model.Relationship(f"{firm} ships {good} to {town}")
    return model, firm, good, town, team


_DECLARED = {"source": "Firm", "middle end": "Good", "target": "Town"}


@pytest.mark.parametrize("road, end", [
    ("rule", "source"), ("rule", "middle end"), ("rule", "target"),
    ("fact", "middle end"), ("direct write by lists", "target"),
])
def test_each_end_of_a_three_ended_head_is_checked(road, end):
    declared = _DECLARED[end]
    model, firm, good, town, team = _shipping()
    ends = {"source": firm, "middle end": good, "target": town}
    ends[end] = team
    if road == "rule":
        refs = [concept.ref() for concept in ends.values()]
        define = lambda: model.where(*(r.id == i for r, i in zip(refs, ("1", "2", "3")))).define(  # noqa: E731
            firm.ships(*refs)
        )
    else:
        keys = {firm: "1", good: "2", town: "3", team: "5"}
        lookup = (lambda c: c.lookup(id=[keys[c]])) if road == "direct write by lists" else (lambda c: c.lookup(id=keys[c]))
        define = lambda: (model.where() if road != "fact" else model).define(  # noqa: E731
            firm.ships(*(lookup(c) for c in ends.values()))
        )
    with pytest.raises(ValueError, match=re.escape(
        "the " + end + " of relationship 'ships' is declared as " + declared + ", but it is given an entity of Team"
    )):
        define()
    assert model.con.execute("SELECT count(*) FROM rel_firm_ships_town").fetchone() == (0,)
