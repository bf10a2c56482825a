"""The regular-path pattern language: building, flattening, regex text and relationship specs."""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb import rpq
from tolvin_duckdb.path import RepeatPattern
from tolvin_duckdb.types import Integer


def _social():
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.follows = model.Relationship(f"{Person} follows {Person}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    Person.works = model.Relationship(f"{Person} works with {Person}", short_name="works")
    rels = {name: Person.properties[name] for name in ("follows", "knows", "works")}
    return model, Person, rels


@pytest.fixture(scope="module")
def social():
    """Shared: the tests only build patterns over it (one that declares more builds its own)."""
    return _social()


A, B, C = "`follows`", "`knows`", "`works`"


@pytest.mark.parametrize(
    "build, regex",
    [
        (lambda P, R: P.follows >> P.knows >> P.works, f"({A}) . ({B}) . ({C})"),
        (lambda P, R: P.follows >> (P.knows >> P.works), f"({A}) . ({B}) . ({C})"),
        (lambda P, R: rpq.alt(P.follows, P.knows, P.works), f"({A})|({B})|({C})"),
        (lambda P, R: rpq.label(P.follows) | P.knows | P.works, f"({A})|({B})|({C})"),
        (lambda P, R: (P.follows >> P.knows) | P.works, f"(({A}) . ({B}))|({C})"),
        (lambda P, R: rpq.alt(P.follows, P.knows) >> P.works, f"(({A})|({B})) . ({C})"),
        (lambda P, R: rpq.star(P.follows >> P.knows), f"(({A}) . ({B}))*"),
        (lambda P, R: rpq.star(P.follows), f"({A})*"),
        (lambda P, R: rpq.plus(P.follows), f"({A})+"),
        (lambda P, R: rpq.opt(P.follows), f"({A})?"),
        (lambda P, R: rpq.repeat(P.follows, 0), f"({A})*"),
        (lambda P, R: rpq.repeat(P.follows, 1), f"({A})+"),
        (lambda P, R: rpq.repeat(P.follows, 0, 1), f"({A})?"),
        (lambda P, R: rpq.repeat(P.follows, 2), f"({A}){{2,}}"),
        (lambda P, R: rpq.repeat(P.follows, 2, 5), f"({A}){{2,5}}"),
        (lambda P, R: rpq.repeat(P.follows, 1, 1), f"({A}){{1,1}}"),
        # Bounds are passed through unchecked, even when inverted.
        (lambda P, R: rpq.repeat(P.follows, 5, 2), f"({A}){{5,2}}"),
        (lambda P, R: P.follows.repeat(2), f"({A}){{2,2}}"),
        (lambda P, R: R["follows"].repeat(3), f"({A}){{3,3}}"),
        (lambda P, R: R["follows"].star(), f"({A})*"),
        (lambda P, R: R["follows"].plus() >> R["knows"].opt(), f"(({A})+) . (({B})?)"),
        (lambda P, R: R["follows"] >> R["knows"], f"({A}) . ({B})"),
        (lambda P, R: R["follows"] | rpq.label(R["knows"]), f"({A})|({B})"),
        (lambda P, R: rpq.seq(P.follows), f"({A})"),
        (lambda P, R: rpq.seq(), ""),
        (lambda P, R: rpq.alt(), ""),
        (lambda P, R: rpq.label(P.follows, "f") >> P.knows, f"(`f`) . ({B})"),
    ],
)
def test_regex_text(social, build, regex):
    _, Person, rels = social
    assert build(Person, rels).to_regex_string() == regex


def test_sequence_and_alternation_flatten_only_their_own_kind(social):
    _, P, _ = social
    chain = P.follows >> (P.knows >> P.works)
    assert type(chain) is rpq.Seq and [m.label for m in chain.patterns] == ["follows", "knows", "works"]
    mixed = (P.follows >> P.knows) | P.works
    assert type(mixed) is rpq.Alt and [type(m) for m in mixed.patterns] == [rpq.Seq, rpq.Label]
    assert len(rpq.seq(P.follows).patterns) == 1


def test_printed_forms(social):
    _, P, _ = social
    assert repr(rpq.plus(P.follows >> P.works)) == (
        "rpq.repeat(rpq.seq(rpq.label('follows'), rpq.label('works')), 1, None)"
    )
    assert repr(rpq.alt(P.follows, P.knows)) == "rpq.alt(rpq.label('follows'), rpq.label('knows'))"
    assert repr(rpq.opt(P.knows)) == "rpq.repeat(rpq.label('knows'), 0, 1)"
    # The relationship's own repeat reads an omitted upper bound as "exactly".
    assert repr(P.knows.repeat(2)) == repr(P.knows) + ".repeat(2, 2)"


def test_relationship_specs_first_occurrence_and_dedup(social):
    _, P, _ = social
    pattern = rpq.seq(P.follows, rpq.plus(P.knows), P.follows, rpq.alt(P.works, P.knows))
    assert pattern.collect_relationship_specs() == [
        ("follows", "Person", "follows"),
        ("knows", "Person", "knows"),
        ("works", "Person", "works"),
    ]
    relabelled = rpq.seq(P.knows, rpq.label(P.knows, "acquainted"))
    assert relabelled.collect_relationship_specs() == [
        ("knows", "Person", "knows"),
        ("acquainted", "Person", "knows"),
    ]
    assert rpq.seq().collect_relationship_specs() == []


def test_label_over_reference_keeps_reference_but_resolves_relationship(social):
    _, P, rels = social
    ref = P.knows
    lab = rpq.Label(ref)
    assert lab.relationship is ref
    assert lab._rel_obj is rels["knows"]
    assert lab.label == "knows"
    converted = rpq._as_pattern(ref)
    assert converted.relationship is rels["knows"]
    # A given label is stored unchanged, not turned into text.
    assert rpq.label(ref, 7).label == 7


def test_label_refuses_backticks_given_or_defaulted():
    model, P, _ = _social()
    with pytest.raises(ValueError, match=r"^RPQ label 'a`b' cannot contain a backtick \(marlo_rpq_walk"):
        rpq.label(P.knows, "a`b")
    odd = model.Relationship(f"{P} likes {P}", short_name="odd`name")
    with pytest.raises(ValueError, match="cannot contain a backtick"):
        rpq.label(odd)


def test_operands_that_are_not_patterns(social):
    _, P, rels = social
    pattern = rpq.label(P.knows)
    cases = [
        lambda: pattern >> 3,
        lambda: 3 >> pattern,
        lambda: pattern | 3,
        lambda: 3 | pattern,
        lambda: rpq.seq(P.knows, "follows"),
        lambda: rpq.star(None),
    ]
    for case in cases:
        with pytest.raises(TypeError, match=r"^Cannot use (int|str|NoneType) as an RPQ pattern operand$"):
            case()
    # A reference to a plain property is no pattern, though a Label accepts it directly.
    with pytest.raises(TypeError, match="^Cannot use PropertyReference as an RPQ pattern operand$"):
        rpq.seq(P.age)
    assert rpq.Label(P.age).label == "age"


def test_relationship_left_of_alternation_uses_the_patterns_reflected_operator(social):
    _, _, rels = social
    result = rels["knows"] | rpq.label(rels["follows"])
    assert type(result) is rpq.Alt
    assert result.to_regex_string() == "(`knows`)|(`follows`)"
    with pytest.raises(TypeError):
        rels["knows"] | rels["follows"]


def test_repeat_pattern_is_a_pattern_node(social):
    _, P, rels = social
    rep = P.knows.repeat(1, 3)
    assert isinstance(rep, RepeatPattern) and isinstance(rep, rpq.Repeat)
    assert rep.relation is not None and (rep.min_hops, rep.max_hops) == (1, 3)
    assert rpq._as_pattern(rep) is rep
    assert (rep >> P.follows).to_regex_string() == "((`knows`){1,3}) . (`follows`)"


def test_bare_pattern_has_no_text():
    with pytest.raises(NotImplementedError):
        rpq.Pattern().to_regex_string()
    with pytest.raises(NotImplementedError):
        rpq.Pattern().collect_relationship_specs()


def test_vocabularies():
    assert rpq._VALID_RESTRICTORS == {"WALK", "TRAIL", "SIMPLE", "ACYCLIC"}
    assert all(getattr(rpq.Restrictor, name) == name for name in rpq._VALID_RESTRICTORS)
    assert rpq._VALID_SELECTOR_NAMES == {
        "ANY", "ANY_SHORTEST", "ALL_SHORTEST", "REACHABLE", "SHORTEST_K", "SHORTEST_K_GROUPS",
        "ANY_K",
    }
    assert rpq.Selector.SHORTEST(3) == ("SHORTEST_K", 3)
    assert rpq.Selector.SHORTEST_GROUPS(-1) == ("SHORTEST_K_GROUPS", -1)
    assert rpq._SCALAR_START_TYPES == (str, int, float, bool)
