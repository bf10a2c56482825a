"""Link facts given by lookups, loaded in one define: each end is looked up before it is stored.

Shapes:
  lookups    Doc.owner(Doc.lookup(did=i), Org.lookup(oid=i % 50))                 (single link facts)
  fields     Doc.new(did=i, owner=Org.lookup(oid=i % 50))                           (link fields of new entities)
  composite  Doc.owner(Doc.lookup(did=i), Org.lookup(region=..., num=i % 200))      (a two-field identity)

Run: python bench/bench_link_facts.py [facts] [shape]
"""
from __future__ import annotations

import sys
import time

from tolvin_duckdb import Integer, Model, String


def _model(composite: bool) -> tuple:
    model = Model()
    org = model.Concept("Org", identify_by={"region": String, "num": Integer} if composite else {"oid": Integer})
    doc = model.Concept("Doc", identify_by={"did": Integer})
    doc.owner = model.Relationship(f"{doc} has {org:owner}")
    return model, org, doc


def load(facts: int, shape: str) -> float:
    model, org, doc = _model(shape == "composite")
    if shape == "composite":
        model.define(*[doc.new(did=i) for i in range(facts)],
                     *[org.new(region="r" + str(i % 7), num=i) for i in range(200)])
        links = [doc.owner(doc.lookup(did=i), org.lookup(region="r" + str(i % 200 % 7), num=i % 200))
                 for i in range(facts)]
    elif shape == "fields":
        model.define(*[org.new(oid=i) for i in range(50)])
        links = [doc.new(did=i, owner=org.lookup(oid=i % 50)) for i in range(facts)]
    else:
        model.define(*[doc.new(did=i) for i in range(facts)], *[org.new(oid=i) for i in range(50)])
        links = [doc.owner(doc.lookup(did=i), org.lookup(oid=i % 50)) for i in range(facts)]
    start = time.perf_counter()
    model.define(*links)
    elapsed = time.perf_counter() - start
    assert model.con.execute("SELECT count(*) FROM rel_doc_owner_org").fetchone()[0] == facts
    return elapsed


def main() -> None:
    facts = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    shape = sys.argv[2] if len(sys.argv) > 2 else "lookups"
    best = min(load(facts, shape) for _ in range(3))
    print(f"facts: {facts} ({shape})")
    print(f"one define of link facts (best of 3): {best:.2f} s ({best / facts * 1000:.2f} ms a fact)")


if __name__ == "__main__":
    main()
