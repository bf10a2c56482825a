// Joins that a foreign key might let the planner leave out (plan_foreign_keys.cpp): a condition
// `child.column = K(parent)` noted as it is bound, with the tables and columns the planner asks the
// database about.
#include "marlo/common/error.hpp"
#include "marlo/compiler/binder.hpp"

namespace marlo {

// Records which bound equalities join a child column to a parent's key, and rejects comparisons
// where equal keys would name different entities. NoteReferenceEquality recognises the equality in
// the query records and resolves its relationship; a foreign key mapping then passes through
// NoteForeignKeyJoin, which supplies the child's table, to NoteKeyJoin, which appends the entry to
// out_.foreign_key_joins. Unsuitable joins are passed over silently, while a subtype mismatch
// throws. The entry refers to the last bound condition, so noting must directly follow adding that
// condition.
void QueryBinder::NoteKeyJoin(const std::string &child, const std::string &child_table, const std::string &column,
                              const std::string &parent) {
	auto parent_variable = variables_.find(parent);
	if (parent_variable == variables_.end() || out_.conditions.empty() || child_table.empty()) {
		return;
	}
	const Variable &p = parent_variable->second;
	// A concept read with its subtypes' rows is no table a foreign key could point at.
	if (!p.concept_ptr || p.derived_rows || p.table.empty() || !p.levels.empty()) {
		return;
	}
	ForeignKeyJoin join;
	join.child_alias = child;
	join.child_table = child_table;
	join.child_column = column;
	join.parent_alias = parent;
	join.parent_table = p.table;
	join.parent_column = KeyColumnOf(*p.concept_ptr);
	join.parent_optional = p.optional;
	// Ties the entry to the newest condition by id; were another condition added before this call,
	// the entry would name the wrong one.
	join.condition = out_.conditions.back().id;
	out_.foreign_key_joins.push_back(std::move(join));
}

// For a child that is itself a concept variable: its table comes from the variable, and an empty
// table name is left for NoteKeyJoin to turn away.
void QueryBinder::NoteForeignKeyJoin(const std::string &child, const std::string &column, const std::string &parent) {
	auto child_variable = variables_.find(child);
	if (child_variable == variables_.end()) {
		return;
	}
	const Variable &c = child_variable->second;
	if (!c.concept_ptr || c.derived_rows || !c.levels.empty()) {
		return;
	}
	NoteKeyJoin(child, c.table, column, parent);
}

// Accepts the two sides in either order: for `K = child.ref` the pointers are swapped, so
// `reference` is the column. If neither side is a column reference, the check after the swap
// returns.
void QueryBinder::NoteReferenceEquality(const Record &left, const Record &right) {
	const Record *reference = &left;
	const Record *parent = &right;
	if (reference->Kind() != RecordKind::COLUMN_REF) {
		std::swap(reference, parent);
	}
	if (reference->Kind() != RecordKind::COLUMN_REF || reference->ChildCount() != 0 ||
	    parent->Kind() != RecordKind::CONCEPT_VAR || parent->ChildCount() != 0) {
		return;
	}
	auto child = variables_.find(reference->Value());
	if (child == variables_.end() || !child->second.concept_ptr) {
		return;
	}
	const Relationship *relationship = catalog_.FindRelationship(child->second.concept_ptr->name, reference->Name());
	if (!relationship) {
		return;
	}
	const MappingString &mapping = relationship->mapping;
	if (mapping.kind == MappingString::Kind::FK) {
		// Runs before the join is noted, so a refused comparison leaves no entry, and it applies
		// even where NoteForeignKeyJoin would then skip the child.
		RefuseSubtypeAgainstReference(*relationship, parent->Name());
		NoteForeignKeyJoin(reference->Value(), mapping.column, parent->Name());
	} else if (mapping.kind == MappingString::Kind::JT && !mapping.target_qualified &&
	           !relationship->target_concept.empty()) {
		RefuseSubtypeAgainstReference(*relationship, parent->Name());
	}
}

// Throws when the variable's concept and the relationship's target are subtype and parent with
// separate identities between them. Key 7 stored for one would then match key 7 of the other,
// though they are different entities. Variables that are unknown or have no concept pass
// unchecked.
void QueryBinder::RefuseSubtypeAgainstReference(const Relationship &relationship, const std::string &variable) {
	auto found = variables_.find(variable);
	if (found == variables_.end() || !found->second.concept_ptr) {
		return;
	}
	const std::string &stored = relationship.target_concept;
	const Concept &concept_ref = *found->second.concept_ptr;
	const MappingString &mapping = relationship.mapping;
	std::string where = mapping.kind == MappingString::Kind::JT
	                        ? "its bridge table \"" + mapping.table + "\" (column \"" + mapping.target_key + "\")"
	                        : "its reference column \"" + mapping.column + "\"";
	// The other way round: the column keeps keys of a subtype keyed on its own, the variable is its parent.
	if (const Concept *below = catalog_.KeyedOnItsOwnBelow(stored, concept_ref.name)) {
		throw MarloError("marlo: '" + relationship.name + "' of concept " + relationship.concept_name + " keeps " +
		                 stored + " keys in " + where + ", and " + stored + " is keyed on its own (" + below->name +
		                 " declares its identity): a key there names an entity of " + stored + ", not the " +
		                 concept_ref.name + " with the same key. Compare '" + relationship.name + "' with " + stored +
		                 ".");
	}
	// Here the variable is the subtype; a null result means no separate identity was found in this
	// direction either, so the comparison stands.
	const Concept *own = catalog_.KeyedOnItsOwnBelow(concept_ref.name, stored);
	if (!own) {
		return;
	}
	throw MarloError("marlo: '" + relationship.name + "' of concept " + relationship.concept_name + " keeps " +
	                 stored + " keys in " + where + ", but " + concept_ref.name + " is a subtype of " + stored +
	                 " keyed on its own (" + own->name + " declares its identity): a key there names an entity of " +
	                 stored + ", not the " + concept_ref.name + " with the same key. Compare '" + relationship.name +
	                 "' with " + stored + ", or declare it towards " + concept_ref.name + ".");
}

} // namespace marlo
