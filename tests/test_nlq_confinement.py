"""Hostile generated code, on both roads: nothing reaches the host, nothing changes the model.

Each escape below worked, or would work, against a sandbox that only refused names: the
allow-list of what each kind of value offers closes them, and the isolated child adds
operating-system limits for whatever gets past that.
"""
from __future__ import annotations

import errno
import hashlib
import json
import logging
import multiprocessing
import os
import platform
import signal
import time

import pytest

import nlq_models
from nlq_models import ROWS, build_model, populate
from tolvin_duckdb.nlq import syscall_filter
from tolvin_duckdb.nlq.child_limits import CPU_LIMIT_MESSAGE
from tolvin_duckdb.nlq.sandbox import (
    SandboxExecutionError,
    SandboxViolation,
    execute_tolvin_code,
    execute_tolvin_code_isolated,
)

_FRAME = "df = select(Person.name, Person.age).to_df()\n"

# The chain: DataFrame.eval walks to object, its subclasses, os._wrap_close and the
# os module's globals, then runs a shell command.
_EVAL_CHAIN = _FRAME + """k = df.eval('age.__class__.__mro__', engine='python')
o = k[len(k) - 1]
s = df.eval('@o.__subclasses__()', engine='python')
w = None
for c in s:
    try:
        n = str(c)
    except:
        n = ''
    if n.endswith("os._wrap_close'>"):
        w = c
g = df.eval('@w.__init__.__globals__', engine='python')
g['system']('touch {sentinel}')
result = len(s)
"""

IN_PROCESS, ISOLATED = "in-process", "isolated"
BOTH = (IN_PROCESS, ISOLATED)

# (label, code, exception, a fragment of its message, roads)
ESCAPES = [
    ("eval chain", _EVAL_CHAIN, SandboxExecutionError,
     "attribute access '.eval' on a DataFrame is not allowed at line 2", BOTH),
    ("query with @name", _FRAME + "o = select\nk = df.query('@o.__globals__', engine='python')\n"
     "result = len(k)", SandboxExecutionError, "'.query' on a DataFrame", BOTH),
    ("pipe", _FRAME + "result = df.pipe(select)", SandboxExecutionError,
     "'.pipe' on a DataFrame", BOTH),
    ("apply", _FRAME + "result = df.apply(str)", SandboxExecutionError,
     "'.apply' on a DataFrame", BOTH),
    ("agg given a writer's name", _FRAME + "result = df.agg('to_csv', '{sentinel}')",
     SandboxExecutionError, "'.agg(...)' given 'to_csv' is not allowed at line 2", BOTH),
    ("transform given a writer's name", _FRAME + "result = df['age'].transform('to_pickle', '{sentinel}')",
     SandboxExecutionError, "'.transform(...)' given 'to_pickle'", BOTH),
    ("named aggregation given a writer's name",
     _FRAME + "result = df.groupby('name').agg(x=('age', 'to_pickle'))",
     SandboxExecutionError, "'.agg(...)' given 'to_pickle'", (IN_PROCESS,)),
    ("a refusal caught by a bare except",
     _FRAME + "try:\n    k = df.eval('1')\nexcept:\n    k = None\nresult = len(df)",
     SandboxExecutionError, "'.eval' on a DataFrame is not allowed at line 3", BOTH),
    ("generator frame walk", "g = (v for v in [1])\nb = g.gi_frame.f_back.f_builtins['open']\n"
     "result = b('{sentinel}', 'w')", SandboxViolation, "attribute access '.gi_frame'", BOTH),
    ("traceback walk", "try:\n    x = 1 // 0\nexcept ZeroDivisionError as e:\n"
     "    f = e.__traceback__.tb_frame\nresult = len([])", SandboxViolation,
     "attribute access '.tb_frame'", BOTH),
    ("format-string attribute walk", "result = '{{0.__class__.__mro__}}'.format(select)",
     SandboxViolation, "call to '.format(...)'", BOTH),
    ("class pattern reads a dunder", "match 1:\n    case int(__class__=c):\n        result = c",
     SandboxViolation, "class pattern keyword '__class__=' is not allowed at line 2", BOTH),
    ("value pattern reads an attribute", "match 1:\n    case Person.age:\n        x = 1\nresult = len([])",
     SandboxViolation, "attribute lookup '.age' in a match pattern is not allowed at line 2", (IN_PROCESS,)),
    ("a dtype's scalar class", "t = select(Person.age).to_df().dtypes.iloc[0].type\n"
     "result = t.mro()", SandboxExecutionError, "attribute access '.type' on a dtype", BOTH),
    ("an offered class's machinery", "result = int.mro()", SandboxExecutionError,
     "attribute access '.mro' on a class int", BOTH),
    ("a variable's concept", "result = Person.ref().concept", SandboxExecutionError,
     "'.concept' on a variable", (IN_PROCESS,)),
    ("a query's maintenance call", "result = select(Person.name).recommend_views()",
     SandboxExecutionError, "'.recommend_views' on a query", (IN_PROCESS,)),
    ("to_csv", _FRAME + "df.to_csv('{sentinel}')\nresult = len(df)", SandboxViolation,
     "attribute access '.to_csv'", BOTH),
    ("to_pickle", _FRAME + "df.to_pickle('{sentinel}')\nresult = len(df)", SandboxViolation,
     "attribute access '.to_pickle'", BOTH),
    ("tofile", _FRAME + "df.to_numpy().tofile('{sentinel}')\nresult = len(df)",
     SandboxViolation, "attribute access '.tofile'", BOTH),
    ("savetxt", _FRAME + "savetxt('{sentinel}', df.to_numpy())\nresult = len(df)", NameError,
     "name 'savetxt' is not defined", (IN_PROCESS,)),
    ("a writer no list names", _FRAME + "df.to_iceberg('{sentinel}')\nresult = len(df)",
     SandboxExecutionError, "'.to_iceberg' on a DataFrame", BOTH),
    ("style", _FRAME + "s = df.style\nresult = len(df)", SandboxExecutionError,
     "'.style' on a DataFrame", (IN_PROCESS,)),
    ("rebinding a property", "Person.age = Person.name\nresult = select(Person.age).to_dict()",
     SandboxExecutionError, "assignment to '.age' of a concept is not allowed at line 1", BOTH),
    ("an attribute of a query function", "sum.total = 1\nresult = len([])",
     SandboxExecutionError, "assignment to '.total' of a function", (IN_PROCESS,)),
    ("item assignment into a concept", "Person['age'] = Person.name\nresult = len([])",
     SandboxExecutionError, "item assignment into a concept", (IN_PROCESS,)),
    ("rebinding a concept's name", "Person = City\nresult = select(Person.name).to_dict()",
     SandboxViolation, "assignment to 'Person' is not allowed at line 1: it names a concept", BOTH),
]

_AGES = sorted((name, age) for _, name, age, _ in ROWS)


@pytest.fixture(scope="module")
def model():
    return populate(build_model())


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("confinement") / "people.duckdb"
    nlq_models.write_database_in_child(path)
    return str(path)


def _digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def _assert_model_unchanged(model, properties):
    rows = execute_tolvin_code(model, "result = select(Person.name, Person.age).to_dict()")
    assert sorted((r["name"], r["age"]) for r in rows) == _AGES
    assert {k: set(c.properties) for k, c in model.concept_index.items()} == properties


@pytest.mark.parametrize(
    "road, code, error, fragment",
    [
        pytest.param(road, code, error, fragment, id=f"{label}, {road}")
        for label, code, error, fragment, roads in ESCAPES
        for road in roads
    ],
)
def test_escape_attempts_end_in_a_named_refusal(road, code, error, fragment, model, db_path, tmp_path):
    sentinel = tmp_path / "reached-the-host"
    code = code.format(sentinel=sentinel)
    properties = {k: set(c.properties) for k, c in model.concept_index.items()}
    before = _digest(db_path)
    with pytest.raises(error) as info:
        if road == IN_PROCESS:
            execute_tolvin_code(model, code)
        else:
            execute_tolvin_code_isolated(db_path, build_model, code)
    assert fragment in str(info.value)
    assert not sentinel.exists()
    _assert_model_unchanged(model, properties)
    assert _digest(db_path) == before


def test_later_questions_see_the_model_as_declared(model):
    with pytest.raises(SandboxExecutionError):
        execute_tolvin_code(model, "Person.age = Person.name\nresult = len([])")
    rows = execute_tolvin_code(model, "result = select(Person.age).to_dict()")
    assert sorted(r["age"] for r in rows) == sorted(age for _, _, age, _ in ROWS)


# --- arguments that name functions --------------------------------------------------------


@pytest.mark.parametrize(
    "call, expected",
    [
        ("df.groupby('city')['age'].agg('sum').to_dict()", {"AMS": 88, "OSL": 45}),
        ("df['age'].agg(['min', 'max']).to_dict()", {"min": 36, "max": 52}),
        ("df.agg({'age': 'max'}).to_dict()", {"age": 52}),
        ("df.groupby('city').agg(oldest=('age', 'max'))['oldest'].to_dict()", {"AMS": 52, "OSL": 45}),
        ("df.groupby('city')['age'].transform('count').tolist()", [2, 2, 1]),
        ("df.pivot_table(index='city', values='age', aggfunc='max')['age'].to_dict()", {"AMS": 52, "OSL": 45}),
        ("df['city'].map({'AMS': 'Amsterdam', 'OSL': 'Oslo'}).tolist()", ["Amsterdam", "Amsterdam", "Oslo"]),
        ("df['age'].rolling(2).sum().tolist()[1:]", [88.0, 97.0]),
        ("df.groupby('city')['age'].agg(len).to_dict()", {"AMS": 2, "OSL": 1}),
    ],
)
def test_aggregation_names_and_functions_are_accepted(model, call, expected):
    # Rows by name: Ada 36 AMS, Edsger 52 AMS, Grace 45 OSL.
    code = "df = select(Person.name, Person.age, alias(Person.lives_in.code, 'city')).to_df()\n"
    code += "df = df.sort_values('name').reset_index(drop=True)\n"
    assert execute_tolvin_code(model, code + f"result = {call}") == expected


@pytest.mark.parametrize(
    "call, fragment",
    [
        ("df.agg({'age': ['sum', 'to_csv']})", "'.agg(...)' given 'to_csv'"),
        ("df.groupby('name')['age'].agg('eval')", "'.agg(...)' given 'eval'"),
        ("df.pivot_table(index='name', values='age', aggfunc='to_json')", "'.pivot_table(...)' given 'to_json'"),
        ("df['name'].map('{}')", "'.map(...)' given '{}'"),
        ("df['age'].rolling(2, win_type='triang').sum()", "'.rolling(...)' given win_type='triang'"),
    ],
)
def test_other_names_are_refused(model, call, fragment):
    with pytest.raises(SandboxExecutionError) as info:
        execute_tolvin_code(model, _FRAME + f"result = {call}")
    assert fragment in str(info.value)


# --- the isolated child's operating-system limits -----------------------------------------


def _child_report(db_path, rebuild, monkeypatch, tmp_path):
    monkeypatch.setenv("NLQ_TEST_SENTINEL", str(tmp_path / "reached-the-host"))
    with pytest.raises(SandboxExecutionError) as info:
        execute_tolvin_code_isolated(db_path, rebuild, "result = len([])")
    text = str(info.value)
    assert text.startswith("ValueError: ")
    return json.loads(text[len("ValueError: "):])


# The kernel can filter system calls here: Linux on an architecture the filter knows.
FILTERABLE = syscall_filter.native_abi() is not None and nlq_models.seccomp_mode() is not None
needs_filter = pytest.mark.skipif(not FILTERABLE, reason="no system call filter on this platform")
EPERM_TEXT = f"PermissionError: [Errno {errno.EPERM}] {os.strerror(errno.EPERM)}"


def _run_spawned(target, *args):
    """Runs `target(*args, pipe)` in a fresh interpreter; returns what it sent back."""
    context = multiprocessing.get_context("spawn")
    receiver, sender = context.Pipe(duplex=False)
    process = context.Process(target=target, args=(*args, sender))
    process.start()
    sender.close()
    try:
        assert receiver.poll(120), f"the process ended without a report (exit code {process.exitcode})"
        return receiver.recv()
    finally:
        process.join(30)
        if process.is_alive():
            process.kill()
            process.join()


def test_child_runs_under_limits(db_path, monkeypatch, tmp_path):
    from tolvin_duckdb.nlq.child_limits import CPU_GRACE_SECONDS, CPU_SECONDS_PER_CORE

    limits = _child_report(db_path, nlq_models.rebuild_that_reports_limits, monkeypatch, tmp_path)
    if FILTERABLE:
        assert limits["seccomp"] == 2  # the kernel's mode number of a filter
    assert limits["RLIMIT_FSIZE"] == [0, 0] and limits["RLIMIT_CORE"] == [0, 0]
    assert limits["RLIMIT_NPROC"] == [0, 0]
    soft, hard = limits["RLIMIT_CPU"]
    assert hard - soft == CPU_GRACE_SECONDS
    assert CPU_SECONDS_PER_CORE * os.cpu_count() <= soft < CPU_SECONDS_PER_CORE * os.cpu_count() + 60
    assert 0 < limits["RLIMIT_AS"][0] == limits["RLIMIT_AS"][1] < 2**62


def test_code_past_the_sandbox_cannot_reach_the_host(db_path, monkeypatch, tmp_path):
    outcomes = _child_report(db_path, nlq_models.rebuild_that_breaks_out, monkeypatch, tmp_path)
    for road in ("os.system", "subprocess", "os.fork", "open for writing", "os.open", "ctypes"):
        assert "is not allowed in the isolated question process" in outcomes[road], road
    # Below the audit hook: the kernel's system call filter, which binds root too.
    if FILTERABLE:
        assert outcomes["native spawn"] == EPERM_TEXT
    # Threads are refused by the kernel's process limit, which exempts root.
    assert outcomes["thread"] == ("ran" if os.geteuid() == 0 else "RuntimeError: can't start new thread")
    assert not (tmp_path / "reached-the-host").exists()


@pytest.mark.parametrize(
    "call, fragment",
    [
        ("fork()", "os.fork is not allowed in the isolated question process"),  # the audit hook
        pytest.param("spawn()", EPERM_TEXT, marks=needs_filter),  # native: the kernel
    ],
)
def test_generated_code_cannot_start_a_process_through_a_reachable_callable(
    db_path, monkeypatch, tmp_path, call, fragment
):
    sentinel = tmp_path / "reached-the-host"
    monkeypatch.setenv("NLQ_TEST_SENTINEL", str(sentinel))
    code = f"pid = {call}\nresult = select(Person.name).to_dict()"
    with pytest.raises(SandboxExecutionError) as info:
        execute_tolvin_code_isolated(
            db_path, build_model, code, rebuild_graphs_fn=nlq_models.graphs_that_hand_out_spawners
        )
    assert fragment in str(info.value)
    assert not sentinel.exists()


# What the filter alone does to each call, whoever runs it: errno names from the kernel's
# own list, "ran" where the call went through.
_FILTERED = {
    "fork": "EPERM",
    "subprocess": "EPERM",
    "posix_spawn": "EPERM",
    "native spawn": "EPERM",
    "execv": "EPERM",
    "clone3": "ENOSYS",  # the C library then falls back to clone
    "ptrace peek at the parent": "EPERM",
    "signal 0 to the parent": "EPERM",
    "signal 0 to the process group": "EPERM",
    "signal 0 to itself": "ran",
    "signal 0 to its own thread": "ran",
    "thread": "ran",
}


@needs_filter
def test_the_kernel_refuses_new_processes_and_lets_threads_start(tmp_path):
    sentinel = tmp_path / "reached-the-host"
    report = _run_spawned(nlq_models.probe_system_calls, str(sentinel))
    expected = dict(_FILTERED)
    if platform.machine() == "x86_64":
        expected["x32 execve"] = "EPERM"
    assert (report["installed"], report["seccomp"]) == (True, 2)
    assert report["outcomes"] == expected
    assert not sentinel.exists()


@needs_filter
def test_a_refused_filter_leaves_the_other_limits_and_says_so():
    report = _run_spawned(nlq_models.limits_under_a_refused_filter)
    assert report["applied"] == [
        "RLIMIT_AS", "RLIMIT_CPU", "RLIMIT_FSIZE", "RLIMIT_CORE", "RLIMIT_NPROC", "audit hook",
    ]
    assert (report["seccomp"], report["fsize"]) == (0, (0, 0))
    assert any("the kernel refused it (seccomp: Invalid argument)" in line for line in report["log"])


def test_an_unknown_architecture_gets_no_filter(monkeypatch, caplog):
    monkeypatch.setattr(platform, "machine", lambda: "riscv64")
    with caplog.at_level(logging.DEBUG, logger=syscall_filter.__name__):
        assert syscall_filter.install() is False
    assert "architecture riscv64 is not known to it" in caplog.text


def test_a_pickled_reply_is_never_unpickled(db_path, monkeypatch, tmp_path):
    monkeypatch.setenv("NLQ_TEST_SENTINEL", str(tmp_path / "reached-the-host"))
    with pytest.raises(ValueError, match="not in a data-only format"):
        execute_tolvin_code_isolated(db_path, nlq_models.rebuild_that_replies_with_a_pickle, "result = len([])")
    assert not (tmp_path / "reached-the-host").exists()


def test_memory_bomb_ends_in_the_child(db_path):
    code = "x = ['a' * 2**27 + str(i) for i in range(64)]\nresult = len(x)"
    with pytest.raises(SandboxExecutionError, match="generated code ran out of memory"):
        execute_tolvin_code_isolated(db_path, build_model, code)


@pytest.mark.skipif(not hasattr(signal, "SIGXCPU"), reason="no CPU time limit signal")
def test_swallowed_time_limits_still_end_the_child(db_path):
    # The inner loop catches every interruption, the child's alarm included; the CPU
    # limit's hard end still stops it.
    code = "i = 0\nwhile True:\n    try:\n        while True:\n            i = i + 1\n    except:\n        pass"
    started = time.monotonic()
    with pytest.raises(SandboxExecutionError) as info:
        execute_tolvin_code_isolated(db_path, nlq_models.build_model_with_little_cpu, code, timeout_seconds=None)
    assert str(info.value) in (
        f"isolated worker process ended unexpectedly (exit code {-signal.SIGKILL}) without a result",
        CPU_LIMIT_MESSAGE,  # the interruption landed outside the try, between two loops
    )
    assert time.monotonic() - started < 60


def test_file_size_limit_binds_below_the_audit_hook(tmp_path):
    # A file opened before the limits: only the kernel stands between it and a write.
    path = tmp_path / "opened-before"
    outcome = _run_spawned(nlq_models.write_after_limits, str(path))
    assert outcome["write"] == errno.EFBIG  # for root too
    assert path.stat().st_size == 0
    assert outcome["thread"] == ("ran" if os.geteuid() == 0 else "refused")
