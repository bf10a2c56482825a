# The regular-expression functions under the host module's familiar name; every
# function here is the very object of the sibling `regex` module.
from tolvin_duckdb.std.regex import (  # noqa: F401  (republished)
    FunctionCallExpression,
    findall,
    fullmatch,
    match,
    regexp_escape,
    regexp_extract,
    regexp_split_to_array,
    search,
    sub,
)

__all__ = ["findall", "fullmatch", "match", "search", "sub"]
