"""Property references: shadowing, chained traversal, call forms and path builders."""

import pytest

from expression_doubles import Model, doubles, run_as_module  # noqa: F401
from tolvin_duckdb.expression import PropertyReference, PropertyReferenceCall, RelationshipCall
from tolvin_duckdb.types import Float, Integer, String


@pytest.fixture
def shop(doubles):
    """Orders with a customer, people who know each other, and a few odd members."""
    model = Model()
    party = doubles.Concept(model, "Party")
    customer = doubles.Concept(model, "Customer", extends=[party])
    vip = doubles.Concept(model, "Vip", extends=[customer])
    order = doubles.Concept(model, "Order")
    person = doubles.Concept(model, "Person")
    prop, rel = doubles.Property, doubles.Relationship
    party.declare("label", prop("label", target_type=String))
    customer.declare("name", prop("name", target_type=String))
    order.declare(
        "customer", prop("customer", is_concept_to_concept=True, target_concept_name="Customer")
    )
    order.declare("total", prop("total", target_type=Integer))
    since = prop("since", target_type=Integer)
    person.declare(
        "knows",
        rel("knows", is_concept_to_concept=True, target_concept_name="Person",
            properties={"since": since}, table_name="person_knows"),
    )
    person.declare("age", prop("age", target_type=Integer))
    return model, order, customer, vip, person, since


class TestShadowing:
    def test_target_member_shadows_an_operation_for_callers_only(self, shop):
        _, order, *_ = shop
        ref = order.customer
        member = ref.label
        assert isinstance(member, PropertyReference) and member._name == "label"
        own = run_as_module("tolvin_duckdb.compiler.ast_serializer", "r.label", r=ref)
        assert own.__func__ is PropertyReference.label
        # Package modules outside the compiler still count as callers.
        assert isinstance(run_as_module("tolvin_duckdb.concept", "r.label", r=ref), PropertyReference)

    def test_name_reads_the_target_member_when_one_exists(self, shop, doubles):
        model, order, customer, *_ = shop
        first = order.customer.name
        second = order.customer.name
        assert first._name == "name" and first.relationship_path is order.customer
        assert first.concept_ref.concept is customer and first.concept_ref._auto_alias is True
        # Without an earlier traversal call every read makes a new variable.
        assert first.concept_ref is not second.concept_ref and model.ref_counter == 2
        compiler_view = run_as_module("tolvin_duckdb.compiler.utils", "r.name", r=order.customer)
        assert compiler_view == "customer"

    def test_name_falls_back_to_the_member_name(self, shop, doubles):
        model, order, *_ = shop
        order.declare(
            "shipper", doubles.Property("shipper", is_concept_to_concept=True,
                                        target_concept_name="Order"),
        )
        assert order.shipper.name == "shipper"
        assert order.total.name == "total"

    def test_traversal_call_binds_the_chain_to_the_given_variable(self, shop):
        _, order, customer, *_ = shop
        o, c = order.ref("o"), customer.ref("c")
        o.customer(c)
        chained = o.customer.name
        assert chained.concept_ref is c and c.relationship_path._name == "customer"


class TestChainedTraversal:
    def test_relationship_member(self, shop):
        _, _, _, _, person, since = shop
        ref = person.knows.since
        assert ref._name == "since" and ref.prop_obj is since
        assert ref.concept_ref.concept is person and ref.concept_ref.relationship_path._name == "knows"

    def test_inherited_member_is_found_on_a_direct_parent(self, shop):
        _, order, _, _, _, _ = shop
        assert order.customer.label.prop_obj.name == "label"

    def test_undeclared_member_is_asked_of_the_target_variable(self, shop):
        _, order, *_ = shop
        with pytest.raises(AttributeError, match="variable has no member 'colour'"):
            order.customer.colour

    def test_member_without_target_concept(self, shop):
        _, order, *_ = shop
        with pytest.raises(AttributeError) as info:
            order.total.colour
        assert str(info.value) == "PropertyReference 'total' has no attribute 'colour'"

    def test_relationship_path_probe_builds_nothing(self, shop):
        model, order, *_ = shop
        with pytest.raises(AttributeError) as info:
            order.customer.relationship_path
        assert str(info.value) == "PropertyReference has no attribute 'relationship_path'"
        assert not hasattr(order.customer, "relationship_path") and model.ref_counter == 0

    def test_table_name_and_prediction_members(self, shop, doubles):
        _, order, _, _, person, _ = shop
        assert person.knows.table_name == "person_knows"
        churn = doubles.Property("predictions_churn", target_type=Float)
        order.properties["predictions_churn"] = churn
        predictions = PropertyReference(order, "predictions", doubles.Property("predictions"))
        member = predictions.churn
        assert (member._name, member.prop_obj, member.concept_ref) == ("churn", churn, order)

    def test_ref_makes_a_variable_of_the_target(self, shop):
        model, order, customer, *_ = shop
        c2 = order.customer.ref("c2")
        assert c2.concept is customer and c2.alias == "c2"
        assert c2.relationship_path is order.customer
        with pytest.raises(TypeError):
            order.customer.ref()
        with pytest.raises(ValueError) as info:
            order.total.ref("t")
        assert str(info.value) == "Target concept 'None' not found for property reference path"

    def test_semiring_lands_on_the_shared_declaration(self, shop):
        _, order, *_ = shop
        o = order.ref("o")
        o.total.semiring = "min_plus"
        assert order.total.prop_obj.semiring == "min_plus"


def _weighted(doubles, model, **fields):
    city = doubles.Concept(model, "City")
    return city, city.declare("w", doubles.Relationship("w", is_concept_to_concept=True,
                                                        target_concept_name="City", **fields))


class TestCalls:
    def test_no_argument_asserts_presence_and_records_nothing(self, shop):
        _, order, *_ = shop
        o = order.ref("o")
        call = o.customer()
        assert isinstance(call, PropertyReferenceCall) and call.target is True
        assert "_traversed_targets" not in vars(o)

    def test_traversal_record_is_replaced_by_a_later_call(self, shop):
        _, order, customer, *_ = shop
        o, c, d = order.ref("o"), customer.ref("c"), customer.ref("d")
        ref = o.customer
        call = ref(c)
        assert isinstance(call, PropertyReferenceCall) and call.prop_ref is ref and call.target is c
        assert o._traversed_targets == {"customer": c} and ref.active_target is c
        o.customer(d)
        assert o._traversed_targets["customer"] is d

    def test_unary_relationship_needs_its_own_concept(self, shop, doubles):
        model, _, customer, vip, person, _ = shop
        high_value = customer.declare("high_value", doubles.Relationship("high_value"))
        for arg in (customer.ref("c"), vip.ref("v"), customer):
            call = high_value(arg)
            assert isinstance(call, RelationshipCall) and call.args == (arg,)
        stranger = person.ref("p")
        assert isinstance(high_value(stranger), PropertyReferenceCall)

    def test_member_value_of_a_given_instance(self, shop, doubles):
        _, order, customer, vip, person, _ = shop
        score = customer.declare("score", doubles.Property("score", target_type=Integer))
        v = vip.ref("v")
        call = score(v, 7)
        assert call.prop_ref.concept_ref is v and call.prop_ref._name == "score" and call.target == 7
        p = person.ref("p")
        fallthrough = score(p, 7)
        assert fallthrough.prop_ref is score and fallthrough.target == (p, 7)

    def test_weighted_binary_property(self, doubles):
        model = Model()
        city, w = _weighted(doubles, model, target_type=Float)
        a, b = city.ref("a"), city.ref("b")
        direct = w(a, b, 5)
        assert direct.prop_ref.concept_ref is a and direct.prop_ref.prop_obj is w.prop_obj
        assert direct.target == (b, 5)
        dotted = a.w(b, 5)
        assert dotted.prop_ref._name == "w" and dotted.target == (b, 5)

    def test_weighted_relationship_with_an_index_role(self, doubles):
        model = Model()
        city, w = _weighted(doubles, model, value_type=Float,
                            extra_primitive_roles=[(Integer, "day")])
        a, b = city.ref("a"), city.ref("b")
        dotted = a.w(b, 7, 5)
        assert isinstance(dotted, RelationshipCall) and dotted.args == (a, b, 7, 5)
        direct = w(a, b, 7, 5)
        assert isinstance(direct, RelationshipCall) and direct.args == (a, b, 7, 5)
        with pytest.raises(TypeError) as info:
            a.w(b, 5)
        assert str(info.value) == (
            "'w' is a weighted-binary relation indexed by day, so it takes 4 arguments called "
            "directly (source, target, 1 index value(s), value) or 3 called on an instance "
            "(target, 1 index value(s), value); 2 were given (GitHub issue #238)."
        )
        assert isinstance(a.w(b), PropertyReferenceCall)

    def test_indexed_primitive_member(self, doubles):
        model = Model()
        store = doubles.Concept(model, "Store")
        s = store.declare("sales", doubles.Relationship(
            "sales", is_primitive_valued=True, extra_primitive_roles=[(Integer, "year")]))
        p = store.ref("p")
        assert s(p, 2024, 9).args == (p, 2024, 9)
        assert p.sales(2024, 9).args == (p, 2024, 9)
        with pytest.raises(TypeError) as info:
            p.sales(9)
        assert str(info.value) == (
            "'sales' is indexed by year, so the dotted form takes 2 arguments (1 index value(s), "
            "value); 1 was given (GitHub issue #267)."
        )
        with pytest.raises(TypeError) as info:
            p.sales(2024, 9, 1)
        assert str(info.value) == (
            "'sales' is indexed by year, so it takes 3 arguments called directly (source, 1 index "
            "value(s), value) or 2 called on an instance (1 index value(s), value); 3 were given "
            "(GitHub issue #267)."
        )

    def test_concept_to_concept_statement(self, shop):
        _, order, customer, *_ = shop
        o, c = order.ref("o"), customer.ref("c")
        call = order.customer(o, c)
        assert isinstance(call, RelationshipCall) and call.rel is order.customer.prop_obj
        assert call.args == (o, c)

    def test_owner_refusing_new_attributes_still_gets_the_assertion(self, shop, doubles):
        _, order, customer, *_ = shop

        class Sealed(doubles.ConceptReference):
            def __setattr__(self, name, value):
                if name == "_traversed_targets":
                    raise AttributeError(name)
                super().__setattr__(name, value)

        sealed = Sealed(order, "s")
        c = customer.ref("c")
        call = sealed.customer(c)
        assert call.target is c and "_traversed_targets" not in vars(sealed)


class TestPathBuilders:
    @pytest.fixture
    def knows(self, shop):
        return shop[4].knows

    @pytest.mark.parametrize(
        "args, bounds",
        [((3,), (3, 3)), ((0, 2), (0, 2)), ((2, None), (2, 2))],
    )
    def test_repeat_bounds(self, knows, args, bounds):
        pattern = knows.repeat(*args)
        assert (pattern.min_hops, pattern.max_hops) == bounds and pattern.relation is knows

    @pytest.mark.parametrize("args", [(0,), (0, 0)])
    def test_repeat_of_zero_hops_is_refused(self, knows, args):
        with pytest.raises(ValueError) as info:
            knows.repeat(*args)
        assert str(info.value) == (
            ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for '0 or "
            "more' or .repeat(0, N) for a bounded range"
        )

    @pytest.mark.parametrize(
        "builder, bounds", [("star", (0, None)), ("plus", (1, None)), ("opt", (0, 1))]
    )
    def test_star_plus_opt(self, knows, builder, bounds):
        pattern = getattr(knows, builder)()
        assert (pattern.min_hops, pattern.max_hops) == bounds
        assert pattern.pattern.relationship is knows

    def test_label(self, knows):
        assert knows.label().label == "knows"
        assert knows.label("k").label == "k"

    @pytest.mark.parametrize(
        "builder, call",
        [("label", lambda r: r.label()), ("repeat", lambda r: r.repeat(2)),
         ("star", lambda r: r.star()), ("plus", lambda r: r.plus()), ("opt", lambda r: r.opt())],
    )
    def test_union_typed_relationship_is_refused(self, knows, builder, call):
        knows.prop_obj._is_union_typed = True
        with pytest.raises(NotImplementedError) as info:
            call(knows)
        assert str(info.value) == (
            f"'knows'.{builder}() -- RPQ traversal through a concept_union(...)-typed "
            "relationship is not supported yet"
        )

    def test_sequence_keeps_written_order_and_own_label(self, shop, doubles):
        model, order, customer, *_ = shop
        customer.declare("label", doubles.Property("label", target_type=String))
        other = object()
        forward = order.customer >> other
        backward = other >> order.customer
        assert forward[0] == "seq" and forward[2] is other
        assert forward[1].relationship is order.customer and forward[1].label == "customer"
        assert backward[1] is other and backward[2].label == "customer"
