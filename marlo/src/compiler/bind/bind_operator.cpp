// Expression records: the dispatch by kind, and the kinds that are plain
// operators: BINARY_OP (2), CONJUNCTION (3), DISJUNCTION (4), CONSTANT (5),
// POSTFIX_OP (8) and LIST (26).
#include "marlo/common/error.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/literal.hpp"

#include <map>

namespace marlo {

namespace {

// The nodes are moved into the new BoundBinary first; the merges then add what the emptied
// operands still carry, such as their aliases and aggregate flag. Without them BindFilterList
// could not see that an equality reads two sources, nor Bind that an aggregate sits below.
BoundExpr Binary(BoundNodeKind kind, const std::string &op, BoundExpr left, BoundExpr right, bool parenthesised) {
	BoundExpr out(std::make_unique<BoundBinary>(kind, op, left.TakeNode(), right.TakeNode(), parenthesised));
	out.Merge(left);
	out.Merge(right);
	return out;
}

// `(value IS NULL)` or `(value IS NOT NULL)`.
BoundExpr NullTest(BoundExpr value, bool present) {
	// The brackets belong to the text, so the test can stand as an operand of a larger expression
	// without changing its precedence.
	BoundExpr out = Wrap("(", std::move(value), present ? " IS NOT NULL)" : " IS NULL)");
	return out;
}

// Only the exact spellings null and NULL count. A constant with a name is a setting, so it is not
// a null even when its value reads so.
bool IsNullConstant(const Record &record) {
	return record.Kind() == RecordKind::CONSTANT && record.Name().empty() &&
	       (record.Value() == "null" || record.Value() == "NULL");
}

} // namespace

// No aggregate is given here, so the context has to be VALUE: Bind reads aggregate_ in every other
// context.
ExpressionBinder::ExpressionBinder(QueryBinder &query) : query_(query), context_(BindContext::VALUE) {
}

// Keeps the address of the aggregate record for error messages, so that record must outlive this
// binder.
ExpressionBinder::ExpressionBinder(QueryBinder &query, BindContext context, const Record &aggregate)
    : query_(query), context_(context), aggregate_(&aggregate) {
}

// The entry point for callers outside the class. The recursion goes through BindExpression
// instead, so the aggregate check runs once, on the facts merged up from the whole tree, and finds
// an aggregate at any depth, as in sum(a + max(b)).
BoundExpr ExpressionBinder::Bind(const Record &record) {
	BoundExpr out = BindExpression(record);
	if (out.has_aggregate && context_ != BindContext::VALUE) {
		const std::string &name = aggregate_->Name();
		if (context_ == BindContext::AGGREGATE_ARGUMENT) {
			throw MarloError("marlo: the aggregate " + name + "(...) is taken over another aggregate; nest them "
			                 "through a subquery instead");
		}
		throw MarloError("marlo: the .where(...) of the aggregate " + name + "(...) holds another aggregate");
	}
	return out;
}

BoundExpr ExpressionBinder::BindExpression(const Record &record) {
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
		// The name is dropped here, since it means nothing inside an expression; BindProjections
		// reads the name and the child itself.
		return BindExpression(record.Child(0));
	case RecordKind::POSTFIX_OP:
		return BindPostfix(record);
	case RecordKind::LIST:
		// As a plain value a list is written in square brackets; only the right side of IN asks
		// for round ones.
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

BoundExpr ExpressionBinder::BindBinaryOp(const Record &record) {
	static const std::map<std::string, std::string> kOperators = {
	    {"=", "="},  {"==", "="}, {"!=", "<>"}, {"<", "<"}, {"<=", "<="}, {">", ">"},
	    {">=", ">="}, {"+", "+"},  {"-", "-"},   {"*", "*"}, {"/", "/"}};
	// Keyed by the SQL spelling that kOperators yields, so "!=" is looked up here as "<>".
	// Arithmetic operators are absent and so count as no comparison.
	static const std::map<std::string, bool> kComparisons = {{"=", true},  {"<>", true}, {"<", true},
	                                                          {"<=", true}, {">", true},  {">=", true}};
	const std::string &op = record.Name();
	// Must come before the operand count check: BindPrimitiveValues hands over such records with
	// three children, which that check would refuse.
	if (op == "marlo_values") {
		return BindSolvedValue(record);
	}
	if (op == "implies") {
		ThrowUnsupported(record, "(the operator '" + op + "' of solver texts)");
	}
	// The membership operators are not in kOperators, so found is the end iterator for them. It
	// may be dereferenced only after the membership branch below has returned.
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
	// Gets the whole record before either side is bound; when it returns true, out already holds
	// the finished expression.
	if (BindCountTest(record, out)) {
		return out;
	}
	if (membership) {
		BoundExpr left = BindExpression(left_record);
		const std::string sql_op = op == "in" ? "IN" : "NOT IN";
		if (right_record.Kind() == RecordKind::QUERY || right_record.Kind() == RecordKind::UNION_QUERY) {
			out = Binary(BoundNodeKind::COMPARISON, sql_op, std::move(left), BindNestedQuery(right_record), true);
		} else if (right_record.Kind() != RecordKind::LIST) {
			ThrowUnsupported(right_record, "(the right side of '" + op + "' must be a LIST)");
		} else if (right_record.ChildCount() == 0) {
			// An empty list has no use for an IN text: "in" becomes false and "not in" becomes
			// true, even where the left value is null. Merging left keeps its aliases on the
			// constant, though its node is not used.
			out = Truth(op != "in");
			out.Merge(left);
		} else {
			out = Binary(BoundNodeKind::COMPARISON, sql_op, std::move(left), BindList(right_record, true), true);
		}
		return out;
	}
	const std::string &sql_op = found->second;
	// In SQL, x = NULL is never true, so = becomes IS NULL and <> becomes IS NOT NULL. When both
	// sides are null constants the left one is bound and tested.
	if ((sql_op == "=" || sql_op == "<>") && (IsNullConstant(right_record) || IsNullConstant(left_record))) {
		// An equality with an unset target asks for absence.
		return NullTest(BindExpression(IsNullConstant(right_record) ? left_record : right_record), sql_op == "<>");
	}
	if ((sql_op == "=" || sql_op == "<>") && query_.QualifiedEndComparison(record, out)) {
		// A qualified bridge end holds "Concept:key": compared with a variable, it is matched as stored.
		return out;
	}
	// The node kind separates truth values from computed ones: a < b is a COMPARISON, a + b an
	// OPERATOR.
	bool comparison = kComparisons.count(sql_op) > 0;
	out = Binary(comparison ? BoundNodeKind::COMPARISON : BoundNodeKind::OPERATOR, sql_op,
	             BindExpression(left_record), BindExpression(right_record), true);
	return out;
}

BoundExpr ExpressionBinder::BindConjunction(const Record &record) {
	if (record.ChildCount() == 0) {
		throw MarloError("marlo: a CONJUNCTION record has no operands");
	}
	auto conjunction = std::make_unique<BoundConjunction>(false, true);
	BoundExpr out;
	for (size_t i = 0; i < record.ChildCount(); i++) {
		BoundExpr part = BindExpression(record.Child(i));
		// Merge comes before TakeNode here, but either order works as long as both happen: one
		// collects the operand's facts, the other moves its node.
		out.Merge(part);
		conjunction->operands.push_back(part.TakeNode());
	}
	out.node = std::move(conjunction);
	return out;
}

// OR or COALESCE, by the kind of the left operand: a truth-valued left side
// reads as OR, any other value as "the left, else the right".
BoundExpr ExpressionBinder::BindDisjunction(const Record &record) {
	if (record.ChildCount() != 2) {
		throw MarloError("marlo: the operator '|' needs two operands but has " + std::to_string(record.ChildCount()));
	}
	const Record &left_record = record.Child(0);
	// Decided from the records before anything is bound. A left column known to be BOOLEAN gives
	// left OR right; a numeric column gives COALESCE(left, right), unless ReadsAsOr already says
	// otherwise.
	bool logical = ReadsAsOr(record) || (left_record.Kind() == RecordKind::COLUMN_REF && IsBooleanColumn(left_record));
	// A branch that owns variables holds when some row of them satisfies it.
	auto branch = [&](const Record &operand) {
		return query_.scopes_->OwnsBranch(operand) ? query_.BindBranchExists(operand) : BindExpression(operand);
	};
	BoundExpr left = branch(left_record);
	BoundExpr right = branch(record.Child(1));
	if (!logical) {
		std::vector<BoundExpr> operands;
		operands.push_back(std::move(left));
		operands.push_back(std::move(right));
		return ListOf("COALESCE(", std::move(operands), ", ", ")");
	}
	BoundExpr out;
	out.Merge(left);
	out.Merge(right);
	auto disjunction = std::make_unique<BoundConjunction>(true, true);
	disjunction->operands.push_back(left.TakeNode());
	disjunction->operands.push_back(right.TakeNode());
	out.node = std::move(disjunction);
	return out;
}

// Answers false whenever the type cannot be found out, which leaves BindDisjunction with the
// COALESCE reading.
bool ExpressionBinder::IsBooleanColumn(const Record &column_ref) {
	if (!query_.environment_.column_type) {
		return false;
	}
	Variable *variable = query_.FindVariable(column_ref.Value());
	if (!variable || variable->primitive || variable->table.empty()) {
		return false;
	}
	std::string column = column_ref.Name();
	if (variable->concept_ptr) {
		// The record names a property, while the type lookup needs the table's column, so a
		// concept's property is translated first. Without a concept the name is taken as the
		// column itself.
		const ConceptProperty *property = query_.catalog_.FindProperty(variable->concept_ptr->name, column);
		if (!property) {
			return false;
		}
		column = property->column;
	}
	auto type = query_.environment_.column_type(variable->table, column);
	// The lookup may give no type, and only the exact text BOOLEAN matches.
	return type && *type == "BOOLEAN";
}

BoundExpr ExpressionBinder::BindConstant(const Record &record) {
	if (!record.Name().empty()) {
		throw MarloError("marlo: the setting '" + record.Name() + "' stands where a value is expected; a named "
		                 "CONSTANT is never a value");
	}
	Literal literal = RenderLiteral(record.Value());
	BoundExpr out(LiteralNode(literal));
	return out;
}

// Binds the items in record order. An empty list gives [] as a value; the form after IN is never
// empty, because BindBinaryOp settles that case first.
BoundExpr ExpressionBinder::BindList(const Record &record, bool after_in) {
	std::vector<BoundExpr> items;
	for (size_t i = 0; i < record.ChildCount(); i++) {
		items.push_back(BindExpression(record.Child(i)));
	}
	BoundExpr list = ListOf(after_in ? "(" : "[", std::move(items), ", ", after_in ? ")" : "]");
	// Both bracket forms get the same node name, so the node can be recognised as a list without
	// reading its text. The cast relies on ListOf building a BoundFunction.
	list.node->Cast<BoundFunction>().name = "list";
	return list;
}

BoundExpr ExpressionBinder::BindPostfix(const Record &record) {
	if (record.Name() != "IS NOT NULL" || record.ChildCount() != 1) {
		throw MarloError("marlo: unknown postfix operator '" + record.Name() + "'; only IS NOT NULL over one value is "
		                 "written");
	}
	// The absent form has no postfix record: it is reached through an equality with a null
	// constant in BindBinaryOp.
	return NullTest(BindExpression(record.Child(0)), true);
}

} // namespace marlo
