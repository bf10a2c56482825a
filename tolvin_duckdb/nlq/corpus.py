"""Few-shot examples: a corpus of question/code pairs and the choice of the closest ones.

An entry's code lives in a source file of its own and is read only when selection reaches
the entry, so a large corpus costs nothing until it is used.
"""
from __future__ import annotations

import json
import os
import re
import weakref
from typing import Any, Iterable, Iterator

_DEFAULT_EMBEDDING_MODEL = "all-MiniLM-L6-v2"

_MODEL_CACHE: dict = {}
_EMBEDDING_CACHE: dict = {}

_STRIP_CHARS = ".,?()"


def load_corpus(path: str) -> Any:
    with open(path) as handle:
        return json.load(handle)


def _iter_entries(corpus: Any) -> Iterator[tuple[str, Any]]:
    for suite, entries in corpus.items():
        if suite.startswith("_"):
            continue
        for entry in entries:
            yield suite, entry


def _words(text: str) -> set:
    return {piece.strip(_STRIP_CHARS).lower() for piece in text.split() if len(piece) > 3}


def _score(question: str, candidate: str) -> int:
    return len(_words(question) & _words(candidate))


def _get_embedding_model(model_name: str) -> Any:
    if model_name in _MODEL_CACHE:
        return _MODEL_CACHE[model_name]
    try:
        from sentence_transformers import SentenceTransformer
    except ImportError as exc:
        raise ImportError(
            "method='embeddings' requires the 'sentence-transformers' package. Install it with "
            "`pip install crv-marlo[nlq]` or `pip install sentence-transformers`."
        ) from exc
    model = SentenceTransformer(model_name)
    _MODEL_CACHE[model_name] = model
    return model


def _forget_corpus(key: tuple) -> None:
    _EMBEDDING_CACHE.pop(key, None)


def _get_corpus_embeddings(corpus: Any, model_name: str) -> dict:
    key = (id(corpus), model_name)
    if key in _EMBEDDING_CACHE:
        return _EMBEDDING_CACHE[key]
    model = _get_embedding_model(model_name)
    pairs = list(_iter_entries(corpus))
    vectors = model.encode([entry["question"] for _, entry in pairs], normalize_embeddings=True)
    by_entry = {(suite, entry["id"]): vector for (suite, entry), vector in zip(pairs, vectors)}
    # The key is the corpus's identity; dropping the entry when the corpus dies keeps a
    # later object that reuses the identity from finding stale vectors.
    try:
        weakref.finalize(corpus, _forget_corpus, key)
    except TypeError:
        # Plain dicts take no weak references; hold the corpus so its identity stays unique.
        by_entry = _PinnedVectors(by_entry, corpus)
    _EMBEDDING_CACHE[key] = by_entry
    return by_entry


class _PinnedVectors(dict):
    """A vector map that keeps its corpus alive, so the corpus's identity is never reused."""

    def __init__(self, vectors: dict, corpus: Any) -> None:
        super().__init__(vectors)
        self._corpus = corpus


def _references_any_concept(code: str, known_concepts: Iterable[str]) -> bool:
    for name in known_concepts:
        if re.search(r"\b" + re.escape(name) + r"\b", code):
            return True
    return False


def select_few_shot_examples(
    corpus: Any,
    base_dir: str,
    question: str = "",
    k: int = 6,
    suites: Any = None,
    method: str = "lexical",
    embedding_model: str = _DEFAULT_EMBEDDING_MODEL,
    known_concepts: Any = None,
) -> list:
    candidates = [
        (suite, entry)
        for suite, entry in _iter_entries(corpus)
        if suites is None or suite in suites
    ]
    if method == "lexical":
        ranked = sorted(candidates, key=lambda pair: _score(question, pair[1]["question"]), reverse=True)
    elif method == "embeddings":
        import numpy as np

        model = _get_embedding_model(embedding_model)
        vectors = _get_corpus_embeddings(corpus, embedding_model)
        asked = model.encode([question], normalize_embeddings=True)[0]
        ranked = sorted(
            candidates,
            key=lambda pair: float(np.dot(asked, vectors[(pair[0], pair[1]["id"])])),
            reverse=True,
        )
    else:
        raise ValueError(f"unknown method {method!r}; expected 'lexical' or 'embeddings'")
    concept_names = set(known_concepts) if known_concepts is not None else None
    examples: list = []
    for suite, entry in ranked:
        if len(examples) >= k:
            break
        with open(os.path.join(base_dir, entry["file"])) as handle:
            code = handle.read()
        if concept_names is not None and not _references_any_concept(code, concept_names):
            continue
        entry_id = entry["id"]
        examples.append(
            {
                "suite": suite,
                "title": entry["title"] if "title" in entry else entry_id,
                "question": entry["question"],
                "code": code,
            }
        )
    return examples
