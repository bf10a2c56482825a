"""Advice on a query's join shape: materialisations for cycles and tag-inequality patterns.

`recommend` reads a query's node graph and the model objects the nodes point
to and returns a plain-text report; it runs no SQL and changes nothing. The
SQL in the report is advice for the user to run, never executed here.
"""
from __future__ import annotations

from typing import Any

from tolvin_duckdb.compiler.utils import get_pk_column, read_stored

_RULE = "=" * 42
_FENCE = "  ```"
_Q = '"'

_SELF_JOIN_NOTE = (
    "  -- Option B (incremental view) is not available for this pattern: it joins {tables} more than once,\n"
    "  -- and marlo_create_incremental_view rejects a query that names one table twice. Use Option A or C."
)

_UNKNOWN_STEP = ("unknown_join", "src_col", "tgt_col")


# -- the join graph ----------------------------------------------------------------------


def collect_concept_refs(expr: Any, refs: dict | None = None) -> dict:
    """Add every query variable under `expr` to `refs` (alias to reference, first-seen order)."""
    if refs is None:
        refs = {}
    if expr is None:
        return refs
    kind = type(expr).__name__
    if kind == "ConceptReference":
        refs[read_stored(expr, "alias")] = expr
    elif kind == "PropertyReference":
        collect_concept_refs(read_stored(expr, "concept_ref"), refs)
    elif kind == "RelationshipCall":
        for arg in expr.args:
            collect_concept_refs(arg, refs)
    elif kind == "Expression":
        collect_concept_refs(expr.left, refs)
        collect_concept_refs(expr.right, refs)
    elif kind == "DistinctExpression":
        for item in expr.exprs:
            collect_concept_refs(item, refs)
    elif kind == "FunctionCallExpression":
        for arg in expr.args:
            if isinstance(arg, list):
                for item in arg:
                    collect_concept_refs(item, refs)
            else:
                collect_concept_refs(arg, refs)
    elif kind == "AggregateExpression":
        collect_concept_refs(expr.arg, refs)
        for item in read_stored(expr, "_per") or ():
            collect_concept_refs(item, refs)
        for item in read_stored(expr, "_filters") or ():
            collect_concept_refs(item, refs)
    elif kind in ("NegatedExpression", "PresenceExpression"):
        collect_concept_refs(expr.expr, refs)
    return refs


def _variable_alias(node: Any) -> Any:
    """The alias a relationship argument or inequality side names, or None."""
    if _is_kind(node, "ConceptReference"):
        return read_stored(node, "alias")
    concept_ref = read_stored(node, "concept_ref")
    if concept_ref is not None:
        return read_stored(concept_ref, "alias")
    return None


def _is_kind(node: Any, name: str) -> bool:
    return any(base.__name__ == name for base in type(node).__mro__)


def _join_graph(filters: Any, concept_refs: dict) -> tuple:
    """(adj, relationships, properties, inequalities) of the query's top-level filters."""
    # Neighbours are kept as insertion-ordered dicts, so cycles come out the same on every run.
    adj: dict = {alias: {} for alias in concept_refs}
    relationships: list = []
    properties: list = []
    inequalities: list = []

    def add_edge(a: Any, b: Any) -> None:
        adj.setdefault(a, {})[b] = None
        adj.setdefault(b, {})[a] = None

    for node in filters:
        kind = type(node).__name__
        if kind == "RelationshipCall":
            # A property reference argument names its variable; literals name none.
            names = []
            for arg in node.args:
                if type(arg).__name__ == "ConceptReference":
                    names.append(read_stored(arg, "alias"))
                elif read_stored(arg, "concept_ref") is not None:
                    names.append(read_stored(read_stored(arg, "concept_ref"), "alias"))
            if len(names) == 2:
                relationships.append((names[0], names[1], node.rel))
                add_edge(names[0], names[1])
        elif kind == "Expression" and node.op == "=":
            left, right = node.left, node.right
            if type(left).__name__ == "PropertyReference" and type(right).__name__ == "ConceptReference":
                owner = read_stored(read_stored(left, "concept_ref"), "alias")
                target = read_stored(right, "alias")
                properties.append((owner, target, read_stored(left, "name")))
                add_edge(owner, target)
            elif type(right).__name__ == "PropertyReference" and type(left).__name__ == "ConceptReference":
                owner = read_stored(read_stored(right, "concept_ref"), "alias")
                target = read_stored(left, "alias")
                properties.append((owner, target, read_stored(right, "name")))
                add_edge(owner, target)
        elif kind == "Expression" and node.op == "!=":
            a1, a2 = _variable_alias(node.left), _variable_alias(node.right)
            if a1 and a2:
                inequalities.append((a1, a2))
    return adj, relationships, properties, inequalities


def find_cycles(adj: dict) -> list:
    """Every simple cycle of three or more nodes in the undirected graph `adj`, one per node set."""
    cycles: list = []
    seen_sets: list = []
    path: list = []
    visited: set = set()

    def walk(node: Any, parent: Any) -> None:
        visited.add(node)
        path.append(node)
        for neighbour in adj.get(node, ()):
            if parent is not None and neighbour == parent:
                continue
            if neighbour in visited:
                cycle = path[path.index(neighbour):]
                if len(cycle) >= 3:
                    members = sorted(cycle)
                    if members not in seen_sets:
                        seen_sets.append(members)
                        cycles.append(list(cycle))
            else:
                walk(neighbour, node)
        path.pop()
        visited.discard(node)

    for start in adj:
        walk(start, None)
    return cycles


# -- join steps ----------------------------------------------------------------------------


def get_pk(concept: Any) -> str:
    """The column that holds the concept's primary key (the generated one of a key of several columns)."""
    return get_pk_column(concept)


def _model_concept(r_obj: Any, name_attr: str) -> Any:
    return r_obj.model._concepts.get(getattr(r_obj, name_attr))


def default_rel_join_table_name(r_obj: Any) -> str:
    """The bridge-table name a relationship gets when it is stored without a mapping of its own."""

    def part(name_attr: str) -> str:
        concept = _model_concept(r_obj, name_attr)
        name = concept.table_name if concept is not None else getattr(r_obj, name_attr)
        return str(name).lower()

    return "rel_" + part("source_concept_name") + "_" + str(r_obj.name) + "_" + part("target_concept_name")


def _relationship_link(r_obj: Any) -> Any:
    """(table, source column, target column) for the three storage kinds that join, else None."""
    mapped_to = getattr(r_obj, "mapped_to", None)
    if mapped_to is None or isinstance(mapped_to, str):
        return default_rel_join_table_name(r_obj), "source_id", "target_id"
    kind = type(mapped_to).__name__
    if kind == "JoinTable":
        return mapped_to.table_name, mapped_to.source_key, mapped_to.target_key
    if kind == "ForeignKey":
        # The key column sits on one concept's table and holds the other side's key; that
        # table's own key column identifies the side the row belongs to. From a concept to
        # itself the row is the source's, as the schema registers it.
        if getattr(r_obj, "fk_on_source", False) or r_obj.source_concept_name == r_obj.target_concept_name:
            source = _model_concept(r_obj, "source_concept_name")
            return source.table_name, get_pk(source), mapped_to.column_name
        target = _model_concept(r_obj, "target_concept_name")
        return target.table_name, mapped_to.column_name, get_pk(target)
    return None


def get_rel_join_info(r_obj: Any) -> tuple:
    """(table, source-side column, target-side column) through which a relationship's pairs are stored."""
    link = _relationship_link(r_obj)
    if link is None:
        return r_obj.name, "source_id", "target_id"
    return link


def _property_column(concept: Any, prop_name: Any) -> Any:
    prop = concept.properties[prop_name]
    column = getattr(prop, "column_name", None)
    return column if column else prop_name


def get_join_step_info(u: Any, v: Any, concept_refs: dict, relationships: list, properties: list) -> tuple:
    """(table, u-side column, v-side column) of the join step from variable `u` to variable `v`."""
    for source, target, r_obj in relationships:
        forward = source == u and target == v
        if not (forward or (source == v and target == u)):
            continue
        link = _relationship_link(r_obj)
        if link is None:
            continue
        table, source_col, target_col = link
        return (table, source_col, target_col) if forward else (table, target_col, source_col)
    # A property's row is the owner's: its key column names the owner, the property's column the target.
    for owner, target, prop_name in properties:
        if owner == u and target == v:
            owner_concept = concept_refs[u].concept
            return owner_concept.table_name, get_pk(owner_concept), _property_column(owner_concept, prop_name)
        if owner == v and target == u:
            owner_concept = concept_refs[v].concept
            return owner_concept.table_name, _property_column(owner_concept, prop_name), get_pk(owner_concept)
    return _UNKNOWN_STEP


def _incremental_view_option(view_name: str, select_sql: str, tables: list) -> list:
    """The Option B lines, or the note why an incremental view cannot serve a self-joining pattern."""
    seen: set = set()
    repeated: list = []
    for table in tables:
        key = str(table).lower()
        if key in seen and key not in repeated:
            repeated.append(key)
        seen.add(key)
    if repeated:
        return [_SELF_JOIN_NOTE.replace("{tables}", ", ".join(sorted(repeated)))]
    return [
        "  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)",
        "  SELECT marlo_create_incremental_view('" + view_name + "', '" + select_sql + "', 'natural');",
    ]


# -- the report ----------------------------------------------------------------------------


def _concept_name(concept_refs: dict, alias: Any) -> str:
    return concept_refs[alias].concept.name


def _cycle_block(cycle: list, concept_refs: dict, relationships: list, properties: list) -> list:
    n = len(cycle)
    c_names = [_concept_name(concept_refs, alias) for alias in cycle]
    path_str = " -> ".join(
        str(alias) + " (" + name + ")" for alias, name in zip(cycle, c_names)
    ) + " -> " + str(cycle[0])
    if "knows" in path_str:
        suggested_rel_name = "Friend" + c_names[0] + "On" + c_names[1]
        suggested_tbl_name = "friend_" + c_names[0].lower() + "_on_" + c_names[1].lower()
    else:
        suggested_rel_name = "".join(c_names) + "Cycle"
        suggested_tbl_name = "_".join(name.lower() for name in c_names) + "_cycle"

    table, first_src, prev_tgt = get_join_step_info(cycle[0], cycle[1], concept_refs, relationships, properties)
    sql_joins = ["FROM " + table + " t1"]
    cycle_tables = [table]
    closing_src = first_src
    for idx in range(1, n):
        nxt = (idx + 1) % n
        table_i, source_i, target_i = get_join_step_info(
            cycle[idx], cycle[nxt], concept_refs, relationships, properties
        )
        cycle_tables.append(table_i)
        join = "JOIN " + table_i + " t" + str(idx + 1) + " ON t" + str(idx) + "." + prev_tgt
        join += " = t" + str(idx + 1) + "." + source_i
        if nxt == 0:
            join += " AND t" + str(idx + 1) + "." + target_i + " = t1." + first_src
            closing_src = source_i
        sql_joins.append(join)
        prev_tgt = target_i

    first_upper, last_upper = c_names[0].upper(), c_names[-1].upper()
    select_cols = (
        "SELECT t1." + first_src + " AS " + first_upper + "1ID, t" + str(n) + "." + closing_src
        + " AS " + last_upper + "2ID"
    )
    select_sql = " ".join([select_cols] + [join.strip() for join in sql_joins])
    join_lines = ["  " + join for join in sql_joins]

    return [
        "\n  Found a join cycle: " + path_str,
        "  -> High execution overhead in nested binary seeks. Propose materializing as a Relationship:",
        "  * Tolvin Model Definition:",
        _FENCE + "python",
        "  " + suggested_rel_name + " = Relationship(",
        "      m, ",
        "      " + _Q + "{Concept:" + c_names[0] + "} cycle {Concept:" + c_names[-1] + "}" + _Q + ",",
        "      mapped_to=JoinTable(" + _Q + suggested_tbl_name + _Q + ", " + _Q + first_upper + "ID" + _Q
        + ", " + _Q + last_upper + "ID" + _Q + ")",
        "  )",
        _FENCE,
        "  * Backing Database SQL to Materialize:",
        _FENCE + "sql",
        "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)",
        "  CREATE TABLE " + suggested_tbl_name + " AS",
        "  " + select_cols,
        *join_lines,
        "  ;",
        "",
        *_incremental_view_option(suggested_tbl_name, select_sql, cycle_tables),
        "",
        "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)",
        "  CREATE VIEW " + suggested_tbl_name + " AS",
        "  " + select_cols,
        *join_lines,
        "  ;",
        _FENCE,
    ]


def _inequality_block(
    rec_count: int, a1: Any, a2: Any, p1: Any, p2: Any, prop_owner: Any, prop_name: Any,
    concept1: str, concept_refs: dict, relationships: list,
) -> list:
    p1_concept, p2_concept = concept_refs[p1].concept, concept_refs[p2].concept
    # The owner is the variable whose property the equality reads, even when both concepts declare it.
    owner_concept = p1_concept if prop_owner == p1 else p2_concept
    p1_join_col = _property_column(owner_concept, prop_name)
    p1_type, p2_type = p1_concept.name, p2_concept.name
    p1_table, p2_table = p1_concept.table_name, p2_concept.table_name
    p1_pk, p2_pk = get_pk(p1_concept), get_pk(p2_concept)
    r1_obj = next(rel for src, tgt, rel in relationships if src == p1 and tgt == a1)
    r2_obj = next(rel for src, tgt, rel in relationships if src == p2 and tgt == a2)
    # Each relationship table names its own tag column: two bridges need not agree on it.
    p1_rel_table, p1_rel_col, p1_tag_col = get_rel_join_info(r1_obj)
    p2_rel_table, p2_rel_col, p2_tag_col = get_rel_join_info(r2_obj)

    rule_name = p1_type + "Shares" + concept1 + "With" + p2_type
    suggested_tbl_name = p1_type.lower() + "_shares_" + concept1.lower() + "_with_" + p2_type.lower()
    if prop_owner == p1:
        join_condition = "p1." + p1_join_col + " = p2." + p2_pk
    else:
        join_condition = "p2." + p1_join_col + " = p1." + p1_pk

    head = "SELECT p1." + p1_pk + " AS " + p1_type.upper() + "ID, p2." + p2_pk + " AS " + p2_type.upper() + "ID"
    from_text = "FROM " + p1_table + " p1"
    join_p2 = "JOIN " + p2_table + " p2 ON " + join_condition
    join_t1 = "JOIN " + p1_rel_table + " t1 ON t1." + p1_rel_col + " = p1." + p1_pk
    join_t2 = (
        "JOIN " + p2_rel_table + " t2 ON t2." + p2_rel_col + " = p2." + p2_pk
        + " AND t2." + p2_tag_col + " = t1." + p1_tag_col
    )
    select_sql = " ".join([head, from_text, join_p2, join_t1, join_t2])
    body = ["  " + head, "  " + from_text, "  " + join_p2, "  " + join_t1, "  " + join_t2]

    return [
        "\n[Recommendation " + str(rec_count) + "] Heavy Filter Inequality Pattern Detected!",
        "  Query joins " + str(p1) + " (" + p1_type + ") and " + str(p2) + " (" + p2_type + "), both mapping to "
        + concept1 + " through relationship joins,",
        "  and filters with tag inequality " + str(a1) + " != " + str(a2) + ".",
        "  -> Suggest materializing tag intersections as a dynamic Datalog rule to bypass inequality checks:",
        "  * Tolvin Model & Datalog Rule Definition:",
        _FENCE + "python",
        "  " + rule_name + " = Relationship(",
        "      m, ",
        "      " + _Q + "{Concept:" + p1_type + "} shares_" + concept1.lower() + "_with {Concept:" + p2_type + "}"
        + _Q + ",",
        "      mapped_to=JoinTable(" + _Q + suggested_tbl_name + _Q + ", " + _Q + p1_type.upper() + "ID" + _Q
        + ", " + _Q + p2_type.upper() + "ID" + _Q + ")",
        "  )",
        "  m.define(" + rule_name + "(C, M)).where(",
        "      C.reply_to == M,",
        "      MessageTags(C, T),",
        "      MessageTags(M, T)",
        "  )",
        _FENCE,
        "  * Backing Database SQL to Materialize:",
        _FENCE + "sql",
        "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)",
        "  CREATE TABLE " + suggested_tbl_name + " AS",
        *body,
        "  ;",
        "",
        *_incremental_view_option(
            suggested_tbl_name, select_sql, [p1_table, p2_table, p1_rel_table, p2_rel_table]
        ),
        "",
        "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)",
        "  CREATE VIEW " + suggested_tbl_name + " AS",
        *body,
        "  ;",
        _FENCE,
    ]


def recommend(query: Any) -> str:
    """The advice report on `query`'s join shape, as text."""
    lines = [_RULE, " Marlo Query Recommendation Engine", _RULE]

    concept_refs: dict = {}
    for node in query.filters:
        collect_concept_refs(node, concept_refs)
    for node in query.projections:
        collect_concept_refs(node, concept_refs)
    lines.append("\nAnalyzed query variables:")
    if not concept_refs:
        lines.append("  (None found)")
    for alias, ref in concept_refs.items():
        lines.append("  - Var '" + str(alias) + "' of concept '" + str(ref.concept.name) + "'")

    adj, relationships, properties, inequalities = _join_graph(query.filters, concept_refs)
    cycles = find_cycles(adj)
    rec_count = 0

    if cycles:
        rec_count += 1
        lines.append("\n[Recommendation " + str(rec_count) + "] Join Graph Cycles Detected!")
        for cycle in cycles:
            lines.extend(_cycle_block(cycle, concept_refs, relationships, properties))

    for a1, a2 in inequalities:
        concept1 = _concept_name(concept_refs, a1)
        concept2 = _concept_name(concept_refs, a2)
        if concept1 != concept2:
            continue
        parents1 = [src for src, tgt, _rel in relationships if tgt == a1]
        parents2 = [src for src, tgt, _rel in relationships if tgt == a2]
        for p1 in parents1:
            for p2 in parents2:
                for source, target, prop_name in properties:
                    if (source == p1 and target == p2) or (source == p2 and target == p1):
                        rec_count += 1
                        lines.extend(_inequality_block(
                            rec_count, a1, a2, p1, p2, source, prop_name, concept1, concept_refs, relationships
                        ))

    if rec_count == 0:
        lines.append("\n  No heavy optimization recommendations found. The query join pattern is optimized.")
    lines.append("\n" + _RULE)
    return "\n".join(lines)
