"""Rule registration: the envelope text of each rule shape and the registration protocol."""
from __future__ import annotations

import pytest

from tolvin_duckdb import Integer, Model, String
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler import datalog_catalog_sync as sync
from tolvin_duckdb.compiler.ast_serializer import escape
from tolvin_duckdb.compiler.datalog_catalog_sync import (
    build_rule_envelope,
    semiring_node,
    sync_datalog_rules,
)
from tolvin_duckdb.compiler.datalog_rule import DatalogRule
from tolvin_duckdb.compiler.datalog_semiring import (
    BOOLEAN,
    COUNTING,
    FUZZY,
    REAL,
    SPANNING,
    TROPICAL,
    VITERBI,
)
from tolvin_duckdb.concept_helpers import PropertyFact
from tolvin_duckdb.expression import Expression
from tolvin_duckdb.query import Query


@pytest.fixture(scope="module")
def m():
    model = Model()
    person = model.Concept("Person", identify_by={"id": String})
    model.Relationship(f"{person} knows {person}")
    model.Relationship(f"{person} friend {person}")
    model.Property(f"{person} has {Integer:age}")
    model.Property(f"{person} has {Integer:score}")
    model.Property(f"{person} has {String:email}")
    model.Property(f"{person} has {Integer:dist}")
    return model


@pytest.fixture
def person(m):
    return m._concepts["Person"]


class Rule:
    """A rule carrying only the fields registration reads (for shapes the rule model refuses)."""

    def __init__(self, consequences, query, **extra):
        self.consequences = list(consequences)
        self.query = query
        self.head_properties = set()
        self.body_properties = set()
        self.__dict__.update(extra)


class Recorder:
    """Stands in for the connection: records registrations, refuses the names in `refuse`."""

    def __init__(self, refuse=()):
        self.calls = []
        self.refuse = set(refuse)

    def execute(self, sql, params=None):
        # A statement carries one (name, envelope) pair per rule, and is refused whole.
        if params and any(name in self.refuse for name in params[::2]):
            raise RuntimeError("marlo: unsupported rule head")
        self.calls.append((sql, params))
        return self

    def registered(self):
        # A statement without parameters asks whether the connection still takes statements.
        return [pair for _, params in self.calls if params for pair in zip(params[::2], params[1::2])]

    def fetchall(self):
        return []


class ModelDouble:
    def __init__(self, rules, con):
        self.datalog_rules = rules
        self.con = con


def _envelope(rule, heads, body, semiring=""):
    return f"[22,rule_{id(rule)},,{heads}{body}{semiring}]"


# --- envelope texts ----------------------------------------------------------------------------


def test_relationship_head(m, person):
    p, q = person.ref("p"), person.ref("q")
    rule = DatalogRule([p.friend(q)], Query(m, [p.knows(q)]))
    assert build_rule_envelope(rule) == _envelope(
        rule,
        "[14,friend,p,[5,,q]]",
        "[9,,,[10,,,][11,,,[14,knows,p,[5,,q]]][12,,,][13,,,[0,p,Person][0,q,Person]][15,,,]]",
    )


def test_property_head_with_bound_primitive(m, person):
    p, q = person.ref("p"), person.ref("q")
    x = Integer.ref("x")
    rule = DatalogRule([p.age(x)], Query(m, [q.age(x), p.knows(q)]))
    # x is bound to q.age: the head and the binding filter each get their own copy.
    assert build_rule_envelope(rule) == _envelope(
        rule,
        "[2,%3D,,[1,age,p][1,age,q]]",
        "[9,,,[10,,,][11,,,[2,%3D,,[1,age,q][1,age,q]][14,knows,p,[5,,q]]][12,,,]"
        "[13,,,[0,q,Person][0,p,Person]][15,,,]]",
    )


def test_aggregated_head_carries_the_property_semiring(m, person):
    p, q = person.ref("p"), person.ref("q")
    dist = person.properties["dist"]
    dist.semiring = TROPICAL
    try:
        head = p.dist(AggregateExpression("MIN", Expression(q.dist, "+", 1)))
        rule = DatalogRule([head], Query(m, [q.knows(p)]))
        text = build_rule_envelope(rule)
    finally:
        dist.semiring = None
    assert text == _envelope(
        rule,
        "[2,%3D,,[1,dist,p][6,min,,[2,%2B,,[1,dist,q][5,,1]]]]",
        "[9,,,[10,,,][11,,,[14,knows,q,[5,,p]]][12,,,][13,,,[0,q,Person][0,p,Person]][15,,,]]",
        "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE]"
        "[5,p_stable,1][5,absorptive,0]]",
    )


def test_head_lookup_is_hoisted_after_the_body_filters(m, person):
    p = person.ref("p")
    s = Integer.ref("s")
    target = person.lookup(email="ann@example.org")
    rule = DatalogRule([target.score(s)], Query(m, [p.age(s)]))
    alias = str(target.alias)
    assert build_rule_envelope(rule) == _envelope(
        rule,
        f"[2,%3D,,[1,score,{alias}][1,age,p]]",
        f"[9,,,[10,,,][11,,,[2,%3D,,[1,age,p][1,age,p]]"
        f"[2,%3D,,[1,email,{alias}][5,,%27ann%40example.org%27]]][12,,,]"
        f"[13,,,[0,p,Person][0,{alias},Person]][15,,,]]",
    )
    # The rule itself keeps its lookup: only the copy was rewritten.
    assert target.lookup_fields == {"email": "ann@example.org"}


def test_head_reached_through_a_traversal_is_bound_in_the_body(m, person):
    p = person.ref("p")
    head = p.knows.score(5)
    implicit = head.prop_ref.concept_ref
    rule = DatalogRule([head], Query(m, [p.age(3)]))
    alias = str(implicit.alias)
    text = build_rule_envelope(rule)
    # Plain variable in the head; the traversal is the last body filter.
    assert text.startswith(f"[22,rule_{id(rule)},,[2,%3D,,[1,score,{alias}][5,,5]][9,")
    assert f"[2,%3D,,[1,age,p][5,,3]][8,IS NOT NULL,,[0,{alias},Person[1,knows,p]]]]" in text
    # The rule's own variable keeps its traversal.
    assert implicit.relationship_path is not None


def test_property_fact_is_merged_into_its_entity_creation(m, person):
    p = person.ref("p")
    creation = person.new(id="x1")
    fact = PropertyFact(creation, "score", 7)
    stray = PropertyFact(person.new(id="x2"), "score", 8)
    rule = Rule([creation, fact, stray], Query(m, [p.age(3)]))
    text = build_rule_envelope(rule)
    heads = text[len(f"[22,rule_{id(rule)},,") : text.index("[9,,,")]
    # A fact whose creation is not among the heads stays a head of its own.
    assert heads == (
        "[25,Person,,[7,id,,[5,,%27x1%27]][7,score,,[5,,7]]]" + "[5,," + escape(str(stray)) + "]"
    )
    assert creation._properties == {"id": "x1", "score": 7}


# --- semiring node --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "semiring, text",
    [
        (TROPICAL, "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]"),
        (BOOLEAN, "[24,boolean,OR,[6,AND,weight][5,zero_literal,FALSE][5,p_stable,0][5,absorptive,1]]"),
        (VITERBI, "[24,viterbi,MAX,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,0]]"),
        (SPANNING, "[24,spanning,MAX,[6,LEAST,weight][5,zero_literal,%27-Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,1]]"),
        (COUNTING, "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]"),
        (REAL, "[24,real,SUM,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,0]]"),
        (FUZZY, "[24,fuzzy,MAX,[6,MIN,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,1]]"),
    ],
    ids=lambda value: getattr(value, "name", ""),
)
def test_built_in_semiring_nodes(semiring, text):
    assert semiring_node(semiring) == text


class BareSemiring:
    def __str__(self):
        return "Custom Ring"


class OddSemiring:
    name = "Odd"
    add_op = "max"
    mult_op = "a b"
    weight_prop = "w/1"
    p_stable = 3
    absorptive = True

    def get_sql_zero(self):
        return "-1"


def test_semiring_defaults_and_encoding():
    assert semiring_node(BareSemiring()) == (
        "[24,custom%20ring,MIN,[6,%2B,weight][5,zero_literal,][5,p_stable,][5,absorptive,0]]"
    )
    assert semiring_node(OddSemiring()) == (
        "[24,odd,max,[6,a%20b,w/1][5,zero_literal,-1][5,p_stable,3][5,absorptive,1]]"
    )


@pytest.mark.parametrize("field", ["name", "add_op", "mult_op", "weight_prop"])
@pytest.mark.parametrize("value", [None, 5])
def test_semiring_texts_of_the_wrong_kind_are_refused(field, value):
    broken = OddSemiring()
    setattr(broken, field, value)
    with pytest.raises(TypeError):
        semiring_node(broken)


# --- registration protocol ---------------------------------------------------------------------


def test_each_rule_is_registered_under_its_name(m, person):
    p, q = person.ref("p"), person.ref("q")
    first = DatalogRule([p.friend(q)], Query(m, [p.knows(q)]))
    named = Rule([q.friend(p)], Query(m, [p.knows(q)]), name="my rule")
    con = Recorder()
    double = ModelDouble([first, named], con)
    sync_datalog_rules(double)
    sync_datalog_rules(double)
    registered = con.registered()
    assert [name for name, _ in registered] == [f"rule_{id(first)}", "my rule"] * 2
    # Both rules of a synchronisation go in one statement.
    assert len(con.calls) == 2
    # The envelope carries the encoded name, the parameter the plain one.
    assert registered[1][1].startswith("[22,my%20rule,,")
    assert registered[0][1] == registered[2][1]


def test_failed_rules_are_reported_and_skipped(m, person, capsys):
    p, q = person.ref("p"), person.ref("q")
    refused = DatalogRule([p.friend(q)], Query(m, [p.knows(q)]))
    broken = Rule([p.friend(q)], Query(m, [p.knows(q)]))
    broken.query.filters = None  # not a list: the copy step fails
    fine = DatalogRule([q.friend(p)], Query(m, [p.knows(q)]))
    con = Recorder(refuse={f"rule_{id(refused)}"})
    sync_datalog_rules(ModelDouble([refused, broken, fine], con))
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"WARNING: failed to register datalog rule {refused}: marlo: unsupported rule head"
    assert lines[1].startswith(f"WARNING: failed to register datalog rule {broken}: ")
    assert len(lines) == 2
    assert [name for name, _ in con.registered()] == [f"rule_{id(fine)}"]


def test_rules_served_by_incremental_views_are_not_registered(m, person, monkeypatch, capsys):
    p, q = person.ref("p"), person.ref("q")
    served = DatalogRule([p.friend(q)], Query(m, [p.knows(q)]))
    other = DatalogRule([p.score(1)], Query(m, [p.knows(q)]))
    friend = person.properties["friend"]
    monkeypatch.setattr(
        "tolvin_duckdb.compiler.datalog_fivm_bridge.get_fivm_eligible_relations",
        lambda model: {friend},
    )
    con = Recorder()
    sync_datalog_rules(ModelDouble([served, other], con))
    assert [name for name, _ in con.registered()] == [f"rule_{id(other)}"]
    assert capsys.readouterr().out == ""


def test_full_resync_registers_rules_with_a_live_engine(capsys):
    model = Model()
    person = model.Concept("Person", identify_by={"id": String})
    model.Relationship(f"{person} knows {person}")
    model.Relationship(f"{person} friend {person}")
    p, q = person.ref("p"), person.ref("q")
    rule = DatalogRule([p.friend(q)], Query(model, [p.knows(q)]))
    model.datalog_rules.append(rule)
    from tolvin_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    engine_registers = model.con.execute(
        "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'marlo_register_datalog_rule'"
    ).fetchall()[0][0]
    capsys.readouterr()
    sync_catalog_to_cpp(model, force=True)
    out = capsys.readouterr().out
    if engine_registers:
        assert "WARNING: failed to register datalog rule" not in out
    else:
        # An engine without rule support refuses; the resync reports it and carries on.
        assert f"WARNING: failed to register datalog rule {rule}: " in out


# --- normalisation steps on their own -------------------------------------------------------------


def test_hoisting_cases(m, person):
    p = person.ref("p")
    filters = [p.age(3)]
    original = filters[0]
    value = Integer.ref("v")
    twice = person.lookup(email=value, nickname="b")
    head = Expression(twice.score, "+", twice.age)
    sync.hoist_consequence_lookups(head, filters)
    assert filters[0] is original and len(filters) == 3
    first, second = filters[1], filters[2]
    assert (first.left.name, first.op, first.right) == ("email", "=", value)
    assert first.right is value and first.left.concept_ref is twice
    # A field the concept does not declare still gives its filter, without a property object.
    assert (second.left.name, second.left.prop_obj) == ("nickname", None)
    assert twice.lookup_fields == {}

    # Tuple targets are not searched; plain heads add nothing.
    hidden = person.lookup(email="x")
    for node in (p.score(4), ("a", hidden), None):
        sync.hoist_consequence_lookups(node, filters)
    assert len(filters) == 3 and hidden.lookup_fields == {"email": "x"}

    # A lookup given as an entity creation's field names that entity in the body. The creation is the rule's
    # own (never copied), so its reference keeps the lookup for the next registration.
    sync.hoist_consequence_lookups(person.new(id=hidden), filters)
    assert len(filters) == 4 and hidden.lookup_fields == {"email": "x"}
    assert (filters[3].left.name, filters[3].op, filters[3].right) == ("email", "=", "x")
    assert filters[3].left.concept_ref.alias == hidden.alias


def test_unification_cases(m, person):
    p, q = person.ref("p"), person.ref("q")
    x, y = Integer.ref("x"), Integer.ref("y")

    # No binding: the very same lists come back.
    query = Query(m, [x == y, p.knows(q)])
    heads = [p.age(x)]
    filters = query.filters
    assert sync.unify_rule_primitives(query, heads) is heads and query.filters is filters

    # The later binding wins; every place of use gets its own copy.
    query = Query(m, [p.age(x), q.score(x)])
    head = p.dist(x)
    (new_head,) = sync.unify_rule_primitives(query, [head])
    assert new_head is head
    first, second = query.filters
    assert first.target.name == "score" and second.target.name == "score"
    assert first.target is not second.target and head.target is not first.target

    # A bound expression is copied for each use; the variable inside it stays a variable.
    bound = Expression(y, "+", 1)
    query = Query(m, [x == bound])
    (head,) = sync.unify_rule_primitives(query, [p.score(x)])
    (binding,) = query.filters
    assert binding.right is bound
    for use in (head.target, binding.left):
        assert type(use).__name__ == "Expression" and use is not bound
        assert type(use.left).__name__ == "PrimitiveReference" and use.left is not y

    # A literal binding is used as that very value.
    query = Query(m, [x == 5])
    (head,) = sync.unify_rule_primitives(query, [p.score(x)])
    assert head.target == 5

    # A window node in a head has its sort keys and grouping rewritten.
    from tolvin_duckdb.std.aggregates import desc, rank

    query = Query(m, [q.age(x)])
    (head,) = sync.unify_rule_primitives(query, [p.score(rank(desc(x)).per(x))])
    window = head.target
    assert window.sort_keys[0].expr.name == "age" and window.grouping[0].name == "age"


def test_clean_up_of_traversal_state(m, person):
    a, b = person.ref("a"), person.ref("b")
    head = a.friend(b)
    a._traversed_targets = {"knows": b}
    b._traversed_targets = {"knows": a}
    b.relationship_path = a.knows
    sync.clean_query_concept_references(head)
    # Only the call's target is reached: the subject keeps its state.
    assert b.relationship_path is None and b._traversed_targets == {}
    assert a._traversed_targets == {"knows": b}

    c, d, e = person.ref("c"), person.ref("d"), person.ref("e")
    knows = person.properties["knows"]
    refs = (a, b, c, d, e)
    # Registration works on copies, which share the cache dictionaries: the
    # rule's own references end up with empty caches too.
    rule = Rule([e.score(1)], Query(m, [a, c.age == d.age, knows(b, e)]))
    rule.query.projections = [person.ref("unseen")]
    for ref in refs:
        ref._traversed_targets = {"x": 1}
    rule.query.projections[0]._traversed_targets = {"x": 1}
    build_rule_envelope(rule)
    assert all(ref._traversed_targets == {} for ref in refs)
    assert rule.query.projections[0]._traversed_targets == {"x": 1}
    b._traversed_targets = None
    sync.clear_traversed_targets_only(Query(m, [b]))
