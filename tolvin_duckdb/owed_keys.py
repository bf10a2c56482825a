"""The primary key a rules' evaluation left off a table it rebuilt, added back when something needs it.

A relationship's table that the rules derive whole is rebuilt by the engine at each evaluation that changes most
of it. Its PRIMARY KEY over both columns is then left off: DuckDB would build the key's index on one thread when
the evaluation commits, at a cost above the rest of the evaluation, and the evaluation writes each pair once. The
table's comment says the key is owed (OWED_KEY_COMMENT, the engine's own text). Before anything else adds or changes
rows of such a table, changes its definition, or reads the constraints, indexes or column keys of the catalog, the
key is added back here and the comment dropped, so that INSERT OR IGNORE, ON CONFLICT, a duplicate refused and the
catalog read all behave as on a table that never lost its key. Plain reads of the table find the same rows either
way, and so does a DELETE: taking rows away leaves each pair held once.
"""
from __future__ import annotations

import re
from typing import Any, Iterable, Optional, Sequence

from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.sql_scan import split_statements, statement_head


# Written by the engine when it replaces a table without the key (marlo's datalog_replace.hpp, kKeyOwed).
OWED_KEY_COMMENT = "derived by rules: PRIMARY KEY over both columns added before the next write"

# Reads that show a table's keys: its constraints, its indexes, its columns' key flags.
_SHOWS_KEYS_RE = re.compile(
    r"duckdb_constraints|duckdb_indexes|information_schema|table_info|\bdescribe\b|\bshow\b",
    re.IGNORECASE,
)

# Catalog listings whose rows are every table's keys, unless narrowed by a WHERE.
_LISTS_KEYS_RE = re.compile(r"duckdb_constraints|duckdb_indexes|information_schema", re.IGNORECASE)
_WHERE_RE = re.compile(r"\bwhere\b", re.IGNORECASE)

_OWED_SQL = (
    "SELECT table_name, CAST(table_oid AS BIGINT) FROM duckdb_tables() WHERE comment = ? AND NOT temporary "
    "AND database_name = current_database() AND schema_name = current_schema()"
)
_COLUMNS_SQL = "SELECT column_name FROM duckdb_columns() WHERE table_oid = ? ORDER BY column_index"


# Every text the pattern above can match holds one of these, lower-cased, when the text is ASCII (outside it, a
# letter such as the long s matches 's' without case and lower-cases to itself).
_SHOWS_KEYS_WORDS = ("duckdb_constraints", "duckdb_indexes", "information_schema", "table_info", "describe", "show")


def shows_keys(text: str) -> bool:
    """Whether the statement may read the catalog's keys (a false yes costs only a key added early)."""
    if text.isascii():
        # Runs before every statement: the pattern, searched without case, costs ~0.1 ms on a 1 KB text.
        lowered = text.lower()
        if not any(word in lowered for word in _SHOWS_KEYS_WORDS):
            return False
    return _SHOWS_KEYS_RE.search(text) is not None


def owed_tables(con: Any) -> list[tuple[str, int]]:
    """(name, oid) of the tables in the current schema that owe their key, on a raw connection."""
    try:
        rows = con.execute(_OWED_SQL, [OWED_KEY_COMMENT]).fetchall()
    except Exception:
        # An aborted transaction refuses every statement: the caller's own statement reports it.
        return []
    return [(str(name), int(oid)) for name, oid in rows]


def add_key(con: Any, table: str, oid: int) -> None:
    """Gives `table` its PRIMARY KEY over its columns, in their order, and drops the comment that owed it."""
    columns = [str(row[0]) for row in con.execute(_COLUMNS_SQL, [oid]).fetchall()]
    name = quote_identifier(table)
    con.execute(
        "ALTER TABLE " + name + " ADD PRIMARY KEY (" + ", ".join(quote_identifier(c) for c in columns) + ")"
    )
    con.execute("COMMENT ON TABLE " + name + " IS NULL")


def named_in(table: str, text: str, params: Iterable[Any]) -> bool:
    """Whether the statement text or one of its text parameters names `table` (case aside; a longer name that
    holds it counts too, which costs only a key added early)."""
    wanted = table.lower()
    if wanted in text.lower():
        return True
    return any(isinstance(p, str) and wanted in p.lower() for p in params)


# The statements that change a table's rows or definition, and the table they name first.
_NAME = r'(?:"(?:[^"]|"")+"|[A-Za-z_][\w$]*)'
_WRITES_RE = re.compile(
    r"^\s*(?:insert\s+(?:or\s+\w+\s+)?into|update|delete\s+from|alter\s+table(?:\s+if\s+exists)?|"
    r"truncate(?:\s+table)?|copy|merge\s+into|comment\s+on\s+table|"
    r"create\s+(?:unique\s+)?index\s+(?:if\s+not\s+exists\s+)?(?:" + _NAME + r"\s+)?on)\s+"
    r"((?:" + _NAME + r"\s*\.\s*){0,2}" + _NAME + r")",
    re.IGNORECASE,
)
# EXPLAIN ANALYZE runs the statement it explains.
_EXPLAIN_RE = re.compile(r"^\s*explain\s+analy[sz]e\s+", re.IGNORECASE)
_WRITE_HEAD_RE = re.compile(
    r"^\s*(?:insert|update|delete|alter|truncate|copy|merge|comment|create\s+(?:unique\s+)?index)\b",
    re.IGNORECASE,
)
# Writes that only take rows away: they leave the same rows with the key as without it, and a table that
# held each pair once still does, so the key can wait for the next write that adds or changes rows.
_REMOVES_ONLY_RE = re.compile(r"^\s*(?:delete|truncate)\b", re.IGNORECASE)


def written_table(head: str) -> Optional[str]:
    """The unqualified name of the table a statement head (after its CTEs) writes or alters, unquoted; None
    when it is not such a statement or the name cannot be read."""
    match = _WRITES_RE.match(head)
    if match is None:
        return None
    last = re.findall(_NAME, match.group(1))[-1]
    return last[1:-1].replace('""', '"') if last.startswith('"') else last


def add_owed_keys(con: Any, text: str, params: Optional[Sequence[Any]] = None) -> bool:
    """Adds the key back to each table that owes it and that the statements of `text` may write or whose keys
    they may read (see the module docstring), on a raw connection; answers whether any key was added.

    A write or alteration of one named table needs that table's key; a write whose table cannot be read off
    its text needs the keys of the tables the text names; a catalog read the keys of the tables it names (text
    or parameters), or of all of them when it names none and lists the whole catalog's keys (no WHERE, no
    parameter). A key that cannot be added fails a write (DuckDB's error, e.g. on a read-only database) and is
    left owed for a read.
    """
    # Cut only a text with a semicolon inside it: a long single statement (a loader's VALUES list) is not scanned.
    whole = text.rstrip().rstrip(";")
    statements = split_statements(whole) if ";" in whole else [whole]
    heads = [_EXPLAIN_RE.sub("", statement_head(statement), count=1) for statement in statements]
    writes = [head for head in heads if _WRITE_HEAD_RE.match(head) and not _REMOVES_ONLY_RE.match(head)]
    reads_keys = shows_keys(text)
    if not writes and not reads_keys:
        return False
    owed = owed_tables(con)
    if not owed:
        return False
    flat = _flat_params(params)
    targets = [written_table(head) for head in writes]
    chosen = {t.lower() for t, _ in owed if t.lower() in {n.lower() for n in targets if n is not None}}
    if None in targets or reads_keys:
        named = {t.lower() for t, _ in owed if named_in(t, text, flat)}
        if not named and not writes and _LISTS_KEYS_RE.search(text) and not flat and not _WHERE_RE.search(text):
            named = {t.lower() for t, _ in owed}
        chosen |= named
    for table, oid in owed:
        if table.lower() not in chosen:
            continue
        try:
            add_key(con, table, oid)
        except Exception:
            if writes:
                raise
    return bool(chosen)


def _flat_params(params: Optional[Sequence[Any]]) -> list[Any]:
    if params is None:
        return []
    if isinstance(params, dict):
        return list(params.values())
    if isinstance(params, (list, tuple)):
        flat: list[Any] = []
        for p in params:
            if isinstance(p, (list, tuple)):
                flat.extend(p)
            else:
                flat.append(p)
        return flat
    return []
