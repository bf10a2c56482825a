"""top_distinct()/bottom_distinct(): the k highest or lowest distinct values, dedupe first.

Answers are checked against hand-written DuckDB SQL over the same table.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.expression import DistinctExpression
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.query import Query
from tolvin_duckdb.query_topk_distinct_limit_split import (
    raise_if_unrewritten_topk_distinct_limit,
    split_topk_distinct_limit_query,
)
from tolvin_duckdb.std.aggregates import bottom_distinct, desc, top, top_distinct
from tolvin_duckdb.types import Integer, String

_REFUSAL = "(...) requires select(distinct(...)) with a single, non-aggregate distinct()"


def _distinct(*exprs):
    return DistinctExpression(list(exprs))


@pytest.fixture
def players():
    model = tolvin_duckdb.Model()
    P = model.Concept("Player", identify_by={"pid": Integer})
    P.score = model.Property(f"{P} has {Integer:score}")
    P.team = model.Property(f"{P} has {String:team}")
    model.con.execute(
        "INSERT INTO player (pid, score, team) VALUES "
        "(1, 9, 'a'), (2, 9, 'a'), (3, 8, 'b'), (4, 7, 'c'), (5, 3, 'c')"
    )
    try:
        model.where(P.score > 0).select(P.pid).to_df()
    except (NotImplementedError, ImportError) as exc:
        pytest.skip("engine cannot compile queries yet: " + str(exc).splitlines()[0])
    return model, P


@pytest.fixture
def engine_names_distinct_columns(players):
    """The inner query names its columns inside distinct(); the rewrite reads them by those names."""
    model, P = players
    probe = model.where(P.score > 0).select(_distinct(P.team.alias("probe")))
    assert list(probe.to_df().columns) == ["probe"]
    return players


def _rows(frame):
    return [tuple(row) for row in frame.itertuples(index=False)]


def _every_road(query, params=None):
    con = query.model.con
    return [
        _rows(query.to_df(params)) if params else _rows(query.to_df()),
        [tuple(r) for r in con.execute(query.to_sql(), params or {}).fetchall()],
        _rows(query.to_df(params or {})),
    ]


@pytest.mark.parametrize(
    "make_filter, make_distinct, sql",
    [
        (lambda P: top_distinct(2, desc(P.score)), lambda P: [P.score],
         "SELECT DISTINCT score FROM player ORDER BY score DESC LIMIT 2"),
        # A bare key counts as descending and bottom inverts it: lowest first.
        (lambda P: bottom_distinct(2, P.score), lambda P: [P.score],
         "SELECT DISTINCT score FROM player ORDER BY score LIMIT 2"),
        (lambda P: top_distinct(2, desc(P.score)), lambda P: [P.team, P.score],
         "SELECT DISTINCT team, score FROM player ORDER BY score DESC LIMIT 2"),
        (lambda P: top_distinct(2, P.team), lambda P: [P.team.alias("t")],
         "SELECT DISTINCT team FROM player ORDER BY team DESC LIMIT 2"),
    ],
)
def test_k_distinct_values_in_order_on_every_road(
    engine_names_distinct_columns, make_filter, make_distinct, sql
):
    model, P = engine_names_distinct_columns
    query = model.where(make_filter(P)).select(_distinct(*make_distinct(P)))
    expected = [tuple(r) for r in model.con.execute(sql).fetchall()]
    for answer in _every_road(query):
        assert answer == expected
    aliased = [e.alias_name for e in make_distinct(P) if hasattr(e, "alias_name")]
    if aliased:
        assert list(query.to_df().columns) == aliased


def test_dedupe_first_unlike_top(engine_names_distinct_columns):
    model, P = engine_names_distinct_columns
    first_values = model.where(top_distinct(2, desc(P.score))).select(_distinct(P.score))
    first_rows = model.where(top(2, desc(P.score))).select(_distinct(P.score))
    assert _rows(first_values.to_df()) == [(9,), (8,)]
    assert _rows(first_rows.to_df()) == [(9,)]


def test_parameter_limit_is_carried_to_the_outer_filter(engine_names_distinct_columns):
    model, P = engine_names_distinct_columns
    k = Parameter("k")
    query = model.where(top_distinct(k, desc(P.score)), P.score < 9).select(_distinct(P.score))
    outer = split_topk_distinct_limit_query(query)
    (outer_filter,) = outer.filters
    assert outer_filter.limit is k and outer_filter.kind == "top"
    assert outer._topk_distinct_limit_rewritten is True
    assert split_topk_distinct_limit_query(outer) is None
    raise_if_unrewritten_topk_distinct_limit(outer)
    for answer in _every_road(query, {"k": 2}):
        assert answer == [(8,), (7,)]


def _refused(P):
    other = P.ref()
    return {
        "key not among the distinct values": (
            [top_distinct(3, desc(P.score))], [_distinct(P.team)]
        ),
        "key is not a bare property": ([top_distinct(3, desc(P.score * 1))], [_distinct(P.score)]),
        "filter on another variable": (
            [top_distinct(3, desc(P.score)), other.score > P.score], [_distinct(P.score)]
        ),
        "per on the filter": ([top_distinct(1, desc(P.score)).per(P.team)], [_distinct(P.score)]),
        "no distinct projection": ([top_distinct(2, desc(P.score))], [P.score]),
    }


def test_unrewritable_shapes_are_refused_on_every_road(players):
    model, P = players
    cases = {name: Query(model, f).select(*p) for name, (f, p) in _refused(P).items()}
    cases["rollup"] = model.where(top_distinct(2, desc(P.score))).select(
        _distinct(P.score)
    ).rollup(P.team)
    for name, query in cases.items():
        counter = model.ref_counter
        assert split_topk_distinct_limit_query(query) is None, name
        assert model.ref_counter == counter, name
        for road in (query.to_df, lambda: query.to_df({}), query.to_sql):
            with pytest.raises(ValueError) as caught:
                road()
            assert str(caught.value).startswith("top_distinct" + _REFUSAL), name


def test_refusal_names_the_filter_kind_and_ignores_other_queries(players):
    model, P = players
    raise_if_unrewritten_topk_distinct_limit(model.where(top(2, desc(P.score))).select(P.score))
    raise_if_unrewritten_topk_distinct_limit(model.where(P.score > 1).select(P.score))
    query = model.where(bottom_distinct(2, desc(P.score))).select(P.team)
    with pytest.raises(ValueError) as caught:
        raise_if_unrewritten_topk_distinct_limit(query)
    assert str(caught.value).startswith("bottom_distinct" + _REFUSAL)
    assert "See query_topk_distinct_limit_split's own docstring" in str(caught.value)
