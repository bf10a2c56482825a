"""Tabular predictions with the TabICL estimator, and how to read them back.

Run it with `python examples/predictions_tabular.py`. `TabICL(model, train=model.select(Key, target))`
learns from the rows whose target is known and `predict()` predicts every entity of the concept. It
runs through the `anofox_tabfm` DuckDB extension; when that is not installed, the package's own
stand-in (a deterministic nearest-neighbour learner: the 15 nearest labelled rows, each feature
scaled to mean 0 and standard deviation 1) answers instead.

Predictions are written back in two places:
- on the concept itself, as `predictions_probs` (probability of the positive class),
  `predictions_predicted_labels` (class index) and `predictions_predicted_value` (regression);
- in a companion concept reached through the relationship that `predict()` returns: join it with
  `where(out.<concept name in lower case> == Concept)` and read `out.probs`, `out.predicted_labels`,
  `out.predicted_value` and, for TabICL, `out.predicted_label` (the label as it was given).
The relationship is read through these properties, not called like other relationships.
"""
import math

import pandas as pd

import tolvin_duckdb as td
from tolvin_duckdb import Integer
from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL

model = td.Model("tabular")

Customer = model.Concept("Customer", identify_by={"cid": Integer})
Customer.age = model.Property(f"{Customer} is {Integer:age} years old")
Customer.visits = model.Property(f"{Customer} made {Integer:visits} visits")
Customer.churned = model.Property(f"{Customer} churned {Integer:churned}")

# Young frequent visitors stay (0), older rare visitors leave (1); 100 to 102 are not labelled yet,
# and 102 sits between the two groups.
rows = [{"cid": i, "age": 20 + i % 10, "visits": 30 + i, "churned": 0} for i in range(20)]
rows += [{"cid": i, "age": 60 + i % 10, "visits": 2 + i % 5, "churned": 1} for i in range(20, 40)]
rows += [
    {"cid": 100, "age": 25, "visits": 40, "churned": None},
    {"cid": 101, "age": 66, "visits": 3, "churned": None},
    {"cid": 102, "age": 42, "visits": 20, "churned": None},
]
frame = pd.DataFrame(rows)
model.define(Customer.new(**model.data(frame).to_schema()))

estimator = TabICL(model, train=model.select(Customer.cid, Customer.churned))
print(estimator)
out = estimator.predict()

# Read on the concept: one row per customer.
on_concept = (
    model.where(Customer.cid >= 100)
    .select(Customer.cid, Customer.predictions_probs, Customer.predictions_predicted_labels)
    .to_df()
    .sort_values("cid")
)
print(on_concept.to_string(index=False))

# Read through the companion: `out.customer` links each prediction to its Customer.
companion = (
    model.where(out.customer == Customer, Customer.cid >= 100)
    .select(Customer.cid, out.probs, out.predicted_label)
    .to_df()
    .sort_values("cid")
)
print(companion.to_string(index=False))

# The same nearest-neighbour vote in plain Python.
labelled = frame.dropna(subset=["churned"])
features = ["age", "visits"]
mean = {f: labelled[f].mean() for f in features}
scale = {f: labelled[f].std(ddof=0) or 1.0 for f in features}


def share_churned(row):
    def distance(other):
        return math.dist([(row[f] - mean[f]) / scale[f] for f in features], [(other[f] - mean[f]) / scale[f] for f in features])

    nearest = sorted(labelled.to_dict("records"), key=distance)[:15]
    return sum(r["churned"] for r in nearest) / len(nearest)


expected = {row["cid"]: share_churned(row) for row in rows if row["cid"] >= 100}
majority = {cid: int(share > 0.5) for cid, share in expected.items()}
for cid, probs, label in on_concept.itertuples(index=False):
    assert abs(probs - expected[cid]) < 1e-9 and label == majority[cid]
for cid, probs, label in companion.itertuples(index=False):
    assert abs(probs - expected[cid]) < 1e-9 and label == str(majority[cid])
print("Predictions match the plain-Python nearest-neighbour vote.")
