"""Aggregates over the rows a top()/bottom() filter selects, through a CTE-backed concept.

Answers are checked against hand-written DuckDB SQL over the same table.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import DistinctExpression, FunctionCallExpression
from tolvin_duckdb.parameter import Parameter
from tolvin_duckdb.query import Query
from tolvin_duckdb.query_topk_aggregate_split import split_topk_aggregate_query
from tolvin_duckdb.std.aggregates import (
    asc,
    bottom,
    count,
    desc,
    exists,
    limit,
    order_by,
    string_join,
    top,
)
from tolvin_duckdb.types import Integer, String


def agg(func, arg=None):
    return AggregateExpression(func, arg)


@pytest.fixture
def players():
    model = tolvin_duckdb.Model()
    P = model.Concept("Player", identify_by={"pid": Integer})
    P.score = model.Property(f"{P} has {Integer:score}")
    P.team = model.Property(f"{P} has {String:team}")
    model.con.execute(
        "INSERT INTO player (pid, score, team) VALUES "
        "(1, 9, 'a'), (2, 8, 'a'), (3, 7, 'b'), (4, 5, 'c'), (5, 3, 'c')"
    )
    try:
        model.where(P.score > 0).select(P.pid).to_df()
    except (NotImplementedError, ImportError) as exc:
        pytest.skip("engine cannot compile queries yet: " + str(exc).splitlines()[0])
    return model, P


def _cases(P):
    r = P.ref()
    return [
        ("top sum", [top(2, desc(P.score))], [agg("sum", P.score)],
         "SELECT sum(score) FROM (SELECT score FROM player ORDER BY score DESC LIMIT 2)"),
        ("bottom avg", [bottom(2, P.score)], [agg("avg", P.score)],
         "SELECT avg(score) FROM (SELECT score FROM player ORDER BY score LIMIT 2)"),
        ("limit with key", [limit(3, desc(P.score))], [agg("min", P.score)],
         "SELECT min(score) FROM (SELECT score FROM player ORDER BY score DESC LIMIT 3)"),
        ("order_by covers every row", [order_by(asc(P.score))], [agg("sum", P.score)],
         "SELECT sum(score) FROM player"),
        ("count of the concept", [top(3, desc(P.score))], [agg("count", P)], "SELECT 3"),
        ("count()", [top(4, desc(P.score))], [count()], "SELECT 4"),
        ("count of a reference", [top(2, desc(r.score))], [agg("count", r)], "SELECT 2"),
        ("count of distinct", [top(3, desc(P.score))],
         [agg("count", DistinctExpression([P.team]))], "SELECT 2"),
        ("one column per argument node", [top(3, desc(P.score))],
         [agg("sum", P.score), agg("avg", P.score * 2)], "SELECT 24, 16"),
        ("count beside sum", [top(3, desc(P.score))],
         [agg("count", P).alias("n"), agg("sum", P.score).alias("s")], "SELECT 3, 24"),
        ("arithmetic of aggregates", [top(4, desc(P.score))],
         [agg("sum", P.score) / agg("count", P)], "SELECT 29 / 4"),
        ("function of an aggregate", [bottom(2, P.score)],
         [FunctionCallExpression("round", [agg("avg", P.score) * 10, 0])], "SELECT 40"),
        ("distinct over two aggregates", [top(2, desc(P.score))],
         [DistinctExpression([agg("max", P.score), agg("min", P.score)])], "SELECT 9, 8"),
        ("further filter applies before the cut", [top(2, desc(P.score)), P.team != "a"],
         [agg("sum", P.score)], "SELECT 12"),
    ]


def test_aggregates_cover_exactly_the_selected_rows(players):
    model, P = players
    for name, filters, projections, sql in _cases(P):
        query = Query(model, filters).select(*projections)
        expected = model.con.execute(sql).fetchone()
        frame = query.to_df()
        assert len(frame) == 1, name
        assert [float(v) for v in frame.iloc[0]] == [float(v) for v in expected], name


def test_sql_text_and_parameter_roads(players):
    model, P = players
    query = model.where(top(2, desc(P.score)), P.score < Parameter("cap")).select(
        agg("sum", P.score).alias("s")
    )
    sql = query.to_sql()
    assert sql.lstrip().upper().startswith("WITH")
    assert float(query.to_df({"cap": 9})["s"][0]) == 15.0  # 8 + 7
    assert float(model.con.execute(sql, {"cap": 8}).fetchone()[0]) == 12.0  # 7 + 5


def test_aliases_and_separator_are_kept(players):
    model, P = players
    joined = string_join(P.team, sep="|")
    query = model.where(top(3, desc(P.score))).select(joined.alias("teams"))
    outer = split_topk_aggregate_query(query)
    assert outer.projections[0].alias_name == "teams"
    assert outer.projections[0].expr._sep == "|"
    assert sorted(query.to_df()["teams"][0].split("|")) == ["a", "a", "b"]


def test_inner_columns_follow_argument_nodes(players):
    model, P = players
    score = P.score
    shared = model.where(top(3, desc(P.score))).select(agg("sum", score), agg("max", score))
    scaled = P.score * 1
    separate = model.where(top(3, desc(P.score))).select(agg("sum", score), agg("avg", scaled))
    with_count = model.where(top(3, desc(P.score))).select(agg("count", P), agg("sum", P.score))

    def inner_sql(query):
        outer = split_topk_aggregate_query(query)
        (text,) = outer._graph_ctes.values()
        return outer, text

    _, text = inner_sql(shared)
    assert "marlo_topk_col_0" in text and "marlo_topk_col_1" not in text
    _, text = inner_sql(separate)
    assert "marlo_topk_col_1" in text
    outer, text = inner_sql(with_count)
    assert "marlo_topk_col_0" in text and "marlo_topk_col_1" not in text
    counted = outer.projections[0].arg
    assert type(counted).__name__ == "ConceptReference"
    assert counted.concept._is_cte_backed


def test_split_concept_bookkeeping(players):
    model, P = players
    query = model.where(top(2, desc(P.score))).select(agg("sum", P.score))

    for dirty in (False, True):
        if not dirty:
            query.to_df()  # brings the catalog in step
        model._schema_dirty = dirty
        start = model.ref_counter
        outer = split_topk_aggregate_query(query)
        assert model._schema_dirty is dirty
        (name,) = outer._graph_ctes
        assert name == "topk_" + str(start + 2)
        concept = model._concepts[name]
        assert concept.table_name == name and concept._is_cte_backed
        (column,) = concept.properties
        prop = concept.properties[column]
        assert prop.name == prop.column_name == column == "marlo_topk_col_0"
        assert outer._graph_ctes[name].lstrip().upper().startswith("SELECT")

    first = outer
    second = split_topk_aggregate_query(query)
    (first_name,), (second_name,) = first._graph_ctes, second._graph_ctes
    assert int(second_name[5:]) > int(first_name[5:])
    assert first_name in model._concepts
    # The earlier concept is still in the engine's catalog: its query still runs.
    assert float(first.to_df().iloc[0, 0]) == 17.0


def test_failing_inner_compile_leaves_the_concept_and_a_dirty_schema(players, monkeypatch):
    model, P = players
    query = model.where(top(2, desc(P.score))).select(agg("sum", P.score))
    query.to_df()
    model._schema_dirty = False

    def broken(self):
        raise RuntimeError("inner compile failed")

    monkeypatch.setattr(Query, "to_sql", broken)
    with pytest.raises(RuntimeError, match="inner compile failed"):
        split_topk_aggregate_query(query)
    assert model._schema_dirty is True
    assert any(name.startswith("topk_") for name in model._concepts)


def test_near_miss_shapes_decline_without_a_trace(players):
    model, P = players
    total = agg("sum", P.score)
    cases = {
        "top with per": ([top(2, desc(P.score)).per(P.team)], [total]),
        "limit without keys": ([limit(2)], [total]),
        "bare column beside an aggregate": ([top(2, desc(P.score))], [P.team, total]),
        "grouped aggregate": ([top(2, desc(P.score))], [agg("sum", P.score).per(P.team)]),
        "aggregate with its own where": (
            [top(2, desc(P.score))], [agg("sum", P.score).where(P.score > 1)]
        ),
        "no projections": ([top(2, desc(P.score))], []),
        "no top filter": ([P.score > 1], [total]),
        "column outside the aggregate": ([top(2, desc(P.score))], [total + P.score]),
        "exists node": ([top(2, desc(P.score))], [exists(P)]),
    }
    counter, concepts, dirty = model.ref_counter, dict(model._concepts), model._schema_dirty
    for name, (filters, projections) in cases.items():
        query = Query(model, filters).select(*projections)
        counter = model.ref_counter
        assert split_topk_aggregate_query(query) is None, name
        assert model.ref_counter == counter, name
    rolled = model.where(top(2, desc(P.score))).select(total).rollup(P.team)
    assert split_topk_aggregate_query(rolled) is None
    assert set(model._concepts) == set(concepts)
    assert model._schema_dirty == dirty
