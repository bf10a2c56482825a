/*
 * Holds a model's concepts, properties, relationships, views and constraints in memory and answers
 * lookups on them. Register calls check their names, then add an entry or replace the one already
 * there. Parents are linked by name, so a concept may be registered before its parents, and marks
 * may arrive before the concept they apply to. Member lookups try the concept itself and then walk
 * up its parents, with a seen set to end cycles. Many lookups return pointers into the catalog's
 * own containers, so callers must not keep them past Clear.
 */
#include "marlo/catalog/semantic_catalog.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/json_text.hpp"

#include <algorithm>
#include <deque>

namespace marlo {

namespace {

void RequireName(const char *function, const std::string &what, const std::string &value) {
	if (value.empty()) {
		throw MarloError(std::string(function) + ": the " + what + " is empty; pass a non-empty name");
	}
}

// Splits a ","-joined name list as the package writes it (no blanks around the
// commas). An empty list is allowed only where the caller says so.
std::vector<std::string> SplitNameList(const char *function, const std::string &what, const std::string &list,
                                       bool allow_empty) {
	std::vector<std::string> names;
	if (list.empty()) {
		if (!allow_empty) {
			throw MarloError(std::string(function) + ": the " + what + " list is empty; pass \"id\" when the concept has no identity");
		}
		return names;
	}
	// Each entry is checked as it is cut, so "a,,b" and the trailing comma in "a," are both
	// refused. Blanks are not trimmed: "a, b" gives "a" and " b".
	std::size_t start = 0;
	while (true) {
		auto end = list.find(',', start);
		names.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
		if (names.back().empty()) {
			throw MarloError(std::string(function) + ": the " + what + " list \"" + list +
			                 "\" has an empty entry; join the names by \",\" with nothing between two commas");
		}
		if (end == std::string::npos) {
			return names;
		}
		start = end + 1;
	}
}

bool IsBlank(const std::string &text) {
	return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

} // namespace

void SemanticCatalog::RegisterConcept(const std::string &name, const std::string &table,
                                      const std::string &key_columns, const std::string &parents) {
	constexpr const char *fn = "marlo_register_concept";
	RequireName(fn, "concept name", name);
	RequireName(fn, "table name of concept \"" + name + "\"", table);
	// Built in full before it is stored, so a list that fails to split leaves an earlier
	// registration of the same name untouched.
	Concept registered;
	registered.name = name;
	registered.table = table;
	registered.key_columns = SplitNameList(fn, "key column", key_columns, false);
	registered.parents = SplitNameList(fn, "parent concept", parents, true);
	// Marks can arrive before the concept, and a repeated registration builds a new object, so
	// both flags are read back from the mark sets.
	registered.synthetic = synthetic_marks_.count(name) > 0;
	registered.own_identity = own_identity_marks_.count(name) > 0;
	// Names are added here but removed only by Clear. One left over from a replaced registration
	// costs DescendantsOf a scan but adds no result, as that scan compares the current parents.
	parent_names_.insert(registered.parents.begin(), registered.parents.end());
	concepts_[name] = std::move(registered);
}

// Records the mark by name for a concept registered later, and sets the flag at once on one that
// already exists. Callers must pass a set and a flag that belong together, because RegisterConcept
// rebuilds the flag from that set.
void SemanticCatalog::MarkConcept(const char *fn, std::set<std::string> &marks, bool Concept::*flag,
                                  const std::string &name) {
	RequireName(fn, "concept name", name);
	marks.insert(name);
	auto found = concepts_.find(name);
	if (found != concepts_.end()) {
		found->second.*flag = true;
	}
}

void SemanticCatalog::MarkConceptSynthetic(const std::string &name) {
	MarkConcept("marlo_mark_concept_synthetic", synthetic_marks_, &Concept::synthetic, name);
}

void SemanticCatalog::MarkConceptOwnIdentity(const std::string &name) {
	MarkConcept("marlo_mark_concept_own_identity", own_identity_marks_, &Concept::own_identity, name);
}

void SemanticCatalog::RegisterProperty(const std::string &concept_name, const std::string &property,
                                       const std::string &column) {
	constexpr const char *fn = "marlo_register_property";
	RequireName(fn, "concept name", concept_name);
	RequireName(fn, "property name", property);
	auto inserted =
	    properties_.insert_or_assign({concept_name, property}, ConceptProperty {concept_name, property, column});
	// Only a new property joins the order list. Registering it again replaces the column but keeps
	// its first position, and PropertiesOf does not list it twice.
	if (inserted.second) {
		property_order_[concept_name].push_back(property);
	}
}

void SemanticCatalog::RegisterRelationship(const std::string &concept_name, const std::string &relationship,
                                           const std::string &target_concept, const std::string &mapping_text) {
	constexpr const char *fn = "marlo_register_relationship";
	RequireName(fn, "concept name", concept_name);
	RequireName(fn, "relationship name", relationship);
	MappingString mapping;
	// The parser knows only the mapping text, so its error is thrown again with the relationship
	// and concept it belongs to.
	try {
		mapping = MappingString::Parse(mapping_text);
	} catch (const MarloError &error) {
		throw MarloError(std::string(fn) + ": relationship \"" + relationship + "\" of concept \"" + concept_name +
		                 "\": " + error.what());
	}
	if (mapping.kind != MappingString::Kind::JV && target_concept.empty()) {
		throw MarloError(std::string(fn) + ": relationship \"" + relationship + "\" of concept \"" + concept_name +
		                 "\" has no target concept; only a \"JV:\" value bridge may leave the target empty");
	}
	relationships_[{concept_name, relationship}] =
	    Relationship {concept_name, relationship, target_concept, std::move(mapping), mapping_text};
}

// Filed under the relationship name alone, so relationships of the same name on different concepts
// share one list. Repeats are ignored and the first order is kept.
void SemanticCatalog::RegisterRelationshipProperty(const std::string &relationship, const std::string &property) {
	constexpr const char *fn = "marlo_register_relationship_property";
	RequireName(fn, "relationship name", relationship);
	RequireName(fn, "property name", property);
	auto &names = relationship_properties_[relationship];
	for (const auto &existing : names) {
		if (existing == property) {
			return;
		}
	}
	names.push_back(property);
}

void SemanticCatalog::RegisterView(const std::string &name, const std::string &sql) {
	constexpr const char *fn = "marlo_register_view";
	RequireName(fn, "view name", name);
	if (IsBlank(sql)) {
		throw MarloError(std::string(fn) + ": the SQL of view \"" + name + "\" is empty; pass one SELECT statement");
	}
	views_[name] = sql;
}

void SemanticCatalog::RegisterConstraint(const std::string &name, const std::string &sql) {
	RequireName("marlo_register_constraint", "constraint name", name);
	// The vector keeps registration order and the map holds each name's index in it. Replacing the
	// SQL keeps the constraint's place, and the indexes stay valid because single entries are not
	// erased.
	auto found = constraint_positions_.find(name);
	if (found != constraint_positions_.end()) {
		constraints_[found->second].second = sql;
		return;
	}
	constraint_positions_.emplace(name, constraints_.size());
	constraints_.emplace_back(name, sql);
}

// The containers must be emptied together: property_order_ names keys of properties_, and
// constraint_positions_ holds indexes into constraints_.
void SemanticCatalog::Clear() {
	concepts_.clear();
	synthetic_marks_.clear();
	own_identity_marks_.clear();
	parent_names_.clear();
	properties_.clear();
	property_order_.clear();
	relationships_.clear();
	relationship_properties_.clear();
	views_.clear();
	constraints_.clear();
	constraint_positions_.clear();
}

const Concept *SemanticCatalog::FindConcept(const std::string &name) const {
	auto found = concepts_.find(name);
	return found == concepts_.end() ? nullptr : &found->second;
}

// Reads the mark set and not the concept, so it also answers for a name that was marked but has
// not been registered.
bool SemanticCatalog::IsSynthetic(const std::string &name) const {
	return synthetic_marks_.count(name) > 0;
}

// Walks breadth first, so the concept comes first and nearer ancestors come before farther ones.
// If D has parents B and C, and both have parent A, the result is D, B, C, A, with A listed once.
// A name that is not registered is skipped.
std::vector<const Concept *> SemanticCatalog::LineageOf(const std::string &concept_name) const {
	std::vector<const Concept *> lineage;
	std::set<std::string> seen {concept_name};
	std::deque<std::string> pending {concept_name};
	while (!pending.empty()) {
		auto current = FindConcept(pending.front());
		pending.pop_front();
		if (!current) {
			continue;
		}
		lineage.push_back(current);
		for (const auto &parent : current->parents) {
			// Parents are model data: a cycle must end the walk, not loop forever.
			if (seen.insert(parent).second) {
				pending.push_back(parent);
			}
		}
	}
	return lineage;
}

std::vector<const Concept *> SemanticCatalog::DescendantsOf(const std::string &concept_name) const {
	std::vector<const Concept *> found;
	// Without a child naming it as parent, a concept has no descendants, so the scan over all
	// concepts is skipped; the same test in the loop spares it for leaves.
	if (!parent_names_.count(concept_name)) {
		return found;
	}
	// Seeding the set with the start keeps it out of its own result even when the parents form a
	// cycle.
	std::set<std::string> seen {concept_name};
	std::deque<std::string> pending {concept_name};
	while (!pending.empty()) {
		// Copied, not referenced, because pop_front destroys the element while the name is still
		// needed below.
		std::string current = pending.front();
		pending.pop_front();
		if (!parent_names_.count(current)) {
			continue;
		}
		for (const auto &entry : concepts_) {
			const auto &parents = entry.second.parents;
			if (std::find(parents.begin(), parents.end(), current) != parents.end() &&
			    seen.insert(entry.first).second) {
				found.push_back(&entry.second);
				pending.push_back(entry.first);
			}
		}
	}
	return found;
}

// Returns the first own-identity concept on some path from the concept up to the ancestor, or
// nullptr if there is none or the ancestor is not reached. With C under B under A, and both C and
// B marked, asking for C and A gives C. The start counts but the ancestor does not.
const Concept *SemanticCatalog::KeyedOnItsOwnBelow(const std::string &concept_name,
                                                   const std::string &ancestor) const {
	// Each path up from the concept, carrying the first own-identity concept met on it.
	std::vector<std::pair<const Concept *, const Concept *>> pending;
	if (const Concept *start = FindConcept(concept_name)) {
		pending.emplace_back(start, nullptr);
	}
	// The carried concept is part of the key, because reaching a concept with and without one are
	// different states. Seen by name alone, an unmarked path could hide a marked one that joins it
	// later.
	std::set<std::pair<std::string, const Concept *>> seen;
	while (!pending.empty()) {
		auto current = pending.back();
		pending.pop_back();
		if (!seen.insert({current.first->name, current.second}).second) {
			continue;
		}
		// Tested before own_identity is read, so the ancestor's own mark has no effect. An
		// unmarked path ends here while the other paths are still tried.
		if (current.first->name == ancestor) {
			if (current.second) {
				return current.second;
			}
			continue;
		}
		const Concept *own = current.second ? current.second : (current.first->own_identity ? current.first : nullptr);
		for (const auto &parent : current.first->parents) {
			if (const Concept *next = FindConcept(parent)) {
				pending.emplace_back(next, own);
			}
		}
	}
	return nullptr;
}

template <class Member>
const Member *SemanticCatalog::FindInLineage(const std::map<MemberKey, Member> &members,
                                             const std::string &concept_name, const std::string &member) const {
	// The concept's own member wins even when the concept itself was never
	// registered: members may arrive for a concept the compiler meets only as a name.
	auto own = members.find({concept_name, member});
	if (own != members.end()) {
		return &own->second;
	}
	// LineageOf lists nearer ancestors first, so the nearest one with the member wins; at equal
	// distance, the order in which the parents were declared decides.
	for (const auto *ancestor : LineageOf(concept_name)) {
		auto inherited = members.find({ancestor->name, member});
		if (inherited != members.end()) {
			return &inherited->second;
		}
	}
	return nullptr;
}

const ConceptProperty *SemanticCatalog::FindProperty(const std::string &concept_name,
                                                     const std::string &property) const {
	return FindInLineage(properties_, concept_name, property);
}

const Relationship *SemanticCatalog::FindRelationship(const std::string &concept_name,
                                                      const std::string &relationship) const {
	return FindInLineage(relationships_, concept_name, relationship);
}

namespace {

template <class Member>
std::vector<const Member *> MembersOf(const std::map<std::pair<std::string, std::string>, Member> &members,
                                      const std::string &concept_name) {
	std::vector<const Member *> result;
	// Keys sort by concept and then by member, so one concept's members are adjacent. The empty
	// string sorts before any other name, so lower_bound lands on the first of them, and the
	// result comes in name order.
	for (auto it = members.lower_bound({concept_name, std::string()});
	     it != members.end() && it->first.first == concept_name; ++it) {
		result.push_back(&it->second);
	}
	return result;
}

} // namespace

std::vector<const ConceptProperty *> SemanticCatalog::PropertiesOf(const std::string &concept_name) const {
	std::vector<const ConceptProperty *> result;
	auto order = property_order_.find(concept_name);
	if (order == property_order_.end()) {
		return result;
	}
	for (const auto &name : order->second) {
		// at() finds each name, because RegisterProperty fills properties_ before it records the
		// order and Clear empties both.
		result.push_back(&properties_.at({concept_name, name}));
	}
	return result;
}

std::vector<const Relationship *> SemanticCatalog::RelationshipsOf(const std::string &concept_name) const {
	return MembersOf(relationships_, concept_name);
}

const std::vector<std::string> &SemanticCatalog::RelationshipProperties(const std::string &relationship) const {
	// Static because a reference is returned; a local empty vector would be gone by the time the
	// caller reads it.
	static const std::vector<std::string> none;
	auto found = relationship_properties_.find(relationship);
	return found == relationship_properties_.end() ? none : found->second;
}

bool SemanticCatalog::HasRelationshipProperty(const std::string &relationship, const std::string &property) const {
	for (const auto &name : RelationshipProperties(relationship)) {
		if (name == property) {
			return true;
		}
	}
	return false;
}

std::size_t SemanticCatalog::RelationshipPropertyCount() const {
	std::size_t count = 0;
	for (const auto &entry : relationship_properties_) {
		count += entry.second.size();
	}
	return count;
}

const std::string *SemanticCatalog::FindView(const std::string &name) const {
	auto found = views_.find(name);
	return found == views_.end() ? nullptr : &found->second;
}

// Points into a vector, so a later RegisterConstraint that adds an entry may move the storage and
// leave the pointer dangling.
const std::string *SemanticCatalog::FindConstraint(const std::string &name) const {
	auto found = constraint_positions_.find(name);
	return found == constraint_positions_.end() ? nullptr : &constraints_[found->second].second;
}

// Writes one object in registration order, with the name as key and the SQL as value; with no
// constraints the result is {}.
std::string SemanticCatalog::ConstraintsJson() const {
	std::string out = "{";
	for (std::size_t i = 0; i < constraints_.size(); i++) {
		if (i) {
			out += ", ";
		}
		AppendJsonString(out, constraints_[i].first);
		out += ": ";
		AppendJsonString(out, constraints_[i].second);
	}
	out += "}";
	return out;
}

} // namespace marlo
