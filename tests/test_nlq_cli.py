"""The command line: arguments, resolution of MODULE:ATTR, output and exit statuses."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

import nlq_cli_model  # built here, so the model's own start-up output stays out of the answers
import nlq_models
from tolvin_duckdb.nlq import cli, pipeline
from tolvin_duckdb.nlq.cli import _print_table, _resolve, main

ROOT = Path(__file__).resolve().parent.parent
HERE = Path(__file__).resolve().parent


def _ask(*extra):
    return ["ask", "Who is over 40?", "--model", "nlq_cli_model:model", *extra]


def test_answer_printed_as_json_and_code_shown(capsys):
    status = main(_ask("--generate-fn", "nlq_cli_model:answer_good", "--show-code", "--llm-model", "ignored"))
    out, err = capsys.readouterr()
    assert status == 0
    assert sorted(r["name"] for r in json.loads(out)) == ["Edsger", "Grace"]
    assert err.splitlines()[:2] == ["# attempts: 1", "result = select(Person.name, Person.age).where(Person.age > 40).to_dict()"]


def test_generation_failure_exits_1_with_the_last_code(capsys):
    status = main(_ask("--generate-fn", "nlq_cli_model:answer_missing_result", "--max-retries", "0"))
    out, err = capsys.readouterr()
    assert (status, out) == (1, "")
    assert err.startswith("error: Could not produce a valid, executable query for 1 attempt(s).")
    assert "--- last generated code ---\nx = select(Person.name).to_dict()\n" in err


@pytest.mark.parametrize(
    "argv, message",
    [
        (["ask", "q", "--model", "nocolon"],
         "error: could not resolve --model 'nocolon': expected 'module:attribute', got 'nocolon'"),
        (["ask", "q", "--model", "no_such_module_xyz:m"],
         "error: could not resolve --model 'no_such_module_xyz:m': could not import module 'no_such_module_xyz': "),
        (_ask("--generate-fn", "nlq_cli_model:absent"),
         "error: could not resolve --generate-fn 'nlq_cli_model:absent': module 'nlq_cli_model' has no attribute 'absent'"),
        (_ask("--generate-fn", "nlq_cli_model:answer_good", "--corpus", "c.json"),
         "error: --corpus-base-dir is required when --corpus is given"),
        (_ask("--generate-fn", "nlq_cli_model:answer_good", "--graphs", "nlq_cli_model:nope"),
         "error: module 'nlq_cli_model' has no attribute 'nope'"),
        (_ask("--generate-fn", "nlq_cli_model:answer_good", "--db-path", "x.db"),
         "error: --rebuild-model-fn is required when --db-path is given"),
        # The built-in adapter without its client library.
        (_ask(), "error: anthropic_generate_fn requires the 'anthropic' package"),
    ],
)
def test_usage_problems_exit_2(capsys, monkeypatch, argv, message):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    monkeypatch.setattr(pipeline, "answer_question", lambda *a, **k: pytest.fail("pipeline called"))
    assert main(argv) == 2
    assert capsys.readouterr().err.startswith(message)


@pytest.mark.parametrize("argv", [["ask", "q"], [], ["ask", "q", "--model", "a:b", "--format", "xml"]])
def test_parser_errors_end_the_process_with_2(argv):
    with pytest.raises(SystemExit) as info:
        main(argv)
    assert info.value.code == 2


def test_options_reach_the_pipeline(monkeypatch, capsys, tmp_path):
    corpus = tmp_path / "c.json"
    corpus.write_text('{"s": []}')
    seen = {}

    def fake(model, question, generate_fn, **kwargs):
        seen.update(kwargs, positional=(model, question, generate_fn))
        return pipeline.NLQResult(question, "code", [], 1)

    monkeypatch.setattr(cli, "answer_question", fake)
    status = main(_ask(
        "--generate-fn", "nlq_cli_model:answer_good", "--corpus", str(corpus), "--corpus-base-dir", "/b",
        "--suites", "tpch, ldbc", "--k-examples", "3", "--max-retries", "4", "--timeout-seconds", "2.5",
        "--graphs", "nlq_cli_model:graphs", "--db-path", "/x.db", "--rebuild-model-fn", "nlq_models:build_model",
        "--rebuild-graphs-fn", "nlq_models:no_graphs", "--format", "table",
    ))
    assert status == 0 and capsys.readouterr().out == "(no rows)\n"
    assert seen["positional"] == (nlq_cli_model.model, "Who is over 40?", nlq_cli_model.answer_good)
    assert seen["corpus"] == {"s": []} and seen["base_dir"] == "/b"
    assert seen["suites"] == ["tpch", " ldbc"]
    assert (seen["k_examples"], seen["max_retries"], seen["timeout_seconds"]) == (3, 4, 2.5)
    assert seen["graphs"] is nlq_cli_model.graphs and seen["db_path"] == "/x.db"
    assert seen["rebuild_model_fn"] is nlq_models.build_model
    assert seen["rebuild_graphs_fn"] is nlq_models.no_graphs


def test_json_writes_dates_and_decimals_as_text(monkeypatch, capsys):
    monkeypatch.setattr(cli, "answer_question", lambda *a, **k: pipeline.NLQResult("q", "c", nlq_cli_model.DATES, 1))
    assert main(_ask("--generate-fn", "nlq_cli_model:answer_good")) == 0
    assert json.loads(capsys.readouterr().out) == [{"day": "2024-01-02", "amount": "1.50"}]


def test_json_writes_numpy_numbers_as_numbers(monkeypatch, capsys):
    import numpy as np

    answer = {"total": np.int64(133), "mean": np.float64(44.5), "any": np.bool_(True)}
    monkeypatch.setattr(cli, "answer_question", lambda *a, **k: pipeline.NLQResult("q", "c", answer, 1))
    assert main(_ask("--generate-fn", "nlq_cli_model:answer_good")) == 0
    assert json.loads(capsys.readouterr().out) == {"total": 133, "mean": 44.5, "any": True}


def test_table_layout(capsys):
    _print_table([{"name": "Edsger", "n": 52}, {"name": "Al", "n": 7, "extra": 1}])
    assert capsys.readouterr().out.splitlines() == ["name    n ", "------  --", "Edsger  52", "Al      7 "]


@pytest.mark.parametrize(
    "answer, shown",
    [
        (0, "0\n"),  # a count of nothing is an answer, not an empty result
        (False, "False\n"),
        ([], "(no rows)\n"),
        (None, "(no rows)\n"),
        (pd.DataFrame({"n": []}), "(no rows)\n"),
        (pd.DataFrame({"n": [3]}), str(pd.DataFrame({"n": [3]})) + "\n"),
    ],
)
def test_table_shows_single_values_and_frames(capsys, answer, shown):
    _print_table(answer)
    assert capsys.readouterr().out == shown


@pytest.mark.parametrize(
    "generate, status",
    [("answer_with_terminal_codes", 0), ("answer_rejected_with_terminal_codes", 1)],
)
def test_terminal_control_codes_are_written_as_escapes(capsys, generate, status):
    # Generated code and the values it computes come from outside: a terminal would obey them.
    argv = _ask("--generate-fn", f"nlq_cli_model:{generate}", "--show-code", "--format", "table",
                "--max-retries", "0")
    assert main(argv) == status
    out, err = capsys.readouterr()
    assert "\x1b" not in out + err and "\x07" not in out + err
    if status == 0:
        assert out.splitlines()[2:] == ["Grace\\x1b[2J ", "Edsger\\x1b[2J"]
        assert "# \\x1b]0;owned\\x07" in err
    else:
        assert "import os  # \\x1b[2J" in err


def test_resolve_splits_at_the_last_colon(tmp_path, monkeypatch):
    pkg = tmp_path / "pkg_nlq_cli"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "mod.py").write_text("thing = {'a:b': 1}\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ValueError, match="could not import module 'pkg_nlq_cli.mod:thing'"):
        _resolve("pkg_nlq_cli.mod:thing:a")
    assert _resolve("pkg_nlq_cli.mod:thing") == {"a:b": 1}


def test_module_run_finds_a_model_in_the_working_directory(tmp_path):
    (tmp_path / "my_question_model.py").write_text(
        "from nlq_models import build_model, populate\nmodel = populate(build_model())\n"
        "def llm(prompt):\n    return 'result = select(Person.name).where(Person.age < 40).to_dict()'\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), str(HERE)]))
    env.pop("MARLO_DB_PATH", None)
    run = subprocess.run(
        [sys.executable, "-m", "tolvin_duckdb.nlq", "ask", "Who is young?", "--model", "my_question_model:model",
         "--generate-fn", "my_question_model:llm", "--format", "table"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-3:] == ["name", "----", "Ada "]
