"""Facts recorded with define_facts, then one evaluation (the first query after them).

Kinds:
  entities  Node.new(n=i, label="n<i>")                      (entity creations with a field)
  values    Node.weight(Node.lookup(n=i), i % 7)             (property facts; the nodes defined first)
  links     Node.next(Node.lookup(n=i), Node.lookup(n=i+1))  (link facts; the nodes defined first)

Each recorded fact is a rule of its own; facts of one shape are registered as one rule over a table of their
values, so an evaluation serialises and runs one head per shape.

Run: python bench/bench_recorded_facts.py [facts] [kind]
"""
from __future__ import annotations

import sys
import time

from tolvin_duckdb import Integer, Model, String


def evaluate(facts: int, kind: str) -> float:
    model = Model()
    node = model.Concept("Node", identify_by={"n": Integer})
    node.label = model.Property(f"{node} has {String:label}")
    node.weight = model.Property(f"{node} has {Integer:weight}")
    node.next = model.Relationship(f"{node} leads to {node:next}")
    if kind == "entities":
        model.define_facts(*[node.new(n=i, label=f"n{i}") for i in range(facts)])
    else:
        model.define(*[node.new(n=i) for i in range(facts)])
        if kind == "values":
            model.define_facts(*[node.weight(node.lookup(n=i), i % 7) for i in range(facts)])
        else:
            model.define_facts(*[node.next(node.lookup(n=i), node.lookup(n=(i + 1) % facts)) for i in range(facts)])
    ref = node.ref()
    start = time.perf_counter()
    rows = model.where(ref).select(ref.n).to_df()
    elapsed = time.perf_counter() - start
    assert len(rows) == facts
    return elapsed


def main() -> None:
    facts = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    kind = sys.argv[2] if len(sys.argv) > 2 else "links"
    seconds = evaluate(facts, kind)
    print(f"facts: {facts} ({kind})")
    print(f"one evaluation: {seconds:.2f} s ({seconds / facts * 1000:.2f} ms a fact)")


if __name__ == "__main__":
    main()
