// SQL text of a bound expression tree: the one place expressions become text.
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/bound_query.hpp"

namespace marlo {

// Appends to out without clearing it, so a caller may put text in front. Each child is written by
// recursion into the same string.
void EmitExpression(const BoundNode &node, std::string &out) {
	switch (node.kind) {
	case BoundNodeKind::COLUMN_REF: {
		const auto &column = node.Cast<BoundColumnRef>();
		out += QuoteIdentifier(column.alias);
		out += '.';
		out += column.column.empty() ? std::string("*") : QuoteIdentifier(column.column);
		return;
	}
	case BoundNodeKind::CONSTANT:
		out += node.Cast<BoundConstant>().literal.sql;
		return;
	case BoundNodeKind::PARAMETER:
		out += node.Cast<BoundParameter>().marker;
		return;
	case BoundNodeKind::COMPARISON:
	case BoundNodeKind::OPERATOR: {
		const auto &binary = node.Cast<BoundBinary>();
		// Parentheses come from the node's flag alone; operator precedence is not worked out here.
		// Code that nests a + b under a * must set the flag, or the text changes meaning.
		if (binary.parenthesised) {
			out += '(';
		}
		EmitExpression(*binary.left, out);
		out += ' ';
		out += binary.op;
		out += ' ';
		EmitExpression(*binary.right, out);
		if (binary.parenthesised) {
			out += ')';
		}
		return;
	}
	case BoundNodeKind::CONJUNCTION: {
		const auto &conjunction = node.Cast<BoundConjunction>();
		if (conjunction.parenthesised) {
			out += '(';
		}
		for (size_t i = 0; i < conjunction.operands.size(); i++) {
			// The joining word goes before each operand but the first, so a single operand is
			// written without one.
			if (i) {
				out += conjunction.disjunction ? " OR " : " AND ";
			}
			EmitExpression(*conjunction.operands[i], out);
		}
		if (conjunction.parenthesised) {
			out += ')';
		}
		return;
	}
	case BoundNodeKind::FUNCTION: {
		const auto &function = node.Cast<BoundFunction>();
		// The texts surround the arguments, so there must be one more text than arguments: "f(",
		// ", " and ")" around a and b give f(a, b). With no arguments the single text is the whole
		// call.
		for (size_t i = 0; i < function.arguments.size(); i++) {
			out += function.texts[i];
			EmitExpression(*function.arguments[i], out);
		}
		out += function.texts.back();
		return;
	}
	case BoundNodeKind::SQL_TEXT:
		out += node.Cast<BoundSqlText>().sql;
		return;
	case BoundNodeKind::SUBQUERY:
		EmitBlock(*node.Cast<BoundSubquery>().block, out);
		return;
	}
}

std::string EmitExpression(const BoundNode &node) {
	std::string out;
	EmitExpression(node, out);
	return out;
}

} // namespace marlo
