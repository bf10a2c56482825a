"""Alias-insensitive plan-cache keys.

Every rebuild of a query draws fresh aliases from the model's counter, so the raw
AST text of two builds differs only in those names. The key is the AST text taken
while counter-generated concept aliases carry canonical names and unions carry
digests of their own text; literals stay, so each key names one plan.

The serializer is passed in by the caller, which keeps this module out of the
compiler's import cycle. The caller's own objects are serialised (no clone whose
faithfulness would matter) and every alias is put back before returning.
"""
from __future__ import annotations

import hashlib
from typing import Any, Callable, Iterator, Optional

_CANON_PREFIX = "__marlock"
_UNION_PREFIX = _CANON_PREFIX + "u"
_CANON_TAG = "c\x00"
_RAW_TAG = "r\x00"

_STOP_TYPES = frozenset(
    {
        "CallableDict", "Concept", "DataFrameWrapper", "ForeignKey", "Model", "PathTraversal",
        "Property", "Relationship", "RpqPathResult", "RpqQuery", "Type",
    }
)
_SKIP_ATTRS = frozenset(
    {
        "_model", "con", "concept", "model", "pattern", "prop_obj", "properties", "ref_obj",
        "rel", "traversal", "type_obj",
    }
)
_TRAVERSAL_TYPES = ("PathTraversal", "RpqPathResult")
_PRIMITIVES = (str, bytes, bytearray, int, float, complex, bool)
_CONTAINERS = (list, tuple, set, frozenset)


def _stored_attributes(obj: Any) -> Optional[dict]:
    try:
        return object.__getattribute__(obj, "__dict__")
    except AttributeError:
        return None


_LEAF, _CONTAINER, _MAPPING, _FOREIGN, _STOP, _REFERENCE, _UNION, _OBJECT = range(8)
_CLASS_ROLES: dict = {}


def _class_role(cls: type) -> int:
    if cls is type(None) or issubclass(cls, _PRIMITIVES):
        role = _LEAF
    elif issubclass(cls, _CONTAINERS):
        role = _CONTAINER
    elif issubclass(cls, dict):
        role = _MAPPING
    elif not (getattr(cls, "__module__", None) or "").startswith("tolvin_duckdb"):
        role = _FOREIGN
    elif cls.__name__ in _STOP_TYPES:
        role = _STOP
    elif cls.__name__ == "ConceptReference":
        role = _REFERENCE
    elif cls.__name__ == "UnionQuery":
        role = _UNION
    else:
        role = _OBJECT
    _CLASS_ROLES[cls] = role
    return role


def _walk(
    obj: Any,
    seen: set,
    out: list,
    unions: list,
    traversals: Optional[list] = None,
) -> None:
    """Collect concept references, unions and (optionally) traversals reachable from `obj`.

    Visits depth first, an object before what it refers to, attributes in the order
    they were set. An explicit stack keeps deep trees off the interpreter's call stack.
    """

    def children(value: Any) -> Optional[Iterator]:
        # Kinds are tested on the type (isinstance would also ask a property
        # reference for its __class__, through its Python-level attribute hook),
        # and each class's role is worked out once.
        cls = type(value)
        role = _CLASS_ROLES.get(cls)
        if role is None:
            role = _class_role(cls)
        if role == _LEAF:
            return None
        if id(value) in seen:
            return None
        seen.add(id(value))
        if role == _CONTAINER:
            return iter(list(value))
        if role == _MAPPING:
            return iter(list(value.values()))
        if role == _FOREIGN:
            return None
        if role == _STOP:
            if traversals is not None and cls.__name__ in _TRAVERSAL_TYPES:
                traversals.append(value)
            return None
        if role == _REFERENCE:
            out.append(value)
        elif role == _UNION:
            unions.append(value)
        fields = _stored_attributes(value)
        if not fields:
            return None
        return _attribute_values(list(fields.items()))

    def _attribute_values(items: list) -> Iterator:
        for attr, attr_value in items:
            if attr in _SKIP_ATTRS:
                # A traversal reached only through a skipped attribute is still a
                # variable of the query; collected lazily, in attribute order.
                if (
                    traversals is not None
                    and type(attr_value).__name__ in _TRAVERSAL_TYPES
                    and id(attr_value) not in seen
                ):
                    seen.add(id(attr_value))
                    traversals.append(attr_value)
                continue
            yield attr_value

    stack: list = [iter((obj,))]
    while stack:
        try:
            value = next(stack[-1])
        except StopIteration:
            stack.pop()
            continue
        nested = children(value)
        if nested is not None:
            stack.append(nested)


def _union_digest_name(text: str) -> str:
    return _UNION_PREFIX + hashlib.blake2b(text.encode("utf-8"), digest_size=16).hexdigest()


def _callable_alias(name: str, ref: Any) -> Any:
    from tolvin_duckdb.concept_helpers import CallableString

    return CallableString(name, ref)


def canonical_plan_cache_key(
    query: Any, serialize_query: Callable[[Any], str], walked: Optional[tuple] = None
) -> str:
    """`walked`: the (references, unions) of an unchanged query's walk, when one was just made."""
    return canonical_plan_cache_key_and_aliases(query, serialize_query, walked)[0]


def canonical_plan_cache_key_and_aliases(
    query: Any, serialize_query: Callable[[Any], str], walked: Optional[tuple] = None
) -> tuple[str, tuple]:
    """The key, and the aliases the key replaced by canonical names, in the order of those names.

    Two queries of one key differ at most in those aliases; the compiled SQL still spells the aliases of
    the query it was compiled for, and so may the names of its result columns.
    """
    if walked is None:
        refs: list = []
        unions: list = []
        _walk(query, set(), refs, unions)
    else:
        refs, unions = walked

    order: list = []
    eligible: dict = {}
    by_alias: dict = {}
    for ref in refs:
        fields = _stored_attributes(ref) or {}
        alias = fields.get("alias")
        if not isinstance(alias, str):
            continue
        text = str.__str__(alias)
        if text not in eligible:
            eligible[text] = True
            order.append(text)
            by_alias[text] = []
        by_alias[text].append(ref)
        if not fields.get("_auto_alias", False):
            eligible[text] = False

    union_aliases = []
    for union in unions:
        alias = getattr(union, "alias", None)
        if isinstance(alias, str):
            union_aliases.append(str.__str__(alias))

    if any(text.startswith(_CANON_PREFIX) for text in order + union_aliases):
        return _RAW_TAG + serialize_query(query), ()

    renames: list = []
    replaced: list = []
    index = 0
    for text in order:
        if not eligible[text]:
            continue
        replaced.append(text)
        canonical = _CANON_PREFIX + str(index)
        index += 1
        for ref in by_alias[text]:
            renames.append((ref, _stored_attributes(ref)["alias"], canonical))

    if not renames and not unions:
        return _RAW_TAG + serialize_query(query), ()

    restore: list = []
    signatures: list = []
    try:
        for ref, stored, canonical in renames:
            restore.append((ref, stored))
            ref.alias = _callable_alias(canonical, ref)
        # Inner unions come later in walk order: signing backwards names an inner
        # union by its digest before the outer union's text is taken.
        for union in reversed(unions):
            alias = getattr(union, "alias", None)
            if not isinstance(alias, str):
                continue
            try:
                text = serialize_query(union)
            except Exception:
                continue
            digest_name = _union_digest_name(text)
            restore.append((union, alias))
            union.alias = digest_name
            signatures.append(text)
        body = serialize_query(query)
        return _CANON_TAG + body + "".join("\x00" + text for text in signatures), tuple(replaced)
    finally:
        for obj, previous in restore:
            obj.alias = previous


def canonical_signature(query: Any, serialize_query: Callable[[Any], str]) -> str:
    """A structural identity of a query that is stable across rebuilds."""
    return canonical_plan_cache_key(query, serialize_query)
