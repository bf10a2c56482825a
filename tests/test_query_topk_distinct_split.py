"""distinct() over the rows a top()/bottom() filter selects: the cut first, then the dedupe.

Answers are checked against hand-written DuckDB SQL over the same table.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import DistinctExpression
from tolvin_duckdb.query import Query
from tolvin_duckdb.query_topk_distinct_split import _same_property, split_topk_distinct_query
from tolvin_duckdb.std.aggregates import asc, bottom, desc, limit, order_by, top
from tolvin_duckdb.types import Integer, String

_ROWS = [(1, 9, "a"), (2, 9, "a"), (3, 8, "b"), (4, 7, "c"), (5, 3, "c")]


def _model(rows):
    model = tolvin_duckdb.Model()
    P = model.Concept("Player", identify_by={"pid": Integer})
    P.score = model.Property(f"{P} has {Integer:score}")
    P.team = model.Property(f"{P} has {String:team}")
    model.con.executemany("INSERT INTO player (pid, score, team) VALUES (?, ?, ?)", rows)
    return model, P


@pytest.fixture
def players():
    model, P = _model(_ROWS)
    try:
        model.where(P.score > 0).select(P.pid).to_df()
    except (NotImplementedError, ImportError) as exc:
        pytest.skip("engine cannot compile queries yet: " + str(exc).splitlines()[0])
    return model, P


def _distinct(*exprs):
    return DistinctExpression(list(exprs))


def _column(frame):
    return frame.iloc[:, 0].tolist()


def _every_road(query):
    """The query's answer as to_df(), as its to_sql() text run, and as to_df(params)."""
    con = query.model.con
    return [
        _column(query.to_df()),
        [row[0] for row in con.execute(query.to_sql()).fetchall()],
        _column(query.to_df({})),
    ]


def test_cut_then_dedupe_on_every_road_and_insert_order(players):
    model, P = players
    query = model.where(top(3, desc(P.score))).select(_distinct(P.team))
    expected = sorted(
        r[0]
        for r in model.con.execute(
            "SELECT DISTINCT team FROM (SELECT team FROM player ORDER BY score DESC LIMIT 3)"
        ).fetchall()
    )
    assert expected == ["a", "b"]
    for answer in _every_road(query):
        assert sorted(answer) == expected

    reversed_model, Q = _model(list(reversed(_ROWS)))
    answer = _column(reversed_model.where(top(3, desc(Q.score))).select(_distinct(Q.team)).to_df())
    assert sorted(answer) == expected


@pytest.mark.parametrize(
    "make_filters, expected",
    [
        (lambda P: [top(3, desc(P.score))], [9, 8]),
        # A bare key counts as descending and bottom inverts it: lowest first.
        (lambda P: [bottom(3, P.score)], [3, 7, 8]),
        (lambda P: [order_by(asc(P.score))], [3, 7, 8, 9]),
        # A further filter on the projected variable applies before the cut.
        (lambda P: [bottom(2, P.score), P.score > 3], [7, 8]),
    ],
)
def test_order_comes_back_when_every_key_is_a_distinct_value(players, make_filters, expected):
    model, P = players
    query = Query(model, make_filters(P)).select(_distinct(P.score))
    for answer in _every_road(query):
        assert answer == expected


def test_a_key_outside_the_distinct_values_drops_the_ordering(players):
    model, P = players
    query = model.where(top(3, desc(P.score), asc(P.team))).select(_distinct(P.score))
    outer = split_topk_distinct_query(query)
    assert outer.filters == []
    query = model.where(top(3, desc(P.score), asc(P.team))).select(_distinct(P.score))
    assert sorted(_column(query.to_df())) == [8, 9]


def test_caller_alias_names_the_column_and_still_matches_the_key(players):
    model, P = players
    query = model.where(top(4, desc(P.team))).select(_distinct(P.team.alias("t")))
    outer = split_topk_distinct_query(query)
    (projection,) = outer.projections
    assert projection.exprs[0].alias_name == "t"
    assert len(outer.filters) == 1 and outer.filters[0].limit is None
    frame = model.where(top(4, desc(P.team))).select(_distinct(P.team.alias("t"))).to_df()
    assert _column(frame) == ["c", "b", "a"]
    assert list(frame.columns) == ["t"]


def test_near_miss_shapes_decline(players):
    model, P = players
    other = P.ref()
    cases = {
        "limit without keys": ([limit(3)], [_distinct(P.team)]),
        "top with per": ([top(1, desc(P.score)).per(P.team)], [_distinct(P.team)]),
        "distinct of an aggregate": (
            [top(3, desc(P.score))], [_distinct(AggregateExpression("count", P))]
        ),
        "distinct beside another projection": (
            [top(3, desc(P.score))], [_distinct(P.team), P.score]
        ),
        "empty distinct": ([top(3, desc(P.score))], [_distinct()]),
        "filter on another variable": (
            [top(3, desc(P.score)), other.score > P.score], [_distinct(P.team)]
        ),
        "no top filter": ([P.score > 1], [_distinct(P.team)]),
    }
    concepts = set(model._concepts)
    for name, (filters, projections) in cases.items():
        query = Query(model, filters).select(*projections)
        counter = model.ref_counter
        assert split_topk_distinct_query(query) is None, name
        assert model.ref_counter == counter, name
    rolled = model.where(top(3, desc(P.score))).select(_distinct(P.team)).rollup(P.team)
    assert split_topk_distinct_query(rolled) is None
    assert set(model._concepts) == concepts


def test_rewritten_query_is_not_split_again_and_names_never_repeat(players):
    model, P = players
    query = model.where(top(3, desc(P.score))).select(_distinct(P.score))
    first, second = split_topk_distinct_query(query), split_topk_distinct_query(query)
    assert first._topk_distinct_rewritten is True
    assert split_topk_distinct_query(first) is None
    (first_name,), (second_name,) = first._graph_ctes, second._graph_ctes
    assert first_name.startswith("topk_distinct_") and first_name != second_name
    assert query.projections[0].exprs[0] is P.score  # the given query is untouched


def test_same_property_compares_variable_and_name(players):
    model, P = players
    other = P.ref()
    assert _same_property(P.score, P.score)
    assert _same_property(other.score, other.score)
    assert not _same_property(P.score, other.score)
    assert not _same_property(P.score, P.team)
    assert not _same_property(P.score * 1, P.score * 1)
