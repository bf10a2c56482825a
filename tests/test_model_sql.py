"""Raw SQL as JSON text: both roads, their encodings and the error road."""
from __future__ import annotations

import json

import duckdb
import pytest

import tolvin_duckdb


@pytest.fixture(scope="module")
def model():
    return tolvin_duckdb.Model()


def test_large_ordered_result_keeps_its_order(model):
    text = model.exec_sql("SELECT i FROM range(300000) t(i) ORDER BY i DESC")
    values = [row["i"] for row in json.loads(text)]
    assert values == list(range(299999, -1, -1))


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT 1 AS a WHERE false", []),
        ("SELECT 1 AS a, 'x' AS b", [{"a": 1, "b": "x"}]),
        # A trailing semicolon cannot be wrapped: the statement runs as it stands.
        ("SELECT 1 AS a;", [{"a": 1}]),
        ("SELECT 1 AS a, 2 AS a;", [{"a": 2}]),
        (
            "SELECT 1.50::DECIMAL(4,2) AS d, DATE '2024-02-03' AS day, "
            "TIMESTAMP '2024-02-03 04:05:06' AS ts;",
            [{"d": 1.5, "day": "2024-02-03", "ts": "2024-02-03T04:05:06"}],
        ),
        ("CREATE TABLE IF NOT EXISTS exec_sql_t (a INTEGER)", []),
    ],
)
def test_results_as_json(model, sql, expected):
    assert json.loads(model.exec_sql(sql)) == expected


def test_unencodable_value_takes_the_error_road(model, capsys):
    assert model.exec_sql("SELECT TIME '01:02:03' AS t;") == "[]"
    assert "Object of type time is not JSON serializable" in capsys.readouterr().err
    with pytest.raises(TypeError, match="^Object of type time is not JSON serializable$"):
        model.exec_sql("SELECT TIME '01:02:03' AS t;", raise_on_error=True)


def test_failing_statement_reports_or_raises(model, capsys):
    model.con.execute("CREATE TABLE IF NOT EXISTS visible_table (a INTEGER)")
    assert model.exec_gql("SELECT * FROM no_such_table") == "[]"
    err = capsys.readouterr().err
    assert err.startswith("Error executing query:\n")
    assert "SELECT * FROM no_such_table" in err
    assert "ACTIVE TABLES:" in err and "visible_table" in err
    assert "VIEWS:" in err and "Traceback" in err

    with pytest.raises(duckdb.CatalogException):
        model.exec_sql("SELECT * FROM no_such_table", raise_on_error=True)
    assert capsys.readouterr().err == ""


def test_report_goes_on_when_show_tables_fails(model, monkeypatch, capsys):
    original = model.con.execute

    def failing_show(sql, *args, **kwargs):
        if sql == "show tables":
            raise RuntimeError("no listing")
        return original(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", failing_show)
    assert model.exec_sql("SELECT * FROM still_missing") == "[]"
    err = capsys.readouterr().err
    assert "FAILED SHOW TABLES: no listing" in err
    assert "VIEWS:" in err and "Traceback" in err


def test_every_internal_caller_asks_for_errors_to_be_raised():
    """A reported failure looks like an empty result, so the package's own roads never accept one."""
    import ast
    from pathlib import Path

    package = Path(tolvin_duckdb.__file__).parent
    lenient = []
    for source in package.rglob("*.py"):
        tree = ast.parse(source.read_text(), filename=str(source))
        for node in ast.walk(tree):
            if not isinstance(node, ast.Call):
                continue
            func = node.func
            called = func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", None)
            if called not in ("exec_sql", "exec_gql"):
                continue
            flags = [k.value for k in node.keywords if k.arg == "raise_on_error"]
            passes_through = flags and isinstance(flags[0], ast.Name)
            if passes_through and source.name in ("model.py", "model_sql.py"):
                continue
            if not (flags and isinstance(flags[0], ast.Constant) and flags[0].value is True):
                lenient.append(f"{source.relative_to(package)}:{node.lineno}")
    assert lenient == []
