"""Statements whose rows the package reads, run and read under the statement lock.

A DuckDB connection keeps one current result: ``execute`` replaces it and
``fetchall``/``fetchone``/``df`` read it. With two threads on one model, the
other thread's statement could run between one thread's ``execute`` and its
fetch, and the fetch would then hand back the other statement's rows. The
helpers here hold the model's statement lock (the proxy's re-entrant lock)
over both steps; on a plain DuckDB connection they run the two steps as they are.
"""

from __future__ import annotations

import contextlib
import contextvars
import json
from decimal import Decimal
from typing import Any, Iterator, Optional, Sequence

import pandas as pd

from tolvin_duckdb.result_frame import duckdb_frame, exact_frame, exact_records_frame, wide_columns

Params = Optional[Sequence[Any]]

# Set while a caller needs the answer's values as DuckDB hands them to Python
# (Decimal, int of any size, date) rather than the frame's column types.
_EXACT_VALUES: contextvars.ContextVar[bool] = contextvars.ContextVar("exact_values", default=False)


@contextlib.contextmanager
def exact_values() -> Iterator[None]:
    """Within it, `fetch_df` builds its frame from the rows' own Python values, and
    `json_records` / `records_frame` keep the digits of rows read as JSON text.

    A frame from DuckDB turns DECIMAL and HUGEINT into float64 (an integer column
    with a NULL too), which rounds values beyond a double's 53 bits; code that
    writes an answer back needs every digit.
    """
    token = _EXACT_VALUES.set(True)
    try:
        yield
    finally:
        _EXACT_VALUES.reset(token)


def json_records(text: str) -> Any:
    """Rows given as JSON text; a number with a fraction is read as a Decimal, so no digit is
    lost before `records_frame` decides the column's dtype."""
    return json.loads(text, parse_float=Decimal)


def records_frame(records: Any, columns: Any = None) -> pd.DataFrame:
    """A frame of `records`; under `exact_values()` its columns keep the values as they are (object
    dtype), otherwise they take pandas' dtypes wherever those keep every digit."""
    if _EXACT_VALUES.get():
        return pd.DataFrame(records, columns=columns, dtype=object)
    return exact_records_frame(records, columns)


def statement_lock_of(con: Any) -> Any:
    """The statement lock of a proxied connection; a no-op context for a raw one."""
    lock_of = getattr(con, "statement_lock", None)
    return lock_of() if callable(lock_of) else contextlib.nullcontext()


def _run(con: Any, sql: str, params: Params) -> Any:
    # No parameters are passed at all when there are none: the proxy reads a bare
    # compiled query as such and takes its short road.
    return con.execute(sql) if params is None else con.execute(sql, params)


def fetch_all(con: Any, sql: str, params: Params = None) -> list[Any]:
    """Every row of `sql` (run with `params`), as tuples."""
    with statement_lock_of(con):
        return _run(con, sql, params).fetchall()


def fetch_all_catalog_neutral(con: Any, sql: str, params: Params = None) -> list[Any]:
    """Every row of `sql` (run with `params`), for a read of DuckDB's own catalog.

    On a proxied connection the statement goes through `execute_catalog_neutral`: it reads no
    native catalog, so the registrations the model has queued are not flushed for it. On a raw
    connection it is `fetch_all`.
    """
    run = getattr(con, "execute_catalog_neutral", None) or con.execute
    with statement_lock_of(con):
        return (run(sql) if params is None else run(sql, params)).fetchall()


def fetch_one(con: Any, sql: str, params: Params = None) -> Any:
    """The first row of `sql` (run with `params`), or None when it has none."""
    with statement_lock_of(con):
        return _run(con, sql, params).fetchone()


def fetch_df(con: Any, sql: str, params: Params = None) -> Any:
    """The answer of `sql` (run with `params`) as a pandas DataFrame.

    Under `exact_values()` every column holds the Python values of the rows (object dtype).
    Otherwise a HUGEINT, UHUGEINT or wide DECIMAL column keeps its digits (see `result_frame`)
    and every other column comes out as DuckDB's own frame conversion gives it.
    """
    with statement_lock_of(con):
        result = _run(con, sql, params)
        if not _EXACT_VALUES.get():
            description = getattr(result, "description", None)
            wide = wide_columns(description)
            if not wide:
                return duckdb_frame(result, description)
            # The proxy's own connection converts the narrow columns: going through the
            # proxy would count the conversion as a catalog change.
            return exact_frame(getattr(con, "_con", con), result, description, wide)
        rows = result.fetchall()
        columns = [column[0] for column in result.description]
    return records_frame(rows, columns)


def table_visible(con: Any, name: str) -> bool:
    """Whether an unqualified `name` (without case) reads a table here: a temporary one, or one of the
    current database and schema. Views are not counted."""
    row = fetch_one(
        con,
        "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?) AND (temporary OR "
        "(schema_name = current_schema() AND database_name = current_database()))",
        [name],
    )
    return bool(row and row[0])
