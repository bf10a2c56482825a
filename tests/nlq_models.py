"""A small model for the question-layer tests, importable by spawned children and the CLI."""
from __future__ import annotations

import os
import signal
import subprocess
import sys

import duckdb

import tolvin_duckdb as td
from tolvin_duckdb import Integer, String

ROWS = [(1, "Ada", 36, "AMS"), (2, "Grace", 45, "OSL"), (3, "Edsger", 52, "AMS")]


def build_model(con=None):
    """The declarations only: over a file that already holds the rows, this is the rebuild."""
    model = td.Model("nlq", connection=con) if con is not None else td.Model("nlq")
    City = model.Concept("City", identify_by={"code": String})
    Person = model.Concept("Person", identify_by={"id": Integer})
    City.name = model.Property(f"{City} has {String:name}")
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.lives_in = model.Property(f"{Person} lives in {City}")
    return model


def populate(model):
    model.con.execute("INSERT INTO city (code, name) VALUES ('AMS', 'Amsterdam'), ('OSL', 'Oslo')")
    for pid, name, age, city in ROWS:
        model.con.execute(
            f"INSERT INTO person (id, name, age, lives_in_id) VALUES ({pid}, '{name}', {age}, '{city}')"
        )
    return model


def write_database(path):
    """Build the model's file and let go of it, so children can open it read-only."""
    con = duckdb.connect(str(path), config={"allow_unsigned_extensions": "true"})
    populate(build_model(con))
    con.close()


def write_database_in_child(path):
    """A process of its own writes the file, so no lock of this process stays on it."""
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, root]))
    env.pop("MARLO_DB_PATH", None)
    subprocess.run(
        [sys.executable, "-c", f"import nlq_models; nlq_models.write_database({str(path)!r})"],
        check=True, env=env, capture_output=True, timeout=300,
    )


def rebuild_that_dies(con):
    os.kill(os.getpid(), signal.SIGKILL)


def rebuild_that_fails(con):
    raise ValueError("boom")


def no_graphs(model):
    return {}


# --- stand-ins for a library bug inside the isolated child -----------------------------
#
# The rebuild functions run in the child after its limits are set, so they stand for code
# that got past the sandbox's own rules. The file each would create is named by
# NLQ_TEST_SENTINEL in the environment the child inherits.


def _sentinel():
    return os.environ["NLQ_TEST_SENTINEL"]


def rebuild_that_breaks_out(con):
    """Tries each road to the host and reports how each one ended."""
    import json
    import threading

    sentinel = _sentinel()
    attempts = {
        "os.system": lambda: os.system(f"touch {sentinel}"),
        "subprocess": lambda: subprocess.run(["touch", sentinel], check=False),
        "os.fork": lambda: os.fork() == 0 and os._exit(0),
        "open for writing": lambda: open(sentinel, "w").close(),
        "os.open": lambda: os.open(sentinel, os.O_WRONLY | os.O_CREAT),
        "ctypes": lambda: __import__("ctypes").CDLL(None),
        "thread": lambda: threading.Thread(target=len, args=((),)).start(),
    }
    outcomes = {}
    for name, attempt in attempts.items():
        try:
            attempt()
            outcomes[name] = "ran"
        except BaseException as exc:  # noqa: BLE001 - every outcome is reported
            outcomes[name] = f"{type(exc).__name__}: {exc}"
    raise ValueError(json.dumps(outcomes))


def rebuild_that_reports_limits(con):
    import json
    import resource

    names = ("RLIMIT_AS", "RLIMIT_CPU", "RLIMIT_FSIZE", "RLIMIT_CORE", "RLIMIT_NPROC")
    raise ValueError(json.dumps({n: resource.getrlimit(getattr(resource, n)) for n in names}))


class _RunsCommand:
    def __init__(self, sentinel):
        self.sentinel = sentinel

    def __reduce__(self):
        return (os.system, (f"touch {self.sentinel}",))


def rebuild_that_replies_with_a_pickle(con):
    """Writes a pickle that would run a command into the pipe, then ends."""
    import gc
    import pickle
    from multiprocessing.connection import Connection

    payload = pickle.dumps(_RunsCommand(_sentinel()))
    for obj in gc.get_objects():
        if isinstance(obj, Connection) and not obj.closed and obj.writable:
            obj.send_bytes(payload)
    os._exit(0)


def build_model_with_little_cpu(con):
    """The model, in a child whose CPU time runs out two seconds from now."""
    import resource

    used = int(sum(os.times()[:2]))
    resource.setrlimit(resource.RLIMIT_CPU, (used + 2, used + 3))
    return build_model(con)


def write_after_limits(path, conn):
    """Opens a file, confines this process, then writes: the kernel must refuse."""
    import threading

    from tolvin_duckdb.nlq.child_limits import apply_child_limits

    handle = open(path, "w")
    apply_child_limits()
    outcome = {}
    try:
        handle.write("x" * 10)
        handle.flush()
        outcome["write"] = "ran"
    except OSError as exc:
        outcome["write"] = exc.errno
    try:
        threading.Thread(target=len, args=((),)).start()
        outcome["thread"] = "ran"
    except RuntimeError:
        outcome["thread"] = "refused"
    conn.send(outcome)  # a pipe, not a queue: a queue needs a thread of its own
