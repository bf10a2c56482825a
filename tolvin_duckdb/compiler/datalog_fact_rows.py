"""Recorded facts of one shape registered as one rule over a table of their values.

`define_facts` records every fact as a rule of its own with an empty body. Registered one by one, a thousand
facts are a thousand envelopes to serialise and a thousand heads for the engine to run. Facts whose heads differ
only in their literal values (the same member, the same lookup fields, values of the same kinds) are registered
instead as one rule whose head reads those values from a table, one row per fact:

    Node.new(n=1, label="a"), Node.new(n=2, label="b")   ->  Node.new(n=t.c0, label=t.c1) over t = [(1, "a"), (2, "b")]
    Node.w(Node.lookup(n=1), 5), Node.w(Node.lookup(n=2), 6)  ->  Node.w(Node.lookup(n=t.c0), t.c1)

The engine then derives the same rows from one head. The facts stay the model's rules until their rows are
stored (`recorded_fact_storage`); only their registration is shared. A value is taken into a table only where its
Python kind is the kind of the column it meets (a whole number for an integer or real-valued column, text for a
text column, ...): any other fact keeps a rule of its own, written as before.
"""
from __future__ import annotations

import math
from typing import Any, Iterable, Optional

import pandas as pd

from tolvin_duckdb.concept_helpers import ConceptReference, EntityCreation
from tolvin_duckdb.expression import PropertyReference, PropertyReferenceCall, RelationshipCall
from tolvin_duckdb.query_values import is_numpy_scalar

__all__ = ["FactGroup", "group_fact_rules", "write_fact_tables", "note_registered_names"]

# The model's state: shape -> (stand-in rule, table name); and rule id -> the name its group was registered under.
_STAND_INS = "_fact_rule_stand_ins"
_REGISTERED_AS = "_registered_under"
_READ = "_recorded_fact_read"

# The fewest facts of one shape that are worth a table.
_MIN_GROUP = 2

_INTEGER_TYPES = frozenset(("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                            "UINTEGER", "UBIGINT"))
_KIND_SQL = {"int": _INTEGER_TYPES, "str": frozenset(("VARCHAR",)), "float": frozenset(("DOUBLE", "FLOAT")),
             "bool": frozenset(("BOOLEAN",))}
_PANDAS_DTYPE = {"int": "int64", "str": "object", "float": "float64", "bool": "bool"}

_REFERENCE_KEYS = frozenset(("concept", "alias", "is_optional", "_auto_alias", "lookup_fields", "_traversed_targets",
                             "relationship_path"))
_PROPERTY_REFERENCE_KEYS = frozenset(("concept_ref", "name", "_name", "prop_obj", "_traversed_targets",
                                      "relationship_path"))
_CREATION_KEYS = frozenset(("_concept", "_properties", "_var_name"))
_CALL_KEYS = frozenset(("rel", "args", "is_optional"))


class _NotAShape(Exception):
    """The head is not a literal fact this module can write as a row."""


class FactGroup:
    """Facts of one shape: the rules, their values as rows, and the rule registered for all of them."""

    def __init__(self, shape: tuple, rules: list, rows: list, kinds: list) -> None:
        self.shape = shape
        self.rules = rules
        self.rows = rows
        self.kinds = kinds
        self.stand_in: Any = None
        self.table: str = ""


# --- the shape of one head ------------------------------------------------------------------------------------


def _sql_type(prop: Any) -> Optional[str]:
    if prop is None or getattr(prop, "is_concept_to_concept", False):
        return None
    target = getattr(prop, "target_type", None)
    sql = getattr(target, "sql_type", None)
    return str(sql).upper() if isinstance(sql, str) else None


def _kind(value: Any, prop: Any) -> tuple[str, Any]:
    """The kind of a literal value meeting the column of `prop`, and the value as a plain Python one."""
    if is_numpy_scalar(value):
        value = value.item()
    kind = {bool: "bool", int: "int", str: "str", float: "float"}.get(type(value))
    sql_type = _sql_type(prop)
    if kind == "int" and sql_type in _KIND_SQL["float"] and abs(value) <= 2**53:
        # A whole number met by a real-valued column is that real number, exactly.
        kind, value = "float", float(value)
    if kind is None or sql_type not in _KIND_SQL[kind]:
        raise _NotAShape()
    if kind == "int" and not -(2**63) <= value < 2**63:
        raise _NotAShape()
    if kind == "float" and not math.isfinite(value):
        raise _NotAShape()
    if kind == "str" and "\x00" in value:
        # Facts cannot carry a NUL: written as a rule of its own, the fact is refused saying so.
        raise _NotAShape()
    return kind, value


def _plain_keys(node: Any, allowed: frozenset) -> dict:
    fields = object.__getattribute__(node, "__dict__")
    if not set(fields) <= allowed:
        raise _NotAShape()
    return fields


class _Reader:
    """Reads one head: its shape (members, fields, value kinds) and its values, in a fixed order."""

    def __init__(self) -> None:
        self.values: list = []
        self.kinds: list = []
        self.references: list = []

    def literal(self, value: Any, prop: Any) -> str:
        kind, plain = _kind(value, prop)
        self.values.append(plain)
        self.kinds.append(kind)
        return kind

    def reference(self, ref: Any) -> tuple:
        if type(ref) is not ConceptReference:
            raise _NotAShape()
        fields = _plain_keys(ref, _REFERENCE_KEYS)
        if fields.get("relationship_path") is not None or fields.get("is_optional") or fields.get("_traversed_targets"):
            raise _NotAShape()
        lookup = fields.get("lookup_fields")
        if not lookup:
            raise _NotAShape()
        concept = fields["concept"]
        properties = getattr(concept, "properties", None) or {}
        # The same reference met twice names one entity: the shape keeps which places share it.
        place = next((i for i, seen in enumerate(self.references) if seen is ref), None)
        if place is not None:
            return ("same", place)
        self.references.append(ref)
        kinds = tuple((name, self.literal(value, properties.get(name))) for name, value in lookup.items())
        return ("lookup", id(concept), kinds)

    def head(self, head: Any) -> tuple:
        if type(head) is EntityCreation:
            fields = _plain_keys(head, _CREATION_KEYS)
            concept = fields["_concept"]
            properties = getattr(concept, "properties", None) or {}
            kinds = tuple((name, self.literal(value, properties.get(name)))
                          for name, value in fields["_properties"].items())
            return ("new", id(concept), kinds)
        if type(head) is PropertyReferenceCall:
            prop_ref = head.prop_ref
            if type(prop_ref) is not PropertyReference:
                raise _NotAShape()
            fields = _plain_keys(prop_ref, _PROPERTY_REFERENCE_KEYS)
            if fields.get("relationship_path") is not None or fields.get("_traversed_targets"):
                raise _NotAShape()
            prop = fields["prop_obj"]
            if prop is None or getattr(prop, "semiring", None) is not None:
                raise _NotAShape()
            source = self.reference(fields["concept_ref"])
            target = head.target
            if isinstance(target, ConceptReference):
                end = self.reference(target)
            elif isinstance(target, (tuple, list)):
                raise _NotAShape()
            else:
                end = ("value", self.literal(target, prop))
            return ("value_of", id(prop), fields["name"], source, end)
        if type(head) is RelationshipCall:
            fields = _plain_keys(head, _CALL_KEYS)
            if fields.get("is_optional") or getattr(fields["rel"], "semiring", None) is not None:
                raise _NotAShape()
            ends = tuple(self.reference(arg) for arg in fields["args"])
            return ("link", id(fields["rel"]), ends)
        raise _NotAShape()


def _read_fact(rule: Any) -> Optional[tuple]:
    """(shape, values, kinds) of a rule that records one literal fact, else None.

    A fact's head is read once: the reading is kept on the rule, with the head it was read from.
    """
    query = getattr(rule, "query", None)
    if query is None or list(getattr(query, "filters", None) or ()) or getattr(query, "projections", None):
        return None
    consequences = list(getattr(rule, "consequences", None) or ())
    if len(consequences) != 1:
        return None
    head = consequences[0]
    kept = rule.__dict__.get(_READ)
    if kept is not None and kept[0] is head:
        return kept[1]
    reader = _Reader()
    try:
        shape = reader.head(head)
        fact = (shape, reader.values, reader.kinds) if reader.values else None
    except _NotAShape:
        fact = None
    rule.__dict__[_READ] = (head, fact)
    return fact


# --- the groups -----------------------------------------------------------------------------------------------


def group_fact_rules(rules: Iterable[Any]) -> tuple[list, list]:
    """The rules to register one by one, in order, and the groups of facts to register as one rule each."""
    by_shape: dict = {}
    single: list = []
    read = []
    for rule in rules:
        fact = _read_fact(rule)
        read.append((rule, fact))
        if fact is not None:
            by_shape.setdefault(fact[0], []).append(rule)
    groups: dict = {}
    for rule, fact in read:
        if fact is None or len(by_shape[fact[0]]) < _MIN_GROUP:
            single.append(rule)
            continue
        shape, values, kinds = fact
        group = groups.get(shape)
        if group is None:
            group = groups[shape] = FactGroup(shape, [], [], kinds)
        group.rules.append(rule)
        group.rows.append(values)
    return single, list(groups.values())


# --- the stand-in rule ----------------------------------------------------------------------------------------


def _table_name(model: Any, number: int) -> str:
    return "__recorded_facts_" + format(id(model), "x") + "_" + str(number)


class _Writer:
    """Builds the head of the stand-in rule from a head of the group, its values read from the table."""

    def __init__(self, wrapper: Any) -> None:
        from tolvin_duckdb.wrapper import DataColumnReference

        self._column = DataColumnReference
        self._wrapper = wrapper
        self._next = 0
        self._references: list = []

    def column(self) -> Any:
        column = self._column(self._wrapper, "c" + str(self._next))
        self._next += 1
        return column

    def reference(self, ref: Any) -> Any:
        for original, copy in self._references:
            if original is ref:
                return copy
        fields = object.__getattribute__(ref, "__dict__")
        copy = fields["concept"].lookup(**{name: self.column() for name in fields["lookup_fields"]})
        self._references.append((ref, copy))
        return copy

    def head(self, head: Any) -> Any:
        if type(head) is EntityCreation:
            copy = object.__new__(EntityCreation)
            copy.__dict__.update(head.__dict__)
            copy.__dict__["_properties"] = {name: self.column() for name in head.__dict__["_properties"]}
            return copy
        if type(head) is PropertyReferenceCall:
            prop_ref = head.prop_ref
            fields = object.__getattribute__(prop_ref, "__dict__")
            source = self.reference(fields["concept_ref"])
            target = head.target
            value = self.reference(target) if isinstance(target, ConceptReference) else self.column()
            return PropertyReferenceCall(PropertyReference(source, fields["name"], fields["prop_obj"]), value)
        fields = object.__getattribute__(head, "__dict__")
        return RelationshipCall(fields["rel"], tuple(self.reference(arg) for arg in fields["args"]))


def _stand_in(model: Any, group: FactGroup) -> Any:
    """The rule registered for the group, kept per shape so that its name stays the same."""
    from tolvin_duckdb.compiler.datalog_rule import DatalogRule
    from tolvin_duckdb.query import Query
    from tolvin_duckdb.wrapper import DataFrameWrapper

    kept = model.__dict__.setdefault(_STAND_INS, {})
    known = kept.get(group.shape)
    if known is not None:
        return known
    table = _table_name(model, len(kept) + 1)
    frame = pd.DataFrame(columns=["c" + str(i) for i in range(len(group.kinds))])
    wrapper = DataFrameWrapper(frame, name=table, model=model)
    head = _Writer(wrapper).head(group.rules[0].consequences[0])
    rule = DatalogRule([head], Query(model, []))
    kept[group.shape] = (rule, table)
    return kept[group.shape]


def _raw_connection(con: Any) -> Any:
    # The proxy would count the table written here as data written by the user, and ask for the rules again.
    try:
        return object.__getattribute__(con, "__dict__").get("_con", con)
    except AttributeError:
        return con


def write_fact_tables(model: Any, groups: list) -> None:
    """Give each group its stand-in rule and write its values to the stand-in's table, one row per fact."""
    from tolvin_duckdb.loader_helpers import quote_identifier

    con = _raw_connection(model.con)
    for group in groups:
        group.stand_in, group.table = _stand_in(model, group)
        columns = ["c" + str(i) for i in range(len(group.kinds))]
        frame = pd.DataFrame({
            column: pd.Series([row[i] for row in group.rows], dtype=_PANDAS_DTYPE[kind])
            for i, (column, kind) in enumerate(zip(columns, group.kinds))
        })
        view = "__recorded_facts_frame"
        con.register(view, frame)
        try:
            con.execute("CREATE OR REPLACE TABLE " + quote_identifier(group.table) + " AS SELECT * FROM "
                        + quote_identifier(view))
        finally:
            con.unregister(view)


def note_registered_names(rules: Iterable[Any], groups: Iterable[FactGroup], registered: set) -> None:
    """Mark each fact of a registered group with the name its group was registered under; clear the mark on
    every other rule (registered on its own)."""
    from tolvin_duckdb.compiler.datalog_catalog_sync import registered_rule_name

    for rule in rules:
        if _REGISTERED_AS in getattr(rule, "__dict__", ()):
            del rule.__dict__[_REGISTERED_AS]
    for group in groups:
        if id(group) in registered:
            name = registered_rule_name(group.stand_in)
            for rule in group.rules:
                rule.__dict__[_REGISTERED_AS] = name


def registered_under(rule: Any) -> Optional[str]:
    """The name of the rule the engine holds for this fact's group, or None when it holds the rule itself."""
    return getattr(rule, "__dict__", {}).get(_REGISTERED_AS)
