// COLUMN_REF (kind 1): a member of a variable read through its storage, a
// column of a bridge row joined for a relationship call, or a column of a
// wrapped table.
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"
#include "marlo/compiler/hierarchy.hpp"

#include <algorithm>

namespace marlo {

// Resolves the owner text in a fixed order: the bridge of a call, a variable of this or an
// enclosing query, then a table name. The table path can declare a new row source, so it must come
// last.
BoundExpr ExpressionBinder::BindColumnRef(const Record &record) {
	const std::string &owner = record.Value();
	// The bridge row of a call: "jt_" + source + U+0001 + relationship + U+0001 + target.
	if (owner.rfind("jt_", 0) == 0 && owner.find('\x01') != std::string::npos) {
		// The map is keyed by the owner text without its "jt_" prefix, and its value is the alias
		// under which the bridge rows are joined.
		auto bridge = query_.call_bridges_.find(owner.substr(3));
		if (bridge == query_.call_bridges_.end()) {
			throw MarloError("marlo: the relationship property '" + record.Name() +
			                 "' reads the bridge of a relationship call that the query does not make (" +
			                 owner.substr(3) + "); add the call to the query's filters");
		}
		return ColumnOf(bridge->second, record.Name());
	}
	if (Variable *variable = query_.FindVariable(owner)) {
		return BindMember(*variable, record);
	}
	return BindTableWrapperColumn(record);
}

// Tries the variable's own rows first (level columns, registered property, key column) and then a
// relationship. Only FKT, JT and JV storage adds a join; every other successful read is a column
// of the variable's alias. Index keys rule out the plain column reads.
BoundExpr ExpressionBinder::BindMember(Variable &variable, const Record &record) {
	const std::string &member = record.Name();
	if (variable.primitive) {
		throw MarloError("marlo: '" + variable.alias + "' is a primitive value variable and has no member '" + member +
		                 "'");
	}
	// A data-frame or table wrapper has no catalog entry to check against, so any member name is
	// taken as a column name.
	if (!variable.concept_ptr) {
		return ColumnOf(variable.alias, member);
	}
	const Concept &owner = *variable.concept_ptr;
	bool indexed = record.ChildCount() > 0;
	// The hierarchy key counts as a member only when the rows carry a global key; otherwise that
	// name goes on to the ordinary lookups.
	if (!variable.levels.empty() && !indexed &&
	    (member == kLevel || member == kLevelKey || (member == kHierarchyKey && variable.global_key))) {
		// What the rows of a concept read with its subtypes carry about each entity's level (rule heads).
		return ColumnOf(variable.alias, member);
	}
	if (!indexed) {
		if (const ConceptProperty *property = query_.catalog_.FindProperty(owner.name, member)) {
			return ColumnOf(variable.alias, property->column);
		}
	}
	// Looked up before the key columns are tried, so a relationship that shares its name with a
	// key column wins.
	const Relationship *relationship = query_.catalog_.FindRelationship(owner.name, member);
	const auto &keys = owner.key_columns;
	if (!relationship && !indexed &&
	    (member == KeyColumnOf(owner) || std::find(keys.begin(), keys.end(), member) != keys.end())) {
		// Key columns are members of every concept, registered as properties or not.
		return ColumnOf(variable.alias, member);
	}
	if (!relationship) {
		if (variable.derived_rows && !indexed) {
			// CTE, view and synthetic rows carry their columns under the names the query reads.
			return ColumnOf(variable.alias, member);
		}
		throw MarloError("marlo: concept " + owner.name + " has no property or relationship '" + member +
		                 "' (read on variable '" + variable.alias +
		                 "'); declare it on the concept or one of its parents and synchronise the model");
	}
	const MappingString &mapping = relationship->mapping;
	// A JV mapping with two index columns refuses a read with one key. A read without keys skips
	// this check and puts no condition on the index columns.
	if (indexed && (mapping.kind != MappingString::Kind::JV || mapping.index_columns.size() != record.ChildCount())) {
		throw MarloError("marlo: '" + member + "' of concept " + owner.name + " is read with " +
		                 std::to_string(record.ChildCount()) + " index key(s), but its storage (" +
		                 relationship->mapping_text + ") has " + std::to_string(mapping.index_columns.size()));
	}
	// LEFT keeps the row of an optional variable when the lookup finds no match; INNER would drop
	// it.
	JoinKind join = variable.optional ? JoinKind::LEFT : JoinKind::INNER;
	// The concept's own key column, even where the rows also carry a hierarchy key; the FKT
	// condition compares the target's column with it.
	BoundExpr owner_key = query_.BareKeyOf(variable.alias, record);
	switch (mapping.kind) {
	case MappingString::Kind::FK:
		// The reference is stored on the variable's own rows, so no join is needed.
		return ColumnOf(variable.alias, mapping.column);
	case MappingString::Kind::FKT: {
		const Concept *target = query_.catalog_.FindConcept(relationship->target_concept);
		if (!target) {
			throw MarloError("marlo: relationship '" + member + "' of concept " + owner.name +
			                 " targets the unknown concept '" + relationship->target_concept + "'");
		}
		// The separator keeps pairs apart that would otherwise run together: "a" with "bc" and
		// "ab" with "c" give different keys.
		std::string key = variable.alias + '\x01' + member;
		std::string alias;
		// Only the first read of the member adds the join. A second join for the same key would
		// multiply the rows.
		if (query_.NewLookupAlias(key, variable.alias + "_" + member, alias)) {
			query_.AddLookup(variable.alias, QuoteIdentifier(target->table), alias, join,
			                 {Equal(ColumnOf(alias, mapping.column), owner_key)});
		}
		return ColumnOf(alias, KeyColumnOf(*target));
	}
	case MappingString::Kind::JT:
	case MappingString::Kind::JV: {
		// An index given as a value variable that nothing binds yet ranges over the bridge's index column:
		// the read binds it (one row per stored index value), as a valued call binds its value.
		std::vector<BoundExpr> index_keys;
		// Runs parallel to index_keys: a non-null entry marks an index that this read may bind, a
		// null one an index with an expression to compare.
		std::vector<Variable *> ranging(record.ChildCount(), nullptr);
		std::string key = variable.alias + '\x01' + member;
		for (size_t i = 0; i < record.ChildCount(); i++) {
			const Record &index = record.Child(i);
			ranging[i] = index.Kind() == RecordKind::CONCEPT_VAR ? query_.UnboundOwnPrimitive(index.Name()) : nullptr;
			// The empty placeholder keeps positions aligned with the record's children, so index i
			// still matches index column i.
			index_keys.push_back(ranging[i] ? BoundExpr() : BindExpression(index));
			// An unbound variable k enters the key as U+0002 and its name, since it has no SQL
			// yet; any other index enters as its SQL text. Reads with different indexes therefore
			// get separate joins.
			key += '\x01' + (ranging[i] ? "\x02" + index.Name() : index_keys.back().Sql());
		}
		std::string alias;
		MappingString rows_mapping;
		// rows_mapping is filled by this call, and the join to the variable takes its source key
		// from there; the index and value columns still come from the relationship's own mapping.
		std::string rows = query_.BridgeRows(variable.alias, *relationship, rows_mapping, record);
		if (query_.NewLookupAlias(key, variable.alias + "_" + member, alias)) {
			std::vector<BoundExpr> on;
			on.push_back(
			    query_.BridgeEnd(alias, rows_mapping.source_key, rows_mapping.source_qualified, variable.alias, record));
			for (size_t i = 0; i < index_keys.size(); i++) {
				// The bound flag is tested again because this loop may have set it. For v.m[k, k]
				// with k unbound, the first pass gives k the first index column and the second
				// pass adds the condition that the two index columns are equal.
				if (ranging[i] && !ranging[i]->bound) {
					ranging[i]->value = ColumnOf(alias, mapping.index_columns[i]);
					ranging[i]->bound = true;
				} else if (ranging[i]) {
					// The same variable at two indexes: the second equals the first.
					on.push_back(Equal(ColumnOf(alias, mapping.index_columns[i]), ranging[i]->value));
				} else {
					on.push_back(Equal(ColumnOf(alias, mapping.index_columns[i]), index_keys[i]));
				}
			}
			query_.AddLookup(variable.alias, rows, alias, join, std::move(on));
		}
		// JV yields the stored value; JT yields the target's key straight from the bridge row,
		// without joining the target's table.
		return ColumnOf(alias, mapping.kind == MappingString::Kind::JV ? mapping.value_column : mapping.target_key);
	}
	}
	throw MarloError("marlo: unreadable storage for '" + member + "'");
}

// True means the key is new and the caller must now add the join under the returned alias. False
// means that alias already has its join, and adding another would repeat it.
bool QueryBinder::NewLookupAlias(const std::string &key, const std::string &stem, std::string &alias) {
	auto found = lookups_.find(key);
	if (found != lookups_.end()) {
		alias = found->second;
		return false;
	}
	alias = NextRelationAlias(stem);
	lookups_.emplace(key, alias);
	return true;
}

std::string QueryBinder::AddLookup(const std::string &owner, const std::string &relation, const std::string &alias,
                                   JoinKind join, std::vector<BoundExpr> on) {
	RowSource source;
	source.alias = alias;
	source.relation = relation;
	source.join = join;
	source.role = SourceRole::LOOKUP;
	source.anchor = owner;
	out_.sources.push_back(std::move(source));
	for (auto &condition : on) {
		// Marks the condition as reading the new source, whether or not its expression already
		// recorded that alias.
		condition.aliases.insert(alias);
		AddCondition(std::move(condition), true);
	}
	return alias;
}

// Reads a column of a table that was never declared. For "s.t" the alias is "t" and the relation
// is "s"."t"; once declared, the table is found again by that last part and gets no second row
// source.
BoundExpr ExpressionBinder::BindTableWrapperColumn(const Record &record) {
	const std::string &name = record.Value();
	if (name.empty()) {
		throw MarloError("marlo: the column reference '" + record.Name() + "' names no variable");
	}
	size_t dot = name.rfind('.');
	std::string alias = dot == std::string::npos ? name : name.substr(dot + 1);
	if (Variable *known = query_.FindVariable(alias)) {
		return ColumnOf(known->alias, record.Name());
	}
	if (alias.empty()) {
		throw MarloError("marlo: the table name '" + name + "' of column '" + record.Name() + "' ends with a dot");
	}
	// A table wrapper: the table itself is the row source, named by its last part.
	std::string relation;
	size_t start = 0;
	while (true) {
		size_t next = name.find('.', start);
		std::string part = name.substr(start, next == std::string::npos ? std::string::npos : next - start);
		// Each part is quoted on its own; quoting the whole name would make one identifier with a
		// dot inside it.
		relation += (relation.empty() ? "" : ".") + QuoteIdentifier(part);
		if (next == std::string::npos) {
			break;
		}
		start = next + 1;
	}
	// concept_ptr stays null, so BindMember later accepts any column name on this alias.
	Variable variable;
	variable.alias = alias;
	variable.derived_rows = true;
	variable.table = name;
	RowSource source;
	source.alias = alias;
	source.relation = relation;
	query_.AddVariableRows(std::move(variable), std::move(source));
	return ColumnOf(alias, record.Name());
}

} // namespace marlo
