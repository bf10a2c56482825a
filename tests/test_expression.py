"""Operators, node kinds and module functions of the expression tree."""

import subprocess
import sys

import pytest

from expression_doubles import Model, doubles, run_as_module  # noqa: F401
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import (
    AliasedExpression,
    BaseExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    children,
    declares_direct_supertype,
    stored,
    walk,
)
from tolvin_duckdb.types import Integer

BOOL_MESSAGE = (
    "Tolvin expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on the "
    "operand(s), which can't be overloaded) -- use `&` for and, `|` for or, and not_(...)/`~` for "
    "not: (a & b) not (a and b), (a | b) not (a or b), not_(a)/~a not (not a)."
)
INVERT_MESSAGE = (
    "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not `~(x > 25)` "
    "-- always parenthesize: `~(x > 25)`. ~ may only negate an already-boolean expression (a "
    "comparison, &/|-combination, or Boolean property/relationship) -- not_(...) has no "
    "precedence trap and is the safer default."
)
NOT_IN_NONE_MESSAGE = (
    "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list matches no "
    "rows at all (NULL comparisons are UNKNOWN, not False), which is almost never what 'exclude "
    "these values' means. Drop None from the list first, e.g. not_in([v for v in values if v is "
    "not None])."
)
NEGATED_ISIN_NONE_MESSAGE = (
    "this negates an isin([...]) call whose list contains None -- SQL's NOT IN with a NULL in the "
    "list matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost never "
    "what 'exclude these values' means. Drop None from the list first, e.g. isin([v for v in "
    "values if v is not None])."
)


class Leaf(BaseExpression):
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


X = Leaf("x")
Y = Leaf("y")
TUPLE = (1, 2)


@pytest.mark.parametrize(
    "build, left, op, right",
    [
        (lambda: X > 1, X, ">", 1),
        (lambda: X < 1, X, "<", 1),
        (lambda: X >= 1, X, ">=", 1),
        (lambda: X <= 1, X, "<=", 1),
        (lambda: X == 1, X, "=", 1),
        (lambda: X != 1, X, "!=", 1),
        (lambda: X == Y, X, "=", Y),
        (lambda: X + 1, X, "+", 1),
        (lambda: X - Y, X, "-", Y),
        (lambda: X * 2, X, "*", 2),
        (lambda: X / 2, X, "/", 2),
        (lambda: 3 + X, 3, "+", X),
        (lambda: 10 - X, 10, "-", X),
        (lambda: 2 * X, 2, "*", X),
        (lambda: 1 / X, 1, "/", X),
        # A plain value on the left of a comparison is answered by the mirrored operator.
        (lambda: 5 < X, X, ">", 5),
        (lambda: 5 >= X, X, "<=", 5),
        (lambda: 5 == X, X, "=", 5),
        (lambda: X & True, X, "&", True),
        (lambda: X | Y, X, "|", Y),
        (lambda: X.isin(TUPLE), X, "in", TUPLE),
        (lambda: X.not_in(TUPLE), X, "not in", TUPLE),
    ],
)
def test_operators_build_two_operand_nodes(build, left, op, right):
    node = build()
    assert type(node) is Expression
    assert node.left is left and node.op == op and node.right is right


@pytest.mark.parametrize(
    "build, kind, field",
    [
        (lambda: ~(X > 1), NegatedExpression, "expr"),
        (lambda: X.as_bool(), PresenceExpression, "expr"),
        (lambda: X.alias("total"), AliasedExpression, "expr"),
    ],
)
def test_unary_shorthands_build_their_node_kinds(build, kind, field):
    node = build()
    assert type(node) is kind
    inner = getattr(node, field)
    assert inner is X or inner.left is X


def test_negation_from_invert_is_null_inclusive():
    node = ~(X > 1)
    assert node.strict_sql is False


def test_isin_stores_collection_itself_and_accepts_none_and_empty():
    values = {1, 2}
    assert X.isin(values).right is values
    assert X.isin([]).right == []
    assert X.isin([1, None]).op == "in"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: X.isin(range(3)), TypeError, "isin() requires a list/tuple/set/frozenset, got range"),
        (lambda: X.isin("ab"), TypeError, "isin() requires a list/tuple/set/frozenset, got str"),
        (lambda: X.isin({1: 2}), TypeError, "isin() requires a list/tuple/set/frozenset, got dict"),
        (lambda: X.not_in("ab"), TypeError, "not_in() requires a list/tuple/set/frozenset, got str"),
        (lambda: X.not_in(frozenset({1, None})), ValueError, NOT_IN_NONE_MESSAGE),
        (lambda: X.not_in([Leaf("p"), None]), ValueError, NOT_IN_NONE_MESSAGE),
    ],
)
def test_membership_misuse_is_refused(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "truth_test",
    [
        lambda: X and Y,
        lambda: X or Y,
        lambda: not X,
        lambda: 1 if X else 0,
        lambda: 1 < X < 3,
        # Membership reaches the overloaded == of an element that is not the one sought.
        lambda: X in [Y],
    ],
)
def test_truth_tests_of_nodes_are_refused(truth_test):
    with pytest.raises(TypeError) as info:
        truth_test()
    assert str(info.value) == BOOL_MESSAGE


@pytest.mark.parametrize("left", [True, 1, "a"])
@pytest.mark.parametrize("operator", ["&", "|"])
def test_plain_value_on_left_of_and_or_has_no_reflected_form(left, operator):
    with pytest.raises(TypeError, match="unsupported operand"):
        eval(f"left {operator} X", {"left": left, "X": X})


def test_identity_comparison_answers_plainly_and_nodes_hash_by_identity():
    assert (X == X) is True
    assert (X != X) is False
    keyed = {X: 1, Y: 2}
    assert keyed[X] == 1 and keyed[Y] == 2
    assert hash(X) == id(X)


@pytest.mark.parametrize("declaration_kind", ["Property", "Relationship"])
def test_equality_with_declaration_depends_on_who_asks(doubles, declaration_kind):
    declaration = getattr(doubles, declaration_kind)("p")
    node = X == declaration
    assert type(node) is Expression and node.op == "=" and node.right is declaration
    assert (X != declaration).op == "!="
    for module in ("tolvin_duckdb.compiler.ast_serializer", "tolvin_duckdb_extra"):
        assert run_as_module(module, "x == d", x=X, d=declaration) is False
        assert run_as_module(module, "x != d", x=X, d=declaration) is True
        # A list operation in package code runs without a frame of its own.
        assert run_as_module(module, "d in [x, d]", x=X, d=declaration) is True


def test_package_code_comparing_two_plain_nodes_still_builds_a_filter(doubles):
    node = run_as_module("tolvin_duckdb.query", "x == y", x=X, y=Y)
    assert type(node) is Expression
    with pytest.raises(TypeError, match="Tolvin expressions don't support"):
        run_as_module("tolvin_duckdb.query", "bool(x == y)", x=X, y=Y)


def test_internal_caller_test_answers_false_on_a_shallow_stack():
    code = (
        "from tolvin_duckdb.expression import caller_is_internal_ast_code as f\n"
        "print(f())\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd="."
    )
    assert out.stdout.strip() == "False"


def _ref(doubles, target_type):
    model = Model()
    person = doubles.Concept(model, "Person")
    return person.declare("flag", doubles.Property("flag", target_type=target_type))


@pytest.mark.parametrize(
    "target_type, boolean",
    [
        (Integer, False),
        ("BOOLEAN", True),
        ("boolean", True),
        ("Integer", False),
        (None, False),
    ],
)
def test_invert_on_property_reference_follows_its_target_type(doubles, target_type, boolean):
    ref = _ref(doubles, target_type)
    if boolean:
        assert isinstance(~ref, NegatedExpression)
    else:
        with pytest.raises(TypeError) as info:
            ~ref
        assert str(info.value) == INVERT_MESSAGE


def test_invert_counts_a_type_object_only_by_its_exact_name(doubles):
    from tolvin_duckdb.types import Boolean, Type

    assert isinstance(~_ref(doubles, Boolean), NegatedExpression)
    with pytest.raises(TypeError):
        ~_ref(doubles, Type("boolean", "BOOLEAN"))


def test_invert_accepts_boolean_shapes(doubles):
    model = Model()
    person = doubles.Concept(model, "Person")
    count = AggregateExpression("COUNT", None)
    for node in [
        X > 1,
        (X > 1) & (Y < 2),
        (X > 1) | Y,
        X.isin([1]),
        X.not_in([1]),
        ExistsExpression(count, True),
        ExistsExpression(count, False),
        person,
        person.ref("p"),
        PresenceExpression(X),
        ~(X > 1),
    ]:
        assert isinstance(~node, NegatedExpression)


@pytest.mark.parametrize(
    "node",
    [
        X + 1,
        X,
        AggregateExpression("SUM", X),
        FunctionCallExpression("lower", [X]),
        X.alias("a"),
        Integer.ref("v"),
    ],
)
def test_invert_refuses_values_that_are_not_boolean(node):
    with pytest.raises(TypeError) as info:
        ~node
    assert str(info.value) == INVERT_MESSAGE


def test_invert_precedence_trap_is_refused():
    with pytest.raises(TypeError, match="binds tighter"):
        ~X > 25


@pytest.mark.parametrize(
    "build, refused",
    [
        (lambda a, b: a & b, True),
        (lambda a, b: b | (b & a), True),
        (lambda a, b: (X > 1) & X.isin([1, 2]), False),
        (lambda a, b: FunctionCallExpression("f", [a]), False),
        (lambda a, b: a.alias("n") & b, False),
    ],
)
def test_negating_an_isin_list_holding_none(build, refused):
    a = X.isin([1, None])
    b = Y > 0
    expr = build(a, b)
    for negate in (lambda e: NegatedExpression(e), lambda e: NegatedExpression(e, strict_sql=True)):
        if refused:
            with pytest.raises(ValueError) as info:
                negate(expr)
            assert str(info.value) == NEGATED_ISIN_NONE_MESSAGE
        else:
            assert negate(expr).expr is expr


def test_declares_direct_supertype_scans_by_identity(doubles):
    model = Model()
    animal = doubles.Concept(model, "Animal")
    mammal = doubles.Concept(model, "Mammal", extends=[animal])
    plant = doubles.Concept(model, "Plant")
    dog = doubles.Concept(model, "Dog", extends=[plant, mammal])
    orphan = doubles.Concept(model, "Orphan")
    orphan.extends = None
    assert declares_direct_supertype(dog, mammal) is True
    assert declares_direct_supertype(dog, animal) is False
    assert declares_direct_supertype(animal, mammal) is False
    assert declares_direct_supertype(orphan, animal) is False
    assert declares_direct_supertype(object(), animal) is False


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("select a from t", "SELECT DISTINCT a from t"),
        ("  SELECT a FROM t", "SELECT DISTINCT a FROM t"),
        ("WITH q AS (SELECT 1) SELECT * FROM q", "WITH q AS (SELECT 1) SELECT * FROM q"),
        ("SELECT\na FROM t", "SELECT\na FROM t"),
    ],
)
def test_distinct_to_sql_rewrites_the_wrapped_query(doubles, sql, expected):
    query = doubles.Query()
    query.sql = sql
    assert DistinctExpression([query]).to_sql() == expected


@pytest.mark.parametrize("exprs", [[], [X, Y], [5], (X,)])
def test_distinct_to_sql_needs_exactly_one_query(exprs):
    with pytest.raises(NotImplementedError) as info:
        DistinctExpression(exprs).to_sql()
    assert str(info.value) == "to_sql is only supported on DistinctExpression wrapping a Query object"


def test_exists_is_a_count_compared_with_zero_sharing_its_aggregate():
    count = AggregateExpression("COUNT", X)
    exists = ExistsExpression(count, False)
    missing = ExistsExpression(AggregateExpression("COUNT", X), True)
    assert (exists.op, exists.right, missing.op, missing.right) == ("!=", 0, "==", 0)
    condition = Y > 1
    assert exists.where(condition) is exists
    assert exists.per(Y) is exists
    assert exists.left is count and count._filters == [condition] and count._per == [Y]
    with pytest.raises(ValueError, match=r"^where\(\.\.\.\) received None"):
        exists.where(None)


def test_text_forms():
    v = Integer.ref("v")
    rel = type("Rel", (), {"name": "likes", "is_concept_to_concept": False})()
    assert repr(X + 1) == "(x + 1)"
    assert repr(~(X > 1)) == "NOT ((x > 1))"
    assert repr(v == 3) == "({Primitive:Integer:v} = 3)"
    assert repr(X.alias("n")) == "x AS n"
    assert repr(X.as_bool()) == "(x IS NOT NULL)"
    assert repr(DistinctExpression([X, v])) == "DISTINCT x, v"
    assert repr(FunctionCallExpression("f", [X, v, 3])) == "f(x, v, 3)"
    assert repr(RelationshipCall(rel, (X, 3))) == "likes(x, 3)"
    assert repr(ExistsExpression(AggregateExpression("COUNT", X), True)) == "(COUNT(x) == 0)"


class TestRelationshipEndpoints:
    @pytest.fixture
    def world(self, doubles):
        model = Model()
        building = doubles.Concept(model, "Building")
        site = doubles.Concept(model, "Site")
        site.declare(
            "base",
            doubles.Property("base", is_concept_to_concept=True, target_concept_name="Building"),
        )
        site.declare("height", doubles.Property("height", target_type=Integer))
        site.declare(
            "ghost",
            doubles.Property("ghost", is_concept_to_concept=True, target_concept_name="Nowhere"),
        )
        vpt = doubles.Relationship("vpt", is_concept_to_concept=True)
        return model, building, site, vpt

    def test_navigation_endpoint_becomes_a_stable_variable(self, world):
        model, building, site, vpt = world
        s = site.ref("s")
        bh = building.ref("bh")
        navigation = s.base
        first = RelationshipCall(vpt, (bh, navigation))
        second = RelationshipCall(vpt, (bh, s.base))
        endpoint = first.args[1]
        assert first.args[0] is bh
        assert endpoint.concept is building and endpoint.alias == "__nav_s_base"
        assert endpoint.relationship_path is navigation
        assert second.args[1].alias == "__nav_s_base"

    def test_endpoints_left_as_passed(self, world):
        model, building, site, vpt = world
        s = site.ref("s")
        bh = building.ref("bh")
        plain = type(vpt)("plain", is_concept_to_concept=False)
        args = (bh, s.base)
        assert RelationshipCall(plain, args).args is args
        height = s.height
        assert RelationshipCall(vpt, (bh, height)).args[1] is height
        weight = s.base
        third = RelationshipCall(vpt, (bh, bh, weight)).args[2]
        assert third is weight
        # A failing second endpoint reverts the first one too.
        args = (s.base, s.ghost)
        assert RelationshipCall(vpt, args).args is args
        single = RelationshipCall(vpt, (s.base,))
        assert len(single.args) == 1 and single.args[0].alias == "__nav_s_base"

    def test_optional_marks_the_node_itself(self, world):
        _, building, _, vpt = world
        call = RelationshipCall(vpt, (building.ref("b"),))
        assert call.is_optional is False
        assert call.optional() is call and call.optional() is call
        assert call.is_optional is True


def test_property_reference_call_text_form(doubles):
    model = Model()
    order = doubles.Concept(model, "Order")
    ref = order.declare("total", doubles.Property("total", target_type=Integer))
    assert repr(ref) == "{Concept:Order}.total"
    assert repr(order.ref("o").total) == "o.total"
    assert repr(PropertyReferenceCall(ref, 5)) == "{Concept:Order}.total(5)"
    assert isinstance(ref, PropertyReference)


# --- reading and walking the tree ---------------------------------------------------------


class _WithClassField:
    kind = "on the class"

    def __init__(self):
        self.own = "stored"


def test_stored_reads_instance_then_class_and_never_builds_a_traversal(doubles):
    node = _WithClassField()
    assert (stored(node, "own"), stored(node, "kind"), stored(node, "absent", "d")) == (
        "stored", "on the class", "d"
    )
    assert stored(5, "real") == 5 and stored(None, "left", "d") == "d"
    model = Model()
    person = doubles.Concept(model, "Person")
    prop = doubles.Property("Person", target_concept_name="Person", is_concept_to_concept=True)
    reference = PropertyReference(person, "knows", prop)
    assert stored(reference, "traversed_into_anything", "none") == "none"
    assert model.ref_counter == 0 and "traversed_into_anything" not in vars(reference)


_A, _B, _C = Integer.ref("a"), Integer.ref("b"), Integer.ref("c")


@pytest.mark.parametrize(
    "node, fields, expected",
    [
        (Expression(_A, "+", _B), None, [_A, _B]),
        (AliasedExpression(_A, "x"), None, [_A]),
        (DistinctExpression([_A, _B]), None, [_A, _B]),
        (FunctionCallExpression("f", [_A, [_B, _C]]), None, [_A, _B, _C]),  # a list argument stands for its items
        (AggregateExpression("sum", _A).per(_B).where(_C), None, [_A, _B, _C]),
        (Expression(_A, "+", None), None, [_A, None]),  # a stored None is an operand slot
        (DistinctExpression(None), None, []),
        (Expression(_A, "+", _B), ("right",), [_B]),  # a walk with its own fields
        (Expression(_A, "+", _B), ("expr", "right"), [_B]),  # fields the node lacks are passed over
        (_A, None, []),
    ],
)
def test_children_follow_declared_or_given_fields(node, fields, expected):
    found = list(children(node, fields))
    assert len(found) == len(expected) and all(a is b for a, b in zip(found, expected))


def test_walk_is_depth_first_in_field_order_and_visits_a_shared_node_once():
    shared = Expression(_A, "*", 2)
    root = Expression(NegatedExpression(shared), "|", Expression(shared, "+", 2))
    assert [str(n) for n in walk(root)] == [
        str(root), "NOT (" + str(shared) + ")", str(shared), str(_A), "2",
        str(Expression(shared, "+", 2)), "2",
    ]
    assert [str(n) for n in walk(root, ("left",))] == [str(root), "NOT (" + str(shared) + ")"]


# --- the register of later subsystems ------------------------------------------------


def test_every_name_the_tree_asks_for_is_registered_by_its_own_module():
    # A subsystem that forgot to register would fail only when a caller reaches the operation.
    from tolvin_duckdb import concept, concept_helpers, property, query, relationship, rpq, union_query
    from tolvin_duckdb.expression import registered
    from tolvin_duckdb.std import _ranking, aggregates

    path = sys.modules["tolvin_duckdb.path"]  # the package's `path` is its function
    homes = {
        concept: ["Concept"],
        concept_helpers: ["ConceptReference"],
        property: [
            "Property",
            "raise_if_extra_index_roles_called",
            "raise_if_index_role_in_target_position",
            "raise_if_weighted_binary_call_omits_value",
        ],
        relationship: ["Relationship"],
        query: ["Query"],
        union_query: ["UnionQuery"],
        aggregates: ["PerBuilder"],
        _ranking: ["SortKey", "TopExpression"],
        rpq: ["Label", "star", "plus", "opt"],
        path: ["RepeatPattern"],
    }
    assert [
        name for home, names in homes.items() for name in names if registered(name) is not getattr(home, name)
    ] == []


def test_an_unregistered_name_is_refused_by_name_and_matches_nothing():
    from tolvin_duckdb.expression import is_registered_kind, registered

    with pytest.raises(LookupError, match="'NoSuchKind' is not registered"):
        registered("NoSuchKind")
    assert not is_registered_kind(Expression(1, "+", 2), "NoSuchKind")
