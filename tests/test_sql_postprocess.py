"""Finishing compiled SQL: WHERE to HAVING, comma splitting, the fixed chain and parameters."""
from __future__ import annotations

import duckdb
import pytest

from tolvin_duckdb.compiler.sql_postprocess import (
    fix_where_having,
    postprocess_sql,
    split_top_level_commas,
)
from tolvin_duckdb.sql_scan import split_top_level_and

P = '"p"'


@pytest.mark.parametrize(
    "sql",
    [
        'SELECT "p"."a" FROM "p" AS "p"',
        'SELECT "p"."a" FROM "p" AS "p" WHERE COUNT("p"."id") > 1',  # no GROUP BY after it
        'SELECT "p"."a" FROM "p" AS "p" WHERE "p"."a" IN (SELECT 1) AND COUNT(1) > 1 GROUP BY "p"."a"',
        'SELECT "p"."a" FROM "p" AS "p" WHERE "p"."with_x" > 1 AND COUNT(1) > 1 GROUP BY "p"."a"',
        'SELECT "p"."a" FROM "p" AS "p" WHERE  "p"."a" > 1   AND "p"."b" < 2 GROUP BY "p"."a"',
        'SELECT "p"."a" FROM "p" AS "p" WHERE COUNT ("p"."id") > 1 GROUP BY "p"."a"',
        # The WHERE of an aggregate's FILTER clause is no WHERE clause of the block.
        'SELECT "p"."a", SUM("p"."b") FILTER (WHERE ("p"."c" = 1)) AS "x" FROM "p" AS "p" GROUP BY "p"."a"',
        'SELECT "p"."a", SUM("p"."b") FILTER (WHERE ("p"."c" = 1)) AS "x", COUNT("p"."id") FILTER (WHERE '
        '("p"."c" = 2)) AS "y" FROM "p" AS "p" WHERE ("p"."b" > 2) GROUP BY "p"."a"',
    ],
    ids=[
        "no-where", "no-group-by", "subquery", "with-in-name", "no-aggregate", "blank-before-paren",
        "filter-clause", "filter-clauses-and-where",
    ],
)
def test_where_clauses_that_do_not_qualify_come_back_byte_for_byte(sql):
    assert fix_where_having(sql) == sql


@pytest.mark.parametrize(
    "sql, expected",
    [
        (
            'SELECT "p"."a", COUNT("p"."id") FROM "p" AS "p" WHERE "p"."b" > 1 AND COUNT("p"."id") > 1'
            ' GROUP BY "p"."a" ORDER BY "p"."a"',
            'SELECT "p"."a", COUNT("p"."id") FROM "p" AS "p"  WHERE "p"."b" > 1 GROUP BY "p"."a"'
            ' HAVING COUNT("p"."id") > 1 ORDER BY "p"."a"',
        ),
        (  # every condition an aggregate: the WHERE keyword goes
            'SELECT "p"."a" FROM "p" AS "p" WHERE count("p"."id") > 1 AND MAX("p"."b") < 9 GROUP BY "p"."a"',
            'SELECT "p"."a" FROM "p" AS "p"  GROUP BY "p"."a" HAVING count("p"."id") > 1 AND MAX("p"."b") < 9',
        ),
        (  # a sub-query block keeps its closing parenthesis and what follows
            'SELECT * FROM (SELECT "p"."a" FROM "p" AS "p" WHERE SUM("p"."b") > 2 GROUP BY "p"."a") AS s',
            'SELECT * FROM (SELECT "p"."a" FROM "p" AS "p"  GROUP BY "p"."a" HAVING SUM("p"."b") > 2 ) AS s',
        ),
        (  # the group list ends at UNION at depth 0
            'SELECT "p"."a" FROM "p" AS "p" WHERE AVG("p"."b") > 2 GROUP BY "p"."a" UNION ALL SELECT 1',
            'SELECT "p"."a" FROM "p" AS "p"  GROUP BY "p"."a" HAVING AVG("p"."b") > 2 UNION ALL SELECT 1',
        ),
        (  # beside a FILTER clause, only the block's own WHERE moves
            'SELECT "p"."a", SUM("p"."b") FILTER (WHERE ("p"."c" = 1)) AS "x" FROM "p" AS "p" WHERE "p"."b" > 1'
            ' AND COUNT("p"."id") > 1 GROUP BY "p"."a"',
            'SELECT "p"."a", SUM("p"."b") FILTER (WHERE ("p"."c" = 1)) AS "x" FROM "p" AS "p"  WHERE "p"."b" > 1'
            ' GROUP BY "p"."a" HAVING COUNT("p"."id") > 1',
        ),
    ],
    ids=["plain-and-count", "all-aggregates", "sub-query", "union", "filter-clause"],
)
def test_aggregate_conditions_move_to_having(sql, expected):
    assert fix_where_having(sql) == expected


def test_moved_having_gives_the_rows_of_the_hand_written_query():
    con = duckdb.connect()
    con.execute('CREATE TABLE "p" (a INTEGER, b INTEGER, id INTEGER)')
    con.execute('INSERT INTO "p" VALUES (1, 5, 1), (1, 6, 2), (2, 7, 3), (3, 1, 4), (3, 9, 5), (3, 9, 6)')
    broken = (
        'SELECT "p"."a", COUNT("p"."id") AS n FROM "p" AS "p" WHERE "p"."b" > 4 AND COUNT("p"."id") > 1'
        ' GROUP BY "p"."a" ORDER BY "p"."a"'
    )
    with pytest.raises(duckdb.Error):
        con.execute(broken)
    fixed = con.execute(fix_where_having(broken)).fetchall()
    expected = con.execute(
        'SELECT a, COUNT(id) FROM "p" WHERE b > 4 GROUP BY a HAVING COUNT(id) > 1 ORDER BY a'
    ).fetchall()
    assert fixed == expected == [(1, 2), (3, 2)]


@pytest.mark.parametrize(
    "text, pieces",
    [
        ("", [""]),
        ("a, b", ["a", " b"]),
        ("a,", ["a", ""]),
        ('"t" AS "t", range(1, 5) AS r', ['"t" AS "t"', " range(1, 5) AS r"]),
        # Quoted commas are data, not separators.
        ("'x,y', \"a,b\"", ["'x,y'", ' "a,b"']),
    ],
)
def test_split_top_level_commas(text, pieces):
    assert split_top_level_commas(text) == pieces


@pytest.mark.parametrize(
    "text, conditions",
    [
        ("a AND b", ["a", "b"]),
        (" AND a", ["", "a"]),
        ("(a AND b) and c", ["(a AND b)", "c"]),
        ("n = 'x AND y' AND c", ["n = 'x AND y'", "c"]),
        ('"a AND b" = 1', ['"a AND b" = 1']),
    ],
)
def test_top_level_and_split(text, conditions):
    assert split_top_level_and(text) == conditions


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT 1 WHERE a > '__MARLO_PARAM_min_age__'", "SELECT 1 WHERE a > $min_age"),
        # A quoted name is a column or table of that name, never a parameter; an unclosed literal is no marker.
        ('SELECT "__MARLO_PARAM_k__" FROM t', 'SELECT "__MARLO_PARAM_k__" FROM t'),
        ("SELECT 1 WHERE a = '__MARLO_PARAM_a__\" AND b", "SELECT 1 WHERE a = '__MARLO_PARAM_a__\" AND b"),
        ("SELECT 1 WHERE a = '__MARLO_PARAM_x__y__'", "SELECT 1 WHERE a = $x__y"),
        ("SELECT 'text __MARLO_PARAM_x__ more'", "SELECT 'text __MARLO_PARAM_x__ more'"),
    ],
    ids=["single", "quoted-name", "unclosed", "double-underscore-name", "inside-longer-literal"],
)
def test_parameter_markers_become_named_parameters(sql, expected):
    assert postprocess_sql(sql) == expected


@pytest.mark.parametrize(
    "sql, expected",
    [
        (
            'SELECT "t"."allowed_in" FROM "t" AS "t" GROUP BY "t"."allowed_in"',
            'SELECT "t"."allowed_in" || \'\' FROM "t" AS "t" GROUP BY "t"."allowed_in" || \'\'',
        ),
        ('SELECT "allowed_in" FROM "t"', 'SELECT "allowed_in" FROM "t"'),
    ],
)
def test_allowed_in_columns_are_coerced_to_text_only_when_qualified(sql, expected):
    assert postprocess_sql(sql) == expected


def test_chain_handles_union_all_blocks_separately():
    block = (
        'SELECT "c"."id" FROM "comment" AS "c", "tag" AS "t" WHERE "c"."x" = 1 AND NOT("c"."tag" = "t"."id")'
    )
    out = postprocess_sql(block + " union all " + block)
    rewritten = (
        'SELECT "c"."id" FROM "comment" AS "c" WHERE "c"."x" = 1 AND '
        'NOT EXISTS (SELECT 1 FROM "tag" AS "t" WHERE "c"."tag" = "t"."id")'
    )
    # Each block keeps its own end blanks around the rewritten separator.
    assert out == rewritten + "  UNION ALL  " + rewritten


def test_anti_join_stops_at_the_first_test_it_cannot_rewrite():
    unrewritable = 'NOT(EXISTS (SELECT 1 FROM "t" AS "x" WHERE "x"."a" = "p"."id"))'
    rewritable = 'NOT(EXISTS (SELECT 1 FROM "t" WHERE "t"."a" = "p"."id"))'
    sql = 'SELECT "p"."id" FROM "p" AS "p" WHERE ' + unrewritable + " AND " + rewritable
    assert postprocess_sql(sql) == sql


def test_two_tests_on_one_table_get_two_aliases():
    sql = (
        'SELECT "p"."id" FROM "p" AS "p" WHERE NOT(EXISTS (SELECT 1 FROM "t" WHERE "t"."a" = "p"."id"))'
        ' AND NOT(EXISTS (SELECT 1 FROM "t" WHERE "t"."b" = "p"."id"))'
    )
    assert postprocess_sql(sql) == (
        'SELECT "p"."id" FROM "p" AS "p" ANTI JOIN "t" AS "t_anti1" ON ("t_anti1"."a" = "p"."id") '
        'ANTI JOIN "t" AS "t_anti2" ON ("t_anti2"."b" = "p"."id") '
    )


@pytest.mark.parametrize(
    "value",
    ["x AND COUNT(1) > 0", "MAX(1)", "a' AND SUM(", "z UNION ALL SELECT 1", "NOT(EXISTS (SELECT 1 FROM \"t\""],
)
def test_literals_never_move_between_where_and_having(value):
    literal = "'" + value.replace("'", "''") + "'"
    sql = (
        'SELECT "p"."a", COUNT("p"."id") FROM "p" AS "p" WHERE ("p"."n" = ' + literal + ")"
        ' AND ("p"."b" > \'__MARLO_PARAM_b__\') GROUP BY "p"."a"'
    )
    assert postprocess_sql(sql) == sql.replace("'__MARLO_PARAM_b__'", "$b")


@pytest.mark.parametrize(
    "sql",
    [
        "",
        "WHERE",
        "SELECT 'unterminated WHERE COUNT(1) > 1 GROUP BY",
        'SELECT "a FROM x WHERE NOT(EXISTS (SELECT 1 FROM "t',
        ")))( WHERE a AND NOT( GROUP BY ) UNION ALL",
        'FROM "t" AS "t", WHERE NOT("t"."a" = ) AND',
    ],
)
def test_malformed_text_never_raises(sql):
    assert isinstance(postprocess_sql(sql), str)
