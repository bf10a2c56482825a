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
import time
import types

import pytest

from tolvin_duckdb import optional_modules

ROUNDS = 20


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
    # The race sits in the first import of the lazily loaded modules, so each
    # run is a new interpreter.
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        runs = list(pool.map(lambda _: _run_child(EIGHT_THREADS_DEFINE, timeout=120), range(ROUNDS)))
    for lines in runs:
        assert lines == ["alive 0", "counts [2, 2, 2, 2, 2, 2, 2, 2]", "errors []"]


def test_optional_module_waits_for_a_module_another_thread_is_importing(tmp_path, monkeypatch):
    # A module whose body takes a while: the second thread asks for one of its
    # names while the first is still running that body.
    package = tmp_path / "slow_optional_pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "slow.py").write_text(
        "import time\nstarted = True\ntime.sleep(0.5)\ndef service():\n    return 'ready'\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("slow_optional_pkg", "slow_optional_pkg.slow"):
        monkeypatch.delitem(sys.modules, name, raising=False)

    importer = threading.Thread(target=__import__, args=("slow_optional_pkg.slow",), daemon=True)
    importer.start()
    deadline = time.monotonic() + 5
    while not isinstance(sys.modules.get("slow_optional_pkg.slow"), types.ModuleType):
        assert time.monotonic() < deadline, "the importing thread never started"
        time.sleep(0.005)
    found = optional_modules.optional_attr("slow_optional_pkg.slow", "service")
    importer.join(5)
    assert found is not None and found() == "ready"
