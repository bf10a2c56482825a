"""Quote-aware reading of compiled SQL text for the post-processing rewrites.

The rewrites cut SQL at parentheses, commas, " AND " and keywords. Text inside a
single-quoted literal or a double-quoted name is data: a filter value such as
'x AND COUNT(1) > 0' must not move between WHERE and HAVING. Every structural
scan therefore runs over a masked copy of the text, in which the contents of
quoted tokens are blanked out, and cuts the original at the same offsets (the
copy has the same length). SQL without quoted tokens masks to itself.
"""
from __future__ import annotations

import re
from typing import Iterator

# Stands in for every character inside quotes: not a word character, not a
# blank, not punctuation that any rewrite looks for.
_FILLER = "\x01"

_QUOTED_WORD_RE = re.compile(r'"(\w+)"')


def mask_quoted(sql: str) -> str:
    """`sql` with the contents of every quoted literal and name replaced; delimiters kept.

    A doubled quote inside a token is part of the token. An unterminated token
    masks everything to the end of the text.
    """
    if "'" not in sql and '"' not in sql:
        return sql
    return _QUOTED_TOKEN_RE.sub(_masked_token, sql)


# A token: its opening quote, its contents (runs of other characters joined by
# doubled quotes), and its closing quote when there is one.
_QUOTED_TOKEN_RE = re.compile(r"""'([^']*(?:''[^']*)*)('?)|"([^"]*(?:""[^"]*)*)("?)""")


def _masked_token(match: "re.Match[str]") -> str:
    if match.group(1) is not None:
        return "'" + _FILLER * len(match.group(1)) + match.group(2)
    return '"' + _FILLER * len(match.group(3)) + match.group(4)


def split_top_level_and(text: str) -> list[str]:
    """The conditions of a WHERE text: cut at " AND " (any case) at parenthesis depth 0, each stripped."""
    masked = mask_quoted(text)
    n = len(text)
    parts: list[str] = []
    depth = 0
    start = 0
    i = 0
    while i < n:
        ch = masked[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if depth == 0 and masked[i:i + 5].upper() == " AND ":
            parts.append(text[start:i].strip())
            i += 5
            start = i
            continue
        i += 1
    if start < n:
        parts.append(text[start:].strip())
    return parts


def split_union_all_blocks(text: str) -> list[str]:
    """`text` cut at every UNION ALL (any case) outside quotes; separators dropped, blanks kept."""
    masked = mask_quoted(text)
    blocks: list[str] = []
    start = 0
    for m in re.finditer(r"\bUNION\s+ALL\b", masked, re.IGNORECASE):
        blocks.append(text[start:m.start()])
        start = m.end()
    blocks.append(text[start:])
    return blocks


def quoted_words(text: str) -> Iterator[str]:
    """The names of the double-quoted identifiers of `text` that are runs of word characters."""
    masked = mask_quoted(text)
    for m in _QUOTED_WORD_RE.finditer(text):
        # The opening quote must be a real delimiter, not a quote inside a literal.
        if masked[m.start()] == '"' and masked[m.end() - 1] == '"':
            yield m.group(1)


def real_matches(pattern: "re.Pattern[str]", text: str) -> Iterator["re.Match[str]"]:
    """Matches of a pattern that begins with a double quote, kept only where that quote opens a name."""
    masked = mask_quoted(text)
    for m in pattern.finditer(text):
        if masked[m.start()] == '"':
            yield m
