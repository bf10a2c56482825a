"""The aggregate node: argument checks, grouping, filters and text form."""

import pytest

from expression_doubles import doubles  # noqa: F401
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import BaseExpression, Expression
from tolvin_duckdb.types import Integer

NONE_MESSAGE = (
    "{method}(...) received None where a Tolvin expression/column was expected -- check for a "
    "variable that was never assigned, or a typo'd attribute access that silently returned None."
)
PER_BUILDER_MESSAGE = (
    ".per(...) received a PerBuilder object (from an earlier per(...) call) where a column was "
    "expected -- .per(...)'s argument is always the raw column(s) to group by, not another "
    "grouping object. Did you mean to pass the column directly instead of wrapping it in per(...)?"
)

X = Integer.ref("x")
A = Integer.ref("a")
B = Integer.ref("b")


def test_count_without_argument():
    count = AggregateExpression("COUNT")
    assert (count.func, count.arg, count._per, count._filters) == ("COUNT", None, [], [])
    assert repr(count) == "COUNT(None)"


class Amount(str):
    pass


@pytest.mark.parametrize("func, arg", [("SUM", "amount"), ("Avg", Amount("x'y"))])
def test_bare_string_argument_is_refused(func, arg):
    with pytest.raises(TypeError) as info:
        AggregateExpression(func, arg)
    name = func.lower()
    assert str(info.value) == (
        f"{name}({arg!r}) received a bare string -- that's SQL syntax, not Tolvin; a string "
        "literal never identifies rows to aggregate over (extract_variables can't resolve one to "
        "a concept, so it silently compiles with no FROM clause at all). Pass the concept or "
        f"property directly instead, e.g. {name}(Sale)."
    )


def test_query_argument_is_checked_for_single_value_aggregates_only(doubles):
    bare = doubles.Query()
    assert AggregateExpression("COUNT", bare).arg is bare
    for func in ("SUM", "sum"):
        with pytest.raises(ValueError, match=r"^sum\(<query>\) requires .* got 0\."):
            AggregateExpression(func, bare)
    selected = doubles.Query([X])
    node = AggregateExpression("max", selected)
    assert node.func == "max"
    assert node.arg.index == 0 and node.arg.union.queries == [selected]


def test_grouping_and_filters_accumulate_in_order():
    node = AggregateExpression("SUM", X)
    condition = X > 1
    assert node.per(A).per(B) is node and node._per == [A, B]
    assert node.where() is node and node._filters == []
    assert node.where(condition) is node and node._filters == [condition]


@pytest.mark.parametrize(
    "keys, message",
    [
        ((A, None), NONE_MESSAGE.format(method="per")),
        (("builder", None), PER_BUILDER_MESSAGE),
        ((None, "builder"), PER_BUILDER_MESSAGE),
    ],
)
def test_refused_grouping_leaves_the_node_unchanged(doubles, keys, message):
    node = AggregateExpression("SUM", X)
    keys = tuple(doubles.PerBuilder(A) if isinstance(key, str) else key for key in keys)
    with pytest.raises(ValueError) as info:
        node.per(*keys)
    assert str(info.value) == message and node._per == []


def test_refused_filter_leaves_the_node_unchanged():
    node = AggregateExpression("SUM", X)
    with pytest.raises(ValueError) as info:
        node.where(X > 1, None)
    assert str(info.value) == NONE_MESSAGE.format(method="where") and node._filters == []


def test_text_form_shows_filters_before_grouping():
    node = AggregateExpression("SUM", X).per(A).where(X > 1, B < 2)
    assert repr(node) == (
        "SUM(x) FILTER ([({Primitive:Integer:x} > 1), ({Primitive:Integer:b} < 2)]) GROUP BY [a]"
    )


def test_aggregates_combine_like_any_node():
    difference = AggregateExpression("SUM", A) - AggregateExpression("SUM", B)
    assert isinstance(difference, Expression) and difference.op == "-"
    with pytest.raises(TypeError):
        bool(AggregateExpression("COUNT") > 3)


def test_case_chain_carrier_skips_the_argument_rules():
    carrier = AggregateExpression.from_fields("", "literal text", filters=[X > 1])
    assert isinstance(carrier, BaseExpression)
    assert (carrier.func, carrier.arg, carrier._per) == ("", "literal text", [])
    assert len(carrier._filters) == 1 and carrier.where(A > 0) is carrier
