"""The SQL text of a composite identity: one scalar text id computed from several key columns.

The concept table's generated `id` column is written from this text, and every
other place that rebuilds a row's identity from its key columns must produce the
same characters, or the two sides would disagree on values.
"""

from __future__ import annotations

from typing import Sequence

COMPOSITE_KEY_SEPARATOR = "_"


def escaped_key_part_sql(part_sql: str) -> str:
    """One key part cast to text, escaped so that the separator never occurs bare in it.

    Backslashes are doubled before underscores are escaped; in the other order the
    backslash put before an underscore would itself be doubled.
    """
    return (
        "replace(replace(CAST(" + part_sql + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')"
    )


def composite_key_sql(part_sqls: Sequence[str]) -> str:
    """CONCAT_WS of the escaped parts, in key order."""
    return (
        "CONCAT_WS('" + COMPOSITE_KEY_SEPARATOR + "', "
        + ", ".join(escaped_key_part_sql(part) for part in part_sqls)
        + ")"
    )
