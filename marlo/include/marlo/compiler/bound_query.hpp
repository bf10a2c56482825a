// What the binder hands to the planner: one SELECT block with its row sources,
// its conditions (not yet placed), projections, grouping and ordering. Every
// piece of SQL in here is already safe text built by the binder; the later
// stages only order and join the pieces, they never look inside them.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace marlo {

// A bound expression: its SQL and what it reads.
struct BoundExpr {
	std::string sql;
	// Aliases of the row sources the expression reads.
	std::set<std::string> aliases;
	bool has_aggregate = false;
	// Holds a window function: a condition over it is a QUALIFY condition.
	bool has_window = false;
	// Known to be a truth value (comparison, connective, test): decides the
	// OR reading of a disjunction over it.
	bool is_boolean = false;
};

// "alias"."column" read from one row source.
BoundExpr ColumnOf(const std::string &alias, const std::string &column);
// left = right, reading what both sides read.
BoundExpr Equal(const BoundExpr &left, const BoundExpr &right);

enum class JoinKind { INNER, LEFT };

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
	// The text before " AS ": a quoted table name or a parenthesised SELECT.
	std::string relation;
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
};

struct PerAggregate {
	std::vector<std::string> keys;
	std::string aggregate;
	// A private aggregate's own rows, joined to the block's rows before grouping.
	std::vector<RowSource> sources;
	std::vector<BoundCondition> conditions;
	// A group without rows of its own counts 0 (the join leaves it out, so the value would be NULL).
	bool empty_is_zero = false;
};

struct BoundProjection {
	std::string sql;
	// Empty: the column keeps DuckDB's own name for the expression.
	std::string name;
};

struct OrderKey {
	std::string sql;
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
	// The condition's text, as it stands among the block's conditions.
	std::string condition;
};

struct BoundSelect {
	// GRAPH_CTES entries (name, SQL) in record order.
	std::vector<std::pair<std::string, std::string>> ctes;
	bool distinct = false;
	std::vector<BoundProjection> projections;
	std::vector<RowSource> sources;
	std::vector<BoundCondition> conditions;
	std::vector<std::string> group_keys;
	bool rollup = false;
	std::vector<OrderKey> order;
	// Empty, an integer, or a quoted parameter marker.
	std::string limit;
	bool contradiction = false;
	// A join was left out because of a foreign key that DuckDB enforces.
	bool left_out_joins = false;
	// Aggregates over all the block's rows beside grouped ones: computed once in
	// a derived table over the same rows (column s<i> of kScalarAggregates).
	std::vector<std::string> scalar_aggregates;
	// Aggregates grouped by their own keys apart from the block's grouping:
	// each computed in a derived table over the block's rows, grouped by
	// `keys`, and joined on them (column "a" of kPerAggregates + index).
	std::vector<PerAggregate> per_aggregates;
	// Window conditions: kept rows of a grouped top-k and other filters over windows.
	std::vector<std::string> qualify;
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
	std::vector<std::string> on;
};

struct SelectPlan {
	std::vector<std::pair<std::string, std::string>> ctes;
	bool distinct = false;
	std::vector<BoundProjection> projections;
	std::vector<PlannedSource> from;
	std::vector<std::string> where;
	std::vector<std::string> group_keys;
	bool rollup = false;
	std::vector<std::string> having;
	std::vector<std::string> qualify;
	std::vector<OrderKey> order;
	std::string limit;
};

// plan: orders the sources (variables, bridges before their later endpoint,
// lookups after their owner) and places every condition.
SelectPlan PlanSelect(BoundSelect bound);

// emit: the block as one SELECT; `with_ctes` false leaves the WITH clause to an enclosing statement.
std::string EmitSelect(const SelectPlan &plan, bool with_ctes = true);

// "WITH "a" AS (...), "b" AS (...) " or the empty text.
std::string EmitWith(const std::vector<std::pair<std::string, std::string>> &ctes);

} // namespace marlo
