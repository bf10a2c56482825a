"""SQL text helpers that the concept declarations write DDL with.

The fact loaders own the shared definitions (`loader_helpers`); until that module
exists these are the stand-ins, with the same behaviour, and `sql_text_helpers`
hands out whichever is present so that one definition serves every caller.
"""

from __future__ import annotations

from typing import Any, Callable

_ALLOWED_TYPE_PUNCTUATION = "(),_ "


def quote_identifier(name: Any) -> str:
    return '"' + str(name).replace('"', '""') + '"'


def sql_string_literal(value: Any) -> str:
    return "'" + str(value).replace("'", "''") + "'"


def validate_sql_type_name(sql_type: Any, context: str) -> str:
    """`sql_type` unchanged when it is a plain DuckDB type name; ValueError otherwise.

    Type texts are spliced into DDL, so anything beyond a name with an optional
    list of numbers in parentheses is refused.
    """
    if not isinstance(sql_type, str) or not sql_type:
        raise ValueError(f"invalid {context}: sql_type must be a non-empty string, got {sql_type!r}")
    for char in sql_type:
        if not (char.isascii() and char.isalnum()) and char not in _ALLOWED_TYPE_PUNCTUATION:
            raise ValueError(f'invalid {context} "{sql_type}": disallowed character {char!r}')
    open_at = sql_type.find("(")
    close_at = sql_type.find(")")
    if open_at == -1:
        if close_at != -1:
            raise ValueError(f'invalid {context} "{sql_type}"')
        return sql_type
    if not sql_type.endswith(")") or (close_at != -1 and close_at < open_at):
        raise ValueError(f'invalid {context} "{sql_type}"')
    inner = sql_type[open_at + 1:-1]
    if any(not (char.isdigit() or char in " ,") for char in inner):
        raise ValueError(f'invalid {context} "{sql_type}"')
    return sql_type


def sql_text_helpers() -> tuple[Callable[..., str], Callable[..., str], Callable[..., str]]:
    """(quote_identifier, sql_string_literal, validate_sql_type_name), the loaders' when present."""
    try:
        from tolvin_duckdb import loader_helpers
    except ImportError:
        return quote_identifier, sql_string_literal, validate_sql_type_name
    return (
        loader_helpers.quote_identifier,
        loader_helpers.sql_string_literal,
        loader_helpers.validate_sql_type_name,
    )
