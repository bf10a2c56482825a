"""A relationship the rules rebuild whole is written without its primary key; the key is back before anything
else writes into it or reads the catalog's keys, so no pair is ever stored twice."""
from __future__ import annotations

import contextlib
import io

import duckdb
import pandas
import pytest

import tolvin_duckdb
from tolvin_duckdb.loader import load_facts
from tolvin_duckdb.owed_keys import OWED_KEY_COMMENT, add_owed_keys
from tolvin_duckdb.types import Integer

networkx = pytest.importorskip("networkx")

# A chain of 200 edges: 20,100 pairs, written anew by an evaluation; cut in the middle, it loses 10,000 of them,
# which are written anew too.
LAST = 200
CHAIN = [(i, i + 1) for i in range(LAST)]
KEY_SQL = (
    "SELECT constraint_column_names FROM duckdb_constraints() WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'"
)


def closure(edges) -> set[tuple[int, int]]:
    return set(networkx.transitive_closure(networkx.DiGraph(edges), reflexive=False).edges())


def declare(path: str | None = None):
    with contextlib.redirect_stdout(io.StringIO()):
        m = tolvin_duckdb.Model(db_path=path) if path else tolvin_duckdb.Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node}")
    Node.reach = m.Relationship(f"{Node} reaches {Node}")
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    m.where(x.edge(y)).define(x.reach(y))
    m.where(x.reach(y), y.edge(z)).define(x.reach(z))
    return m, Node


def chain_model(path: str | None = None):
    m, Node = declare(path)
    m.con.execute(f"INSERT INTO node (id) SELECT range FROM range({LAST + 1})")
    m.con.execute(f"INSERT INTO {table(Node, 'edge')} SELECT range, range + 1 FROM range({LAST})")
    evaluate(m)
    return m, Node


def table(Node, name: str) -> str:
    return Node.properties[name].mapped_to.table_name


def evaluate(m) -> None:
    m.datalog_dirty = True
    m.flush_and_evaluate()


def raw(m) -> duckdb.DuckDBPyConnection:
    """The model's DuckDB connection without the proxy: what the catalog holds, untouched by the reading."""
    return m.con._con


def rows(m, name: str) -> list[tuple[int, int]]:
    return sorted(raw(m).execute(f"SELECT * FROM {name}").fetchall())


def owes_key(m, name: str) -> bool:
    comment = raw(m).execute("SELECT comment FROM duckdb_tables() WHERE table_name = ?", [name]).fetchone()[0]
    keys = raw(m).execute(KEY_SQL, [name]).fetchall()
    assert (comment == OWED_KEY_COMMENT) == (keys == []), (comment, keys)
    return keys == []


def load_pairs(m, Node, pairs) -> None:
    load_facts(m, [Node.reach(Node.lookup(id=a), Node.lookup(id=b)) for a, b in pairs])


def upsert_pairs(m, Node, pairs) -> None:
    x, y = Node.ref(), Node.ref()
    with m.procedure(Node.reach) as p:
        for a, b in pairs:
            p.with_arity(0).upsert(x.reach(y), x.id == a, y.id == b)


def insert_or_ignore(m, Node, pairs) -> None:
    values = ", ".join(f"({a}, {b})" for a, b in pairs)
    m.con.execute(f"INSERT OR IGNORE INTO {table(Node, 'reach')} VALUES {values}")


def insert_many(m, Node, pairs) -> None:
    m.con.executemany(f"INSERT INTO {table(Node, 'reach')} VALUES (?, ?)", [list(p) for p in pairs])


def delete_then_insert_or_ignore(m, Node, pairs) -> None:
    # Taking rows away leaves the key owed; the INSERT after it still finds the key.
    m.con.execute(f"DELETE FROM {table(Node, 'reach')} WHERE source_id = -1")
    assert owes_key(m, table(Node, "reach"))
    insert_or_ignore(m, Node, pairs)


def append(m, Node, pairs) -> None:
    m.con.append(table(Node, "reach"), pandas.DataFrame(pairs, columns=["source_id", "target_id"]))


NEW, DERIVED = (LAST, 0), (0, 1)
# (writer, the pairs it writes, the error it raises, the new pairs kept). Merging writers keep each pair once;
# plain ones are refused as on a table that never lost its key: a load whole, executemany up to the failing row.
WRITERS = [
    ("loader", load_pairs, [NEW], None, {NEW}),
    ("loader, derived pair", load_pairs, [NEW, DERIVED], duckdb.ConstraintException, set()),
    ("procedure upsert", upsert_pairs, [DERIVED, NEW], None, {NEW}),
    ("INSERT OR IGNORE", insert_or_ignore, [DERIVED, NEW], None, {NEW}),
    ("DELETE, then INSERT OR IGNORE", delete_then_insert_or_ignore, [DERIVED, NEW], None, {NEW}),
    ("executemany INSERT", insert_many, [DERIVED, NEW], duckdb.ConstraintException, set()),
    ("append", append, [NEW, DERIVED], duckdb.ConstraintException, set()),
]


@pytest.mark.parametrize("write, pairs, refused, kept", [w[1:] for w in WRITERS], ids=[w[0] for w in WRITERS])
def test_a_write_after_an_evaluation_finds_the_key_and_never_stores_a_pair_twice(write, pairs, refused, kept):
    m, Node = chain_model()
    reach = table(Node, "reach")
    expected = closure(CHAIN)
    assert rows(m, reach) == sorted(expected)
    assert owes_key(m, reach)
    with pytest.raises(refused) if refused else contextlib.nullcontext():
        write(m, Node, pairs)
    assert rows(m, reach) == sorted(expected | kept)
    # Whether the key stayed (a refused load rolls it back with the rest), a pair given again is refused; the
    # statement first brings the rules up to date, which keeps the written pair as a fact and extends it.
    with pytest.raises(duckdb.ConstraintException):
        m.con.execute(f"INSERT INTO {reach} VALUES ({DERIVED[0]}, {DERIVED[1]})")
    assert not owes_key(m, reach)
    assert raw(m).execute(KEY_SQL, [reach]).fetchall() == [(["source_id", "target_id"],)]
    extended = {(a, c) for a, b in kept for c in {b} | {d for e, d in expected if e == b}}
    assert rows(m, reach) == sorted(expected | extended)


def test_a_catalog_read_through_the_model_sees_the_key_and_plain_reads_leave_it_owed():
    m, Node = chain_model()
    reach = table(Node, "reach")
    x, y = Node.ref(), Node.ref()
    frame = m.where(x.reach(y)).select(x.id, y.id).to_df()
    assert len(frame) == len(closure(CHAIN))
    assert owes_key(m, reach)
    listed = m.con.execute(
        "SELECT constraint_text FROM duckdb_constraints() WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
        [reach],
    ).fetchall()
    assert listed == [("PRIMARY KEY(source_id, target_id)",)]
    assert not owes_key(m, reach)
    with pytest.raises(duckdb.ConstraintException):
        raw(m).execute(f"INSERT INTO {reach} VALUES (0, 1)")


def test_a_reopened_file_keeps_its_keyless_table_and_goes_on(tmp_path):
    path = str(tmp_path / "model.db")
    m, Node = chain_model(path)
    reach = table(Node, "reach")
    assert owes_key(m, reach)
    m.con.close()

    m, Node = declare(path)
    assert owes_key(m, reach)
    assert rows(m, reach) == sorted(closure(CHAIN))
    # the chain cut in two halves, then joined again: each time most of the table changes
    middle = LAST // 2
    for edges in ([e for e in CHAIN if e != (middle, middle + 1)], CHAIN):
        if len(edges) < len(CHAIN):
            m.con.execute(f"DELETE FROM {table(Node, 'edge')} WHERE source_id = {middle}")
        else:
            m.con.execute(f"INSERT INTO {table(Node, 'edge')} VALUES ({middle}, {middle + 1})")
        evaluate(m)
        assert rows(m, reach) == sorted(closure(edges))
        assert owes_key(m, reach)
    load_pairs(m, Node, [NEW])
    assert rows(m, reach) == sorted(closure(CHAIN) | {NEW})
    assert not owes_key(m, reach)


def test_a_key_added_in_a_transaction_rolled_back_is_owed_again():
    m, Node = chain_model()
    reach = table(Node, "reach")
    expected = sorted(closure(CHAIN))
    for end in ("ROLLBACK", "COMMIT"):
        m.con.execute("BEGIN")
        insert_or_ignore(m, Node, [DERIVED])
        assert not owes_key(m, reach)
        m.con.execute(end)
        assert owes_key(m, reach) == (end == "ROLLBACK") and rows(m, reach) == expected


@pytest.mark.parametrize(
    "statement, keyed",
    [
        ('INSERT OR IGNORE INTO "Odd ""Name""" VALUES (1, 2)', {'Odd "Name"'}),
        ("WITH x AS (SELECT 1) UPDATE main.plain SET a = 1 WHERE a = 2", {"plain"}),
        ("WITH x AS (SELECT 1) DELETE FROM main.plain WHERE a = 1", set()),
        ("TRUNCATE plain; DELETE FROM other", set()),
        ("DELETE FROM plain; INSERT INTO other VALUES (1, 2)", {"other"}),
        ("DELETE FROM plain WHERE a IN (SELECT 1 FROM duckdb_constraints() WHERE table_name = 'other')", {"plain", "other"}),
        ("CREATE UNIQUE INDEX i ON plain(a); UPDATE other SET a = 1", {"plain", "other"}),
        ("EXPLAIN ANALYZE UPDATE plain SET a = 1", {"plain"}),
        ("INSERT INTO other SELECT * FROM plain", {"other"}),
        ("SELECT * FROM plain", set()),
        ("CREATE TEMP TABLE t AS SELECT * FROM plain", set()),
        ("SELECT * FROM duckdb_constraints() WHERE table_name = 'other'", {"other"}),
        ("SELECT * FROM duckdb_constraints()", {'Odd "Name"', "plain", "other"}),
        ("DESCRIBE other", {"other"}),
        ("PRAGMA Table_Info('plain')", {"plain"}),
        ("SELECT showroom FROM plain", set()),
        # Outside ASCII a letter may match without case what it does not lower-case to (long s, 's').
        ("SELECT 1 AS \u017fhow FROM other", {"other"}),
    ],
)
def test_the_tables_whose_key_a_statement_needs(statement, keyed):
    """Writes that add or change rows need the key of the table they write, reads of the catalog's keys that of the
    tables they name (all when they list every key); reading a table's rows, writing another from them, or only
    deleting rows needs none."""
    con = duckdb.connect()
    for name in ('"Odd ""Name"""', "plain", "other"):
        con.execute(f"CREATE TABLE {name}(a BIGINT, b BIGINT)")
        con.execute(f"COMMENT ON TABLE {name} IS '{OWED_KEY_COMMENT}'")
    add_owed_keys(con, statement)
    keys = "SELECT DISTINCT table_name FROM duckdb_constraints() WHERE constraint_type = 'PRIMARY KEY'"
    assert {name for (name,) in con.execute(keys).fetchall()} == keyed
    still_owed = "SELECT table_name FROM duckdb_tables() WHERE comment IS NOT NULL"
    assert {name for (name,) in con.execute(still_owed).fetchall()} == {'Odd "Name"', "plain", "other"} - keyed
