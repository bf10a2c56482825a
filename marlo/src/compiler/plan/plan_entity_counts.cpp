// Counts of entities that count rows.
//
// count(v) counts the distinct keys of v among a block's rows, and a distinct count hashes every key. Where
// DuckDB keeps the rows of v's table one entity each (a PRIMARY KEY or UNIQUE constraint over its key, the key
// NOT NULL; the binder marks such a count), and the rows the count sees are that table's rows alone, each row
// is a different entity: the count is the number of rows. Derived tables of the planner's own add no row
// (each is grouped by the keys it is joined on, or has one row), so they may stand beside the table; any other
// source (a second variable, a lookup of a member, a bridge) may repeat a row and keeps the distinct count.
#include "marlo/compiler/bound_query.hpp"

namespace marlo {

namespace {

bool CountRowsIn(SelectPlan &plan);

// Whether every column `node` reads is one of `alias` (and it reads one).
bool ReadsOnly(BoundNode &node, const std::string &alias) {
	bool any = false;
	bool other = false;
	VisitNodes(node, [&](BoundNode &inner) {
		if (inner.kind == BoundNodeKind::COLUMN_REF) {
			any = true;
			other = other || inner.Cast<BoundColumnRef>().alias != alias;
		} else if (inner.kind == BoundNodeKind::SQL_TEXT && inner.Cast<BoundSqlText>().sql.find('"') != std::string::npos) {
			other = true;
		}
	});
	return any && !other;
}

// COUNT(DISTINCT key) FILTER (...) becomes COUNT(*) FILTER (...): the key goes, its text with it.
void CountRows(BoundFunction &count) {
	std::vector<std::string> texts;
	texts.push_back("COUNT(*" + count.texts[1]);
	texts.insert(texts.end(), count.texts.begin() + 2, count.texts.end());
	count.texts = std::move(texts);
	count.arguments.erase(count.arguments.begin());
}

// Rewrites the marked counts of `alias` in `expr` (empty alias: none) and walks the nested blocks in it.
bool CountRowsIn(BoundNode &expr, const std::string &alias) {
	bool rested = false;
	VisitNodes(expr, [&](BoundNode &node) {
		if (node.kind == BoundNodeKind::SUBQUERY) {
			rested = CountEntityRows(*node.Cast<BoundSubquery>().block) || rested;
			return;
		}
		if (node.kind != BoundNodeKind::FUNCTION) {
			return;
		}
		auto &call = node.Cast<BoundFunction>();
		if (call.name == kEntityCount && call.texts[0].rfind("COUNT(*", 0) == 0) {
			// Counted as rows already (a block compiled on its own, nested here): this SQL rests on it too.
			rested = true;
			return;
		}
		if (call.name == kEntityCount && !alias.empty() && !call.arguments.empty() && call.texts.size() == call.arguments.size() + 1 &&
		    call.texts[0] == "COUNT(DISTINCT " && ReadsOnly(*call.arguments[0], alias)) {
			CountRows(call);
			rested = true;
		}
	});
	return rested;
}

bool CountRowsIn(std::vector<BoundExpr> &list, const std::string &alias) {
	bool rested = false;
	for (auto &expr : list) {
		rested = CountRowsIn(*expr.node, alias) || rested;
	}
	return rested;
}

bool CountRowsIn(SelectPlan &plan) {
	bool rested = false;
	std::string alias;
	size_t tables = 0;
	for (auto &entry : plan.from) {
		if (!entry.source.derived.empty()) {
			for (auto &derived : entry.source.derived) {
				rested = CountRowsIn(derived) || rested;
			}
			continue;
		}
		tables++;
		// A table read by its name: a relation in parentheses (a union of subtypes' rows, a view's text) is not.
		if (!entry.source.relation.empty() && entry.source.relation.front() == '"') {
			alias = entry.source.alias;
		}
	}
	if (tables != 1) {
		alias.clear();
	}
	for (auto &projection : plan.projections) {
		rested = CountRowsIn(*projection.expr.node, alias) || rested;
	}
	for (auto &entry : plan.from) {
		// Conditions of a join hold no aggregate of this block, only nested blocks.
		rested = CountRowsIn(entry.on, std::string()) || rested;
	}
	rested = CountRowsIn(plan.where, std::string()) || rested;
	rested = CountRowsIn(plan.group_keys, std::string()) || rested;
	rested = CountRowsIn(plan.having, alias) || rested;
	rested = CountRowsIn(plan.qualify, alias) || rested;
	for (auto &key : plan.order) {
		rested = CountRowsIn(*key.expr.node, alias) || rested;
	}
	return rested;
}

} // namespace

bool CountEntityRows(CompiledQuery &block) {
	bool rested = false;
	for (auto &plan : block.select) {
		rested = CountRowsIn(plan) || rested;
	}
	for (auto &member : block.members) {
		rested = CountEntityRows(member) || rested;
	}
	for (auto &plan : block.projection) {
		rested = CountRowsIn(plan) || rested;
	}
	return rested;
}

} // namespace marlo
