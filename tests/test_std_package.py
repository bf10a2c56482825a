"""The library package: fixed names, export list, and what importing it loads."""
from __future__ import annotations

import pathlib
import subprocess
import sys
import textwrap

import tolvin_duckdb
from tolvin_duckdb import std

EXPORTS = [
    "paths", "strings", "math", "datetime", "aggregates", "alglib", "regex", "numbers",
    "constraints", "list_module", "struct_module", "json_module", "blob_module",
    "bitstring_module", "map_module", "union_module", "geometry_module", "enum_module",
    "system_module",
]


def test_export_list_and_suffixed_names():
    assert std.__all__ == EXPORTS
    for bare in ("list", "struct", "json", "blob", "bitstring", "map", "union", "geometry", "system"):
        suffixed = getattr(std, bare + "_module")
        assert suffixed is getattr(std, bare)
        assert suffixed.__name__ == "tolvin_duckdb.std." + bare
    assert std.enum_module.__name__ == "tolvin_duckdb.std.enum_module"
    for name in EXPORTS[1:]:
        assert getattr(tolvin_duckdb, name) is getattr(std, name)


def test_star_import_and_lazy_re_in_a_fresh_interpreter():
    script = textwrap.dedent(
        """
        import sys
        namespace = {}
        exec("from tolvin_duckdb.std import *", namespace)
        names = sorted(k for k in namespace if k != "__builtins__")
        print(names)
        print("tolvin_duckdb.std.re" in sys.modules)
        print(namespace["list_module"] is sys.modules["tolvin_duckdb.std.list"])
        print(namespace["datetime"].__name__, namespace["math"].__name__)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         cwd=pathlib.Path(tolvin_duckdb.__file__).resolve().parent.parent)
    lines = out.stdout.strip().splitlines()[-4:]
    assert lines == [
        str(sorted(EXPORTS)), "False", "True", "tolvin_duckdb.std.datetime tolvin_duckdb.std.math",
    ]
