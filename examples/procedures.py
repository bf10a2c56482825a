"""Procedures: imperative steps and loops that write relations, here a breadth-first search.

Run it with `python examples/procedures.py`. Inside `with model.procedure(outputs...) as p:`
- `p.assign(head, *filters)` replaces a relation with what the filters give,
- `p.with_arity(n).upsert(head, *filters)` merges into it (n is the number of key columns of the
  head: 1 for a property of one concept),
- `with p.loop():` repeats the statements of its block until a `p.break_if(...)` condition holds
  (`empty=True`: until the filters find no row). The block's Python code runs once, to record the
  statements; the engine then repeats them.
A statement may only write the relations handed to `procedure(...)` or declared inside the block.
The result is checked against a breadth-first search in plain Python.
"""
import pandas as pd

import tolvin_duckdb as td
from tolvin_duckdb import Integer, String

model = td.Model("procedures")

Depot = model.Concept("Depot", identify_by={"code": String})
Depot.road = model.Relationship(f"{Depot} has a road to {Depot}")
Depot.hops = model.Property(f"{Depot} is {Integer:hops} hops from the hub")
Depot.reached = model.Relationship(f"{Depot} is reached")  # a flag: a depot is in it or not

codes = ["hub", "n1", "n2", "n3", "e1", "e2", "far"]
roads = [("hub", "n1"), ("n1", "n2"), ("n2", "n3"), ("hub", "e1"), ("e1", "e2"), ("e2", "n3")]
model.define(*[Depot.new(code=c) for c in codes])
model.define(*[Depot.road(Depot.lookup(code=a), Depot.lookup(code=b)) for a, b in roads])

src, dst = Depot.ref(), Depot.ref()
with model.procedure(Depot.hops, Depot.reached) as p:
    rounds = model.Property(f"{Integer:rounds}")  # a scalar declared inside the block
    p.assign(rounds(0))
    p.assign(Depot.hops(0), Depot.code == "hub")
    p.assign(Depot.reached(True), Depot.code == "hub")
    with p.loop():
        # Depots one road away from the frontier get one hop more, then count as reached.
        p.with_arity(1).upsert(dst.hops(src.hops + 1), src.road(dst), src.reached == True, dst.reached == False)  # noqa: E712
        p.with_arity(1).upsert(dst.reached(True), src.road(dst), src.reached == True)  # noqa: E712
        p.assign(rounds(rounds + 1))
        p.break_if(src.road(dst), src.reached == True, dst.reached == False, empty=True)  # noqa: E712

# The written properties are read like any others; a depot never reached keeps no hop count (NA).
answer = model.select(Depot.code, Depot.hops).to_df()
print(answer.sort_values("code").to_string(index=False))
got = {code: (None if pd.isna(hops) else int(hops)) for code, hops in zip(answer["code"], answer["hops"])}
loops = model.select(rounds).to_df().iloc[0, 0]

# Breadth-first search in plain Python, one round per hop.
expected, frontier, hop = {"hub": 0}, {"hub"}, 0
while frontier:
    hop += 1
    frontier = {b for a, b in roads if a in frontier and b not in expected}
    expected.update({b: hop for b in frontier})
assert got == {code: expected.get(code) for code in codes}
# The loop stops in the round that reaches the farthest depot.
assert loops == max(expected.values())
print(f"Hop counts match the plain-Python search; the loop ran {loops} times.")
