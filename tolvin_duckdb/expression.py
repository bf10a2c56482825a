"""Expression tree of the modelling language.

Every value a caller writes in a query, rule or requirement becomes a node of this
tree. Operators on nodes build new nodes instead of answering, so `==` yields a
filter and a truth test fails loudly. Classes of other subsystems (properties,
relationships, concepts, path patterns) derive from `BaseExpression`, so this
module cannot import them: each of those modules registers with it (`register`)
what the tree needs from it, and the tree looks the entries up when an operation
runs.
"""

from __future__ import annotations

import re
import sys
from typing import Any, Iterable, Iterator, Optional

from tolvin_duckdb.flag_values import refuse_non_boolean_flag_value
from tolvin_duckdb.long_chains import balance_chain_root
from tolvin_duckdb.query_values import is_missing

# --- classes and functions of later subsystems ---------------------------------------

_REGISTERED: dict[str, Any] = {}


def register(**members: Any) -> None:
    """Offer the tree classes or functions of a subsystem built on it, by name.

    The concept, declaration and path-pattern modules call this when they load,
    so every instance of a registered class was made after its registration.
    """
    _REGISTERED.update(members)


def registered(name: str) -> Any:
    """The class or function registered under `name`."""
    try:
        return _REGISTERED[name]
    except KeyError:
        raise LookupError(
            f"{name!r} is not registered with the expression tree; import tolvin_duckdb, "
            "which loads every subsystem, before building expressions"
        ) from None


def is_registered_kind(obj: Any, *names: str) -> bool:
    """Whether `obj` is an instance of a class registered under one of `names`.

    A class nobody registered has no instances yet, so it matches nothing.
    """
    for name in names:
        cls = _REGISTERED.get(name)
        if cls is not None and isinstance(obj, cls):
            return True
    return False


# --- reading and walking the tree ----------------------------------------------------

_MISSING = object()
_CLASS_DEFINES: dict = {}

# Fields that hold a list of nodes. The items of a call's `args` may themselves be
# lists (the values of one multi-valued argument), which stand for their items.
_SEQUENCE_FIELDS = frozenset({"exprs", "args", "_per", "_filters"})
_NESTED_SEQUENCE_FIELDS = frozenset({"args"})
_PLAIN_VALUES = (int, float, str, bytes)


def stored(obj: Any, name: str, default: Any = None) -> Any:
    """What `obj` stores under `name` (on itself or its class); never a dynamic lookup.

    A property reference answers an attribute it lacks by building a traversal,
    and a concept or variable answers with one of its properties: walks and
    probes of the tree read only what is stored. An object without a `__dict__`
    (a number, a string, a list) is asked plainly.
    """
    try:
        fields = object.__getattribute__(obj, "__dict__")
    except AttributeError:
        return getattr(obj, name, default)
    if name in fields:
        return fields[name]
    # Class-level attributes (such as a traversal's `_var_prefix`) are not dynamic.
    # Most names asked for are on neither the object nor its class: the answer is
    # remembered per class, so a miss costs a dictionary lookup, not an exception.
    cls = type(obj)
    on_class = _CLASS_DEFINES.get((cls, name))
    if on_class is None:
        on_class = any(name in vars(base) for base in cls.__mro__)
        _CLASS_DEFINES[(cls, name)] = on_class
    if not on_class:
        return default
    try:
        return object.__getattribute__(obj, name)
    except AttributeError:
        return default


def concept_ancestors(concept: Any) -> Iterator[Any]:
    """Every concept `concept` extends, directly or through others, nearest first and each once:
    a loop in `extends` ends the walk instead of running it forever."""
    pending = list(stored(concept, "extends", None) or ())
    seen: set[int] = set()
    while pending:
        current = pending.pop(0)
        if id(current) in seen:
            continue
        seen.add(id(current))
        yield current
        pending.extend(stored(current, "extends", None) or ())


def has_three_ends(rel: Any) -> bool:
    """Whether the relationship `rel` links three concepts: a source, a middle end and a target."""
    return len(stored(rel, "concepts_and_roles", None) or ()) == 3


def children(node: Any, fields: Optional[Iterable[str]] = None) -> Iterator[Any]:
    """The operands of `node`, field by field: those its class declares (`_child_fields`), or `fields`.

    A field `node` does not store is passed over; a single-node field is given as
    stored (None included), a list field item by item (none for None), and a list
    inside `args` item by item too. A walk whose fields are fixed passes them.

    >>> [str(c) for c in children(Expression(1, "+", 2))]
    ['1', '2']
    """
    if fields is None:
        fields = getattr(type(node), "_child_fields", ())
    for name in fields:
        value = stored(node, name, _MISSING)
        if value is _MISSING:
            continue
        if name not in _SEQUENCE_FIELDS:
            yield value
            continue
        for item in value or ():
            if isinstance(item, list) and name in _NESTED_SEQUENCE_FIELDS:
                yield from item
            else:
                yield item


def walk(node: Any, fields: Optional[Iterable[str]] = None) -> Iterator[Any]:
    """`node` and every node below it (see `children`), depth first in field order, each once.

    >>> [str(n) for n in walk(Expression(Expression(1, "+", 2), "*", 3))]
    ['((1 + 2) * 3)', '(1 + 2)', '1', '2', '3']
    """
    names = None if fields is None else tuple(fields)
    seen: set[int] = set()
    pending = [node]
    while pending:
        current = pending.pop()
        if current is None:
            continue
        if not isinstance(current, _PLAIN_VALUES):
            # A subtree shared by two parents is walked once; equal plain values each count.
            if id(current) in seen:
                continue
            seen.add(id(current))
        yield current
        pending.extend(reversed(list(children(current, names))))


def _read_plain(obj: Any, name: str, default: Any = None) -> Any:
    """Read an optional attribute without starting a chained traversal.

    Probing a property reference for an attribute it lacks would otherwise build
    implicit variables and consume the model's alias counter.
    """
    if isinstance(obj, PropertyReference):
        try:
            return object.__getattribute__(obj, name)
        except AttributeError:
            return default
    return getattr(obj, name, default)


def _is_concept_or_reference(obj: Any) -> bool:
    return is_registered_kind(obj, "Concept", "ConceptReference")


def _is_concept_reference(obj: Any) -> bool:
    return is_registered_kind(obj, "ConceptReference")


_NUMERIC_TYPE_PREFIXES = ("int", "float", "number", "decimal", "double", "bigint")


def _refuse_text_against_number(node: Any, op: str, other: Any, verb: str = "compared with") -> None:
    """A numeric property ordered against text that is no number: refused when the query is built.

    Left to run, the comparison fails inside DuckDB with a conversion error that
    names neither the property nor the query.
    """
    if not isinstance(other, str):
        return
    try:
        fields = object.__getattribute__(node, "__dict__")
    except AttributeError:
        return
    prop = fields.get("prop_obj")
    if prop is None or getattr(prop, "is_concept_to_concept", False):
        return
    target = getattr(prop, "target_type", None)
    type_name = str(getattr(target, "name", target) or "")
    if not type_name.lower().startswith(_NUMERIC_TYPE_PREFIXES):
        return
    try:
        float(other)
        return
    except ValueError:
        pass
    owner = getattr(fields.get("concept_ref"), "_concept_name", None) or getattr(
        getattr(fields.get("concept_ref"), "concept", None), "_concept_name", "?"
    )
    raise TypeError(
        str(owner) + "." + str(fields.get("name")) + " is a number (" + type_name + "), so it cannot be " + verb
        + " the text " + repr(other[:80]) + " (" + op + "). Use a number, e.g. " + str(fields.get("name")) + " "
        + op + " 30."
    )


class ArithmeticOperators:
    """Arithmetic on a node or a declaration builds an Expression node, in both operand orders."""

    # A numeric property with text that is no number fails inside the database, naming neither.
    def __add__(self, other):
        _refuse_text_against_number(self, "+", other, "combined with")
        return Expression(self, "+", other)

    def __sub__(self, other):
        _refuse_text_against_number(self, "-", other, "combined with")
        return Expression(self, "-", other)

    def __mul__(self, other):
        _refuse_text_against_number(self, "*", other, "combined with")
        return Expression(self, "*", other)

    def __truediv__(self, other):
        _refuse_text_against_number(self, "/", other, "combined with")
        return Expression(self, "/", other)

    def __radd__(self, other):
        _refuse_text_against_number(self, "+", other, "combined with")
        return Expression(other, "+", self)

    def __rsub__(self, other):
        _refuse_text_against_number(self, "-", other, "combined with")
        return Expression(other, "-", self)

    def __rmul__(self, other):
        _refuse_text_against_number(self, "*", other, "combined with")
        return Expression(other, "*", self)

    def __rtruediv__(self, other):
        _refuse_text_against_number(self, "/", other, "combined with")
        return Expression(other, "/", self)


class BaseExpression(ArithmeticOperators):
    """Root of every expression node: operators build nodes, truth tests are refused."""

    # The fields holding this node's operands (see `children`); a leaf holds none.
    _child_fields: tuple[str, ...] = ()

    def __gt__(self, other):
        _refuse_text_against_number(self, ">", other)
        return Expression(self, ">", other)

    def __lt__(self, other):
        _refuse_text_against_number(self, "<", other)
        return Expression(self, "<", other)

    def __ge__(self, other):
        _refuse_text_against_number(self, ">=", other)
        return Expression(self, ">=", other)

    def __le__(self, other):
        _refuse_text_against_number(self, "<=", other)
        return Expression(self, "<=", other)

    def __eq__(self, other):
        if other is self:
            return True
        if _is_relation_declaration(other) and caller_is_internal_ast_code():
            return False
        return Expression(self, "=", other)

    def __ne__(self, other):
        if other is self:
            return False
        if _is_relation_declaration(other) and caller_is_internal_ast_code():
            return True
        return Expression(self, "!=", other)

    def __hash__(self):
        return id(self)

    def __bool__(self):
        raise TypeError(
            "Tolvin expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on "
            "the operand(s), which can't be overloaded) -- use `&` for and, `|` for or, and "
            "not_(...)/`~` for not: (a & b) not (a and b), (a | b) not (a or b), not_(a)/~a not "
            "(not a)."
        )

    def isin(self, collection):
        if not isinstance(collection, (list, tuple, set, frozenset)):
            raise TypeError(
                "isin() requires a list/tuple/set/frozenset, got " + type(collection).__name__
            )
        return Expression(self, "in", collection)

    def not_in(self, collection):
        if not isinstance(collection, (list, tuple, set, frozenset)):
            raise TypeError(
                "not_in() requires a list/tuple/set/frozenset, got " + type(collection).__name__
            )
        # Identity, not ==: elements may be nodes whose == builds a filter.
        if any(is_missing(value) for value in collection):
            raise ValueError(
                "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list "
                "matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost "
                "never what 'exclude these values' means. Drop None from the list first, e.g. "
                "not_in([v for v in values if v is not None])."
            )
        return Expression(self, "not in", collection)

    def __and__(self, other):
        return Expression(self, "&", other)

    def __or__(self, other):
        return Expression(self, "|", other)

    def _is_boolean_valued(self) -> bool:
        if isinstance(self, Expression):
            return isinstance(self.op, str) and self.op in (
                ">", "<", ">=", "<=", "=", "==", "!=", "in", "not in", "&", "|",
            )
        if isinstance(
            self, (NegatedExpression, PresenceExpression, RelationshipCall, PropertyReferenceCall)
        ):
            return True
        if _is_concept_or_reference(self):
            return True
        if not isinstance(self, PropertyReference):
            return False
        prop = _read_plain(self, "prop_obj")
        if prop is None or not prop:
            return False
        target_type = getattr(prop, "target_type", None)
        if target_type is None:
            return False
        if isinstance(target_type, str):
            return target_type.lower() == "boolean"
        type_name = getattr(target_type, "name", None)
        return isinstance(type_name, str) and type_name == "Boolean"

    def __invert__(self):
        if not self._is_boolean_valued():
            raise TypeError(
                "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not "
                "`~(x > 25)` -- always parenthesize: `~(x > 25)`. ~ may only negate an "
                "already-boolean expression (a comparison, &/|-combination, or Boolean "
                "property/relationship) -- not_(...) has no precedence trap and is the safer default."
            )
        return NegatedExpression(self, strict_sql=False)

    def alias(self, alias_name):
        return AliasedExpression(self, alias_name)

    def as_bool(self):
        return PresenceExpression(self)


def _is_relation_declaration(obj: Any) -> bool:
    return is_registered_kind(obj, "Property", "Relationship")


class AliasedExpression(BaseExpression):
    """A node projected under a result column name (expr AS alias_name)."""

    _child_fields = ("expr",)

    def __init__(self, expr, alias_name):
        self.expr = balance_chain_root(expr)
        self.alias_name = alias_name

    def __repr__(self):
        return format(self.expr, "") + " AS " + format(self.alias_name, "")


class PresenceExpression(BaseExpression):
    """A presence test: the wrapped value IS NOT NULL."""

    _child_fields = ("expr",)

    def __init__(self, expr):
        self.expr = expr

    def __repr__(self):
        return "(" + format(self.expr, "") + " IS NOT NULL)"


class DistinctExpression(BaseExpression):
    """DISTINCT over the listed expressions of a projection."""

    _child_fields = ("exprs",)

    def __init__(self, exprs):
        self.exprs = exprs

    def to_sql(self) -> str:
        try:
            wrapped = list(self.exprs)
        except TypeError:
            wrapped = []
        if len(wrapped) != 1 or not callable(_read_plain(wrapped[0], "to_sql")):
            raise NotImplementedError(
                "to_sql is only supported on DistinctExpression wrapping a Query object"
            )
        sql = wrapped[0].to_sql()
        if sql.strip().upper().startswith("SELECT "):
            return re.sub(r"^\s*SELECT\b", "SELECT DISTINCT", sql, count=1, flags=re.IGNORECASE)
        return sql

    def __repr__(self):
        return "DISTINCT " + ", ".join(str(expr) for expr in self.exprs)


class NegatedExpression(BaseExpression):
    """NOT (expr); `strict_sql` picks plain SQL NOT over the NULL-inclusive reading."""

    _child_fields = ("expr",)

    def __init__(self, expr, strict_sql=False):
        expr = balance_chain_root(expr)
        self.strict_sql = strict_sql
        if _contains_isin_with_none(expr):
            raise ValueError(
                "this negates an isin([...]) call whose list contains None -- SQL's NOT IN with a "
                "NULL in the list matches no rows at all (NULL comparisons are UNKNOWN, not "
                "False), which is almost never what 'exclude these values' means. Drop None from "
                "the list first, e.g. isin([v for v in values if v is not None])."
            )
        self.expr = expr

    def __repr__(self):
        return "NOT (" + format(self.expr, "") + ")"


class FunctionCallExpression(BaseExpression):
    """Represents a standard library or custom function call expression."""

    _child_fields = ("args",)

    def __init__(self, func_name, args):
        self.func_name = func_name
        self.args = args

    def __repr__(self):
        return format(self.func_name, "") + "(" + ", ".join(str(arg) for arg in self.args) + ")"


class PropertyReferenceCall(BaseExpression):
    """A traversal assertion: the member reached by `prop_ref` leads to `target`."""

    _child_fields = ("prop_ref", "target")

    def __init__(self, prop_ref, target):
        self.prop_ref = prop_ref
        self.target = target

    def __repr__(self):
        return format(self.prop_ref, "") + "(" + format(self.target, "") + ")"


class RelationshipCall(BaseExpression):
    """Membership of the arguments in the relationship `rel`."""

    _child_fields = ("args",)

    def __init__(self, rel, args):
        self.rel = rel
        self.args = _resolve_navigated_endpoints(rel, args)
        self.is_optional = False

    def optional(self):
        self.is_optional = True
        return self

    def __repr__(self):
        return (
            format(self.rel.name, "") + "(" + ", ".join(str(arg) for arg in self.args) + ")"
        )


class PropertyReference(BaseExpression):
    """A property or relationship as named in a query, reached through a concept or variable."""

    _POTENTIALLY_SHADOWED_METHODS = frozenset(
        {"as_bool", "not_in", "plus", "isin", "ref", "opt", "alias", "label", "repeat", "star"}
    )

    def __init__(self, concept_ref, name, prop_obj):
        self.concept_ref = concept_ref
        self.name = name
        self._name = name
        self.prop_obj = prop_obj

    def __setattr__(self, name, value):
        if name == "semiring":
            prop = self.__dict__.get("prop_obj")
            # The Datalog code reads the semiring from the declaration every reference shares.
            if prop is not None and prop:
                prop.semiring = value
        object.__setattr__(self, name, value)

    def __getattribute__(self, name):
        if name != "name" and name not in PropertyReference._POTENTIALLY_SHADOWED_METHODS:
            return object.__getattribute__(self, name)
        try:
            prop = object.__getattribute__(self, "prop_obj")
        except AttributeError:
            prop = None
        if prop is None or not prop or not getattr(prop, "is_concept_to_concept", False):
            return object.__getattribute__(self, name)
        if name != "name" and not PropertyReference._traversal_target_declares_property(self, name):
            return object.__getattribute__(self, name)
        # The compiler must always get the reference's own operation or name field; a
        # caller gets the target's member of that name, as written.
        frame = sys._getframe(1)
        while frame is not None:
            module = frame.f_globals.get("__name__", "")
            if isinstance(module, str) and module.startswith("tolvin_duckdb.") and (
                module.startswith("tolvin_duckdb.compiler")
                or "ast_serializer" in module
                or module == "tolvin_duckdb.query"
                or "path_rewrite" in module
                or "graph_rewrite" in module
            ):
                return object.__getattribute__(self, name)
            frame = frame.f_back
        try:
            return PropertyReference.__getattr__(self, name)
        except AttributeError:
            return object.__getattribute__(self, name)

    def __getattr__(self, name):
        fields = object.__getattribute__(self, "__dict__")
        prop = fields.get("prop_obj")
        concept_ref = fields.get("concept_ref")
        own_name = fields.get("_name")

        if name == "table_name":
            table = getattr(prop, "table_name", None)
            if table is not None:
                return table
            prop_concept = getattr(prop, "concept", None)
            concept_table = getattr(prop_concept, "table_name", None) if prop_concept is not None else None
            if concept_table is not None:
                return concept_table

        if own_name == "predictions":
            source = _read_plain(concept_ref, "concept")
            if source is None:
                source = concept_ref
            source_props = _read_plain(source, "properties") or {}
            member = source_props.get("predictions_" + name) if hasattr(source_props, "get") else None
            if member is not None:
                return PropertyReference(concept_ref, name, member)

        own_members = getattr(prop, "properties", None) or {}
        if isinstance(name, str) and name in own_members:
            target = self._target_concept(prop, concept_ref)
            if target is not None:
                variable = self._implicit_variable(target, concept_ref, own_name, fields)
                variable.relationship_path = self
                member_ref = PropertyReference(variable, name, own_members[name])
                member_ref.relationship_path = self
                return member_ref

        if name == "relationship_path":
            raise AttributeError("PropertyReference has no attribute 'relationship_path'")

        target = self._target_concept(prop, concept_ref)
        if target is not None:
            variable = self._implicit_variable(target, concept_ref, own_name, fields)
            variable.relationship_path = self
            for holder in [target, *(getattr(target, "extends", None) or [])]:
                holder_props = getattr(holder, "properties", None) or {}
                if name in holder_props:
                    member_ref = PropertyReference(variable, name, holder_props[name])
                    member_ref.relationship_path = self
                    return member_ref
            return getattr(variable, name)

        raise AttributeError(f"PropertyReference '{own_name}' has no attribute '{name}'")

    @staticmethod
    def _target_concept(prop, concept_ref):
        target_name = getattr(prop, "target_concept_name", None)
        if not target_name:
            return None
        model = _get_model(concept_ref)
        if model is None or not model:
            return None
        return model._concepts.get(target_name)

    def _implicit_variable(self, target, concept_ref, own_name, fields):
        traversed = _read_plain(concept_ref, "_traversed_targets") or {}
        if own_name in traversed:
            candidate = traversed[own_name]
        else:
            candidate = fields.get("active_target")
        if isinstance(candidate, tuple) and candidate:
            candidate = candidate[0]
        if candidate is None:
            return _build_concept_ref(target)
        is_reference = _is_concept_reference(candidate)
        if not is_reference and hasattr(candidate, "ref"):
            return _build_concept_ref(candidate)
        return candidate

    def _traversal_target_declares_property(self, name) -> bool:
        fields = object.__getattribute__(self, "__dict__")
        target = PropertyReference._target_concept(fields.get("prop_obj"), fields.get("concept_ref"))
        if target is None:
            return False
        for holder in [target, *(getattr(target, "extends", None) or [])]:
            if name in (getattr(holder, "properties", None) or {}):
                return True
        return False

    def ref(self, alias):
        target_name = self.prop_obj.target_concept_name
        model = _get_model(self.concept_ref)
        target = model._concepts.get(target_name)
        if target is None:
            raise ValueError(f"Target concept '{target_name}' not found for property reference path")
        variable = target.ref(alias)
        variable.relationship_path = self
        return variable

    def __call__(self, *args):
        prop = self.prop_obj
        is_c2c = bool(getattr(prop, "is_concept_to_concept", False))
        roles = getattr(prop, "extra_primitive_roles", None) or ()
        n_roles = len(roles)
        roles_text = ", ".join(str(role[1]) for role in roles)
        weighted = is_c2c and (
            getattr(prop, "target_type", None) is not None
            or getattr(prop, "value_type", None) is not None
        )
        count = len(args)

        if count == 0:
            return PropertyReferenceCall(self, True)

        if count == 1:
            arg = args[0]
            if (
                not is_c2c
                and not getattr(prop, "is_primitive_valued", False)
                and n_roles == 0
                and _names_this_propertys_own_concept(self, arg)
            ):
                return RelationshipCall(prop, (arg,))
            if n_roles > 0 and not is_c2c:
                raise TypeError(
                    f"{prop.name!r} is indexed by {roles_text}, so the dotted form takes "
                    f"{n_roles + 1} arguments ({n_roles} index value(s), value); 1 was given "
                    "(GitHub issue #267)."
                )
            refuse_non_boolean_flag_value(prop, arg)
            return self._record_traversal(arg)

        spelling = "direct call form Prop(source, target, value)"
        registered("raise_if_extra_index_roles_called")(prop, count, 3, spelling)
        if count == 3:
            registered("raise_if_index_role_in_target_position")(prop, args)
        registered("raise_if_weighted_binary_call_omits_value")(prop, args, spelling)

        if count == n_roles + 3 and is_c2c and getattr(prop, "target_type", None) is not None:
            source_ref = PropertyReference(args[0], self._name, prop)
            return PropertyReferenceCall(source_ref, (args[1], args[-1], *args[2:-1]))

        index_values = args[1:-1]
        if (
            count == n_roles + 2
            and weighted
            and not any(_is_concept_or_reference(value) for value in index_values)
        ):
            if getattr(prop, "target_type", None) is not None:
                return PropertyReferenceCall(self, (args[0], args[-1], *index_values))
            return RelationshipCall(prop, (self.concept_ref, *args))

        if n_roles > 0 and count not in (n_roles + 3, n_roles + 2) and weighted:
            raise TypeError(
                f"{prop.name!r} is a weighted-binary relation indexed by {roles_text}, so it takes "
                f"{n_roles + 3} arguments called directly (source, target, {n_roles} index "
                f"value(s), value) or {n_roles + 2} called on an instance (target, {n_roles} index "
                f"value(s), value); {count} were given (GitHub issue #238)."
            )

        if n_roles > 0 and not is_c2c:
            if count == n_roles + 2 and _names_this_propertys_own_concept(self, args[0]):
                return RelationshipCall(prop, args)
            if count == n_roles + 1 and not any(_is_concept_or_reference(a) for a in args):
                return RelationshipCall(prop, (self.concept_ref, *args))
            raise TypeError(
                f"{prop.name!r} is indexed by {roles_text}, so it takes {n_roles + 2} arguments "
                f"called directly (source, {n_roles} index value(s), value) or {n_roles + 1} "
                f"called on an instance ({n_roles} index value(s), value); {count} were given "
                "(GitHub issue #267)."
            )

        if count == 2 and not is_c2c and _names_this_propertys_own_concept(self, args[0]):
            refuse_non_boolean_flag_value(prop, args[1])
            return PropertyReferenceCall(PropertyReference(args[0], self._name, prop), args[1])

        if is_c2c:
            owner = object.__getattribute__(self, "__dict__").get("concept_ref")
            if count == 2 and has_three_ends(prop) and _is_concept_reference(owner):
                # x.rel(middle, target) on a variable: the variable is the source end.
                return RelationshipCall(prop, (owner, *args))
            return RelationshipCall(prop, args)

        return self._record_traversal(args)

    def _record_traversal(self, target):
        owner = self.concept_ref
        if not _is_concept_reference(owner):
            # Reached through the concept itself: the concept and its stored member reference
            # outlive this expression, and a target kept there would become what every later
            # chain through the member (`E.works_on.budget`) reads.
            return PropertyReferenceCall(self, target)
        if _read_plain(owner, "_traversed_targets") is None:
            try:
                owner._traversed_targets = {}
            except AttributeError:
                pass
        traversed = _read_plain(owner, "_traversed_targets")
        if traversed is not None:
            traversed[self._name] = target
        self.active_target = target
        return PropertyReferenceCall(self, target)

    def _reject_union_typed_rpq(self, method_name):
        prop = self.__dict__.get("prop_obj")
        try:
            union_typed = getattr(prop, "_is_union_typed", False)
        except AttributeError:
            union_typed = False
        if union_typed:
            raise NotImplementedError(
                "'" + str(prop.name) + "'." + method_name
                + "() -- RPQ traversal through a concept_union(...)-typed relationship is not "
                "supported yet"
            )

    def label(self, name=None):
        PropertyReference._reject_union_typed_rpq(self, "label")
        return registered("Label")(self, name)

    def repeat(self, min_hops, max_hops=None):
        PropertyReference._reject_union_typed_rpq(self, "repeat")
        # An omitted maximum means exactly `min_hops`, as on Relationship.repeat.
        if max_hops is None:
            max_hops = min_hops
        if min_hops == 0 and max_hops == 0:
            raise ValueError(
                ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for "
                "'0 or more' or .repeat(0, N) for a bounded range"
            )
        return registered("RepeatPattern")(self, min_hops, max_hops)

    def star(self):
        PropertyReference._reject_union_typed_rpq(self, "star")
        return registered("star")(self)

    def plus(self):
        PropertyReference._reject_union_typed_rpq(self, "plus")
        return registered("plus")(self)

    def opt(self):
        PropertyReference._reject_union_typed_rpq(self, "opt")
        return registered("opt")(self)

    def __rshift__(self, other):
        return PropertyReference.label(self) >> other

    def __rrshift__(self, other):
        return other >> PropertyReference.label(self)

    def __repr__(self):
        fields = object.__getattribute__(self, "__dict__")
        return format(fields.get("concept_ref"), "") + "." + str(fields.get("_name"))


class Expression(BaseExpression):
    """Two operands joined by an operator text: comparison, arithmetic, &, |, in, not in."""

    _child_fields = ("left", "right")

    def __init__(self, left, op, right):
        self.left = left
        self.op = op
        self.right = right

    def __repr__(self):
        return (
            "(" + format(self.left, "") + " " + format(self.op, "") + " "
            + format(self.right, "") + ")"
        )


class ExistsExpression(Expression):
    """count(...) != 0 (or == 0 when negated), which the engine runs as EXISTS."""

    def __init__(self, agg, negate=False):
        super().__init__(agg, "==" if negate else "!=", 0)
        self._agg = agg

    def where(self, *filters):
        self._agg.where(*filters)
        return self

    def per(self, *grouping):
        self._agg.per(*grouping)
        return self


def _get_model(ref):
    if isinstance(ref, PropertyReference):
        fields = object.__getattribute__(ref, "__dict__")
        model = fields.get("_model") or fields.get("model")
        return model
    model = getattr(ref, "_model", None)
    if model is None or not model:
        model = getattr(ref, "model", None)
    if model is None:
        concept = _read_plain(ref, "concept")
        if concept is not None:
            model = getattr(concept, "_model", None)
            if model is None or not model:
                model = getattr(concept, "model", None)
    return model


def _build_concept_ref(concept):
    # Never concept.ref(): a concept that declares a member named `ref` answers that
    # lookup with a property reference, and calling it would make a traversal call.
    model = concept.model
    model.ref_counter += 1
    variable = registered("ConceptReference")(concept, f"{concept._concept_name}_{model.ref_counter}")
    variable._auto_alias = True
    return variable


def caller_is_internal_ast_code() -> bool:
    """Whether the code that applied the asking == / != operator is the package's own."""
    try:
        # Level 1 is the operator method that asks; level 2 applied the operator.
        frame = sys._getframe(2)
        module = frame.f_globals.get("__name__", "")
        return isinstance(module, str) and module.startswith("tolvin_duckdb")
    except Exception:
        return False


def declares_direct_supertype(child, parent) -> bool:
    """Whether `parent` is one of `child`'s own declared parents, compared by identity."""
    extends = getattr(child, "extends", None)
    if not extends:
        return False
    return any(entry is parent for entry in extends)


def _contains_isin_with_none(expr) -> bool:
    if expr is None:
        return False
    op = _read_plain(expr, "op")
    if not isinstance(op, str):
        return False
    if op == "in":
        values = _read_plain(expr, "right")
        return isinstance(values, (list, tuple, set, frozenset)) and any(is_missing(value) for value in values)
    if op in ("&", "|"):
        return _contains_isin_with_none(_read_plain(expr, "left")) or _contains_isin_with_none(
            _read_plain(expr, "right")
        )
    return False


def _resolve_navigated_endpoints(rel, args):
    if not getattr(rel, "is_concept_to_concept", True):
        return args
    resolved = list(args)
    for position in range(min(2, len(resolved))):
        arg = resolved[position]
        if not isinstance(arg, PropertyReference):
            continue
        prop = _read_plain(arg, "prop_obj")
        target_name = getattr(prop, "target_concept_name", None)
        if not (getattr(prop, "is_concept_to_concept", False) and isinstance(target_name, str) and target_name):
            continue
        source_alias = _read_plain(_read_plain(arg, "concept_ref"), "alias")
        # A navigation from a concept itself has no variable alias (its `alias` is the
        # projection method), so it stays unresolved.
        if not isinstance(source_alias, str):
            continue
        try:
            resolved[position] = PropertyReference.ref(
                arg, "__nav_" + format(source_alias, "") + "_" + format(arg._name, "")
            )
        except Exception:
            return args
    return tuple(resolved) if isinstance(args, tuple) else resolved


def _names_this_propertys_own_concept(prop_ref, arg) -> bool:
    if not _is_concept_or_reference(arg):
        return False
    is_reference = _is_concept_reference(arg)
    arg_concept = arg.concept if is_reference else arg
    owner = object.__getattribute__(prop_ref, "__dict__").get("concept_ref")
    if owner is None:
        return False
    if _is_concept_reference(owner):
        owner = owner.concept
    owner_name = getattr(owner, "_concept_name", None)
    if not isinstance(owner_name, str):
        return False
    return any(
        getattr(current, "_concept_name", None) == owner_name
        for current in (arg_concept, *concept_ancestors(arg_concept))
    )
