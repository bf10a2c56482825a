"""What a failed requirement check tells the caller: which entities break it, and a readable name.

The check itself only asks whether the violation query has rows. Once it has, the same query is
run again with the keys of the entities it binds selected, so the message can name up to five of
them and say how many there are. A requirement given no name is named by its condition's text.
"""
from __future__ import annotations

import re
from typing import Any, Optional

_SHOWN = 5
_LONGEST_NAME = 120
_OUTER_PARENS = re.compile(r"^\((.*)\)$", re.DOTALL)


def condition_text(condition: Any, shown_names: Optional[dict] = None) -> str:
    """The condition as the caller wrote it, concepts by their bare names: `Emp.salary > 0`.

    A variable the package named (`Emp.ref()` without an alias) is shown by the name `shown_names`
    gives it (see `_variable_names`) rather than its generated one.
    """
    from tolvin_duckdb.text_forms import plain

    text = plain(condition)
    for generated, shown in (shown_names or {}).items():
        text = re.sub(r"(?<![A-Za-z0-9_])" + re.escape(generated) + r"(?![A-Za-z0-9_])", shown, text)
    match = _OUTER_PARENS.match(text)
    if match is not None and _balanced(match.group(1)):
        text = match.group(1)
    return text


def _variable_names(nodes: list) -> dict:
    """Generated variable name -> the name shown: the concept's, numbered from 2 ("Emp#2") when the
    concept itself or another variable over it is in the condition too."""
    from tolvin_duckdb.model_requirements import _variables

    found: list = []
    for node in nodes:
        for variable in _variables(node):
            if not any(variable is seen for seen in found):
                found.append(variable)
    names: dict = {}
    counts: dict = {}
    for variable in found:
        concept = getattr(variable, "concept", None) if not _is_concept(variable) else variable
        name = str(getattr(concept, "_concept_name", "") or "")
        counts[name] = counts.get(name, 0) + 1
    seen: dict = {}
    for variable in found:
        if _is_concept(variable) or not getattr(variable, "_auto_alias", False):
            continue
        name = str(getattr(getattr(variable, "concept", None), "_concept_name", "") or "")
        alias = getattr(variable, "alias", None) or getattr(variable, "_alias", None)
        if not name or not isinstance(alias, str):
            continue
        seen[name] = seen.get(name, 1) + 1
        names[str(alias)] = name if counts.get(name) == 1 else name + "#" + str(seen[name])
    return names


def _balanced(text: str) -> bool:
    depth = 0
    for char in text:
        depth += {"(": 1, ")": -1}.get(char, 0)
        if depth < 0:
            return False
    return depth == 0


def readable_requirement_name(model: Any, condition: Any, filters: Optional[list] = None) -> str:
    """A name for an unnamed requirement: its condition's text (after the filters that scope it),
    made unique among the model's requirement names with a " #2", " #3" ... suffix."""
    try:
        shown = _variable_names([condition, *(filters or [])])
    except Exception:
        shown = {}
    text = condition_text(condition, shown)
    if filters:
        text += " where " + " and ".join(condition_text(f, shown) for f in filters)
    if len(text) > _LONGEST_NAME:
        text = text[: _LONGEST_NAME - 3] + "..."
    taken = set(getattr(model, "constraints", None) or {})
    taken.update(str(record[0]) for record in getattr(model, "_requirements", None) or [])
    name, number = text, 1
    while name in taken:
        number += 1
        name = text + " #" + str(number)
    return name


def violation_message(model: Any, record: tuple) -> str:
    """"Requirement '<name>' violated", followed by the entities that break it where they can be named."""
    head = "Requirement '" + str(record[0]) + "' violated"
    try:
        detail = _violating_entities(model, record)
    except Exception:
        detail = None
    if detail is None:
        return head + _group_count_text(model, record)
    count, shown = detail
    if count == 0:
        return head
    text = head + " by " + str(count) + (" entity: " if count == 1 else " entities: ") + ", ".join(shown)
    if count > len(shown):
        text += " and " + str(count - len(shown)) + " more"
    return text


def _group_count_text(model: Any, record: tuple) -> str:
    """" in N groups" for a condition over aggregates that several groups break; else nothing."""
    from tolvin_duckdb.locked_fetch import fetch_one
    from tolvin_duckdb.model_requirements import requirement_violation_sql

    try:
        sql = str(requirement_violation_sql(model, record)).rstrip().rstrip(";")
        count = int(fetch_one(model.con, "SELECT count(*) FROM (" + sql + ") AS __violations")[0])
    except Exception:
        return ""
    return " in " + str(count) + " groups" if count > 1 else ""


def _is_query(node: Any) -> bool:
    return callable(getattr(type(node), "to_sql", None)) and hasattr(type(node), "where")


def _violating_entities(model: Any, record: tuple) -> Optional[tuple]:
    """(number of violating entities, up to five of them as texts), or None when the violations are no
    entities (a condition over aggregates) or cannot be listed."""
    from tolvin_duckdb import model_requirements as requirements
    from tolvin_duckdb.locked_fetch import fetch_all, fetch_one
    from tolvin_duckdb.query import Query

    name, condition, violation_query = record
    if condition is None:
        return None
    if _is_query(condition):
        if any(requirements._has_aggregate(f) for f in condition.filters):
            return None
    elif requirements._has_aggregate(condition):
        return None
    # Its own constraint stays out of the native catalog while the listing compiles, as for the check.
    missing = object()
    stored = model.constraints.pop(name, missing)
    try:
        query = requirements.build_violation_sql(model, condition, violation_query)[1]
        filters = list(getattr(query, "filters", None) or [])
        bindings = list(requirements._collect_bindings(filters))
        if not filters or not bindings:
            return None
        columns: list = []
        projections: list = []
        for position, binding in enumerate(bindings):
            concept = binding if _is_concept(binding) else binding.concept
            keys = list(concept.get_identity_scheme()) or ["id"]
            for key in keys:
                alias = "__k" + str(position) + "_" + str(len(projections))
                projections.append(getattr(binding, key).alias(alias))
            columns.append((str(concept._concept_name), keys))
        sql = Query(model, filters).select(*projections).to_sql().rstrip().rstrip(";")
    finally:
        if stored is not missing:
            model.constraints[name] = stored
    distinct = "SELECT DISTINCT * FROM (" + sql + ") AS __violations"
    count = fetch_one(model.con, "SELECT count(*) FROM (" + distinct + ") AS __distinct")[0]
    rows = fetch_all(model.con, distinct + " ORDER BY ALL LIMIT " + str(_SHOWN))
    return int(count), [_entity_text(columns, row) for row in rows]


def _is_concept(node: Any) -> bool:
    from tolvin_duckdb.concept import Concept

    return isinstance(node, Concept)


def _entity_text(columns: list, row: tuple) -> str:
    values = iter(row)
    parts = []
    for concept_name, keys in columns:
        parts.append(concept_name + "(" + ", ".join(k + "=" + repr(next(values)) for k in keys) + ")")
    return parts[0] if len(parts) == 1 else "(" + " with ".join(parts) + ")"
