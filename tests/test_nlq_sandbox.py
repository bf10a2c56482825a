"""The restricted namespace and the in-process run of generated code on a small real model."""
from __future__ import annotations

import signal
import threading
import time

import pytest

import tolvin_duckdb as td
from nlq_models import build_model, populate
from tolvin_duckdb.nlq import sandbox, time_limit
from tolvin_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    SandboxViolation,
    build_restricted_namespace,
    execute_tolvin_code,
)
from tolvin_duckdb.query import get_active_model, set_active_model
from tolvin_duckdb.reasoners.graph.graph import Graph
from tolvin_duckdb.semantic_helpers import concat as set_concat
from tolvin_duckdb.std import strings as std_strings


@pytest.fixture(scope="module")
def model():
    return populate(build_model())


class _FakeGraph:
    pass


def test_namespace_offers_the_query_language_and_nothing_else(model):
    first = build_restricted_namespace(model)
    second = build_restricted_namespace(model, graphs={})
    assert set(first["__builtins__"]) == set(sandbox._SAFE_BUILTINS)
    assert first["__builtins__"] is not second["__builtins__"]
    first["__builtins__"]["len"] = None
    assert second["__builtins__"]["len"] is len and sandbox._SAFE_BUILTINS["len"] is len
    assert first["Float"] is not td.Float
    assert (first["Float"].name, first["Float"].sql_type) == (td.Float.name, td.Float.sql_type)
    assert first["union_all"] is set_concat and first["concat"] is std_strings.concat
    assert first["Person"] is model.concept_index["Person"]
    assert "result" not in first
    for absent in ("print", "isinstance", "Graph", "math", "Model", "define", "open"):
        assert absent not in first and absent not in first["__builtins__"]
    for present in ("sqrt", "round", "datetime", "rank", "top", "count"):
        assert present in first


def test_graphs_are_bound_last_and_hide_concepts(model):
    graph = _FakeGraph()
    namespace = build_restricted_namespace(model, graphs={"Person": graph, "g": graph})
    assert namespace["Person"] is graph and namespace["g"] is graph


def test_a_query_runs_and_its_result_comes_back(model):
    rows = execute_tolvin_code(
        model, "result = select(Person.name).where(Person.age > 40).to_dict()"
    )
    assert sorted(r["name"] for r in rows) == ["Edsger", "Grace"]


@pytest.mark.parametrize(
    "code, error",
    [
        ("x = select(Person.name).to_dict()", SandboxExecutionError),
        ("print('hi')\nresult = select(Person.name).to_dict()", NameError),
        ("result = 1 // 0 + len([])", ZeroDivisionError),
        ("import os", SandboxViolation),
    ],
)
def test_failures_of_a_run(model, code, error):
    with pytest.raises(error) as info:
        execute_tolvin_code(model, code)
    if error is SandboxExecutionError:
        assert str(info.value) == sandbox._RESULT_MISSING_MESSAGE


def test_result_computed_as_none_is_returned(model):
    assert execute_tolvin_code(model, "d = {}\nresult = d.get('missing')") is None


def test_top_level_return_fails_to_compile():
    other = build_model()
    with pytest.raises(SyntaxError):
        execute_tolvin_code(other, "return 1")


def test_undeclared_properties_are_reported_and_not_kept():
    model = populate(build_model())
    model.con.execute("ALTER TABLE person ADD COLUMN nickname VARCHAR")
    model.con.execute("ALTER TABLE person ADD COLUMN shoe BIGINT")
    model.con.execute("ALTER TABLE city ADD COLUMN zone VARCHAR")
    with pytest.raises(SandboxExecutionError) as info:
        execute_tolvin_code(
            model, "a = Person.shoe\nb = Person.nickname\nc = City.zone\nresult = len([a, b, c])"
        )
    assert str(info.value) == (
        "generated code referenced propert(y/ies) not declared in the schema: "
        "City.{zone}; Person.{nickname, shoe}. Only reference names shown in the schema."
    )
    assert "nickname" not in model.concept_index["Person"].properties


class _Renamer(Graph):
    """Stands for any library call that, run by generated code, renames a concept."""

    def __init__(self, concept):
        self._concept = concept

    def pagerank(self):
        self._concept._concept_name = "Renamed"
        return 1


def test_changed_identity_is_restored_and_reported():
    model = build_model()
    person = model.concept_index["Person"]
    with pytest.raises(SandboxExecutionError) as info:
        execute_tolvin_code(model, "result = g.pagerank()", graphs={"g": _Renamer(person)})
    assert str(info.value) == (
        "generated code changed a concept's identity: Person -> Renamed. "
        "Only reference concepts by the names shown in the schema."
    )
    assert person._concept_name == "Person"


def test_active_model_is_set_for_the_run_and_restored(model):
    other = build_model()
    set_active_model(other)
    with pytest.raises(ZeroDivisionError):
        execute_tolvin_code(model, "result = 1 // 0")
    assert get_active_model() is other
    # A thread without an active model keeps the run's model afterwards.
    seen = {}

    def worker():
        execute_tolvin_code(model, "result = len([1])")
        seen["active"] = get_active_model()

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen["active"] is model


needs_alarm = pytest.mark.skipif(not hasattr(signal, "SIGALRM"), reason="no alarm signal")


@needs_alarm
@pytest.mark.parametrize("timeout, armed", [(0, 0.001), (0.5, 0.5), (2.7, 2.7)])
def test_timer_is_armed_for_the_limit_and_disarmed_after(monkeypatch, timeout, armed):
    calls = []
    monkeypatch.setattr(time_limit.signal, "setitimer", lambda which, seconds, *rest: calls.append(seconds))
    with time_limit.AlarmTimeout(timeout):
        pass
    assert calls == [armed, 0]


@needs_alarm
def test_endless_code_is_stopped_and_the_handler_restored(model):
    marker = lambda signum, frame: None  # noqa: E731
    previous = signal.signal(signal.SIGALRM, marker)
    try:
        started = time.monotonic()
        with pytest.raises(SandboxExecutionError) as info:
            execute_tolvin_code(model, "for i in range(10**12):\n    pass", timeout_seconds=1)
        assert str(info.value) == "generated query did not finish within 1s"
        assert time.monotonic() - started < 10
        assert signal.getsignal(signal.SIGALRM) is marker
    finally:
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def big_model():
    """30 000 rows: a three-way cross join over them runs for hours."""
    big = td.Model("nlq_big")
    big.Concept("N", identify_by={"id": td.Integer})
    big.con.execute("INSERT INTO n SELECT range FROM range(30000)")
    return big


_ENDLESS_QUERY = (
    "a = N.ref()\nb = N.ref()\nc = N.ref()\n"
    "rows = select(count(a, b, c)).where(a.id + b.id + c.id > -1).cross_join().to_dict()\n"
)


@needs_alarm
@pytest.mark.parametrize(
    "code",
    [
        # The database stops the statement when the alarm arrives and raises its own error.
        pytest.param(_ENDLESS_QUERY + "result = rows", id="database statement"),
        # A fallback answer after a caught time-out is no answer to the question.
        pytest.param("try:\n" + "".join("    " + line + "\n" for line in _ENDLESS_QUERY.splitlines())
                     + "    result = rows\nexcept:\n    result = len([])", id="caught in the query"),
        pytest.param("try:\n    while True:\n        pass\nexcept:\n    result = len([])", id="caught in a loop"),
    ],
)
def test_a_run_that_ran_out_of_time_ends_in_the_time_out(big_model, code):
    started = time.monotonic()
    with pytest.raises(SandboxExecutionError) as info:
        execute_tolvin_code(big_model, code, timeout_seconds=1)
    assert str(info.value) == "generated query did not finish within 1s"
    assert time.monotonic() - started < 10
    # The statement itself has stopped: the model's connection answers at once.
    answer = {}
    reader = threading.Thread(
        target=lambda: answer.update(rows=big_model.con.execute("SELECT 42").fetchall()), daemon=True
    )
    reader.start()
    reader.join(10)
    assert answer.get("rows") == [(42,)]


def test_no_limit_off_the_main_thread(model):
    outcome = {}

    def worker():
        outcome["value"] = execute_tolvin_code(model, "result = len([1, 2])", timeout_seconds=1)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert outcome["value"] == 2
