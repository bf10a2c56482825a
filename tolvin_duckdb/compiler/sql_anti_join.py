"""Correlated negated existence tests over one table to DuckDB ANTI JOINs.

The engine writes a negated relationship over a join table between bound
variables as `NOT(EXISTS (SELECT 1 FROM "T" WHERE cond))` in the WHERE clause.
DuckDB plans that as a dependent join with a duplicate-eliminating aggregate;
`ANTI JOIN "T" AS "T_anti1" ON (cond)` is the same test, planned as a plain
hash anti join. One call rewrites the first such condition of a block.

Beyond the shape of the text, the condition must be a top-level conjunct of the
WHERE clause that follows the block's first FROM: a test inside a sub-query,
under OR or under another negation is left where it is, since hoisting it to
the outer FROM would change what it means.
"""
from __future__ import annotations

import re
from typing import Optional

from tolvin_duckdb.sql_scan import mask_quoted, real_matches, top_level_span

_MARKER = 'NOT(EXISTS (SELECT 1 FROM "'
_SUBQUERY_RE = re.compile(r'EXISTS \(SELECT 1 FROM "(\w+)" WHERE (.*)\)\Z', re.DOTALL)
_EXISTING_ALIAS_RE = re.compile(r'AS "(\w+)"')
_WHERE_START_RE = re.compile(r"\bFROM\s+.*?\s+WHERE\b", re.IGNORECASE | re.DOTALL)
# Ends the WHERE clause when met at its own parenthesis depth. The set-operation
# words cover blocks that UNION ALL splitting leaves joined.
_WHERE_END_RE = re.compile(
    r"\b(GROUP BY|HAVING|QUALIFY|ORDER BY|LIMIT|WINDOW|UNION|INTERSECT|EXCEPT)\b", re.IGNORECASE
)
_OR_RE = re.compile(r"\bOR\b", re.IGNORECASE)


def _closing_paren(masked: str, opening: int) -> Optional[int]:
    depth = 0
    for i in range(opening, len(masked)):
        ch = masked[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                return i
    return None


def _anti_alias(sql: str, table: str) -> str:
    existing = set(_EXISTING_ALIAS_RE.findall(sql))
    counter = 1
    while table + "_anti" + str(counter) in existing:
        counter += 1
    return table + "_anti" + str(counter)


def _renamed_references(condition: str, table: str, alias: str) -> str:
    """`condition` with each reference "table". turned into "alias".; text inside quoted tokens stays."""
    pieces, last = [], 0
    for m in real_matches(re.compile('"' + re.escape(table) + r'"\.'), condition):
        pieces.append(condition[last:m.start()] + '"' + alias + '".')
        last = m.end()
    return "".join(pieces) + condition[last:]


def _where_end(masked: str, start: int) -> int:
    depth = 0
    i = start
    n = len(masked)
    while i < n:
        ch = masked[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            if depth == 0:
                return i
            depth -= 1
        elif depth == 0 and (i == 0 or not (masked[i - 1].isalnum() or masked[i - 1] == "_")):
            m = _WHERE_END_RE.match(masked, i)
            if m is not None:
                return i
        i += 1
    return n


def rewrite_anti_semijoin_exists(sql_str: str) -> str:
    masked = mask_quoted(sql_str)
    marker = masked.find(_MARKER)
    if marker < 0:
        return sql_str
    opening = marker + 3
    closing = _closing_paren(masked, opening)
    if closing is None:
        return sql_str

    inner = _SUBQUERY_RE.match(sql_str[opening + 1:closing])
    if inner is None:
        return sql_str
    table, condition = inner.group(1), inner.group(2)

    where_match = _WHERE_START_RE.search(masked)
    if where_match is None:
        return sql_str
    where_keyword = where_match.end() - 5
    if where_keyword + 5 > marker:
        return sql_str
    where_end = _where_end(masked, closing + 1)

    # The test must be a conjunct of this WHERE clause at its own level.
    before_level = top_level_span(masked, where_keyword + 5, marker)
    after_level = top_level_span(masked, closing + 1, where_end)
    if before_level is None or after_level is None:
        return sql_str
    if _OR_RE.search(before_level) or _OR_RE.search(after_level):
        return sql_str
    masked_before = masked[where_keyword + 5:marker].rstrip()
    masked_after = masked[closing + 1:where_end].lstrip()
    if masked_before and not re.search(r"(?:^|\W)AND$", masked_before):
        return sql_str
    if masked_after and not re.match(r"AND(?:\W|$)", masked_after):
        return sql_str

    alias = _anti_alias(sql_str, table)
    condition = _renamed_references(condition, table, alias)

    before = sql_str[where_keyword + 5:marker]
    after = sql_str[closing + 1:where_end]
    tail = sql_str[where_end:]
    if before.rstrip().endswith("AND"):
        before = before.rstrip()[:-3]
    elif after.lstrip().startswith("AND"):
        after = after.lstrip()[3:]
    body = (before + after).strip()

    clause = 'ANTI JOIN "' + table + '" AS "' + alias + '" ON (' + condition + ") "
    result = sql_str[:where_keyword] + clause
    if body:
        result += "WHERE " + body
    if tail:
        result += (" " if body else "") + tail
    return result
