"""A write's own answer (the rows of its RETURNING clause), kept across statements run after it.

The upkeep after a write runs statements on the same connection, and each takes the place of the write's answer.
The rows are read as an Arrow table before the upkeep, and answered again after it by a SELECT over that table
that gives every column its name and type back, so that the caller reads what the write alone answers.
"""

from __future__ import annotations

import contextlib
import re
from dataclasses import dataclass
from typing import Any, Callable, Iterator, Optional

from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.sql_scan import blank_comments, mask_quoted

_RETURNING_RE = re.compile(r"\breturning\b", re.IGNORECASE)

# DuckDB sends BIT, TIME WITH TIME ZONE, UHUGEINT (and the like) to Arrow as its own types only with this setting;
# otherwise as look-alikes that do not cast back (a BIT's storage bytes, a time moved to UTC, a DECIMAL(38)).
_LOSSLESS_SETTING = "arrow_lossless_conversion"
# Whether DuckDB reads a Python variable that a statement names (the kept rows are read that way).
_SCAN_SETTING = "python_enable_replacements"


def has_own_returning(text: str) -> bool:
    """Whether the statement text carries a RETURNING clause of its own (not inside a quoted token or a comment)."""
    if "returning" not in text.lower():
        return False
    return _RETURNING_RE.search(mask_quoted(blank_comments(text))) is not None


@dataclass(frozen=True)
class ReturnedRows:
    names: list[str]
    types: list[str]
    table: Any  # a pyarrow Table whose columns are named c0, c1, ...


@contextlib.contextmanager
def arrow_keeps_every_type(con: Any, put_back_later: Callable[[str], None]) -> Iterator[bool]:
    """While the block runs, results go to Arrow in types that read back as they were; the connection's own
    setting is put back after it. Gives whether the connection reads Python variables named in a statement.

    A failed write aborts the caller's open transaction, which refuses every statement until it ends: the
    statement that puts the setting back is handed to `put_back_later` then, to be run once it has ended."""
    lossless, scans = con.execute(
        f"SELECT current_setting('{_LOSSLESS_SETTING}'), current_setting('{_SCAN_SETTING}')"
    ).fetchone()
    if lossless:
        yield bool(scans)
        return
    con.execute(f"SET {_LOSSLESS_SETTING} = true")
    try:
        yield bool(scans)
    finally:
        put_back = f"SET {_LOSSLESS_SETTING} = false"
        if not run_quietly(con, put_back):
            put_back_later(put_back)


def run_quietly(con: Any, statement: str) -> bool:
    """Run a statement that sets the connection up; whether it ran."""
    try:
        con.execute(statement)
    except Exception:
        return False
    return True


def take_returned_rows(result: Any) -> Optional[ReturnedRows]:
    """The rows of the connection's current result with their names and types; None when it has no rows to give."""
    description = result.description
    if not description:
        return None
    to_arrow = getattr(result, "to_arrow_table", None) or result.fetch_arrow_table
    table = to_arrow()
    # Names may repeat (`RETURNING k, k`): an Arrow scan needs them apart.
    table = table.rename_columns([f"c{number}" for number in range(len(description))])
    return ReturnedRows([str(column[0]) for column in description], [str(column[1]) for column in description], table)


def answer_returned_rows(con: Any, rows: ReturnedRows, scans: bool, put_back_later: Callable[[str], None]) -> Any:
    """Make `rows` the connection's current result again, each column under its name and type. Without `scans`
    (the connection does not read Python variables), reading them is turned on, and off again by `put_back_later`
    (a statement run now would take the place of the rows)."""
    if not scans:
        con.execute(f"SET {_SCAN_SETTING} = true")
        put_back_later(f"SET {_SCAN_SETTING} = false")
    # DuckDB reads the Arrow table from this local variable by its name (a scan of the caller's variables).
    _tolvin_returned_rows = rows.table  # noqa: F841
    columns = ", ".join(
        f"CAST(c{number} AS {type_name}) AS {quote_identifier(name)}"
        for number, (name, type_name) in enumerate(zip(rows.names, rows.types))
    )
    return con.execute(f"SELECT {columns} FROM _tolvin_returned_rows")
