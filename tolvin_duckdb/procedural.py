"""Procedures: imperative blocks that overwrite, merge into or clear relations, and loops over them.

    with model.procedure(Node.dist) as p:
        p.assign(Node.dist(0), Node.id == start)
        with p.loop():
            p.with_arity(0).upsert(...)
            p.break_if(...)

A statement may write only a relation handed to `model.procedure(...)` or one
declared inside the block. While the block is open the model's declaration
operations are replaced on that model object, so that every declaration made
in the block is recorded as the procedure's own; a scalar property declared
without a concept is anchored to a hidden one-row concept of the model.

Each statement becomes a short list of fixed SQL texts (`compiler.procedural_dml`).
Outside a loop the list runs at once, as one transaction when the caller has
none open, so that a failing fill never leaves a relation half cleared. Inside
a loop the lists are recorded during the block and then re-run, each list again
as one unit, without any further compilation, until a break condition holds.
"""
from __future__ import annotations

import contextlib
import re
from typing import Any, Iterable, Iterator


from tolvin_duckdb.compiler.procedural_dml import (
    build_assign_sql,
    build_empty_sql,
    build_single_value_check,
    build_source_select,
    build_upsert_sql,
    resolve_relation_physical,
)
from tolvin_duckdb.expression import AliasedExpression, PropertyReference
from tolvin_duckdb.loader_helpers import quote_identifier
from tolvin_duckdb.locked_fetch import fetch_one
from tolvin_duckdb.transactions import caller_holds_transaction, refuse_evaluation_in_transaction

MAX_LOOP_ITERATIONS = 10000

_CONCEPT_PLACEHOLDER_RE = re.compile(r"\{Concept:")
_SINGLETON_NAME = "_ProcSingleton"
_DECLARATION_OPERATIONS = ("Concept", "Property", "Relationship")


def _relation_identity(obj: Any) -> int:
    # Every reference to a relation shares its one declaration object, so
    # `Node.dist`, `ref.dist` and the Property itself are one identity.
    if isinstance(obj, PropertyReference):
        return id(obj.prop_obj)
    return id(obj)


def _get_singleton_concept(model: Any) -> Any:
    """The model's hidden one-row concept that concept-less procedure properties live on."""
    existing = getattr(model, "_proc_singleton", None)
    if existing is not None:
        return existing
    from tolvin_duckdb.types import Integer

    concept = model.Concept(_SINGLETON_NAME, identify_by={"id": Integer})
    model.con.execute(
        "INSERT OR IGNORE INTO " + quote_identifier(concept.table_name) + " (id) VALUES (0)"
    )
    model._proc_singleton = concept
    return concept


def _statement_lock(model: Any) -> Any:
    lock_of = getattr(model.con, "statement_lock", None)
    return lock_of() if callable(lock_of) else contextlib.nullcontext()


@contextlib.contextmanager
def _settling_held_back(model: Any) -> Iterator[None]:
    """Hold back the model's settling step (the flag of `Model.deferred_evaluation`).

    Unlike that scope this one does not settle when it ends: the next statement's
    own settling step does, with its usual print-and-go-on handling of rule
    failures, so a procedure statement never raises a rule's error.
    """
    saved = getattr(model, "_deferring_evaluation", False)
    model._deferring_evaluation = True
    try:
        yield
    finally:
        model._deferring_evaluation = saved


def _run_statement_list(model: Any, stmts: list, owned: Any = None) -> None:
    """Run the list as one unit: all of it applies, or none of it when a statement fails.

    The probe and the BEGIN go through the connection's settling step like any
    statement, so the statements read settled rules; the settle is then held back
    until the commit, because rules are not evaluated inside an open transaction
    (the engine reads committed rows). `owned` says whether the unit is this call's own transaction (no caller
    holds one); None asks the connection.
    """
    con = model.con
    with _statement_lock(model):
        # A transaction the caller holds is the caller's to commit or roll back.
        if owned is None:
            owned = not caller_holds_transaction(con)
        if owned:
            con.execute("BEGIN TRANSACTION")
        with _settling_held_back(model):
            try:
                for stmt in stmts:
                    con.execute(stmt)
            except BaseException:
                if owned:
                    try:
                        # The connection's own rollback also forgets what it cached of
                        # tables that the undone statements created or changed.
                        rollback = getattr(con, "rollback", None)
                        if callable(rollback):
                            rollback()
                        else:
                            con.execute("ROLLBACK")
                    except Exception:
                        pass  # the statement's own error is the one to report
                raise
            if owned:
                con.execute("COMMIT")


class _ArityBuilder:
    """`p.with_arity(n)`: an upsert whose conflict key the arity selects."""

    def __init__(self, proc: "ProcedureContext", arity: Any) -> None:
        self.proc = proc
        self.arity = arity

    def upsert(self, cons: Any, *filters: Any) -> None:
        proc = self.proc
        model = proc.model
        relation, phys, create_stmt, tmp_name = build_source_select(model, filters, cons)
        proc._check_relation_scope(relation)
        stmts = build_upsert_sql(phys, create_stmt, tmp_name, self.arity, model)
        stmts[1:1] = build_single_value_check(phys, tmp_name)
        # The source table, its check, then one merge: a failing merge has changed nothing.
        proc._dispatch(stmts, unit=False)


class ProcedureContext:
    """The scope of `with model.procedure(*outputs) as p:`."""

    def __init__(self, model: Any, outputs: Iterable[Any]) -> None:
        self.model = model
        self.outputs = outputs
        self._output_ids = {_relation_identity(output) for output in outputs}
        self._local_ids: set = set()
        self._active_loop: Any = None
        self._orig_concept: Any = None
        self._orig_property: Any = None
        self._orig_relationship: Any = None
        # Which of the operations were the instance's own before the block: those
        # go back as they were, the rest fall back to the class's methods again.
        self._installed_before: dict = {}

    # -- the block -------------------------------------------------------------

    def __enter__(self) -> "ProcedureContext":
        model = self.model
        own = vars(model)
        self._installed_before = {name: own[name] for name in _DECLARATION_OPERATIONS if name in own}
        self._orig_concept = model.Concept
        self._orig_property = model.Property
        self._orig_relationship = model.Relationship
        model.Concept = self._wrap_concept
        model.Property = self._wrap_property
        model.Relationship = self._wrap_relationship
        return self

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> bool:
        own = vars(self.model)
        for name in _DECLARATION_OPERATIONS:
            if name in self._installed_before:
                own[name] = self._installed_before[name]
            else:
                own.pop(name, None)
        return False

    # -- declarations made in the block ------------------------------------------

    def _wrap_concept(self, *args: Any, **kwargs: Any) -> Any:
        concept = self._orig_concept(*args, **kwargs)
        self._local_ids.add(_relation_identity(concept))
        return concept

    def _wrap_relationship(self, *args: Any, **kwargs: Any) -> Any:
        relationship = self._orig_relationship(*args, **kwargs)
        self._local_ids.add(_relation_identity(relationship))
        return relationship

    def _wrap_property(self, fstring: str, *args: Any, **kwargs: Any) -> Any:
        if _CONCEPT_PLACEHOLDER_RE.search(fstring):
            prop = self._orig_property(fstring, *args, **kwargs)
            self._local_ids.add(_relation_identity(prop))
            return prop
        singleton = _get_singleton_concept(self.model)
        anchored = "{Concept:" + str(singleton._concept_name) + "} " + fstring
        prop = self._orig_property(anchored, *args, **kwargs)
        reference = getattr(singleton, str(prop.name))
        self._local_ids.add(_relation_identity(reference))
        return reference

    # -- statements ----------------------------------------------------------------

    def _check_relation_scope(self, relation: Any) -> None:
        identity = _relation_identity(relation)
        if identity in self._output_ids or identity in self._local_ids:
            return
        name = getattr(relation, "name", relation)
        raise ValueError(
            "Relation " + repr(name) + " is neither a procedure output (pass it as a "
            "model.procedure(...) argument) nor declared inside the procedure body -- a procedure "
            "can't mutate a global relation it wasn't given (mirrors CRV tarvik's 'Global rule "
            "found in body')."
        )

    def _dispatch(self, stmts: list, unit: bool = True) -> None:
        """Run the list now as one unit, or record it in the loop being traced.

        `unit` false says that only the list's last statement changes the model's
        relations, so that in a loop's iterations it needs no transaction of its own.
        """
        if self._active_loop is not None:
            self._active_loop.record(list(stmts), unit)
            return
        _run_statement_list(self.model, list(stmts))
        self.model.datalog_dirty = True

    def assign(self, cons: Any, *filters: Any) -> None:
        """Replace the relation's contents with the rows that `cons` gives under `filters`."""
        relation, phys, create_stmt, tmp_name = build_source_select(self.model, filters, cons)
        self._check_relation_scope(relation)
        stmts = build_assign_sql(phys, create_stmt, tmp_name)
        # Checked after the source table is made, before the relation is cleared.
        stmts[1:1] = build_single_value_check(phys, tmp_name)
        self._dispatch(stmts)

    def with_arity(self, n: Any) -> _ArityBuilder:
        return _ArityBuilder(self, n)

    def empty(self, relation: Any) -> None:
        """Clear the relation: delete its bridge rows, or reset its column."""
        self._check_relation_scope(relation)
        phys = resolve_relation_physical(relation, self.model)
        self._dispatch(build_empty_sql(phys, self.model))

    def raw_sql(self, sql: Any) -> None:
        """Literal SQL statements, unchecked: for shapes that relations cannot hold."""
        stmts = [sql] if isinstance(sql, str) else list(sql)
        self._dispatch(stmts)

    # -- loops -----------------------------------------------------------------------

    def loop(self) -> "LoopContext":
        return LoopContext(self)

    def break_if(self, *filters: Any, empty: bool = False) -> None:
        """Stop the enclosing loop after an iteration in which `filters` match (or, with `empty`, match nothing)."""
        loop = self._active_loop
        if loop is None:
            raise ValueError("p.break_if(...) may only be called inside a `with p.loop():` block.")
        from tolvin_duckdb.query import Query

        query = Query(self.model, list(filters))
        query.select(AliasedExpression(1, "one"))
        loop.break_conditions.append(("SELECT EXISTS (" + query.to_sql() + ")", empty))


class LoopContext:
    """`with p.loop():` -- traced once, then its recorded statements re-run until a break holds."""

    def __init__(self, proc: ProcedureContext) -> None:
        self.proc = proc
        self.statements: list = []
        self.break_conditions: list = []
        # The recorded statements grouped as they were issued, one list per procedure
        # statement, each with whether it must run as one unit (an assign clears its
        # relation before filling it: a failing fill must not leave it cleared).
        self._groups: list = []

    def record(self, stmts: list, unit: bool = True) -> None:
        """Record one procedure statement's SQL list, to run in every iteration."""
        self.statements.extend(stmts)
        self._groups.append((stmts, unit and len(stmts) > 1))

    def _statement_groups(self) -> list:
        """(statements, as one unit) pairs; statements placed in `statements` by other means run one by one."""
        if [stmt for group, _unit in self._groups for stmt in group] == self.statements:
            return self._groups
        return [([stmt], False) for stmt in self.statements]

    def __enter__(self) -> "LoopContext":
        if self.proc._active_loop is not None:
            raise ValueError(
                "Nested `with p.loop():` blocks are not supported by the current tarvik DSL "
                "implementation -- run them sequentially instead."
            )
        self.proc._active_loop = self
        return self

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> bool:
        self.proc._active_loop = None
        if exc_type is None:
            self._drive()
        return False

    def _drive(self) -> None:
        if not self.break_conditions:
            raise ValueError(
                "`with p.loop():` body recorded no p.break_if(...) condition -- it would never "
                "terminate."
            )
        model = self.proc.model
        con = model.con
        groups = self._statement_groups()
        if (
            getattr(model, "datalog_rules", None)
            and getattr(model, "auto_evaluate_rules", True)
            and not getattr(model, "_deferring_evaluation", False)
        ):
            # The break conditions read what the rules derive from each iteration's writes, and the rules are
            # not evaluated inside the caller's transaction: refused before the first iteration runs.
            refuse_evaluation_in_transaction(model)
        # Asked once: the recorded statements are the procedure's own and open no transaction.
        owned = not caller_holds_transaction(con) if any(unit for _group, unit in groups) else None
        for _ in range(MAX_LOOP_ITERATIONS):
            # A failing statement ends the drive; the units before it in the iteration stay applied.
            for group, unit in groups:
                if unit:
                    _run_statement_list(model, group, owned)
                else:
                    for stmt in group:
                        con.execute(stmt)
            # Marked before the checks, so the settle ahead of the first check
            # re-evaluates rules over this iteration's writes.
            model.datalog_dirty = True
            for sql, empty in self.break_conditions:
                row = fetch_one(con, sql)
                if bool(row[0]) != bool(empty):
                    return
        raise RuntimeError(
            "Loop did not converge within " + str(MAX_LOOP_ITERATIONS)
            + " iterations -- check the break_if(...) condition(s)."
        )
