// Building blocks of bound expressions shared by the binders of several record kinds.
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/bound_query.hpp"

namespace marlo {

BoundExpr ColumnOf(const std::string &alias, const std::string &column) {
	BoundExpr expr;
	expr.sql = QuoteIdentifier(alias) + "." + QuoteIdentifier(column);
	expr.aliases.insert(alias);
	return expr;
}

BoundExpr Equal(const BoundExpr &left, const BoundExpr &right) {
	BoundExpr expr;
	expr.sql = left.sql + " = " + right.sql;
	expr.aliases = left.aliases;
	expr.aliases.insert(right.aliases.begin(), right.aliases.end());
	expr.is_boolean = true;
	return expr;
}

} // namespace marlo
