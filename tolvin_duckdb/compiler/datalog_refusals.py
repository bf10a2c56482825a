"""The rules the engine refused when they were registered, kept until a later registration takes them.

A refused rule is absent from the engine's catalog: every evaluation runs without it and every answer
reads as if it did not exist. The registration only prints the refusal, so the evaluation that follows
reports it to the caller (`registration_refusal`), for as long as the rule stays refused.
"""
from __future__ import annotations

from typing import Any, Iterable

_STATE = "_datalog_refused"


def record_registration(model: Any, attempted: Iterable[Any], refused: Iterable[tuple[Any, Exception]]) -> None:
    """Note the outcome of one registration: `attempted` rules were tried (or are served elsewhere), the
    `refused` ones (rule, error) failed. Rules the registration did not reach keep their earlier outcome:
    a narrowed registration tries only some of them."""
    state = getattr(model, "__dict__", None)
    if state is None:
        return
    record = state.setdefault(_STATE, {})
    for rule in attempted:
        record.pop(id(rule), None)
    for rule, error in refused:
        record[id(rule)] = (rule, error)


def refused_rules(model: Any) -> list[tuple[Any, Exception]]:
    """The model's current rules that the engine refused at their last registration, in rule order."""
    record = getattr(model, "__dict__", {}).get(_STATE)
    if not record:
        return []
    found = []
    for rule in list(getattr(model, "datalog_rules", None) or ()):
        entry = record.get(id(rule))
        if entry is not None and entry[0] is rule:
            found.append(entry)
    return found


def _rule_heads(rule: Any) -> str:
    """The rule's head members as Concept.member texts; the head's own text when it names none."""
    from tolvin_duckdb.compiler.datalog_compiler import _describe_datalog_rule
    from tolvin_duckdb.model_rules import _describe_rule_builder

    if getattr(rule, "head_properties", None):
        return _describe_datalog_rule(rule)
    return _describe_rule_builder(rule)


def registration_refusal(model: Any) -> Exception | None:
    """The error naming each current rule the engine refused, with the engine's reason; None when none is."""
    from tolvin_duckdb.compiler.datalog_compiler import _registered_rule_name

    refused = refused_rules(model)
    if not refused:
        return None
    parts = [
        "the rule deriving " + _rule_heads(rule) + " (" + _registered_rule_name(rule)
        + ") was refused when it was registered: " + str(error)
        for rule, error in refused
    ]
    return ValueError(
        "; ".join(parts) + ". A refused rule derives nothing: fix or remove it."
    )


__all__ = ["record_registration", "refused_rules", "registration_refusal"]
