"""A load's single links reach the engine's edge cache, sent together once the load's links are written."""
from __future__ import annotations

import datetime
import re

import pandas as pd
import pytest

from tolvin_duckdb import Date, Integer, JoinTable, Model, String
from tolvin_duckdb.loader_link_batch import announce_edge, links_per_load


def edge_count(model, table: str, first: str, second: str) -> int:
    return model.con.execute("SELECT marlo_edge_cache_count(?, ?, ?)", [table, first, second]).fetchone()[0]


def test_edges_are_sent_when_the_block_ends_and_not_when_it_fails():
    model = Model()
    with links_per_load(model):
        announce_edge(model, ["e", "src", "dst", "a", "b"])
        announce_edge(model, ["e", "src", "dst", "a", "c"])
        announce_edge(model, ["e", "dst", "src", "b", "a"])
        announce_edge(model, ["e", "src", "dst", "a", "b"])  # again: one edge
        assert edge_count(model, "e", "src", "dst") == 0
    assert (edge_count(model, "e", "src", "dst"), edge_count(model, "e", "dst", "src")) == (2, 1)
    with pytest.raises(RuntimeError):
        with links_per_load(model):
            announce_edge(model, ["f", "src", "dst", "x", "y"])
            raise RuntimeError("the load failed")
    assert edge_count(model, "f", "src", "dst") == 0
    announce_edge(model, ["f", "src", "dst", "x", "y"])  # outside a load: at once
    assert edge_count(model, "f", "src", "dst") == 1


@pytest.mark.parametrize("key_type, keys", [(Integer, [1, 2, 3, 4]), (String, ["a", "b", "c d", "ü"])])
def test_links_loaded_in_one_define_are_all_in_the_edge_cache(key_type, keys):
    model = Model()
    org = model.Concept("Org", identify_by={"oid": key_type})
    doc = model.Concept("Doc", identify_by={"did": key_type})
    doc.owner = model.Relationship(f"{doc} has {org:owner}")
    model.define(*[doc.new(did=k) for k in keys], *[org.new(oid=k) for k in keys[:2]])
    pairs = [(d, keys[i % 2]) for i, d in enumerate(keys)] + [(keys[0], keys[1])]
    model.define(*[doc.owner(doc.lookup(did=d), org.lookup(oid=o)) for d, o in pairs])
    stored = model.con.execute("SELECT count(*) FROM rel_doc_owner_org").fetchone()[0]
    assert stored == len(set(pairs)) == 5
    # Each direction of each stored pair once.
    assert edge_count(model, "rel_doc_owner_org", "source_id", "target_id") == 5
    assert edge_count(model, "rel_doc_owner_org", "target_id", "source_id") == 5


def _owned_docs():
    model = Model()
    org = model.Concept("Org", identify_by={"oid": Integer})
    doc = model.Concept("Doc", identify_by={"did": Integer})
    doc.owner = model.Relationship(f"{doc} has {org:owner}")
    model.define(*[doc.new(did=d) for d in (7, 8, 9)], *[org.new(oid=o) for o in (1, 2)])
    return model, org, doc


def _pairs(model):
    return sorted(model.con.execute("SELECT source_id, target_id FROM rel_doc_owner_org").fetchall())


_REFUSED = [
    # (facts, what the error says): an earlier fact's failure is the one reported, and nothing is written.
    (lambda org, doc: [doc.owner(doc.lookup(did=7), org.lookup(oid=2))] * 2, "duplicate key"),
    (lambda org, doc: [doc.owner(doc.lookup(did=8), org.lookup(oid=1))] * 2
     + [doc.owner(doc.lookup(did=9), org.lookup(oid=99))], "duplicate key"),
    (lambda org, doc: [doc.owner(doc.lookup(did=8), org.lookup(oid=1)),
                       doc.owner(doc.lookup(did=9), org.lookup(oid=99))], "Org.lookup(oid=99), which matches no Org row"),
    (lambda org, doc: [doc.owner(doc.lookup(did=9), org.lookup(oid=2)),
                       doc.owner(doc.lookup(did=8), org.lookup(oid=1))], "Duplicate key"),  # (8, 1) is stored
]


@pytest.mark.parametrize("facts, message", _REFUSED)
def test_a_refused_load_of_links_reports_its_first_failure_and_writes_nothing(facts, message):
    model, org, doc = _owned_docs()
    model.define(doc.owner(doc.lookup(did=8), org.lookup(oid=1))) if message == "Duplicate key" else None
    before = _pairs(model)
    with pytest.raises(ValueError, match=re.escape(message)):
        model.define(*facts(org, doc))
    assert _pairs(model) == before


def _link(org, doc, d, o):
    return doc.owner(doc.lookup(did=d), org.lookup(oid=o))


def _dotted(org, doc, d, o):
    return doc.lookup(did=d).owner(org.lookup(oid=o))


def _framed(org, doc, pairs):
    frame = pd.DataFrame({"d": [d for d, _o in pairs], "o": [o for _d, o in pairs]})
    return doc.owner(doc.lookup(did=frame["d"]), org.lookup(oid=frame["o"]))


# Each case is a list of steps, each step one model.define (or define_facts) of the links it lists. A single
# link stated again by define -- in one define, by a later one, or by another form of define -- fails with the
# database's constraint error and writes nothing of that define; a frame of links (which skips stored pairs), a
# creation's link and a recorded fact hold a repeated link once.
_REPEATS = {
    "twice in one define": ([("define", [_link, _link])], True),
    "in two defines": ([("define", [_link]), ("define", [_link])], True),
    "dotted, then called": ([("define", [_dotted]), ("define", [_link])], True),
    "frame, then called": ([("frame", None), ("define", [_link])], True),
    "created with it, then called": ([("create", None), ("define", [_link])], True),
    "called, then frame": ([("define", [_link]), ("frame", None)], False),
    "called, then created with it": ([("define", [_link]), ("create", None)], False),
    "called, then recorded": ([("define", [_link]), ("facts", [_link])], False),
}


@pytest.mark.parametrize("steps, refused", _REPEATS.values(), ids=list(_REPEATS))
def test_a_link_stated_again(steps, refused):
    model, org, doc = _owned_docs()
    for number, (kind, forms) in enumerate(steps):
        last = number == len(steps) - 1
        if kind == "frame":
            model.define(_framed(org, doc, [(7, 2), (7, 2), (8, 1)]))
        elif kind == "create":
            model.define(doc.new(did=7, owner=org.lookup(oid=2)))
        elif kind == "facts":
            model.define_facts(*[form(org, doc, 7, 2) for form in forms])
            model.flush_and_evaluate()
        elif last and refused:
            before = _pairs(model)
            with pytest.raises(ValueError, match="(?i)duplicate key"):
                model.define(*[form(org, doc, 7, 2) for form in forms], _link(org, doc, 9, 1))
            assert _pairs(model) == before
        else:
            model.define(*[form(org, doc, 7, 2) for form in forms], _link(org, doc, 9, 1))
    held = _pairs(model)
    assert ((7, 2) in held) == (len(steps) > 1 or not refused) and len(held) == len(set(held))
    if not refused:
        assert edge_count(model, "rel_doc_owner_org", "source_id", "target_id") == len(held)


@pytest.mark.parametrize("key_type, keys", [
    (Integer, (7, 1)), (String, ("it's", "b")), (Date, (datetime.date(2024, 2, 29), datetime.date(2024, 3, 1)))])
def test_a_link_between_keys_of_any_type_stated_again(key_type, keys):
    model = Model()
    org = model.Concept("Org", identify_by={"oid": key_type})
    doc = model.Concept("Doc", identify_by={"did": key_type})
    doc.owner = model.Relationship(f"{doc} has {org:owner}")
    model.define(doc.new(did=keys[0]), org.new(oid=keys[1]))
    model.define(_framed(org, doc, [keys] * 3))
    model.define(_framed(org, doc, [keys]))
    with pytest.raises(ValueError, match="(?i)duplicate key"):
        model.define(_link(org, doc, *keys))
    assert model.con.execute("SELECT source_id, target_id FROM rel_doc_owner_org").fetchall() == [keys]


def _bridged_boss():
    model = Model()
    org = model.Concept("Org", identify_by={"oid": Integer})
    doc = model.Concept("Doc", identify_by={"did": Integer})
    doc.boss = model.Property(f"{doc} has {org:boss}", mapped_to=JoinTable("doc_boss", "doc", "org"))
    model.define(*[doc.new(did=d) for d in (7, 8)], *[org.new(oid=o) for o in (1, 2)])
    return model, org, doc


def _boss(org, doc, d, o):
    return doc.boss(doc.lookup(did=d), org.lookup(oid=o))


_SECOND_TARGETS = {
    # steps before the refused define, the refused define, and the two targets the message names (first, then)
    "one define": ([], lambda org, doc: [_boss(org, doc, 7, 2), _boss(org, doc, 8, 1), _boss(org, doc, 7, 1)],
                   "the Org with key 2 and the one with key 1"),
    "a later define": ([(7, 2)], lambda org, doc: [_boss(org, doc, 8, 2), _boss(org, doc, 7, 1)],
                       "the Org with key 2 (held already) and the one with key 1"),
    "one frame": ([], lambda org, doc: [doc.boss(doc.lookup(did=pd.Series([7, 8, 7], name="d")),
                                                 org.lookup(oid=pd.Series([2, 1, 1], name="o")))],
                  "the Org with key 1 and the one with key 2"),
    "a frame after a define": ([(7, 2)], lambda org, doc: [
        doc.boss(doc.lookup(did=pd.Series([8, 7], name="d")), org.lookup(oid=pd.Series([1, 1], name="o")))],
        "the Org with key 2 (held already) and the one with key 1"),
    "a creation after a define": ([(7, 2)], lambda org, doc: [doc.new(did=8, boss=org.lookup(oid=1)),
                                                              doc.new(did=7, boss=org.lookup(oid=1))],
                                  "the Org with key 2 (held already) and the one with key 1"),
    "two creations": ([], lambda org, doc: [doc.new(did=7, boss=org.lookup(oid=2)),
                                            doc.new(did=7, boss=org.lookup(oid=1))],
                      "the Org with key 2 and the one with key 1"),
}


@pytest.mark.parametrize("before, facts, targets", _SECOND_TARGETS.values(), ids=list(_SECOND_TARGETS))
def test_a_property_kept_in_a_bridge_refuses_a_second_target(before, facts, targets):
    model, org, doc = _bridged_boss()
    model.define(*[_boss(org, doc, d, o) for d, o in before]) if before else None
    held = sorted(model.con.execute("SELECT doc, org FROM doc_boss").fetchall())
    with pytest.raises(ValueError, match=re.escape("Doc.boss holds one Org per Doc, but the Doc with key 7 is "
                                                   "given two, " + targets + ". Nothing was written.")):
        model.define(*facts(org, doc))
    assert sorted(model.con.execute("SELECT doc, org FROM doc_boss").fetchall()) == held == sorted(before)
    if before:  # the same link again fails as a repeated plain link does
        with pytest.raises(ValueError, match="(?i)duplicate key"):
            model.define(_boss(org, doc, 7, 2))
        assert sorted(model.con.execute("SELECT doc, org FROM doc_boss").fetchall()) == held


def test_single_links_are_written_before_a_frame_of_links_to_the_same_bridge():
    model, org, doc = _owned_docs()
    frame = pd.DataFrame({"d": [7, 8], "o": [2, 1]})
    # The frame's rows are inserted skipping stored pairs: (7, 2) is one, written by the fact before it.
    model.define(doc.owner(doc.lookup(did=7), org.lookup(oid=2)),
                 doc.owner(doc.lookup(did=frame["d"]), org.lookup(oid=frame["o"])),
                 doc.owner(doc.lookup(did=9), org.lookup(oid=1)))
    assert _pairs(model) == [(7, 2), (8, 1), (9, 1)]


def _inline_model():
    model = Model()
    org = model.Concept("Org", identify_by={"oid": Integer})
    org.label = model.Property(f"{org} has {String:label}")
    doc = model.Concept("Doc", identify_by={"did": Integer})
    doc.owner = model.Relationship(f"{doc} has {org:owner}")
    doc.tag = model.Relationship(f"{doc} has {String:tag}")
    model.define(org.new(oid=1, label="one"), org.new(oid=2, label="two"), org.new(oid=3, label="two"))
    return model, org, doc


def test_creations_with_link_fields_write_the_links_their_lookups_name():
    model, org, doc = _inline_model()
    model.define(
        *[doc.new(did=d, owner=org.lookup(oid=d % 3 + 1), tag="t" + str(d % 2)) for d in range(6)],
        doc.new(did=10, owner=org.lookup(oid=2.0)),  # a float for an integer key
        doc.new(did=11, owner=org.lookup(oid="3")),  # a text for an integer key
        doc.new(did=12, owner=org.lookup(label="one")),  # by another field
        doc.new(did=13, owner=org.new(oid=4)),
        doc.new(did=0, owner=org.lookup(oid=1)),  # the same link again: written once
    )
    owners = sorted(model.con.execute("SELECT source_id, target_id FROM rel_doc_owner_org").fetchall())
    assert owners == sorted([(d, d % 3 + 1) for d in range(6)] + [(10, 2), (11, 3), (12, 1), (13, 4)])
    tags = sorted(model.con.execute("SELECT source_id, tag FROM rel_doc_tag").fetchall())
    assert tags == [(d, "t" + str(d % 2)) for d in range(6)]


def test_links_of_creations_loaded_together_are_each_in_the_edge_cache_once():
    model, org, doc = _inline_model()
    model.define(*[doc.new(did=d, owner=org.lookup(oid=d % 3 + 1)) for d in range(7)])
    assert edge_count(model, "rel_doc_owner_org", "source_id", "target_id") == 7
    assert edge_count(model, "rel_doc_owner_org", "target_id", "source_id") == 7


_REFUSED_CREATIONS = [
    # An earlier creation's refusal is the one reported, whatever fails after it.
    (lambda org, doc: [doc.new(did=1, owner=org.lookup(oid=1)), doc.new(did=2, owner=org.lookup(oid=99)),
                       doc.new(did=2.5)], "sets 'owner' to Org.lookup(oid=99), which matches no row"),
    (lambda org, doc: [doc.new(did=2, owner=org.lookup(label="none")), doc.new(did=3, owner=org.lookup(oid=99))],
     "sets 'owner' to Org.lookup(label='none'), which matches no row"),
    (lambda org, doc: [doc.new(did=2, owner=org.lookup(oid=1)), doc.new(did=3.5, owner=org.lookup(oid=99))],
     "sets 'did', an integer, to 3.5: not whole numbers"),
]


@pytest.mark.parametrize("facts, message", _REFUSED_CREATIONS)
def test_a_refused_load_of_creations_reports_its_first_failure_and_writes_nothing(facts, message):
    model, org, doc = _inline_model()
    with pytest.raises(ValueError, match=re.escape(message)):
        model.define(*facts(org, doc))
    assert model.con.execute("SELECT count(*) FROM doc").fetchone() == (0,)
    assert model.con.execute("SELECT count(*) FROM rel_doc_owner_org").fetchone() == (0,)


def test_links_to_lookups_by_a_two_field_identity_find_their_entities_or_are_refused():
    model = Model()
    org = model.Concept("Org", identify_by={"region": String, "num": Integer})
    doc = model.Concept("Doc", identify_by={"did": Integer})
    doc.owner = model.Relationship(f"{doc} has {org:owner}")
    model.define(*[doc.new(did=d) for d in range(1, 6)], org.new(region="n", num=1), org.new(region="s", num=2),
                 org.new(region="n", num=3))
    model.define(
        doc.owner(doc.lookup(did=1), org.lookup(region="n", num=1)),
        doc.owner(doc.lookup(did=2), org.lookup(num=2, region="s")),  # fields in another order
        doc.owner(doc.lookup(did=3), org.lookup(region="n", num=3.0)),  # a float for the integer field
        doc.owner(doc.lookup(did=4), org.lookup(region="e", num=9)),  # created by this define
        doc.owner(doc.lookup(did=5), org.lookup(region="n", num=1)),
        org.new(region="e", num=9),
    )
    linked = model.con.execute(
        "SELECT r.source_id, o.region, o.num FROM rel_doc_owner_org r JOIN org o ON CAST(r.target_id AS VARCHAR) = "
        "CAST(o.id AS VARCHAR) ORDER BY r.source_id"
    ).fetchall()
    assert linked == [(1, "n", 1), (2, "s", 2), (3, "n", 3), (4, "e", 9), (5, "n", 1)]
    with pytest.raises(ValueError, match=re.escape("its target Org.lookup(region='s', num=1), which matches no Org row")):
        model.define(doc.owner(doc.lookup(did=3), org.lookup(region="n", num=1)),
                     doc.owner(doc.lookup(did=4), org.lookup(region="s", num=1)))
    assert model.con.execute("SELECT count(*) FROM rel_doc_owner_org").fetchone() == (5,)
