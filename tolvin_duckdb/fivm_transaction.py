"""Incremental views and the caller's transactions.

The engine keeps an incremental view's rows in its own state, fed one row change at a time as
writes succeed; a ROLLBACK does not reach that state. The row changes sent while an explicit
transaction is open are remembered here, and when the transaction ends without committing, each
remembered row is put back in step with the committed table: removed from the view when the
committed table does not hold it, sent again when it does.
"""
from __future__ import annotations

from typing import Any, Callable, Optional, Sequence

from tolvin_duckdb.fivm import texts_select
from tolvin_duckdb.loader_helpers import quote_identifier

__all__ = ["TransactionRowChanges"]

RowText = tuple[Optional[str], ...]


class TransactionRowChanges:
    """The rows sent to incremental views inside the open transaction, per (table, view)."""

    def __init__(self) -> None:
        # (table as written, view) -> row values -> the payload it was sent with ('true' for Boolean views).
        self._rows: dict[tuple[str, str], dict[RowText, Optional[str]]] = {}
        # Weighted views: (table, view) -> the position of the weight column in a row.
        self._weight_at: dict[tuple[str, str], int] = {}

    def note(
        self,
        table: str,
        view: str,
        values: Sequence[Optional[str]],
        payload: Optional[str],
        weight_at: Optional[int] = None,
    ) -> None:
        self._rows.setdefault((table, view), {})[tuple(values)] = payload
        if weight_at is not None:
            self._weight_at[(table, view)] = weight_at

    def forget(self) -> None:
        self._rows.clear()
        self._weight_at.clear()

    def drop_tables(self, tables: set[str]) -> None:
        """Forgets the rows sent to the views of these tables (those views are sent the committed rows whole
        instead)."""
        lowered = {table.lower() for table in tables}
        for key in [key for key in self._rows if key[0].lower() in lowered]:
            del self._rows[key]
            self._weight_at.pop(key, None)

    def restore(
        self,
        con: Any,
        send: Callable[[str, str, int, list[Optional[str]], Optional[str]], None],
    ) -> None:
        """After a rollback (`con` in autocommit again), put the views back in step with the committed tables.

        Each remembered row the committed table does not hold is removed; then each one it holds is sent again.
        A weighted view keeps one weight per edge, so removing a row written in the transaction may have removed
        the committed weight of the same edge: every committed row of its table is sent again. `send` propagates
        one row change (table, view, operation, values, payload)."""
        pending, weight_at = self._rows, self._weight_at
        self._rows, self._weight_at = {}, {}
        committed_of: dict[str, Optional[list[RowText]]] = {}
        for (table, view), rows in pending.items():
            if table not in committed_of:
                committed_of[table] = _committed_rows(con, table)
            committed = committed_of[table] or []
            held = set(committed)
            for values, payload in rows.items():
                if values not in held:
                    send(table, view, -1, list(values), payload)
            weight = weight_at.get((table, view))
            if weight is None:
                for values, payload in rows.items():
                    if values in held:
                        send(table, view, 1, list(values), payload)
            else:
                for values in committed:
                    if weight < len(values):
                        send(table, view, 1, list(values), values[weight])


def _committed_rows(con: Any, table: str) -> Optional[list[RowText]]:
    """The table's rows as the texts of their values; None when it is no longer there (its creation was rolled back)."""
    try:
        rows = con.execute(texts_select(quote_identifier(table))).fetchall()
    except Exception:
        return None
    return [tuple(row) for row in rows]
