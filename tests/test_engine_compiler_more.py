"""The engine's compiler end to end beyond plain joins: negation scoping, aggregates of their own,
windows and top-k, nested queries, contradictions and joins left out on enforced foreign keys.
Each AST runs on the data-frame road and through marlo_compile_ast, against a hand-written query."""
from __future__ import annotations

import pathlib

import duckdb
import pytest

import tolvin_duckdb

EXTENSION = pathlib.Path(tolvin_duckdb.__file__).resolve().parent / "marlo.duckdb_extension"

pytestmark = pytest.mark.skipif(not EXTENSION.exists(), reason="marlo.duckdb_extension has not been built")

SCHEMA = """
CREATE TABLE company(id INTEGER PRIMARY KEY, title VARCHAR);
CREATE TABLE person(id INTEGER PRIMARY KEY, name VARCHAR, dept VARCHAR, score INTEGER, age INTEGER,
                    employer_id INTEGER);
CREATE TABLE rel_person_knows_person(source_id INTEGER, target_id INTEGER);
INSERT INTO company VALUES (10, 'Acme'), (11, 'Zeta'), (12, 'Void');
INSERT INTO person VALUES
    (1, 'Ann', 'ops', 90, 30, 10), (2, 'Bob', 'ops', 70, 41, 10), (3, 'Cy', 'ops', 70, 25, 11),
    (4, 'Di', 'dev', 95, 52, 11), (5, 'Ed', 'dev', NULL, 35, NULL), (6, 'Flo', 'dev', 60, 28, 10),
    (7, 'Gus', NULL, 80, 61, NULL);
INSERT INTO rel_person_knows_person VALUES (1, 2), (2, 1), (1, 3), (3, 4), (4, 5), (6, 1);
"""


def _register(connection: duckdb.DuckDBPyConnection) -> None:
    for row in [("Person", "person", "id", ""), ("Company", "company", "id", "")]:
        connection.execute("SELECT marlo_register_concept(?, ?, ?, ?);", list(row)).fetchall()
    for row in [("Person", "name", "name"), ("Person", "dept", "dept"), ("Person", "score", "score"),
                ("Person", "age", "age"), ("Company", "title", "title")]:
        connection.execute("SELECT marlo_register_property(?, ?, ?);", list(row)).fetchall()
    for row in [("Person", "employer", "Company", "FK:employer_id"),
                ("Company", "staff", "Person", "FKT:employer_id"),
                ("Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id")]:
        connection.execute("SELECT marlo_register_relationship(?, ?, ?, ?);", list(row)).fetchall()


@pytest.fixture(scope="module")
def con() -> duckdb.DuckDBPyConnection:
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    connection.execute(SCHEMA)
    _register(connection)
    yield connection
    connection.close()


def query(projections: str, filters: str, concepts: str, groups: str = "[12,,,]", tail: str = "[15,,,]") -> str:
    return f"[9,,,[10,,,{projections}][11,,,{filters}]{groups}[13,,,{concepts}]{tail}]"


def sort_keys(*keys: str) -> str:
    return "[6,sort_keys,," + "".join(keys) + "]"


P = "[0,p,Person]"
PQ = "[0,p,Person][0,q,Person]"
CP = "[0,c,Company][0,p,Person]"
EMPLOYS = "[14,employer,p,[5,,c]]"
BY_SCORE_DESC = sort_keys("[6,sort_key_DESC,,[1,score,p]]")
BY_AGE = sort_keys("[6,sort_key_ASC,,[1,age,p]]")


def rows(con: duckdb.DuckDBPyConnection, sql: str, ordered: bool) -> list:
    result = con.execute(sql).fetchall()
    return result if ordered else sorted(result, key=repr)


def run_both_roads(con: duckdb.DuckDBPyConnection, ast: str, ordered: bool = False) -> tuple[list, str]:
    frame_rows = rows(con, f'SELECT * FROM "marlo_query_{ast}"', ordered)
    compiled = con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert rows(con, compiled, ordered) == frame_rows
    return frame_rows, compiled


# (AST, hand-written SQL giving the same rows, whether the order is part of the answer)
NEGATION = [
    pytest.param(query("[1,name,p]", "[6,NOT,,[14,knows,p,[5,,q]]]", PQ),
                 "SELECT name FROM person WHERE id NOT IN (SELECT source_id FROM rel_person_knows_person)",
                 id="knows-nobody"),
    pytest.param(query("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][2,%3E,,[1,age,q][5,,40]]]]", PQ),
                 "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_knows_person k "
                 "JOIN person q ON q.id = k.target_id WHERE k.source_id = p.id AND q.age > 40)",
                 id="knows-nobody-over-40"),
    pytest.param(query("[1,name,p][1,name,q]", "[14,knows,p,[5,,q]][6,NOT,,[14,knows,q,[5,,p]]]", PQ),
                 "SELECT p.name, q.name FROM rel_person_knows_person k JOIN person p ON p.id = k.source_id "
                 "JOIN person q ON q.id = k.target_id WHERE NOT EXISTS (SELECT 1 FROM rel_person_knows_person b "
                 "WHERE b.source_id = k.target_id AND b.target_id = k.source_id)", id="one-way-acquaintance"),
    pytest.param(query("[1,name,p]", "[6,NOT,,[14,employer,p,[5,,c]]]", "[0,p,Person][0,c,Company]"),
                 "SELECT name FROM person WHERE employer_id IS NULL", id="no-employer"),
    pytest.param(query("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][6,NOT,,[14,knows,q,[5,,r]]]]]",
                       "[0,p,Person][0,q,Person][0,r,Person]"),
                 "SELECT name FROM person p WHERE NOT EXISTS (SELECT 1 FROM rel_person_knows_person k "
                 "WHERE k.source_id = p.id AND k.target_id NOT IN (SELECT source_id FROM rel_person_knows_person))",
                 id="knows-only-people-who-know-someone"),
    pytest.param(query("[1,name,p]", "[4,%7C,,[14,knows,p,[5,,q]][2,%3E,,[1,age,p][5,,50]]]", PQ),
                 "SELECT name FROM person WHERE id IN (SELECT source_id FROM rel_person_knows_person) OR age > 50",
                 id="call-under-or"),
    pytest.param(query("[1,title,c]", "[2,%3D%3D,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]", CP),
                 "SELECT title FROM company WHERE id NOT IN (SELECT employer_id FROM person WHERE employer_id "
                 "IS NOT NULL)", id="count-is-zero"),
    pytest.param(query("[1,title,c]", "[2,%21%3D,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]", CP),
                 "SELECT title FROM company WHERE id IN (SELECT employer_id FROM person)", id="count-is-not-zero"),
]

AGGREGATES = [
    pytest.param(query("[1,title,c][7,n,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]][12,,,[0,c,Company]]]]",
                       "", CP, "[12,,,[0,c,Company]]"),
                 "SELECT title, (SELECT count(*) FROM person WHERE employer_id = company.id) FROM company",
                 id="private-count-keeps-empty-companies"),
    pytest.param(query("[1,title,c][7,n,,[6,count,,[0,q,Person][11,,,[14,employer,q,[5,,c]]"
                       "[2,%3E,,[1,age,q][5,,29]]][12,,,[0,c,Company]]]][7,a,,[6,avg,,[1,age,p][12,,,[0,c,Company]]]]",
                       EMPLOYS, "[0,c,Company][0,p,Person][0,q,Person]", "[12,,,[0,c,Company]]"),
                 "SELECT c.title, (SELECT count(*) FROM person q WHERE q.employer_id = c.id AND q.age > 29), "
                 "avg(p.age) FROM company c JOIN person p ON p.employer_id = c.id GROUP BY c.id, c.title",
                 id="private-count-beside-grouped-average"),
    pytest.param(query("[1,name,p][7,n,,[6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]]]]",
                       "[2,%3E%3D,,[6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]]][5,,1]]", PQ),
                 "SELECT name, count(*) FROM person p JOIN rel_person_knows_person k ON k.source_id = p.id "
                 "GROUP BY p.id, name HAVING count(*) >= 1", id="private-count-projected-and-filtered"),
    pytest.param(query("[1,dept,p][1,employer,p][7,d,,[6,sum,,[1,score,p][12,,,[1,dept,p]]]]"
                       "[7,de,,[6,sum,,[1,score,p][12,,,[1,dept,p][1,employer,p]]]]", "", P,
                       "[12,,,[1,dept,p][1,employer,p]]"),
                 "SELECT dept, employer_id, (SELECT sum(score) FROM person i WHERE i.dept IS NOT DISTINCT FROM "
                 "o.dept), sum(score) FROM person o GROUP BY dept, employer_id", id="two-groupings"),
    pytest.param(query("[1,dept,p][7,n,,[6,count,,[0,p,Person]]][7,t,,[6,count,,[0,p,Person]"
                       "[5,marlo_scalar_agg,true]]]", "", P, "[12,,,[1,dept,p]]"),
                 "SELECT dept, count(*), (SELECT count(*) FROM person) FROM person GROUP BY dept", id="scalar-mark"),
    pytest.param(query("[7,n,,[6,count,,[6,distinct,,[1,dept,p]]]][7,w,,[6,sum,,[6,distinct,,[1,score,p]]]]", "", P),
                 "SELECT count(DISTINCT dept), sum(DISTINCT score) FROM person", id="distinct-aggregates"),
    pytest.param(query("[1,dept,p][7,g,,[6,grouping,,[1,dept,p]]][7,n,,[6,count,,]]", "", P, "[12,rollup,,[1,dept,p]]"),
                 "SELECT dept, grouping(dept), count(*) FROM person GROUP BY ROLLUP(dept)", id="rollup-grouping"),
    pytest.param(query("[1,name,p][7,band,,[6,coalesce,,[6,,,[5,,%27old%27][11,,,[2,%3E,,[1,age,p][5,,40]]]]"
                       "[5,,%27young%27]]]", "", P),
                 "SELECT name, CASE WHEN age > 40 THEN 'old' ELSE 'young' END FROM person", id="case-arm"),
]

NESTED = [
    pytest.param(query("[1,name,p]", "[2,in,,[1,age,p][9,,,[10,,,[1,age,q]][11,,,[2,%3E,,[1,score,q][5,,75]]]"
                       "[12,,,][13,,,[0,q,Person]][15,,,]]]", P),
                 "SELECT name FROM person WHERE age IN (SELECT age FROM person WHERE score > 75)", id="in-query"),
    pytest.param(query("[1,name,p]", "[2,%3E,,[1,age,p][9,,,[10,,,[6,avg,,[1,age,q]]][11,,,][12,,,]"
                       "[13,,,[0,q,Person]][15,,,]]]", P),
                 "SELECT name FROM person WHERE age > (SELECT avg(age) FROM person)", id="scalar-query"),
    pytest.param("[17,,UNION," + query("[1,name,p]", "[6,NOT,,[14,knows,p,[5,,q]]]", PQ)
                 + query("[1,name,p]", "[2,%3E,,[1,age,p][5,,50]]", P) + "]",
                 "SELECT name FROM person WHERE id NOT IN (SELECT source_id FROM rel_person_knows_person) "
                 "UNION SELECT name FROM person WHERE age > 50", id="union-of-negation"),
]


@pytest.mark.parametrize(("ast", "expected_sql"), NEGATION + AGGREGATES + NESTED)
def test_rows_match_hand_written_sql(con, ast, expected_sql):
    got, _ = run_both_roads(con, ast)
    assert got == rows(con, expected_sql, False)


def test_negated_bridge_keeps_the_anti_join_shape(con):
    _, compiled = run_both_roads(con, NEGATION[2].values[0])
    assert 'NOT(EXISTS (SELECT 1 FROM "rel_person_knows_person" WHERE ' in compiled


# (window record, the same window in DuckDB over person)
WINDOWS = [
    pytest.param(f"[6,rank,,[12,,,[1,dept,p]]{BY_SCORE_DESC}]",
                 "rank() OVER (PARTITION BY dept ORDER BY score DESC NULLS FIRST)", id="rank"),
    pytest.param(f"[6,dense_rank,,[12,,,]{BY_SCORE_DESC}]", "dense_rank() OVER (ORDER BY score DESC NULLS FIRST)",
                 id="dense_rank"),
    pytest.param(f"[6,row_number,,[12,,,]{BY_AGE}]", "row_number() OVER (ORDER BY age)", id="row_number"),
    pytest.param(f"[6,percent_rank,,[12,,,]{BY_AGE}]", "percent_rank() OVER (ORDER BY age)", id="percent_rank"),
    pytest.param(f"[6,cume_dist,,[12,,,[1,dept,p]]{BY_AGE}]", "cume_dist() OVER (PARTITION BY dept ORDER BY age)",
                 id="cume_dist"),
    pytest.param(f"[6,first_value,,[1,name,p][12,,,[1,dept,p]]{BY_AGE}]",
                 "first_value(name) OVER (PARTITION BY dept ORDER BY age)", id="first_value"),
    pytest.param(f"[6,last_value,,[1,name,p][12,,,[1,dept,p]]{BY_AGE}]",
                 "last_value(name) OVER (PARTITION BY dept ORDER BY age ROWS BETWEEN UNBOUNDED PRECEDING AND "
                 "UNBOUNDED FOLLOWING)", id="last_value"),
    pytest.param(f"[6,nth_value,,[1,name,p][12,,,]{BY_AGE}[6,window_index,,[5,,2]]]",
                 "nth_value(name, 2) OVER (ORDER BY age ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)",
                 id="nth_value"),
    pytest.param(f"[6,cumsum_asc,,[1,score,p][12,,,[1,dept,p]]{BY_AGE}]",
                 "sum(score) OVER (PARTITION BY dept ORDER BY age ROWS UNBOUNDED PRECEDING)", id="cumsum_asc"),
    pytest.param(f"[6,cummax_asc,,[1,score,p][12,,,]{BY_AGE}]",
                 "max(score) OVER (ORDER BY age ROWS UNBOUNDED PRECEDING)", id="cummax_asc"),
    pytest.param(f"[6,cummin_asc,,[1,score,p][12,,,]{BY_AGE}]",
                 "min(score) OVER (ORDER BY age ROWS UNBOUNDED PRECEDING)", id="cummin_asc"),
    pytest.param("[6,sum_over,,[1,score,p][12,,,[1,dept,p]]]", "sum(score) OVER (PARTITION BY dept)", id="sum_over"),
    pytest.param("[6,avg_over,,[1,age,p][12,,,]]", "avg(age) OVER ()", id="avg_over"),
    pytest.param("[6,min_over,,[1,name,p][12,,,[1,dept,p]]]", "min(name) OVER (PARTITION BY dept)", id="min_over"),
    pytest.param("[6,max_over,,[1,age,p][12,,,[1,dept,p]]]", "max(age) OVER (PARTITION BY dept)", id="max_over"),
    pytest.param("[6,count_over,,[12,,,[1,dept,p]]]", "count(*) OVER (PARTITION BY dept)", id="count_over"),
    pytest.param("[6,count_over,,[1,score,p][12,,,]]", "count(score) OVER ()", id="count_over-of-values"),
    pytest.param(f"[6,lag,,[1,name,p][12,,,]{BY_AGE}[6,lag_offset,,[5,,1]]]", "lag(name) OVER (ORDER BY age)",
                 id="lag"),
    pytest.param(f"[6,lead,,[1,score,p][12,,,[1,dept,p]]{BY_AGE}[6,lag_offset,,[5,,2]][6,lag_default,,[5,,0]]]",
                 "lead(score, 2, 0) OVER (PARTITION BY dept ORDER BY age)", id="lead-with-default"),
]


@pytest.mark.parametrize(("window", "expected"), WINDOWS)
def test_every_window_function(con, window, expected):
    got, _ = run_both_roads(con, query(f"[1,id,p][7,w,,{window}]", "", P))
    assert got == rows(con, f"SELECT id, {expected} FROM person", False)


TOP_K = [
    pytest.param(query("[1,dept,p][1,name,p]", f"[6,top,1,[12,,,[1,dept,p]]{BY_SCORE_DESC}]", P),
                 "SELECT dept, name FROM person QUALIFY row_number() OVER (PARTITION BY dept ORDER BY score DESC "
                 "NULLS FIRST) <= 1", id="top-1-per-dept"),
    pytest.param(query("[1,title,c][1,name,p]", f"{EMPLOYS}[6,bottom,2,[12,,,[0,c,Company]]{BY_SCORE_DESC}]",
                       "[0,p,Person][0,c,Company]"),
                 "SELECT c.title, p.name FROM person p JOIN company c ON p.employer_id = c.id QUALIFY "
                 "row_number() OVER (PARTITION BY c.id ORDER BY p.score ASC NULLS LAST) <= 2",
                 id="bottom-2-per-company"),
    pytest.param(query("[1,name,p]", "[2,=,,[5,,1][5,,1]]", P, "[12,,,]",
                       "[15,,,][16,,,[5,limit,3][5,limit_kind,top][6,sort_key_DESC,,[1,score,p]]"
                       "[6,sort_key_ASC,,[1,name,p]]]"),
                 "SELECT name FROM person ORDER BY score DESC NULLS FIRST, name LIMIT 3", id="ungrouped-top"),
]


@pytest.mark.parametrize(("ast", "expected_sql"), TOP_K)
def test_top_k(con, ast, expected_sql):
    ordered = "[16," in ast
    got, _ = run_both_roads(con, ast, ordered)
    assert got == rows(con, expected_sql, ordered)


def test_grouped_top_k_with_a_parameter_limit(con):
    ast = query("[1,dept,p][1,name,p]", f"[6,top,Parameter(k),[12,,,[1,dept,p]]{BY_SCORE_DESC}]", P)
    compiled = con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert "'__MARLO_PARAM_k__'" in compiled
    got = sorted(con.execute(compiled.replace("'__MARLO_PARAM_k__'", "$k"), {"k": 2}).fetchall(), key=repr)
    per_dept: dict = {}
    for dept, _ in got:
        per_dept[dept] = per_dept.get(dept, 0) + 1
    assert per_dept == {"ops": 2, "dev": 2, None: 1}


@pytest.mark.parametrize("filters", [
    pytest.param("[2,%3E,,[1,age,p][5,,50]][2,%3C,,[1,age,p][5,,40]]", id="empty-range"),
    pytest.param("[2,%3D,,[1,dept,p][5,,%27ops%27]][2,%21%3D,,[1,dept,p][5,,%27ops%27]]", id="equal-and-differ"),
    pytest.param("[2,in,,[1,age,p][26,,,[5,,30][5,,41]]][2,%3E%3D,,[1,age,p][5,,42]]", id="list-outside-bound"),
    pytest.param("[2,%3D%3D,,[5,,1][5,,2]]", id="partition-pruned"),
])
def test_contradictions_set_the_flag_and_return_no_rows(con, filters):
    ast = query("[1,name,p][1,age,p]", filters, P)
    result = con.execute(f'SELECT * FROM "marlo_query_{ast}"')
    assert [column[0] for column in result.description] == ["name", "age"]
    assert result.fetchall() == []
    assert con.execute("SELECT marlo_last_compile_was_contradiction()").fetchone()[0] is True
    compiled = con.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert con.execute("SELECT marlo_last_compile_was_contradiction()").fetchone()[0] is True
    assert con.execute(compiled).fetchall() == []


def test_satisfiable_bounds_are_no_contradiction(con):
    ast = query("[1,name,p]", "[2,%3E%3D,,[1,age,p][5,,30]][2,%3C%3D,,[1,age,p][5,,30]]", P)
    assert con.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall() == [("Ann",)]
    assert con.execute("SELECT marlo_last_compile_was_contradiction()").fetchone()[0] is False


ENFORCED_SCHEMA = (
    SCHEMA.replace("employer_id INTEGER);", "employer_id INTEGER REFERENCES company(id));")
    .replace(
        "CREATE TABLE rel_person_knows_person(source_id INTEGER, target_id INTEGER);",
        "CREATE TABLE rel_person_knows_person(source_id INTEGER REFERENCES person(id), "
        "target_id INTEGER REFERENCES person(id));",
    )
)


def _engine(schema: str) -> duckdb.DuckDBPyConnection:
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    connection.execute("LOAD '" + str(EXTENSION).replace("'", "''") + "';")
    connection.execute(schema)
    _register(connection)
    return connection


@pytest.fixture
def enforced() -> duckdb.DuckDBPyConnection:
    connection = _engine(ENFORCED_SCHEMA)
    yield connection
    connection.close()


@pytest.fixture
def keyed() -> duckdb.DuckDBPyConnection:
    """Foreign keys only registered with the engine: DuckDB enforces none of them."""
    connection = _engine(SCHEMA)
    for row in [["person", "employer_id", "company", "id"], ["rel_person_knows_person", "source_id", "person", "id"],
                ["rel_person_knows_person", "target_id", "person", "id"]]:
        connection.execute("SELECT marlo_register_fk(?, ?, ?, ?);", row).fetchall()
    yield connection
    connection.close()


def _count(connection: duckdb.DuckDBPyConnection) -> int:
    return connection.execute("SELECT marlo_asserted_key_compile_count()").fetchone()[0]


TWO_HOPS = query("[1,name,p][1,name,r]", "[14,knows,p,[5,,q]][14,knows,q,[5,,r]]", "[0,p,Person][0,q,Person][0,r,Person]")
ELIMINABLE = [
    pytest.param(query("[1,name,p]", EMPLOYS, "[0,p,Person][0,c,Company]"), '"company"', id="fk-call"),
    pytest.param(query("[1,name,p]", "[14,staff,c,[5,,p]]", CP), '"company"', id="fkt-call"),
    pytest.param(query("[1,dept,p][7,n,,[6,count,,[0,p,Person]]]", "", "[0,p,Person][0,c,Company[1,employer,p]]",
                       "[12,,,[1,dept,p]]"), '"company"', id="path-under-grouping"),
    pytest.param(TWO_HOPS, '"person" AS "q"', id="two-hops-over-bridges"),
]


@pytest.mark.parametrize("ast, joined", ELIMINABLE)
def test_join_left_out_on_an_enforced_key(enforced, ast, joined):
    compiled = enforced.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert joined not in compiled
    # SQL text resting on a key is counted, so that nobody keeps it past a change of the table.
    assert _count(enforced) == 1
    enforced.execute("SET marlo_no_asserted_key_elimination = true")
    kept = enforced.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert joined in kept
    # The data-frame road keeps only the AST and compiles it again each run: nothing to count.
    frame = sorted(enforced.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall(), key=repr)
    assert _count(enforced) == 1
    assert sorted(enforced.execute(compiled).fetchall(), key=repr) == frame
    assert sorted(enforced.execute(kept).fetchall(), key=repr) == frame


@pytest.mark.parametrize(
    "ast, orphan, hand",
    [
        pytest.param(query("[1,name,p]", EMPLOYS, "[0,p,Person][0,c,Company]"),
                     "INSERT INTO person VALUES (8, 'Hal', 'ops', 1, 1, 99)",
                     "SELECT p.name FROM person p JOIN company c ON p.employer_id = c.id", id="fk-call"),
        pytest.param(TWO_HOPS, "INSERT INTO rel_person_knows_person VALUES (2, 77), (77, 4)",
                     "SELECT p.name, r.name FROM person p JOIN rel_person_knows_person k1 ON k1.source_id = p.id "
                     "JOIN person q ON q.id = k1.target_id JOIN rel_person_knows_person k2 ON k2.source_id = q.id "
                     "JOIN person r ON r.id = k2.target_id", id="two-hops-over-bridges"),
    ],
)
def test_a_key_only_registered_leaves_every_join_in(keyed, ast, orphan, hand):
    # The registration judged the rows of its moment; a row written afterwards breaks the key.
    keyed.execute(orphan)
    expected = sorted(keyed.execute(hand).fetchall(), key=repr)
    compiled = keyed.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert sorted(keyed.execute(compiled).fetchall(), key=repr) == expected
    assert sorted(keyed.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall(), key=repr) == expected
    assert _count(keyed) == 0


def test_enforced_key_is_read_again_for_every_compile(enforced):
    ast = query("[1,name,p]", EMPLOYS, "[0,p,Person][0,c,Company]")
    statement = f'SELECT * FROM "marlo_query_{ast}"'
    assert len(enforced.execute(statement).fetchall()) == 5
    # The table made again without its constraint, and a row written that the constraint refused.
    enforced.execute("CREATE TABLE person_copy AS SELECT * FROM person")
    enforced.execute("DROP TABLE rel_person_knows_person")
    enforced.execute("DROP TABLE person")
    enforced.execute("ALTER TABLE person_copy RENAME TO person")
    enforced.execute("INSERT INTO person VALUES (8, 'Hal', 'ops', 1, 1, 99)")
    assert len(enforced.execute(statement).fetchall()) == 5
    compiled = enforced.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert '"company"' in compiled


def test_join_kept_when_the_parent_is_read_or_no_key_is_enforced(enforced, con):
    reads_title = query("[1,name,p][1,title,c]", EMPLOYS, "[0,p,Person][0,c,Company]")
    assert '"company"' in enforced.execute("SELECT marlo_compile_ast(?)", [reads_title]).fetchone()[0]
    unkeyed = query("[1,name,p]", EMPLOYS, "[0,p,Person][0,c,Company]")
    assert '"company"' in con.execute("SELECT marlo_compile_ast(?)", [unkeyed]).fetchone()[0]
    assert _count(enforced) == 0 and _count(con) == 0


def test_cached_column_types_are_read_again_after_a_catalog_clear(keyed):
    # The type of a bare column decides whether "|" reads as OR (BOOLEAN) or as COALESCE.
    def register_flagged(column_type: str, values: str) -> None:
        keyed.execute("SELECT marlo_clear_catalog()").fetchall()
        keyed.execute("DROP TABLE IF EXISTS flagged")
        keyed.execute(f"CREATE TABLE flagged(id INTEGER PRIMARY KEY, on_call {column_type})")
        keyed.execute(f"INSERT INTO flagged VALUES {values}")
        keyed.execute("SELECT marlo_register_concept('Flagged', 'flagged', 'id', '')").fetchall()
        keyed.execute("SELECT marlo_register_property('Flagged', 'on_call', 'on_call')").fetchall()

    ast = query("[1,id,f][7,v,,[4,%7C,,[1,on_call,f][2,%3D,,[1,id,f][5,,3]]]]", "", "[0,f,Flagged]")
    register_flagged("BOOLEAN", "(1, true), (2, false), (3, NULL)")
    for _ in range(2):
        assert sorted(keyed.execute(f'SELECT * FROM "marlo_query_{ast}"').fetchall()) == [
            (1, True), (2, False), (3, True)]
    register_flagged("INTEGER", "(1, 5), (2, 0), (3, NULL)")
    compiled = keyed.execute("SELECT marlo_compile_ast(?)", [ast]).fetchone()[0]
    assert "COALESCE(" in compiled and " OR " not in compiled


@pytest.fixture
def staff_model():
    from tolvin_duckdb.types import Integer, String

    model = tolvin_duckdb.Model()
    Company = model.Concept("Company", identify_by={"id": Integer})
    Company.title = model.Property(f"{Company} has {String:title}")
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.works_for = model.Property(f"{Person} works for {Company}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    model.con.execute("INSERT INTO company VALUES (10, 'Acme'), (11, 'Zeta')")
    model.con.execute("INSERT INTO person (id, age, works_for_id) VALUES (1, 30, 10), (2, 40, 11), (3, 50, NULL)")
    model.con.execute("INSERT INTO rel_person_knows_person VALUES (1, 2), (2, 3)")
    return model, Person, Company


def _same_rows_on_both_roads(model, query) -> list:
    frame = sorted(query.to_df().itertuples(index=False, name=None))
    sql = query.to_sql()
    assert sorted(model.con.execute(sql).fetchall()) == frame
    return frame


def test_dsl_negation_gives_the_same_rows_on_both_roads(staff_model):
    model, Person, _ = staff_model
    friend = Person.ref()
    assert _same_rows_on_both_roads(model, model.where(~Person.knows(friend)).select(Person.id)) == [(3,)]


def test_dsl_reference_equality_keeps_the_join_on_a_registered_key(staff_model):
    model, Person, Company = staff_model
    query = model.where(Person.works_for == Company).select(Person.id)
    assert _same_rows_on_both_roads(model, query) == [(1,), (2,)]
    # A person whose company does not exist is no answer, on either road, however the key was registered.
    model.con.execute("INSERT INTO person (id, age, works_for_id) VALUES (4, 20, 99)")
    hand = sorted(model.con.execute(
        "SELECT p.id FROM person p JOIN company c ON p.works_for_id = c.id").fetchall())
    assert hand == [(1,), (2,)]
    assert _same_rows_on_both_roads(model, query) == hand
    assert '"company"' in query.to_sql()
    titled = model.where(Person.works_for == Company, Company.title == "Zeta").select(Person.id)
    assert _same_rows_on_both_roads(model, titled) == [(2,)]


