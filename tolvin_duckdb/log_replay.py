"""Keeping a database file one that plain DuckDB opens again after a crash.

DuckDB replays what was committed since the last checkpoint from the file's write-ahead log when it
opens the file. The pinned DuckDB cannot replay a change of a table's columns (a column added,
dropped, renamed or retyped, a key added) when the table has a column whose default or generated
value calls a function by its bare name: every later open fails with an INTERNAL error, and the
data is out of reach.

The tables the package makes have no such column: a generated id is drawn in the INSERT, and the
composite id's expression names its functions with their catalog. A table made otherwise (by an
earlier version of the package, or by the caller) is checkpointed right after a statement changes its
columns, or when the transaction holding that statement commits, so that no such change is left for
the log to replay; so is any table after a column of it is converted with an expression (`ALTER ...
TYPE ... USING`), which the log cannot replay either. When a concept is declared over a table of an earlier version, the uuid() default of
the id column of a concept without keys is dropped (`drop_legacy_id_default`), and a table with a
composite id is made again with this version's id (`rebuild_legacy_composite_id`), so that later
changes of either replay however they are made.
"""
from __future__ import annotations

import re
from typing import Any, Iterable

from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.sql_scan import split_statements

__all__ = [
    "alter_binds_expression",
    "altered_tables",
    "calls_bare_function",
    "checkpoint_quietly",
    "drop_legacy_id_default",
    "is_file_database",
    "rebuild_legacy_composite_id",
    "tables_replay_cannot_alter",
]

# The default an earlier version gave the id column of a concept without keys.
LEGACY_ID_DEFAULT = "CAST(uuid() AS VARCHAR)"

_ALTER_TABLE_RE = re.compile(
    r"^\s*alter\s+table\s+(?:if\s+exists\s+)?((?:(?:\"(?:[^\"]|\"\")+\"|[^\s.\"(;]+)\s*\.\s*)*"
    r"(?:\"(?:[^\"]|\"\")+\"|[^\s.\"(;]+))",
    re.IGNORECASE,
)
_LAST_NAME_RE = re.compile(r'(?:"((?:[^"]|"")+)"|([^\s."]+))\s*$')
_LITERAL_RE = re.compile(r"'(?:[^']|'')*'")
# A function named with the system catalog: looked up without a default database.
_SYSTEM_QUALIFIED_RE = re.compile(r'(?:"system"|\bsystem)\s*\.\s*(?:"main"|main)\s*\.\s*', re.IGNORECASE)
_QUOTED_NAME_RE = re.compile(r'"(?:[^"]|"")*"')
# A call: a name and an opening parenthesis (one named with a schema only counts as bare).
_CALL_RE = re.compile(r"(?<![\w$])([A-Za-z_][\w$]*)\s*\(")
_NOT_LOOKED_UP = frozenset({"cast", "try_cast"})
_USING_RE = re.compile(r"\busing\b", re.IGNORECASE)
# Operators are functions too (`+`, `||`, ...); a minus before a number with nothing before it is the
# number's sign.
_OPERATOR_RE = re.compile(r"[+*/%|^&~@!<>=]|(?<=[\w)\]'])\s*-")


def calls_bare_function(expression: str) -> bool:
    """Whether a column's default or generated expression (as duckdb_columns() shows it) needs a function
    looked up by a name without the system catalog: a bare or schema-qualified call, or an operator."""
    text = _LITERAL_RE.sub("''", expression)
    text = _SYSTEM_QUALIFIED_RE.sub("SYSTEMQUALIFIED_", text)
    text = _QUOTED_NAME_RE.sub("q", text)
    for m in _CALL_RE.finditer(text):
        name = m.group(1)
        if not name.startswith("SYSTEMQUALIFIED_") and name.lower() not in _NOT_LOOKED_UP:
            return True
    return _OPERATOR_RE.search(text) is not None


def altered_tables(text: str) -> list[str]:
    """The names (without schema, unquoted) of the tables the text's ALTER TABLE statements change."""
    if "alter" not in text.lower():
        return []
    names: list[str] = []
    for statement in split_statements(text):
        m = _ALTER_TABLE_RE.match(statement)
        if m is None:
            continue
        last = _LAST_NAME_RE.search(m.group(1))
        if last is not None:
            names.append(last.group(1).replace('""', '"') if last.group(1) is not None else last.group(2))
    return names


def alter_binds_expression(text: str) -> bool:
    """Whether one of the text's ALTER TABLE statements converts a column with an expression (`USING ...`),
    which the log cannot replay either when it calls a function."""
    return any(
        _ALTER_TABLE_RE.match(statement) and _USING_RE.search(_LITERAL_RE.sub("''", statement))
        for statement in split_statements(text)
    )


def is_file_database(con: Any) -> bool:
    """Whether the connection's current database is kept in a file (and so has a log to replay)."""
    rows = fetch_all(con, "SELECT path FROM duckdb_databases() WHERE database_name = current_database()")
    return bool(rows) and bool(rows[0][0])


def tables_replay_cannot_alter(con: Any, tables: Iterable[str]) -> list[str]:
    """Those of the named tables of the current database whose columns the log could not replay a change of."""
    wanted = sorted({str(table).lower() for table in tables})
    if not wanted:
        return []
    rows = fetch_all(
        con,
        "SELECT table_name, column_default FROM duckdb_columns() WHERE database_name = current_database() "
        "AND column_default IS NOT NULL AND list_contains(?, lower(table_name))",
        [wanted],
    )
    return sorted({str(name) for name, expression in rows if calls_bare_function(str(expression))})


def checkpoint_quietly(con: Any) -> bool:
    """CHECKPOINT; False when DuckDB could not take one now (another connection's transaction, say)."""
    try:
        con.execute("CHECKPOINT")
        return True
    except Exception:
        return False


def drop_legacy_id_default(con: Any, table_name: str) -> bool:
    """Drops an earlier version's uuid() default from the table's id column; True when it did.

    Dropping the default is itself a change the log replays well, and every later change of the
    table's columns is then one it replays too. Rows already in the table keep their ids; the
    writers draw the ids of new rows themselves once the column has no default.
    """
    rows = fetch_all(
        con,
        "SELECT column_name, column_default FROM duckdb_columns() WHERE database_name = current_database() "
        "AND lower(table_name) = lower(?) AND lower(column_name) = 'id'",
        [table_name],
    )
    if len(rows) != 1 or rows[0][1] != LEGACY_ID_DEFAULT:
        return False
    con.execute(
        "ALTER TABLE " + _quote(table_name) + " ALTER COLUMN " + _quote(str(rows[0][0])) + " DROP DEFAULT"
    )
    return True


def rebuild_legacy_composite_id(con: Any, table_name: str, key_columns: list[str]) -> bool:
    """Makes again, in one transaction, a table of a file database whose generated composite id an earlier
    version wrote with bare function names, with the id this version writes (the same values); True when
    it did.

    Only a table as the package made it is rebuilt: its columns, their types, constant defaults and NOT NULLs,
    and the primary key over `key_columns`. A table with anything else (another generated column, a
    default calling a function, a constraint, an index, a comment, a foreign key naming it) is left as it is,
    and the changes of its columns are checkpointed instead (see the module's text).
    """
    from tolvin_duckdb.composite_key import composite_key_sql
    from tolvin_duckdb.transactions import caller_holds_transaction

    if not is_file_database(con):
        return False
    columns = fetch_all(
        con,
        "SELECT column_name, data_type, column_default, is_nullable FROM duckdb_columns() WHERE database_name = "
        "current_database() AND schema_name = current_schema() AND table_name = ? ORDER BY column_index",
        [table_name],
    )
    expression = {str(name).lower(): default for name, _, default, _ in columns}.get("id")
    if expression is None or not calls_bare_function(str(expression)):
        return False
    if not _plain_keyed_table(con, table_name, columns, key_columns):
        return False
    if caller_holds_transaction(con):
        return False
    definitions = []
    copied = []
    for name, data_type, default, nullable in columns:
        quoted = _quote(str(name))
        if str(name).lower() == "id":
            definitions.append(
                quoted + " VARCHAR GENERATED ALWAYS AS (" + composite_key_sql([_quote(k) for k in key_columns]) + ")"
            )
            continue
        definitions.append(
            quoted + " " + str(data_type) + ("" if default is None else " DEFAULT (" + str(default) + ")")
            + ("" if nullable else " NOT NULL")
        )
        copied.append(quoted)
    rebuilt = _quote("__marlo_rebuilt_" + table_name)
    listed = ", ".join(copied)
    con.execute("BEGIN TRANSACTION")
    try:
        con.execute(
            "CREATE TABLE " + rebuilt + " (" + ", ".join(definitions) + ", PRIMARY KEY ("
            + ", ".join(_quote(k) for k in key_columns) + "))"
        )
        con.execute("INSERT INTO " + rebuilt + " (" + listed + ") SELECT " + listed + " FROM " + _quote(table_name))
        con.execute("DROP TABLE " + _quote(table_name))
        con.execute("ALTER TABLE " + rebuilt + " RENAME TO " + _quote(table_name))
        con.execute("COMMIT")
    except Exception:
        try:
            con.execute("ROLLBACK")
        except Exception:
            pass
        return False
    return True


def _plain_keyed_table(con: Any, table_name: str, columns: list, key_columns: list[str]) -> bool:
    """Whether the table holds nothing a rebuild from its columns would lose: one generated column (its id),
    constant defaults only, no constraint but its primary key over the keys and NOT NULLs, no index, no
    comment, and no foreign key naming it."""
    keys = [k.lower() for k in key_columns]
    if sum(1 for _, _, default, _ in columns if default is not None and calls_bare_function(str(default))) != 1:
        return False
    found = fetch_all(
        con,
        "SELECT sql, comment FROM duckdb_tables() WHERE database_name = current_database() AND schema_name = "
        "current_schema() AND table_name = ?",
        [table_name],
    )
    if len(found) != 1 or found[0][1] is not None or str(found[0][0]).upper().count("GENERATED ALWAYS") != 1:
        return False
    constraints = fetch_all(
        con,
        "SELECT constraint_type, list_transform(constraint_column_names, c -> lower(c)) FROM duckdb_constraints() "
        "WHERE database_name = current_database() AND schema_name = current_schema() AND table_name = ?",
        [table_name],
    )
    for kind, names in constraints:
        if kind == "PRIMARY KEY" and list(names) == keys:
            continue
        if kind != "NOT NULL":
            return False
    others = fetch_all(
        con,
        "SELECT (SELECT count(*) FROM duckdb_indexes() WHERE database_name = current_database() AND table_name = ?)"
        " + (SELECT count(*) FROM duckdb_constraints() WHERE constraint_type = 'FOREIGN KEY' AND "
        "lower(referenced_table) = lower(?))",
        [table_name, table_name],
    )
    return others[0][0] == 0


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'
