"""Negated cross products to NOT EXISTS sub-queries.

The engine may write a negation as one more entry of a comma-separated FROM
list and a "NOT(" condition relating it to the other entries. When nothing else
in the block names that entry, the pair means an anti join: the entry moves
into a NOT EXISTS sub-query whose WHERE is the negated condition.
"""
from __future__ import annotations

import re

from tolvin_duckdb.sql_scan import (
    mask_quoted,
    quoted_words,
    real_matches,
    split_top_level_and,
    split_top_level_commas,
)

_FROM_LIST_RE = re.compile(r"\bFROM\s+(.*?)\s+WHERE\b", re.IGNORECASE | re.DOTALL)
_ASTERISK_RE = re.compile(r"\*")
_NUMERIC_AGGREGATE_RE = re.compile(
    r"\b(?:count|sum|min|max|avg|product|stddev_samp|stddev_pop|var_pop|var_samp|median|mode"
    r"|entropy|approx_count_distinct|string_agg)\s*\(\s*[0-9]",
    re.IGNORECASE,
)
_ALIASED_ENTRY_RE = re.compile(r'"(\w+)"\s+AS\s+"(\w+)"', re.IGNORECASE)
_CONDITION_LIST_RE = re.compile(
    r"WHERE\s+(.*?)(?:\s+GROUP\s+BY\b|\s+ORDER\s+BY\b|\s*$)", re.IGNORECASE | re.DOTALL
)
_GROUP_BY_LIST_RE = re.compile(
    r"\bGROUP\s+BY\s+(.*?)(?:\s+ORDER\s+BY\b|\s+HAVING\b|\s*$)", re.IGNORECASE | re.DOTALL
)


def _ordered_names(text: str) -> list[str]:
    return list(dict.fromkeys(quoted_words(text)))


def rewrite_not_exists(sql_str: str) -> str:
    masked = mask_quoted(sql_str)
    from_match = _FROM_LIST_RE.search(masked)
    if from_match is None:
        return sql_str
    from_text = sql_str[from_match.start(1):from_match.end(1)]
    select_part = sql_str[:from_match.start()]
    if "JOIN" in from_text.upper():
        return sql_str
    if _ASTERISK_RE.search(select_part) or _NUMERIC_AGGREGATE_RE.search(select_part):
        return sql_str

    alias_map: dict[str, tuple[str, str]] = {}
    for entry in split_top_level_commas(from_text):
        entry = entry.strip()
        m = next(real_matches(_ALIASED_ENTRY_RE, entry), None)
        if m is not None:
            alias_map[m.group(2)] = (m.group(1), entry)

    where_start = from_match.end() - 5
    where_text = sql_str[where_start:]
    condition_match = _CONDITION_LIST_RE.match(masked[where_start:])
    if condition_match is None:
        return sql_str
    condition_list = where_text[condition_match.start(1):condition_match.end(1)]
    rest = where_text[condition_match.end(1):]
    conditions = split_top_level_and(condition_list)

    used_outside: set[str] = set()
    for condition in conditions:
        if not condition.strip().startswith("NOT("):
            used_outside.update(quoted_words(condition))
    used_outside.update(quoted_words(select_part))
    group_match = _GROUP_BY_LIST_RE.search(masked[where_start:])
    if group_match is not None:
        used_outside.update(quoted_words(where_text[group_match.start(1):group_match.end(1)]))

    removed: set[str] = set()
    new_conditions = []
    for condition in conditions:
        if not condition.strip().startswith("NOT("):
            new_conditions.append(condition)
            continue
        names = _ordered_names(condition)
        chosen = None
        for candidate in names:
            if candidate in used_outside or candidate not in alias_map:
                continue
            # Only a negation that relates the entry to another FROM entry is an
            # anti join; one over the entry's own columns stays a cross product.
            if any(other != candidate and other in alias_map for other in names):
                chosen = candidate
                break
        if chosen is None:
            new_conditions.append(condition)
            continue
        inner = condition[4:]
        if inner.endswith(")"):
            inner = inner[:-1]
        new_conditions.append(
            "NOT EXISTS (SELECT 1 FROM " + alias_map[chosen][1] + " WHERE " + inner + ")"
        )
        removed.add(chosen)

    if not removed:
        return sql_str

    kept = [
        entry.strip()
        for entry in split_top_level_commas(from_text)
        if not any('"' + alias + '"' in entry for alias in removed)
    ]
    return (
        select_part + "FROM " + ", ".join(kept) + " WHERE " + " AND ".join(new_conditions) + rest
    )
