// Expression records: the dispatch by kind, and the kinds that are plain
// operators: BINARY_OP (2), CONJUNCTION (3), DISJUNCTION (4), CONSTANT (5),
// POSTFIX_OP (8) and LIST (26).
#include "marlo/common/error.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/literal.hpp"

#include <map>

namespace marlo {

namespace {

void Merge(BoundExpr &into, const BoundExpr &from) {
	into.aliases.insert(from.aliases.begin(), from.aliases.end());
	into.has_aggregate = into.has_aggregate || from.has_aggregate;
	into.has_window = into.has_window || from.has_window;
}

bool IsNullConstant(const Record &record) {
	return record.Kind() == RecordKind::CONSTANT && record.Name().empty() &&
	       (record.Value() == "null" || record.Value() == "NULL");
}

} // namespace

BoundExpr QueryBinder::BindExpression(const Record &record) {
	switch (record.Kind()) {
	case RecordKind::CONCEPT_VAR:
		return BindConceptVar(record);
	case RecordKind::COLUMN_REF:
		return BindColumnRef(record);
	case RecordKind::BINARY_OP:
		return BindBinaryOp(record);
	case RecordKind::CONJUNCTION:
		return BindConjunction(record);
	case RecordKind::DISJUNCTION:
		return BindDisjunction(record);
	case RecordKind::CONSTANT:
		return BindConstant(record);
	case RecordKind::FUNCTION_CALL:
		return BindFunctionCall(record);
	case RecordKind::NAMED_EXPR:
		if (record.ChildCount() != 1) {
			throw MarloError("marlo: the named value \"" + record.Name() + "\" must hold exactly one record");
		}
		return BindExpression(record.Child(0));
	case RecordKind::POSTFIX_OP:
		return BindPostfix(record);
	case RecordKind::LIST:
		return BindList(record, false);
	case RecordKind::RELATIONSHIP_CALL:
	case RecordKind::VALUED_RELATIONSHIP_CALL:
		// Inside an expression a call is a truth value: whether such a link exists.
		return BindCallExists(record);
	case RecordKind::QUERY:
	case RecordKind::UNION_QUERY:
		return BindNestedQuery(record);
	case RecordKind::ENTITY_CREATION:
		return BindEntityCreation(record);
	default:
		ThrowUnsupported(record, "(in expression position)");
	}
}

BoundExpr QueryBinder::BindBinaryOp(const Record &record) {
	static const std::map<std::string, std::string> kOperators = {
	    {"=", "="},  {"==", "="}, {"!=", "<>"}, {"<", "<"}, {"<=", "<="}, {">", ">"},
	    {">=", ">="}, {"+", "+"},  {"-", "-"},   {"*", "*"}, {"/", "/"}};
	static const std::map<std::string, bool> kComparisons = {{"=", true},  {"<>", true}, {"<", true},
	                                                          {"<=", true}, {">", true},  {">=", true}};
	const std::string &op = record.Name();
	if (op == "marlo_values") {
		return BindSolvedValue(record);
	}
	if (op == "implies") {
		ThrowUnsupported(record, "(the operator '" + op + "' of solver texts)");
	}
	bool membership = op == "in" || op == "not in";
	auto found = kOperators.find(op);
	if (!membership && found == kOperators.end()) {
		throw MarloError("marlo: unknown operator '" + op + "' in a BINARY_OP record; expected one of = == != < <= > >= "
		                 "+ - * / in, not in");
	}
	if (record.ChildCount() != 2) {
		throw MarloError("marlo: the operator '" + op + "' needs two operands but has " +
		                 std::to_string(record.ChildCount()) + " (a None operand leaves no record); give both sides a "
		                 "value");
	}
	const Record &left_record = record.Child(0);
	const Record &right_record = record.Child(1);
	BoundExpr out;
	if (BindCountTest(record, out)) {
		return out;
	}
	out.is_boolean = membership || kComparisons.count(found->second);
	if (membership) {
		BoundExpr left = BindExpression(left_record);
		Merge(out, left);
		if (right_record.Kind() == RecordKind::QUERY || right_record.Kind() == RecordKind::UNION_QUERY) {
			BoundExpr rows = BindNestedQuery(right_record);
			Merge(out, rows);
			out.sql = "(" + left.sql + (op == "in" ? " IN " : " NOT IN ") + rows.sql + ")";
			return out;
		}
		if (right_record.Kind() != RecordKind::LIST) {
			ThrowUnsupported(right_record, "(the right side of '" + op + "' must be a LIST)");
		}
		if (right_record.ChildCount() == 0) {
			out.sql = op == "in" ? "FALSE" : "TRUE";
			return out;
		}
		BoundExpr items = BindList(right_record, true);
		Merge(out, items);
		out.sql = "(" + left.sql + (op == "in" ? " IN " : " NOT IN ") + items.sql + ")";
		return out;
	}
	const std::string &sql_op = found->second;
	if ((sql_op == "=" || sql_op == "<>") && (IsNullConstant(right_record) || IsNullConstant(left_record))) {
		// An equality with an unset target asks for absence.
		BoundExpr value = BindExpression(IsNullConstant(right_record) ? left_record : right_record);
		Merge(out, value);
		out.sql = "(" + value.sql + (sql_op == "=" ? " IS NULL)" : " IS NOT NULL)");
		return out;
	}
	BoundExpr left = BindExpression(left_record);
	BoundExpr right = BindExpression(right_record);
	Merge(out, left);
	Merge(out, right);
	out.sql = "(" + left.sql + " " + sql_op + " " + right.sql + ")";
	return out;
}

BoundExpr QueryBinder::BindConjunction(const Record &record) {
	if (record.ChildCount() == 0) {
		throw MarloError("marlo: a CONJUNCTION record has no operands");
	}
	BoundExpr out;
	out.is_boolean = true;
	for (size_t i = 0; i < record.ChildCount(); i++) {
		BoundExpr part = BindExpression(record.Child(i));
		Merge(out, part);
		out.sql += (i ? " AND " : "(") + part.sql;
	}
	out.sql += ")";
	return out;
}

// OR or COALESCE, by the kind of the left operand: a truth-valued left side
// reads as OR, any other value as "the left, else the right".
BoundExpr QueryBinder::BindDisjunction(const Record &record) {
	if (record.ChildCount() != 2) {
		throw MarloError("marlo: the operator '|' needs two operands but has " + std::to_string(record.ChildCount()));
	}
	const Record &left_record = record.Child(0);
	bool logical = false;
	switch (left_record.Kind()) {
	case RecordKind::BINARY_OP:
	case RecordKind::CONJUNCTION:
	case RecordKind::DISJUNCTION:
	case RecordKind::POSTFIX_OP:
	case RecordKind::RELATIONSHIP_CALL:
	case RecordKind::VALUED_RELATIONSHIP_CALL:
		logical = true;
		break;
	case RecordKind::FUNCTION_CALL:
		logical = left_record.Name() == "NOT";
		break;
	case RecordKind::CONSTANT:
		logical = left_record.Value() == "True" || left_record.Value() == "False";
		break;
	case RecordKind::COLUMN_REF:
		logical = IsBooleanColumn(left_record);
		break;
	default:
		break;
	}
	logical = logical || record.Child(1).Kind() == RecordKind::DISJUNCTION;
	BoundExpr left = BindExpression(left_record);
	BoundExpr right = BindExpression(record.Child(1));
	BoundExpr out;
	Merge(out, left);
	Merge(out, right);
	out.is_boolean = logical;
	out.sql = logical ? "(" + left.sql + " OR " + right.sql + ")" : "COALESCE(" + left.sql + ", " + right.sql + ")";
	return out;
}

bool QueryBinder::IsBooleanColumn(const Record &column_ref) {
	if (!environment_.column_type) {
		return false;
	}
	Variable *variable = FindVariable(column_ref.Value());
	if (!variable || variable->primitive || variable->table.empty()) {
		return false;
	}
	std::string column = column_ref.Name();
	if (variable->concept_ptr) {
		const ConceptProperty *property = catalog_.FindProperty(variable->concept_ptr->name, column);
		if (!property) {
			return false;
		}
		column = property->column;
	}
	auto type = environment_.column_type(variable->table, column);
	return type && *type == "BOOLEAN";
}

BoundExpr QueryBinder::BindConstant(const Record &record) {
	if (!record.Name().empty()) {
		throw MarloError("marlo: the setting '" + record.Name() + "' stands where a value is expected; a named "
		                 "CONSTANT is never a value");
	}
	BoundExpr out;
	Literal literal = RenderLiteral(record.Value());
	out.sql = literal.sql;
	out.is_boolean = literal.kind == LiteralKind::BOOLEAN;
	return out;
}

BoundExpr QueryBinder::BindList(const Record &record, bool after_in) {
	BoundExpr out;
	for (size_t i = 0; i < record.ChildCount(); i++) {
		BoundExpr item = BindExpression(record.Child(i));
		Merge(out, item);
		out.sql += (i ? ", " : "") + item.sql;
	}
	out.sql = after_in ? "(" + out.sql + ")" : "[" + out.sql + "]";
	return out;
}

BoundExpr QueryBinder::BindPostfix(const Record &record) {
	if (record.Name() != "IS NOT NULL" || record.ChildCount() != 1) {
		throw MarloError("marlo: unknown postfix operator '" + record.Name() + "'; only IS NOT NULL over one value is "
		                 "written");
	}
	BoundExpr value = BindExpression(record.Child(0));
	BoundExpr out;
	Merge(out, value);
	out.is_boolean = true;
	out.sql = "(" + value.sql + " IS NOT NULL)";
	return out;
}

} // namespace marlo
