"""The SQL text of a composite identity: one scalar text id computed from several key columns.

The concept table's generated `id` column is written from this text, and every
other place that rebuilds a row's identity from its key columns must produce the
same characters, or the two sides would disagree on values.

The functions are named with their catalog ("system".main): DuckDB replays a change
of the table's columns from its write-ahead log before any database is the default
one, and a bare function name in a generated column cannot be looked up then, which
leaves the file unopenable (see `log_replay`). The escaping uses `regexp_replace`, which
is there during the replay, where `replace` is not.
"""

from __future__ import annotations

from typing import Sequence

COMPOSITE_KEY_SEPARATOR = "_"

_SYSTEM = '"system".main.'


def escaped_key_part_sql(part_sql: str) -> str:
    """One key part cast to text, a backslash put before every backslash and every underscore in it,
    so that the separator never occurs bare in it."""
    return _SYSTEM + "regexp_replace(CAST(" + part_sql + " AS VARCHAR), '([\\\\_])', '\\\\\\1', 'g')"


def composite_key_sql(part_sqls: Sequence[str]) -> str:
    """concat_ws of the escaped parts, in key order."""
    return (
        _SYSTEM + "concat_ws('" + COMPOSITE_KEY_SEPARATOR + "', "
        + ", ".join(escaped_key_part_sql(part) for part in part_sqls)
        + ")"
    )
