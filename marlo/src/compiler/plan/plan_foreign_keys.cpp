// Joins left out because of a FOREIGN KEY constraint that DuckDB enforces.
//
// A child row whose column holds a value references exactly one parent row:
// the parent column is unique, and the constraint refuses any write that would
// leave a child value without its parent. So an inner join to a parent whose
// only use is its key adds no row and drops none but those whose column is
// NULL: the join goes, every read of the parent's key reads the child's column
// instead, and the join's own condition becomes "the column holds a value".
// When the column is NOT NULL as well, that condition goes too.
// The child is a concept variable (a relationship stored as a column) or the
// bridge row of a relationship call; dropping the endpoints of bridges lets a
// chain of hops join bridge to bridge.
//
// A key the engine was only told about (marlo_register_fk) is never enough: it
// was judged against the rows of that moment, and a later write can break it.
#include "marlo/compiler/bound_query.hpp"

#include <algorithm>
#include <cctype>

namespace marlo {

namespace {

bool SameName(const std::string &a, const std::string &b) {
	return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		       return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
	       });
}

// Every expression of a block, with the aliases it is known to read where the block keeps them. Row
// sources that are text and CTE bodies read none of the block's sources (see column_reads.cpp).
struct BlockParts {
	std::vector<std::pair<BoundExpr *, std::set<std::string> *>> expressions;

	explicit BlockParts(BoundSelect &out) {
		auto add = [&](BoundExpr &expr, std::set<std::string> *aliases = nullptr) {
			expressions.emplace_back(&expr, aliases);
		};
		for (auto &condition : out.conditions) {
			add(condition.expr, &condition.expr.aliases);
		}
		for (auto &projection : out.projections) {
			add(projection.expr);
		}
		for (auto &key : out.group_keys) {
			add(key);
		}
		for (auto &key : out.order) {
			add(key.expr);
		}
		for (auto &expr : out.qualify) {
			add(expr);
		}
		for (auto &expr : out.scalar_aggregates) {
			add(expr);
		}
		for (auto &per : out.per_aggregates) {
			add(per.aggregate);
			for (auto &key : per.keys) {
				add(key);
			}
			for (auto &condition : per.conditions) {
				add(condition.expr, &condition.expr.aliases);
			}
			for (auto &key : per.outer_keys) {
				add(key);
			}
		}
	}
};

} // namespace

void EliminateForeignKeyJoins(BoundSelect &block, const CompileEnvironment &environment) {
	for (size_t index = 0; index < block.foreign_key_joins.size(); index++) {
		const ForeignKeyJoin join = block.foreign_key_joins[index];
		if (join.parent_optional) {
			continue;
		}
		auto source = std::find_if(block.sources.begin(), block.sources.end(), [&](const RowSource &row) {
			return row.alias == join.parent_alias && row.role == SourceRole::VARIABLE;
		});
		auto child = std::find_if(block.sources.begin(), block.sources.end(),
		                          [&](const RowSource &row) { return row.alias == join.child_alias; });
		// Both sides inner: the key's own condition then filters rows in WHERE, never inside an ON.
		if (source == block.sources.end() || source->join != JoinKind::INNER || child == block.sources.end() ||
		    child->join != JoinKind::INNER) {
			continue;
		}
		auto own = std::find_if(block.conditions.begin(), block.conditions.end(),
		                        [&](const BoundCondition &condition) { return condition.id == join.condition; });
		if (own == block.conditions.end()) {
			continue;
		}
		auto parent_key = environment.foreign_key(join.child_table, join.child_column);
		if (!parent_key || !SameName(parent_key->parent_table, join.parent_table) ||
		    !SameName(parent_key->parent_column, join.parent_column)) {
			continue;
		}
		// The child's column stands for the parent's key in the results: it must be of the same type.
		if (!environment.column_type) {
			continue;
		}
		auto child_type = environment.column_type(join.child_table, join.child_column);
		auto parent_type = environment.column_type(join.parent_table, join.parent_column);
		if (!child_type || !parent_type || *child_type != *parent_type) {
			continue;
		}
		// Lookups of the parent's members read more than its key.
		bool anchored = std::any_of(block.sources.begin(), block.sources.end(), [&](const RowSource &row) {
			return row.role == SourceRole::LOOKUP && row.anchor == join.parent_alias;
		});
		if (anchored) {
			continue;
		}

		BoundSelect rewritten = block;
		auto rewritten_own = rewritten.conditions.begin() + (own - block.conditions.begin());
		BoundExpr present = Wrap("(", ColumnOf(join.child_alias, join.child_column), " IS NOT NULL)");
		rewritten_own->expr = std::move(present);
		rewritten_own->links = false;
		rewritten_own->tests_absence = false;
		bool reads_more = false;
		for (auto &entry : BlockParts(rewritten).expressions) {
			// Nested blocks read the parent's key too; text that names the parent may read anything of it.
			bool shown = ForEachReadOf(*entry.first->node, join.parent_alias, [&](BoundColumnRef &ref) {
				if (ref.column == join.parent_column) {
					ref.alias = join.child_alias;
					ref.column = join.child_column;
				} else {
					reads_more = true;
				}
			});
			reads_more = reads_more || !shown;
			if (entry.second && entry.second->erase(join.parent_alias)) {
				entry.second->insert(join.child_alias);
			}
		}
		if (reads_more) {
			continue;
		}
		if (parent_key->child_not_null) {
			// Every child row has its parent: the condition holds of every row, and DuckDB would only
			// take it for a filter when it estimates the join.
			rewritten.conditions.erase(rewritten_own);
		}
		rewritten.sources.erase(rewritten.sources.begin() + (source - block.sources.begin()));
		// A bridge that stood by the parent now stands by the row that holds the parent's key.
		for (auto &row : rewritten.sources) {
			if (row.role != SourceRole::BRIDGE) {
				continue;
			}
			if (row.anchor == join.parent_alias) {
				row.anchor = join.child_alias == row.alias ? row.other_anchor : join.child_alias;
			}
			if (row.other_anchor == join.parent_alias) {
				row.other_anchor = join.child_alias == row.alias ? row.anchor : join.child_alias;
			}
		}
		rewritten.left_out_joins = true;
		block = std::move(rewritten);
	}
}

} // namespace marlo
