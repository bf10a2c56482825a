"""Checks made on query-building arguments when the caller writes them."""

import pytest

from expression_doubles import Model, doubles  # noqa: F401
from tolvin_duckdb.dsl_validation import (
    normalize_single_value_query_argument,
    reject_multiple_top_filters,
    reject_non_numeric_property,
    reject_none,
    reject_per_builder,
    reject_sort_key_or_distinct,
)
from tolvin_duckdb.expression import DistinctExpression, PropertyReference
from tolvin_duckdb.types import Boolean, Integer, String

SORT_MESSAGE = (
    "where(...) received a sort marker (asc(...)/desc()) where a boolean filter condition was "
    "expected -- asc()/desc() are only valid inside top(k, asc(...)/desc(...)), not as a where() "
    "argument."
)
DISTINCT_MESSAGE = (
    "where(...) received a distinct(...) expression where a boolean filter condition was "
    "expected -- distinct(...) can only be used inside an aggregate (e.g. count(distinct(x))) or "
    "as a top-level select() projection, not as a where() argument."
)
TOP_MESSAGE = (
    "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter -- "
    "only the first is honored, silently ignoring the rest, so this is rejected instead. Use a "
    "single top(k, ...)/bottom(k, ...) call to combine sorting and limiting in one filter."
)

X = Integer.ref("x")
Y = Integer.ref("y")


@pytest.mark.parametrize("method", ["per", "where", "select"])
def test_reject_none_names_the_method(method):
    reject_none([], method)
    reject_none([0, "", False, [], X], method)
    with pytest.raises(ValueError) as info:
        reject_none([X, 0, None], method)
    assert str(info.value) == (
        f"{method}(...) received None where a Tolvin expression/column was expected -- check for "
        "a variable that was never assigned, or a typo'd attribute access that silently returned "
        "None."
    )


def test_reject_per_builder(doubles):
    reject_per_builder([X, None])
    with pytest.raises(ValueError, match=r"^\.per\(\.\.\.\) received a PerBuilder object"):
        reject_per_builder([X, doubles.PerBuilder(X)])


def _member(doubles, target_type, member_name="title", **fields):
    model = Model()
    book = doubles.Concept(model, "Book")
    return book.declare(member_name, doubles.Property(member_name, target_type=target_type, **fields))


@pytest.mark.parametrize(
    "func_name, target_type, type_name",
    [
        ("sum_over", String, "String"),
        ("avg_over", Boolean, "Boolean"),
        ("cumsum_asc", "String", "String"),
    ],
)
def test_non_numeric_running_sums_are_refused(doubles, func_name, target_type, type_name):
    with pytest.raises(ValueError) as info:
        reject_non_numeric_property(_member(doubles, target_type), func_name)
    assert str(info.value) == (
        f"{func_name}(...) requires a numeric argument to sum; 'title' is a {type_name} property "
        "-- running sums only make sense over numeric quantities."
    )


@pytest.mark.parametrize("target_type", [Integer, "Number.size(38,14)", None, "Customer", "string"])
def test_other_targets_pass_the_numeric_check(doubles, target_type):
    reject_non_numeric_property(_member(doubles, target_type), "sum_over")


def test_numeric_check_ignores_values_without_a_property(doubles):
    for value in (X + 1, 5, X):
        reject_non_numeric_property(value, "sum_over")


def test_numeric_check_label_falls_back_to_the_declaration(doubles):
    declaration = doubles.Property("headline", target_type=String)
    unnamed = PropertyReference(None, "", declaration)
    with pytest.raises(ValueError, match="; 'headline' is a String"):
        reject_non_numeric_property(unnamed, "sum_over")
    del declaration.name
    with pytest.raises(ValueError, match="; '\\?' is a String"):
        reject_non_numeric_property(unnamed, "sum_over")


@pytest.mark.parametrize(
    "func_name, projections, count",
    [
        ("Sum", [], 0),
        ("MIN", [X, Y], 2),
        ("avg", [DistinctExpression((X, Y))], 2),
    ],
)
def test_query_arguments_must_select_one_column(doubles, func_name, projections, count):
    with pytest.raises(ValueError) as info:
        normalize_single_value_query_argument(doubles.Query(projections), func_name)
    name = func_name.lower()
    assert str(info.value) == (
        f"{name}(<query>) requires the query to select exactly one column -- got {count}. A query "
        "with no .select(...) implicitly projects every column of its base concept, which has no "
        f"single well-defined value to {name}. Select the one column you mean, e.g. "
        f"{name}(where(...).select(SomeConcept.some_property))."
    )


def test_query_arguments_left_alone(doubles):
    query = doubles.Query()
    for func_name in ("COUNT", "median", "string_join"):
        assert normalize_single_value_query_argument(query, func_name) is query
    assert normalize_single_value_query_argument(X, "sum") is X


def test_single_column_query_becomes_a_union_column(doubles):
    query = doubles.Query([DistinctExpression([X])])
    column = normalize_single_value_query_argument(query, "sum")
    assert column.index == 0 and column.union.queries == [query]
    union = doubles.UnionQuery([doubles.Query([X]), doubles.Query([Y, X])])
    column = normalize_single_value_query_argument(union, "max")
    assert column.union is union and column.index == 0


def test_sort_key_or_distinct_first_offender_decides(doubles):
    sort_key = doubles.SortKey(X, "ASC")
    reject_sort_key_or_distinct([X > 1, X.isin([1])])
    for filters, message in [
        ([X > 1, DistinctExpression([X]), sort_key], DISTINCT_MESSAGE),
        ([sort_key, DistinctExpression([X])], SORT_MESSAGE),
    ]:
        with pytest.raises(ValueError) as info:
            reject_sort_key_or_distinct(filters)
        assert str(info.value) == message


def test_more_than_one_top_filter_is_refused(doubles):
    top = doubles.TopExpression
    reject_multiple_top_filters([X > 1, top(3)])
    reject_multiple_top_filters([])
    with pytest.raises(ValueError) as info:
        reject_multiple_top_filters([top(None), X > 1, top(5)])
    assert str(info.value) == TOP_MESSAGE
