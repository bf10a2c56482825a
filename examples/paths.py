"""Path queries: walks over one relationship, and regular path queries over several.

Run it with `python examples/paths.py`.
- `model.path(start, Rel.repeat(lo, hi), end).all_paths()` enumerates the walks of lo to hi hops of
  one relationship; it is a query variable with `path_id`, `length` and `nodes`, and a projection
  of it gives one row per node of each walk.
- `model.rpq(start, pattern, end=...)` asks for walks whose sequence of relationship labels matches
  a pattern (`rpq.seq`, `rpq.alt`, `rpq.plus`, ..., or `>>` between relationships); by default it
  keeps one shortest walk per start and end. Its `paths()` variable has `path_id`, `length`, `src`,
  `dst`, `nodes` and `labels`, one row per walk. The start is fixed when the query is compiled: give
  key values, or the concept itself (every row, optionally narrowed with `start_where`).
Every answer is checked against a search in plain Python.
"""
import tolvin_duckdb as td
from tolvin_duckdb import String, rpq

model = td.Model("paths")

Station = model.Concept("Station", identify_by={"code": String})
Station.rail = model.Relationship(f"{Station} has a rail link to {Station}")
Station.bus = model.Relationship(f"{Station} has a bus link to {Station}")

rail = [("A", "B"), ("B", "C"), ("C", "D")]
bus = [("A", "D"), ("D", "E")]
model.define(*[Station.new(code=code) for code in "ABCDE"])
model.define(*[Station.rail(Station.lookup(code=s), Station.lookup(code=d)) for s, d in rail])
model.define(*[Station.bus(Station.lookup(code=s), Station.lookup(code=d)) for s, d in bus])


def walks(start, steps, lo, hi):
    """Every walk from `start` of lo..hi hops over the (label, src, dst) steps, as node lists."""
    found, frontier = [], [([start], [])]
    for hop in range(1, hi + 1):
        frontier = [(nodes + [d], labels + [lab]) for nodes, labels in frontier for lab, s, d in steps if s == nodes[-1]]
        if hop >= lo:
            found.extend(frontier)
    return found


rail_steps = [("rail", s, d) for s, d in rail]
all_steps = rail_steps + [("bus", s, d) for s, d in bus]

# --- one relationship repeated: every rail journey from A of one to three hops --------------------
u, v = Station.ref("u"), Station.ref("v")
journeys = model.path(u, Station.rail.repeat(1, 3), v).all_paths()
rows = model.where(u.code == "A").select(journeys.path_id, journeys.length, v.code.alias("to")).to_df()
# One row per node of each walk: drop the repeats to get one row per walk.
per_walk = rows.drop_duplicates(subset=["length", "to"])
print(per_walk.to_string(index=False))
assert sorted(zip(per_walk["to"], per_walk["length"])) == sorted(
    (nodes[-1], len(nodes) - 1) for nodes, _ in walks("A", rail_steps, 1, 3)
)

# The nodes of a walk, one row each, seen as Stations through Station(journeys.nodes).
stop = Station(journeys.nodes)
stops = (
    model.where(u.code == "A", v.code == "C")
    .select(journeys.path_id, journeys.nodes["index"].alias("step"), stop.code.alias("stop"))
    .to_df()
    .sort_values("step")
)
assert stops["stop"].tolist() == ["A", "B", "C"]

# --- a regular path query: any mix of rail and bus, one or more hops ------------------------------
either = rpq.plus(rpq.alt(Station.rail, Station.bus))
trips = model.rpq("A", either, end=Station).paths()
found = model.select(trips.src, trips.dst, trips.length, trips.nodes, trips.labels).to_df()
print(found.sort_values("dst").to_string(index=False))
assert found.columns.tolist() == ["src", "dst", "length", "nodes", "labels"]
shortest = {}
for nodes, labels in walks("A", all_steps, 1, 5):
    if nodes[-1] not in shortest or len(nodes) < len(shortest[nodes[-1]][0]):
        shortest[nodes[-1]] = (nodes, labels)
assert {d: n for d, n in zip(found["dst"], found["length"])} == {d: len(n) - 1 for d, (n, _) in shortest.items()}
assert {d: list(lab) for d, lab in zip(found["dst"], found["labels"])} == {d: lab for d, (_, lab) in shortest.items()}

# A sequence: some rail hops, then exactly one bus hop. Only A-B-C-D by rail then D-E by bus fits.
end = Station.ref("end")
mixed = model.rpq("A", Station.rail.plus() >> Station.bus, end=end).paths()
answer = model.select(end.code.alias("arrive"), mixed.labels).to_df()
assert answer["arrive"].tolist() == ["E"]
assert list(answer["labels"][0]) == ["rail", "rail", "rail", "bus"]

# Start from every Station the filter keeps; REACHABLE keeps one row per reachable end.
reach = model.rpq(Station, either, selector=rpq.Selector.REACHABLE, start_where=Station.code == "B").paths()
reached = model.select(reach.src, reach.dst).to_df()
assert sorted(reached["dst"]) == sorted({nodes[-1] for nodes, _ in walks("B", all_steps, 1, 5)})
print("Every path answer matches the plain-Python search.")
