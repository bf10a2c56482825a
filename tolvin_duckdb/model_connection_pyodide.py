"""Loading the engine inside the browser interpreter.

Two obstacles stand in the way there. The runtime loads DuckDB's own module
with local symbol visibility, so the engine's module could not resolve DuckDB's
symbols: DuckDB's module is promoted to global first. And DuckDB's LOAD of a
path wants the ".duckdb_extension" ending while the runtime's loader needs
".wasm": the build is copied into DuckDB's extension directory under the name
DuckDB expects and loaded by bare name.

The bridge modules are imported only inside the promotion, so this module can
be imported (and tested) where they do not exist.
"""
from __future__ import annotations

import os
import sys
from typing import Any

# Must name the DuckDB build that the browser runtime provides.
_DUCKDB_VERSION = "v1.5.4"
_PLATFORM_TAG = "wasm_eh_pyodide"

_WASM_FILE = "marlo.duckdb_extension.wasm"
_BUILD_PATH = "build/wasm_eh_pyodide/extension/marlo/" + _WASM_FILE


def _promote_duckdb_module_to_global() -> None:
    import js
    import pyodide_js
    from pyodide.ffi import to_js

    emscripten = pyodide_js._module
    loaded = emscripten.LDSO.loadedLibsByName
    key = next((name for name in loaded.object_keys() if "_duckdb." in name), None)
    if key is None:
        raise RuntimeError(
            "could not find _duckdb's own module in Pyodide's LDSO.loadedLibsByName -- "
            "was `import duckdb` done before constructing this Model?"
        )
    if getattr(loaded, key).global_:
        return
    # A plain JavaScript object, not a Map, is what the loader reads options from.
    options = to_js({"global": True, "nodelete": True}, dict_converter=js.Object.fromEntries)
    # Called again under its exact key, the loader marks the loaded module global
    # instead of loading a second copy.
    emscripten.loadDynamicLibrary(key, options)


def _find_bundled_extension_wasm() -> str | None:
    candidates: list[str] = []
    for entry in sys.path:
        if not entry:
            continue
        candidates.append(os.path.join(entry, _WASM_FILE))
        candidates.append(os.path.join(entry, "tolvin_duckdb", _WASM_FILE))
    candidates.append(_BUILD_PATH)
    candidates.append("./" + _BUILD_PATH)
    for candidate in candidates:
        path = os.path.abspath(candidate)
        if os.path.exists(path):
            return path
    return None


def load_marlo_extension_pyodide(model: Any) -> bool:
    _promote_duckdb_module_to_global()
    source = _find_bundled_extension_wasm()
    if source is None:
        print(f"Error loading marlo: could not find {_WASM_FILE} on sys.path")
        return False
    extension_dir = os.path.join(
        os.path.expanduser("~"), ".duckdb", "extensions", _DUCKDB_VERSION, _PLATFORM_TAG
    )
    os.makedirs(extension_dir, exist_ok=True)
    destination = os.path.join(extension_dir, "marlo.duckdb_extension")
    # The browser file system lives for one page; a copy made earlier on it is reused.
    if not os.path.exists(destination):
        with open(source, "rb") as src:
            payload = src.read()
        with open(destination, "wb") as dst:
            dst.write(payload)
    try:
        model.con.execute("LOAD marlo;")
    except Exception as exc:
        print(f"Error loading marlo: {exc}")
        return False
    print(f"LOADED MARLO FROM: {destination}")
    return True
