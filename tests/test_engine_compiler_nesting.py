"""The engine's compiler on set operations nested in expressions, aggregates grouped apart from their block,
value variables bound inside a negation and the column order of a whole variable.
Each AST runs on the data-frame road and through marlo_compile_ast, against a hand-written query."""
from __future__ import annotations

import pathlib

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

SCHEMA = """
CREATE TABLE person(id INTEGER PRIMARY KEY, name VARCHAR, dept VARCHAR, score INTEGER, age INTEGER);
CREATE TABLE rel_person_knows_person(source_id INTEGER, target_id INTEGER);
CREATE TABLE rel_person_rating(source_id INTEGER, year INTEGER, rating INTEGER);
INSERT INTO person VALUES
    (1, 'Ann', 'ops', 90, 30), (2, 'Bob', 'ops', 70, 41), (3, 'Cy', 'ops', 70, 25), (4, 'Di', 'dev', 95, 52),
    (5, 'Ed', 'dev', NULL, 35), (6, 'Flo', 'dev', 60, 28), (7, 'Gus', NULL, 80, 61);
INSERT INTO rel_person_knows_person VALUES (1, 2), (2, 1), (1, 3), (3, 4), (4, 5), (6, 1);
INSERT INTO rel_person_rating VALUES (1, 2024, 5), (2, 2024, 2), (4, 2023, 4), (4, 2024, 1);
"""

# Registered out of name order on purpose: a whole variable projects them in this order.
PROPERTIES = [("Person", "score", "score"), ("Person", "name", "name"), ("Person", "dept", "dept"),
              ("Person", "age", "age")]


@pytest.fixture(scope="module")
def con() -> duckdb.DuckDBPyConnection:
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    connection.execute(SCHEMA)
    connection.execute("SELECT marlo_register_concept('Person', 'person', 'id', '')").fetchall()
    for row in PROPERTIES:
        connection.execute("SELECT marlo_register_property(?, ?, ?);", list(row)).fetchall()
    for row in [("Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id"),
                ("Person", "rating", "", "JV:rel_person_rating:source_id:rating!year")]:
        connection.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", list(row)).fetchall()
    yield connection
    connection.close()


def query(projections: str, filters: str, concepts: str, groups: str = "[12,,,]") -> str:
    return f"[9,,,[10,,,{projections}][11,,,{filters}]{groups}[13,,,{concepts}][15,,,]]"


def sorted_rows(result: list) -> list:
    return sorted(result, key=repr)


def run_both_roads(con: duckdb.DuckDBPyConnection, ast: str) -> list:
    frame = sorted_rows(con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall())
    compiled = con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert sorted_rows(con.execute(compiled).fetchall()) == frame
    return frame


P = "[0,p,Person]"
PQ = "[0,p,Person][0,q,Person]"
OVER_50 = query("[1,age,q]", "[2,%3E,,[1,age,q][5,,50]]", "[0,q,Person]")
UNDER_29 = query("[1,age,q]", "[2,%3C,,[1,age,q][5,,29]]", "[0,q,Person]")
# A member that reads the query's own variable p: the ages of the people p knows.
KNOWN_BY_P = query("[1,age,q]", "[14,knows,p,[5,,q]]", "[0,q,Person]")


def in_set(op: str, *members: str, negated: bool = False) -> str:
    return f"[2,{'not%20in' if negated else 'in'},,[1,age,p][17,,{op}," + "".join(members) + "]]"


SET_OPERATIONS = [
    pytest.param(query("[1,name,p]", in_set("UNION", OVER_50, UNDER_29), P),
                 "SELECT name FROM person WHERE age > 50 OR age < 29", id="in-union"),
    pytest.param(query("[1,name,p]", in_set("UNION%20ALL", OVER_50, UNDER_29, negated=True), P),
                 "SELECT name FROM person WHERE age BETWEEN 29 AND 50", id="not-in-union-all"),
    pytest.param(query("[1,name,p]", in_set("INTERSECT", OVER_50, query("[1,age,q]", "[2,%3E,,[1,score,q][5,,85]]",
                                                                           "[0,q,Person]")), P),
                 "SELECT name FROM person WHERE age IN (SELECT age FROM person WHERE age > 50 AND score > 85)",
                 id="in-intersect"),
    pytest.param(query("[1,name,p]", "[2,%3E,,[1,age,p][17,,UNION%20ALL,[10,,,[6,min,,[1,age,u]]]"
                       + OVER_50 + query("[1,age,q]", "[2,%3D,,[1,name,q][5,,%27Bob%27]]", "[0,q,Person]") + "]]", P),
                 "SELECT name FROM person WHERE age > 41", id="scalar-over-union-projection"),
    pytest.param(query("[1,name,p]", in_set("EXCEPT", KNOWN_BY_P, UNDER_29), P),
                 "SELECT p.name FROM person p WHERE p.age IN (SELECT q.age FROM rel_person_knows_person k "
                 "JOIN person q ON q.id = k.target_id WHERE k.source_id = p.id AND q.age >= 29)",
                 id="correlated-member"),
    pytest.param(query("[1,name,p]", in_set("UNION", UNDER_29, "[17,,INTERSECT," + KNOWN_BY_P + OVER_50 + "]"), P),
                 "SELECT p.name FROM person p WHERE p.age < 29 OR EXISTS (SELECT 1 FROM rel_person_knows_person k "
                 "JOIN person q ON q.id = k.target_id WHERE k.source_id = p.id AND q.age > 50 AND q.age = p.age)",
                 id="set-operation-inside-a-member"),
]


@pytest.mark.parametrize(("ast", "expected_sql"), SET_OPERATIONS)
def test_set_operation_nested_in_an_expression(con, ast, expected_sql):
    assert run_both_roads(con, ast) == sorted_rows(con.execute(expected_sql).fetchall())


PRIVATE_KNOWS_COUNT = "[6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]][12,,,[0,p,Person]]]"

GROUPINGS = [
    pytest.param(query("[7,s,,[6,sum,,[1,score,p][12,,,[1,dept,p]]]][7,n,,[6,count,,[0,p,Person]"
                       "[5,marlo_scalar_agg,true]]]", "", P),
                 "SELECT sum(score), (SELECT count(*) FROM person) FROM person GROUP BY dept",
                 id="grouped-apart-beside-scalar-mark"),
    pytest.param(query("[7,s,,[6,sum,,[1,score,p][12,,,[1,dept,p]]]][7,a,,[6,avg,,[1,age,p]]]",
                       "[2,%3E,,[1,age,p][5,,26]]", P),
                 "SELECT sum(score), (SELECT avg(age) FROM person WHERE age > 26) FROM person WHERE age > 26 "
                 "GROUP BY dept", id="grouped-apart-beside-unmarked-and-filtered"),
    pytest.param(query("[1,name,p][7,n,," + PRIVATE_KNOWS_COUNT + "][7,t,,[6,count,,[0,p,Person]"
                       "[5,marlo_scalar_agg,true]]]", "", PQ),
                 "SELECT name, (SELECT count(*) FROM rel_person_knows_person WHERE source_id = p.id), "
                 "(SELECT count(*) FROM person) FROM person p", id="private-beside-block-aggregate"),
    pytest.param(query("[7,n,," + PRIVATE_KNOWS_COUNT + "][7,m,,[6,max,,[1,age,p]]]",
                       "[2,%3E,,[6,count,,[0,p,Person]][5,,3]]", PQ),
                 "SELECT (SELECT count(*) FROM rel_person_knows_person WHERE source_id = p.id), "
                 "(SELECT max(age) FROM person) FROM person p", id="private-beside-aggregate-and-having"),
    pytest.param(query("[1,dept,p][7,n,,[6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]][12,,,[1,dept,p]]]]"
                       "[7,a,,[6,max,,[1,age,p][12,,,[1,dept,p]]]]", "", PQ, "[12,,,[1,dept,p]]"),
                 "SELECT p.dept, count(DISTINCT k.target_id), max(p.age) FROM person p "
                 "LEFT JOIN rel_person_knows_person k ON k.source_id = p.id GROUP BY p.dept",
                 id="private-correlated-through-an-ungrouped-variable"),
    pytest.param(query("[7,s,,[6,sum,,[1,score,p][12,,,[1,dept,p]]]][7,m,,[6,max,,[1,score,p][12,,,[1,age,p]]]]",
                       "[2,%3C,,[1,age,p][5,,40]]", P),
                 "SELECT sum(score) OVER (PARTITION BY dept), score FROM person WHERE age < 40",
                 id="groupings-apart-alone-stay-per-row"),
]


@pytest.mark.parametrize(("ast", "expected_sql"), GROUPINGS)
def test_aggregates_grouped_apart_from_their_block(con, ast, expected_sql):
    assert run_both_roads(con, ast) == sorted_rows(con.execute(expected_sql).fetchall())


def test_block_grouped_by_keys_apart_still_drops_groups_by_having(con):
    ast = query("[7,n,," + PRIVATE_KNOWS_COUNT + "][7,m,,[6,max,,[1,age,p]]]", "[2,%3E,,[6,count,,[0,p,Person]][5,,7]]",
                PQ)
    # the condition is over all of the block's rows, as its aggregate is: 7 people, so no group survives
    assert run_both_roads(con, ast) == []


NEGATED_VALUES = [
    pytest.param(query("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][3,%26,,[2,%3D,,[0,x,Primitive][1,age,q]]"
                       "[2,%3E,,[0,x,Primitive][5,,40]]]]]", "[0,p,Person][0,q,Person][0,x,Primitive]"),
                 "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_knows_person k "
                 "JOIN person q ON q.id = k.target_id WHERE k.source_id = p.id AND q.age > 40)",
                 id="knows-nobody-over-40"),
    pytest.param(query("[1,name,p]", "[6,NOT,,[3,%26,,[2,%3D,,[0,x,Primitive][1,score,p]]"
                       "[2,%3E%3D,,[0,x,Primitive][5,,80]]]]", "[0,p,Person][0,x,Primitive]"),
                 "SELECT name FROM person WHERE score IS NULL OR score < 80", id="over-the-querys-own-variable"),
    pytest.param(query("[1,name,p]", "[6,NOT,,[3,%26,,[2,%3D,,[1,rating,p[5,,2024]][0,r,Primitive]]"
                       "[2,%3C,,[0,r,Primitive][5,,3]]]]", "[0,p,Person][0,r,Primitive]"),
                 "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_rating r "
                 "WHERE r.source_id = p.id AND r.year = 2024 AND r.rating < 3)", id="value-bridge-under-negation"),
    pytest.param(query("[1,name,p][0,x,Primitive]", "[2,%3D,,[0,x,Primitive][1,age,p]][6,NOT,,[3,%26,,"
                       "[14,knows,q,[5,,p]][2,%3C,,[1,age,q][0,x,Primitive]]]]",
                       "[0,p,Person][0,q,Person][0,x,Primitive]"),
                 "SELECT p.name, p.age FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_knows_person k "
                 "JOIN person q ON q.id = k.source_id WHERE k.target_id = p.id AND q.age < p.age)",
                 id="bound-outside-read-inside"),
]


@pytest.mark.parametrize(("ast", "expected_sql"), NEGATED_VALUES)
def test_value_variable_of_a_negation(con, ast, expected_sql):
    assert run_both_roads(con, ast) == sorted_rows(con.execute(expected_sql).fetchall())


def test_value_variable_bound_only_in_a_negation_cannot_be_projected(con):
    ast = query("[0,x,Primitive]", "[6,NOT,,[2,%3D,,[0,x,Primitive][1,age,p]]]", "[0,p,Person][0,x,Primitive]")
    with pytest.raises(duckdb.Error, match="primitive variable x is never bound"):
        con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchall()


def test_whole_variable_columns_follow_registration_order(con):
    ast = query(P, "[2,%3D,,[1,name,p][5,,%27Ann%27]]", P)
    result = con.execute(f'SELECT * FROM "marlo_query_{ast}"')
    assert [column[0] for column in result.description] == ["score", "name", "dept", "age"]
    assert result.fetchall() == [(90, "Ann", "ops", 30)]
    # registering a property again keeps its place; a new one comes last
    con.execute("SELECT marlo_register_property('Person', 'name', 'name')").fetchall()
    con.execute("SELECT marlo_register_property('Person', 'id', 'id')").fetchall()
    try:
        compiled = con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
        assert [column[0] for column in con.execute(compiled).description] == ["score", "name", "dept", "age", "id"]
    finally:
        con.execute("SELECT marlo_clear_catalog()").fetchall()
        con.execute("SELECT marlo_register_concept('Person', 'person', 'id', '')").fetchall()
        for row in PROPERTIES:
            con.execute("SELECT marlo_register_property(?, ?, ?);", list(row)).fetchall()
        for row in [("Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id"),
                    ("Person", "rating", "", "JV:rel_person_rating:source_id:rating!year")]:
            con.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", list(row)).fetchall()
