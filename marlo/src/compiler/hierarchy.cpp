/*
 * Builds the SQL that reads a concept and its descendants as one UNION ALL, with one SELECT per
 * level that has a table to read. One column list, taken from the top concept, shapes every
 * branch, and each branch adds its level's name and its key as text. Where some level numbers its
 * own entities, rows also carry a key prefixed with the concept that numbers them. The levels
 * whose prefix is not their own name are handed back as pairs, the form in which CanonicalEnd
 * takes the renames it applies to "name:key" texts.
 */
#include "marlo/compiler/hierarchy.hpp"

#include "marlo/common/sql_text.hpp"
#include "marlo/common/text.hpp"
#include "marlo/compiler/binder.hpp"

#include <set>

namespace marlo {

namespace {

// The columns a concept's rows give: its keys, then every property and reference column of its lineage.
std::vector<std::string> HierarchyColumns(const SemanticCatalog &catalog, const Concept &concept_ref,
                                          bool keys_only) {
	std::vector<std::string> columns;
	std::set<std::string> seen;
	// Names are compared without case and the first spelling wins; an empty column name is
	// dropped.
	auto add = [&](const std::string &column) {
		if (!column.empty() && seen.insert(ToLower(column)).second) {
			columns.push_back(column);
		}
	};
	for (const auto &key : concept_ref.key_columns) {
		add(key);
	}
	add(KeyColumnOf(concept_ref));
	if (keys_only) {
		return columns;
	}
	for (const Concept *ancestor : catalog.LineageOf(concept_ref.name)) {
		for (const ConceptProperty *property : catalog.PropertiesOf(ancestor->name)) {
			add(property->column);
		}
		for (const Relationship *relationship : catalog.RelationshipsOf(ancestor->name)) {
			if (relationship->mapping.kind == MappingString::Kind::FK) {
				add(relationship->mapping.column);
			}
		}
	}
	return columns;
}

bool TableHasColumn(const CompileEnvironment *environment, const std::string &table, const std::string &column) {
	// With no lookup to ask, every column counts as present and is read by name.
	if (!environment || !environment->column_type) {
		return true;
	}
	return environment->column_type(table, column).has_value();
}

} // namespace

std::optional<HierarchyRows> HierarchyRowsOf(const SemanticCatalog &catalog, const CompileEnvironment *environment,
                                             const Concept &concept_ref, bool keys_only) {
	std::vector<const Concept *> below = catalog.DescendantsOf(concept_ref.name);
	if (below.empty()) {
		return std::nullopt;
	}
	HierarchyRows rows;
	rows.levels.push_back(&concept_ref);
	// Runs parallel to rows.levels; null means the level shares the top concept's keys.
	std::vector<const Concept *> identities {nullptr};
	for (const Concept *level : below) {
		if (level->synthetic || level->table.empty() || catalog.FindView(level->name)) {
			continue;
		}
		rows.levels.push_back(level);
		const Concept *identity = catalog.KeyedOnItsOwnBelow(level->name, concept_ref.name);
		if (!identity && level->key_columns != concept_ref.key_columns) {
			// Other key columns number other entities, marked or not.
			identity = level;
		}
		identities.push_back(identity);
		// One such level is enough to give every branch the extra key, as UNION ALL needs equal
		// column counts.
		rows.global_key = rows.global_key || identity;
	}
	if (rows.levels.size() == 1) {
		return std::nullopt;
	}
	std::vector<std::string> columns = HierarchyColumns(catalog, concept_ref, keys_only);
	std::set<std::string> keys;
	for (const auto &key : concept_ref.key_columns) {
		keys.insert(ToLower(key));
	}
	keys.insert(ToLower(KeyColumnOf(concept_ref)));
	for (size_t i = 0; i < rows.levels.size(); i++) {
		const Concept &level = *rows.levels[i];
		const Concept *identity = identities[i];
		// The environment knows committed tables: a table it does not know (made in the open transaction) is
		// read as it stands.
		bool known = TableHasColumn(environment, level.table, KeyColumnOf(level));
		std::string select;
		for (const auto &column : columns) {
			// A level with its own identity gives NULL for the top concept's keys even if its
			// table has a column so named: those values number other entities.
			bool present = i == 0 || (!(identity && keys.count(ToLower(column))) &&
			                          (!known || TableHasColumn(environment, level.table, column)));
			// Branches pair by position, so a missing column must hold its place: a level without
			// "name" gives SELECT "id", NULL AS "name".
			select += (select.empty() ? "SELECT " : ", ") + (present ? QuoteIdentifier(column) : "NULL") +
			          (i == 0 || !present ? " AS " + QuoteIdentifier(column) : std::string());
		}
		std::string key = "CAST(" + QuoteIdentifier(KeyColumnOf(level)) + " AS VARCHAR)";
		select += ", " + QuoteLiteral(level.name) + " AS " + QuoteIdentifier(kLevel) + ", " + key + " AS " +
		          QuoteIdentifier(kLevelKey);
		if (rows.global_key) {
			// If Employee shares Person's keys, key 7 is 'Person:7' at both levels; a Robot keyed
			// on its own gives 'Robot:7'.
			const std::string &keyed_by = identity ? identity->name : concept_ref.name;
			select += ", concat(" + QuoteLiteral(keyed_by + ":") + ", " + key + ") AS " +
			          QuoteIdentifier(kHierarchyKey);
			if (keyed_by != level.name) {
				rows.renamed_ends.emplace_back(level.name, keyed_by);
			}
		}
		select += " FROM " + QuoteIdentifier(level.table);
		// Under one identity a key names one entity, whichever levels hold a row for it (a subtype's row may
		// mark an entity its parent's table holds): the row of the first level that holds the key stands for it.
		std::string earlier;
		// Only levels before this one are searched, so exactly the first holder of a key keeps its
		// row.
		for (size_t j = 0; j < i; j++) {
			if (identities[j] == identity) {
				earlier += (earlier.empty() ? "SELECT " : " UNION ALL SELECT ") +
				           QuoteIdentifier(KeyColumnOf(*rows.levels[j])) + " FROM " +
				           QuoteIdentifier(rows.levels[j]->table);
			}
		}
		if (!earlier.empty()) {
			select += " WHERE NOT EXISTS (SELECT 1 FROM (" + earlier + ") AS \"__marlo_earlier\"(\"k\") WHERE " +
			          "\"__marlo_earlier\".\"k\" = " + QuoteIdentifier(level.table) + "." +
			          QuoteIdentifier(KeyColumnOf(level)) + ")";
		}
		rows.sql += (rows.sql.empty() ? "" : " UNION ALL ") + select;
	}
	return rows;
}

std::string CanonicalEnd(const std::string &end_sql, const std::vector<std::pair<std::string, std::string>> &renamed) {
	if (renamed.empty()) {
		return end_sql;
	}
	std::string sql = "CASE";
	for (const auto &name : renamed) {
		std::string prefix = name.first + ":";
		// For the pair (Employee, Person), 'Employee:7' loses its 9-character prefix and becomes
		// 'Person:7'; the colon stops a name from matching a longer one.
		sql += " WHEN starts_with(" + end_sql + ", " + QuoteLiteral(prefix) + ") THEN concat(" +
		       QuoteLiteral(name.second + ":") + ", substr(" + end_sql + ", length(" + QuoteLiteral(prefix) + ") + 1))";
	}
	return sql + " ELSE " + end_sql + " END";
}

} // namespace marlo
