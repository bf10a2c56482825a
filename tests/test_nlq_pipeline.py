"""The one-shot question road end to end, with a scripted language model."""
from __future__ import annotations

import types

import pytest

import nlq_models
from nlq_models import build_model, populate
from tolvin_duckdb.nlq import NLQGenerationError, answer_question, build_prompt
from tolvin_duckdb.nlq import pipeline
from tolvin_duckdb.nlq.pipeline import _SYSTEM_INSTRUCTIONS, _extract_code, build_retry_prompt
from tolvin_duckdb.nlq.schema import serialize_model_schema

GOOD = "result = select(Person.name).where(Person.age > 40).to_dict()"


@pytest.fixture(scope="module")
def model():
    return populate(build_model())


class Scripted:
    """A language model that answers from a list; an exception in the list is raised."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.prompts = []

    def __call__(self, prompt):
        self.prompts.append(prompt)
        reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        return reply


def test_first_attempt_answers_from_a_fenced_reply(model):
    llm = Scripted(f"Here you go:\n```python\n{GOOD}\n```\nEnjoy.")
    outcome = answer_question(model, "Who is over 40?", llm)
    assert sorted(r["name"] for r in outcome.result) == ["Edsger", "Grace"]
    assert (outcome.code, outcome.attempts, outcome.examples_used) == (GOOD, 1, [])
    assert llm.prompts == [build_prompt("Who is over 40?", serialize_model_schema(model), [])]


def test_rejection_then_failure_then_success(model):
    llm = Scripted("import os", "result = select(Person.nme).to_dict()", GOOD)
    outcome = answer_question(model, "Who is over 40?", llm)
    assert outcome.attempts == 3
    first = llm.prompts[0]
    assert llm.prompts[1] == build_retry_prompt(
        first,
        "import os",
        "Rejected by the safety validator (this code will never be allowed to run): "
        "Import is not allowed at line 1",
    )
    # Corrective prompts never nest: each builds on the first prompt.
    assert llm.prompts[2].startswith(first) and llm.prompts[2].count("# Your previous attempt") == 1
    assert "result = select(Person.nme).to_dict()" in llm.prompts[2]
    assert "AttributeError: Person has no property 'nme'" in llm.prompts[2]


def test_exhausted_attempts_raise_with_the_last_code_and_error(model):
    llm = Scripted("x = 1", "y = 2")
    with pytest.raises(NLQGenerationError) as info:
        answer_question(model, "q", llm, max_retries=1)
    error = info.value
    assert error.last_code == "y = 2"
    assert error.last_error.startswith("generated code must assign")
    assert str(error) == f"Could not produce a valid, executable query for 2 attempt(s). Last error: {error.last_error}"


def test_no_attempt_with_negative_retries(model):
    llm = Scripted()
    with pytest.raises(NLQGenerationError) as info:
        answer_question(model, "q", llm, max_retries=-1)
    assert str(info.value) == "Could not produce a valid, executable query for 0 attempt(s). Last error: "
    assert (info.value.last_code, info.value.last_error, llm.prompts) == ("", "", [])


def test_failing_language_model_keeps_the_previous_code(model):
    llm = Scripted(RuntimeError("overloaded"), GOOD)
    outcome = answer_question(model, "q", llm)
    assert outcome.attempts == 2
    assert llm.prompts[1] == build_retry_prompt(llm.prompts[0], "", "RuntimeError: overloaded")


def test_keyboard_interrupt_is_not_retried(model):
    llm = Scripted(KeyboardInterrupt(), GOOD)
    with pytest.raises(KeyboardInterrupt):
        answer_question(model, "q", llm)
    assert len(llm.prompts) == 1


def test_prompt_layout_with_examples_and_history():
    examples = [{"question": "Q1", "code": "c1", "suite": "s", "title": "t"}]
    history = [{"question": "H1", "code": "h1", "rows": [1, 2]}]
    prompt = build_prompt("Now?", "SCHEMA\n", examples, history=history)
    assert prompt.startswith(_SYSTEM_INSTRUCTIONS + "\n# Schema\nSCHEMA\n\n# Example question/code pairs from this domain\n(These show")
    assert "\nQuestion: Q1\n```python\nc1\n```\n" in prompt
    assert '\n# Prior turns in this conversation\n(Each of your own' in prompt
    assert "\nQuestion: H1\n```python\nh1\n```\n" in prompt and "rows" not in prompt
    assert prompt.endswith("\n# Your question\n\nNow?\n\n# Your code\n")
    bare = build_prompt("Now?", "S", [], history=[])
    assert bare == _SYSTEM_INSTRUCTIONS + "\n# Schema\nS\n# Your question\n\nNow?\n\n# Your code\n"


@pytest.mark.parametrize(
    "reply, code",
    [
        ("  plain code  \n", "plain code"),
        ("intro\n```python\n  a = 1\n```\nouter", "a = 1"),
        ("```\nb = 2\n```", "b = 2"),
        ("```python\nfirst\n```\n```python\nsecond\n```", "first"),
    ],
)
def test_code_extraction(reply, code):
    assert _extract_code(reply) == code


def test_retrieval_and_hooks_receive_what_the_road_promises(model, monkeypatch):
    seen = {}

    def fake_select(corpus, base_dir, **kwargs):
        seen["args"] = (corpus, base_dir)
        seen["kwargs"] = kwargs
        return [{"question": "Q", "code": "c"}]

    monkeypatch.setattr(pipeline, "select_few_shot_examples", fake_select)

    def schema_fn(m, graphs):
        seen["schema"] = (m, graphs)
        return "S"

    def prompt_fn(question, schema_text, examples, history):
        seen["prompt"] = (question, schema_text, examples, history)
        return "P"

    llm = Scripted("x = 1", GOOD)
    outcome = answer_question(
        model, "Who?", llm, corpus={"s": []}, base_dir="/b", k_examples=2, suites=["s"],
        retrieval_question="rank me", history=[{"question": "h", "code": "c"}],
        schema_fn=schema_fn, prompt_fn=prompt_fn,
    )
    assert seen["args"] == ({"s": []}, "/b")
    assert seen["kwargs"]["question"] == "rank me" and seen["kwargs"]["k"] == 2
    assert list(seen["kwargs"]["known_concepts"]) == ["City", "Person"]
    assert seen["schema"] == (model, None)
    assert seen["prompt"] == ("Who?", "S", [{"question": "Q", "code": "c"}], [{"question": "h", "code": "c"}])
    assert llm.prompts[0] == "P" and llm.prompts[1].startswith("P\n# Your previous attempt")
    assert outcome.question == "Who?" and outcome.examples_used == [{"question": "Q", "code": "c"}]


@pytest.mark.parametrize(
    "kwargs, road, expected",
    [
        ({}, "in", {"graphs": None}),
        ({"timeout_seconds": 5, "db_path": "/x.db"}, "in", {"graphs": None, "timeout_seconds": 5}),
        ({"db_path": "/x.db", "rebuild_model_fn": nlq_models.build_model, "graphs": "GRAPHS"},
         "iso", {}),
        ({"db_path": "/x.db", "rebuild_model_fn": nlq_models.build_model, "timeout_seconds": 3,
          "rebuild_graphs_fn": nlq_models.no_graphs},
         "iso", {"timeout_seconds": 3, "rebuild_graphs_fn": nlq_models.no_graphs}),
    ],
)
def test_road_choice_and_keywords(model, monkeypatch, kwargs, road, expected):
    calls = []
    monkeypatch.setattr(pipeline, "execute_tolvin_code", lambda *a, **k: calls.append(("in", a, k)) or 1)
    monkeypatch.setattr(pipeline, "execute_tolvin_code_isolated", lambda *a, **k: calls.append(("iso", a, k)) or 2)
    if kwargs.get("graphs") == "GRAPHS":
        person = model.concept_index["Person"]
        graph = types.SimpleNamespace(_node_concept=person, _edge_concept=person, directed=True, weighted=False)
        kwargs = dict(kwargs, graphs={"g": graph})
    llm = Scripted(GOOD)
    answer_question(model, "q", llm, **kwargs)
    # The schema text describes the caller's graphs even when the child receives none.
    assert ("Graph g  (directed" in llm.prompts[0]) == ("graphs" in kwargs)
    [(taken, args, keywords)] = calls
    assert (taken, keywords) == (road, expected)
    assert args == ((model, GOOD) if road == "in" else ("/x.db", nlq_models.build_model, GOOD))


def test_isolated_road_end_to_end(model, tmp_path):
    path = tmp_path / "people.duckdb"
    nlq_models.write_database_in_child(path)
    outcome = answer_question(
        model, "Who is over 40?", Scripted(GOOD), db_path=str(path),
        rebuild_model_fn=nlq_models.build_model, timeout_seconds=120,
    )
    assert sorted(r["name"] for r in outcome.result) == ["Edsger", "Grace"]
