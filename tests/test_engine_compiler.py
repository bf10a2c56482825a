"""The engine's query compiler end to end: AST text on the data-frame road and through
marlo_compile_ast, compared with hand-written DuckDB SQL over the same rows."""
from __future__ import annotations

import pathlib

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

SCHEMA = """
CREATE TABLE person(id INTEGER PRIMARY KEY, name VARCHAR, age INTEGER, active BOOLEAN, nick VARCHAR,
                    employer_id INTEGER);
CREATE TABLE company(id INTEGER PRIMARY KEY, title VARCHAR);
CREATE TABLE rel_person_knows_person(source_id INTEGER, target_id INTEGER, since INTEGER);
CREATE TABLE rel_person_email(source_id INTEGER, email VARCHAR);
CREATE TABLE rel_person_score(source_id INTEGER, year INTEGER, score DOUBLE);
CREATE TABLE shipments(src INTEGER, dst INTEGER, day INTEGER, weight DOUBLE);
CREATE TABLE item(id INTEGER PRIMARY KEY, label VARCHAR);
CREATE TABLE book(id INTEGER PRIMARY KEY, label VARCHAR);
CREATE TABLE rel_item_link_item(source_id VARCHAR, target_id INTEGER);
INSERT INTO person VALUES (1, 'Ann', 30, true, NULL, 10), (2, 'Bob', 40, false, 'bobby', 10),
                          (3, 'Cy', 20, NULL, NULL, NULL), (4, 'Di''s', 55, true, 'dee', 11);
INSERT INTO company VALUES (10, 'Acme'), (11, 'Zeta'), (12, 'Void');
INSERT INTO rel_person_knows_person VALUES (1, 2, 2020), (2, 3, 2021), (1, 3, 2019), (4, 1, 2018);
INSERT INTO rel_person_email VALUES (1, 'a@x'), (1, 'ann@y'), (2, 'b@x');
INSERT INTO rel_person_score VALUES (1, 2023, 1.5), (1, 2024, 2.5), (2, 2024, 9.0);
INSERT INTO shipments VALUES (1, 2, 7, 5.0), (1, 2, 8, 6.0), (2, 3, 7, 5.0);
INSERT INTO item VALUES (1, 'i1'), (2, 'i2');
INSERT INTO book VALUES (2, 'b2');
INSERT INTO rel_item_link_item VALUES ('Item:1', 2), ('Book:2', 1), ('Other:1', 1);
"""

CONCEPTS = [
    ("Person", "person", "id", ""),
    ("Company", "company", "id", ""),
    ("Item", "item", "id", ""),
    ("Book", "book", "id", "Item"),
    ("union_1", "union_1", "id", ""),
]
PROPERTIES = [
    ("Person", "name", "name"),
    ("Person", "age", "age"),
    ("Person", "active", "active"),
    ("Person", "nick", "nick"),
    ("Company", "title", "title"),
    ("union_1", "col_0", "col_0"),
]
RELATIONSHIPS = [
    ("Person", "employer", "Company", "FK:employer_id"),
    ("Company", "staff", "Person", "FKT:employer_id"),
    ("Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id"),
    ("Person", "email", "", "JV:rel_person_email:source_id:email"),
    ("Person", "score", "", "JV:rel_person_score:source_id:score!year"),
    ("Person", "ships", "Person", "JT:shipments:src:dst!day#weight"),
    ("Item", "link", "Item", "JT:rel_item_link_item:source_id:target_id@q-"),
]


@pytest.fixture(scope="module")
def con() -> duckdb.DuckDBPyConnection:
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    connection.execute(SCHEMA)
    for row in CONCEPTS:
        connection.execute("SELECT marlo_register_concept(?, ?, ?, ?);", list(row)).fetchall()
    connection.execute("SELECT marlo_mark_concept_synthetic(?);", ["union_1"]).fetchall()
    for row in PROPERTIES:
        connection.execute("SELECT marlo_register_property(?, ?, ?);", list(row)).fetchall()
    for row in RELATIONSHIPS:
        connection.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", list(row)).fetchall()
    yield connection
    connection.close()


def query(projections: str, filters: str, concepts: str, groups: str = "[12,,,]", tail: str = "[15,,,]") -> str:
    return f"[9,,,[10,,,{projections}][11,,,{filters}]{groups}[13,,,{concepts}]{tail}]"


P = "[0,p,Person]"
PQ = "[0,p,Person][0,q,Person]"

# (AST, hand-written SQL giving the same rows, whether the order is part of the answer)
CASES = [
    pytest.param(query("[1,name,p]", "[2,%3E,,[1,age,p][5,,25]]", P),
                 "SELECT name FROM person WHERE age > 25", False, id="filter"),
    pytest.param(query("[1,name,p][1,title,c]", "[14,employer,p,[5,,c]]", "[0,p,Person][0,c,Company]"),
                 "SELECT p.name, c.title FROM person p JOIN company c ON p.employer_id = c.id", False, id="fk-call"),
    pytest.param(query("[1,title,c][1,name,p]", "[14,staff,c,[5,,p]]", "[0,c,Company][0,p,Person]"),
                 "SELECT c.title, p.name FROM company c JOIN person p ON p.employer_id = c.id", False, id="fkt-call"),
    pytest.param(query("[1,name,p][1,name,q]", "[14,knows,p,[5,,q]]", PQ),
                 "SELECT p.name, q.name FROM person p JOIN rel_person_knows_person k ON k.source_id = p.id "
                 "JOIN person q ON q.id = k.target_id", False, id="bridge-call"),
    pytest.param(query("[1,name,p][1,name,q]", "[14,knows,p,[5,,q][5,optional,true]]", PQ),
                 "SELECT p.name, q.name FROM person p LEFT JOIN rel_person_knows_person k ON k.source_id = p.id "
                 "LEFT JOIN person q ON q.id = k.target_id", False, id="optional-call"),
    pytest.param(query("[1,name,p][1,title,c]", "[14,employer,p,[5,,c]][2,%3D,,[1,title,c][5,,%27Zeta%27]]",
                       "[0,p,Person][0,c,Company[5,optional,true]]"),
                 "SELECT p.name, c.title FROM person p LEFT JOIN company c ON p.employer_id = c.id AND c.title = 'Zeta'",
                 False, id="optional-variable"),
    pytest.param(query("[1,name,p]", "[14,employer,p,[5,,c]][6,NOT,,[8,IS NOT NULL,,[0,c,Company]]]",
                       "[0,p,Person][0,c,Company[5,optional,true]]"),
                 "SELECT name FROM person WHERE employer_id IS NULL", False, id="optional-absent"),
    pytest.param(query("[1,title,e][1,name,p]", "", "[0,p,Person][0,e,Company[1,employer,p]]"),
                 "SELECT c.title, p.name FROM person p JOIN company c ON p.employer_id = c.id", False, id="path"),
    pytest.param(query("[1,name,p][1,email,p]", "", P),
                 "SELECT p.name, e.email FROM person p JOIN rel_person_email e ON e.source_id = p.id", False,
                 id="value-bridge"),
    pytest.param(query("[1,name,p][0,v,Primitive]", "[2,%3D,,[1,score,p[5,,2024]][0,v,Primitive]]",
                       "[0,p,Person][0,v,Primitive]"),
                 "SELECT p.name, s.score FROM person p JOIN rel_person_score s ON s.source_id = p.id AND s.year = 2024",
                 False, id="indexed-value-binds-primitive"),
    pytest.param(query("[1,name,q][0,w,Primitive]", "[27,ships,p,[5,,q][0,w,Primitive][5,,7]]",
                       "[0,p,Person][0,q,Person][0,w,Primitive]"),
                 "SELECT q.name, s.weight FROM shipments s JOIN person q ON q.id = s.dst WHERE s.day = 7", False,
                 id="valued-call"),
    pytest.param(query("[1,since,jt_p%01knows%01q][1,name,q]", "[14,knows,p,[5,,q]][2,%3D,,[1,name,p][5,,%27Ann%27]]",
                       PQ),
                 "SELECT k.since, q.name FROM rel_person_knows_person k JOIN person q ON q.id = k.target_id "
                 "WHERE k.source_id = 1", False, id="bridge-property"),
    pytest.param(query("[1,id,j]", "[14,link,i,[5,,j]]", "[0,i,Item][0,j,Item]"),
                 "SELECT target_id FROM rel_item_link_item WHERE source_id IN ('Item:1', 'Book:2')", False,
                 id="qualified-end"),
    pytest.param(query("[1,title,c][7,n,,[6,count,,[0,p,Person]]][7,a,,[6,avg,,[1,age,p]]]",
                       "[14,employer,p,[5,,c]][2,%3E,,[6,count,,[0,p,Person]][5,,1]]", "[0,p,Person][0,c,Company]",
                       "[12,,,[0,c,Company]]"),
                 "SELECT c.title, count(*), avg(p.age) FROM person p JOIN company c ON p.employer_id = c.id "
                 "GROUP BY c.title HAVING count(*) > 1", False, id="group-having"),
    pytest.param(query("[1,title,c][7,n,,[6,count,,[0,p,Person][12,,,[0,c,Company]]]]"
                       "[7,share,,[2,%2F,,[6,count,,[0,p,Person][12,,,[0,c,Company]]][6,count,,[0,p,Person]"
                       "[5,marlo_scalar_agg,true]]]]",
                       "[14,employer,p,[5,,c]]", "[0,p,Person][0,c,Company]", "[12,,,[0,c,Company]]"),
                 "SELECT c.title, count(*), count(*) / (SELECT count(*) FROM person WHERE employer_id IS NOT NULL) "
                 "FROM person p JOIN company c ON p.employer_id = c.id GROUP BY c.title", False, id="scalar-aggregate"),
    pytest.param(query("[7,s,,[6,sum,,[1,age,p][11,,,[2,%3E,,[1,age,p][5,,25]]]]][7,j,,[6,string_join,,[1,name,p]"
                       "[6,string_join_sep,,[5,,%27%2C%27]]]]", "", P),
                 "SELECT sum(age) FILTER (WHERE age > 25), string_agg(name, ',') FROM person", False,
                 id="aggregate-filter"),
    pytest.param(query("[1,name,p][4,%7C,,[1,nick,p][5,,%27none%27]]",
                       "[4,%7C,,[1,active,p][2,%3E,,[1,age,p][5,,35]]]", P),
                 "SELECT name, coalesce(nick, 'none') FROM person WHERE active OR age > 35", False,
                 id="disjunction-or-coalesce"),
    pytest.param(query("[1,name,p]", "[4,%7C,,[2,%21%3D,,[1,active,p][5,,True]][6,NOT,,[8,IS NOT NULL,,"
                       "[1,active,p]]]]", P),
                 "SELECT name FROM person WHERE active IS DISTINCT FROM true", False, id="lenient-negation"),
    pytest.param(query("[1,name,p]", "[2,in,,[1,age,p][26,,,[5,,20][5,,30]]][2,%3D,,[1,nick,p][5,,null]]", P),
                 "SELECT name FROM person WHERE age IN (20, 30) AND nick IS NULL", False, id="in-and-null"),
    pytest.param(query("[1,name,p]", "[2,%3D,,[1,name,p][5,,%27Di%27%27s%27]]", P),
                 "SELECT name FROM person WHERE name = 'Di''s'", False, id="quoted-string"),
    pytest.param(query("[7,u,,[6,Upper,,[1,name,p]]][7,l,,[6,log,,[1,age,p]]]", "", P),
                 "SELECT upper(name), ln(age) FROM person", False, id="functions"),
    pytest.param(query("[1,name,p]", "", P, "[12,,,]",
                       "[15,,,][16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]"),
                 "SELECT name FROM person ORDER BY age DESC LIMIT 2", True, id="top"),
    pytest.param(query("[1,name,p]", "", P, "[12,,,]",
                       "[15,,,][16,,,[5,limit,2][5,limit_kind,bottom][6,sort_key_DESC,,[1,nick,p]]]"),
                 "SELECT name FROM person ORDER BY nick ASC NULLS LAST LIMIT 2", True, id="bottom"),
    pytest.param(query("[1,col_0,u][7,n,,[6,count,,[0,u,union_1]]]", "", "[0,u,union_1]", "[12,,,[1,col_0,u]]",
                       "[15,,,[5,union_1,SELECT%20name%20AS%20col_0%20FROM%20person%20UNION%20ALL%20"
                       "SELECT%20%27Ann%27]]"),
                 "SELECT col_0, count(*) FROM (SELECT name AS col_0 FROM person UNION ALL SELECT 'Ann') "
                 "GROUP BY col_0", False, id="cte-concept"),
    pytest.param("[17,,UNION," + query("[1,name,p]", "[2,%3E,,[1,age,p][5,,35]]", P)
                 + query("[1,name,p]", "[2,%3E,,[1,age,p][5,,45]]", P) + "]",
                 "SELECT name FROM person WHERE age > 35 UNION SELECT name FROM person WHERE age > 45", False,
                 id="union"),
    pytest.param("[17,,UNION%20ALL," + query("[1,name,p]", "[2,%3E,,[1,age,p][5,,35]]", P)
                 + query("[1,name,p]", "[2,%3E,,[1,age,p][5,,45]]", P) + "]",
                 "SELECT name FROM person WHERE age > 35 UNION ALL SELECT name FROM person WHERE age > 45", False,
                 id="union-all"),
    pytest.param("[17,,EXCEPT," + query("[1,name,p]", "", P) + query("[1,name,p]", "[2,%3E,,[1,age,p][5,,35]]", P)
                 + "]",
                 "SELECT name FROM person EXCEPT SELECT name FROM person WHERE age > 35", False, id="except"),
]


@pytest.mark.parametrize(("ast", "expected_sql", "ordered"), CASES)
def test_data_frame_road_matches_hand_written_sql(con, ast, expected_sql, ordered):
    got = con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall()
    expected = con.execute(expected_sql).fetchall()
    key = repr
    assert (got if ordered else sorted(got, key=key)) == (expected if ordered else sorted(expected, key=key))
    # the compile road answers the SQL that the data-frame road ran
    compiled = con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    rerun = con.execute(compiled).fetchall()
    assert (rerun if ordered else sorted(rerun, key=key)) == (got if ordered else sorted(got, key=key))


def test_output_column_names(con):
    ast = query("[1,name,p][1,name,q][7,since,,[1,since,jt_p%01knows%01q]][1,active,p][6,count,,][6,max,,[1,age,q]]",
                "[14,knows,p,[5,,q]]", PQ, "[12,,,[1,name,p][1,name,q][1,since,jt_p%01knows%01q][1,active,p]]")
    names = [column[0] for column in con.execute(f'SELECT * FROM "marlo_query_{ast}"').description]
    assert names == ["p_name", "q_name", "since", "active", "val", "val_1"]


def test_road_works_nested_and_sees_the_callers_temp_tables(con):
    con.execute("CREATE TEMP TABLE df_9 AS SELECT * FROM (VALUES (1, 'x'), (2, 'y')) t(k, v)")
    ast = query("[1,v,df_9]", "[2,%3E,,[1,k,df_9][5,,1]]", "[0,df_9,df_9]")
    wrapped = ("SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY __exec_sql_rownum)), '[]') FROM "
               "(SELECT sub AS __exec_sql_row, row_number() OVER () AS __exec_sql_rownum FROM "
               f'(SELECT * FROM "marlo_query_{ast}") sub) __exec_sql_numbered')
    assert con.execute(wrapped).fetchone()[0] == '[{"v":"y"}]'


def test_contradiction_flag_follows_the_last_compile(con):
    con.execute("SELECT marlo_compile_ast(?)", [query("[1,name,p]", "[2,%3D%3D,,[5,,1][5,,2]]", P)]).fetchall()
    assert con.execute("SELECT marlo_last_compile_was_contradiction()").fetchone()[0] is True
    rows = con.execute(f'SELECT * FROM "marlo_query_{query("[1,name,p]", "[5,,False]", P)}"').fetchall()
    assert rows == []
    con.execute("SELECT marlo_compile_ast(?)", [query("[1,name,p]", "", P)]).fetchall()
    assert con.execute("SELECT marlo_last_compile_was_contradiction()").fetchone()[0] is False
    assert con.execute("SELECT marlo_asserted_key_compile_count()").fetchone()[0] == 0


def test_parameter_marker_passes_through(con):
    sql = con.execute("SELECT marlo_compile_ast(?)",
                      [query("[1,name,p]", "[2,%3E,,[1,age,p][5,,%27__MARLO_PARAM_min_age__%27]]", P)]).fetchone()[0]
    assert "\"p\".\"age\" > '__MARLO_PARAM_min_age__'" in sql
    assert con.execute(sql.replace("'__MARLO_PARAM_min_age__'", "$min_age"), {"min_age": 35}).fetchall() == [
        ("Bob",), ("Di's",)]


@pytest.mark.parametrize(("ast", "fragment"), [
    (query("[1,name,p]", "", "[0,p,Persn]"), "unknown concept 'Persn' for variable 'p': did you mean Person?"),
    (query("[1,agee,p]", "", P), "concept Person has no property or relationship 'agee'"),
    (query("[1,name,p]", "", "[0,p,Person[16,,,]]"), "the repetition of path walk 'p' has 0 children"),
    (query("[1,name,p]", "[2,%3D,,[1,name,p][6,cast,,[1,age,p][5,,%27INTEGER)%3B%20DROP%20TABLE%20person%27]]]", P),
     "is not a SQL type name"),
])
def test_refusals_reach_the_caller_with_their_reason(con, ast, fragment):
    with pytest.raises(duckdb.Error, match=None) as compile_road:
        con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchall()
    assert fragment in str(compile_road.value)
    with pytest.raises(duckdb.Error) as data_frame_road:
        con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall()
    assert fragment in str(data_frame_road.value)
    assert con.execute("SELECT count(*) FROM person").fetchone()[0] == 4


def test_dataframe_road_records_its_compile_for_the_calling_connection_only(con):
    contradictory = query("[1,name,p]", "[5,,False]", P)
    plain = query("[1,name,p]", "", P)
    other = con.cursor()
    assert con.execute(f'SELECT * FROM "marlo_query_{contradictory}"').fetchall() == []
    assert con.execute("SELECT marlo_last_compile_was_contradiction()").fetchone()[0] is True
    assert other.execute(f'SELECT * FROM "marlo_query_{plain}"').fetchall()
    assert other.execute("SELECT marlo_last_compile_was_contradiction()").fetchone()[0] is False
    # the other connection's compile left this one's answer alone
    assert con.execute("SELECT marlo_last_compile_was_contradiction()").fetchone()[0] is True


def test_compile_note_leaves_no_trace_in_the_plan(con):
    plan = con.execute(f'EXPLAIN SELECT * FROM "marlo_query_{query("[1,name,p]", "", P)}"').fetchall()
    text = "\n".join(row[1] for row in plan)
    assert "marlo_note_compile" not in text and "FILTER" not in text


def test_a_repeated_query_follows_catalog_changes(con):
    ast = query("[1,name,p]", "[2,%3D,,[1,id,p][5,,2]]", P)
    assert con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall() == [("Bob",)]
    # the same text again after the property is mapped to another column: compiled anew
    con.execute("SELECT marlo_register_property('Person', 'name', 'nick')").fetchall()
    try:
        assert con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall() == [("bobby",)]
    finally:
        con.execute("SELECT marlo_register_property('Person', 'name', 'name')").fetchall()
    assert con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall() == [("Bob",)]
