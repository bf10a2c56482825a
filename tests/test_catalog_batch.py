"""The registration queue against the real engine: batching, phases, retries, failure records."""
from __future__ import annotations

import pytest

from catalog_doubles import EXTENSION, ModelStub, Recorder, entries, open_engine
from tolvin_duckdb import catalog_batch
from tolvin_duckdb.catalog_batch import CatalogBatch, drain, queue, report_failures

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")


@pytest.fixture
def engine():
    con = open_engine()
    yield con
    con.close()


def _rows(batch: CatalogBatch, fn: str) -> list[tuple]:
    return list(batch._rows[fn].values())


def _batched_rows(sql: str) -> int:
    values = sql.split(" FROM (VALUES ", 1)[1].rsplit(") AS t(", 1)[0]
    return values.count("(")


def test_add_keeps_one_row_per_key_at_its_first_place():
    batch = CatalogBatch()
    batch.add("marlo_register_property", ["C", "a", "col_a"])
    batch.add("marlo_register_property", ("C", "b", "col_b"))
    batch.add("marlo_register_property", ("C", "a", "col_a2"))
    # same arguments after the key, different key: still two rows
    batch.add("marlo_register_relationship", ("C", "r", "D", "FK:x"))
    batch.add("marlo_register_relationship", ("D", "r", "D", "FK:x"))

    assert _rows(batch, "marlo_register_property") == [("C", "a", "col_a2"), ("C", "b", "col_b")]
    assert len(_rows(batch, "marlo_register_relationship")) == 2
    assert len(batch) == 4 and batch
    assert not CatalogBatch()


@pytest.mark.parametrize(
    "fn, params, error, message",
    [
        ("marlo_register_property", ("C", "a"), ValueError, "marlo_register_property takes 3 arguments, got 2"),
        ("marlo_register_concept", ("C", "c", "id", "", "x"), ValueError, "marlo_register_concept takes 4 arguments, got 5"),
        ("marlo_register_view", ("V", "SELECT 1"), KeyError, "marlo_register_view"),
    ],
)
def test_add_refuses_bad_calls_and_queues_nothing(fn, params, error, message):
    batch = CatalogBatch()
    with pytest.raises(error, match=message):
        batch.add(fn, params)
    assert len(batch) == 0


@pytest.mark.parametrize(
    "properties, expected_chunks",
    [
        (0, []),
        (1, [1]),
        (2, [2]),
        (1001, [1000, 1]),
        (2500, [1000, 1000, 500]),
    ],
)
def test_flush_issues_phases_in_order_in_chunks_of_1000(engine, properties, expected_chunks):
    con = Recorder(engine)
    batch = CatalogBatch()
    # queued out of phase order on purpose
    batch.add("marlo_register_relationship", ("C", "r", "C", "FK:c_0"))
    for i in range(properties):
        batch.add("marlo_register_property", ("C", f"p{i}", f"c_{i}"))
    batch.add("marlo_register_concept", ("C", "c", "id", ""))

    assert batch.flush(con) == []
    assert len(batch) == 0

    functions = [sql.split("SELECT ", 1)[1].split("(", 1)[0] for sql in con.texts()]
    assert functions == (
        ["marlo_register_concept"] + ["marlo_register_property"] * len(expected_chunks) + ["marlo_register_relationship"]
    )
    chunks = [
        _batched_rows(sql) if " FROM (VALUES " in sql else 1
        for sql in con.texts()
        if "marlo_register_property" in sql
    ]
    assert chunks == expected_chunks
    # a chunk of one row goes out as the single call, with its semicolon
    for sql in con.texts():
        if " FROM (VALUES " not in sql:
            assert sql.endswith(");") and "?" in sql
    assert len(entries(engine, "property")) == properties


def test_batched_statement_text_and_flat_parameters(engine):
    con = Recorder(engine)
    batch = CatalogBatch()
    batch.add("marlo_register_property", ("C", "a", "x"))
    batch.add("marlo_register_property", ("C", "b", "y"))
    batch.flush(con)
    assert con.statements == [
        (
            "SELECT marlo_register_property(a0, a1, a2) FROM (VALUES (?, ?, ?), (?, ?, ?)) AS t(a0, a1, a2)",
            ["C", "a", "x", "C", "b", "y"],
        )
    ]


def _fk_tables(engine) -> None:
    engine.execute(
        "CREATE TABLE person(id INTEGER PRIMARY KEY); CREATE TABLE pet(id INTEGER, owner_id INTEGER, vet_id INTEGER);"
        "CREATE TABLE vet(id INTEGER PRIMARY KEY); INSERT INTO person VALUES (1); INSERT INTO pet VALUES (10, 1, 7)"
    )


def test_refused_batch_is_retried_row_by_row_in_autocommit(engine):
    _fk_tables(engine)
    con = Recorder(engine)
    batch = CatalogBatch()
    batch.add("marlo_register_fk", ("pet", "owner_id", "person", "id"))
    batch.add("marlo_register_fk", ("pet", "vet_id", "vet", "id"))  # vet 7 does not exist

    failures = batch.flush(con)

    assert [(fn, row) for fn, row, _ in failures] == [("marlo_register_fk", ("pet", "vet_id", "vet", "id"))]
    assert "does not reference" in str(failures[0][2])
    assert con.texts()[1:] == ["SELECT 1", "SELECT marlo_register_fk(?, ?, ?, ?);", "SELECT marlo_register_fk(?, ?, ?, ?);"]
    assert entries(engine, "foreign_key") == [("pet", "owner_id", "person.id")]


def test_single_row_failure_is_reported_without_a_probe(engine):
    con = Recorder(engine)
    batch = CatalogBatch()
    batch.add("marlo_register_relationship", ("C", "r", "D", "XX:bad"))
    failures = batch.flush(con)
    assert len(failures) == 1 and "invalid mapping string" in str(failures[0][2])
    assert con.texts() == ["SELECT marlo_register_relationship(?, ?, ?, ?);"]


def test_aborted_transaction_reports_whole_chunks_and_goes_on(engine):
    engine.execute("BEGIN")
    with pytest.raises(Exception):
        engine.execute("SELECT error('abort the transaction')")
    con = Recorder(engine)
    batch = CatalogBatch()
    for name in ("A", "B"):
        batch.add("marlo_register_concept", (name, name.lower(), "id", ""))
    for name in ("p", "q"):
        batch.add("marlo_register_property", ("A", name, name))

    failures = batch.flush(con)

    assert [row for _, row, _ in failures] == [
        ("A", "a", "id", ""),
        ("B", "b", "id", ""),
        ("A", "p", "p"),
        ("A", "q", "q"),
    ]
    # every row of a chunk carries that chunk's own batched-statement error
    assert failures[0][2] is failures[1][2] and failures[2][2] is failures[3][2]
    assert failures[0][2] is not failures[2][2]
    # per chunk: the batched statement and the probe, never a row-by-row retry
    assert [sql.split("(", 1)[0] for sql in con.texts()] == [
        "SELECT marlo_register_concept",
        "SELECT 1",
        "SELECT marlo_register_property",
        "SELECT 1",
    ]
    assert len(batch) == 0
    engine.execute("ROLLBACK")


def test_report_failures_records_each_refused_key_once():
    model = ModelStub()
    boom = RuntimeError("pet.vet_id does not reference vet.id")
    failures = [
        ("marlo_register_fk", ("pet", "vet_id", "vet", "id"), boom),
        ("marlo_register_property", ("C", "p", "p"), RuntimeError("other")),
    ]
    assert report_failures(failures, model) is failures
    assert report_failures(list(failures), model) == failures
    assert model._fk_registration_failures == [
        {"params": ("pet", "vet_id", "vet", "id"), "error": "pet.vet_id does not reference vet.id"}
    ]

    untouched = list(failures)
    assert report_failures(untouched, None) is untouched


def test_queue_issues_at_once_on_a_plain_connection(engine):
    model = ModelStub(engine)
    queue(model, "marlo_register_concept", ("C", "c", "id", ""))
    assert entries(engine, "concept") == [("C", "c", "keys=id;parents=")]
    assert "_pending_catalog_batch" not in vars(model)

    with pytest.raises(KeyError):
        queue(model, "marlo_register_view", ("V", "SELECT 1"))


def test_queue_defers_without_a_connection_and_drain_issues_later(engine):
    model = ModelStub()
    queue(model, "marlo_register_concept", ("C", "c", "id", ""))
    queue(model, "marlo_register_fk", ("pet", "vet_id", "vet", "id"))
    assert len(model._pending_catalog_batch) == 2

    _fk_tables(engine)
    drain(model, engine)

    assert "_pending_catalog_batch" not in vars(model)
    assert entries(engine, "concept") == [("C", "c", "keys=id;parents=")]
    assert [entry["params"] for entry in model._fk_registration_failures] == [("pet", "vet_id", "vet", "id")]


class _Interrupting(Recorder):
    """Runs `allowed` statements, then raises KeyboardInterrupt once."""

    def __init__(self, con, allowed: int, on_interrupt=None) -> None:
        super().__init__(con)
        self.allowed = allowed
        self.on_interrupt = on_interrupt

    def execute(self, sql, params=None):
        if len(self.statements) == self.allowed:
            self.statements.append((sql, list(params or [])))
            if self.on_interrupt is not None:
                self.on_interrupt()
            raise KeyboardInterrupt
        return super().execute(sql, params)


def test_interrupted_drain_puts_unissued_rows_back_and_newer_rows_win(engine):
    model = ModelStub()
    queue(model, "marlo_register_concept", ("A", "a", "id", ""))
    queue(model, "marlo_register_property", ("A", "p", "old_p"))
    queue(model, "marlo_register_property", ("A", "q", "old_q"))

    def declare_meanwhile():
        queue(model, "marlo_register_property", ("A", "q", "new_q"))
        queue(model, "marlo_register_property", ("A", "z", "z"))

    con = _Interrupting(engine, allowed=1, on_interrupt=declare_meanwhile)
    with pytest.raises(KeyboardInterrupt):
        drain(model, con)

    pending = model._pending_catalog_batch
    # the concept went out before the interruption; the property chunk did not
    assert _rows(pending, "marlo_register_concept") == []
    assert _rows(pending, "marlo_register_property") == [("A", "q", "new_q"), ("A", "z", "z"), ("A", "p", "old_p")]
    assert entries(engine, "concept") == [("A", "a", "keys=id;parents=")]


def test_model_proxy_defers_until_the_next_statement():
    from tolvin_duckdb.model import Model

    model = Model()
    queue(model, "marlo_register_concept", ("C", "c", "id", ""))
    raw = model.con._con
    assert entries(raw, "concept") == []
    assert len(model._pending_catalog_batch) == 1

    model.con.execute("SELECT 42").fetchall()

    assert entries(raw, "concept") == [("C", "c", "keys=id;parents=")]
    assert "_pending_catalog_batch" not in vars(model)


def test_has_flush_point_by_connection_kind(engine):
    from tolvin_duckdb.proxy import ConnectionProxy

    assert catalog_batch._has_flush_point(ModelStub(ConnectionProxy(engine, None)))
    assert not catalog_batch._has_flush_point(ModelStub(engine))
    assert not catalog_batch._has_flush_point(ModelStub())
