"""How the package writes names and values into SQL text, and the loaders' shared services.

Every identifier spliced into a statement goes through `quote_identifier`, every host
value through `sql_literal`, and every type name spliced unquoted into DDL through
`validate_sql_type_name`; other modules rely on their output byte for byte.
The batched writing of queued concept rows (`_execute_concept_insertions`) lives here
too, because it is the one place that turns queued row templates into statements.
"""

from __future__ import annotations

import datetime as _dt
import decimal as _decimal
import enum as _enum
from typing import Any, Optional

from tolvin_duckdb.durations import as_duration, duration_text, frame_durations
from tolvin_duckdb.frame_columns import with_columns
from tolvin_duckdb.loader_repeated_keys import distinct_select, frame_repeats
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.query_values import host_value, positional_decimal
from tolvin_duckdb.zoned_columns import is_zoned, refuse_zoned_value, zoned_literal_text

__all__ = [
    "RenderedSQL",
    "_WRITABLE_SCALARS",
    "quote_identifier",
    "sql_string_literal",
    "float_sql_text",
    "sql_literal",
    "utc_instant",
    "frame_in_utc",
    "register_frame",
    "params_in_utc",
    "lookup_condition",
    "as_python_scalar",
    "validate_sql_type_name",
    "has_writable_id_column",
    "generates_entity_id",
    "get_concept_class",
    "sync_edge_cache",
    "claim_loaded_entities",
    "temp_view_name",
    "is_lookup",
    "_execute_concept_insertions",
    "_load_entity_creation",
    "_load_property_definition",
    "_load_relationship_fact",
    "_load_property_reference_call",
]


class RenderedSQL(str):
    """SQL text that `sql_literal` already produced; never read as a column name."""

    __slots__ = ()


# The host types of a literal field: never a frame column, a lookup or an entity.
PLAIN_VALUE_TYPES = frozenset({int, float, str, bool, type(None)})

_WRITABLE_SCALARS: tuple = (
    str,
    bool,
    int,
    float,
    _dt.date,
    _dt.time,
    _dt.timedelta,
    _decimal.Decimal,
    bytes,
)

_TYPE_NAME_PUNCTUATION = " (),_"


def quote_identifier(name: Any) -> str:
    return '"' + str(name).replace('"', '""') + '"'


def sql_string_literal(value: Any) -> str:
    text = str(value)
    if "\x00" in text:
        # DuckDB's parser ends a statement's text at a NUL byte.
        raise ValueError(
            "The value " + repr(text[:80]) + " holds a NUL character (\\x00), which facts cannot carry. "
            "Remove it (for instance value.replace('\\x00', ''))."
        )
    return "'" + text.replace("'", "''") + "'"


def as_python_scalar(value: Any) -> Any:
    """A NumPy scalar as its host value, a missing marker as None, an enum member as its value, anything
    else unchanged."""
    while isinstance(value, _enum.Enum):
        value = value.value
    if isinstance(value, _decimal.Decimal) and not value.is_nan():
        # DuckDB's binding of a host decimal drops a positive exponent (1E+3 is bound as 1) and an
        # infinity's sign: the same number in positional digits, an infinity as its double. A NaN
        # is a missing value, below.
        return positional_decimal(value) if value.is_finite() else float(value)
    if value is not None and not hasattr(value, "__len__"):
        try:
            import pandas as pd

            if bool(pd.isna(value)):
                return None
        except (TypeError, ValueError):
            pass
    item = getattr(value, "item", None)
    dtype = getattr(value, "dtype", None)
    if dtype is not None and getattr(dtype, "kind", None) in ("M", "m"):
        # A nanosecond count is no date: keep datetime64 values whole.
        return value
    if item is not None and dtype is not None and getattr(value, "ndim", None) == 0:
        try:
            return item()
        except Exception:
            return value
    return value


_INFINITY = float("inf")


def float_sql_text(value: float) -> str:
    """A finite double as number text that DuckDB reads back as the very same double.

    The shortest text of a double, with a point and no exponent, is read as a DECIMAL and then
    cast: a cast that drops the sign of a zero and can miss the last bit of a value that needs all
    17 digits. Text with an exponent is read as a DOUBLE, correctly rounded.
    """
    text = float.__repr__(float(value))
    return text if "e" in text else text + "e0"


def sql_literal(value: Any) -> str:
    # The plain host values of a literal load, spelled at once; everything else is read below.
    kind = type(value)
    if kind is int:
        return str(value)
    if kind is str:
        return sql_string_literal(value)
    if kind is float and value == value and value not in (_INFINITY, -_INFINITY):
        return float_sql_text(value)
    value = as_python_scalar(value)
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if value == float("inf"):
            return "'inf'"
        if value == float("-inf"):
            return "'-inf'"
        return float_sql_text(value)
    duration = as_duration(value)
    if duration is not None:
        return sql_string_literal(duration_text(duration))
    if not isinstance(value, _dt.date) and type(value).__module__ != "numpy":
        # A datetime64 keeps its own text (nanoseconds included); other values are read as in a query.
        value = host_value(value, "the value of a fact")
    if isinstance(value, bytes):
        # DuckDB's BLOB text: every byte as \xHH, so no byte is read as a quote or an escape.
        return "'" + "".join(f"\\x{byte:02X}" for byte in value) + "'::BLOB"
    return sql_string_literal(str(utc_instant(value)))


def utc_instant(value: Any) -> Any:
    """A zoned datetime as its UTC instant without a zone; any other value unchanged.

    The package's DateTime columns are TIMESTAMP and hold UTC instants. A zoned value handed to
    DuckDB as it is would be cast to TIMESTAMP in the session's TimeZone (the machine's own zone
    unless set), so every value written, bound or compared goes through here first. Naive values
    are wall times of their own and stay as they are. pandas Timestamps keep their nanoseconds.
    """
    if is_zoned(value):
        return value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    return value


def params_in_utc(params: Any, model: Any = None) -> Any:
    """A query's parameter values, zoned datetimes as their UTC instants; a non-mapping unchanged.

    A zoned value is refused when `model` has a DateTime property on a TIMESTAMPTZ column of the
    caller's (see `zoned_columns`): which column a parameter meets is not known here.
    """
    from collections.abc import Mapping

    if not isinstance(params, Mapping):
        return params
    if any(is_zoned(value) for value in params.values()):
        refuse_zoned_value(model, "a query parameter")
    return {name: utc_instant(value) for name, value in params.items()}


def frame_in_utc(frame: Any) -> Any:
    """`frame` with every zoned datetime column as its UTC instants; the same object when it has none.

    A column of zoned values, as a zoned dtype or as objects that are all zoned datetimes, would
    otherwise reach DuckDB as TIMESTAMPTZ and be cast in the session's TimeZone when written to a
    TIMESTAMP column. The caller's frame is never changed.
    """
    import pandas as pd

    if not isinstance(frame, pd.DataFrame):
        return frame
    converted: dict = {}
    for position, (_name, column) in enumerate(frame.items()):
        if _is_zoned_dtype(column.dtype):
            converted[position] = column.dt.tz_convert("UTC").dt.tz_localize(None)
        elif column.dtype == object and _all_zoned(column):
            converted[position] = column.map(utc_instant)
    return with_columns(frame, converted)


def _is_zoned_dtype(dtype: Any) -> bool:
    import pandas as pd

    if isinstance(dtype, pd.DatetimeTZDtype):
        return True
    # Arrow-backed timestamps carry their zone on the Arrow type.
    return isinstance(dtype, pd.ArrowDtype) and getattr(dtype.pyarrow_dtype, "tz", None) is not None


def _all_zoned(column: Any) -> bool:
    # DuckDB reads an object column as TIMESTAMPTZ only when its values are zoned datetimes; a
    # column of anything else is told at its first present value.
    import pandas as pd

    seen = False
    for value in column:
        if value is None or value is pd.NaT or value is pd.NA or (isinstance(value, float) and value != value):
            continue
        if not is_zoned(value):
            return False
        seen = True
    return seen


def register_frame(con: Any, name: str, frame: Any, model: Any = None) -> None:
    """Register `frame` on `con` as the view `name`, zoned datetimes as their UTC instants, durations exact.

    A zoned column is refused when `model` has a DateTime property on a TIMESTAMPTZ column of the
    caller's (see `zoned_columns`): which column a frame column meets is not known here.
    """
    from tolvin_duckdb.name_text import refuse_unusable_column_names

    refuse_unusable_column_names(frame)
    in_utc = frame_in_utc(frame)
    if in_utc is not frame:
        refuse_zoned_value(model, "a column of a DataFrame")
    con.register(name, _plain_object_columns(frame_durations(in_utc)))


def _plain_object_columns(frame: Any) -> Any:
    """`frame` with its object columns of enum members as their values and of Decimals in positional
    digits (see `positional_decimal`); the same object when no column needs it. DuckDB would read a
    member as its name ("Colour.RED"). A column is told by its first present value; the caller's frame
    is never changed."""
    import pandas as pd

    converted: dict = {}
    for position, (_name, column) in enumerate(frame.items() if isinstance(frame, pd.DataFrame) else ()):
        if column.dtype != object:
            continue
        first = next((value for value in column if value is not None and value is not pd.NA), None)
        if isinstance(first, (_decimal.Decimal, _enum.Enum)):
            plain = column.map(as_python_scalar, na_action="ignore")
            if any(a is not b for a, b in zip(plain, column)):
                converted[position] = plain
    return with_columns(frame, converted)


def lookup_condition(lhs_sql: str, value: Any) -> str:
    scalar = as_python_scalar(value)
    if scalar is None:
        return lhs_sql + " IS NULL"
    if is_zoned(scalar):
        # With its +00:00 offset the text is the same instant to a TIMESTAMP column and to a
        # caller's TIMESTAMPTZ column alike; without it the latter reads it in the session zone.
        return lhs_sql + " = " + zoned_literal_text(scalar)
    return lhs_sql + " = " + sql_literal(value)


def validate_sql_type_name(sql_type: Any, context: str = "type") -> Any:
    """`sql_type` unchanged when it is a plain DuckDB type name; ValueError otherwise."""
    if not isinstance(sql_type, str) or not sql_type:
        raise ValueError(
            "invalid " + str(context) + ": sql_type must be a non-empty string, got " + repr(sql_type)
        )
    for char in sql_type:
        if not char.isalnum() and char not in _TYPE_NAME_PUNCTUATION:
            raise ValueError(
                "invalid " + str(context) + ' "' + sql_type + '": disallowed character ' + repr(char)
            )
    open_at = sql_type.find("(")
    if open_at != -1:
        short = "invalid " + str(context) + ' "' + sql_type + '"'
        if not sql_type.endswith(")") or ")" in sql_type[:open_at]:
            raise ValueError(short)
        if any(not (char.isdigit() or char in " ,") for char in sql_type[open_at + 1:-1]):
            raise ValueError(short)
    return sql_type


def has_writable_id_column(model: Any, table_name: Any) -> bool:
    """Whether an INSERT may give the table's id column a value of its own (asked again only once a statement
    may have changed a table's definition)."""
    from tolvin_duckdb.identity_keys import remembered_while_tables_stand

    def read() -> bool:
        try:
            rows = fetch_all(
                model.con,
                "SELECT column_default FROM duckdb_columns() WHERE table_name = ? "
                "AND lower(column_name) = 'id'",
                [table_name],
            )
        except Exception:
            return False
        return bool(rows) and rows[0][0] is None

    return remembered_while_tables_stand(model, ("writable id", table_name), read)


def generates_entity_id(model: Any, concept: Any) -> bool:
    """Whether a new entity of the concept gets a fresh UUID in its table's id column.

    Only a free id column takes one. A column "id" that holds a declared property of a concept keyed
    on something else (the parent's key on the table of a subtype keyed on its own, say) is data: a
    UUID there would be a made-up value, and does not even fit a numeric key.
    """
    if not has_writable_id_column(model, concept.table_name):
        return False
    if _pk(concept).lower() == "id":
        return True
    properties = _attr(concept, "properties", None) or {}
    return not any(
        str(_attr(prop, "column_name", "") or "").lower() == "id" for prop in list(properties.values())
    )


def get_concept_class(ref_or_concept: Any) -> Any:
    """The concept behind a reference; presence of the attribute decides, not its value."""
    if _has_attr(ref_or_concept, "_concept"):
        return getattr(ref_or_concept, "_concept")
    if _has_attr(ref_or_concept, "concept"):
        return getattr(ref_or_concept, "concept")
    return ref_or_concept


def _has_attr(obj: Any, name: str) -> bool:
    # getattr, not hasattr: a property that raises something other than AttributeError must surface.
    try:
        getattr(obj, name)
    except AttributeError:
        return False
    return True


def _attr(obj: Any, name: str, default: Any = None) -> Any:
    try:
        return getattr(obj, name)
    except AttributeError:
        return default


def field_column(prop: Any, field: str) -> str:
    """The column of the entity's own table that a new() field of `prop` sets.

    A property's own column; else the key column of a link kept on the entity's table (a property's
    or a source-side relationship's foreign key, such as a link to a concept union); else the field's name.
    """
    from tolvin_duckdb.property import ForeignKey

    column = _attr(prop, "column_name")
    if column:
        return column
    mapping = _attr(prop, "mapped_to")
    on_source = type(prop).__name__ == "Property" or _attr(prop, "fk_on_source")
    if isinstance(mapping, ForeignKey) and on_source and mapping.column_name:
        return mapping.column_name
    return field


def _pk(concept: Any) -> str:
    from tolvin_duckdb.compiler.utils import get_pk_column

    return get_pk_column(concept)


def _rules_create(model: Any, concept: Any) -> bool:
    """Whether a Datalog rule of the model creates entities of `concept`'s table."""
    table = str(_attr(concept, "table_name", "")).lower()
    for rule in list(getattr(model, "datalog_rules", None) or ()):
        for consequence in list(getattr(rule, "consequences", None) or ()):
            created = consequence.__dict__.get("_concept") if hasattr(consequence, "__dict__") else None
            if created is not None and type(consequence).__name__ == "EntityCreation":
                if str(_attr(created, "table_name", "")).lower() == table:
                    return True
    return False


def claim_loaded_entities(model: Any, concept: Any, key_sql: str, from_sql: str, params: Any = ()) -> None:
    """Tell the engine that the caller loads these entities, before the rows are written.

    A rule that also derives one of them may already have inserted it, and the load then changes
    nothing; once claimed, no later rebuild takes the entity back. `key_sql` reads the key of each
    loaded row from `from_sql`. Nothing runs unless a rule of the model creates such entities.
    """
    if not _rules_create(model, concept):
        return
    fetch_all(
        model.con,
        "SELECT count(marlo_datalog_claim_entity(?, CAST(" + key_sql + " AS VARCHAR))) FROM " + from_sql,
        [str(concept.table_name), *params],
    )


def _endpoint(expr_sql: str, concept_name: Any, qualified: Any) -> str:
    from tolvin_duckdb.relationship_bridges import bridge_endpoint_key_sql

    return bridge_endpoint_key_sql(expr_sql, concept_name, qualified)


def sync_edge_cache(model: Any, sql: str, params: Any) -> None:
    """Announce edges to the engine's graph cache; a failure only leaves that cache stale."""
    try:
        model.con.execute(sql, params)
    except Exception as exc:
        print(
            "WARNING: marlo_add_edge cache sync failed (" + str(exc)
            + "); graph cache may be stale for: " + sql
        )


def temp_view_name(frame: Any) -> str:
    """The name under which a loader statement reads a DataFrame: stable per frame object."""
    return "temp_df_" + str(id(frame))


def is_lookup(value: Any) -> bool:
    """A reference made by `Concept.lookup`: exact class name and non-empty lookup fields."""
    if type(value).__name__ != "ConceptReference":
        return False
    fields = value.__dict__.get("lookup_fields") if hasattr(value, "__dict__") else None
    return bool(fields)


def _is_table_wrapper(wrapper: Any) -> bool:
    try:
        from tolvin_duckdb.wrapper import TableWrapper
    except ImportError:
        return type(wrapper).__name__ == "TableWrapper"
    return isinstance(wrapper, TableWrapper)


# --- forwarders: the loader modules import this one, so their names resolve at call time ---


def _load_entity_creation(model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any) -> Any:
    from tolvin_duckdb.loader_entity import _load_entity_creation as load

    return load(model, rule, concept_df, concept_literal_rows)


def _load_property_definition(model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any) -> Any:
    from tolvin_duckdb.loader_property import _load_property_definition as load

    return load(model, rule, concept_df, concept_literal_rows)


def _load_relationship_fact(model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any) -> Any:
    from tolvin_duckdb.loader_relation import _load_relationship_fact as load

    return load(model, rule, concept_df, concept_literal_rows)


def _load_property_reference_call(
    model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any
) -> Any:
    from tolvin_duckdb.loader_property import _load_property_reference_call as load

    return load(model, rule, concept_df, concept_literal_rows)


# --- queued concept rows ----------------------------------------------------------------------

_QUOTED_ID = quote_identifier("id")


def _lookup_subselect(value: Any, source_text: Optional[str]) -> str:
    """The key of the row a lookup matches, as a scalar subquery.

    Names are qualified with the looked-up table: a bare name the table lacks would
    otherwise bind to a column of the source the insert reads.
    """
    from tolvin_duckdb.compiler.utils import get_pk_column

    concept = value.concept
    table = quote_identifier(concept.table_name)
    conds = []
    for field, field_val in value.lookup_fields.items():
        lhs = table + "." + quote_identifier(field)
        if source_text is not None and _has_attr(field_val, "wrapper"):
            conds.append(lhs + " = " + source_text + "." + quote_identifier(field_val.name))
        else:
            conds.append(lookup_condition(lhs, field_val))
    return (
        "(SELECT " + table + "." + quote_identifier(get_pk_column(concept)) + " FROM " + table
        + " WHERE " + " AND ".join(conds) + ")"
    )


def _add_generated_id(columns: list, values: list, writable_id: bool) -> None:
    if writable_id and _QUOTED_ID not in columns:
        columns.append(_QUOTED_ID)
        values.append("uuid()")


def _source_expression(value: Any, frame: Any, is_table: bool, concept: Any) -> str:
    if isinstance(value, RenderedSQL):
        return str(value)
    candidate = value.name if (_has_attr(value, "name") and not _has_attr(value, "concept")) else value
    if frame is not None and _names_column(frame, candidate):
        # pandas labels a column with any value (0, 1, ...): the label, not its value, is meant.
        return quote_identifier(candidate)
    if isinstance(candidate, str) and not isinstance(candidate, RenderedSQL):
        if is_table:
            return quote_identifier(candidate)
        # A plain text is a column name on this road; splicing it as SQL would run
        # whatever a caller's data put there.
        raise ValueError(
            "model.define(" + str(concept._concept_name) + ".new(...)) reads column "
            + repr(candidate) + ", which the DataFrame that drives this load does not have "
            "(its columns: " + ", ".join(repr(str(c)) for c in frame.columns) + "). "
            "All DataFrame-backed fields of one concept in one load must come from one DataFrame."
        )
    return str(value)


def _names_column(frame: Any, candidate: Any) -> bool:
    if isinstance(candidate, RenderedSQL) or isinstance(candidate, bool):
        return False
    try:
        return candidate in frame.columns
    except TypeError:  # an unhashable value names no column
        return False


def _literal_value(value: Any) -> tuple:
    """A queued row value as compared (lookups by the row they select) and as shown in a message."""
    if value is _NO_VALUE:
        return value, "no value"
    if not is_lookup(value):
        return str(value), str(value)
    concept = get_concept_class(value)
    shown = str(getattr(concept, "_concept_name", concept)) + ".lookup(" + ", ".join(
        str(f) + "=" + repr(v) for f, v in value.lookup_fields.items()
    ) + ")"
    return _lookup_subselect(value, None), shown


_NO_VALUE = object()


def _check_literal_keys(concept: Any, rows: list) -> None:
    from tolvin_duckdb.loader_repeated_keys import field_of, key_positions, refuse_two_values, unquoted

    seen: dict = {}
    # Rows of one define mostly give the same fields: where the key stands is worked out once per field list.
    layouts: dict = {}
    for row in rows:
        names = tuple(row)
        if names not in layouts:
            columns = [quote_identifier(c) for c in names]
            layouts[names] = columns, key_positions(concept, columns)
        columns, positions = layouts[names]
        if positions is None:
            continue
        values = list(row.values())
        entries = [values[p] for p in positions]
        if any(not isinstance(e, str) for e in entries):
            continue
        key = tuple(str(e) for e in entries)
        earlier = seen.setdefault(key, row)
        if earlier is row:
            continue
        for field in dict.fromkeys([*earlier, *row]):
            before, now = _literal_value(earlier.get(field, _NO_VALUE)), _literal_value(row.get(field, _NO_VALUE))
            if before[0] != now[0]:
                key_text = ", ".join(unquoted(columns[p]) + " = " + e for p, e in zip(positions, key))
                refuse_two_values(concept, key_text, field_of(concept, str(field)), before[1], now[1], frame=False)


def _execute_concept_insertions(model: Any, concept_df: Any, concept_literal_rows: Any) -> None:
    """Write every queued row: INSERT ... SELECT over a frame or table, else grouped VALUES."""
    for concept, rows in _targets_first(concept_literal_rows):
        table = quote_identifier(concept.table_name)
        wrapper = concept_df.get(concept) if concept in concept_df else None
        if wrapper is not None:
            _insert_from_source(model, concept, table, wrapper, rows, (concept_df, concept_literal_rows))
        else:
            _insert_literal_rows(model, concept, table, rows)


def _targets_first(concept_literal_rows: dict) -> list:
    """The queued concepts, each after the other queued concepts its rows look up (in queue order otherwise).

    A row's lookup is a sub-select read when the row is inserted: a target inserted later would
    leave its column NULL.
    """
    pending = list(concept_literal_rows.items())
    ordered: list = []
    while pending:
        waiting = {id(concept) for concept, _rows in pending}
        for index, (concept, rows) in enumerate(pending):
            targets = {id(entry.concept) for row in rows for entry in row.values() if is_lookup(entry)}
            if not (targets - {id(concept)}) & waiting:
                break
        else:
            index = 0  # Concepts looking each other up: queue order.
        ordered.append(pending.pop(index))
    return ordered


def _insert_from_source(
    model: Any, concept: Any, table: str, wrapper: Any, rows: list, queued: Optional[tuple] = None
) -> None:
    """Write the concept's queued rows over its frame or table, one INSERT ... SELECT per row.

    `queued` holds the load's (frames, rows) by concept: a lookup into the concept itself then also
    finds the rows this insert writes (a frame naming bosses among its own rows).
    """
    from tolvin_duckdb.loader_frame_lookups import self_lookup_subselect

    is_table = _is_table_wrapper(wrapper)
    frame = None
    if is_table:
        # Each part of a dotted name quoted: the name is data, not SQL.
        source_text = ".".join(quote_identifier(part) for part in str(wrapper.name).split("."))
    else:
        frame = wrapper.df
        source_text = temp_view_name(frame)
        register_frame(model.con, source_text, frame, model)
    writable_id = generates_entity_id(model, concept)
    for row in rows:
        columns: list = []
        exprs: list = []
        for column, value in row.items():
            columns.append(quote_identifier(column))
            if is_lookup(value):
                own = None
                if queued is not None and value.concept.table_name == concept.table_name:
                    own = self_lookup_subselect(model, concept, value, source_text, *queued)
                exprs.append(own if own is not None else _lookup_subselect(value, source_text))
            else:
                exprs.append(_source_expression(value, frame, is_table, concept))
        # Rows repeating a key with the same values are one entity, written once.
        repeats = frame_repeats(model, concept, columns, exprs, source_text)
        generated = writable_id and _QUOTED_ID not in columns
        _add_generated_id(columns, exprs, writable_id)
        key = _key_expression(concept, columns, exprs)
        if key is not None:
            claim_loaded_entities(model, concept, key, source_text)
        if repeats:
            selected = distinct_select(exprs[: len(exprs) - generated], source_text, generated)
        else:
            selected = "SELECT " + ", ".join(exprs) + " FROM " + source_text
        model.con.execute("INSERT OR IGNORE INTO " + table + " (" + ", ".join(columns) + ") " + selected + ";")


def _key_position(concept: Any, quoted_columns: list) -> Optional[int]:
    """Where the concept's key column stands among the quoted insert columns, if it does."""
    key = quote_identifier(_pk(concept)).lower()
    for position, column in enumerate(quoted_columns):
        if str(column).lower() == key:
            return position
    return None


def _key_expression(concept: Any, quoted_columns: list, exprs: list) -> Optional[str]:
    position = _key_position(concept, quoted_columns)
    return None if position is None else exprs[position]


def _self_lookups(concept: Any, row: dict) -> list:
    return [value for value in row.values() if is_lookup(value) and value.concept.table_name == concept.table_name]


def _insert_literal_rows(model: Any, concept: Any, table: str, rows: list) -> None:
    """Insert the rows, those looked up by other rows of the same concept first.

    A lookup is a sub-select read when its row is inserted, so a row naming another row of the
    same load must wait for it: rows are written in rounds, each holding the rows whose lookups of
    this concept already find their entity. Rows whose lookups find nothing go last, as before.
    """
    from tolvin_duckdb.loader_frame_lookups import found_lookups

    _check_literal_keys(concept, rows)
    waiting = list(rows)
    while waiting:
        # The lookups by plain values are read together, one query per shape; any other one on its own.
        pending = [v for row in waiting for v in _self_lookups(concept, row)]
        batch = found_lookups(model, pending) if len(pending) > 1 else {}
        ready = [row for row in waiting if all(
            batch[id(v)] if id(v) in batch else _lookup_found(model, v) for v in _self_lookups(concept, row))]
        if not ready:
            break
        _insert_literal_group(model, concept, table, ready)
        done = {id(row) for row in ready}
        waiting = [row for row in waiting if id(row) not in done]
    if waiting:
        _insert_literal_group(model, concept, table, waiting)
        _refuse_lookup_cycle(model, concept, waiting)


def _refuse_lookup_cycle(model: Any, concept: Any, rows: list) -> None:
    """Rows of one define that look each other (or themselves) up cannot be linked by one insert."""
    for row in rows:
        for value in _self_lookups(concept, row):
            if _lookup_found(model, value):
                name = str(concept._concept_name)
                shown = ", ".join(str(f) + "=" + repr(v) for f, v in value.lookup_fields.items())
                raise ValueError(
                    "model.define(...) creates " + name + " entities that look each other (or themselves) up: "
                    + name + ".lookup(" + shown + ") names an entity this same define creates, whose own lookups "
                    "wait for this one. Nothing was written. Create the " + name + " entities first, then set "
                    "the link in a second define (" + name + ".lookup(...).member(" + name + ".lookup(...)))."
                )


def _lookup_found(model: Any, value: Any) -> bool:
    return bool(model.con.execute("SELECT EXISTS " + _lookup_subselect(value, None)).fetchone()[0])


def _insert_lookup_rows(model: Any, concept: Any, table: str, names: tuple, rows: list, writable_id: bool) -> list:
    """Write the literal rows whose lookups can be read as data, one statement per shape; the rest are returned
    unwritten. Not where a rule creates the concept's entities: those rows are claimed from their VALUES text."""
    from tolvin_duckdb.loader_frame_lookups import lookup_row_groups, lookup_rows_insert

    if len(rows) < 2 or not any(is_lookup(value) for row in rows for value in row.values()):
        return rows
    if _rules_create(model, concept):
        return rows
    groups, others = lookup_row_groups(rows, names)
    targets = {value.concept.table_name: value.concept for row in rows for value in row.values() if is_lookup(value)}
    for signature, group in groups.items():
        if len(group) < 2:
            others.extend(group)
            continue
        model.con.execute(lookup_rows_insert(model, table, names, signature, group, writable_id, targets))
    return others


def _insert_literal_group(model: Any, concept: Any, table: str, rows: list) -> None:
    writable_id = generates_entity_id(model, concept)
    by_names: dict = {}
    for row in rows:
        by_names.setdefault(tuple(row), []).append(row)
    from tolvin_duckdb.loader_literal_frame import insert_literal_frame

    rows = [
        row
        for names, group in by_names.items()
        if not insert_literal_frame(model, table, concept.table_name, list(names), group, writable_id)
        for row in _insert_lookup_rows(model, concept, table, names, group, writable_id)
    ]
    grouped: dict = {}
    quoted: dict = {}
    for row in rows:
        names = tuple(row)
        columns = quoted.get(names)
        if columns is None:
            columns = quoted[names] = [quote_identifier(column) for column in names]
        values: list = [_lookup_subselect(value, None) if is_lookup(value) else str(value) for value in row.values()]
        columns = list(columns)
        _add_generated_id(columns, values, writable_id)
        grouped.setdefault(tuple(columns), []).append("(" + ", ".join(values) + ")")
    for columns, tuples in grouped.items():
        position = _key_position(concept, list(columns))
        if position is not None:
            claim_loaded_entities(
                model, concept, '"__k' + str(position) + '"',
                "(VALUES " + ", ".join(tuples) + ") AS \"__v\"("
                + ", ".join('"__k' + str(i) + '"' for i in range(len(columns))) + ")",
            )
        con = model.con
        write = getattr(type(con), "execute_unanswered", None)
        sql = "INSERT OR IGNORE INTO " + table + " (" + ", ".join(columns) + ") VALUES " + ", ".join(tuples)
        if write is None:
            con.execute(sql)
        else:
            write(con, sql)
