/*
 * Builds the SQL text through which a graph walk reads the catalog's concepts and relationships,
 * with edges as "src" and "dst" and nodes as "node". RelationshipEdges turns one relationship
 * mapping into a SELECT, HierarchyEdges unites the declarations found along a concept's hierarchy,
 * and LabelledEdgeSelect does this for each step of a path request. No query runs here. Unknown
 * names and value relations throw while the text is built, but keys shared between entities show
 * up only when the text runs, through an error() call inside it.
 */
#include "marlo/compiler/walk_edges.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/hierarchy.hpp"

#include <set>
#include <unordered_set>

namespace marlo {

namespace {

const Concept &ConceptNamed(const SemanticCatalog &catalog, const std::string &name, const std::string &role) {
	const Concept *found = catalog.FindConcept(name);
	if (!found) {
		throw MarloError("marlo: unknown concept '" + name + "' as the " + role +
		                 " of a path; register it (synchronise the model) before walking it");
	}
	return *found;
}

// A bridge end as the key it stores: "Concept:key" ends keep what follows the first ':'.
std::string BridgeEnd(const std::string &column, bool qualified) {
	std::string quoted = QuoteIdentifier(column);
	// strpos counts from 1, so 'Person:42' has its ':' at 7 and substr from 8 gives '42'. Only the
	// first ':' splits, so 'A:b:c' gives 'b:c'. Text without a ':' gives position 0, and substr
	// from 1 keeps it whole.
	return qualified ? "substr(" + quoted + ", strpos(" + quoted + ", ':') + 1)" : quoted;
}

// A hierarchy where subtypes keyed on their own hold keys beside their parents' keeps the concept in
// its bridge ends ("Concept:key"), but a walk reads the bare key: two entities with the same key would
// be one node. The guard (a WHERE term) refuses the walk while such keys are in the tables, naming the
// concepts and the key; with one identity in the hierarchy it is empty and the walk pays nothing.
std::string SharedKeyGuard(const SemanticCatalog &catalog, const std::string &concept_name,
                           const std::string &relationship) {
	std::string root = NodeSpace(catalog, concept_name);
	std::vector<std::string> parts;
	std::set<std::string> owners;
	for (const auto &entry : catalog.Concepts()) {
		const Concept &member = entry.second;
		if (member.synthetic || member.table.empty() || member.key_columns.empty()) {
			continue;
		}
		bool below = member.name == root;
		for (const Concept *ancestor : catalog.LineageOf(member.name)) {
			below = below || ancestor->name == root;
		}
		if (!below) {
			continue;
		}
		// Members for which the catalog names no separately keyed concept count as the root's. The
		// same key in the root's table and in such a member's table then has one owner and is not
		// reported as shared.
		const Concept *own = member.name == root ? nullptr : catalog.KeyedOnItsOwnBelow(member.name, root);
		std::string owner = own ? own->name : root;
		owners.insert(owner);
		parts.push_back("SELECT CAST(" + QuoteIdentifier(KeyColumnOf(member)) + " AS VARCHAR) AS \"k\", " +
		                QuoteLiteral(owner) + " AS \"o\" FROM " + QuoteIdentifier(member.table));
	}
	// With a single owner the HAVING below could never hold, so the empty text tells the caller to
	// add no term.
	if (owners.size() < 2) {
		return std::string();
	}
	std::string keys;
	for (const auto &part : parts) {
		keys += (keys.empty() ? "" : " UNION ALL ") + part;
	}
	// Key '7' held by owners A and B gives one row with "A and B". Key '7' found twice under A
	// counts one distinct owner and drops out.
	std::string shared = "SELECT \"k\", string_agg(DISTINCT \"o\", ' and ' ORDER BY \"o\") AS \"owners\" FROM (" +
	                     keys + ") GROUP BY \"k\" HAVING count(DISTINCT \"o\") > 1";
	std::string message = "concat(" +
	                      QuoteLiteral("marlo: cannot walk '" + relationship + "' of " + concept_name +
	                                   ": entities of ") +
	                      ", min(\"owners\"), ' share the key ', min(\"k\"), " +
	                      QuoteLiteral(", and the walk would take them for one node; give the concepts keyed on "
	                                   "their own keys that do not overlap, or walk a relationship declared on "
	                                   "each of them") +
	                      ")";
	// An aggregate without GROUP BY returns one row even over no input, so the term is true when
	// no key is shared. A plain select from the shared keys would give NULL there, and the WHERE
	// would drop every edge.
	return "(SELECT CASE WHEN count(*) = 0 THEN true ELSE error(" + message + ") END FROM (" + shared + "))";
}

} // namespace

EdgeSelect RelationshipEdges(const SemanticCatalog &catalog, const std::string &concept_name,
                             const std::string &relationship, const CompileEnvironment *environment) {
	const Concept &source = ConceptNamed(catalog, concept_name, "source concept");
	const Relationship *found = catalog.FindRelationship(concept_name, relationship);
	if (!found) {
		throw MarloError("marlo: concept " + concept_name + " has no relationship '" + relationship +
		                 "' to walk; declare it on the concept or one of its parents and synchronise the model");
	}
	const MappingString &mapping = found->mapping;
	EdgeSelect edges;
	switch (mapping.kind) {
	case MappingString::Kind::FK: {
		std::string column = QuoteIdentifier(mapping.column);
		// Reads the table of the concept asked for, even when the relationship is inherited from a
		// parent.
		edges.sql = "SELECT " + QuoteIdentifier(KeyColumnOf(source)) + " AS \"src\", " + column + " AS \"dst\" FROM " +
		            QuoteIdentifier(source.table) + " WHERE " + column + " IS NOT NULL";
		return edges;
	}
	case MappingString::Kind::FKT: {
		const Concept &target = ConceptNamed(catalog, found->target_concept, "target concept");
		std::string column = QuoteIdentifier(mapping.column);
		// The foreign key lies in the target's table and points back at the source, so the column
		// is "src" and the target's own key is "dst".
		edges.sql = "SELECT " + column + " AS \"src\", " + QuoteIdentifier(KeyColumnOf(target)) + " AS \"dst\" FROM " +
		            QuoteIdentifier(target.table) + " WHERE " + column + " IS NOT NULL";
		return edges;
	}
	case MappingString::Kind::JT: {
		// Cutting a qualified end yields text, while the other end may keep another type. The flag
		// makes HierarchyEdges cast both ends before it unites the parts.
		edges.text_keys = mapping.source_qualified || mapping.target_qualified;
		// Without an environment the column cannot be looked up, so "field_1" is left out of the
		// select.
		edges.has_field = environment && environment->column_type &&
		                  environment->column_type(mapping.table, "field_1").has_value();
		std::string src = BridgeEnd(mapping.source_key, mapping.source_qualified);
		std::string dst = BridgeEnd(mapping.target_key, mapping.target_qualified);
		edges.sql = "SELECT " + src + " AS \"src\", " + dst + " AS \"dst\"" +
		            (edges.has_field ? ", \"field_1\"" : "") + " FROM " + QuoteIdentifier(mapping.table) + " WHERE " +
		            QuoteIdentifier(mapping.source_key) + " IS NOT NULL AND " + QuoteIdentifier(mapping.target_key) +
		            " IS NOT NULL";
		// A set, because both ends often share one node space, and the guard is then needed only
		// once.
		std::set<std::string> spaces;
		if (mapping.source_qualified) {
			spaces.insert(NodeSpace(catalog, concept_name));
		}
		if (mapping.target_qualified && !found->target_concept.empty()) {
			spaces.insert(NodeSpace(catalog, found->target_concept));
		}
		for (const auto &space : spaces) {
			std::string guard = SharedKeyGuard(catalog, space, relationship);
			// Can be joined with AND because the select above already ends in a WHERE.
			edges.sql += guard.empty() ? std::string() : " AND " + guard;
		}
		return edges;
	}
	case MappingString::Kind::JV:
		break;
	}
	throw MarloError("marlo: '" + relationship + "' of concept " + found->concept_name + " relates a concept to values (" +
	                 found->mapping_text + "), so it has no edges to walk");
}

EdgeSelect HierarchyEdges(const SemanticCatalog &catalog, const std::string &concept_name,
                          const std::string &relationship, const CompileEnvironment *environment) {
	// The topmost concept of the lineage that keeps the relationship under its own name.
	std::string root = concept_name;
	for (const Concept *ancestor : catalog.LineageOf(concept_name)) {
		const Relationship *own = catalog.FindRelationship(ancestor->name, relationship);
		// FindRelationship also finds inherited relationships, so the declaring concept is
		// compared by name. Later matches overwrite earlier ones, which needs LineageOf to list
		// nearer ancestors before farther ones.
		if (own && own->concept_name == ancestor->name) {
			root = ancestor->name;
		}
	}
	// Throws when the relationship is missing, so there is at least one part from here on.
	std::vector<EdgeSelect> parts {RelationshipEdges(catalog, root, relationship, environment)};
	std::unordered_set<std::string> seen {parts.front().sql};
	for (const auto &entry : catalog.Concepts()) {
		const Relationship *own = catalog.FindRelationship(entry.first, relationship);
		if (entry.first == root || !own || own->concept_name != entry.first) {
			continue;
		}
		for (const Concept *ancestor : catalog.LineageOf(entry.first)) {
			if (ancestor->name == root) {
				EdgeSelect part = RelationshipEdges(catalog, entry.first, relationship, environment);
				// Two concepts mapped to the same table and columns give the same text, and UNION
				// ALL would return each of their edges twice.
				if (seen.insert(part.sql).second) {
					parts.push_back(std::move(part));
				}
				break;
			}
		}
	}
	// A lone part is returned as it is, with its keys in their stored types.
	if (parts.size() == 1) {
		return parts.front();
	}
	EdgeSelect all;
	// Both flags must be known before any text is written, since the branches of a UNION ALL need
	// matching columns. A part without "field_1" supplies NULL in its place.
	for (const auto &part : parts) {
		all.text_keys = all.text_keys || part.text_keys;
		all.has_field = all.has_field || part.has_field;
	}
	for (const auto &part : parts) {
		std::string field = !all.has_field ? std::string()
		                    : part.has_field ? ", CAST(\"field_1\" AS VARCHAR) AS \"field_1\""
		                                     : ", CAST(NULL AS VARCHAR) AS \"field_1\"";
		std::string ends = all.text_keys ? "CAST(\"src\" AS VARCHAR) AS \"src\", CAST(\"dst\" AS VARCHAR) AS \"dst\""
		                                 : "\"src\", \"dst\"";
		all.sql += (all.sql.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + ends + field + " FROM (" +
		           part.sql + ")";
	}
	return all;
}

std::string NodeSpace(const SemanticCatalog &catalog, const std::string &concept_name) {
	std::string name = concept_name;
	std::unordered_set<std::string> seen;
	// Climbs by the first parent only: with C under B under A, C gives A. A name the catalog lacks
	// is returned unchanged, and the seen set ends the climb if the parents form a cycle.
	for (const Concept *found = catalog.FindConcept(name); found && !found->parents.empty() && seen.insert(name).second;
	     found = catalog.FindConcept(name)) {
		name = found->parents.front();
	}
	return name;
}

std::string TargetSpace(const SemanticCatalog &catalog, const std::string &concept_name, const std::string &relationship) {
	const Relationship *found = catalog.FindRelationship(concept_name, relationship);
	// Falls back to the concept's own space when the relationship is unknown or names no target.
	return NodeSpace(catalog, found && !found->target_concept.empty() ? found->target_concept : concept_name);
}

std::string ConceptNodeSelect(const SemanticCatalog &catalog, const std::string &concept_name, bool as_text) {
	const Concept &node = ConceptNamed(catalog, concept_name, "node concept");
	std::string key = QuoteIdentifier(KeyColumnOf(node));
	std::string rows = QuoteIdentifier(node.table);
	if (auto hierarchy = node.synthetic ? std::nullopt : HierarchyRowsOf(catalog, nullptr, node, true)) {
		// The entities of its subtypes are nodes of the concept too, each under the key its level stores.
		rows = "(" + hierarchy->sql + ")";
		if (hierarchy->global_key) {
			key = QuoteIdentifier(kLevelKey);
		}
	}
	return "SELECT " + (as_text ? "CAST(" + key + " AS VARCHAR)" : key) + " AS \"node\" FROM " + rows;
}

std::string LabelledEdgeSelect(const SemanticCatalog &catalog, const paths::RpqRequest &request) {
	std::vector<std::string> labels = request.Labels();
	std::string sql;
	for (const auto &spec : request.specs) {
		size_t label = 0;
		// The label becomes its position in Labels(), so with labels knows, likes a likes step
		// gets 1. The search has no bound and relies on Labels() holding the label of each spec.
		while (labels[label] != spec.label) {
			label++;
		}
		EdgeSelect edges = HierarchyEdges(catalog, spec.source_concept, spec.relationship, nullptr);
		// Steps may key their nodes with different types, so both ends are cast to text to let the
		// branches unite and the nodes compare equal.
		sql += (sql.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + std::to_string(label) +
		       " AS \"label\", CAST(\"src\" AS VARCHAR) AS \"src\", CAST(\"dst\" AS VARCHAR) AS \"dst\" FROM (" +
		       edges.sql + ")";
	}
	return "SELECT \"label\", \"src\", \"dst\" FROM (" + sql + ") ORDER BY \"label\", \"src\", \"dst\"";
}

std::string StartNodeSelect(const SemanticCatalog &catalog, const paths::RpqRequest &request) {
	// An empty text tells the caller that the request names no start concept.
	if (request.start_concept.empty()) {
		return std::string();
	}
	if (request.start_sql.empty()) {
		// Asks for keys as text, the form LabelledEdgeSelect gives both ends of its edges.
		return "SELECT DISTINCT \"node\" FROM (" + ConceptNodeSelect(catalog, request.start_concept, true) +
		       ") ORDER BY \"node\"";
	}
	// The filter selects the start concept's key in its first column.
	return "SELECT DISTINCT CAST(\"node\" AS VARCHAR) AS \"node\" FROM (" + request.start_sql +
	       ") AS \"__marlo_start\"(\"node\") ORDER BY \"node\"";
}

} // namespace marlo
