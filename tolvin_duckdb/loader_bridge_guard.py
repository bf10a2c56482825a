"""The entity loader's guard against writing bridge rows that a rule derives where they would not stay.

Rows written into a bridge a rule also writes are stored facts: evaluations keep them beside the rows the rules
derive, whether the rules run in rounds or as an incremental view. With `marlo_datalog_keep_stored_rows` off,
evaluations rebuild such a bridge from its rules alone and rows a fact load writes there would be lost: only
those loads are refused. The rule rewriting of bridge-field entity creations (`rule_bridge_entity`) asks the
same questions of a bridge.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.loader_entity import _attr, _is_join_table


def _bridge_table(prop: Any) -> str:
    return str(_attr(_attr(prop, "mapped_to"), "table_name")).lower()


def _written_by(head: Any) -> Any:
    from tolvin_duckdb.query_define_support import relation_of

    if type(head).__name__ == "PropertyReferenceCall":
        return relation_of(head)
    if type(head).__name__ == "RelationshipCall":
        return head.rel
    return None


def _headed_by_a_rule(model: Any, prop: Any) -> bool:
    """Whether a registered rule writes the bridge table of `prop` (compared by table: one storage).

    A fact recorded with `define_facts` whose rows are already stored is no rule any more."""
    from tolvin_duckdb.recorded_fact_storage import registered_rules

    table = _bridge_table(prop)
    for rule in registered_rules(getattr(model, "datalog_rules", None) or []):
        for head in getattr(rule, "consequences", None) or []:
            written = _written_by(head)
            if written is None:
                continue
            if _is_join_table(_attr(written, "mapped_to")) and _bridge_table(written) == table:
                return True
    return False


def rebuilt_from_rules_alone(model: Any) -> bool:
    """Whether evaluations rebuild rule-written bridges from their rules alone, dropping rows stored there."""
    from tolvin_duckdb.recorded_fact_storage import _keeps_stored_rows

    return not _keeps_stored_rows(model)


def refuse_bridge_load_under_rule(model: Any, concept: Any, props: list) -> None:
    """Refuse writing bridge rows that a rule rebuilds from its rules alone: they would vanish at the next
    evaluation. Elsewhere the rows are stored facts, kept beside what the rules derive."""
    for prop in props:
        if _headed_by_a_rule(model, prop) and rebuilt_from_rules_alone(model):
            name = str(concept._concept_name)
            raise ValueError(
                "model.define(" + name + ".new(...)) sets '" + str(_attr(prop, "name")) + "', which a "
                "where(...).define(" + name + ".new(...)) rule already derives; with stored rows not kept "
                "(marlo_datalog_keep_stored_rows off), every evaluation recomputes it from its rules alone, so "
                "the rows written here would be lost. Load these " + name + " entities through a rule as well "
                "(e.g. over a concept holding the frame's rows), or keep stored rows."
            )
