"""Finishing the SQL text that the engine's `marlo_compile_ast` returns.

`postprocess_sql` runs a fixed chain of text rewrites over it: qualified
`allowed_in` columns are coerced to text, aggregate conditions move from WHERE
to HAVING, negated cross products become NOT EXISTS sub-queries, correlated
negated existence tests over one table become ANTI JOINs, and quoted parameter
markers become DuckDB named parameters.

Every rewrite reads the text alone and relies on the shape in which the engine
writes SQL (double-quoted identifiers, single blanks, " AND " between WHERE
conditions, "NOT(" without a blank, UNION ALL between set-operation blocks). A
rewrite whose pattern does not fit returns its input unchanged; none raises.
Quoted literals and names are never read as SQL structure (see `tolvin_duckdb.sql_scan`).
"""
from __future__ import annotations

import re

from tolvin_duckdb.compiler.sql_anti_join import rewrite_anti_semijoin_exists
from tolvin_duckdb.compiler.sql_not_exists import rewrite_not_exists
from tolvin_duckdb.sql_scan import (
    mask_quoted,
    replace_quoted_tokens,
    split_top_level_and,
    split_top_level_commas,
    split_union_all_blocks,
    top_level_span,
)

__all__ = [
    "postprocess_sql",
    "fix_where_having",
    "split_top_level_commas",
    "rewrite_not_exists",
    "rewrite_anti_semijoin_exists",
]

_AGG_FUNCS = ("COUNT(", "SUM(", "AVG(", "MIN(", "MAX(", "ANY_VALUE(", "ALL_DIFFERENT(")
_GROUP_LIST_ENDS = (
    re.compile(r"\bQUALIFY\b", re.IGNORECASE),
    re.compile(r"\bORDER\s+BY\b", re.IGNORECASE),
    re.compile(r"\bLIMIT\b", re.IGNORECASE),
)
_WHERE_RE = re.compile(r"\bWHERE\b", re.IGNORECASE)
_GROUP_BY_RE = re.compile(r"\bGROUP\s+BY\b", re.IGNORECASE)
_PARAM_MARKER_RE = re.compile(r"__MARLO_PARAM_(\w+)__")
_ANTI_MARKER = "NOT(EXISTS (SELECT 1 FROM"


def postprocess_sql(res_sql: str) -> str:
    sql = res_sql
    if "allowed_in" in sql:
        read = sql
        sql = replace_quoted_tokens(read, '"', lambda name, at: _allowed_in_as_text(read, name, at))

    sql = fix_where_having(sql)

    # Each test reads the raw text first: what is not in it cannot be in its masked copy.
    if "NOT(" in sql and "NOT(" in mask_quoted(sql):
        blocks = split_union_all_blocks(sql)
        if len(blocks) >= 2:
            sql = " UNION ALL ".join(rewrite_not_exists(block) for block in blocks)
        else:
            sql = rewrite_not_exists(sql)

    if _ANTI_MARKER in sql and _ANTI_MARKER in mask_quoted(sql):
        finished = []
        for block in split_union_all_blocks(sql):
            while _ANTI_MARKER in mask_quoted(block):
                rewritten = rewrite_anti_semijoin_exists(block)
                if rewritten == block:
                    break
                block = rewritten
            finished.append(block)
        sql = " UNION ALL ".join(finished)

    # The engine passes a parameter through as a string literal holding only the marker; DuckDB
    # binds $name. A quoted name, or a longer literal, that spells a marker is the caller's own text.
    if "__MARLO_PARAM_" not in sql:
        return sql
    return replace_quoted_tokens(sql, "'", _parameter_of_marker)


def _allowed_in_as_text(sql: str, name: str, at: int) -> str | None:
    # A column reference <source>."allowed_in" is read as text; a name or value that only spells it is kept.
    return '"allowed_in" || \'\'' if name == "allowed_in" and at > 0 and sql[at - 1] == "." else None


def _parameter_of_marker(text: str, _at: int) -> str | None:
    found = _PARAM_MARKER_RE.fullmatch(text)
    return None if found is None else "$" + found.group(1)


def _is_aggregate_condition(condition: str) -> bool:
    upper = mask_quoted(condition).upper()
    return any(prefix in upper for prefix in _AGG_FUNCS)


def _group_list_end(masked_group_text: str) -> int:
    depth = 0
    for j, ch in enumerate(masked_group_text):
        if ch == "(":
            depth += 1
        elif ch == ")":
            if depth == 0:
                # Closes the sub-query or WITH body that this block sits in.
                return j
            depth -= 1
        elif depth == 0 and masked_group_text[j:j + 5].upper() == "UNION":
            return j
    return len(masked_group_text)


def _rewrite_where_at(text: str, w: int) -> str:
    masked = mask_quoted(text)
    group_by = _GROUP_BY_RE.search(masked, w)
    if group_by is None:
        return text
    where_text = text[w + 5:group_by.start()]
    upper = where_text.upper()
    if "SELECT" in upper or "UNION" in upper or "WITH" in upper:
        # The clause reaches into a sub-query or another block.
        return text
    if top_level_span(masked, w + 5, group_by.start()) is None:
        # A WHERE inside parentheses, such as an aggregate's FILTER (WHERE ...), is no
        # WHERE clause of the block.
        return text

    group_text = text[group_by.end():]
    masked_group_text = masked[group_by.end():]
    end = _group_list_end(masked_group_text)
    group_list, rest = group_text[:end], group_text[end:]
    masked_group_list = masked_group_text[:end]

    trailing, grouping_columns = "", group_list
    for pattern in _GROUP_LIST_ENDS:
        m = pattern.search(masked_group_list)
        if m is not None:
            trailing, grouping_columns = group_list[m.start():], group_list[:m.start()]
            break

    conditions = split_top_level_and(where_text)
    aggregates = [c for c in conditions if _is_aggregate_condition(c)]
    if not aggregates:
        return text
    plain = [c for c in conditions if not _is_aggregate_condition(c)]

    segment = ""
    if plain:
        segment += " WHERE " + " AND ".join(plain)
    segment += " GROUP BY " + grouping_columns.strip()
    segment += " HAVING " + " AND ".join(aggregates)
    if trailing or rest:
        segment += " " + trailing + rest
    return text[:w] + segment


def fix_where_having(res_sql: str) -> str:
    """Moves the aggregate conditions of each WHERE clause followed by a GROUP BY into HAVING."""
    if _GROUP_BY_RE.search(res_sql) is None or _WHERE_RE.search(res_sql) is None:
        return res_sql
    starts = [m.start() for m in _WHERE_RE.finditer(mask_quoted(res_sql))]
    text = res_sql
    # Last to first: a rewrite changes only the text from its WHERE onwards, so
    # earlier offsets stay valid.
    for w in reversed(starts):
        text = _rewrite_where_at(text, w)
    return text
