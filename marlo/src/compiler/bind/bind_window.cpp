// Window and ranking FUNCTION_CALLs (kind 6): ranks, value windows, running
// values, partition-wide aggregates, lag/lead, and the grouped top-k filter.
//
// Every window carries its partition `[12,,,keys]` and, where it orders, its
// `[6,sort_keys,,[6,sort_key_<DIR>,,expr]...]` with explicit directions. Ranks
// are computed here on both roads, so they must be exactly SQL's own ranks:
// the package re-ranks nothing on the data-frame road.
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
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

const Record *SubPart(const Record &record, const std::string &name) {
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::FUNCTION_CALL && child->Name() == name) {
			return child.get();
		}
	}
	return nullptr;
}

// The one value of a sub-part such as [6,lag_offset,,value].
const Record &SubPartValue(const Record &part) {
	if (part.ChildCount() != 1) {
		throw MarloError("marlo: the window part '" + part.Name() + "' must hold exactly one value");
	}
	return part.Child(0);
}

bool IsWindowPart(const Record &child) {
	if (child.Kind() == RecordKind::GROUPS) {
		return true;
	}
	if (child.Kind() != RecordKind::FUNCTION_CALL) {
		return false;
	}
	const std::string &name = child.Name();
	return name == "sort_keys" || name == "window_index" || name == "lag_offset" || name == "lag_default";
}

const char *const kWholeFrame = " ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING";
const char *const kRunningFrame = " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW";

} // namespace

std::string QueryBinder::BindWindowClause(const Record &record, BoundExpr &into, bool reverse) {
	std::vector<std::string> partition;
	std::vector<std::string> order;
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::GROUPS) {
			for (const auto &key : child->Children()) {
				BoundExpr bound = key->Kind() == RecordKind::CONCEPT_VAR ? KeyOf(key->Name(), *key) : BindExpression(*key);
				Merge(into, bound);
				partition.push_back(bound.sql);
			}
		} else if (child->Kind() == RecordKind::FUNCTION_CALL && child->Name() == "sort_keys") {
			for (const auto &key : child->Children()) {
				if (key->Kind() != RecordKind::FUNCTION_CALL || key->Name().rfind("sort_key_", 0) != 0 ||
				    key->ChildCount() != 1) {
					throw MarloError("marlo: the sort keys of '" + record.Name() +
					                 "' must be sort_key_ASC or sort_key_DESC records over one value each");
				}
				std::string direction = key->Name().substr(9);
				if (direction != "ASC" && direction != "DESC") {
					throw MarloError("marlo: unknown sort direction '" + direction + "'; expected ASC or DESC");
				}
				bool descending = (direction == "DESC") != reverse;
				BoundExpr bound = BindExpression(key->Child(0));
				Merge(into, bound);
				// The package's own order: absent values last when ascending, first when descending.
				order.push_back(bound.sql + (descending ? " DESC NULLS FIRST" : " ASC NULLS LAST"));
			}
		}
	}
	std::string clause;
	for (size_t i = 0; i < partition.size(); i++) {
		clause += (i ? ", " : "PARTITION BY ") + partition[i];
	}
	for (size_t i = 0; i < order.size(); i++) {
		clause += (i ? ", " : (clause.empty() ? "ORDER BY " : " ORDER BY ")) + order[i];
	}
	return clause;
}

BoundExpr QueryBinder::BindWindow(const Record &record) {
	static const std::map<std::string, std::string> kRanks = {{"rank", "RANK"},
	                                                         {"dense_rank", "DENSE_RANK"},
	                                                         {"row_number", "ROW_NUMBER"},
	                                                         {"percent_rank", "PERCENT_RANK"},
	                                                         {"cume_dist", "CUME_DIST"}};
	static const std::map<std::string, std::string> kRunning = {
	    {"cumsum_asc", "SUM"}, {"cummax_asc", "MAX"}, {"cummin_asc", "MIN"}};
	static const std::map<std::string, std::string> kOver = {
	    {"sum_over", "SUM"}, {"avg_over", "AVG"}, {"min_over", "MIN"}, {"max_over", "MAX"}, {"count_over", "COUNT"}};
	const std::string &name = record.Name();
	if (name == "top" || name == "bottom") {
		throw MarloError("marlo: the grouped top-k '" + name + "' stands only among a query's filters");
	}
	BoundExpr out;
	out.has_window = true;
	std::vector<const Record *> arguments;
	for (const auto &child : record.Children()) {
		if (IsWindowPart(*child)) {
			continue;
		}
		if (child->Kind() == RecordKind::FILTERS) {
			throw MarloError("marlo: the window function '" + name + "' cannot carry .where(...)");
		}
		arguments.push_back(child.get());
	}
	bool ordered = false;
	if (const Record *keys = SubPart(record, "sort_keys")) {
		ordered = keys->ChildCount() > 0;
	}
	auto argument = [&](size_t expected_max) -> std::string {
		if (arguments.size() > expected_max || (expected_max > 0 && arguments.empty() && name != "count_over")) {
			throw MarloError("marlo: the window function '" + name + "' takes " + std::to_string(expected_max) +
			                 " value argument(s) but has " + std::to_string(arguments.size()));
		}
		if (arguments.empty()) {
			return std::string();
		}
		const Record &value = *arguments[0];
		BoundExpr bound;
		Variable *variable = value.Kind() == RecordKind::CONCEPT_VAR ? FindVariable(value.Name()) : nullptr;
		if (variable && !variable->primitive && (variable->derived_rows || !variable->concept_ptr)) {
			bound.sql = "*";
		} else {
			bound = value.Kind() == RecordKind::CONCEPT_VAR ? KeyOf(value.Name(), value) : BindExpression(value);
		}
		Merge(out, bound);
		return bound.sql;
	};
	std::string over;
	auto rank = kRanks.find(name);
	auto running = kRunning.find(name);
	auto broadcast = kOver.find(name);
	if (rank != kRanks.end()) {
		argument(0);
		over = BindWindowClause(record, out, false);
		out.sql = rank->second + "() OVER (" + over + ")";
	} else if (name == "first_value" || name == "last_value" || name == "nth_value") {
		std::string value = argument(1);
		std::string call = name + "(" + value;
		if (name == "nth_value") {
			const Record *index = SubPart(record, "window_index");
			if (!index) {
				throw MarloError("marlo: nth_value needs its index (window_index)");
			}
			BoundExpr bound = BindExpression(SubPartValue(*index));
			Merge(out, bound);
			call += ", " + bound.sql;
		}
		over = BindWindowClause(record, out, false);
		// Over the whole sorted partition, not the default frame that ends at the current row.
		out.sql = call + ") OVER (" + over + (ordered ? kWholeFrame : "") + ")";
	} else if (running != kRunning.end()) {
		std::string value = argument(1);
		over = BindWindowClause(record, out, false);
		out.sql = running->second + "(" + value + ") OVER (" + over + kRunningFrame + ")";
	} else if (broadcast != kOver.end()) {
		std::string value = argument(1);
		if (value.empty()) {
			value = "*";
		}
		over = BindWindowClause(record, out, false);
		out.sql = broadcast->second + "(" + value + ") OVER (" + over + ")";
	} else if (name == "lag" || name == "lead") {
		std::string value = argument(1);
		std::string call = (name == "lag" ? "LAG(" : "LEAD(") + value;
		const Record *offset = SubPart(record, "lag_offset");
		const Record *fallback = SubPart(record, "lag_default");
		BoundExpr offset_value;
		offset_value.sql = "1";
		if (offset) {
			offset_value = BindExpression(SubPartValue(*offset));
		}
		Merge(out, offset_value);
		call += ", " + offset_value.sql;
		if (fallback) {
			BoundExpr bound = BindExpression(SubPartValue(*fallback));
			Merge(out, bound);
			call += ", " + bound.sql;
		}
		over = BindWindowClause(record, out, false);
		out.sql = call + ") OVER (" + over + ")";
	} else {
		throw MarloError("marlo: unknown window function '" + name + "'");
	}
	return out;
}

// A grouped top-k keeps the first k rows of each partition in its order; a
// `bottom` reverses every written direction. The limit is a raw whole number,
// or the display text Parameter(<name>) of a parameter, which becomes the
// package's parameter marker.
std::string QueryBinder::BindGroupedTopK(const Record &record) {
	std::string limit = record.Value();
	static const std::string kParameter = "Parameter(";
	if (limit.rfind(kParameter, 0) == 0 && limit.size() > kParameter.size() + 1 && limit.back() == ')') {
		std::string name = limit.substr(kParameter.size(), limit.size() - kParameter.size() - 1);
		if (name.size() >= 2 && (name.front() == '\'' || name.front() == '"') && name.back() == name.front()) {
			name = name.substr(1, name.size() - 2);
		}
		limit = "'__MARLO_PARAM_" + name + "__'";
	}
	limit = RenderLimit(limit);
	BoundExpr ignored;
	std::string over = BindWindowClause(record, ignored, record.Name() == "bottom");
	return "(ROW_NUMBER() OVER (" + over + ") <= " + limit + ")";
}

} // namespace marlo
