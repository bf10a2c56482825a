"""Two models on one database share the engine's catalog: a compile or a rule evaluation of one
must never read the other's schema, whichever thread resynchronises the catalog meanwhile.

Each case stops one model between its catalog synchronisation and the engine call that reads the
catalog, and lets the other model run a query that resynchronises the catalog from another thread.
That thread either finishes first (the catalog changed under the first model) or waits on the
database's catalog lock; the first model's answer must be the hand-computed one in both cases.
"""
from __future__ import annotations

import threading
from typing import Any, Callable

import duckdb
import pytest

import tolvin_duckdb as td
from tolvin_duckdb import Integer
from tolvin_duckdb.compiler import catalog_sync


class _NoticingLock:
    """The database's catalog lock, noting when another thread has to wait for it."""

    def __init__(self, inner: Any) -> None:
        self._inner = inner
        self.contended = threading.Event()

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        if self._inner.acquire(False):
            return True
        if not blocking:
            return False
        self.contended.set()
        return self._inner.acquire(True, timeout)

    def release(self) -> None:
        self._inner.release()

    def __enter__(self) -> bool:
        return self.acquire()

    def __exit__(self, *exc: Any) -> None:
        self.release()


@pytest.fixture
def two_models(monkeypatch):
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})

    def build(tag: str, rows: str) -> tuple:
        # The same concept name over different tables: a compile against the wrong catalog reads the
        # other model's rows instead of failing.
        m = td.Model("m" + tag, connection=raw.cursor())
        person = m.Concept("Person", identify_by={"id": Integer}, table_name="people_" + tag)
        person.age = m.Property(f"{person} has {Integer:age}")
        m.con.execute(f"INSERT INTO people_{tag} (id, age) VALUES {rows}")
        return m, person

    a = build("a", "(1, 10), (2, 20)")
    b = build("b", "(7, 70), (8, 80)")
    key = catalog_sync._database_key(a[0])
    assert key and key == catalog_sync._database_key(b[0])
    lock = _NoticingLock(catalog_sync._catalog_lock(a[0]))
    monkeypatch.setitem(catalog_sync._DB_LOCKS, key, lock)
    yield a, b, lock
    raw.close()


def _other_model_resyncs_meanwhile(other: Any, other_person: Any, lock: _NoticingLock) -> Callable[[], list]:
    """Runs a query of `other` on another thread, marked dirty so that it resynchronises the catalog, and
    waits until it has finished or waits on the catalog lock. Returns a function giving its ids."""
    other._schema_dirty = True
    answer: list = []

    def run() -> None:
        answer.extend(sorted(other.where(other_person.age > 0).select(other_person.id).to_df()["id"]))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    for _ in range(600):
        if lock.contended.wait(0.05) or not thread.is_alive():
            break

    def finish() -> list:
        thread.join(60)
        assert not thread.is_alive()
        return answer

    return finish


def _union_ids(m: Any, person: Any) -> list:
    union = td.union(m.where(person.age > 15).select(person.id.alias("i")), m.where(person.age < 15).select(person.id.alias("i")))
    return sorted(union.to_df()["i"])


def _sql_text_ids(m: Any, person: Any) -> list:
    sql = m.where(person.age > 0).select(person.id).to_sql()
    return sorted(row[0] for row in m.con.execute(sql).fetchall())


@pytest.mark.parametrize("road", [_union_ids, _sql_text_ids], ids=["set_operation", "sql_text"])
def test_compile_reads_its_own_models_catalog_while_another_model_resyncs(two_models, monkeypatch, road):
    (a, person_a), (b, person_b), lock = two_models
    from tolvin_duckdb.compiler import main

    real_sync = main._sync_catalog
    finished: list = []

    def sync_then_let_b_in(model: Any) -> None:
        real_sync(model)
        if model is a and not finished:
            finished.append(_other_model_resyncs_meanwhile(b, person_b, lock))

    monkeypatch.setattr(main, "_sync_catalog", sync_then_let_b_in)
    assert road(a, person_a) == [1, 2]
    assert finished and finished[0]() == [7, 8]


def test_rule_evaluation_reads_its_own_models_rules_while_another_model_resyncs(two_models, monkeypatch):
    (a, person_a), (b, person_b), lock = two_models
    person_a.senior = a.Property(f"{person_a} is senior {Integer:senior}")
    q = person_a.ref()
    a.where(q.age > 15).define(q.senior(1))
    from tolvin_duckdb.compiler import datalog_compiler

    real_run = datalog_compiler.run_started_work
    finished: list = []

    def let_b_in_then_evaluate(con: Any, sql: str) -> Any:
        # Called after the rules' registration and before the engine evaluates them.
        if con is a.con and not finished:
            finished.append(_other_model_resyncs_meanwhile(b, person_b, lock))
        return real_run(con, sql)

    monkeypatch.setattr(datalog_compiler, "run_started_work", let_b_in_then_evaluate)
    # A statement of the model settles it first: the rule is evaluated outside any query.
    a.con.execute("SELECT 1").fetchall()
    assert finished and finished[0]() == [7, 8]
    assert sorted(a.where(person_a.senior == 1).select(person_a.id).to_df()["id"]) == [2]


def test_solve_reads_its_own_models_catalog_while_another_model_resyncs(two_models, monkeypatch):
    from tolvin_duckdb import Float
    from tolvin_duckdb.reasoners.prescriptive import Problem, prescriptive_compiler
    from tolvin_duckdb.std.aggregates import sum as total

    (a, person_a), (b, person_b), lock = two_models
    # Same property names on both sides: the solver compiled against the other catalog reads its costs.
    for m, person, costs in ((a, person_a, "(1, 5.0), (2, 3.0)"), (b, person_b, "(7, 1.0), (8, 9.0)")):
        person.cost = m.Property(f"{person} costs {Float:cost}")
        person.pick = m.Property(f"{person} is picked {Integer:pick}")
        table = "people_" + m.name[-1]
        m.con.execute(f"UPDATE {table} SET cost = c.cost FROM (VALUES {costs}) c(id, cost) WHERE {table}.id = c.id")
    problem = Problem(a)
    problem.solve_for(person_a.pick, type="bin")
    problem.satisfy(a.require(total(person_a.pick) == 1))
    problem.minimize(total(person_a.cost * person_a.pick))

    real_serialize = prescriptive_compiler.serialize_prescriptive_problem
    finished: list = []

    def serialize_then_let_b_in(solved: Any) -> str:
        # Called after the requirements check has synchronised the catalog and before the solver reads it.
        if not finished:
            finished.append(_other_model_resyncs_meanwhile(b, person_b, lock))
        return real_serialize(solved)

    monkeypatch.setattr(prescriptive_compiler, "serialize_prescriptive_problem", serialize_then_let_b_in)
    problem.solve()
    assert finished and finished[0]() == [7, 8]
    # The cheaper of a's two rows (3.0 < 5.0).
    assert a.con.execute("SELECT id, pick FROM people_a ORDER BY id").fetchall() == [(1, 0), (2, 1)]
    assert problem.solve_info().objective_value == pytest.approx(3.0)


def test_set_operation_with_a_path_walk_runs_against_its_own_models_catalog(two_models, monkeypatch):
    from tolvin_duckdb import rpq, union_query

    (a, person_a), (b, person_b), lock = two_models
    # The walk is read from the engine's catalog when the compiled statement runs, not when it compiles.
    for m, person, edges in ((a, person_a, [(1, 2)]), (b, person_b, [(7, 8)])):
        person.knows = m.Relationship(f"{person} knows {person:friend}")
        m.define(*[person.knows(person.lookup(id=s), person.lookup(id=d)) for s, d in edges])
    walk = a.rpq(1, rpq.plus(person_a.knows), end=person_a).paths()
    union = td.union(a.select(walk.dst.alias("i")), a.select(walk.src.alias("i")))

    real_fetch = union_query.fetch_df
    finished: list = []

    def let_b_in_then_fetch(con: Any, *args: Any) -> Any:
        if con is a.con and not finished:
            finished.append(_other_model_resyncs_meanwhile(b, person_b, lock))
        return real_fetch(con, *args)

    monkeypatch.setattr(union_query, "fetch_df", let_b_in_then_fetch)
    assert sorted(str(v) for v in union.to_df()["i"]) == ["1", "2"]
    assert finished and finished[0]() == [7, 8]
