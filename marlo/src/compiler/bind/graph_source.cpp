#include "marlo/compiler/graph_source.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/hierarchy.hpp"
#include "marlo/compiler/walk_edges.hpp"

#include <optional>
#include <utility>

namespace marlo {

namespace {

const Concept &GraphConcept(const SemanticCatalog &catalog, const std::string &name, const char *role,
                            const std::string &algorithm) {
	const Concept *found = catalog.FindConcept(name);
	if (!found) {
		throw MarloError("marlo: graph algorithm " + algorithm + " names the unknown " + role + " concept '" + name +
		                 "'; register it (synchronise the model) before running the algorithm");
	}
	return *found;
}

// A stored weight as a number. An empty weight is NULL (its edge is left out); a weight that spells no number
// (text such as '1,5') refuses the read, naming the edge and the value, rather than silently dropping its edge.
std::string WeightValue(const std::string &edge_key, const std::string &column, const Concept &edge,
                        const std::string &weight_rel) {
	std::string key = QuoteIdentifier(edge_key);
	std::string value = QuoteIdentifier(column);
	std::string message = "concat(" +
	                      QuoteLiteral("marlo: the graph weighs its edges by '" + weight_rel + "' of " + edge.name +
	                                   ", but edge ") +
	                      ", CAST(" + key + " AS VARCHAR), " + QuoteLiteral(" weighs '") + ", CAST(" + value +
	                      " AS VARCHAR), " +
	                      QuoteLiteral("', which is not a number; store the weights as numbers, or leave a weight "
	                                   "empty to leave its edge out") +
	                      ")";
	return "CASE WHEN " + value + " IS NULL THEN NULL ELSE coalesce(TRY_CAST(" + value + " AS DOUBLE), error(" +
	       message + ")) END";
}

// SELECT "edge", "weight" per edge row: a property column of the edge concept or a value relation.
std::string WeightSelect(const SemanticCatalog &catalog, const Concept &edge, const graph_algorithms::GraphCall &call) {
	if (const ConceptProperty *property = catalog.FindProperty(edge.name, call.weight_rel)) {
		std::string key = KeyColumnOf(edge);
		return "SELECT " + QuoteIdentifier(key) + " AS \"edge\", " +
		       WeightValue(key, property->column, edge, call.weight_rel) + " AS \"weight\" FROM " +
		       QuoteIdentifier(edge.table);
	}
	const Relationship *relation = catalog.FindRelationship(edge.name, call.weight_rel);
	if (relation && relation->mapping.kind == MappingString::Kind::JV) {
		const MappingString &mapping = relation->mapping;
		return "SELECT " + QuoteIdentifier(mapping.source_key) + " AS \"edge\", " +
		       WeightValue(mapping.source_key, mapping.value_column, edge, call.weight_rel) + " AS \"weight\" FROM " +
		       QuoteIdentifier(mapping.table);
	}
	throw MarloError("marlo: graph algorithm " + call.algorithm + " weighs edges by '" + call.weight_rel +
	                 "', which is neither a property nor a value relation of edge concept " + edge.name);
}

// The (table, column) that holds the node end of `relationship`'s rows, when the end is a plain key column (not a
// "Concept:key" text).
std::optional<std::pair<std::string, std::string>> EndColumn(const SemanticCatalog &catalog, const Concept &edge,
                                                             const std::string &relationship) {
	const Relationship *found = catalog.FindRelationship(edge.name, relationship);
	if (!found) {
		return std::nullopt;
	}
	const MappingString &mapping = found->mapping;
	switch (mapping.kind) {
	case MappingString::Kind::FK:
		return std::make_pair(edge.table, mapping.column);
	case MappingString::Kind::FKT: {
		const Concept *target = catalog.FindConcept(found->target_concept);
		if (target) {
			return std::make_pair(target->table, KeyColumnOf(*target));
		}
		return std::nullopt;
	}
	case MappingString::Kind::JT:
		if (!mapping.target_qualified) {
			return std::make_pair(mapping.table, mapping.target_key);
		}
		return std::nullopt;
	default:
		return std::nullopt;
	}
}

bool IsNumericType(const std::string &type) {
	static const char *const kNumeric[] = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT",
	                                       "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE"};
	for (const char *name : kNumeric) {
		if (type == name) {
			return true;
		}
	}
	return type.rfind("DECIMAL", 0) == 0;
}

bool IsWholeNumberType(const std::string &type) {
	return IsNumericType(type) && type != "FLOAT" && type != "DOUBLE" && type.rfind("DECIMAL", 0) != 0;
}

// Ends are matched to nodes by their text. An end column of another number type than the node key spells the
// same number otherwise (1.0 against 1, 1.5 against 1.500), and its edge would silently be lost: such an end is
// read as the node key's own text when it is exactly a value of the key's type, and as no node otherwise.
std::string EndsAsNodeKeys(const SemanticCatalog &catalog, const Concept &node, const Concept &edge,
                           const std::string &relationship, const std::string &select,
                           const CompileEnvironment *environment) {
	if (!environment || !environment->column_type) {
		return select;
	}
	std::optional<std::pair<std::string, std::string>> end = EndColumn(catalog, edge, relationship);
	if (!end) {
		return select;
	}
	std::optional<std::string> key_type = environment->column_type(node.table, KeyColumnOf(node));
	std::optional<std::string> end_type = environment->column_type(end->first, end->second);
	if (!key_type || !end_type || *key_type == *end_type || !IsNumericType(*key_type) || !IsNumericType(*end_type) ||
	    (IsWholeNumberType(*key_type) && IsWholeNumberType(*end_type))) {
		return select;
	}
	std::string as_key = "TRY_CAST(\"dst\" AS " + *key_type + ")";
	return "SELECT \"src\", CASE WHEN CAST(" + as_key + " AS " + *end_type + ") = \"dst\" THEN CAST(" + as_key +
	       " AS VARCHAR) END AS \"dst\" FROM (" + select + ")";
}

} // namespace

GraphSourceSelects GraphSourceSql(const SemanticCatalog &catalog, const graph_algorithms::GraphCall &call,
                                  const CompileEnvironment *environment) {
	const Concept &node = GraphConcept(catalog, call.node_concept, "node", call.algorithm);
	const Concept &edge = GraphConcept(catalog, call.edge_concept, "edge", call.algorithm);
	GraphSourceSelects selects;
	// The nodes and edges of a concept with subtypes are their entities too (hierarchy.hpp).
	auto rows_of = [&](const Concept &concept_ref, std::string &key) {
		key = QuoteIdentifier(KeyColumnOf(concept_ref));
		auto hierarchy = concept_ref.synthetic ? std::nullopt : HierarchyRowsOf(catalog, nullptr, concept_ref, true);
		if (!hierarchy) {
			return QuoteIdentifier(concept_ref.table);
		}
		if (hierarchy->global_key) {
			key = QuoteIdentifier(kLevelKey);
		}
		return "(" + hierarchy->sql + ")";
	};
	std::string key;
	std::string node_rows = rows_of(node, key);
	selects.nodes = "SELECT " + key + " AS \"key\" FROM " + node_rows + " WHERE " + key + " IS NOT NULL";
	// Each end relation gives (edge key, end key) pairs; an edge row joins its two ends by its key.
	EdgeSelect sources = HierarchyEdges(catalog, edge.name, call.src_rel, nullptr);
	EdgeSelect targets = HierarchyEdges(catalog, edge.name, call.dst_rel, nullptr);
	const Relationship *source_relation = catalog.FindRelationship(edge.name, call.src_rel);
	bool sources_are_edge_rows = source_relation && source_relation->concept_name == edge.name &&
	                             source_relation->mapping.kind == MappingString::Kind::FK;
	// Weights in a property column are read from the edge rows; weights in a value relation are not.
	bool weights_are_edge_rows = call.weighted && catalog.FindProperty(edge.name, call.weight_rel) != nullptr;
	if (call.weighted) {
		selects.weights = WeightSelect(catalog, edge, call);
	}
	std::string edge_key;
	std::string edge_rows = rows_of(edge, edge_key);
	if (!sources_are_edge_rows && !weights_are_edge_rows) {
		// An edge is a row of the edge concept: end rows whose edge key has no row there make no edge.
		selects.edge_rows =
		    "SELECT " + edge_key + " AS \"edge\" FROM " + edge_rows + " WHERE " + edge_key + " IS NOT NULL";
	}
	sources.sql = EndsAsNodeKeys(catalog, node, edge, call.src_rel, sources.sql, environment);
	targets.sql = EndsAsNodeKeys(catalog, node, edge, call.dst_rel, targets.sql, environment);
	selects.sources = sources.sql;
	selects.targets = targets.sql;
	std::string kept_sources = sources.sql;
	if (!selects.edge_rows.empty()) {
		kept_sources = "SELECT \"src\", \"dst\" FROM (" + sources.sql + ") AS \"e\" WHERE CAST(\"src\" AS VARCHAR) IN "
		               "(SELECT CAST(\"edge\" AS VARCHAR) FROM (" + selects.edge_rows + "))";
	}
	std::string sql = "SELECT CAST(\"s\".\"dst\" AS VARCHAR) AS \"src\", CAST(\"d\".\"dst\" AS VARCHAR) AS \"dst\", ";
	sql += call.weighted ? std::string("\"w\".\"weight\"") : std::string("CAST(1.0 AS DOUBLE)");
	sql += " AS \"weight\" FROM (" + kept_sources + ") AS \"s\" JOIN (" + targets.sql +
	       ") AS \"d\" ON CAST(\"s\".\"src\" AS VARCHAR) = CAST(\"d\".\"src\" AS VARCHAR)";
	if (call.weighted) {
		sql += " JOIN (" + selects.weights +
		       ") AS \"w\" ON CAST(\"w\".\"edge\" AS VARCHAR) = CAST(\"s\".\"src\" AS VARCHAR) WHERE \"w\".\"weight\" "
		       "IS NOT NULL";
	}
	selects.edges = sql;
	return selects;
}

} // namespace marlo
