"""Companions of `Concept`: query variables, define-time facts and the member-name rules.

`ConceptReference` is one named occurrence of a concept in a query or rule;
`EntityCreation` and its facts describe entities being created; the name sets
keep the package's own field names from ever being read as model properties.
"""

from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.concept_reachability import (  # noqa: F401  (re-exported)
    _walk_to_target_concept_name,
    describe_property_reachability,
    find_reachable_property_paths,
    find_sibling_property_concepts,
)
from tolvin_duckdb.expression import (
    AliasedExpression,
    BaseExpression,
    PropertyReference,
    RelationshipCall,
    has_three_ends,
    register,
)

CONCEPT_ATTRIBUTE_BLOCKLIST = set(
    frozenset(
        {
            "Concept", "Enum", "OriginalConcept", "Property", "Relationship", "active_target",
            "arg", "args", "children", "concept", "concept_ref", "define", "definition", "df",
            "expr", "exprs", "filters", "func", "get_identity_scheme", "get_pk_column",
            "identify_by", "is_concept_to_concept", "left", "lookup_fields", "model", "op",
            "original_call", "original_concept", "projections", "prop_obj", "prop_ref",
            "properties", "relationship_path", "right", "select", "semiring",
            "source_concept_name", "sync", "synced", "table", "table_name", "target",
            "target_concept_name", "target_type", "to_df", "to_pandas", "values", "where",
            "wrapper",
        }
    )
)

_RESERVED_CONCEPT_INSTANCE_ATTRIBUTES = set(
    frozenset(
        {"extends", "model", "partition_by", "identify_by", "table_name", "partitions", "properties"}
    )
)

_NOT_AUTO_CREATED = (
    ". Undeclared properties are not auto-created -- declare it first (e.g. via "
    "Concept.new(...), model.data(df).to_schema(), or defining a Property explicitly) before "
    "accessing it."
)


def missing_property_error(concept: Any, name: str) -> AttributeError:
    """The error for a name that resolves to no member, with reachability help when it exists elsewhere."""
    concept_name = concept._concept_name
    siblings = find_sibling_property_concepts(concept.model, concept, name)
    if siblings:
        return AttributeError(
            concept_name + " has no property " + repr(name) + "."
            + describe_property_reachability(concept.model, concept_name, name, siblings)
        )
    return AttributeError(concept_name + " has no property " + repr(name) + _NOT_AUTO_CREATED)


def check_property_name_not_reserved(name: Any, concept_name: Optional[str] = None) -> None:
    """Refuse a member name that would overwrite one of a concept's structural attributes, or that
    holds a character no database name can hold."""
    from tolvin_duckdb.name_text import refuse_unusable_name

    refuse_unusable_name(
        name, "Member name", "Use a name of letters, digits and underscores.",
        repr(str(concept_name)) if concept_name else "",
    )
    if name not in _RESERVED_CONCEPT_INSTANCE_ATTRIBUTES:
        return
    location = " on " + repr(concept_name) if concept_name else ""
    raise ValueError(
        repr(name) + " is reserved" + location
        + " -- it collides with a Concept's own structural attribute (e.g. Concept.model, the "
        "concept's back-reference to its owning Model) and assigning a Property/Relationship to "
        "it would silently break every later use of that attribute across the whole model, not "
        "just this property. Use a different member name, e.g. " + str(name)
        + "_, with column_name=" + repr(name) + " to keep the real column name."
    )


def _real_column_exists(model: Any, table_name: Any, column_name: Any) -> bool:
    from tolvin_duckdb.column_cache import column_exists

    return column_exists(model, table_name, column_name)


def _relationship_class() -> Any:
    from tolvin_duckdb.relationship import Relationship

    return Relationship


class RelationshipFact:
    """A link from a creation to a target through a relationship member."""

    def __init__(self, relationship_name, source, target):
        self.relationship_name = relationship_name
        self._source = source
        self._target = target


class PropertyFact:
    """A value of a member asserted on a creation."""

    def __init__(self, entity_creation, property_name, value):
        self.entity_creation = entity_creation
        self.property_name = property_name
        self.value = value


class EntityCreation:
    """The intent to create one entity of a concept with the given field values."""

    def __init__(self, concept, fields):
        self._concept = concept
        # The caller's dictionary itself: value calls must show through it.
        self._properties = fields
        model = concept.model
        model.ref_counter += 1
        self._var_name = concept._concept_name.lower() + "_" + str(model.ref_counter)

    def __repr__(self):
        fields = self.__dict__.get("_properties") or {}
        concept = self.__dict__.get("_concept")
        name = getattr(concept, "_concept_name", "?")
        return str(name) + ".new(" + ", ".join(f"{key}={value!r}" for key, value in fields.items()) + ")"

    def __getattr__(self, name):
        concept = self.__dict__.get("_concept")
        if concept is None:
            # A copy made without the constructor: answer without recursing.
            raise AttributeError(f"EntityCreation has no attribute '{name}'")
        member = concept._attributes.get(name)
        if member is None:
            raise AttributeError(
                "EntityCreation for concept '" + str(concept._concept_name)
                + "' has no attribute '" + name + "'"
            )
        prop = (concept.__dict__.get("properties") or {}).get(name)
        relationship_cls = _relationship_class()
        if member._is_relationship and isinstance(prop, relationship_cls):
            def link_func(*targets):
                three_ended = has_three_ends(prop)
                if three_ended and len(targets) == 2:
                    # Concept.new(...).rel(middle, target): the created entity is the source end.
                    return RelationshipCall(prop, (self, *targets))
                if len(targets) != (2 if three_ended else 1):
                    ends = "its middle end and its target" if three_ended else "its target"
                    raise TypeError(
                        str(concept._concept_name) + ".new(...)." + name + "(...) takes " + ends
                        + "; it was given " + str(len(targets)) + " argument(s)"
                    )
                return RelationshipFact(name, self, targets[0])

            return link_func

        def prop_func(value):
            self._properties[name] = value
            return PropertyFact(self, name, value)

        return prop_func


def _kept_name_hint(concept: Any, name: str, alias: Any) -> str:
    """Why a property the concept does declare cannot be read from a variable, and what to do instead."""
    properties = getattr(concept, "__dict__", {}).get("properties") or {}
    if name.startswith("_") or name not in properties:
        return ""
    concept_name = str(getattr(concept, "_concept_name", "the concept"))
    return (
        " -- " + concept_name + " declares a property " + repr(name) + ", but " + repr(name) + " is one of "
        "the names a query variable keeps for the package's own use (CONCEPT_ATTRIBUTE_BLOCKLIST), so that "
        "property can never be read from a variable. Declare it under another member name, e.g. "
        + concept_name + "." + name + "_ = model.Property(...), and read " + str(alias) + "." + name + "_."
    )


class CallableString(str):
    """A reference's alias: the variable name as text, and callable to name a projected column."""

    def __new__(cls, value, ref_obj=None):
        text = super().__new__(cls, value)
        text.ref_obj = ref_obj
        return text

    def __call__(self, alias_name=None):
        if alias_name is None:
            return self
        return AliasedExpression(self.ref_obj, alias_name)


class ConceptReference(BaseExpression):
    """A query variable: one named occurrence of a concept."""

    def __init__(self, concept, alias):
        self.concept = concept
        self.alias = CallableString(alias, self)
        self.is_optional = False

    def optional(self):
        self.is_optional = True
        return self

    def __repr__(self):
        return self.__dict__.get("alias", "")

    def __getitem__(self, key):
        return self.__getattr__(key)

    def __getattr__(self, name):
        fields = self.__dict__
        alias = fields.get("alias")
        if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST:
            raise AttributeError(
                "ConceptReference '" + str(alias) + "' has no attribute '" + name + "'"
                + _kept_name_hint(fields.get("concept"), name, alias)
            )
        concept = fields.get("concept")
        if concept is None:
            # A copy made without the constructor: answer without recursing.
            raise AttributeError(f"ConceptReference has no attribute '{name}'")
        properties = concept.properties

        if name == "id" and "id" not in properties:
            scheme = concept.get_identity_scheme()
            if len(scheme) == 1:
                (key,) = scheme
                if key != "id":
                    return getattr(self, key)
            if "id" not in properties:
                getattr(concept, "id")

        if name not in properties:
            # Lets the concept record letter-case aliases, its implicit id and live columns.
            try:
                getattr(concept, name)
            except AttributeError:
                pass

        if name in properties:
            return PropertyReference(self, name, properties[name])

        # Parents are asked before the misspelling help: a member that only a parent
        # declares would otherwise be reported as declared elsewhere.
        for parent in concept.extends or ():
            try:
                value = getattr(parent, name)
            except AttributeError:
                continue
            if isinstance(value, PropertyReference):
                return PropertyReference(self, name, object.__getattribute__(value, "prop_obj"))

        raise missing_property_error(concept, name)


class AttributeRepresentation:
    """One member as `Concept._attributes` lists it: its target and whether it links concepts."""

    def __init__(self, target, is_relationship):
        self._target = target
        self._is_relationship = is_relationship


class CallableDict(dict):
    """A concept's identity scheme; calling it with property references redeclares the identity."""

    def __init__(self, concept, initial_dict=None):
        super().__init__(initial_dict or {})
        self.concept = concept

    def __call__(self, *props):
        from tolvin_duckdb.types import resolve_type_role

        # Check all before changing anything, so a refusal leaves the scheme as it was.
        for prop_ref in props:
            if prop_ref.concept_ref is not self.concept:
                raise ValueError("Cannot configure identity using property of another concept")
        from tolvin_duckdb.identity_redeclaration import refuse_identity_change_over_stored_keys

        refuse_identity_change_over_stored_keys(
            self.concept, [object.__getattribute__(prop_ref, "_name") for prop_ref in props]
        )
        self.clear()
        for prop_ref in props:
            key = object.__getattribute__(prop_ref, "_name")
            prop = object.__getattribute__(prop_ref, "prop_obj")
            self[key] = resolve_type_role(getattr(prop, "target_type", None))
        self.concept._sync_schema()


register(ConceptReference=ConceptReference)


def warn_new_field(concept: Any, field_name: str) -> None:
    """Warn that `new(...)` is about to declare `field_name` as a new text property of `concept`.

    The declaration stands (a field the concept does not have yet becomes a property), but a misspelt
    field declares a second, empty property beside the one meant; the warning names the existing ones.
    Warned once per field: after the declaration the field is a property and is not warned again.
    """
    import difflib
    import warnings

    from tolvin_duckdb.warning_kinds import MarloWarning

    scheme = concept.get_identity_scheme()
    if not scheme and field_name == "id":
        return  # the implicit key of a concept declared without identify_by
    table = getattr(concept, "table_name", None)
    try:
        if table and _real_column_exists(concept.model, table, field_name):
            return  # a column of the concept's table: the declaration reads what is there
    except Exception:
        pass
    name = str(getattr(concept, "_concept_name", "?"))
    existing = [str(p) for p in (getattr(concept, "properties", None) or {})]
    for key in scheme:
        if key not in existing:
            existing.insert(0, str(key))
    close = difflib.get_close_matches(str(field_name), existing, n=1)
    hint = " Did you mean " + repr(close[0]) + "?" if close else ""
    known = ", ".join(existing) if existing else "none yet"
    warnings.warn(
        name + ".new(" + str(field_name) + "=...): " + repr(str(field_name)) + " is not a property of " + name
        + ", so it is declared now as a new text property." + hint + " " + name + "'s properties: " + known
        + ". Declare it with model.Property(...) first to give it a type and silence this warning.",
        MarloWarning,
        stacklevel=3,
    )


def refuse_scalar_variable_as_member(concept: Any, attr: str, value: Any) -> None:
    """Refuse `Person.x = model.Relationship("Person earns salary")`: a reading with no concept in it
    declares one model-wide scalar variable, which as a member of `Person` would read as one value shared
    by every person instead of the per-person relation that was written."""
    if not isinstance(value, PropertyReference):
        return
    owner = getattr(value, "concept_ref", None)
    model = getattr(concept, "model", None)
    scalar = getattr(model, "_SCALAR_CONCEPT", None)
    if scalar is None or owner is concept or str(getattr(owner, "_concept_name", "")) != scalar:
        return
    prop = getattr(value, "prop_obj", None)
    reading = getattr(prop, "fstring", None)
    name = str(getattr(concept, "_concept_name", "?"))
    raise ValueError(
        name + "." + str(attr) + " = ...: the reading "
        + (repr(reading) + " " if isinstance(reading, str) and "MarloScalar" not in reading else "")
        + "names no concept, so it declared the model-wide scalar variable " + repr(str(value.name))
        + ", not a member of " + name + ". Write the reading as an f-string that names the concept, "
        "e.g. f\"{" + name + "} earns {Float:salary}\"."
    )
