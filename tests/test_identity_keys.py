"""Identity checks that the database's own primary key already answers, and when that answer expires."""
from __future__ import annotations

import duckdb
import pandas as pd
import pytest

import tolvin_duckdb
from tolvin_duckdb import identity_keys
from tolvin_duckdb.proxy import ConnectionProxy
from tolvin_duckdb.types import Integer, String

IDENTITY_MESSAGE = "Identity uniqueness violation for concept 'Person'"


def _model():
    model = tolvin_duckdb.Model()
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    model.con.execute("INSERT INTO person (id, age) VALUES (1, 30), (2, 40), (3, 50)")
    return model, Person


@pytest.fixture
def statements(monkeypatch):
    seen: list[str] = []
    original = ConnectionProxy.execute

    def recording(self, query, *args, **kwargs):
        seen.append(str(query))
        return original(self, query, *args, **kwargs)

    monkeypatch.setattr(ConnectionProxy, "execute", recording)
    return seen


def test_warm_query_on_a_keyed_table_runs_only_the_query_statement(statements):
    model, Person = _model()
    query = model.where(Person.age > 35).select(Person.id)
    query.to_df()
    statements.clear()
    for _ in range(3):
        assert sorted(query.to_df()["id"]) == [2, 3]
    assert len(statements) == 3
    assert all(text.startswith('SELECT * FROM "marlo_query_') for text in statements)


def test_table_without_primary_key_is_still_checked_every_time(statements):
    model = tolvin_duckdb.Model()
    model.con.execute("CREATE TABLE city (code VARCHAR)")
    model.con.execute("INSERT INTO city VALUES ('a'), ('b')")
    City = model.Concept("City", identify_by={"code": String})
    query = model.where(City.code == "a").select(City.code)
    query.to_df()
    statements.clear()
    query.to_df()
    assert sum("HAVING COUNT(*) > 1" in text for text in statements) == 1
    model.con.execute("INSERT INTO city VALUES ('a')")
    with pytest.raises(ValueError, match="Identity uniqueness violation for concept 'City'"):
        query.to_df()


@pytest.mark.parametrize(
    "replace",
    [
        lambda con: con.execute(
            "CREATE OR REPLACE TABLE person AS SELECT * FROM (VALUES (1, 30), (1, 31)) t(id, age)"
        ),
        lambda con: con.execute(
            "DROP TABLE person; CREATE TABLE person (id BIGINT, age BIGINT); "
            "INSERT INTO person VALUES (7, 1), (7, 2)"
        ),
        lambda con: con.register("person", pd.DataFrame({"id": [1, 1], "age": [5, 6]})),
        lambda con: con.sql("CREATE OR REPLACE TABLE person AS SELECT 4 AS id, 1 AS age UNION ALL SELECT 4, 2"),
    ],
    ids=["create-or-replace", "drop-and-create", "registered-frame", "sql-pass-through"],
)
def test_a_table_replaced_after_a_warm_run_is_checked_again(replace):
    model, Person = _model()
    query = model.where(Person.age > 0).select(Person.id)
    query.to_df()
    query.to_df()
    replace(model.con)
    with pytest.raises(ValueError, match=IDENTITY_MESSAGE):
        query.to_df()


def test_a_second_model_on_the_same_connection_sees_the_other_models_ddl():
    model, Person = _model()
    query = model.where(Person.age > 0).select(Person.id)
    query.to_df()
    other = ConnectionProxy(model.con._con, None)
    other.execute("CREATE OR REPLACE TABLE person AS SELECT * FROM (VALUES (1, 30), (1, 31)) t(id, age)")
    with pytest.raises(ValueError, match=IDENTITY_MESSAGE):
        query.to_df()


@pytest.mark.parametrize(
    "text, neutral",
    [
        ('SELECT * FROM "marlo_query_[9,,,[10,,,[1,id,person]]]"', True),
        # A compiled query runs one SELECT whatever its AST text spells.
        ('SELECT * FROM "marlo_query_[9,,,[13,,,[1,marlo_evaluate_datalog_rules,x;y]]]"', True),
        ('SELECT * FROM "marlo_query_[9]"; DROP TABLE person', False),
        ('SELECT * FROM "marlo_query_[9]" AS q, "marlo_register_view"', False),
        ("SELECT marlo_last_compile_was_contradiction()", True),
        ("SELECT marlo_register_concept(?, ?, ?, ?)", True),
        ("  insert into person values (1, 2);", True),
        ("WITH x AS (SELECT 1) SELECT * FROM x", True),
        ("UPDATE person SET age = 1", True),
        ("CREATE TABLE t (a INT)", False),
        ("DROP TABLE person", False),
        ("ALTER TABLE person ADD COLUMN b INT", False),
        ("SET search_path = 'other'", False),
        ("ROLLBACK", False),
        ("BEGIN TRANSACTION", True),
        ("commit;", True),
        ("BEGIN; DROP TABLE person", False),
        ("SELECT 1; DROP TABLE person", False),
        ("SELECT marlo_register_view('v', 'SELECT 1')", False),
        ("SELECT marlo_evaluate_datalog_rules()", False),
        ("/* note */ DROP TABLE person", False),
    ],
)
def test_which_statements_keep_the_proof(text, neutral):
    assert identity_keys.leaves_tables_alone(text) is neutral


def test_a_bare_duckdb_connection_gets_no_proof():
    class BareModel:
        con = duckdb.connect()

    assert identity_keys.enforced_primary_keys(BareModel()) is None


def test_proof_covers_only_exact_and_unambiguous_primary_keys():
    con = duckdb.connect()
    proxy = ConnectionProxy(con, None)
    proxy.execute("CREATE TABLE a (id BIGINT PRIMARY KEY, x INT)")
    proxy.execute("CREATE TABLE b (k1 INT, k2 INT, PRIMARY KEY (k2, k1))")
    proxy.execute("CREATE TABLE c (id BIGINT UNIQUE)")
    proxy.execute("CREATE TABLE d (id BIGINT PRIMARY KEY)")
    proxy.execute("CREATE TEMP VIEW d AS SELECT 1 AS id")

    class Holder:
        pass

    holder = Holder()
    holder.con = proxy
    proof = identity_keys.enforced_primary_keys(holder)
    cases = [
        ("a", ["id"], True),
        ("A", ["ID"], True),
        ("a", ["x"], False),
        ("b", ["k1", "k2"], True),
        ("b", ["k1"], False),
        ("c", ["id"], False),
        ("d", ["id"], False),
        ("missing", ["id"], False),
    ]
    for table, keys, expected in cases:
        assert identity_keys.identity_is_enforced(proof, table, keys) is expected, (table, keys)


def test_a_table_changed_between_two_defines_is_read_again(statements):
    model = tolvin_duckdb.Model()
    Tag = model.Concept("Tag", identify_by={"code": String})
    model.define(Tag.new(code="a"))
    statements.clear()
    model.define(Tag.new(code="b"))
    # the table's id column was read for the first define and has not changed since
    assert not [text for text in statements if "column_default" in text]
    # a free id column now: the next entity gets a generated id in it, the earlier ones keep none
    model.con.execute("ALTER TABLE tag ADD COLUMN id VARCHAR")
    model.define(Tag.new(code="c"))
    rows = model.con.execute("SELECT code, id IS NOT NULL FROM tag ORDER BY code").fetchall()
    assert rows == [("a", False), ("b", False), ("c", True)]
