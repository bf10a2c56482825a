"""A link fact whose end is a lookup names an existing entity, or is refused with nothing written."""
from __future__ import annotations

import re

import pytest

from tolvin_duckdb import Integer, Model, String, concept_union
from tolvin_duckdb.property import ForeignKey


_DECLARE = {
    "relationship": lambda model, text: model.Relationship(text),
    "union bridge": lambda model, text: model.Relationship(text),
    "property": lambda model, text: model.Property(text),
    "union key column": lambda model, text: model.Relationship(text, mapped_to=ForeignKey("owner_key")),
}


def _documents(shape):
    """Doc 7 and 9, Org 2 ("Acme"), Person 1 and an owner link Doc -> Org (or Org|Person) kept as `shape`."""
    model = Model()
    org = model.Concept("Org")
    org.label = model.Property(f"{org} has {String:label}")
    person = model.Concept("Person", identify_by={"pid": Integer})
    doc = model.Concept("Doc", identify_by={"did": Integer})
    model.define(doc.new(did=7), doc.new(did=9), org.new(id=2, label="Acme"), person.new(pid=1))
    target = concept_union(person, org, name="Owner") if shape.startswith("union") else org
    doc.owner = _DECLARE[shape](model, f"{doc} has {target:owner}")
    return model, org, doc


# Where each shape keeps the owner links, read back as (doc, owner key) pairs.
_LINKS = {
    "relationship": "SELECT source_id, target_id FROM rel_doc_owner_org",
    "union bridge": "SELECT source_id, target_id FROM rel_doc_owner_owner",
    "property": "SELECT did, owner_id FROM doc WHERE owner_id IS NOT NULL",
    "union key column": "SELECT did, owner_key FROM doc WHERE owner_key IS NOT NULL",
}


def _links(model, shape):
    return sorted(model.con.execute(_LINKS[shape]).fetchall())


_UNMATCHED = [
    # (fact, the end refused as the message names it)
    (lambda org, doc: doc.owner(doc.lookup(did=9), org.lookup(id=99)), "its target Org.lookup(id=99)"),
    (lambda org, doc: doc.owner(doc.lookup(did=99), org.lookup(id=2)), "its source Doc.lookup(did=99)"),
    (lambda org, doc: doc.owner(doc.lookup(did=9), org.lookup(label="Nobody")), "its target Org.lookup(label='Nobody')"),
    (lambda org, doc: doc.lookup(did=9).owner(org.lookup(id=99)), "its target Org.lookup(id=99)"),
    (lambda org, doc: doc.new(did=5, owner=org.lookup(id=99)), "sets 'owner' to Org.lookup(id=99)"),
]


@pytest.mark.parametrize("shape", sorted(_LINKS))
def test_a_lookup_end_matching_no_entity_is_refused_and_the_define_writes_nothing(shape):
    model, org, doc = _documents(shape)
    for fact, end in _UNMATCHED:
        with pytest.raises(ValueError, match=re.escape(end) + r", which matches no (Org |Doc )?row.*Nothing was written"):
            # A good link given beside it is not kept either.
            model.define(doc.owner(doc.lookup(did=7), org.lookup(id=2)), fact(org, doc))
    assert _links(model, shape) == []
    assert model.con.execute("SELECT did FROM doc ORDER BY did").fetchall() == [(7,), (9,)]
    # Had a link to key 99 been kept, the Org created now would inherit it.
    model.define(org.new(id=99))
    assert _links(model, shape) == []


@pytest.mark.parametrize("shape", sorted(_LINKS))
def test_a_lookup_end_finds_entities_created_in_the_same_define_and_keys_given_as_text(shape):
    model, org, doc = _documents(shape)
    model.define(
        org.new(id=99),
        doc.owner(doc.lookup(did=9), org.lookup(id=99)),
        # An integer key given as text, and a text key given as a number, name the same entities.
        doc.owner(doc.lookup(did="7"), org.lookup(id=2)),
    )
    assert _links(model, shape) == [(7, "2"), (9, "99")]


def test_a_link_on_a_new_entity_to_a_lookup_matching_nothing_creates_neither():
    model, org, doc = _documents("relationship")
    with pytest.raises(ValueError, match=re.escape("its target Org.lookup(id=99), which matches no Org row")):
        model.define(doc.new(did=5).owner(org.lookup(id=99)))
    assert model.con.execute("SELECT did FROM doc ORDER BY did").fetchall() == [(7,), (9,)]
    assert _links(model, "relationship") == []


def test_a_key_column_field_of_a_new_entity_finds_a_target_created_in_the_same_define():
    model, org, doc = _documents("property")
    model.define(doc.new(did=5, owner=org.lookup(id=99)), org.new(id=99))
    assert _links(model, "property") == [(5, "99")]


def _people():
    model = Model()
    person = model.Concept("P", identify_by={"pid": Integer})
    person.boss = model.Property(f"{person} has {person:boss}")
    model.define(person.new(pid=10))
    return model, person


def _bosses(model):
    return model.con.execute("SELECT pid, boss_id FROM p ORDER BY pid").fetchall()


def test_a_new_entity_looking_up_one_of_its_own_concept_created_in_the_same_define_is_linked():
    model, person = _people()
    # A chain 1 -> 2 -> 3 given in the wrong order, a row naming an entity loaded before, one naming nobody.
    model.define(
        person.new(pid=1, boss=person.lookup(pid=2)),
        person.new(pid=2, boss=person.lookup(pid=3)),
        person.new(pid=3, boss=person.lookup(pid=10)),
        person.new(pid=4),
    )
    assert _bosses(model) == [(1, 2), (2, 3), (3, 10), (4, None), (10, None)]


@pytest.mark.parametrize("lookups", [{1: 2, 2: 1}, {1: 1}], ids=["each other", "itself"])
def test_new_entities_looking_each_other_up_in_one_define_are_refused_with_nothing_written(lookups):
    model, person = _people()
    creations = [person.new(pid=pid, boss=person.lookup(pid=boss)) for pid, boss in lookups.items()]
    with pytest.raises(ValueError, match=r"look each other \(or themselves\) up: P\.lookup\(pid=\d\).*Nothing was written"):
        model.define(*creations)
    assert _bosses(model) == [(10, None)]


def _pages():
    """Doc 7 ("a") with a plain column `pages` and a value-typed relationship `tags` (a bridge of texts)."""
    model = Model()
    doc = model.Concept("Doc", identify_by={"did": Integer})
    doc.title = model.Property(f"{doc} has {String:title}")
    doc.pages = model.Property(f"{doc} has {Integer:pages}")
    doc.tags = model.Relationship(f"{doc} has {String:tags}")
    model.define(doc.new(did=7, title="a"))
    return model, doc


def _values(model):
    docs = model.con.execute("SELECT did, title, pages FROM doc ORDER BY did").fetchall()
    return docs, model.con.execute("SELECT * FROM rel_doc_tags").fetchall()


_UNMATCHED_VALUES = [
    # (fact, the construct and lookup the refusal names)
    (lambda doc: doc.pages(doc.lookup(title="zz"), 3), "sets 'pages' of Doc.lookup(title='zz')"),
    (lambda doc: doc.lookup(title="zz").pages(3), "sets 'pages' of Doc.lookup(title='zz')"),
    (lambda doc: doc.tags(doc.lookup(did=99), "x"), "gives as its source Doc.lookup(did=99)"),
    (lambda doc: doc.tags(doc.lookup(title="zz"), "x"), "gives as its source Doc.lookup(title='zz')"),
]


@pytest.mark.parametrize("fact, refused", _UNMATCHED_VALUES, ids=["column", "called on lookup", "bridge key", "bridge field"])
def test_a_value_fact_whose_lookup_matches_no_entity_is_refused_and_the_define_writes_nothing(fact, refused):
    model, doc = _pages()
    with pytest.raises(ValueError, match=re.escape(refused) + r", which matches no Doc row.*Nothing was written"):
        # The good facts given beside it are not kept either.
        model.define(doc.pages(doc.lookup(did=7), 5), doc.tags(doc.lookup(did=7), "y"), fact(doc))
    assert _values(model) == ([(7, "a", None)], [])


def test_a_value_fact_finds_an_entity_created_in_the_same_define():
    model, doc = _pages()
    model.define(
        doc.pages(doc.lookup(title="n"), 4),
        doc.tags(doc.lookup(did=5), "x"),
        doc.tags(doc.lookup(title="n"), "y"),
        doc.new(did=5, title="n"),
    )
    docs, tags = _values(model)
    assert docs == [(5, "n", 4), (7, "a", None)]
    assert sorted(tags) == [(5, "x"), (5, "y")]
