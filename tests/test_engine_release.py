"""A model's database goes away with the model: memory, file locks and the engine's own connection.

The engine keeps a connection of its own to its database, and the database keeps the engine through
its functions; a model that opened its database lets the engine go when it is freed (or when its
connection is closed through it), a caller's connection keeps the engine. Memory and file-lock checks
run in child processes, where nothing else holds the database.
"""
from __future__ import annotations

import gc
import os
import pathlib
import subprocess
import sys
import textwrap

import duckdb
import pytest

import tolvin_duckdb
from tolvin_duckdb import Integer, String
from tolvin_duckdb.query import set_active_model

PACKAGE = pathlib.Path(tolvin_duckdb.__file__).resolve().parent
ENGINE = PACKAGE / "marlo.duckdb_extension"
TABFM = PACKAGE / "anofox_tabfm.duckdb_extension"
UNSIGNED = {"allow_unsigned_extensions": "true"}

pytestmark = pytest.mark.skipif(not ENGINE.exists(), reason="marlo.duckdb_extension has not been built")

# A model the way a program makes one: a concept, 50 facts and one question, checked against plain
# Python so that an engine let go too early fails here as well.
MODEL_ROUND = textwrap.dedent(
    """
    import tolvin_duckdb as td
    from tolvin_duckdb import Integer, String

    def model_round(**kwargs):
        m = td.Model("m", **kwargs)
        Person = m.Concept("Person", identify_by={"name": String})
        Person.age = m.Property(f"{Person} is {Integer:age} years old")
        m.define(*[Person.new(name=f"p{i}", age=i) for i in range(50)])
        got = sorted(m.where(Person.age >= 40).select(Person.name).to_df()["name"])
        assert got == sorted(f"p{i}" for i in range(40, 50)), got
        return m
    """
)


def _run_child(script: str, *args: str, timeout: int = 300) -> list[str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PACKAGE.parent)
    env.pop("MARLO_DB_PATH", None)
    done = subprocess.run(
        [sys.executable, "-c", MODEL_ROUND + textwrap.dedent(script), *args],
        capture_output=True, text=True, timeout=timeout, env=env,
    )
    assert done.returncode == 0, done.stderr
    return [line for line in done.stdout.splitlines() if not line.startswith("LOADED ")]


def _opens_read_write_elsewhere(path: pathlib.Path) -> list[str]:
    """What another process finds in the file, opened read-write (it writes a row to prove it)."""
    script = """
    import sys, duckdb
    con = duckdb.connect(sys.argv[1])
    con.execute("INSERT INTO t VALUES (-1)")
    print(con.execute("SELECT count(*) FROM t").fetchone()[0])
    """
    return _run_child(script, str(path), timeout=60)


@pytest.mark.skipif(not pathlib.Path("/proc/self/statm").exists(), reason="reads the resident size from /proc")
def test_models_made_and_dropped_in_a_loop_give_their_memory_back():
    # Before the fix every model kept its whole database: about 4 MB a model, and about 3 MB for each
    # plain connection with an extension loaded. The bound is a leak bound: far above the noise (a few MB
    # over the rounds), and well below the growth of 15 rounds kept alive (38 MB or more).
    script = """
    import gc, os, duckdb
    import tolvin_duckdb.model_connection as mc

    def resident_mb():
        return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    def with_tabfm(**kwargs):
        m = model_round(**kwargs)
        assert mc.load_anofox_tabfm_extension(m)

    def plain(extension, release):
        con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        con.execute("LOAD '" + extension + "'")
        assert con.execute("SELECT " + release).fetchone()[0] is True
        con.close()

    package = os.path.dirname(mc.__file__)
    rounds = {
        "model": model_round,
        "model with tabfm": with_tabfm,
        "plain marlo": lambda: plain(os.path.join(package, "marlo.duckdb_extension"), "marlo_release_engine()"),
        "plain tabfm": lambda: plain(os.path.join(package, "anofox_tabfm.duckdb_extension"), "tabfm_release()"),
    }
    for name, one_round in rounds.items():
        for _ in range(5):
            one_round()
        gc.collect()
        before = resident_mb()
        for _ in range(15):
            one_round()
            gc.collect()
        print(name, round(resident_mb() - before))
    """
    if not TABFM.exists():
        pytest.skip("the tabular-model stand-in has not been built")
    growth = {}
    for line in _run_child(script):
        if line.startswith("LOADED ANOFOX_TABFM"):
            continue
        name, _, megabytes = line.rpartition(" ")
        growth[name] = int(megabytes)
    assert set(growth) == {"model", "model with tabfm", "plain marlo", "plain tabfm"}
    assert all(mb < 22 for mb in growth.values()), growth


@pytest.mark.parametrize("how", ["freed", "closed"])
def test_file_of_a_dropped_model_opens_read_write_in_another_process(tmp_path, how):
    # The model's process stays alive and waits while another process opens the file read-write.
    path = tmp_path / "dropped.db"
    script = f"""
    import gc, sys
    import tolvin_duckdb as td
    m = model_round(db_path=sys.argv[1])
    m.con.execute("CREATE TABLE t AS SELECT range AS x FROM range(100)")
    if {how!r} == "freed":
        del m
        td.Model()  # the dropped model is no longer the thread's active model
        gc.collect()
    else:
        m.con.close()
    print("dropped", flush=True)
    sys.stdin.readline()
    """
    env = dict(os.environ, PYTHONPATH=str(PACKAGE.parent))
    env.pop("MARLO_DB_PATH", None)
    child = subprocess.Popen(
        [sys.executable, "-c", MODEL_ROUND + textwrap.dedent(script), str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    try:
        line = child.stdout.readline()
        while line.startswith("LOADED "):
            line = child.stdout.readline()
        assert line == "dropped\n", child.stderr.read() if child.poll() is not None else line
        # Closed with a checkpoint: nothing is left in the write-ahead log.
        assert not pathlib.Path(str(path) + ".wal").exists()
        assert _opens_read_write_elsewhere(path) == ["101"]
    finally:
        child.communicate("\n", timeout=60)
    assert child.returncode == 0, child.stderr


def test_process_exit_with_a_live_file_model_checkpoints_and_ends(tmp_path):
    path = tmp_path / "exit.db"
    script = """
    import sys
    m = model_round(db_path=sys.argv[1])
    m.con.execute("CREATE TABLE t AS SELECT range AS x FROM range(10)")
    print("done")
    """
    assert _run_child(script, str(path), timeout=120) == ["done"]
    assert not pathlib.Path(str(path) + ".wal").exists()
    assert _opens_read_write_elsewhere(path) == ["11"]


def _people(model, count):
    Person = model.Concept("Person", identify_by={"name": String})
    Person.age = model.Property(f"{Person} is {Integer:age} years old")
    model.define(*[Person.new(name=f"p{i}", age=i) for i in range(count)])
    return Person


def _engine_works(model, table):
    """A question answered, and a foreign key checked on the engine's own connection."""
    Person = model.concept_index["Person"]
    got = sorted(model.where(Person.age < 3).select(Person.name).to_df()["name"])
    assert got == ["p0", "p1", "p2"]
    model.con.execute(f"CREATE TABLE IF NOT EXISTS {table}_parent(id INTEGER PRIMARY KEY)")
    model.con.execute(f"CREATE TABLE IF NOT EXISTS {table}_child(parent_id INTEGER)")
    assert model.con.execute(
        f"SELECT marlo_register_fk('{table}_child', 'parent_id', '{table}_parent', 'id')"
    ).fetchone()[0] is True


def _drop():
    """After `del`: the model is no longer the thread's active one either, and is collected."""
    set_active_model(None)
    gc.collect()


def test_two_models_on_one_file_the_second_keeps_the_engine_when_the_first_goes(tmp_path):
    path = str(tmp_path / "shared.db")

    def first_model_round():
        first = tolvin_duckdb.Model("first", db_path=path)
        _people(first, 10)
        return first

    first = first_model_round()
    second = tolvin_duckdb.Model("second", db_path=path)
    assert second.con.execute("SELECT count(*) FROM duckdb_databases() WHERE path = ?", [path]).fetchone()[0] == 1
    _people(second, 10)
    del first
    gc.collect()
    _engine_works(second, "after_first")
    del second
    _drop()
    assert _opens_read_write_elsewhere_with_table(path) == ["1"]


def _opens_read_write_elsewhere_with_table(path: str) -> list[str]:
    script = """
    import sys, duckdb
    con = duckdb.connect(sys.argv[1])
    con.execute("CREATE TABLE t(x INTEGER)")
    con.execute("INSERT INTO t VALUES (1)")
    print(con.execute("SELECT count(*) FROM t").fetchone()[0])
    """
    return _run_child(script, path, timeout=60)


@pytest.mark.parametrize("where", ["memory", "file"])
def test_callers_connection_keeps_the_engine_after_its_models_go(tmp_path, where):
    database = ":memory:" if where == "memory" else str(tmp_path / "caller.db")
    con = duckdb.connect(database, config=UNSIGNED)
    try:
        model = tolvin_duckdb.Model("caller", connection=con)
        _people(model, 5)
        if where == "file":
            # A model of its own on the same file joins the caller's database, and goes first.
            own = tolvin_duckdb.Model("own", db_path=database)
            assert own.con.execute("SELECT count(*) FROM Person").fetchone()[0] == 5
            del own
            gc.collect()
            _engine_works(model, "own_gone")
        del model
        _drop()
        # The caller's connection is the caller's: open, with its data and its engine.
        assert con.execute("SELECT count(*) FROM Person").fetchone()[0] == 5
        again = tolvin_duckdb.Model("again", connection=con)
        _people(again, 5)
        assert con.execute("SELECT count(*) FROM Person").fetchone()[0] == 5
        _engine_works(again, "again")
        del again
        _drop()
    finally:
        con.close()


def test_released_engine_refuses_further_work_with_a_clear_error():
    con = duckdb.connect(config=UNSIGNED)
    try:
        con.execute(f"LOAD '{ENGINE}'")
        con.execute("CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE child(parent_id INTEGER)")
        # Holds are counted: the engine is let go by the release that leaves none.
        assert [con.execute("SELECT marlo_acquire_engine()").fetchone()[0] for _ in range(2)] == [1, 2]
        assert con.execute("SELECT marlo_release_engine()").fetchone()[0] is False
        assert con.execute("SELECT marlo_register_fk('child', 'parent_id', 'parent', 'id')").fetchone()[0] is True
        assert con.execute("SELECT marlo_release_engine()").fetchone()[0] is True
        message = "marlo: the engine of this database was released"
        for statement in (
            "SELECT marlo_register_fk('child', 'parent_id', 'parent', 'id')",
            "SELECT marlo_acquire_engine()",
        ):
            with pytest.raises(duckdb.Error, match=message):
                con.execute(statement)
        # A model cannot be built on a database whose engine was let go.
        with pytest.raises(duckdb.Error, match=message):
            tolvin_duckdb.Model("late", connection=con)
        # Plain SQL is untouched, and a second release is harmless.
        assert con.execute("SELECT count(*) FROM parent").fetchone()[0] == 0
        assert con.execute("SELECT marlo_release_engine()").fetchone()[0] is True
    finally:
        con.close()


@pytest.mark.skipif(not TABFM.exists(), reason="the tabular-model stand-in has not been built")
def test_released_tabfm_stand_in_refuses_further_work_with_a_clear_error():
    con = duckdb.connect(config=UNSIGNED)
    try:
        con.execute(f"LOAD '{TABFM}'")
        con.execute("CREATE VIEW train AS SELECT 1.0 AS x, 'a' AS y UNION ALL SELECT 2.0, 'b'")
        con.execute("CREATE VIEW test AS SELECT 1.5 AS x")
        call = "SELECT count(*) FROM tabfm_classify('train', 'y', test := 'test')"
        assert con.execute(call).fetchone()[0] == 1
        assert con.execute("SELECT tabfm_release()").fetchone()[0] is True
        with pytest.raises(duckdb.Error, match="the extension's connection to this database was released"):
            con.execute(call)
    finally:
        con.close()
