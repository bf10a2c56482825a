"""Small stand-ins for the node classes the AST serializer meets.

The serializer recognises nodes of other subsystems by class name, so these
plain classes play their parts exactly: same names, same attributes. The
expression tree's own classes (and aggregates, parameters, primitive
references) are the package's real ones.
"""

from __future__ import annotations

from typing import Any, Optional

from tolvin_duckdb.expression import BaseExpression, PropertyReference


class Model:
    def __init__(self):
        self._concepts: dict = {}
        self.ref_counter = 0


class Type:
    def __init__(self, name):
        self.name = name


class Property:
    def __init__(self, name, **fields):
        self.name = name
        self.column_name = name
        self.definition = None
        self.model = None
        self.source_concept_name = None
        self.target_concept_name = None
        self.is_concept_to_concept = False
        self.target_type = None
        self.mapped_to = None
        self.__dict__.update(fields)


class Relationship:
    def __init__(self, name, **fields):
        self.name = name
        self.is_concept_to_concept = True
        self.value_type = None
        self.extra_primitive_roles = ()
        self.source_concept_name = None
        self.target_concept_name = None
        self.model = None
        self.mapped_to = None
        self.__dict__.update(fields)


class JoinTable:
    pass


class Concept(BaseExpression):
    def __init__(self, model: Model, name: str, identify_by: Optional[dict] = None):
        self.model = model
        self._concept_name = name
        self.table_name = name.lower()
        self.properties: dict = {}
        self.identify_by = identify_by or {}
        model._concepts[name] = self

    def declare(self, name, **fields) -> Property:
        fields.setdefault("model", self.model)
        fields.setdefault("source_concept_name", self._concept_name)
        prop = Property(name, **fields)
        self.properties[name] = prop
        return prop

    def get_identity_scheme(self):
        return dict(self.identify_by)

    def ref(self, alias):
        return ConceptReference(self, alias)


class ConceptReference(BaseExpression):
    def __init__(self, concept, alias):
        self.concept = concept
        self.alias = alias
        self.is_optional = False

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        properties = self.__dict__["concept"].properties
        if name in properties:
            return PropertyReference(self, name, properties[name])
        raise AttributeError(name)

    def __repr__(self):
        return str(self.alias)


class PathTraversal(ConceptReference):
    def __init__(self, concept, alias, pattern):
        super().__init__(concept, alias)
        self.pattern = pattern


class RpqPathResult(ConceptReference):
    def __init__(self, concept, alias, query):
        super().__init__(concept, alias)
        self.query = query


class PathPattern:
    def __init__(self, *args):
        self.args = list(args)


class RepeatPattern:
    def __init__(self, relation, min_hops, max_hops):
        self.relation = relation
        self.min_hops = min_hops
        self.max_hops = max_hops


class PathTraversalNodeAt(BaseExpression):
    def __init__(self, traversal):
        self.traversal = traversal


class EntityCreation:
    def __init__(self, concept, fields):
        self._concept = concept
        self._properties = dict(fields)


class SortKey:
    def __init__(self, expr, direction):
        self.expr = expr
        self.direction = direction


class _Window(BaseExpression):
    def __init__(self, **fields):
        self.grouping = []
        self.sort_keys = ()
        self.__dict__.update(fields)


class RankExpression(_Window):
    pass


class TopExpression(_Window):
    pass


class CumsumExpression(_Window):
    pass


class CumulativeExpression(_Window):
    pass


class WindowAggExpression(_Window):
    pass


class LagLeadExpression(_Window):
    pass


class ValueWindowExpression(_Window):
    pass


class _CaseChain(BaseExpression):
    def __init__(self, arms):
        self.arms = list(arms)


class Query:
    def __init__(self, model, filters=(), projections=(), alias="query_1", **fields):
        self.model = model
        self.filters = list(filters)
        self.projections = list(projections)
        self.alias = alias
        self.__dict__.update(fields)

    def __getitem__(self, idx):
        return QueryColumnReference(self, idx)


class QueryColumnReference(BaseExpression):
    def __init__(self, query, idx):
        self.query = query
        self.idx = idx


class UnionQuery:
    def __init__(self, queries, set_op="UNION", alias="union_1"):
        self.queries = list(queries)
        self.set_op = set_op
        self.alias = alias
        self.projections: list = []

    def __getitem__(self, idx):
        return UnionColumnReference(self, idx)


class UnionColumnReference(BaseExpression):
    def __init__(self, union_query, idx):
        self.union_query = union_query
        self.idx = idx

    def _dedup_key(self):
        return (UnionColumnReference, id(self.union_query), self.idx)


class GraphAlgorithmRelationship:
    def __init__(self, graph, algo_name, kwargs=None):
        self.graph = graph
        self.algo_name = algo_name
        self.kwargs = dict(kwargs or {})
        self.is_concept_to_concept = False


class Graph:
    def __init__(self, model, node, edge, src=None, dst=None, weight=None, **fields):
        self.model = model
        self._node_concept = node
        self._edge_concept = edge
        self._edge_src_relationship = src
        self._edge_dst_relationship = dst
        self._edge_weight_relationship = weight
        self.directed = True
        self.weighted = False
        self.aggregator = None
        self.__dict__.update(fields)


class RpqPattern:
    def __init__(self, regex, specs):
        self.regex = regex
        self.specs = specs

    def to_regex_string(self):
        return self.regex

    def collect_relationship_specs(self):
        return list(self.specs)


class RpqQuery:
    def __init__(self, pattern, **fields):
        self.pattern = pattern
        self.end = None
        self.start_concept_name = None
        self.start_where = None
        self.model = None
        self.start_concept_obj = None
        self.start_pk_prop = None
        self.start_values = ()
        self.selector_name = "ANY_SHORTEST"
        self.k = 0
        self.restrictor = "WALK"
        self.__dict__.update(fields)


def sort_key(expr: Any, direction: str) -> SortKey:
    return SortKey(expr, direction)


class World:
    """A small model: Person (p, q) with scalar properties, Company, Order, City and Road."""

    def __init__(self):
        self.model = model = Model()
        self.Person = person = Concept(model, "Person")
        for name in ("age", "name", "email", "amount", "region", "score", "team", "year", "dept",
                     "x", "t", "v", "a", "b"):
            person.declare(name, target_type=Type("Integer"))
        person.declare("active", target_type=Type("Boolean"))
        self.Company = Concept(model, "Company")
        person.declare("employer", is_concept_to_concept=True, target_concept_name="Company")
        self.Order = Concept(model, "Order")
        self.Order.declare("id")
        self.Order.declare("total")
        self.Order.declare("customer")
        self.p = person.ref("p")
        self.q = person.ref("q")
        self.knows = Relationship(
            "knows", source_concept_name="Person", target_concept_name="Person", model=model
        )
        self.City = Concept(model, "City")
        self.Road = Concept(model, "Road")
        self.from_city = Relationship("from_city", target_concept_name="City")
        self.to_city = Relationship("to_city", target_concept_name="City")
        self.graph = Graph(model, self.City, self.Road, self.from_city, self.to_city)
        self.n = self.City.ref("n")
