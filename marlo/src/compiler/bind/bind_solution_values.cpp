// `[2,marlo_values,,<variable>,<value>,<solution>]`: the solved value of a decision variable for
// its instance in one solution of the last solve. The values are read from the engine's own
// table function marlo_solution_values, joined on the solution index and on the instance's key
// text, so they reach a query on any road (the package's solution tables are TEMP tables that the
// engine's own connection cannot see).
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"

namespace marlo {

BoundExpr ExpressionBinder::BindSolvedValue(const Record &record) {
	if (record.ChildCount() != 3 || record.Child(0).Kind() != RecordKind::CONCEPT_VAR) {
		throw MarloError("marlo: a marlo_values record needs the variable concept, the value and the solution index "
		                 "([2,marlo_values,,[0,<alias>,<Variable_N>],<value>,<index>]), got " + record.ToString());
	}
	const std::string &owner = record.Child(0).Name();
	const Variable &variable = query_.VariableOf(owner, record);
	if (!variable.concept_ptr) {
		throw MarloError("marlo: the variable of marlo_values must be a decision variable's concept, got '" + owner + "'");
	}
	std::string alias = query_.NextRelationAlias(owner + "_values");
	std::vector<BoundExpr> on;
	BoundExpr key = query_.KeyOf(owner, record);
	BoundExpr key_text = Wrap("CAST(", key, " AS VARCHAR)");
	key_text.aliases = key.aliases;
	on.push_back(Equal(ColumnOf(alias, "key_id"), key_text));
	on.push_back(Equal(ColumnOf(alias, "sol_index"), BindExpression(record.Child(2))));
	query_.AddLookup(owner, "marlo_solution_values(" + QuoteLiteral(variable.concept_ptr->name) + ")", alias,
	                 JoinKind::INNER, std::move(on));
	BoundExpr value = ColumnOf(alias, "val");
	const Record &value_record = record.Child(1);
	Variable *primitive =
	    value_record.Kind() == RecordKind::CONCEPT_VAR ? query_.FindVariable(value_record.Name()) : nullptr;
	if (primitive && primitive->primitive && !primitive->bound) {
		primitive->value = value;
		primitive->bound = true;
	} else {
		query_.AddCondition(Equal(value, BindExpression(value_record)), true);
	}
	return Truth(true);
}

} // namespace marlo
