// SQL text of a planned block. Single blanks between keywords, conditions
// joined by " AND " at depth 0, every name quoted: the traits the package's
// post-processing reads.
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/bound_query.hpp"

namespace marlo {

namespace {

void JoinTexts(const std::vector<BoundExpr> &items, const char *separator, std::string &out) {
	for (size_t i = 0; i < items.size(); i++) {
		if (i) {
			out += separator;
		}
		EmitExpression(items[i].Node(), out);
	}
}

void EmitRelation(const RowSource &source, const std::string *relation, std::string &out) {
	if (relation) {
		out += *relation;
	} else if (!source.derived.empty()) {
		out += '(';
		EmitSelect(source.derived.front(), out);
		out += ')';
	} else {
		out += source.relation;
	}
	if (!source.bare) {
		out += " AS ";
		out += QuoteIdentifier(source.alias);
	}
}

// `first_relation`: the text of the first source, when the caller has it (a set operation's rows).
void EmitSelectOver(const SelectPlan &plan, const std::string *first_relation, std::string &sql) {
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
		if (i == 0) {
			sql += " FROM ";
			EmitRelation(entry.source, first_relation, sql);
			continue;
		}
		bool left = entry.source.join == JoinKind::LEFT;
		if (entry.on.empty()) {
			sql += left ? " LEFT JOIN " : " CROSS JOIN ";
			EmitRelation(entry.source, nullptr, sql);
			if (left) {
				sql += " ON TRUE";
			}
		} else {
			sql += left ? " LEFT JOIN " : " JOIN ";
			EmitRelation(entry.source, nullptr, sql);
			sql += " ON ";
			JoinTexts(entry.on, " AND ", sql);
		}
	}
	if (!plan.where.empty()) {
		sql += " WHERE ";
		JoinTexts(plan.where, " AND ", sql);
	}
	if (!plan.group_keys.empty()) {
		sql += plan.rollup ? " GROUP BY ROLLUP(" : " GROUP BY ";
		JoinTexts(plan.group_keys, ", ", sql);
		if (plan.rollup) {
			sql += ')';
		}
	}
	if (!plan.having.empty()) {
		sql += " HAVING ";
		JoinTexts(plan.having, " AND ", sql);
	}
	if (!plan.qualify.empty()) {
		sql += " QUALIFY ";
		JoinTexts(plan.qualify, " AND ", sql);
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

void EmitSelect(const SelectPlan &plan, std::string &out) {
	EmitSelectOver(plan, nullptr, out);
}

std::string EmitSelect(const SelectPlan &plan) {
	std::string out;
	EmitSelect(plan, out);
	return out;
}

// Only UNION ALL ever joins blocks textually (the package's post-processing splits statements there); a
// UNION is the distinct rows of the UNION ALL, INTERSECT and EXCEPT are DuckDB's own.
void EmitBlock(const CompiledQuery &block, std::string &out) {
	if (!block.select.empty()) {
		EmitSelect(block.select.front(), out);
		return;
	}
	std::string combined;
	for (size_t i = 0; i < block.members.size(); i++) {
		if (i) {
			combined += " " + block.joiner + " ";
		}
		const CompiledQuery &member = block.members[i];
		if (member.ordered) {
			combined += '(';
		}
		EmitBlock(member, combined);
		if (member.ordered) {
			combined += ')';
		}
	}
	if (block.distinct) {
		combined = "SELECT DISTINCT * FROM (" + combined + ") AS \"__union\"";
	}
	if (block.nested_member) {
		out += "SELECT * FROM (";
	}
	if (block.projection.empty()) {
		out += combined;
	} else {
		std::string rows = "(" + combined + ")";
		EmitSelectOver(block.projection.front(), &rows, out);
	}
	if (block.nested_member) {
		out += ") AS \"__set_operation\"";
	}
}

std::string EmitBlock(const CompiledQuery &block) {
	std::string out;
	EmitBlock(block, out);
	return out;
}

} // namespace marlo
