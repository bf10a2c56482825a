"""Expression nodes to the engine's bracketed AST text.

A record is `[kind,name,value` + optional `,` + child records + `]`. Name and
value fields are percent-encoded by `escape`, so a caller's text can never add
structure: no `[`, `]`, `,`, blank or double quote survives encoding. The few
fields written raw carry only the package's own vocabulary, and `_raw` encodes
them anyway should anything else ever reach one; the whole text therefore stays
inside the quoted `marlo_query_` table name it travels in.

Node classes of other subsystems are recognised by class name (see
`compiler.utils.is_kind`), so this module imports none of them when it loads.
"""

from __future__ import annotations

import contextlib
import contextvars
import math
import re
from datetime import datetime
from decimal import Decimal
from typing import Any, Callable, Iterable, Iterator
from urllib.parse import quote

from tolvin_duckdb.compiler.datetime_operands import UTC_INSTANTS, VALUE_KEEPING_FUNCTIONS, datetime_storage
from tolvin_duckdb.compiler.utils import (
    bind_definition,
    get_alias,
    get_pk_column,
    is_concept_like,
    is_exact,
    is_kind,
    read_stored,
)
from tolvin_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    has_three_ends,
)
from tolvin_duckdb.loader_helpers import field_column, float_sql_text, get_concept_class, utc_instant
from tolvin_duckdb.durations import as_duration
from tolvin_duckdb.query_values import host_value
from tolvin_duckdb.types import declared_value_sql_type
from tolvin_duckdb.zoned_columns import (
    first_zoned_column,
    is_zoned,
    offset_text_instant,
    on_zoned_column,
    refuse_zoned_value,
    zoned_instant,
)

_PATH_ACCESSOR_COLUMNS = {
    "PathTraversalNodeIndex": "step",
    "PathTraversalNodeAt": "node_id",
    "PathRelationshipFieldsIndex": "step",
    "PathRelationshipFieldsFieldIndex": "fidx",
    "PathRelationshipFieldsField": "field_1",
}

_WHOLE_WALK_ACCESSORS = {
    "PathTraversalNodes": (
        "path.nodes stands for all the nodes of a walk and is no column of its own: select "
        "path.nodes['index'] (the node's position), path.nodes(0) (the node's key) or "
        "Concept(path.nodes).<property>, one row per node."
    ),
    "PathRelationshipFields": (
        "path.relationship_fields stands for all the field values along a walk and is no column "
        "of its own: select path.relationship_fields['index'], ['field_index'] or ['field']."
    ),
}

_RPQ_MARKER_NAME = "__marlo_rpq__"

# The aggregates the query being written wants marked scalar. Held per context
# (so per thread) rather than per process: two serialisations on two threads
# must never see each other's set.
_SCALAR_AGG_IDS: contextvars.ContextVar[frozenset] = contextvars.ContextVar(
    "marlo_scalar_agg_ids", default=frozenset()
)


def __getattr__(name: str) -> Any:
    # Reading the module attribute gives the set of the serialisation in progress.
    if name == "_CURRENT_SCALAR_AGG_IDS":
        return _SCALAR_AGG_IDS.get()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


@contextlib.contextmanager
def scalar_agg_scope(agg_ids: Iterable[int]) -> Iterator[None]:
    """Install the scalar set for one query's records; the enclosing set comes back after."""
    token = _SCALAR_AGG_IDS.set(frozenset(agg_ids))
    try:
        yield
    finally:
        _SCALAR_AGG_IDS.reset(token)


# The model whose queries and rules are being written, while it has a DateTime property on a
# TIMESTAMPTZ column of the caller's (see `zoned_columns`): a zoned literal is refused then.
_ZONED_COLUMNS_MODEL: contextvars.ContextVar[Any] = contextvars.ContextVar(
    "marlo_zoned_columns_model", default=None
)


@contextlib.contextmanager
def zoned_literal_scope(model: Any) -> Iterator[None]:
    """Refuse zoned datetime literals written inside, when `model` has a TIMESTAMPTZ DateTime column."""
    if first_zoned_column(model) is None:
        yield
        return
    token = _ZONED_COLUMNS_MODEL.set(model)
    try:
        yield
    finally:
        _ZONED_COLUMNS_MODEL.reset(token)


# What percent-encoding never touches: unreserved characters and the kept "/".
_UNRESERVED = re.compile(r"[A-Za-z0-9_.~/\-]*")


def escape(s: Any) -> str:
    """Percent-encode a field; None and the empty text give the empty field."""
    if s is None:
        return ""
    text = s if isinstance(s, str) else str(s)
    if text == "" or _UNRESERVED.fullmatch(text):
        # Names are nearly always plain words, which quoting leaves as they are.
        # A str subclass (an alias) is handed back as the plain text quoting gives.
        return str.__str__(text)
    if "\x00" in text:
        raise ValueError(
            "The text " + repr(text[:80]) + " holds a NUL character (\\x00); names and values in queries, "
            "rules and problems cannot carry one. Remove it (for instance text.replace('\\x00', ''))."
        )
    return quote(text, safe="/")


def sql_string_literal(value: Any) -> str:
    return "'" + str(value).replace("'", "''") + "'"


# Raw fields hold hop counts, limits and fixed words. Anything outside that shape
# is encoded rather than allowed to end the field or the quoted table name.
_RAW_SAFE = re.compile(r"[A-Za-z0-9_.\-+'()]*")


def _raw(value: Any) -> str:
    text = str(value)
    return text if _RAW_SAFE.fullmatch(text) else escape(text)


def _join(items: Iterable[Any]) -> str:
    return "".join(serialize_node(item) for item in items)


def _alias_of(ref: Any) -> str:
    if is_kind(ref, "ConceptReference"):
        return ref.alias
    return get_alias(ref)


def _is_c2c(decl: Any) -> bool:
    return bool(read_stored(decl, "is_concept_to_concept", False)) if decl is not None else False


def _flag(value: Any) -> bool:
    return isinstance(value, bool) and value


def _optional_flag(node: Any) -> str:
    return "[5,optional,true]" if _flag(read_stored(node, "is_optional", False)) else ""


# -- concepts, references and paths -------------------------------------------------


def _repetition_spec(traversal: Any) -> str:
    # A pattern may hold filters that no record can carry: refused, never dropped.
    check = getattr(traversal.pattern, "_check_serialisable", None)
    if check is not None:
        check()
    args = list(traversal.pattern.args)
    if len(args) == 1:
        pattern = args[0]
        relation = pattern.relation
        rel_obj = read_stored(relation, "prop_obj")
        if rel_obj is None:
            rel_obj = relation
        start_name = rel_obj.source_concept_name
        end_name = rel_obj.target_concept_name
        start_alias, end_alias = start_name, end_name
        model = read_stored(rel_obj, "model")
        if model:
            start = model._concepts.get(start_name)
            end = model._concepts.get(end_name)
            if start is not None:
                start_alias = get_alias(start)
            if end is not None:
                end_alias = get_alias(end)
    elif len(args) == 3:
        pattern = args[1]
        relation = pattern.relation
        start_name = read_stored(args[0], "concept", args[0])._concept_name
        end_name = read_stored(args[2], "concept", args[2])._concept_name
        start_alias, end_alias = get_alias(args[0]), get_alias(args[2])
    else:
        raise ValueError(
            f"a path traversal's pattern takes one or three arguments (a repetition, or start, "
            f"repetition and end); this one has {len(args)}"
        )
    rel_name = read_stored(relation, "name")
    if rel_name is None:
        rel_name = read_stored(read_stored(relation, "prop_obj"), "name")
    # Names and aliases are the caller's: encoded like every other field.
    return (
        f"[16,{escape(rel_name)},{_raw(pattern.min_hops)},[5,,{_raw(pattern.max_hops)}]"
        f"[5,,{escape(start_name)}][5,,{escape(end_name)}]"
        f"[5,,{escape(start_alias)}][5,,{escape(end_alias)}]]"
    )


def _concept_reference(node: Any) -> str:
    if is_kind(node, "PathTraversal"):
        child = _repetition_spec(node)
    elif is_kind(node, "RpqPathResult"):
        child = _serialize_rpq_marker(node)
    else:
        path = read_stored(node, "relationship_path")
        child = serialize_node(path) if path is not None else ""
    child += _optional_flag(node)
    return f"[0,{escape(node.alias)},{escape(node.concept._concept_name)}{child}]"


def _concept(node: Any) -> str:
    path = read_stored(node, "relationship_path")
    child = serialize_node(path) if path is not None else ""
    return f"[0,{escape(get_alias(node))},{escape(node._concept_name)}{child}]"


def _relationship_value(node: Any) -> str:
    concept_ref = read_stored(node, "concept_ref")
    if concept_ref is not None:
        return f"[1,{escape(node.name)},{escape(_alias_of(concept_ref))}]"
    concept = read_stored(node, "concept")
    if concept is not None:
        return serialize_node(concept)
    return f"[5,,{escape(str(node))}]"


def _entity_creation(node: Any) -> str:
    concept = node._concept
    properties = read_stored(concept, "properties") or {}
    fields = []
    for field, value in node._properties.items():
        prop = properties.get(field)
        column = field if prop is None else field_column(prop, field)
        if is_kind(value, "ConceptReference"):
            record = f"[1,{escape(get_pk_column(value.concept))},{escape(value.alias)}]"
        elif is_kind(value, "Concept"):
            record = f"[1,{escape(get_pk_column(value))},{escape(get_alias(value))}]"
        else:
            record = serialize_node(value)
        fields.append(f"[7,{escape(column)},,{record}]")
    return f"[25,{escape(concept._concept_name)},,{''.join(fields)}]"


def _property_reference(node: Any) -> str:
    prop = read_stored(node, "prop_obj")
    concept_ref = read_stored(node, "concept_ref")
    definition = read_stored(prop, "definition") if prop is not None else None
    name = read_stored(node, "name")
    if definition is not None:
        # A derived property reads as its column would: the value converted to the declared type
        # (as the UPDATE that stores it converts), and named after the property.
        value = bind_definition(definition, concept_ref)
        sql_type = declared_value_sql_type(prop)
        if sql_type is not None:
            value = FunctionCallExpression("cast", [value, sql_type])
        return f"[7,{escape(name)},,{serialize_node(value)}]"
    alias = _alias_of(concept_ref)
    model = read_stored(prop, "model") if prop is not None else None
    source_name = read_stored(prop, "source_concept_name") if prop is not None else None
    if model is not None and source_name and source_name not in model._concepts:
        # A property of a relationship lives in its join table, joined per call.
        path = read_stored(node, "relationship_path")
        if path is None:
            path = read_stored(concept_ref, "relationship_path")
        path_prop = read_stored(path, "prop_obj") if path is not None else None
        if (
            path_prop is not None
            and path_prop
            and is_kind(read_stored(path_prop, "mapped_to"), "JoinTable")
        ):
            path_source = _alias_of(read_stored(path, "concept_ref"))
            alias = f"jt_{path_source}\x01{read_stored(path, 'name')}\x01{alias}"
    stored_name = read_stored(prop, "name") if prop is not None else None
    if isinstance(stored_name, str) and stored_name and stored_name != name:
        return f"[7,{escape(name)},,[1,{escape(stored_name)},{escape(alias)}]]"
    return f"[1,{escape(name)},{escape(alias)}]"


# -- calls -------------------------------------------------------------------------


def _is_valued_property_call(node: Any) -> bool:
    prop_ref = node.prop_ref
    if not isinstance(prop_ref, PropertyReference):
        return False
    target = node.target
    prop = read_stored(prop_ref, "prop_obj")
    return (
        isinstance(target, tuple)
        and len(target) >= 2
        and _is_c2c(prop)
        and read_stored(prop, "target_type") is not None
    )


def _valued_property_call(node: Any) -> str:
    prop_ref = node.prop_ref
    target = node.target
    source = _alias_of(read_stored(prop_ref, "concept_ref"))
    return (
        f"[27,{escape(read_stored(prop_ref, 'name'))},{escape(source)},"
        f"[5,,{escape(_alias_of(target[0]))}]{serialize_node(target[1])}{_join(target[2:])}]"
    )


def _is_valued_relationship_call(node: Any) -> bool:
    return (
        len(node.args) >= 3
        and _is_c2c(node.rel)
        and read_stored(node.rel, "value_type") is not None
    )


def _valued_relationship_call(node: Any) -> str:
    args = list(node.args)
    return (
        f"[27,{escape(node.rel.name)},{escape(_alias_of(args[0]))},"
        f"[5,,{escape(_alias_of(args[1]))}]{serialize_node(args[-1])}{_join(args[2:-1])}]"
    )


def _property_call(node: Any) -> str:
    prop_ref = node.prop_ref
    prop = read_stored(prop_ref, "prop_obj")
    if not _is_c2c(prop):
        if node.target is None:
            return f"[2,%3D,,{serialize_node(prop_ref)}[5,,null]]"
        return serialize_node(Expression(prop_ref, "=", node.target))
    source = _alias_of(read_stored(prop_ref, "concept_ref"))
    return (
        f"[14,{escape(read_stored(prop_ref, 'name'))},{escape(source)},"
        f"[5,,{escape(_alias_of(node.target))}]]"
    )


def _uncallable_relationship_message(rel: Any, args: list) -> str:
    name, source = str(rel), read_stored(rel, "source_concept_name") or "Concept"
    if is_kind(rel, "GNNPredictionRelation"):
        link = source.lower()
        return (
            f"the relationship {name!r} that a prediction run returns is read through its properties, "
            f"not called: join its predictions to {source} with where(out.{link} == {source}) and select "
            "out.probs, out.predicted_labels or out.predicted_value (out being what predictions() or "
            f"predict() returned), or read {source}.predictions_probs, {source}.predictions_predicted_labels "
            f"and {source}.predictions_predicted_value on the concept itself"
        )
    return (
        f"relationship {name!r} relates two concepts, so called directly it takes both ends, "
        f"{name}(a, b) for a from {source}; it was called with {len(args)} argument(s). "
        f"To give only the other end, call it on a variable: a.{name}(b)"
    )


def _relationship_call(node: Any) -> str:
    rel = node.rel
    args = list(node.args)
    if is_kind(rel, "GraphAlgorithmRelationship"):
        from tolvin_duckdb.compiler.ast_serializer_graph import _serialize_graph_algorithm

        return _serialize_graph_algorithm(node)
    if read_stored(rel, "is_concept_to_concept", True):
        if len(args) < 2 or is_kind(rel, "GNNPredictionRelation"):
            raise TypeError(_uncallable_relationship_message(rel, args))
        if len(args) == 3 and has_three_ends(rel):
            # The last end is the target; the middle one is kept beside it in the bridge row.
            return (
                f"[14,{escape(rel.name)},{escape(_alias_of(args[0]))},"
                f"[5,,{escape(_alias_of(args[2]))}][5,middle,{escape(_alias_of(args[1]))}]"
                f"{_optional_flag(node)}]"
            )
        if len(args) > 2:
            from tolvin_duckdb.head_concepts import extra_ends_message

            raise TypeError(extra_ends_message(rel, len(args)) or _uncallable_relationship_message(rel, args))
        return (
            f"[14,{escape(rel.name)},{escape(_alias_of(args[0]))},"
            f"[5,,{escape(_alias_of(args[1]))}]{_optional_flag(node)}]"
        )
    roles = len(read_stored(rel, "extra_primitive_roles") or ())
    if roles and len(args) == roles + 2:
        keys = _join(args[1:-1])
        column = f"[1,{escape(rel.name)},{escape(_alias_of(args[0]))}{keys}]"
        return f"[2,%3D,,{column}{serialize_node(args[-1])}]"
    target = True if len(args) == 1 else args[1]
    return serialize_node(Expression(PropertyReference(args[0], rel.name, rel), "=", target))


# -- operators -----------------------------------------------------------------------


def _binary(node: Any) -> str:
    op = node.op
    if isinstance(op, str) and op == "&":
        head = "[3,%26,,"
    elif isinstance(op, str) and op == "|":
        head = "[4,%7C,,"
    else:
        head = f"[2,{escape(op)},,"
    if isinstance(op, str) and op in ORDERINGS:
        return f"{head}{_compared(node.left, node.right)}{_compared(node.right, node.left)}]"
    right = node.right
    if isinstance(op, str) and op.lower() in _MEMBERSHIPS and isinstance(right, (list, tuple)):
        right = [as_met_by(item, node.left) for item in right]
    elif isinstance(op, str) and op.lower() in _MEMBERSHIPS and isinstance(right, (set, frozenset)):
        right = frozenset(as_met_by(item, node.left) for item in right)
    return f"{head}{serialize_node(node.left)}{serialize_node(right)}]"


ORDERINGS = frozenset({"=", "==", "!=", "<", "<=", ">", ">="})
_MEMBERSHIPS = frozenset({"in", "not in"})


def as_met_by(node: Any, other: Any) -> Any:
    """A text constant as the operand `other` reads it: datetime text with a UTC offset meeting a
    DateTime value held as a UTC TIMESTAMP (a property, or an expression of one, see
    `datetime_storage`) becomes its UTC instant, which DuckDB would otherwise read as the wall time."""
    if not isinstance(node, str) or datetime_storage(other, _table_of) != UTC_INSTANTS:
        return node
    instant = offset_text_instant(node)
    return node if instant is None else instant


def _compared(node: Any, other: Any) -> str:
    # A zoned datetime met straight by a property stored in a caller's TIMESTAMPTZ column keeps
    # its instant with a +00:00 offset: the engine writes it as a TIMESTAMPTZ literal, which that
    # column compares (or, in a rule head, takes) as the same instant in any session zone.
    if isinstance(node, datetime) and is_zoned(node) and _on_zoned_column(other):
        return f"[5,,{escape(str(zoned_instant(node)))}]"
    if isinstance(node, (list, tuple)):
        # A host list compared with a value is a value too: a None element keeps its place, as in
        # a call's argument, or [5, None] would be met by the list [5].
        return _call_argument(node)
    return serialize_node(as_met_by(node, other))


def _table_of(node: Any) -> str | None:
    try:
        table_name = read_stored(get_concept_class(read_stored(node, "concept_ref")), "table_name")
    except Exception:
        return None
    return table_name if isinstance(table_name, str) else None


def _on_zoned_column(node: Any) -> bool:
    if not isinstance(node, PropertyReference):
        return False
    prop = read_stored(node, "prop_obj")
    if prop is None or read_stored(prop, "definition") is not None:
        return False
    table_name = _table_of(node)
    return table_name is not None and on_zoned_column(prop, table_name)


def _negation(node: Any) -> str:
    target = node.expr
    if isinstance(target, PropertyReferenceCall) and not _is_c2c(
        read_stored(target.prop_ref, "prop_obj")
    ):
        target = Expression(target.prop_ref, "=", target.target)
    if (
        not node.strict_sql
        and isinstance(target, Expression)
        and isinstance(target.op, str)
        and target.op in ("=", "==")
    ):
        # Lenient reading: not equal, or the left side absent.
        left, right = target.left, target.right
        lenient = Expression(
            Expression(left, "!=", right), "|", NegatedExpression(PresenceExpression(left))
        )
        return serialize_node(lenient)
    if isinstance(target, PropertyReference):
        from tolvin_duckdb.compiler.ast_serializer_query import _apply_presence_semantics

        rewritten = _apply_presence_semantics(target)
        if rewritten is not target:
            return serialize_node(NegatedExpression(rewritten, strict_sql=node.strict_sql))
    return f"[6,NOT,,{serialize_node(node.expr)}]"


# -- aggregates, calls and windows ----------------------------------------------------


def _multi_argument_error(func: Any) -> ValueError:
    name = str(func)
    return ValueError(
        f"{name}(...) was called with more than one argument, but multi-argument aggregate "
        "calls are only supported for internal primitive/union-query construction -- use "
        f".per(...) for grouping, or .where(...) to FILTER which rows {name}(...) counts.\n"
        "\n"
        "If the extra argument is a condition on a decision variable (Corvane's `count(X, "
        "X.slot <= K)` idiom for an integrity constraint), neither form applies: an "
        "aggregate's .where() selects DATA ROWS and is evaluated before the solve. Express "
        "the condition as a 0-1 indicator decision and sum it instead --\n"
        '    problem.solve_for(X.picked, type="bin")\n'
        "    problem.satisfy(model.require(sum(X.picked).per(G) == K))\n"
        "See GitHub issue #255."
    )


def _aggregate(node: Any) -> str:
    over = read_stored(node, "_over") or ()
    if any(not is_kind(item, "ConceptReference") for item in over):
        raise _multi_argument_error(node.func)
    arg = node.arg
    text = serialize_node(arg) if arg is not None else ""
    sep = read_stored(node, "_sep")
    if sep is not None:
        text += f"[6,string_join_sep,,{serialize_node(sep)}]"
    filters = read_stored(node, "_filters") or ()
    if filters:
        from tolvin_duckdb.compiler.ast_serializer_query import _apply_presence_semantics

        # As in a query's filters, a bare variable or value means "is present", not its truth value.
        text += f"[11,,,{_join([_apply_presence_semantics(f) for f in filters])}]"
    per = read_stored(node, "_per") or ()
    if per:
        text += f"[12,,,{_join(per)}]"
    elif id(node) in _SCALAR_AGG_IDS.get():
        text += "[5,marlo_scalar_agg,true]"
    return f"[6,{escape(str(node.func).lower())},,{text}]"


def _call_argument(arg: Any) -> str:
    # A None argument keeps its position as NULL; leaving no text would shift the rest. So does a None
    # inside a host list given as an argument: the list is a value there, its elements have places.
    if arg is None:
        return "[5,,NULL]"
    if isinstance(arg, (list, tuple)):
        return _literal_collection(arg, _call_argument)
    return serialize_node(arg)


def _function_call(node: Any) -> str:
    args = list(node.args)
    name = node.func_name
    if str(name).lower() == "join" and len(args) >= 2 and isinstance(args[0], list):
        return f"[6,join,,{serialize_node(args[1])}{''.join(_call_argument(item) for item in args[0])}]"
    if str(name).lower() in VALUE_KEEPING_FUNCTIONS:
        # Offset text beside a DateTime argument becomes one of the call's values: read as its instant.
        args = [as_met_by(arg, node) for arg in args]
    return f"[6,{escape(name)},,{''.join(_call_argument(arg) for arg in args)}]"


def _partition(node: Any) -> str:
    return f"[12,,,{_join(read_stored(node, 'grouping') or ())}]"


def _ordering(node: Any, default_direction: str) -> str:
    keys = []
    for item in read_stored(node, "sort_keys") or ():
        expr = read_stored(item, "expr", item)
        direction = read_stored(item, "direction", default_direction)
        keys.append(f"[6,sort_key_{_raw(direction)},,{serialize_node(expr)}]")
    return f"[6,sort_keys,,{''.join(keys)}]"


def _window(node: Any, name: str) -> str:
    if name == "RankExpression":
        func = _raw(read_stored(node, "func", "rank"))
        return f"[6,{func},,{_partition(node)}{_ordering(node, 'ASC')}]"
    if name == "ValueWindowExpression":
        index = read_stored(node, "index")
        index_text = f"[6,window_index,,{serialize_node(index)}]" if index is not None else ""
        return (
            f"[6,{_raw(node.func)},,{serialize_node(node.arg)}{_partition(node)}"
            f"{_ordering(node, 'ASC')}{index_text}]"
        )
    if name == "TopExpression":
        if not (read_stored(node, "grouping") or ()):
            # The query's options carry an ungrouped top-k; its filter slot holds a tautology.
            return "[2,=,,[5,,1][5,,1]]"
        kind = _raw(read_stored(node, "kind", "top"))
        return f"[6,{kind},{_raw(node.limit)},{_partition(node)}{_ordering(node, 'DESC')}]"
    if name == "CumsumExpression":
        return f"[6,cumsum_asc,,{serialize_node(node.arg)}{_partition(node)}{_ordering(node, 'ASC')}]"
    if name == "CumulativeExpression":
        return (
            f"[6,cum{_raw(node.func)}_asc,,{serialize_node(node.arg)}{_partition(node)}"
            f"{_ordering(node, 'ASC')}]"
        )
    if name == "WindowAggExpression":
        arg = read_stored(node, "arg")
        arg_text = serialize_node(arg) if arg is not None else ""
        return f"[6,{_raw(node.func)}_over,,{arg_text}{_partition(node)}]"
    # The default stands in for a value of the argument: offset text beside a DateTime is read as its instant.
    default = read_stored(node, "default")
    default_text = f"[6,lag_default,,{serialize_node(as_met_by(default, node.arg))}]" if default is not None else ""
    return (
        f"[6,{_raw(node.func)},,{serialize_node(node.arg)}{_partition(node)}"
        f"{_ordering(node, 'ASC')}[6,lag_offset,,{serialize_node(node.offset)}]{default_text}]"
    )


_WINDOW_CLASS_NAMES = frozenset(
    {
        "RankExpression",
        "ValueWindowExpression",
        "TopExpression",
        "CumsumExpression",
        "CumulativeExpression",
        "WindowAggExpression",
        "LagLeadExpression",
    }
)


# -- column sources and literals ------------------------------------------------------


def _wrapper_name(wrapper: Any) -> Any:
    for attr in ("_wrapper_name", "name"):
        value = read_stored(wrapper, attr)
        if value is not None:
            return value
    return ""


def _query_column(owner: Any, projection: Any, idx: int) -> str:
    column = read_stored(projection, "var_name")
    if not column:
        column = f"col_{idx}"
    return f"[1,{escape(column)},{escape(owner.alias)}]"


_PARAMETER_MARKER_PREFIX = "__MARLO_PARAM_"


def _parameter_marker(name: Any) -> str:
    return sql_string_literal(f"{_PARAMETER_MARKER_PREFIX}{name}__")


class ParameterMarkText(ValueError):
    """A string constant that holds the text of a query parameter's mark."""


def _string_constant(text: str) -> str:
    # The compiled SQL marks each Parameter with a quoted text of this form, and a query's values
    # are bound to the marks once it has run through the engine: a constant holding the same text
    # would be bound to a parameter's value instead of being compared as itself.
    if _PARAMETER_MARKER_PREFIX in text:
        raise ParameterMarkText(
            "The text " + repr(text[:80]) + " holds " + repr(_PARAMETER_MARKER_PREFIX) + ", the mark of a query "
            "parameter, so it cannot stand as a constant in a query or rule. Pass it as a parameter's value "
            "instead: where(Concept.prop == Parameter('v')) ... .to_df(params={'v': text})."
        )
    return f"[5,,{escape(sql_string_literal(text))}]"


def _literal_collection(node: Any, item: Callable[[Any], str] | None = None) -> str:
    items = list(node)
    if isinstance(node, (set, frozenset)):
        # Sets have no order of their own; lists and tuples keep the caller's.
        try:
            items = sorted(node)
        except TypeError:
            pass
    return f"[26,,,{''.join(_collection_item(element, item) for element in items)}]"


def _collection_item(element: Any, item: Callable[[Any], str] | None) -> str:
    # A list inside a collection is one value (an isin candidate, say): its None elements keep their places.
    if isinstance(element, (list, tuple)):
        return _call_argument(element)
    return (item or serialize_node)(element)


def _serialize_nested_query(node: Any) -> str:
    from tolvin_duckdb.compiler.ast_serializer_query import serialize_query

    return serialize_query(node)


def serialize_node(node: Any) -> str:
    """The AST record of one node; the empty text for None."""
    if node is None:
        return ""
    name = type(node).__name__
    if is_kind(node, "ConceptReference"):
        return _concept_reference(node)
    if is_kind(node, "Concept"):
        return _concept(node)
    if is_kind(node, "Relationship"):
        return _relationship_value(node)
    if is_kind(node, "EntityCreation"):
        return _entity_creation(node)
    if isinstance(node, PropertyReference):
        return _property_reference(node)
    if isinstance(node, PropertyReferenceCall) and _is_valued_property_call(node):
        return _valued_property_call(node)
    if isinstance(node, RelationshipCall) and _is_valued_relationship_call(node):
        return _valued_relationship_call(node)
    if isinstance(node, PropertyReferenceCall):
        return _property_call(node)
    if isinstance(node, RelationshipCall):
        return _relationship_call(node)
    if name == "ProblemVariableValuesExpression":
        return (
            f"[2,{escape(node.op)},,{serialize_node(node.left)}{serialize_node(node.right)}"
            f"{serialize_node(node.sol_index)}]"
        )
    if isinstance(node, Expression):
        return _binary(node)
    if isinstance(node, NegatedExpression):
        return _negation(node)
    if isinstance(node, PresenceExpression):
        return f"[8,IS NOT NULL,,{serialize_node(node.expr)}]"
    if isinstance(node, AliasedExpression):
        return f"[7,{escape(node.alias_name)},,{serialize_node(node.expr)}]"
    if name == "AggregateExpression":
        return _aggregate(node)
    if isinstance(node, FunctionCallExpression):
        return _function_call(node)
    if isinstance(node, DistinctExpression):
        return f"[6,distinct,,{_join(node.exprs)}]"
    if name == "_CaseChain":
        return f"[6,coalesce,,{_join([as_met_by(arm, node) for arm in node.arms])}]"
    if name in _WINDOW_CLASS_NAMES:
        return _window(node, name)
    if name == "PrimitiveReference":
        return f"[0,{escape(node.var_name)},Primitive]"
    if name == "DataFrameWrapper":
        wrapper = escape(_wrapper_name(node))
        return f"[0,{wrapper},{wrapper}]"
    if name == "DataColumnReference":
        return f"[1,{escape(node.name)},{escape(_wrapper_name(node.wrapper))}]"
    if name in _PATH_ACCESSOR_COLUMNS:
        return f"[1,{escape(_PATH_ACCESSOR_COLUMNS[name])},{escape(node.traversal.alias)}]"
    if name in _WHOLE_WALK_ACCESSORS:
        # Written as a literal it would come back as the object's text in every row.
        raise ValueError(_WHOLE_WALK_ACCESSORS[name])
    if name in ("UnionQuery", "Query"):
        return _serialize_nested_query(node)
    if name == "UnionColumnReference":
        union = node.union_query
        return _query_column(union, union.queries[0].projections[node.idx], node.idx)
    if name == "QueryColumnReference":
        return _query_column(node.query, node.query.projections[node.idx], node.idx)
    if name == "Parameter":
        return f"[5,,{escape(_parameter_marker(node.name))}]"
    if isinstance(node, (list, tuple, set, frozenset)):
        return _literal_collection(node)
    if is_kind(node, "UnionQuery"):
        return _serialize_nested_query(node)
    if (type(node).__module__ or "").startswith("tolvin_duckdb") and not isinstance(node, (str, int, float, Decimal)):
        # A node of the package's own that no record above takes is written as its text.
        return f"[5,,{escape(str(node))}]"
    return _constant(host_value(node, "a constant in a query, rule or requirement"))


def _constant(value: Any) -> str:
    """The record of a host value (see `query_values.host_value`); the empty text for no value."""
    if value is None:
        return ""
    if isinstance(value, str):
        return _string_constant(value)
    if isinstance(value, float) and math.isfinite(value):
        return f"[5,,{escape(float_sql_text(value))}]"
    if isinstance(value, Decimal) and value.is_finite():
        # Positional digits: DuckDB reads 1E-10 as a DOUBLE, which turns every value it meets
        # (a union of rule heads, a coalesce) into a DOUBLE too.
        return f"[5,,{escape(format(value, 'f'))}]"
    if isinstance(value, (bool, int, float, Decimal)):
        return f"[5,,{escape(str(value))}]"
    duration = as_duration(value)
    if duration is not None:
        value = duration
        # An interval as DuckDB binds one: whole days, and the rest of the day in microseconds.
        rest = FunctionCallExpression("microseconds", [value.seconds * 1_000_000 + value.microseconds])
        return serialize_node(Expression(FunctionCallExpression("days", [value.days]), "+", rest))
    if isinstance(value, bytes):
        return serialize_node(FunctionCallExpression("unhex", [value.hex()]))
    if isinstance(value, datetime):
        # The instant, as the columns it meets hold it: written with its offset it would be
        # read as TIMESTAMPTZ, and a TIMESTAMP column compared with it is cast in the session's zone.
        if is_zoned(value):
            refuse_zoned_value(_ZONED_COLUMNS_MODEL.get(), "a literal in a query or rule")
        value = utc_instant(value)
    return f"[5,,{escape(str(value))}]"


# -- regular path queries ---------------------------------------------------------------


def _serialize_rpq_marker(node: Any) -> str:
    """The OPTIONS child that turns a path-query result variable into the engine's walk."""
    query = node.query
    regex = query.pattern.to_regex_string()
    end_alias, end_name = "", ""
    end = query.end
    if end is not None:
        end_concept = read_stored(end, "concept", end)
        end_name = end_concept._concept_name
        end_alias = get_alias(end)
    start_name = query.start_concept_name
    if not (isinstance(start_name, str) and start_name):
        start_name = ""
    start_sql = ""
    if query.start_where is not None:
        # Compiled here so that the path query itself never touches the database.
        key = getattr(query.start_concept_obj, query.start_pk_prop)
        start_sql = query.model.select(key).where(query.start_where).to_sql()
    k = query.k if query.k is not None else 0
    # A str or int enum member starts from the node its value names, not from its member's name.
    starts = "".join(
        f"[5,,{escape(str(host_value(value, 'a start of a path query')))}]" for value in (query.start_values or ())
    )
    specs = []
    for label, source, relationship in query.pattern.collect_relationship_specs():
        specs.append(f"[16,{escape(label)},{escape(source)},[5,,{escape(relationship)}]]")
    return (
        f"[16,{escape(_RPQ_MARKER_NAME)},{escape(regex)},"
        f"[5,,{escape(query.selector_name)}][5,,{escape(str(k))}][5,,{escape(query.restrictor)}]"
        f"[16,{escape(end_alias)},{escape(end_name)}][16,,{escape(start_name)}]"
        f"[5,,{escape(start_sql)}]{starts}{''.join(specs)}]"
    )


__all__ = ["escape", "serialize_node", "sql_string_literal", "scalar_agg_scope"]
