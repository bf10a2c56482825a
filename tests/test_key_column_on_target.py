"""A relationship kept in a key column on its target's table holds one source per target row.

"{Doc} managed by {Org:mgr}" with mapped_to=ForeignKey("mgr_id") puts `mgr_id` (a Doc key) on the
Org table: a second Doc for one Org has nowhere to go, and keeping either one would lose a link the
caller stated. Every road refuses it instead.
"""
from __future__ import annotations

import re

import pandas as pd
import pytest

from tolvin_duckdb import Integer, Model
from tolvin_duckdb.property import ForeignKey


def _managed():
    """Docs 7 and 8 (in Org 1 and Org 1 by `org_no`), Doc 9 (Org 2), Orgs 1 and 2; no mgr link yet."""
    model = Model()
    org = model.Concept("Org", identify_by={"oid": Integer})
    doc = model.Concept("Doc", identify_by={"did": Integer})
    doc.org_no = model.Property(f"{doc} has {Integer:org_no}")
    doc.mgr = model.Relationship(f"{doc} managed by {org:mgr}", mapped_to=ForeignKey("mgr_id"))
    model.define(doc.new(did=7, org_no=1), doc.new(did=8, org_no=1), doc.new(did=9, org_no=2),
                 org.new(oid=1), org.new(oid=2))
    return model, org, doc


def _held(model):
    return model.con.execute("SELECT oid, mgr_id FROM org ORDER BY oid").fetchall()


def _link(org, doc, did, oid):
    return doc.mgr(doc.lookup(did=did), org.lookup(oid=oid))


_STORED_7_TO_1 = lambda m, o, d: m.define(_link(o, d, 7, 1))  # noqa: E731

_SECOND_LINKS = [
    # (links stored first, the define giving Org 1 a second Doc)
    (None, lambda m, o, d: m.define(_link(o, d, 7, 1), _link(o, d, 8, 1))),
    (_STORED_7_TO_1, lambda m, o, d: m.define(_link(o, d, 8, 1))),
    (_STORED_7_TO_1, lambda m, o, d: m.define(d.mgr(d.lookup(did=pd.Series([9, 8])), o.lookup(oid=pd.Series([2, 1]))))),
    (_STORED_7_TO_1, lambda m, o, d: m.define(d.lookup(did=pd.Series([8])).mgr(o.lookup(oid=pd.Series([1]))))),
    (_STORED_7_TO_1, lambda m, o, d: m.define(d.lookup(did=8).mgr(o.lookup(oid=1)))),
]


@pytest.mark.parametrize("stored, second", _SECOND_LINKS,
                         ids=["one define", "later define", "frame", "frame call", "call"])
def test_a_second_doc_for_one_org_is_refused_and_nothing_of_the_define_is_written(stored, second):
    model, org, doc = _managed()
    if stored is not None:
        stored(model, org, doc)
    before = [(1, 7), (2, None)] if stored is not None else [(1, None), (2, None)]
    message = ("links the Org with oid = 1 to the Doc with did = 8, but that Org already has the Doc with did = 7 "
               "through 'mgr', which holds one Doc per Org")
    with pytest.raises(ValueError, match=re.escape(message) + r".*Nothing was written"):
        second(model, org, doc)
    assert _held(model) == before


def test_links_to_distinct_orgs_and_a_repeated_link_are_written():
    model, org, doc = _managed()
    model.define(_link(org, doc, 7, 1), _link(org, doc, 7, 1))
    model.define(_link(org, doc, 7, 1), doc.lookup(did=9).mgr(org.lookup(oid=2)))
    assert _held(model) == [(1, 7), (2, 9)]
    got = model.select(doc.did, org.oid).where(doc.mgr(doc, org)).to_df()
    assert sorted(map(tuple, got.values.tolist())) == [(7, 1), (9, 2)]


@pytest.mark.parametrize("road", ["recorded facts", "rule head"])
def test_recorded_facts_or_a_rule_giving_one_org_two_docs_fail_the_evaluation(road):
    model, org, doc = _managed()
    if road == "recorded facts":
        model.define_facts(_link(org, doc, 7, 1), _link(org, doc, 8, 1))
    else:
        model.where(doc.org_no == org.oid).define(doc.mgr(doc, org))
    with pytest.raises(ValueError, match=r"writing Doc\.mgr give the entity with key 1 two values, 7 and 8, but it "
                                         r"holds one value per entity"):
        model.select(doc.did, org.oid).where(doc.mgr(doc, org)).to_df()


def test_links_matched_on_a_property_give_one_org_one_doc_or_are_refused():
    model, org, doc = _managed()
    # Docs 7 and 8 both have org_no 1: Org 1 would get two Docs. Such a definition is written at the
    # next statement, which raises the refusal.
    model.define(doc.mgr(org.lookup(oid=doc.org_no)))
    message = ("links the Org with oid = 1 to the Doc with did = 8, but that Org also links the Doc with did = 7 "
               "through 'mgr', which holds one Doc per Org")
    with pytest.raises(ValueError, match=re.escape(message)):
        model.select(doc.did, org.oid).where(doc.mgr(doc, org)).to_df()
    assert _held(model) == [(1, None), (2, None)]

    model, org, doc = _managed()
    model.define(doc.org_no(doc.lookup(did=8), 3), org.new(oid=3))
    model.define(doc.mgr(org.lookup(oid=doc.org_no)))
    got = model.select(doc.did, org.oid).where(doc.mgr(doc, org)).to_df()
    assert sorted(map(tuple, got.values.tolist())) == [(7, 1), (8, 3), (9, 2)]


def test_a_new_entity_given_the_key_column_link_as_a_field_is_refused_with_the_way_to_link_it():
    model, org, doc = _managed()
    with pytest.raises(ValueError, match=r"sets 'mgr', a relationship kept in the key column 'mgr_id' on the Org "
                                         r"table.*Nothing was written.*model\.define\(Doc\.mgr\(Doc\.lookup"):
        model.define(doc.new(did=10, org_no=3), doc.new(did=11, mgr=org.lookup(oid=2)))
    assert model.con.execute("SELECT count(*) FROM doc WHERE did >= 10").fetchone()[0] == 0
    assert _held(model) == [(1, None), (2, None)]
