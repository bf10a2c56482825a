// SQL text of a planned block. Single blanks between keywords, conditions
// joined by " AND " at depth 0, every name quoted: the traits the package's
// post-processing reads.
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/bound_query.hpp"

namespace marlo {

namespace {

std::string JoinTexts(const std::vector<BoundExpr> &items, const char *separator) {
	std::string out;
	for (size_t i = 0; i < items.size(); i++) {
		if (i) {
			out += separator;
		}
		EmitExpression(items[i].Node(), out);
	}
	return out;
}

} // namespace

std::string EmitWith(const std::vector<std::pair<std::string, std::string>> &ctes) {
	if (ctes.empty()) {
		return std::string();
	}
	std::string out = "WITH ";
	for (size_t i = 0; i < ctes.size(); i++) {
		out += (i ? ", " : "") + QuoteIdentifier(ctes[i].first) + " AS (" + ctes[i].second + ")";
	}
	return out + " ";
}

std::string EmitSelect(const SelectPlan &plan, bool with_ctes) {
	std::string sql = with_ctes ? EmitWith(plan.ctes) : std::string();
	sql += plan.distinct ? "SELECT DISTINCT " : "SELECT ";
	for (size_t i = 0; i < plan.projections.size(); i++) {
		const auto &projection = plan.projections[i];
		if (i) {
			sql += ", ";
		}
		EmitExpression(projection.expr.Node(), sql);
		if (!projection.name.empty()) {
			sql += " AS " + QuoteIdentifier(projection.name);
		}
	}
	for (size_t i = 0; i < plan.from.size(); i++) {
		const PlannedSource &entry = plan.from[i];
		std::string relation = entry.source.bare ? entry.source.relation
		                                         : entry.source.relation + " AS " + QuoteIdentifier(entry.source.alias);
		if (i == 0) {
			sql += " FROM " + relation;
			continue;
		}
		bool left = entry.source.join == JoinKind::LEFT;
		if (entry.on.empty()) {
			sql += left ? " LEFT JOIN " + relation + " ON TRUE" : " CROSS JOIN " + relation;
		} else {
			sql += std::string(left ? " LEFT JOIN " : " JOIN ") + relation + " ON " + JoinTexts(entry.on, " AND ");
		}
	}
	if (!plan.where.empty()) {
		sql += " WHERE " + JoinTexts(plan.where, " AND ");
	}
	if (!plan.group_keys.empty()) {
		sql += plan.rollup ? " GROUP BY ROLLUP(" + JoinTexts(plan.group_keys, ", ") + ")"
		                   : " GROUP BY " + JoinTexts(plan.group_keys, ", ");
	}
	if (!plan.having.empty()) {
		sql += " HAVING " + JoinTexts(plan.having, " AND ");
	}
	if (!plan.qualify.empty()) {
		sql += " QUALIFY " + JoinTexts(plan.qualify, " AND ");
	}
	if (!plan.order.empty()) {
		sql += " ORDER BY ";
		for (size_t i = 0; i < plan.order.size(); i++) {
			if (i) {
				sql += ", ";
			}
			EmitExpression(plan.order[i].expr.Node(), sql);
			// The package's own order: absent values last when ascending, first when descending.
			sql += plan.order[i].descending ? " DESC NULLS FIRST" : " ASC NULLS LAST";
		}
	}
	if (!plan.limit.empty()) {
		sql += " LIMIT " + plan.limit;
	}
	return sql;
}

} // namespace marlo
