"""Graph algorithms over a model's own concepts: PageRank, degrees, components and distances.

Run it with `python examples/graph_algorithms.py`. A `Graph` takes one concept for the nodes and one
concept for the edges (with a source and a destination relationship); it holds no data of its own.
Each algorithm method returns a relation that can be fetched with `to_df()` or joined into a query.
Every answer is checked against the same computation in plain Python.
"""
import tolvin_duckdb as td
from tolvin_duckdb import Float, String
from tolvin_duckdb.reasoners.graph import Graph

model = td.Model("graph")

Person = model.Concept("Person", identify_by={"name": String})
Follows = model.Concept("Follows")
Follows.src = model.Relationship(f"{Follows} has follower {Person:src}")
Follows.dst = model.Relationship(f"{Follows} has followed {Person:dst}")

names = ["ann", "bob", "cat", "dan", "eve", "fay"]
edges = [("ann", "bob"), ("bob", "cat"), ("cat", "ann"), ("dan", "cat"), ("eve", "dan"), ("fay", "fay")]
model.define(*[Person.new(name=n) for n in names])
model.define(*[Follows.new(src=Person.lookup(name=s), dst=Person.lookup(name=d)) for s, d in edges])

graph = Graph(
    model,
    directed=True,
    weighted=False,
    node_concept=Person,
    edge_concept=Follows,
    edge_src_relationship=Follows.src,
    edge_dst_relationship=Follows.dst,
)

# --- fetching an algorithm's result directly ------------------------------------------------------
# to_df() has one column per result column: a node column is named after the node concept's key
# ("name" here), a value column gets the generated name var_<position>.
ranks = graph.pagerank().to_df()
print(ranks.sort_values("name").to_string(index=False))
assert ranks.columns.tolist() == ["name", "var_1"]
pagerank = dict(zip(ranks["name"], ranks["var_1"]))

# The same PageRank (damping 0.85) by power iteration in plain Python. Every node here has an
# outgoing edge, so no rank leaks away.
out = {n: [d for s, d in edges if s == n] for n in names}
expected = {n: 1 / len(names) for n in names}
for _ in range(200):
    expected = {
        n: 0.15 / len(names) + 0.85 * sum(expected[s] / len(out[s]) for s, d in edges if d == n) for n in names
    }
assert all(abs(pagerank[n] - expected[n]) < 1e-4 for n in names)

outdegree = graph.outdegree().to_df()
assert dict(zip(outdegree["name"], outdegree["var_1"])) == {n: len(out[n]) for n in names}

# Weakly connected components: the ids are arbitrary, the grouping is not.
components = graph.weakly_connected_component().to_df()
groups = {}
for name, component in zip(components["name"], components["var_1"]):
    groups.setdefault(component, set()).add(name)
assert sorted(map(sorted, groups.values())) == [["ann", "bob", "cat", "dan", "eve"], ["fay"]]

# Pairs come back as two node columns and the value: var_0_name, var_1_name, var_2.
distances = graph.distance().to_df()
assert distances.columns.tolist() == ["var_0_name", "var_1_name", "var_2"]
hops = {(u, v): d for u, v, d in distances.itertuples(index=False)}
for start in names:  # breadth-first search from every node
    seen, frontier, depth = {start: 0}, [start], 0
    while frontier:
        depth += 1
        frontier = [d for s in frontier for d in out[s] if d not in seen]
        seen.update({d: depth for d in frontier})
    assert {v: d for (u, v), d in hops.items() if u == start} == seen

# --- an algorithm inside a query --------------------------------------------------------------------
# Called with one variable per result column, it joins like a relationship; you choose the names.
p, score = Person.ref(), Float.ref()
top = (
    model.where(graph.pagerank()(p, score), score > 0.2)
    .select(p.name.alias("person"), score.alias("pagerank"))
    .to_df()
)
print(top.sort_values("pagerank", ascending=False).to_string(index=False))
assert set(top["person"]) == {n for n in names if expected[n] > 0.2}

n_edges = graph.num_edges().to_df()
assert n_edges.iloc[0, 0] == len(edges)
print("Every graph answer matches the plain-Python one.")
