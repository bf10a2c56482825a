// FUNCTION_CALL (kind 6): coalesce, the case arm, aggregates and scalar
// functions through the allow-list. NOT is bound in bind_subquery.cpp (it may
// be a subquery of its own), windows and ranks in bind_window.cpp.
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/functions.hpp"
#include "marlo/compiler/literal.hpp"
#include "marlo/common/text.hpp"

#include <algorithm>
#include <set>

namespace marlo {

namespace {

// A scalar function over bound arguments, in the form the function table writes. The table writes text, so
// each argument that is not a plain literal goes in as a placeholder that the text is then split at: the
// arguments stay trees. Literals go in as their text, for the forms that read them (precision and scale).
BoundExpr ScalarFunction(const Record &record, std::vector<BoundExpr> &arguments) {
	const char kOpen = '\x02';
	const char kClose = '\x03';
	std::vector<std::string> texts;
	bool placeholders = true;
	for (const auto &argument : arguments) {
		BoundNodeKind kind = argument.Node().kind;
		if (kind == BoundNodeKind::CONSTANT || kind == BoundNodeKind::PARAMETER) {
			texts.push_back(argument.Sql());
			placeholders = placeholders && texts.back().find(kOpen) == std::string::npos;
		} else {
			texts.push_back(kOpen + std::to_string(texts.size()) + kClose);
		}
	}
	BoundExpr out;
	for (const auto &argument : arguments) {
		out.Merge(argument);
	}
	if (!placeholders) {
		// A literal holds the placeholder's mark: the call is written over the arguments' own texts.
		for (size_t i = 0; i < arguments.size(); i++) {
			texts[i] = arguments[i].Sql();
		}
		out.node = SqlText(RenderScalarFunction(record, texts)).TakeNode();
		return out;
	}
	std::string sql = RenderScalarFunction(record, texts);
	auto function = std::make_unique<BoundFunction>();
	std::vector<std::unique_ptr<BoundNode>> nodes;
	for (auto &argument : arguments) {
		nodes.push_back(argument.TakeNode());
	}
	std::vector<const BoundNode *> placed(nodes.size(), nullptr);
	size_t start = 0;
	for (size_t open = sql.find(kOpen); open != std::string::npos; open = sql.find(kOpen, start)) {
		size_t close = sql.find(kClose, open);
		function->AddText(sql.substr(start, open - start));
		size_t index = std::stoul(sql.substr(open + 1, close - open - 1));
		// A form that writes an argument twice gets a copy the second time.
		function->AddArgument(nodes[index] ? std::move(nodes[index]) : placed[index]->Copy());
		placed[index] = function->arguments.back().get();
		start = close + 1;
	}
	function->AddText(sql.substr(start));
	out.node = std::move(function);
	return out;
}

// `(CASE WHEN c1 AND c2 ... THEN value ELSE NULL END)`.
BoundExpr CaseArm(BoundExpr value, std::vector<BoundExpr> conditions) {
	bool always = conditions.empty();
	BoundExpr out = ListOf(always ? "(CASE WHEN TRUE" : "(CASE WHEN ", std::move(conditions), " AND ", " THEN ");
	auto &arm = out.node->Cast<BoundFunction>();
	out.Merge(value);
	arm.AddArgument(value.TakeNode());
	arm.AddText(" ELSE NULL END)");
	return out;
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

// Whether the value a count is given is a condition (a comparison, a test, or AND, OR or NOT of them): counted
// where it holds, not wherever it has a truth value.
bool CountsWhereItHolds(const Record &value) {
	static const std::set<std::string> kTests = {"=", "==", "!=", "<", "<=", ">", ">=", "in", "not in"};
	switch (value.Kind()) {
	case RecordKind::BINARY_OP:
		return kTests.count(value.Name()) > 0;
	case RecordKind::CONJUNCTION:
	case RecordKind::POSTFIX_OP:
		return true;
	case RecordKind::DISJUNCTION:
		return ReadsAsOr(value);
	case RecordKind::FUNCTION_CALL:
		return value.Name() == "NOT";
	case RecordKind::NAMED_EXPR:
		return value.ChildCount() == 1 && CountsWhereItHolds(value.Child(0));
	default:
		return false;
	}
}

// Key column types whose text (the generated id's parts) tells values apart exactly as equality does: not
// FLOAT or DOUBLE, whose -0.0 and 0.0 are equal but print apart.
bool TextKeepsEquality(const std::string &type) {
	static const std::set<std::string> kExact = {
	    "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
	    "UHUGEINT", "VARCHAR", "DATE", "BOOLEAN", "UUID", "TIME", "TIMESTAMP"};
	return kExact.count(type) > 0 || type.rfind("DECIMAL(", 0) == 0;
}

} // namespace

BoundExpr ExpressionBinder::EntityKey(const Variable &variable, const Record &where, bool &entity_rows) {
	BoundExpr key = query_.KeyOf(variable.alias, where);
	entity_rows = false;
	const Concept *concept_ptr = variable.concept_ptr;
	if (!concept_ptr || variable.derived_rows || variable.global_key || !variable.levels.empty()) {
		return key;
	}
	// Read from the concept's own table, whose K is the id generated from its key columns.
	const auto &keys = concept_ptr->key_columns;
	const std::string column = KeyColumnOf(*concept_ptr);
	const bool generated = keys.size() > 1 && column == "id" && std::find(keys.begin(), keys.end(), "id") == keys.end();
	if (!generated) {
		// One key column: its distinct count costs little more than counting rows, and rests on nothing.
		return key;
	}
	const auto &environment = query_.environment_;
	// No two rows hold one key and none a NULL in it: each row is an entity, and the planner may count rows
	// where the block's rows are those of this table alone.
	entity_rows = environment.unique_key && environment.unique_key(concept_ptr->table, keys);
	if (!environment.column_type) {
		return key;
	}
	for (const auto &part : keys) {
		auto type = environment.column_type(concept_ptr->table, part);
		if (!type || !TextKeepsEquality(*type)) {
			return key;
		}
	}
	// The generated id is text built per row; the key columns themselves tell the same entities apart where
	// none of them is NULL. A row with a NULL part is told apart by its id, which then has fewer separators
	// than any id without one, so the two kinds of row never count as one entity.
	std::vector<BoundExpr> present;
	std::vector<BoundExpr> parts;
	std::vector<BoundExpr> absent;
	for (const auto &part : keys) {
		present.push_back(Wrap("", ColumnOf(variable.alias, part), " IS NOT NULL"));
		parts.push_back(ColumnOf(variable.alias, part));
		absent.push_back(SqlText("NULL"));
	}
	parts.push_back(SqlText("CAST(NULL AS VARCHAR)"));
	absent.push_back(std::move(key));
	BoundExpr tuple = ListOf("CASE WHEN ", std::move(present), " AND ", " THEN ");
	BoundExpr full = ListOf("(", std::move(parts), ", ", ")");
	BoundExpr partial = ListOf("(", std::move(absent), ", ", ")");
	auto &form = tuple.node->Cast<BoundFunction>();
	tuple.Merge(full);
	tuple.Merge(partial);
	form.AddArgument(full.TakeNode());
	form.AddText(" ELSE ");
	form.AddArgument(partial.TakeNode());
	form.AddText(" END");
	return tuple;
}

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

BoundExpr ExpressionBinder::BindFunctionCall(const Record &record) {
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
		std::vector<BoundExpr> bound_conditions;
		for (size_t i = 0; i < conditions->ChildCount(); i++) {
			bound_conditions.push_back(BindExpression(conditions->Child(i)));
		}
		return CaseArm(std::move(value), std::move(bound_conditions));
	}
	if (IsWindowFunctionName(name)) {
		return BindWindow(record);
	}
	std::string lower_name = ToLower(name);
	if (lower_name == "raw_source") {
		if (record.ChildCount() != 1) {
			throw MarloError("marlo: raw_source(...) takes one argument, the SQL text");
		}
		return SqlText("(" + CheckedSqlFragment(query_.environment_, record, 0, "(", ")", "SQL source") + ")");
	}
	if (lower_name == "list_filter" || lower_name == "list_transform" || lower_name == "list_reduce") {
		if (record.ChildCount() != 2) {
			throw MarloError("marlo: " + name + "(...) takes a list and a lambda such as 'x -> x + 1'");
		}
		std::string lambda = CheckedSqlFragment(query_.environment_, record, 1, lower_name + "(NULL, ", ")", "a lambda");
		// The lambda's text names its own parameters, never a row source.
		return Wrap(lower_name + "(", BindExpression(record.Child(0)), ", " + lambda + ")");
	}
	if (name == "distinct") {
		throw MarloError("marlo: distinct(...) stands only as a whole projection or as the argument of an aggregate");
	}
	std::string aggregate = AggregateSqlName(name);
	if (!aggregate.empty()) {
		return BindAggregate(record, aggregate);
	}
	std::vector<BoundExpr> arguments;
	for (const auto &child : record.Children()) {
		if (!IsArgument(*child)) {
			throw MarloError("marlo: the function '" + name + "' is no aggregate, so it cannot carry .where(...) or "
			                 ".per(...)");
		}
		arguments.push_back(BindExpression(*child));
	}
	BoundExpr out;
	if (name == "coalesce" || name == "COALESCE") {
		if (arguments.empty()) {
			throw MarloError("marlo: coalesce(...) needs at least one argument");
		}
		return ListOf("COALESCE(", std::move(arguments), ", ", ")");
	}
	out = ScalarFunction(record, arguments);
	if (name == "grouping" || name == "grouping_id") {
		// Read after aggregation: a condition over it belongs in HAVING.
		out.has_aggregate = true;
	}
	return out;
}

bool ExpressionBinder::RowValueInGroupedCondition(const Record *groups) {
	if (!groups || groups->ChildCount() == 0 || !query_.binding_grouped_filters_ || context_ != BindContext::VALUE) {
		return false;
	}
	for (const auto &key : groups->Children()) {
		const bool variable_key = key->Kind() == RecordKind::CONCEPT_VAR || key->Kind() == RecordKind::COLUMN_REF;
		const std::string &name = key->Kind() == RecordKind::CONCEPT_VAR ? key->Name() : key->Value();
		const Variable *variable = variable_key ? query_.FindVariable(name) : nullptr;
		if (!variable || variable->primitive || query_.scopes_->IsLocal(name)) {
			return false;
		}
	}
	return true;
}

BoundExpr ExpressionBinder::BindAggregate(const Record &record, const std::string &sql_name) {
	// Over variables of its own: a subquery, unless this binder is that subquery.
	bool in_part = query_.part_ == &record;
	if (query_.scopes_->Owns(record) && !in_part) {
		return BindPrivateAggregate(record);
	}
	BoundExpr out;
	const Record *own_grouping = nullptr;
	out.has_aggregate = true;
	std::vector<const Record *> arguments;
	const Record *separator = nullptr;
	const Record *own_filters = nullptr;
	const Record *call_argument = nullptr;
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
			if (!in_part && items != query_.query_grouping_items_ && !query_.GroupsLikeBlock(*child)) {
				own_grouping = child.get();
			}
		} else if (child->Kind() == RecordKind::CONSTANT && child->Name() == "marlo_scalar_agg") {
			scalar = query_.has_query_grouping_ && !in_part;
		} else if (child->Kind() == RecordKind::FUNCTION_CALL && child->Name() == "string_join_sep") {
			separator = child.get();
		} else if (IsCallArgument(record, *child)) {
			call_argument = child.get();
		} else if (IsArgument(*child)) {
			arguments.push_back(child.get());
		} else {
			ThrowUnsupported(*child, "(inside the aggregate '" + record.Name() + "')");
		}
	}
	const Record *groups = record.FindChild(RecordKind::GROUPS);
	if (!query_.implicit_group_keys_.empty() && !in_part && (!groups || groups->ChildCount() == 0)) {
		// The block is grouped only by its aggregates' own keys: an aggregate without keys is over all rows.
		scalar = true;
		own_grouping = nullptr;
	}
	if (call_argument && (record.Name() != "count" || !arguments.empty())) {
		throw MarloError("marlo: the aggregate " + record.Name() + "(...) was given the relationship call " +
		                 call_argument->Name() + "(...) as its value, but a call only holds or not: count(...) "
		                 "or exists(...) of the call counts its links; to aggregate a value, give the value and "
		                 "put the call in .where(...)");
	}
	if (arguments.size() > 1) {
		throw MarloError("marlo: the aggregate " + record.Name() + "(...) takes one argument but has " +
		                 std::to_string(arguments.size()));
	}
	// The argument: the empty tree for `*`.
	std::unique_ptr<BoundNode> argument;
	bool distinct = false;
	// Counts the entities of a variable whose table's rows are entities of their own (see EntityKey).
	bool entity_rows = false;
	if (arguments.empty()) {
		if (record.Name() != "count") {
			throw MarloError("marlo: the aggregate " + record.Name() + "(...) needs an argument");
		}
	} else {
		const Record *value = arguments[0];
		if (value->Kind() == RecordKind::FUNCTION_CALL && value->Name() == "distinct") {
			if (value->ChildCount() != 1) {
				throw MarloError("marlo: distinct(...) inside an aggregate takes exactly one value");
			}
			distinct = true;
			value = &value->Child(0);
		}
		Variable *variable = value->Kind() == RecordKind::CONCEPT_VAR ? query_.FindVariable(value->Name()) : nullptr;
		if (variable && !variable->primitive && record.Name() == "count") {
			if (variable->derived_rows || !variable->concept_ptr) {
				// Rows without a dependable key (CTE, view, wrapper) count as rows.
				out.aliases.insert(variable->alias);
			} else {
				BoundExpr key = EntityKey(*variable, *value, entity_rows);
				out.Merge(key);
				argument = key.TakeNode();
				distinct = true;
			}
		} else {
			BoundExpr bound = ExpressionBinder(query_, BindContext::AGGREGATE_ARGUMENT, record).Bind(*value);
			if (record.Name() == "count" && CountsWhereItHolds(*value)) {
				// A condition is counted where it holds: a false or unknown one is no row to count.
				bound = Wrap("CASE WHEN ", std::move(bound), " THEN 1 END");
			}
			out.Merge(bound);
			argument = bound.TakeNode();
		}
	}
	auto call = std::make_unique<BoundFunction>();
	if (entity_rows) {
		call->name = kEntityCount;
	}
	call->AddText(sql_name + "(" + (distinct ? "DISTINCT " : ""));
	if (argument) {
		call->AddArgument(std::move(argument));
	} else {
		call->AddText("*");
	}
	if (record.Name() == "string_join") {
		call->AddText(", ");
		if (separator) {
			if (separator->ChildCount() != 1) {
				throw MarloError("marlo: string_join's separator must be one value");
			}
			call->AddArgument(BindExpression(separator->Child(0)).TakeNode());
		} else {
			call->AddText("','");
		}
	}
	call->AddText(")");
	std::vector<const Record *> row_filters;
	if (own_filters) {
		for (const auto &filter : own_filters->Children()) {
			row_filters.push_back(filter.get());
		}
	}
	if (call_argument && !in_part) {
		// Counted over the query's own rows: those for which the link holds. Its own subquery has the
		// call among its conditions already.
		row_filters.push_back(call_argument);
	}
	if (!row_filters.empty()) {
		call->AddText(" FILTER (WHERE ");
		for (size_t i = 0; i < row_filters.size(); i++) {
			BoundExpr condition =
			    ExpressionBinder(query_, BindContext::AGGREGATE_FILTER, record).Bind(*row_filters[i]);
			out.Merge(condition);
			call->AddText(i ? " AND " : "");
			call->AddArgument(condition.TakeNode());
		}
		call->AddText(")");
	}
	out.has_aggregate = true;
	out.node = std::move(call);
	const bool window = out.has_window;
	if (own_grouping) {
		// Grouped by its own keys: computed apart over the same rows and joined on those keys.
		PerAggregate per;
		for (const auto &key : own_grouping->Children()) {
			const Variable *variable =
			    key->Kind() == RecordKind::CONCEPT_VAR ? query_.FindVariable(key->Name()) : nullptr;
			per.keys.push_back(variable && !variable->primitive ? query_.KeyOf(key->Name(), *key)
			                                                    : BindExpression(*key));
		}
		per.aggregate = std::move(out);
		// In a condition of a grouped block, keyed by values of each row: one value per row, read before the
		// grouping (the condition keeps or drops rows at the aggregate's own level).
		const bool row_value = RowValueInGroupedCondition(own_grouping);
		std::string alias = query_.AddPerAggregate(std::move(per));
		BoundExpr value = ColumnOf(alias, "a");
		if (row_value) {
			value.has_window = window;
			return value;
		}
		value.has_aggregate = query_.has_query_grouping_;
		value.has_window = window;
		return query_.has_query_grouping_ ? Wrap("MIN(", std::move(value), ")") : value;
	}
	if (!scalar && !in_part && query_.binding_row_filters_ && context_ == BindContext::VALUE) {
		// A condition of a block that keeps its rows compares each row with one value over all of them
		// (`e.age == max(e.age)`): the rows the block's other conditions keep.
		std::string column = query_.AddScalarAggregate(std::move(out));
		BoundExpr value = ColumnOf(kScalarAggregates, column);
		value.has_window = window;
		return value;
	}
	if (scalar) {
		// Not per group: one value over every row, repeated on each group.
		std::string column = query_.AddScalarAggregate(std::move(out));
		BoundExpr value = Wrap("MIN(", ColumnOf(kScalarAggregates, column), ")");
		value.aliases.clear();
		value.has_aggregate = true;
		value.has_window = window;
		return value;
	}
	return out;
}

} // namespace marlo
