"""Named query parameters."""

import urllib.parse

import pytest

from tolvin_duckdb.expression import Expression
from tolvin_duckdb.parameter import Parameter


@pytest.mark.parametrize("name", ["min_age", "_x1", "k", "X9", "x_", "a__b"])
def test_valid_names_are_kept(name):
    assert Parameter(name).name == name


@pytest.mark.parametrize("name", ["1x", "", "a-b", "my name", "é", "x\n", "$x"])
def test_invalid_names_are_refused(name):
    with pytest.raises(ValueError) as info:
        Parameter(name)
    assert str(info.value) == (
        f"Parameter({name!r}) is not a valid parameter name -- must start with a letter or "
        "underscore and contain only letters, digits, and underscores, matching DuckDB's own "
        "named-parameter syntax ($name)."
    )


@pytest.mark.parametrize("name", [5, None, b"x"])
def test_names_that_are_not_text_are_refused(name):
    with pytest.raises(TypeError):
        Parameter(name)


def test_parameter_is_an_expression_leaf():
    limit = Parameter("limit")
    assert repr(limit) == "Parameter(limit)"
    node = 3 < limit
    assert type(node) is Expression and (node.left, node.op, node.right) == (limit, ">", 3)
    with pytest.raises(TypeError):
        bool(limit)


def test_parameter_serialises_to_its_marker():
    serializer = pytest.importorskip("tolvin_duckdb.compiler.ast_serializer")
    text = urllib.parse.unquote(serializer.serialize_node(Parameter("min_age")))
    assert text.startswith("[5,,") and "'__MARLO_PARAM_min_age__'" in text
