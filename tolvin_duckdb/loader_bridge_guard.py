"""The entity loader's guard against writing bridge rows that a rule derives.

A rule that heads a bridge-stored relationship recomputes that bridge table from
its rules alone at every evaluation, so rows a fact load writes there would be
lost. The rule rewriting of bridge-field entity creations (`rule_bridge_entity`)
asks the same question of a bridge.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.loader_entity import _attr, _is_join_table


def _bridge_table(prop: Any) -> str:
    return str(_attr(_attr(prop, "mapped_to"), "table_name")).lower()


def _headed_by_a_rule(model: Any, prop: Any) -> bool:
    """Whether a registered rule writes the bridge table of `prop` (compared by table: one storage)."""
    from tolvin_duckdb.query_define_support import relation_of

    table = _bridge_table(prop)
    for rule in getattr(model, "datalog_rules", None) or []:
        for head in getattr(rule, "consequences", None) or []:
            if type(head).__name__ == "PropertyReferenceCall":
                written = relation_of(head)
            elif type(head).__name__ == "RelationshipCall":
                written = head.rel
            else:
                continue
            if _is_join_table(_attr(written, "mapped_to")) and _bridge_table(written) == table:
                return True
    return False


def refuse_bridge_load_under_rule(model: Any, concept: Any, props: list) -> None:
    """Refuse writing bridge rows that a rule recomputes: they would vanish at the next evaluation."""
    for prop in props:
        if _headed_by_a_rule(model, prop):
            name = str(concept._concept_name)
            raise ValueError(
                "model.define(" + name + ".new(...)) sets '" + str(_attr(prop, "name")) + "', which a "
                "where(...).define(" + name + ".new(...)) rule already derives; every evaluation recomputes "
                "it from its rules alone, so the rows written here would be lost. Load these " + name
                + " entities through a rule as well (e.g. over a concept holding the frame's rows)."
            )
