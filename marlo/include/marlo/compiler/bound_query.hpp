// What the binder hands to the planner: one SELECT block with its row sources,
// its conditions (not yet placed), projections, grouping and ordering, each
// expression a bound tree. A row source is a quoted table name, text that
// declares every alias it reads (a view, a table-function call), or a derived
// table the planner made, held as its planned block.
#pragma once

#include "marlo/compiler/bound_expression.hpp"
#include "marlo/compiler/compile_environment.hpp"

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace marlo {

enum class JoinKind { INNER, LEFT };

struct SelectPlan;

enum class SourceRole {
	// A concept variable, data-frame wrapper or table wrapper of the query.
	VARIABLE,
	// A bridge row of a relationship call: stands before the later of its two endpoints.
	BRIDGE,
	// A row joined to read a member of one variable (FKT target, JT/JV bridge): stands right after it.
	LOOKUP,
};

struct RowSource {
	std::string alias;
	// The text before " AS ": a quoted table name or a parenthesised SELECT; unused when `derived` holds one.
	std::string relation;
	// A derived table of the planner's (a block's aggregates over its own rows): its one planned block.
	std::vector<SelectPlan> derived;
	JoinKind join = JoinKind::INNER;
	SourceRole role = SourceRole::VARIABLE;
	// BRIDGE: the two endpoint aliases; LOOKUP: the owning variable's alias in `anchor`.
	std::string anchor;
	std::string other_anchor;
	// Written as the bare table name, without " AS ": the relation is that table and the alias its name.
	bool bare = false;
};

struct BoundCondition {
	BoundExpr expr;
	// Links row sources (relationship, path, key equality): a join condition.
	bool links = false;
	// Tests for absence (IS NULL, IS NOT NULL, COALESCE): it must see the NULLs
	// of an optional variable, so it never moves into that variable's ON clause.
	bool tests_absence = false;
	// Names the condition for the foreign-key joins that rest on it (ForeignKeyJoin::condition).
	size_t id = 0;
};

struct PerAggregate {
	std::vector<BoundExpr> keys;
	BoundExpr aggregate;
	// A private aggregate's own rows, joined to the block's rows before grouping.
	std::vector<RowSource> sources;
	std::vector<BoundCondition> conditions;
	// A group without rows of its own counts 0 (the join leaves it out, so the value would be NULL).
	bool empty_is_zero = false;
	// Set: the aggregate is over its own rows (`sources`, `conditions`) alone, grouped by `keys`, and joined
	// where each key equals its counterpart here, values of the block's rows: at most one row per block row.
	std::vector<BoundExpr> outer_keys;
};

struct BoundProjection {
	BoundExpr expr;
	// Empty: the column keeps DuckDB's own name for the expression.
	std::string name;
};

struct OrderKey {
	BoundExpr expr;
	bool descending = false;
};

// A join condition `child.column = K(parent)` made for a relationship stored
// as a column; the parent may be left out when nothing else reads it.
struct ForeignKeyJoin {
	std::string child_alias;
	std::string child_table;
	std::string child_column;
	std::string parent_alias;
	std::string parent_table;
	std::string parent_column;
	// The parent is an optional variable: its join keeps the rows without a parent, so it stays.
	bool parent_optional = false;
	// The id of the join's own condition among the block's conditions.
	size_t condition = 0;
};

struct BoundSelect {
	// GRAPH_CTES entries (name, SQL) in record order.
	std::vector<std::pair<std::string, std::string>> ctes;
	bool distinct = false;
	std::vector<BoundProjection> projections;
	std::vector<RowSource> sources;
	std::vector<BoundCondition> conditions;
	std::vector<BoundExpr> group_keys;
	bool rollup = false;
	std::vector<OrderKey> order;
	// Empty, an integer, or a quoted parameter marker.
	std::string limit;
	// A query block of its own (not a part bound as a subquery): the planner tries to prove its filters
	// unsatisfiable.
	bool proves_contradictions = false;
	// A join was left out because of a foreign key that DuckDB enforces.
	bool left_out_joins = false;
	// Aggregates over all the block's rows beside grouped ones: computed once in
	// a derived table over the same rows (column s<i> of kScalarAggregates).
	std::vector<BoundExpr> scalar_aggregates;
	// Aggregates grouped by their own keys apart from the block's grouping:
	// each computed in a derived table over the block's rows, grouped by
	// `keys`, and joined on them (column "a" of kPerAggregates + index).
	std::vector<PerAggregate> per_aggregates;
	// Window conditions: kept rows of a grouped top-k and other filters over windows.
	std::vector<BoundExpr> qualify;
	// Foreign keys this block's joins could rest on (filled by the binder).
	std::vector<ForeignKeyJoin> foreign_key_joins;
};

// Alias of the derived table that holds a block's ungrouped aggregates.
constexpr const char *kScalarAggregates = "__marlo_scalar";
// Alias stem of the derived tables of aggregates with their own grouping.
constexpr const char *kPerAggregates = "__marlo_per_";

// A planned block: sources in join order, each with its ON conditions.
struct PlannedSource {
	RowSource source;
	std::vector<BoundExpr> on;
};

// The CTEs stay with the statement (CompiledQuery), never with a planned block.
struct SelectPlan {
	bool distinct = false;
	std::vector<BoundProjection> projections;
	std::vector<PlannedSource> from;
	std::vector<BoundExpr> where;
	std::vector<BoundExpr> group_keys;
	bool rollup = false;
	std::vector<BoundExpr> having;
	std::vector<BoundExpr> qualify;
	std::vector<OrderKey> order;
	std::string limit;
	// The filters were proven unsatisfiable; WHERE then ends with FALSE.
	bool contradiction = false;
};

// What the compiler makes of a query: one planned SELECT, or a set operation over compiled members, held
// as a tree until the statement around it is written. A nested block is written where its SUBQUERY node
// stands; the entry points (CompileQueryRecord) write the whole statement into `sql`.
struct CompiledQuery {
	// The statement, WITH clause included; empty on a block nested in another.
	std::string sql;
	std::vector<std::pair<std::string, std::string>> ctes;
	// The top-level filters were proven unsatisfiable (a set operation: those of every member).
	bool contradiction = false;
	// A join was left out because of an enforced foreign key: the SQL stays right only while that
	// constraint stands, so it is compiled again rather than kept.
	bool left_out_joins = false;
	// Ends in ORDER BY or LIMIT: must be parenthesised to stand beside another block.
	bool ordered = false;

	// One SELECT: the plan (holds one).
	std::vector<SelectPlan> select;

	// A set operation: the members joined by `joiner`; `distinct` keeps the distinct rows of them (UNION).
	std::string joiner;
	bool distinct = false;
	std::vector<CompiledQuery> members;
	// The operation's own projections, read over the combined rows: a plan whose one source is them.
	std::vector<SelectPlan> projection;
	// A set operation standing as a member of another: a plain SELECT around it, so that its own
	// UNION ALL chain does not merge into the outer one.
	bool nested_member = false;
};

// plan: whether the conditions that filter every row (WHERE, the ON of inner joins) admit none.
bool FiltersContradict(const SelectPlan &plan);

// plan: leaves out the joins of `foreign_key_joins` whose parent is read only through its key and whose
// child column a FOREIGN KEY that DuckDB enforces ties to that key (sets `left_out_joins`).
void EliminateForeignKeyJoins(BoundSelect &block, const CompileEnvironment &environment);

// The name of a COUNT(DISTINCT key) call over a variable whose table DuckDB keeps one entity per row (a unique
// key, NOT NULL): its first argument is the key, any later ones its FILTER conditions.
constexpr const char *kEntityCount = "entity_count";

// plan: a count marked kEntityCount over a block where no row of the counted variable's table comes back
// twice (its table alone, or joined to tables on their primary keys; derived tables add no row) counts rows
// instead. True when one did, the SQL then resting on those key constraints (`environment.unique_key`).
// Nested blocks and derived tables included.
bool CountEntityRows(CompiledQuery &block, const CompileEnvironment &environment);

// plan: orders the sources (variables, bridges before their later endpoint,
// lookups after their owner) and places every condition.
SelectPlan PlanSelect(BoundSelect bound);

// The references of a block (a planned SELECT or a set operation) to a row source `alias` of the block
// around it; see ForEachReadOf over a node. A block that declares `alias` itself reads none.
bool ForEachReadOf(CompiledQuery &block, const std::string &alias,
                   const std::function<void(BoundColumnRef &)> &visit);
bool ForEachReadOf(SelectPlan &plan, const std::string &alias, const std::function<void(BoundColumnRef &)> &visit);

// emit: the block as one SELECT, without its CTEs (the statement's WITH clause carries them).
std::string EmitSelect(const SelectPlan &plan);
void EmitSelect(const SelectPlan &plan, std::string &out);
// emit: a compiled block, without its CTEs.
void EmitBlock(const CompiledQuery &block, std::string &out);
std::string EmitBlock(const CompiledQuery &block);

// "WITH "a" AS (...), "b" AS (...) " or the empty text.
std::string EmitWith(const std::vector<std::pair<std::string, std::string>> &ctes);

} // namespace marlo
