"""Regular path queries: argument validation, start modes, selectors and their result variables."""
from __future__ import annotations

import datetime

import pytest

import tolvin_duckdb
from tolvin_duckdb import rpq
from tolvin_duckdb.compiler.ast_serializer import serialize_node
from tolvin_duckdb.expression import PropertyReference
from tolvin_duckdb.path import RpqEdgesAccessor, RpqPathResult
from tolvin_duckdb.types import Integer, String

_RESTRICTOR_LIST = "['ACYCLIC', 'SIMPLE', 'TRAIL', 'WALK']"
_SELECTOR_LIST = (
    "['ALL_SHORTEST', 'ANY', 'ANY_K', 'ANY_SHORTEST', 'REACHABLE', 'SHORTEST_K', "
    "'SHORTEST_K_GROUPS']"
)
_CONCEPT_AMONG_VALUES = (
    "a Concept must be the sole value of rpq's start argument (start from every row of that "
    "concept's own table), not one element of a list/tuple mixed with other values"
)


@pytest.fixture
def social():
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.follows = model.Relationship(f"{Person} follows {Person}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    Company = model.Concept("Company", identify_by={"code": String})
    Person.employer = model.Property(f"{Person} works at {Company}", short_name="employer")
    return model, Person, Company


def test_defaults_and_concept_start(social):
    model, Person, _ = social
    query = model.rpq(Person, Person.knows.plus())
    assert query.start_values == []
    assert query.start_concept_name == "Person" and query.start_concept_obj is Person
    assert query.start_where is None and query.start_pk_prop is None
    assert (query.selector_name, query.k, query.restrictor) == ("ANY_SHORTEST", 0, "WALK")
    assert query.model is model and query.end is None
    assert isinstance(query.pattern, rpq.Pattern)


@pytest.mark.parametrize(
    "start, values",
    [
        ("a", ["a"]),
        (["a", 1, 2.5, True], ["a", 1, 2.5, True]),
        (("a", "a"), ["a", "a"]),
        ([], []),
        (7, [7]),
    ],
)
def test_literal_starts_keep_values_unchanged(social, start, values):
    model, Person, _ = social
    query = model.rpq(start, Person.knows)
    assert query.start_values == values
    assert [type(v) for v in query.start_values] == [type(v) for v in values]
    assert query.start_concept_name is None and query.start_concept_obj is None
    assert query.start_where is None and query.start_pk_prop is None
    # A pattern given as a relationship reference is converted to a pattern.
    assert query.pattern.to_regex_string() == "`knows`"


def test_start_values_that_are_refused(social):
    model, Person, _ = social
    for start in ([Person, "a"], [Person], [Person.ref()]):
        with pytest.raises(TypeError) as caught:
            model.rpq(start, Person.knows)
        assert str(caught.value) == _CONCEPT_AMONG_VALUES
    cases = [
        (None, "None", "NoneType"),
        (datetime.date(2020, 1, 2), "datetime.date(2020, 1, 2)", "date"),
        ({"a": 1}, "{'a': 1}", "dict"),
        (Person.properties["knows"], None, "Relationship"),
    ]
    for start, shown, type_name in cases:
        with pytest.raises(TypeError) as caught:
            model.rpq(start, Person.knows)
        message = str(caught.value)
        assert message.startswith("rpq start value ")
        assert message.endswith(
            " must be a literal scalar (str/int/float/bool) or a bare Concept, got " + type_name
        )
        if shown is not None:
            assert message == (
                "rpq start value " + shown + " must be a literal scalar (str/int/float/bool) or a "
                "bare Concept, got " + type_name
            )


def test_a_reference_as_start_is_refused_with_the_starts_that_work(social):
    model, Person, _ = social
    model.define(*[Person.new(id=i, age=20 + i) for i in (1, 2, 3)])
    model.define(Person.knows(Person.lookup(id=1), Person.lookup(id=2)), Person.knows(Person.lookup(id=2), Person.lookup(id=3)))
    p = Person.ref("p")
    with pytest.raises(TypeError) as caught:
        model.rpq(p, Person.knows.plus())
    assert str(caught.value) == (
        "rpq start cannot be a query variable ('p', a reference to Person): the start of a walk is fixed "
        "when the query is compiled, so it cannot follow another part of the query. Start from the concept "
        "itself, rpq(Person, ...), narrowed with start_where=Person.<property> == ... when needed, or from "
        "key values, rpq('a', ...) or rpq(['a', 'b'], ...); a variable can be tied to the walk's other end "
        "with end=."
    )
    # The starts the message names reach the same walks.
    by_filter = model.rpq(Person, Person.knows.plus(), start_where=Person.age == 21).paths()
    by_key = model.rpq(1, Person.knows.plus(), end=p).paths()
    assert sorted(model.select(by_filter.dst).to_df()["dst"]) == ["2", "3"]
    assert sorted(model.select(p.id, by_key.length).to_df().values.tolist()) == [[2, 1], [3, 2]]


def test_start_filter(social):
    model, Person, Company = social
    query = model.rpq(Person, Person.knows, start_where=Person.age > 30)
    assert query.start_pk_prop == "id"
    assert query.start_values == []
    # A concept with no identity of its own or inherited keys on "id".
    Plain = model.Concept("Plain")
    Plain.size = model.Property(f"{Plain} has {Integer:size}")
    Plain.linked = model.Relationship(f"{Plain} links {Plain}")
    assert model.rpq(Plain, Plain.linked, start_where=Plain.size > 1).start_pk_prop == "id"
    # A filter that names no variable at all passes.
    assert model.rpq(Person, Person.knows, start_where=1).start_where == 1


@pytest.mark.parametrize(
    "make_filter",
    [
        lambda P, C: P.ref().age > 30,
        lambda P, C: C.code == "x",
        lambda P, C: P.employer.code == "x",
    ],
)
def test_start_filter_on_anything_but_the_start_concept(social, make_filter):
    model, Person, Company = social
    with pytest.raises(ValueError) as caught:
        model.rpq(Person, Person.knows, start_where=make_filter(Person, Company))
    assert str(caught.value) == (
        "start_where must only reference start's own properties, not another concept or a "
        "relationship traversal"
    )


def test_start_filter_needs_a_single_identity(social):
    model, _, _ = social
    Pair = model.Concept("Pair", identify_by={"left": String, "right": String})
    Pair.weight = model.Property(f"{Pair} has {Integer:weight}")
    Pair.next = model.Relationship(f"{Pair} precedes {Pair}", short_name="next")
    with pytest.raises(ValueError) as caught:
        model.rpq(Pair, Pair.next, start_where=Pair.weight > 1)
    assert str(caught.value) == (
        "rpq start_where requires concept 'Pair' to have exactly one identity property, got "
        "['left', 'right']"
    )


def test_checks_run_in_order(social):
    model, Person, _ = social
    # A bad restrictor is reported before the misplaced filter, which comes before the start.
    with pytest.raises(ValueError) as caught:
        model.rpq("a", Person.knows, restrictor="walk", start_where=Person.age > 1)
    assert str(caught.value) == "restrictor must be one of " + _RESTRICTOR_LIST + ", got 'walk'"
    with pytest.raises(ValueError, match="^start_where is only valid when start is a Concept$"):
        model.rpq(None, Person.knows, start_where=Person.age > 1)
    with pytest.raises(ValueError, match="^start_where is only valid when start is a Concept$"):
        model.rpq(Person.ref(), Person.knows, start_where=Person.age > 1)
    # The start is checked before the pattern, the pattern before the selector.
    with pytest.raises(TypeError, match="^rpq start value"):
        model.rpq(None, 3, selector="nope")
    with pytest.raises(TypeError, match="^Cannot use int as an RPQ pattern operand$"):
        model.rpq("a", 3, selector="nope")
    with pytest.raises(TypeError):
        model.rpq("a", Person.knows, restrictor=["WALK"])


@pytest.mark.parametrize(
    "selector, expected",
    [
        (rpq.Selector.ANY, ("ANY", 0)),
        (rpq.Selector.REACHABLE, ("REACHABLE", 0)),
        (("ANY_K", 4), ("ANY_K", 4)),
        ("SHORTEST_K", ("SHORTEST_K", 0)),
        (rpq.Selector.SHORTEST(-1), ("SHORTEST_K", -1)),
        (rpq.Selector.SHORTEST_GROUPS(2), ("SHORTEST_K_GROUPS", 2)),
    ],
)
def test_selectors_accepted(social, selector, expected):
    model, Person, _ = social
    query = model.rpq("a", Person.knows, selector=selector)
    assert (query.selector_name, query.k) == expected


@pytest.mark.parametrize(
    "selector, message",
    [
        (("ANY_K", 1, 2), "rpq selector tuple must have exactly 2 elements (name, k), got ('ANY_K', 1, 2)"),
        ("SHORTEST", "selector must be one of " + _SELECTOR_LIST + ", got 'SHORTEST'"),
        (("any", 1), "selector must be one of " + _SELECTOR_LIST + ", got 'any'"),
    ],
)
def test_selectors_refused(social, selector, message):
    model, Person, _ = social
    with pytest.raises(ValueError) as caught:
        model.rpq("a", Person.knows, selector=selector)
    assert str(caught.value) == message
    # Only a tuple is unpacked: a list is taken whole as the name, and cannot be hashed.
    with pytest.raises(TypeError):
        rpq._normalize_selector(["ANY_K", 1])


def test_construction_touches_nothing(social):
    model, Person, _ = social
    model.select(Person.id).to_sql()  # settle the schema first
    before = dict(model._concepts)
    query = model.rpq(Person, Person.knows.plus(), start_where=Person.age > 3)
    assert dict(model._concepts) == before and not model._schema_dirty
    assert query.start_where is not None


def test_paths_results_claim_their_own_variables(social):
    model, Person, _ = social
    query = model.rpq("a", Person.knows)
    first, second = query.paths(), query.all_paths()
    assert rpq.RpqQuery.all_paths is rpq.RpqQuery.paths
    assert isinstance(first, RpqPathResult) and first is not second
    assert (first._var_name, second._var_name) == ("rpq_var_q0", "rpq_var_q1")
    assert str(first.alias) == "rpq_var_q0_tbl" and first.concept._concept_name == "rpq_var_q0_tbl"
    assert repr(first) == "rpq_var_q0_tbl.path_id"
    assert first.query is query and first.model is model and first.is_optional is False
    assert isinstance(first.edges, RpqEdgesAccessor) and first.edges.result is first
    # The path counter is independent of the result counter.
    assert model.path(Person.knows.repeat(1, 2)).all_paths()._var_name == "path_var_q0"


def test_result_columns(social):
    model, Person, _ = social
    result = model.rpq("a", Person.knows).paths()
    stub = result.concept
    for prop, column in [
        ("path_id", "path_id"), ("length", "length"), ("src", "src"), ("dst", "dst"),
        ("nodes", "nodes"), ("labels", "labels"), ("group", "group_num"), ("rank", "rank_num"),
    ]:
        ref = getattr(result, prop)
        assert isinstance(ref, PropertyReference)
        assert ref.concept_ref is result and ref.prop_obj is stub.properties[prop]
        assert ref.prop_obj.column_name == column
    for label_ref in (result.edges["label"], result.labels):
        assert label_ref.concept_ref is result and label_ref.prop_obj is stub.properties["labels"]
    assert result.edges["label"] is not result.edges["label"]
    for bad in ("labels", 0):
        with pytest.raises(KeyError) as caught:
            result.edges[bad]
        assert caught.value.args == (bad,)
    for missing in ("group_num", "_hidden"):
        with pytest.raises(AttributeError):
            getattr(result, missing)


def test_result_rename(social):
    model, Person, _ = social
    result = model.rpq("a", Person.knows).paths()
    old_concept = result.concept
    result._rebind_traversal_var("rpq_var_q0")
    assert result.concept is old_concept
    result._rebind_traversal_var("rpq_var_q3")
    assert result._var_name == "rpq_var_q3" and str(result.alias) == "rpq_var_q3_tbl"
    assert result.concept is model._concepts["rpq_var_q3_tbl"]
    assert repr(result) == "rpq_var_q3_tbl.path_id"
    # Columns follow the new stub: nothing was cached on the old one.
    assert result.length.prop_obj is result.concept.properties["length"]
    # A name held by a path stub is refused and leaves the result as it was.
    model.path(Person.knows.repeat(1, 2)).all_paths()._rebind_traversal_var("rpq_var_q9")
    result._rebind_traversal_var("rpq_var_q9")
    assert result._var_name == "rpq_var_q3"


def test_marker_text_matches_the_engine_contract(social):
    model, Person, _ = social
    p_1 = Person.ref("p_1")
    pattern = rpq.seq(Person.follows, rpq.plus(Person.knows))
    result = model.rpq([1, 2], pattern, end=p_1).paths()
    assert serialize_node(result) == (
        "[0,rpq_var_q0_tbl,rpq_var_q0_tbl[16,__marlo_rpq__,"
        "%28%60follows%60%29%20.%20%28%28%60knows%60%29%2B%29,"
        "[5,,ANY_SHORTEST][5,,0][5,,WALK][16,p_1,Person][16,,][5,,][5,,1][5,,2]"
        "[16,follows,Person,[5,,follows]][16,knows,Person,[5,,knows]]]]"
    )


def test_marker_of_a_filtered_concept_start(social):
    model, Person, _ = social
    query = model.rpq(
        Person, Person.knows, selector=rpq.Selector.SHORTEST_GROUPS(2),
        restrictor=rpq.Restrictor.TRAIL, start_where=Person.age > 30,
    )
    text = serialize_node(query.paths())
    assert "[5,,SHORTEST_K_GROUPS][5,,2][5,,TRAIL][16,,][16,,Person][5,," in text
    # The start filter travels as compiled SQL selecting the start's identity.
    start_sql = model.select(Person.id).where(Person.age > 30).to_sql()
    from tolvin_duckdb.compiler.ast_serializer import escape

    assert "[5,," + escape(start_sql) + "]" in text


def _chained_walks(social):
    model, Person, _ = social
    v, w, p = Person.ref(), Person.ref(), Person.ref()
    r1 = model.rpq([1], Person.knows.plus(), end=v).paths()
    r2 = model.rpq([2], Person.follows, end=w).paths()
    return model, v, w, p, r1, r2


@pytest.mark.parametrize(
    "build",
    [
        # The second walk starts at the first one's end: the filter relates r2 to v, v ends r1.
        lambda model, v, w, p, r1, r2: model.where(r2.src == v.id).select(r1.src, v.id, w.id),
        lambda model, v, w, p, r1, r2: model.where(p.age == v.age).select(r1.src, p.id),
        lambda model, v, w, p, r1, r2: model.where(r2.dst == r1.dst).select(r1.src, r2.src),
    ],
    ids=["second-walk-from-first-end", "concept-related-to-end", "walks-related-directly"],
)
def test_walks_related_through_their_end_points_are_accepted(social, build):
    frame = build(*_chained_walks(social)).to_df()
    assert len(frame) == 0  # no rows in the tables; the query runs


@pytest.mark.parametrize(
    "build",
    [
        lambda model, v, w, p, r1, r2: model.select(r1.src, v.id, w.id),
        lambda model, v, w, p, r1, r2: model.where(p.age > 1).select(r1.src, v.id, p.id),
        lambda model, v, w, p, r1, r2: model.where(r2.src == w.id).select(r1.src, r2.src),
    ],
    ids=["two-walks", "walk-and-unrelated-concept", "filter-within-one-walk"],
)
def test_unrelated_walks_are_still_refused(social, build):
    with pytest.raises(ValueError, match="are all referenced in this query, but nothing relates them"):
        build(*_chained_walks(social)).to_df()


def test_path_walks_related_through_an_end_point_are_accepted(social):
    model, Person, _ = social
    u, b, c, d = Person.ref(), Person.ref(), Person.ref(), Person.ref()
    first = model.path(u, Person.knows.repeat(1, 2), b).all_paths()
    second = model.path(c, Person.follows.repeat(1, 1), d).all_paths()
    query = model.where(c.id == b.id).select(first.length, second.length, u.id, d.id)
    assert len(query.to_df()) == 0
    with pytest.raises(ValueError, match="nothing relates them"):
        model.select(first.length, second.length, u.id, d.id).to_df()
