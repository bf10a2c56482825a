"""Graph predictions with the GNN estimator: learn a node's class from its features and its neighbours.

Run it with `python examples/predictions_graph.py`. A `GNN` is given a `Graph`, a
`PropertyTransformer` that says which properties are features, and a training relation: a property
(`Paper.topic`) or a query whose first column is the node's key and whose second is the label
(`model.select(Paper.id, Paper.topic)`). Rows with an empty label are not trained on.
`fit()` trains; it uses the tensor back end when torch and torch_geometric are importable, and
otherwise the array back end (NumPy, same architecture); `gnn.backend` says which ran.
`predictions(Paper)` predicts the nodes of the concept given and writes the results back:
- on the concept, as `predictions_probs` (probability of class 1), `predictions_predicted_labels`
  (class index) and `predictions_predicted_value` (regression);
- in a companion concept reached through the relationship it returns (`out`): join it with
  `where(out.paper == Paper)` and read `out.probs`, `out.predicted_labels`, `out.predicted_value`.
The held-out papers' true topics are known here, so the predictions are checked against them.
"""
import pandas as pd

import tolvin_duckdb as td
from tolvin_duckdb import Float, Integer, String
from tolvin_duckdb.reasoners.graph import Graph
from tolvin_duckdb.reasoners.predictive import GNN, PropertyTransformer

model = td.Model("gnn")

Paper = model.Concept("Paper", identify_by={"id": String})
Paper.score = model.Property(f"{Paper} has {Float:score}")
Paper.topic = model.Property(f"{Paper} has {Integer:topic}")
Cites = model.Concept("Cites")
Cites.src = model.Relationship(f"{Cites} has citing {Paper:src}")
Cites.dst = model.Relationship(f"{Cites} has cited {Paper:dst}")

# Two topics: papers 0-7 (topic 0, low score) cite each other, and so do papers 8-15 (topic 1).
true_topic = {f"p{k}": int(k >= 8) for k in range(16)}
held_out = ["p3", "p6", "p11", "p14"]  # their topic is not given to the estimator
papers = pd.DataFrame(
    {
        "id": list(true_topic),
        "score": [0.1 * k + (5.0 if topic else 0.0) for k, topic in enumerate(true_topic.values())],
        "topic": [None if p in held_out else t for p, t in true_topic.items()],
    }
)
model.define(Paper.new(**model.data(papers).to_schema()))
citations = [(f"p{k}", f"p{(k + 1) % 8}") for k in range(8)] + [(f"p{8 + k}", f"p{8 + (k + 1) % 8}") for k in range(8)]
model.define(*[Cites.new(src=Paper.lookup(id=a), dst=Paper.lookup(id=b)) for a, b in citations])

graph = Graph(
    model,
    directed=True,
    weighted=False,
    node_concept=Paper,
    edge_concept=Cites,
    edge_src_relationship=Cites.src,
    edge_dst_relationship=Cites.dst,
)
gnn = GNN(
    graph=graph,
    property_transformer=PropertyTransformer(continuous=[Paper.score]),
    train=model.select(Paper.id, Paper.topic),
    n_epochs=60,
    seed=7,
)
print(gnn)
gnn.fit()
print("trained on the", gnn.backend, "back end")
out = gnn.predictions(Paper)

on_concept = model.select(Paper.id, Paper.predictions_probs, Paper.predictions_predicted_labels).to_df()
companion = model.where(out.paper == Paper).select(Paper.id, out.probs, out.predicted_labels).to_df()
print(companion.sort_values("id").to_string(index=False))

predicted = dict(zip(on_concept["id"], on_concept["predictions_predicted_labels"]))
assert {p: predicted[p] for p in held_out} == {p: true_topic[p] for p in held_out}
# Both readings hold the same numbers; probs is the probability of topic 1.
assert dict(zip(companion["id"], companion["predicted_labels"])) == predicted
for paper, probs in zip(companion["id"], companion["probs"]):
    assert (probs > 0.5) == (predicted[paper] == 1)
print("Every held-out paper got its true topic.")
