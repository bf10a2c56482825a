"""Every script in examples/ runs to the end: each one asserts its own answers against values it computes
independently, so a failing assertion or an error here is a wrong or broken example. The worked examples
in the docstrings of the public entry points run too, and must print what they show."""
from __future__ import annotations

import doctest
import io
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


def _documented():
    """The public entry points whose docstrings carry a worked example."""
    import tolvin_duckdb as td
    from tolvin_duckdb.nlq import answer_question
    from tolvin_duckdb.query import Query
    from tolvin_duckdb.reasoners.graph import Graph
    from tolvin_duckdb.reasoners.predictive import GNN
    from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL
    from tolvin_duckdb.reasoners.prescriptive import Problem

    return [td, td.Model, td.Concept, td.Property, td.Relationship, Query, Graph, Problem, GNN, TabICL, answer_question]


def test_the_reasoners_are_reachable_from_the_package_by_name():
    probe = (
        "import sys, tolvin_duckdb as t\n"
        "assert not any(m.startswith(('torch', 'tolvin_duckdb.nlq', 'tolvin_duckdb.reasoners.predictive')) for m in sys.modules)\n"
        "from tolvin_duckdb.nlq import answer_question\n"
        "from tolvin_duckdb.query import Query\n"
        "from tolvin_duckdb.reasoners.predictive import GNN\n"
        "from tolvin_duckdb.reasoners.predictive.predictive_tabicl import TabICL\n"
        "from tolvin_duckdb.reasoners.prescriptive import Problem\n"
        "assert (t.Query, t.Problem, t.GNN, t.TabICL, t.answer_question) == (Query, Problem, GNN, TabICL, answer_question)\n"
        "assert not hasattr(t, 'Nothing') and 'GNN' not in t.__all__\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("obj", _documented(), ids=lambda obj: obj.__name__)
def test_docstring_example_runs_as_shown(obj):
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    tests = [test for test in finder.find(obj, obj.__name__, globs={}) if test.examples]
    assert tests, obj.__name__ + " has no example in its docstring"
    for test in tests:
        output = io.StringIO()
        runner.run(test, out=output.write)
        assert runner.failures == 0, output.getvalue()
