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

// Returns the first match, or null when the record has no such part. The pointer is borrowed from
// the record's own children. BindWindow looks up its optional parts this way, so they may stand
// anywhere among the children.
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
	// Checked before Child(0) is read, so an empty part ends in this error and a second value is
	// not silently dropped.
	if (part.ChildCount() != 1) {
		throw MarloError("marlo: the window part '" + part.Name() + "' must hold exactly one value");
	}
	return part.Child(0);
}

// Tells a window's own parts from its value arguments. BindWindow skips whatever this accepts; a
// part name missing here would be counted as a value and trip the argument count.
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

// The leading blank separates the frame from the clause text written just before it.
const char *const kWholeFrame = " ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING";
const char *const kRunningFrame = " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW";

} // namespace

// Binds all keys first and writes afterwards, so PARTITION BY precedes ORDER BY whatever the order
// of the children. The caller writes the enclosing parentheses. With no keys at all nothing is
// written, which leaves a valid OVER ().
void ExpressionBinder::BindWindowClause(const Record &record, BoundExpr &into, BoundFunction &call, bool reverse) {
	std::vector<BoundExpr> partition;
	std::vector<std::pair<BoundExpr, bool>> order;
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::GROUPS) {
			for (const auto &key : child->Children()) {
				// A concept variable partitions by its key; any other record is bound as an
				// ordinary expression.
				partition.push_back(key->Kind() == RecordKind::CONCEPT_VAR ? query_.KeyOf(key->Name(), *key)
				                                                                  : BindExpression(*key));
				into.Merge(partition.back());
			}
		} else if (child->Kind() == RecordKind::FUNCTION_CALL && child->Name() == "sort_keys") {
			for (const auto &key : child->Children()) {
				if (key->Kind() != RecordKind::FUNCTION_CALL || key->Name().rfind("sort_key_", 0) != 0 ||
				    key->ChildCount() != 1) {
					throw MarloError("marlo: the sort keys of '" + record.Name() +
					                 "' must be sort_key_ASC or sort_key_DESC records over one value each");
				}
				// The prefix "sort_key_" is 9 characters long, so "sort_key_DESC" leaves "DESC".
				std::string direction = key->Name().substr(9);
				if (direction != "ASC" && direction != "DESC") {
					throw MarloError("marlo: unknown sort direction '" + direction + "'; expected ASC or DESC");
				}
				// Works as an exclusive or: DESC with reverse gives ascending, ASC with reverse
				// gives descending. The placement of nulls below follows the flipped direction, so
				// a reversed order is an exact mirror.
				bool descending = (direction == "DESC") != reverse;
				order.emplace_back(BindExpression(key->Child(0)), descending);
				into.Merge(order.back().first);
			}
		}
	}
	for (size_t i = 0; i < partition.size(); i++) {
		call.AddText(i ? ", " : "PARTITION BY ");
		call.AddArgument(partition[i].TakeNode());
	}
	for (size_t i = 0; i < order.size(); i++) {
		call.AddText(i ? ", " : (partition.empty() ? "ORDER BY " : " ORDER BY "));
		call.AddArgument(order[i].first.TakeNode());
		// The package's own order: absent values last when ascending, first when descending.
		call.AddText(order[i].second ? " DESC NULLS FIRST" : " ASC NULLS LAST");
	}
}

// The name picks a family, and each branch writes SQL text and bound operands into the call in
// reading order. The calls to argument, add and BindWindowClause therefore cannot be swapped
// without changing the SQL. What the operands read is merged into `out` along the way.
BoundExpr ExpressionBinder::BindWindow(const Record &record) {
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
	// Only the choice of frame for the value windows needs this. An empty sort_keys part counts as
	// unordered, matching BindWindowClause, which then writes no ORDER BY.
	bool ordered = false;
	if (const Record *keys = SubPart(record, "sort_keys")) {
		ordered = keys->ChildCount() > 0;
	}
	auto call = std::make_unique<BoundFunction>();
	// Writes the value argument into the call; false when it has none.
	auto argument = [&](size_t expected_max) -> bool {
		// With a maximum of 0 any value is refused. With 1 a value is required, except for
		// count_over, the one name that gets past this check without its value.
		if (arguments.size() > expected_max || (expected_max > 0 && arguments.empty() && name != "count_over")) {
			throw MarloError("marlo: the window function '" + name + "' takes " + std::to_string(expected_max) +
			                 " value argument(s) but has " + std::to_string(arguments.size()));
		}
		if (arguments.empty()) {
			return false;
		}
		const Record &value = *arguments[0];
		Variable *variable = value.Kind() == RecordKind::CONCEPT_VAR ? query_.FindVariable(value.Name()) : nullptr;
		// Such a variable is written as * and never reaches KeyOf; under count_over this gives
		// COUNT(*), which counts rows.
		if (variable && !variable->primitive && (variable->derived_rows || !variable->concept_ptr)) {
			call->AddText("*");
			return true;
		}
		BoundExpr bound =
		    value.Kind() == RecordKind::CONCEPT_VAR ? query_.KeyOf(value.Name(), value) : BindExpression(value);
		out.Merge(bound);
		call->AddArgument(bound.TakeNode());
		return true;
	};
	auto add = [&](BoundExpr bound) {
		out.Merge(bound);
		call->AddArgument(bound.TakeNode());
	};
	auto rank = kRanks.find(name);
	auto running = kRunning.find(name);
	auto broadcast = kOver.find(name);
	if (rank != kRanks.end()) {
		// Writes nothing: ranks take no value, so this call is only the check that none was given.
		argument(0);
		call->AddText(rank->second + "() OVER (");
		BindWindowClause(record, out, *call, false);
		call->AddText(")");
	} else if (name == "first_value" || name == "last_value" || name == "nth_value") {
		call->AddText(name + "(");
		argument(1);
		if (name == "nth_value") {
			const Record *index = SubPart(record, "window_index");
			if (!index) {
				throw MarloError("marlo: nth_value needs its index (window_index)");
			}
			call->AddText(", ");
			add(BindExpression(SubPartValue(*index)));
		}
		call->AddText(") OVER (");
		// Without an ORDER BY the default frame already spans the whole partition, so the frame is
		// added for ordered windows only.
		BindWindowClause(record, out, *call, false);
		// Over the whole sorted partition, not the default frame that ends at the current row.
		call->AddText(std::string(ordered ? kWholeFrame : "") + ")");
	} else if (running != kRunning.end()) {
		call->AddText(running->second + "(");
		argument(1);
		call->AddText(") OVER (");
		BindWindowClause(record, out, *call, false);
		// The explicit ROWS frame steps through tied rows one at a time. For sort keys 1, 2, 2
		// with values 10, 20, 30 the sums can run 10, 30, 60, where SQL's default RANGE frame
		// would give 10, 60, 60.
		call->AddText(std::string(kRunningFrame) + ")");
	} else if (broadcast != kOver.end()) {
		call->AddText(broadcast->second + "(");
		// Reached without a value by count_over alone, giving COUNT(*).
		if (!argument(1)) {
			call->AddText("*");
		}
		call->AddText(") OVER (");
		BindWindowClause(record, out, *call, false);
		call->AddText(")");
	} else if (name == "lag" || name == "lead") {
		call->AddText(name == "lag" ? "LAG(" : "LEAD(");
		argument(1);
		const Record *offset = SubPart(record, "lag_offset");
		const Record *fallback = SubPart(record, "lag_default");
		call->AddText(", ");
		if (offset) {
			add(BindExpression(SubPartValue(*offset)));
		} else {
			// The offset is always written because the fallback is the third positional argument:
			// with only lag_default given, the call reads LAG(x, 1, d).
			call->AddText("1");
		}
		if (fallback) {
			call->AddText(", ");
			add(BindExpression(SubPartValue(*fallback)));
		}
		call->AddText(") OVER (");
		BindWindowClause(record, out, *call, false);
		call->AddText(")");
	} else {
		throw MarloError("marlo: unknown window function '" + name + "'");
	}
	out.node = std::move(call);
	return out;
}

// A grouped top-k keeps the first k rows of each partition in its order; a
// `bottom` reverses every written direction. The limit is a raw whole number,
// or the display text Parameter(<name>) of a parameter, which becomes the
// package's parameter marker.
BoundExpr ExpressionBinder::BindGroupedTopK(const Record &record) {
	std::string limit = record.Value();
	static const std::string kParameter = "Parameter(";
	// The size test demands at least one character between the parentheses: "Parameter(k)" has 12
	// and passes, "Parameter()" has 11 and goes on to RenderLimit unchanged.
	if (limit.rfind(kParameter, 0) == 0 && limit.size() > kParameter.size() + 1 && limit.back() == ')') {
		std::string name = limit.substr(kParameter.size(), limit.size() - kParameter.size() - 1);
		// Strips one pair of matching quotes, so Parameter('k') and Parameter(k) both become
		// '__MARLO_PARAM_k__'. The length test keeps a lone quote from serving as both ends.
		if (name.size() >= 2 && (name.front() == '\'' || name.front() == '"') && name.back() == name.front()) {
			name = name.substr(1, name.size() - 2);
		}
		limit = "'__MARLO_PARAM_" + name + "__'";
	}
	limit = RenderLimit(limit);
	BoundExpr out;
	auto call = std::make_unique<BoundFunction>();
	// A top 3 by descending x within g becomes (ROW_NUMBER() OVER (PARTITION BY g ORDER BY x DESC
	// NULLS FIRST) <= 3). Row numbers never repeat within a partition, so ties cannot push it past
	// 3 rows.
	call->AddText("(ROW_NUMBER() OVER (");
	BindWindowClause(record, out, *call, record.Name() == "bottom");
	call->AddText(") <= ");
	// The leading quote tells the parameter marker from a plain number.
	if (limit.front() == '\'') {
		call->AddArgument(std::make_unique<BoundParameter>(limit));
	} else {
		call->AddArgument(std::make_unique<BoundConstant>(Literal {LiteralKind::INTEGER, limit}));
	}
	call->AddText(")");
	// Read as a window condition only: what it reads is not asked.
	BoundExpr kept(std::move(call));
	// Set by hand because this expression is built afresh from the call; what the keys merged into
	// `out` is dropped with it.
	kept.has_window = true;
	return kept;
}

} // namespace marlo
