"""The compile driver's cache road: hits, misses, carried flags, uncacheable plans, key stripping."""
from __future__ import annotations

import pytest

from tolvin_duckdb import Integer, Model, String
from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.compiler import main
from tolvin_duckdb.compiler.catalog_sync import current_sync_epoch
from tolvin_duckdb.compiler.main import (
    _asserted_key_compile_count,
    _strip_postprocess_only_columns,
    compile_query,
)
from tolvin_duckdb.expression import AliasedExpression, Expression
from tolvin_duckdb.query import Query


class _Result:
    def __init__(self, row):
        self._row = row

    def fetchone(self):
        return self._row


class FakeEngineConnection:
    """Answers the driver's three engine statements and records what was asked."""

    def __init__(self):
        self.statements: list = []
        self.compiled_sql = "SELECT 1 AS compiled"
        self.contradiction = False
        self.counts: list = []  # successive answers of the asserted-key counter
        self.count = 0
        self.no_key_elimination = False
        self.compiled_resting_on_no_key: list = []  # the setting at each compile

    def execute(self, sql, params=None):
        self.statements.append(sql)
        if sql.startswith("SELECT marlo_compile_ast"):
            self.compiled_resting_on_no_key.append(self.no_key_elimination)
            if isinstance(self.compiled_sql, Exception):
                raise self.compiled_sql
            return _Result(None if self.compiled_sql == "NO ROW" else (self.compiled_sql,))
        if sql.startswith("SELECT marlo_last_compile_was_contradiction"):
            return _Result((self.contradiction,))
        if sql.startswith("SELECT marlo_asserted_key_compile_count"):
            answer = self.counts.pop(0) if self.counts else self.count
            if isinstance(answer, Exception):
                raise answer
            return _Result(None if answer == "NO ROW" else (answer,))
        if sql == "SELECT current_setting('marlo_no_asserted_key_elimination')":
            return _Result((self.no_key_elimination,))
        if sql.startswith("SET marlo_no_asserted_key_elimination="):
            self.no_key_elimination = sql.endswith("=true")
            return _Result(None)
        raise AssertionError("unexpected statement " + sql)


@pytest.fixture
def model(monkeypatch):
    m = Model()
    person = m.Concept("Person")
    m.Property(f"{person} has {String:name}")
    m.Property(f"{person} has {Integer:age}")
    fake = FakeEngineConnection()
    m.__dict__["con"] = fake
    m.syncs = 0

    def fake_sync(target):
        # Like the real synchronisation: nothing for a clean model, else a rebuild.
        if not target._schema_dirty and target._catalog_synced_epoch == current_sync_epoch():
            return
        target.syncs += 1
        target._schema_dirty = False
        target._catalog_synced_epoch = current_sync_epoch()
        target._plan_cache.clear()

    monkeypatch.setattr(main, "_sync_catalog", fake_sync)
    monkeypatch.setattr(main, "_postprocess_sql", lambda raw: raw + " -- finished")
    return m


def _query(m, n=10):
    p = m._concepts["Person"].ref()
    return Query(m).where(p.age > n).select(p.name)


def test_miss_compiles_and_caches_then_a_rebuild_hits_without_statements(model):
    sql = compile_query(_query(model))
    assert sql == "SELECT 1 AS compiled -- finished"
    assert model.syncs == 1 and len(model._plan_cache) == 1

    model.con.statements.clear()
    model.con.compiled_sql = "SELECT 'must not be asked'"
    assert compile_query(_query(model)) == sql
    assert model.con.statements == []


def test_sql_text_and_execution_compiles_occupy_two_entries(model):
    query = _query(model)
    compile_query(query)
    compile_query(query, for_sql_text=True)
    keys = list(model._plan_cache)
    assert len(keys) == 2 and keys[1] == ("for_sql_text", keys[0])


@pytest.mark.parametrize("set_before", [False, True])
def test_sql_text_is_compiled_resting_on_no_key_and_the_setting_is_put_back(model, set_before):
    # The caller runs the text later, where the keys the engine reads now need not hold.
    model.con.no_key_elimination = set_before
    compile_query(_query(model))
    compile_query(_query(model), for_sql_text=True)
    assert model.con.compiled_resting_on_no_key == [set_before, True]
    assert model.con.no_key_elimination is set_before


def test_entry_of_the_dataframe_road_is_a_miss_and_keeps_its_sql(model):
    compile_query(_query(model))  # leaves the model clean
    key = next(iter(model._plan_cache))
    model._plan_cache.clear()
    model._plan_cache[key] = {"sql": "SELECT * FROM marlo_query_x", "is_contradiction": False}
    compile_query(_query(model))
    entry = model._plan_cache[key]
    assert entry["sql"] == "SELECT * FROM marlo_query_x"
    assert entry["compiled_sql"].endswith("-- finished")


@pytest.mark.parametrize("unclean", ["dirty", "epoch-moved"])
def test_unclean_model_empties_its_cache_before_the_lookup(model, unclean):
    compile_query(_query(model))
    model._plan_cache["stale"] = {"compiled_sql": "old"}
    if unclean == "dirty":
        model._schema_dirty = True
    else:
        from tolvin_duckdb.compiler.catalog_sync import invalidate_sync_epoch

        invalidate_sync_epoch()
    model.con.statements.clear()
    compile_query(_query(model))
    assert "stale" not in model._plan_cache
    assert any(s.startswith("SELECT marlo_compile_ast") for s in model.con.statements)
    model.con.statements.clear()
    compile_query(_query(model))
    assert model.con.statements == []


@pytest.mark.parametrize(
    "counts",
    [
        [0, 1],  # another compile rested on an asserted key meanwhile
        [3, 2],  # any movement counts, not only upward
        [None, 0],
        [0, RuntimeError("no such function")],
        ["NO ROW", 0],
        ["SELECT concurrent text", 0],
    ],
    ids=["moved-up", "moved-down", "null", "missing-function", "no-row", "foreign-row"],
)
def test_plan_resting_on_asserted_key_is_returned_but_never_cached(model, counts):
    compile_query(_query(model))
    key = next(iter(model._plan_cache))
    model._plan_cache[key] = {"sql": "old road"}
    model._schema_dirty = True  # forces a compile; the fake sync makes it clean again
    model.con.counts = list(counts)
    assert compile_query(_query(model)) == "SELECT 1 AS compiled -- finished"
    assert key not in model._plan_cache
    model.con.counts = []
    compile_query(_query(model))
    assert model._plan_cache[key]["compiled_sql"].endswith("finished")


@pytest.mark.parametrize("answer", ["NO ROW", None, ""])
def test_no_sql_from_the_engine_raises_and_caches_nothing(model, answer):
    model.con.compiled_sql = answer
    with pytest.raises(ValueError, match="^C\\+\\+ AST compilation failed$"):
        compile_query(_query(model))
    assert len(model._plan_cache) == 0


def test_engine_refusal_propagates_unchanged(model):
    model.con.compiled_sql = RuntimeError("marlo: cannot compile")
    with pytest.raises(RuntimeError, match="marlo: cannot compile"):
        compile_query(_query(model))


def test_contradiction_is_recorded_and_restored_on_hit(model):
    model.con.contradiction = True
    first = _query(model)
    compile_query(first)
    assert first.is_contradiction is True
    assert next(iter(model._plan_cache.values()))["is_contradiction"] is True
    again = _query(model)
    compile_query(again)
    assert again.is_contradiction is True


def test_no_contradiction_leaves_the_flag_absent(model):
    query = _query(model)
    compile_query(query)
    assert not hasattr(query, "is_contradiction")
    assert "is_contradiction" not in next(iter(model._plan_cache.values()))


def test_hit_on_entry_with_dataframe_road_flags_sets_all_three(model):
    compile_query(_query(model))
    entry = next(iter(model._plan_cache.values()))
    entry.update({"is_contradiction": False, "_graph_ctes": {}, "is_unsolvable": False})
    query = _query(model)
    compile_query(query)
    assert (query.is_contradiction, query._graph_ctes, query.is_unsolvable) == (False, {}, False)


def test_graph_ctes_of_the_rewritten_copy_reach_the_caller(model, monkeypatch):
    def prepass(name, copy):
        if name == "run_unified_prepasses_post_unify":
            copy._graph_ctes = {"union_9": "SELECT 2"}

    monkeypatch.setattr(main, "_run_prepass", prepass)
    query = _query(model)
    compile_query(query)
    assert query._graph_ctes == {"union_9": "SELECT 2"}
    again = _query(model)
    compile_query(again)
    assert again._graph_ctes == {"union_9": "SELECT 2"}


def test_rewrites_touch_only_the_copy(model, monkeypatch):
    seen = []

    def prepass(name, copy):
        seen.append((name, copy))
        copy.filters.clear()

    monkeypatch.setattr(main, "_run_prepass", prepass)
    query = _query(model)
    filters = list(query.filters)
    compile_query(query)
    assert [name for name, _ in seen] == [
        "inline_nested_queries",
        "rewrite_where_only_per_aggregate_filters_as_semijoin",
        "make_case_arm_references_optional",
        "run_unified_prepasses_post_unify",
    ]
    assert all(copy is not query for _, copy in seen) and query.filters == filters


def test_model_without_cache_gets_a_bounded_one(model):
    del model._plan_cache
    compile_query(_query(model))
    from tolvin_duckdb.compiler.plan_cache import BoundedPlanCache

    assert isinstance(model._plan_cache, BoundedPlanCache)


# --- key columns that only the DataFrame road's post-processing reads ----------


@pytest.mark.parametrize(
    "alias, holds_aggregate, kept",
    [
        ("__sort_key_0", False, False),
        ("__group_key_12", False, False),
        ("__sort_key_1", True, True),
        ("__sort_key_", False, True),
        ("__sort_key_1a", False, True),
        ("__rank_key_1", False, True),
        ("x__sort_key_1", False, True),
        ("_sort_key_1", False, True),
        (None, False, True),
    ],
)
def test_stripping_of_post_processing_key_columns(model, alias, holds_aggregate, kept):
    p = model._concepts["Person"].ref()
    inner = Expression(AggregateExpression("COUNT", p), "+", 1) if holds_aggregate else p.age
    query = Query(model).select(p.name, AliasedExpression(inner, alias), p.age)
    _strip_postprocess_only_columns(query)
    assert len(query.projections) == (3 if kept else 2)
    assert query.projections[0] is not None and str(query.projections[-1]).endswith("age")


def test_stripping_applies_to_union_members_only(model):
    class UnionQuery:
        def __init__(self, queries):
            self.queries = queries
            self.projections = [AliasedExpression(1, "__sort_key_0")]

    p = model._concepts["Person"].ref()
    member = Query(model).select(p.name, AliasedExpression(p.age, "__group_key_0"))
    union = UnionQuery([member])
    _strip_postprocess_only_columns(union)
    assert len(member.projections) == 1 and len(union.projections) == 1


def test_sql_text_compile_never_serialises_key_columns(model, monkeypatch):
    seen = []
    real = main._serialize_query

    def spy(query):
        seen.append([getattr(p, "alias_name", None) for p in query.projections])
        return real(query)

    monkeypatch.setattr(main, "_serialize_query", spy)
    p = model._concepts["Person"].ref()
    query = Query(model).where(p.age > 1).select(p.name, AliasedExpression(p.age, "__sort_key_0"))
    compile_query(query, for_sql_text=True)
    assert seen[-1] == [None]  # the copy that was compiled
    assert seen[0] == [None, "__sort_key_0"]  # the key is taken from the caller's query
    assert len(query.projections) == 2


@pytest.mark.parametrize(
    "answer, expected",
    [((7,), 7), (("12",), 12), (None, None), ((None,), None), (("SELECT x",), None), (RuntimeError(), None)],
)
def test_asserted_key_count_reading(answer, expected):
    class Con:
        def execute(self, sql):
            if isinstance(answer, Exception):
                raise answer
            return _Result(answer)

    class M:
        con = Con()

    assert _asserted_key_compile_count(M()) == expected
