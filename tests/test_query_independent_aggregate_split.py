"""Scalar aggregates beside an embedded set-operation query: each run alone, one row stitched.

Answers are checked against hand-written DuckDB SQL over the same tables.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import AliasedExpression, Expression
from tolvin_duckdb.query import Query
from tolvin_duckdb.query_independent_aggregate_split import (
    _IndependentAggregateResult,
    split_independent_scalar_aggregates,
)
from tolvin_duckdb.semantic_helpers import union
from tolvin_duckdb.types import Integer, String


def agg(func, arg=None):
    return AggregateExpression(func, arg)


# Per owner, the spend on cats and the spend on dogs: the union's rows are
# (1, 1), (1, 2), (2, 3), (2, 4), (3, 11).
_SPEND_ROWS_SQL = """
    SELECT owner_id, sum(cost) AS total FROM pet WHERE kind = 'cat' GROUP BY owner_id
    UNION
    SELECT owner_id, sum(cost) AS total FROM pet WHERE kind = 'dog' GROUP BY owner_id
"""


@pytest.fixture
def pets():
    model = tolvin_duckdb.Model()
    Owner = model.Concept("Owner", identify_by={"oid": Integer})
    Pet = model.Concept("Pet", identify_by={"pid": Integer})
    Pet.owner = model.Property(f"{Pet} owned by {Owner}")
    Pet.cost = model.Property(f"{Pet} has {Integer:cost}")
    Pet.kind = model.Property(f"{Pet} has {String:kind}")
    model.con.execute("INSERT INTO owner VALUES (1), (2), (3)")
    model.con.execute(
        "INSERT INTO pet (pid, owner_id, cost, kind) VALUES (1, 1, 1, 'cat'), (2, 1, 2, 'dog'), "
        "(3, 2, 3, 'cat'), (4, 2, 4, 'dog'), (5, 3, 5, 'cat'), (6, 3, 6, 'cat')"
    )
    try:
        model.where(Pet.cost > 0).select(Pet.pid).to_df()
    except (NotImplementedError, ImportError) as exc:
        pytest.skip("engine cannot compile queries yet: " + str(exc).splitlines()[0])

    def spend_on(kind):
        return model.where(Pet.owner == Owner, Pet.kind == kind).select(
            Owner.oid, agg("sum", Pet.cost).per(Owner)
        )

    spend = union(spend_on("cat"), spend_on("dog"))
    other = union(spend_on("cat"), spend_on("dog"))
    return model, Owner, Pet, spend, other


def _one(model, sql):
    return model.con.execute(sql).fetchone()


def test_sum_over_union_beside_count_of_concept_is_not_inflated(pets):
    model, _, Pet, spend, _ = pets
    query = model.where().select(agg("sum", spend[1]).alias("s"), agg("count", Pet).alias("n"))
    frame = query.to_df()
    assert list(frame.columns) == ["s", "n"]
    assert len(frame) == 1
    expected = _one(
        model, f"SELECT (SELECT sum(total) FROM ({_SPEND_ROWS_SQL})), (SELECT count(*) FROM pet)"
    )
    assert tuple(frame.iloc[0]) == expected
    assert query.to_dict() == [{"s": expected[0], "n": expected[1]}]


def test_filter_on_the_only_embedded_query_goes_to_every_sub_query(pets):
    model, _, _, spend, _ = pets
    query = model.where(spend[1] > 3).select(agg("sum", spend[1]), agg("count", spend))
    result = split_independent_scalar_aggregates(query)
    assert isinstance(result, _IndependentAggregateResult)
    filters, projections = list(query.filters), list(query.projections)

    first, second = result.to_df(), result.to_df()

    expected = _one(model, f"SELECT sum(total), count(*) FROM ({_SPEND_ROWS_SQL}) WHERE total > 3")
    assert tuple(first.iloc[0]) == expected
    assert first.equals(second)
    assert query.filters == filters and query.projections == projections


def _declined(model, Owner, Pet, spend, other):
    deep = spend[1]
    for _ in range(13):
        deep = deep + 1
    top = tolvin_duckdb.std.aggregates.top
    desc = tolvin_duckdb.std.aggregates.desc
    sums = agg("sum", spend[1]), agg("count", spend)
    return {
        "filter with a concept the count reads": (
            [spend[1] > 6], [agg("sum", spend[1]), agg("count", Pet)]
        ),
        "filter over two embedded queries": ([spend[1] > other[1]], list(sums)),
        "filter over an embedded query and a concept": ([spend[1] > Pet.cost], list(sums)),
        "unrecognised node in a filter": ([top(2, desc(spend[1]))], list(sums)),
        "node below the depth bound": ([deep > 0], list(sums)),
        "own where() reads a concept": (
            [spend[1] > 3], [agg("sum", spend[1]).where(Pet.cost > 1), agg("count", spend)]
        ),
        "one projection": ([], [agg("sum", spend[1])]),
        "grouped aggregate": ([], [agg("sum", spend[1]).per(Owner), agg("count", Pet)]),
        "not an aggregate": ([], [agg("sum", spend[1]), Pet.cost]),
        "alias of an alias": (
            [], [agg("sum", spend[1]), AliasedExpression(agg("count", Pet).alias("a"), "b")]
        ),
        "no embedded query": ([], [agg("sum", Pet.cost), agg("count", Owner)]),
    }


def test_near_miss_shapes_decline(pets):
    model, Owner, Pet, spend, other = pets
    for name, (filters, projections) in _declined(model, Owner, Pet, spend, other).items():
        query = Query(model, filters).select(*projections)
        assert split_independent_scalar_aggregates(query) is None, name

    rolled = model.where().select(agg("sum", spend[1]), agg("count", Pet)).rollup(Owner.oid)
    assert split_independent_scalar_aggregates(rolled) is None
    marked = model.where().select(agg("sum", spend[1]), agg("count", Pet))
    marked._independent_aggregate_split = True
    assert split_independent_scalar_aggregates(marked) is None


@pytest.mark.parametrize(
    "aliases, expected",
    [
        (["a", "a", "a"], ["a", "a_1", "a_2"]),
        (["a_1", "a", "a"], ["a_1", "a", "a_2"]),
    ],
)
def test_colliding_column_names_get_the_smallest_free_suffix(pets, aliases, expected):
    model, _, Pet, spend, _ = pets
    funcs = ["sum", "count", "max"]
    projections = [agg(f, spend[1]).alias(a) for f, a in zip(funcs, aliases)]
    row = _IndependentAggregateResult(model.where().select(*projections)).to_dict()
    assert [list(r) for r in row] == [expected]
    values = _one(model, f"SELECT sum(total), count(total), max(total) FROM ({_SPEND_ROWS_SQL})")
    assert tuple(row[0].values()) == values


@pytest.mark.parametrize(
    "records, message",
    [
        ([], "an aggregate projection returned no rows when run on its own"),
        (
            [{"a": 1, "b": 2}],
            "expected exactly one column from a single-projection aggregate query, got "
            "['a', 'b']",
        ),
    ],
)
def test_sub_results_that_cannot_be_stitched_raise(pets, monkeypatch, records, message):
    model, _, Pet, spend, _ = pets
    query = model.where().select(agg("sum", spend[1]), agg("count", Pet))
    monkeypatch.setattr(Query, "to_dict", lambda self, params=None: records)
    with pytest.raises(ValueError) as caught:
        _IndependentAggregateResult(query).to_df()
    assert str(caught.value).startswith(message)


def test_expression_filter_counts_as_a_source_of_its_operands(pets):
    # `spend[1] == 3` reads the embedded query only, so the query is split.
    model, _, _, spend, _ = pets
    query = Query(model, [Expression(spend[1], "=", 3)]).select(
        agg("sum", spend[1]), agg("count", spend)
    )
    assert isinstance(split_independent_scalar_aggregates(query), _IndependentAggregateResult)
    expected = _one(model, f"SELECT sum(total), count(*) FROM ({_SPEND_ROWS_SQL}) WHERE total = 3")
    assert tuple(query.to_df().iloc[0]) == expected
