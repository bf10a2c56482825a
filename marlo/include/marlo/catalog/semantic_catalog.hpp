// The semantic catalog of one database instance: what the package registered
// about its model (concepts, their properties and relations, views and
// constraints). The compiler resolves every variable and member of a query
// against it. It knows nothing about DuckDB: nothing here checks that a table
// or column exists, because concepts are legitimately registered before their
// tables (solver outputs, CTE-backed and view concepts, traversal stubs).
//
// Every Register* call is an upsert on its key and never fails because the key
// was seen before. A refused registration (MarloError) stores nothing.
// Pointers returned by the Find* lookups stay valid until the next mutation;
// callers hold the engine's catalog lock for as long as they use them.
#pragma once

#include "marlo/catalog/mapping_string.hpp"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace marlo {

struct Concept {
	std::string name;
	std::string table;
	std::vector<std::string> key_columns;
	std::vector<std::string> parents;
	// No table of its own: rows come from a CTE of the query or a view of that name.
	bool synthetic = false;
	// A subtype that declares an identity of its own: its keys name other entities than its parents'
	// keys, even where the key columns carry the same names.
	bool own_identity = false;
};

struct ConceptProperty {
	std::string concept_name;
	std::string name;
	std::string column;
};

struct Relationship {
	std::string concept_name;
	std::string name;
	// Empty for a value bridge ("JV:").
	std::string target_concept;
	MappingString mapping;
	std::string mapping_text;
};

class SemanticCatalog {
public:
	// key_columns and parents arrive joined by ","; parents may be empty.
	void RegisterConcept(const std::string &name, const std::string &table, const std::string &key_columns,
	                     const std::string &parents);
	// The mark is remembered by name until Clear(): a mark that arrives before
	// its concept applies when the concept is registered, and re-registering a
	// marked concept keeps it synthetic.
	void MarkConceptSynthetic(const std::string &name);
	// Remembered by name until Clear(), like the synthetic mark.
	void MarkConceptOwnIdentity(const std::string &name);
	void RegisterProperty(const std::string &concept_name, const std::string &property, const std::string &column);
	void RegisterRelationship(const std::string &concept_name, const std::string &relationship,
	                          const std::string &target_concept, const std::string &mapping_text);
	// Not scoped by concept: relationship properties name a relationship by name.
	void RegisterRelationshipProperty(const std::string &relationship, const std::string &property);
	void RegisterView(const std::string &name, const std::string &sql);
	// A repeated name replaces the SQL and keeps the constraint's first position.
	void RegisterConstraint(const std::string &name, const std::string &sql);

	// Empties everything above, synthetic marks included.
	void Clear();

	const Concept *FindConcept(const std::string &name) const;
	bool IsSynthetic(const std::string &name) const;
	// Own member first, then the parents' breadth-first in declaration order;
	// the result names the concept the member was found on.
	const ConceptProperty *FindProperty(const std::string &concept_name, const std::string &property) const;
	const Relationship *FindRelationship(const std::string &concept_name, const std::string &relationship) const;
	// Breadth-first ancestors of a concept, itself first, each once, unknown parents skipped.
	std::vector<const Concept *> LineageOf(const std::string &concept_name) const;
	// Every concept whose parents lead up to `concept_name`, breadth-first, each once, the concept itself left
	// out. Empty at no cost for a concept that no registration names as a parent.
	std::vector<const Concept *> DescendantsOf(const std::string &concept_name) const;
	// A concept marked with its own identity met going up from `concept_name` (itself included) before
	// `ancestor`; nullptr when none is met or `ancestor` is not above it.
	const Concept *KeyedOnItsOwnBelow(const std::string &concept_name, const std::string &ancestor) const;
	// Properties registered directly on one concept, in the order first
	// registered: a whole variable projects its columns in this order.
	std::vector<const ConceptProperty *> PropertiesOf(const std::string &concept_name) const;
	// Relationships registered directly on one concept, ordered by name.
	std::vector<const Relationship *> RelationshipsOf(const std::string &concept_name) const;
	// Properties of a relationship, in the order first registered.
	const std::vector<std::string> &RelationshipProperties(const std::string &relationship) const;
	bool HasRelationshipProperty(const std::string &relationship, const std::string &property) const;
	const std::string *FindView(const std::string &name) const;
	const std::string *FindConstraint(const std::string &name) const;

	// Concepts ordered by name.
	const std::map<std::string, Concept> &Concepts() const {
		return concepts_;
	}
	// Constraints as (name, sql) in registration order.
	const std::map<std::pair<std::string, std::string>, ConceptProperty> &Properties() const {
		return properties_;
	}
	const std::map<std::pair<std::string, std::string>, Relationship> &Relationships() const {
		return relationships_;
	}
	const std::map<std::string, std::vector<std::string>> &AllRelationshipProperties() const {
		return relationship_properties_;
	}
	const std::map<std::string, std::string> &Views() const {
		return views_;
	}
	const std::vector<std::pair<std::string, std::string>> &Constraints() const {
		return constraints_;
	}

	std::size_t ConceptCount() const {
		return concepts_.size();
	}
	std::size_t PropertyCount() const {
		return properties_.size();
	}
	std::size_t RelationshipCount() const {
		return relationships_.size();
	}
	std::size_t RelationshipPropertyCount() const;
	std::size_t ViewCount() const {
		return views_.size();
	}
	std::size_t ConstraintCount() const {
		return constraints_.size();
	}

	// JSON object mapping constraint name to its SQL, in registration order; "{}" when empty.
	std::string ConstraintsJson() const;

private:
	// Remembers a mark by name and sets `flag` on the concept if it is already registered.
	void MarkConcept(const char *fn, std::set<std::string> &marks, bool Concept::*flag, const std::string &name);
	using MemberKey = std::pair<std::string, std::string>;

	template <class Member>
	const Member *FindInLineage(const std::map<MemberKey, Member> &members, const std::string &concept_name,
	                            const std::string &member) const;

	std::map<std::string, Concept> concepts_;
	std::set<std::string> synthetic_marks_;
	std::set<std::string> own_identity_marks_;
	// Every name some registration lists as a parent (kept until Clear(), also when a re-registration drops it).
	std::set<std::string> parent_names_;
	std::map<MemberKey, ConceptProperty> properties_;
	// Property names of each concept in the order first registered; an upsert keeps its place.
	std::map<std::string, std::vector<std::string>> property_order_;
	std::map<MemberKey, Relationship> relationships_;
	std::map<std::string, std::vector<std::string>> relationship_properties_;
	std::map<std::string, std::string> views_;
	std::vector<std::pair<std::string, std::string>> constraints_;
	std::map<std::string, std::size_t> constraint_positions_;
};

} // namespace marlo
