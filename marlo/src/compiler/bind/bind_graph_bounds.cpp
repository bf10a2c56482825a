// Node sets handed to the graph computation. A graph call restricted to a few
// nodes (distance from one source, the similarity rows of one node) would
// otherwise compute over every node and let the join drop the rest. Once the
// block's conditions are bound, each node column restricted by a filtered node
// variable, or by a concept other than the graph's node concept, gets the keys
// that can reach it: the variable's rows under the conditions that read that
// variable alone. That is a superset of the rows the query keeps (its other
// conditions still apply to the join), so the answer is unchanged. The call then
// becomes marlo_graph_rows with the key lists read by scalar subqueries in the
// same statement: same transaction, same parameters, same CTEs as the query;
// polled (polled_call.hpp) so that a statement interrupt stops the work.
#include "marlo/common/polled_call.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/graph_algorithms/catalogue.hpp"
#include "marlo/graph_algorithms/narrowed.hpp"

namespace marlo {

namespace {

namespace ga = graph_algorithms;

// Key types whose text names exactly one value and equal values by equal text: a key list sent as text
// then finds exactly the nodes the typed join would meet.
bool TextIsExact(const std::string &type) {
	static const char *const exact[] = {"VARCHAR", "BIGINT",   "INTEGER",   "SMALLINT",  "TINYINT", "HUGEINT",
	                                    "UBIGINT", "UINTEGER", "USMALLINT", "UTINYINT", "UHUGEINT", "UUID"};
	for (const char *name : exact) {
		if (type == name) {
			return true;
		}
	}
	return false;
}

std::string KeyList(const std::string &key, const std::string &from) {
	return "(SELECT coalesce(list(CAST(" + key + " AS VARCHAR)), CAST([] AS VARCHAR[])) FROM " + from + ")";
}

} // namespace

std::optional<std::string> QueryBinder::NodeSetKeys(const GraphNodeSet &set, const Concept &node_concept,
                                                    const std::optional<std::string> &key_type) {
	const Concept *concept_ptr = set.named;
	const Variable *variable = nullptr;
	if (!concept_ptr) {
		auto found = variables_.find(set.variable);
		if (found == variables_.end() || found->second.primitive || !found->second.concept_ptr) {
			return std::nullopt;
		}
		variable = &found->second;
		concept_ptr = variable->concept_ptr;
	}
	if (key_type) {
		// Node columns are typed: the set's key must be of that same type, one whose text is exact.
		auto type = environment_.column_type ? environment_.column_type(concept_ptr->table, KeyColumnOf(*concept_ptr))
		                                     : std::nullopt;
		if (!type || *type != *key_type || !TextIsExact(*type)) {
			return std::nullopt;
		}
	}
	if (!variable) {
		if (concept_ptr == &node_concept) {
			return std::nullopt;
		}
		return KeyList(QuoteIdentifier(KeyColumnOf(*concept_ptr)), QuoteIdentifier(concept_ptr->table));
	}
	const RowSource *rows = nullptr;
	for (const RowSource &source : out_.sources) {
		if (source.alias == variable->alias && source.role == SourceRole::VARIABLE && !source.bare) {
			rows = &source;
		}
	}
	if (!rows) {
		// A variable of an enclosing query: its rows are not this block's to read.
		return std::nullopt;
	}
	std::string where;
	for (const BoundCondition &condition : out_.conditions) {
		const BoundExpr &expr = condition.expr;
		if (expr.aliases.size() == 1 && *expr.aliases.begin() == variable->alias && !expr.has_aggregate &&
		    !expr.has_window) {
			where += (where.empty() ? " WHERE " : " AND ") + expr.Sql();
		}
	}
	if (where.empty() && concept_ptr == &node_concept) {
		return std::nullopt;
	}
	std::string alias = QuoteIdentifier(variable->alias);
	return KeyList(alias + "." + QuoteIdentifier(KeyColumnOf(*concept_ptr)), rows->relation + " AS " + alias + where);
}

void QueryBinder::BindGraphBounds() {
	for (const GraphCallBounds &call : graph_calls_) {
		const ga::AlgorithmSpec *spec = ga::FindAlgorithm(call.algorithm);
		const Concept *node_concept = catalog_.FindConcept(call.node_concept);
		if (!spec || !node_concept || !ga::NarrowsComputation(call.algorithm) || spec->columns.size() > 3) {
			continue;
		}
		std::vector<std::string> keys(3, "CAST(NULL AS VARCHAR[])");
		bool bounded = false;
		for (size_t c = 0; c < call.sets.size(); c++) {
			for (const GraphNodeSet &set : call.sets[c]) {
				if (auto list = NodeSetKeys(set, *node_concept, call.key_type)) {
					keys[c] = *list;
					bounded = true;
					break;
				}
			}
		}
		if (!bounded) {
			continue;
		}
		std::string select;
		size_t node_field = 0;
		for (const ga::ColumnSpec &column : spec->columns) {
			std::string field;
			if (column.type == ga::ColumnType::NODE) {
				field = "n" + std::to_string(node_field++);
			} else {
				field = column.type == ga::ColumnType::FLOAT ? "f" : "i";
			}
			std::string value = "struct_extract(\"r\", " + QuoteLiteral(field) + ")";
			if (column.type == ga::ColumnType::NODE && call.key_type) {
				value = "CAST(" + value + " AS " + *call.key_type + ")";
			}
			select += std::string(select.empty() ? "" : ", ") + value + " AS " + QuoteIdentifier(column.name);
		}
		for (RowSource &source : out_.sources) {
			if (source.alias == call.graph_alias) {
				source.relation = "(SELECT " + select + " FROM " +
				                  PolledGraphRows(QuoteLiteral(call.options) + ", " + keys[0] + ", " + keys[1] +
				                                  ", " + keys[2]) +
				                  ")";
			}
		}
	}
	graph_calls_.clear();
}

} // namespace marlo
