// The rows of a concept read as a whole: its own table's and those of every
// concept below it (subtypes of subtypes, several parents), each entity once.
// An entity lives in the table of the concept it was made as, so the rows are a
// plain UNION ALL of one scan per level, projected to the columns the concept
// reads; a level without one of them gives NULL.
//
// A level keyed on its own (a subtype that declares its identity) numbers other
// entities than the concept's key does: its rows hold NULL under the concept's
// key columns (a stored bare key never names them), and every row carries the
// hierarchy-global key "Concept:key" (the concept whose identity keys the row),
// which tells the entities of the hierarchy apart.
#pragma once

#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/compiler/compile_environment.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marlo {

// Column of the hierarchy-global key ("Concept:key" text) in rows whose levels are keyed apart.
constexpr const char *kHierarchyKey = "__marlo_key";
// Column of each row's key as its own level stores it, as text (a walk's node).
constexpr const char *kLevelKey = "__marlo_level_key";
// Column of the name of the concept each row was made as (whose table holds it).
constexpr const char *kLevel = "__marlo_level";

struct HierarchyRows {
	// One SELECT ... UNION ALL SELECT ..., every column named.
	std::string sql;
	// The rows carry kHierarchyKey: some level is keyed on its own.
	bool global_key = false;
	// Concept names a qualified bridge end may store for an entity, with the name the row's kHierarchyKey
	// carries for it, where the two differ (a subtype sharing the identity of the concept that keys it).
	std::vector<std::pair<std::string, std::string>> renamed_ends;
	// The concepts whose tables are read, the concept itself first.
	std::vector<const Concept *> levels;
};

// The concept's rows with those of its subtypes; nullopt when no registered concept with a table of its
// own descends from it (the concept's table is then its rows, and nothing changes).
// Every row carries kLevel and kLevelKey, and kHierarchyKey where some level is keyed on its own.
// `keys_only`: the key columns alone, with those.
std::optional<HierarchyRows> HierarchyRowsOf(const SemanticCatalog &catalog, const CompileEnvironment *environment,
                                             const Concept &concept_ref, bool keys_only = false);

// A qualified end's stored text with each renamed concept name replaced by the name its entity's
// kHierarchyKey carries: comparable with that key by equality.
std::string CanonicalEnd(const std::string &end_sql, const std::vector<std::pair<std::string, std::string>> &renamed);

} // namespace marlo
