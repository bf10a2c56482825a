"""Answering a question bound to a few identities on a closure by a search from them, without evaluating the rules.

A relationship R that exactly two rules write, the closure of a relationship E that no rule writes,

    R(x, y) :- E(x, y).        R(x, z) :- R(x, y), E(y, z).        (or R(x, z) :- E(x, y), R(y, z).)

holds for a source s the entities reached from s by one step of E or more. A question that reads R only through
variables bound by identity (`x.id == 17`) needs R's rows of those sources alone: one statement reads E's rows as
they stand now (through the model's own compile of `E(a, b)`, so membership and types are those of the rule's body),
a breadth-first search from each source finds what it reaches, and the question runs on its SQL text with R's table
replaced by those rows. Nothing is written: the rules stay marked stale for the next question that needs them.

The road is open while the model is stale by row writes alone into tables no rule writes, R keeps no stored facts
of its own (they would seed the closure), and no transaction is open. Its cost is kept per change: once the searches
since the last write have cost as much as evaluating did, the next question evaluates (and those after it read the
stored rows), so many questions between two writes pay one evaluation, not one search each.
"""
from __future__ import annotations

import re
import time
from typing import Any, Optional

import duckdb
import numpy as np

from tolvin_duckdb.compiler.datalog_demand import conjunctive_equalities
from tolvin_duckdb.compiler.utils import is_kind, read_stored

# Sources searched from at most; more take the ordinary road.
_MOST_SOURCES = 64
# What the searches since the last change may cost before a question evaluates instead, while no evaluation was
# measured yet (seconds).
_UNMEASURED_ALLOWANCE = 0.05
_QUERY_ATTRIBUTES = frozenset(
    {"model", "filters", "projections", "alias", "_warm_plan", "is_contradiction", "_graph_ctes", "is_unsolvable"}
)
_INTEGER_TYPES = frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT"})
_KEPT_PREFIX = "__marlo_stored_table:"
_COLUMNS_SQL = (
    "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = current_database() AND "
    "schema_name = current_schema() AND lower(table_name) = ? ORDER BY column_index"
)


class BoundRoadDeclined(Exception):
    """The question cannot take the bound road after all; it is asked again on the ordinary road."""


class _Closure:
    """A relationship derived as the closure of a stored one: its table and columns, and the statement reading the
    step relation's (source, target) identities."""

    def __init__(self, table: str, source: str, target: str, step_sql: str, identity: str, concept: Any) -> None:
        self.table = table
        self.source = source
        self.target = target
        self.step_sql = step_sql
        self.identity = identity
        self.concept = concept


def _plain_reference(node: Any) -> bool:
    if not is_kind(node, "ConceptReference") or read_stored(node, "is_optional", False):
        return False
    path = read_stored(node, "relationship_path", None)
    return path is None or (isinstance(path, (list, tuple)) and not path)


def _call_parts(node: Any) -> Optional[tuple]:
    """(member, source reference, target reference) of a plain `a.member(b)`; None for anything else."""
    if not is_kind(node, "PropertyReferenceCall"):
        return None
    prop_ref = read_stored(node, "prop_ref", None)
    if not is_kind(prop_ref, "PropertyReference"):
        return None
    source, target = read_stored(prop_ref, "concept_ref", None), read_stored(node, "target", None)
    member = read_stored(prop_ref, "prop_obj", None)
    if member is None or not _plain_reference(source) or not _plain_reference(target):
        return None
    return member, source, target


def _identity_key(concept: Any) -> Optional[str]:
    keys = getattr(concept, "identify_by", None)
    if not isinstance(keys, dict) or len(keys) != 1 or getattr(concept, "extends", None):
        return None
    return next(iter(keys))


def _recognise(model: Any, member: Any, writers: list) -> Optional[_Closure]:
    """The closure `member` is, when `writers` are exactly its two rules; None otherwise."""
    if len(writers) != 2:
        return None
    heads, bodies = [], []
    for rule in writers:
        consequences = list(getattr(rule, "consequences", None) or ())
        query = getattr(rule, "query", None)
        if (
            len(consequences) != 1
            or getattr(rule, "head_aggregate", None) is not None
            or getattr(rule, "propagation_op", None) is not None
            or len(getattr(rule, "head_properties", None) or ()) != 1
            or query is None
            or list(read_stored(query, "projections", None) or ())
            or not set(vars(query)) <= _QUERY_ATTRIBUTES
        ):
            return None
        head = _call_parts(consequences[0])
        filters = list(read_stored(query, "filters", None) or ())
        body = [_call_parts(each) for each in filters]
        if head is None or head[0] is not member or any(part is None for part in body):
            return None
        heads.append(head)
        bodies.append(body)
    base = next((i for i in range(2) if len(bodies[i]) == 1), None)
    if base is None or len(bodies[1 - base]) != 2:
        return None
    (step, a, b), = bodies[base]
    if step is member or heads[base][1] is not a or heads[base][2] is not b or a is b:
        return None
    _head_member, x, z = heads[1 - base]
    first, second = bodies[1 - base]
    middle = None
    for own, other in ((first, second), (second, first)):
        if own[0] is member and other[0] is step:
            # R(x, y), E(y, z) -> R(x, z)  or  E(x, y), R(y, z) -> R(x, z)
            if own[1] is x and own[2] is other[1] and other[2] is z:
                middle = own[2]
            elif other[1] is x and other[2] is own[1] and own[2] is z:
                middle = other[2]
    if middle is None or x is z or middle is x or middle is z:
        return None
    concept = read_stored(a, "concept", None)
    references = [a, b, x, z, first[1], first[2], second[1], second[2]]
    if concept is None or any(read_stored(r, "concept", None) is not concept for r in references):
        return None
    key = _identity_key(concept)
    mapping = getattr(member, "mapped_to", None)
    if key is None or type(mapping).__name__ != "JoinTable" or getattr(mapping, "index_keys", None):
        return None
    from tolvin_duckdb.compiler.datalog_compiler import _physical_relation_key
    from tolvin_duckdb.query import Query, _compile_query

    table = str(mapping.table_name)
    name = str(getattr(concept, "_concept_name", None) or getattr(concept, "name", ""))
    if _physical_relation_key(model, name + "." + str(getattr(member, "name", ""))) != "T:" + table:
        return None
    reading = Query(model, [_first_filter(writers[base])])
    reading.select(getattr(a, key), getattr(b, key))
    step_sql = _compile_query(reading, for_sql_text=True)
    # The rows put in place of R's table hold identities: R's columns must be joined on them.
    one, other = concept.ref(), concept.ref()
    probe = Query(model, [getattr(one, key) == 0, getattr(one, str(member.name))(other)])
    probe.select(getattr(other, key))
    probe_sql = _compile_query(probe, for_sql_text=True)
    for column in (str(mapping.source_key), str(mapping.target_key)):
        if not _joined_on(probe_sql, column, key):
            return None
    return _Closure(table, str(mapping.source_key), str(mapping.target_key), step_sql, key, concept)


def _joined_on(sql: str, column: str, identity: str) -> bool:
    """Whether `sql` compares a column named `column` with a column named `identity` (both alias-qualified)."""
    qualified = '"[^"]+"[.]'
    pattern = re.compile(
        qualified + re.escape(_quoted(column)) + " = " + qualified + re.escape(_quoted(identity))
        + "|" + qualified + re.escape(_quoted(identity)) + " = " + qualified + re.escape(_quoted(column))
    )
    return pattern.search(sql) is not None


def _first_filter(rule: Any) -> Any:
    return list(read_stored(getattr(rule, "query", None), "filters", None) or ())[0]


def _closures(model: Any, rules: list) -> dict:
    """id(member) -> _Closure for every relationship of the rules that is a plain closure, remembered while the
    rules and the schema stay the same."""
    from tolvin_duckdb.compiler.datalog_freshness import _remembered, _rule_writes_of, _query_reads, _conflict

    def compute() -> dict:
        writers: dict = {}
        members: dict = {}
        for rule in rules:
            for member in list(getattr(rule, "head_properties", None) or ()):
                writers.setdefault(id(member), []).append(rule)
                members[id(member)] = member
        written = _rule_writes_of(model, rules)
        found: dict = {}
        for key, member in members.items():
            try:
                closure = _recognise(model, member, writers[key])
            except Exception:
                closure = None
            if closure is None:
                continue
            # The step relation, and the rows of its ends, must be stored rows no rule writes.
            base = next(rule for rule in writers[key] if len(list(read_stored(rule.query, "filters", None))) == 1)
            try:
                reads = _query_reads(model, [_first_filter(base)], [])
            except Exception:
                continue
            if any(_conflict(read, write) for read in reads for write in written):
                continue
            found[key] = (closure, frozenset(table for table, _column in reads))
        return found

    return _remembered(model, "_bound_closures_memo", rules, compute)


def _bindings(query: Any, identity_of: Any) -> Optional[dict]:
    """id(reference) -> the integer its identity is bound to by the query's top-level conjunctive filters."""
    bound: dict = {}
    for reference, value in conjunctive_equalities(query):
        if not is_kind(reference, "PropertyReference") or isinstance(value, bool) or not isinstance(value, int):
            continue
        owner = read_stored(reference, "concept_ref", None)
        concept = read_stored(owner, "concept", None)
        if concept is None or read_stored(reference, "name", None) != identity_of(concept):
            continue
        if id(owner) in bound and bound[id(owner)] != value:
            return None
        bound[id(owner)] = value
    return bound


def _plain_shape(query: Any) -> bool:
    """Whether the query is filters and projections alone (no ordering, grouping, limits or nested queries), made of
    references, calls, comparisons and scalar functions: no aggregate or window, whose statement is prepared
    differently from the SQL text the bound road runs."""
    from tolvin_duckdb.compiler.utils import is_aggregate_or_window_shaped

    if type(query).__name__ != "Query" or not set(vars(query)) <= _QUERY_ATTRIBUTES:
        return False

    def plain(node: Any) -> bool:
        if node is None or isinstance(node, (str, int, float, bool)):
            return True
        if isinstance(node, (list, tuple)):
            return all(plain(item) for item in node)
        if is_aggregate_or_window_shaped(node):
            return False
        if is_kind(node, "ConceptReference"):
            return True
        if is_kind(node, "PropertyReference"):
            return plain(read_stored(node, "concept_ref", None))
        if is_kind(node, "PropertyReferenceCall"):
            return plain(read_stored(node, "prop_ref", None)) and plain(read_stored(node, "target", None))
        if is_kind(node, "RelationshipCall"):
            return plain(list(read_stored(node, "args", None) or ()))
        if is_kind(node, "Expression"):
            return plain(read_stored(node, "left", None)) and plain(read_stored(node, "right", None))
        if is_kind(node, "AliasedExpression", "NegatedExpression", "PresenceExpression"):
            return plain(read_stored(node, "expr", None))
        if is_kind(node, "FunctionCallExpression"):
            return plain(read_stored(node, "args", None))
        return False

    return plain(list(read_stored(query, "filters", None) or ())) and plain(
        list(read_stored(query, "projections", None) or ())
    )


def _reached(firsts: np.ndarray, seconds: np.ndarray, source: int) -> np.ndarray:
    """The values reached from `source` by one step or more over the pairs (firsts[i], seconds[i]), sorted."""
    order = np.argsort(firsts, kind="stable")
    keys, values = firsts[order], seconds[order]

    def step(nodes: np.ndarray) -> np.ndarray:
        low = np.searchsorted(keys, nodes, "left")
        high = np.searchsorted(keys, nodes, "right")
        counts = high - low
        total = int(counts.sum())
        if total == 0:
            return values[:0]
        offsets = np.repeat(low - (np.cumsum(counts) - counts), counts) + np.arange(total)
        return values[offsets]

    seen = np.unique(step(np.array([source], dtype=firsts.dtype)))
    frontier = seen
    while frontier.size:
        new = np.setdiff1d(np.unique(step(frontier)), seen, assume_unique=True)
        if not new.size:
            break
        seen = np.union1d(seen, new)
        frontier = new
    return seen


def _allowance(model: Any) -> float:
    costs = model.__dict__.get("_evaluation_costs") or {}
    known = [costs[road] for road in ("some", "full") if costs.get(road) is not None]
    return min(known) if known else _UNMEASURED_ALLOWANCE


def _spent(model: Any) -> float:
    spent = model.__dict__.get("_bound_spent")
    epoch = model.__dict__.get("_dirty_epoch", 0)
    return spent[1] if spent is not None and spent[0] == epoch else 0.0


def note_bound_cost(model: Any, seconds: float) -> None:
    epoch = model.__dict__.get("_dirty_epoch", 0)
    model.__dict__["_bound_spent"] = (epoch, _spent(model) + seconds)


def bound_rows(model: Any, query: Any) -> Optional[dict]:
    """{table: SQL of the rows the question reads from it} when the question can be answered by a search from its
    bound identities (see the module's text); None when it takes the ordinary road. The caller has checked that
    only data changed since the last whole evaluation and nothing is queued."""
    from tolvin_duckdb import identity_keys
    from tolvin_duckdb.compiler.datalog_demand import _Ineligible, rule_reads
    from tolvin_duckdb.compiler.datalog_freshness import _evaluation_deferred, _rule_writes_of
    from tolvin_duckdb.locked_fetch import statement_lock_of
    from tolvin_duckdb.transactions import caller_holds_transaction

    if not _plain_shape(query):
        return None
    written = model.__dict__.get("_dirty_tables")
    if not written:
        return None
    if _spent(model) >= _allowance(model):
        return None
    rules = list(getattr(model, "datalog_rules", None) or ())
    try:
        # The step's compile runs statements on the model's connection: they must not settle (evaluate) first.
        with _evaluation_deferred(model):
            closures = _closures(model, rules)
    except Exception:
        return None
    if not closures:
        return None
    try:
        reads = rule_reads(query, rules)
    except _Ineligible:
        return None
    except Exception:
        return None
    if not reads:
        return None
    bound = _bindings(query, _identity_key)
    if bound is None:
        return None
    wanted: dict = {}
    for member, owner in reads:
        found = closures.get(id(member))
        if found is None or id(owner) not in bound or read_stored(owner, "concept", None) is not found[0].concept:
            return None
        wanted.setdefault(id(member), (found[0], set()))[1].add(bound[id(owner)])
    try:
        rule_tables = {table for table, _column in _rule_writes_of(model, rules)}
    except Exception:
        return None
    if {str(table).lower() for table in written} & rule_tables:
        # Rows written into a table the rules write are facts the next evaluation starts from.
        return None
    if sum(len(sources) for _closure, sources in wanted.values()) > _MOST_SOURCES:
        return None
    raw = identity_keys._raw_connection(model)
    if raw is None:
        return None
    started = time.perf_counter()
    replaced: dict = {}
    try:
        with statement_lock_of(model.con):
            if caller_holds_transaction(raw):
                return None
            for closure, sources in wanted.values():
                if _keeps_facts(raw, closure.table):
                    return None
                types = _column_types(model, raw, closure)
                if types is None:
                    return None
                answer = raw.execute(closure.step_sql).fetchnumpy()
                columns = list(answer.values())
                if len(columns) != 2:
                    return None
                firsts, seconds = (np.asarray(column) for column in columns)
                if firsts.dtype.kind not in "iu" or seconds.dtype.kind not in "iu":
                    return None
                replaced[closure.table.lower()] = _rows(closure, types, sources, firsts, seconds, len(replaced))
    except duckdb.InterruptException:
        raise
    except Exception:
        return None
    note_bound_cost(model, time.perf_counter() - started)
    return replaced


def _keeps_facts(raw: Any, table: str) -> bool:
    try:
        count = raw.execute('SELECT count(*) FROM "' + _KEPT_PREFIX + table.lower().replace('"', '""') + '"').fetchone()
    except Exception:
        # No record of kept facts: none were kept.
        return False
    return bool(count and count[0])


def _column_types(model: Any, raw: Any, closure: _Closure) -> Optional[tuple]:
    """The types of the bridge's two columns, when it has those two columns only, both integers; read again when
    the catalog may have changed."""
    from tolvin_duckdb import identity_keys

    counter = identity_keys._counter(raw)
    key = (id(raw), counter[0] if counter is not None else None, closure.table.lower())
    memo = model.__dict__.get("_bound_types_memo")
    if counter is not None and memo is not None and memo[0] == key:
        return memo[1]
    rows = raw.execute(_COLUMNS_SQL, [closure.table.lower()]).fetchall()
    named = {str(name).lower(): str(kind).upper() for name, kind in rows}
    types = None
    if len(rows) == 2 and set(named) == {closure.source.lower(), closure.target.lower()}:
        pair = (named[closure.source.lower()], named[closure.target.lower()])
        if all(kind in _INTEGER_TYPES for kind in pair):
            types = pair
    if counter is not None:
        model.__dict__["_bound_types_memo"] = (key, types)
    return types


def _quoted(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _rows(closure: _Closure, types: tuple, sources: set, firsts: np.ndarray, seconds: np.ndarray, number: int) -> tuple:
    """(SQL of the rows, its parameters by name): the pairs (source, reached) of each source, as lists."""
    source_values: list = []
    target_values: list = []
    for source in sorted(sources):
        reached = _reached(firsts, seconds, int(source)).tolist()
        source_values.extend([int(source)] * len(reached))
        target_values.extend(int(value) for value in reached)
    first, second = "__bound_sources_" + str(number), "__bound_targets_" + str(number)
    sql = (
        "(SELECT UNNEST(CAST($" + first + " AS " + types[0] + "[])) AS " + _quoted(closure.source) + ", UNNEST(CAST($"
        + second + " AS " + types[1] + "[])) AS " + _quoted(closure.target) + ")"
    )
    return sql, {first: source_values, second: target_values}


def substituted(sql: str, replaced: dict) -> tuple:
    """`sql` with each replaced table's references (`"table" AS "alias"`) reading the given rows instead, and the
    parameters (by name) of the result; raises BoundRoadDeclined unless every mention of each table is such a
    reference and one is there at least, or when the text holds a parameter mark of its own."""
    if "$" in sql or "?" in sql:
        raise BoundRoadDeclined("a parameter mark")
    params: dict = {}
    for table, (rows, values) in replaced.items():
        params.update(values)
        mentions = len(re.findall(r"(?i)(?<![A-Za-z0-9_$])" + re.escape(table) + r"(?![A-Za-z0-9_$])", sql))
        reference = re.compile(r'(?i)"' + re.escape(table.replace('"', '""')) + r'"(?= AS ")')
        sql, count = reference.subn(lambda _match: rows, sql)
        if count == 0 or count != mentions:
            raise BoundRoadDeclined(table)
    return sql, params


__all__ = ["BoundRoadDeclined", "bound_rows", "note_bound_cost", "substituted"]
