"""A Property kept in a bridge (`mapped_to=JoinTable(...)`) holds one target per source for rules and recorded
facts too: an evaluation deriving a second target for a source (beside another rule's, a recorded fact's or a
stored one) fails naming the member, the source's key and both targets. Expected targets come from plain Python
over the same facts."""
from __future__ import annotations

import pytest

from tolvin_duckdb import Integer, JoinTable, Model

KINDS = {7: 1, 8: 2, 9: 1}  # doc -> kind
ORGS = {1: 1, 2: 1, 3: 2}  # org -> kind


def _docs():
    m = Model()
    org = m.Concept("Org", identify_by={"oid": Integer})
    org.kind = m.Property(f"{org} has {Integer:kind}")
    doc = m.Concept("Doc", identify_by={"did": Integer})
    doc.kind = m.Property(f"{doc} has {Integer:kind}")
    doc.boss = m.Property(f"{doc} has {org:boss}", mapped_to=JoinTable("doc_boss", "doc", "org"))
    m.define(*[doc.new(did=d, kind=k) for d, k in KINDS.items()], *[org.new(oid=o, kind=k) for o, k in ORGS.items()])
    return m, org, doc


def _targets(m, org, doc):
    d, o = doc.ref(), org.ref()
    return sorted(tuple(int(v) for v in r) for r in m.where(d.boss(o)).select(d.did, o.oid).to_df().itertuples(
        index=False))


def _by_kind(m, org, doc, lo, hi):
    """Each doc the orgs of its own kind with keys from lo to hi."""
    d, o = doc.ref(), org.ref()
    m.where(d.kind == o.kind, o.oid >= lo, o.oid <= hi).define(doc.boss(d, o))


# (the facts and rules, the doc given two targets (either of 7 and 9 when both are), its two targets, least first)
TWO_TARGETS = {
    # Docs of kind 1 (7 and 9) match orgs 1 and 2.
    "one rule": (lambda m, org, doc: _by_kind(m, org, doc, 1, 3), "(7|9)", (1, 2)),
    "two rules": (lambda m, org, doc: (_by_kind(m, org, doc, 1, 1), _by_kind(m, org, doc, 2, 3)), "(7|9)", (1, 2)),
    "recorded facts": (lambda m, org, doc: m.define_facts(doc.boss(doc.lookup(did=8), org.lookup(oid=3)),
                                                          doc.boss(doc.lookup(did=8), org.lookup(oid=1))), 8, (1, 3)),
    "a rule beside a stored link": (lambda m, org, doc: (m.define(doc.boss(doc.lookup(did=9), org.lookup(oid=2))),
                                                         _by_kind(m, org, doc, 1, 1)), 9, (1, 2)),
    "a recorded fact beside a rule": (lambda m, org, doc: (_by_kind(m, org, doc, 2, 3),
                                                           m.define_facts(doc.boss(doc.lookup(did=7), org.lookup(oid=3)))),
                                      7, (2, 3)),
}


@pytest.mark.parametrize("given, key, targets", TWO_TARGETS.values(), ids=list(TWO_TARGETS))
def test_a_second_target_from_rules_or_recorded_facts_fails_the_evaluation(given, key, targets):
    m, org, doc = _docs()
    given(m, org, doc)
    with pytest.raises(Exception, match=f"Doc.boss give the entity with key {key} two values, "
                                        f"{targets[0]} and {targets[1]}, but it holds one value per entity"):
        _targets(m, org, doc)


def test_rules_giving_each_source_one_target_are_kept():
    m, org, doc = _docs()
    # Each doc the org of its own kind with the greatest key: one target per doc, found again by a second rule
    # and by a recorded fact.
    best = {d: max(o for o, ok in ORGS.items() if ok == k) for d, k in KINDS.items()}
    _by_kind(m, org, doc, 2, 3)
    _by_kind(m, org, doc, 2, 2)
    m.define_facts(doc.boss(doc.lookup(did=7), org.lookup(oid=2)))
    assert _targets(m, org, doc) == sorted(best.items())
