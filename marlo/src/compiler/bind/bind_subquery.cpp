// The parts of a query that are subqueries of their own: a negation over
// variables (or relationship calls) of its own, a relationship call inside an
// expression, an aggregate over variables nothing else reads, a count compared
// with 0, and a QUERY nested in an expression. Each part is bound by a binder
// of its own whose unknown variables are those of the query around it, so its
// SQL is correlated through exactly the outer variables it reads.
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/literal.hpp"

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

// The name inside a quoted identifier.
std::string UnquoteIdentifierText(const std::string &quoted) {
	std::string name;
	for (size_t i = 1; i + 1 < quoted.size(); i++) {
		name += quoted[i];
		if (quoted[i] == '"') {
			i++;
		}
	}
	return name;
}

void ReplaceAll(std::string &text, const std::string &from, const std::string &to) {
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
		text.replace(at, from.size(), to);
	}
}

} // namespace

QueryBinder::QueryBinder(QueryBinder &outer)
    : catalog_(outer.catalog_), environment_(outer.environment_), union_member_(false) {
	outer_ = &outer;
	scopes_ = outer.scopes_;
}

std::string QueryBinder::BindPartSelect(const Record &part, const std::vector<const Record *> &conditions,
                                        const std::function<std::string(QueryBinder &)> &project,
                                        std::set<std::string> &outer_aliases) {
	QueryBinder child(*this);
	child.part_ = &part;
	auto owned = scopes_->owned.find(&part);
	if (owned != scopes_->owned.end()) {
		for (const Record *declaration : owned->second) {
			child.DeclareVariable(*declaration);
		}
	}
	child.BindFilterList(conditions);
	std::string projection = project(child);
	BoundSelect bound = std::move(child.out_);
	bound.projections.clear();
	bound.projections.push_back({projection, std::string()});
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
	SelectPlan plan = PlanSelect(std::move(bound));
	if (plan.from.size() == 1 && plan.from[0].source.role == SourceRole::BRIDGE &&
	    plan.from[0].source.relation.size() > 2 && plan.from[0].source.relation.front() == '"') {
		// A lone bridge row is read from its table by its own name, the form the package's
		// anti-join rewrite recognises.
		RowSource &bridge = plan.from[0].source;
		std::string table = UnquoteIdentifierText(bridge.relation);
		if (!FindVariable(table)) {
			std::string from = QuoteIdentifier(bridge.alias) + ".";
			for (auto &condition : plan.where) {
				ReplaceAll(condition, from, bridge.relation + ".");
			}
			for (auto &projection_entry : plan.projections) {
				ReplaceAll(projection_entry.sql, from, bridge.relation + ".");
			}
			bridge.alias = table;
			bridge.bare = true;
		}
	}
	return EmitSelect(plan, false);
}

BoundExpr QueryBinder::BindExistsPart(const Record &part, const std::vector<const Record *> &conditions) {
	BoundExpr out;
	out.is_boolean = true;
	std::string select =
	    BindPartSelect(part, conditions, [](QueryBinder &) { return std::string("1"); }, out.aliases);
	out.sql = "EXISTS (" + select + ")";
	return out;
}

BoundExpr QueryBinder::BindNegation(const Record &record) {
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
	if (scopes_->Owns(record) || calls) {
		// The negated part has rows of its own: none of them may exist.
		out = BindExistsPart(record, conditions);
	} else {
		out = BindExpression(record.Child(0));
	}
	out.is_boolean = true;
	out.sql = "NOT(" + out.sql + ")";
	return out;
}

BoundExpr QueryBinder::BindCallExists(const Record &record) {
	return BindExistsPart(record, std::vector<const Record *>(1, &record));
}

BoundExpr QueryBinder::BindPrivateAggregate(const Record &record) {
	std::vector<const Record *> conditions;
	if (const Record *filters = record.FindChild(RecordKind::FILTERS)) {
		for (const auto &filter : filters->Children()) {
			conditions.push_back(filter.get());
		}
	}
	BoundExpr out;
	std::string select = BindPartSelect(
	    record, conditions,
	    [&record](QueryBinder &child) {
		    BoundExpr aggregate = child.BindExpression(record);
		    child.projection_aliases_.insert(aggregate.aliases.begin(), aggregate.aliases.end());
		    return aggregate.sql;
	    },
	    out.aliases);
	// One value per row of the query around it, correlated through the outer variables it reads.
	out.sql = "(" + select + ")";
	return out;
}

bool QueryBinder::BindCountTest(const Record &record, BoundExpr &out) {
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
	    !scopes_->Owns(*count) || count->FindChild(RecordKind::GROUPS)) {
		return false;
	}
	std::vector<const Record *> conditions;
	for (const auto &child : count->Children()) {
		if (child->Kind() == RecordKind::FILTERS) {
			for (const auto &filter : child->Children()) {
				conditions.push_back(filter.get());
			}
		} else if (child->Kind() != RecordKind::CONCEPT_VAR && !(child->Kind() == RecordKind::CONSTANT &&
		                                                         child->Name() == "marlo_scalar_agg")) {
			// A count of values (not of variables) also asks that the value be present.
			return false;
		}
	}
	out = BindExistsPart(*count, conditions);
	if (op == "=" || op == "==") {
		out.sql = "NOT(" + out.sql + ")";
	}
	return true;
}

BoundExpr QueryBinder::BindNestedQuery(const Record &record) {
	if (record.Kind() != RecordKind::QUERY) {
		ThrowUnsupported(record, "(a set operation nested inside an expression)");
	}
	QueryBinder child(*this);
	child.own_scopes_ = AnalyseScopes(record);
	child.scopes_ = &child.own_scopes_;
	child.sharing_ = true;
	BoundSelect bound = child.BindQuery(record);
	BoundExpr out;
	for (const auto &condition : bound.conditions) {
		for (const auto &alias : condition.expr.aliases) {
			if (!child.source_aliases_.count(alias) && !child.variables_.count(alias)) {
				out.aliases.insert(alias);
			}
		}
	}
	if (!bound.ctes.empty()) {
		throw MarloError("marlo: a query nested inside an expression cannot carry CTEs of its own");
	}
	out.sql = "(" + EmitSelect(PlanSelect(std::move(bound)), false) + ")";
	return out;
}

} // namespace marlo
