"""The public catalog handle, the catalog locks, and two models sharing one database."""
from __future__ import annotations

import contextlib
import threading

import duckdb
import pytest

from catalog_doubles import EXTENSION, FakeConcept, FakeProperty, ModelStub, Recorder, entries
from tolvin_duckdb.catalog import Catalog
from tolvin_duckdb.compiler import catalog_sync
from tolvin_duckdb.compiler.catalog_sync import (
    _catalog_lock,
    _connection_lock,
    _database_key,
    current_sync_epoch,
    is_catalog_in_step,
    sync_catalog_to_cpp,
)

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")


def _model(**kwargs):
    from tolvin_duckdb.model import Model

    return Model(**kwargs)


def _concept_names(model) -> list[str]:
    return [row[0] for row in entries(model.con._con, "concept")]


# --- Catalog ----------------------------------------------------------------------------------


def test_clear_empties_the_catalog_and_puts_every_model_out_of_step():
    model = _model()
    model._concepts["A"] = FakeConcept("A")
    model.constraints["c1"] = "SELECT 1 FROM t WHERE x"
    sync_catalog_to_cpp(model)
    assert Catalog(model).get_constraints() == {"c1": "SELECT 1 FROM t WHERE x"}
    model._plan_cache["q"] = {"sql": "SELECT 1"}

    Catalog(model).clear()

    assert _concept_names(model) == []
    assert Catalog(model).get_constraints() == {}
    assert not is_catalog_in_step(model)
    sync_catalog_to_cpp(model)
    assert _concept_names(model) == ["A"] and "q" not in model._plan_cache


@pytest.mark.parametrize(
    "model",
    [
        ModelStub(duckdb.connect()),  # no extension loaded
        ModelStub(),  # no connection at all
        None,
    ],
    ids=["no-extension", "no-connection", "no-model"],
)
def test_handle_never_raises_and_clear_still_moves_the_epoch(model):
    handle = Catalog(model)
    before = current_sync_epoch()
    assert handle.clear() is None
    assert current_sync_epoch() > before
    first, second = handle.get_constraints(), handle.get_constraints()
    assert first == {} and second == {} and first is not second


@pytest.mark.parametrize("reply", [None, "not json"])
def test_get_constraints_unreadable_reply_gives_empty_dict(reply):
    con = duckdb.connect()
    con.execute("CREATE MACRO marlo_get_constraints() AS " + ("NULL" if reply is None else f"'{reply}'"))
    assert Catalog(ModelStub(con)).get_constraints() == {}


# --- locks ------------------------------------------------------------------------------------


def test_models_on_one_database_share_key_and_lock(tmp_path):
    path = str(tmp_path / "one.duckdb")
    first, second, elsewhere = _model(db_path=path), _model(db_path=path), _model(db_path=str(tmp_path / "two.duckdb"))

    assert _database_key(first) == _database_key(second) != _database_key(elsewhere)
    assert _catalog_lock(first) is _catalog_lock(second)
    assert _catalog_lock(first) is not _catalog_lock(elsewhere)
    assert _connection_lock(first) is first.con.statement_lock()


def test_raw_connection_model_gets_a_no_op_statement_lock_and_a_key_through_execute():
    stub = ModelStub(Recorder(duckdb.connect()))
    assert isinstance(_connection_lock(stub), contextlib.nullcontext)
    lock = _catalog_lock(stub)
    assert stub.con.texts() == ["PRAGMA database_list"]
    # cached: the second lookup issues nothing
    assert _catalog_lock(stub) is lock and len(stub.con.statements) == 1
    assert lock is not catalog_sync._CATALOG_RESYNC_LOCK


class _EmptyList:
    def execute(self, sql, params=None):
        return duckdb.connect().execute("SELECT 1, 2, 3 WHERE false")


@pytest.mark.parametrize(
    "con, fallback",
    [
        (Recorder(duckdb.connect(), fail_on={"PRAGMA": RuntimeError("no pragma")}), True),
        (None, True),
        (_EmptyList(), False),
    ],
    ids=["pragma-fails", "no-connection", "empty-list"],
)
def test_unreadable_key_falls_back_for_good(con, fallback):
    stub = ModelStub(con)
    lock = _catalog_lock(stub)
    assert (lock is catalog_sync._CATALOG_RESYNC_LOCK) is fallback
    assert (stub._marlo_database_key == "") is fallback
    assert _catalog_lock(stub) is lock


def test_an_error_inside_the_resync_releases_both_locks(monkeypatch):
    model = _model()

    def fail(_model, _force):
        raise RuntimeError("resync failed")

    monkeypatch.setattr(catalog_sync, "_sync_catalog_to_cpp_locked", fail)
    with pytest.raises(RuntimeError, match="resync failed"):
        sync_catalog_to_cpp(model)

    free = []

    def probe():
        for lock in (model.con.statement_lock(), _catalog_lock(model)):
            got = lock.acquire(timeout=5)
            free.append(got)
            if got:
                lock.release()

    worker = threading.Thread(target=probe)
    worker.start()
    worker.join(10)
    assert free == [True, True]


# --- two models, one database -------------------------------------------------------------------


def test_two_models_share_one_catalog_and_a_clear_by_one_resyncs_the_other(tmp_path):
    path = str(tmp_path / "shared.duckdb")
    first, second = _model(db_path=path), _model(db_path=path)
    first._concepts["A"] = FakeConcept("A", properties={"x": FakeProperty("x", model=first)})
    second._concepts["B"] = FakeConcept("B")

    sync_catalog_to_cpp(first)
    # the second connection sees what the first registered: one native catalog
    assert _concept_names(second) == ["A"]
    assert is_catalog_in_step(first)

    Catalog(second).clear()
    assert _concept_names(first) == []
    assert not is_catalog_in_step(first)

    sync_catalog_to_cpp(first)
    assert _concept_names(second) == ["A"]

    # the other model's resync wipes the shared catalog, so the first resyncs again
    sync_catalog_to_cpp(second)
    assert not is_catalog_in_step(first)
    sync_catalog_to_cpp(first)
    assert _concept_names(first) == ["A"]


def test_threads_on_two_connections_always_query_their_own_schema(tmp_path):
    path = str(tmp_path / "threads.duckdb")
    models = [_model(db_path=path), _model(db_path=path)]
    for i, model in enumerate(models):
        name = f"C{i}"
        model._concepts[name] = FakeConcept(name, properties={"p": FakeProperty("p", model=model)})

    errors: list[BaseException] = []
    seen = [set(), set()]
    start = threading.Barrier(2)

    def worker(i: int) -> None:
        model = models[i]
        try:
            start.wait(10)
            for _ in range(25):
                # what query execution holds around its own compile and run
                with _connection_lock(model), _catalog_lock(model):
                    sync_catalog_to_cpp(model)
                    names = _concept_names(model)
                seen[i].add(tuple(names))
        except BaseException as exc:  # reported to the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    # inside the locks each model always found exactly its own schema
    assert seen == [{("C0",)}, {("C1",)}]
