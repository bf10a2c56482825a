"""Raw SQL on a model's connection, answered as JSON array text.

The text is a wire format for the package's own readers, who decode it at
once. Statements that can stand as a subquery are rendered to JSON inside the
database; the rest (DDL, PRAGMA, trailing semicolons) are fetched and encoded
here.
"""
from __future__ import annotations

import datetime
import decimal
import json
import sys
import traceback
from typing import Any

from tolvin_duckdb.locked_fetch import fetch_all, fetch_one, statement_lock_of

# Numbering the rows and aggregating with an explicit ORDER BY is what keeps
# the statement's own order for large, parallel-scanned results; an unordered
# JSON aggregate keeps it only by chance.
_WRAP_HEAD = (
    "SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY __exec_sql_rownum)), '[]') "
    "FROM (SELECT sub AS __exec_sql_row, row_number() OVER () AS __exec_sql_rownum FROM ("
)
_WRAP_TAIL = ") sub) __exec_sql_numbered"


def default_serializer(value: Any) -> Any:
    if isinstance(value, decimal.Decimal):
        return float(value)
    if isinstance(value, (datetime.datetime, datetime.date)):
        return value.isoformat()
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def exec_sql(model: Any, query: Any, raise_on_error: bool = False) -> str:
    """The rows of `query` as a JSON array of objects keyed by column name.

    With `raise_on_error` false a failure is reported on standard error and
    answered with "[]", which a caller cannot tell from an empty result; the
    package's own callers therefore always pass true.
    """
    con = model.con
    try:
        return fetch_one(con, f"{_WRAP_HEAD}{query}{_WRAP_TAIL}")[0]
    except Exception:
        pass  # not wrappable (DDL, PRAGMA, a trailing semicolon): run it as it stands

    try:
        with statement_lock_of(con):
            result = con.execute(query)
            description = result.description
            if description:
                names = [column[0] for column in description]
                rows: list = [dict(zip(names, row)) for row in result.fetchall()]
            else:
                rows = list(result.fetchall())
        return json.dumps(rows, default=default_serializer)
    except Exception as exc:
        if raise_on_error:
            raise
        _report_failure(con, query, exc)
        return "[]"


def _report_failure(con: Any, query: Any, exc: BaseException) -> None:
    print("Error executing query:\n", query, file=sys.stderr)
    try:
        print("ACTIVE TABLES:", fetch_all(con, "show tables"), file=sys.stderr)
    except Exception as show_exc:
        print("FAILED SHOW TABLES:", show_exc, file=sys.stderr)
    try:
        print("VIEWS:", fetch_all(con, "SELECT * FROM duckdb_views()"), file=sys.stderr)
    except Exception as show_exc:
        print("FAILED SHOW VIEWS:", show_exc, file=sys.stderr)
    traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
