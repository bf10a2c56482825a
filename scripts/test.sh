#!/usr/bin/env bash
# Installs the package with its test extra and the optional back ends into a new virtual
# environment, then runs every test: the engine's C++ unit tests (built by the same build as the
# package) and the Python tests against the installed package. A new
# environment each run means a missing or unpinned dependency fails here as it would for a user.
#   KEEP_VENV=1        reuse the environment of the last run (for quick local reruns)
#   VENV=dir           the environment's directory (default build/test-venv)
#   PYTEST_WORKERS=n   pytest workers (default: one per core)
#   EXTRAS=list        extras to install (default test,gnn,onnx); the tests then insist that the
#                      back ends of the listed gnn and onnx extras load, instead of skipping them
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
VENV="${VENV:-build/test-venv}"
JOBS="$(nproc 2>/dev/null || echo 2)"

if [ "${KEEP_VENV:-0}" != "1" ] || [ ! -x "$VENV/bin/python" ]; then
  rm -rf "$VENV"
  "$PYTHON" -m venv "$VENV"
fi
PY="$(cd "$VENV/bin" && pwd)/python"

# One build makes both the installed engine and its C++ unit tests, in the package build's own tree
# (build/<wheel tag>, shared with `pip install .`, so after an install only the tests compile).
EXTRAS="${EXTRAS:-test,gnn,onnx}"
"$PY" -m pip install --quiet --disable-pip-version-check ".[$EXTRAS]" -C cmake.define.MARLO_BUILD_TESTS=ON
export MARLO_TEST_EXTRAS="$EXTRAS"

# The tree the install just configured is the newest one with tests.
TEST_TREE="$(dirname "$(ls -td build/*/CTestTestfile.cmake | head -n 1)")"
ctest --test-dir "$TEST_TREE" --output-on-failure --parallel "$JOBS"

# Run from tests/ so that the installed package, not the source tree, is the one imported.
cd tests
"$PY" -m pytest -q -n "${PYTEST_WORKERS:-$JOBS}" "$@"
