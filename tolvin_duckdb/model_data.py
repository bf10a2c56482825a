"""Outside data as tables of the model's database: table copies, DataFrames and ranges.

Each function hands back a `DataFrameWrapper` whose name is the table that
compiled queries read its rows from. Generated names are unique within one
model object only: DataFrame tables and alias views share the counter
`_df_counter`, range tables count with `_range_counter`.
"""
from __future__ import annotations

import re
from typing import Any

from tolvin_duckdb.concept_sql_text import sql_text_helpers
from tolvin_duckdb.loader_helpers import register_frame
from tolvin_duckdb.locked_fetch import fetch_df, fetch_one, statement_lock_of
from tolvin_duckdb.name_text import refuse_unusable_column_names
from tolvin_duckdb.sql_scan import select_list_text

_RANGE_ARITY_MESSAGE = (
    "range() takes 1 to 3 integer arguments: (stop) / (start, stop) / (start, stop, step)"
)
_TRAILING_ALIAS = re.compile(r'\s+AS\s+"[^"]*"$')


def _wrapper_class() -> Any:
    from tolvin_duckdb.wrapper import DataFrameWrapper

    return DataFrameWrapper


def _quote(name: Any) -> str:
    return sql_text_helpers()[0](name)


def _clear_name(model: Any, quoted: str) -> None:
    # The name may be held by a table or by a view; dropping the kind that is
    # not there fails, and that failure means nothing.
    for kind in ("TABLE", "VIEW"):
        try:
            model.con.execute(f"DROP {kind} IF EXISTS {quoted}")
        except Exception:
            pass


def _copy_registered(model: Any, name: str, frame: Any) -> None:
    # Zoned datetimes are stored as their UTC instants, as every other road stores them.
    register_frame(model.con, name, frame, model)
    quoted = _quote(name)
    model.con.execute(f"CREATE OR REPLACE TABLE {quoted} AS SELECT * FROM {quoted};")


def _is_its_own_copy(model: Any, parts: list[str]) -> bool:
    """Whether the table or view named by `parts` is the one its copy would replace: the object of that name
    in the current database and schema, with no temporary object of the name in front of it."""
    qualifiers = parts[:-1]
    row = fetch_one(
        model.con,
        "SELECT count(*) FILTER (WHERE NOT temporary AND database_name = current_database() "
        "AND schema_name = current_schema()), count(*) FILTER (WHERE temporary) "
        "FROM (SELECT database_name, schema_name, table_name, temporary FROM duckdb_tables() "
        "UNION ALL SELECT database_name, schema_name, view_name, temporary FROM duckdb_views() WHERE NOT internal) "
        "WHERE lower(table_name) = lower(?)",
        [parts[-1]],
    )
    if row is None or not row[0] or (row[1] and not qualifiers):
        return False
    if not qualifiers:
        return True
    current = fetch_one(model.con, "SELECT current_database(), current_schema()")
    # Names compare as DuckDB resolves them: without case.
    return [q.lower() for q in qualifiers] == [str(c).lower() for c in current][-len(qualifiers):]


def table(model: Any, table_name: str) -> Any:
    """A copy of an existing table or view, named by the last part of its dotted name.

    A table or view that is itself what the copy would replace (its own name in the current schema) is
    read where it is: replaced by a copy of itself read back from a frame, it would lose its column
    types (a DATE comes back as a TIMESTAMP), and the frame registered under its name would hide it
    from later writes and reads."""
    wrapper = _wrapper_class()
    parts = table_name.split(".")
    qualified = ".".join(_quote(part) for part in parts)
    name = parts[-1]
    # One hold of the statement lock: another thread's statement must neither
    # take the result before it is fetched nor wait inside the registration.
    with statement_lock_of(model.con):
        frame = fetch_df(model.con, f"SELECT * FROM {qualified}")
        if not _is_its_own_copy(model, parts):
            _copy_registered(model, name, frame)
    return wrapper(frame, name=name, model=model)


def _arrow_as_frame(df: Any) -> Any:
    """A pyarrow Table or RecordBatch as a pandas frame of the same Arrow-typed columns; anything else unchanged.

    Queries read the registered table, but the loaders read a wrapper's columns as pandas columns;
    holding the Arrow data itself, a wrapper had no columns to give. Arrow-backed pandas columns keep
    every value and type exactly (no integer column turns into floats for its missing values).
    """
    import sys

    pa = sys.modules.get("pyarrow")
    if pa is None or not isinstance(df, (pa.Table, pa.RecordBatch)):
        return df
    import pandas as pd

    return df.to_pandas(types_mapper=pd.ArrowDtype)


def _refuse_non_frame(df: Any) -> None:
    """A wrapper reads its rows as a pandas frame: anything else (None, a dict, a list) is refused by name."""
    import pandas as pd

    if not isinstance(df, pd.DataFrame):
        raise TypeError(
            "model.data() takes a pandas DataFrame (or a pyarrow Table), not " + type(df).__name__
            + ". Build one first, for instance model.data(pd.DataFrame({'id': [1, 2]})); for a table already "
            "in the database use model.Table('name')."
        )


def data(model: Any, df: Any) -> Any:
    """`df` stored as the table df_<n>; the wrapper holds the caller's own frame (an Arrow table as a frame)."""
    wrapper = _wrapper_class()
    df = _arrow_as_frame(df)
    refuse_unusable_column_names(df, "model.data(...): DataFrame")
    # The counter is read and advanced under the lock too: two threads must
    # never take one name, or one frame's table would replace the other's.
    with statement_lock_of(model.con):
        model._df_counter = getattr(model, "_df_counter", 0) + 1
        name = f"df_{model._df_counter}"
        _refuse_non_frame(df)
        _clear_name(model, _quote(name))
        _copy_registered(model, name, df)
    return wrapper(df, name=name, model=model)


def _next_range_table(model: Any) -> tuple[str, str]:
    model._range_counter = getattr(model, "_range_counter", 0) + 1
    name = f"marlo_range_{model._range_counter}"
    quoted = _quote(name)
    _clear_name(model, quoted)
    return name, quoted


def range_(model: Any, *args: Any) -> Any:
    """Integers as a table: plain bounds give one range, bounds over a concept one per row."""
    if not 1 <= len(args) <= 3:
        raise ValueError(_RANGE_ARITY_MESSAGE)
    wrapper = _wrapper_class()
    concept = _sole_concept_in(args)
    if concept is not None:
        return _relational_range(model, concept, args)
    bounds = ", ".join(str(int(arg)) for arg in args)
    with statement_lock_of(model.con):
        name, quoted = _next_range_table(model)
        model.con.execute(f"CREATE OR REPLACE TABLE {quoted} AS SELECT * FROM range({bounds})")
        frame = fetch_df(model.con, f"SELECT * FROM {quoted}")
    return wrapper(frame, name=name, model=model)


def _is_plain_number(arg: Any) -> bool:
    return isinstance(arg, (int, float))


def _concept_name(concept: Any) -> str:
    name = getattr(concept, "_concept_name", None)
    return name if name else str(concept)


def _sole_concept_in(args: Any) -> Any:
    from tolvin_duckdb.compiler.utils import extract_variables
    from tolvin_duckdb.concept import Concept

    found: list = []
    for arg in args:
        if _is_plain_number(arg):
            continue
        variables: set = set()
        extract_variables(arg, variables)
        for variable in variables:
            candidate = getattr(variable, "concept", variable)
            if isinstance(candidate, Concept) and not any(c is candidate for c in found):
                found.append(candidate)
    if not found:
        return None
    if len(found) > 1:
        names = ", ".join(_concept_name(c) for c in found)
        raise ValueError(
            "range() bounds reference more than one concept (" + names + "), so there is no "
            "single row set to generate a range per. Use bounds from one concept, or build "
            "the combination explicitly with model.data()."
        )
    return found[0]


def _bound_sql(model: Any, arg: Any, table_sql: str) -> str:
    """One bound as SQL over the row of the concept table `table_sql`."""
    from tolvin_duckdb.expression import PropertyReference

    if _is_plain_number(arg):
        return str(int(arg))
    if isinstance(arg, PropertyReference):
        return table_sql + "." + _quote(arg.prop_obj.column_name)
    from tolvin_duckdb.compiler.main import compile_query

    selected = select_list_text(compile_query(model.select(arg), resting_on_no_key=True))
    if selected is None:
        raise ValueError(f"range() could not evaluate the bound {arg!r} against its concept")
    expression = selected.strip()
    return _TRAILING_ALIAS.sub("", expression)


def _relational_range(model: Any, concept: Any, args: Any) -> Any:
    wrapper = _wrapper_class()
    table_sql = _quote(concept.table_name)
    bounds = ", ".join(_bound_sql(model, arg, table_sql) for arg in args)
    identity = list(concept.get_identity_scheme())
    if not identity:
        raise ValueError(
            "range() needs " + _concept_name(concept) + " to have an identity so the "
            "generated rows can be joined back to the row that produced them."
        )
    select_list = ", ".join(table_sql + "." + _quote(key) for key in identity)
    with statement_lock_of(model.con):
        name, quoted = _next_range_table(model)
        # range() over the row's own columns is a lateral join: one range per row.
        model.con.execute(
            "CREATE OR REPLACE TABLE " + quoted + " AS SELECT " + select_list
            + ', __r.range AS "range" FROM ' + table_sql + ", range(" + bounds + ") AS __r(range)"
        )
        frame = fetch_df(model.con, f"SELECT * FROM {quoted}")
        model.con.register(name, frame)
    return wrapper(frame, name=name, model=model)
