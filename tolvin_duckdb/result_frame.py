"""A statement's answer as a DataFrame that keeps every digit of its numbers.

DuckDB's own frame conversion turns HUGEINT (what an integer SUM returns) and
DECIMAL into float64, which rounds a value beyond a double's 53 bits without a
word, and refuses UHUGEINT outright. An answer with such a column is read as an
Arrow table instead: the wide columns are rebuilt from their exact values and the
others go through DuckDB's frame conversion as before, so their dtypes do not move.

A wide integer column becomes int64 when every value fits in 64 bits (the nullable
Int64 when it holds a NULL, as DuckDB hands a BIGINT column over), and Python ints
in an object column otherwise. A wide decimal column stays float64 when each value's
double, rounded at the column's scale, gives the value back, and holds
`decimal.Decimal` values otherwise.
"""

from __future__ import annotations

import warnings

from decimal import Decimal, localcontext
from typing import Any

import numpy as np
import pandas as pd

_WIDE_INTEGER_TYPES = frozenset({"hugeint", "uhugeint"})
# A decimal of at most 15 digits reads back from its nearest double unchanged.
_FLOAT_SAFE_DECIMAL_DIGITS = 15
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1


def _arrow() -> tuple[Any, Any]:
    # Imported when an answer needs it: most answers never take the Arrow road.
    import pyarrow as pa
    import pyarrow.compute as pc

    return pa, pc


def _type_id(column_type: Any) -> str:
    return str(getattr(column_type, "id", column_type)).lower()


def _decimal_width(column_type: Any) -> int:
    text = str(column_type)
    inside = text[text.find("(") + 1 : text.find(",")] if "(" in text else ""
    return int(inside) if inside.isdigit() else 18


def _loses_digits_as_float(column_type: Any) -> bool:
    type_id = _type_id(column_type)
    if type_id in _WIDE_INTEGER_TYPES:
        return True
    return type_id == "decimal" and _decimal_width(column_type) > _FLOAT_SAFE_DECIMAL_DIGITS


def wide_columns(description: Any) -> list[int]:
    """Positions of the columns that DuckDB's frame conversion would round."""
    return [i for i, column in enumerate(description or []) if _loses_digits_as_float(column[1])]


def _integer_series(values: list[Any], name: str, unsigned: bool) -> pd.Series:
    ints = [None if v is None else int(v) for v in values]
    if unsigned:
        # Arrow carries the 128 bits of an unsigned value as a signed decimal:
        # one at 2**127 or above arrives negative.
        ints = [v + 2**128 if v is not None and v < 0 else v for v in ints]
    present = [v for v in ints if v is not None]
    if all(_INT64_MIN <= v <= _INT64_MAX for v in present):
        if len(present) == len(ints):
            return pd.Series(np.array(ints, dtype=np.int64), name=name)
        return pd.Series(ints, name=name, dtype="Int64")
    return pd.Series(ints, name=name, dtype=object)


def _reads_back_from_float(value: Decimal) -> bool:
    """Whether the double nearest to `value`, rounded at the value's own scale, gives it back."""
    with localcontext() as context:
        context.prec = 80
        return Decimal(float(value)).quantize(Decimal(1).scaleb(value.as_tuple().exponent)) == value


def _decimal_series(values: list[Any], name: str) -> pd.Series:
    if all(v is None or _reads_back_from_float(v) for v in values):
        return pd.Series([np.nan if v is None else float(v) for v in values], name=name, dtype=np.float64)
    return pd.Series(values, name=name, dtype=object)


def _int64_series(column: Any, name: str, unsigned: bool) -> pd.Series | None:
    """The column as int64 (Int64 with a NULL) when every value fits; None when one does not."""
    pa, pc = _arrow()
    try:
        narrow = pc.cast(column, pa.int64())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return None
    if unsigned and len(narrow) and pc.min(narrow).as_py() is not None and pc.min(narrow).as_py() < 0:
        return None  # an unsigned value at 2**127 or above, which arrives negative
    if narrow.null_count == 0:
        return pd.Series(narrow.to_numpy(), name=name, dtype=np.int64)
    values = narrow.fill_null(0).to_numpy()
    mask = narrow.is_null().to_numpy(zero_copy_only=False)
    return pd.Series(pd.arrays.IntegerArray(values, mask), name=name)


def _float_series(raw_connection: Any, column: Any, name: str) -> pd.Series | None:
    """The decimal column as float64 when every double, rounded at the column's scale, gives its
    value back; None otherwise.

    The doubles are DuckDB's, as its own frame conversion gives them: Arrow's cast can miss the
    nearest double by one unit in the last place (-1.4000 as -1.4000000000000001)."""
    pa, pc = _arrow()
    relation = raw_connection.from_arrow(pa.table({"c": column})).project("CAST(c AS DOUBLE) AS c")
    try:
        doubles = _arrow_table(relation).column(0)
        back = pc.cast(doubles, column.type)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return None
    if pc.all(pc.equal(column, back)).as_py() is False:
        return None
    return pd.Series(doubles.to_numpy(zero_copy_only=False), name=name, dtype=np.float64)


def _exact_series(raw_connection: Any, column: Any, column_type: Any, name: str) -> pd.Series:
    type_id = _type_id(column_type)
    if type_id in _WIDE_INTEGER_TYPES:
        fast = _int64_series(column, name, unsigned=type_id == "uhugeint")
        if fast is not None:
            return fast
    else:
        fast = _float_series(raw_connection, column, name)
        if fast is not None:
            return fast
    if type_id in _WIDE_INTEGER_TYPES:
        pa, pc = _arrow()
        # Text is the quicker road to Python ints than Decimal objects.
        return _integer_series(pc.cast(column, pa.string()).to_pylist(), name, unsigned=type_id == "uhugeint")
    return _decimal_series(column.to_pylist(), name)


def _arrow_table(result: Any) -> Any:
    return result.to_arrow_table() if hasattr(result, "to_arrow_table") else result.fetch_arrow_table()


def _narrow_frame(raw_connection: Any, table: Any, description: Any, positions: list[int]) -> pd.DataFrame:
    """DuckDB's own frame of the columns at `positions`, read back from the Arrow table.

    Arrow carries some types in another form (a UUID as text, an ENUM as a dictionary
    of texts): each column is cast back to its type in the answer before the conversion."""
    local = table.select(positions).rename_columns(["c" + str(i) for i in range(len(positions))])
    relation = raw_connection.from_arrow(local)
    casts = ", ".join(
        "CAST(c" + str(i) + " AS " + str(description[position][1]) + ") AS c" + str(i)
        for i, position in enumerate(positions)
    )
    try:
        return duckdb_frame(relation.project(casts))
    except Exception:
        # A type whose text DuckDB cannot read back as a cast target: the column as Arrow gives it.
        return duckdb_frame(relation)


def exact_frame(raw_connection: Any, result: Any, description: Any, wide: list[int]) -> pd.DataFrame:
    """The frame of `result`, whose columns at `wide` are rebuilt from their exact values.

    `raw_connection` is the DuckDB connection that converts the other columns, as
    DuckDB's own `df()` does."""
    table = _arrow_table(result)
    names = [column[0] for column in description]
    others = [i for i in range(len(names)) if i not in set(wide)]
    rest = None
    if others:
        rest = _narrow_frame(raw_connection, table, description, others)
    columns: list[pd.Series] = []
    for position, name in enumerate(names):
        if position in wide:
            columns.append(_exact_series(raw_connection, table.column(position), description[position][1], name))
        else:
            series = rest.iloc[:, others.index(position)]
            columns.append(series.rename(name).reset_index(drop=True))
    frame = pd.concat(columns, axis=1, ignore_index=True) if columns else pd.DataFrame()
    frame.columns = names
    return frame


def _is_plain_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_missing(value: Any) -> bool:
    # A row without the key reads as NaN in a frame built from dictionaries.
    return value is None or (isinstance(value, float) and value != value)


def _exact_column(values: list[Any], name: Any) -> pd.Series | None:
    """The column for values read from JSON when pandas would round them; None when it would not."""
    if any(isinstance(v, Decimal) for v in values):
        if all(v is None or isinstance(v, Decimal) or _is_plain_int(v) for v in values):
            return _decimal_series([None if v is None else Decimal(v) for v in values], name)
        # Beside a NaN or an infinity the column is a double's, as pandas reads it.
        return pd.Series([np.nan if v is None else float(v) for v in values], name=name, dtype=np.float64)
    if not all(v is None or _is_plain_int(v) for v in values):
        return None
    wide = any(v is not None and not _INT64_MIN <= v <= _INT64_MAX for v in values)
    if not wide and None not in values:
        return None
    return _integer_series(values, name, unsigned=False)


def exact_records_frame(records: Any, columns: Any = None) -> pd.DataFrame:
    """A frame of JSON rows (numbers with a fraction read as Decimal) with pandas' usual dtypes,
    except where they would round: an integer column with a NULL is Int64, one beyond 64 bits
    holds Python ints, and a decimal column that does not read back from float holds Decimals."""
    frame = pd.DataFrame(records, columns=columns)
    raw = None
    for position, dtype in enumerate(frame.dtypes):
        if dtype != object and dtype != np.float64:
            continue
        if raw is None:
            raw = pd.DataFrame(records, columns=columns, dtype=object)
        values = [None if _is_missing(v) else v for v in raw.iloc[:, position].tolist()]
        exact = _exact_column(values, frame.columns[position])
        if exact is not None:
            frame.isetitem(position, exact.values)
    return frame


def _holds_exact_numbers(column: pd.Series) -> bool:
    if column.dtype != object:
        return False
    present = [v for v in column.tolist() if v is not None]
    return bool(present) and all(isinstance(v, Decimal) or _is_plain_int(v) for v in present)


def nullable_dtypes(frame: pd.DataFrame) -> pd.DataFrame:
    """`frame` with pandas' nullable dtypes (`convert_dtypes`), except for columns of Python ints or
    Decimals, which that conversion would turn into Float64 and round."""
    kept = {position for position in range(frame.shape[1]) if _holds_exact_numbers(frame.iloc[:, position])}
    if not kept:
        return frame.convert_dtypes()
    converted = frame.convert_dtypes()
    for position in kept:
        converted.isetitem(position, frame.iloc[:, position])
    return converted


# DuckDB's own frame conversion of a zoned timestamp calls a pandas method with a keyword pandas
# deprecates; the call is DuckDB's, the warning would name this package's caller.
_DUCKDB_DROP_INPLACE = r"The inplace keyword in DataFrame\.drop is deprecated"


def duckdb_frame(result: Any, description: Any = None) -> pd.DataFrame:
    """`result.df()`, without the deprecation warning DuckDB's conversion of a zoned timestamp raises."""
    if description is None:
        description = getattr(result, "description", None)
    zoned = any("WITH TIME ZONE" in str(column[1]).upper() for column in description or ())
    if not zoned:
        return result.df()
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=_DUCKDB_DROP_INPLACE)
        return result.df()
