"""Declaration readings, property shapes from readings, call shapes and operators."""
from __future__ import annotations

import pytest

from tolvin_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall
from tolvin_duckdb.model import Model
from tolvin_duckdb.property import (
    Property,
    infer_name,
    parse_fstring,
    parse_fstring_placeholders,
    raise_if_extra_index_roles_called,
    raise_if_index_role_in_target_position,
    raise_if_weighted_binary_call_omits_value,
)
from tolvin_duckdb.relationship import Relationship
from tolvin_duckdb.types import Float, Integer


@pytest.mark.parametrize(
    "reading, split",
    [
        ("{Concept:Person} has {Primitive:Integer:age}", (["Person"], [], [], [("Integer", "age")])),
        (
            "{Concept:Person:parent} is parent of {Concept:Person:child}",
            ([], [("Person", "parent"), ("Person", "child")], [], []),
        ),
        (
            "{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
            (["A", "B"], [], [], [("Integer", "t"), ("Float", "qty")]),
        ),
        ("{Primitive:Number.size(10,2):price}", ([], [], [], [("Number.size(10,2)", "price")])),
        # Not placeholders: a blank in the name, wrong or missing kind, a third colon.
        ("{Primitive:Number.size(10, 2):price}", ([], [], [], [])),
        ("{concept:Person} {Person} {Concept:Person:a:b}", ([], [], [], [])),
        ("{Concept:X}{Concept:X} {Primitive:Float}", (["X", "X"], [], ["Float"], [])),
        ("{Concept:Person:Parent_Role}", ([], [("Person", "Parent_Role")], [], [])),
    ],
)
def test_reading_split(reading, split):
    assert parse_fstring(reading) == split


def test_placeholder_records_keep_order_and_none_role():
    records = parse_fstring_placeholders("{Concept:Person} has {Primitive:Integer:age}")
    assert records == [
        {"type": "Concept", "name": "Person", "role": None},
        {"type": "Primitive", "name": "Integer", "role": "age"},
    ]
    assert list(records[0]) == ["type", "name", "role"]


@pytest.mark.parametrize(
    "reading, name",
    [
        ("{Concept:Person} is parent of {Concept:Person}", "is_parent_of"),
        ("{Concept:Order} Placed-By {Concept:Customer}", "placed_by"),
        ("{Concept:Car} has 4 wheels", "has_4_wheels"),
        ("{Concept:Item} costs {Primitive:Number.size(10,2)}", "costs"),
        ("{Concept:Person}{Primitive:Integer}", ""),
        ("{Person} Größe_x {Concept:P:role}", "gr_e_x"),
    ],
)
def test_infer_name(reading, name):
    assert infer_name(reading) == name


@pytest.fixture
def model():
    return Model()


def _unbound(model, reading, **kw):
    # The model holds no concept of these names, so the reading alone decides.
    return Property(model, reading, **kw)


@pytest.mark.parametrize(
    "reading, source, target, type_name, name, c2c, roles",
    [
        ("{Concept:S} has {Primitive:Integer:age}", "S", None, "Integer", "age", False, []),
        ("{Concept:S} weighs {Primitive:Float}", "S", None, "Float", "weighs", False, []),
        ("{Concept:S} placed by {Concept:T}", "S", "T", None, "placed_by", True, []),
        ("{Concept:S} placed by {Concept:T} at {Concept:U}", "S", "T", None, "placed_by_at", True, []),
        ("{Concept:S} is parent of {Concept:S:child}", "S", "S", None, "child", True, []),
        ("{Concept:S:a} likes {Concept:T:b}", "S", "T", None, "a", True, []),
        ("{Concept:S} to {Concept:T} has {Primitive:Float:qty}", "S", "T", "Float", "qty", True, []),
        (
            "{Concept:S} to {Concept:T} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
            "S", "T", "Float", "qty", True, [("Integer", "t")],
        ),
        ("{Concept:S:owner} has {Primitive:Integer:age}", "S", "S", "Integer", "age", False, []),
        ("{Primitive:Integer:x}", None, None, "Integer", "x", False, []),
        ("{Concept:S} costs {Primitive:Number.size(10,2):price}", "S", None, "Number.size(10,2)", "price", False, []),
    ],
)
def test_property_shape_from_reading(model, reading, source, target, type_name, name, c2c, roles):
    prop = _unbound(model, reading)
    assert (prop.source_concept_name, prop.target_concept_name, prop.name) == (source, target, name)
    assert prop.is_concept_to_concept is c2c
    assert prop.extra_primitive_roles == roles
    assert prop.target == (target if c2c else type_name)
    assert prop.column_name == name
    assert prop.subject == source


def test_property_constructor_refusals(model):
    with pytest.raises(TypeError) as err:
        Property(model, "{Concept:S} has {Primitive:Integer:a}", column_name=["a", "b"])
    assert str(err.value) == (
        "Property column_name must be a string, got list: ['a', 'b'] -- a composite "
        "(multi-column) foreign key mapping isn't supported yet."
    )
    with pytest.raises(TypeError) as err:
        Property(model, "{Concept:S} has {Concept:T}", mapped_to="fk")
    assert str(err.value) == "Property mapped_to must be a ForeignKey or JoinTable instance, got str: 'fk'"
    with pytest.raises(ValueError, match="^Unrecognized primitive type name 'Integr'. Did you mean 'Integer'"):
        Property(model, "{Concept:S} has {Primitive:Integr:a}")


def test_short_name_and_decimal_target(model):
    prop = _unbound(model, "{Concept:S} costs {Primitive:Number.size(10,2):price}", short_name="p")
    assert prop.name == "p" and prop.target_type == "Number.size(10,2)" and prop.target == "Number.size(10,2)"
    assert _unbound(model, f"{{Concept:S}} has {Integer:n}").target_type is Integer


# -- call shapes -------------------------------------------------------------


class _Rel:
    """Just the attributes the call checks read."""

    def __init__(self, roles=None, c2c=True, target_type=Float, value_type=None, name="qty"):
        self.is_concept_to_concept = c2c
        self.target_type = target_type
        self.value_type = value_type
        self.extra_primitive_roles = roles
        self.name = name


SP = "direct call form Prop(source, target, value)"


def test_extra_index_roles_messages():
    with pytest.raises(TypeError) as err:
        raise_if_extra_index_roles_called(_Rel(), 4, 3, SP)
    assert str(err.value).startswith(
        "Property 'qty' is a weighted-binary property (2 concepts + 1 value), so the direct call "
        "form Prop(source, target, value) takes 3 arguments; 4 were given. To index the value"
    )
    assert str(err.value).endswith(
        'e.g. f"{A} to {B} on day {Integer:t} has {Float:qty}" (GitHub issue #238).'
    )
    with pytest.raises(TypeError) as err:
        raise_if_extra_index_roles_called(_Rel(roles=[("Integer", "t")]), 5, 3, SP)
    assert str(err.value) == (
        "Property 'qty' is a weighted-binary relation indexed by t, so the direct call form "
        "Prop(source, target, value) takes 4 arguments (its concepts, one value per index role, "
        "then the value); 5 were given."
    )
    # Not weighted: any count passes.
    raise_if_extra_index_roles_called(_Rel(target_type=None), 9, 3, SP)
    raise_if_extra_index_roles_called(_Rel(c2c=False), 9, 3, SP)


def test_omitted_value_messages(model):
    A = model.Concept("A")
    with pytest.raises(TypeError) as err:
        raise_if_weighted_binary_call_omits_value(_Rel(), (A, A.ref()), SP)
    assert str(err.value).startswith(
        "'qty' is a weighted-binary relationship (2 concepts + 1 value), so the direct call form "
        "Prop(source, target, value) takes 3 arguments; 2 were given, both concepts"
    )
    with pytest.raises(TypeError) as err:
        raise_if_weighted_binary_call_omits_value(_Rel(roles=[("Integer", "t")]), (A, A), SP)
    assert "takes 4 arguments (source, target, 1 index value(s), value); 2 were given" in str(err.value)
    raise_if_weighted_binary_call_omits_value(_Rel(), (A, 5), SP)  # a value second: fine
    bare = type("Bare", (), {"is_concept_to_concept": True, "value_type": "Float"})()
    with pytest.raises(TypeError, match="^'\\?' is a weighted"):
        raise_if_weighted_binary_call_omits_value(bare, (A, A), SP)


def test_index_role_in_target_position():
    var = Integer.ref("d")
    with pytest.raises(TypeError, match="^Property 'qty' is a weighted-binary property .* TARGET CONCEPT"):
        raise_if_index_role_in_target_position(_Rel(), (1, var, 3))
    raise_if_index_role_in_target_position(_Rel(), (1, 2, 3))  # a literal is not refused
    raise_if_index_role_in_target_position(_Rel(roles=[("Integer", "t")]), (1, var, 3))


def test_property_call_forms(model):
    S = model.Concept("S")
    T = model.Concept("T")
    weighted = Property(model, "{Concept:S} to {Concept:T} has {Primitive:Float:qty}", sync=False)
    s, t = S.ref(), T.ref()
    node = weighted(s, t, 2.5)
    assert isinstance(node, PropertyReferenceCall)
    assert isinstance(node.prop_ref, PropertyReference) and node.prop_ref.concept_ref is s
    assert node.target == (t, 2.5)
    with pytest.raises(TypeError, match="takes 3 arguments; 4 were given"):
        weighted(s, t, 1, 2)
    with pytest.raises(TypeError, match="2 were given, both concepts"):
        weighted(s, t)

    indexed = Property(
        model, "{Concept:S} to {Concept:T} on day {Primitive:Integer:day} has {Primitive:Float:w}", sync=False
    )
    node = indexed(s, t, 7, 1.5)
    assert node.target == (t, 1.5, 7)
    generic = indexed(s, Integer.ref("d"), 1.0)  # not refused with an index role: generic node
    assert generic.prop_ref is indexed and len(generic.target) == 3

    plain = Property(model, "{Concept:S} has {Primitive:Integer:n}", sync=False)
    assert plain().prop_ref is plain and plain().target == ()


# -- operators ---------------------------------------------------------------


def test_property_and_relationship_operators(model):
    S = model.Concept("S")
    p = Property(model, "{Concept:S} has {Primitive:Integer:n}", sync=False)
    q = Property(model, "{Concept:S} has {Primitive:Integer:m}", sync=False)
    r = Relationship(model, "{Concept:Nope} knows {Concept:Nope}")
    r2 = Relationship(model, "{Concept:Nope} likes {Concept:Nope}")
    assert (p == p) is True and (p != p) is False
    assert (p == q) is False and (p != q) is True and (p == r) is False
    assert (r == r) is True
    node = r == r2
    assert isinstance(node, Expression) and (node.left, node.op, node.right) == (r, "==", r2)
    assert isinstance(r == p, Expression)

    node = p == 5
    assert isinstance(node.left, PropertyReference) and node.left.concept_ref is None
    assert (node.op, node.right) == ("=", 5)
    node = 5 < p
    assert (node.op, node.right) == (">", 5) and node.left.prop_obj is p
    node = 5 - p
    assert (node.left, node.op) == (5, "-") and node.right.prop_obj is p
    node = 5 - r
    assert (node.left, node.op, node.right) == (5, "-", r)
    node = 5 < r
    assert (node.left, node.op, node.right) == (r, ">", 5)
    node = 1 / p
    assert (node.left, node.op) == (1, "/") and node.right.prop_obj is p
    assert ((1 / r).left, (1 / r).op, (1 / r).right) == (1, "/", r)
    assert (p + 1).left is not (p + 1).left  # a fresh bare reference per node
    assert p.isin([1, 2]).op == "in"
    with pytest.raises(ValueError, match="^not_in\\(\\) received a list containing None"):
        p.not_in([1, None])
    assert {p, q, r, r2} == {p, q, r, r2} and len({p, q, r, r2}) == 4
