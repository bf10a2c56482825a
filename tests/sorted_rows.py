"""A query's rows and a plain SQL text's rows in one order (by their repr), missing values as None, to compare."""
from __future__ import annotations

from typing import Any

import pandas as pd


def query_rows(query: Any) -> list:
    """The rows `query.to_df()` answers, sorted, with NaN / NaT / NA read as None."""
    frame = query.to_df().astype(object)
    return sorted((tuple(None if pd.isna(v) else v for v in r) for r in frame.itertuples(index=False, name=None)),
                  key=repr)


def sql_rows(con: Any, text: str) -> list:
    """The rows of `text` run on `con`, sorted as `query_rows` sorts."""
    return sorted((tuple(r) for r in con.execute(text).fetchall()), key=repr)
