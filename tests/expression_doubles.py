"""Small stand-ins for the concept, declaration, query and path classes.

The expression tree looks those classes up in its register when it runs; the
`doubles` fixture registers these in place of the real ones for one test, so the
expression code meets them exactly as it will meet the real ones.
"""

from __future__ import annotations

import sys
from typing import Optional

import pytest

from tolvin_duckdb import expression
from tolvin_duckdb import property as real_property
from tolvin_duckdb.expression import BaseExpression, PropertyReference


class Model:
    def __init__(self):
        self._concepts: dict = {}
        self.ref_counter = 0


class Concept(BaseExpression):
    def __init__(self, model: Model, name: str, extends=()):
        self.model = model
        self._concept_name = name
        self.properties: dict = {}
        self.extends = list(extends)
        model._concepts[name] = self

    def declare(self, name: str, prop) -> PropertyReference:
        self.properties[name] = prop
        ref = PropertyReference(self, name, prop)
        setattr(self, name, ref)
        return ref

    def ref(self, alias: Optional[str] = None):
        if alias is None:
            self.model.ref_counter += 1
            alias = f"{self._concept_name}_{self.model.ref_counter}"
        return ConceptReference(self, alias)

    def __format__(self, spec):
        return "{Concept:" + self._concept_name + "}"


class CallableString(str):
    def __new__(cls, value, ref_obj=None):
        text = super().__new__(cls, value)
        text.ref_obj = ref_obj
        return text


class ConceptReference(BaseExpression):
    def __init__(self, concept: Concept, alias: str):
        self.concept = concept
        self.alias = CallableString(alias, self)
        self.is_optional = False

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        concept = self.__dict__.get("concept")
        for holder in [concept, *(getattr(concept, "extends", None) or [])]:
            if holder is not None and name in holder.properties:
                return PropertyReference(self, name, holder.properties[name])
        raise AttributeError(f"variable has no member {name!r}")

    def __repr__(self):
        return str(self.alias)


class Declaration:
    """Plain record standing for a Property or Relationship declaration."""

    def __init__(self, name, **fields):
        self.name = name
        self.is_concept_to_concept = False
        self.target_concept_name = None
        self.target_type = None
        for key, value in fields.items():
            setattr(self, key, value)


class Property(Declaration):
    pass


class Relationship(Declaration):
    pass


class Query:
    def __init__(self, projections=()):
        self.projections = list(projections)

    def to_sql(self):
        return self.sql


class UnionColumnReference(BaseExpression):
    def __init__(self, union, index):
        self.union = union
        self.index = index


class UnionQuery:
    def __init__(self, queries, set_op="UNION"):
        self.queries = list(queries)
        self.set_op = set_op

    def __getitem__(self, index):
        return UnionColumnReference(self, index)


class PerBuilder:
    def __init__(self, *grouping):
        self.grouping = list(grouping)


class SortKey:
    def __init__(self, expr, direction):
        self.expr = expr
        self.direction = direction


class TopExpression(BaseExpression):
    def __init__(self, limit):
        self.limit = limit


class Label:
    def __init__(self, relationship, label=None):
        self.relationship = relationship
        self.label = label if label is not None else str(relationship.prop_obj.name)

    def __rshift__(self, other):
        return ("seq", self, other)

    def __rrshift__(self, other):
        return ("seq", other, self)


class Repeat:
    def __init__(self, pattern, min_hops, max_hops):
        self.pattern = pattern
        self.min_hops = min_hops
        self.max_hops = max_hops


class RepeatPattern(Repeat):
    def __init__(self, relation, min_hops, max_hops):
        super().__init__(Label(relation), min_hops, max_hops)
        self.relation = relation


def star(operand):
    return Repeat(Label(operand), 0, None)


def plus(operand):
    return Repeat(Label(operand), 1, None)


def opt(operand):
    return Repeat(Label(operand), 0, 1)


# The names the concept, declaration, query, standard-library and path-pattern modules
# register with the expression tree, and the stand-ins registered in their place.
_REGISTERED = {
    "Concept": Concept,
    "ConceptReference": ConceptReference,
    "Property": Property,
    # The call-shape checks are the real ones: they read only the declaration's fields.
    "raise_if_extra_index_roles_called": real_property.raise_if_extra_index_roles_called,
    "raise_if_index_role_in_target_position": real_property.raise_if_index_role_in_target_position,
    "raise_if_weighted_binary_call_omits_value": real_property.raise_if_weighted_binary_call_omits_value,
    "Relationship": Relationship,
    "Query": Query,
    "UnionQuery": UnionQuery,
    "PerBuilder": PerBuilder,
    "SortKey": SortKey,
    "TopExpression": TopExpression,
    "Label": Label,
    "RepeatPattern": RepeatPattern,
    "star": star,
    "plus": plus,
    "opt": opt,
}


@pytest.fixture
def doubles(monkeypatch):
    """Register the stand-ins with the expression tree for one test."""
    for name, value in _REGISTERED.items():
        monkeypatch.setitem(expression._REGISTERED, name, value)
    return sys.modules[__name__]


def run_as_module(module_name: str, source: str, **names):
    """Evaluate `source` as if written in the module `module_name`.

    The equality and shadowing rules look at the calling module's name, so this is
    how a test speaks as the package's own code.
    """
    scope = {"__name__": module_name, **names}
    return eval(compile(source, f"<{module_name}>", "eval"), scope)
