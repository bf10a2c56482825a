// FUNCTION_CALL (kind 6): coalesce, the case arm, aggregates and scalar
// functions through the allow-list. NOT is bound in bind_subquery.cpp (it may
// be a subquery of its own), windows and ranks in bind_window.cpp.
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/functions.hpp"
#include "marlo/compiler/literal.hpp"
#include "marlo/common/text.hpp"

namespace marlo {

namespace {

void Merge(BoundExpr &into, const BoundExpr &from) {
	into.aliases.insert(from.aliases.begin(), from.aliases.end());
	into.has_aggregate = into.has_aggregate || from.has_aggregate;
	into.has_window = into.has_window || from.has_window;
}

bool IsArgument(const Record &child) {
	if (child.Kind() == RecordKind::FILTERS || child.Kind() == RecordKind::GROUPS) {
		return false;
	}
	if (child.Kind() == RecordKind::CONSTANT && !child.Name().empty()) {
		return false;
	}
	if (child.Kind() == RecordKind::FUNCTION_CALL && child.Name() == "string_join_sep") {
		return false;
	}
	return true;
}

// SQL source that the program wrote into a string constant (raw_source's text, a list lambda), checked to stand
// as exactly one expression in the very place it is spliced: `probe_head` + text + `probe_tail` must read as one
// SELECT of one expression. Comments and ';' are refused outright, so nothing after the splice can be hidden.
std::string CheckedSqlFragment(const CompileEnvironment &environment, const Record &call, size_t index,
                               const std::string &probe_head, const std::string &probe_tail, const char *what) {
	std::string text;
	if (index < call.ChildCount()) {
		const Record &arg = call.Child(index);
		if (arg.Kind() == RecordKind::CONSTANT && arg.Name().empty() && IsQuotedLiteral(arg.Value())) {
			text = UnquoteLiteral(arg.Value());
		}
	}
	if (text.empty()) {
		throw MarloError("marlo: argument " + std::to_string(index + 1) + " of " + call.Name() + "(...) must be " +
		                 what + " written as a non-empty string constant");
	}
	if (text.find("--") != std::string::npos || text.find("/*") != std::string::npos ||
	    text.find(';') != std::string::npos) {
		throw MarloError("marlo: " + call.Name() + "(...) takes " + what +
		                 " without comments or ';'; write one expression");
	}
	if (!environment.check_single_expression) {
		throw MarloError("marlo: " + call.Name() + "(...) cannot be compiled here: this compile has no SQL parser to "
		                 "check " + what + " with");
	}
	if (auto problem = environment.check_single_expression("SELECT " + probe_head + text + probe_tail)) {
		throw MarloError("marlo: " + call.Name() + "(...) needs " + what + " that is exactly one SQL expression (" +
		                 *problem + "): " + text);
	}
	return text;
}

} // namespace

std::string QueryBinder::NextRelationAlias(const std::string &stem) {
	std::string alias = stem;
	auto taken = [&](const std::string &candidate) {
		for (const QueryBinder *scope = this; scope; scope = scope->outer_) {
			if (scope->source_aliases_.count(candidate) || scope->variables_.count(candidate)) {
				return true;
			}
		}
		return false;
	};
	for (int suffix = 2; taken(alias); suffix++) {
		alias = stem + "_" + std::to_string(suffix);
	}
	source_aliases_.insert(alias);
	return alias;
}

BoundExpr QueryBinder::BindFunctionCall(const Record &record) {
	const std::string &name = record.Name();
	if (name == "NOT") {
		return BindNegation(record);
	}
	if (name.empty()) {
		// A case arm: the value where its conditions hold, else NULL.
		const Record *conditions = record.FindChild(RecordKind::FILTERS);
		if (record.ChildCount() != 2 || !conditions || &record.Child(1) != conditions) {
			throw MarloError("marlo: a case arm must hold a value and then its conditions");
		}
		BoundExpr value = BindExpression(record.Child(0));
		BoundExpr out;
		Merge(out, value);
		std::string when;
		for (size_t i = 0; i < conditions->ChildCount(); i++) {
			BoundExpr condition = BindExpression(conditions->Child(i));
			Merge(out, condition);
			when += (i ? " AND " : "") + condition.sql;
		}
		out.sql = "(CASE WHEN " + (when.empty() ? std::string("TRUE") : when) + " THEN " + value.sql +
		          " ELSE NULL END)";
		return out;
	}
	if (IsWindowFunctionName(name)) {
		return BindWindow(record);
	}
	std::string lower_name = ToLower(name);
	if (lower_name == "raw_source") {
		if (record.ChildCount() != 1) {
			throw MarloError("marlo: raw_source(...) takes one argument, the SQL text");
		}
		BoundExpr out;
		out.sql = "(" + CheckedSqlFragment(environment_, record, 0, "(", ")", "SQL source") + ")";
		return out;
	}
	if (lower_name == "list_filter" || lower_name == "list_transform" || lower_name == "list_reduce") {
		if (record.ChildCount() != 2) {
			throw MarloError("marlo: " + name + "(...) takes a list and a lambda such as 'x -> x + 1'");
		}
		std::string lambda = CheckedSqlFragment(environment_, record, 1, lower_name + "(NULL, ", ")", "a lambda");
		BoundExpr out = BindExpression(record.Child(0));
		out.sql = lower_name + "(" + out.sql + ", " + lambda + ")";
		return out;
	}
	if (name == "distinct") {
		throw MarloError("marlo: distinct(...) stands only as a whole projection or as the argument of an aggregate");
	}
	std::string aggregate = AggregateSqlName(name);
	if (!aggregate.empty()) {
		return BindAggregate(record, aggregate);
	}
	BoundExpr out;
	std::vector<std::string> arguments;
	for (const auto &child : record.Children()) {
		if (!IsArgument(*child)) {
			throw MarloError("marlo: the function '" + name + "' is no aggregate, so it cannot carry .where(...) or "
			                 ".per(...)");
		}
		BoundExpr argument = BindExpression(*child);
		Merge(out, argument);
		arguments.push_back(argument.sql);
	}
	if (name == "coalesce" || name == "COALESCE") {
		if (arguments.empty()) {
			throw MarloError("marlo: coalesce(...) needs at least one argument");
		}
		std::string list;
		for (size_t i = 0; i < arguments.size(); i++) {
			list += (i ? ", " : "") + arguments[i];
		}
		out.sql = "COALESCE(" + list + ")";
		return out;
	}
	out.sql = RenderScalarFunction(record, arguments);
	if (name == "grouping" || name == "grouping_id") {
		// Read after aggregation: a condition over it belongs in HAVING.
		out.has_aggregate = true;
	}
	return out;
}

BoundExpr QueryBinder::BindAggregate(const Record &record, const std::string &sql_name) {
	// Over variables of its own: a subquery, unless this binder is that subquery.
	bool in_part = part_ == &record;
	if (scopes_->Owns(record) && !in_part) {
		return BindPrivateAggregate(record);
	}
	BoundExpr out;
	const Record *own_grouping = nullptr;
	out.has_aggregate = true;
	std::vector<const Record *> arguments;
	const Record *separator = nullptr;
	const Record *own_filters = nullptr;
	bool scalar = false;
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::FILTERS) {
			// In its own subquery the filters are that subquery's conditions already.
			own_filters = in_part ? nullptr : child.get();
		} else if (child->Kind() == RecordKind::GROUPS) {
			std::string items;
			for (const auto &key : child->Children()) {
				items += key->ToString();
			}
			// In its own subquery the correlation with the query around it does the grouping.
			if (!in_part && items != query_grouping_items_) {
				own_grouping = child.get();
			}
		} else if (child->Kind() == RecordKind::CONSTANT && child->Name() == "marlo_scalar_agg") {
			scalar = has_query_grouping_ && !in_part;
		} else if (child->Kind() == RecordKind::FUNCTION_CALL && child->Name() == "string_join_sep") {
			separator = child.get();
		} else if (IsArgument(*child)) {
			arguments.push_back(child.get());
		} else {
			ThrowUnsupported(*child, "(inside the aggregate '" + record.Name() + "')");
		}
	}
	const Record *groups = record.FindChild(RecordKind::GROUPS);
	if (!implicit_group_keys_.empty() && !in_part && (!groups || groups->ChildCount() == 0)) {
		// The block is grouped only by its aggregates' own keys: an aggregate without keys is over all rows.
		scalar = true;
		own_grouping = nullptr;
	}
	if (arguments.size() > 1) {
		throw MarloError("marlo: the aggregate " + record.Name() + "(...) takes one argument but has " +
		                 std::to_string(arguments.size()));
	}
	std::string argument;
	bool distinct = false;
	if (arguments.empty()) {
		if (record.Name() != "count") {
			throw MarloError("marlo: the aggregate " + record.Name() + "(...) needs an argument");
		}
		argument = "*";
	} else {
		const Record *value = arguments[0];
		if (value->Kind() == RecordKind::FUNCTION_CALL && value->Name() == "distinct") {
			if (value->ChildCount() != 1) {
				throw MarloError("marlo: distinct(...) inside an aggregate takes exactly one value");
			}
			distinct = true;
			value = &value->Child(0);
		}
		Variable *variable = value->Kind() == RecordKind::CONCEPT_VAR ? FindVariable(value->Name()) : nullptr;
		if (variable && !variable->primitive && record.Name() == "count") {
			if (variable->derived_rows || !variable->concept_ptr) {
				// Rows without a dependable key (CTE, view, wrapper) count as rows.
				argument = "*";
				out.aliases.insert(variable->alias);
			} else {
				BoundExpr key = KeyOf(variable->alias, *value);
				Merge(out, key);
				argument = key.sql;
				distinct = true;
			}
		} else {
			BoundExpr bound = BindExpression(*value);
			if (bound.has_aggregate) {
				throw MarloError("marlo: the aggregate " + record.Name() + "(...) is taken over another aggregate; "
				                 "nest them through a subquery instead");
			}
			Merge(out, bound);
			argument = bound.sql;
		}
	}
	std::string call = sql_name + "(" + (distinct ? "DISTINCT " : "") + argument;
	if (record.Name() == "string_join") {
		std::string sep = "','";
		if (separator) {
			if (separator->ChildCount() != 1) {
				throw MarloError("marlo: string_join's separator must be one value");
			}
			sep = BindExpression(separator->Child(0)).sql;
		}
		call += ", " + sep;
	}
	call += ")";
	if (own_filters && own_filters->ChildCount() > 0) {
		std::string where;
		for (size_t i = 0; i < own_filters->ChildCount(); i++) {
			BoundExpr condition = BindExpression(own_filters->Child(i));
			if (condition.has_aggregate) {
				throw MarloError("marlo: the .where(...) of the aggregate " + record.Name() +
				                 "(...) holds another aggregate");
			}
			Merge(out, condition);
			where += (i ? " AND " : "") + condition.sql;
		}
		call += " FILTER (WHERE " + where + ")";
	}
	out.has_aggregate = true;
	out.sql = call;
	if (own_grouping) {
		// Grouped by its own keys: computed apart over the same rows and joined on those keys.
		PerAggregate per;
		for (const auto &key : own_grouping->Children()) {
			const Variable *variable = key->Kind() == RecordKind::CONCEPT_VAR ? FindVariable(key->Name()) : nullptr;
			per.keys.push_back(variable && !variable->primitive ? KeyOf(key->Name(), *key).sql
			                                                    : BindExpression(*key).sql);
		}
		per.aggregate = call;
		out_.per_aggregates.push_back(std::move(per));
		std::string column = QuoteIdentifier(kPerAggregates + std::to_string(out_.per_aggregates.size() - 1)) +
		                     "." + QuoteIdentifier("a");
		out.aliases.clear();
		out.aliases.insert(kPerAggregates + std::to_string(out_.per_aggregates.size() - 1));
		out.has_aggregate = has_query_grouping_;
		out.sql = has_query_grouping_ ? "MIN(" + column + ")" : column;
		return out;
	}
	if (scalar) {
		// Not per group: one value over every row, repeated on each group.
		out_.scalar_aggregates.push_back(call);
		out.aliases.clear();
		out.sql = "MIN(" + QuoteIdentifier(kScalarAggregates) + "." +
		          QuoteIdentifier("s" + std::to_string(out_.scalar_aggregates.size() - 1)) + ")";
	}
	return out;
}

} // namespace marlo
