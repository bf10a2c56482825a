"""The schema text of a model and the choice of few-shot examples from a corpus."""
from __future__ import annotations

import json
import sys
import types

import pytest

import tolvin_duckdb as td
from nlq_models import build_model
from tolvin_duckdb.nlq import corpus as corpus_module
from tolvin_duckdb.nlq.corpus import load_corpus, select_few_shot_examples
from tolvin_duckdb.nlq.schema import _GRAPH_ALGORITHM_METHODS, serialize_model_schema


class _Graph:
    def __init__(self, node, edge, directed, weighted):
        self._node_concept, self._edge_concept = node, edge
        self.directed, self.weighted = directed, weighted


def test_schema_of_a_real_model_with_a_graph():
    model = build_model()
    model.Concept("Tag")
    city, person = model.concept_index["City"], model.concept_index["Person"]
    text = serialize_model_schema(model, graphs={"g": _Graph(person, city, True, False), "h": _Graph(city, city, False, True)})
    algorithms = ", ".join(_GRAPH_ALGORITHM_METHODS)
    assert text == (
        "Concept City  (identity: code)\n"
        "    City.code -> String\n"
        "    City.name -> String\n"
        "\n"
        "Concept Person  (identity: id)\n"
        "    Person.id -> Integer\n"
        "    Person.name -> String\n"
        "    Person.age -> Integer\n"
        "    Person.lives_in -> City   (relationship)\n"
        "\n"
        "Concept Tag\n"
        "    (no properties declared)\n"
        "\n"
        "Graph g  (directed, unweighted; nodes: Person, edges: City)\n"
        "    g.Node.ref(...) / g.Edge.ref(...) -- reference the concepts above\n"
        "    Call an algorithm like a relationship inside where(...), e.g. g.pagerank()(node_ref, "
        f"score_ref). Available: {algorithms}\n"
        "\n"
        "Graph h  (undirected, weighted; nodes: City, edges: City)\n"
        "    h.Node.ref(...) / h.Edge.ref(...) -- reference the concepts above\n"
        "    Call an algorithm like a relationship inside where(...), e.g. h.pagerank()(node_ref, "
        f"score_ref). Available: {algorithms}\n"
    )


def test_algorithm_list_is_35_graph_methods_without_leiden():
    assert len(_GRAPH_ALGORITHM_METHODS) == 35 and "leiden" not in _GRAPH_ALGORITHM_METHODS
    graph_class = getattr(td, "Graph", None)
    if graph_class is not None:
        assert all(hasattr(graph_class, name) for name in _GRAPH_ALGORITHM_METHODS)


@pytest.mark.parametrize("graphs", [None, {}])
def test_model_without_concepts(graphs):
    empty = types.SimpleNamespace(concepts=[])
    assert serialize_model_schema(empty, graphs=graphs) == "(this model declares no concepts)\n"


def test_composite_identity_and_missing_target():
    prop = types.SimpleNamespace(target=None, is_concept_to_concept=False)
    concept = types.SimpleNamespace(_concept_name="Line", identify_by={"order": 1, "no": 2}, properties={"x": prop})
    text = serialize_model_schema(types.SimpleNamespace(concepts=[concept]))
    assert text == "Concept Line  (identity: order, no)\n    Line.x -> None\n"


# --- corpus ---------------------------------------------------------------------------


@pytest.fixture
def corpus_dir(tmp_path):
    files = {
        "a.py": "result = select(Customer.name).to_dict()",
        "b.py": "from collections import OrderedDict\nresult = OrderedDict()",
        "c.py": "o = Order.ref()\nresult = select(o.id).to_dict()",
        "d.py": "result = select(Person.name).to_dict()",
    }
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    data = {
        "_notes": [{"question": "ignored"}],
        "tpch": [
            {"id": 1, "question": "Which customers placed (large) orders?", "file": "a.py", "title": "big"},
            {"id": 2, "question": "List the ordered dictionaries", "file": "b.py"},
            {"id": 3, "question": "List the top Orders", "file": "c.py"},
        ],
        "ldbc": [{"id": "p1", "question": "Which people are there?", "file": "d.py"}],
        "empty": [],
    }
    path = tmp_path / "corpus.json"
    path.write_text(json.dumps(data))
    return tmp_path, load_corpus(str(path))


@pytest.mark.parametrize(
    "question, expected",
    [
        ("Which customers placed (large) orders?", 5),
        ("List the top customers by orders", 2),
        ("Orders", 1),
        ("order", 0),
        ("top the by", 0),
        ("....", 0),
    ],
)
def test_lexical_score(question, expected):
    assert corpus_module._score(question, "Which customers placed (large) orders?") == expected


def test_empty_pieces_of_strip_characters_count_as_shared():
    assert corpus_module._score("....", "(())") == 1


def test_selection_ranks_filters_and_keeps_corpus_order(corpus_dir):
    base, corpus = corpus_dir
    chosen = select_few_shot_examples(corpus, str(base), question="Which orders are large?", k=6)
    assert [c["title"] for c in chosen] == ["big", 3, "p1", 2]  # ties keep corpus order
    assert chosen[0] == {
        "suite": "tpch", "title": "big", "question": "Which customers placed (large) orders?",
        "code": "result = select(Customer.name).to_dict()",
    }
    # Concept filter: OrderedDict is no mention of Order, and rejected entries use no slot.
    filtered = select_few_shot_examples(
        corpus, str(base), question="Which orders?", k=2, known_concepts=["Order", "Customer"]
    )
    assert [c["title"] for c in filtered] == ["big", 3]
    assert select_few_shot_examples(corpus, str(base), k=6, known_concepts=[]) == []
    assert [c["suite"] for c in select_few_shot_examples(corpus, str(base), suites=["ldbc"])] == ["ldbc"]


@pytest.mark.parametrize("k, suites", [(0, None), (3, [])])
def test_nothing_selected_reads_no_file(corpus_dir, k, suites):
    _, corpus = corpus_dir
    assert select_few_shot_examples(corpus, "/nonexistent", k=k, suites=suites) == []


def test_unknown_method_fails_before_reading(corpus_dir):
    _, corpus = corpus_dir
    with pytest.raises(ValueError) as info:
        select_few_shot_examples(corpus, "/nonexistent", method="fuzzy")
    assert str(info.value) == "unknown method 'fuzzy'; expected 'lexical' or 'embeddings'"


def test_missing_id_fails_when_selected(tmp_path):
    (tmp_path / "x.py").write_text("x")
    with pytest.raises(KeyError):
        select_few_shot_examples({"s": [{"question": "q", "file": "x.py", "title": "t"}]}, str(tmp_path))


class _Encoder:
    calls = 0

    def __init__(self, name):
        self.name = name

    def encode(self, texts, normalize_embeddings):
        assert normalize_embeddings is True
        _Encoder.calls += 1
        # Unit vectors: "people" questions point one way, everything else the other.
        return [[1.0, 0.0] if "people" in t else [0.0, 1.0] for t in texts]


def test_embeddings_rank_by_similarity_and_encode_a_corpus_once(corpus_dir, monkeypatch):
    base, corpus = corpus_dir
    fake = types.ModuleType("sentence_transformers")
    fake.SentenceTransformer = _Encoder
    monkeypatch.setitem(sys.modules, "sentence_transformers", fake)
    monkeypatch.setattr(corpus_module, "_MODEL_CACHE", {})
    monkeypatch.setattr(corpus_module, "_EMBEDDING_CACHE", {})
    _Encoder.calls = 0
    for _ in range(2):
        chosen = select_few_shot_examples(corpus, str(base), question="all people", k=1, method="embeddings")
        assert [c["title"] for c in chosen] == ["p1"]
    assert _Encoder.calls == 3  # the corpus once, the question twice


def test_embeddings_without_the_library(corpus_dir, monkeypatch):
    _, corpus = corpus_dir
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    monkeypatch.setattr(corpus_module, "_MODEL_CACHE", {})
    with pytest.raises(ImportError, match="requires the 'sentence-transformers' package"):
        select_few_shot_examples(corpus, "/x", method="embeddings")
