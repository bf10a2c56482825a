"""What a run of generated code can leave behind: its time, its answer, its declarations, its text.

A time-out stops the run within a second of the limit wherever the run is (in the generated code,
in package or library code that catches errors, in a database statement), and the model and its
connection answer at once afterwards. Only plain data comes back, on either road. A run that is
refused or runs out of time leaves the model's declarations as they were, and what it prints
reaches the terminal with its control characters escaped.
"""
from __future__ import annotations

import signal
import threading
import time

import pandas as pd
import pytest

import nlq_models
import tolvin_duckdb as td
from nlq_models import ROWS, build_model, populate
from tolvin_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    execute_tolvin_code,
    execute_tolvin_code_isolated,
)
from tolvin_duckdb.reasoners.graph.graph import Graph

needs_alarm = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no timer signal")

LIMIT = 1
TIMED_OUT = f"generated query did not finish within {LIMIT}s"
AGES = sorted(age for _, _, age, _ in ROWS)


@pytest.fixture(scope="module")
def big_model():
    """30 000 entities and the three people: a three-way cross join of the former runs for hours."""
    model = populate(build_model())
    model.Concept("N", identify_by={"id": td.Integer})
    model.con.execute("INSERT INTO n SELECT range FROM range(30000)")
    return model


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("run_limits") / "people.duckdb"
    nlq_models.write_database_in_child(path)
    return str(path)


class _Stubborn(Graph):
    """Stands for library code that retries whatever goes wrong, the time-out included if it could."""

    def __init__(self):
        pass

    def pagerank(self):
        while True:
            try:
                sum(range(1000))
            except Exception:
                continue


class _Retrying(Graph):
    """Stands for library code that runs a statement again whenever it fails."""

    def __init__(self, model):
        self._model = model

    def pagerank(self):
        while True:
            try:
                self._model.con.execute(_ENDLESS_SQL).fetchall()
            except Exception:
                continue


_ENDLESS_SQL = "SELECT count(*) FROM n a, n b, n c WHERE a.id + b.id + c.id > -1"
_ENDLESS_QUERY = (
    "a = N.ref()\nb = N.ref()\nc = N.ref()\n"
    "rows = select(count(a, b, c)).where(a.id + b.id + c.id > -1).cross_join().to_dict()\n"
)


def _indented(code):
    return "".join("    " + line + "\n" for line in code.splitlines())


TIME_OUTS = [
    pytest.param("result = g.pagerank()", id="library code that catches every error"),
    pytest.param("result = again.pagerank()", id="library code that retries a statement"),
    pytest.param(_ENDLESS_QUERY + "result = rows", id="database statement"),
    # The first statement's interruption is caught, and a second endless statement starts.
    pytest.param("try:\n" + _indented(_ENDLESS_QUERY) + "except:\n" + _indented(_ENDLESS_QUERY)
                 + "result = rows", id="database statement after a caught interruption"),
    pytest.param("i = 0\nwhile True:\n    try:\n        while True:\n            i = i + 1\n"
                 "    except:\n        pass", id="loop that catches everything"),
    pytest.param("try:\n    while True:\n        pass\nfinally:\n    while True:\n        pass",
                 id="endless finally"),
    pytest.param("x = Person.NAME\nwhile True:\n    pass", id="after declaring a name"),
]


def _answers_at_once(model):
    """The connection answers within a second (asked from a second thread, so that a connection
    still held cannot hang the test), and the model answers as before."""
    answer = {}

    def ask():
        started = time.monotonic()
        answer["raw"] = model.con.execute("SELECT 42").fetchall()
        answer["seconds"] = time.monotonic() - started

    reader = threading.Thread(target=ask, daemon=True)
    reader.start()
    reader.join(5)
    assert answer.get("raw") == [(42,)]
    assert answer["seconds"] < 1
    rows = execute_tolvin_code(model, "result = select(Person.age).to_dict()")
    assert sorted(r["age"] for r in rows) == AGES


@needs_alarm
@pytest.mark.parametrize("code", TIME_OUTS)
def test_a_time_out_stops_the_run_within_a_second_of_the_limit(big_model, code):
    properties = {k: dict(c.properties) for k, c in big_model.concept_index.items()}
    started = time.monotonic()
    with pytest.raises(SandboxExecutionError) as info:
        execute_tolvin_code(
            big_model, code, timeout_seconds=LIMIT, graphs={"g": _Stubborn(), "again": _Retrying(big_model)}
        )
    elapsed = time.monotonic() - started
    assert str(info.value) == TIMED_OUT
    assert LIMIT - 0.05 < elapsed < LIMIT + 1
    assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
    _answers_at_once(big_model)
    assert {k: dict(c.properties) for k, c in big_model.concept_index.items()} == properties
    assert "NAME" not in vars(big_model.concept_index["Person"])


@needs_alarm
def test_a_frame_holding_a_query_over_itself_is_shown_within_the_limit(big_model):
    # Its text shows the query, whose text shows the frame again: shown once, then named.
    code = "df = select(Person.name).to_df()\ndf['q'] = select(df)\nresult = str(df)"
    started = time.monotonic()
    text = execute_tolvin_code(big_model, code, timeout_seconds=LIMIT)
    assert time.monotonic() - started < LIMIT + 1
    assert "Ada" in text and "Query(select=[" in text
    _answers_at_once(big_model)


@needs_alarm
def test_a_run_within_its_limit_leaves_no_timer_behind(big_model):
    marker = lambda signum, frame: None  # noqa: E731
    previous = signal.signal(signal.SIGALRM, marker)
    try:
        assert execute_tolvin_code(big_model, "result = len([1, 2])", timeout_seconds=LIMIT) == 2
        assert signal.getsignal(signal.SIGALRM) is marker
        assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
    finally:
        signal.signal(signal.SIGALRM, previous)


# --- only plain data comes back ---------------------------------------------------------

_FRAME = "df = select(Person.name, Person.age).to_df()\n"

NOT_DATA = [
    ("result = (v for v in [1, 2])", "a generator"),
    ("result = select(Person.name)", "a query"),
    ("result = Person.age > 40", "an expression"),
    ("result = Person", "a concept"),
    ("result = Person.ref()", "a variable"),
    ("result = count", "a function"),
    ("result = {'rows': [1, (v for v in [1])]}", "a generator"),
    ("rows = select(Person.name).to_dict()\nrows[1]['q'] = (v for v in [1])\nresult = rows", "a generator"),
    (_FRAME + "df['q'] = select(Person.name)\nresult = df", "a query in the DataFrame's column 'q'"),
    (_FRAME + "result = df['age']", "a Series"),
]


def _not_data_message(held):
    return (
        f"the answer holds {held}, which is not plain data and was refused: bind `result` to plain "
        "values, lists, dictionaries or a DataFrame (a query answers with `.to_dict()` or `.to_df()`)"
    )


@pytest.mark.parametrize("road", ["in-process", "isolated"])
@pytest.mark.parametrize("code, held", NOT_DATA)
def test_only_plain_data_comes_back(road, code, held, big_model, db_path):
    with pytest.raises(SandboxExecutionError) as info:
        if road == "in-process":
            execute_tolvin_code(big_model, code)
        else:
            execute_tolvin_code_isolated(db_path, build_model, code)
    message = str(info.value)
    if held.startswith("a query in"):
        assert message.startswith("the answer holds a ") and "in the DataFrame's column 'q'" in message
    else:
        assert message == _not_data_message(held)


def test_an_answer_that_contains_itself_is_refused(big_model):
    with pytest.raises(SandboxExecutionError, match="the answer contains itself"):
        execute_tolvin_code(big_model, "a = [1]\na.append(a)\nresult = a")


def test_plain_answers_come_back_equal_on_both_roads(big_model, db_path):
    code = (
        _FRAME + "result = {'oldest': df['age'].max(), 'pair': ('Ada', 36.5), 'count': df.shape[0],"
        " 3: [True, None], 'rows': df.sort_values('age').to_dict('records')}"
    )
    rows = [{"name": n, "age": a} for _, n, a, _ in sorted(ROWS, key=lambda row: row[2])]
    expected = {"oldest": max(AGES), "pair": ("Ada", 36.5), "count": len(ROWS), 3: [True, None], "rows": rows}
    assert execute_tolvin_code(big_model, code) == expected
    assert execute_tolvin_code_isolated(db_path, build_model, code) == expected
    frame = execute_tolvin_code(big_model, _FRAME + "result = df.sort_values('age')")
    assert isinstance(frame, pd.DataFrame)
    assert frame["age"].tolist() == AGES


# --- a refused run changes nothing -------------------------------------------------------


def test_a_refused_run_leaves_no_declaration_behind():
    model = populate(build_model())
    model.con.execute("ALTER TABLE person ADD COLUMN shoe BIGINT")
    person = model.concept_index["Person"]
    before = dict(person.properties)
    code = "a = Person.NAME\nb = Person.shoe\nresult = select(a).to_dict()"
    refusal = (
        "generated code referenced propert(y/ies) not declared in the schema: Person.{NAME, shoe}. "
        "Only reference names shown in the schema."
    )
    for _ in range(2):  # the same code is refused the second time too
        with pytest.raises(SandboxExecutionError) as info:
            execute_tolvin_code(model, code)
        assert str(info.value) == refusal
        assert person.properties == before
        assert "NAME" not in vars(person) and "shoe" not in vars(person)
    rows = execute_tolvin_code(model, "result = select(Person.name).to_dict()")
    assert sorted(r["name"] for r in rows) == sorted(name for _, name, _, _ in ROWS)


# --- what a run prints -------------------------------------------------------------------


def test_inspect_escapes_control_characters(big_model, capsys):
    code = (
        "q = select(alias(concat(Person.name, '\\x1b]0;owned\\x07\\r'), 'n')).where(Person.age > 50)\n"
        "q.inspect()\nresult = len([])"
    )
    assert execute_tolvin_code(big_model, code) == 0
    printed = capsys.readouterr().out
    assert "Edsger\\x1b]0;owned\\x07" in printed
    assert not any(ch in printed for ch in "\x1b\x07\r")
    assert printed.endswith("\n") and "\n" in printed.rstrip("\n")
