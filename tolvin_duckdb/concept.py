"""`Concept`: an entity type of the model, backed by one DuckDB table.

A concept holds its natural-key scheme, its parents and the members declared on
it. Assigning a property or relationship to one of its attributes binds that
member; names that ordinary lookup does not find go through attribute
resolution, which answers with property references or explains the miss.
Concepts are expression nodes, so they are told apart by identity, never by ==.
"""

from __future__ import annotations

import re
from typing import Any

from tolvin_duckdb.collapsed_identity import refuse_new_concept_with_collapsed_identity
from tolvin_duckdb.identify_by_check import checked_identify_by
from tolvin_duckdb.reading_checks import constructed_by_caller
from tolvin_duckdb.concept_helpers import (
    CONCEPT_ATTRIBUTE_BLOCKLIST,
    AttributeRepresentation,
    CallableDict,
    CallableString,
    ConceptReference,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
    _real_column_exists,
    check_property_name_not_reserved,
    missing_property_error,
    refuse_scalar_variable_as_member,
    warn_new_field,
)
from tolvin_duckdb.expression import (
    BaseExpression,
    PropertyReference,
    _is_relation_declaration,
    register,
)
from tolvin_duckdb.types import PRIMITIVE_TYPE_NAMES, Float, String, resolve_type_role

__all__ = [
    "Concept",
    "RelationshipFact",
    "PropertyFact",
    "EntityCreation",
    "CallableString",
    "ConceptReference",
    "AttributeRepresentation",
    "CallableDict",
]


def _property_class() -> Any:
    # Properties live in a later subsystem that imports this module. Taken through
    # the relationship module, which loads every kind of declaration a property may become.
    from tolvin_duckdb.relationship import Property

    return Property


def _placeholder_role(name: str) -> str:
    return ":" + name


# A concept's name travels in declaration readings ("{Concept:Name}"), in the
# engine's catalog texts (parent lists, mapping strings of its tables) and in
# the statement readers of the connection proxy; names of letters, digits and
# underscores read the same in all of them. Any other name would work in some
# of them and silently not in others, so it is refused when declared.
_CONCEPT_NAME_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# Separators of the engine's mapping strings; a table name holding one cannot be described there.
_MAPPING_SEPARATORS = (":", "!", "#", "@")


def check_concept_name(name: Any, table_name: Any = None) -> None:
    """Refuse a concept name (or table name) that some text of the system could not carry."""
    if not isinstance(name, str) or _CONCEPT_NAME_RE.fullmatch(name) is None:
        raise ValueError(
            "Concept name " + repr(name) + " is not supported: a concept name starts with an ASCII "
            "letter or underscore and holds only ASCII letters, digits and underscores (no blanks, "
            "punctuation, quotes or other characters), because it is carried in declaration readings "
            "and in the engine's catalog texts. Use a name such as " + repr(_suggested_name(name))
            + "; to keep an existing table, pass it as table_name=."
        )
    if table_name:
        text = str(table_name)
        if any(ch in text for ch in (*_MAPPING_SEPARATORS, "\x00")):
            raise ValueError(
                "Table name " + repr(table_name) + " of concept " + repr(name) + " is not supported: "
                "it may not hold " + ", ".join(repr(ch) for ch in (*_MAPPING_SEPARATORS, "\x00"))
                + ", which separate the fields of the engine's storage descriptions."
            )


def _suggested_name(name: Any) -> str:
    words = re.findall(r"[A-Za-z0-9]+", str(name))
    suggestion = "".join(word[:1].upper() + word[1:] for word in words) or "Thing"
    return suggestion if not suggestion[0].isdigit() else "_" + suggestion


def _key_text(scheme: dict) -> str:
    return ", ".join(f"{key} ({getattr(value, 'name', None) or getattr(value, '_concept_name', value)})"
                     for key, value in scheme.items()) or "no key (a generated id)"


def _same_role(a: Any, b: Any) -> bool:
    # Concepts and types answer `==` with a query expression: compare what they are, not with `==`.
    if a is b:
        return True
    return type(a) is type(b) and isinstance(getattr(a, "name", None), str) and a.name == b.name


def refuse_conflicting_redeclaration(existing: Any, identify_by: Any) -> None:
    """A second declaration of a concept's name must not ask for another key.

    The first declaration stands, so another key would be ignored without a word,
    and entities defined with it would meet the first declaration's key columns.
    """
    name = existing._concept_name
    if identify_by is not None:
        wanted = {key: resolve_type_role(value) for key, value in dict(identify_by).items()}
        have = {key: resolve_type_role(value) for key, value in dict(existing.identify_by).items()}
        if list(wanted) != list(have) or not all(_same_role(wanted[key], have[key]) for key in wanted):
            raise ValueError(
                "Concept " + repr(name) + " is already declared with the key " + _key_text(have)
                + "; it cannot be declared again with the key " + _key_text(wanted)
                + ". Use the existing concept, or declare the other one under another name."
            )


class Concept(BaseExpression):
    """An entity type of a model, stored as one table; made with `model.Concept(name, identify_by=...)`.

    In a query the concept itself stands for "each entity of the concept"; `ref()` makes a further,
    independent variable over it. `new(key=..., prop=...)` describes an entity to add,
    `lookup(key=...)` an existing one, and `Concept.member` reads a property or relationship.
    `str()` of a concept is its placeholder in declaration readings ({Concept:Person}), which is
    what lets f-strings such as f"{Person} has {Integer:age}" name it; `repr()` describes it.

    Example:

    >>> import tolvin_duckdb as td
    >>> model = td.Model("people")
    LOADED MARLO FROM: ...
    >>> Person = model.Concept("Person", identify_by={"id": td.Integer})
    >>> Person.name = model.Property(f"{Person} has {td.String:name}")
    >>> Person.knows = model.Relationship(f"{Person} knows {Person}")
    >>> _ = model.define(Person.new(id=1, name="Ada"), Person.new(id=2, name="Bo"))
    >>> _ = model.define(Person.knows(Person.lookup(id=1), Person.lookup(id=2)))
    >>> friend = Person.ref()
    >>> model.where(Person.knows(friend)).select(Person.name, friend.name.alias("friend")).to_df()
      name friend
    0  Ada     Bo
    >>> Person
    Concept('Person', identify_by=['id'], properties=['name', 'knows'])
    """

    def __init__(
        self,
        model,
        name,
        table_name=None,
        identify_by=None,
        extends=None,
        identity_includes_type=False,
        partition_by=None,
        partitions=None,
        sync=True,
    ):
        if constructed_by_caller():
            identify_by = checked_identify_by(name, identify_by)
        if sync:
            check_concept_name(name, table_name)
        self.model = model
        self._concept_name = name
        self.name = name
        self.table_name = table_name if table_name else name.lower()
        self.identify_by = CallableDict(self, identify_by)
        # Truth-tested on purpose: a bare Concept instead of a list fails here,
        # before the model is touched.
        self.extends = extends if extends else []
        self._identity_includes_type = identity_includes_type
        self.partition_by = partition_by
        self.partitions = partitions if partitions else {}
        self.properties = {}
        self._synced = sync

        model._concepts[self._concept_name] = self

        for parent in self.extends:
            for member_name, member in parent.properties.items():
                if member_name not in self.properties:
                    self.properties[member_name] = member
                    self._store_member_reference(member_name, member)

        if sync:
            try:
                refuse_new_concept_with_collapsed_identity(self)
                self._sync_schema()
                for parent in self.extends:
                    for member in list(parent.properties.values()):
                        member._sync_schema(self)
            except BaseException:
                # A concept whose table or inherited members could not be made is not declared: left in
                # the model, it would count as a subtype (and change how its parents' links are keyed).
                if model._concepts.get(self._concept_name) is self:
                    del model._concepts[self._concept_name]
                raise

        # Members declared before this concept existed get their storage now.
        for other in list(model._concepts.values()):
            if other is self:
                continue
            for member in list(other.properties.values()):
                if getattr(member, "is_concept_to_concept", False) and getattr(
                    member, "target_concept_name", None
                ) == self._concept_name:
                    member._sync_schema(other)
        if sync:
            from tolvin_duckdb.relationship_schema import requalify_bridges_targeting_ancestors

            requalify_bridges_targeting_ancestors(self)

        for key, designation in list(self.identify_by.items()):
            self._declare_key_property(key, designation)

    def _declare_key_property(self, key: str, designation: Any) -> None:
        property_cls = _property_class()
        if isinstance(designation, Concept):
            placeholder = "{Concept:" + designation._concept_name + _placeholder_role(key) + "}"
            is_concept_to_concept = True
        else:
            placeholder = "{Primitive:" + designation.name + _placeholder_role(key) + "}"
            is_concept_to_concept = False
        prop = property_cls(
            self.model,
            "{Concept:" + self._concept_name + "} has " + placeholder,
            column_name=key,
        )
        prop.name = key
        prop.is_concept_to_concept = is_concept_to_concept
        self.properties[key] = prop
        self._store_member_reference(key, prop)

    def _store_member_reference(self, member_name: str, member: Any) -> None:
        # "name" is answered by the accessor, never by a stored attribute.
        if member_name != "name":
            self.__dict__[member_name] = PropertyReference(self, member_name, member)

    # --- entry points of queries, rules and loading -------------------------------------

    def ref(self, alias=None):
        """A new query variable over this concept, independent of the concept itself and of other refs.

        `alias` names it (a generated name otherwise). Use two variables to relate two entities
        of one concept: `friend = Person.ref(); model.where(Person.knows(friend))`.
        """
        generated = alias is None
        if generated:
            alias = self._next_auto_alias()
        reference = ConceptReference(self, alias)
        if generated:
            reference._auto_alias = True
        return reference

    def new(self, *args, **kwargs):
        """An entity to add, for `model.define(...)`: key and property values by name.

        Values may be literals, columns of a `model.data(frame)` wrapper (one entity per row) or
        `Other.lookup(key=...)` for a link. A key that exists already writes nothing; to change a
        value of an existing entity use `model.define(Concept.prop(Concept.lookup(key=...), value))`.
        """
        fields: dict = {}
        if args and isinstance(args[0], dict):
            fields.update(args[0])
        fields.update(kwargs)
        for field_name in fields:
            if field_name not in self.properties:
                check_property_name_not_reserved(field_name, self._concept_name)
        for key in self.get_identity_scheme():
            if key in fields and fields[key] is None:
                raise ValueError(
                    self._concept_name + ".new(" + key + "=None): " + repr(key) + " is part of the key of "
                    + self._concept_name + ", so it needs a value; an entity without one cannot be told apart."
                )
        for field_name in fields:
            if field_name not in self.properties:
                warn_new_field(self, field_name)
                prop = _property_class()(
                    self.model,
                    "{Concept:" + self._concept_name + "} has {Primitive:String:" + field_name + "}",
                )
                self.properties[field_name] = prop
                self._store_member_reference(field_name, prop)
        return EntityCreation(self, fields)

    def __call__(self, arg):
        """Enables casting path nodes or defining subclass insertions."""
        from tolvin_duckdb.path import PathNodeConceptReference, PathTraversalNodes

        if isinstance(arg, PathTraversalNodes):
            traversal = arg.traversal
            if getattr(traversal, "_node_concept_refs", None) is None:
                traversal._node_concept_refs = {}
            cast_refs = traversal._node_concept_refs
            if self._concept_name not in cast_refs:
                cast_refs[self._concept_name] = PathNodeConceptReference(self, traversal)
            return cast_refs[self._concept_name]

        if isinstance(arg, (Concept, ConceptReference, PropertyReference)) or _is_reference_call(arg):
            scheme = self.get_identity_scheme()
            if len(scheme) > 1 and isinstance(arg, (Concept, ConceptReference)):
                arg_concept = arg.concept if isinstance(arg, ConceptReference) else arg
                # Same composite key names: the argument already is an entity of this shape.
                if set(arg_concept.get_identity_scheme()) == set(scheme):
                    return arg
            key = next(iter(scheme), "id")
            return self.new(**{key: arg})

        raise TypeError(
            "Concept '" + str(self._concept_name) + "' is not callable with argument of type "
            + type(arg).__name__
        )

    def to_identity(self, **kwargs):
        """An existing entity (or, with frame columns, one per row) named by its key values.

        `Person.lookup(id=1)`; used as a link value in `new(...)`, as an argument of a property or
        relationship call in `define(...)`, and as a filter in queries. Returns a variable.
        """
        reference = ConceptReference(self, self._next_auto_alias())
        reference._auto_alias = True
        reference.lookup_fields = dict(kwargs)
        return reference

    lookup = to_identity

    def _next_auto_alias(self) -> str:
        self.model.ref_counter += 1
        return str(self._concept_name) + "_" + str(self.model.ref_counter)

    # --- identity, labels and members -----------------------------------------------------

    def get_identity_scheme(self) -> dict:
        scheme: dict = {}
        if self.identify_by:
            scheme.update(self.identify_by)
        else:
            # A later parent's key replaces the value but keeps the earlier position.
            for parent in self.extends:
                scheme.update(parent.get_identity_scheme())
        return {key: resolve_type_role(value) for key, value in scheme.items()}

    def get_identity_includes_type(self) -> bool:
        if self._identity_includes_type:
            return True
        return any(parent.get_identity_includes_type() for parent in self.extends)

    def get_labels(self) -> list:
        labels = [self._concept_name]
        for parent in self.extends:
            labels.extend(parent.get_labels())
        seen: set = set()
        return [label for label in labels if not (label in seen or seen.add(label))]

    @property
    def _attributes(self) -> dict:
        attributes: dict = {}
        for parent in self.extends:
            attributes.update(parent._attributes)
        concepts = self.model._concepts
        for member_name, member in self.properties.items():
            if getattr(member, "is_concept_to_concept", False):
                target_name = getattr(member, "target_concept_name", None)
                target = concepts.get(target_name)
                attributes[member_name] = AttributeRepresentation(
                    target_name if target is None else target, True
                )
            else:
                target_type = getattr(member, "target_type", None)
                try:
                    target = PRIMITIVE_TYPE_NAMES.get(target_type, target_type)
                except TypeError:
                    target = target_type
                attributes[member_name] = AttributeRepresentation(target, False)
        return attributes

    @property
    def name(self):
        fields = self.__dict__
        properties = fields.get("properties") or {}
        if "name" in properties:
            return PropertyReference(self, "name", properties["name"])
        # Finds a "name" member added to a parent after this concept was built.
        for parent in fields.get("extends") or ():
            try:
                value = parent.name
            except AttributeError:
                continue
            if isinstance(value, PropertyReference):
                return PropertyReference(self, "name", object.__getattribute__(value, "prop_obj"))
        return fields.get("_concept_name")

    def require(self, condition, name=None):
        """Registers an invariant constraint condition for this concept."""
        if name is None:
            name = str(self._concept_name) + "_requirement"
        self.model.require(name, condition)
        return self

    # --- attribute protocol -----------------------------------------------------------------

    def __getattr__(self, name):
        fields = self.__dict__
        concept_name = fields.get("_concept_name")
        if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST:
            raise AttributeError("Concept '" + str(concept_name) + "' has no attribute '" + name + "'")
        properties = fields.get("properties")
        if properties is None:
            # Half-built or copied without the constructor: nothing to resolve against.
            raise AttributeError("Concept '" + str(concept_name) + "' has no attribute '" + name + "'")

        if name in properties:
            return PropertyReference(self, name, properties[name])

        wanted = name.upper()
        for key, member in list(properties.items()):
            if isinstance(key, str) and key.upper() == wanted:
                properties[name] = member
                reference = PropertyReference(self, name, member)
                fields[name] = reference
                return reference

        for parent in fields.get("extends") or ():
            try:
                value = getattr(parent, name)
            except AttributeError:
                continue
            if isinstance(value, PropertyReference):
                return PropertyReference(self, name, object.__getattribute__(value, "prop_obj"))

        if name == "id":
            return self._declare_resolved_member(name, String, "id")
        if fields.get("_is_cte_backed", False) or _real_column_exists(
            self.model, self.table_name, name
        ):
            return self._declare_resolved_member(name, Float, name)
        raise missing_property_error(self, name)

    def _declare_resolved_member(self, name: str, value_type: Any, column_name: str) -> Any:
        # Storage off: resolution names what exists (or is implied) and never adds a column.
        # The reading carries no member name; short_name gives it, so the property
        # binds under `name` alone.
        prop = _property_class()(
            self.model,
            "{Concept:" + self._concept_name + "} has {Primitive:" + value_type.name + "}",
            column_name=column_name,
            short_name=name,
            sync=False,
        )
        prop.name = name
        prop.is_concept_to_concept = False
        self.properties[name] = prop
        reference = PropertyReference(self, name, prop)
        self.__dict__[name] = reference
        return reference

    def __getitem__(self, key):
        if key in self.properties:
            return getattr(self, key)
        raise KeyError(key)

    def __setattr__(self, attr, value):
        is_member = _is_relation_declaration(value)
        if attr == "name":
            if is_member:
                value.bind_name(self, "name")
                self.properties["name"] = value
            elif isinstance(value, PropertyReference):
                self.__dict__["name"] = value
            else:
                # Only the display name changes: the model map keeps its key.
                object.__setattr__(self, "_concept_name", value)
            return
        if is_member:
            # bind_name first: a refused name must leave the concept unchanged.
            value.bind_name(self, attr)
            self.properties[attr] = value
            self.__dict__[attr] = PropertyReference(self, attr, value)
            return
        refuse_scalar_variable_as_member(self, attr, value)
        object.__setattr__(self, attr, value)

    def __str__(self):
        return "{Concept:" + str(self._concept_name) + "}"

    def __format__(self, format_spec):
        if not format_spec:
            return "{Concept:" + str(self._concept_name) + "}"
        return "{Concept:" + str(self._concept_name) + ":" + format_spec + "}"

    def __repr__(self):
        # Read from the instance's own fields: attribute lookup on a concept can declare properties.
        from tolvin_duckdb.text_forms import call_text

        fields = vars(self)
        keys = list(fields.get("identify_by") or {})
        parents = [vars(p).get("_concept_name", "?") for p in fields.get("extends") or []]
        return call_text(
            type(self).__name__,
            str(fields.get("_concept_name")),
            identify_by=keys or None,
            extends=parents or None,
            properties=[name for name in fields.get("properties") or {} if name not in keys] or None,
        )

    def _sync_schema(self):
        from tolvin_duckdb.concept_schema import sync_concept_schema

        self.model._schema_dirty = True
        return sync_concept_schema(self)


def _is_reference_call(value: Any) -> bool:
    from tolvin_duckdb.expression import PropertyReferenceCall

    return isinstance(value, PropertyReferenceCall)


register(Concept=Concept)
