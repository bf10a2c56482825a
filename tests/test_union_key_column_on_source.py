"""A relationship to a concept union kept in a key column on its source's table holds one target per source.

"{Doc} has {Owner:owner}" over the union of Person and Org, with mapped_to=ForeignKey("owner_key"), keeps
each Doc's owner key in `owner_key` on the Doc table: a second owner for one Doc has nowhere to go, and
writing it would drop the link stored there. Every road refuses it instead, and writes nothing of the define.
"""
from __future__ import annotations

import re

import pandas as pd
import pytest

from tolvin_duckdb import Integer, Model, concept_union
from tolvin_duckdb.property import ForeignKey


def _owned():
    """Docs 7 and 9, Org 2, Person 1; Doc 7 is owned by Org 2."""
    model = Model()
    org = model.Concept("Org", identify_by={"oid": Integer})
    person = model.Concept("Person", identify_by={"pid": Integer})
    doc = model.Concept("Doc", identify_by={"did": Integer})
    model.define(doc.new(did=7), doc.new(did=9), org.new(oid=2), person.new(pid=1))
    owner = concept_union(person, org, name="Owner")
    doc.owner = model.Relationship(f"{doc} has {owner:owner}", mapped_to=ForeignKey("owner_key"))
    model.define(doc.owner(doc.lookup(did=7), org.lookup(oid=2)))
    return model, org, person, doc


def _held(model):
    return model.con.execute("SELECT did, owner_key FROM doc ORDER BY did").fetchall()


_SECOND_OWNERS = [
    # (the define giving a Doc a second owner, the link the message names)
    (lambda o, p, d: d.owner(d.lookup(did=7), p.lookup(pid=1)), "Doc with did = 7 to the Person with pid = 1"),
    (lambda o, p, d: d.lookup(did=7).owner(p.lookup(pid=1)), "Doc with did = 7 to the Person with pid = 1"),
    # Two owners for Doc 9 in one define: the first is not kept either.
    ((lambda o, p, d: (d.owner(d.lookup(did=9), p.lookup(pid=1)), d.owner(d.lookup(did=9), o.lookup(oid=2)))),
     "Doc with did = 9 to the Org with oid = 2"),
    (lambda o, p, d: d.owner(d.lookup(did=pd.Series([9, 7])), p.lookup(pid=pd.Series([1, 1]))),
     "Doc with did = 7 to the Person with pid = 1"),
]


@pytest.mark.parametrize("second, link", _SECOND_OWNERS, ids=["fact", "call", "two in one define", "frame"])
def test_a_second_owner_for_one_doc_is_refused_and_nothing_of_the_define_is_written(second, link):
    model, org, person, doc = _owned()
    facts = second(org, person, doc)
    with pytest.raises(ValueError, match=re.escape(link) + r".*already has the Owner with key '[12]' through "
                                         r"'owner', which holds one Owner per Doc.*Nothing was written"):
        model.define(*(facts if isinstance(facts, tuple) else (facts,)))
    assert _held(model) == [(7, "2"), (9, None)]


def test_a_repeated_owner_and_owners_of_distinct_docs_are_written():
    model, org, person, doc = _owned()
    model.define(doc.owner(doc.lookup(did=7), org.lookup(oid=2)), doc.owner(doc.lookup(did=9), person.lookup(pid=1)))
    model.define(doc.owner(doc.lookup(did=pd.Series([7])), org.lookup(oid=pd.Series([2]))))
    assert _held(model) == [(7, "2"), (9, "1")]
