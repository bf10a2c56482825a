"""The NOT EXISTS and ANTI JOIN rewrites: their output shape, their guards, and same rows in DuckDB."""
from __future__ import annotations

import duckdb
import pytest

from tolvin_duckdb.compiler.sql_postprocess import rewrite_anti_semijoin_exists, rewrite_not_exists

# --- NOT EXISTS -------------------------------------------------------------------

CROSS = (
    'SELECT "c"."id" FROM "comment" AS "c", "tag" AS "t1" '
    'WHERE "c"."score" > 1 AND NOT("c"."tag_id" = "t1"."id" AND "t1"."bad")'
)
CROSS_REWRITTEN = (
    'SELECT "c"."id" FROM "comment" AS "c" WHERE "c"."score" > 1 AND '
    'NOT EXISTS (SELECT 1 FROM "tag" AS "t1" WHERE "c"."tag_id" = "t1"."id" AND "t1"."bad")'
)


@pytest.mark.parametrize(
    "sql, expected",
    [
        (CROSS, CROSS_REWRITTEN),
        (
            CROSS + ' GROUP BY "c"."id" ORDER BY "c"."id"',
            CROSS_REWRITTEN + ' GROUP BY "c"."id" ORDER BY "c"."id"',
        ),
        (  # two negations on one alias: each gets its own copy of the entry
            'SELECT "c"."id" FROM "comment" AS "c", "tag" AS "t1" '
            'WHERE NOT("c"."tag_id" = "t1"."id") AND NOT("c"."score" = "t1"."id")',
            'SELECT "c"."id" FROM "comment" AS "c" WHERE '
            'NOT EXISTS (SELECT 1 FROM "tag" AS "t1" WHERE "c"."tag_id" = "t1"."id") AND '
            'NOT EXISTS (SELECT 1 FROM "tag" AS "t1" WHERE "c"."score" = "t1"."id")',
        ),
        (  # a table function with commas in its arguments stays one entry
            'SELECT "c"."id" FROM "comment" AS "c", range(1, 3) AS r, "tag" AS "t1" '
            'WHERE NOT("c"."tag_id" = "t1"."id")',
            'SELECT "c"."id" FROM "comment" AS "c", range(1, 3) AS r WHERE '
            'NOT EXISTS (SELECT 1 FROM "tag" AS "t1" WHERE "c"."tag_id" = "t1"."id")',
        ),
    ],
    ids=["plain", "group-order", "two-negations", "table-function"],
)
def test_negated_cross_products_become_not_exists(sql, expected):
    assert rewrite_not_exists(sql) == expected


@pytest.mark.parametrize(
    "sql",
    [
        CROSS.replace('SELECT "c"."id"', 'SELECT "c"."id", "t1"."id"'),  # alias used in select
        CROSS.replace('"c"."score" > 1', '"t1"."id" > 1'),  # alias in a plain condition
        CROSS + ' GROUP BY "t1"."id"',  # alias in GROUP BY
        'SELECT "c"."id" FROM "comment" AS "c", "tag" AS "t1" WHERE NOT("t1"."id" = 3)',  # own columns
        CROSS.replace('SELECT "c"."id"', "SELECT COUNT(*)"),
        CROSS.replace('SELECT "c"."id"', "SELECT count(1)"),
        CROSS.replace(", ", " JOIN "),
        'SELECT "c"."id" FROM "comment" AS "c"',  # no WHERE
        'SELECT "c"."id" FROM "comment" AS "c", "tag" AS "t1" WHERE ("c"."x" = 1)',
        'SELECT "c"."id" FROM "comment" AS "c", "tag" AS "t1" WHERE "c"."x" = "t1"."id"',
    ],
    ids=[
        "select-uses-alias", "plain-condition-uses-alias", "group-by-uses-alias", "own-columns",
        "asterisk", "numeric-aggregate", "join", "no-where", "paren-after-where", "no-negation",
    ],
)
def test_not_exists_leaves_other_blocks_unchanged(sql):
    assert rewrite_not_exists(sql) is sql


def _comment_db():
    con = duckdb.connect()
    con.execute('CREATE TABLE "comment" (id INTEGER, score INTEGER, tag_id INTEGER)')
    con.execute('CREATE TABLE "tag" (id INTEGER, bad BOOLEAN)')
    con.execute('INSERT INTO "comment" VALUES (1, 5, 10), (2, 5, 11), (3, 0, 10), (4, 7, NULL)')
    con.execute('INSERT INTO "tag" VALUES (10, true), (11, false)')
    return con


def test_not_exists_gives_the_anti_join_rows():
    con = _comment_db()
    rows = con.execute(rewrite_not_exists(CROSS) + " ORDER BY 1").fetchall()
    expected = con.execute(
        "SELECT id FROM comment c WHERE score > 1 AND NOT EXISTS "
        "(SELECT 1 FROM tag t WHERE c.tag_id = t.id AND t.bad) ORDER BY 1"
    ).fetchall()
    assert rows == expected == [(2,), (4,)]


# --- ANTI JOIN --------------------------------------------------------------------

EXISTS_T = 'NOT(EXISTS (SELECT 1 FROM "knows" WHERE "knows"."src" = "p"."id" AND "knows"."dst" = 2))'
ANTI_T = 'ANTI JOIN "knows" AS "knows_anti1" ON ("knows_anti1"."src" = "p"."id" AND "knows_anti1"."dst" = 2) '
HEAD = 'SELECT "p"."id" FROM "person" AS "p" '


@pytest.mark.parametrize(
    "where, expected_tail",
    [
        ('WHERE "p"."age" > 3 AND ' + EXISTS_T + ' GROUP BY "p"."id"',
         ANTI_T + 'WHERE "p"."age" > 3 GROUP BY "p"."id"'),
        ("WHERE " + EXISTS_T + ' AND "p"."age" > 3', ANTI_T + 'WHERE "p"."age" > 3'),
        ('WHERE "p"."age" > 3 AND ' + EXISTS_T + ' AND "p"."age" < 9',
         ANTI_T + 'WHERE "p"."age" > 3  AND "p"."age" < 9'),
        ("WHERE " + EXISTS_T + ' ORDER BY "p"."id" LIMIT 2', ANTI_T + 'ORDER BY "p"."id" LIMIT 2'),
        ("WHERE " + EXISTS_T, ANTI_T),
    ],
    ids=["last-with-group-by", "first", "middle", "alone-with-tail", "alone"],
)
def test_negated_existence_becomes_anti_join(where, expected_tail):
    assert rewrite_anti_semijoin_exists(HEAD + where) == HEAD + expected_tail


def test_anti_alias_skips_names_already_in_the_block():
    sql = 'SELECT "x"."id" FROM "person" AS "knows_anti1" WHERE ' + EXISTS_T
    assert '"knows" AS "knows_anti2"' in rewrite_anti_semijoin_exists(sql)


@pytest.mark.parametrize(
    "sql",
    [
        HEAD + 'WHERE NOT(EXISTS (SELECT 1 FROM "knows" AS "k" WHERE "k"."src" = "p"."id"))',
        HEAD + 'WHERE NOT(EXISTS (SELECT 1 FROM "knows"  WHERE "knows"."src" = "p"."id"))',
        HEAD + 'WHERE NOT(EXISTS (SELECT 1 FROM "knows" WHERE "knows"."src" = "p"."id")',
        HEAD + 'WHERE not(exists (select 1 from "knows" where "knows"."src" = "p"."id"))',
        # Hoisting these to the outer FROM would change what they mean.
        HEAD + 'WHERE "p"."age" > 3 OR ' + EXISTS_T,
        HEAD + 'WHERE NOT(' + EXISTS_T + ")",
        HEAD + 'WHERE "p"."id" IN (SELECT "q"."id" FROM "person" AS "q" WHERE ' + EXISTS_T.replace('"p"', '"q"') + ")",
        'SELECT (SELECT max("a"."x") FROM "a" AS "a" WHERE "a"."x" > 1) FROM "person" AS "p" WHERE ' + EXISTS_T,
        HEAD + "WHERE \"p\".\"n\" = 'NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE 1))'",
    ],
    ids=[
        "aliased-table", "two-blanks", "unclosed", "lower-case", "under-or", "under-not",
        "inside-sub-query", "select-list-sub-query", "inside-literal",
    ],
)
def test_anti_join_leaves_other_texts_unchanged(sql):
    assert rewrite_anti_semijoin_exists(sql) is sql


@pytest.mark.parametrize(
    "where",
    [
        'WHERE "p"."age" > 20 AND ' + EXISTS_T,
        "WHERE " + EXISTS_T + ' AND "p"."age" < 45',
        "WHERE " + EXISTS_T,
    ],
)
def test_anti_join_gives_the_rows_of_the_correlated_test(where):
    con = duckdb.connect()
    con.execute('CREATE TABLE "person" (id INTEGER, age INTEGER)')
    con.execute('CREATE TABLE "knows" (src INTEGER, dst INTEGER)')
    con.execute('INSERT INTO "person" VALUES (1, 30), (2, 40), (3, 50), (4, 10)')
    con.execute('INSERT INTO "knows" VALUES (1, 2), (1, 2), (3, 1), (4, 2)')
    sql = HEAD + where
    rewritten = rewrite_anti_semijoin_exists(sql)
    assert "ANTI JOIN" in rewritten
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(sql).fetchall())
