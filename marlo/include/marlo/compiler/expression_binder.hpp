// The expression binder: one record in expression position made a bound tree,
// against the variables and row sources of a QueryBinder. What an expression
// needs of the block (a member's lookup row, a part's own subquery, a
// per-group aggregate's derived table) it asks the query binder for. One
// class, split across files by the record kind each method handles
// (bind_operator.cpp, bind_column_ref.cpp, bind_function.cpp, ...).
#pragma once

#include "marlo/ast/record.hpp"
#include "marlo/compiler/bound_expression.hpp"

#include <string>

namespace marlo {

class QueryBinder;
struct Variable;

// Where the expression stands, which decides what it may hold.
enum class BindContext {
	// A value of the block: a condition, a projection, a key.
	VALUE,
	// The argument of an aggregate: no aggregate inside.
	AGGREGATE_ARGUMENT,
	// The .where(...) of an aggregate: no aggregate inside.
	AGGREGATE_FILTER,
};

class ExpressionBinder {
public:
	explicit ExpressionBinder(QueryBinder &query);
	// Inside the aggregate `aggregate`: its argument or its .where(...).
	ExpressionBinder(QueryBinder &query, BindContext context, const Record &aggregate);

	// The record bound in this binder's context.
	BoundExpr Bind(const Record &record);

	// bind_solution_values.cpp: marlo_values, the solved value of a decision variable's instance; also binds a
	// value variable among the filters.
	BoundExpr BindSolvedValue(const Record &record);
	// bind_window.cpp: top/bottom among the filters, the rows a grouped top-k keeps (a QUALIFY condition).
	BoundExpr BindGroupedTopK(const Record &record);

private:
	// bind_operator.cpp: the dispatch by record kind, and the plain operators.
	BoundExpr BindExpression(const Record &record);
	BoundExpr BindBinaryOp(const Record &record);
	BoundExpr BindConjunction(const Record &record);
	BoundExpr BindDisjunction(const Record &record);
	BoundExpr BindPostfix(const Record &record);
	BoundExpr BindConstant(const Record &record);
	BoundExpr BindList(const Record &record, bool after_in);
	bool IsBooleanColumn(const Record &column_ref);

	// bind_concept_var.cpp
	BoundExpr BindConceptVar(const Record &record);

	// bind_column_ref.cpp
	BoundExpr BindColumnRef(const Record &record);
	BoundExpr BindMember(Variable &variable, const Record &record);
	BoundExpr BindTableWrapperColumn(const Record &record);

	// bind_function.cpp
	BoundExpr BindFunctionCall(const Record &record);
	BoundExpr BindAggregate(const Record &record, const std::string &sql_name);
	// A condition of a grouped block reading an aggregate keyed by `groups`, each a variable of the block: the
	// aggregate is a value of each row, read before the grouping.
	bool RowValueInGroupedCondition(const Record *groups);
	// What a count of `variable`'s entities counts distinct values of: its key, or the key columns themselves
	// where they tell the same entities apart more cheaply. `entity_rows`: DuckDB keeps each row of the
	// variable's table an entity of its own (the count is then marked kEntityCount for the planner).
	BoundExpr EntityKey(const Variable &variable, const Record &where, bool &entity_rows);

	// bind_window.cpp
	BoundExpr BindWindow(const Record &record);
	// Writes the PARTITION BY and ORDER BY of a window into `call`; what they read goes into `into`.
	void BindWindowClause(const Record &record, BoundExpr &into, BoundFunction &call, bool reverse);

	// bind_entity_creation.cpp
	BoundExpr BindEntityCreation(const Record &record);

	// bind_subquery.cpp: expressions over rows of their own, each a subquery (QueryBinder::BindPartSelect).
	BoundExpr BindNegation(const Record &record);
	BoundExpr BindCallExists(const Record &record);
	bool ReadsNewRowsOfMember(const Record &condition);
	BoundExpr BindPrivateAggregate(const Record &record);
	// count(...) of a part compared with 0: an existence test, or false when it is no such test.
	bool BindCountTest(const Record &record, BoundExpr &out);
	[[noreturn]] void RefuseWholeQueryCountTest(const Record &test, const Record &count);
	BoundExpr BindNestedQuery(const Record &record);

	QueryBinder &query_;
	const BindContext context_;
	// The aggregate around an AGGREGATE_ARGUMENT or AGGREGATE_FILTER.
	const Record *aggregate_ = nullptr;
};

} // namespace marlo
