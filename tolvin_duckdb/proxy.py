"""The connection proxy: every statement of a model runs through here.

`ConnectionProxy` wraps a model's DuckDB connection with one re-entrant
statement lock.  Before a statement it settles the model and issues queued
catalog registrations; after it, it keeps the native extension's incremental
views and edge cache, the catalog epoch and the column cache in step.

The statement readers below never raise on odd SQL: text they cannot read
with confidence gives a fixed conservative answer, and the caller takes its
safe path (registrations flushed, nothing appended, nothing propagated).
Every reader that acts on a write shape recognises it only at the start of a
statement (after blanks, comments and a leading WITH clause), so text inside
a literal, a comment or a later statement is never run again or sent on.
"""
from __future__ import annotations

import contextlib
import itertools
import re
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence

from tolvin_duckdb import identity_keys, log_replay, owed_keys, pending_bridges, schema_conflicts
from tolvin_duckdb.ctrl_c import StatementLock, statement_stops_on_ctrl_c
from tolvin_duckdb.fivm import TEXTS_RETURNING, texts_select, value_text
from tolvin_duckdb.fivm_transaction import TransactionRowChanges
from tolvin_duckdb.locked_fetch import table_visible
from tolvin_duckdb.returned_rows import (
    ReturnedRows,
    answer_returned_rows,
    arrow_keeps_every_type,
    has_own_returning,
    run_quietly,
    take_returned_rows,
)
from tolvin_duckdb.sql_scan import (
    blank_comments,
    has_comment_or_returning_outside_literals,
    matches_outside_literals,
    only_sql_tuple,
    scan_outside_literals,
    split_sql_tuple,
    split_statements,
    split_top_level_commas,
    split_top_level_where,
    statement_head,
    strip_leading_comments,
    strip_leading_ctes,
    strip_trailing_semicolons,
    unquote_sql_literal,
)
from tolvin_duckdb.transactions import RulesWaitForTransaction, caller_holds_transaction

# --- statement patterns -----------------------------------------------------

_INSERT_INTO_RE = r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into"

# Edge-cache shapes: two-column writes.
_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r"\s*values\s*\(\s*(.*?)\s*\)",
    re.IGNORECASE,
)
_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*([^\s;]+)\s+where\s+'
    r'"?([a-zA-Z0-9_-]+)"?\s*=\s*(.*)',
    re.IGNORECASE,
)
_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r'\s*select\s+("?[a-zA-Z0-9_-]+"?)\s*,\s*("?[a-zA-Z0-9_-]+"?)\s+from\s+(.*)',
    re.IGNORECASE,
)
_UPDATE_FROM_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*"?([a-zA-Z0-9_-]+)"?'
    r'\s+from\s+([a-zA-Z0-9_-]+)\s+where\s+.*?\."?([a-zA-Z0-9_-]+)"?\s*=\s*.*?\."?([a-zA-Z0-9_-]+)"?',
    re.IGNORECASE,
)

# Text-path propagation shapes.
_FIVM_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*values\s*(\(.*)$',
    re.IGNORECASE | re.DOTALL,
)
_FIVM_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*(select\s+.+?)\s*;?\s*$',
    re.IGNORECASE | re.DOTALL,
)
_FIVM_DELETE_PATTERN = re.compile(
    r'delete\s+from\s+"?([a-zA-Z0-9_-]+)"?\s+where\s+(.+?)\s*;?\s*$', re.IGNORECASE
)
_FIVM_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+((?:(?!\bfrom\b|\bwhere\b).)+?)\s+where\s+(.+?)\s*;?\s*$',
    re.IGNORECASE,
)
_FIVM_EQUALITY_PATTERN = re.compile(r'^\s*"?([a-zA-Z0-9_-]+)"?\s*=\s*(.+?)\s*$')
_FIVM_AND_SPLIT = re.compile(r"\s+and\s+", re.IGNORECASE)


# --- fragment parsing ---------------------------------------------------------


# --- RETURNING-path patterns ----------------------------------------------------

_FIVM_RETURNING_TARGET_RE = re.compile(
    r"^\s*(?:(" + _INSERT_INTO_RE + r")|(delete\s+from))\s+"
    r'(?:"?[a-zA-Z0-9_-]+"?\s*\.\s*)?"?([a-zA-Z0-9_-]+)"?',
    re.IGNORECASE,
)
# A table name with its schema, or its catalog and schema, before it.
_QUALIFIERS = r'(?:"?[a-zA-Z0-9_-]+"?\s*\.\s*){0,2}'
_FIVM_ANY_WRITE_TARGET_RE = re.compile(
    r"\b(?:" + _INSERT_INTO_RE + r")\s+" + _QUALIFIERS + r'"?([a-zA-Z0-9_-]+)"?'
    r"|\bupdate\s+(?!set\b)" + _QUALIFIERS + r'"?([a-zA-Z0-9_-]+)"?\s'
    r"|\bdelete\s+from\s+" + _QUALIFIERS + r'"?([a-zA-Z0-9_-]+)"?',
    re.IGNORECASE,
)
_FIVM_UPSERT_DO_UPDATE_RE = re.compile(
    r"\bon\s+conflict\b(?:(?!\bdo\s+nothing\b).)*\bdo\s+update\b|\binsert\s+or\s+replace\b",
    re.IGNORECASE | re.DOTALL,
)
_FIVM_UPDATE_TARGET_RE = re.compile(
    r'^\s*update\s+(?:"?([a-zA-Z0-9_-]+)"?\s*\.\s*)?"?([a-zA-Z0-9_-]+)"?'
    r'(?:\s+as\s+"?([a-zA-Z0-9_-]+)"?|\s+(?!set\b)"?([a-zA-Z0-9_-]+)"?)?\s+set\b',
    re.IGNORECASE,
)


# --- quote-aware scanning -----------------------------------------------------------


_BARE_FROM_RE = re.compile(r"\bfrom\b", re.IGNORECASE)


def _reads_other_tables(update_head: str) -> bool:
    """Whether the text of an UPDATE before its WHERE has a FROM clause of its own (UPDATE ... FROM).

    A FROM inside parentheses belongs to a subquery of a SET value, which leaves the updated rows
    those the WHERE picks."""
    positions, complete = scan_outside_literals(update_head)
    if not complete:
        return True
    top_level = {offset for offset, depth in positions if depth == 0}
    return any(match.start() in top_level for match in _BARE_FROM_RE.finditer(update_head))


_MARLO_CLEAR_CATALOG_RE = re.compile(r"\bmarlo_clear_catalog\b", re.IGNORECASE)


_COMPILED_QUERY_HEAD = 'SELECT * FROM "marlo_query_'


def _is_compiled_query_statement(text: str) -> bool:
    """True for exactly the query road's statement: one quoted `marlo_query_` identifier, selected whole."""
    return (
        text.startswith(_COMPILED_QUERY_HEAD)
        and text.endswith('"')
        and text.count('"') == 2
    )


# The compile road's questions to the engine, exactly as the compile driver and the query
# road word them: each reads one value and writes, registers and clears nothing.
_COMPILE_AST_QUESTION = "SELECT marlo_compile_ast(?)"
_ENGINE_QUESTIONS = frozenset(
    {
        _COMPILE_AST_QUESTION,
        "SELECT marlo_last_compile_was_contradiction()",
        "SELECT marlo_asserted_key_compile_count()",
        "SELECT marlo_asserted_key_compile_count(), marlo_left_out_join_count()",
    }
)


def _is_plain_read(text: str, args: tuple, kwargs: dict) -> bool:
    """A statement after which no bookkeeping step can find anything to do: a compiled
    query (which takes no parameters) or one of the engine questions."""
    if text in _ENGINE_QUESTIONS:
        return True
    return not args and not kwargs and _is_compiled_query_statement(text)


# Text that only a graph-algorithm call's options record, or a path query's marker, holds; cheap to look for in
# every statement (graph_transaction.check_graph_reads).
_GRAPH_CALL_MARK = "[5,node_concept,"
_WALK_MARK = "[16,__marlo_rpq__,"


# --- view registration, write detection --------------------------------------------

# Statements after which the tables a view reads may differ: a view created, a rule added to one (it may read
# a table no rule of the view read before).
_FIVM_VIEW_REGISTRATION_RE = re.compile(
    r"marlo_create_incremental_view|marlo_add_incremental_view_rule|marlo_fivm|marlo_register", re.IGNORECASE
)
_FIVM_CREATE_VIEW_RE = re.compile(r"marlo_create_incremental_view", re.IGNORECASE)
_FIVM_CREATE_VIEW_NAME_RE = re.compile(
    r"marlo_create_incremental_view(?:_recursive)?\s*\(\s*'([^']+)'", re.IGNORECASE
)
_WRITE_STATEMENT_RE = re.compile(r"^\s*(insert|update|delete)\b", re.IGNORECASE)
_NAME_PART = r'(?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*)'
_TRUNCATE_RE = re.compile(
    r"^\s*truncate\s+(?:table\s+)?(" + _NAME_PART + r"(?:\s*\.\s*" + _NAME_PART + r")*)\s*;?\s*$",
    re.IGNORECASE,
)


_LEADING_COMMENT_RE = re.compile(r"\s*(?:--|/\*)")


# Statements that write rows in bulk: a MERGE, and a COPY (a COPY ... TO only reads, and marking
# it costs one re-evaluation, where a COPY ... FROM missed would leave derived rows stale).
_BULK_WRITE_RE = re.compile(r"^\s*(?:merge\s+into|copy)\b", re.IGNORECASE)
_BULK_WRITE_TARGET_RE = re.compile(
    r'^\s*(?:merge\s+into|copy)\s+(?:"?[a-zA-Z0-9_-]+"?\s*\.\s*){0,2}"?([a-zA-Z0-9_-]+)"?(?=\s|\(|;|$)(?!\s+to\b)',
    re.IGNORECASE,
)


_PLAIN_ROW_WRITE_RE = re.compile(r"^(?:insert|update|delete)\b", re.IGNORECASE)
_PLAIN_NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def _writes_rows(text: str) -> bool:
    """Whether the text can write rows: its statement, after leading comments and CTEs, is an INSERT,
    UPDATE, DELETE, TRUNCATE, MERGE or COPY, or one statement of a multi-statement text is."""
    heads = (statement_head(part) for part in split_statements(text))
    return any(
        _WRITE_STATEMENT_RE.match(head) or _TRUNCATE_RE.match(head) or _BULK_WRITE_RE.match(head) for head in heads
    )


_REPLACE_TABLE_RE = re.compile(
    r"^\s*(?:create\s+or\s+replace\s+(?:temp\s+|temporary\s+)?table|drop\s+table)\b", re.IGNORECASE
)


def _replaces_tables(text: str) -> bool:
    """Whether a statement of the text replaces or drops a table, and the rows it held with it."""
    return any(_REPLACE_TABLE_RE.match(part) for part in split_statements(text))


def _as_plain_statement(text: str) -> str:
    """The statement in the form the upkeep reads, meaning the same: without its leading comments (a write
    behind one would not be captured), and TRUNCATE as the DELETE without WHERE that it is (else it would
    pass as no write at all)."""
    if _LEADING_COMMENT_RE.match(text):
        text = strip_leading_comments(text) or text
    match = _TRUNCATE_RE.match(text)
    return text if match is None else "DELETE FROM " + match.group(1)


# Statements that end a transaction: group 1 is set for one that commits.
_TRANSACTION_END_RE = re.compile(r"^\s*(?:(commit|end)|rollback|abort)\b", re.IGNORECASE)

# --- column-cache and schema-only DDL patterns ------------------------------------------

_IDENT = r'(?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*))'
_ALTER_ADD_COLUMN_RE = re.compile(
    r"^\s*alter\s+table\s+(?:if\s+exists\s+)?"
    + _IDENT
    + r"\s+add\s+(?:column\s+)?(?:if\s+not\s+exists\s+)?"
    + _IDENT
    + r"\s",
    re.IGNORECASE,
)
_DDL_TABLE_RE = re.compile(
    r"^\s*(?:create|drop|alter)\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+|global\s+|local\s+)?"
    r"(?:table|view)\s+(?:if\s+(?:not\s+)?exists\s+)?" + _IDENT + r"(?=[\s(;]|$)",
    re.IGNORECASE,
)
# The same statements of a table named with its schema (or catalog and schema): group 1 or 2 is the table.
_QUALIFIED_TABLE_DDL_RE = re.compile(
    r"^\s*(?:create|drop|alter)\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+|global\s+|local\s+)?"
    r"table\s+(?:if\s+(?:not\s+)?exists\s+)?(?:" + _NAME_PART + r"\s*\.\s*){1,2}" + _IDENT + r"(?=[\s(;]|$)",
    re.IGNORECASE,
)
_SCHEMA_CONTEXT_RE = re.compile(r"^\s*set\s+(schema|search_path)\b", re.IGNORECASE)
_COLUMN_SAFE_LEADING_RE = re.compile(
    r"^\s*(select|with|insert|update|delete|pragma|set|reset|explain|describe|show|begin|start"
    r"|commit|checkpoint|install|load|analyze|vacuum)\b",
    re.IGNORECASE,
)
_CREATE_TABLE_IF_MISSING_RE = re.compile(
    r"^\s*create\s+table\s+if\s+not\s+exists\s+" + _IDENT + r"\s*\(", re.IGNORECASE
)
_CREATE_TABLE_PLAIN_RE = re.compile(
    r"^\s*create\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+)?table\s+(?:if\s+not\s+exists\s+)?"
    + _IDENT
    + r"\s*\(",
    re.IGNORECASE,
)

# ALTER TABLE t ADD PRIMARY KEY (...) reads like an added column named PRIMARY;
# these bare words after ADD are table constraints, not column names.
_ADD_CONSTRAINT_WORDS = frozenset({"primary", "unique", "constraint", "check", "foreign"})


def _is_schema_only_ddl(stmt: str) -> bool:
    return bool(_ALTER_ADD_COLUMN_RE.match(stmt) or _CREATE_TABLE_PLAIN_RE.match(stmt))


def _schema_changes(text: str) -> Iterator[tuple[Optional[str], Optional[str], bool]]:
    """(table, added column, qualified) for each statement of the text that changes a table's shape: the
    column for ALTER TABLE ... ADD of a table named alone, None for other table DDL; `qualified` when the
    statement names the table with its schema (which may not be the current one). (None, None, False) and the
    end at the first statement that may change any table (or where names resolve)."""
    for statement in split_statements(text):
        if not statement.strip():
            continue
        m = _ALTER_ADD_COLUMN_RE.match(statement)
        if m is not None and (m.group(4) or "").lower() not in _ADD_CONSTRAINT_WORDS:
            yield m.group(1) or m.group(2), m.group(3) or m.group(4), False
            continue
        m = _DDL_TABLE_RE.match(statement)
        if m is not None:
            yield m.group(1) or m.group(2), None, False
            continue
        m = _QUALIFIED_TABLE_DDL_RE.match(statement)
        if m is not None:
            yield m.group(1) or m.group(2), None, True
            continue
        if _SCHEMA_CONTEXT_RE.match(statement) or not _COLUMN_SAFE_LEADING_RE.match(statement):
            yield None, None, False
            return


def _reshaped_tables(text: str) -> list[str]:
    return [table for table, _, _ in _schema_changes(text) if table is not None]


def _plain_table_name(name: str) -> Optional[str]:
    """The table's own name: a quoted identifier unquoted, a name without dots or quotes as it is; None for a
    qualified name (not resolved here)."""
    text = name.strip()
    m = re.fullmatch(r'"((?:[^"]|"")+)"', text)
    if m:
        return m.group(1).replace('""', '"')
    return text if text and "." not in text and '"' not in text else None


def _normalise_params(args: Sequence[Any]) -> Sequence[Any]:
    """The one parameter list of a call: a single list/tuple argument, else all of them."""
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        return args[0]
    return tuple(args)


def _strip_quotes(text: str) -> str:
    return text.strip().strip("'\"")


def _quote_ident(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


_NOT_INTERCEPTED_REASON = (
    "marlo could not determine which rows this statement wrote, so the view was left unchanged. "
    "Shapes this affects include MERGE, COPY ... FROM, a frame appended with append(), "
    "INSERT ... ON CONFLICT DO UPDATE, INSERT OR REPLACE, UPDATE ... FROM, "
    "and several statements passed to one execute() together with parameters. Write them as separate "
    "plain INSERT/UPDATE/DELETE statements, or re-seed the view with tolvin_duckdb.fivm.fivm_bulk_load"
)
_NON_BOOLEAN_REASON = (
    "this view uses a non-Boolean semiring, and a plain INSERT/UPDATE/DELETE carries no payload for one "
    "-- no count, weight or lineage -- so marlo cannot maintain it automatically and left it unchanged. "
    "Call marlo_fivm_propagate with the payload value, or re-seed the view with "
    "tolvin_duckdb.fivm.fivm_bulk_load(con, view, table, payload_column=...)"
)

_OUT_OF_STEP_REASON = (
    "a write to it was not sent to the view, whose semiring needs a weight for each row that a plain write does "
    "not carry"
)

_WRITE_LEADS = ("with", "insert", "delete", "update")

_EDGES_SQL = "SELECT marlo_add_edge(?, ?, ?, ?, ?), marlo_add_edge(?, ?, ?, ?, ?)"
# The number of rows a write answered, given again after its upkeep, with the pair that write announced both
# ways: one statement. The filter reads both announcements, so neither is left out of the plan.
_EDGES_AND_COUNT_SQL = (
    'SELECT CAST(? AS BIGINT) AS "Count" FROM (SELECT [marlo_add_edge(?, ?, ?, ?, ?), '
    "marlo_add_edge(?, ?, ?, ?, ?)] AS announced) AS edges WHERE len(announced) = 2"
)
# Appended to a captured write's RETURNING list: the transaction number the write ran in.
_TXID_RETURNED = ", txid_current()"


def _remembered_datalog_failure(model: Any) -> Any:
    """The failure a settle already reported, while nothing that could change it has changed."""
    if "_datalog_failure" not in getattr(model, "__dict__", {}):
        return None
    from tolvin_duckdb.compiler.datalog_compiler import _remembered_failure

    return _remembered_failure(model)


class ConnectionProxy:
    def __init__(self, con: Any, model: Any) -> None:
        self._con = con
        self._model = model
        self._lock = StatementLock(con)
        identity_keys.track(con)

    def statement_lock(self) -> StatementLock:
        return self._lock

    _SQL_PASSTHROUGHS = frozenset(
        {"begin", "commit", "cursor", "execute_many", "executemany", "from_query", "query", "rollback", "sql"}
    )
    _WRITE_CAPABLE_PASSTHROUGHS = frozenset(
        {"execute_many", "executemany", "from_query", "query", "sql"}
    )
    # Pass-throughs that cannot redefine a table; any other one (register,
    # cursor, a relation that creates a table) may, as far as this proxy knows.
    _TABLE_NEUTRAL_PASSTHROUGHS = frozenset({"begin", "commit"})
    # Pass-throughs that read a host object (a DataFrame, an Arrow table) while
    # DuckDB holds the connection's own lock, and so wait for the interpreter
    # lock inside it. A statement of another thread holds the statement lock
    # and then waits for the connection's lock: taking the statement lock
    # first here keeps one order (statement lock, then the connection's).
    _HOST_OBJECT_PASSTHROUGHS = frozenset(
        {"append", "from_arrow", "from_df", "register", "unregister"}
    )

    # --- pass-through ---------------------------------------------------------

    def __getattr__(self, name: str) -> Any:
        own = self.__dict__
        if "_con" not in own or name.startswith("__"):
            # Half-built (copy, unpickling): nothing to forward to yet.
            raise AttributeError(name)
        if name in ConnectionProxy._SQL_PASSTHROUGHS or name == "close":
            # A cursor's statements and a closed connection bypass execute: held tables are created first.
            self.issue_pending_bridges()
        if name in ConnectionProxy._SQL_PASSTHROUGHS:
            try:
                self._flush_pending_registrations()
            except Exception:
                pass
        attr = getattr(own["_con"], name)
        if (
            name not in ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS
            and name not in ConnectionProxy._TABLE_NEUTRAL_PASSTHROUGHS
        ):
            identity_keys.note_catalog_change(own["_con"])
        if name in ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS and callable(attr):
            return self._wrap_write_capable(name, attr)
        if name == "rollback" and callable(attr):
            return self._wrap_rollback(attr)
        if name == "commit" and callable(attr):
            return self._wrap_commit(attr)
        if name == "close" and "_engine_hold" in own:
            # A connection the model opened lets the engine go before it closes.
            return own["_engine_hold"].closing(attr)
        if name in ConnectionProxy._HOST_OBJECT_PASSTHROUGHS and callable(attr):
            return self._wrap_locked(name, attr)
        return attr

    def _wrap_locked(self, name: str, attr: Callable[..., Any]) -> Callable[..., Any]:
        def call(*args: Any, **kwargs: Any) -> Any:
            with self._lock:
                table = (args[0] if args else kwargs.get("table_name")) if name == "append" else None
                if name == "append" and isinstance(table, str):
                    self._add_owed_keys("INSERT INTO " + _quote_ident(table), None)
                result = attr(*args, **kwargs)
                if name == "append":
                    with self._bookkeeping():
                        self._after_append(table if isinstance(table, str) else None)
                return result

        call.__name__ = name
        return call

    def _wrap_write_capable(self, name: str, attr: Callable[..., Any]) -> Callable[..., Any]:
        def call(*args: Any, **kwargs: Any) -> Any:
            with self._lock:
                return self._wrapped_locked(name, attr, *args, **kwargs)

        call.__name__ = name
        return call

    def _wrapped_locked(self, name: str, attr: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        if args and isinstance(args[0], str):
            args = (_as_plain_statement(args[0]),) + args[1:]
        text = args[0] if args and isinstance(args[0], str) else ""
        is_write = bool(text) and _writes_rows(text.strip())
        batched = name in ("executemany", "execute_many") and len(args) >= 2
        if text:
            identity_keys.note_statement(self._con, text)
        else:
            identity_keys.note_catalog_change(self._con)
        if is_write and (batched or name in ("sql", "query")):
            try:
                target = self._fivm_returning_target(text)
            except Exception:
                target = None
            if target is not None and target[2]:
                # Through execute, so the written rows are captured exactly
                # instead of guessed from the text (which reads only simple
                # shapes: a DELETE with any other WHERE would leave the views
                # out of step); a batch row by row.
                if not batched:
                    params = kwargs.get("params", args[1] if len(args) > 1 else None)
                    self.execute(text, params) if params else self.execute(text)
                    # What DuckDB's sql() and query() give for a write without RETURNING.
                    return None
                result = None
                for param_set in args[1]:
                    result = self.execute(text, param_set)
                return result
        if text:
            # Here, not above: a write sent on through execute has its keys added there.
            self._add_owed_keys(text, kwargs.get("params", args[1] if len(args) > 1 else None))
        result = attr(*args, **kwargs)
        with self._bookkeeping():
            self._after_pass_through(text, is_write, batched, args)
        return result

    def _after_pass_through(self, text: str, is_write: bool, batched: bool, args: Sequence[Any]) -> None:
        self._forget_transaction_state()
        if text:
            try:
                self._track_column_schema(text)
            except Exception:
                pass
            self._keep_log_replayable(text)
            try:
                if _FIVM_VIEW_REGISTRATION_RE.search(text):
                    self._invalidate_fivm_view_memo()
            except Exception:
                pass
        if is_write:
            self._after_external_write(text, args, batched)
        elif text:
            ended = _TRANSACTION_END_RE.match(text)
            if ended:
                self._fivm_transaction_ended(committed=ended.group(1) is not None)

    def _wrap_rollback(self, attr: Callable[..., Any]) -> Callable[..., Any]:
        def rollback(*args: Any, **kwargs: Any) -> Any:
            identity_keys.note_catalog_change(self._con)
            with self._lock:
                try:
                    result = attr(*args, **kwargs)
                finally:
                    # The rollback may have undone DDL that the caches recorded.
                    try:
                        self._invalidate_column_cache()
                        self._invalidate_fivm_view_memo()
                    except Exception:
                        pass
                    self._fivm_transaction_ended(committed=False)
            return result

        return rollback

    def _wrap_commit(self, attr: Callable[..., Any]) -> Callable[..., Any]:
        def commit(*args: Any, **kwargs: Any) -> Any:
            with self._lock:
                try:
                    result = attr(*args, **kwargs)
                except Exception:
                    # A commit that fails leaves nothing of the transaction behind.
                    self._fivm_transaction_ended(committed=False)
                    raise
                self._fivm_transaction_ended(committed=True)
                return result

        return commit

    def _mark_data_written(self) -> None:
        model = self._model
        if model is not None:
            try:
                model._datalog_data_dirty = True
                if not getattr(model, "_evaluating_datalog", False) and not getattr(
                    model, "_writing_solution", False
                ):
                    model.datalog_dirty = True
            except Exception:
                pass

    def _after_append(self, table: Optional[str]) -> None:
        """A frame appended to a table: rules read its rows anew, and its views are sent them anew."""
        self._forget_transaction_state()
        self._mark_data_written()
        if table:
            try:
                self._fivm_reseed(table)
                self._fivm_mark_unkept_views([table])
            except Exception:
                pass

    def _after_external_write(self, stmt: str, args: Sequence[Any], batched: bool = False) -> None:
        self._forget_transaction_state()
        self._mark_data_written()
        params: Any = ()
        if len(args) >= 2 and isinstance(args[1], (list, tuple)):
            params = args[1]
        stripped = stmt.strip()
        try:
            # Once for a batch too: the table's rows after the last parameter set are what the views need.
            resent = self._warn_if_fivm_write_was_not_intercepted(self._write_target_tables(stripped), False)
        except Exception:
            resent = set()
        # A batch holds one parameter set per row: the text is read once per set.
        sets = [_normalise_params((param_set,)) for param_set in params] if batched else [params]
        try:
            for one in sets:
                if not resent:
                    self._fivm_intercept(stripped, one)
        except Exception:
            pass
        try:
            if batched:
                self._fivm_weighted_intercept(stripped, (), sets)
            else:
                self._fivm_weighted_intercept(stripped, params)
        except Exception:
            pass

    # --- the statement road ------------------------------------------------------

    def execute(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        if isinstance(query, str):
            query = _as_plain_statement(query)
        with self._lock:
            neutral = bool(self.__dict__.pop("_suppress_registration_flush", False))
            unread = bool(self.__dict__.pop("_answer_unread", False))
            if self.__dict__.get("_settings_to_put_back"):
                # Left set by the last write that returned rows (see `_put_back_later`); one that fails is tried
                # again (the caller's aborted transaction refuses every statement until it ends).
                self._settings_to_put_back = [
                    statement for statement in self._settings_to_put_back if not run_quietly(self._con, statement)
                ]
            text = str(query)
            identity_keys.note_statement(self._con, text)
            self.issue_pending_bridges()
            self._settle_model(text)
            if not neutral and not _is_schema_only_ddl(text):
                self._flush_pending_registrations()
            self._add_owed_keys(text, kwargs.get("parameters", args[0] if args else None))

            if _GRAPH_CALL_MARK in text or _WALK_MARK in text:
                # The engine reads graphs and walks from committed data: refuse rows this transaction sees otherwise.
                from tolvin_duckdb.reasoners.graph.graph_transaction import check_graph_reads

                check_graph_reads(self._con, text)
                if _GRAPH_CALL_MARK in text:
                    from tolvin_duckdb.reasoners.graph.graph_ahead import run_long_graph_calls

                    run_long_graph_calls(self._con, text)

            if _is_plain_read(text, args, kwargs):
                # It reads and nothing else: no write, DDL or catalog call to intercept
                # afterwards, so it goes straight through.
                try:
                    with statement_stops_on_ctrl_c(self._con):
                        return self._con.execute(query, *args, **kwargs)
                except Exception:
                    self._invalidate_column_cache()
                    self._invalidate_fivm_view_memo()
                    raise

            # DuckDB binds a text's parameters to its last statement: split, that one gets them.
            parts = self._parts_to_split(text, bool(args or kwargs))
            if parts is not None:
                result = None
                for number, part in enumerate(parts, 1):
                    if neutral:
                        self._suppress_registration_flush = True
                    result = self.execute(part, *args, **kwargs) if number == len(parts) else self.execute(part)
                return result

            try:
                target = self._fivm_returning_target(text)
            except Exception:
                target = None
            old_rows: list[Any] = []
            if target is not None and target[1] == 0 and target[2]:
                whole = strip_trailing_semicolons(text)
                stmt = strip_leading_ctes(whole)
                ctes = whole[: len(whole) - len(stmt)] if whole.endswith(stmt) else ""
                rows = self._fivm_rows_matching_update(stmt, target[0], args, target[3], target[4], ctes)
                if rows is None:
                    target = None
                else:
                    old_rows = list(rows)
            captured = target is not None and bool(target[2])

            # The tables the statement writes rows of, read from its text once for the upkeep before and after it.
            try:
                written = self._write_target_tables(text)
            except Exception:
                written = set()
            try:
                self._prefetch_write_view_lists(text, written)
            except Exception:
                pass
            try:
                # Asked before the write runs: its own lookups would take the place of the write's answer.
                recount = not captured and self._upkeep_runs_statements(text, written)
            except Exception:
                recount = False
            # Rows of the write's own RETURNING clause are kept whole; a plain write's answer is its count.
            keep_rows = recount and has_own_returning(text)

            new_rows: list[Any] = []
            returned: Optional[ReturnedRows] = None
            scans = True
            try:
                with statement_stops_on_ctrl_c(self._con):
                    if captured:
                        # Each row also carries the write's transaction number: half of the question whether a
                        # transaction is open, which the upkeep asks when it sends the rows on (`_inside_transaction`).
                        result = self._con.execute(
                            strip_trailing_semicolons(text) + TEXTS_RETURNING + _TXID_RETURNED, *args, **kwargs
                        )
                        numbered = result.fetchall()
                        new_rows = [row[:-1] for row in numbered]
                        if numbered:
                            self._fivm_write_txid = numbered[0][-1]
                    elif keep_rows:
                        with arrow_keeps_every_type(self._con, self._put_back_later) as scans:
                            result = self._con.execute(query, *args, **kwargs)
                            returned = take_returned_rows(result)
                    else:
                        result = self._con.execute(query, *args, **kwargs)
            except Exception as exc:
                self._invalidate_column_cache()
                self._invalidate_fivm_view_memo()
                if _TRANSACTION_END_RE.match(text):
                    # A failed COMMIT leaves nothing of the transaction behind; a failed ROLLBACK had none.
                    self._fivm_transaction_ended(committed=False)
                kept = _CREATE_TABLE_IF_MISSING_RE.match(text)
                if kept is not None and schema_conflicts.is_read_only_refusal(exc):
                    # The table is there already: the statement would not have changed the read-only database.
                    if schema_conflicts.table_is_present(self._con, kept.group(1) or kept.group(2)):
                        return self._con
                    raise
                if not (schema_conflicts.is_catalog_conflict(exc) and _is_schema_only_ddl(text)):
                    raise
                # Another connection declared the same table at the same moment.
                result = schema_conflicts.retry_schema_ddl(
                    lambda: self._con.execute(query, *args, **kwargs),
                    text,
                    exc,
                    adds_column=_ALTER_ADD_COLUMN_RE.match(text) is not None,
                )
                if result is None:
                    result = self._con

            # The upkeep runs statements of its own after the write, each taking the place of the write's answer
            # on the connection (and a captured write's rows were read for the views): the number of rows written,
            # or the rows of its own RETURNING clause, are kept and answered again after it, as the write alone
            # answers.
            count = None
            if captured:
                count = len(new_rows)
            elif recount and not keep_rows and not unread:
                count = self._write_count(text, result)
            # The upkeep's last statement, a pair announced, waits for the count to be answered with it.
            edges: Optional[list[Any]] = [] if count is not None and returned is None else None
            self._edges_with_count = edges
            try:
                with self._bookkeeping():
                    self._after_statement(text, args, target, captured, old_rows, new_rows, written)
            finally:
                self.__dict__.pop("_fivm_write_txid", None)
                self.__dict__.pop("_edges_with_count", None)
            if returned is not None:
                result = answer_returned_rows(self._con, returned, scans, self._put_back_later)
            elif count is not None:
                result = None
                if edges:
                    try:
                        result = self._con.execute(_EDGES_AND_COUNT_SQL, [count] + edges)
                    except Exception:
                        result = None
                if result is None:
                    result = self._con.execute('SELECT CAST(? AS BIGINT) AS "Count"', [count])
            return result

    def execute_unanswered(self, query: Any, *args: Any, **kwargs: Any) -> None:
        """`execute` for a write whose answer the caller never reads: after the upkeep's own statements, the
        write's count is not answered again (one statement less)."""
        with self._lock:
            self._answer_unread = True
            try:
                self.execute(query, *args, **kwargs)
            finally:
                self.__dict__.pop("_answer_unread", None)

    def _add_owed_keys(self, text: str, params: Any) -> None:
        """The key a rules' evaluation left off a table, added back before a statement that writes into it or
        reads the catalog's keys (see owed_keys)."""
        if owed_keys.add_owed_keys(self._con, text, params):
            identity_keys.note_catalog_change(self._con)
            # A table that has its key back holds no two equal rows: its remembered answer is read anew.
            self.__dict__.pop("_fivm_key_memo", None)

    def _put_back_later(self, statement: str) -> None:
        """A statement that puts a connection setting back, run before the next statement (one run now would
        take the place of the answer the caller is to read)."""
        self._settings_to_put_back = [*self.__dict__.get("_settings_to_put_back", []), statement]

    @staticmethod
    def _write_count(text: str, result: Any) -> Optional[int]:
        """The number of rows one write statement answered with, read from its result (so taken from it); None for
        any other statement or answer (the rows a RETURNING clause gives)."""
        try:
            if len(split_statements(text)) != 1:
                return None
            description = result.description
            if not description or len(description) != 1 or description[0][0] != "Count":
                return None
            rows = result.fetchall()
        except Exception:
            return None
        return int(rows[0][0]) if rows and rows[0][0] is not None else 0

    def _upkeep_runs_statements(self, text: str, written: set[str]) -> bool:
        """Whether the upkeep after this write may run statements on the connection: an edge announcement, views
        over a table it writes (`written`), the bridge's weighted views or constant base rules."""
        if not _writes_rows(text):
            return False
        stripped = text.strip()
        patterns = (_INSERT_PATTERN, _UPDATE_PATTERN, _INSERT_SELECT_PATTERN, _UPDATE_FROM_PATTERN)
        if any(pattern.match(stripped) for pattern in patterns):
            return True
        if self._fivm_weighted_meta() or getattr(self._model, "_fivm_base_rule_reseed_meta", None):
            return True
        return any(self._fivm_all_views_for(table) for table in written)

    @contextlib.contextmanager
    def _bookkeeping(self) -> Iterator[None]:
        """The upkeep after a statement. Its own lookups must not settle the model: rules evaluated
        then would read views that the statement's rows have not reached yet, and be marked clean."""
        outer = self.__dict__.get("_in_bookkeeping", False)
        self._in_bookkeeping = True
        try:
            yield
        finally:
            self._in_bookkeeping = outer

    def _settle_model(self, text: Optional[str] = None) -> None:
        model = self._model
        if model is None:
            return
        if text is not None and self._evaluation_may_wait_past(model, text):
            return
        settle = getattr(model, "flush_and_evaluate", None)
        if settle is None or getattr(model, "_evaluating_datalog", False):
            return
        if getattr(model, "_deferring_evaluation", False):
            # Settling does nothing while the evaluation is deferred (a question answered from the stored rows
            # runs its statements so): no need to ask whether a transaction is open first.
            return
        if self.__dict__.get("_in_bookkeeping", False):
            return
        if not getattr(model, "_pending_rules", None) and _remembered_datalog_failure(model) is not None:
            # Reported when it happened; nothing has changed since that could make it pass.
            return
        if self._evaluation_waits_for_transaction(model):
            return
        try:
            settle()
        except RulesWaitForTransaction:
            # Facts queued before were written into the caller's transaction; the rules they changed wait
            # for its end, as after any other write in it.
            pass
        except Exception as exc:
            import traceback

            print("PROXY EXCEPTION:", exc)
            traceback.print_exc()

    def _evaluation_may_wait_past(self, model: Any, text: str) -> bool:
        """Whether settling may wait past the statement `text`: a plain row write into tables the rules do not
        write, reading none of their rows, while only the rules' evaluation is owed (nothing queued)."""
        if not getattr(model, "datalog_rules", None) or not getattr(model, "datalog_dirty", False):
            return False
        if getattr(model, "_pending_rules", None) or getattr(model, "_evaluating_datalog", False):
            return False
        written = self._plainly_written_tables(text)
        if not written:
            return False
        from tolvin_duckdb.compiler.datalog_freshness import write_may_wait

        try:
            return write_may_wait(model, text, written)
        except Exception:
            return False

    def _evaluation_waits_for_transaction(self, model: Any) -> bool:
        """Whether this settle would re-evaluate rules while the caller holds a transaction open.

        The engine evaluates from committed rows on its own connection, outside the caller's transaction,
        and never commits or ends it. The rules stay marked dirty instead; the first statement after the
        transaction ends evaluates them. A query through the model inside the transaction that needs them
        is refused. Queued facts are still settled, into the transaction: the settle writes those that
        state literal values, and the refused evaluation leaves the rest queued.
        """
        if not getattr(model, "datalog_rules", None) or not getattr(model, "datalog_dirty", False):
            return False
        if getattr(model, "_pending_rules", None):
            return False
        from tolvin_duckdb.compiler.datalog_freshness import freshen

        if freshen(model):
            # Only tables the rules neither read nor write were written: nothing is left to evaluate.
            return False
        try:
            return caller_holds_transaction(self._con)
        except Exception:
            # An aborted transaction refuses every statement; it can only end in a rollback.
            return True

    def _parts_to_split(self, text: str, parameters: bool = False) -> Optional[list[str]]:
        """The statements of a text that holds more than one and a write the views follow; with `parameters`,
        only when none but the last has a parameter (DuckDB refuses the others, before running any)."""
        if ";" not in text:
            return None
        try:
            statements = self._con.extract_statements(text)
        except Exception:
            return None
        if parameters and any(statement.named_parameters for statement in statements[:-1]):
            return None
        parts = [statement.query for statement in statements]
        if len(parts) > 1 and self._fivm_any_statement_is_intercepted(parts):
            return parts
        return None

    def _after_statement(
        self,
        text: str,
        args: tuple[Any, ...],
        target: Optional[tuple[Any, ...]],
        captured: bool,
        old_rows: list[Any],
        new_rows: list[Any],
        written: set[str],
    ) -> None:
        # Whether a transaction is open is asked anew for each statement's upkeep.
        self._forget_transaction_state()
        try:
            if _FIVM_VIEW_REGISTRATION_RE.search(text):
                self._invalidate_fivm_view_memo()
        except Exception:
            pass
        internal_clear = self.__dict__.pop("_marlo_internal_catalog_clear", False)
        try:
            if not internal_clear and next(
                matches_outside_literals(_MARLO_CLEAR_CATALOG_RE, text), None
            ) is not None:
                from tolvin_duckdb.compiler.catalog_sync import invalidate_sync_epoch

                invalidate_sync_epoch()
        except Exception:
            pass
        try:
            self._warn_if_fivm_view_created_over_populated_tables(text)
        except Exception:
            pass
        resent: set[str] = set()
        try:
            resent = self._warn_if_fivm_write_was_not_intercepted(written, captured)
        except Exception:
            pass
        try:
            self._track_column_schema(text)
        except Exception:
            pass
        self._keep_log_replayable(text)
        try:
            self._write_bookkeeping(text, args, target, old_rows, new_rows, bool(resent))
        except Exception:
            pass

    def _write_bookkeeping(
        self,
        text: str,
        args: tuple[Any, ...],
        target: Optional[tuple[Any, ...]],
        old_rows: list[Any],
        new_rows: list[Any],
        resent: bool = False,
    ) -> None:
        """`resent`: the Boolean views of the tables written were sent their rows anew, which leaves nothing
        to read from the statement's text for them."""
        params = _normalise_params(args)
        stripped = text.strip()
        self._forget_transaction_state()
        ended = _TRANSACTION_END_RE.match(stripped)
        if ended:
            self._fivm_transaction_ended(committed=ended.group(1) is not None)
        model = self._model
        if model is not None and _writes_rows(stripped):
            model._datalog_data_dirty = True
            if not getattr(model, "_evaluating_datalog", False) and not getattr(
                model, "_writing_solution", False
            ):
                # The tables written, when the statement names them plainly: the rules need evaluating again
                # only when they read or write one of them.
                model.__dict__["_writing_tables"] = self._plainly_written_tables(stripped)
                try:
                    model.datalog_dirty = True
                finally:
                    model.__dict__.pop("_writing_tables", None)
        elif (
            model is not None
            and _replaces_tables(stripped)
            and not getattr(model, "_evaluating_datalog", False)
            and not getattr(model, "_writing_solution", False)
        ):
            # The rows a rule reads may be replaced or gone without a row write.
            model._datalog_data_dirty = True
            model.datalog_dirty = True
        try:
            if target is None:
                if not resent:
                    self._fivm_intercept(stripped, params)
            elif target[2]:
                table, op_type, views = target[0], target[1], target[2]
                if self._reshaped_elsewhere(table, old_rows + new_rows):
                    # The views hold the table's rows as wide as they were: they are sent them anew.
                    self._fivm_reseed(table, views, gone_if_missing=False)
                elif op_type == 0:
                    self._fivm_propagate_rows(table, -1, old_rows, views, added=new_rows)
                    self._fivm_keep_left_copies(table, old_rows, views)
                else:
                    self._fivm_propagate_rows(table, op_type, new_rows, views)
                    if op_type == -1:
                        self._fivm_keep_left_copies(table, new_rows, views)
        except Exception:
            pass
        try:
            self._fivm_weighted_intercept(stripped, params)
        except Exception:
            pass
        try:
            self._fivm_base_rule_reseed_intercept(stripped, params)
        except Exception:
            pass
        self._feed_edge_cache(stripped, params)

    # --- row capture ----------------------------------------------------------------

    def _fivm_returning_target(self, query_str: str) -> Optional[tuple[Any, ...]]:
        if not query_str.lstrip()[:6].lower().startswith(_WRITE_LEADS):
            # Nothing else can be a capturable write; spares a full scan of
            # every query text.
            return None
        if has_comment_or_returning_outside_literals(query_str):
            return None
        text = strip_leading_ctes(query_str)
        m = _FIVM_RETURNING_TARGET_RE.match(text)
        if m is not None:
            if _FIVM_UPSERT_DO_UPDATE_RE.search(text):
                return None
            table = m.group(3)
            op_type = 1 if m.group(1) else -1
            return (table, op_type, self._fivm_row_views_for(table), None, None)
        m = _FIVM_UPDATE_TARGET_RE.match(text)
        if m is None:
            return None
        table = m.group(2)
        alias = m.group(3) or m.group(4) or None
        return (table, 0, self._fivm_row_views_for(table), m.group(1), alias)

    def _fivm_any_statement_is_intercepted(self, parts: Sequence[str]) -> bool:
        for part in parts:
            try:
                target = self._fivm_returning_target(_as_plain_statement(part))
            except Exception:
                continue
            if target is not None and target[2]:
                return True
        return False

    def _fivm_rows_matching_update(
        self,
        stmt: str,
        tbl: str,
        args: Sequence[Any],
        schema: Optional[str] = None,
        alias: Optional[str] = None,
        ctes: str = "",
    ) -> Optional[list[Any]]:
        """The rows an UPDATE will change, read before it runs; `ctes` is the statement's leading WITH
        clause, which its WHERE may read. None when they cannot be read."""
        before, predicate, placeholders = split_top_level_where(stmt)
        if before is None:
            return None
        if _reads_other_tables(before):
            return None
        cte_placeholders = split_top_level_where(ctes)[2] if ctes else 0
        params = _normalise_params(args)
        ref = '"' + tbl + '"'
        if schema:
            ref = '"' + schema + '".' + ref
        if alias:
            ref += ' AS "' + alias + '"'
        sql = ctes + texts_select(ref)
        read_params: tuple[Any, ...] = tuple(params[:cte_placeholders]) if params else ()
        if predicate is not None:
            sql += " WHERE " + predicate
            if params:
                if len(params) < cte_placeholders + placeholders:
                    return None
                read_params += tuple(params[cte_placeholders + placeholders:])
        try:
            if read_params:
                return self._con.execute(sql, read_params).fetchall()
            return self._con.execute(sql).fetchall()
        except Exception:
            return None

    # --- Boolean propagation ----------------------------------------------------------

    def _reshaped_elsewhere(self, table: str, rows: Sequence[Any]) -> bool:
        """Whether captured rows are wider or narrower than the columns remembered for their table: another
        connection (a cursor, a second connection to the database) reshaped it. The columns are read anew."""
        columns = self._fivm_table_columns(table)
        if not columns or all(len(row) == len(columns) for row in rows):
            return False
        from tolvin_duckdb.column_cache import invalidate

        invalidate(self, table)
        return True

    def _fivm_propagate_rows(
        self, tbl: str, op_type: int, rows: Any, views: Sequence[str], added: Sequence[Any] = ()
    ) -> None:
        """Sends the captured rows' change to the views, and after it the addition of the `added` rows (those an
        UPDATE wrote in place of `rows`), all in one statement: a view that refuses any of it is sent the table
        anew once, which holds every change the write made."""
        if not rows and not added:
            return
        columns = self._fivm_table_columns(tbl)
        if not columns:
            return
        ops: list[int] = []
        texts: list[list[Optional[str]]] = []
        for op, changed in ((op_type, rows), (1, added)):
            # Rows up to the first that does not fit the table's columns are sent; after it, nothing more.
            kept = itertools.takewhile(lambda row: len(row) == len(columns), changed)
            fitting = [[value_text(value) for value in row] for row in kept]
            ops += [op] * len(fitting)
            texts += fitting
        if texts:
            self._fivm_propagate_boolean_rows(tbl, ops, texts, views)

    def _fivm_keep_left_copies(self, tbl: str, removed: Any, views: Sequence[str]) -> None:
        """After the write's rows were sent: a Boolean view holds each distinct row once, so a row removed while
        an equal copy stays in a table without a key is still a row of it. The table is then sent whole, its
        rows as they are now (after every change the write made, so no change is sent twice)."""
        columns = self._fivm_table_columns(tbl)
        if not removed or not columns or any(len(row) != len(columns) for row in removed):
            return
        # A view that counts copies took the removal of each one: only the Boolean views are sent the table.
        boolean = [view for view in views if view in self._fivm_boolean_views_for(tbl)]
        if boolean and not self._fivm_table_has_key(tbl) and self._fivm_copy_left(tbl, columns, removed):
            self._fivm_reseed(tbl, boolean, record=False, gone_if_missing=False)

    def _fivm_copy_left(self, tbl: str, columns: Sequence[str], rows: Any) -> bool:
        """Whether the table still holds a row equal to one of the removed `rows`; true when that is not read
        cheaply (many rows, values that do not bind), so the caller sends the table whole."""
        plain = _plain_table_name(tbl)
        try:
            distinct = list(dict.fromkeys(tuple(row) for row in rows))
        except TypeError:
            return True
        if plain is None or len(distinct) > 64:
            return True
        if self._inside_transaction():
            # A value that does not bind would fail the question and abort the caller's transaction.
            return True
        # Compared as the texts the rows were sent as.
        equal = " AND ".join("CAST(" + _quote_ident(c) + " AS VARCHAR) IS NOT DISTINCT FROM ?" for c in columns)
        equal = "(" + equal + ")"
        try:
            found = self._con.execute(
                "SELECT 1 FROM " + _quote_ident(plain) + " WHERE " + " OR ".join(equal for _ in distinct) + " LIMIT 1",
                [value for row in distinct for value in row],
            ).fetchone()
        except Exception:
            return True
        return found is not None

    def _fivm_table_has_key(self, tbl: str) -> bool:
        """Whether a primary key or unique constraint keeps the table from holding two equal rows; true when
        that cannot be read, so the caller keeps to row changes. Read once while the column cache holds the
        same column list for the table: whatever reshapes or makes the table again drops that list."""
        plain = _plain_table_name(tbl)
        if plain is None:
            return True
        columns = self._fivm_table_columns(tbl)
        memo = self.__dict__.setdefault("_fivm_key_memo", {})
        known = memo.get(plain.lower())
        if columns is not None and known is not None and known[0] is columns:
            return known[1]
        try:
            row = self._con.execute(
                "SELECT count(*) FROM duckdb_constraints() WHERE lower(table_name) = lower(?) AND "
                "constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND schema_name = current_schema() AND "
                "database_name = current_database()",
                [plain],
            ).fetchone()
        except Exception:
            return True
        keyed = bool(row and row[0])
        if columns is not None:
            memo[plain.lower()] = (columns, keyed)
        return keyed

    def _first_write_head(self, query_str: str) -> Optional[tuple[str, int]]:
        """The head of the text's first statement, when that statement is a write.

        Returns the head and the number of statements in the text.  Shapes are
        matched on this head only, so a write shape inside a literal, a comment
        or a later statement never decides what is propagated.
        """
        if not _WRITE_STATEMENT_RE.match(statement_head(query_str)):
            return None
        try:
            statements = [s.query for s in self._con.extract_statements(query_str)]
        except Exception:
            return None
        if not statements:
            return None
        return statement_head(statements[0]), len(statements)

    def _insert_values(
        self, m: "re.Match[str]", params: Sequence[Any]
    ) -> Optional[tuple[list[Optional[str]], list[str]]]:
        """The first VALUES tuple of an insert, in table column order, with the columns."""
        items = split_sql_tuple(m.group(3))
        if items is None:
            return None
        values = _resolve_placeholders([_literal_text(item) for item in items], params)
        columns = self._fivm_table_columns(m.group(1))
        if not columns:
            return None
        ordered = _order_by_column_list(m.group(2), values, columns)
        if ordered is None:
            return None
        return ordered, columns

    def _fivm_intercept(self, query_str: str, params: Sequence[Any]) -> None:
        first = self._first_write_head(query_str)
        if first is None:
            return
        head, statement_count = first
        # Views first: a table without Boolean views needs no column lookup.
        m = _FIVM_INSERT_PATTERN.match(head)
        if m is not None:
            views = self._fivm_row_views_for(m.group(1))
            read = self._insert_values(m, params) if views else None
            if read is not None:
                self._fivm_propagate_boolean(m.group(1), 1, read[0], views)
            return
        m = _FIVM_INSERT_SELECT_PATTERN.match(head)
        if m is not None:
            if statement_count != 1:
                # The SELECT is re-run to learn the inserted rows; with more
                # statements in the text their effects would have changed its
                # answer, and a text cut would run them again.
                return
            self._propagate_insert_select(m, params)
            return
        m = _FIVM_DELETE_PATTERN.match(head)
        if m is not None:
            views = self._fivm_row_views_for(m.group(1))
            if not views:
                return
            parsed = self._fivm_parse_equalities(_FIVM_AND_SPLIT.split(m.group(2)), params, 0)
            row = self._row_from_mapping(m.group(1), parsed[0] if parsed else None)
            if row is not None:
                self._fivm_propagate_boolean(m.group(1), -1, row[0], views)
            return
        m = _FIVM_UPDATE_PATTERN.match(head)
        if m is not None:
            views = self._fivm_row_views_for(m.group(1))
            if not views:
                return
            row = self._row_from_mapping(m.group(1), self._merged_update_row(m, params))
            if row is not None:
                self._fivm_propagate_boolean(m.group(1), 1, row[0], views)

    def _propagate_insert_select(self, m: "re.Match[str]", params: Sequence[Any]) -> None:
        table = m.group(1)
        views = self._fivm_row_views_for(table)
        if not views:
            return
        columns = self._fivm_table_columns(table)
        if not columns:
            return
        try:
            rows = self._con.execute(texts_select("(" + m.group(3) + ') AS "inserted"'), list(params)).fetchall()
        except Exception:
            return
        lowered = [c.lower() for c in columns]
        if m.group(2):
            order = [n.strip().strip('"').lower() for n in m.group(2).split(",")]
            if len(order) != len(columns) or set(order) != set(lowered):
                return
        else:
            order = lowered
        for row in rows:
            by_name = {order[i]: row[i] for i in range(min(len(order), len(row)))}
            values = [by_name.get(name) for name in lowered]
            self._fivm_propagate_boolean(table, 1, values, views)

    def _merged_update_row(self, m: "re.Match[str]", params: Sequence[Any]) -> Optional[dict[str, str]]:
        assigned = self._fivm_parse_equalities(split_top_level_commas(m.group(2)), params, 0)
        if assigned is None:
            return None
        matched = self._fivm_parse_equalities(_FIVM_AND_SPLIT.split(m.group(3)), params, assigned[1])
        if matched is None:
            return None
        merged = dict(matched[0])
        merged.update(assigned[0])
        return merged

    def _row_from_mapping(
        self, table: str, mapping: Optional[dict[str, str]]
    ) -> Optional[tuple[list[Optional[str]], list[str]]]:
        """A whole row in table column order, when the mapping names every column."""
        if mapping is None:
            return None
        columns = self._fivm_table_columns(table)
        if not columns:
            return None
        lowered = [c.lower() for c in columns]
        if set(mapping) != set(lowered):
            return None
        return [mapping[name] for name in lowered], columns

    # --- weighted propagation and base-rule reseed ---------------------------------------

    def _fivm_weighted_intercept(
        self, query_str: str, params: Sequence[Any], batch: Optional[Sequence[Sequence[Any]]] = None
    ) -> None:
        """Keeps the bridge's weighted views of a written table in step with it; `batch` holds the parameter
        sets of a statement run once per set.

        A lone one-row INSERT ... VALUES is sent as the row it adds. Any other write is sent as the table's rows
        anew (once for a batch): a view keeps one weight per row as it was sent, so an UPDATE sent as its new row
        would leave the old weight behind, and a DELETE, several rows or a shape not read here would leave rows
        the table no longer holds, or miss rows it now does.
        """
        meta = self._fivm_weighted_meta()
        if not meta or batch is not None and not batch:
            return
        tables = [
            table
            for part in split_statements(query_str)
            for table in self._write_target_tables(part)
            if meta.get(table.lower())
        ]
        if not tables or all(self._fivm_weighted_row_added(query_str, one, meta) for one in batch or [params]):
            return
        for table in dict.fromkeys(tables):
            self._fivm_reseed(table, [], weighted=True)

    def _fivm_weighted_meta(self) -> Optional[dict[str, list[dict[str, Any]]]]:
        return getattr(self._model, "_fivm_weighted_bridge_meta", None) if self._model is not None else None

    def _fivm_weighted_row_added(self, query_str: str, params: Sequence[Any], meta: dict[str, Any]) -> bool:
        """Whether the text is one INSERT of one row that every weighted view of its table took."""
        first = self._first_write_head(query_str)
        if first is None or first[1] != 1:
            return False
        m = _FIVM_INSERT_PATTERN.match(first[0])
        if m is None or not re.match(r"insert\s+into\b", first[0], re.IGNORECASE):
            return False
        if only_sql_tuple(m.group(3)) is None:
            # Several rows, or a clause after them (ON CONFLICT may insert none).
            return False
        read = self._insert_values(m, params)
        if read is None:
            return False
        return self._fivm_propagate_weighted(m.group(1), 1, read[0], read[1], meta[m.group(1).lower()])

    def _fivm_propagate_weighted(
        self,
        table_name: str,
        op_type: int,
        values: Sequence[Optional[str]],
        table_cols: Sequence[str],
        views: Sequence[dict[str, Any]],
    ) -> bool:
        """Sends one row change to each view; False when a view refused it. A view whose weight column the
        table lacks is passed over: its failure was noted when the table changed shape."""
        lowered = [c.lower() for c in table_cols]
        for entry in views:
            weight_col = entry["weight_col"].lower()
            if weight_col not in lowered:
                continue
            payload = values[lowered.index(weight_col)]
            if payload is None:
                # A road without a weight lengthens no path: the view holds no row for it.
                continue
            if self._fivm_send(entry["fivm_name"], table_name, op_type, values, payload) is not None:
                return False
            self._fivm_note_row_change(
                table_name, entry["fivm_name"], values, payload, lowered.index(weight_col)
            )
        return True

    def _fivm_base_rule_reseed_intercept(self, query_str: str, params: Sequence[Any]) -> None:
        meta = getattr(self._model, "_fivm_base_rule_reseed_meta", None) if self._model is not None else None
        if not meta:
            return
        first = self._first_write_head(query_str)
        m = _FIVM_INSERT_PATTERN.match(first[0]) if first is not None else None
        if m is None:
            return
        entries = meta.get(m.group(1).lower())
        if not entries:
            return
        items = split_sql_tuple(m.group(3))
        if items is None:
            return
        values = _resolve_placeholders([unquote_sql_literal(item) for item in items], params)
        if m.group(2):
            names = [n.strip().strip('"').lower() for n in m.group(2).split(",")]
            if len(names) != len(values):
                return
        else:
            columns = self._fivm_table_columns(m.group(1))
            if not columns or len(columns) != len(values):
                return
            names = [c.lower() for c in columns]
        by_name = dict(zip(names, values))
        for entry in entries:
            pk_col = entry["pk_col"].lower()
            key = by_name.get(pk_col)
            if pk_col in by_name and key == str(entry["filter_literal"]):
                self._fivm_send(entry["fivm_name"], entry["fivm_name"], 1, [key], str(entry["payload"]))

    def _fivm_parse_equalities(
        self, conjuncts: Sequence[str], params: Sequence[Any], start_idx: int
    ) -> Optional[tuple[dict[str, str], int]]:
        mapping: dict[str, str] = {}
        index = start_idx
        for fragment in conjuncts:
            m = _FIVM_EQUALITY_PATTERN.match(fragment)
            if m is None:
                return None
            value = unquote_sql_literal(m.group(2))
            if value == "?":
                if index >= len(params):
                    return None
                value = str(params[index])
                index += 1
            mapping[m.group(1).lower()] = value
        return mapping, index

    # --- edge cache -------------------------------------------------------------------------

    def _feed_edge_cache(self, stripped: str, params: Sequence[Any]) -> None:
        m = _INSERT_PATTERN.match(stripped)
        if m is not None:
            values = [_strip_quotes(v) for v in m.group(4).split(",")]
            if len(values) != 2:
                return
            first, second = _edge_placeholders(values[0], values[1], params)
            table, col1, col2 = m.group(1), m.group(2), m.group(3)
            self._send_edges([table, col1, col2, first, second, table, col2, col1, second, first])
            return
        m = _UPDATE_PATTERN.match(stripped)
        if m is not None:
            assigned = _strip_quotes(m.group(3))
            compared = m.group(5).strip().rstrip("; \t\r\n").strip("'\"")
            assigned, compared = _edge_placeholders(assigned, compared, params)
            table, set_col, where_col = m.group(1), m.group(2), m.group(4)
            self._send_edges(
                [table, set_col, where_col, assigned, compared, table, where_col, set_col, compared, assigned]
            )
            return
        m = _INSERT_SELECT_PATTERN.match(stripped)
        if m is not None:
            if not self._is_single_statement(stripped):
                # The FROM text runs to the end of the line; a later statement
                # there would be run again.
                return
            sel1, sel2 = _strip_quotes(m.group(4)), _strip_quotes(m.group(5))
            source = m.group(6).rstrip(";")
            table, col1, col2 = m.group(1), m.group(2), m.group(3)
            self._send_edge_select(table, col1, col2, sel1, sel2, source, params)
            return
        m = _UPDATE_FROM_PATTERN.match(stripped)
        if m is not None:
            if not self._is_single_statement(stripped):
                return
            table, set_col, value_col, from_table = m.group(1), m.group(2), m.group(3), m.group(4)
            key_col, match_col = m.group(5), m.group(6)
            self._send_edge_select(table, key_col, set_col, match_col, value_col, from_table)

    def _is_single_statement(self, text: str) -> bool:
        try:
            return len(self._con.extract_statements(text)) == 1
        except Exception:
            return False

    def _send_edges(self, params: list[Any]) -> None:
        """Announces one pair both ways (the ten values of the two announcements) in one statement; with the
        count the write answers, when that is given again after the upkeep (see `execute`)."""
        waiting = self.__dict__.get("_edges_with_count")
        if waiting is not None and not waiting:
            waiting.extend(params)
            return
        try:
            self._con.execute(_EDGES_SQL, params).fetchall()
        except Exception:
            pass

    def _send_edge_select(
        self, table: str, col1: str, col2: str, sel1: str, sel2: str, source: str, params: Sequence[Any] = ()
    ) -> None:
        """Announces the pairs the FROM text `source` gives, both ways, reading `source` once. The selected
        columns are names, so every placeholder of the statement lies in `source`: its parameters are passed
        on. A text whose placeholders those parameters do not fill is not announced: a failing statement would
        abort the caller's open transaction."""
        held = _placeholder_count(source)
        if held is None or held != len(params) or (params and not held):
            return
        first = 'CAST("' + sel1 + '" AS VARCHAR)'
        second = 'CAST("' + sel2 + '" AS VARCHAR)'
        sql = (
            "SELECT marlo_add_edge('" + table + "', '" + col1 + "', '" + col2 + "', " + first + ", " + second
            + "), marlo_add_edge('" + table + "', '" + col2 + "', '" + col1 + "', " + second + ", " + first
            + ") FROM " + source
        )
        try:
            # The statement has run to its end once execute returns: of its answer rows, one per
            # inserted pair and all true, one is read; turning them all into host values cost
            # more than announcing the pairs.
            self._con.execute(sql, list(params)).fetchone()
        except Exception:
            pass

    # --- catalog-neutral statements and the registration flush --------------------------------

    def issue_pending_bridges(self) -> None:
        """Creates the bridge tables and runs the property syncs held while their relationships and
        properties were constructed (pending_bridges)."""
        model = self.__dict__.get("_model")
        if pending_bridges.holds_anything(model):
            pending_bridges.issue(model)

    def execute_catalog_neutral(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        # Held from setting the mark until execute has consumed it, so no other
        # thread's statement can take it.
        with self._lock:
            self._suppress_registration_flush = True
            return self.execute(query, *args, **kwargs)

    def _flush_pending_registrations(self) -> None:
        model = self.__dict__.get("_model")
        if model is None:
            return
        try:
            model_dict = vars(model)
        except TypeError:
            return
        # Off the model before anything is issued: the registration statements
        # come back through execute, which must then find nothing to flush.
        batch = model_dict.pop("_pending_catalog_batch", None)
        if batch is None:
            return
        try:
            if len(batch) == 0:
                return
        except TypeError:
            pass
        try:
            try:
                failures = batch.flush(self)
                from tolvin_duckdb.catalog_batch import report_failures

                report_failures(failures, model)
            except Exception:
                pass
        finally:
            _requeue_batch(model, batch)

    # --- column cache upkeep ---------------------------------------------------------------------

    def _invalidate_column_cache(self) -> None:
        try:
            from tolvin_duckdb.column_cache import invalidate_all

            invalidate_all(self)
        except Exception:
            pass

    def _track_column_schema(self, query_str: str) -> None:
        from tolvin_duckdb import column_cache

        reshaped: list[str] = []
        try:
            for table, column, qualified in _schema_changes(query_str):
                if table is None:
                    column_cache.invalidate_all(self)
                    return
                reshaped.append(table)
                if qualified:
                    # Columns may be remembered under the table's name with its schema or without it.
                    column_cache.invalidate_all(self)
                elif column is None:
                    column_cache.invalidate(self, table)
                else:
                    column_cache.note_column_added(self, table, column)
        finally:
            # A view holds a table's rows as they were sent, as wide as the table was then: after the table
            # gains or loses columns, or is created anew, its rows are sent again as the table holds them now.
            for table in dict.fromkeys(reshaped):
                self._fivm_reseed(table)

    # --- a file the log can always be replayed into ---------------------------------------------

    def _keep_log_replayable(self, text: str) -> None:
        """Checkpoints a file database after a statement changed the columns of a table whose change the
        log cannot replay (see `log_replay`); inside a transaction, when it commits."""
        try:
            tables = log_replay.altered_tables(text)
            if not tables or not log_replay.is_file_database(self._con):
                return
            if not log_replay.alter_binds_expression(text) and not log_replay.tables_replay_cannot_alter(
                self._con, tables
            ):
                return
            if caller_holds_transaction(self._con):
                self._checkpoint_at_commit = True
            else:
                log_replay.checkpoint_quietly(self._con)
        except Exception:
            pass

    # --- incremental-view lookups ----------------------------------------------------------------

    def _fivm_table_columns(self, table_name: str) -> Optional[list[str]]:
        if self._model is None:
            return None
        from tolvin_duckdb.column_cache import get_columns

        return get_columns(self._model, table_name)

    def _fivm_boolean_views_for(self, table_name: str) -> list[str]:
        return self._fivm_views_for(table_name, "marlo_fivm_boolean_views_for_table", "_fivm_views_memo")

    def _fivm_all_views_for(self, table_name: str) -> list[str]:
        return self._fivm_views_for(table_name, "marlo_fivm_views_for_table", "_fivm_all_views_memo")

    def _fivm_row_views_for(self, table_name: str) -> list[str]:
        """The views over the table that a plain write's rows keep in step: the Boolean ones (distinct rows)
        and the natural ones (rows with their multiplicity), each sent every row written once."""
        self._fivm_read_view_lists(table_name)
        boolean = self._fivm_boolean_views_for(table_name)
        if len(self._fivm_all_views_for(table_name)) <= len(boolean):
            return boolean
        return boolean + self._fivm_natural_views_for(table_name)

    def _fivm_natural_views_for(self, table_name: str) -> list[str]:
        return self._fivm_views_for(table_name, "marlo_fivm_natural_views_for_table", "_fivm_natural_views_memo")

    def _fivm_views_for(self, table_name: str, function_name: str, memo_key: str) -> list[str]:
        memo = self.__dict__.setdefault(memo_key, {})
        key = table_name.lower()
        if key in memo:
            return memo[key]
        try:
            row = self._con.execute("SELECT " + function_name + "(?)", [table_name]).fetchone()
        except Exception:
            return []
        views = list(row[0]) if row is not None and row[0] else []
        memo[key] = views
        return views

    def _fivm_read_view_lists(self, table_name: str) -> None:
        """Reads the table's Boolean views and all its views in one statement, when neither is remembered."""
        key = table_name.lower()
        boolean = self.__dict__.setdefault("_fivm_views_memo", {})
        every = self.__dict__.setdefault("_fivm_all_views_memo", {})
        if key in boolean or key in every:
            return
        try:
            row = self._con.execute(
                "SELECT marlo_fivm_boolean_views_for_table(?), marlo_fivm_views_for_table(?)", [table_name] * 2
            ).fetchone()
        except Exception:
            # Left to the lookups one by one, which answer as they always do.
            return
        boolean[key] = list(row[0]) if row is not None and row[0] else []
        every[key] = list(row[1]) if row is not None and row[1] else []

    def _invalidate_fivm_view_memo(self) -> None:
        self.__dict__.pop("_fivm_views_memo", None)
        self.__dict__.pop("_fivm_all_views_memo", None)
        self.__dict__.pop("_fivm_natural_views_memo", None)

    # --- failures and warnings -------------------------------------------------------------------

    def _record_fivm_propagation_failure(
        self, view_name: str, table_name: str, exc: BaseException, recovered: bool = False
    ) -> None:
        """Notes a row change a view did not take; `recovered` when the view was then sent the table's rows
        anew and is in step with it again."""
        import warnings

        detail = type(exc).__name__ + ": " + str(exc)
        try:
            model = self._model
            if model is not None:
                failures = getattr(model, "fivm_propagation_failures", None)
                if failures is None:
                    failures = []
                    model.fivm_propagation_failures = failures
                if len(failures) < 100:
                    failures.append(
                        {"view": view_name, "table": table_name, "error": detail, "recovered": recovered}
                    )
        except Exception:
            pass
        warned = self.__dict__.setdefault("_fivm_warned", set())
        key = (view_name, table_name, type(exc).__name__, recovered)
        if key in warned:
            return
        warned.add(key)
        state = (
            "was sent the table's rows anew"
            if recovered
            else "is now out of step with it"
        )
        warnings.warn(
            "marlo: F-IVM view " + repr(view_name) + " was not maintained for a write to "
            + repr(table_name) + " and " + state + " (" + detail + "). Further failures "
            "for this view/table are recorded in model.fivm_propagation_failures rather than warned again.",
            RuntimeWarning,
            stacklevel=2,
        )

    def _plainly_written_tables(self, text: str) -> Optional[set[str]]:
        """The tables (lower case) one INSERT, UPDATE or DELETE writes rows of, named as plain identifiers;
        None for anything else (several statements, a bulk load, a name the text does not spell plainly)."""
        try:
            if len(split_statements(text)) != 1:
                return None
            head = strip_leading_ctes(blank_comments(text)).lstrip()
            if not _PLAIN_ROW_WRITE_RE.match(head):
                return None
            tables = self._write_target_tables(text)
        except Exception:
            return None
        if not tables or any(not _PLAIN_NAME_RE.match(name) for name in tables):
            return None
        return {name.lower() for name in tables}

    @staticmethod
    def _write_target_tables(query_str: str) -> set[str]:
        """The tables the statement writes rows of, as it names them (without schema or catalog)."""
        text = blank_comments(query_str)
        head = strip_leading_ctes(text).lstrip()
        bulk = _BULK_WRITE_TARGET_RE.match(head)
        if bulk is not None:
            # Its rows are never read from the text: the table's views are sent its rows anew.
            return {bulk.group(1)}
        if not _WRITE_STATEMENT_RE.match(head):
            return set()
        tables: set[str] = set()
        for m in matches_outside_literals(_FIVM_ANY_WRITE_TARGET_RE, text):
            name = m.group(1) or m.group(2) or m.group(3)
            if name:
                tables.add(name)
        return tables

    def _prefetch_write_view_lists(self, query_str: str, written: set[str]) -> None:
        # The view lists a write is checked against afterwards are read before it runs: a lookup
        # issued after the write would replace the write's own result on this connection.
        for table in written:
            self._fivm_row_views_for(table)
        for table in _reshaped_tables(query_str):
            self._fivm_row_views_for(table)

    def _warn_if_fivm_write_was_not_intercepted(self, tables: set[str], intercepted: bool) -> set[str]:
        """Notes the views over the written `tables` that a write was not sent to; returns the tables (lower
        case) whose Boolean views were sent their rows anew, as a write whose rows were not captured is."""
        resent = self._resend_uncaptured_write(tables) if not intercepted else set()
        self._fivm_mark_unkept_views(tables)
        return resent

    def _fivm_mark_unkept_views(self, tables: Iterable[str]) -> None:
        """Notes, for each written table, the views over it that no write road keeps (a weighted view the
        host made itself), and has the engine refuse their answers until they are sent the table anew: they
        would answer as before the write."""
        for table in tables:
            try:
                row_views = self._fivm_row_views_for(table)
                all_views = self._fivm_all_views_for(table)
            except Exception:
                continue
            # The bridge's weighted views are kept by _fivm_weighted_intercept.
            kept = {str(v).lower() for v in row_views} | {
                str(entry["fivm_name"]).lower() for entry in (self._fivm_weighted_meta() or {}).get(table.lower(), ())
            }
            unkept = [view for view in all_views if str(view).lower() not in kept]
            for view in unkept:
                self._record_fivm_propagation_failure(view, table, RuntimeError(_NON_BOOLEAN_REASON))
            if unkept:
                self._fivm_mark_out_of_step(unkept, table)

    def _fivm_mark_out_of_step(self, views: Sequence[str], table: str) -> None:
        """Has the engine refuse the views' answers until they are sent the table anew. Asked on a connection of
        its own: a statement on this one would take the place of the write's result, which its caller may not
        have read yet (the rows an UPDATE counted or returned)."""
        try:
            side = self._con.cursor()
        except Exception:
            return
        try:
            for view in views:
                side.execute("SELECT marlo_fivm_mark_out_of_step(?, ?, ?)", [view, table, _OUT_OF_STEP_REASON])
        except Exception:
            pass
        finally:
            side.close()

    def _resend_uncaptured_write(self, tables: Iterable[str]) -> set[str]:
        """Sends the Boolean views of the `tables` a write changed without its rows being captured the table's
        rows anew; returns those tables (lower case). Rows read back from the statement's text would miss
        any WHERE but equalities, and be spelled as the text spells them ('true', '1' for a DOUBLE), which a
        later captured delete of the same row ('True', '1.0') does not match."""
        resent: set[str] = set()
        for table in tables:
            try:
                row_views = self._fivm_row_views_for(table)
            except Exception:
                continue
            if not row_views:
                continue
            # The table's rows as they are now replace whatever the views were sent of them.
            left = self._fivm_reseed(table, row_views, record=False, gone_if_missing=False)
            for view in row_views:
                self._record_fivm_propagation_failure(
                    view, table, RuntimeError(_NOT_INTERCEPTED_REASON), view not in left
                )
            resent.add(table.lower())
        return resent

    def _warn_if_fivm_view_created_over_populated_tables(self, query_str: str) -> None:
        if not _FIVM_CREATE_VIEW_RE.search(query_str):
            return
        names = _FIVM_CREATE_VIEW_NAME_RE.findall(query_str)
        if not names:
            return
        created = {name.lower() for name in names}
        listed = self._con.execute(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
        ).fetchall()
        populated: list[tuple[str, int]] = []
        for (table,) in listed:
            if table.lower() in created:
                continue
            covering = self._fivm_row_views_for(table)
            if not covering or not any(str(v).lower() in created for v in covering):
                continue
            try:
                count = self._con.execute("SELECT count(*) FROM " + _quote_ident(table)).fetchone()[0]
            except Exception:
                continue
            if count:
                populated.append((table, count))
        if not populated:
            return
        import warnings

        populated.sort()
        detail = ", ".join(f"{table} ({count} rows)" for table, count in populated)
        first_view = sorted(created)[0]
        advice = "; ".join(
            "fivm_bulk_load(con, " + repr(first_view) + ", " + repr(table) + ")"
            for table in sorted({t for t, _ in populated})
        )
        warnings.warn(
            "marlo: F-IVM view(s) " + str(sorted(created)) + " were created over base tables that "
            "already hold rows -- " + detail + ". F-IVM is incremental, so those rows were never "
            "propagated and the view starts EMPTY rather than matching its own query. Seed it with "
            "tolvin_duckdb.fivm.fivm_bulk_load, once per base table: " + advice + " (pass "
            "payload_column= for a non-Boolean semiring). This warning is what distinguishes a view "
            "that was never seeded from one that has diverged.",
            RuntimeWarning,
            stacklevel=2,
        )

    def _fivm_propagate_boolean(
        self, table_name: str, op_type: int, values: Sequence[Optional[str]], view_names: Sequence[str]
    ) -> None:
        """Sends one row change to the views."""
        self._fivm_propagate_boolean_rows(table_name, op_type, [list(values)], view_names)

    def _fivm_propagate_boolean_rows(
        self,
        table_name: str,
        op_type: int | Sequence[int],
        rows: list[list[Optional[str]]],
        view_names: Sequence[str],
    ) -> None:
        """Sends the change of each row (`op_type`, or the row's own in a list of them) to every view, all in one
        statement; a view that refuses it is sent the table anew."""
        for view, refused in self._fivm_send_rows(view_names, table_name, op_type, rows).items():
            if refused is not None:
                # Left as it was, the view would answer from rows the table no longer holds.
                recovered = not self._fivm_reseed(table_name, [view], record=False, gone_if_missing=False)
                self._record_fivm_propagation_failure(view, table_name, refused, recovered)
                continue
            for values in rows:
                self._fivm_note_row_change(table_name, view, values, "true")

    def _fivm_send_rows(
        self,
        views: Sequence[str],
        table_name: str,
        op_type: int | Sequence[int],
        rows: list[list[Optional[str]]],
        weight_at: Optional[int] = None,
    ) -> dict[str, Optional[BaseException]]:
        """Propagates one change of each row (`op_type`, or the row's own in a list of them) to each view in one
        statement, in the order of the rows, with the row's value at `weight_at` as its payload (a Boolean view's
        'true' when None); each view's first refusal, or None. Answered, not raised, as `_fivm_send` does; a
        statement that fails counts as refused by every view (each is then sent the table anew, whatever part
        of the statement took effect)."""
        views = list(dict.fromkeys(views))
        if not views:
            return {}
        ops = [op_type] * len(rows) if isinstance(op_type, int) else list(op_type)
        payload, payload_params = ("'true'", []) if weight_at is None else ("r[?]", [weight_at + 1])
        firsts = ", ".join(f"first(e{i}) FILTER (WHERE e{i} IS NOT NULL)" for i in range(len(views)))
        sends = ", ".join(
            f"marlo_fivm_try_propagate(?, ?, o, r, {payload}) AS e{i}" for i in range(len(views))
        )
        params: list[Any] = []
        for view in views:
            params += [view, table_name] + payload_params
        try:
            answer = self._con.execute(
                "SELECT " + firsts + ", txid_current() FROM (SELECT " + sends + " FROM (SELECT "
                "unnest(?::BIGINT[]) AS o, unnest(?::VARCHAR[][]) AS r))",
                params + [ops, rows],
            ).fetchone()
        except Exception as exc:
            return {view: exc for view in views}
        if answer is None:
            return {view: None for view in views}
        # Half of the question whether a transaction is open (see `_inside_transaction`).
        self._fivm_upkeep_txid = answer[-1]
        return {view: None if text is None else RuntimeError(text) for view, text in zip(views, answer)}

    def _fivm_send(
        self, view: str, table_name: str, op_type: int, values: Sequence[Optional[str]], payload: Optional[str]
    ) -> Optional[BaseException]:
        """Propagates one row change; what refused it, or None. A refusal is answered, not raised: an error
        would abort the caller's open transaction although the caller's own write succeeded."""
        try:
            row = self._con.execute(
                "SELECT marlo_fivm_try_propagate(?, ?, ?, ?, ?), txid_current()",
                [view, table_name, op_type, list(values), payload],
            ).fetchone()
        except Exception as exc:
            return exc
        if row is not None:
            # Half of the question whether a transaction is open (see `_inside_transaction`).
            self._fivm_upkeep_txid = row[1]
        return None if row is None or row[0] is None else RuntimeError(row[0])

    def _fivm_reseed(
        self,
        table_name: str,
        views: Optional[Sequence[str]] = None,
        record: bool = True,
        gone_if_missing: bool = True,
        weighted: Optional[bool] = None,
    ) -> set[str]:
        """Sends the Boolean views reading the table its rows anew: each forgets what it held of the table,
        then takes every row the table holds now. With `weighted` (by default when no views are named) the
        bridge's weighted views of the table are sent its rows too, each with its weight as the payload. A
        table not found counts as dropped (nothing to send) when `gone_if_missing`, else as a failure that
        leaves the views alone. Returns the views that refused or were left alone; `record` notes their
        failures."""
        if weighted is None:
            weighted = views is None
        if views is None:
            views = self._fivm_row_views_for(table_name)
        plain = _plain_table_name(table_name)
        meta = self._fivm_weighted_meta() if weighted else None
        entries = (meta or {}).get((plain or table_name).lower()) or []
        if not views and not entries:
            return set()
        if self._inside_transaction():
            # A rollback may take the table back to other columns or rows: it is sent anew then too.
            self.__dict__.setdefault("_fivm_reseeded_tables", set()).add(table_name)
        failed: dict[str, BaseException] = {}
        texts: list[list[Optional[str]]] = []
        columns: list[str] = []
        targets = list(views) + [entry["fivm_name"] for entry in entries]
        try:
            if plain is None:
                raise RuntimeError("the table name " + repr(table_name) + " was not resolved to send its rows")
            # Asked first: reading a table that is not there would abort the caller's transaction.
            if table_visible(self._con, plain):
                result = self._con.execute(texts_select(_quote_ident(plain)))
                columns = [str(column[0]).lower() for column in result.description]
                texts = [list(row) for row in result.fetchall()]
            elif not gone_if_missing:
                raise RuntimeError("no table " + repr(plain) + " was found to send its rows")
        except Exception as exc:
            failed = {view: exc for view in targets}
            views, entries = [], []
        # (view, rows, position of the weight in a row or None for a Boolean view)
        sends: list[tuple[str, list[list[Optional[str]]], Optional[int]]] = [(view, texts, None) for view in views]
        for entry in entries:
            weight = str(entry["weight_col"]).lower()
            if columns and weight not in columns:
                failed[entry["fivm_name"]] = RuntimeError(
                    "the weight column " + repr(entry["weight_col"]) + " is not a column of " + repr(plain)
                )
                continue
            at = columns.index(weight) if columns else 0
            # A road without a weight lengthens no path: the view holds no row for it.
            sends.append((entry["fivm_name"], [row for row in texts if row[at] is not None], at))
        for view, rows, at in sends:
            try:
                self._con.execute("SELECT marlo_fivm_forget_relation(?, ?)", [view, table_name]).fetchall()
            except Exception as exc:
                failed[view] = exc
                continue
            refused = self._fivm_send_rows([view], table_name, 1, rows, at)[view]
            if refused is not None:
                failed[view] = refused
        if record:
            for view, exc in failed.items():
                self._record_fivm_propagation_failure(view, table_name, exc)
        return set(failed)

    # --- row changes inside a transaction -----------------------------------------------------

    def _fivm_note_row_change(
        self,
        table_name: str,
        view: str,
        values: Sequence[Optional[str]],
        payload: Optional[str],
        weight_at: Optional[int] = None,
    ) -> None:
        """Remember a row change sent inside an explicit transaction: a rollback does not reach the view."""
        if not self._inside_transaction():
            return
        if (
            weight_at is None
            and view not in self._fivm_boolean_views_for(table_name)
            and view in self._fivm_natural_views_for(table_name)
        ):
            # A natural view counts each copy of a row: the rows sent are not put back one by one, the table's
            # committed rows are sent anew after a rollback.
            self.__dict__.setdefault("_fivm_reseeded_tables", set()).add(table_name)
            return
        self.__dict__.setdefault("_fivm_transaction_rows", TransactionRowChanges()).note(
            table_name, view, values, payload, weight_at
        )

    def _forget_transaction_state(self) -> None:
        self.__dict__.pop("_fivm_in_transaction", None)
        self.__dict__.pop("_fivm_upkeep_txid", None)

    def _inside_transaction(self) -> bool:
        """Whether the caller holds a transaction open, asked once per statement's upkeep (the upkeep
        forgets the answer when it starts). Outside a transaction every statement has a transaction number of
        its own: one read by a row change this upkeep sent (under the statement lock, as this is) stands for
        the first of the two reads `caller_holds_transaction` makes."""
        inside = self.__dict__.get("_fivm_in_transaction")
        if inside is None:
            seen = self.__dict__.get("_fivm_upkeep_txid")
            written = self.__dict__.get("_fivm_write_txid")
            try:
                if seen is not None and written is not None:
                    # Two statements of this write under the statement lock (the write, and a row change its
                    # upkeep sent since): one transaction number only inside a transaction.
                    inside = seen == written
                elif seen is None:
                    inside = caller_holds_transaction(self._con)
                else:
                    row = self._con.execute("SELECT txid_current()").fetchone()
                    inside = row is not None and row[0] == seen
            except Exception:
                # An aborted transaction refuses the question; it can only end in a rollback.
                inside = True
            self._fivm_in_transaction = inside
        return inside

    def _fivm_transaction_ended(self, committed: bool) -> None:
        self._forget_transaction_state()
        if self.__dict__.pop("_checkpoint_at_commit", False) and committed:
            log_replay.checkpoint_quietly(self._con)
        reseeded = self.__dict__.pop("_fivm_reseeded_tables", set())
        changes = self.__dict__.get("_fivm_transaction_rows")
        if not committed and reseeded:
            if changes is not None:
                changes.drop_tables(reseeded)
            for table in sorted(reseeded):
                self._fivm_reseed(table)
        if changes is None:
            return
        if committed:
            changes.forget()
            return

        def send(table: str, view: str, op_type: int, values: list[Optional[str]], payload: Optional[str]) -> None:
            refused = self._fivm_send(view, table, op_type, values, payload)
            if refused is not None:
                self._record_fivm_propagation_failure(view, table, refused)

        try:
            changes.restore(self._con, send)
        except Exception:
            changes.forget()


# --- helpers shared by the text paths ---------------------------------------------------------


def _placeholder_count(text: str) -> Optional[int]:
    """The `?` placeholders of the text outside literals, quoted names and comments; None when a literal
    never ends or the text numbers or names its parameters instead."""
    positions, complete = scan_outside_literals(text)
    if not complete:
        return None
    outside = [offset for offset, _ in positions]
    if any(text[i] == "$" for i in outside):
        return None
    return sum(1 for i in outside if text[i] == "?")


def _literal_text(item: str) -> Optional[str]:
    """The text a VALUES item spells; None for a bare NULL, sent as NULL as a captured row's NULL is."""
    return None if item.strip().upper() == "NULL" else unquote_sql_literal(item)


def _resolve_placeholders(values: list[Optional[str]], params: Sequence[Any]) -> list[Optional[str]]:
    resolved: list[Optional[str]] = []
    index = 0
    for value in values:
        if value == "?" and index < len(params):
            # A NULL parameter is sent as NULL, as a captured row's NULL is.
            resolved.append(value_text(params[index]))
            index += 1
        else:
            resolved.append(value)
    return resolved


def _order_by_column_list(
    column_list: Optional[str], values: list[Optional[str]], columns: Sequence[str]
) -> Optional[list[Optional[str]]]:
    """VALUES items laid out in table column order, or None for a partial or odd list."""
    lowered = [c.lower() for c in columns]
    if column_list:
        names = [n.strip().strip('"').lower() for n in column_list.split(",")]
        if len(names) != len(values) or set(names) != set(lowered):
            return None
        by_name = dict(zip(names, values))
        return [by_name[name] for name in lowered]
    if len(values) != len(columns):
        return None
    return list(values)


def _edge_placeholders(first: str, second: str, params: Sequence[Any]) -> tuple[str, str]:
    if first == "?" and second == "?" and len(params) >= 2:
        return str(params[0]), str(params[1])
    if first == "?" and len(params) >= 1:
        return str(params[0]), second
    if second == "?" and len(params) >= 1:
        return first, str(params[0])
    return first, second


def _requeue_batch(model: Any, batch: Any) -> None:
    """Put a batch's unissued rows back on the model, so a registration is delayed, never lost."""
    try:
        from tolvin_duckdb.catalog_batch import _requeue_unissued
    except Exception:
        _requeue_unissued = None
    if _requeue_unissued is not None:
        try:
            _requeue_unissued(model, batch)
        except Exception:
            pass
        return
    try:
        if len(batch) and vars(model).get("_pending_catalog_batch") is None:
            vars(model)["_pending_catalog_batch"] = batch
    except Exception:
        pass
