"""The quickstart example runs as a user would run it, against the package in this tree.

Its facts come from wrapped DataFrames, so the printed tables show that frame columns reached
the concept tables (names, ages, cities, friendships) and that a frame joins concepts in a query.
"""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_quickstart_prints_its_answers(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    env.pop("MARLO_DB_PATH", None)
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "quickstart.py")],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=env,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    answer = result.stdout[result.stdout.index("People in Amsterdam:"):]
    assert [line.split() for line in answer.splitlines()] == [
        ["People", "in", "Amsterdam:"],
        ["name", "age", "city"],
        ["Ada", "36", "Amsterdam"],
        ["Edsger", "52", "Amsterdam"],
        [],
        ["People", "with", "a", "friend", "in", "Oslo:"],
        ["name", "friend"],
        ["Ada", "Grace"],
        ["Barbara", "Grace"],
        ["Edsger", "Barbara"],
        [],
        ["Trips", "away", "from", "home:"],
        ["name", "destination", "days"],
        ["Ada", "Oslo", "3"],
        ["Barbara", "Amsterdam", "2"],
        [],
        ["Refused:", "Requirement", "'ages_are_not_negative'", "violated", "by", "1", "entity:", "Person(id=5)"],
    ]
