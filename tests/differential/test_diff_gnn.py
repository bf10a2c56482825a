"""The graph estimator against independent computations on seeded random worlds.

Every expected value here is worked out from the raw rows read back with plain SQL and the encoding
rules written out again in plain Python and numpy: feature matrices per node key (so a row
permutation between the node index and the features shows), edge lists per key pair, label tables,
metrics, and the predictions that land on each entity of the model.
"""
from __future__ import annotations

import collections
import contextlib
import datetime as dt
import io
import math
import random
from types import SimpleNamespace
from typing import Optional

import numpy as np
import pandas as pd
import pytest

from tolvin_duckdb.model import Model
from tolvin_duckdb.reasoners.predictive import GNN, PropertyTransformer
from tolvin_duckdb.reasoners.predictive import predictive_nn
from tolvin_duckdb.reasoners.predictive.predictive_data import prepare_gnn_data
from tolvin_duckdb.reasoners.predictive.predictive_metrics import align_classification_labels, compute_metric
from tolvin_duckdb.types import Date, Float, Integer, String

SEEDS = (0, 1)
WORDS = ["alpha", "Beta", "gamma", "DELTA", "é", "fox.", "x"]
CITIES = ["oslo", "rome", "lima", "Bern"]


# --- an independent encoder ----------------------------------------------------------------------------


def djb2_bucket(word: str, buckets: int = 16) -> int:
    h = 5381
    for byte in word.encode("utf-8", errors="replace"):
        signed = byte - 256 if byte > 127 else byte
        h = (h * 33 + signed) % 2**32
    signed_h = h - 2**32 if h >= 2**31 else h
    return signed_h % buckets


def encoded_rows(rows: list[dict], fit_rows: list[dict]) -> dict:
    """Feature vector per key, columns in code-point order of the feature names, learned on `fit_rows`."""
    columns: dict[str, list] = {}

    def number(value) -> float:
        return 0.0 if value is None or value != value else float(value)

    def numeric(name: str) -> None:
        fit = [number(r[name]) for r in fit_rows]
        mean = sum(fit) / len(fit)
        std = math.sqrt(sum((v - mean) ** 2 for v in fit) / len(fit)) or 1.0
        columns[name] = [(number(r[name]) - mean) / std for r in rows]

    def category(name: str) -> None:
        def text(v):
            return "missing" if v is None else str(v)

        codes = {t: i for i, t in enumerate(sorted({text(r[name]) for r in fit_rows}))}
        columns[name] = [codes.get(text(r[name]), 0) for r in rows]

    numeric("num")
    numeric("qty")
    category("city")
    category("grade")
    for part in ("year", "month", "day", "dayofweek"):
        columns["born_" + part] = []
    for r in rows:
        d = r["born"]
        columns["born_year"].append(0.0 if d is None else (d.year - 2000) / 10.0)
        columns["born_month"].append(0.0 if d is None else (d.month - 1) / 12.0)
        columns["born_day"].append(0.0 if d is None else (d.day - 1) / 31.0)
        columns["born_dayofweek"].append(0.0 if d is None else d.weekday() / 7.0)
    for i in range(16):
        columns[f"bio_dim_{i}"] = [0.0] * len(rows)
    for row_no, r in enumerate(rows):
        for word in (r["bio"] or "").lower().split():
            columns[f"bio_dim_{djb2_bucket(word)}"][row_no] += 1.0
    order = sorted(columns)
    return {r["id"]: np.array([columns[c][i] for c in order], dtype=float) for i, r in enumerate(rows)}


# --- a seeded world ------------------------------------------------------------------------------------


def maybe(rng: random.Random, value, p_null: float = 0.2):
    return None if rng.random() < p_null else value


def insert_rows(m, statement: str, rows: list) -> None:
    """One INSERT for all rows: `statement` ends with VALUES and the placeholder tuple is repeated."""
    if not rows:
        return
    row = "(" + ", ".join("?" * len(rows[0])) + ")"
    m.con.execute(statement + " " + ", ".join([row] * len(rows)), [value for r in rows for value in r])


def build_world(seed: int, n_items: int = 14, n_tags: int = 4, directed: bool = True) -> SimpleNamespace:
    """Items with every kind of feature, tags without features, a default node/edge graph and two relationships.

    Keys are integers inserted in shuffled order with gaps, so row position, key order and key value differ.
    Graph edges include duplicates, self-loops and ends that are no node at all.
    """
    rng = random.Random(seed)
    m = Model()
    Item = m.Concept("Item", identify_by={"id": Integer})
    Item.num = m.Property(f"{Item} has {Float:num}")
    Item.qty = m.Property(f"{Item} has {Integer:qty}")
    Item.city = m.Property(f"{Item} has {String:city}")
    Item.grade = m.Property(f"{Item} has {Integer:grade}")
    Item.born = m.Property(f"{Item} has {Date:born}")
    Item.bio = m.Property(f"{Item} has {String:bio}")
    Item.label = m.Property(f"{Item} has {Integer:label}")
    Tag = m.Concept("Tag", identify_by={"code": String})
    Tag.size = m.Property(f"{Tag} has {Float:size}")
    Item.tagged = m.Relationship(f"{Item} is tagged {Tag:tagged}")
    Item.near = m.Relationship(f"{Item} is near {Item:near}")
    graph = _plain_graph(m, directed)

    keys = rng.sample(range(3, 400), n_items)
    rows = []
    for key in keys:
        born = dt.date(1990, 1, 1) + dt.timedelta(days=rng.randrange(0, 15000))
        bio = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 5)))
        rows.append({
            "id": key,
            # NaN is a value, not NULL, to DuckDB and Arrow; it still counts as missing.
            "num": maybe(rng, round(rng.uniform(-50, 50), 3) if rng.random() < 0.9 else float("nan")),
            "qty": maybe(rng, rng.randrange(0, 20)),
            "city": maybe(rng, rng.choice(CITIES)),
            "grade": maybe(rng, rng.choice([3, 10, 7, 12])),
            "born": maybe(rng, born),
            "bio": maybe(rng, bio),
            "label": rng.randrange(0, 3),
        })
    insert_rows(m, "INSERT INTO item(id, num, qty, city, grade, born, bio, label) VALUES",
                [[r[c] for c in ("id", "num", "qty", "city", "grade", "born", "bio", "label")] for r in rows])
    tags = rng.sample([f"t{i}" for i in range(10)], n_tags)
    insert_rows(m, "INSERT INTO tag VALUES", [[t, rng.uniform(0, 9)] for t in tags])
    tagged = {(rng.choice(keys), rng.choice(tags)) for _ in range(n_items)}
    insert_rows(m, "INSERT INTO rel_item_tagged_tag VALUES", [list(p) for p in sorted(tagged)])
    near = {(rng.choice(keys), rng.choice(keys)) for _ in range(n_items)}
    insert_rows(m, "INSERT INTO rel_item_near_item VALUES", [list(p) for p in sorted(near)])

    # Graph nodes are the items' keys as text, plus ids no concept has.
    strays = ["999999", "ghost"]
    insert_rows(m, "INSERT INTO node VALUES", [[node] for node in [str(k) for k in keys] + strays])
    graph_edges = []
    for _ in range(2 * n_items):
        graph_edges.append((str(rng.choice(keys)), str(rng.choice(keys))))
    graph_edges += [graph_edges[0], graph_edges[1]]  # duplicate edge instances
    graph_edges.append((str(keys[0]), str(keys[0])))  # a self-loop
    graph_edges += [(str(keys[1]), "ghost"), ("999999", str(keys[2]))]  # an end that is no item
    insert_rows(m, "INSERT INTO edge VALUES", [[f"e{i}"] for i in range(len(graph_edges))])
    insert_rows(m, "INSERT INTO rel_edge_src_node VALUES", [[f"e{i}", s] for i, (s, _) in enumerate(graph_edges)])
    insert_rows(m, "INSERT INTO rel_edge_dst_node VALUES", [[f"e{i}", d] for i, (_, d) in enumerate(graph_edges)])
    transformer = PropertyTransformer(
        continuous=[Item.num, Tag.size], integer=[Item.qty], category=[Item.city, Item.grade], datetime=[Item.born],
        text=[Item.bio],
    )
    return SimpleNamespace(
        m=m, Item=Item, Tag=Tag, graph=graph, transformer=transformer, rows=rows, keys=keys, tags=tags,
        tagged=tagged, near=near, graph_edges=graph_edges, rng=rng,
    )


def raw_items(w) -> list[dict]:
    """The items as the database holds them, read with plain SQL."""
    names = ["id", "num", "qty", "city", "grade", "born", "bio", "label"]
    return [dict(zip(names, r)) for r in w.m.con.execute("SELECT " + ", ".join(names) + " FROM item").fetchall()]


def labelled(w, keys: list, name: str, unlabelled: tuple = (), strangers: Optional[dict] = None):
    """A relation over a side table of (item key, label) that names Item as its concept.

    `unlabelled` keys are listed with a missing label, as a label property lists unlabelled nodes;
    `strangers` maps ids that are no item to a label.
    """
    table = "labels_" + name
    w.m.con.execute(f"CREATE OR REPLACE TABLE {table} AS SELECT id, label FROM item WHERE id IN ("
                    + ", ".join(str(k) for k in keys) + ")")
    for key in unlabelled:
        w.m.con.execute(f"INSERT INTO {table} VALUES (?, NULL)", [key])
    for key, label in (strangers or {}).items():
        w.m.con.execute(f"INSERT INTO {table} VALUES (?, ?)", [key, label])
    return SimpleNamespace(to_df=lambda: w.m.con.execute(f"SELECT id, label FROM {table}").df(), concept=w.Item)


def tag_features(w) -> dict:
    sizes = dict(w.m.con.execute("SELECT code, size FROM tag").fetchall())
    mean = sum(sizes.values()) / len(sizes)
    std = math.sqrt(sum((v - mean) ** 2 for v in sizes.values()) / len(sizes))
    return {k: np.array([(v - mean) / std]) for k, v in sorted(sizes.items())}


def features_by_key(gnn, concept: str) -> dict:
    matrix = gnn.features_dict[concept]
    return {key: matrix[i] for i, key in gnn.idx_to_node[concept].items()}


def pairs_by_key(gnn, edge_type: tuple) -> collections.Counter:
    src, _, dst = edge_type
    return collections.Counter(
        (gnn.idx_to_node[src][s], gnn.idx_to_node[dst][d]) for s, d in gnn.edge_index_dict.get(edge_type, [])
    )


# --- feature matrices and node maps ----------------------------------------------------------------------


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("arrow", [True, False], ids=["arrow", "frames"])
def test_feature_rows_match_their_entities(seed, arrow, monkeypatch):
    if not arrow:
        from tolvin_duckdb.reasoners.predictive import predictive_data, predictive_transformer

        monkeypatch.setattr(predictive_data, "pa", None)
        monkeypatch.setattr(predictive_transformer, "pa", None)
    w = build_world(seed)
    rows = raw_items(w)
    train_keys = w.rng.sample(w.keys, 6) + [123456]  # one training id that is no item
    gnn = GNN(graph=w.graph, property_transformer=w.transformer, train=labelled(w, train_keys, "t"))
    prepare_gnn_data(gnn)

    assert set(gnn.node_to_idx) == set(gnn.features_dict) == {"Item", "Tag"}
    # The index maps are inverse to each other and cover every key, as read and as text.
    items = gnn.node_to_idx["Item"]
    assert sorted(gnn.idx_to_node["Item"]) == list(range(len(w.keys)))
    for i, key in gnn.idx_to_node["Item"].items():
        assert items[key] == items[str(key)] == i
    assert sorted(k for k in items if not isinstance(k, str)) == sorted(w.keys)

    fit_rows = [r for r in rows if r["id"] in train_keys]
    expected = encoded_rows(rows, fit_rows)
    got = features_by_key(gnn, "Item")
    assert got.keys() == expected.keys()
    for key in expected:
        np.testing.assert_allclose(got[key], expected[key], rtol=1e-9, atol=1e-12, err_msg=f"item {key}")
    # Another node concept is fitted on all of its rows.
    tags = features_by_key(gnn, "Tag")
    assert tags.keys() == tag_features(w).keys()
    for key, vector in tag_features(w).items():
        np.testing.assert_allclose(tags[key], vector, rtol=1e-9, err_msg=f"tag {key}")


def test_unseen_and_missing_categories_take_code_zero_or_their_own():
    # Fitting rows hold neither "zurich" nor a null: both get 0 in the other rows, the code of "lima".
    m = Model()
    P = m.Concept("P", identify_by={"id": Integer})
    P.city = m.Property(f"{P} has {String:city}")
    P.label = m.Property(f"{P} has {Integer:label}")
    m.con.execute("INSERT INTO p VALUES (5, 'rome', 1), (1, 'lima', 0), (9, 'zurich', 1), (2, NULL, 0), (7, 'oslo', 1)")
    train = SimpleNamespace(to_df=lambda: pd.DataFrame({"id": [5, 1, 7], "label": [1, 0, 1]}), concept=P)
    gnn = GNN(graph=_plain_graph(m), property_transformer=PropertyTransformer(category=[P.city]), train=train)
    prepare_gnn_data(gnn)
    codes = {k: int(v[0]) for k, v in features_by_key(gnn, "P").items()}
    assert codes == {1: 0, 7: 1, 5: 2, 9: 0, 2: 0}


def _plain_graph(m, directed: bool = True):
    """The default node and edge concepts of a graph over text identities, and the graph's fields."""
    Node = m.Concept("Node", identify_by={"id": String})
    Edge = m.Concept("Edge")
    Edge.src = m.Relationship(f"{Edge} has {Node:src}")
    Edge.dst = m.Relationship(f"{Edge} has {Node:dst}")
    return SimpleNamespace(
        model=m, directed=directed, weighted=False, _node_concept=Node, _edge_concept=Edge,
        _edge_src_relationship=Edge.src, _edge_dst_relationship=Edge.dst, _edge_weight_relationship=None,
    )


# --- edge lists ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_edge_lists_match_the_stored_edges(seed, directed):
    w = build_world(seed, directed=directed)
    gnn = GNN(graph=w.graph, property_transformer=w.transformer)
    prepare_gnn_data(gnn)

    keys = {str(k): k for k in w.keys}
    graph_pairs = [(keys[s], keys[d]) for s, d in w.graph_edges if s in keys and d in keys]
    if not directed:
        graph_pairs += [(d, s) for s, d in graph_pairs]
    assert pairs_by_key(gnn, ("Item", "to", "Item")) == collections.Counter(graph_pairs)
    assert pairs_by_key(gnn, ("Item", "tagged", "Tag")) == collections.Counter(w.tagged)
    assert pairs_by_key(gnn, ("Item", "near", "Item")) == collections.Counter(w.near)
    assert set(gnn.edge_index_dict) == {("Item", "to", "Item"), ("Item", "tagged", "Tag"), ("Item", "near", "Item")}


def test_undirected_edges_between_two_concepts_are_mirrored():
    # Visits join people to shops; undirected, each visit is also an edge from its shop to its person.
    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.x = m.Property(f"{Person} has {Float:x}")
    Shop = m.Concept("Shop", identify_by={"sid": String})
    Shop.y = m.Property(f"{Shop} has {Float:y}")
    Visit = m.Concept("Visit", identify_by={"vid": Integer})
    Visit.who = m.Relationship(f"{Visit} by {Person:who}")
    Visit.at = m.Relationship(f"{Visit} at {Shop:at}")
    m.con.execute("INSERT INTO person VALUES (5, 1.0), (3, 2.0), (9, 3.0)")
    m.con.execute("INSERT INTO shop VALUES ('s2', 1.0), ('s1', 2.0)")
    visits = [(5, "s1"), (3, "s1"), (5, "s1"), (9, "s2")]
    insert_rows(m, "INSERT INTO visit VALUES", [[i] for i in range(len(visits))])
    insert_rows(m, "INSERT INTO rel_visit_who_person VALUES", [[i, p] for i, (p, _) in enumerate(visits)])
    insert_rows(m, "INSERT INTO rel_visit_at_shop VALUES", [[i, s] for i, (_, s) in enumerate(visits)])
    for directed in (True, False):
        graph = SimpleNamespace(
            model=m, directed=directed, weighted=False, _node_concept=Person, _edge_concept=Visit,
            _edge_src_relationship=Visit.who, _edge_dst_relationship=Visit.at, _edge_weight_relationship=None,
        )
        gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[Person.x, Shop.y]))
        prepare_gnn_data(gnn)
        expected = {("Person", "to", "Shop"): collections.Counter(visits)}
        if not directed:
            expected[("Shop", "to", "Person")] = collections.Counter((s, p) for p, s in visits)
        assert {etype: pairs_by_key(gnn, etype) for etype in gnn.edge_index_dict} == expected


# --- label tables --------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("regression", [False, True], ids=["classes", "values"])
def test_label_vectors_follow_the_node_index(seed, regression):
    rng = random.Random(seed)
    keys = rng.sample(range(100), 12)
    index = {"A": {**{k: i for i, k in enumerate(keys)}, **{str(k): i for i, k in enumerate(keys)}},
             "B": {k: i for i, k in enumerate(range(12))}}
    ids, labels = [], []
    for _ in range(30):
        nid = rng.choice(keys + [500, 501])  # some ids are no node of A
        label = rng.choice([None, float("nan")]) if rng.random() < 0.15 else (
            round(rng.uniform(0, 5), 2) if regression else rng.randrange(0, 4))
        ids.append(nid)
        labels.append(label)
    y = np.zeros(len(keys), dtype=np.float32 if regression else np.int64)
    mask = np.zeros(len(keys), dtype=bool)
    predictive_nn.assign_node_labels(index, "A", ids, labels, mask, y, regression)

    expected: dict = {}
    for nid, label in zip(ids, labels):
        if nid in keys and label is not None and label == label:
            expected[nid] = float(label) if regression else int(label)  # the last label of a node wins
    assert {keys[i] for i in np.flatnonzero(mask)} == set(expected)
    for key, value in expected.items():
        assert y[keys.index(key)] == pytest.approx(value, rel=1e-6)
    assert not y[~mask].any()


# --- metrics -------------------------------------------------------------------------------------------


def auc_by_pairs(truth, scores):
    pos = [s for t, s in zip(truth, scores) if t == max(truth)]
    neg = [s for t, s in zip(truth, scores) if t != max(truth)]
    wins = sum(1.0 if p > n else 0.5 if p == n else 0.0 for p in pos for n in neg)
    return wins / (len(pos) * len(neg))


def prf(truth, pred, positive):
    tp = sum(t == positive and p == positive for t, p in zip(truth, pred))
    fp = sum(t != positive and p == positive for t, p in zip(truth, pred))
    fn = sum(t == positive and p != positive for t, p in zip(truth, pred))
    precision = tp / (tp + fp) if tp + fp else 0.0
    recall = tp / (tp + fn) if tp + fn else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return precision, recall, f1


@pytest.mark.parametrize("seed", range(6))
def test_metrics_against_plain_formulas(seed):
    rng = random.Random(seed)
    n = rng.randrange(5, 40)
    k = 2 if seed % 2 == 0 else 3
    truth = [rng.randrange(k) for _ in range(n)]
    truth[0], truth[1] = 0, k - 1
    pred = [t if rng.random() < 0.6 else rng.randrange(k) for t in truth]
    scores = [round(rng.random(), 1) for _ in range(n)]  # rounded, so scores tie
    classes = sorted(set(truth) | set(pred))
    expected = {
        "accuracy": sum(t == p for t, p in zip(truth, pred)) / n,
        "macro_f1": sum(prf(truth, pred, c)[2] for c in classes) / len(classes),
        "precision": prf(truth, pred, classes[-1])[0],
        "recall": prf(truth, pred, classes[-1])[1],
        "f1": prf(truth, pred, classes[-1])[2],
        "roc_auc": auc_by_pairs(truth, scores) if k == 2 else None,
    }
    for name, value in expected.items():
        got = compute_metric(name, truth, y_pred=pred, y_score=scores)
        assert got == (None if value is None else pytest.approx(value, abs=1e-12)), name

    actual = [rng.uniform(-3, 3) for _ in range(n)]
    guess = [a + rng.gauss(0, 1) for a in actual]
    mean = sum(actual) / n
    sse = sum((a - g) ** 2 for a, g in zip(actual, guess))
    regression = {
        "mse": sse / n, "rmse": math.sqrt(sse / n), "mae": sum(abs(a - g) for a, g in zip(actual, guess)) / n,
        "r2": 1 - sse / sum((a - mean) ** 2 for a in actual),
    }
    for name, value in regression.items():
        assert compute_metric(name, [str(a) for a in actual], y_pred=guess) == pytest.approx(value, rel=1e-9), name


@pytest.mark.parametrize("truth, pred, expected", [
    (["1", "0", "2"], [1, 0, 2], ([1, 0, 2], [1, 0, 2])),  # text truth meets class indices
    (["1.0", "0"], [1, 1], ([1, 0], [1, 1])),
    (["dog", "cat", "emu"], [1, 0, 2], ([1, 0, 2], [1, 0, 2])),  # indices into the sorted class names
    (["b", "a"], ["a", "a"], ([1, 0], [0, 0])),
])
def test_label_alignment_keeps_equal_classes_equal(truth, pred, expected):
    got = align_classification_labels(truth, pred)
    assert [list(map(int, side)) for side in got] == [list(side) for side in expected]


# --- predictions land on their entities ------------------------------------------------------------------


def independent_graph(w, train_keys: list) -> SimpleNamespace:
    """Inputs of the network built from the raw rows, nodes in ascending key order (not the estimator's)."""
    rows = raw_items(w)
    encoded = encoded_rows(rows, [r for r in rows if r["id"] in train_keys])
    item_keys, tag_keys = sorted(encoded), sorted(w.tags)
    at_item = {k: i for i, k in enumerate(item_keys)}
    at_tag = {k: i for i, k in enumerate(tag_keys)}
    by_text = {str(k): k for k in item_keys}
    to_pairs = [(by_text[s], by_text[d]) for s, d in w.graph_edges if s in by_text and d in by_text]
    if not w.graph.directed:
        to_pairs += [(d, s) for s, d in to_pairs]
    edges = {
        ("Item", "to", "Item"): [(at_item[s], at_item[d]) for s, d in to_pairs],
        ("Item", "tagged", "Tag"): [(at_item[s], at_tag[t]) for s, t in sorted(w.tagged)],
        ("Item", "near", "Item"): [(at_item[s], at_item[d]) for s, d in sorted(w.near)],
    }
    tags = tag_features(w)
    features = {"Item": np.stack([encoded[k] for k in item_keys]), "Tag": np.stack([tags[k] for k in tag_keys])}
    labels = {r["id"]: r["label"] for r in rows}
    return SimpleNamespace(keys=item_keys, features=features, edges=edges, labels=labels)


def read_back(w) -> dict:
    """Per item key, the (probability, label, value) the run wrote into the item table."""
    return {
        key: (p, lbl, v) for key, p, lbl, v in w.m.con.execute(
            "SELECT id, predictions_probs, predictions_predicted_labels, predictions_predicted_value FROM item"
        ).fetchall()
    }


def softmax(row: np.ndarray) -> np.ndarray:
    e = np.exp(row - row.max())
    return e / e.sum()


def expected_from_logits(keys: list, logits: np.ndarray, regression: bool) -> dict:
    out = {}
    for key, row in zip(keys, np.asarray(logits, dtype=float)):
        if regression:
            value = max(0.0, float(row[0]))
            out[key] = (1.0, int(value), value, math.inf)
        else:
            p = softmax(row)
            top = np.sort(row)[::-1]
            margin = top[0] - top[1] if len(top) > 1 else math.inf
            out[key] = (float(p[1] if len(p) > 1 else p[0]), int(np.argmax(row)), 0.0, margin)
    return out


def assert_written(w, expected: dict, tol: float, label_margin: float) -> None:
    written = read_back(w)
    assert written.keys() == expected.keys()
    for key, (prob, label, value, margin) in expected.items():
        got = written[key]
        assert got[0] == pytest.approx(prob, abs=tol), f"probability of item {key}"
        assert got[2] == pytest.approx(value, abs=tol * (1 + abs(value))), f"value of item {key}"
        if margin > label_margin:
            assert got[1] == label, f"label of item {key}"


def split(w, seed: int) -> tuple[list, list]:
    keys = list(w.keys)
    random.Random(seed + 100).shuffle(keys)
    return keys[:8], keys[8:]


# Validation ids that are no item: scored as predictions of class 0 (value 0.0).
STRANGERS = {888888: 0, 888889: 2}


def accuracy_of(expected: dict, truth: dict, keys: list) -> float:
    hits = sum(expected[k][1] == truth[k] for k in keys) + sum(label == 0 for label in STRANGERS.values())
    return hits / (len(keys) + len(STRANGERS))


@pytest.mark.parametrize("seed", SEEDS)
def test_nearest_neighbour_predictions_land_on_their_items(seed, monkeypatch, capsys):
    monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", False)
    w = build_world(seed)
    train_keys, val_keys = split(w, seed)
    gnn = GNN(graph=w.graph, property_transformer=w.transformer, train=labelled(w, train_keys, "t"),
              validation=labelled(w, val_keys, "v", unlabelled=(999999,), strangers=STRANGERS), allow_fallback=True, eval_metric="accuracy")
    gnn.fit()
    gnn.predictions(w.Item)

    ref = independent_graph(w, train_keys)
    x = dict(zip(ref.keys, ref.features["Item"]))
    train_order = [k for k in w.m.con.execute("SELECT id FROM labels_t").fetchall()]
    train_rows = [k for (k,) in train_order]
    expected = {}
    for key in ref.keys:
        dist = np.array([np.linalg.norm(x[t] - x[key]) for t in train_rows])
        nearest = train_rows[int(np.argmin(dist))]
        weights = np.exp(-dist) / np.exp(-dist).sum()
        p_one = float(sum(wt for wt, t in zip(weights, train_rows) if ref.labels[t] == 1))
        ties = np.sort(dist)
        margin = ties[1] - ties[0] if len(ties) > 1 else math.inf
        expected[key] = (p_one, ref.labels[nearest], 0.0, margin)
    assert_written(w, expected, tol=1e-9, label_margin=1e-9)
    assert gnn.eval_score == pytest.approx(accuracy_of(expected, ref.labels, val_keys))
    capsys.readouterr()


@pytest.mark.parametrize("seed", SEEDS)
def test_array_back_end_predictions_land_on_their_items(seed, monkeypatch, capsys):
    monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", False)
    w = build_world(seed, directed=False)
    train_keys, val_keys = split(w, seed)
    gnn = GNN(graph=w.graph, property_transformer=w.transformer, train=labelled(w, train_keys, "t"),
              validation=labelled(w, val_keys, "v", unlabelled=(999999,), strangers=STRANGERS), eval_metric="accuracy", n_epochs=5, hidden_channels=8)
    gnn.fit()
    assert gnn.backend == "numpy"
    gnn.predictions(w.Item)

    ref = independent_graph(w, train_keys)
    x = {name: matrix.astype(np.float32) for name, matrix in ref.features.items()}
    edges = {etype: np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T for etype, pairs in ref.edges.items()}
    counts = {"Item": len(ref.keys), "Tag": len(w.tags)}
    logits = gnn.numpy_model.forward(x, edges, counts)["Item"]
    expected = expected_from_logits(ref.keys, logits, regression=False)
    assert_written(w, expected, tol=1e-5, label_margin=1e-4)
    assert gnn.eval_score == pytest.approx(accuracy_of(expected, ref.labels, val_keys))
    capsys.readouterr()


@pytest.fixture
def one_torch_thread():
    """Graphs this small gain nothing from threads; on a busy machine the pool's waits dominate."""
    torch = pytest.importorskip("torch")
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    yield torch
    torch.set_num_threads(previous)


def _tensor_forward(gnn, ref):
    torch = pytest.importorskip("torch")
    x = {name: torch.tensor(matrix, dtype=torch.float32) for name, matrix in ref.features.items()}
    edges = {etype: torch.tensor(np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T) for etype, pairs in ref.edges.items()}
    with torch.no_grad():
        return gnn.torch_model(x, edges)["Item"].numpy()


@pytest.mark.parametrize("seed, task", [(0, "multiclass"), (1, "regression")])
def test_tensor_back_end_predictions_land_on_their_items(seed, task, monkeypatch, capsys, one_torch_thread):
    pytest.importorskip("torch_geometric")
    from tolvin_duckdb.reasoners.predictive import predictive_predict

    torch = one_torch_thread
    torch.manual_seed(seed)
    # The in-process read-out: no exported file on this road.
    monkeypatch.setattr(predictive_predict, "engine_has_onnxruntime", lambda con: False)
    monkeypatch.setattr(predictive_predict, "onnxruntime_installed", lambda: False)
    w = build_world(seed, directed=False)
    train_keys, val_keys = split(w, seed)
    metric = "mae" if task == "regression" else "accuracy"
    gnn = GNN(graph=w.graph, property_transformer=w.transformer, train=labelled(w, train_keys, "t"),
              validation=labelled(w, val_keys, "v", unlabelled=(999999,), strangers=STRANGERS), task_type=task, eval_metric=metric, n_epochs=5,
              hidden_channels=8)
    gnn.fit()
    assert gnn.backend == "torch"
    gnn.predictions(w.Item)

    ref = independent_graph(w, train_keys)
    logits = _tensor_forward(gnn, ref)
    expected = expected_from_logits(ref.keys, logits, regression=task == "regression")
    assert_written(w, expected, tol=1e-5, label_margin=1e-4)
    # Embeddings are the network's output rows, under each key as read and as text.
    embeddings = gnn.get_embeddings("Item")
    for key, row in zip(ref.keys, logits):
        np.testing.assert_allclose(embeddings[key], row, atol=1e-5)
        np.testing.assert_allclose(embeddings[str(key)], row, atol=1e-5)
    if task == "regression":
        errors = [abs(expected[k][2] - ref.labels[k]) for k in val_keys] + [float(v) for v in STRANGERS.values()]
        mae = sum(errors) / len(errors)
        assert gnn.eval_score == pytest.approx(mae, rel=1e-5)
    else:
        assert gnn.eval_score == pytest.approx(accuracy_of(expected, ref.labels, val_keys))
    capsys.readouterr()


def test_exported_network_predicts_each_item_like_the_trained_one(capsys, monkeypatch, one_torch_thread):
    # Whichever runs the file first: the engine when it has ONNX Runtime, else the onnxruntime package.
    pytest.importorskip("torch_geometric")
    pytest.importorskip("onnxruntime")
    pytest.importorskip("onnxscript")
    from tolvin_duckdb.reasoners.predictive import predictive_predict

    def in_process(*args):
        raise AssertionError("the exported file did not answer; the in-process model did")

    monkeypatch.setattr(predictive_predict, "_write_local_table", in_process)
    torch = one_torch_thread
    torch.manual_seed(3)
    w = build_world(3)
    train_keys, _ = split(w, 3)
    gnn = GNN(graph=w.graph, property_transformer=w.transformer, train=labelled(w, train_keys, "t"),
              task_type="multiclass", n_epochs=5, hidden_channels=8)
    gnn.fit()
    gnn.predictions(w.Item)

    ref = independent_graph(w, train_keys)
    expected = expected_from_logits(ref.keys, _tensor_forward(gnn, ref), regression=False)
    # The exported file holds 8-bit weights: probabilities move a little and near-ties may swap.
    assert_written(w, expected, tol=0.05, label_margin=0.2)
    capsys.readouterr()


# --- relation homophily ---------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", SEEDS)
def test_relation_homophily_is_the_mean_end_to_end_cosine(seed):
    from tolvin_duckdb.reasoners.predictive.predictive_numpy import classify_relationship_homophily_numpy

    rng = np.random.default_rng(seed)
    features = {"A": rng.normal(size=(6, 3)), "B": rng.normal(size=(4, 5))}
    features["A"][2] = 0.0  # an all-zero row: its edges count as cosine 0
    edges = {
        ("A", "to", "A"): [tuple(map(int, rng.integers(0, 6, 2))) for _ in range(9)] + [(2, 1)],
        ("A", "r", "B"): [(int(rng.integers(0, 6)), int(rng.integers(0, 4))) for _ in range(7)],
        ("B", "s", "C"): [(0, 0)],  # an end without features
    }

    def cosine_mean(src, dst, pairs):
        if src not in features or dst not in features:
            return 1.0
        width = min(features[src].shape[1], features[dst].shape[1])
        total = 0.0
        for u, v in pairs:
            a, b = features[src][u, :width], features[dst][v, :width]
            norms = math.sqrt(a @ a) * math.sqrt(b @ b)
            total += 0.0 if norms == 0 else float(a @ b) / norms
        return total / len(pairs)

    expected = {etype: cosine_mean(etype[0], etype[2], pairs) for etype, pairs in edges.items()}
    assert classify_relationship_homophily_numpy(features, edges) == pytest.approx(expected, abs=1e-5)
    if predictive_nn.HAS_TORCH_PYG:
        assert predictive_nn.classify_relationship_homophily(features, edges) == pytest.approx(expected, abs=1e-5)


# --- the two back ends compute one network ----------------------------------------------------------------


def test_array_network_with_the_tensor_weights_gives_the_tensor_output(capsys, one_torch_thread):
    # Both back ends claim the same two-layer network; given the same weights they must agree.
    pytest.importorskip("torch_geometric")
    from tolvin_duckdb.reasoners.predictive.predictive_numpy import NumpyHeteroSAGE, build_numpy_gnn

    torch = one_torch_thread
    torch.manual_seed(4)
    w = build_world(4, directed=False)
    train_keys, _ = split(w, 4)
    gnn = GNN(graph=w.graph, property_transformer=w.transformer, train=labelled(w, train_keys, "t"),
              task_type="multiclass", n_epochs=3, hidden_channels=6)
    gnn.fit()
    edge_types = list(gnn.edge_index_dict)
    x, edges, counts = build_numpy_gnn(gnn.features_dict, gnn.edge_index_dict, gnn.node_to_idx, "Item")
    convs = {etype: [predictive_nn.get_hetero_conv_module(layer, etype)
                     for layer in (gnn.torch_model.conv1, gnn.torch_model.conv2)] for etype in edge_types}
    # One relation high pass, the others low pass, so both message forms are compared.
    for i, pair in enumerate(convs.values()):
        for conv in pair:
            conv.high_pass = i == 0
    high_pass = {etype: bool(pair[0].high_pass) for etype, pair in convs.items()}
    out_width = convs[edge_types[0]][1].lin_self.weight.shape[0]
    array_net = NumpyHeteroSAGE({k: v.shape[1] for k, v in x.items()}, edge_types, 6, out_width, high_pass)
    for etype, pair in convs.items():
        for tensor_conv, array_conv in zip(pair, (array_net.conv1[etype], array_net.conv2[etype])):
            for name in ("lin_src", "lin_dst", "lin_self"):
                layer = getattr(tensor_conv, name)
                getattr(array_conv, name).W = layer.weight.detach().numpy().astype(np.float32)
                if layer.bias is not None:
                    getattr(array_conv, name).b = layer.bias.detach().numpy().astype(np.float32)
    with torch.no_grad():
        tensor_out = gnn.torch_model(gnn.pyg_data.x_dict, gnn.pyg_data.edge_index_dict)
    array_out = array_net.forward(x, edges, counts)
    for node_type in ("Item", "Tag"):
        np.testing.assert_allclose(array_out[node_type], tensor_out[node_type].numpy(), rtol=1e-4, atol=1e-5)
    capsys.readouterr()


@pytest.mark.parametrize("backend", ["torch", "numpy"])
def test_explanations_name_stored_edges_and_their_ends(backend, monkeypatch, capsys, one_torch_thread):
    if backend == "torch":
        pytest.importorskip("torch_geometric")
        one_torch_thread.manual_seed(5)
    else:
        monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", False)
    w = build_world(5, directed=False)
    train_keys, _ = split(w, 5)
    gnn = GNN(graph=w.graph, property_transformer=w.transformer, train=labelled(w, train_keys, "t"),
              task_type="multiclass", n_epochs=3, hidden_channels=6)
    gnn.fit()
    by_text = {str(k): k for k in w.keys}
    stored = {(by_text[s], by_text[d]) for s, d in w.graph_edges if s in by_text and d in by_text}
    stored = {(str(s), str(d)) for s, d in stored | {(d, s) for s, d in stored} | w.near | w.tagged}
    for target in w.keys[:3]:
        gnn.explain(target, top_k=3)
        name = gnn.gnn_name
        edges = w.m.con.execute(f'SELECT src, dst FROM "explain_edges_{name}"').fetchall()
        nodes = {n for (n,) in w.m.con.execute(f'SELECT node FROM "explain_nodes_{name}"').fetchall()}
        assert edges and set(edges) <= stored, target
        assert nodes == {str(target)} | {end for edge in edges for end in edge}, target
    capsys.readouterr()
