"""Answering a query that binds identities from its own narrowed evaluation, without evaluating every rule for it.

A query such as `where(x.id == 1, x.reach(y))` needs the derived rows of x = 1 alone, and its own evaluation (Magic
Sets) derives them. When the engine reports that it computed each narrowed relation the query reads from the bound
sources alone (a closure that grows targets from its sources), the query runs on those rows as they are, and the
model stays marked stale, so that the next statement evaluates everything. Whatever is less certain takes the
ordinary road: every rule evaluated before the query runs.

    with evaluated_for(model, query):
        ...  # requirement checks, rule evaluation and the query itself, as on the ordinary road
"""
from __future__ import annotations

import contextlib
import time
from typing import Any, Iterator

from tolvin_duckdb.compiler.utils import is_kind, read_stored
from tolvin_duckdb.locked_fetch import fetch_all

_REPORT_SQL = "SELECT rules, coverage FROM marlo_datalog_last_evaluation()"
_EXACT = "bound_sources"
_MISSING = object()


class _Ineligible(Exception):
    """A node the analysis does not know, or a derived read it cannot vouch for."""


def conjunctive_equalities(query: Any) -> Iterator[tuple]:
    """(one side, the other side) of each equality among the query's top-level conjunctive filters, both ways
    round."""
    stack = list(read_stored(query, "filters", None) or ())
    while stack:
        node = stack.pop()
        if not is_kind(node, "Expression"):
            continue
        op = read_stored(node, "op", None)
        left, right = read_stored(node, "left", None), read_stored(node, "right", None)
        if op == "&":
            stack.extend((left, right))
        elif op in ("=", "=="):
            yield left, right
            yield right, left


def _bound_variables(query: Any) -> list:
    """The variables the query's top-level conjunctive filters bind by `x.id == literal`."""
    return [
        read_stored(reference, "concept_ref", None)
        for reference, value in conjunctive_equalities(query)
        if is_kind(reference, "PropertyReference")
        and read_stored(reference, "name", None) == "id"
        and isinstance(value, (str, int, float))
    ]


def _holds(items: list, item: Any) -> bool:
    return any(candidate is item for candidate in items)


def _plain_variable(reference: Any) -> bool:
    """A query variable of its own, not reached through a relationship traversal."""
    if not is_kind(reference, "ConceptReference"):
        return False
    path = read_stored(reference, "relationship_path", None)
    return path is None or (isinstance(path, (list, tuple)) and not path)


def _derived_reads(query: Any, derived: list, created: set) -> list:
    """(member, owner) of each read of a derived member; raises _Ineligible for anything uncertain."""
    reads: list = []

    def member_read(member: Any, owner: Any) -> None:
        if _holds(derived, member):
            reads.append((member, owner))
        visit(owner)

    def visit(node: Any) -> None:
        if node is None or isinstance(node, (str, int, float, bool)):
            return
        if isinstance(node, (list, tuple)):
            for item in node:
                visit(item)
            return
        if is_kind(node, "ConceptReference"):
            if not _plain_variable(node):
                raise _Ineligible("a traversal")
            concept = read_stored(node, "concept", None)
            if str(read_stored(concept, "table_name", "")).lower() in created:
                raise _Ineligible("a concept whose entities rules create")
            return
        if is_kind(node, "PropertyReference"):
            member_read(read_stored(node, "prop_obj", None), read_stored(node, "concept_ref", None))
            return
        if is_kind(node, "PropertyReferenceCall"):
            prop_ref = read_stored(node, "prop_ref", None)
            if not is_kind(prop_ref, "PropertyReference"):
                raise _Ineligible("a call of an unknown kind")
            member_read(read_stored(prop_ref, "prop_obj", None), read_stored(prop_ref, "concept_ref", None))
            visit(read_stored(node, "target", None))
            return
        if is_kind(node, "RelationshipCall"):
            args = list(read_stored(node, "args", None) or ())
            if not args:
                raise _Ineligible("a relationship call without ends")
            member_read(read_stored(node, "rel", None), args[0])
            visit(args[1:])
            return
        if is_kind(node, "Expression"):
            visit(read_stored(node, "left", None))
            visit(read_stored(node, "right", None))
            return
        if is_kind(node, "AliasedExpression", "NegatedExpression", "PresenceExpression"):
            visit(read_stored(node, "expr", None))
            return
        if is_kind(node, "FunctionCallExpression"):
            visit(read_stored(node, "args", None))
            return
        if is_kind(node, "AggregateExpression"):
            visit(read_stored(node, "arg", None))
            visit(read_stored(node, "_per", None))
            visit(read_stored(node, "_filters", None))
            return
        raise _Ineligible(type(node).__name__)

    visit(list(read_stored(query, "filters", None) or ()))
    visit(list(read_stored(query, "projections", None) or ()))
    return reads


def _rules_of(model: Any) -> list:
    return list(getattr(model, "datalog_rules", None) or ())


def rule_reads(query: Any, rules: list) -> list:
    """(member, owner) of each place where `query` reads a relation one of `rules` writes; raises _Ineligible for a
    query the demand rewrite cannot follow."""
    derived: list = []
    for rule in rules:
        derived.extend(getattr(rule, "head_properties", None) or ())
    return _derived_reads(query, derived, _created_tables(rules))


def _created_tables(rules: list) -> set:
    tables = set()
    for rule in rules:
        for consequence in list(getattr(rule, "consequences", None) or ()):
            if type(consequence).__name__ == "EntityCreation":
                concept = consequence.__dict__.get("_concept")
                tables.add(str(getattr(concept, "table_name", "")).lower())
    return tables


def _reads_to_answer(model: Any, query: Any) -> list | None:
    """The derived members the query reads, each through a bound variable; None when the narrowed road is not
    open to it."""
    from tolvin_duckdb.compiler.datalog_compiler import _remembered_failure

    if getattr(model, "_pending_rules", None) or _remembered_failure(model) is not None:
        return None
    if getattr(model, "_requirements", None) or getattr(model, "_deferring_evaluation", False):
        return None
    if getattr(model, "_evaluating_datalog", False) or not getattr(model, "auto_evaluate_rules", True):
        return None
    rules = _rules_of(model)
    if not rules:
        return None
    bound = _bound_variables(query)
    if not bound:
        return None
    try:
        reads = rule_reads(query, rules)
    except _Ineligible:
        return None
    if not reads or any(not _holds(bound, owner) for _member, owner in reads):
        return None
    return [member for member, _owner in reads]


def _narrowed_exactly(model: Any, members: list) -> bool:
    """Whether every rule writing one of `members` ran in a stratum computed from its bound sources alone."""
    from tolvin_duckdb.compiler.datalog_compiler import _registered_rule_name

    coverage: dict[str, str] = {}
    for names, covered in fetch_all(model.con, _REPORT_SQL):
        for name in str(names).split(", "):
            coverage[name] = covered
    for rule in _rules_of(model):
        heads = list(getattr(rule, "head_properties", None) or ())
        if any(_holds(heads, member) for member in members):
            if coverage.get(_registered_rule_name(rule)) != _EXACT:
                return False
    return True


# After this many questions sent down the whole road, the narrowed one is measured again.
_RETRY_NARROWED_AFTER = 32


def note_evaluation_cost(model: Any, road: str, seconds: float) -> None:
    """Remember how long the last evaluation of `road` ("full" or "narrowed") took."""
    try:
        model.__dict__.setdefault("_evaluation_costs", {})[road] = seconds
    except Exception:
        pass


def narrowed_road_pays(model: Any) -> bool:
    """Whether a narrowed evaluation is worth trying: unmeasured, or cheaper than the whole evaluation was when
    both were last measured. The narrowed road leaves the model stale, so each question after a write pays it
    again, where one whole evaluation serves every question until the next write."""
    costs = getattr(model, "__dict__", {}).get("_evaluation_costs") or {}
    narrowed, full = costs.get("narrowed"), costs.get("full")
    if narrowed is None or full is None or narrowed < full:
        return True
    passed = costs.get("passed", 0) + 1
    costs["passed"] = passed
    if passed >= _RETRY_NARROWED_AFTER:
        costs["passed"] = 0
        return True
    return False


@contextlib.contextmanager
def evaluated_for(model: Any, query: Any) -> Iterator[bool]:
    """Evaluate for `query` alone when that is exact, and keep the rest of its road from evaluating again.

    Yields True when the query's rows were derived this way; then, inside the block, settling and the query's
    own rule evaluation do nothing. Yields False (and changes nothing) when the ordinary road must be taken.
    """
    members = _reads_to_answer(model, query)
    if members is None:
        yield False
        return
    from tolvin_duckdb.compiler.datalog_compiler import evaluate_datalog_rules, forget_failure

    if not narrowed_road_pays(model):
        yield False
        return
    deferring = getattr(model, "_deferring_evaluation", False)
    started = time.perf_counter()
    try:
        evaluate_datalog_rules(model, query)
        note_evaluation_cost(model, "narrowed", time.perf_counter() - started)
    except Exception:
        # The ordinary road evaluates everything again and reports the failure in its own words.
        forget_failure(model)
        yield False
        return
    model._deferring_evaluation = True
    try:
        exact = getattr(model, "datalog_dirty", True) is False or _narrowed_exactly(model, members)
    except Exception:
        exact = False
    if not exact:
        model._deferring_evaluation = deferring
        yield False
        return
    try:
        yield True
    finally:
        model._deferring_evaluation = deferring


__all__ = ["evaluated_for"]
