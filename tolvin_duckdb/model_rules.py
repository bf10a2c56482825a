"""Body-less definitions given to the model itself, and the queue of those that are rules.

`define` sends a concept with a query to the view road, queues a call holding any
rule head as one `RuleBuilder`, and loads everything else at once as literal
facts. `flush_pending_rules` applies the queue later: a property computed from
its own concept's properties becomes one UPDATE, a new entity that reads other
concepts becomes a standing Datalog rule, and anything else is loaded once.
"""
from __future__ import annotations

import datetime
import decimal
import sys
from typing import Any, Callable

from tolvin_duckdb.aggregate_expression import AggregateExpression
from tolvin_duckdb.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    _read_plain,
)
from tolvin_duckdb.locked_fetch import fetch_all
from tolvin_duckdb.long_chains import balance_long_chains
from tolvin_duckdb.model_requirements import RuleResult
from tolvin_duckdb.query_values import is_numpy_scalar
from tolvin_duckdb.sql_scan import select_list_text

_CROSS_CONCEPT_MESSAGE = (
    "model.define({name}(...)) with no .where(...) can't compute a value that references a "
    "different concept (e.g. a cross-concept aggregate(...).per(...) expression) -- this silently "
    "leaves the property NULL on this build. Compute the value separately (e.g. "
    "model.select(...).to_df(), or a pandas groupby) and load it back as a plain property via "
    "Concept.lookup(id=...).{name}(value) instead."
)


# --- services -------------------------------------------------------------------


def _concept_classes() -> tuple:
    from tolvin_duckdb.concept import Concept, ConceptReference, EntityCreation

    return Concept, ConceptReference, EntityCreation


def _quote_identifier(name: Any) -> str:
    from tolvin_duckdb.concept_sql_text import sql_text_helpers

    return sql_text_helpers()[0](name)


def _load_facts(model: Any, consequences: tuple) -> Any:
    from tolvin_duckdb.loader import load_facts

    return load_facts(model, consequences)


def _own(obj: Any, name: str, default: Any = None) -> Any:
    """An attribute read that never starts a traversal on a property reference."""
    return _read_plain(obj, name, default)


def _own_name(prop_ref: Any) -> Any:
    # The instance's own field: on a concept-to-concept reference `name` may
    # answer with the target concept's member of that name.
    return object.__getattribute__(prop_ref, "name")


def _concept_behind(obj: Any) -> Any:
    concept = _own(obj, "concept")
    return obj if concept is None else concept


def _has_lookup(obj: Any) -> bool:
    return bool(_own(obj, "lookup_fields"))


# --- define and define_facts --------------------------------------------------------


def _is_rule_head(arg: Any) -> bool:
    Concept, ConceptReference, EntityCreation = _concept_classes()
    if isinstance(arg, (RelationshipCall, PropertyReferenceCall, Expression)):
        return True
    if isinstance(arg, EntityCreation):
        computed = (
            Concept, ConceptReference, Expression, FunctionCallExpression, PropertyReference,
            AggregateExpression,
        )
        return any(isinstance(value, computed) for value in list(arg._properties.values()))
    return False


def _projection_name(projection: Any) -> Any:
    if isinstance(projection, AliasedExpression):
        return projection.alias_name
    if isinstance(projection, PropertyReference):
        return _own_name(projection)
    return None


def _define_view(model: Any, concept: Any, query: Any) -> Any:
    from tolvin_duckdb.property import Property

    for projection in query.projections:
        name = _projection_name(projection)
        if name and name not in concept.properties:
            Property(model, "{Concept:" + concept._concept_name + "} has {Primitive:String:" + name + "}")

    from tolvin_duckdb.compiler.main import compile_query

    # The view's text outlives every key it could rest on, and its own plan-cache entry keeps a plan compiled
    # for a question's run (which may leave joins out) from being reused here.
    sql = compile_query(query, resting_on_no_key=True)
    try:
        model.con.execute("DROP TABLE IF EXISTS " + _quote_identifier(concept.table_name) + ";")
    except Exception:
        # The rows come from the view either way; a table that cannot go only shadows nothing.
        pass
    fetch_all(model.con, "SELECT marlo_register_view(?, ?)", [concept._concept_name, sql])
    model.views[concept._concept_name] = sql
    return model


def define(model: Any, *definitions: Any) -> Any:
    """Register a view, queue a rule, or load literal facts, by the shape of the arguments."""
    Concept = _concept_classes()[0]
    if (
        len(definitions) == 2
        and isinstance(definitions[0], Concept)
        and _own(definitions[1], "select") is not None
    ):
        return _define_view(model, definitions[0], definitions[1])
    _check_definitions(definitions)
    definitions = tuple(balance_long_chains(d) for d in definitions)
    if any(_is_rule_head(arg) for arg in definitions):
        from tolvin_duckdb.model_helpers import RuleBuilder as rule_builder

        # Facts are written at once even while settling is held back: queued, they would be written after
        # the statements that follow them in the caller's block, which could then not see or change them.
        if all(map(_is_ground, definitions)):
            from tolvin_duckdb.recorded_fact_values import single_values_of_one_define

            single_values_of_one_define(list(definitions))
            return _write_ground_heads(model, rule_builder, definitions)
        if all(_is_ground(arg, lists=True) for arg in definitions):
            # Lookups by lists: the single-value loader would write nothing for them, or fail when the queue
            # is settled (before a later statement, which can only print it).
            return _write_ground_heads(model, rule_builder, definitions, _write_listed_heads)
        from tolvin_duckdb.head_concepts import refuse_foreign_concepts_in_heads

        # Queued, a head linking an entity of a concept its relation is not declared to would fail only when
        # the queue is settled, before a later statement that can only print it: refused here.
        refuse_foreign_concepts_in_heads(model, definitions, unions=False)
        builder = rule_builder(model, definitions)
        if _reads_a_frame(definitions):
            _apply_now(model, builder)
        return builder
    _load_facts(model, definitions)
    return model


_LITERAL_TYPES = (str, int, float, bool, bytes, decimal.Decimal, datetime.date, datetime.time)


def _is_literal(value: Any) -> bool:
    """A plain value: None, a host literal, or a NumPy scalar (a frame's cell) holding one."""
    if value is None or isinstance(value, _LITERAL_TYPES):
        return True
    return is_numpy_scalar(value)


def _check_definitions(definitions: tuple) -> None:
    # Plain values (None, a number, a concept's name as text) define nothing;
    # taking them silently would lose what the caller meant to say.
    for position, definition in enumerate(definitions, start=1):
        if _is_literal(definition):
            raise TypeError(
                "define() takes facts and rule heads such as Person.new(id=1) or "
                "Person.knows(a, b); argument " + str(position) + " is "
                + repr(definition)[:80] + " (" + type(definition).__name__ + "), which defines nothing. "
                + "Pass a concept together with a query to define a view: define(Concept, query)."
            )


def _is_ground(value: Any, lists: bool = False) -> bool:
    """True when the value names no variable and no data column: literals and literal lookups only (with
    `lists`, lookups may also take lists of literals)."""
    _, ConceptReference, EntityCreation = _concept_classes()
    if _is_literal(value):
        return True
    if isinstance(value, EntityCreation):
        return all(_is_ground(field, lists) for field in list(value._properties.values()))
    if isinstance(value, ConceptReference):
        lookup = _own(value, "lookup_fields")
        return bool(lookup) and all(
            _is_literal(item) or (lists and _is_literal_list(item)) for item in lookup.values()
        )
    if isinstance(value, RelationshipCall):
        return all(_is_ground(arg, lists) for arg in value.args)
    if isinstance(value, PropertyReferenceCall):
        concept_ref = _own(value.prop_ref, "concept_ref")
        return isinstance(concept_ref, ConceptReference) and _is_ground(concept_ref, lists) and _is_ground(
            value.target, lists
        )
    return False


def _is_literal_list(value: Any) -> bool:
    return isinstance(value, (list, tuple)) and all(map(_is_literal, value))


def _write_listed_heads(model: Any, builder: Any) -> None:
    """Write heads whose lookups take lists through the road that pairs list items row by row, in one
    transaction: a refused head leaves nothing of the definition written."""
    from tolvin_duckdb.loader import load_transaction
    from tolvin_duckdb.query import Query

    _, ConceptReference, EntityCreation = _concept_classes()
    consequences = tuple(builder.consequences)
    for head in consequences:
        if isinstance(head, EntityCreation):
            _refuse_listed_field(head)
    # New entities first, so that the links given beside them find them; a bare lookup names entities
    # that exist already, and states nothing to write.
    heads = [head for head in consequences if isinstance(head, EntityCreation)]
    heads += [head for head in consequences if not isinstance(head, (EntityCreation, ConceptReference))]
    with load_transaction(model):
        Query(model, []).define(*heads)


def _refuse_listed_field(creation: Any) -> None:
    for name, value in list(creation._properties.items()):
        fields = _own(value, "lookup_fields") or {}
        if any(_is_literal_list(item) for item in fields.values()):
            concept = _own(creation._concept, "_concept_name")
            raise ValueError(
                str(concept) + ".new(" + str(name) + "=...) is given a lookup by a list: a field of one new "
                "entity takes one entity. Create the entity, then link it with one lookup per end: "
                "define(" + str(concept) + "." + str(name) + "(" + str(concept) + ".lookup(...), "
                "<Target>.lookup(...)))."
            )


def _write_ground_heads(
    model: Any, rule_builder: Any, definitions: tuple, write: Callable[[Any, Any], None] | None = None
) -> Any:
    """Write heads that name no variable at once (through `write`, by default as the queue would), so a
    failure reaches this define.

    Queued, they would be written by the settle step before the next statement,
    which can only print a failure. The builder is still returned; it is marked
    written, so a condition attached to it afterwards is refused instead of
    being ignored.
    """
    from tolvin_duckdb.locked_fetch import statement_lock_of

    with statement_lock_of(model.con):
        builder = rule_builder(model, definitions)
        builder.dequeue()
        try:
            (write or _apply_one_pending_rule)(model, builder)
        except Exception as exc:
            raise ValueError(
                "define(" + _describe_rule_builder(builder) + ") could not write its facts, and none "
                "of them were written: " + str(exc)
            ) from exc
    builder._written_at_define = True
    return builder


def _reads_a_frame(definitions: tuple) -> bool:
    from tolvin_duckdb.model_helpers import has_dataframe_wrapper

    return any(has_dataframe_wrapper(arg) for arg in definitions)


def _apply_now(model: Any, builder: Any) -> None:
    """Load a queued call that reads a DataFrame at once, so that its failure reaches `define`.

    Such a call is a one-time load of the frame's rows: queued, it would be loaded by the
    settle step of the next statement, which can only print a failure. The builder leaves
    the queue first and is not put back when the load fails; nothing of the failing fact
    is written, and the caller defines it again once the data is fixed.
    """
    builder.dequeue()
    builder.applied = True
    from tolvin_duckdb.locked_fetch import statement_lock_of

    with statement_lock_of(model.con):
        _apply_one_pending_rule(model, builder)


def _datalog_rule_class() -> Any:
    from tolvin_duckdb.compiler.datalog_rule import DatalogRule

    return DatalogRule


def define_facts(model: Any, *consequences: Any) -> Any:
    """Record each consequence as a fact: a rule with an empty body until an evaluation has written its rows, then
    stored rows like those `define` writes (see `recorded_fact_storage`)."""
    from tolvin_duckdb.query import Query

    if consequences:
        from tolvin_duckdb.recorded_fact_checks import recordable_facts

        from tolvin_duckdb.rule_head_creations import split_bridge_fields

        datalog_rule = _datalog_rule_class()
        heads = []
        for consequence in recordable_facts(model, consequences):
            heads.extend(split_bridge_fields(consequence) or [consequence])
        from tolvin_duckdb.recorded_fact_storage import mark_recorded

        for head in heads:
            model.datalog_rules.append(mark_recorded(datalog_rule([head], Query(model, []))))
    with model.rule_only_change():
        model.datalog_dirty = True
    return model


# --- the pending-rule queue --------------------------------------------------------------


def flush_pending_rules(model: Any, on_error: str = "raise") -> Any:
    """Apply the queued builders in order; see the module text for the three modes."""
    pending = getattr(model, "_pending_rules", None)
    if not pending:
        return None if on_error == "raise" else []
    batch = list(pending)
    pending.clear()
    results: list = []
    failures: list = []
    for builder in batch:
        try:
            _apply_one_pending_rule(model, builder)
        except Exception as exc:
            if on_error == "raise":
                # Kept queued, the definition would fail again before every later statement, which the
                # caller has no way to stop: it is reported once and dropped, and the rest still land.
                failures.append((builder, exc))
                continue
            results.append(RuleResult(builder, _describe_rule_builder(builder), False, exc))
            if on_error == "collect":
                model._pending_rules.append(builder)
            continue
        if on_error != "raise":
            results.append(RuleResult(builder, _describe_rule_builder(builder), True, None))
    if failures:
        _raise_dropped(failures)
    return None if on_error == "raise" else results


def _raise_dropped(failures: list) -> None:
    """Raise the first failure again, as it was raised, with a note naming each dropped definition and its
    reason (a traceback prints the notes after the message)."""
    first = failures[0][1]
    for builder, exc in failures:
        _add_note(
            first,
            "model.define(" + _describe_rule_builder(builder) + ") could not be written when the model settled "
            "its queued definitions" + ("" if exc is first else ": " + type(exc).__name__ + ": " + str(exc))
            + "; it was dropped from the queue.",
        )
    _add_note(first, "The other queued definitions were written. Fix the definition and define it again.")
    raise first


def _add_note(exc: BaseException, note: str) -> None:
    """`exc.add_note(note)`, also where exceptions have no add_note (Python 3.10): the notes list is kept the
    same way, so the original error is raised instead of an AttributeError."""
    add = getattr(exc, "add_note", None)
    if callable(add):
        add(note)
        return
    notes = getattr(exc, "__notes__", None)
    if not isinstance(notes, list):
        notes = []
        try:
            exc.__notes__ = notes
        except AttributeError:
            return
    notes.append(note)


def _is_literal_fact(node: Any) -> bool:
    """Whether `node` states rows from literal values alone, reading nothing stored."""
    from tolvin_duckdb.concept_helpers import PropertyFact, RelationshipFact

    EntityCreation = _concept_classes()[2]
    if isinstance(node, EntityCreation):
        return all(map(_is_literal, list(node._properties.values())))
    if isinstance(node, RelationshipFact):
        target = node._target
        return _is_literal_fact(node._source) and (_is_literal(target) or _is_literal_fact(target))
    if isinstance(node, PropertyFact):
        return _is_literal_fact(node.entity_creation) and _is_literal(node.value)
    if type(node) is RelationshipCall:
        return all(_is_literal(arg) or _is_literal_fact(arg) for arg in node.args)
    return False


def flush_pending_facts(model: Any, on_error: str = "raise") -> Any:
    """Apply the queued builders that state literal facts, up to the first that does not.

    Settling applies them before it evaluates the rules, so that the first evaluation already sees
    them. Any other builder may read what rules derive (a lookup, a computed value) and waits for
    the evaluation, in its place in the queue.
    """
    pending = getattr(model, "_pending_rules", None)
    if not pending:
        return None if on_error == "raise" else []
    leading = 0
    for builder in pending:
        if not all(_is_literal_fact(item) for item in tuple(builder.consequences)):
            break
        leading += 1
    if not leading:
        return None if on_error == "raise" else []
    rest = pending[leading:]
    del pending[leading:]
    try:
        return flush_pending_rules(model, on_error)
    finally:
        model._pending_rules.extend(rest)


def _candidate_rule(consequences: tuple) -> Any:
    from tolvin_duckdb.property import PropertyDefinition

    if len(consequences) != 1:
        return None
    rule = consequences[0]
    if isinstance(rule, PropertyReferenceCall):
        return PropertyDefinition(rule.prop_ref, rule.target)
    if (
        isinstance(rule, Expression)
        and rule.op in ("=", "==")
        and isinstance(rule.left, PropertyReference)
    ):
        return PropertyDefinition(rule.left, rule.right)
    return rule


def _is_computed_property(rule: Any) -> bool:
    from tolvin_duckdb.property import PropertyDefinition

    Concept, ConceptReference, _ = _concept_classes()
    if not isinstance(rule, PropertyDefinition):
        return False
    value = rule.value
    if _own(value, "wrapper") is not None:
        return False
    if isinstance(value, (Concept, ConceptReference, tuple, list)):
        return False
    return not _has_lookup(_own(rule.prop_ref, "concept_ref"))


def _apply_one_pending_rule(model: Any, builder: Any) -> None:
    """Apply one queued builder: a computed UPDATE, a standing rule, or a one-time load."""
    consequences = tuple(builder.consequences)
    candidate = _candidate_rule(consequences)
    if candidate is not None and _is_computed_property(candidate):
        _apply_computed_property(model, candidate)
        return
    sources = _standing_rule_sources(consequences)
    if sources:
        from tolvin_duckdb.query import Query

        Query(model, list(sources)).define(*consequences)
        return
    _load_facts(model, consequences)


def _apply_computed_property(model: Any, rule: Any) -> None:
    from tolvin_duckdb.compiler.utils import extract_variables
    from tolvin_duckdb.model_requirements import _IdentityList

    Concept = _concept_classes()[0]
    prop_ref = rule.prop_ref
    value = rule.value
    prop_name = _own_name(prop_ref)
    variables = _IdentityList()
    extract_variables(value, variables)
    base = _concept_behind(_own(prop_ref, "concept_ref"))
    for variable in variables:
        concept = _concept_behind(variable)
        if isinstance(concept, Concept) and concept is not base:
            raise ValueError(_CROSS_CONCEPT_MESSAGE.format(name=prop_name))
    prop_obj = _own(prop_ref, "prop_obj")
    earlier_definition = getattr(prop_obj, "definition", None)
    if variables:
        prop_obj.definition = value

    statement = None
    try:
        from tolvin_duckdb.compiler.main import compile_query

        selected = select_list_text(compile_query(model.select(value), resting_on_no_key=True), ends_at_from=bool(variables))
        if selected is None:
            return
        expression = selected.strip()
        table = _quote_identifier(base.table_name)
        column = _quote_identifier(prop_name)
        if not variables:
            statement = "UPDATE " + table + " SET " + column + " = " + expression + ";"
        else:
            # A concept without a natural key is keyed by its generated id column.
            keys = [_quote_identifier(k) for k in (base.get_identity_scheme() or {"id": None})]
            statement = (
                "UPDATE " + table + " SET " + column + " = __rule_src.__rule_val FROM (SELECT "
                + ", ".join(keys) + ", " + expression + " AS __rule_val FROM " + table + " AS "
                + table + ") AS __rule_src WHERE "
                + " AND ".join(table + "." + k + " = __rule_src." + k for k in keys) + ";"
            )
        model.con.execute(statement)
    except Exception as exc:
        from tolvin_duckdb.loader_value_types import computed_value_refusal, is_conversion_failure

        if variables:
            prop_obj.definition = earlier_definition  # a refused definition leaves the property as it was
        if is_conversion_failure(exc):
            raise ValueError(computed_value_refusal(model, base, prop_name, exc)) from None
        print(
            "\n--- ERROR COMPUTING PROPERTY DEFINITION ---\n"
            "Property: " + str(prop_name) + "\n"
            "SQL: " + (statement if statement is not None else "(not built)") + "\n"
            "Error: " + str(exc) + "\n"
        )
        sys.stdout.flush()
        raise


def _standing_rule_sources(consequences: tuple) -> list:
    """The variables of other concepts that a lone new entity reads, each once, in order of appearance."""
    Concept, ConceptReference, EntityCreation = _concept_classes()
    if len(consequences) != 1 or not isinstance(consequences[0], EntityCreation):
        return []
    entity = consequences[0]
    head = getattr(entity, "concept", None)
    if head is None:
        head = entity._concept
    head = _concept_behind(head)
    sources: list = []
    for value in list(entity._properties.values()):
        if isinstance(value, PropertyReference):
            offer = _own(value, "concept_ref")
        elif isinstance(value, (Concept, ConceptReference)):
            offer = value
        else:
            continue
        if offer is None or _has_lookup(offer):
            continue
        # The variable itself ranges in the body, so that the head's use of it is bound there.
        concept = _concept_behind(offer)
        if isinstance(concept, Concept) and concept is not head and not any(s is offer for s in sources):
            sources.append(offer)
    return sources


def _describe_rule_builder(builder: Any) -> str:
    """A label for people: Concept.property for a property rule, else the rule's text."""
    try:
        first = builder.consequences[0]
        prop_ref = _own(first, "prop_ref")
        if prop_ref is not None:
            owner = _concept_behind(_own(prop_ref, "concept_ref"))
            name = _own(owner, "_concept_name") or _own(owner, "name")
            if name:
                return str(name) + "." + str(_own_name(prop_ref))
        if isinstance(first, (RelationshipCall, *_concept_classes())):
            return _user_text(first)
        return str(first)
    except Exception:
        return object.__repr__(builder)


def _user_text(value: Any) -> str:
    """A head as its caller wrote it: `Emp.new(eid=2, dept=Dept.lookup(code='X'))`, never a variable's own name."""
    Concept, ConceptReference, EntityCreation = _concept_classes()
    if isinstance(value, EntityCreation):
        name = _own(_own(value, "_concept"), "_concept_name")
        fields = _own(value, "_properties") or {}
        return str(name) + ".new(" + ", ".join(str(k) + "=" + _user_text(v) for k, v in fields.items()) + ")"
    if isinstance(value, Concept):
        return str(_own(value, "_concept_name"))
    if isinstance(value, ConceptReference):
        name = str(_own(_concept_behind(value), "_concept_name"))
        lookup = _own(value, "lookup_fields")
        if not lookup:
            return name
        return name + ".lookup(" + ", ".join(str(k) + "=" + _user_text(v) for k, v in lookup.items()) + ")"
    if isinstance(value, RelationshipCall):
        args = list(value.args)
        source = _concept_behind(args[0]) if args else None
        owner = str(_own(source, "_concept_name")) + "." if isinstance(source, Concept) else ""
        return owner + str(_own(value.rel, "name")) + "(" + ", ".join(_user_text(a) for a in args) + ")"
    return repr(value)
