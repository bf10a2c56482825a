// RELATIONSHIP_CALL (kind 14), VALUED_RELATIONSHIP_CALL (kind 27) and the
// relationship path of a concept variable: two variables related through the
// relation's mapping string, as a join condition or a bridge row.
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/common/text.hpp"
#include "marlo/compiler/binder.hpp"

#include <algorithm>

namespace marlo {

namespace {

// What ReadCall takes out of a call record before any binding is done. The names are kept as
// written, so the binding methods still have to look them up as variables.
struct CallParts {
	std::string target;
	// The middle end of a three-ended call, empty otherwise.
	std::string middle;
	bool optional = false;
};

// Reads the target by position and the other parts by name: the first child has to be an unnamed
// constant holding the target variable, while "optional" and "middle" are found wherever they
// stand among the children.
CallParts ReadCall(const Record &record) {
	CallParts parts;
	for (const auto &child : record.Children()) {
		// BindRelationshipCall sends a record with options to BindGraphCall before it gets here,
		// so in this file the refusal is met by valued calls.
		if (child->Kind() == RecordKind::OPTIONS) {
			ThrowUnsupported(record, "(graph algorithm calls)");
		}
	}
	if (record.ChildCount() == 0 || record.Child(0).Kind() != RecordKind::CONSTANT || !record.Child(0).Name().empty()) {
		throw MarloError("marlo: the call of '" + record.Name() + "' on '" + record.Value() +
		                 "' names no target variable");
	}
	parts.target = record.Child(0).Value();
	for (const auto &child : record.Children()) {
		if (child->Kind() == RecordKind::CONSTANT && child->Name() == "optional") {
			// Only the exact text "true" makes the call optional; another spelling counts as
			// false.
			parts.optional = child->Value() == "true";
		}
		if (child->Kind() == RecordKind::CONSTANT && child->Name() == "middle") {
			parts.middle = child->Value();
		}
	}
	return parts;
}

} // namespace

// Resolves a relationship through the concept of the variable it is called on. It never returns
// without a match: a variable without a concept, a name that is a property and an unknown name
// each throw their own message.
const Relationship &QueryBinder::RelationshipOf(const std::string &alias, const std::string &name,
                                                const Record &where) {
	const Variable &variable = VariableOf(alias, where);
	if (!variable.concept_ptr) {
		throw MarloError("marlo: '" + alias + "' is not a concept variable, so it has no relationship '" + name + "'");
	}
	const Relationship *relationship = catalog_.FindRelationship(variable.concept_ptr->name, name);
	if (!relationship) {
		// Looked up only after the relationship search has failed, to tell a misused property from
		// a name the concept does not have.
		if (catalog_.FindProperty(variable.concept_ptr->name, name)) {
			throw MarloError("marlo: '" + name + "' of concept " + variable.concept_ptr->name +
			                 " is a property, not a relationship to another concept; compare its value instead");
		}
		throw MarloError("marlo: concept " + variable.concept_ptr->name + " has no relationship '" + name +
		                 "' (called on variable '" + alias +
		                 "'); declare it on the concept or one of its parents and synchronise the model");
	}
	return *relationship;
}

// Builds the condition that ties one end column of a bridge row to a variable. A bare end is
// compared with the bare key. A qualified end holds text such as 'Person:7' and is compared either
// with the variable's global key, after renaming prefixes, or with the texts that the concepts
// sharing its key could have written.
BoundExpr QueryBinder::BridgeEnd(const std::string &bridge, const std::string &column, bool qualified,
                                 const std::string &variable, const Record &where) {
	BoundExpr end = ColumnOf(bridge, column);
	const Variable &owner = VariableOf(variable, where);
	if (!qualified || !owner.concept_ptr) {
		return Equal(end, BareKeyOf(variable, where));
	}
	BoundExpr key = KeyOf(variable, where);
	if (owner.global_key) {
		// The rows carry "Concept:key" under the name of the concept whose identity keys them; an end
		// written through a subtype sharing that identity names the subtype, read as that concept.
		std::vector<BoundExpr> branches;
		// Each pair turns one stored prefix into another. With the pair (Manager, Person), an end
		// 'Manager:7' passes starts_with, substr drops the 8 characters of 'Manager:' and concat
		// gives 'Person:7', which can then equal the global key.
		for (const auto &renamed : owner.renamed_ends) {
			std::string prefix = QuoteLiteral(renamed.first + ":");
			branches.push_back(ListOf("WHEN starts_with(", {end, end},
			                          ", " + prefix + ") THEN concat(" + QuoteLiteral(renamed.second + ":") +
			                              ", substr(",
			                          ", length(" + prefix + ") + 1))"));
		}
		if (branches.empty()) {
			return Equal(std::move(end), std::move(key));
		}
		// Without this branch the CASE would give NULL for an end that already carries the right
		// prefix, and its row would be lost.
		branches.push_back(Wrap("ELSE ", end, ""));
		return Equal(ListOf("CASE ", std::move(branches), " ", " END"), std::move(key));
	}
	// A qualified end stores "Concept:key" for the concept the row was written
	// through: the variable's concept or one of its descendants. A descendant
	// keyed on its own (other key columns, or its own identity under the same
	// column names) numbers a different set of entities, so a key of the
	// variable's row written under its name is another entity.
	std::vector<BoundExpr> texts;
	for (const auto &entry : catalog_.Concepts()) {
		// The variable's own concept skips these tests, so only other concepts can be ruled out by
		// their keys.
		if (entry.first != owner.concept_ptr->name &&
		    (entry.second.key_columns != owner.concept_ptr->key_columns ||
		     catalog_.KeyedOnItsOwnBelow(entry.first, owner.concept_ptr->name))) {
			continue;
		}
		// Keeps a concept only if the variable's concept is in its lineage. For a Person variable
		// with a subtype Employee sharing its key, the texts become concat('Person:', key) and
		// concat('Employee:', key), and the end has to be one of them.
		for (const Concept *ancestor : catalog_.LineageOf(entry.first)) {
			if (ancestor->name == owner.concept_ptr->name) {
				texts.push_back(Wrap("concat(" + QuoteLiteral(entry.first + ":") + ", ", key, ")"));
				break;
			}
		}
	}
	// Taken before the texts are moved away below, since both the shape of the right side and the
	// operator depend on it.
	bool one = texts.size() == 1;
	std::unique_ptr<BoundNode> ends = one ? texts[0].TakeNode() : ListOf("(", std::move(texts), ", ", ")").TakeNode();
	BoundExpr expr(std::make_unique<BoundBinary>(BoundNodeKind::COMPARISON, one ? "=" : "IN", end.TakeNode(),
	                                             std::move(ends), false));
	// The comparison node is assembled by hand from bare nodes, so the aliases it refers to are
	// gathered here from both sides; otherwise the expression would not tell which rows it depends
	// on.
	expr.aliases = end.aliases;
	expr.aliases.insert(key.aliases.begin(), key.aliases.end());
	return expr;
}

// Turns a filter that equates a relationship member with a concept variable into a join condition.
// False means that no condition was added and the filter is left to the caller; "!=" always goes
// that way.
bool QueryBinder::BindQualifiedEndEquality(const Record &filter) {
	if (filter.Name() == "!=") {
		return false;
	}
	BoundExpr condition;
	if (!QualifiedEndComparison(filter, condition)) {
		return false;
	}
	AddCondition(std::move(condition), true);
	return true;
}

// Recognises a comparison of a plain member reference with a plain concept variable and writes it
// on stored keys. The result is in out only when true is returned.
bool QueryBinder::QualifiedEndComparison(const Record &filter, BoundExpr &out) {
	const std::string &op = filter.Name();
	if (filter.Kind() != RecordKind::BINARY_OP || (op != "=" && op != "==" && op != "!=") ||
	    filter.ChildCount() != 2) {
		return false;
	}
	const Record *reference = &filter.Child(0);
	const Record *other = &filter.Child(1);
	// The reference may stand on either side, so a.owner = b and b = a.owner end up alike. If
	// neither side is a reference, the swap does no harm because the next test fails.
	if (reference->Kind() != RecordKind::COLUMN_REF) {
		std::swap(reference, other);
	}
	if (reference->Kind() != RecordKind::COLUMN_REF || reference->ChildCount() != 0 ||
	    other->Kind() != RecordKind::CONCEPT_VAR || other->ChildCount() != 0) {
		return false;
	}
	const Variable *owner = FindVariable(reference->Value());
	const Variable *target = FindVariable(other->Name());
	if (!owner || !owner->concept_ptr || owner->derived_rows || !target || !target->concept_ptr) {
		return false;
	}
	const Relationship *relationship = catalog_.FindRelationship(owner->concept_ptr->name, reference->Name());
	if (relationship && relationship->mapping.kind == MappingString::Kind::FK && target->global_key) {
		// A reference column keeps the bare key, which rows of subtypes keyed on their own never hold.
		RefuseSubtypeAgainstReference(*relationship, other->Name());
		out = Equal(BindExpression(*reference), BareKeyOf(other->Name(), filter));
		// A NULL end makes the comparison NULL, and NOT leaves it NULL, so a row without the
		// related entity satisfies neither "=" nor "!=".
		if (op == "!=") {
			out = Wrap("(NOT ", std::move(out), ")");
		}
		return true;
	}
	if (!relationship || relationship->mapping.kind != MappingString::Kind::JT ||
	    relationship->target_concept.empty()) {
		return false;
	}
	MappingString rows_mapping;
	// Called for rows_mapping alone; the returned SQL is dropped. The relationship's own flag is
	// not enough, because combining the bridges of several levels can make a bare end qualified.
	BridgeRows(owner->alias, *relationship, rows_mapping, filter);
	if (!rows_mapping.target_qualified) {
		return false;
	}
	// Reading the member joins its bridge row (shared with other reads of it); the equality is the end.
	BoundExpr column = BindExpression(*reference);
	// The key has the form alias, separator, member, and the entry gives the alias of the bridge
	// row that was joined for the member. The lookup has to follow BindExpression, which does that
	// joining.
	auto lookup = lookups_.find(owner->alias + '\x01' + reference->Name());
	if (lookup == lookups_.end()) {
		return false;
	}
	out = BridgeEnd(lookup->second, rows_mapping.target_key, true, other->Name(), filter);
	if (op == "!=") {
		out = Wrap("(NOT ", std::move(out), ")");
	}
	return true;
}

// Gives the SQL that stands for a relationship's rows and, in mapping, the column names and end
// forms those rows have. One table comes back as a quoted name; several are put together as a
// parenthesised UNION ALL. Callers must use the returned mapping, not relationship.mapping, since
// the qualified flags may differ.
std::string QueryBinder::BridgeRows(const std::string &alias, const Relationship &relationship,
                                    MappingString &mapping, const Record &where) {
	mapping = relationship.mapping;
	const Variable &owner = VariableOf(alias, where);
	std::vector<const Relationship *> kept {&relationship};
	for (const auto &level : owner.levels) {
		const Relationship *own = catalog_.FindRelationship(level, relationship.name);
		if (!own || own->mapping.kind != mapping.kind) {
			continue;
		}
		// Levels that inherit the relationship can lead to a table already kept. Table names are
		// compared without regard to case, since reading one table twice would double its rows in
		// the UNION ALL.
		bool seen = false;
		for (const Relationship *earlier : kept) {
			seen = seen || ToLower(earlier->mapping.table) == ToLower(own->mapping.table);
		}
		if (!seen) {
			kept.push_back(own);
		}
	}
	if (kept.size() == 1) {
		return QuoteIdentifier(mapping.table);
	}
	for (const Relationship *part : kept) {
		const MappingString &stored = part->mapping;
		// Columns are paired by position further down, so the counts have to agree and a value
		// column has to be present in all parts or in none.
		if (stored.index_columns.size() != mapping.index_columns.size() ||
		    stored.value_column.empty() != mapping.value_column.empty()) {
			throw MarloError("marlo: '" + relationship.name + "' of concept " + part->concept_name +
			                 " is kept in a storage (" + part->mapping_text + ") shaped unlike that of " +
			                 relationship.concept_name + " (" + relationship.mapping_text +
			                 "), so a read over both concepts' entities cannot put them together; declare it once "
			                 "on the parent");
		}
		// One qualified part is enough to make the combined end qualified, because a column of the
		// union can hold only one form.
		mapping.source_qualified = mapping.source_qualified || stored.source_qualified;
		mapping.target_qualified = mapping.target_qualified || stored.target_qualified;
	}
	// Levels keyed apart keep keys that only their concept tells apart: the ends name it.
	mapping.source_qualified = mapping.source_qualified || owner.global_key;
	// Each level's bridge, its ends in the form the combined rows keep: a bare end of a level's bridge names
	// an entity of the concept that bridge is registered on (or of its target).
	auto end = [](const std::string &column, bool qualified, bool as_qualified, const std::string &concept_name) {
		// A qualified column is copied as it is, and a bare one is given its prefix: key 7 in a
		// bridge registered on Manager becomes 'Manager:7'. The cast to text lets keys of
		// different types share the column.
		if (qualified || !as_qualified) {
			return QuoteIdentifier(column);
		}
		return "concat(" + QuoteLiteral(concept_name + ":") + ", CAST(" + QuoteIdentifier(column) + " AS VARCHAR))";
	};
	bool value_bridge = mapping.kind == MappingString::Kind::JV;
	std::string sql;
	for (const Relationship *part : kept) {
		const MappingString &stored = part->mapping;
		std::string select = "SELECT " +
		                     end(stored.source_key, stored.source_qualified, mapping.source_qualified,
		                         part->concept_name) +
		                     " AS " + QuoteIdentifier(mapping.source_key);
		// Rows of this kind have no second entity end; what they relate to is carried by the value
		// column.
		if (!value_bridge) {
			select += ", " +
			          end(stored.target_key, stored.target_qualified, mapping.target_qualified,
			              part->target_concept) +
			          " AS " + QuoteIdentifier(mapping.target_key);
		}
		// Each part's index columns are renamed to those of the called relationship, so callers
		// can use one set of names whichever table a row came from.
		for (size_t i = 0; i < stored.index_columns.size(); i++) {
			select += ", " + QuoteIdentifier(stored.index_columns[i]) + " AS " +
			          QuoteIdentifier(mapping.index_columns[i]);
		}
		if (!mapping.value_column.empty()) {
			select += ", " + QuoteIdentifier(stored.value_column) + " AS " + QuoteIdentifier(mapping.value_column);
		}
		sql += (sql.empty() ? "" : " UNION ALL ") + select + " FROM " + QuoteIdentifier(stored.table);
	}
	return "(" + sql + ")";
}

// Adds a relationship's rows as a new source between two variables and ties both ends to them.
// Each call makes a new bridge; reuse is up to the callers, which record the returned alias in
// call_bridges_.
std::string QueryBinder::AddBridge(const Relationship &relationship, const std::string &source,
                                   const std::string &target, bool optional, const Record &where) {
	MappingString mapping;
	std::string rows = BridgeRows(source, relationship, mapping, where);
	// BridgeRows puts parentheses only around a union, so the first character tells whether the
	// rows come from a single table.
	bool combined = rows.front() == '(';
	std::string alias = NextRelationAlias(source + "_" + relationship.name + "_" + target);
	RowSource bridge;
	bridge.alias = alias;
	bridge.relation = rows;
	bridge.role = SourceRole::BRIDGE;
	bridge.join = optional ? JoinKind::LEFT : JoinKind::INNER;
	bridge.anchor = source;
	bridge.other_anchor = target;
	out_.sources.push_back(std::move(bridge));
	// An end that holds the bare key may stand in for its variable's row (bind_foreign_key.cpp).
	AddCondition(BridgeEnd(alias, mapping.source_key, mapping.source_qualified, source, where), true);
	// The note names one table and column. That fits only a bare key read straight from its table:
	// a qualified end holds prefixed text, and combined rows come from several tables.
	if (!mapping.source_qualified && !combined) {
		NoteKeyJoin(alias, mapping.table, mapping.source_key, source);
	}
	if (!mapping.target_qualified && !relationship.target_concept.empty()) {
		// A bare end keeps keys of the declared target alone (bind_foreign_key.cpp).
		RefuseSubtypeAgainstReference(relationship, target);
	}
	AddCondition(BridgeEnd(alias, mapping.target_key, mapping.target_qualified, target, where), true);
	if (!mapping.target_qualified && !combined) {
		NoteKeyJoin(alias, mapping.table, mapping.target_key, target);
	}
	return alias;
}

void QueryBinder::JoinEndOptionally(const std::string &end, const Record &where) {
	VariableOf(end, where);
	// The call may fail to hold: the end's own row joins on the left too.
	for (auto &row : out_.sources) {
		// Only the variable's own row is changed here; AddBridge chooses the join of the bridge
		// from the same optional flag.
		if (row.alias == end && row.role == SourceRole::VARIABLE) {
			row.join = JoinKind::LEFT;
		}
	}
	// Tested first because at() throws for a name that is not in the map.
	if (variables_.count(end)) {
		variables_.at(end).optional = true;
	}
}

// Relates two variables once per source, name and target. Depending on the mapping, the link is an
// equality on a column of one of the two rows or a bridge row of its own. call_bridges_ records
// the alias whose row holds the link.
void QueryBinder::Relate(const std::string &name, const std::string &source, const std::string &target,
                         bool optional, const Record &where) {
	const Relationship &relationship = RelationshipOf(source, name, where);
	VariableOf(target, where);
	if (optional) {
		JoinEndOptionally(target, where);
	}
	// The separator keeps different calls apart: without it, source "ab" with name "c" and source
	// "a" with name "bc" would give the same key. The order matters too, so a call with its ends
	// exchanged is another entry.
	std::string call = source + '\x01' + name + '\x01' + target;
	if (call_bridges_.count(call)) {
		return;
	}
	const MappingString &mapping = relationship.mapping;
	switch (mapping.kind) {
	// The source row holds the target's key, so no row is added and the source itself is recorded
	// as the holder of the link.
	case MappingString::Kind::FK:
		RefuseSubtypeAgainstReference(relationship, target);
		call_bridges_[call] = source;
		AddCondition(Equal(ColumnOf(source, mapping.column), BareKeyOf(target, where)), true);
		NoteForeignKeyJoin(source, mapping.column, target);
		return;
	// The reverse case: the target row holds the source's key, so the roles in the equality and in
	// the note are exchanged.
	case MappingString::Kind::FKT:
		call_bridges_[call] = target;
		AddCondition(Equal(ColumnOf(target, mapping.column), BareKeyOf(source, where)), true);
		NoteForeignKeyJoin(target, mapping.column, source);
		return;
	case MappingString::Kind::JT:
		call_bridges_[call] = AddBridge(relationship, source, target, optional, where);
		return;
	case MappingString::Kind::JV:
		throw MarloError("marlo: '" + name + "' of concept " + relationship.concept_name +
		                 " relates a concept to values (" + relationship.mapping_text +
		                 "), not to another concept; compare its value instead");
	}
}

// Relates the variables as a side effect on the query's sources and conditions. The call itself
// then has nothing left to test, so it becomes a constant true in the expression around it.
BoundExpr QueryBinder::BindRelationshipCall(const Record &record) {
	if (const Record *options = record.FindChild(RecordKind::OPTIONS)) {
		return BindGraphCall(record, *options);
	}
	CallParts parts = ReadCall(record);
	if (!parts.middle.empty()) {
		RelateThroughMiddle(record.Name(), record.Value(), parts.middle, parts.target, parts.optional, record);
		return Truth(true);
	}
	Relate(record.Name(), record.Value(), parts.target, parts.optional, record);
	return Truth(true);
}

// Joins three variables through one bridge row: AddBridge ties the source and target, and the
// middle end is tied here by a further condition on the same row.
void QueryBinder::RelateThroughMiddle(const std::string &name, const std::string &source, const std::string &middle,
                                      const std::string &target, bool optional, const Record &where) {
	const Relationship &relationship = RelationshipOf(source, name, where);
	const MappingString &mapping = relationship.mapping;
	// A value or index column would be left unmentioned by a three-ended call, so only a bridge
	// without them is accepted.
	if (mapping.kind != MappingString::Kind::JT || !mapping.value_column.empty() || !mapping.index_columns.empty()) {
		throw MarloError("marlo: '" + name + "' of concept " + relationship.concept_name +
		                 " is called with three ends, but its storage (" + relationship.mapping_text +
		                 ") keeps two; call it with its source and target only");
	}
	VariableOf(middle, where);
	VariableOf(target, where);
	if (optional) {
		JoinEndOptionally(middle, where);
		JoinEndOptionally(target, where);
	}
	// With the middle in the key, two calls that differ only in their middle end get separate
	// bridge rows, and neither is mistaken for a two-ended call of Relate.
	std::string call = source + '\x01' + name + '\x01' + middle + '\x01' + target;
	if (call_bridges_.count(call)) {
		return;
	}
	std::string bridge = AddBridge(relationship, source, target, optional, where);
	call_bridges_[call] = bridge;
	// The middle end is kept as the text of its key, whatever the key's type.
	AddCondition(Equal(ColumnOf(bridge, kMiddleEndColumn), Wrap("CAST(", KeyOf(middle, where), " AS VARCHAR)")),
	             true);
}

// Binds a call whose children are the target, the value and then one index per index column. The
// value and the indexes are either compared with the bridge's columns or, for a variable not bound
// yet, take their value from them.
BoundExpr QueryBinder::BindValuedRelationshipCall(const Record &record) {
	CallParts parts = ReadCall(record);
	const Relationship &relationship = RelationshipOf(record.Value(), record.Name(), record);
	const MappingString &mapping = relationship.mapping;
	if (mapping.kind != MappingString::Kind::JT || mapping.value_column.empty()) {
		throw MarloError("marlo: '" + record.Name() + "' of concept " + relationship.concept_name +
		                 " is called with a value, but its storage (" + relationship.mapping_text +
		                 ") has no value column");
	}
	// Guards the unsigned subtraction: with one child, 1 - 2 would wrap to a huge count. With four
	// children, two are indexes.
	size_t index_count = record.ChildCount() >= 2 ? record.ChildCount() - 2 : 0;
	if (record.ChildCount() < 2 || index_count != mapping.index_columns.size()) {
		throw MarloError("marlo: the valued call of '" + record.Name() + "' passes " + std::to_string(index_count) +
		                 " index key(s) but its storage (" + relationship.mapping_text + ") has " +
		                 std::to_string(mapping.index_columns.size()));
	}
	VariableOf(parts.target, record);
	std::string bridge = AddBridge(relationship, record.Value(), parts.target, parts.optional, record);
	std::string call = record.Value() + '\x01' + record.Name() + '\x01' + parts.target;
	// emplace keeps an entry that is already there, so the first bridge stays the recorded one.
	// Unlike Relate, this method adds a bridge for each call, since two calls may ask for
	// different values or indexes.
	call_bridges_.emplace(call, bridge);
	BoundExpr value = ColumnOf(bridge, mapping.value_column);
	const Record &value_record = record.Child(1);
	Variable *primitive =
	    value_record.Kind() == RecordKind::CONCEPT_VAR ? FindVariable(value_record.Name()) : nullptr;
	// The first use of an unbound primitive defines it as the value column. A later valued call
	// with the same variable finds it bound and takes the other branch, which requires the two
	// stored values to be equal.
	if (primitive && primitive->primitive && !primitive->bound) {
		primitive->value = value;
		primitive->bound = true;
	} else {
		AddCondition(Equal(value, BindExpression(value_record)), true);
	}
	// Indexes are matched by position: child 2 goes with the first index column, child 3 with the
	// second. The count check above keeps both accesses in range.
	for (size_t i = 0; i < index_count; i++) {
		const Record &index = record.Child(2 + i);
		BoundExpr column = ColumnOf(bridge, mapping.index_columns[i]);
		// An index variable that nothing binds yet ranges over the stored indexes.
		Variable *ranging = index.Kind() == RecordKind::CONCEPT_VAR ? UnboundOwnPrimitive(index.Name()) : nullptr;
		if (ranging) {
			ranging->value = std::move(column);
			ranging->bound = true;
		} else {
			AddCondition(Equal(std::move(column), BindExpression(index)), true);
		}
	}
	return Truth(true);
}

} // namespace marlo
