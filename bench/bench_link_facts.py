"""Single link facts given by lookups, loaded in one define: each end is looked up before it is stored.

Run: python bench/bench_link_facts.py [facts]
"""
from __future__ import annotations

import sys
import time

from tolvin_duckdb import Integer, Model


def load(facts: int) -> float:
    model = Model()
    org = model.Concept("Org", identify_by={"oid": Integer})
    doc = model.Concept("Doc", identify_by={"did": Integer})
    doc.owner = model.Relationship(f"{doc} has {org:owner}")
    model.define(*[doc.new(did=i) for i in range(facts)], *[org.new(oid=i) for i in range(50)])
    links = [doc.owner(doc.lookup(did=i), org.lookup(oid=i % 50)) for i in range(facts)]
    start = time.perf_counter()
    model.define(*links)
    elapsed = time.perf_counter() - start
    assert model.con.execute("SELECT count(*) FROM rel_doc_owner_org").fetchone()[0] == facts
    return elapsed


def main() -> None:
    facts = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    best = min(load(facts) for _ in range(3))
    print(f"facts: {facts}")
    print(f"one define of single link facts (best of 3): {best:.2f} s ({best / facts * 1000:.2f} ms a fact)")


if __name__ == "__main__":
    main()
