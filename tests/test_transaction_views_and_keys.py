"""Incremental views and compiled queries inside a transaction the caller holds open.

A view's rows live in the engine's own state, which a ROLLBACK does not reach; compiled
queries leave joins out on FOREIGN KEYs read from the committed catalog. Expected values
come from hand-written SQL over the base tables in the same transaction, or from plain Python.
"""
from __future__ import annotations

import duckdb
import pytest

import tolvin_duckdb
from tolvin_duckdb import Parameter
from tolvin_duckdb import transactions
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Integer
from test_engine_fivm_views import (
    ADD_RULE,
    CLOSURE,
    CREATE_RECURSIVE,
    CREATE_RECURSIVE_BOOLEAN,
    DIST,
    DIST_RULE,
    REACH,
    REACH_BASE,
    REACH_RULE,
    REACH_SCHEMA,
    SEED,
    read,
    shortest,
)
from test_join_elimination import HOPS_HAND, answers, build, engine_sql, hand, hops

WRITES = [
    ("INSERT INTO edges VALUES (2, 3)", []),
    ("DELETE FROM edges WHERE src = 1 AND tgt = 2", []),
    ("INSERT INTO edges (tgt, src) VALUES (?, ?)", [5, 3]),
    ("INSERT INTO edges SELECT 5, 1", []),
    ("UPDATE edges SET tgt = 6 WHERE src = 0", []),
]


@pytest.fixture
def reach():
    model = tolvin_duckdb.Model()
    con = model.con
    con.execute("CREATE TABLE edges(src BIGINT, tgt BIGINT)")
    con.execute(CREATE_RECURSIVE_BOOLEAN, [REACH, REACH_SCHEMA, REACH_RULE]).fetchall()
    con.execute(ADD_RULE, [REACH, REACH_BASE]).fetchall()
    con.execute("INSERT INTO edges VALUES (1, 2), (0, 1)")
    return model


def _end(con, how: str) -> None:
    if how == "ROLLBACK method":
        con.rollback()
    elif how == "COMMIT method":
        con.commit()
    else:
        con.execute(how)


@pytest.mark.parametrize("how", ["ROLLBACK", "ABORT", "ROLLBACK method", "COMMIT", "COMMIT method"])
def test_boolean_view_follows_the_transaction_to_its_end(reach, how):
    con = reach.con
    committed = con.execute(CLOSURE).fetchall()
    con.execute("BEGIN")
    for sql, params in WRITES:
        con.execute(sql, params)
        assert read(con, REACH) == con.execute(CLOSURE).fetchall(), sql
    _end(con, how)
    expected = con.execute(CLOSURE).fetchall()
    assert expected == (committed if how.startswith(("ROLLBACK", "ABORT")) else expected)
    assert read(con, REACH) == expected
    # Autocommit writes afterwards keep the view in step, and nothing from the transaction lingers.
    con.execute("INSERT INTO edges VALUES (6, 7)")
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()


@pytest.mark.parametrize("how", ["ROLLBACK", "COMMIT"])
def test_a_transaction_begun_on_the_raw_connection_is_followed_by_the_view(reach, how):
    """Only DuckDB knows this transaction is open: each write through the model must learn it from DuckDB."""
    con = reach.con
    committed = con.execute(CLOSURE).fetchall()
    con._con.execute("BEGIN")
    for sql, params in WRITES:
        con.execute(sql, params)
        assert read(con, REACH) == con.execute(CLOSURE).fetchall(), sql
    con.execute(how)
    expected = con.execute(CLOSURE).fetchall()
    assert (expected == committed) == (how == "ROLLBACK")
    assert read(con, REACH) == expected
    con.execute("INSERT INTO edges VALUES (6, 7)")
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()


def test_a_rolled_back_write_is_undone_for_rows_written_through_a_pass_through(reach):
    con = reach.con
    con.execute("BEGIN TRANSACTION")
    con.sql("INSERT INTO edges VALUES (2, 9)")
    con.execute("DELETE FROM edges WHERE src = 0 AND tgt = 1")
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()
    con.execute("ROLLBACK")
    assert read(con, REACH) == con.execute(CLOSURE).fetchall() == [
        (0, 1, "true"), (0, 2, "true"), (1, 2, "true")
    ]


def test_a_failed_load_rolls_its_rows_out_of_the_view(reach):
    # The loader's own transaction: a failing statement rolls back the rows written before it.
    con = reach.con
    from tolvin_duckdb.procedural import _run_statement_list

    with pytest.raises(duckdb.Error):
        _run_statement_list(reach, ["INSERT INTO edges VALUES (2, 8)", "INSERT INTO no_such_table VALUES (1)"])
    assert con.execute("SELECT count(*) FROM edges").fetchone()[0] == 2
    assert read(con, REACH) == con.execute(CLOSURE).fetchall()


@pytest.fixture
def weighted():
    model = tolvin_duckdb.Model()
    con = model.con
    con.execute("CREATE TABLE road(src BIGINT, dst BIGINT, w DOUBLE)")
    con.execute(CREATE_RECURSIVE, [DIST, '"id" BIGINT', DIST_RULE, "tropical"]).fetchall()
    con.execute(SEED, [DIST, DIST, ["0"], "0"]).fetchall()
    model._fivm_weighted_bridge_meta = {"road": [{"fivm_name": DIST, "weight_col": "w"}]}
    for src, dst, w in [(0, 1, 2.5), (1, 2, 1.0), (0, 2, 9.0)]:
        con.execute(f"INSERT INTO road VALUES ({src}, {dst}, {w})")
    return model


def roads_of(con) -> dict[tuple[int, int], float]:
    return {(s, d): w for s, d, w in con.execute("SELECT src, dst, w FROM road").fetchall()}


@pytest.mark.filterwarnings("ignore:marlo. F-IVM view")
@pytest.mark.parametrize("how", ["ROLLBACK", "COMMIT"])
def test_weighted_view_follows_the_transaction_to_its_end(weighted, how):
    con = weighted.con
    committed = shortest({0: 0.0}, roads_of(con))
    assert read(con, DIST) == committed
    con.execute("BEGIN")
    con.execute("INSERT INTO road VALUES (2, 3, 4.0)")
    con.execute("UPDATE road SET w = 0.5 WHERE src = 0 AND dst = 1")
    con.execute("DELETE FROM road WHERE src = 1 AND dst = 2 AND w = 1.0")
    assert read(con, DIST) == shortest({0: 0.0}, roads_of(con))
    con.execute(how)
    after = shortest({0: 0.0}, roads_of(con))
    if how == "ROLLBACK":
        assert after == committed
    assert read(con, DIST) == after


# --- foreign keys read from the committed catalog -------------------------------------------------


def _remake_knows_without_keys(raw) -> None:
    raw.execute("CREATE TABLE knows_copy AS SELECT * FROM rel_person_knows_person")
    raw.execute("DROP TABLE rel_person_knows_person")
    raw.execute("ALTER TABLE knows_copy RENAME TO rel_person_knows_person")
    raw.execute("INSERT INTO rel_person_knows_person VALUES (2, 99), (99, 4)")


@pytest.mark.parametrize("begin", ["execute", "begin method", "sql pass-through"])
def test_keys_dropped_in_a_transaction_refuse_the_query_and_keep_the_transaction(begin):
    m, Person, _ = build(enforced=True)
    query = hops(m, Person)
    assert answers(m, query) == hand(m, HOPS_HAND)
    if begin == "execute":
        m.con.execute("BEGIN")
    elif begin == "begin method":
        m.con.begin()
    else:
        m.con.sql("BEGIN TRANSACTION")
    _remake_knows_without_keys(m.con._con)
    with pytest.raises(RuntimeError, match="no longer has every FOREIGN KEY or PRIMARY KEY"):
        query.to_df()
    # The SQL text rests on no key: run in the transaction, it answers over its orphan rows.
    assert sorted(m.con.execute(query.to_sql()).fetchall()) == hand(m, HOPS_HAND)
    # The transaction is intact: its orphan rows are there, and COMMIT works.
    assert m.con.sql("SELECT 1").fetchall() == [(1,)]
    assert m.con.execute("SELECT count(*) FROM rel_person_knows_person WHERE target_id = 99").fetchone() == (1,)
    m.con.execute("COMMIT")
    expected = hand(m, HOPS_HAND)
    assert (2, 99) not in expected and answers(m, query) == expected
    assert '"person"' in query.to_sql()


@pytest.mark.parametrize("warm", [False, True], ids=["first run in the transaction", "from the plan cache"])
def test_keys_dropped_in_a_transaction_begun_on_the_raw_connection_refuse_the_query(warm):
    # The model's connection does not see this BEGIN: DuckDB is asked whether a transaction is open.
    m, Person, _ = build(enforced=True)
    query = hops(m, Person)
    if warm:
        assert answers(m, query) == hand(m, HOPS_HAND)
    raw = m.con._con
    raw.execute("BEGIN")
    _remake_knows_without_keys(raw)
    for ask in (query.to_df, hops(m, Person).to_df):
        with pytest.raises(RuntimeError, match="no longer has every FOREIGN KEY or PRIMARY KEY"):
            ask()
    assert sorted(raw.execute(query.to_sql()).fetchall()) == hand(m, HOPS_HAND)
    assert raw.execute("SELECT count(*) FROM rel_person_knows_person WHERE target_id = 99").fetchone() == (1,)
    raw.execute("ROLLBACK")
    assert answers(m, query) == hand(m, HOPS_HAND)
    assert '"person"' not in engine_sql(m, query)


def test_a_transaction_that_keeps_its_keys_is_answered_inside_it():
    m, Person, _ = build(enforced=True)
    query = hops(m, Person)
    m.con.execute("BEGIN")
    m.con.execute("DELETE FROM rel_person_knows_person WHERE source_id = 4")
    m.con.execute("INSERT INTO rel_person_knows_person VALUES (5, 0)")
    assert answers(m, query) == hand(m, HOPS_HAND)
    assert '"person"' not in engine_sql(m, query)
    m.con.execute("ROLLBACK")
    assert answers(m, query) == hand(m, HOPS_HAND)


def test_only_a_first_run_or_an_empty_answer_asks_whether_a_transaction_is_open(monkeypatch):
    # Later runs check the keys inside their own statement: rows prove the keys held. An empty answer proves
    # nothing, so it is checked the old way and asked again.
    asked = []
    probe = transactions.caller_holds_transaction
    monkeypatch.setattr(transactions, "caller_holds_transaction", lambda con: asked.append(con) or probe(con))
    for enforced, nobody, probes in ((False, False, 0), (True, False, 1), (True, True, 3)):
        m, Person, _ = build(enforced=enforced)
        a, b, c = Person.ref(), Person.ref(), Person.ref()
        query = m.where(a.knows(b), b.knows(c), *([a.id == 99] if nobody else [])).select(a.id.alias("a"), c.id.alias("c"))
        expected = [] if nobody else hand(m, HOPS_HAND)
        asked.clear()
        # A compile, then the plan cache, then the plan remembered on the query.
        for _ in range(3):
            assert sorted(query.to_df().itertuples(index=False, name=None)) == expected
        assert len(asked) == probes, (enforced, nobody)


_BRIDGES_ONLY = (
    "SELECT k1.source_id, k2.target_id FROM rel_person_knows_person k1 "
    "JOIN rel_person_knows_person k2 ON k2.source_id = k1.target_id"
)


def _remake_person_without_key(raw) -> None:
    raw.execute("DROP TABLE rel_person_knows_person")
    raw.execute("CREATE TABLE person_copy AS SELECT * FROM person")
    raw.execute("DROP TABLE person")
    raw.execute("ALTER TABLE person_copy RENAME TO person")
    raw.execute("INSERT INTO person (id, home_id) VALUES (1, 2), (1, 1)")


@pytest.mark.parametrize("case", ["foreign key", "primary key"])
def test_a_key_dropped_and_committed_behind_the_model_never_leaves_a_kept_plan_in_use(case):
    # The engine keeps the checked SQL between runs; the tables are made again without their keys on the raw
    # connection, outside any transaction, which the model does not see.
    m, Person, _ = build(enforced=True)
    if case == "foreign key":
        query, remake, expected_sql = hops(m, Person), _remake_knows_without_keys, HOPS_HAND
    else:
        query = m.select(agg.count(Person).alias("n"))
        remake, expected_sql = _remake_person_without_key, "SELECT count(DISTINCT id) FROM person"
    for _ in range(2):
        assert sorted(query.to_df().itertuples(index=False, name=None)) == hand(m, expected_sql)
    remake(m.con._con)
    expected = hand(m, expected_sql)
    # What a plan resting on the gone keys would answer differs.
    assert expected != hand(m, _BRIDGES_ONLY if case == "foreign key" else "SELECT count(*) FROM person")
    for _ in range(3):
        assert sorted(query.to_df().itertuples(index=False, name=None)) == expected


def test_a_plan_kept_unchecked_never_rests_on_a_key_made_after_it():
    # Kept after a run that left no join out, the plan is run without a check; the engine may compile it again
    # (its cache dropped by a catalog write from outside the model) once keys exist behind the model's back.
    m, Person, _ = build(enforced=False)
    query = hops(m, Person)
    assert sorted(query.to_df().itertuples(index=False, name=None)) == hand(m, HOPS_HAND)
    raw = m.con._con
    raw.execute(
        "CREATE TABLE knows_keyed (source_id BIGINT REFERENCES person(id), target_id BIGINT REFERENCES person(id), "
        "PRIMARY KEY (source_id, target_id))"
    )
    raw.execute("INSERT INTO knows_keyed SELECT * FROM rel_person_knows_person")
    raw.execute("DROP TABLE rel_person_knows_person")
    raw.execute("ALTER TABLE knows_keyed RENAME TO rel_person_knows_person")
    raw.execute("SELECT marlo_register_concept('Elsewhere', 'elsewhere', 'id', '')").fetchall()
    raw.execute("BEGIN")
    _remake_knows_without_keys(raw)
    expected = hand(m, HOPS_HAND)
    assert (2, 99) not in expected
    assert sorted(query.to_df().itertuples(index=False, name=None)) == expected
    raw.execute("ROLLBACK")


# --- the keys of the tables a name resolves to in the caller's connection -------------------------------------
# The engine reads keys from the committed tables of its own default schema; the caller's connection resolves an
# unqualified name through its own search path, temporary objects first. Each case makes the tables the model's
# names resolve to differ from those, without keys and with rows a plan resting on the keys would answer wrongly.

_ORPHANS = "SELECT * FROM knows_copy UNION ALL SELECT 2, 99 UNION ALL SELECT 99, 4"
# For the row count, a line twice: counted as rows on its two-column primary key, it would be counted twice.
_LINES = "SELECT * FROM line_copy UNION ALL SELECT * FROM line_twice"


def _copies_without_keys(where: str):
    return [
        f"CREATE TABLE {where}person AS SELECT * FROM person_copy WHERE id <> 2",
        f"CREATE TABLE {where}rel_person_knows_person AS {_ORPHANS}",
        f"CREATE TABLE {where}line AS {_LINES}",
        f"CREATE TABLE {where}city AS SELECT * FROM city_copy",
    ]


# Case -> (whether it hides the tables the entities are read from, the statements).
_HIDDEN = {
    "temp table over the bridge": (False, [f"CREATE TEMP TABLE rel_person_knows_person AS {_ORPHANS}"]),
    "temp view over the bridge, other case": (False, [f"CREATE TEMP VIEW Rel_Person_Knows_PERSON AS {_ORPHANS}"]),
    "temp tables over the entities": (True, [
        "CREATE TEMP TABLE person AS SELECT * FROM person_copy WHERE id <> 2",
        f"CREATE TEMP TABLE line AS {_LINES}",
    ]),
    "temp table in the caller's transaction": (
        False, ["BEGIN", f"CREATE TEMP TABLE rel_person_knows_person AS {_ORPHANS}"]
    ),
    "another database in use": (True, ["ATTACH ':memory:' AS other", *_copies_without_keys("other.main."), "USE other"]),
    "another schema first on the search path": (
        True, ["CREATE SCHEMA s", *_copies_without_keys("s."), "SET search_path = 's'"]
    ),
    "tables made again without keys, committed": (True, [
        "DROP TABLE rel_person_knows_person",
        "DROP TABLE person",
        "DROP TABLE line",
        "DROP TABLE city",
        *_copies_without_keys(""),
    ]),
}


@pytest.mark.parametrize("case", list(_HIDDEN))
@pytest.mark.parametrize("query_of", ["foreign key", "primary key"])
@pytest.mark.parametrize("warm", [True, False], ids=["kept plan", "first run"])
def test_a_plan_answers_over_the_tables_the_callers_names_resolve_to(case, query_of, warm):
    m, Person, _ = build(enforced=True)
    Line = m.Concept("Line", identify_by={"ord": Integer, "num": Integer})
    m.con.execute("INSERT INTO line (ord, num) SELECT range // 3, range % 3 FROM range(7)")
    if query_of == "foreign key":
        query, expected_sql, resting = hops(m, Person), HOPS_HAND, _BRIDGES_ONLY
    else:
        query = m.select(agg.count(Line).alias("n"))
        expected_sql = "SELECT count(*) FROM (SELECT DISTINCT ord, num FROM line)"
        resting = "SELECT count(*) FROM line"
    for _ in range(2 if warm else 0):
        assert sorted(query.to_df().itertuples(index=False, name=None)) == hand(m, expected_sql)
    raw = m.con._con
    for table in ("person", "line", "city"):
        raw.execute(f"CREATE TABLE {table}_copy AS SELECT * FROM {table}")
    raw.execute("CREATE TABLE knows_copy AS SELECT * FROM rel_person_knows_person")
    twice = "ord = 0 AND num = 1" if query_of == "primary key" else "false"
    raw.execute(f"CREATE TABLE line_twice AS SELECT * FROM line WHERE {twice}")
    hides_entities, steps = _HIDDEN[case]
    for step in steps:
        raw.execute(step)
    if query_of == "primary key" and hides_entities and not warm:
        # A first run checks the entities' identities over what the names resolve to.
        with pytest.raises(ValueError, match="Identity uniqueness violation for concept 'Line'"):
            query.to_df()
        return
    expected = hand(m, expected_sql)
    # What a plan resting on the keys would answer differs (the count reads line only).
    assert (expected != hand(m, resting)) == (query_of == "foreign key" or hides_entities)
    for _ in range(3):
        assert sorted(query.to_df().itertuples(index=False, name=None)) == expected


def _hidden_fixture():
    m, Person, _ = build(enforced=True)
    Line = m.Concept("Line", identify_by={"ord": Integer, "num": Integer})
    m.con.execute("INSERT INTO line (ord, num) SELECT range // 3, range % 3 FROM range(7)")
    return m, Person, Line


def _hide(m, case, twice: bool) -> None:
    raw = m.con._con
    for table in ("person", "line", "city"):
        raw.execute(f"CREATE TABLE {table}_copy AS SELECT * FROM {table}")
    raw.execute("CREATE TABLE knows_copy AS SELECT * FROM rel_person_knows_person")
    raw.execute(f"CREATE TABLE line_twice AS SELECT * FROM line WHERE {'ord = 0 AND num = 1' if twice else 'false'}")
    for step in _HIDDEN[case][1]:
        raw.execute(step)


@pytest.mark.parametrize("case", list(_HIDDEN))
@pytest.mark.parametrize("road", ["rows finished in Python", "parameters", "union", "python compiler"])
@pytest.mark.parametrize("warm", [True, False], ids=["kept plan", "first run"])
def test_the_other_roads_answer_over_the_tables_the_callers_names_resolve_to(case, road, warm):
    # A top-k cut is finished in Python over JSON rows; a query with parameters runs as SQL text; so does a
    # query of a model that does not compile in the engine's own road.
    m, Person, _ = _hidden_fixture()
    a, b, c = Person.ref(), Person.ref(), Person.ref()
    if road == "python compiler":
        m.use_cpp_compiler = False
        query, params = hops(m, Person), None
    elif road == "parameters":
        query = m.where(a.knows(b), b.knows(c), a.id >= Parameter("low")).select(a.id.alias("a"), c.id.alias("c"))
        params = {"low": 0}
    elif road == "union":
        d, e, f = Person.ref(), Person.ref(), Person.ref()
        query = tolvin_duckdb.union(
            m.where(a.knows(b), b.knows(c), a.id < 3).select(a.id.alias("a"), c.id.alias("c")),
            m.where(d.knows(e), e.knows(f), d.id >= 3).select(d.id.alias("a"), f.id.alias("c")),
        )
        params = None
    else:
        query = m.where(a.knows(b), b.knows(c), agg.top(1000, a.id, c.id)).select(a.id.alias("a"), c.id.alias("c"))
        params = None
    for _ in range(2 if warm else 0):
        assert sorted(query.to_df(params).itertuples(index=False, name=None)) == hand(m, HOPS_HAND)
    _hide(m, case, twice=False)
    expected = hand(m, HOPS_HAND)
    assert expected != hand(m, _BRIDGES_ONLY)
    for _ in range(3):
        assert sorted(query.to_df(params).itertuples(index=False, name=None)) == expected


@pytest.mark.parametrize("case", list(_HIDDEN))
@pytest.mark.parametrize("query_of", ["foreign key", "primary key"])
def test_sql_text_run_later_answers_over_the_tables_its_names_resolve_to_then(case, query_of):
    # The text is taken while the keys hold, and run after the names have come to mean other tables.
    m, Person, Line = _hidden_fixture()
    if query_of == "foreign key":
        query, expected_sql, resting = hops(m, Person), HOPS_HAND, _BRIDGES_ONLY
    else:
        query = m.select(agg.count(Line).alias("n"))
        expected_sql = "SELECT count(*) FROM (SELECT DISTINCT ord, num FROM line)"
        resting = "SELECT count(*) FROM line"
    texts = [query.to_sql()]
    if query_of == "foreign key":
        a, b, c = Person.ref(), Person.ref(), Person.ref()
        d, e, f = Person.ref(), Person.ref(), Person.ref()
        texts.append(tolvin_duckdb.union(
            m.where(a.knows(b), b.knows(c), a.id < 3).select(a.id.alias("a"), c.id.alias("c")),
            m.where(d.knows(e), e.knows(f), d.id >= 3).select(d.id.alias("a"), f.id.alias("c")),
        ).to_sql())
    _hide(m, case, twice=query_of == "primary key")
    expected = hand(m, expected_sql)
    assert (expected != hand(m, resting)) == (query_of == "foreign key" or _HIDDEN[case][0])
    for sql in texts:
        assert sorted(m.con._con.execute(sql).fetchall()) == expected


_CO_FRIENDS_HAND = (
    "SELECT DISTINCT s.id, d.id FROM person e JOIN rel_person_knows_person k1 ON k1.source_id = e.id "
    "JOIN person s ON s.id = k1.target_id JOIN rel_person_knows_person k2 ON k2.source_id = e.id "
    "JOIN person d ON d.id = k2.target_id"
)


@pytest.mark.parametrize("case", list(_HIDDEN))
def test_a_graphs_edge_text_run_later_answers_over_the_tables_its_names_resolve_to_then(case):
    # An edge per two people a third one knows: the estimators read the text as it is, with no key checked.
    from test_predictive_gnn_data import graph_of
    from tolvin_duckdb.reasoners.predictive.predictive_data import get_edges_query

    m, Person, _ = _hidden_fixture()
    edges = get_edges_query(graph_of(m, Person, Person, Person.knows, Person.knows))
    sql = "SELECT DISTINCT src, dst FROM (" + edges + ")"
    assert sorted(m.con._con.execute(sql).fetchall()) == hand(m, _CO_FRIENDS_HAND)
    _hide(m, case, twice=False)
    assert sorted(m.con._con.execute(sql).fetchall()) == hand(m, _CO_FRIENDS_HAND)
