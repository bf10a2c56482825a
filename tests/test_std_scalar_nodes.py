"""Call nodes of the scalar standard modules: their shape, the AST text they become,
and the few functions that answer or refuse at call time."""
from __future__ import annotations

import subprocess
import sys
from types import SimpleNamespace

import pytest

import tolvin_duckdb.std.enum_module as std_enum
import tolvin_duckdb.std.geometry as std_geometry
import tolvin_duckdb.std.json as std_json
import tolvin_duckdb.std.list as std_list
import tolvin_duckdb.std.map as std_map
import tolvin_duckdb.std.math as std_math
import tolvin_duckdb.std.numbers as std_numbers
import tolvin_duckdb.std.regex as std_regex
import tolvin_duckdb.std.strings as std_strings
import tolvin_duckdb.std.struct as std_struct
import tolvin_duckdb.std.system as std_system
import tolvin_duckdb.std.union as std_union
from tolvin_duckdb.compiler.ast_serializer import serialize_node
from tolvin_duckdb.expression import Expression, FunctionCallExpression, NegatedExpression
from tolvin_duckdb.semantic_helpers import not_


def _prop(target_type):
    """A stand-in property reference whose property declares `target_type`."""
    return SimpleNamespace(prop_obj=SimpleNamespace(target_type=target_type))


@pytest.fixture(scope="module")
def item():
    import tolvin_duckdb
    from tolvin_duckdb.types import Date, DateTime, Float, Integer, Number, String

    model = tolvin_duckdb.Model()
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.name = model.Property(f"{Item} has {String:name}")
    Item.x = model.Property(f"{Item} has {Float:x}")
    Item.price = model.Property(f"{Item} has {Number.size(10, 2):price}")
    Item.day = model.Property(f"{Item} has {Date:day}")
    Item.stamp = model.Property(f"{Item} has {DateTime:stamp}")
    return Item


def _shape(node):
    return node.func_name, node.args


# -- the family contract -----------------------------------------------------------------

def test_each_call_builds_a_new_node_over_the_callers_own_objects(item):
    first, second = std_math.pow(item.x, 2), std_math.pow(item.x, 2)
    assert isinstance(first, FunctionCallExpression)
    assert first is not second and first.args is not second.args
    assert first.args[0] is item.x and second.args[0] is item.x
    assert hash(first) != hash(second)
    values = [1, 2]
    node = std_list.list_concat(values, values)
    assert node.args[0] is values and node.args[1] is values


@pytest.mark.parametrize(
    "positional, keyword",
    [
        (lambda x: std_math.radians(x), lambda x: std_math.radians(degrees=x)),
        (lambda x: std_math.degrees(x), lambda x: std_math.degrees(radians=x)),
        (lambda x: std_math.clip(x, 0, 9), lambda x: std_math.clip(max_val=9, val=x, min_val=0)),
        (lambda x: std_geometry.st_contains(x, 1), lambda x: std_geometry.st_contains(geom2=1, geom1=x)),
        (lambda x: std_list.list_prepend(0, x), lambda x: std_list.list_prepend(list_expr=x, element=0)),
        (lambda x: std_regex.sub(x, "a", "b"), lambda x: std_regex.sub(replacement="b", pattern="a", expr=x)),
        (lambda x: std_strings.lpad(x, 5), lambda x: std_strings.lpad(width=5, string=x, pad_string=" ")),
    ],
)
def test_keyword_calls_build_the_positional_node(item, positional, keyword):
    assert _shape(positional(item.x)) == _shape(keyword(item.x))


def test_text_form_and_operators(item):
    node = std_math.abs(item.x)
    assert str(std_math.pi()) == "pi()"
    assert str(std_math.round(item.x, 2)) == f"round({item.x}, 2)"
    compared = node > 3
    assert isinstance(compared, Expression) and compared.left is node and compared.op == ">"
    difference = 10 - node
    assert isinstance(difference, Expression) and difference.left == 10 and difference.right is node
    assert (node == node) is True
    other = std_math.abs(item.x)
    assert isinstance(node == other, Expression) and (node == other).op == "="


def test_boolean_valued_member_negates_with_not_but_not_tilde(item):
    with pytest.raises(TypeError):
        ~std_math.isnan(item.x)
    negated = not_(std_math.isnan(item.x))
    assert isinstance(negated, NegatedExpression) and negated.expr.func_name == "isnan"
    with pytest.raises(TypeError):
        bool(std_math.isnan(item.x))


@pytest.mark.parametrize(
    "build, name",
    [
        (std_math.coalesce, "coalesce"), (std_math.least, "least"), (std_math.greatest, "greatest"),
        (std_list.list_value, "list_value"), (std_json.json_array, "json_array"),
        (std_struct.struct_pack, "struct_pack"), (std_json.json_object, "json_object"),
        (std_math.pi, "pi"), (std_math.random, "random"), (std_math.urand, "urand"),
        (std_system.current_query, "current_query"), (std_system.current_schema, "current_schema"),
        (std_system.current_user, "current_user"), (std_system.version, "version"),
        (std_system.txid_current, "txid_current"),
    ],
)
def test_calls_without_arguments_have_no_children(build, name):
    node = build()
    assert _shape(node) == (name, [])
    assert serialize_node(node) == f"[6,{name},,]"


def test_variadic_members_keep_the_callers_order(item):
    node = std_math.greatest(5, item.x, "a", 2.5, None)
    assert node.args == [5, item.x, "a", 2.5, None] and node.args[1] is item.x


def test_none_in_an_argument_list_is_written_as_null(item):
    # A None keeps its position; dropping it would shift every later argument.
    assert serialize_node(std_list.list_value(1, None, 3)) == "[6,list_value,,[5,,1][5,,NULL][5,,3]]"
    node = std_math.coalesce(item.x, None)
    assert node.args == [item.x, None]
    assert serialize_node(node).endswith("[5,,NULL]]")


@pytest.mark.parametrize(
    "node, args",
    [
        (std_strings.substring("abc", 2), ["abc", 2]),
        (std_strings.substring("abc", 2, None), ["abc", 2]),
        (std_strings.substring("abc", 2, 1), ["abc", 2, 1]),
        (std_strings.trim("xx"), ["xx"]),
        (std_strings.trim("xx", None), ["xx"]),
        (std_strings.trim("xx", "x"), ["xx", "x"]),
        (std_strings.ltrim("xx", characters="x"), ["xx", "x"]),
        (std_strings.rtrim("xx", None), ["xx"]),
        (std_strings.lpad("a", 5), ["a", 5, " "]),
        (std_strings.rpad("a", 5, "0"), ["a", 5, "0"]),
        (std_math.isclose(1, 2), [1, 2, 1e-09]),
        (std_math.isclose(1, 2, 0.5), [1, 2, 0.5]),
        (std_regex.regexp_extract("a", "(a)"), ["a", "(a)", 0]),
        (std_regex.regexp_extract("a", "(a)", 2), ["a", "(a)", 2]),
    ],
)
def test_optional_arguments_are_left_out_and_defaults_are_passed(node, args):
    assert node.args == args
    # The omitted optional leaves no trailing NULL child in the AST text either.
    assert serialize_node(node).count("[5,,") == len(args)


@pytest.mark.parametrize(
    "call",
    [
        lambda: std_math.round(1),
        lambda: std_math.pi(1),
        lambda: std_math.radians(radians=1),
        lambda: std_strings.concat("a", "b", "c"),
        lambda: std_list.list_slice([1], 1),
        lambda: std_list.list_value(x=1),
        lambda: std_regex.regexp_escape("a", "b"),
        lambda: std_json.json_object("k", 1),
        lambda: std_json.json_array(x=1),
        lambda: std_struct.struct_pack(1),
        lambda: std_union.union_value(1),
    ],
)
def test_wrong_arguments_fail_as_call_errors(call):
    with pytest.raises(TypeError):
        call()


def test_regex_functions_carry_their_engine_names():
    table = {
        std_regex.match: "regex_match_anchored",
        std_regex.search: "regex_search",
        std_regex.fullmatch: "regex_fullmatch",
        std_regex.findall: "regex_findall",
    }
    for build, name in table.items():
        assert _shape(build("s", "a")) == (name, ["s", "a"])
    assert _shape(std_regex.sub("s", "a", "b")) == ("regex_sub", ["s", "a", "b"])
    assert std_strings.regex_match("s", "a").func_name == "regex_match"
    assert (std_math.ln(1).func_name, std_math.log(1).func_name) == ("ln", "log")


# -- compositions ---------------------------------------------------------------------------

def test_compositions_build_operator_trees(item):
    acot = std_math.acot(item.x)
    assert isinstance(acot, Expression) and acot.op == "-"
    assert acot.left.op == "/" and _shape(acot.left.left) == ("pi", []) and acot.left.right == 2
    assert _shape(acot.right) == ("atan", [item.x])
    coth = std_math.coth(item.x)
    assert (coth.left, coth.op, coth.right.func_name) == (1, "/", "tanh")
    assert coth.right.args == [item.x]
    acoth = std_math.acoth(item.x)
    assert acoth.func_name == "atanh"
    quotient = acoth.args[0]
    assert (quotient.left, quotient.op, quotient.right) == (1, "/", item.x)
    assert _shape(std_math.acoth(2)) == ("atanh", [0.5])
    with pytest.raises(ZeroDivisionError):
        std_math.acoth(0)


# -- keyword packing and union_value ---------------------------------------------------------

def test_keyword_packing_alternates_names_and_values_in_call_order(item):
    assert std_struct.struct_pack(name=item.x, age=30).args == ["name", item.x, "age", 30]
    assert std_struct.struct_pack(age=30, name=item.x).args == ["age", 30, "name", item.x]
    assert std_json.json_object(**{"a b": 1, "c": None}).args == ["a b", 1, "c", None]
    assert _shape(std_union.union_value(num=5)) == ("union_value", ["num", 5])
    assert serialize_node(std_struct.struct_pack(a=None)) == "[6,struct_pack,,[5,,%27a%27][5,,NULL]]"


@pytest.mark.parametrize("kwargs, count", [({}, 0), ({"a": 1, "b": 2}, 2), ({"a": 1, "b": 2, "c": 3}, 3)])
def test_union_value_takes_exactly_one_member(kwargs, count):
    with pytest.raises(ValueError) as caught:
        std_union.union_value(**kwargs)
    assert str(caught.value) == (
        f"union_value() takes exactly one keyword argument (member=value), got {count}"
    )


# -- date cast before pattern matching -----------------------------------------------------------

@pytest.mark.parametrize("build", [std_strings.like, std_strings.ilike, std_strings.glob])
def test_pattern_match_casts_date_properties_to_text(item, build):
    for ref in (item.day, item.stamp, _prop("DateTime")):
        node = build(ref, "1996-01%")
        cast = node.args[0]
        assert _shape(cast) == ("cast", [ref, "VARCHAR"]) and node.args[1] == "1996-01%"
    for untouched in (item.name, _prop("datetime"), "1996-01-05", item.x + 1, _prop(None)):
        assert build(untouched, "x").args[0] is untouched
    explicit = std_numbers.cast(item.day, "VARCHAR")
    assert build(explicit, "x").args[0] is explicit


def test_other_string_functions_never_cast_dates(item):
    for build in (std_strings.startswith, std_strings.contains, std_strings.regex_match):
        assert build(item.day, "1996").args[0] is item.day


def test_join_keeps_the_list_as_one_argument_and_writes_its_own_record(item):
    items = [item.name, "x"]
    node = std_strings.join(items, ", ")
    assert node.args[0] is items and node.args[1] == ", " and len(node.args) == 2
    text = serialize_node(node)
    assert text.startswith("[6,join,,[5,,%27%2C%20%27][1,") and text.endswith("[5,,%27x%27]]")


# -- decimal introspection and raw_source --------------------------------------------------------

NOT_DECLARED = (
    "precision()/scale()/size()/is_number() require a property reference declared via "
    "Number.size(precision, scale)"
)


def test_decimal_introspection_of_a_declared_property(item):
    assert std_numbers.precision(item.price) == 10
    assert std_numbers.scale(item.price) == 2
    assert std_numbers.size(item.price) == 34
    assert std_numbers.is_number(item.price) is True
    assert _shape(std_numbers.parse("999.99", item.price)) == ("parse_decimal", ["999.99", 10, 2])
    from tolvin_duckdb.types import Number

    typed = _prop(Number.size(38, 4))
    assert (std_numbers.precision(typed), std_numbers.scale(typed), std_numbers.size(typed)) == (38, 4, 127)
    assert std_numbers.precision(_prop("Number.size(7, 3)")) == 7


@pytest.mark.parametrize(
    "arg_factory, message",
    [
        (lambda item: item.x, "Expected a Number.size(precision, scale)-typed property, got type 'Float'"),
        (lambda item: _prop("Number.size(7 ,3)"),
         "Expected a Number.size(precision, scale)-typed property, got type 'Number.size(7 ,3)'"),
        (lambda item: 3.5, NOT_DECLARED),
        (lambda item: "Number.size(10,2)", NOT_DECLARED),
        (lambda item: None, NOT_DECLARED),
        (lambda item: _prop(""), NOT_DECLARED),
    ],
)
def test_decimal_introspection_refuses_other_arguments(item, arg_factory, message):
    arg = arg_factory(item)
    for function in (std_numbers.precision, std_numbers.scale, std_numbers.size):
        with pytest.raises(ValueError) as caught:
            function(arg)
        assert str(caught.value) == message
    with pytest.raises(ValueError) as caught:
        std_numbers.parse("1.5", arg)
    assert str(caught.value) == message
    assert std_numbers.is_number(arg) is False


def test_is_number_lets_unexpected_failures_through():
    class Broken:
        @property
        def prop_obj(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError):
        std_numbers.is_number(Broken())


def test_digits_to_bits():
    table = {0: 0, 1: 4, 2: 7, 3: 10, 9: 30, 10: 34, 18: 60, 19: 64, 28: 94, 38: 127, -1: -3}
    assert {digits: std_numbers.digits_to_bits(digits) for digits in table} == table
    assert all(std_numbers.digits_to_bits(n) == (10**n).bit_length() for n in range(1, 1001))


@pytest.mark.parametrize("lang", ["sql", "SQL", "Sql"])
def test_raw_source_accepts_sql_and_carries_only_the_source(lang):
    assert _shape(std_numbers.raw_source(lang, "1 + 1")) == ("raw_source", ["1 + 1"])


@pytest.mark.parametrize("lang, shown", [("datalog", "'datalog'"), (None, "None"), (3, "3")])
def test_raw_source_refuses_other_languages(lang, shown):
    with pytest.raises(ValueError) as caught:
        std_numbers.raw_source(lang, "1")
    assert str(caught.value) == 'raw_source(): marlo only understands lang="sql", got ' + shown


def test_cast_and_decimal_carry_their_arguments_in_order(item):
    assert _shape(std_numbers.cast(item.x, "INTEGER")) == ("cast", [item.x, "INTEGER"])
    assert _shape(std_numbers.try_cast(item.x, "INTEGER")) == ("try_cast", [item.x, "INTEGER"])
    assert _shape(std_numbers.decimal(item.x, 10, 2)) == ("decimal", [item.x, 10, 2])
    assert _shape(std_numbers.parse_decimal("1", 10, 2)) == ("parse_decimal", ["1", 10, 2])


# -- module layout -------------------------------------------------------------------------------

def test_re_republishes_the_regex_functions():
    import tolvin_duckdb.std.re as std_re

    for name in ("match", "search", "fullmatch", "findall", "sub",
                 "regexp_extract", "regexp_escape", "regexp_split_to_array"):
        assert getattr(std_re, name) is getattr(std_regex, name)
    namespace: dict = {}
    exec("from tolvin_duckdb.std.re import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == [
        "findall", "fullmatch", "match", "search", "sub",
    ]


def test_numbers_public_names():
    assert std_numbers.PUBLIC_NAMES == (
        "hash", "cast", "try_cast", "parse_uuid", "uuid_to_string", "parse_float", "parse_int64",
        "parse_int128", "decimal", "parse_decimal", "precision", "scale", "digits_to_bits", "size",
        "is_number", "parse",
    )
    assert all(callable(getattr(std_numbers, name)) for name in std_numbers.PUBLIC_NAMES)


def test_package_root_and_std_package_publish_the_modules():
    import tolvin_duckdb
    import tolvin_duckdb.std as std

    published = {
        "math": std_math, "strings": std_strings, "regex": std_regex, "numbers": std_numbers,
        "list_module": std_list, "map_module": std_map, "struct_module": std_struct,
        "union_module": std_union, "json_module": std_json, "geometry_module": std_geometry,
        "enum_module": std_enum, "system_module": std_system,
    }
    for name, module in published.items():
        assert getattr(std, name) is module and getattr(tolvin_duckdb, name) is module
        assert name in tolvin_duckdb.__all__
    for name in ("least", "greatest", "log10", "log2"):
        assert getattr(tolvin_duckdb, name) is getattr(std_math, name)
    for name in ("md5", "sha256"):
        assert getattr(tolvin_duckdb, name) is getattr(std_strings, name)
    for name in std_numbers.PUBLIC_NAMES:
        assert getattr(tolvin_duckdb, name) is getattr(std_numbers, name)
    assert "float" not in tolvin_duckdb.__all__ and "raw_source" not in tolvin_duckdb.__all__
    assert "paths" not in tolvin_duckdb.__all__


def test_importing_the_std_package_leaves_re_unloaded():
    code = "import sys, tolvin_duckdb.std; print('tolvin_duckdb.std.re' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_paths_reexports_the_path_classes_without_rebinding_the_root_path():
    import importlib.util

    import tolvin_duckdb
    import tolvin_duckdb.std.paths as std_paths

    assert std_paths.__all__ == [
        "PathPattern", "PathTraversal", "PathTraversalNodeAt", "PathTraversalNodeIndex",
        "PathTraversalNodes", "RepeatPattern",
    ]
    with pytest.raises(AttributeError):
        std_paths.NotAPathClass
    if importlib.util.find_spec("tolvin_duckdb.path") is None:
        pytest.skip("the path module is not there yet")
    root_path = tolvin_duckdb.path
    classes = {name: getattr(std_paths, name) for name in std_paths.__all__}
    path_module = sys.modules["tolvin_duckdb.path"]
    assert classes == {name: getattr(path_module, name) for name in std_paths.__all__}
    assert tolvin_duckdb.path is root_path


def test_the_package_loads_the_path_module_and_keeps_its_path_function():
    # Fresh interpreter: the std library loads the path module with the package, and the
    # package's `path` function, bound after every import, stays the function.
    code = (
        "import sys, types, tolvin_duckdb\n"
        "import tolvin_duckdb.path\n"
        "from tolvin_duckdb.path import RepeatPattern\n"
        "print(isinstance(tolvin_duckdb.path, types.FunctionType))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert out.stdout.strip() == "True", out.stderr
