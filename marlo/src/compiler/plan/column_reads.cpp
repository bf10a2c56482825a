// Where a block reads one row source of the block around it. Rewrites that rename a row source or put
// another column in place of its key (a lone bridge read by its table's name, a join left out on a
// foreign key) and the test of what a correlated aggregate reads all walk the tree through here, nested
// blocks included: a nested block sees the sources of the blocks around it unless it declares a source
// of the same alias, which then hides the outer one.
//
// A relation that is text declares every alias it reads (a table, a view, a table-function call over
// rows of its own), and a CTE stands outside every block: neither reads a block's sources.
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/bound_query.hpp"

namespace marlo {

namespace {

using Visit = std::function<void(BoundColumnRef &)>;

bool ReadsIn(BoundNode &node, const std::string &alias, const Visit &visit) {
	bool shown = true;
	switch (node.kind) {
	case BoundNodeKind::COLUMN_REF: {
		auto &ref = node.Cast<BoundColumnRef>();
		if (ref.alias == alias) {
			visit(ref);
		}
		break;
	}
	case BoundNodeKind::SQL_TEXT:
		shown = !ReadsAlias(node.Cast<BoundSqlText>().sql, alias);
		break;
	case BoundNodeKind::FUNCTION:
		for (const auto &text : node.Cast<BoundFunction>().texts) {
			shown = shown && !ReadsAlias(text, alias);
		}
		break;
	case BoundNodeKind::SUBQUERY:
		shown = ForEachReadOf(*node.Cast<BoundSubquery>().block, alias, visit);
		break;
	default:
		break;
	}
	node.ForEachChild([&](std::unique_ptr<BoundNode> &child) {
		if (child) {
			shown = ReadsIn(*child, alias, visit) && shown;
		}
	});
	return shown;
}

bool ReadsIn(std::vector<BoundExpr> &expressions, const std::string &alias, const Visit &visit) {
	bool shown = true;
	for (auto &expr : expressions) {
		shown = ReadsIn(*expr.node, alias, visit) && shown;
	}
	return shown;
}

} // namespace

bool ForEachReadOf(BoundNode &node, const std::string &alias, const Visit &visit) {
	return ReadsIn(node, alias, visit);
}

bool ForEachReadOf(const BoundNode &node, const std::string &alias,
                   const std::function<void(const BoundColumnRef &)> &visit) {
	// The walk changes nothing; the rewrites share it, so it hands out references they may change.
	return ReadsIn(const_cast<BoundNode &>(node), alias, [&](BoundColumnRef &ref) { visit(ref); });
}

bool ForEachReadOf(SelectPlan &plan, const std::string &alias, const Visit &visit) {
	for (const auto &entry : plan.from) {
		if (entry.source.alias == alias) {
			return true;
		}
	}
	bool shown = true;
	for (auto &projection : plan.projections) {
		shown = ReadsIn(*projection.expr.node, alias, visit) && shown;
	}
	for (auto &entry : plan.from) {
		shown = ReadsIn(entry.on, alias, visit) && shown;
		for (auto &derived : entry.source.derived) {
			shown = ForEachReadOf(derived, alias, visit) && shown;
		}
	}
	shown = ReadsIn(plan.where, alias, visit) && shown;
	shown = ReadsIn(plan.group_keys, alias, visit) && shown;
	shown = ReadsIn(plan.having, alias, visit) && shown;
	shown = ReadsIn(plan.qualify, alias, visit) && shown;
	for (auto &key : plan.order) {
		shown = ReadsIn(*key.expr.node, alias, visit) && shown;
	}
	return shown;
}

bool ForEachReadOf(CompiledQuery &block, const std::string &alias, const Visit &visit) {
	bool shown = true;
	for (auto &plan : block.select) {
		shown = ForEachReadOf(plan, alias, visit) && shown;
	}
	for (auto &member : block.members) {
		shown = ForEachReadOf(member, alias, visit) && shown;
	}
	// The operation's own projections read only its combined rows.
	return shown;
}

} // namespace marlo
