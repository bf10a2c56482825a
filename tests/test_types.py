"""Primitive types, decimal types, typed variables and the type-name resolvers."""

import re

import pytest

from expression_doubles import run_as_module
from tolvin_duckdb import types
from tolvin_duckdb.expression import Expression
from tolvin_duckdb.types import (
    PRIMITIVE_TYPE_NAMES,
    Any,
    Boolean,
    Integer,
    Number,
    String,
    Type,
    resolve_primitive_type_name,
    resolve_sql_type,
    resolve_type_role,
)

VALID = "Valid names: Boolean, Date, DateTime, Float, Integer, String."


def test_aliases_are_the_very_same_objects():
    import tolvin_duckdb

    assert types.Int is Integer and types.Int64 is Integer and types.Bool is Boolean
    assert tolvin_duckdb.Int is Integer and tolvin_duckdb.Int64 is Integer
    assert tolvin_duckdb.Integer is Integer and tolvin_duckdb.Bool is Boolean
    decimal = tolvin_duckdb.Decimal(10, 2)
    assert (decimal.name, decimal.sql_type) == ("Number.size(10,2)", "DECIMAL(10,2)")


def test_fixed_types_and_their_sql_types():
    table = {name: t.sql_type for name, t in PRIMITIVE_TYPE_NAMES.items()}
    assert table == {"Float": "DOUBLE", "Integer": "BIGINT", "String": "VARCHAR",
                     "Boolean": "BOOLEAN", "Date": "DATE", "DateTime": "TIMESTAMP"}
    assert (Any.name, Any.sql_type) == ("Any", "DOUBLE") and "Any" not in PRIMITIVE_TYPE_NAMES


def test_decimal_types_are_new_objects_each_time():
    first, second = Number.size(10, 2), Number.size(10, 2)
    assert (first.name, first.sql_type) == ("Number.size(10,2)", "DECIMAL(10,2)")
    assert first is not second and (second.name, second.sql_type) == (first.name, first.sql_type)
    assert f"{first:price}" == "{Primitive:Number.size(10,2):price}"


def test_types_as_declaration_placeholders():
    assert str(Integer) == "{Primitive:Integer}" and repr(Integer) == "Integer"
    assert f"{Integer}" == "{Primitive:Integer}" and f"{Integer:age}" == "{Primitive:Integer:age}"
    assert f"has {String:title}" == "has {Primitive:String:title}"


def test_typed_variables():
    a, b = Integer.ref(), Integer.ref()
    assert re.fullmatch(r"val_ref_[0-9a-f]{8}", a.var_name) and a.var_name != b.var_name
    x = Integer.ref("x")
    assert (x.type_obj, str(x), repr(x)) == (Integer, "x", "x")
    assert f"{x}" == "{Primitive:Integer:x}" and f"{x:k}" == "{Primitive:Integer:x:k}"
    assert x._dedup_key() == ("PrimitiveReference", "x")
    assert Integer.ref("").var_name == ""


def test_variable_equality_depends_on_who_asks():
    x, also_x, y = Integer.ref("x"), String.ref("x"), Integer.ref("y")
    assert (x == x) is True
    user_view = x == also_x
    assert type(user_view) is Expression and user_view.op == "=" and user_view.right is also_x
    assert run_as_module("tolvin_duckdb.compiler.unify", "a == b", a=x, b=also_x) is True
    assert run_as_module("tolvin_duckdb.compiler.unify", "a == b", a=x, b=y) is False
    assert hash(x) == hash(also_x)
    assert run_as_module("tolvin_duckdb.compiler.unify", "len({a, b})", a=x, b=also_x) == 1


@pytest.mark.parametrize(
    "name, hint",
    [
        ("Int", "Integer"),
        ("integer", "Integer"),
        ("Datetime", "DateTime"),
        ("Bool", "Boolean"),
        ("Str", "String"),
        ("Any", None),
        ("Text", None),
        (42, None),
        ("Number.size(10,2)", None),
    ],
)
def test_unrecognised_type_names_are_refused_with_a_hint(name, hint):
    with pytest.raises(ValueError) as info:
        resolve_primitive_type_name(name)
    hint_text = f" Did you mean {hint!r}?" if hint else ""
    assert str(info.value) == f"Unrecognized primitive type name {name!r}.{hint_text} {VALID}"


def test_recognised_type_names():
    for name, t in PRIMITIVE_TYPE_NAMES.items():
        assert resolve_primitive_type_name(name) is t


@pytest.mark.parametrize(
    "target_type, default, expected",
    [
        (None, "VARCHAR", "VARCHAR"),
        (None, "BIGINT", "BIGINT"),
        ("Any", "VARCHAR", "DOUBLE"),
        (Any, "VARCHAR", "DOUBLE"),
        (Integer, "VARCHAR", "BIGINT"),
        ("Float", "VARCHAR", "DOUBLE"),
        ("Number.size(38, 14)", "VARCHAR", "DECIMAL(38,14)"),
        ("Number.size(10,2)x", "VARCHAR", "DECIMAL(10,2)"),
        ("Number.size(010 ,2)", "VARCHAR", "DECIMAL(010,2)"),
    ],
)
def test_resolve_sql_type(target_type, default, expected):
    assert resolve_sql_type(target_type, default) == expected


@pytest.mark.parametrize("target_type", ["Foo", "Number.size(a,b)", 3.5])
def test_resolve_sql_type_never_defaults_an_unknown_name(target_type):
    with pytest.raises(ValueError, match="^Unrecognized primitive type name " + re.escape(repr(target_type))):
        resolve_sql_type(target_type, "BIGINT")


def test_resolve_type_role():
    decimal = resolve_type_role("Number.size(10, 2)")
    assert isinstance(decimal, Type)
    assert (decimal.name, decimal.sql_type) == ("Number.size(10, 2)", "DECIMAL(10,2)")
    assert resolve_type_role("Number.size(10, 2)") is not decimal
    assert resolve_type_role("Integer") is Integer and resolve_type_role(Integer) is Integer
    for unchanged in ["Number.size(10,2)x", "Number.size(10,2)\n", "Any", "Foo", None, 7]:
        assert resolve_type_role(unchanged) is unchanged
