// The sections of one QUERY record: CTEs, variables, filters, projections,
// grouping and options, bound in the order that lets each see what it needs
// (variables before anything that reads them; Primitive values before the
// filters and projections that use them).
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/functions.hpp"
#include "marlo/compiler/literal.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace marlo {

namespace {

const Record *Section(const Record &query, RecordKind kind) {
	return query.FindChild(kind);
}

bool IsTautology(const Record &filter) {
	return filter.Kind() == RecordKind::BINARY_OP && filter.Name() == "=" && filter.ChildCount() == 2 &&
	       filter.Child(0).Kind() == RecordKind::CONSTANT && filter.Child(1).Kind() == RecordKind::CONSTANT &&
	       filter.Child(0).Value() == "1" && filter.Child(1).Value() == "1";
}

// Whether a filter asks about missing values anywhere inside it.
bool TestsAbsence(const Record &filter) {
	std::vector<const Record *> pending(1, &filter);
	while (!pending.empty()) {
		const Record *record = pending.back();
		pending.pop_back();
		if (record->Kind() == RecordKind::POSTFIX_OP || record->Kind() == RecordKind::DISJUNCTION ||
		    (record->Kind() == RecordKind::FUNCTION_CALL && record->Name() == "coalesce") ||
		    (record->Kind() == RecordKind::CONSTANT && record->Name().empty() &&
		     (record->Value() == "null" || record->Value() == "NULL"))) {
			return true;
		}
		for (const auto &child : record->Children()) {
			pending.push_back(child.get());
		}
	}
	return false;
}

bool IsEquality(const std::string &op) {
	return op == "=" || op == "==";
}

// A lexical check of a CTE body: it must be one statement, so a text that
// would end the WITH clause and start another statement is refused.
void CheckCteText(const std::string &name, const std::string &sql) {
	int depth = 0;
	for (size_t i = 0; i < sql.size(); i++) {
		char c = sql[i];
		if (c == '\'' || c == '"') {
			size_t end = sql.find(c, i + 1);
			while (end != std::string::npos && end + 1 < sql.size() && sql[end + 1] == c) {
				end = sql.find(c, end + 2);
			}
			if (end == std::string::npos) {
				break;
			}
			i = end;
		} else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
			throw MarloError("marlo: the CTE \"" + name + "\" holds a SQL comment; a CTE must be one plain SELECT");
		} else if (c == '(') {
			depth++;
		} else if (c == ')') {
			depth--;
		} else if (c == ';') {
			throw MarloError("marlo: the CTE \"" + name + "\" holds more than one statement; a CTE must be one SELECT");
		}
		if (depth < 0) {
			break;
		}
	}
	if (depth != 0) {
		throw MarloError("marlo: the CTE \"" + name + "\" has unbalanced parentheses; a CTE must be one SELECT");
	}
}

} // namespace

QueryBinder::QueryBinder(const SemanticCatalog &catalog, const CompileEnvironment &environment, bool union_member)
    : catalog_(catalog), environment_(environment), union_member_(union_member) {
}

BoundSelect QueryBinder::BindQuery(const Record &query) {
	if (query.Kind() != RecordKind::QUERY) {
		ThrowUnsupported(query, "(a query was expected here)");
	}
	static const RecordKind kAllowed[] = {RecordKind::PROJECTIONS, RecordKind::FILTERS, RecordKind::GROUPS,
	                                      RecordKind::CONCEPTS, RecordKind::GRAPH_CTES, RecordKind::OPTIONS};
	for (const auto &child : query.Children()) {
		bool known = false;
		for (RecordKind kind : kAllowed) {
			known = known || child->Kind() == kind;
		}
		if (!known) {
			ThrowUnsupported(*child, "(inside a QUERY record)");
		}
	}
	if (!outer_) {
		own_scopes_ = AnalyseScopes(query, MemberHeldApart());
	}
	if (const Record *ctes = Section(query, RecordKind::GRAPH_CTES)) {
		BindCtes(*ctes);
	}
	if (const Record *concepts = Section(query, RecordKind::CONCEPTS)) {
		BindConcepts(*concepts);
	}
	for (const Record *primitive : UnlistedPrimitives(query)) {
		const std::string &name = primitive->Name();
		bool shared = sharing_ && outer_ && outer_->FindVariable(name);
		if (!scopes_->IsLocal(name) && !shared) {
			DeclareVariable(*primitive);
		}
	}
	if (const Record *groups = Section(query, RecordKind::GROUPS)) {
		group_record_ = groups;
		has_query_grouping_ = groups->ChildCount() > 0;
		for (const auto &key : groups->Children()) {
			query_grouping_items_ += key->ToString();
		}
	}
	if (!has_query_grouping_) {
		FindImplicitGrouping(query);
	}
	const Record *filters = Section(query, RecordKind::FILTERS);
	if (filters) {
		BindPrimitiveValues(*filters);
		binding_row_filters_ = !has_query_grouping_ && !ProjectsOwnAggregate(query);
		binding_grouped_filters_ = has_query_grouping_;
		BindFilters(*filters);
		binding_row_filters_ = false;
		binding_grouped_filters_ = false;
	}
	if (const Record *projections = Section(query, RecordKind::PROJECTIONS)) {
		binding_grouped_projections_ = has_query_grouping_;
		BindProjections(*projections);
		binding_grouped_projections_ = false;
	}
	if (group_record_) {
		BindGroups(*group_record_);
	}
	BindGroupKeys(implicit_group_keys_);
	if (const Record *options = Section(query, RecordKind::OPTIONS)) {
		BindOptions(*options);
	}
	BindNodeSetChecks();
	BindGraphBounds();
	out_.proves_contradictions = true;
	return std::move(out_);
}

BoundExpr QueryBinder::BindExpression(const Record &record) {
	return ExpressionBinder(*this).Bind(record);
}

BoundSelect QueryBinder::BindSetOperationProjections(const Record &projections) {
	BindProjections(projections);
	return std::move(out_);
}

void QueryBinder::BindCtes(const Record &ctes) {
	for (const auto &entry : ctes.Children()) {
		if (entry->Kind() != RecordKind::CONSTANT || entry->Name().empty()) {
			ThrowUnsupported(*entry, "(GRAPH_CTES holds named CONSTANT entries only)");
		}
		CheckCteText(entry->Name(), entry->Value());
		out_.ctes.emplace_back(entry->Name(), entry->Value());
		cte_names_[entry->Name()] = entry->Value();
	}
}

void QueryBinder::BindConcepts(const Record &concepts) {
	for (const auto &record : concepts.Children()) {
		if (record->Kind() != RecordKind::CONCEPT_VAR) {
			ThrowUnsupported(*record, "(CONCEPTS holds CONCEPT_VAR records only)");
		}
		if (scopes_->IsLocal(record->Name())) {
			// Declared by the part of the query that alone reads it.
			continue;
		}
		if (sharing_ && outer_ && outer_->FindVariable(record->Name())) {
			// A nested query shares the variables of the query around it by alias.
			continue;
		}
		DeclareVariable(*record);
	}
	// Paths after every declaration: a path may name a variable declared later.
	for (const auto &record : concepts.Children()) {
		if (!scopes_->IsLocal(record->Name())) {
			RelatePaths(*record);
		}
	}
	BindWalkEnds();
}

// A Primitive variable takes the value of the first equality, in filter order,
// whose other side is already computable; later equalities are predicates.
void QueryBinder::BindPrimitiveValues(const Record &filters) {
	BindPrimitiveValues(std::vector<const Record *>(1, &filters));
}

void QueryBinder::BindPrimitiveValues(const std::vector<const Record *> &filters) {
	auto unbound_primitive = [&](const Record &side) -> Variable * {
		// Only this block's own: a subquery never binds a value variable of the query around it.
		return side.Kind() == RecordKind::CONCEPT_VAR ? UnboundOwnPrimitive(side.Name()) : nullptr;
	};
	std::vector<const Record *> conjuncts;
	std::vector<const Record *> pending(filters.rbegin(), filters.rend());
	while (!pending.empty()) {
		const Record *record = pending.back();
		pending.pop_back();
		if (record->Kind() == RecordKind::FILTERS || record->Kind() == RecordKind::CONJUNCTION) {
			for (auto it = record->Children().rbegin(); it != record->Children().rend(); ++it) {
				pending.push_back(it->get());
			}
		} else {
			conjuncts.push_back(record);
		}
	}
	// A graph algorithm binds the value variables of its arguments before any equality may.
	for (const Record *filter : conjuncts) {
		if (filter->Kind() == RecordKind::RELATIONSHIP_CALL && filter->FindChild(RecordKind::OPTIONS) &&
		    !binding_filters_.count(filter)) {
			BindRelationshipCall(*filter);
			binding_filters_.insert(filter);
		}
	}
	bool progress = true;
	while (progress) {
		progress = false;
		for (const Record *filter : conjuncts) {
			if (binding_filters_.count(filter)) {
				continue;
			}
			if (filter->Kind() == RecordKind::VALUED_RELATIONSHIP_CALL && filter->ChildCount() >= 2) {
				// The call binds its value and index variables (the children after the target).
				bool binds = false;
				for (size_t i = 1; i < filter->ChildCount(); i++) {
					binds = binds || unbound_primitive(filter->Child(i));
				}
				if (binds) {
					BindValuedRelationshipCall(*filter);
					binding_filters_.insert(filter);
					progress = true;
				}
				continue;
			}
			if (filter->Kind() == RecordKind::BINARY_OP && filter->Name() == "marlo_values" &&
			    filter->ChildCount() == 3) {
				if (unbound_primitive(filter->Child(1))) {
					ExpressionBinder(*this).BindSolvedValue(*filter);
					binding_filters_.insert(filter);
					progress = true;
				}
				continue;
			}
			if (filter->Kind() != RecordKind::BINARY_OP || !IsEquality(filter->Name()) || filter->ChildCount() != 2) {
				continue;
			}
			for (int side = 0; side < 2; side++) {
				Variable *target = unbound_primitive(filter->Child(side));
				if (!target) {
					continue;
				}
				const Record &other = filter->Child(1 - side);
				if (unbound_primitive(other)) {
					continue;
				}
				try {
					target->value = BindExpression(other);
				} catch (const MarloError &) {
					// The other side needs a value bound later; try again in the next round.
					continue;
				}
				target->bound = true;
				binding_filters_.insert(filter);
				progress = true;
				break;
			}
		}
	}
}

void QueryBinder::AddCondition(BoundExpr expr, bool links, bool tests_absence) {
	out_.conditions.push_back({std::move(expr), links, tests_absence, ++condition_ids_});
}

void QueryBinder::BindFilters(const Record &filters) {
	std::vector<const Record *> list;
	for (const auto &filter : filters.Children()) {
		list.push_back(filter.get());
	}
	BindFilterList(list);
}

void QueryBinder::BindFilterList(const std::vector<const Record *> &filters) {
	std::vector<const Record *> pending(filters.rbegin(), filters.rend());
	while (!pending.empty()) {
		const Record &filter = *pending.back();
		pending.pop_back();
		if (binding_filters_.count(&filter) || IsTautology(filter)) {
			continue;
		}
		switch (filter.Kind()) {
		case RecordKind::CONJUNCTION:
			for (auto it = filter.Children().rbegin(); it != filter.Children().rend(); ++it) {
				pending.push_back(it->get());
			}
			continue;
		case RecordKind::RELATIONSHIP_CALL:
			BindRelationshipCall(filter);
			continue;
		case RecordKind::VALUED_RELATIONSHIP_CALL:
			BindValuedRelationshipCall(filter);
			continue;
		case RecordKind::CONCEPT_VAR: {
			// A variable carrying its relationship path: bound through that path.
			bool had_path = false;
			for (const auto &child : filter.Children()) {
				if (child->Kind() == RecordKind::COLUMN_REF) {
					Relate(child->Name(), child->Value(), filter.Name(), false, *child);
					had_path = true;
				}
			}
			if (had_path) {
				continue;
			}
			break;
		}
		case RecordKind::FUNCTION_CALL:
			if (filter.Name() == "top" || filter.Name() == "bottom") {
				out_.qualify.push_back(ExpressionBinder(*this).BindGroupedTopK(filter));
				continue;
			}
			break;
		case RecordKind::QUERY: {
			// A nested query among the filters: its variables join this query's, shared by alias.
			if (const Record *concepts = filter.FindChild(RecordKind::CONCEPTS)) {
				for (const auto &record : concepts->Children()) {
					if (!FindVariable(record->Name())) {
						DeclareVariable(*record);
					}
				}
				BindWalkEnds();
			}
			if (const Record *nested = filter.FindChild(RecordKind::FILTERS)) {
				for (auto it = nested->Children().rbegin(); it != nested->Children().rend(); ++it) {
					pending.push_back(it->get());
				}
			}
			continue;
		}
		default:
			break;
		}
		if (BindQualifiedEndEquality(filter)) {
			continue;
		}
		BoundExpr expr = BindExpression(filter);
		bool links = expr.aliases.size() >= 2 && filter.Kind() == RecordKind::BINARY_OP && IsEquality(filter.Name());
		AddCondition(std::move(expr), links, TestsAbsence(filter));
		if (links && filter.ChildCount() == 2) {
			NoteReferenceEquality(filter.Child(0), filter.Child(1));
		}
	}
}

void QueryBinder::BindProjections(const Record &projections) {
	// Property names projected more than once: each such column is named <alias>_<name>.
	std::map<std::string, int> name_counts;
	for (const auto &record : projections.Children()) {
		if (record->Kind() == RecordKind::COLUMN_REF) {
			name_counts[record->Name()]++;
		} else if (record->Kind() == RecordKind::CONCEPT_VAR) {
			for (const auto &column : ExpandConcept(VariableOf(record->Name(), *record), *record)) {
				name_counts[column.name]++;
			}
		}
	}
	size_t unnamed = 0;
	for (const auto &record : projections.Children()) {
		if (record->Kind() != RecordKind::COLUMN_REF && record->Kind() != RecordKind::NAMED_EXPR &&
		    record->Kind() != RecordKind::CONCEPT_VAR &&
		    !(record->Kind() == RecordKind::FUNCTION_CALL && record->Name() == "distinct")) {
			unnamed++;
		}
	}
	bool single = projections.ChildCount() == 1;
	size_t unnamed_seen = 0;
	for (size_t index = 0; index < projections.ChildCount(); index++) {
		const Record &record = projections.Child(index);
		switch (record.Kind()) {
		case RecordKind::NAMED_EXPR: {
			if (record.ChildCount() != 1) {
				throw MarloError("marlo: the named projection \"" + record.Name() + "\" must hold exactly one value");
			}
			out_.projections.push_back({BindExpression(record.Child(0)), record.Name()});
			break;
		}
		case RecordKind::COLUMN_REF: {
			BoundExpr expr = BindExpression(record);
			std::string name = record.Name();
			if (name_counts[name] > 1) {
				name = record.Value() + "_" + name;
			}
			// DuckDB names a bare column by the column; an alias only where that differs,
			// so that a one-column query stays a bare expression.
			bool plain = expr.Node().kind == BoundNodeKind::COLUMN_REF && expr.Node().Cast<BoundColumnRef>().column == name;
			out_.projections.push_back({std::move(expr), plain ? std::string() : name});
			break;
		}
		case RecordKind::CONCEPT_VAR: {
			const Variable &variable = VariableOf(record.Name(), record);
			for (auto &column : ExpandConcept(variable, record)) {
				// Named by column; a column name that several projections share is prefixed by the alias.
				if (!variable.primitive) {
					column.name = !column.name.empty() && name_counts[column.name] > 1
					                  ? record.Name() + "_" + column.name
					                  : std::string();
				}
				out_.projections.push_back(std::move(column));
			}
			break;
		}
		case RecordKind::FUNCTION_CALL:
			if (record.Name() == "distinct") {
				out_.distinct = true;
				for (const auto &item : record.Children()) {
					if (item->Kind() == RecordKind::NAMED_EXPR && item->ChildCount() == 1) {
						out_.projections.push_back({BindExpression(item->Child(0)), item->Name()});
						continue;
					}
					BoundExpr expr = BindExpression(*item);
					std::string name = item->Kind() == RecordKind::COLUMN_REF ? item->Name() : std::string();
					out_.projections.push_back({std::move(expr), name});
				}
				break;
			}
			[[fallthrough]];
		default: {
			BoundExpr expr = BindExpression(record);
			std::string name;
			if (union_member_) {
				name = "col_" + std::to_string(index);
			} else if (!single && unnamed > 1) {
				name = unnamed_seen == 0 ? "val" : "val_" + std::to_string(unnamed_seen);
			}
			unnamed_seen++;
			out_.projections.push_back({std::move(expr), name});
			break;
		}
		}
	}
	if (out_.projections.empty()) {
		// One row per binding, with no column of the model's own.
		out_.projections.push_back({BoundExpr(LiteralNode(RenderLiteral("1"))), "__row"});
	}
}

void QueryBinder::BindGroups(const Record &groups) {
	out_.rollup = groups.Name() == "rollup";
	std::vector<const Record *> keys;
	for (const auto &key : groups.Children()) {
		keys.push_back(key.get());
	}
	BindGroupKeys(keys);
}

void QueryBinder::BindGroupKeys(const std::vector<const Record *> &keys) {
	auto add = [&](const BoundExpr &key) {
		auto same = [&](const BoundExpr &known) { return known.Node().Equals(key.Node()); };
		if (std::none_of(out_.group_keys.begin(), out_.group_keys.end(), same)) {
			out_.group_keys.push_back(key);
		}
	};
	// A variable's projected columns are functionally dependent on its key, but DuckDB only accepts them
	// when they are grouped too.
	auto add_projected_columns = [&](const std::string &alias) {
		for (const auto &projection : out_.projections) {
			const BoundNode &node = projection.expr.Node();
			if (node.kind == BoundNodeKind::COLUMN_REF && node.Cast<BoundColumnRef>().alias == alias) {
				add(projection.expr);
			}
		}
	};
	// Row sources grouped by their key: one row of each per group.
	std::set<std::string> grouped;
	for (const Record *key : keys) {
		if (key->Kind() == RecordKind::CONCEPT_VAR) {
			const Variable &variable = VariableOf(key->Name(), *key);
			if (!variable.primitive) {
				add(KeyOf(key->Name(), *key));
				add_projected_columns(key->Name());
				grouped.insert(key->Name());
				continue;
			}
		}
		add(BindExpression(*key));
		if (key->Kind() == RecordKind::COLUMN_REF) {
			// A reference-valued member (`e.dept`) groups like the variable reached through it, whose
			// key it holds.
			auto reached = path_variables_.find(key->ToString());
			if (reached != path_variables_.end()) {
				for (const std::string &alias : reached->second) {
					add_projected_columns(alias);
					grouped.insert(alias);
				}
			}
		}
	}
	// Likewise their columns read anywhere in a projection (`s.supply * 2`, `sum(x) <= s.supply` beside a
	// total per `s`): one value per group, grouped too so that DuckDB accepts them. Grouping by them splits no
	// group (a rollup's levels are its keys, so it gets none).
	if (out_.rollup) {
		return;
	}
	for (const auto &projection : out_.projections) {
		VisitNodes(projection.expr.Node(), [&](const BoundNode &node) {
			if (node.kind != BoundNodeKind::COLUMN_REF) {
				return;
			}
			const auto &column = node.Cast<BoundColumnRef>();
			if (!column.column.empty() && grouped.count(column.alias)) {
				add(ColumnOf(column.alias, column.column));
			}
		});
	}
}

// The serializer keeps the grouping of a private aggregate out of the query's
// grouping when other aggregates stand beside it, and marks those others as
// taken over all rows. Read literally the block would mix a per-group value
// with whole-block aggregates (DuckDB's GROUP BY error); the reading that keeps
// every value is one row per group of those keys, each other aggregate over
// all of the block's rows and repeated on every group.
std::vector<const Record *> QueryBinder::BlockAggregates(const Record &query, bool with_filters) const {
	std::vector<const Record *> aggregates;
	std::vector<const Record *> pending;
	for (RecordKind kind : {RecordKind::FILTERS, RecordKind::PROJECTIONS}) {
		const Record *section = query.FindChild(kind);
		if (section && (with_filters || kind == RecordKind::PROJECTIONS)) {
			pending.push_back(section);
		}
	}
	while (!pending.empty()) {
		const Record *record = pending.back();
		pending.pop_back();
		if (IsAggregateRecord(*record)) {
			aggregates.push_back(record);
			continue;
		}
		bool own_rows = record->Kind() == RecordKind::QUERY || record->Kind() == RecordKind::UNION_QUERY ||
		                (record->Kind() == RecordKind::FUNCTION_CALL &&
		                 (IsWindowFunctionName(record->Name()) || record->Name() == "top" ||
		                  record->Name() == "bottom" || scopes_->Owns(*record)));
		if (own_rows) {
			// Aggregates in there are over rows of their own, not this block's.
			continue;
		}
		for (auto it = record->Children().rbegin(); it != record->Children().rend(); ++it) {
			pending.push_back(it->get());
		}
	}
	return aggregates;
}

bool QueryBinder::ProjectsOwnAggregate(const Record &query) const {
	for (const Record *aggregate : BlockAggregates(query, false)) {
		if (!scopes_->Owns(*aggregate)) {
			return true;
		}
	}
	return false;
}

bool QueryBinder::GroupsLikeBlock(const Record &groups) {
	std::vector<const Record *> block_keys = implicit_group_keys_;
	if (group_record_) {
		if (group_record_->Name() == "rollup") {
			return false;
		}
		for (const auto &key : group_record_->Children()) {
			block_keys.push_back(key.get());
		}
	}
	if (block_keys.empty() || groups.ChildCount() == 0) {
		return false;
	}
	auto bind_keys = [&](const std::vector<const Record *> &keys) {
		std::vector<BoundExpr> bound;
		for (const Record *key : keys) {
			const Variable *variable =
			    key->Kind() == RecordKind::CONCEPT_VAR ? FindVariable(key->Name()) : nullptr;
			if (variable && !variable->primitive) {
				bound.push_back(KeyOf(key->Name(), *key));
			} else if (key->Kind() == RecordKind::COLUMN_REF && !scopes_->IsLocal(key->Value())) {
				bound.push_back(BindExpression(*key));
			} else {
				// Anything else may read rows of a part or compute: left to the grouping apart.
				return std::vector<BoundExpr>();
			}
		}
		return bound;
	};
	std::vector<const Record *> own_keys;
	for (const auto &key : groups.Children()) {
		own_keys.push_back(key.get());
	}
	std::vector<BoundExpr> own = bind_keys(own_keys);
	std::vector<BoundExpr> block = bind_keys(block_keys);
	if (own.size() != own_keys.size() || block.size() != block_keys.size()) {
		return false;
	}
	auto within = [](const std::vector<BoundExpr> &some, const std::vector<BoundExpr> &all) {
		return std::all_of(some.begin(), some.end(), [&](const BoundExpr &key) {
			return std::any_of(all.begin(), all.end(),
			                   [&](const BoundExpr &other) { return other.Node().Equals(key.Node()); });
		});
	};
	return within(own, block) && within(block, own);
}

void QueryBinder::FindImplicitGrouping(const Record &query) {
	std::vector<const Record *> aggregates = BlockAggregates(query, true);
	// Only an aggregate over the block's own rows without keys collapses the block to one row; beside it a
	// projected value per group (a private aggregate's, or one grouped apart) has no row to stand on. An
	// aggregate in a condition is a value per row of the block, whatever its keys: they are its own
	// grouping, not the block's.
	const std::vector<const Record *> projected = BlockAggregates(query, false);
	bool collapses = false;
	bool keyed = false;
	for (const Record *aggregate : aggregates) {
		const Record *groups = aggregate->FindChild(RecordKind::GROUPS);
		bool has_keys = groups && groups->ChildCount() > 0;
		collapses = collapses || (!has_keys && !scopes_->Owns(*aggregate));
	}
	aggregates.clear();
	for (const Record *aggregate : BlockAggregates(query, true)) {
		const bool shown = std::find(projected.begin(), projected.end(), aggregate) != projected.end();
		if (shown) {
			aggregates.push_back(aggregate);
		}
	}
	for (const Record *aggregate : aggregates) {
		const Record *groups = aggregate->FindChild(RecordKind::GROUPS);
		keyed = keyed || (groups && groups->ChildCount() > 0);
	}
	if (!collapses || !keyed) {
		return;
	}
	// A key over a variable local to some part cannot group this block's rows.
	auto readable = [&](const Record &key) {
		std::vector<const Record *> walk(1, &key);
		while (!walk.empty()) {
			const Record *record = walk.back();
			walk.pop_back();
			if ((record->Kind() == RecordKind::CONCEPT_VAR && scopes_->IsLocal(record->Name())) ||
			    (record->Kind() == RecordKind::COLUMN_REF && scopes_->IsLocal(record->Value()))) {
				return false;
			}
			for (const auto &child : record->Children()) {
				walk.push_back(child.get());
			}
		}
		return true;
	};
	std::set<std::string> seen;
	std::string items;
	for (const Record *aggregate : aggregates) {
		const Record *groups = aggregate->FindChild(RecordKind::GROUPS);
		if (!groups) {
			continue;
		}
		for (const auto &key : groups->Children()) {
			if (readable(*key) && seen.insert(key->ToString()).second) {
				implicit_group_keys_.push_back(key.get());
				items += key->ToString();
			}
		}
	}
	if (!implicit_group_keys_.empty()) {
		has_query_grouping_ = true;
		query_grouping_items_ = items;
	}
}

void QueryBinder::BindOptions(const Record &options) {
	bool bottom = false;
	for (const auto &option : options.Children()) {
		if (option->Kind() == RecordKind::CONSTANT && option->Name() == "limit_kind") {
			if (option->Value() != "top" && option->Value() != "bottom") {
				throw MarloError("marlo: unknown limit kind '" + option->Value() + "'; expected top or bottom");
			}
			bottom = option->Value() == "bottom";
		}
	}
	for (const auto &option : options.Children()) {
		if (option->Kind() == RecordKind::CONSTANT && option->Name() == "limit") {
			out_.limit = RenderLimit(option->Value());
		} else if (option->Kind() == RecordKind::CONSTANT && option->Name() == "limit_kind") {
			continue;
		} else if (option->Kind() == RecordKind::FUNCTION_CALL && option->Name().rfind("sort_key_", 0) == 0 &&
		           option->ChildCount() == 1) {
			std::string direction = option->Name().substr(9);
			if (direction != "ASC" && direction != "DESC") {
				throw MarloError("marlo: unknown sort direction '" + direction + "'; expected ASC or DESC");
			}
			bool descending = (direction == "DESC") != bottom;
			out_.order.push_back({BindExpression(option->Child(0)), descending});
		} else {
			ThrowUnsupported(*option, "(as a query option)");
		}
	}
}

} // namespace marlo
