"""Stand-ins for the DataFrame wrapper and its column references, shaped as the loaders read them."""
from __future__ import annotations

from typing import Any


class DataColumnReference:
    def __init__(self, wrapper: Any, name: str) -> None:
        self.wrapper = wrapper
        self.name = name


class DataFrameWrapper:
    def __init__(self, df: Any) -> None:
        self.df = df

    def __getitem__(self, name: str) -> DataColumnReference:
        return DataColumnReference(self, name)


def wrap(df: Any) -> Any:
    """The package's own wrapper when that module exists, else the stand-in."""
    try:
        from tolvin_duckdb.wrapper import DataFrameWrapper as Real
    except ImportError:
        return DataFrameWrapper(df)
    try:
        return Real(df)
    except TypeError:
        return DataFrameWrapper(df)


def column(wrapper: Any, name: str) -> Any:
    if isinstance(wrapper, DataFrameWrapper):
        return wrapper[name]
    return DataColumnReference(wrapper, name)
