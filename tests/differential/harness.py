"""Running one differential case: both answers, their comparison, and the smallest world that still differs."""
from __future__ import annotations

import dataclasses
import math
import random
import time
import zlib
from typing import Any, Callable

import pytest

from world import Data, World, generate, oracle

# The seeds every case runs on. A failure names its seed; `generate(seed)` rebuilds its world.
SEEDS = tuple(range(8))

_SHRINK_SECONDS = 30.0


@dataclasses.dataclass
class Case:
    """One question, asked of the package and answered independently.

    `ask(world, oracle_connection, rng)` returns the pair (package answer, independent answer); each is a list
    of rows or a plain value. `fresh` cases may change their model (rules, requirements) and their oracle
    (new facts) and get both of their own; the others share one world and one oracle per seed.
    """

    name: str
    ask: Callable[[World, Any, random.Random], tuple]
    fresh: bool = False
    # A fault known and not yet mended: the case is expected to fail (strictly), and is not shrunk.
    known_fault: str | None = None
    # The seeds it runs on: slow cases (rule evaluation over many facts) run on fewer.
    seeds: tuple = SEEDS

    def params(self) -> list:
        marks = () if self.known_fault is None else pytest.mark.xfail(strict=True, reason=self.known_fault)
        return [pytest.param(self, seed, marks=marks, id=f"{self.name}-{seed}") for seed in self.seeds]


def parametrize(cases: list) -> Any:
    """The (case, seed) pairs of `cases`, as one parametrisation."""
    return pytest.mark.parametrize(("case", "seed"), [param for case in cases for param in case.params()])


def _plain(value: Any) -> Any:
    if value is None:
        return None
    try:
        if value != value:  # NaN, pandas' missing markers
            return None
    except (TypeError, ValueError):
        pass
    if type(value).__name__ in ("NAType", "NaTType"):
        return None
    if isinstance(value, bool) or type(value).__name__ == "bool_":
        return bool(value)
    if isinstance(value, (int, float)) or hasattr(value, "__float__") and not isinstance(value, str):
        number = float(value)
        if math.isinf(number):
            return number
        return round(number, 6) + 0.0
    return value


def normalize(answer: Any) -> Any:
    """Rows as a sorted list of tuples of plain values (a bag: duplicates count); other answers as they are."""
    if isinstance(answer, list):
        rows = [tuple(_plain(v) for v in (row if isinstance(row, (tuple, list)) else (row,))) for row in answer]
        return sorted(rows, key=repr)
    return _plain(answer)


def frame_rows(df: Any) -> list:
    return [tuple(row) for row in df.itertuples(index=False, name=None)]


def package_rows(query: Any) -> list:
    return frame_rows(query.to_df())


def sql_rows(con: Any, sql: str, params: list | None = None) -> list:
    return con.execute(sql, params or []).fetchall()


def _outcome(case: Case, data: Data, seed: int, world: World | None = None, con: Any = None) -> tuple:
    rng = random.Random(seed * 1_000_003 + zlib.crc32(case.name.encode()))
    world = world if world is not None else World(data)
    own = con is None
    con = oracle(data) if own else con
    try:
        got, expected = case.ask(world, con, rng)
    finally:
        if own:
            con.close()
    return normalize(got), normalize(expected)


# Per seed, the world that cases which only ask questions share, and the oracle every case reads.
_shared_worlds: dict[int, World] = {}
_shared_oracles: dict[int, Any] = {}


def _world_for(case: Case, seed: int, data: Data) -> World:
    if case.fresh:
        return World(data)
    if seed not in _shared_worlds:
        _shared_worlds[seed] = World(data)
    return _shared_worlds[seed]


def _oracle_for(case: Case, seed: int, data: Data) -> Any:
    if case.fresh:
        return None
    if seed not in _shared_oracles:
        _shared_oracles[seed] = oracle(data)
    return _shared_oracles[seed]


# --- shrinking ---------------------------------------------------------------------------------------------


def _without(data: Data, table: str, drop: set) -> Data:
    """The world without the rows at the `drop` positions of `table`; references to removed rows go too."""
    rows = {f.name: list(getattr(data, f.name)) for f in dataclasses.fields(data)}
    drop = {i for i in drop if i < len(rows[table])}
    removed_ids = {rows[table][i][0] for i in drop} if table in ("depts", "emps", "projs") else set()
    rows[table] = [row for i, row in enumerate(rows[table]) if i not in drop]
    if table == "depts":
        rows["emps"] = [e[:5] + (None if e[5] in removed_ids else e[5],) + e[6:] for e in rows["emps"]]
    if table == "emps":
        rows["emps"] = [e[:6] + (None if e[6] in removed_ids else e[6],) for e in rows["emps"]]
        rows["projs"] = [p[:2] + (None if p[2] in removed_ids else p[2],) for p in rows["projs"]]
        rows["knows"] = [k for k in rows["knows"] if k[0] not in removed_ids and k[1] not in removed_ids]
        rows["works_on"] = [w for w in rows["works_on"] if w[0] not in removed_ids]
    if table == "projs":
        rows["works_on"] = [w for w in rows["works_on"] if w[1] not in removed_ids]
    return Data(**rows)


def shrink(case: Case, data: Data, seed: int) -> Data:
    """A smaller world on which the two answers still differ (greedy: chunks of rows, then single rows)."""
    deadline = time.monotonic() + _SHRINK_SECONDS

    def still_differs(candidate: Data) -> bool:
        try:
            got, expected = _outcome(case, candidate, seed)
        except Exception:  # noqa: BLE001 - a world that breaks differently is not a smaller example
            return False
        return got != expected

    progress = True
    while progress and time.monotonic() < deadline:
        progress = False
        for table in ("knows", "works_on", "emps", "projs", "depts"):
            chunk = max(1, len(getattr(data, table)) // 2)
            while chunk >= 1 and time.monotonic() < deadline:
                start = 0
                while start < len(getattr(data, table)) and time.monotonic() < deadline:
                    candidate = _without(data, table, set(range(start, start + chunk)))
                    if still_differs(candidate):
                        data, progress = candidate, True
                    else:
                        start += chunk
                chunk //= 2
    return data


def check(case: Case, seed: int) -> None:
    """Asks the case on the seed's world; on a difference, fails with the seed and the smallest such world."""
    data = generate(seed)
    try:
        got, expected = _outcome(case, data, seed, _world_for(case, seed, data), _oracle_for(case, seed, data))
    except Exception as exc:
        raise AssertionError(f"{case.name}, seed {seed}: raised {exc!r}") from exc
    if got == expected:
        return
    if case.known_fault is not None:
        pytest.fail(f"{case.name}, seed {seed}: {case.known_fault}", pytrace=False)
    small = shrink(case, data, seed)
    small_got, small_expected = _outcome(case, small, seed)
    pytest.fail(
        f"{case.name}, seed {seed}: the package and the independent computation differ.\n"
        f"Smallest world found ({small.size()} rows):\n{small.describe()}\n"
        f"package:     {small_got!r}\nindependent: {small_expected!r}",
        pytrace=False,
    )


def frame_cell(value: Any) -> Any:
    """What a DataFrame cell means as a host value: no value for any missing marker; a zone's UTC instant."""
    import numpy as np
    import pandas as pd

    if value is None or value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, pd.Timestamp):
        if value.tzinfo is not None:
            value = value.tz_convert("UTC").tz_localize(None)
        return value.to_pydatetime()
    if isinstance(value, np.generic):
        return frame_cell(value.item())
    return value
