"""Generated code run in a spawned child over a read-only connection to the model's file."""
from __future__ import annotations

import datetime
import decimal
import pickle
import signal
import time

import pandas as pd
import pytest

import nlq_models
from tolvin_duckdb.nlq import sandbox
from tolvin_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    SandboxViolation,
    execute_tolvin_code_isolated,
)


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("nlq") / "people.duckdb"
    nlq_models.write_database_in_child(path)
    return str(path)


def _run(db_path, code, **kwargs):
    return execute_tolvin_code_isolated(db_path, nlq_models.build_model, code, **kwargs)


def test_rows_and_frames_come_back_equal(db_path):
    rows = _run(db_path, "result = select(Person.name, Person.age).where(Person.age > 40).to_dict()")
    assert sorted((r["name"], r["age"]) for r in rows) == [("Edsger", 52), ("Grace", 45)]
    frame = _run(db_path, "result = select(Person.name, Person.age).to_df()", rebuild_graphs_fn=nlq_models.no_graphs)
    assert isinstance(frame, pd.DataFrame)
    assert sorted(frame["name"]) == ["Ada", "Edsger", "Grace"]


@pytest.mark.parametrize(
    "code, text",
    [
        ("x = select(Person.name).to_dict()", sandbox._RESULT_MISSING_MESSAGE),
        ("result = select(Person.name)", "the answer holds a query, which is not plain data"),
        ("result = 1 // 0", "ZeroDivisionError: integer division or modulo by zero"),
    ],
)
def test_child_failures_come_back_as_execution_errors(db_path, code, text):
    with pytest.raises(SandboxExecutionError) as info:
        _run(db_path, code)
    assert str(info.value).startswith(text)


def test_rejected_code_starts_no_child(db_path, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("no child may start")

    monkeypatch.setattr("multiprocessing.get_context", refuse)
    with pytest.raises(SandboxViolation):
        _run(db_path, "import os")


def test_failing_rebuild_reads_as_type_and_text(db_path):
    with pytest.raises(SandboxExecutionError) as info:
        execute_tolvin_code_isolated(db_path, nlq_models.rebuild_that_fails, "result = len([])")
    assert str(info.value) == "ValueError: boom"


@pytest.mark.parametrize("timeout", [0, 2])
def test_late_child_is_terminated(db_path, timeout):
    started = time.monotonic()
    with pytest.raises(SandboxExecutionError) as info:
        _run(db_path, "for i in range(10**12):\n    pass", timeout_seconds=timeout)
    assert str(info.value) == f"isolated query did not finish within {timeout}s and was terminated"
    assert time.monotonic() - started < timeout + 15


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")
def test_child_that_dies_without_writing_reports_its_exit_code(db_path):
    started = time.monotonic()
    with pytest.raises(SandboxExecutionError) as info:
        execute_tolvin_code_isolated(
            db_path, nlq_models.rebuild_that_dies, "result = len([])", timeout_seconds=120
        )
    assert str(info.value) == (
        f"isolated worker process ended unexpectedly (exit code {-signal.SIGKILL}) without a result"
    )
    assert time.monotonic() - started < 60


@pytest.mark.parametrize(
    "payload",
    [
        None,
        [{"name": "Ada", "age": 36, "ok": True, "score": 1.5}],
        {"when": datetime.date(2024, 1, 2), "at": datetime.datetime(2024, 1, 2, 3, 4), "d": decimal.Decimal("1.10")},
        {"inf": float("inf")},
        # Tuples stay tuples, and keys need not be texts.
        [(1, "Ada"), (2, None)],
        {1: 36, datetime.date(2024, 1, 2): "x", ("AMS", 2): 1.5, None: 0, sandbox._VALUE_KEY: "own key"},
    ],
)
def test_messages_round_trip_as_data(payload):
    status, decoded = sandbox._decode_message(sandbox._encode_message("ok", payload))
    assert (status, decoded) == ("ok", payload)
    assert repr(decoded) == repr(payload)  # the same kinds of container, not just equal ones


def test_missing_times_travel_as_none():
    assert sandbox._decode_message(sandbox._encode_message("ok", [pd.NaT, pd.NA])) == ("ok", [None, None])


@pytest.mark.parametrize("pairs", ["[[1, 2, 3]]", "[5]", "[[[1], 2]]", "7"])
def test_malformed_mappings_are_refused(pairs):
    body = '["ok", {"' + sandbox._VALUE_KEY + '": "mapping", "v": ' + pairs + "}]"
    with pytest.raises(ValueError, match="malformed mapping"):
        sandbox._decode_message(sandbox._JSON_TAG + body.encode())


def test_frame_messages_round_trip():
    frame = pd.DataFrame({"name": ["Ada", "Grace"], "age": [36, 45]})
    status, decoded = sandbox._decode_message(sandbox._encode_message("ok", frame))
    assert status == "ok"
    pd.testing.assert_frame_equal(decoded, frame)


def test_pickled_messages_are_refused():
    with pytest.raises(ValueError, match="data-only"):
        sandbox._decode_message(pickle.dumps(("ok", {"a": 1})))


def _arrow_message(table, compression=None):
    import pyarrow as pa

    sink = pa.BufferOutputStream()
    options = pa.ipc.IpcWriteOptions(compression=compression)
    with pa.ipc.new_stream(sink, table.schema, options=options) as writer:
        writer.write_table(table)
    return sandbox._ARROW_TAG + sink.getvalue().to_pybytes()


def test_frame_messages_that_would_grow_in_the_caller_are_refused(monkeypatch):
    # A child past the sandbox could send a few bytes that decode into gigabytes: compressed
    # buffers, or arrays whose length no buffer backs (nulls, run-end encoding, lists of them).
    import pyarrow as pa

    monkeypatch.setattr(sandbox, "MAX_REPLY_BYTES", 10000)
    zeros = pa.table({"n": pa.array([0] * 5000, pa.int64())})
    bombs = [
        _arrow_message(zeros, "zstd"),
        _arrow_message(zeros, "lz4"),
        _arrow_message(pa.table({"n": pa.nulls(20000)})),
        _arrow_message(pa.table({"n": pa.RunEndEncodedArray.from_arrays([20000], [7])})),
        _arrow_message(pa.table({"n": pa.ListArray.from_arrays([0, 20000], pa.nulls(20000))})),
    ]
    for message in bombs:
        assert len(message) < 10000
        with pytest.raises(ValueError, match="refused an isolated worker message"):
            sandbox._decode_message(message)
    # A frame of the same cells' worth, uncompressed, decodes.
    status, frame = sandbox._decode_message(_arrow_message(pa.table({"n": pa.nulls(2000)})))
    assert status == "ok" and len(frame) == 2000


def test_objects_that_are_not_data_cannot_be_sent():
    with pytest.raises(TypeError, match="cannot be sent"):
        sandbox._encode_message("ok", object())


def test_an_answer_too_large_for_the_caller_is_refused(db_path, monkeypatch):
    # The caller holds the whole answer, several times over while it is decoded; generated
    # code could otherwise make it as large as the child's own memory limit allows.
    monkeypatch.setattr(sandbox, "MAX_REPLY_BYTES", 50000)
    code = "result = select(Person.name, Person.age).to_df().sample(n=20000, replace=True)"
    with pytest.raises(SandboxExecutionError) as info:
        _run(db_path, code)
    assert str(info.value).startswith("the isolated query's answer is larger than 50000 bytes")
    # Answers below the limit still come back.
    assert _run(db_path, "result = 'x' * 1000") == "x" * 1000
