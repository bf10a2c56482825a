"""Help for a property name that a concept does not have: who declares it, and how to get there.

Derived from the schema alone. A name is never corrected by textual similarity:
a near spelling is often a different datum, and guessing would turn a loud
failure into a quietly wrong answer.
"""

from __future__ import annotations

from collections import deque
from typing import Any, Optional


def _model_concepts(model: Any) -> list:
    concepts = model.__dict__.get("_concepts") if hasattr(model, "__dict__") else None
    if concepts is None:
        concepts = getattr(model, "_concepts", None) or {}
    return list(concepts.values())


def _is_cte_backed(concept: Any) -> bool:
    return bool(concept.__dict__.get("_is_cte_backed", False))


def _members(concept: Any) -> Any:
    return concept.__dict__.get("properties") or {}


def find_sibling_property_concepts(model: Any, requesting_concept: Any, name: str) -> list[str]:
    """Names of the other concepts that declare `name` as a member, in registration order."""
    # Every concept may carry an identity, so another concept's id is never a hint.
    if name == "id":
        return []
    # Synthetic concepts name their members by projection position: a name asked
    # of one is no typing error just because a real concept also declares it.
    if _is_cte_backed(requesting_concept):
        return []
    return [
        concept._concept_name
        for concept in _model_concepts(model)
        if concept is not requesting_concept
        and not _is_cte_backed(concept)
        and name in _members(concept)
    ]


def _concept_graph(model: Any) -> tuple[dict[str, set], dict[str, list]]:
    own: dict[str, set] = {}
    fks: dict[str, list] = {}
    for concept in _model_concepts(model):
        scalars: set = set()
        edges: list = []
        for member_name, member in _members(concept).items():
            if getattr(member, "is_concept_to_concept", False):
                target = getattr(member, "target_concept_name", None)
                if target:
                    edges.append((member_name, target))
            else:
                scalars.add(member_name)
        own[concept._concept_name] = scalars
        fks[concept._concept_name] = edges
    return own, fks


def find_reachable_property_paths(
    model: Any, start_concept_name: str, prop_name: str, max_hops: int = 3
) -> list[list[str]]:
    """Every tied-shortest member path from the start to a concept owning `prop_name` as a scalar."""
    own, fks = _concept_graph(model)
    if start_concept_name not in own:
        return []
    found: list[list[str]] = []
    depth_of = {start_concept_name: 0}
    queue: deque = deque([(start_concept_name, [])])
    while queue:
        node, path = queue.popleft()
        if len(path) >= max_hops:
            continue
        for member, target in fks.get(node, []):
            step = path + [member]
            if prop_name in own.get(target, ()):
                # Never search on through an owner: the nearer owner is the answer.
                found.append(step)
                continue
            # Re-queue a concept only at its first depth: ends cycles, yet keeps
            # every tied-shortest path through it.
            if depth_of.get(target, len(step)) == len(step):
                depth_of[target] = len(step)
                queue.append((target, step))
    if not found:
        return []
    shortest = min(len(path) for path in found)
    return [path for path in found if len(path) == shortest]


def _walk_to_target_concept_name(model: Any, start_concept_name: str, path: list[str]) -> str:
    concepts = model.__dict__.get("_concepts") or {}
    node = start_concept_name
    for member in path:
        concept: Optional[Any] = concepts.get(node)
        member_obj = _members(concept).get(member) if concept is not None else None
        target = getattr(member_obj, "target_concept_name", None) if member_obj is not None else None
        if target:
            node = target
    return node


def describe_property_reachability(
    model: Any, start_concept_name: str, prop_name: str, siblings: list[str]
) -> str:
    """Text appended to a missing-property error: reachable paths and unreachable owners."""
    if not siblings:
        return ""
    paths = find_reachable_property_paths(model, start_concept_name, prop_name)
    if not paths:
        return (
            "\n\nNot reachable from " + start_concept_name + " (within 3 hops). Defined on: "
            + ", ".join(siblings)
        )
    reached = [(path, _walk_to_target_concept_name(model, start_concept_name, path)) for path in paths]
    full_paths = [".".join([start_concept_name, *path, prop_name]) for path, _ in reached]
    width = max(len(text) for text in full_paths)
    lines = [
        "    " + text.ljust(width) + "    (" + target + ")"
        for text, (_, target) in zip(full_paths, reached)
    ]
    result = "\n\nReachable from " + start_concept_name + ":\n" + "\n".join(lines)
    targets = {target for _, target in reached}
    unreachable = [name for name in siblings if name not in targets]
    if unreachable:
        result += (
            "\n\nAlso defined on, but not reachable from " + start_concept_name + ": "
            + ", ".join(unreachable)
        )
    return result
