"""Joins to an entity's table are left out only where DuckDB itself guarantees the entity exists.

Every answer is compared with hand-written SQL that joins every entity table, on both
roads (the data-frame road and the SQL text of `to_sql`), before and after orphan rows
(links whose entity does not exist) are written.
"""
from __future__ import annotations

import pytest

import tolvin_duckdb
from tolvin_duckdb.types import Integer

HOPS_HAND = (
    "SELECT a.id AS a, c.id AS c FROM person a JOIN rel_person_knows_person k1 ON k1.source_id = a.id "
    "JOIN person b ON b.id = k1.target_id JOIN rel_person_knows_person k2 ON k2.source_id = b.id "
    "JOIN person c ON c.id = k2.target_id"
)
HOME_HAND = "SELECT p.id FROM person p JOIN city c ON p.home_id = c.id"


def build(enforced: bool):
    m = tolvin_duckdb.Model()
    City = m.Concept("City", identify_by={"id": Integer})
    Person = m.Concept("Person", identify_by={"id": Integer})
    if enforced:
        # Tables of the caller's own, declared before the model's relationships reuse them.
        m.con.execute(
            "CREATE TABLE rel_person_knows_person (source_id BIGINT REFERENCES person(id), "
            "target_id BIGINT REFERENCES person(id), PRIMARY KEY (source_id, target_id))"
        )
    Person.knows = m.Relationship(f"{Person} knows {Person:friend}")
    Person.home = m.Property(f"{Person} has home {City}")
    m.con.execute("INSERT INTO city (id) VALUES (1), (2)")
    m.con.execute("INSERT INTO person (id, home_id) SELECT range, 1 + range % 2 FROM range(6)")
    m.con.execute("INSERT INTO rel_person_knows_person VALUES (0, 1), (1, 2), (2, 3), (3, 0), (1, 4), (4, 5)")
    return m, Person, City


def hops(m, Person):
    a, b, c = Person.ref(), Person.ref(), Person.ref()
    return m.where(a.knows(b), b.knows(c)).select(a.id.alias("a"), c.id.alias("c"))


def homes(m, Person, City):
    p, c = Person.ref(), City.ref()
    return m.where(Person.home(p, c)).select(p.id)


def answers(m, query):
    frame = sorted(query.to_df().itertuples(index=False, name=None))
    text = sorted(m.con.execute(query.to_sql()).fetchall())
    assert frame == text
    return frame


def engine_sql(m, query):
    """The SQL the DataFrame road's compile makes for `query` now: it leaves joins out on the enforced keys (the
    text of `to_sql`, run later wherever the caller likes, never does)."""
    from tolvin_duckdb.compiler.main import compile_statement

    statement = compile_statement(query)
    head = 'SELECT * FROM "marlo_query_'
    assert statement.startswith(head) and statement.endswith('"')
    ast = statement[len(head):-1].replace('""', '"')
    return m.con._con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]


def hand(m, sql):
    return sorted(m.con._con.execute(sql).fetchall())


def test_an_enforced_bridge_lets_two_hops_join_bridge_to_bridge():
    m, Person, _ = build(enforced=True)
    query = hops(m, Person)
    assert answers(m, query) == hand(m, HOPS_HAND)
    sql = engine_sql(m, query)
    assert sql.count('"person"') == 0 and sql.count('"rel_person_knows_person"') == 2
    # The text handed to the caller rests on no key.
    assert query.to_sql().count('"person"') == 3
    # The constraint refuses the orphan a key merely registered would have let in.
    with pytest.raises(Exception, match="foreign key"):
        m.con.execute("INSERT INTO rel_person_knows_person VALUES (5, 99)")
    m.con.execute("DELETE FROM rel_person_knows_person WHERE source_id = 4")
    m.con.execute("DELETE FROM person WHERE id = 5")
    assert answers(m, query) == hand(m, HOPS_HAND)


@pytest.mark.parametrize("register", [False, True], ids=["declared keys", "register_fks after the load"])
def test_orphans_written_after_a_key_was_registered_are_never_answers(register):
    m, Person, City = build(enforced=False)
    if register:
        m.register_fks()
    for query, sql in ((hops(m, Person), HOPS_HAND), (homes(m, Person, City), HOME_HAND)):
        assert answers(m, query) == hand(m, sql)
    m.con.execute("INSERT INTO rel_person_knows_person VALUES (2, 99), (99, 4), (5, 98)")
    m.con.execute("INSERT INTO person (id, home_id) VALUES (7, 97)")
    m.con.execute("DELETE FROM city WHERE id = 2")
    for query, sql in ((hops(m, Person), HOPS_HAND), (homes(m, Person, City), HOME_HAND)):
        expected = hand(m, sql)
        assert answers(m, query) == expected
        # Again from the plan cache.
        assert answers(m, query) == expected


def test_a_bridge_made_again_without_its_constraints_is_joined_again():
    m, Person, _ = build(enforced=True)
    query = hops(m, Person)
    assert answers(m, query) == answers(m, query) == hand(m, HOPS_HAND)
    # Behind the model's back: nothing it watches changes, only DuckDB's constraints go.
    raw = m.con._con
    raw.execute("CREATE TABLE knows_copy AS SELECT * FROM rel_person_knows_person")
    raw.execute("DROP TABLE rel_person_knows_person")
    raw.execute("ALTER TABLE knows_copy RENAME TO rel_person_knows_person")
    raw.execute("INSERT INTO rel_person_knows_person VALUES (2, 99), (99, 4)")
    expected = hand(m, HOPS_HAND)
    assert answers(m, query) == expected
    assert '"person"' in engine_sql(m, query)


def test_a_view_that_reads_a_left_out_entity_under_its_own_alias_keeps_its_rows():
    # One ref in a view's query and in a later query: the view's SQL declares that ref's alias
    # for rows of its own, and leaving the query's entity of that alias out must not touch it.
    m, Person, _ = build(enforced=True)
    a, b, c = Person.ref(), Person.ref(), Person.ref()
    Listed = m.Concept("Listed")
    m.define(Listed, m.where(b.id >= 3).select(b.id.alias("pid")))
    listed = Listed.ref()
    query = m.where(a.knows(b), b.knows(c), listed.pid >= c.id).select(
        a.id.alias("a"), c.id.alias("c"), listed.pid.alias("l")
    )
    expected = hand(
        m,
        HOPS_HAND.replace("AS c FROM", "AS c, l.id AS l FROM")
        + " JOIN (SELECT id FROM person WHERE id >= 3) l ON l.id >= c.id",
    )
    assert len(expected) == 15
    assert answers(m, query) == expected
    # The entity in the middle was left out: the view's rows are the only ones read from "person".
    assert engine_sql(m, query).count('"person"') == 1
