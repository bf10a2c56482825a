"""Every script in examples/ runs to the end: each one asserts its own answers against values it computes
independently, so a failing assertion or an error here is a wrong or broken example."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = sorted((Path(__file__).resolve().parent.parent / "examples").glob("*.py"))


def test_there_are_examples():
    assert len(EXAMPLES) >= 9


@pytest.mark.parametrize("script", EXAMPLES, ids=lambda path: path.stem)
def test_example_runs_and_checks_itself(script, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "MARLO_DB_PATH"}  # examples use in-memory databases
    done = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=1800
    )
    assert done.returncode == 0, f"{script.name} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    assert "LOADED MARLO FROM: " in done.stdout
