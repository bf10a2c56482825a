"""The browser loading road, with stand-ins for the browser runtime's bridge modules.

The stand-ins offer what the road relies on (the loaded-library table with its
`global` flags, `loadDynamicLibrary`, `fromEntries`, `to_js`); DuckDB and the
engine binary are real, so a load that succeeds here really loads the engine.
"""
from __future__ import annotations

import shutil
import sys
import types
from pathlib import Path

import duckdb
import pytest

import tolvin_duckdb
import tolvin_duckdb.model_connection_pyodide as browser

ENGINE_FILE = Path(tolvin_duckdb.__file__).parent / "marlo.duckdb_extension"
DUCKDB_KEY = "/lib/python3.11/site-packages/duckdb/_duckdb.cpython-311-wasm32-emscripten.so"


class _Record:
    def __init__(self, is_global):
        self.global_ = is_global


class _LoadedLibs:
    def __init__(self, records):
        self._records = dict(records)
        for key, record in records.items():
            setattr(self, key, record)

    def object_keys(self):
        return list(self._records)


@pytest.fixture
def runtime(monkeypatch, tmp_path):
    """Bridge stand-ins, a home of the test's own, and DuckDB's real version and platform."""
    state = types.SimpleNamespace(calls=[], libs={"libc.so": _Record(False), DUCKDB_KEY: _Record(False)})

    def load_dynamic_library(key, options):
        state.calls.append((key, options))
        getattr(emscripten.LDSO.loadedLibsByName, key).global_ = True

    emscripten = types.SimpleNamespace(loadDynamicLibrary=load_dynamic_library)
    emscripten.LDSO = types.SimpleNamespace(loadedLibsByName=_LoadedLibs(state.libs))
    state.emscripten = emscripten
    pyodide_js = types.ModuleType("pyodide_js")
    pyodide_js._module = emscripten
    js = types.ModuleType("js")
    js.Object = types.SimpleNamespace(fromEntries=lambda pairs: ("object", tuple(pairs)))
    pyodide = types.ModuleType("pyodide")
    ffi = types.ModuleType("pyodide.ffi")
    ffi.to_js = lambda value, dict_converter: dict_converter(list(value.items()))
    pyodide.ffi = ffi
    for name, module in (("pyodide_js", pyodide_js), ("js", js), ("pyodide", pyodide), ("pyodide.ffi", ffi)):
        monkeypatch.setitem(sys.modules, name, module)

    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("MARLO_DB_PATH", raising=False)
    # DuckDB looks the bare name up under its own version and platform; here
    # those are the desktop build's, not the browser build's.
    monkeypatch.setattr(browser, "_DUCKDB_VERSION", "v" + duckdb.__version__)
    monkeypatch.setattr(browser, "_PLATFORM_TAG", duckdb.execute("PRAGMA platform").fetchone()[0])
    state.destination = (
        home / ".duckdb" / "extensions" / browser._DUCKDB_VERSION / browser._PLATFORM_TAG
        / "marlo.duckdb_extension"
    )
    site = tmp_path / "site"
    (site / "tolvin_duckdb").mkdir(parents=True)
    monkeypatch.setattr(sys, "path", ["", str(site)] + sys.path)
    monkeypatch.chdir(tmp_path)
    state.site = site
    return state


def test_model_loads_through_the_browser_road(runtime, capsys):
    shutil.copy(ENGINE_FILE, runtime.site / "tolvin_duckdb" / "marlo.duckdb_extension.wasm")

    model = tolvin_duckdb.Model()

    assert model.extension_loaded is True
    out = capsys.readouterr().out
    assert out.splitlines()[0] == f"LOADED MARLO FROM: {runtime.destination}"
    assert runtime.calls == [(DUCKDB_KEY, ("object", (("global", True), ("nodelete", True))))]
    # Post-load ran: the engine answers and its catalog was emptied.
    assert model.con.execute("SELECT count(*) FROM marlo_catalog_entries()").fetchone() == (0,)

    # A second model on the page: the module is global already, the earlier copy is reused.
    (runtime.site / "tolvin_duckdb" / "marlo.duckdb_extension.wasm").write_bytes(b"changed")
    again = tolvin_duckdb.Model()
    assert again.extension_loaded is True
    assert len(runtime.calls) == 1
    assert runtime.destination.read_bytes() == ENGINE_FILE.read_bytes()


def test_missing_build_fails_after_promotion(runtime, capsys):
    model = tolvin_duckdb.Model(require_extension=False)
    assert model.extension_loaded is False
    assert capsys.readouterr().out == (
        "Error loading marlo: could not find marlo.duckdb_extension.wasm on sys.path\n"
    )
    assert len(runtime.calls) == 1
    assert not runtime.destination.exists()


def test_duckdb_module_not_loaded_fails_the_constructor(runtime):
    del runtime.libs[DUCKDB_KEY]
    runtime.emscripten.LDSO.loadedLibsByName = _LoadedLibs(runtime.libs)
    with pytest.raises(RuntimeError, match=r"^could not find _duckdb's own module in Pyodide's"):
        tolvin_duckdb.Model(require_extension=False)


def test_failed_load_keeps_the_copy(runtime, capsys):
    (runtime.site / "marlo.duckdb_extension.wasm").write_bytes(b"not wasm")
    model = tolvin_duckdb.Model(require_extension=False)
    assert model.extension_loaded is False
    assert capsys.readouterr().out.startswith("Error loading marlo: ")
    assert runtime.destination.read_bytes() == b"not wasm"


@pytest.mark.parametrize(
    "files, expected",
    [
        # Directly in an entry beats the package folder of the same entry...
        (["a/marlo.duckdb_extension.wasm", "a/tolvin_duckdb/marlo.duckdb_extension.wasm"],
         "a/marlo.duckdb_extension.wasm"),
        # ...but an earlier entry's package folder beats a later entry.
        (["a/tolvin_duckdb/marlo.duckdb_extension.wasm", "b/marlo.duckdb_extension.wasm"],
         "a/tolvin_duckdb/marlo.duckdb_extension.wasm"),
        # The build tree under the working directory comes after every entry.
        (["cwd/build/wasm_eh_pyodide/extension/marlo/marlo.duckdb_extension.wasm"],
         "cwd/build/wasm_eh_pyodide/extension/marlo/marlo.duckdb_extension.wasm"),
        ([], None),
    ],
)
def test_search_order(tmp_path, monkeypatch, files, expected):
    for relative in files:
        target = tmp_path / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(b"x")
    (tmp_path / "cwd").mkdir(exist_ok=True)
    monkeypatch.chdir(tmp_path / "cwd")
    monkeypatch.setattr(sys, "path", ["", str(tmp_path / "a"), str(tmp_path / "b")])
    found = browser._find_bundled_extension_wasm()
    assert found == (None if expected is None else str(tmp_path / expected))
