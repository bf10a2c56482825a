"""Quote-aware statement readers (`sql_scan`) and the proxy module's recognition patterns."""
from __future__ import annotations

import re

import pytest

from tolvin_duckdb import proxy as P
from tolvin_duckdb import sql_scan as S


@pytest.mark.parametrize(
    "sql, offset, expected",
    [
        ("$$it's$$", 0, (8, True)),
        ("$tag$a $$ b$tag$ x", 0, (16, True)),  # other delimiters inside are plain text
        ("E'a\\'b'", 1, (7, True)),  # backslash escapes the quote in an E-string
        ("xe'a\\'b'", 2, (6, True)),  # e after a word character: plain string
        ("(e'a\\'b')", 2, (8, True)),
        ("'it''s'", 0, (7, True)),
        ('"a""b"', 0, (6, True)),
        ("'abc", 0, (4, False)),
        ("E'abc\\'", 1, (7, False)),  # escaped quote was the last thing
        ("a$b$c", 1, (5, False)),  # dollar-quoted with tag b, never closed
        ("$1 + $2", 0, None),
        ("x", 0, None),
    ],
)
def test_skip_literal(sql: str, offset: int, expected: object) -> None:
    assert S.skip_literal(sql, offset) == expected


def test_scan_depth_and_completeness() -> None:
    positions, complete = S.scan_outside_literals("f('(', x)")
    assert complete
    assert positions == [(0, 0), (1, 1), (5, 1), (6, 1), (7, 1), (8, 0)]
    positions, complete = S.scan_outside_literals("a) 'open")
    assert not complete and positions == [(0, 0), (1, -1), (2, -1)]
    assert S.positions_outside_literals("a 'open") is None
    # Text between two dollar-quoted strings stays outside.
    outside = S.positions_outside_literals("$$it's$$ x $$y$$")
    assert 9 in outside and 3 not in outside


FROM_RE = re.compile(r"\bfrom\b", re.IGNORECASE)
UPDATE_NAME_RE = re.compile(r"\bupdate\s+\w+", re.IGNORECASE)


@pytest.mark.parametrize(
    "pattern, stmt, starts",
    [
        (FROM_RE, "UPDATE UserRoles SET note='from me', RoleId=20 WHERE UserId=1", []),
        (UPDATE_NAME_RE, "INSERT INTO auditlog VALUES ('please update UserRoles now')", []),
        (FROM_RE, "UPDATE t SET v = s.v FROM s", [21]),
        (FROM_RE, "SELECT $q$ from $q$ FROM t", [20]),
        (FROM_RE, "SELECT E'\\' from' FROM t", [18]),
        # Unreadable text: every match, unfiltered.
        (FROM_RE, "SELECT 'x from y", [10]),
    ],
)
def test_matches_outside_literals(pattern: re.Pattern, stmt: str, starts: list[int]) -> None:
    assert [m.start() for m in S.matches_outside_literals(pattern, stmt)] == starts


@pytest.mark.parametrize(
    "stmt, offset, word, expected",
    [
        ("updated", 0, "update", False),
        ("update;", 0, "update", True),
        ("x UPDATE", 2, "update", True),
        ("xupdate", 1, "update", False),
        ("upd", 0, "update", False),
    ],
)
def test_word_at(stmt: str, offset: int, word: str, expected: bool) -> None:
    assert S.word_at(stmt, offset, word) is expected


@pytest.mark.parametrize(
    "sql, pieces",
    [
        ("a; 'x;y'; (b; c)", ["a", " 'x;y'", " (b; c)"]),
        ("a;", ["a", ""]),
        ("create table t (d varchar default 'a;b'); select 1", ["create table t (d varchar default 'a;b')", " select 1"]),
        ("select $$;$$; x", ["select $$;$$", " x"]),
        ("select 'open; x", ["select 'open; x"]),
    ],
)
def test_split_statements(sql: str, pieces: list[str]) -> None:
    assert S.split_statements(sql) == pieces


@pytest.mark.parametrize(
    "text, items",
    [
        ("1, 'a,b', f(2, 3)", ["1", " 'a,b'", " f(2, 3)"]),
        ("", [""]),
        ("a),b", ["a),b"]),
        ("'it''s, ok', 2", ["'it''s, ok'", " 2"]),
    ],
)
def test_split_top_level_commas(text: str, items: list[str]) -> None:
    assert S.split_top_level_commas(text) == items


# Awkward value tuples of an INSERT, split by hand. The valid ones are also run through
# DuckDB, whose column count must match the number of items.
_AWKWARD_TUPLES = [
    ("(1, E'it\\'s, here', 3)", ["1", " E'it\\'s, here'", " 3"]),
    ("(E'a\\\\', 'b')", ["E'a\\\\'", " 'b'"]),  # escaped backslash, then the closing quote
    ("('a\\', 'b')", ["'a\\'", " 'b'"]),  # no E: the backslash is a plain character
    ("($$a, (b$$, 2)", ["$$a, (b$$", " 2"]),
    ("($t$x,$$y$t$, 3)", ["$t$x,$$y$t$", " 3"]),
    ("(1, -- one, two )\n 2)", ["1", "   2"]),  # a comment stands as one blank
    ("(1 /* , ) */, 2)", ["1  ", " 2"]),
    ("('--', '/*', 2)", ["'--'", " '/*'", " 2"]),
    ("($1, $2)", ["$1", " $2"]),  # parameters are no dollar quotes
    ("(E'a\\', 1)", None),  # the E-string never closes
    ("(1, /* open)", None),
    ("(1, $$open)", None),
]


@pytest.mark.parametrize("text, items", _AWKWARD_TUPLES)
def test_value_tuples_split_with_the_statement_token_rules(text: str, items: list[str] | None) -> None:
    assert S.split_sql_tuple(text) == items
    if items is not None and "$1" not in text:
        import duckdb

        columns = duckdb.sql("SELECT * FROM (VALUES " + text + ") v").columns
        assert len(columns) == len(items)


@pytest.mark.parametrize(
    "text, pieces",
    [
        ("a = E'x\\'y', b = $$1,2$$, c = 3 -- c, d\n", ["a = E'x\\'y'", " b = $$1,2$$", " c = 3  "]),
        ("a = f(1, /* ) */ 2), b = 'x'", ["a = f(1,   2)", " b = 'x'"]),
        ("a = 'open, b = 2", ["a = 'open, b = 2"]),  # an unclosed token runs to the end
    ],
)
def test_assignment_lists_split_with_the_statement_token_rules(text: str, pieces: list[str]) -> None:
    assert S.split_top_level_commas(text) == pieces


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("  with x as (select 1) update t set a = 1", "update t set a = 1"),
        ("WITH x AS (DELETE FROM t RETURNING id) SELECT * FROM x", None),
        ("WITH x AS (SELECT 'update') INSERT INTO t SELECT * FROM x", "INSERT INTO t SELECT * FROM x"),
        ("WITH d AS (SELECT 1) DELETE FROM t", "DELETE FROM t"),
        ("WITH x AS (SELECT 'open", None),
        ("select 1", None),
    ],
)
def test_strip_leading_ctes(stmt: str, expected: str | None) -> None:
    assert S.strip_leading_ctes(stmt) == (stmt if expected is None else expected)


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("UPDATE t SET x = 1 WHERE note <> '--'", False),
        ("UPDATE t SET x = 1 WHERE note <> 'returning'", False),
        ("UPDATE t SET x = 1 WHERE a = 2 -- why", True),
        ("UPDATE t SET /* c */ x = 1", True),
        ("DELETE FROM t RETURNING *", True),
        ("UPDATE t SET x = 1 returning id", True),
        ("UPDATE t SET returning_id = 1", False),
        ("INSERT INTO t VALUES ('open", True),
    ],
)
def test_comment_or_returning(stmt: str, expected: bool) -> None:
    assert S.has_comment_or_returning_outside_literals(stmt) is expected


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ('ALTER TABLE "Person" ADD COLUMN "age" INTEGER', True),
        ("alter table if exists t add if not exists c int", True),
        ("CREATE OR REPLACE TEMP TABLE IF NOT EXISTS t (id INT)", True),
        ("ALTER TABLE t ADD CONSTRAINT c UNIQUE (a)", True),
        ("ALTER TABLE main.t ADD COLUMN c INT", False),
        ("ALTER TABLE t ADD c", False),
        ("CREATE TABLE t AS SELECT 1", False),
        ("CREATE TABLE main.t (a INT)", False),
        ("CREATE GLOBAL TEMP TABLE t (a INT)", False),
        ("CREATE VIEW v AS SELECT 1", False),
        ("BEGIN", False),
    ],
)
def test_is_schema_only_ddl(stmt: str, expected: bool) -> None:
    assert P._is_schema_only_ddl(stmt) is expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("(1, 'a,b', 3)", ["1", " 'a,b'", " 3"]),
        ("('c)d', 10)", ["'c)d'", " 10"]),
        ("(list_value(1, 2), 3) ON CONFLICT DO NOTHING", ["list_value(1, 2)", " 3"]),
        ("(1, 2), (3, 4)", ["1", " 2"]),
        ("()", []),
        ("(   )", []),
        (" (1)", None),
        ("(1, 'a", None),
        ("(1, (2)", None),
    ],
)
def test_split_sql_tuple(text: str, expected: list[str] | None) -> None:
    assert S.split_sql_tuple(text) == expected


@pytest.mark.parametrize(
    "token, expected",
    [
        ("  'it''s'  ", "it's"),
        ('"a""b"', 'a"b'),
        ("''", ""),
        ("'abc", "'abc"),
        ("'", "'"),
        ("10", "10"),
        ("NULL", "NULL"),
        ("'?'", "?"),
        ("'a' || 'b'", "a' || 'b"),
    ],
)
def test_unquote_sql_literal(token: str, expected: str) -> None:
    assert S.unquote_sql_literal(token) == expected


@pytest.mark.parametrize(
    "token",
    [
        "E'it\\'s, here'",
        "e'a\\\\b'",
        "E'tab\\there\\nnext'",
        "E'\\x41\\101\\q'",
        "E'it''s'",
        "$$a, 'b'$$",
        "$t$x$$y$t$",
        " 'plain\\' ",
    ],
)
def test_unquote_reads_a_token_as_duckdb_does(token: str) -> None:
    import duckdb

    assert S.unquote_sql_literal(token) == duckdb.sql("SELECT " + token).fetchone()[0]


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("UPDATE t SET note = 'where?' WHERE id = ?", ("UPDATE t SET note = 'where?' ", " id = ?", 0)),
        (
            "UPDATE t SET a = ?, b = (SELECT x FROM u WHERE y = ?) WHERE id = ?",
            ("UPDATE t SET a = ?, b = (SELECT x FROM u WHERE y = ?) ", " id = ?", 2),
        ),
        ("UPDATE t SET a = 1", ("UPDATE t SET a = 1", None, 0)),
        ("UPDATE t SET somewhere = 1 where x = 2", ("UPDATE t SET somewhere = 1 ", " x = 2", 0)),
        ("UPDATE t SET a = 1 WHERE(b = 2)", ("UPDATE t SET a = 1 ", "(b = 2)", 0)),
        ('UPDATE "where" SET a = 1', ('UPDATE "where" SET a = 1', None, 0)),
        ("UPDATE t SET a = 'x", (None, None, 0)),
    ],
)
def test_split_top_level_where(stmt: str, expected: tuple) -> None:
    assert S.split_top_level_where(stmt) == expected


@pytest.mark.parametrize(
    "conjuncts, params, start, expected",
    [
        (["a = 1", ' "B" = \'x\' '], [], 0, ({"a": "1", "b": "x"}, 0)),
        (["a = ?", "b = ?"], [10, "z"], 0, ({"a": "10", "b": "z"}, 2)),
        (["a = ?", "b = ?"], [10, "z"], 1, None),
        (["name = 'it''s'"], [], 0, ({"name": "it's"}, 0)),
        (["a = 1", "A = 2"], [], 0, ({"a": "2"}, 0)),
        (["a >= 1"], [], 0, None),
        (["a IS NULL"], [], 0, None),
        (["t.a = 1"], [], 0, None),
        ([""], [], 0, None),
        ([], [], 3, ({}, 3)),
    ],
)
def test_parse_equalities(conjuncts: list[str], params: list, start: int, expected: object) -> None:
    assert P.ConnectionProxy._fivm_parse_equalities(None, conjuncts, params, start) == expected  # type: ignore[arg-type]


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("-- note\nINSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1)"),
        ("/* a */ /* b */ WITH x AS (SELECT 1) DELETE FROM t", "DELETE FROM t"),
        ("SELECT '-- delete from t where a = 1'", "SELECT '-- delete from t where a = 1'"),
        ("/* never closed", ""),
    ],
)
def test_statement_head(stmt: str, expected: str) -> None:
    assert S.statement_head(stmt) == expected


def test_pattern_shapes() -> None:
    upsert = P._FIVM_UPSERT_DO_UPDATE_RE
    assert upsert.search("INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING") is None
    assert upsert.search("INSERT INTO t VALUES (1) ON CONFLICT (id)\nDO UPDATE SET v = 1")
    assert upsert.search("insert or replace into t values (1)")
    targets = [
        m.group(1) or m.group(2) or m.group(3)
        for m in P._FIVM_ANY_WRITE_TARGET_RE.finditer(
            "INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET v = 1"
        )
    ]
    assert targets == ["t"]
    m = P._ALTER_ADD_COLUMN_RE.match("ALTER TABLE t ADD COLUMN c INT")
    assert m and (m.group(2), m.group(4)) == ("t", "c")
    assert P._IDENT and re.fullmatch(P._IDENT, '"a""b"') is None
    assert P._FIVM_VIEW_REGISTRATION_RE.search("SELECT 'marlo_register' -- x")
    assert P._FIVM_CREATE_VIEW_NAME_RE.findall(
        "SELECT marlo_create_incremental_view('a', 'x'), marlo_create_incremental_view_recursive ( 'b', 'y')"
    ) == ["a", "b"]


def test_a_literal_of_megabytes_is_crossed_whole():
    big = "n" * 1_500_000
    plain = "'" + big + "''" + big + "' tail"
    assert S.skip_literal(plain, 0) == (len(plain) - len(" tail"), True)
    escaped = "E'" + big + "\\'" + big + "\\\\' tail"
    assert S.skip_literal(escaped, 1) == (len(escaped) - len(" tail"), True)
    assert S.skip_literal("'" + big, 0) == (len(big) + 1, False)
    text = "INSERT INTO t VALUES ('" + big + ";'); SELECT 1"
    assert S.split_statements(text) == ["INSERT INTO t VALUES ('" + big + ";')", " SELECT 1"]
