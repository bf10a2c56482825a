"""Graph calls inside a transaction the caller holds open.

The engine reads a graph through its own connection, which sees committed data
only, while the rest of the statement reads the caller's transaction. Inside an
explicit transaction the two can see different rows of the graph's tables (the
transaction's own uncommitted writes, or rows committed by others since it
began), and the answer would silently mix the two. Before such a statement runs,
what the caller's transaction sees of each graph is compared with what the
engine will read; when they differ the statement is refused, and the
transaction is left as it was.

Outside a transaction this costs one probe per statement that calls a graph
algorithm and nothing for any other statement.
"""
from __future__ import annotations

import re
from typing import Any
from urllib.parse import unquote

from tolvin_duckdb.compiler.ast_serializer_graph import ALGO_COLUMNS

__all__ = ["check_graph_reads"]

# The options record of one graph call. Fields are percent-encoded, so no field holds a bracket.
_OPTIONS_RECORD = re.compile(r"\[16,([A-Za-z_]+),,((?:\[5,[^\[\]]*\])+)\]")
_SETTING = re.compile(r"\[5,([^,\[\]]*),([^\[\]]*)\]")


def _graph_records(text: str) -> list[tuple[str, str, dict[str, str]]]:
    """(algorithm, record, settings) of every graph call's options record in `text`."""
    found = []
    for match in _OPTIONS_RECORD.finditer(text):
        algorithm = match.group(1)
        if algorithm not in ALGO_COLUMNS:
            continue
        settings = {name: unquote(value) for name, value in _SETTING.findall(match.group(2)) if name}
        if "node_concept" in settings and "edge_concept" in settings:
            found.append((algorithm, match.group(0), settings))
    return found


def _in_explicit_transaction(con: Any) -> bool:
    # Outside an explicit transaction every statement commits on its own and gets a new number.
    first = con.execute("SELECT txid_current()").fetchone()[0]
    second = con.execute("SELECT txid_current()").fetchone()[0]
    return first == second


def _fingerprint_sql(read_sql: str) -> str:
    return (
        'SELECT count(*), sum(hash("part", "a", "b", "w")::HUGEINT) FROM ('
        + read_sql
        + ") AS marlo_graph_rows_read"
    )


def _refusal(algorithm: str, settings: dict[str, str]) -> RuntimeError:
    graph = f"the graph of {settings['node_concept']} nodes and {settings['edge_concept']} edges"
    return RuntimeError(
        f"Graph algorithm {algorithm}: {graph} is not the same inside this transaction as in the committed "
        "data. Graph algorithms read committed data only, so rows of its tables written in this transaction "
        "and not yet committed (or committed by another connection after this transaction began) would be "
        "left out of the answer. Commit the transaction (con.commit() or COMMIT) before running the query, "
        "or run it outside the transaction; the transaction is still open and nothing in it was changed."
    )


def check_graph_reads(con: Any, text: str) -> None:
    """Refuses `text` when it calls a graph algorithm over a graph that the open transaction on `con` (a raw
    connection) sees otherwise than the committed data the engine reads. Call it with the statement lock held."""
    records = _graph_records(text)
    if not records:
        return
    try:
        if not _in_explicit_transaction(con):
            return
    except Exception:
        # An aborted transaction refuses every statement: the query itself reports that.
        return
    reads: dict[str, tuple[str, dict[str, str]]] = {}
    for algorithm, record, settings in records:
        try:
            read_sql = con.execute("SELECT marlo_graph_read_sql(?)", [record]).fetchone()[0]
        except Exception:
            # A call the engine cannot read a graph for fails in the query itself, with the query's own error.
            continue
        reads.setdefault(read_sql, (algorithm, settings))
    committed_view = con.cursor()
    try:
        for read_sql, (algorithm, settings) in reads.items():
            fingerprint = _fingerprint_sql(read_sql)
            seen = con.execute(fingerprint).fetchone()
            committed = committed_view.execute(fingerprint).fetchone()
            if seen != committed:
                raise _refusal(algorithm, settings)
    finally:
        committed_view.close()
