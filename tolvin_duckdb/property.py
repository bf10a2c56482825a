"""Functional properties of concepts, and the reading grammar shared by every declaration.

A property is declared from a reading, an f-string in which concepts and primitive
types format as "{Concept:Name[:role]}" and "{Primitive:Type[:role]}" placeholders.
The reading decides the property's shape (plain value, reference to another
concept, or weighted pair of concepts), its name and its value type; binding the
property to a concept gives it storage through `property_schema`.
"""

from __future__ import annotations

import re
from typing import Any, Optional

from tolvin_duckdb import reading_names
from tolvin_duckdb.reading_checks import constructed_by_caller, refuse_stray_braces
from tolvin_duckdb.expression import (
    BaseExpression,
    PropertyReference,
    PropertyReferenceCall,
    caller_is_internal_ast_code,
    register,
)
from tolvin_duckdb.types import Type

_PLACEHOLDER_RE = re.compile(
    r"\{(Concept|Primitive):([a-zA-Z0-9_.,()]+)(?::([a-zA-Z0-9_]+))?\}"
)
# Wider than a placeholder on purpose: the name drops every brace group of
# identifier-like text, placeholders and bare {Person} alike.
_BRACE_GROUP_RE = re.compile(r"\{[a-zA-Z0-9_:.,()]+\}")
_NON_WORD_RE = re.compile(r"[^a-zA-Z0-9_]")

_DIRECT_PROP_SPELLING = "direct call form Prop(source, target, value)"


class ForeignKey:
    """Storage of a one-to-many relation as a key column of the source concept's table."""

    def __init__(self, column_name):
        self.column_name = column_name


# ---------------------------------------------------------------------------
# Call-shape checks of weighted and indexed relations.
#
# Several argument lists of the same length mean different things for a
# relation of two concepts and one value; a wrong one would bind silently to
# the wrong columns, so these refuse the known bad shapes at the call itself.
# ---------------------------------------------------------------------------


def _index_roles(prop: Any) -> list:
    return list(getattr(prop, "extra_primitive_roles", None) or [])


def _is_weighted_binary(prop: Any) -> bool:
    if not getattr(prop, "is_concept_to_concept", False):
        return False
    return getattr(prop, "target_type", None) is not None or getattr(prop, "value_type", None) is not None


def _roles_text(roles: list) -> str:
    return ", ".join(str(role[1]) for role in roles)


def raise_if_extra_index_roles_called(prop, arg_count, expected, spelling) -> None:
    roles = _index_roles(prop)
    expected = expected + len(roles)
    if arg_count <= expected:
        return
    if not _is_weighted_binary(prop):
        return
    name = repr(getattr(prop, "name", "?"))
    if roles:
        raise TypeError(
            "Property " + name + " is a weighted-binary relation indexed by " + _roles_text(roles)
            + ", so the " + spelling + " takes " + str(expected)
            + " arguments (its concepts, one value per index role, then the value); "
            + str(arg_count) + " were given."
        )
    raise TypeError(
        "Property " + name + " is a weighted-binary property (2 concepts + 1 value), so the "
        + spelling + " takes " + str(expected) + " arguments; " + str(arg_count)
        + " were given. To index the value by something in addition to its two concepts -- a "
        "quantity that also varies by day -- declare the extra role in the reading itself, e.g. "
        'f"{A} to {B} on day {Integer:t} has {Float:qty}" (GitHub issue #238).'
    )


def raise_if_index_role_in_target_position(prop, args) -> None:
    if len(args) < 2:
        return
    from tolvin_duckdb.types import PrimitiveReference

    if not isinstance(args[1], PrimitiveReference):
        return
    if not getattr(prop, "is_concept_to_concept", False) or _index_roles(prop):
        return
    if not _is_weighted_binary(prop):
        return
    raise TypeError(
        "Property " + repr(getattr(prop, "name", "?")) + " is a weighted-binary property (2 "
        "concepts + 1 value), and the second argument of a 3-argument call is its TARGET CONCEPT "
        "-- a primitive was given instead, which reads as the dotted call form with an extra "
        "index role (a.prop(b, index, value)). A value indexed by something in addition to its "
        "two concepts isn't representable yet (GitHub issue #238); its bridge table has exactly "
        "(source_key, target_key, value) columns. Use the 3-argument direct form "
        "Prop(source, target, value), or declare a concept for the extra index."
    )


def _is_concept_like(value: Any) -> bool:
    from tolvin_duckdb.expression import _is_concept_or_reference

    return _is_concept_or_reference(value)


def raise_if_weighted_binary_call_omits_value(prop, args, spelling) -> None:
    if len(args) != 2 or not _is_weighted_binary(prop):
        return
    if not _is_concept_like(args[1]):
        return
    name = repr(getattr(prop, "name", "?"))
    roles = _index_roles(prop)
    if roles:
        raise TypeError(
            name + " is a weighted-binary relation indexed by " + _roles_text(roles) + ", so the "
            + spelling + " takes " + str(len(roles) + 3) + " arguments (source, target, "
            + str(len(roles)) + " index value(s), value); 2 were given, both concepts, leaving no "
            "index or value argument (GitHub issue #238)."
        )
    raise TypeError(
        name + " is a weighted-binary relationship (2 concepts + 1 value), so the " + spelling
        + " takes 3 arguments; 2 were given, both concepts, leaving no value argument. Pass the "
        "value too -- Prop(source, target, value) -- or use the dotted form "
        "source.prop(target, value). Reading the pairs without the value is not a supported "
        "spelling: it used to compile to a query that silently returned no rows (GitHub issue "
        "#264)."
    )


class PropertyDefinition:
    """A value given to a property in a rule or a fact load."""

    def __init__(self, prop_ref, value):
        self.prop_ref = prop_ref
        self.value = value


# ---------------------------------------------------------------------------
# Readings
# ---------------------------------------------------------------------------


def parse_fstring_placeholders(fstring) -> list[dict]:
    """The placeholders of a reading, in order, as {"type", "name", "role"} records."""
    return [
        {"type": match.group(1), "name": match.group(2), "role": match.group(3)}
        for match in _PLACEHOLDER_RE.finditer(fstring)
    ]


def parse_fstring(fstring) -> tuple[list, list, list, list]:
    """(bare concepts, concept roles, bare types, type roles) of a reading, each in reading order."""
    records = parse_fstring_placeholders(fstring)
    bare_concepts = [r["name"] for r in records if r["type"] == "Concept" and r["role"] is None]
    concept_roles = [
        (r["name"], r["role"]) for r in records if r["type"] == "Concept" and r["role"] is not None
    ]
    bare_types = [r["name"] for r in records if r["type"] == "Primitive" and r["role"] is None]
    type_roles = [
        (r["name"], r["role"]) for r in records if r["type"] == "Primitive" and r["role"] is not None
    ]
    return bare_concepts, concept_roles, bare_types, type_roles


def infer_name(fstring) -> str:
    """The relation name made from a reading's words: "is_parent_of"; may be empty."""
    text = _BRACE_GROUP_RE.sub(" ", fstring)
    text = _NON_WORD_RE.sub(" ", text)
    return "_".join(text.split()).lower()


# ---------------------------------------------------------------------------
# Property
# ---------------------------------------------------------------------------


class Property:
    """A functional relation of a concept: one value (or one related entity) per entity.

    Declared with `model.Property(reading)` and assigned to a concept attribute. Through the
    concept (or a variable) it reads the value: `Person.age > 30` filters, `Person.age` projects;
    a link property continues to the linked entity (`Person.lives_in.name`). Called with a value
    it is a fact or a rule head: `Person.age(Person.lookup(id=1), 37)` in `model.define(...)`,
    `x.age(y.age + 1)` in `model.where(...).define(...)`.

    Example:

    >>> import tolvin_duckdb as td
    >>> model = td.Model("cities")
    LOADED MARLO FROM: ...
    >>> City = model.Concept("City", identify_by={"code": td.String})
    >>> Person = model.Concept("Person", identify_by={"id": td.Integer})
    >>> City.name = model.Property(f"{City} has {td.String:name}")
    >>> Person.lives_in = model.Property(f"{Person} lives in {City}")
    >>> _ = model.define(City.new(code="OSL", name="Oslo"), Person.new(id=1, lives_in=City.lookup(code="OSL")))
    >>> model.select(Person.id, Person.lives_in.name.alias("city")).to_df()
       id  city
    0   1  Oslo
    >>> City.properties["name"]
    Property(City.name: String)
    """

    def __init__(
        self,
        model,
        fstring,
        column_name=None,
        mapped_to=None,
        required=False,
        inverse=None,
        short_name=None,
        sync=True,
    ):
        from tolvin_duckdb.relationship_bridges import JoinTable

        self.model = model
        self.fstring = fstring
        if column_name is not None and not isinstance(column_name, str):
            raise TypeError(
                "Property column_name must be a string, got " + type(column_name).__name__ + ": "
                + repr(column_name)
                + " -- a composite (multi-column) foreign key mapping isn't supported yet."
            )
        self.column_name = column_name
        self._custom_column_name = column_name is not None
        if mapped_to is not None and not isinstance(mapped_to, (ForeignKey, JoinTable)):
            raise TypeError(
                "Property mapped_to must be a ForeignKey or JoinTable instance, got "
                + type(mapped_to).__name__ + ": " + repr(mapped_to)
            )
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        if constructed_by_caller():
            refuse_stray_braces(model, fstring, "Property")
        self.required = required
        self.inverse = inverse
        self.name = None
        self.source_concept_name = None
        self.target_concept_name = None
        self.target_type = None
        self.definition = None
        self._has_explicit_name = False
        self.is_concept_to_concept = False

        bare_concepts, concept_roles, bare_types, type_roles = parse_fstring(fstring)
        self.concepts_and_roles = [
            (r["name"], r["role"])
            for r in parse_fstring_placeholders(fstring)
            if r["type"] == "Concept"
        ]

        if bare_concepts:
            self.source_concept_name = bare_concepts[0]
        elif concept_roles:
            self.source_concept_name = concept_roles[0][0]

        if concept_roles:
            self.target_concept_name = self.concepts_and_roles[-1][0]
            self.name = concept_roles[0][1]
            self.is_concept_to_concept = True
            self._has_explicit_name = True
        elif len(bare_concepts) > 1:
            self.target_concept_name = bare_concepts[1]
            self.is_concept_to_concept = True

        self.extra_primitive_roles = list(type_roles[:-1]) if len(type_roles) > 1 else []

        if type_roles:
            self.name = type_roles[-1][1]
            self.target_type = type_roles[-1][0]
            if len(self.concepts_and_roles) < 2:
                self.is_concept_to_concept = False
            self._has_explicit_name = True
        elif bare_types:
            self.target_type = bare_types[0]
            if len(self.concepts_and_roles) < 2:
                self.is_concept_to_concept = False

        if short_name is not None:
            self.name = short_name
            self._has_explicit_name = True
        if self.name is None:
            self.name = infer_name(fstring)

        if self.target_type is not None and not self.target_type.startswith("Number.size("):
            from tolvin_duckdb.types import resolve_primitive_type_name

            self.target_type = resolve_primitive_type_name(self.target_type)

        if self.column_name is None:
            self.column_name = self.name

        if not self.source_concept_name or not self.name:
            return
        source = self._find_source(model, self.source_concept_name)
        if source is None:
            return

        from tolvin_duckdb.concept_helpers import check_property_name_not_reserved

        check_property_name_not_reserved(self.name, getattr(source, "_concept_name", None))
        self._refuse_other_type(source.properties.get(self.name))
        reading_names.note_displaced(self, source, self.name)
        source.properties[self.name] = self
        setattr(source, self.name, PropertyReference(source, self.name, self))
        if not (sync and self._storage_follows_name(source)):
            self.bind_name(source, self.name, sync)
            return
        # The assignment that usually follows may rename it: its column waits for that name.
        self.bind_name(source, self.name, False)
        self._check_reference_column(source)
        from tolvin_duckdb import pending_bridges

        if not pending_bridges.hold_sync(self, source):
            self._sync_schema(source)

    def _storage_follows_name(self, source) -> bool:
        """Whether this property's storage is named after its member name alone, so that binding it under
        another name would leave an empty column behind. A chosen column or mapping names its own
        storage; a required property, a key of its concept and a weighted binary property are synced at
        once so that their refusals stay with the declaration."""
        if self._custom_mapping or self._custom_column_name or self.required:
            return False
        if getattr(source, "_concept_name", None) is None or not getattr(source, "_synced", True):
            return False
        if self.is_concept_to_concept and self.target_type is not None:
            return False
        scheme = getattr(source, "get_identity_scheme", None)
        return not (callable(scheme) and self.name in (scheme() or {}))

    def _check_reference_column(self, source) -> None:
        """The refusal of a foreign-key column that stands for a composite key, at declaration."""
        if not self.is_concept_to_concept:
            return
        target = self.model._concepts.get(self.target_concept_name)
        if target is not None:
            from tolvin_duckdb.property_schema import refuse_single_column_fk_to_composite_identity

            refuse_single_column_fk_to_composite_identity(self, target, self.column_name)

    def _refuse_other_type(self, earlier: Any) -> None:
        """A second declaration of a concept's property must give it the same type.

        Its column keeps the first type, so values of the second would be refused
        when written, or compared as the first type in queries. A declaration that the
        statement assigns under another name (`B.num = Property(f"{B} has number {Integer:lbl}")`
        beside a String `B.lbl`) is no second declaration of `lbl`.
        """
        if earlier is None or earlier is self or type(earlier) is not type(self):
            return
        if str(getattr(earlier, "name", "")) != str(self.name):
            # Left under the reading's name by a declaration the assignment renamed: not a declaration of it.
            return
        if getattr(earlier, "source_concept_name", None) != self.source_concept_name:
            return
        if bool(getattr(earlier, "is_concept_to_concept", False)) != bool(self.is_concept_to_concept):
            return
        had, wants = self._declared_target(earlier), self._declared_target(self)
        if had is None or wants is None or had == wants:
            return
        # Declared under the reading's name only until the statement's own assignment names it.
        from tolvin_duckdb.model import Model

        if reading_names.renamed_at_once(self, Property.__init__, Model.Property):
            return
        raise ValueError(
            "Property " + repr(self.name) + " of concept " + repr(self.source_concept_name)
            + " is already declared with the type " + had + "; it cannot be declared again with the type "
            + wants + ". Use the existing property, or declare this one under another name."
        )

    @staticmethod
    def _declared_target(prop: Any) -> Any:
        if getattr(prop, "is_concept_to_concept", False):
            return getattr(prop, "target_concept_name", None)
        target = getattr(prop, "target_type", None)
        return None if target is None else str(getattr(target, "name", target))

    @staticmethod
    def _find_source(model, source_name):
        concepts = getattr(model, "_concepts", None)
        if concepts is None:
            return None
        source = concepts.get(source_name)
        if source is not None:
            return source
        from tolvin_duckdb.relationship import Relationship

        # A property declared on a relation lives in that relation's own property map.
        for concept in list(concepts.values()):
            entry = (getattr(concept, "properties", None) or {}).get(source_name)
            if entry is None:
                continue
            if isinstance(entry, Relationship) or getattr(entry, "is_concept_to_concept", False):
                # A Property has no member map of its own, so it cannot hold one.
                if isinstance(getattr(entry, "properties", None), dict):
                    return entry
        return None

    @property
    def subject(self):
        return self.source_concept_name

    @property
    def target(self):
        if self.is_concept_to_concept:
            return self.target_concept_name
        target_type = self.target_type
        if target_type is None:
            return None
        if isinstance(target_type, Type):
            return target_type.name
        if isinstance(target_type, str):
            return target_type
        return getattr(target_type, "__name__", None) or str(target_type)

    def bind_name(self, source_concept, name, sync=True) -> None:
        from tolvin_duckdb.concept_helpers import check_property_name_not_reserved

        check_property_name_not_reserved(name, getattr(source_concept, "_concept_name", None))
        if sync:
            # Synced under this name: a sync held under the reading's name is not run (the column
            # check below may run a statement, which would issue it).
            from tolvin_duckdb import pending_bridges

            pending_bridges.forget_sync(self)
        previous = self.name
        self.name = name
        concept_name = getattr(source_concept, "_concept_name", None)
        if concept_name is None:
            concept_name = getattr(source_concept, "name", None)
        self.source_concept_name = concept_name
        reading_names.give_back(self, source_concept, previous, name)
        source_concept.properties[name] = self
        setattr(source_concept, name, PropertyReference(source_concept, name, self))
        if not self._custom_column_name:
            if not self.is_concept_to_concept:
                self.column_name = name
            elif self.target_type is None:
                self.column_name = name if self._source_has_column(source_concept, name) else name + "_id"
        if sync:
            self._sync_schema(source_concept)

    def _source_has_column(self, source_concept, name) -> bool:
        model = getattr(source_concept, "model", None)
        table = getattr(source_concept, "table_name", None)
        if model is None or not isinstance(table, str) or not table:
            return False
        from tolvin_duckdb.concept_helpers import _real_column_exists

        return bool(_real_column_exists(model, table, name))

    def _sync_signature(self, source_concept) -> Optional[tuple]:
        try:
            mapping = self.mapped_to
            return (
                getattr(source_concept, "_concept_name", None),
                getattr(source_concept, "table_name", None),
                self.name,
                self.column_name,
                self.target_concept_name,
                bool(self.is_concept_to_concept),
                type(mapping).__name__,
                getattr(mapping, "column_name", None),
                getattr(mapping, "table_name", None),
                getattr(mapping, "source_key", None),
                getattr(mapping, "target_key", None),
                self.target_type is not None,
            )
        except Exception:
            return None

    def _sync_schema(self, source_concept):
        if not getattr(source_concept, "_synced", True):
            return None
        self.model._schema_dirty = True
        signature = self._sync_signature(source_concept)
        if signature is not None and signature == getattr(self, "_completed_sync_signature", None):
            return None
        from tolvin_duckdb.property_schema import sync_property_schema

        result = sync_property_schema(self, source_concept)
        if result:
            self._completed_sync_signature = self._sync_signature(source_concept)
        return result

    def _column_exists(self, table_name, column_name) -> bool:
        try:
            from tolvin_duckdb.column_cache import column_exists

            return bool(column_exists(self.model, table_name, column_name))
        except Exception:
            return False

    # -- call shapes -------------------------------------------------------

    def __call__(self, *args):
        raise_if_extra_index_roles_called(self, len(args), 3, _DIRECT_PROP_SPELLING)
        raise_if_weighted_binary_call_omits_value(self, args, _DIRECT_PROP_SPELLING)
        if len(args) == 3:
            raise_if_index_role_in_target_position(self, args)
        n_roles = len(_index_roles(self))
        if len(args) == n_roles + 3 and self.is_concept_to_concept and self.target_type is not None:
            source_ref = PropertyReference(args[0], self.name, self)
            return PropertyReferenceCall(source_ref, (args[1], args[-1], *args[2:-1]))
        return PropertyReferenceCall(self, args)

    # -- operators ---------------------------------------------------------
    #
    # Every node holds a fresh reference without a concept, never the property
    # itself, so that nodes built from one property share no mutable object.

    def _bare_ref(self) -> PropertyReference:
        return PropertyReference(None, self.name, self)

    def __eq__(self, other):
        if isinstance(other, Property) and caller_is_internal_ast_code():
            return other is self
        if isinstance(other, Property) and other is self:
            return True
        return self._bare_ref() == other

    def __ne__(self, other):
        if isinstance(other, Property) and caller_is_internal_ast_code():
            return other is not self
        if isinstance(other, Property) and other is self:
            return False
        return self._bare_ref() != other

    __hash__ = BaseExpression.__hash__

    def __lt__(self, other):
        return self._bare_ref() < other

    def __le__(self, other):
        return self._bare_ref() <= other

    def __gt__(self, other):
        return self._bare_ref() > other

    def __ge__(self, other):
        return self._bare_ref() >= other

    def __add__(self, other):
        return self._bare_ref() + other

    def __sub__(self, other):
        return self._bare_ref() - other

    def __mul__(self, other):
        return self._bare_ref() * other

    def __truediv__(self, other):
        return self._bare_ref() / other

    def __radd__(self, other):
        return other + self._bare_ref()

    def __rsub__(self, other):
        return other - self._bare_ref()

    def __rmul__(self, other):
        return other * self._bare_ref()

    # Offered although declarations never needed it: every expression node answers it too.
    def __rtruediv__(self, other):
        return other / self._bare_ref()

    def isin(self, collection):
        return self._bare_ref().isin(collection)

    def not_in(self, collection):
        return self._bare_ref().not_in(collection)

    def __repr__(self):
        target = self.target_concept_name or self.target_type
        shown = target if target is None or isinstance(target, str) else repr(target)
        return f"Property({self.source_concept_name}.{self.name}" + (f": {shown})" if shown else ")")


# The call-shape checks run on a reference's call too (expression module), which
# reads only the declaration's fields.
register(
    Property=Property,
    raise_if_extra_index_roles_called=raise_if_extra_index_roles_called,
    raise_if_index_role_in_target_position=raise_if_index_role_in_target_position,
    raise_if_weighted_binary_call_omits_value=raise_if_weighted_binary_call_omits_value,
)
