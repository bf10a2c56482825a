"""Graph calls and path queries inside a transaction the caller holds open.

The engine reads a graph (and a path query's edges and start nodes) through its
own connection, which sees committed data only, while the rest of the statement
reads the caller's transaction. Inside an explicit transaction the two can see
different rows (the transaction's own uncommitted writes, or rows committed by
others since it began), and the answer would silently mix the two. Before such
a statement runs, what the caller's transaction sees of the rows the engine
reads is compared with the committed rows; when they differ the statement is
refused, and the transaction is left as it was.

Outside a transaction this costs one probe per statement that calls a graph
algorithm or walks a path query and nothing for any other statement.
"""
from __future__ import annotations

import re
from typing import Any, NamedTuple
from urllib.parse import unquote

from tolvin_duckdb.compiler.ast_serializer_graph import ALGO_COLUMNS
from tolvin_duckdb.reasoners.committed_reads import first_uncommitted_read, refusal
from tolvin_duckdb.transactions import caller_holds_transaction

__all__ = ["check_graph_reads"]

# The options record of one graph call. Fields are percent-encoded, so no field holds a bracket.
_OPTIONS_RECORD = re.compile(r"\[16,([A-Za-z_]+),,((?:\[5,[^\[\]]*\])+)\]")
_SETTING = re.compile(r"\[5,([^,\[\]]*),([^\[\]]*)\]")
# The head of a path query's marker record: its name, then its pattern.
_WALK_HEAD = re.compile(r"\[16,__marlo_rpq__,([^,\[\]]*),")


class _Read(NamedTuple):
    # What reads the rows, for the error: the call and the graph it reads.
    subject: str
    # The engine function that gives the reading statement for `record`.
    function: str
    record: str


def _graph_reads(text: str) -> list[_Read]:
    """The graph algorithm calls of `text`, by their options records."""
    found = []
    for match in _OPTIONS_RECORD.finditer(text):
        algorithm = match.group(1)
        if algorithm not in ALGO_COLUMNS:
            continue
        settings = {name: unquote(value) for name, value in _SETTING.findall(match.group(2)) if name}
        if "node_concept" in settings and "edge_concept" in settings:
            subject = (
                f"Graph algorithm {algorithm}: the rows of the graph of {settings['node_concept']} nodes and "
                f"{settings['edge_concept']} edges"
            )
            found.append(_Read(subject, "marlo_graph_read_sql", match.group(0)))
    return found


def _record_at(text: str, start: int) -> str | None:
    """The whole record that opens at text[start] ("["), or None when it does not close."""
    depth = 0
    for at in range(start, len(text)):
        if text[at] == "[":
            depth += 1
        elif text[at] == "]":
            depth -= 1
            if depth == 0:
                return text[start : at + 1]
    return None


def _walk_reads(text: str) -> list[_Read]:
    """The path queries of `text`, by their marker records."""
    found = []
    for match in _WALK_HEAD.finditer(text):
        record = _record_at(text, match.start())
        if record is not None:
            subject = f"Path query {unquote(match.group(1))}: the relationships it walks and its start nodes"
            found.append(_Read(subject, "marlo_rpq_read_sql", record))
    return found


def check_graph_reads(con: Any, text: str) -> None:
    """Refuses `text` when it calls a graph algorithm or walks a path query over rows that the open transaction
    on `con` (a raw connection) sees otherwise than the committed data the engine reads. Call it with the
    statement lock held."""
    found = _graph_reads(text) + _walk_reads(text)
    if not found:
        return
    try:
        if not caller_holds_transaction(con):
            return
    except Exception:
        # An aborted transaction refuses every statement: the query itself reports that.
        return
    reads: dict[str, str] = {}
    for read in found:
        try:
            read_sql = con.execute(f"SELECT {read.function}(?)", [read.record]).fetchone()[0]
        except Exception:
            # A call the engine cannot read rows for fails in the query itself, with the query's own error.
            continue
        reads.setdefault(read_sql, read.subject)
    subject = first_uncommitted_read(
        con, ((read_sql, 'hash("part", "a", "b", "w")', subject) for read_sql, subject in reads.items())
    )
    if subject is not None:
        raise refusal(
            subject,
            "Graph algorithms and path queries read",
            "running the query",
            "run it outside the transaction",
        )
