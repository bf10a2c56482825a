"""Loading the native `marlo` extension into a model's connection.

The extension is unsigned, so it is loaded from fixed file locations on a
connection that allows unsigned extensions; failures are printed, never
raised, and the constructor decides what a missing extension means.
"""
from __future__ import annotations

import importlib.util
import os
import sys
from typing import Any

_EXTENSION_FILE = "marlo.duckdb_extension"
_RELEASE_BUILD = "build/release/extension/marlo/" + _EXTENSION_FILE
_DEBUG_BUILD = "build/debug/extension/marlo/" + _EXTENSION_FILE


def _running_under_pyodide() -> bool:
    try:
        import pyodide_js  # noqa: F401  (exists only inside the browser interpreter)
    except ImportError:
        return False
    return True


def _candidate_paths() -> list[str]:
    module_file = os.path.abspath(__file__)
    package_dir = os.path.dirname(module_file)
    root = os.path.dirname(os.path.dirname(package_dir))
    return [
        _RELEASE_BUILD,
        _DEBUG_BUILD,
        "./" + _RELEASE_BUILD,
        "./" + _DEBUG_BUILD,
        os.path.join(root, _RELEASE_BUILD),
        os.path.join(root, _DEBUG_BUILD),
        os.path.join(package_dir, _EXTENSION_FILE),
    ]


def _sql_string_literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def _load_first_candidate(model: Any, candidates: Any, loaded_prefix: str) -> bool:
    """LOAD the first candidate file that exists and loads, reporting each attempt."""
    for candidate in candidates:
        path = os.path.abspath(candidate)
        if not os.path.exists(path):
            continue
        try:
            model.con.execute(f"LOAD {_sql_string_literal(path)};")
        except Exception as exc:
            print(f"Error loading {path}: {exc}")
            continue
        print(f"{loaded_prefix}{path}")
        return True
    return False


def _preload_solver_library() -> None:
    """Load the engine's LP/MIP library from the `highsbox` package by its full path.

    The extension finds it through its run path when both packages sit in one site-packages;
    loading it first serves every other layout (a source checkout, split install prefixes): the
    dynamic loader then reuses the library already in the process.
    """
    global _solver_library
    if _solver_library is not None:
        return
    try:
        import ctypes

        import highsbox

        _solver_library = ctypes.CDLL(os.path.join(highsbox.highs_lib_dir(), "libhighs.so"))
    except Exception:
        # the extension's own run path is still tried; a failure shows in its LOAD error
        _solver_library = False


_solver_library: Any = None


def load_marlo_extension(model: Any) -> bool:
    # Every road loads the same engine binary, which needs the LP/MIP library in the process.
    _preload_solver_library()
    if _running_under_pyodide():
        from tolvin_duckdb.model_connection_pyodide import load_marlo_extension_pyodide

        loaded = load_marlo_extension_pyodide(model)
        if loaded:
            _post_load_marlo_extension(model)
        return loaded

    # All candidates are fixed before any is tried; relative ones follow the
    # working directory of this moment.
    loaded = _load_first_candidate(model, _candidate_paths(), "LOADED MARLO FROM: ")

    if not loaded:
        # Falls back to an extension installed in DuckDB's own extension directory.
        try:
            model.con.execute("LOAD marlo;")
            loaded = True
        except Exception as exc:
            print(f"Error loading marlo: {exc}")

    if loaded:
        _post_load_marlo_extension(model)
    return loaded


def _post_load_marlo_extension(model: Any) -> None:
    # Each step is guarded on its own: a half-configured extension is still
    # better than none, and the model is built either way.
    try:
        model.con.execute("SELECT marlo_clear_catalog();")
    except Exception as exc:
        print(f"WARNING: marlo_clear_catalog() failed after loading marlo: {exc}")

    try:
        from tolvin_duckdb.compiler.catalog_sync import invalidate_sync_epoch

        invalidate_sync_epoch()
    except Exception as exc:
        print(f"WARNING: invalidate_sync_epoch() failed after loading marlo: {exc}")

    try:
        from tolvin_duckdb.compiler.marlo_join_optimizer import is_marlo_join_enabled

        value = "true" if is_marlo_join_enabled() else "false"
        model.con.execute(f"SET enable_marlo_join = {value};")
    except Exception as exc:
        print(f"WARNING: setting enable_marlo_join failed after loading marlo: {exc}")

    try:
        lib_path = _resolve_onnxruntime_lib_path()
        if lib_path:
            doubled = lib_path.replace("'", "''")
            model.con.execute(f"SET marlo_onnxruntime_override_path = '{doubled}';")
    except Exception as exc:
        print(
            "WARNING: setting marlo_onnxruntime_override_path failed after loading marlo: "
            f"{exc}"
        )


def _onnxruntime_package_file() -> str | None:
    """The `__init__.py` of the installed `onnxruntime` package, found without importing it.

    Every model asks; importing the package would make each process that has it installed pay for
    loading it (and its runtime) with its first model, whether it runs an ONNX model or not. One
    already imported is taken as it is.
    """
    if "onnxruntime" in sys.modules:
        module = sys.modules["onnxruntime"]
        return getattr(module, "__file__", None) if module is not None else None
    try:
        spec = importlib.util.find_spec("onnxruntime")
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.origin or not os.path.isfile(spec.origin):
        return None
    return spec.origin


def _resolve_onnxruntime_lib_path() -> str | None:
    """The ONNX Runtime library of the `onnxruntime` package installed for this interpreter.

    The extension must use the same runtime as the host's `onnxruntime`, not a
    copy of its own nor one that another extension brought into the process.
    """
    package_file = _onnxruntime_package_file()
    if package_file is None:
        return None

    package_dir = os.path.realpath(os.path.dirname(package_file))

    # A process can map several runtimes at once; only the one inside the
    # installed package qualifies.
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="surrogateescape") as maps:
            for line in maps:
                if "libonnxruntime.so" not in line:
                    continue
                fields = line.rstrip("\n").split()
                if not fields:
                    continue
                mapped = fields[-1]
                real = os.path.realpath(mapped)
                if os.path.isfile(real) and real.startswith(package_dir + os.sep):
                    return mapped
    except OSError:
        pass

    import glob

    capi_dir = glob.escape(os.path.join(os.path.dirname(package_file), "capi"))
    found = sorted(
        glob.glob(os.path.join(capi_dir, "libonnxruntime.so.*"))
        + glob.glob(os.path.join(capi_dir, "libonnxruntime*.dylib"))
    )
    for path in found:
        if os.path.isfile(path) and not os.path.islink(path):
            return path
    return found[0] if found else None


# --- the tabular-model extension (loaded on demand by the TabICL estimator) ---------------

_TABFM_FILE = "anofox_tabfm.duckdb_extension"
_TABFM_BUILD = "dezov_azaza/zudara_rodez_odevaveda/" + _TABFM_FILE
_TABFM_FAILURE = (
    "Error loading anofox_tabfm (needed for TabICL predictive reasoning): {error}. "
    "Run diduzav/uvozod_ovadov_edori.ro to build it, or check network access to DuckDB's "
    "community extension repository."
)


def _tabfm_candidate_paths() -> list[str]:
    module_file = os.path.abspath(__file__)
    package_dir = os.path.dirname(module_file)
    root = os.path.dirname(os.path.dirname(package_dir))
    return [
        _TABFM_BUILD,
        "./" + _TABFM_BUILD,
        os.path.join(root, _TABFM_BUILD),
        os.path.join(package_dir, _TABFM_FILE),
    ]


def _trial_connection() -> Any:
    # Default settings: signature checks stay on for anything downloaded.
    import duckdb

    return duckdb.connect()


def load_anofox_tabfm_extension(model: Any) -> bool:
    """Bring the tabular-model extension into the model's connection; true when it is in.

    Local builds are loaded like the engine itself. The download is different:
    the model's connection accepts unsigned extensions, so the downloaded one is
    installed and trial-loaded on a separate connection that checks signatures,
    and only loaded into the model's connection after that succeeded.
    """
    if _load_first_candidate(model, _tabfm_candidate_paths(), "LOADED ANOFOX_TABFM FROM: "):
        return True

    try:
        trial = _trial_connection()
        try:
            trial.execute("INSTALL anofox_tabfm FROM community;")
            trial.execute("LOAD anofox_tabfm;")
        finally:
            trial.close()
        model.con.execute("LOAD anofox_tabfm;")
    except Exception as exc:
        print(_TABFM_FAILURE.format(error=exc))
        return False
    print("LOADED ANOFOX_TABFM FROM: community extension repository")
    return True
