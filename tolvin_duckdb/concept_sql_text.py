"""The SQL text helpers under the name the concept declarations first imported them by.

`loader_helpers` owns the definitions; this module only re-exports them so that one
definition serves every caller.
"""

from __future__ import annotations

from typing import Any, Callable

from tolvin_duckdb.loader_helpers import quote_identifier, sql_string_literal, validate_sql_type_name

__all__ = ["quote_identifier", "sql_string_literal", "validate_sql_type_name", "sql_text_helpers"]


def sql_text_helpers() -> tuple[Callable[..., str], Callable[..., str], Callable[..., Any]]:
    """(quote_identifier, sql_string_literal, validate_sql_type_name) as the package shares them."""
    return quote_identifier, sql_string_literal, validate_sql_type_name
