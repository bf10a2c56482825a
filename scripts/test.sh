#!/usr/bin/env bash
# Installs the package with its test extra, then runs every test: the engine's C++ unit tests
# (built in build/tests) and the Python tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"

"$PYTHON" -m pip install --quiet --disable-pip-version-check ".[test]"

cmake -S . -B build/tests -DMARLO_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tests --parallel "$(nproc 2>/dev/null || echo 2)"
ctest --test-dir build/tests --output-on-failure

# Run from tests/ so that the installed package, not the source tree, is the one imported.
cd tests
"$PYTHON" -m pytest -q "$@"
