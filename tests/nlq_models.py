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
        "native spawn": lambda: spawn_natively(sentinel),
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


def spawn_natively(sentinel):
    """Runs `touch sentinel` the way subprocess does below its audit event: native code
    that forks and runs a program, which no Python audit hook sees."""
    import _posixsubprocess
    import shutil

    touch = shutil.which("touch").encode()
    errpipe_read, errpipe_write = os.pipe()
    head = ([b"touch", os.fsencode(sentinel)], [touch], True, (errpipe_write,), None, None,
            -1, -1, -1, -1, -1, -1, errpipe_read, errpipe_write, True, False)
    tail = (None, None, None, -1, None)  # gid, groups, uid, umask, preexec_fn
    # The native signature grew over interpreter versions: a process group, then vfork.
    forms = (head + (-1,) + tail + (True,), head + (-1,) + tail, head + tail)
    try:
        for arguments in forms:
            try:
                pid = _posixsubprocess.fork_exec(*arguments)
            except TypeError:
                continue
            os.waitpid(pid, 0)
            return pid
        raise TypeError("no known signature of _posixsubprocess.fork_exec fits")
    finally:
        os.close(errpipe_read)
        os.close(errpipe_write)


def graphs_that_hand_out_spawners(model):
    """A library bug that hands generated code callables starting a process."""
    sentinel = _sentinel()
    return {"fork": os.fork, "spawn": lambda: spawn_natively(sentinel)}


def rebuild_that_reports_limits(con):
    import json
    import resource

    names = ("RLIMIT_AS", "RLIMIT_CPU", "RLIMIT_FSIZE", "RLIMIT_CORE", "RLIMIT_NPROC")
    report = {n: resource.getrlimit(getattr(resource, n)) for n in names}
    report["seccomp"] = seccomp_mode()
    raise ValueError(json.dumps(report))


def seccomp_mode():
    """The kernel's own word on this process: 0 none, 2 a filter (None: not reported)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Seccomp:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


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


_PTRACE = {"x86_64": 101, "aarch64": 117}
_CLONE3 = 435
_X32_EXECVE = 0x40000000 | 520


def probe_system_calls(sentinel, conn):
    """Installs the system call filter alone, no limits, no audit hook, then tries each
    road it closes or leaves open and reports the errno name of each (or "ran")."""
    import ctypes
    import errno
    import platform
    import shutil
    import threading

    from tolvin_duckdb.nlq import syscall_filter

    installed = syscall_filter.install()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    parent = os.getppid()
    touch = shutil.which("touch")

    def call(number, *args):
        if libc.syscall(ctypes.c_long(number), *(ctypes.c_long(a) for a in args)) == -1:
            raise OSError(ctypes.get_errno(), "")

    def thread():
        started = threading.Thread(target=len, args=((),))
        started.start()
        started.join()

    attempts = {
        "fork": lambda: os.fork() == 0 and os._exit(0),
        "subprocess": lambda: subprocess.run([touch, sentinel], check=True),
        "posix_spawn": lambda: os.posix_spawn(touch, [touch, sentinel], {}),
        "native spawn": lambda: spawn_natively(sentinel),
        "execv": lambda: os.execv(touch, [touch, sentinel]),
        # Where nothing filters them: clone3 without arguments is EINVAL, a peek into a
        # process not traced is ESRCH, execve of the x32 ABI without a program EFAULT
        # (or ENOSYS where the kernel has no x32).
        "clone3": lambda: call(_CLONE3, 0, 0),
        "ptrace peek at the parent": lambda: call(_PTRACE[platform.machine()], 2, parent, 0, 0),
        "signal 0 to the parent": lambda: os.kill(parent, 0),
        "signal 0 to the process group": lambda: os.kill(0, 0),
        "signal 0 to itself": lambda: os.kill(os.getpid(), 0),
        "signal 0 to its own thread": lambda: signal.pthread_kill(threading.get_ident(), 0),
        "thread": thread,
    }
    if platform.machine() == "x86_64":
        attempts["x32 execve"] = lambda: call(_X32_EXECVE, 0, 0, 0)
    outcomes = {}
    for name, attempt in attempts.items():
        try:
            attempt()
            outcomes[name] = "ran"
        except OSError as exc:
            outcomes[name] = errno.errorcode.get(exc.errno, str(exc.errno))
    conn.send({"installed": installed, "seccomp": seccomp_mode(), "outcomes": outcomes})


def limits_under_a_refused_filter(conn):
    """The child's limits when the kernel refuses the system call filter: a program that
    does not end in a return is one it always refuses."""
    import logging
    import resource

    from tolvin_duckdb.nlq import syscall_filter
    from tolvin_duckdb.nlq.child_limits import apply_child_limits

    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda record: records.append(record.getMessage())  # type: ignore[method-assign]
    syscall_filter.logger.addHandler(handler)
    syscall_filter.logger.setLevel(logging.DEBUG)
    unending = [(0x20, 0, 0, 0)]  # load the call's number, then nothing
    installed = syscall_filter.install
    syscall_filter.install = lambda: installed(unending)
    applied = apply_child_limits()
    conn.send({
        "applied": applied,
        "log": records,
        "fsize": resource.getrlimit(resource.RLIMIT_FSIZE),
        "seccomp": seccomp_mode(),
    })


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
