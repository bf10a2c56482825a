"""The rule program's dependency graph over relations and its strongly connected components.

An edge runs from a relation a rule reads to a relation the same rule defines.
The components come back dependencies first, so walking them front to back
visits every relation after everything it is derived from. Stratification,
Magic Sets and the incremental-view test all start from this one analysis.
"""
from __future__ import annotations

from typing import Any

__all__ = ["compute_sccs"]

_NEGATED = "negated"
_AGGREGATE = "aggregate"


def compute_sccs(datalog_rules: list) -> tuple:
    """(sccs, defining_rules, adj, negated_edges, aggregate_edges) for the given rules.

    Iteration follows first appearance in the rule list (dicts, not identity-hashed
    sets), so the same program always yields the same component order.
    """
    all_props: dict = {}
    for rule in datalog_rules:
        for head in rule.head_properties:
            all_props.setdefault(head, None)
        for body, _kind in rule.body_properties:
            all_props.setdefault(body, None)

    # Each rule once per relation it defines; a set of (relation, rule id) keeps this linear in the rules
    # (a thousand recorded facts are a thousand rules defining one relation).
    defining_rules: dict = {}
    listed: set = set()
    for rule in datalog_rules:
        for head in rule.head_properties:
            rules = defining_rules.setdefault(head, [])
            if (head, id(rule)) not in listed:
                listed.add((head, id(rule)))
                rules.append(rule)

    adj: dict = {node: set() for node in all_props}
    # Insertion-ordered twin of adj, so that successors are visited deterministically.
    successors: dict = {node: {} for node in all_props}
    negated_edges: set = set()
    aggregate_edges: set = set()
    for rule in datalog_rules:
        for head in rule.head_properties:
            for body, kind in rule.body_properties:
                adj[body].add(head)
                successors[body].setdefault(head, None)
                if kind == _NEGATED:
                    negated_edges.add((body, head))
                elif kind == _AGGREGATE:
                    aggregate_edges.add((body, head))

    sccs = _tarjan(all_props, successors)
    return sccs, defining_rules, adj, negated_edges, aggregate_edges


def _tarjan(nodes: Any, successors: dict) -> list:
    """Tarjan's algorithm with an explicit frame stack: chains of any length, no recursion limit."""
    index = 0
    indices: dict = {}
    lowlink: dict = {}
    stack: list = []
    on_stack: set = set()
    sccs: list = []

    for start in nodes:
        if start in indices:
            continue
        indices[start] = lowlink[start] = index
        index += 1
        stack.append(start)
        on_stack.add(start)
        frames = [[start, list(successors.get(start, ())), 0]]
        while frames:
            frame = frames[-1]
            v, neighbors, pos = frame
            if pos < len(neighbors):
                w = neighbors[pos]
                frame[2] = pos + 1
                if w not in indices:
                    indices[w] = lowlink[w] = index
                    index += 1
                    stack.append(w)
                    on_stack.add(w)
                    frames.append([w, list(successors.get(w, ())), 0])
                elif w in on_stack:
                    lowlink[v] = min(lowlink[v], indices[w])
                continue
            frames.pop()
            if frames:
                parent = frames[-1][0]
                lowlink[parent] = min(lowlink[parent], lowlink[v])
            if lowlink[v] == indices[v]:
                component = []
                while True:
                    node = stack.pop()
                    on_stack.discard(node)
                    component.append(node)
                    if node is v:
                        break
                sccs.append(component)

    # Components are emitted derived-first; reversing puts dependencies first.
    sccs.reverse()
    return sccs
