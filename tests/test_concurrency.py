"""Threads sharing one model, and threads each on their own model.

A hang must fail a test instead of hanging the run: every scenario runs in a
child interpreter with a time limit, and its threads are joined with one too.
"""
from __future__ import annotations

import concurrent.futures
import subprocess
import sys
import textwrap
import threading

import pytest


ROUNDS = 20
# Fresh interpreters whose threads all make their first model at once.
FIRST_USE_RUNS = 9


def _run_child(script: str, *args: str, timeout: float = 150) -> list[str]:
    try:
        done = subprocess.run(
            [sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=timeout
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not finish within {timeout} s: a thread hangs")
    assert done.returncode == 0, done.stderr[-3000:]
    # Threads print their extension-loading reports at once, so those lines may run together.
    return [line for line in done.stdout.splitlines() if line.strip() and "LOADED MARLO FROM: " not in line]


LOAD_WHILE_QUERYING = textwrap.dedent(
    """
    import sys, threading
    import pandas as pd
    import tolvin_duckdb as td
    from tolvin_duckdb import Integer, String

    rounds = int(sys.argv[1])
    m = td.Model("m")
    P = m.Concept("Person", identify_by={"id": Integer})
    P.name = m.Property(f"{P} has {String:name}")
    m.define(P.new(id=1, name="a"), P.new(id=2, name="b"))
    failures, names = [], []

    def load():
        for i in range(5):
            frame = pd.DataFrame({"k": list(range(i + 1))})
            wrapper = m.data(frame)
            names.append(wrapper.name)
            # A fetch after execute holds the statement lock around both.
            with m.con.statement_lock():
                count = m.con.execute(f'SELECT count(*) FROM "{names[-1]}"').fetchone()[0]
            if count != i + 1:
                failures.append(f"{names[-1]} holds {count} rows, not {i + 1}")

    def ask():
        for _ in range(5):
            got = sorted(m.where(P).select(P.name).to_df()["name"])
            if got != ["a", "b"]:
                failures.append(f"query gave {got}")

    for r in range(rounds):
        threads = [threading.Thread(target=load, daemon=True), threading.Thread(target=ask, daemon=True)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        if any(t.is_alive() for t in threads):
            print("HUNG in round", r, flush=True)
            sys.stdout.flush()
            import os
            os._exit(3)
    print("names", len(names), len(set(names)))
    print("failures", failures[:3])
    """
)


def test_loading_data_while_another_thread_queries_never_hangs():
    lines = _run_child(LOAD_WHILE_QUERYING, str(ROUNDS), timeout=90)
    # Every data() call took a name of its own, and every query saw both rows.
    assert lines == [f"names {ROUNDS * 5} {ROUNDS * 5}", "failures []"]


def _shared_items():
    import tolvin_duckdb as td
    from tolvin_duckdb import Integer, String

    m = td.Model("shared")
    Item = m.Concept("Item", identify_by={"id": Integer})
    Item.grp = m.Property(f"{Item} has {String:grp}")
    m.con.execute("INSERT INTO item (id, grp) SELECT range, 'a' FROM range(300)")
    m.con.execute("INSERT INTO item (id, grp) SELECT 1000 + range, 'b' FROM range(200)")
    return m, Item


def _ids_of_query(m, Item, grp):
    query = m.where(Item.grp == grp).select(Item.id)
    return lambda: sorted(int(v) for v in query.to_df()["id"])


def _ids_of_key_lookup(m, Item, grp):
    # The lookup of entities by their fields that define and the loaders make.
    from tolvin_duckdb.query_define_support import _keys_found

    return lambda: sorted(key for (key,) in _keys_found(m, Item, ["id"], {"grp": grp}))


@pytest.mark.parametrize("reader", [_ids_of_query, _ids_of_key_lookup], ids=["to_df", "key_lookup"])
def test_another_threads_statement_between_execute_and_fetch_is_held_back(monkeypatch, reader):
    # The first thread's statement is run and, before its rows are read, the second thread
    # is let go and given time for a whole question of its own. Its statement must wait for
    # the first thread's rows to be read: each thread gets its own rows, whatever the order.
    from tolvin_duckdb.proxy import ConnectionProxy

    m, Item = _shared_items()
    ask = {grp: reader(m, Item, grp) for grp in ("a", "b")}
    expected = {"a": list(range(300)), "b": list(range(1000, 1200))}
    assert ask["a"]() == expected["a"] and ask["b"]() == expected["b"]  # compiled and warm

    first_statements: list[str] = []
    original = ConnectionProxy.execute
    state = {"armed": False}
    second_may_ask, second_done = threading.Event(), threading.Event()

    def execute(self, query, *args, **kwargs):
        result = original(self, query, *args, **kwargs)
        if state["armed"] and threading.current_thread() is first and str(query) == statement_of_a:
            state["armed"] = False
            second_may_ask.set()
            second_done.wait(0.5)
        return result

    # The statement whose rows the first thread's question reads: its last one.
    def recording(self, query, *args, **kwargs):
        first_statements.append(str(query))
        return original(self, query, *args, **kwargs)

    monkeypatch.setattr(ConnectionProxy, "execute", recording)
    ask["a"]()
    statement_of_a = first_statements[-1]
    monkeypatch.setattr(ConnectionProxy, "execute", execute)

    got: dict[str, object] = {}

    def run(grp: str, wait: threading.Event | None) -> None:
        if wait is not None:
            wait.wait(10)
        try:
            got[grp] = ask[grp]()
        except Exception as exc:
            got[grp] = repr(exc)
        if wait is not None:
            second_done.set()

    first = threading.Thread(target=run, args=("a", None), daemon=True)
    second = threading.Thread(target=run, args=("b", second_may_ask), daemon=True)
    state["armed"] = True
    second.start()
    first.start()
    first.join(30)
    second.join(30)
    assert not first.is_alive() and not second.is_alive(), "a thread hangs"
    assert second_may_ask.is_set(), "the first thread's statement was not the one expected"
    assert got == expected


EIGHT_THREADS_DEFINE = textwrap.dedent(
    """
    import threading
    import tolvin_duckdb as td
    from tolvin_duckdb import Integer, String

    errors, counts = [], []

    def work(i):
        try:
            m = td.Model(f"m{i}")
            P = m.Concept("Person", identify_by={"id": Integer})
            P.name = m.Property(f"{P} has {String:name}")
            m.define(P.new(id=1, name="a"), P.new(id=2, name="b"))
            counts.append(len(m.where(P).select(P.id, P.name).to_df()))
        except Exception as exc:
            errors.append(repr(exc))

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    print("alive", sum(t.is_alive() for t in threads))
    print("counts", sorted(counts))
    print("errors", errors[:2])
    """
)


def test_eight_threads_each_defining_on_their_own_model():
    # A race in the first use of the package's modules shows only once per
    # interpreter, so each run is a new one.
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        runs = list(pool.map(lambda _: _run_child(EIGHT_THREADS_DEFINE, timeout=120), range(FIRST_USE_RUNS)))
    for lines in runs:
        assert lines == ["alive 0", "counts [2, 2, 2, 2, 2, 2, 2, 2]", "errors []"]


MIXED_ROADS_ON_SHARED_CATALOG = textwrap.dedent(
    """
    import sys, threading
    import duckdb
    import tolvin_duckdb as td
    from tolvin_duckdb import Integer
    from tolvin_duckdb.parameter import Parameter

    rounds = int(sys.argv[1])
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    data = {"a": [(i, i * 7 % 50) for i in range(1, 40)], "b": [(100 + i, i * 11 % 50) for i in range(30)]}
    models = {}
    for tag, rows in data.items():
        # One concept name over two tables: a plan or compile of one model run for the other shows.
        m = td.Model(tag, connection=raw.cursor())
        P = m.Concept("Person", identify_by={"id": Integer}, table_name="people_" + tag)
        P.age = m.Property(f"{P} has {Integer:age}")
        m.con.execute(f"INSERT INTO people_{tag} (id, age) VALUES " + ", ".join(map(str, rows)))
        models[tag] = (m, P)

    def plain(m, P, k):
        return m.where(P.age > k).select(P.id).to_df()["id"]

    def parameter(m, P, k):
        return m.where(P.age > Parameter("k")).select(P.id).to_df({"k": k})["id"]

    def set_operation(m, P, k):
        return td.union(m.where(P.age > k).select(P.id.alias("i")), m.where(P.age < -1).select(P.id.alias("i"))).to_df()["i"]

    def sql_text(m, P, k):
        sql = m.where(P.age > k).select(P.id).to_sql()
        # A fetch after execute holds the statement lock around both.
        with m.con.statement_lock():
            return [row[0] for row in m.con.execute(sql).fetchall()]

    roads = [plain, parameter, set_operation, sql_text]
    failures = []

    def work(tag, seed):
        m, P = models[tag]
        for i in range(rounds):
            k = (seed * 13 + i * 7) % 50
            road = roads[(seed + i) % len(roads)]
            try:
                got = sorted(int(v) for v in road(m, P, k))
            except Exception as exc:
                failures.append((tag, road.__name__, repr(exc)[:200]))
                continue
            if got != sorted(i for i, age in data[tag] if age > k):
                failures.append((tag, road.__name__, k, got[:5]))
            if i % 5 == 0:
                # A schema mark: the next run of this model resynchronises the shared catalog.
                m._schema_dirty = True

    threads = [threading.Thread(target=work, args=(tag, s), daemon=True) for s, tag in enumerate("abab")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    print("alive", sum(t.is_alive() for t in threads))
    print("failures", failures[:3])
    """
)


def test_threads_of_two_models_on_one_database_mix_every_road():
    # Two threads per model (they share its connection), every query road, resyncs of the shared catalog
    # throughout; each answer against the rows in plain Python.
    assert _run_child(MIXED_ROADS_ON_SHARED_CATALOG, "16", timeout=150) == ["alive 0", "failures []"]
