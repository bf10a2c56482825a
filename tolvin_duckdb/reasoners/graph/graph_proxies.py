"""How a caller reaches a graph: algorithm results as relations, nodes and edges as proxies.

An algorithm relation looks like a relationship to a query, but it stores nothing:
the serializer recognises its calls and the engine computes the algorithm while
the query runs. The proxies stand for the graph's node and edge concepts so that
facts and queries can be written without naming those concepts.
"""

from __future__ import annotations

from typing import Any

from tolvin_duckdb.expression import RelationshipCall
from tolvin_duckdb.relationship import Relationship

__all__ = ["GraphAlgorithmRelationship", "GraphNodeProxy", "GraphEdgeProxy"]


class GraphAlgorithmRelationship(Relationship):
    """One algorithm's result seen as a relation with one argument per result column."""

    # The relationship constructor is deliberately not run: it would declare the
    # relation on a concept and create storage and catalog entries for it.
    def __init__(self, graph: Any, name: str, arity: Any, column_types: Any, **kwargs: Any) -> None:
        self.model = graph.model
        self.graph = graph
        self.name = name
        self.algo_name = name
        self.arity = arity
        self.column_types = column_types
        self.kwargs = dict(kwargs)
        # Generic relationship code reads these: no endpoints, no storage, and a
        # call's arguments stay exactly as passed.
        self.is_concept_to_concept = False
        self.mapped_to = None
        self.source_concept_name = None
        self.target_concept_name = None

    def _sync_schema(self, source_concept: Any) -> None:
        return None

    def __call__(self, *args: Any) -> RelationshipCall:
        return RelationshipCall(self, args)

    def to_df(self) -> Any:
        """The algorithm's result: node columns as key values, value columns as computed."""
        from tolvin_duckdb.compiler.utils import get_pk_column

        variables = [
            column_type.ref("var_" + str(index)) for index, column_type in enumerate(self.column_types)
        ]
        projections = []
        for variable in variables:
            concept = getattr(variable, "concept", None)
            if concept is not None:
                projections.append(getattr(variable, get_pk_column(concept)))
            else:
                projections.append(variable)
        return self.model.select(*projections).where(self(*variables)).to_df()

    def to_dict(self) -> list:
        return self.to_df().to_dict(orient="records")

    def inspect(self) -> "GraphAlgorithmRelationship":
        """Print the rows; control characters in the values are shown as escapes (`\\x1b`)."""
        from tolvin_duckdb.text_forms import terminal_text

        print(terminal_text(self.to_df().to_string(index=False)))
        return self


def _served(proxy: Any, field: str) -> Any:
    return getattr(object.__getattribute__(proxy, "graph"), field)


def _forward_read(proxy: Any, field: str, name: str) -> Any:
    # Reached only for names the proxy lacks; a proxy without its graph (a
    # half-copied object) must not recurse looking for it.
    if name == "graph":
        raise AttributeError(name)
    return getattr(_served(proxy, field), name)


def _forward_write(proxy: Any, field: str, name: str, value: Any) -> None:
    if name == "graph":
        object.__setattr__(proxy, name, value)
        return
    setattr(_served(proxy, field), name, value)


class GraphNodeProxy:
    """The graph's `Node`: entity creation, references and members of whichever node concept it holds."""

    def __init__(self, graph: Any) -> None:
        object.__setattr__(self, "graph", graph)

    def new(self, *args: Any, **kwargs: Any) -> Any:
        return _served(self, "_node_concept").new(*args, **kwargs)

    def ref(self, *args: Any, **kwargs: Any) -> Any:
        return _served(self, "_node_concept").ref(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return _forward_read(self, "_node_concept", name)

    def __setattr__(self, name: str, value: Any) -> None:
        _forward_write(self, "_node_concept", name, value)


class GraphEdgeProxy:
    """The graph's `Edge`: edge creation and members of whichever edge concept it holds."""

    def __init__(self, graph: Any) -> None:
        object.__setattr__(self, "graph", graph)

    def new(self, src: Any = None, dst: Any = None, weight: Any = None) -> Any:
        # An absent end or weight is left out rather than written as a null, so a
        # weight of 0 still counts as given.
        fields = {}
        if src is not None:
            fields["src"] = src
        if dst is not None:
            fields["dst"] = dst
        if weight is not None:
            fields["weight"] = weight
        return _served(self, "_edge_concept").new(**fields)

    def __getattr__(self, name: str) -> Any:
        return _forward_read(self, "_edge_concept", name)

    def __setattr__(self, name: str, value: Any) -> None:
        _forward_write(self, "_edge_concept", name, value)
