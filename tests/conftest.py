"""Session-wide test settings: which optional back ends this run has, a hard stop when an installed
extra's back end fails to load, and the garbage collector kept off what collection imported.

`scripts/test.sh` names the extras it installed in MARLO_TEST_EXTRAS; a back end of one of them that
does not load would otherwise only turn its tests into skips.
"""
from __future__ import annotations

import gc
import importlib
import importlib.util
import os
import warnings

import pytest

# The tests' networks are tiny: a tensor thread pool sized to the machine in every xdist worker (and
# in every example run as a subprocess, which inherits this) oversubscribes the cores, and each
# step then waits on the pool's threads instead of computing. Set before torch is first imported.
os.environ.setdefault("OMP_NUM_THREADS", "1")

_OPTIONAL = ("torch", "torch_geometric", "onnx", "onnxruntime", "onnxscript")


def _tensor_back_end() -> bool:
    from tolvin_duckdb.reasoners.predictive import predictive_nn

    return bool(predictive_nn.HAS_TORCH_PYG)


def _onnx_tools() -> bool:
    return all(importlib.util.find_spec(name) is not None for name in ("onnx", "onnxruntime", "onnxscript"))


_REQUIRED = {"gnn": ("the GNN tensor back end (torch, torch_geometric)", _tensor_back_end),
             "onnx": ("onnx, onnxruntime and onnxscript", _onnx_tools)}


def pytest_terminal_summary(terminalreporter: object) -> None:
    # Printed at the end, where a quiet run's summary is read.
    found = [name for name in _OPTIONAL if importlib.util.find_spec(name) is not None]
    missing = [name for name in _OPTIONAL if name not in found]
    terminalreporter.write_line(
        "optional back ends: " + (", ".join(found) or "none") + ("; absent: " + ", ".join(missing) if missing else "")
    )


def pytest_configure(config: pytest.Config) -> None:
    extras = {e.strip() for e in os.environ.get("MARLO_TEST_EXTRAS", "").split(",") if e.strip()}
    for extra in sorted(extras & set(_REQUIRED)):
        what, loads = _REQUIRED[extra]
        if not loads():
            raise pytest.UsageError(
                "the '" + extra + "' extra is installed but " + what + " does not load; its tests would only be "
                "skipped -- fix the environment, or leave the extra out of EXTRAS"
            )


def pytest_collection_finish(session: pytest.Session) -> None:
    # What collection imported (torch and its graph library among it: a few million objects) lives
    # until the run ends; frozen, it is no longer walked by every full garbage collection.
    gc.freeze()


# The text every advisory of the package starts with.
_PACKAGE_WARNING_PREFIXES = ("marlo", "predictive_flatten:")


def _is_package_warning(record: warnings.WarningMessage) -> bool:
    return (
        str(record.message).startswith(_PACKAGE_WARNING_PREFIXES)
        or record.category.__module__.startswith("tolvin_duckdb")
    )


@pytest.fixture(autouse=True)
def _package_warnings_fail_the_test():
    """A warning the package raises fails the test unless the test expects it (pytest.warns).

    The warnings are recorded rather than turned into errors: the package warns from inside
    write hooks that must not fail the caller's statement, where an error would be swallowed
    and the warning lost. Other warnings are passed on to pytest's own summary."""
    with warnings.catch_warnings(record=True) as seen:
        yield
    ours = [record for record in seen if _is_package_warning(record)]
    for record in seen:
        if not _is_package_warning(record):
            warnings.warn_explicit(record.message, record.category, record.filename, record.lineno)
    if ours:
        pytest.fail(
            "the package warned where the test expects no warning (use pytest.warns):\n"
            + "\n".join(f"{r.category.__name__}: {r.message}" for r in ours[:5]),
            pytrace=False,
        )
