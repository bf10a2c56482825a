"""Failed attempts rewritten into text that the code's author can act on."""
from __future__ import annotations

import json

import duckdb
import pytest

from nlq_models import build_model, populate
from tolvin_duckdb.nlq.error_translation import translate_error
from tolvin_duckdb.nlq.sandbox import SandboxExecutionError, SandboxViolation, execute_tolvin_code


class _Concept:
    def __init__(self, name):
        self._concept_name = name


class _Model:
    def __init__(self, *names):
        self.concepts = [_Concept(n) for n in names]


def _dynamic(payload, tail=""):
    return f"Binder Error: Failed to bind dynamic query: {payload}{tail}\nLINE 1: more"


@pytest.mark.parametrize(
    "exc, model, expected",
    [
        (SandboxExecutionError("generated code must assign"), None, "generated code must assign"),
        (ValueError("bad"), None, "ValueError: bad"),
        (SandboxViolation("Import is not allowed at line 1"), None,
         "SandboxViolation: Import is not allowed at line 1"),
        (RuntimeError('Catalog Error: Table with name "marlo_query_[select [x]]" does not exist!'),
         None, "RuntimeError: Catalog Error: Table with name <compiled query> does not exist!"),
        (RuntimeError("no table marlo_query_[select [x]] here\nnext line"), None,
         "RuntimeError: no table <compiled query>\nnext line"),
        (RuntimeError(_dynamic(json.dumps({"exception_message": "syntax error at or near FROM", "position": 17}), " trailing")),
         None, "RuntimeError: Binder Error: syntax error in the compiled SQL: syntax error at or near FROM (position 17)"),
        (RuntimeError(_dynamic(json.dumps({"exception_message": "syntax error", "position": 0}))),
         None, "RuntimeError: Binder Error: syntax error in the compiled SQL: syntax error"),
        (RuntimeError(_dynamic("{not json}")), None, "RuntimeError: " + _dynamic("{not json}")),
        # The first occurrence that has a JSON object after it, on its own line or a later one.
        (RuntimeError("Failed to bind dynamic query: none; " + _dynamic('{"exception_message": "e"}')),
         None, "RuntimeError: Failed to bind dynamic query: none; Binder Error: syntax error in the compiled SQL: e"),
        (RuntimeError("Failed to bind dynamic query: {open\n" + _dynamic('{"exception_message": "e"}')),
         None, "RuntimeError: Failed to bind dynamic query: {open\nBinder Error: syntax error in the compiled SQL: e"),
        (RuntimeError("Customer_3 query_12 union_4 intersect_2 except_7 col_1 customer_3"),
         _Model("Customer"),
         "RuntimeError: `Customer` (your `.ref()` of it) " + "an internal intermediate query " * 4
         + "col_1 customer_3"),
        (RuntimeError("query_12 Customer_3"), None, "RuntimeError: query_12 Customer_3"),
        (RuntimeError("query_3"), _Model("query"), "RuntimeError: `query` (your `.ref()` of it)"),
    ],
)
def test_rewrites(exc, model, expected):
    assert translate_error(exc, model) == expected


def test_only_the_first_advice_note_is_added():
    text = translate_error(
        RuntimeError("LATERAL join cannot contain aggregates; Cannot join the WCOJ result back to concept X")
    )
    assert text.count("Tolvin note: ") == 1
    assert "\n\nTolvin note: a correlated aggregate/window function" in text


def test_a_real_engine_error_hides_the_compiled_query():
    model = populate(build_model())
    with pytest.raises(duckdb.Error) as info:
        # A number compared with text that is no number: the engine's conversion fails on the first row.
        execute_tolvin_code(model, "p = Person.ref()\nresult = select(p.name, p.age == 'x').to_dict()")
    assert "marlo_query_~[" in str(info.value)
    text = translate_error(info.value, model)
    assert text.startswith("ConversionException: Conversion Error: Could not convert string 'x'")
    assert "FROM <compiled query>" in text and "marlo_query_" not in text
