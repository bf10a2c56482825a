"""A load's single links reach the engine's edge cache, sent together once the load's links are written."""
from __future__ import annotations

import pytest

from tolvin_duckdb import Integer, Model, String
from tolvin_duckdb.loader_edge_batch import announce_edge, edges_per_load


def edge_count(model, table: str, first: str, second: str) -> int:
    return model.con.execute("SELECT marlo_edge_cache_count(?, ?, ?)", [table, first, second]).fetchone()[0]


def test_edges_are_sent_when_the_block_ends_and_not_when_it_fails():
    model = Model()
    with edges_per_load(model):
        announce_edge(model, ["e", "src", "dst", "a", "b"])
        announce_edge(model, ["e", "src", "dst", "a", "c"])
        announce_edge(model, ["e", "dst", "src", "b", "a"])
        announce_edge(model, ["e", "src", "dst", "a", "b"])  # again: one edge
        assert edge_count(model, "e", "src", "dst") == 0
    assert (edge_count(model, "e", "src", "dst"), edge_count(model, "e", "dst", "src")) == (2, 1)
    with pytest.raises(RuntimeError):
        with edges_per_load(model):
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
