"""The standard function library against independent references, on seeded tables of awkward values.

Per seed, one table holds strings (empty, blank, tabs and other whitespace, combining marks, wide
characters, quotes), integers (zero, signs, the 64-bit bounds), doubles (signed zeros, halves,
infinities), dates and timestamps (week-numbering corners, leap days, the far years) and missing values.
Each function is asked through a model query and answered again in plain Python (str, math,
statistics, re, datetime, hashlib, json, base64, and small hand-written soundex and edit-distance
routines). A row whose inputs are missing must give a missing value, unless the function is one whose
meaning passes over missing values; a row whose inputs fall outside the function's domain is not asked.
"""
from __future__ import annotations

import base64 as b64
import dataclasses
import fnmatch
import datetime as dt
import hashlib
import json
import math
import random
import re
import statistics
from typing import Any, Callable

import numpy as np
import pandas as pd
import pytest

import tolvin_duckdb as td
import tolvin_duckdb.std.blob as B
import tolvin_duckdb.std.datetime as D
import tolvin_duckdb.std.json as J
import tolvin_duckdb.std.list as L
import tolvin_duckdb.std.map as MP
import tolvin_duckdb.std.math as M
import tolvin_duckdb.std.numbers as N
import tolvin_duckdb.std.regex as R
import tolvin_duckdb.std.strings as S
from tolvin_duckdb.std import aggregates as agg
from tolvin_duckdb.types import Date, DateTime, Float, Integer, String

SEEDS = (0, 1, 2)

# (column, package type, DuckDB type)
COLUMNS = (
    ("s", String, "VARCHAR"),
    ("t", String, "VARCHAR"),
    ("i", Integer, "BIGINT"),
    ("j", Integer, "BIGINT"),
    ("k", Integer, "BIGINT"),
    ("f", Float, "DOUBLE"),
    ("g", Float, "DOUBLE"),
    ("x", Float, "DOUBLE"),
    ("grp", Integer, "BIGINT"),
    ("d", Date, "DATE"),
    ("ts", DateTime, "TIMESTAMP"),
)
NAMES = tuple(name for name, _type, _sql in COLUMNS)

# Python's own idea of whitespace, beyond the blank: what str.strip() removes.
_WHITESPACE = "".join(chr(c) for c in range(0x3001) if chr(c).isspace())

_STRING_EDGES = (
    "", " ", "  a b  ", "\tx\n", "\u00a0nb\u2003", "\r\n", "é", "e\u0301", "日本語", "\U0001f600x", "ABC",
    "aBc", "a,b,,c", ",", "O'Brien", "%_", "a\\b", "abcabc", "aaa", "x" * 40, "Robert", "Tymczak", "Pfister",
    "Ashcraft", "Lloyd", "ab12cd345", "1996-01-05", "--", "a-b-c", "2.5", "-17", "1e3", "15e-1", "-0.5",
)
_ALPHABET = "ab ,\t-1é日\U0001f600"
_INT_EDGES = (0, 1, -1, 7, -7, 2, -2, 2**31 - 1, -(2**31), 2**62, 2**63 - 1, -(2**63))
_DIVISORS = (1, -1, 2, -2, 3, -3, 7, -7, 10)
_FLOAT_EDGES = (
    0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 0.125, 1e-300, 1e300, -1e300, math.inf, -math.inf, 1.0, -1.0,
    2.675, 0.1, 123456.789, -3.14159,
)
_DATE_EDGES = (
    dt.date(1970, 1, 1), dt.date(2000, 2, 29), dt.date(2020, 12, 31), dt.date(2021, 1, 1), dt.date(2021, 1, 3),
    dt.date(2021, 1, 4), dt.date(2024, 12, 30), dt.date(2026, 1, 1), dt.date(1999, 12, 31), dt.date(1000, 1, 1),
    dt.date(9999, 12, 31), dt.date(2016, 1, 3), dt.date(2008, 12, 29), dt.date(1969, 12, 31),
)


def _random_string(rng: random.Random) -> str:
    return "".join(rng.choice(_ALPHABET) for _ in range(rng.randint(0, 8)))


def _maybe(rng: random.Random, value: Any) -> Any:
    return None if rng.random() < 0.08 else value


def _row(rng: random.Random, key: int) -> dict:
    s = rng.choice(_STRING_EDGES) if rng.random() < 0.6 else _random_string(rng)
    if rng.random() < 0.4 and s:
        a = rng.randrange(len(s))
        t = s[a:rng.randint(a, len(s))]
    else:
        t = rng.choice(("", "a", "b", ",", " ", "é", "日", "ab", "x", "-", "zz"))
    i = rng.choice(_INT_EDGES) if rng.random() < 0.3 else rng.randint(-50, 50)
    f = rng.choice(_FLOAT_EDGES) if rng.random() < 0.4 else round(rng.uniform(-100, 100), rng.randint(0, 4))
    if math.isfinite(f) and rng.random() < 0.6:
        g = f + rng.choice((0.0, 1e-12, -1e-10, 1e-6, 1.0))
    else:
        g = f if rng.random() < 0.5 else rng.choice(_FLOAT_EDGES)
    date = rng.choice(_DATE_EDGES) if rng.random() < 0.4 else dt.date.fromordinal(
        rng.randint(dt.date(1000, 1, 1).toordinal(), dt.date(9999, 12, 31).toordinal()))
    stamp = dt.datetime.combine(date, dt.time()) + dt.timedelta(microseconds=rng.randrange(86_400_000_000))
    values = {
        "s": s, "t": t, "i": i, "j": rng.choice(_DIVISORS), "k": rng.randint(-1, 9), "f": f, "g": g,
        # Few distinct values: ties for the ranks, a mode, repeated medians.
        "x": float(rng.choice((-3, -1, 0, 0, 2, 2, 5, 8, 13))) + rng.choice((0.0, 0.0, 0.25)),
        "grp": rng.randint(1, 4), "d": date, "ts": stamp,
    }
    return {"id": key, **{name: _maybe(rng, value) for name, value in values.items()}}


def generate(seed: int) -> list:
    rng = random.Random(seed * 4099 + 11)
    rows = [_row(rng, key) for key in range(1, rng.randint(60, 90) + 1)]
    # Corners every seed has: equal infinities, numbers written with a fraction or an exponent,
    # letters, digits and spaces beyond ASCII, a text ending in a line break, and a morning that is
    # after noon five hours east of it.
    for overrides in ({"f": math.inf, "g": math.inf, "s": "2.5"}, {"f": -math.inf, "g": -math.inf, "s": "1e3"},
                      {"s": "\u00a0\u0663\u0664 naïve\u2003"},
                      {"s": "ab\n", "ts": dt.datetime(2000, 1, 1, 9)}):
        rows.append({**_row(rng, len(rows) + 1), **overrides})
    # One group has no x at all: its aggregates have nothing to work on.
    for row in rows:
        if row["grp"] == 4:
            row["x"] = None
    return rows


def load_concept(m: Any, name: str, columns: list, rows: list) -> Any:
    """A concept `name` identified by `id`, with one property per (column, type), holding `rows` (dicts)."""
    concept = m.Concept(name, identify_by={"id": Integer})
    for column, type_ in columns:
        setattr(concept, column, m.Property(f"{concept} has {type_:{column}}"))
    names = [column for column, _type in columns]
    placeholders = ", ".join("?" for _ in range(len(names) + 1))
    for row in rows:
        m.con.execute(f"INSERT INTO {name.lower()} (id, {', '.join(names)}) VALUES ({placeholders})",
                      [row["id"], *(row[column] for column in names)])
    return concept


def query_rows(query: Any, params: dict | None = None) -> list:
    """The rows of a query, each a tuple of plain values."""
    frame = query.to_df() if params is None else query.to_df(params=params)
    return [tuple(host(v) for v in record) for record in frame.itertuples(index=False, name=None)]


def select_rows(m: Any, columns: tuple, where: tuple = ()) -> list:
    """The rows of a model query, each a tuple of plain values."""
    return query_rows(m.where(*where).select(*columns))


class Table:
    """One seed's model, and the rows it was loaded with."""

    def __init__(self, seed: int) -> None:
        self.rows = generate(seed)
        self.model = td.Model()
        self.Row = load_concept(self.model, "Sample", [(name, type_) for name, type_, _sql in COLUMNS], self.rows)

    def select(self, *columns: Any, where: tuple = ()) -> list:
        return select_rows(self.model, columns, where)


_tables: dict[int, Table] = {}


def table(seed: int) -> Table:
    if seed not in _tables:
        _tables[seed] = Table(seed)
    return _tables[seed]


def host(value: Any) -> Any:
    """A frame cell as a plain Python value; pandas' missing markers and NaN as None."""
    if isinstance(value, np.ndarray):
        return [host(v) for v in value.tolist()]
    if isinstance(value, (list, tuple)):
        return [host(v) for v in value]
    if isinstance(value, dict):
        return {k: host(v) for k, v in value.items()}
    if value is None or value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, pd.Timestamp):
        return value.to_pydatetime()
    return value


def same(got: Any, expected: Any) -> bool:
    """Equal values; doubles to 12 significant digits, a whole-number double equal to its integer."""
    if isinstance(expected, float) or isinstance(got, float):
        if got is None or expected is None or isinstance(got, (str, bytes)) or isinstance(expected, (str, bytes)):
            return False
        if isinstance(got, bool) or isinstance(expected, bool):
            return got == expected
        got, expected = float(got), float(expected)
        if math.isinf(expected) or math.isinf(got):
            return got == expected
        return math.isclose(got, expected, rel_tol=1e-12, abs_tol=1e-300)
    if isinstance(expected, list) and isinstance(got, list):
        return len(got) == len(expected) and all(same(a, b) for a, b in zip(got, expected))
    if isinstance(expected, dt.date) and not isinstance(expected, dt.datetime) and isinstance(got, dt.datetime):
        return got == dt.datetime.combine(expected, dt.time())
    return got == expected and type(got) is not bool or got is expected


# --- scalar functions ----------------------------------------------------------------------------------------


@dataclasses.dataclass
class Scalar:
    """`build(Row)` is the package expression; `ref(row)` the independent answer for a row whose `uses`
    columns are all present and which lies in the `domain`."""

    name: str
    uses: tuple
    build: Callable
    ref: Callable
    domain: Callable = lambda row: True
    known_fault: str | None = None
    # What the package's value is read as before the comparison (JSON text as its value, say).
    post: Callable = lambda value: value
    # Rows with a missing input: "missing" (they must answer nothing), "ref" (the reference takes the
    # None itself), "skip" (not asked: the database refuses them, which is no wrong answer).
    nulls: str = "missing"

    def params(self) -> list:
        marks = () if self.known_fault is None else pytest.mark.xfail(strict=True, reason=self.known_fault)
        return [pytest.param(self, seed, marks=marks, id=f"{self.name}-{seed}") for seed in SEEDS]


def _levenshtein(a: str, b: str) -> int:
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


_SOUNDEX_CODES = {**dict.fromkeys("bfpv", "1"), **dict.fromkeys("cgjkqsxz", "2"), **dict.fromkeys("dt", "3"),
                  "l": "4", **dict.fromkeys("mn", "5"), "r": "6"}


def _soundex(text: str) -> str:
    """American soundex: the first letter, then the codes of the rest, a code repeated across h and w
    written once, vowels separating repeats; padded with zeros to four characters."""
    letters = [c for c in text.lower() if "a" <= c <= "z"]
    if not letters:
        return ""
    out, last = letters[0].upper(), _SOUNDEX_CODES.get(letters[0], "")
    for c in letters[1:]:
        code = _SOUNDEX_CODES.get(c, "")
        if code and code != last:
            out += code
        if c not in "hw":
            last = code
    return (out + "000")[:4]


def _split_part(text: str, delim: str, part: int) -> str:
    pieces = text.split(delim)
    return pieces[part - 1] if 1 <= part <= len(pieces) else ""


def _epoch(stamp: dt.datetime) -> float:
    return (stamp - dt.datetime(1970, 1, 1)) / dt.timedelta(seconds=1)


def _week_start(day: dt.date) -> dt.date:
    return day - dt.timedelta(days=day.weekday())


_STRFTIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f %j %a %A %b %B %p %I %y %w %u %U %W %V %G"


_SCALARS = [
    # strings: lengths, case, trimming
    Scalar("length", ("s",), lambda r: S.length(r.s), lambda row: len(row["s"])),
    Scalar("upper", ("s",), lambda r: S.upper(r.s), lambda row: row["s"].upper()),
    Scalar("lower", ("s",), lambda r: S.lower(r.s), lambda row: row["s"].lower()),
    Scalar("strip", ("s",), lambda r: S.strip(r.s), lambda row: row["s"].strip()),
    Scalar("trim", ("s",), lambda r: S.trim(r.s), lambda row: row["s"].strip()),
    Scalar("ltrim", ("s",), lambda r: S.ltrim(r.s), lambda row: row["s"].lstrip()),
    Scalar("rtrim", ("s",), lambda r: S.rtrim(r.s), lambda row: row["s"].rstrip()),
    Scalar("trim_chars", ("s", "t"), lambda r: S.trim(r.s, r.t), lambda row: row["s"].strip(row["t"])),
    Scalar("ltrim_chars", ("s", "t"), lambda r: S.ltrim(r.s, r.t), lambda row: row["s"].lstrip(row["t"])),
    Scalar("rtrim_chars", ("s", "t"), lambda r: S.rtrim(r.s, r.t), lambda row: row["s"].rstrip(row["t"])),
    # strings: pieces and positions
    Scalar("concat", ("s", "t"), lambda r: S.concat(r.s, r.t), lambda row: row["s"] + row["t"]),
    Scalar("join", ("s", "t"), lambda r: S.join([r.s, r.t, r.s], "|"),
           lambda row: "|".join([row["s"], row["t"], row["s"]])),
    Scalar("replace", ("s", "t"), lambda r: S.replace(r.s, r.t, "#"), lambda row: row["s"].replace(row["t"], "#"),
           lambda row: row["t"] != ""),
    Scalar("contains", ("s", "t"), lambda r: S.contains(r.s, r.t), lambda row: row["t"] in row["s"]),
    Scalar("startswith", ("s", "t"), lambda r: S.startswith(r.s, r.t), lambda row: row["s"].startswith(row["t"])),
    Scalar("endswith", ("s", "t"), lambda r: S.endswith(r.s, r.t), lambda row: row["s"].endswith(row["t"])),
    Scalar("instr", ("s", "t"), lambda r: S.instr(r.s, r.t), lambda row: row["s"].find(row["t"]) + 1),
    Scalar("substring", ("s", "k"), lambda r: S.substring(r.s, r.k), lambda row: row["s"][row["k"] - 1:],
           lambda row: row["k"] >= 1),
    Scalar("substring_length", ("s", "k", "j"), lambda r: S.substring(r.s, r.k, r.j),
           lambda row: row["s"][row["k"] - 1:row["k"] - 1 + row["j"]], lambda row: row["k"] >= 1 and row["j"] >= 0),
    Scalar("left", ("s", "k"), lambda r: S.left(r.s, r.k), lambda row: row["s"][:row["k"]], lambda row: row["k"] >= 0),
    Scalar("right", ("s", "k"), lambda r: S.right(r.s, r.k), lambda row: row["s"][len(row["s"]) - row["k"]:],
           lambda row: 0 <= row["k"] <= len(row["s"])),
    Scalar("right_longer", ("s", "k"), lambda r: S.right(r.s, r.k), lambda row: row["s"],
           lambda row: row["k"] > len(row["s"])),
    Scalar("split_part", ("s", "k"), lambda r: S.split_part(r.s, ",", r.k),
           lambda row: _split_part(row["s"], ",", row["k"]), lambda row: row["k"] >= 1),
    Scalar("split", ("s",), lambda r: S.split(r.s, ","), lambda row: row["s"].split(",")),
    Scalar("lpad", ("s", "k"), lambda r: S.lpad(r.s, N.cast(r.k, "INTEGER"), "*"),
           lambda row: row["s"].rjust(row["k"], "*"),
           lambda row: row["k"] >= 0),
    Scalar("rpad", ("s", "k"), lambda r: S.rpad(r.s, N.cast(r.k, "INTEGER")), lambda row: row["s"].ljust(row["k"]),
           lambda row: row["k"] >= 0),
    Scalar("lpad_integer_width", ("s", "k"), lambda r: S.lpad(r.s, r.k, "*"), lambda row: row["s"].rjust(row["k"], "*"),
           lambda row: row["k"] >= len(row["s"])),
    Scalar("rpad_integer_width", ("s", "k"), lambda r: S.rpad(r.s, r.k), lambda row: row["s"].ljust(row["k"]),
           lambda row: row["k"] >= len(row["s"])),
    Scalar("repeat", ("s", "k"), lambda r: S.repeat(r.s, r.k), lambda row: row["s"] * row["k"]),
    Scalar("reverse", ("s",), lambda r: S.reverse(r.s), lambda row: row["s"][::-1],
           lambda row: "\u0301" not in row["s"]),
    Scalar("ascii", ("s",), lambda r: S.ascii(r.s), lambda row: ord(row["s"][0]), lambda row: row["s"] != ""),
    Scalar("chr", ("k",), lambda r: S.chr(r.k + 0x1f5ff), lambda row: chr(row["k"] + 0x1f5ff),
           lambda row: row["k"] >= 1),
    Scalar("levenshtein", ("s", "t"), lambda r: S.levenshtein(r.s, r.t),
           lambda row: _levenshtein(row["s"], row["t"])),
    Scalar("soundex", ("s",), lambda r: S.soundex(r.s), lambda row: _soundex(row["s"])),
    Scalar("md5", ("s",), lambda r: S.md5(r.s), lambda row: hashlib.md5(row["s"].encode()).hexdigest()),
    Scalar("sha256", ("s",), lambda r: S.sha256(r.s), lambda row: hashlib.sha256(row["s"].encode()).hexdigest()),
    Scalar("like", ("s",), lambda r: S.like(r.s, "a%b_"),
           lambda row: re.fullmatch(r"a.*b.", row["s"], re.S) is not None),
    Scalar("ilike", ("s",), lambda r: S.ilike(r.s, "%B%"), lambda row: "b" in row["s"].lower()),
    Scalar("glob", ("s",), lambda r: S.glob(r.s, "*b?"),
           lambda row: re.fullmatch(r".*b.", row["s"], re.S) is not None),
    Scalar("glob_class", ("s",), lambda r: S.glob(r.s, "[!a-c]*[,日é]?"),
           lambda row: fnmatch.fnmatchcase(row["s"], "[!a-c]*[,日é]?")),
    Scalar("like_date", ("d",), lambda r: S.like(r.d, "20%-01-0_"),
           lambda row: re.fullmatch(r"20.*-01-0.", row["d"].isoformat()) is not None),
    # regular expressions
    Scalar("regex_match", ("s",), lambda r: S.regex_match(r.s, "b,+|\\d"),
           lambda row: re.search(r"b,+|\d", row["s"]) is not None),
    Scalar("match", ("s",), lambda r: R.match(r.s, "a|\\s"),
           lambda row: re.match(r"a|\s", row["s"]) is not None),
    Scalar("search", ("s",), lambda r: R.search(r.s, "[A-Z]"), lambda row: re.search("[A-Z]", row["s"]) is not None),
    Scalar("fullmatch", ("s",), lambda r: R.fullmatch(r.s, "[a-c]*|x+"),
           lambda row: re.fullmatch("[a-c]*|x+", row["s"]) is not None),
    Scalar("findall_words", ("s",), lambda r: R.findall(r.s, "\\w+"), lambda row: re.findall(r"\w+", row["s"])),
    Scalar("search_digit", ("s",), lambda r: R.search(r.s, "\\d"), lambda row: re.search(r"\d", row["s"]) is not None),
    Scalar("sub_spaces", ("s",), lambda r: R.sub(r.s, "\\s+", "_"), lambda row: re.sub(r"\s+", "_", row["s"])),
    Scalar("search_end", ("s",), lambda r: R.search(r.s, "b$"), lambda row: re.search("b$", row["s"]) is not None),
    Scalar("search_boundary", ("s",), lambda r: R.search(r.s, "\\bve"),
           lambda row: re.search(r"\bve", row["s"]) is not None),
    Scalar("findall_boundaries", ("s",), lambda r: R.findall(r.s, "\\b\\w"), lambda row: re.findall(r"\b\w", row["s"])),
    Scalar("sub_boundaries", ("s",), lambda r: R.sub(r.s, "\\b", "|"), lambda row: re.sub(r"\b", "|", row["s"])),
    Scalar("findall", ("s",), lambda r: R.findall(r.s, "[0-9]+|b"), lambda row: re.findall("[0-9]+|b", row["s"])),
    Scalar("findall_empty_matches", ("s",), lambda r: R.findall(r.s, "a*"), lambda row: re.findall("a*", row["s"])),
    Scalar("sub", ("s",), lambda r: R.sub(r.s, "([ab]+)", "<\\1>"), lambda row: re.sub("([ab]+)", r"<\1>", row["s"])),
    Scalar("sub_template", ("s",), lambda r: R.sub(r.s, "(a)(b)?", "\\g<2>\\1\\n\\\\"),
           lambda row: re.sub("(a)(b)?", r"\g<2>\1\n\\", row["s"])),
    Scalar("regexp_extract", ("s",), lambda r: R.regexp_extract(r.s, "([a-z])([0-9]+)", 2),
           lambda row: (lambda m: m.group(2) if m else "")(re.search("([a-z])([0-9]+)", row["s"]))),
    # The escaped text, used as a pattern, matches exactly the text itself.
    Scalar("regexp_escape", ("s",), lambda r: R.fullmatch(r.s, R.regexp_escape(r.s)), lambda row: True),
    Scalar("regexp_split_to_array", ("s",), lambda r: R.regexp_split_to_array(r.s, ",+"),
           lambda row: re.split(",+", row["s"])),
    # math
    Scalar("abs", ("i",), lambda r: M.abs(r.i), lambda row: abs(row["i"]), lambda row: row["i"] != -(2**63)),
    Scalar("sign", ("f",), lambda r: M.sign(r.f), lambda row: (row["f"] > 0) - (row["f"] < 0)),
    Scalar("floor", ("f",), lambda r: M.floor(r.f), lambda row: float(math.floor(row["f"])),
           lambda row: math.isfinite(row["f"])),
    Scalar("ceil", ("f",), lambda r: M.ceil(r.f), lambda row: float(math.ceil(row["f"])),
           lambda row: math.isfinite(row["f"])),
    Scalar("round", ("f",), lambda r: M.round(r.f, 2), lambda row: _round_half_away(row["f"], 2),
           lambda row: math.isfinite(row["f"]) and abs(row["f"]) < 1e15),
    Scalar("round_integer_digits", ("f", "k"), lambda r: M.round(r.f, r.k),
           lambda row: _round_half_away(row["f"], row["k"]),
           lambda row: math.isfinite(row["f"]) and abs(row["f"]) < 1e6),
    Scalar("sqrt", ("f",), lambda r: M.sqrt(r.f), lambda row: math.sqrt(row["f"]),
           lambda row: 0 <= row["f"] < math.inf),
    Scalar("exp", ("f",), lambda r: M.exp(r.f), lambda row: math.exp(row["f"]), lambda row: abs(row["f"]) < 700),
    Scalar("log", ("f",), lambda r: M.log(r.f), lambda row: math.log(row["f"]), lambda row: 0 < row["f"] < math.inf),
    Scalar("ln", ("f",), lambda r: M.ln(r.f), lambda row: math.log(row["f"]), lambda row: 0 < row["f"] < math.inf),
    Scalar("log10", ("f",), lambda r: M.log10(r.f), lambda row: math.log10(row["f"]),
           lambda row: 0 < row["f"] < math.inf),
    Scalar("log2", ("f",), lambda r: M.log2(r.f), lambda row: math.log2(row["f"]), lambda row: 0 < row["f"] < math.inf),
    Scalar("pow", ("f", "k"), lambda r: M.pow(r.f, r.k), lambda row: math.pow(row["f"], row["k"]),
           lambda row: abs(row["f"]) < 1e30 and (row["f"] != 0 or row["k"] >= 0)),
    Scalar("sin", ("f",), lambda r: M.sin(r.f), lambda row: math.sin(row["f"]), lambda row: math.isfinite(row["f"])),
    Scalar("atan", ("f",), lambda r: M.atan(r.f), lambda row: math.atan(row["f"])),
    Scalar("tanh", ("f",), lambda r: M.tanh(r.f), lambda row: math.tanh(row["f"])),
    Scalar("asinh", ("f",), lambda r: M.asinh(r.f), lambda row: math.asinh(row["f"]),
           lambda row: math.isfinite(row["f"])),
    Scalar("cbrt", ("f",), lambda r: M.cbrt(r.f), lambda row: math.copysign(abs(row["f"]) ** (1 / 3), row["f"]),
           lambda row: math.isfinite(row["f"])),
    Scalar("degrees", ("f",), lambda r: M.degrees(r.f), lambda row: math.degrees(row["f"]),
           lambda row: abs(row["f"]) < 1e300),
    Scalar("acot", ("f",), lambda r: M.acot(r.f),
           lambda row: math.atan(1 / row["f"]) + (math.pi if row["f"] < 0 else 0.0),
           lambda row: 0 < abs(row["f"]) < 1e3),
    Scalar("coth", ("f",), lambda r: M.coth(r.f), lambda row: math.cosh(row["f"]) / math.sinh(row["f"]),
           lambda row: row["f"] != 0 and abs(row["f"]) < 20),
    Scalar("gamma", ("f",), lambda r: M.gamma(r.f), lambda row: math.gamma(row["f"]), lambda row: 0 < row["f"] < 100),
    Scalar("lgamma", ("f",), lambda r: M.lgamma(r.f), lambda row: math.lgamma(row["f"]),
           lambda row: 0 < row["f"] < 1e6),
    Scalar("factorial", ("k",), lambda r: M.factorial(r.k), lambda row: math.factorial(row["k"]),
           lambda row: row["k"] >= 0),
    Scalar("modulo", ("i", "j"), lambda r: M.modulo(r.i, r.j), lambda row: math.fmod(row["i"], row["j"]),
           lambda row: abs(row["i"]) < 2**52),
    Scalar("division", ("i", "j"), lambda r: r.i / r.j, lambda row: row["i"] / row["j"],
           lambda row: abs(row["i"]) < 2**52),
    Scalar("clip", ("f",), lambda r: M.clip(r.f, -1.0, 2.0), lambda row: min(max(row["f"], -1.0), 2.0)),
    Scalar("maximum", ("f", "g"), lambda r: M.maximum(r.f, r.g), lambda row: max(row["f"], row["g"])),
    Scalar("minimum", ("f", "g"), lambda r: M.minimum(r.f, r.g), lambda row: min(row["f"], row["g"])),
    # The SQL functions of these names pass over missing values.
    Scalar("greatest", ("i", "j", "k"), lambda r: M.greatest(r.i, r.j, r.k),
           lambda row: max((v for v in (row["i"], row["j"], row["k"]) if v is not None), default=None), nulls="ref"),
    Scalar("least", ("i", "j", "k"), lambda r: M.least(r.i, r.j, r.k),
           lambda row: min((v for v in (row["i"], row["j"], row["k"]) if v is not None), default=None), nulls="ref"),
    Scalar("isclose", ("f", "g"), lambda r: M.isclose(r.f, r.g, 1e-9), lambda row: abs(row["f"] - row["g"]) <= 1e-9
           or row["f"] == row["g"]),
    Scalar("isinf", ("f",), lambda r: M.isinf(r.f), lambda row: math.isinf(row["f"])),
    Scalar("haversine", ("f", "g"), lambda r: M.haversine(r.f, r.g, 0.0, 0.0),
           lambda row: _haversine(row["f"], row["g"], 0.0, 0.0),
           lambda row: abs(row["f"]) <= 90 and abs(row["g"]) <= 180,
           nulls="skip"),
    Scalar("bitwise_and", ("i", "j"), lambda r: M.bitwise_and(r.i, r.j), lambda row: row["i"] & row["j"]),
    Scalar("bitwise_or", ("i", "j"), lambda r: M.bitwise_or(r.i, r.j), lambda row: row["i"] | row["j"]),
    Scalar("bitwise_xor", ("i", "j"), lambda r: M.bitwise_xor(r.i, r.j), lambda row: row["i"] ^ row["j"]),
    Scalar("bitwise_not", ("i",), lambda r: M.bitwise_not(r.i), lambda row: ~row["i"]),
    Scalar("bitwise_shift_right", ("i", "k"), lambda r: M.bitwise_shift_right(r.i, r.k),
           lambda row: row["i"] >> row["k"],
           lambda row: row["k"] >= 0),
    Scalar("coalesce", ("s", "t"), lambda r: M.coalesce(r.t, r.s),
           lambda row: row["t"] if row["t"] is not None else row["s"],
           nulls="ref"),
    # casts and parsers
    Scalar("parse_int64", ("s",), lambda r: N.parse_int64(r.s), lambda row: _parse_int(row["s"]),
           lambda row: row["s"].strip(" ") == row["s"]),
    Scalar("parse_int128", ("s",), lambda r: N.parse_int128(r.s), lambda row: _parse_int(row["s"], 128),
           lambda row: row["s"].strip(" ") == row["s"]),
    Scalar("parse_float", ("s",), lambda r: N.parse_float(r.s), lambda row: _parse_float(row["s"]),
           lambda row: row["s"].strip(" ") == row["s"]),
    Scalar("cast_double_to_text", ("f",), lambda r: N.cast(r.f, "VARCHAR"), lambda row: repr(row["f"])),
    Scalar("cast_date_to_text", ("d",), lambda r: N.cast(r.d, "VARCHAR"), lambda row: row["d"].isoformat()),
    Scalar("try_cast_text_to_date", ("s",), lambda r: N.try_cast(r.s, "DATE"), lambda row: _iso_date(row["s"])),
    Scalar("float", ("i",), lambda r: N.float(r.i), lambda row: float(row["i"])),
    # dates and times
    Scalar("year", ("d",), lambda r: D.year(r.d), lambda row: row["d"].year),
    Scalar("month", ("ts",), lambda r: D.month(r.ts), lambda row: row["ts"].month),
    Scalar("day", ("d",), lambda r: D.day(r.d), lambda row: row["d"].day),
    Scalar("epoch", ("ts",), lambda r: D.epoch(r.ts), lambda row: _epoch(row["ts"])),
    Scalar("strftime", ("ts",), lambda r: D.strftime(r.ts, _STRFTIME_FORMAT),
           lambda row: row["ts"].strftime(_STRFTIME_FORMAT)),
    Scalar("strptime", ("ts",), lambda r: D.strptime(D.strftime(r.ts, "%d/%m/%Y %H:%M:%S"), "%d/%m/%Y %H:%M:%S"),
           lambda row: row["ts"].replace(microsecond=0)),
    Scalar("date_trunc_week", ("d",), lambda r: D.date_trunc("week", r.d), lambda row: _week_start(row["d"]),
           lambda row: row["d"] > dt.date(1000, 1, 7)),
    Scalar("date_trunc_month", ("ts",), lambda r: D.date_trunc("month", r.ts),
           lambda row: dt.datetime(row["ts"].year, row["ts"].month, 1)),
    Scalar("date_trunc_quarter", ("d",), lambda r: D.date_trunc("quarter", r.d),
           lambda row: dt.date(row["d"].year, 3 * ((row["d"].month - 1) // 3) + 1, 1)),
    Scalar("date_diff_day", ("d", "ts"), lambda r: D.date_diff("day", r.d, r.ts),
           lambda row: (row["ts"].date() - row["d"]).days),
    # Datetime text as std.datetime writes it: an instant, so its zone counts.
    Scalar("after_utc_text", ("ts",), lambda r: r.ts > D.datetime(2000, 1, 1, 7),
           lambda row: row["ts"] > dt.datetime(2000, 1, 1, 7)),
    Scalar("after_offset_text", ("ts",), lambda r: r.ts > D.datetime(2000, 1, 1, 12, tz="+05:00"),
           lambda row: row["ts"] > dt.datetime(2000, 1, 1, 7)),
    Scalar("date_plus_days", ("d", "k"), lambda r: r.d + D.days(r.k),
           lambda row: row["d"] + dt.timedelta(days=row["k"]), lambda row: row["d"].year < 9999),
    Scalar("date_plus_months", ("d", "k"), lambda r: r.d + D.months(r.k), lambda row: _add_months(row["d"], row["k"]),
           lambda row: row["d"].year < 9998),
    Scalar("date_minus_years", ("d", "k"), lambda r: r.d - D.years(r.k),
           lambda row: _add_months(row["d"], -12 * row["k"]), lambda row: 1010 < row["d"].year < 9998),
    Scalar("date_plus_weeks", ("d", "k"), lambda r: r.d + D.weeks(r.k),
           lambda row: row["d"] + dt.timedelta(weeks=row["k"]),
           lambda row: row["d"].year < 9999),
    Scalar("timestamp_plus_hours", ("ts", "k"), lambda r: r.ts + D.hours(r.k),
           lambda row: row["ts"] + dt.timedelta(hours=row["k"]), lambda row: row["ts"].year < 9999),
    # blobs and JSON
    Scalar("base64", ("s",), lambda r: B.base64(B.encode(r.s)), lambda row: b64.b64encode(row["s"].encode()).decode()),
    Scalar("hex", ("s",), lambda r: B.hex(B.encode(r.s)), lambda row: row["s"].encode().hex().upper()),
    Scalar("blob_round_trip", ("s",), lambda r: B.decode(B.from_base64(B.base64(B.encode(r.s)))), lambda row: row["s"]),
    Scalar("json_extract_string", ("s",), lambda r: J.json_extract_string(J.json_object(a=r.s, b=r.i), "$.a"),
           lambda row: row["s"]),
    Scalar("json_array", ("s", "f"), lambda r: J.json_array(r.s, r.f), lambda row: [row["s"], row["f"]],
           lambda row: row["f"] is None or math.isfinite(row["f"]), post=json.loads, nulls="ref"),
    # lists
    Scalar("list_slice", ("k", "j"), lambda r: L.list_slice(L.list_value(10, 20, 30, 40, 50), r.k, r.j),
           lambda row: [10, 20, 30, 40, 50][row["k"] - 1:row["j"]], lambda row: row["k"] >= 1 and row["j"] >= 1),
    Scalar("list_position", ("k",), lambda r: L.list_position(L.list_value(3, 1, 4, 1, 5), r.k),
           lambda row: [3, 1, 4, 1, 5].index(row["k"]) + 1 if row["k"] in (3, 1, 4, 1, 5) else None,
           post=lambda value: None if value == 0 else value),
    Scalar("list_sort", ("i", "j", "k"), lambda r: L.list_sort(L.list_value(r.i, r.j, r.k)),
           lambda row: sorted([row["i"], row["j"], row["k"]], key=lambda v: (v is None, v or 0)), nulls="ref"),
    # The distinct elements in any order, a missing one among them.
    Scalar("list_distinct", ("i", "j", "k"), lambda r: L.list_sort(L.list_distinct(L.list_value(r.i, r.j, r.k, r.j))),
           lambda row: sorted({row["i"], row["j"], row["k"]}, key=lambda v: (v is None, v or 0)), nulls="ref"),
    Scalar("list_reverse", ("s", "t"), lambda r: L.list_reverse(L.list_value(r.s, r.t, "z")),
           lambda row: ["z", row["t"], row["s"]], nulls="ref"),
    Scalar("list_contains", ("k",), lambda r: L.list_contains(L.list_value(3, 1, 4), r.k),
           lambda row: row["k"] in (3, 1, 4)),
    # maps
    Scalar("element_at", ("s",),
           lambda r: MP.element_at(MP.map(L.list_value("a", "b", ""), L.list_value(10, 20, 30)), r.s),
           lambda row: {"a": 10, "b": 20, "": 30}.get(row["s"])),
    Scalar("cardinality", ("s",), lambda r: MP.cardinality(S.split(r.s, ",")), lambda row: len(row["s"].split(","))),
    Scalar("list_distance", ("f", "g"), lambda r: L.list_distance(L.list_value(r.f, r.g), L.list_value(1.0, 2.0)),
           lambda row: math.dist([row["f"], row["g"]], [1.0, 2.0]),
           lambda row: abs(row["f"]) < 1e100 and abs(row["g"]) < 1e100,
           nulls="skip"),
    Scalar("list_dot_product", ("f", "g"),
           lambda r: L.list_dot_product(L.list_value(r.f, r.g), L.list_value(2.0, -1.0)),
           lambda row: 2.0 * row["f"] - row["g"], lambda row: abs(row["f"]) < 1e100 and abs(row["g"]) < 1e100,
           nulls="skip"),
]


def _add_months(day: dt.date, months: int) -> dt.date:
    """The same day `months` later, or the month's last day when it has no such day."""
    index = day.year * 12 + day.month - 1 + months
    year, month = divmod(index, 12)
    last = (dt.date(year + (month == 11), month % 12 + 2 if month < 11 else 1, 1) - dt.timedelta(days=1)).day
    return dt.date(year, month + 1, min(day.day, last))


def _round_half_away(value: float, digits: int) -> float:
    """Decimal rounding of the double's shortest text, ties away from zero."""
    import decimal

    quantum = decimal.Decimal(1).scaleb(-digits)
    return float(decimal.Decimal(repr(value)).quantize(quantum, rounding=decimal.ROUND_HALF_UP))


def _haversine(lat1: float, lon1: float, lat2: float, lon2: float) -> float:
    p1, p2 = math.radians(lat1), math.radians(lat2)
    a = math.sin((p2 - p1) / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2
    return 2 * 6371.0 * math.asin(math.sqrt(a))


def _parse_int(text: str, bits: int = 64) -> int | None:
    if not re.fullmatch(r"[+-]?[0-9]+", text):
        return None
    value = int(text)
    return value if -(2 ** (bits - 1)) <= value < 2 ** (bits - 1) else None


def _iso_date(text: str) -> dt.date | None:
    try:
        return dt.date.fromisoformat(text) if re.fullmatch(r"\d{4}-\d{2}-\d{2}", text) else None
    except ValueError:
        return None


def _parse_float(text: str) -> float | None:
    if not re.fullmatch(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?|[+-]?(inf|infinity|nan)", text, re.I):
        return None
    return float(text)


def _expected_scalar(case: Scalar, rows: list) -> tuple[dict, set]:
    """The answer per row id, and the ids whose inputs are missing (no row, or a missing value)."""
    expected, missing = {}, set()
    for row in rows:
        if case.nulls != "ref" and any(row[name] is None for name in case.uses):
            if case.nulls == "missing":
                missing.add(row["id"])
        elif case.domain(row):
            expected[row["id"]] = case.ref(row)
    return expected, missing


@pytest.mark.parametrize(("case", "seed"), [p for case in _SCALARS for p in case.params()])
def test_scalar_function_agrees_with_its_reference(case: Scalar, seed: int) -> None:
    t = table(seed)
    expected, missing = _expected_scalar(case, t.rows)
    asked = sorted(expected) + sorted(missing)
    got = {key: case.post(value) if value is not None else None
           for key, value in t.select(t.Row.id, case.build(t.Row).alias("v"), where=(t.Row.id.isin(asked),))}
    wrong = {
        key: (_inputs(t, key, case), got.get(key, "<no row>"), value)
        for key, value in expected.items() if not same(got.get(key), value)
    }
    assert not wrong, f"{case.name}, seed {seed}: (inputs, package, reference) per row id: {wrong}"
    leaked = {key: got[key] for key in missing if key in got and got[key] is not None}
    assert not leaked, f"{case.name}, seed {seed}: rows with a missing input gave values: {leaked}"


# Texts around the edge of a number: a sign with blanks only, blanks around digits, fractions and
# exponents (no integers), doubled signs.
_PARSED_TEXTS = ("- ", "+\t", " - ", "-\n", "-", "+", "", " ", "1 ", " -7 ", "+12", "3.25", "-.5", "1e2", "0",
                 "-0", "--1", "1-", "12\t")


def test_parsers_read_texts_without_digits_as_no_number() -> None:
    m = td.Model()
    Text = load_concept(m, "Text", [("s", String)], [{"id": key, "s": text} for key, text in enumerate(_PARSED_TEXTS)])
    got = {key: (as_int, as_wide, as_decimal) for key, as_int, as_wide, as_decimal in query_rows(
        m.where().select(Text.id, N.parse_int64(Text.s).alias("a"), N.parse_int128(Text.s).alias("b"),
                         N.parse_decimal(Text.s, 10, 2).alias("c")))}
    for key, text in enumerate(_PARSED_TEXTS):
        whole = int(text) if re.fullmatch(r"\s*[+-]?[0-9]+\s*", text) else None
        number = re.fullmatch(r"\s*([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)\s*", text)
        expected = (whole, whole, float(number.group(1)) if number else None)
        assert got[key] == expected, (text, got[key], expected)


def _inputs(t: Table, key: int, case: Scalar) -> tuple:
    row = next(r for r in t.rows if r["id"] == key)
    return tuple(row[name] for name in case.uses)


# --- aggregates ----------------------------------------------------------------------------------------------


def _entropy(values: list) -> float:
    counts = [values.count(v) for v in set(values)]
    return -sum(c / len(values) * math.log2(c / len(values)) for c in counts)


def _sample(stat: Callable) -> Callable:
    return lambda values: stat(values) if len(values) > 1 else None


# (name, builder, reference over the present x values of one group, or None when it has no answer)
_AGGREGATES = [
    ("count", agg.count, len),
    ("sum", agg.sum, math.fsum),
    ("avg", agg.avg, statistics.fmean),
    ("min", agg.min, min),
    ("max", agg.max, max),
    ("product", agg.product, math.prod),
    ("median", agg.median, statistics.median),
    ("stddev_samp", agg.stddev_samp, _sample(statistics.stdev)),
    ("var_samp", agg.var_samp, _sample(statistics.variance)),
    ("stddev_pop", agg.stddev_pop, statistics.pstdev),
    ("var_pop", agg.var_pop, statistics.pvariance),
    ("entropy", agg.entropy, _entropy),
]
# Statistics that a group without values may give as 0 rather than as missing.
_ZERO_WHEN_EMPTY = ("count", "entropy")


def _groups(rows: list, column: str = "x") -> dict:
    groups: dict = {}
    for row in rows:
        if row["grp"] is not None:
            groups.setdefault(row["grp"], [])
            if row[column] is not None:
                groups[row["grp"]].append(row[column])
    return groups


@pytest.mark.parametrize("seed", SEEDS)
def test_aggregates_per_group_agree_with_statistics(seed: int) -> None:
    t = table(seed)
    Row = t.Row
    groups = _groups(t.rows)
    columns = [build(Row.x).per(Row.grp).alias(name) for name, build, _ref in _AGGREGATES]
    got = {record[0]: record[1:] for record in t.select(Row.grp, *columns)}
    wrong = []
    for grp, values in groups.items():
        for position, (name, _build, ref) in enumerate(_AGGREGATES):
            expected = ref(values) if values else None
            answer = got[grp][position] if grp in got else None
            # A group with nothing to count counts nothing; every other statistic has no value.
            if not values and name in _ZERO_WHEN_EMPTY and answer in (None, 0):
                continue
            if not same(answer, expected if not isinstance(expected, int) or name == "count" else float(expected)):
                wrong.append((grp, name, answer, expected))
    assert not wrong, f"seed {seed}: (group, aggregate, package, reference): {wrong}"


@pytest.mark.parametrize("seed", SEEDS)
def test_mode_and_string_join_per_group(seed: int) -> None:
    t = table(seed)
    Row = t.Row
    got = {
        grp: (mode, joined)
        for grp, mode, joined in t.select(
            Row.grp, agg.mode(Row.x).per(Row.grp).alias("m"), agg.string_join(Row.t, sep="|").per(Row.grp).alias("j")
        )
    }
    for grp, values in _groups(t.rows).items():
        texts = _groups(t.rows, "t")[grp]
        mode, joined = got.get(grp, (None, None))
        # Ties for the most frequent value may be broken either way.
        assert (mode in statistics.multimode(values)) if values else mode is None, (grp, mode, values)
        # The pieces in any order; the separator never occurs in a piece.
        assert sorted(joined.split("|")) == sorted(texts) if texts else joined is None, (grp, joined, texts)


# --- ranks and windows ---------------------------------------------------------------------------------------


def _present(rows: list, *columns: str) -> list:
    return [row for row in rows if all(row[c] is not None for c in columns)]


def _PRESENT(Row: Any) -> tuple:
    """Filters that keep the rows with an x and a group."""
    return (Row.x > -1e300, Row.grp > -(2**62))


def _ranks(rows: list, partition: str | None) -> dict:
    """Per row id: rank, dense rank, percent rank and cumulative distribution of x, highest first."""
    out = {}
    for row in rows:
        peers = [r["x"] for r in rows if partition is None or r[partition] == row[partition]]
        higher = [v for v in peers if v > row["x"]]
        rank = len(higher) + 1
        out[row["id"]] = (
            rank,
            len(set(higher)) + 1,
            (rank - 1) / (len(peers) - 1) if len(peers) > 1 else 0.0,
            sum(v >= row["x"] for v in peers) / len(peers),
        )
    return out


@pytest.mark.parametrize("partition", [None, "grp"])
@pytest.mark.parametrize("seed", SEEDS)
def test_ranks_with_ties(seed: int, partition: str | None) -> None:
    t = table(seed)
    Row = t.Row
    rows = _present(t.rows, "x", "grp")
    builders = (agg.rank, agg.dense_rank, agg.percent_rank, agg.cume_dist, agg.row_number)
    columns = []
    for build in builders:
        node = build(agg.desc(Row.x))
        columns.append((node.per(Row.grp) if partition else node).alias(build.__name__))
    got = {record[0]: record[1:] for record in t.select(Row.id, Row.grp, *columns, where=_PRESENT(Row))}
    expected = _ranks(rows, partition)
    assert sorted(got) == sorted(expected)
    wrong = {key: (got[key][1:5], value) for key, value in expected.items()
             if not all(same(a, b) for a, b in zip(got[key][1:5], value))}
    assert not wrong, f"seed {seed}: (package, reference) per row id: {wrong}"
    # Row numbers count 1, 2, ... within each partition, in the order of the ranks.
    by_part: dict = {}
    for key, record in got.items():
        by_part.setdefault(record[0] if partition else None, []).append((record[5], record[1]))
    for numbered in by_part.values():
        numbered.sort()
        assert [n for n, _rank in numbered] == list(range(1, len(numbered) + 1))
        assert [r for _n, r in numbered] == sorted(r for _n, r in numbered)


@pytest.mark.parametrize("seed", SEEDS)
def test_windows_over_a_partition(seed: int) -> None:
    t = table(seed)
    Row = t.Row
    rows = _present(t.rows, "x", "grp")
    query = t.select(
        Row.id,
        agg.cumsum_asc(Row.x, Row.id).per(Row.grp).alias("run"),
        agg.cummax_asc(Row.x, Row.id).per(Row.grp).alias("peak"),
        agg.cummin_asc(Row.x, Row.id).per(Row.grp).alias("low"),
        agg.sum_over(Row.x).per(Row.grp).alias("total"),
        agg.avg_over(Row.x).per(Row.grp).alias("mean"),
        agg.min_over(Row.x).per(Row.grp).alias("least"),
        agg.max_over(Row.x).per(Row.grp).alias("most"),
        agg.count_over(Row.x).per(Row.grp).alias("n"),
        agg.lag(Row.x, Row.id, offset=2, default=-100.0).per(Row.grp).alias("before"),
        agg.lead(Row.x, Row.id).per(Row.grp).alias("after"),
        agg.first_value(Row.x, Row.id).per(Row.grp).alias("first"),
        agg.last_value(Row.x, Row.id).per(Row.grp).alias("last"),
        agg.nth_value(Row.x, 3, Row.id).per(Row.grp).alias("third"),
        where=_PRESENT(Row),
    )
    got = {record[0]: record[1:] for record in query}
    expected = {}
    for grp in {row["grp"] for row in rows}:
        part = sorted((row for row in rows if row["grp"] == grp), key=lambda row: row["id"])
        xs = [row["x"] for row in part]
        for n, row in enumerate(part):
            expected[row["id"]] = (
                math.fsum(xs[: n + 1]), max(xs[: n + 1]), min(xs[: n + 1]), math.fsum(xs), statistics.fmean(xs),
                min(xs), max(xs), len(xs), xs[n - 2] if n >= 2 else -100.0, xs[n + 1] if n + 1 < len(xs) else None,
                xs[0], xs[-1], xs[2] if len(xs) > 2 else None,
            )
    assert sorted(got) == sorted(expected)
    wrong = {key: (got[key], value) for key, value in expected.items()
             if not all(same(a, b) for a, b in zip(got[key], value))}
    assert not wrong, f"seed {seed}: (package, reference) per row id: {wrong}"


@pytest.mark.parametrize("seed", SEEDS)
def test_offset_text_beside_a_datetime_in_windows_and_clip(seed: int) -> None:
    """A lag's default, clip's bounds and a default beside a window's DateTime, written with a UTC offset,
    stand for their instants, as in a comparison: the reference is DuckDB SQL with the UTC wall times
    written out."""
    t = table(seed)
    Row = t.Row
    got = {record[0]: record[1:] for record in t.select(
        Row.id,
        agg.lag(Row.ts, Row.id, default=D.datetime(2000, 1, 1, 12, tz="+05:00")).per(Row.grp).alias("before"),
        agg.lead(Row.ts, Row.id, offset=2, default=D.datetime(2000, 1, 1, 1, tz="-03:30")).per(Row.grp).alias("after"),
        M.clip(Row.ts, D.datetime(1990, 1, 1, 12, tz="+05:00"), D.datetime(2030, 1, 1, 12, tz="-03:00")).alias("c"),
        M.coalesce(agg.lag(Row.ts, Row.id).per(Row.grp), D.datetime(2000, 1, 1, 12, tz="+05:00")).alias("d"),
        where=(Row.grp > -(2**62),))}
    frame = t.model.con.execute(
        "SELECT id, lag(ts, 1, TIMESTAMP '2000-01-01 07:00:00') OVER (PARTITION BY grp ORDER BY id), "
        "lead(ts, 2, TIMESTAMP '2000-01-01 04:30:00') OVER (PARTITION BY grp ORDER BY id), "
        "CASE WHEN ts IS NOT NULL THEN greatest(TIMESTAMP '1990-01-01 07:00:00', "
        "least(ts, TIMESTAMP '2030-01-01 15:00:00')) END, "
        "coalesce(lag(ts) OVER (PARTITION BY grp ORDER BY id), TIMESTAMP '2000-01-01 07:00:00') "
        "FROM sample WHERE grp IS NOT NULL").df()
    expected = {record[0]: record[1:] for record in (tuple(host(v) for v in row)
                                                     for row in frame.itertuples(index=False, name=None))}
    assert sorted(got) == sorted(expected)
    wrong = {key: (got[key], value) for key, value in expected.items() if got[key] != value}
    assert not wrong, f"seed {seed}: (package, reference) per row id: {dict(list(wrong.items())[:5])}"
    # The same default given as a parameter's value.
    by_parameter = query_rows(t.model.where(Row.grp > -(2**62)).select(
        Row.id, agg.lag(Row.ts, Row.id, default=td.Parameter("d")).per(Row.grp).alias("before")),
        params={"d": "2000-01-01T12:00:00+05:00"})
    assert {key: before for key, before in by_parameter} == {key: value[0] for key, value in expected.items()}


# --- word boundaries -----------------------------------------------------------------------------------------

_PATTERN_ATOMS = ("a", "é", "b", r"\w", r"\W", ".", "[aé ]", "[^a]", " ", r"\d", "1", r"\s", "日", ",")


def _boundary_pattern(rng: random.Random) -> str:
    """A pattern of a few atoms, some repeated, with at least one \\b, sometimes an alternative."""
    parts = [r"\b" if rng.random() < 0.3 else rng.choice(_PATTERN_ATOMS) + rng.choice(("", "", "*", "+", "?"))
             for _ in range(rng.randint(1, 4))]
    if r"\b" not in parts:
        parts.insert(rng.randint(0, len(parts)), r"\b")
    pattern = "".join(parts)
    return "(?:" + pattern + ")|" + rng.choice(_PATTERN_ATOMS) if rng.random() < 0.2 else pattern


@pytest.mark.parametrize("seed", SEEDS)
def test_word_boundary_patterns_agree_with_re(seed: int) -> None:
    """Random patterns with \\b over the seed's texts, in each host-named function. Patterns that can match
    the empty string are left out: their empty matches next to a boundary are not all found."""
    t = table(seed)
    texts = {row["id"]: row["s"] for row in t.rows if row["s"] is not None}
    rng = random.Random(seed)
    asked = 0
    while asked < 8:
        pattern = _boundary_pattern(rng)
        if any("" in re.findall(pattern, text) for text in texts.values()):
            continue
        asked += 1
        Row = t.Row
        got = {record[0]: (bool(record[1]), bool(record[2]), bool(record[3]), host(record[4]), record[5])
               for record in t.select(Row.id, R.search(Row.s, pattern), R.match(Row.s, pattern),
                                      R.fullmatch(Row.s, pattern), R.findall(Row.s, pattern),
                                      R.sub(Row.s, pattern, "<\\g<0>>"), where=(Row.id.isin(sorted(texts)),))}
        expected = {key: (re.search(pattern, text) is not None, re.match(pattern, text) is not None,
                          re.fullmatch(pattern, text) is not None, re.findall(pattern, text),
                          re.sub(pattern, r"<\g<0>>", text)) for key, text in texts.items()}
        wrong = {texts[key]: (got.get(key), value) for key, value in expected.items() if got.get(key) != value}
        assert not wrong, f"pattern {pattern!r}, seed {seed}: text: (package, reference) {wrong}"
