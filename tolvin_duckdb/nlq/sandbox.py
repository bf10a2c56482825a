"""The sandbox that generated query code passes through before and while it runs.

Four layers, each closing what the previous one cannot see: a syntax check that refuses
whole families of constructs (imports, definitions, dunder and forbidden attribute access,
the reflective builtins); a namespace that offers only the query language; a guard on
every attribute the code reads and every attribute or item it assigns, which admits only
what each kind of value offers (`allowlist`) and nothing of the model to change
(`confine`); and a run that is bounded in time and checked afterwards for damage to the
model. The in-process road's time limit (`time_limit`) is raised inside the running code as
something no error handler catches, and it interrupts the model's database connection; native
work that never returns to the interpreter is not stopped by it. Either road hands back plain
data only (`plain_result`), and a run that fails leaves the model's declarations as they were.
The isolated road is the confined one: it repeats the
run in a spawned child over a read-only connection, under operating-system limits
(`child_limits`), stops the child from outside, and brings back data only, never a
pickled object.
"""
from __future__ import annotations

import ast
import builtins as _builtins
import datetime as _dt
import decimal as _decimal
import io
import json
import math as _pymath
import struct
import sys
import types
from typing import Any

from tolvin_duckdb.nlq.child_limits import ADDRESS_SPACE_HEADROOM, apply_child_limits
from tolvin_duckdb.nlq.confine import RunGuard, confine_tree, model_name_rebindings
from tolvin_duckdb.nlq.plain_result import NotPlainData, plain_result
from tolvin_duckdb.nlq.time_limit import GENERATED_FILENAME, AlarmTimeout, RunTimedOut
from tolvin_duckdb.std import aggregates as _aggregates_module
from tolvin_duckdb.std import numbers as _numbers_module


class SandboxViolation(Exception):
    pass


class SandboxExecutionError(Exception):
    pass


# --- validation -------------------------------------------------------------------------

_FORBIDDEN_NODE_TYPES = (
    ast.Import,
    ast.ImportFrom,
    ast.FunctionDef,
    ast.AsyncFunctionDef,
    ast.ClassDef,
    ast.Lambda,
    ast.Global,
    ast.Nonlocal,
    ast.Delete,
)

_FORBIDDEN_CALLS = frozenset(
    {
        "__import__", "breakpoint", "compile", "delattr", "dir", "eval", "exec", "exit",
        "getattr", "globals", "help", "input", "locals", "memoryview", "open", "quit",
        "setattr", "vars",
    }
)

# Besides the model's write and declaration surface, two further families are closed:
# the frame and code links of generators, coroutines and tracebacks (a running generator
# otherwise reaches the real builtins through its frame), and the writers of frames and
# arrays, which would let read-only code put files on disk.
_FORBIDDEN_ATTRS = frozenset(
    {
        "Concept", "Enum", "Property", "Relationship", "Table", "aggregator", "bind_name",
        "check_requirements", "column_name", "con", "data", "define", "directed", "exec_gql",
        "exec_sql", "extends", "flush_and_evaluate", "flush_pending_rules", "format",
        "format_map", "identify_by", "lookup", "mapped_to", "model", "new", "partition_by",
        "partitions", "path", "prop_obj", "properties", "register_fks", "require", "semiring",
        "sql_type", "table_name", "to_identity", "weighted",
        # frame and code links
        "gi_frame", "gi_code", "gi_yieldfrom", "cr_frame", "cr_code", "cr_await", "ag_frame",
        "ag_code", "f_back", "f_builtins", "f_code", "f_globals", "f_locals", "tb_frame",
        "tb_next",
        # writers
        "to_csv", "to_excel", "to_feather", "to_hdf", "to_html", "to_json", "to_latex",
        "to_markdown", "to_orc", "to_parquet", "to_pickle", "to_sql", "to_stata", "to_string",
        "to_xml", "to_clipboard", "tofile", "dump",
    }
)

_BARE_LITERAL_MESSAGE = (
    "'result' is assigned a bare literal value, not the output of a real query -- this looks "
    "like a guess at what the answer might be, not a computed one. Build the answer with real "
    "calls, e.g. `result = select(...).where(...).to_dict()`."
)


def _is_forbidden_attr(name: str) -> bool:
    return name.startswith("_") or name in _FORBIDDEN_ATTRS


class _SafetyVisitor(ast.NodeVisitor):
    def __init__(self) -> None:
        self.violations: list[str] = []
        self.result_is_bare_literal = False

    def generic_visit(self, node: ast.AST) -> None:
        if isinstance(node, _FORBIDDEN_NODE_TYPES):
            line = getattr(node, "lineno", "?")
            self.violations.append(f"{type(node).__name__} is not allowed at line {line}")
            return
        super().generic_visit(node)

    def visit_Name(self, node: ast.Name) -> None:
        if node.id.startswith("_"):
            self.violations.append(f"reference to '{node.id}' is not allowed at line {node.lineno}")
        self.generic_visit(node)

    def visit_Assign(self, node: ast.Assign) -> None:
        if any(isinstance(t, ast.Name) and t.id == "result" for t in node.targets):
            self.result_is_bare_literal = self._is_bare_literal(node.value)
        self.generic_visit(node)

    def visit_Attribute(self, node: ast.Attribute) -> None:
        if _is_forbidden_attr(node.attr):
            self.violations.append(
                f"attribute access '.{node.attr}' is not allowed at line {node.lineno}"
            )
        self.generic_visit(node)

    def visit_Subscript(self, node: ast.Subscript) -> None:
        key = node.slice
        if isinstance(key, ast.Constant) and isinstance(key.value, str) and _is_forbidden_attr(key.value):
            self.violations.append(
                f"subscript access ['{key.value}'] is not allowed at line {node.lineno}"
            )
        self.generic_visit(node)

    def visit_Call(self, node: ast.Call) -> None:
        func = node.func
        if isinstance(func, ast.Name) and func.id in _FORBIDDEN_CALLS:
            self.violations.append(f"call to '{func.id}()' is not allowed at line {node.lineno}")
        if isinstance(func, ast.Attribute) and func.attr in ("format", "format_map"):
            self.violations.append(
                f"call to '.{func.attr}(...)' is not allowed at line {node.lineno}"
            )
        self.generic_visit(node)

    # Attribute reads inside a match pattern happen where the run's guard cannot see
    # them: a class pattern's keywords (`case int(__class__=c)` reads a dunder past every
    # other rule) and a value pattern's dotted name.
    def visit_MatchClass(self, node: ast.MatchClass) -> None:
        for name in node.kwd_attrs:
            self.violations.append(
                f"class pattern keyword '{name}=' is not allowed at line {node.lineno}"
            )
        self.generic_visit(node)

    def visit_MatchValue(self, node: ast.MatchValue) -> None:
        if isinstance(node.value, ast.Attribute):
            self.violations.append(
                f"attribute lookup '.{node.value.attr}' in a match pattern is not allowed at "
                f"line {node.lineno}"
            )
        self.generic_visit(node)

    @staticmethod
    def _is_bare_literal(node: ast.AST) -> bool:
        if isinstance(node, ast.Constant):
            return True
        if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
            return all(_SafetyVisitor._is_bare_literal(e) for e in node.elts)
        if isinstance(node, ast.Dict):
            return all(
                (key is None or _SafetyVisitor._is_bare_literal(key))
                and _SafetyVisitor._is_bare_literal(value)
                for key, value in zip(node.keys, node.values)
            )
        return False


def validate_generated_code(code: str) -> ast.Module:
    try:
        tree = ast.parse(code, mode="exec")
    except SyntaxError as exc:
        raise SandboxViolation(f"generated code is not valid Python: {exc}") from exc
    visitor = _SafetyVisitor()
    visitor.visit(tree)
    if visitor.violations:
        raise SandboxViolation("; ".join(visitor.violations))
    if visitor.result_is_bare_literal:
        raise SandboxViolation(_BARE_LITERAL_MESSAGE)
    return tree


# --- restricted namespace ----------------------------------------------------------------

_SAFE_BUILTINS = {
    "len": len, "range": range, "list": list, "dict": dict, "tuple": tuple, "set": set,
    "str": str, "int": int, "float": float, "bool": bool, "sorted": sorted,
    "enumerate": enumerate, "zip": zip, "True": True, "False": False, "None": None,
}

_TOP_LEVEL_DSL_NAMES = (
    "select", "where", "not_", "not_sql", "union", "intersect", "except_", "alias", "distinct",
    "count", "sum", "min", "max", "avg", "per", "exists", "not_exists",
)

_PRIMITIVE_TYPE_NAMES = ("Float", "Integer", "String", "Boolean", "Date", "DateTime")

_AGGREGATE_NAMES = ("per",) + tuple(_aggregates_module.PUBLIC_NAMES)

_DATETIME_NAMES = (
    "date", "datetime", "year", "month", "day", "days", "hours", "minutes", "seconds",
    "milliseconds", "microseconds", "weeks", "months", "years", "now", "current_date",
    "current_time", "date_trunc", "date_diff", "age", "epoch", "strftime", "strptime",
)

_MATH_NAMES = (
    "clip", "round", "floor", "ceil", "abs", "sqrt", "pow", "exp", "sin", "cos", "tan", "asin",
    "acos", "atan", "sinh", "cosh", "tanh", "factorial", "isnan", "isinf", "log", "maximum",
    "minimum", "modulo", "coalesce", "haversine", "isclose", "ln", "log10", "log2", "radians",
    "degrees", "pi", "sign", "acosh", "asinh", "atanh", "random", "cbrt", "cot", "acot", "coth",
    "acoth", "gamma", "lgamma", "urand", "bitwise_and", "bitwise_or", "bitwise_xor",
    "bitwise_not", "bitwise_shift_left", "bitwise_shift_right", "least", "greatest",
)

_STRINGS_NAMES = (
    "concat", "length", "lower", "upper", "strip", "join", "replace", "like", "startswith",
    "endswith", "split_part", "contains", "substring", "levenshtein", "split", "regex_match",
    "soundex", "instr", "left", "right", "lpad", "rpad", "trim", "ltrim", "rtrim", "reverse",
    "repeat", "ascii", "chr", "ilike", "glob", "md5", "sha256",
)

_NUMBERS_NAMES = _numbers_module.PUBLIC_NAMES


def build_restricted_namespace(model: Any, graphs: Any = None) -> dict:
    import tolvin_duckdb as package
    from tolvin_duckdb.semantic_helpers import concat as union_all
    from tolvin_duckdb.std import datetime as std_datetime
    from tolvin_duckdb.std import math as std_math
    from tolvin_duckdb.std import strings as std_strings
    from tolvin_duckdb.types import Type
    from tolvin_duckdb.union_query import UnionQuery

    namespace: dict = {"__builtins__": dict(_SAFE_BUILTINS)}
    for name in _TOP_LEVEL_DSL_NAMES:
        namespace[name] = getattr(package, name)
    for name in _PRIMITIVE_TYPE_NAMES:
        original = getattr(package, name)
        namespace[name] = Type(original.name, original.sql_type)
    namespace["UnionQuery"] = UnionQuery
    namespace["union_all"] = union_all
    for module, names in (
        (_aggregates_module, _AGGREGATE_NAMES),
        (std_datetime, _DATETIME_NAMES),
        (std_math, _MATH_NAMES),
        (std_strings, _STRINGS_NAMES),
        (_numbers_module, _NUMBERS_NAMES),
    ):
        for name in names:
            namespace[name] = getattr(module, name)
    for name, concept in model.concept_index.items():
        namespace[name] = concept
    if graphs:
        for name, graph in graphs.items():
            namespace[name] = graph
    return namespace


# --- in-process execution ----------------------------------------------------------------


class _RunBuiltins(types.ModuleType):
    """The builtins of one run, as a module whose dictionary is the run's builtins table.

    Names in generated code resolve in that dictionary only, which has no `__import__`.
    Native library code called from generated code (numpy's `ndarray.mean`, an array's
    `str`, ...) imports lazily through the interpreter's import, which looks the hook up
    in the builtins of the innermost Python frame, the generated code's: for a module it
    reads the attribute, so it finds the class attribute below, which no name lookup sees.
    """

    __import__ = staticmethod(_builtins.__import__)


def _run_builtins(table: dict) -> types.ModuleType:
    module = _RunBuiltins("builtins")
    module.__dict__.clear()
    module.__dict__.update(table)
    return module

_RESULT_MISSING_MESSAGE = (
    "generated code must assign its final, materialized answer to a variable named 'result' "
    "(e.g. `result = select(...).where(...).to_dict()`)"
)


class _Declarations:
    """What a run may change of the model's concepts by reading them, to be put back when it fails.

    Reading a name a concept does not declare can declare it (a column of its table, `id`, a
    spelling of a declared name in other case); a library call may rename a concept. Neither
    may outlast the run: the same code would find the name declared the next time.
    """

    def __init__(self, model: Any) -> None:
        self._concepts = [
            (key, concept, dict(concept.properties), concept._concept_name, dict(vars(concept)))
            for key, concept in model.concept_index.items()
        ]

    def added_properties(self) -> list[str]:
        entries = []
        for key, concept, properties, _, _ in self._concepts:
            added = set(concept.properties) - set(properties)
            if added:
                entries.append(f"{key}.{{{', '.join(sorted(added))}}}")
        return entries

    def renamed(self) -> list[str]:
        return [
            f"{key} -> {concept._concept_name}"
            for key, concept, _, name, _ in self._concepts
            if concept._concept_name != name
        ]

    def restore(self) -> None:
        for _, concept, properties, name, fields in self._concepts:
            if concept._concept_name != name:
                object.__setattr__(concept, "_concept_name", name)
            current = concept.properties
            if current.keys() == properties.keys() and all(current[k] is v for k, v in properties.items()):
                continue
            own = vars(concept)
            for member in set(current) | set(properties):
                if isinstance(member, str) and member in fields:
                    own[member] = fields[member]
                elif isinstance(member, str):
                    own.pop(member, None)
            current.clear()
            current.update(properties)


def _connections_of(model: Any) -> list:
    """The raw database connection the model's statements run on."""
    proxy = getattr(model, "con", None)
    return [getattr(proxy, "_con", proxy)] if proxy is not None else []


def execute_tolvin_code(
    model: Any, code: str, timeout_seconds: float | None = 30, graphs: Any = None
) -> Any:
    """Run validated generated code against `model` and return its `result` as plain data.

    A run that is refused, fails or runs out of time leaves the model's declarations as they were.
    """
    from tolvin_duckdb.query import get_active_model, set_active_model

    tree = validate_generated_code(code)
    namespace = build_restricted_namespace(model, graphs=graphs)
    namespace["__builtins__"] = _run_builtins(namespace["__builtins__"])
    rebindings = model_name_rebindings(tree, model.concept_index, graphs or ())
    if rebindings:
        raise SandboxViolation("; ".join(rebindings))
    guard = RunGuard()
    guard.install(namespace)
    compiled = compile(confine_tree(tree), GENERATED_FILENAME, "exec")
    try:
        previous_model = get_active_model()
    except ValueError:
        previous_model = None
    declarations = _Declarations(model)
    set_active_model(model)
    try:
        with AlarmTimeout(timeout_seconds, _connections_of(model)) as alarm:
            try:
                exec(compiled, namespace, namespace)
                _raise_time_out(alarm)
                guard.raise_refusal()
                _check_declarations(declarations)
                if "result" not in namespace:
                    raise SandboxExecutionError(_RESULT_MISSING_MESSAGE)
                return plain_result(namespace["result"])
            except Exception as exc:
                _raise_time_out(alarm, exc)
                guard.raise_refusal(exc)
                if isinstance(exc, NotPlainData):
                    raise SandboxExecutionError(str(exc)) from None
                raise
    except RunTimedOut as exc:
        declarations.restore()
        raise SandboxExecutionError(str(exc)) from None
    except BaseException:
        declarations.restore()
        raise
    finally:
        if previous_model is not None:
            set_active_model(previous_model)


def _raise_time_out(alarm: AlarmTimeout, cause: BaseException | None = None) -> None:
    """A run that ran out of time ends in the time-out, whatever its code made of it: the
    database's own error for the interrupted statement, or a fallback answer after catching."""
    if not alarm.fired:
        return
    if isinstance(cause, SandboxExecutionError) and str(cause) == alarm.message():
        raise cause
    raise SandboxExecutionError(alarm.message()) from cause


def _check_declarations(declarations: _Declarations) -> None:
    added = declarations.added_properties()
    if added:
        raise SandboxExecutionError(
            "generated code referenced propert(y/ies) not declared in the schema: "
            + "; ".join(added)
            + ". Only reference names shown in the schema."
        )
    renamed = declarations.renamed()
    if renamed:
        raise SandboxExecutionError(
            "generated code changed a concept's identity: "
            + "; ".join(renamed)
            + ". Only reference concepts by the names shown in the schema."
        )


# --- isolated execution ------------------------------------------------------------------
#
# The child's answer crosses the pipe as bytes that the parent decodes as data only: one
# tag byte, then JSON (a [status, payload] pair) or an Arrow IPC stream (a DataFrame that
# the run returned). Nothing is ever unpickled in the parent, so a compromised child
# cannot make the parent run code.

_JSON_TAG = b"J"
_ARROW_TAG = b"A"
_VALUE_KEY = "__nlq_value__"


def _to_plain(value: Any) -> Any:
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        if _pymath.isfinite(value):
            return float(value)
        return {_VALUE_KEY: "float", "v": repr(float(value))}
    if isinstance(value, list):
        return [_to_plain(item) for item in value]
    # A tuple and a mapping keyed by anything but text would come back as a list and fail to
    # encode: they travel tagged, so the caller gets what the code answered on either road.
    if isinstance(value, tuple):
        return {_VALUE_KEY: "tuple", "v": [_to_plain(item) for item in value]}
    if isinstance(value, dict):
        if all(isinstance(key, str) and key != _VALUE_KEY for key in value):
            return {key: _to_plain(item) for key, item in value.items()}
        return {_VALUE_KEY: "mapping", "v": [[_to_plain(key), _to_plain(item)] for key, item in value.items()]}
    # Before the dates: pandas' missing time is a datetime too, whose text no reader takes back.
    scalar = _numpy_or_pandas_scalar(value)
    if scalar is not _NOT_SCALAR:
        return _to_plain(scalar)
    # Dates and exact decimals are common in query answers; they travel as tagged text.
    if isinstance(value, _dt.datetime):
        return {_VALUE_KEY: "datetime", "v": value.isoformat()}
    if isinstance(value, _dt.date):
        return {_VALUE_KEY: "date", "v": value.isoformat()}
    if isinstance(value, _decimal.Decimal):
        return {_VALUE_KEY: "decimal", "v": str(value)}
    raise TypeError(
        f"a result of type {type(value).__name__} cannot be sent from the isolated worker; "
        "bind `result` to plain values, lists, dictionaries or a DataFrame"
    )


_NOT_SCALAR = object()


def _numpy_or_pandas_scalar(value: Any) -> Any:
    try:
        import pandas as pd
    except ImportError:  # pragma: no cover - pandas is a dependency
        return _NOT_SCALAR
    if value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, pd.Timestamp):
        return value.to_pydatetime()
    try:
        import numpy as np
    except ImportError:  # pragma: no cover
        return _NOT_SCALAR
    if isinstance(value, np.generic) and isinstance(value, (np.number, np.bool_)):
        return value.item()
    return _NOT_SCALAR


def _from_plain(value: Any) -> Any:
    if isinstance(value, list):
        return [_from_plain(item) for item in value]
    if isinstance(value, dict):
        tag = value.get(_VALUE_KEY)
        if tag is None:
            return {key: _from_plain(item) for key, item in value.items()}
        text = value["v"]
        if tag == "tuple":
            if not isinstance(text, list):
                raise ValueError("malformed tuple in an isolated worker message")
            return tuple(_from_plain(item) for item in text)
        if tag == "mapping":
            return _mapping_from_pairs(text)
        if tag == "datetime":
            return _dt.datetime.fromisoformat(text)
        if tag == "date":
            return _dt.date.fromisoformat(text)
        if tag == "decimal":
            return _decimal.Decimal(text)
        if tag == "float":
            return float(text)
        raise ValueError(f"unknown value tag {tag!r} in an isolated worker message")
    return value


def _mapping_from_pairs(pairs: Any) -> dict:
    if not isinstance(pairs, list):
        raise ValueError("malformed mapping in an isolated worker message")
    out = {}
    for pair in pairs:
        if not isinstance(pair, list) or len(pair) != 2:
            raise ValueError("malformed mapping in an isolated worker message")
        key = _from_plain(pair[0])
        try:
            out[key] = _from_plain(pair[1])
        except TypeError as exc:
            raise ValueError("malformed mapping key in an isolated worker message") from exc
    return out


def _encode_message(status: str, payload: Any) -> bytes:
    import pandas as pd

    if status == "ok" and isinstance(payload, pd.DataFrame):
        import pyarrow as pa

        # One thread: the isolated child may not start any.
        table = pa.Table.from_pandas(payload, nthreads=1)
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)
        return _ARROW_TAG + sink.getvalue().to_pybytes()
    body = json.dumps([status, _to_plain(payload)], allow_nan=False)
    return _JSON_TAG + body.encode("utf-8")


def _decode_message(data: bytes) -> tuple[str, Any]:
    tag, body = data[:1], data[1:]
    if tag == _ARROW_TAG:
        return "ok", _decode_frame(body)
    if tag == _JSON_TAG:
        decoded = json.loads(body.decode("utf-8"))
        if (
            not isinstance(decoded, list)
            or len(decoded) != 2
            or not isinstance(decoded[0], str)
        ):
            raise ValueError("malformed isolated worker message")
        return decoded[0], _from_plain(decoded[1])
    raise ValueError("refused an isolated worker message that is not in a data-only format")


# The largest answer the parent reads from the child. Decoding holds it several times over
# (a 200 MB text raised the parent's peak memory by about 800 MB), and generated code could
# otherwise make it as large as the child's memory limit allows.
MAX_REPLY_BYTES = 128 * 1024**2


def _too_large_message(limit: int) -> str:
    return (
        f"the isolated query's answer is larger than {limit} bytes and was refused: answer with "
        "fewer rows or columns, or with an aggregate"
    )


# --- frames from the child ---------------------------------------------------------------
#
# The parent's own child sends plain, uncompressed Arrow. A frame's size in the caller is then
# bounded by the message's, except for arrays whose length no buffer backs (nulls, run-end
# encoding, dictionaries, lists of them): those are counted value by value. Compressed buffers
# are refused unread, since a few bytes of them may expand to any size.


def _decode_frame(body: bytes) -> Any:
    import pyarrow as pa

    for message in pa.ipc.MessageReader.open_stream(body):
        try:
            compressed = _has_compressed_body(message.metadata.to_pybytes())
        except (struct.error, IndexError) as exc:
            raise ValueError("refused an isolated worker message with malformed metadata") from exc
        if compressed:
            raise ValueError("refused an isolated worker message with compressed buffers")
    table = pa.ipc.open_stream(body).read_all()
    table.validate(full=True)
    limit = MAX_REPLY_BYTES
    values = sum(_value_count(chunk) for column in table.columns for chunk in column.chunks)
    if max(values, table.num_rows) > limit:
        raise ValueError(f"refused an isolated worker message whose frame holds more than {limit} values")
    return table.to_pandas()


def _value_count(array: Any) -> int:
    """Values the caller's frame would hold for `array`, its nested arrays included."""
    import pyarrow as pa

    kind = array.type
    count = len(array)
    if pa.types.is_dictionary(kind):
        return count + _value_count(array.dictionary)
    if pa.types.is_run_end_encoded(kind):
        return count + _value_count(array.values)
    if pa.types.is_struct(kind):
        return count + sum(_value_count(array.field(i)) for i in range(kind.num_fields))
    if hasattr(array, "values") and kind.num_fields:  # lists, maps, list views
        return count + _value_count(array.values)
    if kind.num_fields:
        raise ValueError(f"refused an isolated worker message with a column of type {kind}")
    return count


def _table_field(buffer: bytes, table: int, field: int) -> int | None:
    """Where field number `field` of the flatbuffer table at `table` starts; None if absent."""
    vtable = table - struct.unpack_from("<i", buffer, table)[0]
    entry = 4 + 2 * field
    if entry + 2 > struct.unpack_from("<H", buffer, vtable)[0]:
        return None
    offset = struct.unpack_from("<H", buffer, vtable + entry)[0]
    return table + offset if offset else None


def _referenced_table(buffer: bytes, field_at: int | None) -> int | None:
    if field_at is None:
        return None
    return field_at + struct.unpack_from("<I", buffer, field_at)[0]


_RECORD_BATCH_HEADER = 3
_DICTIONARY_BATCH_HEADER = 2


def _has_compressed_body(metadata: bytes) -> bool:
    """Whether an Arrow IPC message's record batch declares compressed buffers.

    Message: header_type is field 1, header field 2; a dictionary batch holds its record batch
    in field 1; a record batch's compression is its field 3.
    """
    message = struct.unpack_from("<I", metadata, 0)[0]
    type_at = _table_field(metadata, message, 1)
    header_type = metadata[type_at] if type_at is not None else 0
    header = _referenced_table(metadata, _table_field(metadata, message, 2))
    if header is None:
        return False
    if header_type == _DICTIONARY_BATCH_HEADER:
        header = _referenced_table(metadata, _table_field(metadata, header, 1))
    elif header_type != _RECORD_BATCH_HEADER:
        return False
    return header is not None and _table_field(metadata, header, 3) is not None


_OUT_OF_MEMORY_MESSAGE = (
    "generated code ran out of memory: the isolated query may use at most "
    f"{ADDRESS_SPACE_HEADROOM // 1024**2} MiB more than it started with"
)


class _DiscardedOutput(io.TextIOBase):
    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        return len(text)


def _send(conn: Any, status: str, payload: Any) -> None:
    conn.send_bytes(_encode_message(status, payload))


def _isolated_worker(
    db_path: str, rebuild_model_fn: Any, code: str, conn: Any, rebuild_graphs_fn: Any = None
) -> None:
    import duckdb

    try:
        try:
            connection = duckdb.connect(
                db_path, read_only=True, config={"allow_unsigned_extensions": "true"}
            )
            # From here on nothing in this process can write a file or start a process;
            # what is printed goes nowhere, only the message comes back.
            sys.stdout = _DiscardedOutput()
            apply_child_limits()
            model = rebuild_model_fn(connection)
            graphs = rebuild_graphs_fn(model) if rebuild_graphs_fn is not None else None
            result = execute_tolvin_code(model, code, graphs=graphs)
            message = _encode_message("ok", result)
        except SandboxViolation as exc:
            message = _encode_message("violation", str(exc))
        except SandboxExecutionError as exc:
            message = _encode_message("execution_error", str(exc))
        except MemoryError:
            message = _encode_message("execution_error", _OUT_OF_MEMORY_MESSAGE)
        except Exception as exc:
            message = _encode_message("error", f"{type(exc).__name__}: {exc}")
        conn.send_bytes(message)
    finally:
        conn.close()


def _terminate_isolated_process(process: Any) -> None:
    if not process.is_alive():
        process.join(5)
        return
    process.terminate()
    process.join(5)
    if process.is_alive():
        process.kill()
        process.join()


def execute_tolvin_code_isolated(
    db_path: str,
    rebuild_model_fn: Any,
    code: str,
    timeout_seconds: float | None = 30,
    rebuild_graphs_fn: Any = None,
) -> Any:
    import multiprocessing

    validate_generated_code(code)
    context = multiprocessing.get_context("spawn")
    parent_end, child_end = context.Pipe()
    process = context.Process(
        target=_isolated_worker,
        args=(db_path, rebuild_model_fn, code, child_end, rebuild_graphs_fn),
    )
    try:
        process.start()
    except BaseException:
        parent_end.close()
        child_end.close()
        raise
    child_end.close()
    received = False
    closed_early = False
    status: Any = None
    payload: Any = None
    limit = MAX_REPLY_BYTES
    try:
        if parent_end.poll(timeout_seconds):
            try:
                data = parent_end.recv_bytes(limit)
            except EOFError:
                closed_early = True
            except OSError as exc:
                # The pipe refuses a message above the limit before reading its body.
                if exc.args != ("bad message length",):
                    raise
                status, payload = "execution_error", _too_large_message(limit)
                received = True
            else:
                status, payload = _decode_message(data)
                received = True
    except BaseException:
        # A message that cannot be read leaves no reason to keep the child running.
        _terminate_isolated_process(process)
        raise
    finally:
        parent_end.close()
    if not received:
        if closed_early:
            # The child's end closed without a message: it is ending; let it finish so that
            # a child that died is not taken for one that ran out of time.
            process.join(5)
        was_alive = process.is_alive()
        _terminate_isolated_process(process)
        if was_alive:
            raise SandboxExecutionError(
                f"isolated query did not finish within {timeout_seconds}s and was terminated"
            )
        raise SandboxExecutionError(
            f"isolated worker process ended unexpectedly (exit code {process.exitcode}) "
            "without a result"
        )
    _terminate_isolated_process(process)
    if status == "ok":
        return payload
    if status == "violation":
        raise SandboxViolation(payload)
    raise SandboxExecutionError(payload)
