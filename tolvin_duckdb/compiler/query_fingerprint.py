"""A structural snapshot of a query, so a warm run can skip re-serialising it.

A query and its expression nodes stay mutable after a run (`where`, `select`,
an aggregate's `per`, a reference's alias), so a plan remembered on the query is
only reused while the snapshot taken when it was remembered still equals a new
one. The snapshot records every attribute of every node reachable from the
query: plain values by type and value, nodes by the order they were first met
(so shared nodes stay shared), schema objects (concepts, properties, the model)
by identity; their changes mark the model's schema dirty, which empties the plan
cache the plan came from. Anything whose changes the snapshot cannot see (a
DataFrame, a function, a foreign mutable object) makes the query unsnapshottable:
such a query always takes the full road.

    fingerprint(query) == fingerprint(query)     # nothing changed
    query.where(p.age > 3); fingerprint(query)   # differs: the filters list grew
"""
from __future__ import annotations

import datetime
import decimal
import enum
import fractions
import uuid
from typing import Any, Optional

from tolvin_duckdb.compiler.alias_canon import _stored_attributes

# Schema objects: named by identity only. Each of their changes marks the schema dirty.
_SCHEMA_TYPES = frozenset(
    {"CallableDict", "Concept", "ForeignKey", "JoinTable", "Model", "Property", "Relationship", "Type"}
)
# The remembered plan itself is no part of what the plan was compiled from.
_NOT_SNAPSHOT = frozenset({"_warm_plan"})
_LEAVES = (str, bytes, int, float, complex, bool, type(None))
# Leaves whose value, with their exact type, is their spelling (no float: see `_token`).
_EXACT_PLAIN = frozenset({str, int, bool, bytes, type(None)})
_IMMUTABLE_FOREIGN = (
    datetime.date, datetime.time, datetime.timedelta, decimal.Decimal, fractions.Fraction, uuid.UUID, enum.Enum,
)

_LEAF, _SEQUENCE, _SET, _MAPPING, _SCHEMA, _NODE, _FROZEN, _OPAQUE = range(8)
_ROLES: dict = {}


class _Opaque(Exception):
    """The query holds something whose changes a snapshot cannot see."""


def _numpy_scalar_type() -> Optional[type]:
    try:
        import numpy
    except ImportError:
        return None
    return numpy.generic


_NUMPY_SCALAR = _numpy_scalar_type()


def _role(cls: type) -> int:
    role = _ROLES.get(cls)
    if role is not None:
        return role
    if issubclass(cls, _LEAVES):
        role = _LEAF
    elif issubclass(cls, (list, tuple)):
        role = _SEQUENCE
    elif issubclass(cls, (set, frozenset)):
        role = _SET
    elif cls.__name__ in _SCHEMA_TYPES and (cls.__module__ or "").startswith("tolvin_duckdb"):
        role = _SCHEMA
    elif issubclass(cls, dict):
        role = _MAPPING
    elif issubclass(cls, _IMMUTABLE_FOREIGN) or (_NUMPY_SCALAR is not None and issubclass(cls, _NUMPY_SCALAR)):
        role = _FROZEN
    elif (cls.__module__ or "").startswith("tolvin_duckdb"):
        role = _NODE
    else:
        role = _OPAQUE
    _ROLES[cls] = role
    return role


def fingerprint(query: Any) -> Optional[tuple]:
    """The snapshot of everything reachable from `query`, or None when it cannot be taken."""
    out: list = []
    order: dict = {}
    try:
        _visit(query, out, order)
    except (_Opaque, RecursionError):
        return None
    return tuple(out)


def _token(value: Any, cls: type, role: int) -> tuple:
    # The type too: 1, 1.0 and True are equal but serialise differently. Floats and foreign
    # values by their spelling: 0.0 equals -0.0, Decimal("1.0") equals Decimal("1.00"), two
    # times in different zones can be equal, and NaN equals nothing, itself included.
    if role == _FROZEN or cls is float or cls is complex or isinstance(value, (float, complex)):
        return (cls, repr(value))
    return (cls, value)


def _visit(value: Any, out: list, order: dict) -> None:
    cls = type(value)
    role = _role(cls)
    if role == _LEAF or role == _FROZEN:
        out.append(_token(value, cls, role))
        return
    if role == _SCHEMA:
        out.append(("schema", id(value)))
        return
    if role == _OPAQUE:
        raise _Opaque(cls)
    seen = order.get(id(value))
    if seen is not None:
        out.append(("again", seen))
        return
    order[id(value)] = len(order)
    if role == _SEQUENCE:
        out.append((cls, len(value)))
        for item in value:
            _visit(item, out, order)
        return
    if role == _SET:
        items = list(value)
        roles = [_role(type(item)) for item in items]
        if not all(role in (_LEAF, _FROZEN) for role in roles):
            raise _Opaque(cls)
        out.append((cls, frozenset(_token(item, type(item), role) for item, role in zip(items, roles))))
        return
    if role == _MAPPING:
        out.append((cls, len(value)))
        for key, item in value.items():
            _visit(key, out, order)
            _visit(item, out, order)
        return
    fields = _stored_attributes(value)
    if fields is None:
        raise _Opaque(cls)
    out.append(cls)
    for name, item in fields.items():
        if name in _NOT_SNAPSHOT:
            continue
        out.append(name)
        kind = type(item)
        if kind in _EXACT_PLAIN:
            # Most attributes are names and numbers: taken here, not in a call of their own.
            out.append((kind, item))
        else:
            _visit(item, out, order)
    out.append(None)
