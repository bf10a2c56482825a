"""Decision variables over the (source, target) pairs of a weighted-binary bridge table.

No second kind of variable domain: an ordinary concept is declared over the
existing bridge table, identified by both key columns, with a fresh value
property on the bridge's own value column. A solved value written through the
variable is therefore at once the weighted property's value. Which pairs make
the domain is decided by a rule that fills a scratch table; the missing pairs
are then added to the bridge, and the variable ranges over the bridge rows of
those pairs alone.
"""

from __future__ import annotations

import functools
from typing import Any

from tolvin_duckdb.compiler.utils import read_stored
from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_one


def solve_for_weighted_binary(
    problem: Any,
    source_prop_ref: Any,
    target_pair: Any,
    var_type: Any,
    lower: Any,
    upper: Any,
    where: Any,
    name: Any,
    populate: bool,
) -> Any:
    from tolvin_duckdb.reasoners.prescriptive import prescriptive
    from tolvin_duckdb.relationship_bridges import JoinTable

    model = problem.model
    prop = read_stored(source_prop_ref, "prop_obj")
    prop_name = read_stored(prop, "name")
    mapped = read_stored(prop, "mapped_to")
    if not isinstance(mapped, JoinTable):
        raise TypeError(
            "solve_for received `" + str(prop_name) + "(...)`, a weighted-binary property with no "
            "JoinTable mapping synced yet -- attach it to a concept (e.g. `Concept."
            + str(prop_name) + " = ...`) before calling solve_for on it."
        )
    if var_type is None:
        var_type = problem._default_var_type(source_prop_ref)
    if var_type not in prescriptive.VAR_TYPES:
        raise ValueError("Unsupported variable type: " + str(var_type))
    if prop in problem._weighted_binary_var_props:
        raise ValueError(
            "Variables already defined for " + repr(str(prop_name))
            + ". Each weighted-binary property can only be used once in solve_for()."
        )

    source_ref = read_stored(source_prop_ref, "concept_ref")
    target_ref, _value_placeholder = target_pair
    source_concept = _concept_of(source_ref)
    target_concept = _concept_of(target_ref)

    var_name = problem._next_var_name()
    bridge = str(mapped.table_name)
    src_key, tgt_key = str(mapped.source_key), str(mapped.target_key)
    identity = {src_key: source_concept, tgt_key: target_concept}

    domain = model.Concept(var_name + "_domain", table_name=bridge, identify_by=dict(identity))
    value_column = read_stored(prop, "column_name") or prop_name
    value_type_name = prescriptive._type_name(read_stored(prop, "target_type"))
    domain.value = model.Property(
        "{Concept:" + str(domain._concept_name) + "} has {Primitive:" + value_type_name + ":value}",
        column_name=value_column,
    )

    extra_filters: list = []
    source_ref = _normalize_domain_ref(source_ref, extra_filters)
    target_ref = _normalize_domain_ref(target_ref, extra_filters)
    domain_filters = list(where or []) + extra_filters

    pairs_table = var_name + "_domain_pairs"
    pairs = model.Concept(var_name + "_pairs", table_name=pairs_table, identify_by=dict(identity))
    creation = pairs.new(**{src_key: source_ref, tgt_key: target_ref})
    if domain_filters:
        # An end the filters leave free ranges over every entity of its concept: said so as a bare variable.
        model.where(*domain_filters, *_free_ends(source_ref, target_ref)).define(creation)
    else:
        model.define(creation)

    fill = functools.partial(_fill_bridge, model, repr(str(prop_name)), bridge, pairs_table, src_key, tgt_key)
    fill(refuse_outside=True)

    # The variable ranges over the bridge rows whose pair the rule gives now: a row the rule no longer
    # gives (an entity gone, a filter no longer met) is data at a later solve, not a decision.
    requested = pairs.ref(var_name.lower() + "_pair")
    variable = prescriptive.ProblemVariable(
        problem=problem,
        name=var_name,
        base_concept=domain,
        prop_ref=domain.value,
        var_type=var_type,
        lower=lower,
        upper=upper,
        where=[getattr(requested, src_key) == getattr(domain, src_key),
               getattr(requested, tgt_key) == getattr(domain, tgt_key)],
        name_keys=name,
        populate=populate,
    )
    # The pairs rule follows the data; each solve adds the pairs it has gained since (Problem.solve).
    variable._refresh_domain = functools.partial(fill, refuse_outside=False)
    problem.variables.append(variable)
    problem._weighted_binary_var_props.add(prop)
    return variable


def _fill_bridge(
    model: Any, quoted_name: str, bridge: str, pairs_table: str, src_key: str, tgt_key: str, refuse_outside: bool
) -> None:
    """Settle the rules (the pairs rule among them) and add the pairs missing from the bridge table.

    With `refuse_outside`, bridge rows outside the requested pairs are refused before anything is
    written. A later solve leaves such rows in the table: they are the pairs an earlier call asked for,
    outside the variable's domain now, and a value an earlier solve wrote there is cleared by the solve.
    """
    try:
        model.flush_and_evaluate()
    except Exception as exc:
        raise ValueError(
            "solve_for(" + quoted_name + ") could not build its domain: settling the model's "
            "pending rules failed, and the failing rule may have nothing to do with this call.\n"
            "  " + type(exc).__name__ + ": " + str(exc) + "\n"
            "The domain table was NOT built, so solving now would optimize over an empty domain "
            "and report OPTIMAL. Fix the rule above and call solve_for again."
        ) from exc

    q_bridge, q_pairs = quote_identifier(bridge), quote_identifier(pairs_table)
    q_src, q_tgt = quote_identifier(src_key), quote_identifier(tgt_key)
    outside = fetch_one(
        model.con,
        "SELECT count(*) FROM " + q_bridge + " b WHERE NOT EXISTS (SELECT 1 FROM " + q_pairs
        + " p WHERE p." + q_src + " IS NOT DISTINCT FROM b." + q_src + " AND p." + q_tgt
        + " IS NOT DISTINCT FROM b." + q_tgt + ")",
    )[0]
    quoted_table = repr(bridge)
    if refuse_outside and outside != 0:
        # Those rows would become decision variables and lose their values to the solution.
        raise ValueError(
            "solve_for(" + quoted_name + ") would take " + str(outside) + " row(s) already in "
            + quoted_table + " as decision variables and overwrite them: they lie outside the "
            "(source, target) pairs this call asks for, and the variable's domain is the whole "
            "bridge table.\nEither widen `where=` so those pairs are part of the problem, or "
            "remove them from " + quoted_table + " first. Nothing has been written."
        )
    missing = fetch_one(
        model.con,
        "SELECT count(*) FROM " + q_pairs + " p WHERE p." + q_src + " IS NOT NULL AND p." + q_tgt
        + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + q_bridge + " b WHERE b." + q_src + " = p."
        + q_src + " AND b." + q_tgt + " = p." + q_tgt + ")",
    )[0]
    if missing == 0:
        # No statement at all: a write, even of no row, would make the rules dirty again.
        return
    try:
        model.con.execute(
            "INSERT INTO " + q_bridge + " (" + q_src + ", " + q_tgt + ") SELECT DISTINCT p." + q_src
            + ", p." + q_tgt + " FROM " + q_pairs + " AS p WHERE p." + q_src + " IS NOT NULL AND p."
            + q_tgt + " IS NOT NULL ON CONFLICT DO NOTHING"
        )
    except Exception as exc:
        raise ValueError(
            "solve_for(" + quoted_name + ") could not add its domain rows to bridge table "
            + quoted_table + ".\n  " + type(exc).__name__ + ": " + str(exc) + "\n"
            "solve_for needs that table to carry a UNIQUE or PRIMARY KEY over (" + src_key + ", "
            + tgt_key + ") -- it upserts on that key -- and to have no other NOT NULL column "
            "without a default, since it writes only those two columns and the value column. "
            "A table marlo created from JoinTable(" + quoted_table + ", " + repr(src_key) + ", "
            + repr(tgt_key) + ") already has that shape. Nothing has been written."
        ) from exc


def _concept_of(ref: Any) -> Any:
    from tolvin_duckdb.concept_helpers import ConceptReference

    return read_stored(ref, "concept") if isinstance(ref, ConceptReference) else ref


def _free_ends(*refs: Any) -> list:
    """The ends that are variables of a concept (not a value, lookup or chained read)."""
    from tolvin_duckdb.concept_helpers import ConceptReference

    return [
        ref for ref in refs
        if isinstance(ref, ConceptReference) and not read_stored(ref, "lookup_fields")
        and not read_stored(ref, "relationship_path")
    ]


def _normalize_domain_ref(ref: Any, extra_filters: list) -> Any:
    """A looked-up entity becomes a free reference of its concept plus equality filters."""
    from tolvin_duckdb.expression import Expression

    lookup_fields = read_stored(ref, "lookup_fields")
    if not lookup_fields:
        return ref
    fresh = read_stored(ref, "concept").ref()
    for field, value in lookup_fields.items():
        extra_filters.append(Expression(getattr(fresh, field), "=", value))
    return fresh
