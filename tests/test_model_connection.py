"""Extension loading: the candidate search, its printed lines and the post-load settings."""
from __future__ import annotations

import os
import sys
import types
from pathlib import Path

import duckdb
import pytest

import tolvin_duckdb.model_connection as mc
from tolvin_duckdb.compiler import catalog_sync, marlo_join_optimizer

RELEASE = "build/release/extension/marlo/marlo.duckdb_extension"
DEBUG = "build/debug/extension/marlo/marlo.duckdb_extension"


class RecordingConnection:
    """Stands in for the model's connection: records each statement, fails the chosen ones."""

    def __init__(self, fail=lambda sql: False):
        self.statements: list[str] = []
        self._fail = fail

    def execute(self, sql, params=None):
        self.statements.append(sql)
        if self._fail(sql):
            raise duckdb.IOException(f"cannot run {sql}")
        return self


def fake_model(fail=lambda sql: False):
    return types.SimpleNamespace(con=RecordingConnection(fail))


@pytest.fixture
def layout(tmp_path, monkeypatch):
    """A working directory and a package directory with nothing in them.

    The module file sits at root/x/pkg/model_connection.py, so the two build
    candidates beside the source tree live under root.
    """
    cwd = tmp_path / "cwd"
    package = tmp_path / "root" / "x" / "pkg"
    cwd.mkdir()
    package.mkdir(parents=True)
    monkeypatch.chdir(cwd)
    monkeypatch.setattr(mc, "__file__", str(package / "model_connection.py"))
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    return {
        "cwd_release": cwd / RELEASE,
        "cwd_debug": cwd / DEBUG,
        "root_release": tmp_path / "root" / RELEASE,
        "root_debug": tmp_path / "root" / DEBUG,
        "package": package / "marlo.duckdb_extension",
    }


def _place(path: Path) -> str:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"not really an extension")
    return str(path)


def _load_stmt(path: str) -> str:
    return "LOAD '" + path.replace("'", "''") + "';"


POST_LOAD = ["SELECT marlo_clear_catalog();", "SET enable_marlo_join = true;"]


@pytest.mark.parametrize(
    "present, failing, expected_lines, expected_loads, loaded",
    [
        # The relative release file fails; "./" names the same file, so it is
        # tried and reported twice; the missing debug file is passed over.
        (
            ["cwd_release"],
            ["cwd_release", "marlo"],
            ["Error loading {cwd_release}: ", "Error loading {cwd_release}: ", "Error loading marlo: "],
            ["{cwd_release}", "{cwd_release}", "marlo"],
            False,
        ),
        # The first file beside the source tree loads: nothing after it is tried.
        (
            ["root_release", "root_debug", "package"],
            [],
            ["LOADED MARLO FROM: {root_release}"],
            ["{root_release}"],
            True,
        ),
        # Nothing on disk, installed by name: silent success.
        ([], [], [], ["marlo"], True),
        # An earlier candidate fails, a later one loads.
        (
            ["cwd_debug", "package"],
            ["cwd_debug"],
            ["Error loading {cwd_debug}: ", "Error loading {cwd_debug}: ", "LOADED MARLO FROM: {package}"],
            ["{cwd_debug}", "{cwd_debug}", "{package}"],
            True,
        ),
        # Nothing anywhere.
        ([], ["marlo"], ["Error loading marlo: "], ["marlo"], False),
    ],
)
def test_candidate_search(layout, capsys, present, failing, expected_lines, expected_loads, loaded):
    paths = {key: _place(layout[key]) for key in present}
    failing_stmts = {
        "LOAD marlo;" if key == "marlo" else _load_stmt(str(layout[key])) for key in failing
    }
    model = fake_model(lambda sql: sql in failing_stmts)

    assert mc.load_marlo_extension(model) is loaded

    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == len(expected_lines)
    for line, expected in zip(lines, expected_lines):
        assert line.startswith(expected.format(**paths))
        if line.startswith("Error loading"):
            assert "cannot run LOAD" in line
    loads = [s for s in model.con.statements if s.startswith("LOAD")]
    assert loads == [
        "LOAD marlo;" if e == "marlo" else _load_stmt(e.format(**paths)) for e in expected_loads
    ]
    assert (model.con.statements[len(loads):] == POST_LOAD) is loaded


def test_single_quote_in_working_directory_is_doubled(tmp_path, monkeypatch, capsys):
    cwd = tmp_path / "it's here"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    monkeypatch.setattr(mc, "__file__", str(tmp_path / "a" / "b" / "model_connection.py"))
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    path = _place(cwd / RELEASE)
    model = fake_model()

    assert mc.load_marlo_extension(model)
    assert model.con.statements[0] == "LOAD '" + path.replace("'", "''") + "';"
    assert "it''s here" in model.con.statements[0]
    assert capsys.readouterr().out == f"LOADED MARLO FROM: {path}\n"


def test_failed_load_reaches_duckdb_and_reports_its_error(layout, capsys):
    """A real connection refuses a file that is no extension; the search goes on."""
    path = _place(layout["package"])
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"SET extension_directory = '{layout['package'].parent / 'ext'}'")
    model = types.SimpleNamespace(con=con)

    assert mc.load_marlo_extension(model) is False
    out = capsys.readouterr().out
    # DuckDB's error texts may span several lines; each report starts its own.
    reports = [line for line in out.splitlines() if line.startswith("Error loading ")]
    assert len(reports) == 2
    assert reports[0].startswith(f"Error loading {path}: ")
    assert len(reports[0]) > len(f"Error loading {path}: ")
    assert reports[1].startswith("Error loading marlo: ")


# --- post-load settings -------------------------------------------------------------


@pytest.fixture
def no_onnxruntime(monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)


def test_post_load_statements_and_epoch(no_onnxruntime, capsys):
    model = fake_model()
    before = catalog_sync.current_sync_epoch()

    mc._post_load_marlo_extension(model)

    assert model.con.statements == POST_LOAD
    assert catalog_sync.current_sync_epoch() == before + 1
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("switch, text", [(True, "true"), (1, "true"), (False, "false"), (0, "false"), (None, "false"), ("", "false")])
def test_join_switch_sent_by_truth(no_onnxruntime, monkeypatch, switch, text):
    monkeypatch.setattr(marlo_join_optimizer, "_is_marlo_join_enabled", switch)
    model = fake_model()
    mc._post_load_marlo_extension(model)
    assert model.con.statements[1] == f"SET enable_marlo_join = {text};"


def _boom(*_args):
    raise RuntimeError("boom")


@pytest.mark.parametrize(
    "failing_step, warning",
    [
        ("clear", "WARNING: marlo_clear_catalog() failed after loading marlo: "),
        ("epoch", "WARNING: invalidate_sync_epoch() failed after loading marlo: boom"),
        ("join", "WARNING: setting enable_marlo_join failed after loading marlo: "),
        ("onnx", "WARNING: setting marlo_onnxruntime_override_path failed after loading marlo: boom"),
    ],
)
def test_each_post_load_step_fails_alone(monkeypatch, capsys, failing_step, warning):
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: "/opt/ort/libonnxruntime.so.1")
    if failing_step == "epoch":
        monkeypatch.setattr(catalog_sync, "invalidate_sync_epoch", _boom)
    if failing_step == "onnx":
        monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", _boom)
    failing_sql = {"clear": "SELECT marlo_clear_catalog();", "join": "SET enable_marlo_join = true;"}
    model = fake_model(lambda sql: sql == failing_sql.get(failing_step))

    mc._post_load_marlo_extension(model)

    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and lines[0].startswith(warning)
    # Every other step still ran.
    expected = ["SELECT marlo_clear_catalog();", "SET enable_marlo_join = true;"]
    if failing_step != "onnx":
        expected.append("SET marlo_onnxruntime_override_path = '/opt/ort/libonnxruntime.so.1';")
    assert model.con.statements == expected


@pytest.mark.parametrize(
    "lib_path, statement",
    [
        ("/opt/it's/libonnxruntime.so.1.17.0", "SET marlo_onnxruntime_override_path = '/opt/it''s/libonnxruntime.so.1.17.0';"),
        ("", None),
        (None, None),
    ],
)
def test_onnx_override_setting(monkeypatch, lib_path, statement):
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: lib_path)
    model = fake_model()
    mc._post_load_marlo_extension(model)
    assert model.con.statements[2:] == ([statement] if statement else [])


# --- the ONNX Runtime library of the installed package --------------------------------


@pytest.fixture
def fake_ort(tmp_path, monkeypatch):
    """An installed `onnxruntime` package with an empty capi directory and no mapped files."""
    package = tmp_path / "site" / "onnxruntime"
    (package / "capi").mkdir(parents=True)
    module = types.ModuleType("onnxruntime")
    module.__file__ = str(package / "__init__.py")
    monkeypatch.setitem(sys.modules, "onnxruntime", module)
    monkeypatch.setattr(mc, "open", _maps_with([]), raising=False)
    return package


def _maps_with(lines):
    def fake_open(path, *args, **kwargs):
        assert path == "/proc/self/maps"
        import io

        return io.StringIO("".join(line + "\n" for line in lines))

    return fake_open


def _raising_open(path, *args, **kwargs):
    raise FileNotFoundError(path)


@pytest.mark.parametrize(
    "files, links, expected",
    [
        # A shorter-named link sorts first; the real file wins.
        (["libonnxruntime.so.1.17.0"], {"libonnxruntime.so.1": "libonnxruntime.so.1.17.0"}, "libonnxruntime.so.1.17.0"),
        # Only links: the first in sorted order.
        ([], {"libonnxruntime.so.2": "missing", "libonnxruntime.so.1": "missing"}, "libonnxruntime.so.1"),
        # A bare name has no version suffix and does not match.
        (["libonnxruntime.so"], {}, None),
        (["libonnxruntime.1.17.0.dylib"], {}, "libonnxruntime.1.17.0.dylib"),
        ([], {}, None),
    ],
)
def test_onnxruntime_from_package_files(fake_ort, monkeypatch, files, links, expected):
    monkeypatch.setattr(mc, "open", _raising_open, raising=False)
    capi = fake_ort / "capi"
    for name in files:
        (capi / name).write_bytes(b"")
    for name, target in links.items():
        os.symlink(capi / target, capi / name)
    result = mc._resolve_onnxruntime_lib_path()
    assert result == (str(capi / expected) if expected else None)


def test_mapped_runtime_inside_package_is_returned_as_mapped(fake_ort, tmp_path, monkeypatch):
    real_lib = fake_ort / "capi" / "libonnxruntime.so.1.17.0"
    real_lib.write_bytes(b"")
    link_dir = tmp_path / "via-link"
    os.symlink(fake_ort, link_dir)
    outside = tmp_path / "other" / "libonnxruntime.so.1.16.0"
    outside.parent.mkdir()
    outside.write_bytes(b"")
    mapped = str(link_dir / "capi" / "libonnxruntime.so.1.17.0")
    monkeypatch.setattr(
        mc,
        "open",
        _maps_with([
            f"7f00-7f01 r-xp 00000000 08:01 1 {outside}",
            "7f02-7f03 r--p 00000000 00:00 0 [heap]",
            f"7f04-7f05 r-xp 00000000 08:01 2 {mapped}",
        ]),
        raising=False,
    )
    assert mc._resolve_onnxruntime_lib_path() == mapped


def test_mapped_runtime_outside_package_is_ignored(fake_ort, tmp_path, monkeypatch):
    outside = tmp_path / "other" / "libonnxruntime.so.1.16.0"
    outside.parent.mkdir()
    outside.write_bytes(b"")
    (fake_ort / "capi" / "libonnxruntime.so.1.17.0").write_bytes(b"")
    monkeypatch.setattr(mc, "open", _maps_with([f"7f00-7f01 r-xp 0 08:01 1 {outside}"]), raising=False)
    assert mc._resolve_onnxruntime_lib_path() == str(fake_ort / "capi" / "libonnxruntime.so.1.17.0")


def test_onnxruntime_absent(no_onnxruntime):
    assert mc._resolve_onnxruntime_lib_path() is None


def test_a_model_points_the_engine_at_the_installed_runtime_without_importing_it():
    """A fresh process: building a model sets the runtime's path, and `onnxruntime` is still not imported."""
    import importlib.util
    import subprocess

    spec = importlib.util.find_spec("onnxruntime")
    if spec is None:
        pytest.skip("onnxruntime is not installed")
    script = (
        "import contextlib, io, sys\n"
        "import tolvin_duckdb as td\n"
        "with contextlib.redirect_stdout(io.StringIO()):\n"
        "    model = td.Model('m')\n"
        "print(model.con.execute(\"SELECT current_setting('marlo_onnxruntime_override_path')\").fetchone()[0])\n"
        "print('onnxruntime' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout.split()
    package_dir = os.path.realpath(os.path.dirname(spec.origin))
    path = os.path.realpath(out[0])
    assert path.startswith(os.path.join(package_dir, "capi") + os.sep)
    assert os.path.basename(path).startswith("libonnxruntime") and os.path.isfile(path)
    assert out[1] == "False"


def test_a_model_runs_no_more_threads_than_the_cpus_it_may_use():
    """A child process allowed on one CPU: the database the model opens gets one thread, unless the caller's
    configuration names a count, and a process allowed on every CPU keeps DuckDB's own count."""
    import subprocess

    if not hasattr(os, "sched_setaffinity") or (os.cpu_count() or 1) < 2:
        pytest.skip("needs CPU affinity and more than one CPU")
    script = (
        "import contextlib, io, os, sys\n"
        "import tolvin_duckdb as td\n"
        "if sys.argv[1] == 'one':\n"
        "    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "def threads(**kwargs):\n"
        "    with contextlib.redirect_stdout(io.StringIO()):\n"
        "        model = td.Model('m', **kwargs)\n"
        "    return model.con.execute(\"SELECT current_setting('threads')\").fetchone()[0]\n"
        "print(threads(), threads(config={'threads': 3}), len(os.sched_getaffinity(0)))\n"
    )

    def run(affinity):
        out = subprocess.run([sys.executable, "-c", script, affinity], capture_output=True, text=True, check=True)
        return [int(word) for word in out.stdout.split()]

    assert run("one") == [1, 3, 1]
    plain = duckdb.connect().execute("SELECT current_setting('threads')").fetchone()[0]
    every = run("all")
    if every[2] == os.cpu_count():
        assert every[:2] == [plain, 3]


# --- the browser road -----------------------------------------------------------------


@pytest.mark.parametrize("browser_result", [True, False])
def test_browser_road_skips_the_file_search(layout, monkeypatch, capsys, browser_result):
    _place(layout["cwd_release"])
    seen = []
    browser = types.ModuleType("tolvin_duckdb.model_connection_pyodide")
    browser.load_marlo_extension_pyodide = lambda model: seen.append(model) or browser_result
    monkeypatch.setitem(sys.modules, "pyodide_js", types.ModuleType("pyodide_js"))
    monkeypatch.setitem(sys.modules, "tolvin_duckdb.model_connection_pyodide", browser)
    model = fake_model()

    assert mc.load_marlo_extension(model) is browser_result
    assert seen == [model]
    assert model.con.statements == (POST_LOAD if browser_result else [])
    assert capsys.readouterr().out == ""
