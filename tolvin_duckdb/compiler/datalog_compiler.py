"""Evaluation of the model's Datalog rules by the native engine.

`evaluate_datalog_rules` is the single road that brings derived data up to
date: it decides whether anything must run, checks the program's strata and
semirings, applies query-driven Magic Sets, registers the rules and asks the
engine for a fixpoint. `evaluate_datalog_rules_incremental` is the diagnostic
road that evaluates one dependency component at a time and reports per rule.

Collaborators (the dependency graph, semirings, Magic Sets, the incremental-view
bridge, the catalog sync) are looked up when they run, never at import: several
of them import this module back, and the package imports this module at start-up.
"""

from __future__ import annotations

import time

from typing import Any, Iterable

from tolvin_duckdb.compiler.datalog_rule import DatalogRule  # noqa: F401  (re-exported)
from tolvin_duckdb.compiler.datalog_semiring import (  # noqa: F401  (re-exported)
    IMPLICIT_SEMIRINGS,
    SPANNING,
    TROPICAL,
    VITERBI,
    Semiring,
    format_zero_value,
    verify_monotonicity,
)
from tolvin_duckdb.expression import concept_ancestors
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.query_values import unwrapped
from tolvin_duckdb.started_work import run_started_work
from tolvin_duckdb.transactions import refuse_evaluation_in_transaction

# The engine evaluates on a thread of its own; the statement answers at once with the evaluation's ticket,
# and short waits follow (see started_work), where an interrupt (con.interrupt(), Ctrl-C) lands.
_EVALUATE_SQL = "SELECT ticket FROM marlo_start_datalog_evaluation()"
_DEPENDENCIES_SQL = "SELECT rule_name, writes, reads FROM marlo_datalog_dependencies()"

_NON_STRATIFIABLE = (
    "Non-stratifiable Datalog program detected: aggregation inside recursion cycle "
    "involving property/relationship '"
)


# --- collaborators, imported when they run (they import this module's neighbours) ------


def _compute_sccs(rules: list) -> tuple:
    from tolvin_duckdb.compiler.datalog_scc import compute_sccs

    return compute_sccs(rules)


def _implicit_semirings() -> dict:
    from tolvin_duckdb.compiler import datalog_semiring

    return datalog_semiring.IMPLICIT_SEMIRINGS


def _verify_monotonicity(model: Any, rule: Any, semiring: Any) -> None:
    from tolvin_duckdb.compiler import datalog_semiring

    datalog_semiring.verify_monotonicity(model, rule, semiring)


def _apply_magic_sets(model: Any, members: Any, rules: list, bound: dict) -> tuple:
    from tolvin_duckdb.compiler.datalog_magic import apply_magic_sets

    return apply_magic_sets(model, members, rules, bound)


def _cleanup_magic_sets(model: Any, tables: list, concepts: list, filters: list) -> None:
    from tolvin_duckdb.compiler.datalog_magic import cleanup_magic_sets

    cleanup_magic_sets(model, tables, concepts, filters)


def _sync_fivm_bridge(model: Any) -> None:
    from tolvin_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations, sync_fivm_bridge

    sync_fivm_bridge(model, get_fivm_eligible_relations(model))


def _sync_catalog(model: Any) -> None:
    # Forced: the registration must replace whatever rules the engine holds
    # (rewritten by Magic Sets, a narrowed subset, another model's).
    from tolvin_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    sync_catalog_to_cpp(model, force=True)


def _registration_key(model: Any) -> tuple:
    """What the rules' registration depends on beyond the catalog: the rules and their heads' semirings."""
    rules = list(getattr(model, "datalog_rules", None) or ())
    semirings = tuple(
        (id(member), id(getattr(member, "semiring", None)))
        for rule in rules
        for member in getattr(rule, "head_properties", ()) or ()
    )
    from tolvin_duckdb.recorded_fact_storage import is_written

    return (tuple((id(rule), is_written(rule)) for rule in rules), semirings)


def _register_rules(model: Any, magic_state: tuple) -> None:
    """Register the rules to evaluate, unless the native catalog holds them as the last evaluation left them.

    That is so when no evaluation, rewrite or other model has synchronised the catalog since (the epoch is
    the one recorded then), the model's schema is clean, and the rules, their semirings, the relations
    incremental views serve (which the registration leaves out) and the absence of Magic Sets are the same.
    """
    from tolvin_duckdb.compiler.catalog_sync import current_sync_epoch, is_catalog_in_step

    state = model.__dict__
    key = None
    if not any(magic_state):
        key = _registration_key(model)
        if getattr(model, "enable_fivm_bridge", False):
            from tolvin_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations

            key += (frozenset(id(relation) for relation in get_fivm_eligible_relations(model)),)
    if key is not None and is_catalog_in_step(model) and state.get("_datalog_registered") == (
        current_sync_epoch(),
        key,
    ):
        return
    state.pop("_datalog_registered", None)
    _sync_catalog(model)
    if key is not None and is_catalog_in_step(model):
        state["_datalog_registered"] = (current_sync_epoch(), key)


def _rule_result(rule: Any, description: str, ok: bool, error: Any) -> Any:
    from tolvin_duckdb.model_requirements import RuleResult

    return RuleResult(rule, description, ok, error)


# --- small helpers ---------------------------------------------------------------------


def _registered_rule_name(rule: Any) -> str:
    """The name under which the rule registration hands a rule to the engine."""
    # Narrowing matches the engine's dependency rows against these names, so
    # they must come from the same place as the registration's.
    from tolvin_duckdb.compiler.datalog_catalog_sync import registered_rule_name
    from tolvin_duckdb.compiler.datalog_fact_rows import registered_under

    # A recorded fact registered with others of its shape is known to the engine by their shared rule's name.
    return registered_under(rule) or registered_rule_name(rule)


def _display_name(member: Any) -> str:
    name = getattr(member, "name", None)
    return str(name) if name is not None else str(member)


def _unique_by_identity(items: Iterable) -> list:
    seen: set[int] = set()
    unique = []
    for item in items:
        if id(item) not in seen:
            seen.add(id(item))
            unique.append(item)
    return unique


def _component_rules(component: list, defining: dict) -> list:
    gathered: list = []
    for member in component:
        gathered.extend(defining.get(member) or ())
    return _unique_by_identity(gathered)


def _is_recursive(component: list, rules: list, adjacency: dict) -> bool:
    member_ids = {id(member) for member in component}
    for rule in rules:
        for member, _kind in getattr(rule, "body_properties", ()) or ():
            if id(member) in member_ids:
                return True
    if len(component) == 1:
        only = component[0]
        return any(dependent is only for dependent in adjacency.get(only, ()) or ())
    return False


def _replace_rule_list(model: Any, keeper: Any, contents: list) -> None:
    """Point the model at `contents`, reusing `keeper` when it is a list.

    The model's own list marks the schema dirty on append; handing back a plain
    copy would silently drop that for every later rule.
    """
    if isinstance(keeper, list):
        if keeper is not contents:
            keeper[:] = contents
        model.datalog_rules = keeper
    else:
        model.datalog_rules = list(contents)


# --- bound constants ------------------------------------------------------------------


def _expression_classes() -> tuple:
    from tolvin_duckdb.expression import Expression, PropertyReference

    return Expression, PropertyReference


def _is_literal(value: Any) -> bool:
    return isinstance(value, (str, int, float))


def _bound_concept_name(id_ref: Any) -> str | None:
    concept_ref = getattr(id_ref, "concept_ref", None)
    if concept_ref is None:
        return None
    concept = getattr(concept_ref, "concept", None)
    owner = concept if concept is not None else concept_ref
    name = getattr(owner, "_concept_name", None)
    return name or None


def _detect_bound_constants(query: Any) -> dict:
    """Identity values that the query's conjunctive filters pin down, per concept name."""
    bound: dict[str, set] = {}
    # Only None and False are tested for truth: a query node may refuse it.
    if query is None or query is False or not hasattr(query, "filters"):
        return bound
    expression_cls, property_ref_cls = _expression_classes()

    def is_identity(node: Any) -> bool:
        return isinstance(node, property_ref_cls) and getattr(node, "name", None) == "id"

    def record(id_ref: Any, value: Any) -> None:
        name = _bound_concept_name(id_ref)
        # The identity the query compares with is the plain value (see `serialize_node`).
        value = unwrapped(value, "a constant in a query")
        if name and _is_literal(value):
            bound.setdefault(name, set()).add(value)

    def scan(node: Any) -> None:
        # An explicit stack instead of recursion: long conjunction chains are
        # nested one level per term.
        stack = [node]
        while stack:
            current = stack.pop()
            if not isinstance(current, expression_cls):
                continue
            op = current.op
            if op == "&":
                stack.append(current.right)
                stack.append(current.left)
            elif op in ("=", "=="):
                if is_identity(current.left):
                    record(current.left, current.right)
                elif is_identity(current.right):
                    record(current.right, current.left)

    for node in list(query.filters or ()):
        scan(node)
    return bound


# --- semirings and strata ----------------------------------------------------------------


def _assign_semirings(model: Any, component: list, defining: dict, strict: bool) -> None:
    """Give each recursive member the semiring its aggregate pattern implies.

    With `strict` false (the preprocessing pass) a pattern outside the table is
    left for the stratification check to judge, and the data are not checked:
    that pass follows the strict one of the same evaluation, over the same
    rules, which checked them.
    """
    table = _implicit_semirings()
    for member in component:
        rules = defining.get(member) or []
        if not rules:
            continue
        pairs = {
            (rule.head_aggregate, getattr(rule, "propagation_op", None))
            for rule in rules
            if getattr(rule, "head_aggregate", None)
        }
        if not pairs:
            continue
        if len(pairs) > 1:
            raise ValueError(
                "Multiple conflicting aggregate/propagation operations detected for "
                "recursive property '" + _display_name(member) + "': " + str(pairs)
            )
        (pair,) = pairs
        semiring = table.get(pair)
        if semiring is not None:
            member.semiring = semiring
            if strict:
                for rule in rules:
                    _verify_monotonicity(model, rule, semiring)
        elif strict and getattr(member, "semiring", None) is None:
            raise ValueError(_NON_STRATIFIABLE + _display_name(member) + "'")


def infer_semirings_and_verify_stratification(model: Any) -> None:
    """Assign implicit semirings and refuse aggregation around a cycle that has none."""
    rules = list(getattr(model, "datalog_rules", None) or [])
    components, defining, adjacency, _negated, aggregate_edges = _compute_sccs(rules)
    for component in components:
        members = list(component)
        member_ids = {id(member) for member in members}
        component_rules = _component_rules(members, defining)
        if _is_recursive(members, component_rules, adjacency):
            _assign_semirings(model, members, defining, strict=True)
        for body, head in aggregate_edges:
            if id(body) in member_ids and id(head) in member_ids:
                if getattr(head, "semiring", None) is None:
                    raise ValueError(
                        _NON_STRATIFIABLE + _display_name(body) + "' and '"
                        + _display_name(head) + "'"
                    )


def apply_datalog_preprocessing_and_rewrites(model: Any, query: Any = None) -> tuple:
    """Run Magic Sets over every component that has rules; return what to undo afterwards."""
    rules = list(getattr(model, "datalog_rules", None) or [])
    components, defining, adjacency, _negated, _aggregate = _compute_sccs(rules)
    bound = _detect_bound_constants(query)
    magic_tables: list = []
    magic_concepts: list = []
    injected_filters: list = []
    for component in components:
        members = list(component)
        component_rules = _component_rules(members, defining)
        if not component_rules:
            continue
        recursive = _is_recursive(members, component_rules, adjacency)
        tables, concepts, filters = _apply_magic_sets(
            model, set(members), component_rules, bound
        )
        magic_tables.extend(tables)
        magic_concepts.extend(concepts)
        injected_filters.extend(filters)
        if recursive:
            _assign_semirings(model, members, defining, strict=False)
    return magic_tables, magic_concepts, injected_filters


# --- narrowing ----------------------------------------------------------------------------


def _query_can_affect_rules(model: Any, query: Any) -> bool:
    """Whether the query binds an identity of a concept that some rule touches."""
    bound = _detect_bound_constants(query)
    if not bound:
        return False
    touched: set[str] = set()
    for rule in getattr(model, "datalog_rules", None) or []:
        members = list(getattr(rule, "head_properties", ()) or ())
        members += [member for member, _kind in getattr(rule, "body_properties", ()) or ()]
        for member in members:
            name = getattr(member, "source_concept_name", None)
            if name:
                touched.add(name)
    return any(name in touched for name in bound)


def _lookup_concept(model: Any, name: str) -> Any:
    concepts = getattr(model, "_concepts", None)
    if not concepts or name not in concepts:
        return None
    return concepts[name]


def _find_member(concept: Any, member_name: str) -> Any:
    # The concept, then its supertypes nearest first: a relationship declared on a
    # supertype is reached through every subtype.
    for current in (concept, *concept_ancestors(concept)):
        found = (getattr(current, "properties", None) or {}).get(member_name)
        if found is not None:
            return found
    return None


def _physical_relation_key(model: Any, rel_path: str) -> str:
    """A key naming the storage of a relation path, so paths sharing storage compare equal."""
    concept_name, dot, member_name = rel_path.partition(".")
    if not dot or not member_name:
        return rel_path
    concept = _lookup_concept(model, concept_name)
    if concept is None:
        return rel_path
    member = _find_member(concept, member_name)
    if member is None:
        return rel_path
    bridge_for = getattr(member, "bridge_for", None)
    mapping = bridge_for(concept_name) if callable(bridge_for) else getattr(member, "mapped_to", None)
    table = getattr(mapping, "table_name", None) if mapping is not None else None
    if table:
        return "T:" + str(table)
    column = getattr(member, "column_name", None)
    concept_table = getattr(concept, "table_name", None)
    if column and concept_table:
        return "C:" + str(concept_table) + "." + str(column)
    return rel_path


def _affected_rule_names(model: Any, new_rule_names: list) -> set | None:
    """Names of the rules that must run after `new_rule_names` were added; None means all."""
    try:
        rows = fetch_all(model.con, _DEPENDENCIES_SQL)
    except Exception:
        return None
    if not rows:
        return None
    keys: dict[str, str] = {}

    def key_of(path: str) -> str:
        if path not in keys:
            keys[path] = _physical_relation_key(model, path)
        return keys[path]

    writes: dict[str, set] = {}
    reads: dict[str, set] = {}
    seen: list[str] = []
    for rule_name, written, read in rows:
        if rule_name not in writes:
            seen.append(rule_name)
        writes.setdefault(rule_name, set()).add(key_of(written))
        if read is not None:
            reads.setdefault(rule_name, set()).add(key_of(read))
    if any(name not in writes for name in new_rule_names):
        return None

    must_run = set(new_rule_names)
    changed: set = set()
    for name in must_run:
        changed |= writes.get(name, set())
    progress = True
    while progress:
        progress = False
        for name in seen:
            if name in must_run:
                continue
            # The second test keeps co-writers together: the engine rebuilds a
            # relation from its registered writers only.
            if reads.get(name, set()) & changed or writes.get(name, set()) & changed:
                must_run.add(name)
                changed |= writes.get(name, set())
                progress = True
    return must_run


def _narrow_to_affected_rules(model: Any) -> list | None:
    """Leave only the rules that recent rule additions affect; return the full list, or None."""
    if getattr(model, "_datalog_data_dirty", True):
        return None
    if getattr(model, "enable_fivm_bridge", False):
        # Which relations views keep depends on the whole program (on which relations the rules derive): the
        # views were brought up to date for all of it, and a part of it would register what they keep.
        return None
    previous = getattr(model, "_datalog_evaluated_rules", None)
    if not previous:
        return None
    original = model.datalog_rules
    current = list(original)
    previous_ids = {id(rule) for rule in previous}
    new_names = [_registered_rule_name(rule) for rule in current if id(rule) not in previous_ids]
    if not new_names or len(new_names) == len(current):
        return None
    affected = _affected_rule_names(model, new_names)
    if affected is None:
        return None
    subset = [rule for rule in current if _registered_rule_name(rule) in affected]
    if not subset or len(subset) >= len(current):
        return None
    model.datalog_rules = subset
    try:
        _sync_catalog(model)
    except BaseException:
        model.datalog_rules = original
        raise
    return original


# --- the driver -----------------------------------------------------------------------------


def _should_skip(model: Any, query: Any) -> bool:
    if getattr(model, "_deferring_evaluation", False):
        return True
    if not getattr(model, "auto_evaluate_rules", True):
        return True
    if not getattr(model, "datalog_rules", None):
        return True
    if getattr(model, "datalog_dirty", True):
        from tolvin_duckdb.compiler.datalog_freshness import freshen

        if freshen(model):
            # Only tables no rule reads or writes were written since the last evaluation.
            return True
    if not getattr(model, "datalog_dirty", True):
        # The stored rows are those of a full evaluation of these rules over the current data: a query that
        # binds identities reads them as they are, without a narrowed evaluation of its own.
        return True
    return bool(getattr(model, "_evaluating_datalog", False))


def evaluate_datalog_rules(model: Any, query: Any = None) -> None:
    """Bring the rules' derived data up to date, if anything can have changed it.

    A failure is remembered until the rules or the data change: asking again raises it again at once
    instead of repeating an evaluation that can only fail the same way.
    """
    if _should_skip(model, query):
        return
    from tolvin_duckdb.compiler.catalog_sync import catalog_held

    # From the rules' registration to their evaluation: another model on the database resynchronising the
    # shared catalog in between would leave the engine evaluating that model's rules, and this model's marked
    # done.
    with catalog_held(model):
        _evaluate_locked(model, query)


def _evaluate_locked(model: Any, query: Any) -> None:
    failure = _remembered_failure(model)
    if failure is not None:
        raise failure
    # The engine evaluates from committed data on its own connection: inside the caller's transaction it would
    # miss the transaction's writes, and the transaction would not see what it derived. Refused before anything
    # runs; the transaction stays the caller's to end.
    refuse_evaluation_in_transaction(model)
    started = time.perf_counter()
    model._evaluating_datalog = True
    magic_state: tuple = ([], [], [])
    try:
        infer_semirings_and_verify_stratification(model)
        from tolvin_duckdb.recorded_fact_storage import release_when_rebuilding

        release_when_rebuilding(model)
        magic_state = apply_datalog_preprocessing_and_rewrites(model, query)
        _sync_fivm_bridge(model)
        _register_rules(model, magic_state)
        full_rules = _narrow_to_affected_rules(model)
        try:
            run_started_work(model.con, _EVALUATE_SQL)
        except Exception as exc:
            # A fixpoint that does not converge fails the same way, after as long, until the rules or the
            # data change.
            if "did not converge" in str(exc):
                _remember_failure(model, exc)
            raise
        finally:
            if full_rules is not None:
                model.datalog_rules = full_rules
        _raise_registration_refusal(model)
        if any(magic_state):
            # The rewritten bodies derived rows for the bound identities only,
            # and the engine rebuilt whole relations from them: the stored
            # results are partial, so the next settle must run everything.
            model.datalog_dirty = True
        else:
            from tolvin_duckdb.compiler.datalog_demand import note_evaluation_cost

            note_evaluation_cost(model, "full", time.perf_counter() - started)
            from tolvin_duckdb.recorded_fact_storage import store_written_facts

            store_written_facts(model)
            model.datalog_dirty = False
            model._datalog_data_dirty = False
            model._datalog_evaluated_rules = list(model.datalog_rules)
    finally:
        try:
            try:
                _cleanup_magic_sets(model, *magic_state)
            except Exception:
                pass
        finally:
            model._evaluating_datalog = False


def _raise_registration_refusal(model: Any) -> None:
    """Raise when the engine refused a rule of the model at registration, after the others have run.

    The failure is remembered as an evaluation's is: until the rules or the data change, every later
    evaluation raises it again instead of reporting the rules as evaluated.
    """
    from tolvin_duckdb.compiler.datalog_refusals import registration_refusal

    refusal = registration_refusal(model)
    if refusal is None:
        return
    # Marked dirty first: the mark drops any remembered failure.
    model.datalog_dirty = True
    _remember_failure(model, refusal)
    raise refusal


def _rule_identities(model: Any) -> tuple:
    return tuple(id(rule) for rule in getattr(model, "datalog_rules", None) or ())


def _remember_failure(model: Any, failure: Exception) -> None:
    try:
        model.__dict__["_datalog_failure"] = failure
        model.__dict__["_datalog_failure_rules"] = _rule_identities(model)
    except Exception:
        pass


def _remembered_failure(model: Any) -> Exception | None:
    """The failure of the last evaluation, while the rules are those it ran and the data are unchanged."""
    state = getattr(model, "__dict__", {})
    failure = state.get("_datalog_failure")
    if failure is None:
        return None
    if not getattr(model, "datalog_dirty", True) or state.get("_datalog_failure_rules") != _rule_identities(model):
        forget_failure(model)
        return None
    return failure


def forget_failure(model: Any) -> None:
    """Drop a remembered failure, so that the next evaluation runs again."""
    try:
        model.__dict__.pop("_datalog_failure", None)
    except Exception:
        pass


# --- per-component evaluation ----------------------------------------------------------------


def _describe_datalog_rule(rule: Any) -> str:
    """The rule's head members as Concept.member texts, sorted and comma-joined."""
    texts = []
    for member in getattr(rule, "head_properties", ()) or ():
        concept_name = getattr(member, "source_concept_name", None)
        name = getattr(member, "name", None)
        texts.append(f"{concept_name}.{name}" if concept_name else str(name))
    if not texts:
        return str(rule)
    return ", ".join(sorted(texts))


def evaluate_datalog_rules_incremental(model: Any, on_error: str = "collect") -> list:
    """Evaluate component by component in dependency order; one result per rule attempted."""
    original = getattr(model, "datalog_rules", None)
    entry = list(original or [])
    if not entry:
        return []
    # Refused once for the whole program, not reported as every rule's failure.
    refuse_evaluation_in_transaction(model)
    components, defining, _adjacency, _negated, _aggregate = _compute_sccs(list(entry))
    results: list = []
    good: list = []
    for component in components:
        component_rules = _component_rules(list(component), defining)
        if not component_rules:
            continue
        trial = good + component_rules
        model.datalog_rules = trial
        model.datalog_dirty = True
        try:
            evaluate_datalog_rules(model)
        except Exception as exc:
            for rule in component_rules:
                results.append(_rule_result(rule, _describe_datalog_rule(rule), False, exc))
            continue
        good = trial
        for rule in component_rules:
            results.append(_rule_result(rule, _describe_datalog_rule(rule), True, None))
    if on_error == "skip":
        _replace_rule_list(model, original, good)
        model.datalog_dirty = False
    else:
        _replace_rule_list(model, original, entry)
        model.datalog_dirty = True
    return results
