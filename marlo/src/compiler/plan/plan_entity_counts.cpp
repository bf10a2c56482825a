// Counts of entities that count rows.
//
// count(v) counts the distinct keys of v among a block's rows, and a distinct count hashes every key. Where
// DuckDB keeps the rows of v's table one entity each (a PRIMARY KEY over its key, the key NOT NULL; the
// binder marks such a count), and no row of that table comes back twice among the rows the count sees, each
// row is a different entity: the count is the number of rows. A row of v's table comes back at most once
// when every other row source of the block is a table joined on its own single-column primary key equal to
// a value of rows already known to come back at most once (v's, or another such table's): each row then
// finds at most one partner. Derived tables of the planner's own add no row (each is grouped by the keys it
// is joined on, or has one row). Any other source (a lookup of a member, a bridge, a view) keeps the
// distinct count.
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/bound_query.hpp"

#include <functional>
#include <map>
#include <set>

namespace marlo {

namespace {

using RowsOfOne = std::function<bool(const std::string &alias)>;

bool CountRowsIn(SelectPlan &plan, const CompileEnvironment &environment);

// The aliases of the columns `node` reads; false when it reads what no node shows (a nested block, text that
// may name a row source).
bool ColumnsRead(const BoundNode &node, std::set<std::string> &aliases) {
	bool shown = true;
	VisitNodes(node, [&](const BoundNode &inner) {
		if (inner.kind == BoundNodeKind::COLUMN_REF) {
			aliases.insert(inner.Cast<BoundColumnRef>().alias);
		} else if (inner.kind == BoundNodeKind::SUBQUERY ||
		           (inner.kind == BoundNodeKind::SQL_TEXT &&
		            inner.Cast<BoundSqlText>().sql.find('"') != std::string::npos)) {
			shown = false;
		}
	});
	return shown;
}

// The conjuncts of a list of conditions, ANDs opened.
void Conjuncts(const BoundNode &node, std::vector<const BoundNode *> &out) {
	if (node.kind == BoundNodeKind::CONJUNCTION && !node.Cast<BoundConjunction>().disjunction) {
		for (const auto &operand : node.Cast<BoundConjunction>().operands) {
			Conjuncts(*operand, out);
		}
		return;
	}
	out.push_back(&node);
}

// Whether each row of `alias`'s table comes back at most once among the plan's rows (see the file's text).
bool RowsOfOneTable(const SelectPlan &plan, const std::string &alias, const CompileEnvironment &environment) {
	std::set<std::string> known;
	std::vector<const RowSource *> others;
	for (const auto &entry : plan.from) {
		if (!entry.source.derived.empty()) {
			continue;
		}
		// A table read by its name: a relation in parentheses (a union of subtypes' rows, a view's text) is not.
		const std::string &relation = entry.source.relation;
		const bool table = relation.size() > 2 && relation.front() == '"' && relation.back() == '"';
		if (entry.source.alias == alias) {
			if (!table) {
				return false;
			}
			known.insert(alias);
		} else if (!table || !environment.unique_key) {
			return false;
		} else {
			others.push_back(&entry.source);
		}
	}
	if (known.empty()) {
		return false;
	}
	std::vector<const BoundNode *> conditions;
	for (const auto &expr : plan.where) {
		Conjuncts(expr.Node(), conditions);
	}
	for (const auto &entry : plan.from) {
		for (const auto &expr : entry.on) {
			Conjuncts(expr.Node(), conditions);
		}
	}
	// The partner of `source` is one row at most: its primary key equals a value of the rows known so far.
	auto joined_on_key = [&](const RowSource &source) {
		for (const BoundNode *condition : conditions) {
			if (condition->kind != BoundNodeKind::COMPARISON || condition->Cast<BoundBinary>().op != "=") {
				continue;
			}
			const auto &equality = condition->Cast<BoundBinary>();
			for (int side = 0; side < 2; side++) {
				const BoundNode &key = side == 0 ? *equality.left : *equality.right;
				const BoundNode &value = side == 0 ? *equality.right : *equality.left;
				if (key.kind != BoundNodeKind::COLUMN_REF || key.Cast<BoundColumnRef>().alias != source.alias) {
					continue;
				}
				std::set<std::string> read;
				if (!ColumnsRead(value, read)) {
					continue;
				}
				bool from_known = true;
				for (const auto &other : read) {
					from_known = from_known && known.count(other) > 0;
				}
				std::vector<std::string> column(1, key.Cast<BoundColumnRef>().column);
				if (from_known && environment.unique_key(UnquoteIdentifierText(source.relation), column)) {
					return true;
				}
			}
		}
		return false;
	};
	for (bool progress = true; progress && known.size() < others.size() + 1;) {
		progress = false;
		for (const RowSource *source : others) {
			if (!known.count(source->alias) && joined_on_key(*source)) {
				known.insert(source->alias);
				progress = true;
			}
		}
	}
	return known.size() == others.size() + 1;
}

// COUNT(DISTINCT key) FILTER (...) becomes COUNT(*) FILTER (...): the key goes, its text with it.
void CountRows(BoundFunction &count) {
	std::vector<std::string> texts;
	texts.push_back("COUNT(*" + count.texts[1]);
	texts.insert(texts.end(), count.texts.begin() + 2, count.texts.end());
	count.texts = std::move(texts);
	count.arguments.erase(count.arguments.begin());
}

// Rewrites the marked counts in `expr` whose rows `rows_of_one` vouches for (null: none) and walks the
// nested blocks in it.
bool CountRowsIn(BoundNode &expr, const RowsOfOne *rows_of_one, const CompileEnvironment &environment) {
	bool rested = false;
	VisitNodes(expr, [&](BoundNode &node) {
		if (node.kind == BoundNodeKind::SUBQUERY) {
			rested = CountEntityRows(*node.Cast<BoundSubquery>().block, environment) || rested;
			return;
		}
		if (node.kind != BoundNodeKind::FUNCTION || node.Cast<BoundFunction>().name != kEntityCount) {
			return;
		}
		auto &call = node.Cast<BoundFunction>();
		if (call.texts[0].rfind("COUNT(*", 0) == 0) {
			// Counted as rows already (a block compiled on its own, nested here): this SQL rests on it too.
			rested = true;
			return;
		}
		if (!rows_of_one || call.arguments.empty() || call.texts.size() != call.arguments.size() + 1 ||
		    call.texts[0] != "COUNT(DISTINCT ") {
			return;
		}
		std::set<std::string> read;
		if (ColumnsRead(*call.arguments[0], read) && read.size() == 1 && (*rows_of_one)(*read.begin())) {
			CountRows(call);
			rested = true;
		}
	});
	return rested;
}

bool CountRowsIn(std::vector<BoundExpr> &list, const RowsOfOne *rows_of_one, const CompileEnvironment &environment) {
	bool rested = false;
	for (auto &expr : list) {
		rested = CountRowsIn(*expr.node, rows_of_one, environment) || rested;
	}
	return rested;
}

bool CountRowsIn(SelectPlan &plan, const CompileEnvironment &environment) {
	bool rested = false;
	for (auto &entry : plan.from) {
		for (auto &derived : entry.source.derived) {
			rested = CountRowsIn(derived, environment) || rested;
		}
	}
	std::map<std::string, bool> answers;
	RowsOfOne rows_of_one = [&](const std::string &alias) {
		auto found = answers.find(alias);
		if (found == answers.end()) {
			found = answers.emplace(alias, RowsOfOneTable(plan, alias, environment)).first;
		}
		return found->second;
	};
	for (auto &projection : plan.projections) {
		rested = CountRowsIn(*projection.expr.node, &rows_of_one, environment) || rested;
	}
	for (auto &entry : plan.from) {
		// Conditions of a join hold no aggregate of this block, only nested blocks.
		rested = CountRowsIn(entry.on, nullptr, environment) || rested;
	}
	rested = CountRowsIn(plan.where, nullptr, environment) || rested;
	rested = CountRowsIn(plan.group_keys, nullptr, environment) || rested;
	rested = CountRowsIn(plan.having, &rows_of_one, environment) || rested;
	rested = CountRowsIn(plan.qualify, &rows_of_one, environment) || rested;
	for (auto &key : plan.order) {
		rested = CountRowsIn(*key.expr.node, &rows_of_one, environment) || rested;
	}
	return rested;
}

} // namespace

bool CountEntityRows(CompiledQuery &block, const CompileEnvironment &environment) {
	bool rested = false;
	for (auto &plan : block.select) {
		rested = CountRowsIn(plan, environment) || rested;
	}
	for (auto &member : block.members) {
		rested = CountEntityRows(member, environment) || rested;
	}
	for (auto &plan : block.projection) {
		rested = CountRowsIn(plan, environment) || rested;
	}
	return rested;
}

} // namespace marlo
