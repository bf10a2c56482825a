"""What a run of generated code may hand back to its caller: plain data, on either road.

A generator, a query, an expression, a concept or any other live object would run or
change things in the caller later, outside the run's time limit and its checks. So the
answer is copied into plain values (None, booleans, numbers, text, dates, exact decimals)
and plain lists, tuples and dictionaries of them, or it is a DataFrame whose labels and
cells are such values. NumPy and pandas scalars become the Python values they stand for,
as they do when the isolated road sends them; anything else is refused with a message
naming what the answer held.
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

# Cell values a frame may hold as they are (pandas' own missing values included).
_CELL_TYPES = frozenset(
    {
        type(None), bool, int, float, str, bytes, _decimal.Decimal, _dt.date, _dt.datetime,
        _dt.time, _dt.timedelta, pd.Timestamp, pd.Timedelta, type(pd.NaT), type(pd.NA),
    }
)


class NotPlainData(Exception):
    """The answer holds something other than plain data."""


def _refuse(value: Any, where: str) -> NotPlainData:
    return NotPlainData(
        f"the answer holds {describe(value)}{where}, which is not plain data and was refused: {_HINT}"
    )


# Values that are plain data as they are, by exact type.
_EXACT = frozenset({type(None), bool, int, float, str})


def plain_result(value: Any) -> Any:
    """`value` as plain data (a copy of its containers), or `NotPlainData`."""
    if _plain_as_it_is(value):
        return value
    try:
        return _plain(value, set())
    except RecursionError:
        raise NotPlainData(
            f"the answer is nested too deeply to be plain data and was refused: {_HINT}"
        ) from None


def _plain_as_it_is(value: Any) -> bool:
    """The common answers, checked at C speed and handed back uncopied: a dictionary, list or tuple
    of exact plain values, or a list of such dictionaries (the rows `.to_dict()` answers with)."""
    kind = type(value)
    if kind is dict:
        return set(map(type, value)) <= _EXACT and set(map(type, value.values())) <= _EXACT
    if kind is not list and kind is not tuple:
        return False
    kinds = set(map(type, value))
    if kinds <= _EXACT:
        return True
    if kinds != {dict}:
        return False
    return (
        set(map(type, chain.from_iterable(value))) <= _EXACT
        and set(map(type, chain.from_iterable(map(dict.values, value)))) <= _EXACT
    )


def _plain(value: Any, path: set) -> Any:
    kind = type(value)
    if value is None or kind in (bool, str, int, float):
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
    if value is pd.NA or value is pd.NaT:
        return None
    if kind is pd.Timestamp:
        return value.to_pydatetime()
    if isinstance(value, (np.number, np.bool_)):
        return value.item()
    if kind in (_dt.datetime, _dt.date, _decimal.Decimal):
        return value
    # Text and numbers of a subclass: only the value comes back, not the class's behaviour.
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
    odd = {
        kind
        for kind in set(map(type, cells))
        if kind not in _CELL_TYPES and not issubclass(kind, (np.number, np.bool_))
    }
    if not odd:
        return
    for cell in cells:
        kind = type(cell)
        if kind not in odd:
            continue
        if kind not in (list, tuple, dict):
            raise _refuse(cell, where)
        _plain(cell, set())
