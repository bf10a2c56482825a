"""What a run of generated code may hand back to its caller: plain data, on either road.

A generator, a query, an expression, a concept or any other live object would run or
change things in the caller later, outside the run's time limit and its checks. So the
answer must be plain values (None, booleans, numbers, text, dates and times, exact decimals,
NumPy and pandas scalars of these) and lists, tuples and dictionaries of them, or a DataFrame
whose labels and cells are such values: the values the isolated road can send. Containers of
another class are copied into plain ones, text and numbers of another class into plain text
and numbers; anything else is refused with a message naming what the answer held.
"""
from __future__ import annotations

import datetime as _dt
import decimal as _decimal
from itertools import chain
from typing import Any

import numpy as np
import pandas as pd

from tolvin_duckdb.nlq.allowlist import describe

_HINT = (
    "bind `result` to plain values, lists, dictionaries or a DataFrame (a query answers with "
    "`.to_dict()` or `.to_df()`)"
)

# Values handed back as they are, by exact type (NumPy's numbers are added by `_is_scalar`).
_SCALARS = frozenset(
    {
        type(None), bool, int, float, str, _decimal.Decimal, _dt.date, _dt.datetime,
        pd.Timestamp, type(pd.NaT), type(pd.NA),
    }
)

# What a frame's cells may hold besides: Arrow carries these too.
_CELL_TYPES = _SCALARS | {bytes, _dt.time, _dt.timedelta, pd.Timedelta}


class NotPlainData(Exception):
    """The answer holds something other than plain data."""


def _refuse(value: Any, where: str) -> NotPlainData:
    return NotPlainData(
        f"the answer holds {describe(value)}{where}, which is not plain data and was refused: {_HINT}"
    )


def _is_scalar(kind: type) -> bool:
    return kind in _SCALARS or issubclass(kind, (np.number, np.bool_))


def _all_scalars(kinds: set) -> bool:
    return all(map(_is_scalar, kinds))


def plain_result(value: Any) -> Any:
    """`value` as plain data (a copy of containers of other classes), or `NotPlainData`."""
    if _plain_as_it_is(value):
        return value
    try:
        return _plain(value, set())
    except RecursionError:
        raise NotPlainData(
            f"the answer is nested too deeply to be plain data and was refused: {_HINT}"
        ) from None


def _plain_as_it_is(value: Any) -> bool:
    """The common answers, checked by the types they hold (at C speed) and handed back uncopied: a
    value, a dictionary, list or tuple of values, or a list of such dictionaries (`.to_dict()`'s rows)."""
    kind = type(value)
    if _is_scalar(kind):
        return True
    if kind is dict:
        return _all_scalars(set(map(type, value))) and _all_scalars(set(map(type, value.values())))
    if kind is not list and kind is not tuple:
        return False
    kinds = set(map(type, value))
    if _all_scalars(kinds):
        return True
    if kinds != {dict}:
        return False
    return _all_scalars(set(map(type, chain.from_iterable(value)))) and _all_scalars(
        set(map(type, chain.from_iterable(map(dict.values, value))))
    )


def _plain(value: Any, path: set) -> Any:
    kind = type(value)
    if _is_scalar(kind):
        return value
    if isinstance(value, (list, tuple, dict)):
        key = id(value)
        if key in path:
            raise NotPlainData(f"the answer contains itself and was refused: {_HINT}")
        path.add(key)
        try:
            if isinstance(value, dict):
                return {_plain(k, path): _plain(item, path) for k, item in value.items()}
            items = [_plain(item, path) for item in value]
            return items if isinstance(value, list) else tuple(items)
        finally:
            path.discard(key)
    if kind is pd.DataFrame:
        _check_frame(value)
        return value
    # Text and numbers of another class: only the value comes back, not the class's behaviour.
    if isinstance(value, str):
        return str.__str__(value)
    if isinstance(value, int):
        return int.__int__(value)
    if isinstance(value, float):
        return float.__float__(value)
    raise _refuse(value, "")


def _check_frame(frame: pd.DataFrame) -> None:
    _check_labels(frame.columns, " among a DataFrame's column names")
    _check_labels(frame.index, " in a DataFrame's index")
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        where = f" in the DataFrame's column {frame.columns[position]!r}"
        dtype = column.dtype
        if isinstance(dtype, pd.CategoricalDtype):
            _check_labels(dtype.categories, where)
        elif dtype.kind == "O" and not isinstance(dtype, pd.StringDtype):
            _check_cells(column.to_numpy(dtype=object), where)
    if frame.attrs:
        _plain(frame.attrs, set())


def _check_labels(labels: pd.Index, where: str) -> None:
    if isinstance(labels, pd.MultiIndex):
        for level in labels.levels:
            _check_labels(level, where)
    elif isinstance(labels.dtype, pd.CategoricalDtype):
        _check_labels(labels.dtype.categories, where)
    elif labels.dtype.kind == "O" and not isinstance(labels.dtype, pd.StringDtype):
        _check_cells(labels.to_numpy(dtype=object), where)


def _check_cells(cells: Any, where: str) -> None:
    odd = {kind for kind in set(map(type, cells)) if not (kind in _CELL_TYPES or _is_scalar(kind))}
    if not odd:
        return
    for cell in cells:
        kind = type(cell)
        if kind not in odd:
            continue
        if kind not in (list, tuple, dict):
            raise _refuse(cell, where)
        _plain(cell, set())
