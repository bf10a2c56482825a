"""The second module layout: same objects as the package proper, and the import side effects."""
from __future__ import annotations

import importlib
import importlib.util
import pkgutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tolvin_duckdb
import tolvin_duckdb.std as library
from tolvin_duckdb import semantics
from tolvin_duckdb.semantics import std as facade_std

REPO = Path(__file__).resolve().parents[1]


def _reasoners_installed() -> bool:
    return importlib.util.find_spec("tolvin_duckdb.reasoners") is not None


def _run(code: str, extra_path: Path | None = None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with this checkout first on the path.

    With `extra_path`, that directory is added to the package's search path right
    after the package loads, so stand-in subpackages placed there can be imported.
    """
    prelude = "import sys\nsys.path.insert(0, " + repr(str(REPO)) + ")\nimport tolvin_duckdb\n"
    if extra_path is not None:
        prelude += "tolvin_duckdb.__path__.append(" + repr(str(extra_path)) + ")\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120, cwd=str(REPO),
    )


def test_package_names_are_the_same_objects():
    assert semantics._core_all is tolvin_duckdb.__all__
    assert semantics.__all__ == [*tolvin_duckdb.__all__, "inspect", "reasoners", "std"]
    assert semantics.__all__ is not tolvin_duckdb.__all__
    for name in tolvin_duckdb.__all__:
        assert getattr(semantics, name) is getattr(tolvin_duckdb, name), name
    assert semantics.Model is tolvin_duckdb.Model
    assert semantics.inspect is importlib.import_module("tolvin_duckdb.semantics.inspect")
    assert semantics.std is facade_std and semantics.reasoners.__name__ == "tolvin_duckdb.semantics.reasoners"


def test_std_mirrors_the_library():
    assert facade_std.__all__ == library.__all__ and facade_std.__all__ is not library.__all__
    for name in library.__all__:
        assert getattr(facade_std, name) is getattr(library, name), name
    submodules = [info.name for info in pkgutil.iter_modules(library.__path__)]
    assert {"strings", "math", "list", "re", "union", "enum_module"} <= set(submodules)
    for name in submodules:
        module = importlib.import_module("tolvin_duckdb.std." + name)
        assert sys.modules["tolvin_duckdb.semantics.std." + name] is module, name
        assert getattr(facade_std, name) is module, name
    assert facade_std.list is facade_std.list_module is library.list_module
    # `re` is reachable through the facade although neither export list names it.
    assert facade_std.re is importlib.import_module("tolvin_duckdb.std.re")
    assert "re" not in facade_std.__all__ and "re" not in library.__all__
    from tolvin_duckdb.semantics.std import strings as via_facade
    import tolvin_duckdb.semantics.std.math as math_via_facade

    assert via_facade is library.strings and math_via_facade is library.math


def test_package_import_leaves_the_facade_alone():
    result = _run(
        """
        loaded = sorted(m for m in sys.modules if m.startswith("tolvin_duckdb.semantics")
                        or m.startswith("tolvin_duckdb.reasoners.p"))
        print(loaded)
        import tolvin_duckdb.semantics
        print("tolvin_duckdb.semantics.inspect" in sys.modules, "tolvin_duckdb.semantics.std" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[]", "True True"]


def _write_stand_in_reasoners(root: Path, prescriptive_body: str | None = None) -> None:
    package = root / "reasoners"
    package.mkdir()
    (package / "__init__.py").write_text("")
    modules = {
        "graph": ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"],
        "prescriptive": [
            "Problem", "ProblemVariable", "ProblemConstraint", "ProblemObjective", "ProblemSolveInfo",
            "implies", "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2",
        ],
        "predictive": ["GNN", "PropertyTransformer"],
    }
    for module, names in modules.items():
        body = "".join("class " + name + ":\n    pass\n" for name in names)
        if module == "prescriptive" and prescriptive_body is not None:
            body = prescriptive_body
        (package / (module + ".py")).write_text(body)


_REEXPORT_CHECK = """
        before = [m for m in ("tolvin_duckdb.reasoners.prescriptive", "tolvin_duckdb.reasoners.predictive")
                  if m in sys.modules]
        from tolvin_duckdb import semantics
        from tolvin_duckdb.reasoners import graph, prescriptive, predictive
        facade = semantics.reasoners
        pairs = [(facade.graph, graph, ("Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship")),
                 (facade.prescriptive, prescriptive, ("Problem", "implies", "all_different",
                                                      "special_ordered_set_type_2", "ProblemSolveInfo")),
                 (facade.predictive, predictive, ("GNN", "PropertyTransformer"))]
        same = all(getattr(f, n) is getattr(s, n) for f, s, names in pairs for n in names)
        print(before, same, hasattr(facade, "__all__"))
        """

# The stand-ins can only be found while the package has no reasoners of its own.
_stand_ins_only = pytest.mark.skipif(_reasoners_installed(), reason="the reasoner packages are installed")


@_stand_ins_only
def test_reasoner_facades_reexport_the_reasoner_packages(tmp_path):
    _write_stand_in_reasoners(tmp_path)
    result = _run(_REEXPORT_CHECK, extra_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[] True False"]


@_stand_ins_only
def test_a_failing_reasoner_fails_the_facade_import(tmp_path):
    _write_stand_in_reasoners(tmp_path, prescriptive_body="raise RuntimeError('solver library broken')\n")
    result = _run("import tolvin_duckdb.semantics\n", extra_path=tmp_path)
    assert result.returncode != 0
    assert "RuntimeError: solver library broken" in result.stderr


@_stand_ins_only
def test_without_reasoner_packages_only_their_facades_are_missing():
    assert not hasattr(semantics.reasoners, "graph")
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("tolvin_duckdb.semantics.reasoners.prescriptive")


@pytest.mark.skipif(not _reasoners_installed(), reason="the reasoner packages are not installed yet")
def test_installed_reasoners_are_the_same_objects():
    result = _run(_REEXPORT_CHECK)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[] True False"]
