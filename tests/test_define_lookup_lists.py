"""`model.define` of facts whose lookups take lists: written at define, or refused there with nothing written."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Integer


@pytest.fixture
def docs():
    """Orgs 1 and 2; docs 7, 8 and 9 with 3, 5 and 1 pages."""
    model = tolvin_duckdb.Model()
    Org = model.Concept("Org", identify_by={"id": Integer})
    Doc = model.Concept("Doc", identify_by={"did": Integer})
    Doc.pages = model.Property(f"{Doc} has {Integer:pages}")
    Doc.owner = model.Relationship(f"{Doc} has {Org:owner}")
    model.define(Org.new(id=1), Org.new(id=2))
    model.define(Doc.new(did=7, pages=3), Doc.new(did=8, pages=5), Doc.new(did=9, pages=1))
    return model, Org, Doc


def _owners(model, Org, Doc):
    doc, org = Doc.ref(), Org.ref()
    rows = model.where(doc.owner(org)).select(doc.did, org.id).to_df()
    return sorted(rows.itertuples(index=False, name=None))


def _pages(model, Doc):
    doc = Doc.ref()
    return sorted(model.where(doc.pages > 0).select(doc.did, doc.pages).to_df().itertuples(index=False, name=None))


def _lookup_then_link(model, Org, Doc):
    docs = Doc.lookup(did=[7, 8])
    return model.define(docs, docs.owner(Org.lookup(id=2)))


@pytest.mark.parametrize(
    "write, owners, pages",
    [
        (lambda m, O, D: m.define(D.pages(D.lookup(did=[7, 9]), 11)), [], [(7, 11), (8, 5), (9, 11)]),
        (lambda m, O, D: m.define(D.lookup(did=[7, 9]).pages(11)), [], [(7, 11), (8, 5), (9, 11)]),
        (lambda m, O, D: m.define(D.owner(D.lookup(did=[7, 9]), O.lookup(id=[2, 1]))), [(7, 2), (9, 1)], None),
        (lambda m, O, D: m.define(D.lookup(did=[7, 9]).owner(O.lookup(id=[2, 1]))), [(7, 2), (9, 1)], None),
        (lambda m, O, D: m.define(D.owner(D.lookup(did=[7, 9]), O.lookup(id=2))), [(7, 2), (9, 2)], None),
        (_lookup_then_link, [(7, 2), (8, 2)], None),
        # The new doc is created before the link that names it, wherever it stands.
        (
            lambda m, O, D: m.define(D.owner(D.lookup(did=[7, 10]), O.lookup(id=[1, 1])), D.new(did=10, pages=2)),
            [(7, 1), (10, 1)],
            [(7, 3), (8, 5), (9, 1), (10, 2)],
        ),
    ],
    ids=[
        "property", "property-dotted", "link-pairs", "link-pairs-dotted", "link-to-one", "lookup-then-link",
        "link-then-new",
    ],
)
def test_lists_write_at_define(docs, write, owners, pages):
    model, Org, Doc = docs
    write(model, Org, Doc)
    assert model._pending_rules == []
    assert _owners(model, Org, Doc) == owners
    assert _pages(model, Doc) == (pages or [(7, 3), (8, 5), (9, 1)])


@pytest.mark.parametrize(
    "write, refusal",
    [
        (lambda m, O, D: m.define(D.pages(D.lookup(did=[7, 99]), 11)), r"Doc.lookup\(did=99\).*matches no Doc row"),
        (
            lambda m, O, D: m.define(D.owner(D.lookup(did=[7, 9]), O.lookup(id=[2, 99]))),
            r"Org.lookup\(id=99\).*matches no Org row",
        ),
        # Paired up to the shorter list, doc 9 would be left out without a word.
        (
            lambda m, O, D: m.define(D.owner(D.lookup(did=[7, 8, 9]), O.lookup(id=[1, 2]))),
            r"lists must be of one length; got Doc.lookup\(did=<3 values>\), Org.lookup\(id=<2 values>\)",
        ),
        (
            lambda m, O, D: m.define(D.new(did=10), D.new(did=11, owner=O.lookup(id=[1, 2]))),
            r"Doc.new\(owner=...\) is given a lookup by a list: a field of one new entity takes one entity",
        ),
    ],
    ids=["property", "link", "lengths", "new-field"],
)
def test_refused_at_define_with_nothing_written(docs, write, refusal):
    model, Org, Doc = docs
    with pytest.raises(ValueError, match=refusal):
        write(model, Org, Doc)
    # Nothing of the definition was written, and nothing is left to fail later.
    assert model._pending_rules == []
    assert _owners(model, Org, Doc) == []
    assert _pages(model, Doc) == [(7, 3), (8, 5), (9, 1)]


def test_rule_head_lookup_by_a_list_is_refused_when_the_rule_is_defined(docs):
    model, Org, Doc = docs
    with pytest.raises(ValueError, match=r"Org.lookup\(id=\[1, 2\]\) is a lookup by a list.*isin\(\[1, 2\]\)"):
        model.where(Doc.pages > 2).define(Doc.owner(Org.lookup(id=[1, 2])))
    assert model.datalog_rules == []
    # The form the refusal names: docs 7 and 8 (more than 2 pages) linked to both orgs.
    org = Org.ref()
    model.where(Doc.pages > 2, org.id.isin([1, 2])).define(Doc.owner(org))
    assert _owners(model, Org, Doc) == [(7, 1), (7, 2), (8, 1), (8, 2)]
