"""Multi-valued relations: between concepts, from a concept to values, and unary flags.

A `Relationship` is declared from a reading like a `Property`; its shape decides
its storage (bridge table, value bridge, flag column or foreign-key column, built
by `relationship_schema`). One relationship object serves its declaring concept
and all that concept's subtypes; the storage used for each concept is recorded
on the object and found through `bridge_for`.
"""

from __future__ import annotations

from tolvin_duckdb.catalog_batch import queue  # noqa: F401  (other modules import it from here)
from tolvin_duckdb.expression import (  # noqa: F401  (re-exported for other modules)
    AliasedExpression,
    ArithmeticOperators,
    BaseExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    caller_is_internal_ast_code,
    register,
)
from tolvin_duckdb.property import (  # noqa: F401  (re-exported for other modules)
    ForeignKey,
    Property,
    PropertyDefinition,
    infer_name,
    parse_fstring,
    parse_fstring_placeholders,
    raise_if_weighted_binary_call_omits_value,
)
from tolvin_duckdb.relationship_bridges import (  # noqa: F401  (re-exported for other modules)
    JoinTable,
    bridge_endpoint_is_qualified,
    bridge_endpoint_key_sql,
    bridge_key_column_cannot_be_qualified,
    build_bridge_index_columns,
    concept_descendants,
    jt_mapping_string,
    realign_auto_named_bridge_key_types,
    resolve_bridge_qualification,
)
from tolvin_duckdb import relationship_schema as _schema
from tolvin_duckdb import pending_bridges, reading_names
from tolvin_duckdb.flag_values import refuse_non_boolean_flag_value
from tolvin_duckdb.reading_checks import constructed_by_caller, refuse_stray_braces

_DIRECT_REL_SPELLING = "direct call form Rel(source, target, value)"


class RelationshipName(str):
    """A relationship's own name: a plain string that explains a mistaken attribute lookup.

    `rel.name.alias(...)` usually means the concept's `name` property; the error
    says so instead of the string type's bare "no attribute".
    """

    def __new__(cls, value, relationship=None):
        obj = super().__new__(cls, value)
        obj._relationship = relationship
        return obj

    def __getattr__(self, attr):
        if attr.startswith("_"):
            raise AttributeError(attr)
        rel = self.__dict__.get("_relationship")
        concept = None
        if rel is not None:
            concept = getattr(rel, "source_concept_name", None) or getattr(rel, "target_concept_name", None)
        if not concept:
            raise AttributeError(
                "'" + type(self).__name__ + "' object has no attribute '" + attr + "'"
            )
        name = str.__str__(self)
        raise AttributeError(
            "'" + name + ".name' is the relationship's OWN name (the string '" + name
            + "'), so it has no '." + attr + "' -- it is not " + concept + "'s 'name' property, "
            "which is the usual intent. A Relationship has no projectable properties of its own; "
            "bind the concept to a reference and project from that instead:\n"
            "    customer = " + concept + ".ref()\n"
            "    ....where(" + name + "(customer)).select(customer.name.alias('customer'))"
        )


def _concept_check_reserved(name, concept) -> None:
    from tolvin_duckdb.concept_helpers import check_property_name_not_reserved

    check_property_name_not_reserved(name, getattr(concept, "_concept_name", None))


class Relationship(ArithmeticOperators):
    """A multi-valued relation: any number of related entities (or values) per entity.

    Declared with `model.Relationship(reading)` and assigned to a concept attribute. In a query,
    call it on a variable with the other end: `Person.knows(friend)` holds for each pair; in
    `model.define(...)` it adds a fact, `Person.knows(Person.lookup(id=1), Person.lookup(id=2))`;
    as a rule head, `model.where(x.knows(y)).define(y.knows(x))`. `str()` is its name.

    Example:

    >>> import tolvin_duckdb as td
    >>> model = td.Model("links")
    LOADED MARLO FROM: ...
    >>> Page = model.Concept("Page", identify_by={"url": td.String})
    >>> Page.links_to = model.Relationship(f"{Page} links to {Page}")
    >>> _ = model.define(*[Page.new(url=u) for u in ("a", "b", "c")])
    >>> _ = model.define(Page.links_to(Page.lookup(url="a"), Page.lookup(url="b")))
    >>> _ = model.define(Page.links_to(Page.lookup(url="a"), Page.lookup(url="c")))
    >>> target = Page.ref()
    >>> model.where(Page.links_to(target)).select(Page.url, target.url.alias("to")).to_df().sort_values("to").reset_index(drop=True)
      url to
    0   a  b
    1   a  c
    >>> Page.properties["links_to"]
    Relationship(Page.links_to: Page)
    """

    def __init__(
        self,
        model,
        fstring,
        mapped_to=None,
        required=False,
        inverse=None,
        short_name=None,
        fk_on_source=False,
    ):
        if constructed_by_caller():
            refuse_stray_braces(model, fstring, "Relationship")
        self.model = model
        self.fstring = fstring
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.inverse = inverse
        self.fk_on_source = fk_on_source
        self.name = None
        self.source_concept_name = None
        self.target_concept_name = None
        self.is_concept_to_concept = True
        self.is_primitive_valued = False
        self.value_type = None
        self.value_column_name = None
        self.extra_primitive_roles = []

        placeholders = parse_fstring_placeholders(fstring)
        self.concepts_and_roles = [(p["name"], p["role"]) for p in placeholders if p["type"] == "Concept"]
        if self.concepts_and_roles:
            self.source_concept_name = self.concepts_and_roles[0][0]
            if len(self.concepts_and_roles) > 1:
                self.target_concept_name = self.concepts_and_roles[-1][0]
                if not short_name:
                    last_role = self.concepts_and_roles[-1][1]
                    self.name = last_role if last_role else infer_name(fstring)
            else:
                self.target_concept_name = None

        self._is_union_typed = False
        if self.target_concept_name is not None:
            target = model._concepts.get(self.target_concept_name)
            if target is not None and getattr(target, "_is_concept_union", False):
                self._is_union_typed = True
                # A union has no key column of its own to hold: the member key lives on the source.
                self.fk_on_source = True
                self._union_members = getattr(target, "_union_members", None)

        if short_name is not None:
            self.name = short_name
        if not self.name:
            self.name = infer_name(fstring)
        if not self.name:
            self.name = "rel_anon_" + str(id(self))

        self.properties = {}
        self.target_type = None
        primitives = [p for p in placeholders if p["type"] == "Primitive"]

        if self.target_concept_name is None:
            self.is_concept_to_concept = False
            self.column_name = self.name
            self.is_primitive_valued = bool(primitives)
            if primitives:
                value, extras = _value_placeholder(primitives)
                self.extra_primitive_roles = extras
                from tolvin_duckdb.types import resolve_primitive_type_name

                self.target_type = resolve_primitive_type_name(value["name"])
                if value["role"]:
                    # The value's role names the value column, over any other naming.
                    self.name = value["role"]
                    self.column_name = self.name
            else:
                from tolvin_duckdb.types import Boolean

                self.target_type = Boolean
        elif len(self.concepts_and_roles) == 2 and primitives:
            value, extras = _value_placeholder(primitives)
            self.extra_primitive_roles = extras
            self.value_type = value["name"]
            self.value_column_name = value["role"] or "value"

        if self.source_concept_name and self.name:
            source = model._concepts.get(self.source_concept_name)
            if source is not None:
                _concept_check_reserved(self.name, source)
                reading_names.note_displaced(self, source, self.name)
                source.properties[self.name] = self
                setattr(source, self.name, PropertyReference(source, self.name, self))
                # The assignment that usually follows may rename it: its tables wait for that.
                with pending_bridges.constructing(self):
                    self._sync_schema(source)

    def __setattr__(self, attr, value):
        if attr == "name" and type(value) is str:
            value = RelationshipName(value, self)
        object.__setattr__(self, attr, value)

    @property
    def table_name(self):
        return self.mapped_to.table_name if self.mapped_to else None

    def __call__(self, *args):
        raise_if_weighted_binary_call_omits_value(self, args, _DIRECT_REL_SPELLING)
        if len(args) == 2:
            refuse_non_boolean_flag_value(self, args[1])
        roles = getattr(self, "extra_primitive_roles", None) or []
        n_roles = len(roles)
        if n_roles > 0 and not getattr(self, "is_concept_to_concept", True) and len(args) != n_roles + 2:
            raise TypeError(
                repr(str(self.name)) + " is indexed by " + ", ".join(str(r[1]) for r in roles)
                + ", so it takes " + str(n_roles + 2) + " arguments (source, " + str(n_roles)
                + " index value(s), value); " + str(len(args)) + " were given (GitHub issue #267)."
            )
        return RelationshipCall(self, args)

    def __str__(self):
        return str.__str__(self.name) if self.name else ""

    def __format__(self, format_spec):
        name = str(self)
        if format_spec:
            return "{Concept:" + name + ":" + format_spec + "}"
        return "{Concept:" + name + "}"

    def __repr__(self):
        # str(self), not the f-string's format(): that writes the name as a concept placeholder.
        fields = vars(self)
        source = fields.get("source_concept_name")
        target = fields.get("target_concept_name") or fields.get("value_type")
        text = (str(source) + "." if source else "") + str(self)
        return "Relationship(" + text + (": " + str(target) if target else "") + ")"

    @property
    def subject(self):
        return self.source_concept_name

    @property
    def target(self):
        return self.target_concept_name

    def bind_name(self, source_concept, name) -> None:
        _concept_check_reserved(name, source_concept)
        previous = self.name
        self.name = name
        self.source_concept_name = source_concept._concept_name
        properties = source_concept.properties
        given_back = reading_names.give_back(self, source_concept, previous, name)
        if (
            not given_back
            and self.is_primitive_valued
            and previous
            and previous != name
            and properties.get(previous) is self
        ):
            # The value column is named after the relationship: the old name must not stay a member.
            del properties[previous]
            if isinstance(vars(source_concept).get(previous), PropertyReference):
                delattr(source_concept, previous)
        properties[name] = self
        setattr(source_concept, name, PropertyReference(source_concept, name, self))
        if self.target_concept_name is None:
            self.column_name = self.name
        self._forget_unmade_bridges()
        self._sync_schema(source_concept)

    def _forget_unmade_bridges(self) -> None:
        """Drops the records of the bridges held since construction: they were never created, so the sync
        under the settled name neither copies rows from them nor leaves them claimed."""
        unmade = pending_bridges.discard(self)
        if not unmade:
            return
        for attr in ("_concept_bridges", "_primitive_bridges"):
            records = getattr(self, attr, None) or {}
            for concept_name in [c for c, r in records.items() if str(r.table_name).lower() in unmade]:
                del records[concept_name]
        claims = getattr(self.model, "_primitive_bridge_names", None) or {}
        for table in [t for t, owner in claims.items() if owner is self and t.lower() in unmade]:
            del claims[table]

    def bridge_for(self, concept_name=None):
        if not concept_name:
            return self.mapped_to
        for records in (getattr(self, "_concept_bridges", None), getattr(self, "_primitive_bridges", None)):
            if not records:
                continue
            found = records.get(concept_name)
            if found is not None:
                return found
        return self.mapped_to

    # -- storage (relationship_schema) ---------------------------------------

    def primitive_bridge_mapping(self, concept_name=None):
        return _schema.primitive_bridge_mapping(self, concept_name)

    def _sync_primitive_bridge(self, source_concept) -> None:
        _schema.sync_primitive_bridge(self, source_concept)

    def _propagate_to_descendants(self, source_concept) -> None:
        _schema.propagate_to_descendants(self, source_concept)

    def _sync_schema(self, source_concept) -> None:
        _schema.sync_relationship_schema(self, source_concept)

    def _column_exists(self, table_name, column_name) -> bool:
        from tolvin_duckdb.column_cache import column_exists

        return bool(column_exists(self.model, table_name, column_name))

    # -- path steps ----------------------------------------------------------

    def _reject_union_typed_rpq(self, method_name) -> None:
        if getattr(self, "_is_union_typed", False):
            raise NotImplementedError(
                "'" + str(self.name) + "'." + method_name
                + "() -- RPQ traversal through a concept_union(...)-typed relationship is not "
                "supported yet"
            )

    def repeat(self, min_hops, max_hops=None):
        self._reject_union_typed_rpq("repeat")
        # Unlike the free repeat(), an omitted maximum means exactly `min_hops` hops.
        if max_hops is None:
            max_hops = min_hops
        if min_hops == 0 and max_hops == 0:
            raise ValueError(
                ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for "
                "'0 or more' or .repeat(0, N) for a bounded range"
            )
        from tolvin_duckdb.path import RepeatPattern

        return RepeatPattern(self, min_hops, max_hops)

    def label(self, name=None):
        self._reject_union_typed_rpq("label")
        from tolvin_duckdb.rpq import Label

        return Label(self, name)

    def star(self):
        self._reject_union_typed_rpq("star")
        from tolvin_duckdb.rpq import star

        return star(self)

    def plus(self):
        self._reject_union_typed_rpq("plus")
        from tolvin_duckdb.rpq import plus

        return plus(self)

    def opt(self):
        self._reject_union_typed_rpq("opt")
        from tolvin_duckdb.rpq import opt

        return opt(self)

    def __rshift__(self, other):
        return self.label() >> other

    def __rrshift__(self, other):
        return other >> self.label()

    # -- operators -----------------------------------------------------------
    #
    # Inside the package a comparison of declarations is a plain identity test
    # (they live in sets and dictionaries); in a caller's query it is a filter.

    def __eq__(self, other):
        if isinstance(other, (Relationship, Property)):
            if caller_is_internal_ast_code():
                return other is self
            if other is self:
                return True
        return Expression(self, "==", other)

    __hash__ = BaseExpression.__hash__

    def __ne__(self, other):
        if isinstance(other, (Relationship, Property)):
            if caller_is_internal_ast_code():
                return other is not self
            if other is self:
                return False
        return Expression(self, "!=", other)

    def __lt__(self, other):
        return Expression(self, "<", other)

    def __le__(self, other):
        return Expression(self, "<=", other)

    def __gt__(self, other):
        return Expression(self, ">", other)

    def __ge__(self, other):
        return Expression(self, ">=", other)


def _value_placeholder(primitives: list[dict]) -> tuple[dict, list]:
    """The value placeholder (last named primitive, else the first) and the index roles before it."""
    named = [p for p in primitives if p["role"]]
    if not named:
        return primitives[0], []
    return named[-1], [(p["name"], p["role"]) for p in named[:-1]]


register(Relationship=Relationship)
