"""The entities that many positions of a lookup by lists name, read with one query per shape of position.

A position is a set of field conditions (`{"region": "north", "num": 7}`); a missing value asks for
NULL. Positions whose values are ints for integer columns and texts for text columns compare them as
themselves, as a bound parameter would: they are read together, the values passed as typed lists and
joined against the table. Any other position (a float, a date, a text for a number column) is left
to the caller's own query, which knows how its values compare.

    keys_by_positions(model, seat, ["row", "num"], [{"row": 1, "num": 2}, {"row": 2, "num": 1}])
    # -> [[(1, 2)], [(2, 1)]]; None in place of a position left to the caller
"""
from __future__ import annotations

from typing import Any, Callable, Optional

from tolvin_duckdb.loader_helpers import as_python_scalar, quote_identifier, utc_instant
from tolvin_duckdb.loader_literal_frame import _column_types
from tolvin_duckdb.locked_fetch import fetch_all

__all__ = ["keys_by_positions"]

# Column types and the host type whose values they compare with as themselves, with the list type
# the values are passed as.
_LIST_TYPES = {"TINYINT": (int, "BIGINT"), "SMALLINT": (int, "BIGINT"), "INTEGER": (int, "BIGINT"),
               "BIGINT": (int, "BIGINT"), "VARCHAR": (str, "VARCHAR")}
_POSITIONS_PER_QUERY = 5000


def keys_by_positions(
    model: Any, concept: Any, key_columns: list, positions: list, is_missing: Callable[[Any], bool]
) -> list[Optional[list[tuple]]]:
    """For each position (field to value), the `key_columns` tuples of the `concept` rows matching it;
    None for a position whose values are not compared here."""
    types = {name: str(data_type).upper() for name, data_type in _column_types(model, concept.table_name).items()}
    found: list[Optional[list[tuple]]] = [None] * len(positions)
    shapes: dict = {}
    for index, conditions in enumerate(positions):
        shape = []
        values = []
        for field, value in conditions.items():
            if is_missing(value):
                shape.append((field, None))
                continue
            value = utc_instant(as_python_scalar(value))
            kind, list_type = _LIST_TYPES.get(types.get(str(field).lower(), ""), (None, None))
            if type(value) is not kind or (kind is int and not -2**63 <= value < 2**63):
                break
            shape.append((field, list_type))
            values.append(value)
        else:
            shapes.setdefault(tuple(shape), []).append((index, values))
    for shape, members in shapes.items():
        for start in range(0, len(members), _POSITIONS_PER_QUERY):
            chunk = members[start:start + _POSITIONS_PER_QUERY]
            for index, _values in chunk:
                found[index] = []
            for row in _read(model, concept, key_columns, shape, chunk):
                found[row[0]].append(tuple(row[1:]))
    return found


def _read(model: Any, concept: Any, key_columns: list, shape: tuple, members: list) -> list:
    table = quote_identifier(concept.table_name)
    given = [(field, list_type) for field, list_type in shape if list_type is not None]
    columns = ["unnest(?::BIGINT[]) AS i"] + [
        "unnest(?::" + list_type + "[]) AS v" + str(n) for n, (_field, list_type) in enumerate(given)
    ]
    conditions = ["t." + quote_identifier(field) + " = w.v" + str(n) for n, (field, _type) in enumerate(given)]
    conditions += ["t." + quote_identifier(field) + " IS NULL" for field, list_type in shape if list_type is None]
    params: list = [[index for index, _values in members]]
    params += [[values[n] for _index, values in members] for n in range(len(given))]
    sql = (
        "SELECT w.i, " + ", ".join("t." + quote_identifier(k) for k in key_columns)
        + " FROM (SELECT " + ", ".join(columns) + ") AS w JOIN " + table + " AS t ON "
        + " AND ".join(conditions) + " ORDER BY w.i"
    )
    return fetch_all(model.con, sql, params)
