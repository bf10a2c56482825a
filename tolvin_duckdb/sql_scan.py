"""Quote-aware reading of SQL text: one place that knows where quoted tokens are.

Two kinds of text are read. Statements a caller hands the connection may be any
DuckDB SQL: single- and double-quoted tokens with doubled quotes inside,
E'...' strings with backslash escapes and dollar-quoted strings; the readers
of the first section find those tokens and cut or search only outside them, and
report text they cannot read (an unterminated token) instead of guessing.
SQL the engine compiles holds only single- and double-quoted tokens; the
post-processing rewrites of the second section cut it at parentheses, commas,
" AND " and keywords over a masked copy in which the contents of quoted tokens
are blanked out, so a filter value such as 'x AND COUNT(1) > 0' never moves
between WHERE and HAVING.
"""
from __future__ import annotations

import re
from bisect import bisect_right
from itertools import repeat
from typing import Callable, Iterator, Optional

# --- statements a caller writes ------------------------------------------------------

_DOLLAR_QUOTE_RE = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")
_QUOTE_OR_BACKSLASH = {"'": re.compile(r"['\\]"), '"': re.compile(r'["\\]')}


def is_word_char(ch: str) -> bool:
    return ch.isalnum() or ch == "_"


def skip_literal(sql: str, i: int) -> Optional[tuple[int, bool]]:
    ch = sql[i]
    n = len(sql)
    if ch == "$":
        m = _DOLLAR_QUOTE_RE.match(sql, i)
        if m is None:
            return None
        delimiter = m.group(0)
        close = sql.find(delimiter, m.end())
        if close < 0:
            return (n, False)
        return (close + len(delimiter), True)
    if ch != "'" and ch != '"':
        return None
    escape = (
        ch == "'"
        and i > 0
        and sql[i - 1] in "eE"
        and (i == 1 or not is_word_char(sql[i - 2]))
    )
    # The next quote (or, in an escape string, backslash) is found by the string search: a literal of
    # megabytes is crossed in one step, not one interpreted step per character.
    stops = _QUOTE_OR_BACKSLASH[ch] if escape else None
    j = i + 1
    while j < n:
        if stops is None:
            k = sql.find(ch, j)
        else:
            found = stops.search(sql, j)
            k = -1 if found is None else found.start()
        if k < 0:
            break
        if sql[k] == "\\":
            j = k + 2
            continue
        if k + 1 < n and sql[k + 1] == ch:
            j = k + 2
            continue
        return (k + 1, True)
    return (n, False)


def split_statements(sql: str) -> list[str]:
    if ";" not in sql:
        return [sql]
    pieces: list[str] = []
    depth = 0
    start = 0
    i = 0
    n = len(sql)
    while i < n:
        span = skip_literal(sql, i)
        if span is not None:
            i = span[0]
            continue
        ch = sql[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == ";" and depth == 0:
            pieces.append(sql[start:i])
            start = i + 1
        i += 1
    pieces.append(sql[start:])
    return pieces


# Where a scan must look: a parenthesis, or what may open a quoted token. Everything between two
# of these is outside any token at the same depth, and is taken in one step.
_SCAN_STOP_RE = re.compile(r"[()'\"$]")


def scan_outside_literals(stmt: str) -> tuple[list[tuple[int, int]], bool]:
    positions: list[tuple[int, int]] = []
    depth = 0
    i = 0
    n = len(stmt)
    while i < n:
        stop = _SCAN_STOP_RE.search(stmt, i)
        j = n if stop is None else stop.start()
        if j > i:
            positions.extend(zip(range(i, j), repeat(depth)))
        if j >= n:
            break
        span = skip_literal(stmt, j)
        if span is not None:
            end, terminated = span
            if not terminated:
                return positions, False
            i = end
            continue
        ch = stmt[j]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        positions.append((j, depth))
        i = j + 1
    return positions, True


def positions_outside_literals(stmt: str) -> Optional[set[int]]:
    positions, complete = scan_outside_literals(stmt)
    if not complete:
        return None
    return {offset for offset, _ in positions}


_LITERAL_START_RE = re.compile(r"['\"$]")


# The spans of the last statement read: one statement is asked about several times in a row.
_LAST_SPANS: tuple = ("", ([], []))


def literal_spans(stmt: str) -> Optional[tuple[list[int], list[int]]]:
    """(starts, ends) of every quoted token, in order; None when one never ends.

    Offsets outside them are exactly those `scan_outside_literals` lists, found
    without listing every other character of a long statement.
    """
    global _LAST_SPANS
    last_text, last_spans = _LAST_SPANS
    if last_text is stmt or last_text == stmt:
        return last_spans
    spans = _read_literal_spans(stmt)
    _LAST_SPANS = (stmt, spans)
    return spans


def _read_literal_spans(stmt: str) -> Optional[tuple[list[int], list[int]]]:
    starts: list[int] = []
    ends: list[int] = []
    i = 0
    while True:
        stop = _LITERAL_START_RE.search(stmt, i)
        if stop is None:
            return starts, ends
        span = skip_literal(stmt, stop.start())
        if span is None:
            i = stop.start() + 1
            continue
        end, terminated = span
        if not terminated:
            return None
        starts.append(stop.start())
        ends.append(end)
        i = end


def _outside(offset: int, spans: tuple[list[int], list[int]]) -> bool:
    starts, ends = spans
    at = bisect_right(starts, offset) - 1
    return at < 0 or offset >= ends[at]


def matches_outside_literals(pattern: "re.Pattern[str]", stmt: str) -> Iterator["re.Match[str]"]:
    spans: Optional[tuple[list[int], list[int]]] = None
    scanned = False
    for m in pattern.finditer(stmt):
        if not scanned:
            # Scanned once, and only when the pattern occurs at all: most
            # statements never mention what is searched for.
            spans = literal_spans(stmt)
            scanned = True
        if spans is None or _outside(m.start(), spans):
            yield m


def word_at(stmt: str, i: int, word: str) -> bool:
    end = i + len(word)
    if stmt[i:end].lower() != word:
        return False
    if i > 0 and is_word_char(stmt[i - 1]):
        return False
    return end >= len(stmt) or not is_word_char(stmt[end])


def strip_leading_ctes(stmt: str) -> str:
    text = stmt.lstrip()
    if text[:4].lower() != "with":
        return stmt
    positions, complete = scan_outside_literals(text)
    if not complete:
        return stmt
    for offset, depth in positions:
        if depth != 0:
            continue
        for word in ("insert", "delete", "update", "merge"):
            if word_at(text, offset, word):
                return text[offset:]
    return stmt


_COMMENT_OR_RETURNING_RE = re.compile(r"--|/\*|returning", re.IGNORECASE)


def has_comment_or_returning_outside_literals(stmt: str) -> bool:
    spans = literal_spans(stmt)
    if spans is None:
        return True
    for m in _COMMENT_OR_RETURNING_RE.finditer(stmt):
        offset = m.start()
        if not _outside(offset, spans):
            continue
        if m.group(0)[0] in "-/" or word_at(stmt, offset, "returning"):
            return True
    return False


def split_top_level_where(stmt: str) -> tuple[Optional[str], Optional[str], int]:
    depth = 0
    count = 0
    i = 0
    n = len(stmt)
    while i < n:
        span = skip_literal(stmt, i)
        if span is not None:
            end, terminated = span
            if not terminated:
                return (None, None, 0)
            i = end
            continue
        ch = stmt[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "?":
            count += 1
        elif (
            depth == 0
            and ch in "wW"
            and stmt[i : i + 5].lower() == "where"
            and (i == 0 or not is_word_char(stmt[i - 1]))
            and (i + 5 >= n or not is_word_char(stmt[i + 5]))
        ):
            return (stmt[:i], stmt[i + 5 :], count)
        i += 1
    return (stmt, None, count)


def strip_leading_comments(text: str) -> str:
    """The text from its first token that is not a blank or a comment."""
    i = 0
    n = len(text)
    while i < n:
        if text[i].isspace():
            i += 1
        elif text.startswith("--", i):
            newline = text.find("\n", i)
            if newline < 0:
                return ""
            i = newline + 1
        elif text.startswith("/*", i):
            close = text.find("*/", i + 2)
            if close < 0:
                return ""
            i = close + 2
        else:
            break
    return text[i:]


def blank_comments(text: str) -> str:
    """The text with every comment outside quoted tokens replaced by blanks (line breaks kept), so that words
    on either side of a comment read as neighbours and offsets stay where they were."""
    if "--" not in text and "/*" not in text:
        return text
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        span = skip_literal(text, i) if text[i] in "'\"$" else None
        if span is not None:
            i = span[0]
            continue
        if text.startswith("--", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
        else:
            i += 1
            continue
        for k in range(i, end):
            if out[k] != "\n":
                out[k] = " "
        i = end
    return "".join(out)


def statement_head(text: str) -> str:
    """Where a write's own keyword stands: after blanks, comments and CTEs."""
    return strip_leading_ctes(strip_leading_comments(text)).lstrip()


def strip_trailing_semicolons(text: str) -> str:
    return text.rstrip().rstrip(";")


# --- fragments of a write: value tuples and assignment lists -----------------------------


def skip_token(sql: str, i: int) -> Optional[tuple[int, bool]]:
    """A quoted token (see `skip_literal`) or a comment starting at `i`: (its end, whether it is closed).

    A line comment runs to the end of its line, a block comment to the first `*/`.
    None when neither starts at `i`.
    """
    span = skip_literal(sql, i)
    if span is not None:
        return span
    if sql.startswith("--", i):
        newline = sql.find("\n", i + 2)
        return (len(sql), True) if newline < 0 else (newline + 1, True)
    if sql.startswith("/*", i):
        close = sql.find("*/", i + 2)
        return (len(sql), False) if close < 0 else (close + 2, True)
    return None


# What a comma split must stop at: a parenthesis, a comma, or what may open a token or a comment.
_COMMA_STOP_RE = re.compile(r"""[(),'"$]|--|/\*""")


def _cut_at_top_level_commas(text: str, start: int, to_close: bool) -> Optional[tuple[list[str], int]]:
    """(pieces, end) of `text` from `start` cut at commas at depth 0 outside tokens and comments.

    A comment inside a piece stands as one blank. With `to_close`, the cut ends at
    the first unmatched ")" (its offset is `end`) and None means there is none or a
    token is not closed; without, it runs to the end of the text and an unclosed
    token is part of the last piece.
    """
    pieces: list[str] = []
    parts: list[str] = []
    depth = 0
    taken = i = start
    n = len(text)
    while True:
        stop = _COMMA_STOP_RE.search(text, i)
        if stop is None:
            break
        j = stop.start()
        ch = stop.group(0)
        if ch == "(":
            depth += 1
        elif ch == ")":
            if depth == 0 and to_close:
                parts.append(text[taken:j])
                pieces.append("".join(parts))
                return pieces, j
            depth -= 1
        elif ch == ",":
            if depth == 0:
                parts.append(text[taken:j])
                pieces.append("".join(parts))
                parts = []
                taken = j + 1
        else:
            span = skip_token(text, j)
            if span is not None:
                end, closed = span
                if not closed:
                    if to_close:
                        return None
                    break
                if ch in ("--", "/*"):
                    parts.append(text[taken:j])
                    parts.append(" ")
                    taken = end
                i = end
                continue
        i = j + 1
    if to_close:
        return None
    parts.append(text[taken:n])
    pieces.append("".join(parts))
    return pieces, n


def split_top_level_commas(text: str) -> list[str]:
    """Pieces of `text` between commas at parenthesis depth 0 outside tokens and comments, untrimmed.

    Tokens are those of a caller's statement (`skip_token`); SQL the engine compiled
    holds only plain quoted ones, which read the same. An unclosed token runs to
    the end of the text.
    """
    cut = _cut_at_top_level_commas(text, 0, to_close=False)
    assert cut is not None
    return cut[0]


def split_sql_tuple(text: str) -> Optional[list[str]]:
    """The items of the parenthesised tuple `text` starts with; None when it does not start
    with one or the tuple is not closed."""
    if not text or text[0] != "(":
        return None
    cut = _cut_at_top_level_commas(text, 1, to_close=True)
    if cut is None:
        return None
    pieces = cut[0]
    if len(pieces) == 1 and not pieces[0].strip():
        return []
    return pieces


def only_sql_tuple(text: str) -> Optional[list[str]]:
    """The items of the parenthesised tuple that is all of `text` (up to blanks and a semicolon); None when
    anything else follows it (another tuple, a clause) or it is not one."""
    if not text or text[0] != "(":
        return None
    cut = _cut_at_top_level_commas(text, 1, to_close=True)
    if cut is None or text[cut[1] + 1 :].strip(" \t\r\n;"):
        return None
    return split_sql_tuple(text)


# Inside an E-string: a doubled quote, or a backslash with what it escapes.
_E_STRING_ESCAPE_RE = re.compile(r"''|\\(x[0-9A-Fa-f]{1,2}|[0-7]{1,3}|.)", re.DOTALL)
_E_STRING_CONTROLS = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}


def _e_string_char(match: "re.Match[str]") -> str:
    code = match.group(1)
    if code is None:
        return "'"
    if code[0] == "x" and len(code) > 1:
        return chr(int(code[1:], 16))
    if code[0] in "01234567":
        return chr(int(code, 8))
    return _E_STRING_CONTROLS.get(code, code)


def unquote_sql_literal(token: str) -> str:
    """The text a literal token spells: quoted, E-string or dollar-quoted; other text trimmed."""
    text = token.strip()
    if text[:2] in ("E'", "e'") and skip_literal(text, 1) == (len(text), True):
        return _E_STRING_ESCAPE_RE.sub(_e_string_char, text[2:-1])
    if text[:1] == "$" and skip_literal(text, 0) == (len(text), True):
        delimiter = _DOLLAR_QUOTE_RE.match(text).group(0)
        return text[len(delimiter) : len(text) - len(delimiter)]
    if len(text) >= 2 and text[0] == text[-1] and text[0] in ("'", '"'):
        quote = text[0]
        return text[1:-1].replace(quote + quote, quote)
    return text


# --- SQL the engine compiled ---------------------------------------------------------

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


def replace_quoted_tokens(sql: str, quote: str, replace: "Callable[[str, int], Optional[str]]") -> str:
    """`sql` with closed tokens quoted by `quote` (' for literals, " for names) put in place by `replace`.

    `replace` gets each such token's text unquoted and the offset of its opening quote, and returns the SQL to
    stand there, or None to keep the token. Text that is only part of a longer token, or of a token of the
    other kind, is never handed to it.
    """
    text_group, close_group = (1, 2) if quote == "'" else (3, 4)

    def token(match: "re.Match[str]") -> str:
        if match.group(text_group) is None or not match.group(close_group):
            return match.group(0)
        replaced = replace(match.group(text_group).replace(quote + quote, quote), match.start())
        return match.group(0) if replaced is None else replaced

    return _QUOTED_TOKEN_RE.sub(token, sql)


def select_list_text(sql: str, ends_at_from: bool = True) -> Optional[str]:
    """The text after the first SELECT of compiled `sql`, up to its last FROM (or the end); None without them.

    Both words are looked for outside quoted tokens: a name or a value may hold them too.
    """
    masked = mask_quoted(sql)
    start = masked.find("SELECT ")
    end = masked.rfind(" FROM ") if ends_at_from else len(sql)
    if start == -1 or end == -1:
        return None
    return sql[start + len("SELECT "):end]


def _masked_token(match: "re.Match[str]") -> str:
    if match.group(1) is not None:
        return "'" + _FILLER * len(match.group(1)) + match.group(2)
    return '"' + _FILLER * len(match.group(3)) + match.group(4)


def top_level_span(masked: str, start: int, end: int) -> Optional[str]:
    """Masked text from `start` to `end`, nested parentheses blanked; None if it leaves its level."""
    depth = 0
    out = []
    for ch in masked[start:end]:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth < 0:
                return None
        out.append(ch if depth == 0 and ch not in "()" else " ")
    return "".join(out) if depth == 0 else None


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
