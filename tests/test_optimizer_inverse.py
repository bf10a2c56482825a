"""Folding a traversal that walks back along a functional inverse."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.optimizer import inverse
from tolvin_duckdb.compiler.utils import get_canonical_str
from tolvin_duckdb.expression import PropertyReferenceCall
from tolvin_duckdb.optimizer.inverse import optimize_inverse_relationships, replace_variable
from tolvin_duckdb.std.alglib import max_cardinality
from tolvin_duckdb.types import Integer, String


def _shop(orders_inverse=None, customer_inverse="orders", functional_back="property"):
    """Customers and orders: c.orders(o) one way, o.customer(c2) (or o.buyer) the way back."""
    model = tolvin_duckdb.Model()
    C = model.Concept("Customer", identify_by={"id": Integer})
    O = model.Concept("Order", identify_by={"id": Integer})
    C.cname = model.Property(f"{C} has {String:cname}")
    C.orders = model.Relationship(f"{C} places {O}", inverse=orders_inverse)
    if functional_back == "property":
        O.customer = model.Property(f"{O} placed by {C}", inverse=customer_inverse)
    else:
        O.customer = model.Relationship(f"{O} bought by {C}", inverse=customer_inverse)
    return model, C, O


def _texts(nodes):
    return [get_canonical_str(n) if not isinstance(n, PropertyReferenceCall) else repr(n) for n in nodes]


@pytest.mark.parametrize(
    "orders_inverse, customer_inverse",
    [(None, "orders"), ("customer", None)],
    ids=["declared-on-second", "declared-on-first"],
)
def test_basic_fold_either_side_declares(orders_inverse, customer_inverse):
    _model, C, O = _shop(orders_inverse, customer_inverse)
    c, o, c2 = C.ref("c"), O.ref("o"), C.ref("c2")
    first, back, cond = c.orders(o), o.customer(c2), c2.cname == "a"
    filters, projections = [first, back, cond], [c2.cname]
    new_filters, new_projections = optimize_inverse_relationships(filters, projections)
    assert _texts(new_filters) == ["c.orders(o)", "(c.cname = 'a')"]
    assert _texts(new_projections) == ["c.cname"]
    # The caller's lists and nodes are untouched.
    assert all(a is b for a, b in zip(filters, [first, back, cond])) and len(filters) == 3
    assert get_canonical_str(cond) == "(c2.cname = 'a')" and _texts(projections) == ["c2.cname"]


def test_nothing_folds_returns_the_argument_objects():
    _model, C, O = _shop()
    c, o = C.ref("c"), O.ref("o")
    filters, projections = [c.orders(o), c.cname == "a"], [o.id]
    out = optimize_inverse_relationships(filters, projections)
    assert out[0] is filters and out[1] is projections
    empty = []
    assert optimize_inverse_relationships(empty, projections)[0] is empty


@pytest.mark.parametrize("cardinality, folds", [(None, False), (2, False), (1, True)])
def test_relationship_back_step_needs_max_cardinality_one(cardinality, folds):
    _model, C, O = _shop(functional_back="relationship")
    if cardinality is not None:
        max_cardinality(O.customer.prop_obj, cardinality)
    c, o, c2 = C.ref("c"), O.ref("o"), C.ref("c2")
    filters = [c.orders(o), o.customer(c2)]
    out, _ = optimize_inverse_relationships(filters, [c2.cname])
    assert (len(out) == 1) is folds


def test_middle_variable_must_match_by_alias():
    _model, C, O = _shop()
    c, o1, o2, c2 = C.ref("c"), O.ref("o1"), O.ref("o2"), C.ref("c2")
    filters = [c.orders(o1), o2.customer(c2)]
    assert optimize_inverse_relationships(filters, [])[0] is filters


def test_self_inverse_and_nested_traversals():
    model = tolvin_duckdb.Model()
    P = model.Concept("Person", identify_by={"id": Integer})
    P.spouse = model.Property(f"{P} married to {P}", inverse="spouse")
    x, y, z = P.ref("x"), P.ref("y"), P.ref("z")
    out, proj = optimize_inverse_relationships([x.spouse(y), y.spouse(z)], [z.id])
    assert len(out) == 1 and _texts(proj) == ["x.id"]
    # Nested in a conjunction, the second traversal stays in place with x for z.
    nested = x.spouse(y) & (y.spouse(z) & (z.id == 3))
    out, _ = optimize_inverse_relationships([nested], [])
    assert repr(out[0]) == "(x.spouse(y) & (y.spouse(x) & (x.id = 3)))"
    # Under a disjunction a traversal may not hold: neither end of a pair folds there.
    for filters in ([x.spouse(y) | (x.id == 1), y.spouse(z)], [x.spouse(y), y.spouse(z) | (z.id == 3)]):
        assert optimize_inverse_relationships(filters, [z.id])[0] is filters


def test_replace_variable_rebuilds_only_what_holds_the_variable():
    _model, C, O = _shop()
    c, c2, o = C.ref("c"), C.ref("c2"), O.ref("o")
    untouched = o.id
    assert replace_variable(untouched, c2, c) is untouched
    call = tolvin_duckdb.std.strings.upper(c2.cname)
    assert replace_variable(call, c2, c) is call  # function calls are not descended into
    assert replace_variable(c2, c2, c) is c
    agg = tolvin_duckdb.std.aggregates.count(o).per(c2).where(c2.cname == "a")
    rebuilt = replace_variable(agg, c2, c)
    assert rebuilt is not agg and repr(rebuilt._per) == "[c]" and repr(agg._per) == "[c2]"
    assert get_canonical_str(rebuilt._filters[0]) == "(c.cname = 'a')"


def _cycle_model():
    """Two one-to-one inverses, r and s, each declared on the other: pairs fold in both directions."""
    model = tolvin_duckdb.Model()
    A = model.Concept("Acct", identify_by={"id": Integer})
    B = model.Concept("Badge", identify_by={"id": Integer})
    A.badge = model.Property(f"{A} holds {B}", inverse="owner")
    B.owner = model.Property(f"{B} owned by {A}", inverse="badge")
    model.con.execute("INSERT INTO acct (id) VALUES (1), (2), (3)")
    model.con.execute("INSERT INTO badge (id) VALUES (10), (20), (30)")
    model.con.execute("UPDATE acct SET badge_id = id * 10 WHERE id < 3")
    model.con.execute("UPDATE badge SET owner_id = id / 10 WHERE id < 30")
    return model, A, B


def _rows(frame):
    return sorted(map(tuple, frame.values.tolist()))


def _without_the_inverse_pass(monkeypatch):
    monkeypatch.setattr(
        inverse, "optimize_inverse_relationships", lambda filters, projections: (filters, projections)
    )


@pytest.mark.parametrize("shape", ["two-step-cycle", "chain"])
def test_folds_feeding_each_other_keep_rows(shape, monkeypatch):
    """Both shapes keep every surviving variable bound: same rows with and without the pass."""

    def build(model, A, B):
        x, y = A.ref("x"), B.ref("y")
        if shape == "two-step-cycle":
            return model.where(x.badge(y), y.owner(x)).select(x.id, y.id)
        z, w, v = A.ref("z"), B.ref("w"), A.ref("v")
        return model.where(x.badge(y), y.owner(z), z.badge(w), w.owner(v)).select(x.id, w.id, v.id)

    model, A, B = _cycle_model()
    query = build(model, A, B)
    filters, _ = optimize_inverse_relationships(list(query.filters), list(query.projections))
    assert len(filters) == (1 if shape == "two-step-cycle" else 2)
    with_pass = _rows(query.to_df())

    off_model, A2, B2 = _cycle_model()
    _without_the_inverse_pass(monkeypatch)
    without_pass = _rows(build(off_model, A2, B2).to_df())
    assert with_pass == without_pass and len(with_pass) == 2


def test_fold_through_the_engine_keeps_rows(monkeypatch):
    def build():
        model, C, O = _shop()
        model.con.execute("INSERT INTO customer VALUES (1, 'a'), (2, 'b')")
        model.con.execute("INSERT INTO \"order\" (id, customer_id) VALUES (10, 1), (11, 1), (12, 2)")
        model.con.execute("INSERT INTO rel_customer_orders_order VALUES (1, 10), (1, 11), (2, 12)")
        c, o, c2 = C.ref("c"), O.ref("o"), C.ref("c2")
        return model.where(c.orders(o), o.customer(c2), c2.cname == "a").select(o.id, c2.cname)

    query = build()
    sql = query.to_sql()
    assert sql.count("JOIN") == 2  # the way back costs no join
    with_pass = _rows(query.to_df())
    _without_the_inverse_pass(monkeypatch)
    assert _rows(build().to_df()) == with_pass == [(10, "a"), (11, "a")]


def _shop_with_rows():
    model, C, O = _shop()
    model.con.execute("INSERT INTO customer VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    model.con.execute("INSERT INTO \"order\" (id, customer_id) VALUES (10, 1), (11, 1), (12, 2)")
    model.con.execute("INSERT INTO rel_customer_orders_order VALUES (1, 10), (1, 11), (2, 12)")
    return model, C, O


@pytest.mark.parametrize(
    "shape, expected",
    [
        # The way-back variable as a top-k key: k is past the three orders, so all three, once each.
        ("top-k key", [(10,), (11,), (12,)]),
        # ... and under a function call.
        ("function argument", [(10, "A"), (11, "A"), (12, "B")]),
    ],
)
def test_a_fold_that_would_leave_the_variable_unbound_is_not_made(shape, expected):
    from tolvin_duckdb.std import aggregates, strings

    model, C, O = _shop_with_rows()
    c, o, c2 = C.ref("c"), O.ref("o"), C.ref("c2")
    if shape == "top-k key":
        query = model.where(c.orders(o), o.customer(c2), aggregates.bottom(5, c2.cname, o.id)).select(o.id)
    else:
        query = model.where(c.orders(o), o.customer(c2)).select(o.id, strings.upper(c2.cname))
    filters, projections = list(query.filters), list(query.projections)
    assert optimize_inverse_relationships(filters, projections) == (filters, projections)
    assert _rows(query.to_df()) == expected


def test_a_traversal_under_a_disjunction_keeps_its_own_rows():
    # Employee 3 (age 70) passes by age alone: p is any project and z its lead, not 3.
    model, E, P = _leads_model()
    p, z = P.ref(), E.ref()
    query = model.where(E.leads(p) | (E.age > 60), p.lead(z)).select(E.id, p.id, z.id)
    assert _rows(query.to_df()) == [(1, 10, 1), (2, 11, 2), (3, 10, 1), (3, 11, 2), (3, 12, 3)]


def _leads_model():
    """Employees 1..3 aged 30, 50, 70, each leading one project (10..12), both ways stored alike."""
    model = tolvin_duckdb.Model()
    E = model.Concept("Emp", identify_by={"id": Integer})
    E.age = model.Property(f"{E} has {Integer:age}")
    P = model.Concept("Proj", identify_by={"id": Integer})
    P.lead = model.Property(f"{P} is led by {E}")
    E.leads = model.Relationship(f"{E} leads {P}", inverse="lead")
    model.con.execute("INSERT INTO emp (id, age) VALUES (1, 30), (2, 50), (3, 70)")
    model.con.execute("INSERT INTO proj (id, lead_id) VALUES (10, 1), (11, 2), (12, 3)")
    model.con.execute("INSERT INTO rel_emp_leads_proj (source_id, target_id) VALUES (1, 10), (2, 11), (3, 12)")
    return model, E, P


def test_a_way_back_that_names_more_than_a_variable_is_kept():
    # p.lead(<lookup>) pins the lead; p.lead(<a manager>) asks the lead to be a manager. Folding either
    # into E would drop that.
    model, E, P = _leads_model()
    Mgr = model.Concept("Mgr", extends=[E])
    model.con.execute("INSERT INTO mgr (id) VALUES (2)")
    p = P.ref()
    for target in (E.lookup(id=2), Mgr.ref()):
        query = model.where(E.leads(p), p.lead(target)).select(E.id, p.id)
        assert _rows(query.to_df()) == [(2, 11)]
    # A plain variable of the same concept still folds.
    e2 = E.ref()
    filters, _ = optimize_inverse_relationships([E.leads(p), p.lead(e2)], [e2.id])
    assert len(filters) == 1
