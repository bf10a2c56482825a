"""Canonical plan-cache keys and traversal variable canonicalisation."""
from __future__ import annotations

import hashlib

import pytest

from tolvin_duckdb import Integer, Model, String
from tolvin_duckdb.compiler.alias_canon import (
    _CANON_TAG,
    _RAW_TAG,
    _walk,
    canonical_plan_cache_key,
    canonical_signature,
)
from tolvin_duckdb.compiler.main import _serialize_query
from tolvin_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from tolvin_duckdb.query import Query


@pytest.fixture
def model():
    m = Model()
    person = m.Concept("Person")
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {Integer:age}")
    return m


def _key(query):
    return canonical_plan_cache_key(query, _serialize_query)


def _person(m):
    return m._concepts["Person"]


def _older_than(m, n):
    p = _person(m).ref()
    return Query(m).where(p.age > n).select(p.name)


def _pair_join(m, swap=False):
    p, q = _person(m).ref(), _person(m).ref()
    left, right = (q, p) if swap else (p, q)
    return Query(m).where(left.age > right.age).select(p.name)


def _self_compare(m):
    p = _person(m).ref()
    return Query(m).where(p.age > p.age).select(p.name)


def _string_ten(m):
    p = _person(m).ref()
    return Query(m).where(p.name == "10").select(p.name)


def _int_ten(m):
    p = _person(m).ref()
    return Query(m).where(p.name == 10).select(p.name)


def _older_or_equal(m, n):
    p = _person(m).ref()
    return Query(m).where(p.age >= n).select(p.name)


def _project_age(m):
    p = _person(m).ref()
    return Query(m).where(p.age > 10).select(p.age)


@pytest.mark.parametrize(
    "build_a, build_b",
    [
        (lambda m: _older_than(m, 10), lambda m: _older_than(m, 10)),
        (_pair_join, _pair_join),
        (_string_ten, _string_ten),
    ],
    ids=["one-variable", "two-variables", "string-literal"],
)
def test_rebuilds_that_differ_only_in_alias_numbering_share_a_key(model, build_a, build_b):
    first = build_a(model)
    _person(model).ref()  # moves the counter, so the rebuild draws other numbers
    second = build_b(model)
    assert _serialize_query(first) != _serialize_query(second)
    assert _key(first) == _key(second)
    assert _key(first).startswith(_CANON_TAG)


@pytest.mark.parametrize(
    "build_a, build_b",
    [
        (lambda m: _older_than(m, 10), lambda m: _older_than(m, 11)),
        (lambda m: _older_than(m, 10), lambda m: _older_or_equal(m, 10)),
        (lambda m: _older_than(m, 10), _project_age),
        (_pair_join, _self_compare),
        (_pair_join, lambda m: _pair_join(m, swap=True)),
        (_string_ten, _int_ten),
    ],
    ids=["literal", "operator", "projection", "one-vs-two-variables", "join-direction", "literal-type"],
)
def test_queries_that_differ_in_meaning_never_share_a_key(model, build_a, build_b):
    assert _key(build_a(model)) != _key(build_b(model))


def test_aliases_are_restored_to_the_identical_objects(model):
    query = _pair_join(model)
    refs: list = []
    _walk(query, set(), refs, [])
    before = [ref.__dict__["alias"] for ref in refs]
    text_before = _serialize_query(query)
    assert canonical_signature(query, _serialize_query) == _key(query)
    assert [ref.__dict__["alias"] for ref in refs] == before
    assert all(ref.__dict__["alias"] is alias for ref, alias in zip(refs, before))
    assert _serialize_query(query) == text_before


def test_failing_serialiser_restores_aliases_and_propagates(model):
    query = _older_than(model, 10)
    refs: list = []
    _walk(query, set(), refs, [])
    alias = refs[0].__dict__["alias"]

    def broken(q):
        assert refs[0].__dict__["alias"] == "__marlock0"
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        canonical_plan_cache_key(query, broken)
    assert refs[0].__dict__["alias"] is alias


def test_user_aliases_keep_their_names_and_take_no_index(model):
    person = _person(model)
    emp, auto1, emp_again, auto2 = person.ref("emp"), person.ref(), person.ref("boss"), person.ref()
    query = Query(model).where(
        emp.age > auto1.age, auto1.age > emp_again.age, emp_again.age > auto2.age
    ).select(emp.name)
    key = _key(query)
    assert key.startswith(_CANON_TAG)
    assert "emp" in key and "boss" in key
    assert "__marlock0" in key and "__marlock1" in key and "__marlock2" not in key

    only_user = Query(model).where(emp.age > 3).select(emp.name)
    assert _key(only_user) == _RAW_TAG + _serialize_query(only_user)


def test_shared_alias_text_with_one_user_reference_is_not_renamed(model):
    person = _person(model)
    auto = person.ref()
    twin = person.ref(str(auto.alias))  # same text, but given by the user
    query = Query(model).where(auto.age > twin.age).select(auto.name)
    assert _key(query) == _RAW_TAG + _serialize_query(query)


def test_alias_spelled_like_a_canonical_name_makes_a_raw_key(model):
    person = _person(model)
    query = Query(model).where(person.ref("__marlock7").age > person.ref().age)
    assert _key(query) == _RAW_TAG + _serialize_query(query)


# --- unions, walked with stand-ins named as the package's own classes ----------


class UnionQuery:
    def __init__(self, queries, alias):
        self.queries = queries
        self.alias = alias


UnionQuery.__module__ = "tolvin_duckdb.union_query"


class _Leaf:
    def __init__(self, text):
        self.text = text


_Leaf.__module__ = "tolvin_duckdb.testing"


def _fake_serialize(node):
    if isinstance(node, UnionQuery):
        return "U(" + ",".join(_fake_serialize(q) for q in node.queries) + ")"
    if isinstance(node, _Leaf):
        return node.text
    return "Q[" + ",".join(
        str(u.alias) if isinstance(u, UnionQuery) else _fake_serialize(u) for u in node.parts
    ) + "]"


class _Outer:
    def __init__(self, parts):
        self.parts = parts


_Outer.__module__ = "tolvin_duckdb.testing"


def _digest(text):
    return "__marlocku" + hashlib.blake2b(text.encode(), digest_size=16).hexdigest()


def test_nested_unions_are_signed_inner_first_and_aliases_restored():
    inner = UnionQuery([_Leaf("a"), _Leaf("b")], "union_7")
    outer = UnionQuery([_Leaf("c"), inner], "union_8")

    def serialize(node):
        if node is outer:
            return "U(c," + str(inner.alias) + ")"
        return _fake_serialize(node)

    query = _Outer([outer, _Leaf("x")])
    key = canonical_plan_cache_key(query, serialize)
    inner_text = "U(a,b)"
    outer_text = "U(c," + _digest(inner_text) + ")"
    assert key == _CANON_TAG + "Q[" + _digest(outer_text) + ",x]" + "\x00" + inner_text + "\x00" + outer_text
    assert (inner.alias, outer.alias) == ("union_7", "union_8")


def test_union_whose_serialisation_fails_is_left_out():
    bad = UnionQuery([_Leaf("bad")], "union_1")
    good = UnionQuery([_Leaf("g")], "union_2")
    query = _Outer([bad, good])

    def serialize(node):
        if node is bad:
            raise ValueError("cannot")
        return _fake_serialize(node)

    key = canonical_plan_cache_key(query, serialize)
    assert key == _CANON_TAG + "Q[union_1," + _digest("U(g)") + "]\x00U(g)"


def test_union_without_string_alias_still_takes_the_canonical_road():
    query = _Outer([UnionQuery([_Leaf("a")], None)])
    assert canonical_plan_cache_key(query, _fake_serialize).startswith(_CANON_TAG)


def test_walk_terminates_on_cycles_and_skips_stop_types_and_dict_keys():
    a, b = _Outer([]), _Outer([])
    a.parts, b.parts = [b], [a]
    collected: list = []
    _walk(a, set(), collected, [])
    assert collected == []

    class ConceptReference:
        pass

    ConceptReference.__module__ = "tolvin_duckdb.concept_helpers"
    ref_in_key, ref_in_value = ConceptReference(), ConceptReference()
    holder = _Outer({ref_in_key: ref_in_value})
    found: list = []
    _walk(holder, set(), found, [])
    assert found == [ref_in_value]


def test_walk_is_safe_on_very_deep_trees():
    node = _Leaf("end")
    for _ in range(50_000):
        node = _Outer([node])
    _walk(node, set(), [], [])


# --- traversal variables -----------------------------------------------------


class PathTraversal:
    _var_prefix = "path_var"

    def __init__(self, name, model=None, refuse=()):
        self._var_name = name
        self.model = model
        self._refuse = set(refuse)

    def _rebind_traversal_var(self, name):
        if name not in self._refuse:
            self._var_name = name


class RpqPathResult(PathTraversal):
    _var_prefix = "rpq_var"


class _Holder:
    def __init__(self, *items):
        self.items = list(items)


class _RefLike:
    def __init__(self, traversal):
        self.ref_obj = traversal  # a skipped attribute: not descended, but still collected


for _cls in (PathTraversal, RpqPathResult, _Holder, _RefLike):
    _cls.__module__ = "tolvin_duckdb.testing"


class _ModelStub:
    pass


def test_duplicate_traversal_names_become_unique_and_registry_resets():
    model = _ModelStub()
    model._traversal_var_gen = {"path_var": 3}
    first = PathTraversal("path_var_q0", model)
    second = PathTraversal("path_var_q0", model)
    third = PathTraversal("path_var_q0", model, refuse={"path_var_q1"})
    rpq = RpqPathResult("rpq_var_q0", model)
    nameless = PathTraversal(None, model)
    query = _Holder(first, _RefLike(second), second, third, rpq, nameless)

    canonicalize_traversal_vars(query)
    names = [t._var_name for t in (first, second, third, rpq, nameless)]
    # second takes q1; third is refused q1 and takes q2; the nameless one the next free.
    assert names == ["path_var_q0", "path_var_q1", "path_var_q2", "rpq_var_q0", "path_var_q3"]
    assert model._traversal_var_gen == {}

    model._traversal_var_gen = {"path_var": 9}
    canonicalize_traversal_vars(query)  # nothing to rename the second time
    assert [t._var_name for t in (first, second, third, rpq, nameless)] == names
    assert model._traversal_var_gen == {}


def test_declined_name_stays_free_for_another_traversal():
    model = _ModelStub()
    a = PathTraversal("path_var_q0", model)
    picky = PathTraversal("path_var_q0", model, refuse={"path_var_q1"})
    later = PathTraversal("path_var_q0", model)
    canonicalize_traversal_vars(_Holder(a, picky, later))
    assert (picky._var_name, later._var_name) == ("path_var_q2", "path_var_q1")


def test_query_without_traversals_keeps_registry(model):
    model._traversal_var_gen = {"path_var": 4}
    canonicalize_traversal_vars(_older_than(model, 1))
    assert model._traversal_var_gen == {"path_var": 4}
