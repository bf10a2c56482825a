"""The syntax rules that generated code must pass before anything of it runs."""
from __future__ import annotations

import pytest

from tolvin_duckdb.nlq.sandbox import SandboxViolation, validate_generated_code

_BARE = "'result' is assigned a bare literal value"


def _message(code: str) -> str:
    with pytest.raises(SandboxViolation) as info:
        validate_generated_code(code)
    return str(info.value)


@pytest.mark.parametrize(
    "code, expected",
    [
        ("import os", "Import is not allowed at line 1"),
        ("from os import path", "ImportFrom is not allowed at line 1"),
        ("x = 1\ndel x", "Delete is not allowed at line 2"),
        ("x = 1\ny = sorted([1], key=lambda v: v.__class__)", "Lambda is not allowed at line 2"),
        ("def f():\n    return open('x')", "FunctionDef is not allowed at line 1"),
        ("for _ in range(3):\n    pass", "reference to '_' is not allowed at line 1"),
        ("''.format(1)", "call to '.format(...)' is not allowed at line 1; "
         "attribute access '.format' is not allowed at line 1"),
        ("getattr(x, 'y')", "call to 'getattr()' is not allowed at line 1"),
        ("__import__('os')", "call to '__import__()' is not allowed at line 1; "
         "reference to '__import__' is not allowed at line 1"),
        ("x.__class__.__name__", "attribute access '.__name__' is not allowed at line 1; "
         "attribute access '.__class__' is not allowed at line 1"),
        ("x['__dict__']", "subscript access ['__dict__'] is not allowed at line 1"),
        ("x['path']", "subscript access ['path'] is not allowed at line 1"),
        ("Person.data", "attribute access '.data' is not allowed at line 1"),
        ("Person.con.execute('DROP TABLE person')", "attribute access '.con' is not allowed at line 1"),
        ("eval('1')", "call to 'eval()' is not allowed at line 1"),
        ("open('/etc/passwd').read()", "call to 'open()' is not allowed at line 1"),
        ("exec('x = 1')", "call to 'exec()' is not allowed at line 1"),
    ],
)
def test_rule_breaches_are_reported_with_their_lines(code, expected):
    assert _message(code) == expected


@pytest.mark.parametrize(
    "code",
    [
        # A generator's frame leads back to the real builtins.
        "g = (v for v in [1])\nb = g.gi_frame.f_back.f_builtins['open']",
        "q = select(Person.name).to_df()\nq.to_csv('stolen.csv')",
        "q = select(Person.name).to_df()\nq.to_parquet('x.parquet')",
        "arr.tofile('x.bin')",
        "q.to_sql('t', con)",
    ],
)
def test_frame_links_and_file_writers_are_refused(code):
    message = _message(code)
    assert "is not allowed at line" in message


def test_every_breach_is_reported_at_once_and_outranks_a_bare_result():
    message = _message("import os\nimport sys\nresult = 1")
    assert message == "Import is not allowed at line 1; Import is not allowed at line 2"


@pytest.mark.parametrize(
    "code",
    [
        "result = 3",
        "result = 'Ada'",
        "result = None",
        "result = []",
        "result = {}",
        "result = [[1, 2], (3, 'a')]",
        "result = []\nresult.append(select(Person.name).to_dict())",
        "result = select(Person.name).to_dict()\nresult = 0",
        "try:\n    result = select(Person.name).to_dict()\nexcept ValueError:\n    result = []",
    ],
)
def test_bare_literal_result_is_refused(code):
    assert _message(code).startswith(_BARE)


@pytest.mark.parametrize(
    "code",
    [
        "",
        "result = -1",
        "x = 2\nresult = x",
        "result = 1 / 3",
        "result = f'{x}'",
        "result = {**rows}",
        "result = 0\nresult = select(Person.name).to_dict()",
        "result, other = (1, 2)",
        "f = eval",
        "x['name']",
        "x[key]",
        "result = select(Person.name).where(Person.age > 30).to_dict()",
    ],
)
def test_accepted_code_returns_the_tree(code):
    assert validate_generated_code(code).__class__.__name__ == "Module"


def test_syntax_error_is_a_violation_caused_by_it():
    with pytest.raises(SandboxViolation) as info:
        validate_generated_code("result = (")
    assert str(info.value).startswith("generated code is not valid Python: ")
    assert isinstance(info.value.__cause__, SyntaxError)
