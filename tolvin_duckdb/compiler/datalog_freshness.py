"""Whether a query needs the rules evaluated before it runs.

A query that reads nothing the rules write is answered from the stored rows as they are: its answer does not depend
on the rules, so a write since the last evaluation does not make it wait for one (nor, inside a transaction, refuse
it). What the rules write is named by storage: a whole table (a relationship's bridge, the table of a concept whose
entities rules create) or one column of a concept's table (a property kept as a column). What the query reads is
named the same way, from every relation, member and concept its filters and projections reach, subqueries included.
Anything the analysis does not know counts as reading everything: the query then takes the ordinary road.

    with unevaluated_when_underived(model, query) as skipped:
        ...  # requirement checks, rule evaluation and the query itself; nothing evaluates when `skipped`
"""
from __future__ import annotations

import contextlib
import re
import time
from typing import Any, Iterator

from tolvin_duckdb.compiler.utils import read_stored

# A read of a concept's rows (its identities), not of one of its columns: a rule writing a column of the same
# table leaves the rows as they are.
_ROWS = "#rows"
# Every column and row of a table.
_WHOLE = "*"

# Node kinds whose text is SQL or otherwise opaque: they may read any table.
_OPAQUE_MARKERS = ("sql", "raw", "text")
# Attributes that lead out of a query's own nodes into the model's state.
_SKIPPED_ATTRIBUTES = frozenset({"model", "_model", "con", "_con", "_plan_cache", "_warm_plan"})
_CONCEPT_KINDS = frozenset({"Concept"})
_MEMBER_KINDS = frozenset({"Property", "Relationship"})


class _Doubt(Exception):
    """Something the analysis cannot name the storage of."""


def _kind_names(obj: Any) -> set:
    return {cls.__name__ for cls in type(obj).__mro__}


def _is_concept(obj: Any) -> bool:
    return bool(_kind_names(obj) & _CONCEPT_KINDS) and hasattr(obj, "table_name")


def _is_member(obj: Any) -> bool:
    return bool(_kind_names(obj) & _MEMBER_KINDS) and hasattr(obj, "source_concept_name")


def _ancestors_and_self(concept: Any) -> list:
    """The concept, its supertypes and its subtypes: rows of one may be read or written through another."""
    from tolvin_duckdb.expression import concept_ancestors

    family = [concept, *concept_ancestors(concept)]
    model = getattr(concept, "model", None)
    for other in list((getattr(model, "_concepts", None) or {}).values()):
        if any(each is concept for each in concept_ancestors(other)) and not any(o is other for o in family):
            family.append(other)
    return family


def _concept_named(model: Any, name: Any) -> Any:
    concepts = getattr(model, "_concepts", None) or {}
    return concepts.get(name) if name else None


def _member_storage(model: Any, concept: Any, member: Any) -> set:
    """(table, column) pairs `member` is kept in when read through `concept`; raises _Doubt when unknown."""
    from tolvin_duckdb.compiler.datalog_compiler import _physical_relation_key

    if getattr(member, "definition", None) is not None:
        raise _Doubt("a member computed from a definition")
    names = {str(getattr(member, "source_concept_name", "") or "")}
    if concept is not None:
        names.add(str(getattr(concept, "_concept_name", None) or getattr(concept, "name", "") or ""))
    storage: set = set()
    for attr in ("_concept_bridges", "_primitive_bridges"):
        for record in (getattr(member, attr, None) or {}).values():
            table = getattr(record, "table_name", None)
            if table:
                storage.add((str(table).lower(), _WHOLE))
    mapping = getattr(member, "mapped_to", None)
    if getattr(mapping, "table_name", None):
        storage.add((str(mapping.table_name).lower(), _WHOLE))
    member_name = getattr(member, "name", None)
    for name in names:
        if not name or not member_name:
            continue
        key = _physical_relation_key(model, name + "." + str(member_name))
        if key.startswith("T:"):
            storage.add((key[2:].lower(), _WHOLE))
        elif key.startswith("C:"):
            table, _dot, column = key[2:].rpartition(".")
            storage.add((table.lower(), column.lower()))
    if not storage:
        raise _Doubt("a member without known storage")
    return storage


def _rule_writes(model: Any, rules: list) -> set:
    """Every (table, column) the rules write; raises _Doubt for a head of an unknown kind."""
    writes: set = set()
    for rule in rules:
        for consequence in list(getattr(rule, "consequences", None) or ()):
            kind = type(consequence).__name__
            if kind == "EntityCreation":
                concept = consequence.__dict__.get("_concept")
                if concept is None:
                    raise _Doubt("a creation without its concept")
                for each in _ancestors_and_self(concept):
                    writes.add((str(each.table_name).lower(), _WHOLE))
            elif kind != "PropertyReferenceCall":
                raise _Doubt("a head of kind " + kind)
        for member in list(getattr(rule, "head_properties", None) or ()):
            owner = _concept_named(model, getattr(member, "source_concept_name", None))
            writes |= _member_storage(model, owner, member)
    return writes


def _query_reads(model: Any, query: Any, heads: list) -> set:
    """Every (table, column) the query reads; raises _Doubt for an opaque node or a derived member read."""
    reads: set = set()
    seen: set = set()

    def member(concept: Any, obj: Any) -> None:
        if any(obj is head for head in heads):
            raise _Doubt("a derived member")
        reads.update(_member_storage(model, concept, obj))

    def concept_rows(concept: Any) -> None:
        for each in _ancestors_and_self(concept):
            reads.add((str(each.table_name).lower(), _ROWS))

    def owner_concept(reference: Any) -> Any:
        return read_stored(reference, "concept", None) if reference is not None else None

    def visit(node: Any, depth: int) -> None:
        if node is None or isinstance(node, (str, bytes, int, float, bool, complex)):
            return
        if depth > 200:
            raise _Doubt("a query nested too deep")
        if id(node) in seen:
            return
        seen.add(id(node))
        if isinstance(node, dict):
            for value in node.values():
                visit(value, depth + 1)
            return
        if isinstance(node, (list, tuple, set, frozenset)):
            for item in node:
                visit(item, depth + 1)
            return
        if _is_concept(node):
            concept_rows(node)
            return
        if _is_member(node):
            member(None, node)
            return
        module = type(node).__module__ or ""
        if not module.startswith("tolvin_duckdb"):
            # Frames, arrays and other values a query carries read no table.
            if hasattr(node, "__dict__") and not hasattr(node, "dtype") and not hasattr(node, "columns"):
                raise _Doubt("a node of kind " + type(node).__name__)
            return
        kind = type(node).__name__
        if any(marker in kind.lower() for marker in _OPAQUE_MARKERS):
            raise _Doubt("a node of kind " + kind)
        if kind == "PropertyReference":
            prop = read_stored(node, "prop_obj", None)
            if prop is not None:
                member(owner_concept(read_stored(node, "concept_ref", None)), prop)
        elif kind == "RelationshipCall":
            rel = read_stored(node, "rel", None)
            args = list(read_stored(node, "args", None) or ())
            if rel is not None:
                member(owner_concept(args[0]) if args else None, rel)
        state = getattr(node, "__dict__", None)
        if state is None:
            raise _Doubt("a node without state: " + kind)
        for name, value in state.items():
            if name in _SKIPPED_ATTRIBUTES:
                continue
            visit(value, depth + 1)

    visit(query, 0)
    return reads


_VIEWS_SQL = "SELECT DISTINCT lower(view_name) FROM duckdb_views() WHERE NOT internal"


def _view_names(model: Any) -> frozenset:
    """The names (lower case) of the views on the model's database, read again when its catalog may have
    changed. A concept kept in a view reads whatever the view reads, which its name does not tell."""
    from tolvin_duckdb import identity_keys
    from tolvin_duckdb.locked_fetch import statement_lock_of

    raw = identity_keys._raw_connection(model)
    if raw is None:
        raise _Doubt("no connection to read the views of")
    counter = identity_keys._counter(raw)
    key = (id(raw), counter[0]) if counter is not None else None
    memo = model.__dict__.get("_view_names_memo")
    if key is not None and memo is not None and memo[0] == key:
        return memo[1]
    with statement_lock_of(model.con):
        names = frozenset(str(row[0]) for row in raw.execute(_VIEWS_SQL).fetchall())
    if key is not None:
        model.__dict__["_view_names_memo"] = (key, names)
    return names


def _views_memo_key(model: Any) -> Any:
    """The key the view names are remembered under now; None when they are not remembered under it."""
    from tolvin_duckdb import identity_keys

    raw = identity_keys._raw_connection(model)
    counter = identity_keys._counter(raw) if raw is not None else None
    if counter is None:
        return None
    key = (id(raw), counter[0])
    memo = model.__dict__.get("_view_names_memo")
    return key if memo is not None and memo[0] == key else None


@contextlib.contextmanager
def _views_kept(model: Any) -> Iterator[None]:
    """Keeps the view names remembered across an evaluation: its one statement on the model's connection moves
    the catalog generation (the engine may create and drop tables), but no evaluation creates or drops a view.
    Only when the generation moved by exactly that statement, and the block ended normally."""
    from tolvin_duckdb import identity_keys

    before = _views_memo_key(model)
    yield
    if before is None:
        return
    raw = identity_keys._raw_connection(model)
    counter = identity_keys._counter(raw) if raw is not None else None
    memo = model.__dict__.get("_view_names_memo")
    if counter is None or memo is None or memo[0] != before or id(raw) != before[0]:
        return
    if counter[0] == before[1] + 1:
        model.__dict__["_view_names_memo"] = ((before[0], counter[0]), memo[1])


def _refuse_views(model: Any, tables: Any) -> None:
    if any(table in _view_names(model) for table in tables):
        raise _Doubt("a relation kept in a view")


def _conflict(read: tuple, write: tuple) -> bool:
    if read[0] != write[0]:
        return False
    if write[1] == _WHOLE or read[1] == _WHOLE:
        return True
    return read[1] == write[1]


def reads_nothing_derived(model: Any, query: Any) -> bool:
    """Whether `query` reads no row or value the model's rules write (False whenever that is not certain)."""
    rules = list(getattr(model, "datalog_rules", None) or ())
    if not rules:
        return True
    if getattr(model, "enable_fivm_bridge", False):
        return False
    heads: list = []
    for rule in rules:
        heads.extend(getattr(rule, "head_properties", None) or ())
    try:
        writes = _rule_writes_of(model, rules)
        reads = _query_reads(model, query, heads)
        _refuse_views(model, {table for table, _column in reads})
    except _Doubt:
        return False
    except Exception:
        return False
    return not any(_conflict(read, write) for read in reads for write in writes)


def _rule_tables(model: Any, rules: list) -> set:
    """Every table (lower case) the rules read or write; raises _Doubt when one is not known."""
    tables = {table for table, _column in _rule_writes(model, rules)}
    for rule in rules:
        for part in (getattr(rule, "query", None), list(getattr(rule, "consequences", None) or ())):
            tables |= {table for table, _column in _query_reads(model, part, [])}
    return tables


def _rule_tables_of(model: Any, rules: list) -> set:
    """`_rule_tables`, remembered while the rules and the model's schema stay the same."""
    tables = _remembered(model, "_rule_tables_memo", rules, lambda: frozenset(_rule_tables(model, rules)))
    _refuse_views(model, tables)
    return tables


def freshen(model: Any) -> bool:
    """Marks the rules evaluated when every change since their last evaluation is a row write into tables they
    neither read nor write; returns whether it did."""
    if getattr(model, "_evaluating_datalog", False) or not writes_miss_the_rules(model):
        return False
    model.datalog_dirty = False
    return True


def writes_miss_the_rules(model: Any) -> bool:
    """Whether every change since the rules were last evaluated is a row write into tables the rules neither
    read nor write: their stored rows are then still what an evaluation would give (False when not certain)."""
    written = getattr(model, "__dict__", {}).get("_dirty_tables")
    if not written or not getattr(model, "datalog_dirty", False):
        return False
    if getattr(model, "_pending_rules", None) or getattr(model, "enable_fivm_bridge", False):
        return False
    if not _same_rules_as_evaluated(model):
        return False
    try:
        tables = _rule_tables_of(model, list(getattr(model, "datalog_rules", None) or ()))
    except Exception:
        return False
    return not (set(written) & tables)


def _same_rules_as_evaluated(model: Any) -> bool:
    """Whether the rules are those of the last full evaluation (only data changed since)."""
    evaluated = getattr(model, "_datalog_evaluated_rules", None)
    if evaluated is None:
        return False
    current = list(getattr(model, "datalog_rules", None) or ())
    return len(evaluated) == len(current) and all(a is b for a, b in zip(evaluated, current))


def _may_skip(model: Any) -> bool:
    """The preconditions of answering without evaluating: only data changed since the last full evaluation, and
    nothing is queued that the query's own settle would write first."""
    from tolvin_duckdb.compiler.datalog_compiler import _remembered_failure

    if not getattr(model, "datalog_rules", None) or not getattr(model, "datalog_dirty", False):
        return False
    if getattr(model, "_pending_rules", None) or getattr(model, "_requirements", None):
        return False
    if getattr(model, "_deferring_evaluation", False) or getattr(model, "_evaluating_datalog", False):
        return False
    if not getattr(model, "auto_evaluate_rules", True):
        return False
    if getattr(model, "enable_fivm_bridge", False):
        # Which relations incremental views serve depends on the whole program: a part of it may be served
        # where the whole is not.
        return False
    if _remembered_failure(model) is not None:
        return False
    return _same_rules_as_evaluated(model)


def _remembered(model: Any, name: str, rules: list, compute: Any) -> Any:
    """`compute()`, remembered on the model while the rules and the model's schema stay the same."""
    # The rules themselves are kept with the value, so that an identity is never reused by another rule.
    version = model.__dict__.get("_schema_version", 0)
    memo = model.__dict__.get(name)
    if (
        memo is not None
        and memo[1] == version
        and len(memo[0]) == len(rules)
        and all(a is b for a, b in zip(memo[0], rules))
    ):
        return memo[2]
    value = compute()
    model.__dict__[name] = (tuple(rules), version, value)
    return value


def _rule_writes_of(model: Any, rules: list) -> frozenset:
    return _remembered(model, "_rule_writes_memo", rules, lambda: frozenset(_rule_writes(model, rules)))


def _rules_needed(model: Any, rules: list, reads: set) -> list | None:
    """The rules whose rows `reads` depend on: those writing what is read, then those writing what they read,
    every writer of a relation kept together; None when not certain."""
    def each_rule() -> tuple:
        writes = [_rule_writes(model, [rule]) for rule in rules]
        rule_reads = [
            _query_reads(model, [getattr(rule, "query", None), list(getattr(rule, "consequences", None) or ())], [])
            for rule in rules
        ]
        return writes, rule_reads

    try:
        writes, rule_reads = _remembered(model, "_rule_parts_memo", rules, each_rule)
    except Exception:
        return None
    needed: set = set()
    wanted = set(reads)
    progress = True
    while progress:
        progress = False
        for index, written in enumerate(writes):
            if index in needed:
                continue
            if any(_conflict(read, write) for read in wanted for write in written):
                needed.add(index)
                wanted |= rule_reads[index] | written
                progress = True
    return [rule for index, rule in enumerate(rules) if index in needed]


def _evaluate_some(model: Any, subset: list) -> bool:
    """Evaluates `subset` of the rules alone and leaves the model marked stale for the rest; returns whether it
    ran. Refuses inside a transaction as every evaluation does."""
    from tolvin_duckdb.compiler.catalog_sync import catalog_held
    from tolvin_duckdb.compiler.datalog_compiler import _evaluate_locked, forget_failure
    from tolvin_duckdb.transactions import RulesWaitForTransaction

    state = model.__dict__
    original = model.datalog_rules
    saved = (state.get("_dirty_tables"), getattr(model, "_datalog_evaluated_rules", None))
    costs = dict(state.get("_evaluation_costs") or {})
    ran = False
    with catalog_held(model):
        try:
            model.datalog_rules = list(subset)
            started = time.perf_counter()
            with _views_kept(model):
                _evaluate_locked(model, None)
            costs["some"] = time.perf_counter() - started
            ran = True
        except RulesWaitForTransaction:
            raise
        except Exception:
            forget_failure(model)
        finally:
            model.datalog_rules = original
            model.datalog_dirty = True
            model._datalog_data_dirty = True
            state["_dirty_tables"] = saved[0]
            model._datalog_evaluated_rules = saved[1]
            state["_evaluation_costs"] = costs
    return ran


_WORD_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def write_may_wait(model: Any, text: str, written: Any) -> bool:
    """Whether the rules' evaluation may wait past a write: `written` (the tables one plain row write names)
    holds nothing the rules write, and no word of the statement names a table the rules write, a view or an
    engine function, so it reads none of their rows. The evaluation that comes later reads the rows the write
    left, as it would have after it."""
    if not written or getattr(model, "_pending_rules", None) or getattr(model, "enable_fivm_bridge", False):
        return False
    rules = list(getattr(model, "datalog_rules", None) or ())
    try:
        derived = {table for table, _column in _rule_writes_of(model, rules)}
        views = _view_names(model)
    except Exception:
        return False
    for word in _WORD_RE.findall(text):
        lowered = word.lower()
        if lowered in derived or lowered in views or lowered.startswith("marlo"):
            return False
    return True


@contextlib.contextmanager
def evaluated_as_needed(model: Any, query: Any, bound: bool = False) -> Iterator[bool]:
    """Yields True, with the model's evaluation deferred inside the block, when `query` can be answered from the
    stored rows: it reads nothing the rules write, or it reads relations that the rules they depend on alone were
    just evaluated for (those rules are evaluated first when needed). Yields False, changing nothing, otherwise.

    With `bound`, a question that reads closures through identities it binds may be answered from a search from
    those identities instead (see bound_closure): then, inside the block, `model._bound_rows` holds the question
    and the rows to read in place of each closure's table, and the caller runs its SQL text with them."""
    with unevaluated_when_underived(model, query) as skipped:
        if skipped:
            yield True
            return
    if not _may_skip(model):
        yield False
        return
    rules = list(getattr(model, "datalog_rules", None) or ())
    heads: list = []
    for rule in rules:
        heads.extend(getattr(rule, "head_properties", None) or ())
    try:
        reads = _query_reads(model, query, [])
        _refuse_views(model, {table for table, _column in reads})
    except Exception:
        yield False
        return
    subset = _rules_needed(model, rules, reads)
    key = tuple(id(rule) for rule in subset or ())
    fresh = model.__dict__.get("_partly_fresh")
    epoch = model.__dict__.get("_dirty_epoch", 0)
    already = bool(subset) and fresh is not None and fresh[0] == epoch and set(key) <= fresh[1]
    if bound and not already:
        from tolvin_duckdb.compiler.bound_closure import bound_rows

        replaced = bound_rows(model, query)
        if replaced is not None:
            with _evaluation_deferred(model):
                model.__dict__["_bound_rows"] = (query, replaced)
                try:
                    yield True
                finally:
                    model.__dict__.pop("_bound_rows", None)
            return
    if not subset or len(subset) >= len(rules):
        yield False
        return
    if not already:
        if not _evaluate_some(model, subset):
            yield False
            return
        model.__dict__["_partly_fresh"] = (model.__dict__.get("_dirty_epoch", 0), frozenset(key))
    with _evaluation_deferred(model):
        yield True


@contextlib.contextmanager
def _evaluation_deferred(model: Any) -> Iterator[None]:
    """The model's evaluation is deferred inside the block, as it was again after it."""
    deferring = getattr(model, "_deferring_evaluation", False)
    model._deferring_evaluation = True
    try:
        yield
    finally:
        model._deferring_evaluation = deferring


@contextlib.contextmanager
def unevaluated_when_underived(model: Any, query: Any) -> Iterator[bool]:
    """Yields True, with the model's evaluation deferred inside the block, when `query` reads nothing the rules
    write and only data changed since their last evaluation; the rules stay marked stale for the next query that
    needs them. Yields False, changing nothing, otherwise."""
    if not _may_skip(model) or not reads_nothing_derived(model, query):
        yield False
        return
    with _evaluation_deferred(model):
        yield True


__all__ = ["evaluated_as_needed", "freshen", "reads_nothing_derived", "unevaluated_when_underived", "writes_miss_the_rules"]
