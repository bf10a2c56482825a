// The parts of a query that are subqueries of their own: a negation over
// variables (or relationship calls) of its own, a relationship call inside an
// expression, an aggregate over variables nothing else reads, a count compared
// with 0, and a QUERY or set operation nested in an expression. Each part is
// bound by a binder of its own whose unknown variables are those of the query
// around it, so its SQL is correlated through exactly the outer variables it
// reads. A grouped block only lets a subquery read the keys it groups by; a
// private aggregate that needs more is computed apart over the block's rows.
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/literal.hpp"

#include <algorithm>

namespace marlo {

namespace {

void Conjuncts(const Record &record, std::vector<const Record *> &out) {
	if (record.Kind() == RecordKind::CONJUNCTION) {
		for (const auto &child : record.Children()) {
			Conjuncts(*child, out);
		}
		return;
	}
	out.push_back(&record);
}

bool IsCall(const Record &record) {
	return record.Kind() == RecordKind::RELATIONSHIP_CALL || record.Kind() == RecordKind::VALUED_RELATIONSHIP_CALL;
}

bool IsZero(const Record &record) {
	return record.Kind() == RecordKind::CONSTANT && record.Name().empty() && record.Value() == "0";
}

} // namespace

QueryBinder::QueryBinder(QueryBinder &outer)
    : catalog_(outer.catalog_), environment_(outer.environment_), union_member_(false) {
	outer_ = &outer;
	scopes_ = outer.scopes_;
}

void QueryBinder::BindPartRows(const Record &part, const std::vector<const Record *> &conditions) {
	part_ = &part;
	auto owned = scopes_->owned.find(&part);
	if (owned != scopes_->owned.end()) {
		for (const Record *declaration : owned->second) {
			DeclareVariable(*declaration);
		}
		// A variable reached through a path is related to where the path starts, inside the part.
		for (const Record *declaration : owned->second) {
			RelatePaths(*declaration);
		}
	}
	BindWalkEnds();
	// Value variables of the part's own take their values from its conditions.
	BindPrimitiveValues(conditions);
	BindFilterList(conditions);
}

CompiledQuery QueryBinder::BindPartSelect(const Record &part, const std::vector<const Record *> &conditions,
                                          const std::function<BoundExpr(QueryBinder &)> &project,
                                          std::set<std::string> &outer_aliases) {
	QueryBinder child(*this);
	child.BindPartRows(part, conditions);
	BoundExpr projection = project(child);
	BoundSelect bound = std::move(child.out_);
	bound.projections.clear();
	bound.projections.push_back({std::move(projection), std::string()});
	for (const auto &condition : bound.conditions) {
		for (const auto &alias : condition.expr.aliases) {
			if (!child.source_aliases_.count(alias) && !child.variables_.count(alias)) {
				outer_aliases.insert(alias);
			}
		}
	}
	for (const auto &alias : child.projection_aliases_) {
		if (!child.source_aliases_.count(alias) && !child.variables_.count(alias)) {
			outer_aliases.insert(alias);
		}
	}
	CompiledQuery block;
	block.select.push_back(PlanSelect(std::move(bound)));
	SelectPlan &plan = block.select.front();
	if (plan.from.size() == 1 && plan.from[0].source.role == SourceRole::BRIDGE &&
	    plan.from[0].source.relation.size() > 2 && plan.from[0].source.relation.front() == '"') {
		// A lone bridge row is read from its table by its own name, the form the package's
		// anti-join rewrite recognises.
		RowSource &bridge = plan.from[0].source;
		std::string table = UnquoteIdentifierText(bridge.relation);
		std::vector<BoundExpr *> expressions;
		for (auto *list : {&plan.where, &plan.group_keys, &plan.having, &plan.qualify}) {
			for (auto &expr : *list) {
				expressions.push_back(&expr);
			}
		}
		for (auto &entry : plan.projections) {
			expressions.push_back(&entry.expr);
		}
		for (auto &key : plan.order) {
			expressions.push_back(&key.expr);
		}
		// Text that names the bridge (program-written SQL) would keep reading the alias: then it stays.
		bool shown = !FindVariable(table);
		for (BoundExpr *expr : expressions) {
			shown = shown && ForEachReadOf(*expr->node, bridge.alias, [](BoundColumnRef &) {});
		}
		if (shown) {
			for (BoundExpr *expr : expressions) {
				ForEachReadOf(*expr->node, bridge.alias, [&](BoundColumnRef &ref) { ref.alias = table; });
			}
			bridge.alias = table;
			bridge.bare = true;
		}
	}
	return block;
}

BoundExpr QueryBinder::BindExistsPart(const Record &part, const std::vector<const Record *> &conditions) {
	std::set<std::string> aliases;
	CompiledQuery select = BindPartSelect(
	    part, conditions, [](QueryBinder &) { return BoundExpr(LiteralNode(RenderLiteral("1"))); }, aliases);
	BoundExpr out = Subquery("EXISTS (", std::move(select), ")");
	out.aliases = std::move(aliases);
	return out;
}

BoundExpr QueryBinder::BindBranchExists(const Record &branch) {
	std::vector<const Record *> conditions;
	Conjuncts(branch, conditions);
	return BindExistsPart(branch, conditions);
}

BoundExpr ExpressionBinder::BindNegation(const Record &record) {
	if (record.ChildCount() != 1) {
		throw MarloError("marlo: NOT takes one operand but has " + std::to_string(record.ChildCount()));
	}
	std::vector<const Record *> conditions;
	Conjuncts(record.Child(0), conditions);
	bool calls = false;
	for (const Record *condition : conditions) {
		calls = calls || IsCall(*condition);
	}
	BoundExpr out;
	if (query_.scopes_->Owns(record) || calls || ReadsNewRowsOfMember(record.Child(0))) {
		// The negated part has rows of its own: none of them may exist.
		out = query_.BindExistsPart(record, conditions);
	} else {
		const Record &child = record.Child(0);
		if (child.Kind() == RecordKind::POSTFIX_OP && child.Name() == "IS NOT NULL" && child.ChildCount() == 1) {
			// Written as IS NULL, so that DuckDB reads `a = b OR (a IS NULL AND b IS NULL)` as one
			// null-safe equality it can join on.
			return Wrap("(", BindExpression(child.Child(0)), " IS NULL)");
		}
		out = BindExpression(child);
	}
	out = Wrap("NOT(", std::move(out), ")");
	return out;
}

std::function<bool(const std::string &, const std::string &)> QueryBinder::MemberHeldApart() const {
	const SemanticCatalog &catalog = catalog_;
	return [&catalog](const std::string &concept_name, const std::string &member) {
		if (catalog.FindProperty(concept_name, member)) {
			return false;
		}
		const Relationship *relationship = catalog.FindRelationship(concept_name, member);
		return relationship && relationship->mapping.kind != MappingString::Kind::FK;
	};
}

// Whether the negated condition reads a member that its variable holds in rows of another table (a bridge, a
// value bridge, or a key column on the target's table): joined into the query's rows, a missing member would
// remove the row the negation is meant to keep (`not_(e.mentor)`: no mentor) and several would each be tested
// on their own (`not(e.skill = 'sql')`: no such skill). The negation asks instead that no such row satisfy it,
// whether or not the query reads the member elsewhere.
bool ExpressionBinder::ReadsNewRowsOfMember(const Record &condition) {
	if (condition.Kind() == RecordKind::QUERY || condition.Kind() == RecordKind::UNION_QUERY ||
	    IsAggregateRecord(condition)) {
		// A nested query and an aggregate range over rows of their own.
		return false;
	}
	if (condition.Kind() == RecordKind::COLUMN_REF) {
		const Variable *variable = query_.FindVariable(condition.Value());
		if (variable && !variable->primitive && variable->concept_ptr &&
		    query_.MemberHeldApart()(variable->concept_ptr->name, condition.Name())) {
			return true;
		}
	}
	for (const auto &child : condition.Children()) {
		if (ReadsNewRowsOfMember(*child)) {
			return true;
		}
	}
	return false;
}

BoundExpr ExpressionBinder::BindCallExists(const Record &record) {
	return query_.BindExistsPart(record, std::vector<const Record *>(1, &record));
}

BoundExpr ExpressionBinder::BindPrivateAggregate(const Record &record) {
	std::vector<const Record *> conditions;
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::FILTERS) {
			for (const auto &filter : child->Children()) {
				conditions.push_back(filter.get());
			}
		} else if (IsCallArgument(record, *child)) {
			conditions.push_back(child.get());
		}
	}
	BoundExpr out;
	// Keyed by the rows' own variables in a condition: a subquery correlated with each row, read before the
	// grouping, so it is not computed apart at the block's keys.
	const bool row_value = RowValueInGroupedCondition(record.FindChild(RecordKind::GROUPS));
	if (!row_value && query_.BindPrivateAggregateApart(record, conditions, out)) {
		return out;
	}
	// A condition of the query's own grouped block, keyed by its rows' variables: the rows it is read for are
	// the block's before grouping, many per value it correlates on, so the values are taken once for all of
	// them. (Where the block keeps few rows, DuckDB's own reading of the correlated subquery visits fewer.)
	if (row_value && !query_.outer_ && context_ == BindContext::VALUE &&
	    query_.BindPrivateAggregateJoined(record, conditions, out)) {
		return out;
	}
	std::set<std::string> aliases;
	CompiledQuery select = query_.BindPartSelect(
	    record, conditions,
	    [&record](QueryBinder &child) {
		    BoundExpr aggregate = child.BindExpression(record);
		    child.projection_aliases_.insert(aggregate.aliases.begin(), aggregate.aliases.end());
		    return aggregate;
	    },
	    aliases);
	// One value per row of the query around it, correlated through the outer variables it reads.
	out = Subquery("(", std::move(select), ")");
	out.aliases = std::move(aliases);
	return out;
}

std::string QueryBinder::AddPerAggregate(PerAggregate per) {
	out_.per_aggregates.push_back(std::move(per));
	return kPerAggregates + std::to_string(out_.per_aggregates.size() - 1);
}

std::string QueryBinder::AddScalarAggregate(BoundExpr aggregate) {
	out_.scalar_aggregates.push_back(std::move(aggregate));
	return "s" + std::to_string(out_.scalar_aggregates.size() - 1);
}

std::vector<const Record *> QueryBinder::GroupingItems() const {
	std::vector<const Record *> items;
	if (group_record_) {
		for (const auto &key : group_record_->Children()) {
			items.push_back(key.get());
		}
	}
	items.insert(items.end(), implicit_group_keys_.begin(), implicit_group_keys_.end());
	return items;
}

bool QueryBinder::BindPrivateAggregateApart(const Record &record, const std::vector<const Record *> &conditions,
                                            BoundExpr &out) {
	if (!has_query_grouping_ || (group_record_ && group_record_->Name() == "rollup")) {
		return false;
	}
	std::vector<const Record *> grouping = GroupingItems();
	QueryBinder child(*this);
	child.BindPartRows(record, conditions);
	BoundExpr aggregate = child.BindExpression(record);
	if (!child.out_.per_aggregates.empty() || !child.out_.scalar_aggregates.empty() || !child.out_.qualify.empty()) {
		return false;
	}
	// What reads the query around it: the part's conditions and its aggregate (its rows are tables).
	std::vector<const BoundNode *> correlated(1, &aggregate.Node());
	std::set<std::string> outer_aliases;
	auto note_outer = [&](const std::set<std::string> &aliases) {
		for (const auto &alias : aliases) {
			if (!child.source_aliases_.count(alias) && !child.variables_.count(alias)) {
				outer_aliases.insert(alias);
			}
		}
	};
	note_outer(aggregate.aliases);
	for (const auto &condition : child.out_.conditions) {
		correlated.push_back(&condition.expr.Node());
		note_outer(condition.expr.aliases);
	}
	// A grouped block lets a correlated subquery read only what it groups by: the keys of its grouping variables.
	bool correlates_on_keys = true;
	for (const auto &alias : outer_aliases) {
		bool grouped_variable = false;
		for (const Record *item : grouping) {
			grouped_variable = grouped_variable || (item->Kind() == RecordKind::CONCEPT_VAR && item->Name() == alias);
		}
		const Variable *variable = grouped_variable ? FindVariable(alias) : nullptr;
		if (!variable || variable->primitive || !variable->concept_ptr) {
			correlates_on_keys = false;
			break;
		}
		const std::string key_column = KeyColumnOf(*variable->concept_ptr);
		for (const BoundNode *node : correlated) {
			bool shown = ForEachReadOf(*node, alias, [&](const BoundColumnRef &ref) {
				correlates_on_keys = correlates_on_keys && ref.column == key_column;
			});
			// Text that names the variable may read any of its columns.
			correlates_on_keys = correlates_on_keys && shown;
		}
	}
	if (correlates_on_keys) {
		return false;
	}
	PerAggregate per;
	for (const Record *item : grouping) {
		const Variable *variable = item->Kind() == RecordKind::CONCEPT_VAR ? FindVariable(item->Name()) : nullptr;
		per.keys.push_back(variable && !variable->primitive ? KeyOf(item->Name(), *item) : BindExpression(*item));
	}
	per.aggregate = std::move(aggregate);
	per.sources = std::move(child.out_.sources);
	per.conditions = std::move(child.out_.conditions);
	per.empty_is_zero = record.Name() == "count" || record.Name() == "approx_count_distinct";
	bool empty_is_zero = per.empty_is_zero;
	std::string alias = AddPerAggregate(std::move(per));
	BoundExpr value = Wrap("MIN(", ColumnOf(alias, "a"), ")");
	out = empty_is_zero ? Wrap("COALESCE(", std::move(value), ", 0)") : std::move(value);
	out.has_aggregate = true;
	return true;
}

bool QueryBinder::BindPrivateAggregateJoined(const Record &record, const std::vector<const Record *> &conditions,
                                             BoundExpr &out) {
	QueryBinder child(*this);
	child.BindPartRows(record, conditions);
	BoundExpr aggregate = child.BindExpression(record);
	if (!child.out_.per_aggregates.empty() || !child.out_.scalar_aggregates.empty() || !child.out_.qualify.empty() ||
	    !child.out_.ctes.empty() || aggregate.has_window) {
		return false;
	}
	auto own = [&](const std::string &alias) {
		return child.source_aliases_.count(alias) > 0 || child.variables_.count(alias) > 0;
	};
	// Every read shows as a node (no text that may name a row source), all of the part's own or none.
	auto reads = [&](const BoundExpr &expr, bool &mine, bool &theirs) {
		mine = false;
		theirs = false;
		bool text = false;
		VisitNodes(expr.Node(), [&](const BoundNode &node) {
			if (node.kind == BoundNodeKind::COLUMN_REF) {
				(own(node.Cast<BoundColumnRef>().alias) ? mine : theirs) = true;
			} else if (node.kind == BoundNodeKind::SUBQUERY ||
			           (node.kind == BoundNodeKind::SQL_TEXT &&
			            node.Cast<BoundSqlText>().sql.find('"') != std::string::npos)) {
				text = true;
			}
		});
		for (const auto &alias : expr.aliases) {
			(own(alias) ? mine : theirs) = true;
		}
		return !text;
	};
	bool mine = false;
	bool theirs = false;
	if (!reads(aggregate, mine, theirs) || theirs || aggregate.has_aggregate == false) {
		return false;
	}
	PerAggregate per;
	for (auto &condition : child.out_.conditions) {
		if (!reads(condition.expr, mine, theirs)) {
			return false;
		}
		if (!theirs) {
			per.conditions.push_back(std::move(condition));
			continue;
		}
		// A correlation: own value = the block's value, each side reading one of the two.
		const BoundNode &node = condition.expr.Node();
		if (node.kind != BoundNodeKind::COMPARISON || node.Cast<BoundBinary>().op != "=" || condition.tests_absence) {
			return false;
		}
		const auto &equality = node.Cast<BoundBinary>();
		BoundExpr left(equality.left->Copy());
		BoundExpr right(equality.right->Copy());
		bool left_mine = false;
		bool left_theirs = false;
		bool right_mine = false;
		bool right_theirs = false;
		reads(left, left_mine, left_theirs);
		reads(right, right_mine, right_theirs);
		if (left_theirs && !left_mine && right_mine && !right_theirs) {
			std::swap(left, right);
		} else if (!(left_mine && !left_theirs && right_theirs && !right_mine)) {
			return false;
		}
		for (const auto &alias : condition.expr.aliases) {
			(own(alias) ? left : right).aliases.insert(alias);
		}
		per.keys.push_back(std::move(left));
		per.outer_keys.push_back(std::move(right));
	}
	if (per.keys.empty()) {
		return false;
	}
	per.aggregate = std::move(aggregate);
	per.sources = std::move(child.out_.sources);
	per.empty_is_zero = record.Name() == "count" || record.Name() == "approx_count_distinct";
	const bool empty_is_zero = per.empty_is_zero;
	std::string alias = AddPerAggregate(std::move(per));
	out = empty_is_zero ? Wrap("COALESCE(", ColumnOf(alias, "a"), ", 0)") : ColumnOf(alias, "a");
	return true;
}

bool ExpressionBinder::BindCountTest(const Record &record, BoundExpr &out) {
	const std::string &op = record.Name();
	if (record.ChildCount() != 2 || !(op == "=" || op == "==" || op == "!=" || op == ">")) {
		return false;
	}
	const Record *count = &record.Child(0);
	const Record *zero = &record.Child(1);
	if (IsZero(*count) && op != ">") {
		std::swap(count, zero);
	}
	if (!IsZero(*zero) || count->Kind() != RecordKind::FUNCTION_CALL || count->Name() != "count" ||
	    count->FindChild(RecordKind::GROUPS)) {
		return false;
	}
	if (!query_.scopes_->Owns(*count)) {
		if ((query_.binding_row_filters_ || query_.binding_grouped_filters_) && context_ == BindContext::VALUE) {
			RefuseWholeQueryCountTest(record, *count);
		}
		return false;
	}
	if (query_.binding_grouped_projections_) {
		// Read after the grouping, an EXISTS could only correlate on what the block groups by: the count
		// is taken as a grouped aggregate is (apart when it reads more) and compared with 0.
		return false;
	}
	std::vector<const Record *> conditions;
	for (const auto &child : count->Children()) {
		if (child->Kind() == RecordKind::FILTERS) {
			for (const auto &filter : child->Children()) {
				conditions.push_back(filter.get());
			}
		} else if (IsCallArgument(*count, *child)) {
			conditions.push_back(child.get());
		} else if (child->Kind() != RecordKind::CONCEPT_VAR && !(child->Kind() == RecordKind::CONSTANT &&
		                                                         child->Name() == "marlo_scalar_agg")) {
			// A count of values (not of variables) also asks that the value be present.
			return false;
		}
	}
	out = query_.BindExistsPart(*count, conditions);
	if (op == "=" || op == "==") {
		out = Wrap("NOT(", std::move(out), ")");
	}
	return true;
}

// Every variable of the test belongs to the query, so without keys the count is over all of the query's rows
// while the query keeps its rows: neither a test of each row nor one of the whole query is what was written.
void ExpressionBinder::RefuseWholeQueryCountTest(const Record &test, const Record &count) {
	std::vector<std::string> names;
	auto note = [&](const std::string &name) {
		if (!name.empty() && query_.FindVariable(name) && std::find(names.begin(), names.end(), name) == names.end()) {
			names.push_back(name);
		}
	};
	std::vector<const Record *> pending(1, &count);
	while (!pending.empty()) {
		const Record *record = pending.back();
		pending.pop_back();
		const bool call = record->Kind() == RecordKind::RELATIONSHIP_CALL ||
		                  record->Kind() == RecordKind::VALUED_RELATIONSHIP_CALL;
		if (record->Kind() == RecordKind::CONCEPT_VAR) {
			note(record->Name());
		} else if (record->Kind() == RecordKind::COLUMN_REF || call) {
			note(record->Value());
		}
		for (auto it = record->Children().rbegin(); it != record->Children().rend(); ++it) {
			const Record &child = **it;
			if (call && child.Kind() == RecordKind::CONSTANT && (child.Name().empty() || child.Name() == "middle")) {
				note(child.Value());
			}
			pending.push_back(it->get());
		}
	}
	std::string keys;
	for (const auto &name : names) {
		const Variable *variable = query_.FindVariable(name);
		const std::string kind = variable->concept_ptr ? variable->concept_ptr->name : "value";
		keys += (keys.empty() ? "" : ", ") + kind + " " + name;
	}
	const bool negated = test.Name() == "=" || test.Name() == "==";
	const std::string written = std::string(negated ? "not_exists" : "exists") + "(...)";
	if (query_.binding_grouped_filters_) {
		// The block groups: the test would be one value over all of its rows, repeated on every group.
		throw MarloError("marlo: the condition " + written + " in where(...) of a grouped query has no variable of "
		                 "its own and no .per(...): every variable it reads (" + keys + ") belongs to the query, so "
		                 "it would count over all of the query's rows, not over each group or each row. To keep the "
		                 "groups it holds for, give it the query's grouping keys, " + written + ".per(...) of them; "
		                 "to keep the rows it holds for, write its condition in where(...) directly");
	}
	throw MarloError("marlo: the condition " + written + " in where(...) has no variable of its own and no "
	                 ".per(...): every variable it reads (" + keys + ") belongs to the query, so it would count over "
	                 "all of the query's rows while the query keeps each row. To test each row, give it those "
	                 "variables as keys, " + written + ".per(...) of them, or let it count a variable that nothing else "
	                 "in the query reads; to test the query as a whole, select aggregates only");
}

BoundExpr ExpressionBinder::BindNestedQuery(const Record &record) {
	std::set<std::string> aliases;
	BoundExpr out = Subquery("(", query_.BindNestedBlock(record, false, aliases), ")");
	out.aliases = std::move(aliases);
	return out;
}

CompiledQuery QueryBinder::BindNestedBlock(const Record &record, bool union_member,
                                           std::set<std::string> &outer_aliases) {
	if (record.Kind() == RecordKind::UNION_QUERY) {
		CompiledQuery combined = CompileSetOperation(record, catalog_, environment_, [&](const Record &member) {
			return BindNestedBlock(member, true, outer_aliases);
		});
		if (!combined.ctes.empty()) {
			throw MarloError("marlo: a query nested inside an expression cannot carry CTEs of its own");
		}
		combined.nested_member = union_member;
		return combined;
	}
	if (record.Kind() != RecordKind::QUERY) {
		ThrowUnsupported(record, "(as a query nested inside an expression)");
	}
	QueryBinder child(*this);
	child.own_scopes_ = AnalyseScopes(record, MemberHeldApart());
	child.scopes_ = &child.own_scopes_;
	child.sharing_ = true;
	// Members of a set operation name their unnamed columns col_<i>, as the operation's projections read them.
	child.union_member_ = union_member;
	BoundSelect bound = child.BindQuery(record);
	for (const auto &condition : bound.conditions) {
		for (const auto &alias : condition.expr.aliases) {
			if (!child.source_aliases_.count(alias) && !child.variables_.count(alias)) {
				outer_aliases.insert(alias);
			}
		}
	}
	if (!bound.ctes.empty()) {
		throw MarloError("marlo: a query nested inside an expression cannot carry CTEs of its own");
	}
	CompiledQuery block;
	block.ordered = !bound.order.empty() || !bound.limit.empty();
	block.select.push_back(PlanSelect(std::move(bound)));
	return block;
}

} // namespace marlo
