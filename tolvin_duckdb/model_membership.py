"""A query, rule, requirement or define reads and writes the concepts of its own model only.

Each model has its own database: a concept of another model named in one of this model's
statements would be compiled against this model's tables of the same name (or none), so
`m1.select(E2.name)` would answer with m1's rows. Such a statement is refused when it is built.
"""
from __future__ import annotations

from typing import Any, Iterable

_PLAIN = (str, bytes, int, float, bool, type(None))
# Packages whose objects (frames, arrays, connections) hold data, never a statement's variables.
_DATA_PACKAGES = ("pandas", "numpy", "pyarrow", "duckdb", "_duckdb", "polars")
# Kinds whose attributes lead to whole models or declarations rather than to a statement's parts.
_STOP_KINDS = frozenset(("Model", "Property", "Relationship", "Concept"))


def _class_names(obj: Any) -> set:
    return {cls.__name__ for cls in type(obj).__mro__}


def _owner(obj: Any) -> Any:
    """The model an object of a statement belongs to, when it names one; None otherwise."""
    fields = getattr(obj, "__dict__", None)
    if not isinstance(fields, dict):
        return None
    model = fields.get("model")
    return model if model is not None and "Model" in _class_names(model) else None


def _shown(obj: Any) -> str:
    fields = getattr(obj, "__dict__", {})
    if _class_names(obj) & {"Property", "Relationship"}:
        kind = "relationship" if "Relationship" in _class_names(obj) else "property"
        return "the " + kind + " " + str(fields.get("source_concept_name")) + "." + str(fields.get("name"))
    if "Query" in _class_names(obj):
        return "an embedded query"
    name = fields.get("_concept_name")
    if isinstance(name, str):
        return "the concept " + name
    concept = getattr(obj, "__dict__", {}).get("concept")
    name = getattr(concept, "__dict__", {}).get("_concept_name")
    if isinstance(name, str):
        return "a variable of the concept " + name
    return "a " + type(obj).__name__


def _model_name(model: Any) -> str:
    return repr(str(getattr(model, "__dict__", {}).get("name", "model")))


def refuse_other_models(model: Any, nodes: Iterable[Any], call: str) -> None:
    """Raise ValueError when a part of `nodes` belongs to a model other than `model`.

    `call` names the statement in the message ("select", "where", "define", ...).
    """
    seen: set = set()
    stack = [node for node in nodes if type(node) not in _PLAIN]
    while stack:
        node = stack.pop()
        if type(node) in _PLAIN or id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, (list, tuple, set, frozenset)):
            stack.extend(node)
            continue
        if isinstance(node, dict):
            stack.extend(node.values())
            continue
        if type(node).__module__.split(".")[0] in _DATA_PACKAGES:
            continue
        owner = _owner(node)
        if owner is not None and owner is not model:
            raise ValueError(
                call + "(): " + _shown(node) + " belongs to the model " + _model_name(owner) + ", but this "
                + call + "(...) is one of the model " + _model_name(model) + ". Each model keeps its own "
                "data, and a statement reads and writes the concepts of its own model only: run it on the model "
                + _model_name(owner) + " (" + _model_name(owner)[1:-1] + ".where(...), .select(...), "
                ".define(...)), or declare the concept in the model " + _model_name(model) + "."
            )
        if _class_names(node) & _STOP_KINDS:
            continue
        fields = getattr(node, "__dict__", None)
        if isinstance(fields, dict):
            stack.extend(value for value in fields.values() if type(value) not in _PLAIN)
