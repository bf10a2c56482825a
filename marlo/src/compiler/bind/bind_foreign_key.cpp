// Joins left out because of a foreign key asserted with marlo_register_fk.
//
// A child row whose column holds a value references exactly one parent row
// (the parent column is unique, and the key says the row exists), so an inner
// join to a parent that contributes no column, no condition and no other join
// only asks that the column hold a value. DuckDB does not enforce these keys:
// a block that rests on one says so, and the caller counts it.
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/binder.hpp"

#include <algorithm>
#include <cctype>

namespace marlo {

namespace {

bool SameName(const std::string &a, const std::string &b) {
	return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		       return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
	       });
}

bool Mentions(const std::string &sql, const std::string &prefix) {
	return sql.find(prefix) != std::string::npos;
}

} // namespace

void QueryBinder::NoteForeignKeyJoin(const std::string &child, const std::string &column, const std::string &parent) {
	auto child_variable = variables_.find(child);
	auto parent_variable = variables_.find(parent);
	if (child_variable == variables_.end() || parent_variable == variables_.end() || out_.conditions.empty()) {
		return;
	}
	const Variable &c = child_variable->second;
	const Variable &p = parent_variable->second;
	if (!c.concept_ptr || !p.concept_ptr || c.derived_rows || p.derived_rows || c.table.empty() || p.table.empty()) {
		return;
	}
	ForeignKeyJoin join;
	join.child_alias = child;
	join.child_table = c.table;
	join.child_column = column;
	join.parent_alias = parent;
	join.parent_table = p.table;
	join.parent_column = KeyColumnOf(*p.concept_ptr);
	join.condition = out_.conditions.back().expr.sql;
	out_.foreign_key_joins.push_back(std::move(join));
}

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
	if (relationship && relationship->mapping.kind == MappingString::Kind::FK) {
		NoteForeignKeyJoin(reference->Value(), relationship->mapping.column, parent->Name());
	}
}

void QueryBinder::EliminateForeignKeyJoins() {
	for (const ForeignKeyJoin &join : out_.foreign_key_joins) {
		const Variable *parent = FindVariable(join.parent_alias);
		if (!parent || parent->optional) {
			continue;
		}
		auto source = std::find_if(out_.sources.begin(), out_.sources.end(), [&](const RowSource &row) {
			return row.alias == join.parent_alias && row.role == SourceRole::VARIABLE;
		});
		if (source == out_.sources.end() || source->join != JoinKind::INNER) {
			continue;
		}
		// Nothing but the key's own condition may read the parent.
		const std::string prefix = QuoteIdentifier(join.parent_alias) + ".";
		bool read = false;
		size_t own = out_.conditions.size();
		for (size_t i = 0; i < out_.conditions.size(); i++) {
			const BoundCondition &condition = out_.conditions[i];
			if (own == out_.conditions.size() && condition.expr.sql == join.condition) {
				own = i;
			} else if (condition.expr.aliases.count(join.parent_alias) || Mentions(condition.expr.sql, prefix)) {
				read = true;
			}
		}
		for (const auto &row : out_.sources) {
			read = read || (&row != &*source && (row.anchor == join.parent_alias ||
			                                     row.other_anchor == join.parent_alias ||
			                                     Mentions(row.relation, prefix)));
		}
		for (const auto &projection : out_.projections) {
			read = read || Mentions(projection.sql, prefix);
		}
		for (const auto &key : out_.group_keys) {
			read = read || Mentions(key, prefix);
		}
		for (const auto &key : out_.order) {
			read = read || Mentions(key.sql, prefix);
		}
		for (const auto &text : out_.qualify) {
			read = read || Mentions(text, prefix);
		}
		for (const auto &text : out_.scalar_aggregates) {
			read = read || Mentions(text, prefix);
		}
		for (const auto &per : out_.per_aggregates) {
			read = read || Mentions(per.aggregate, prefix);
			for (const auto &key : per.keys) {
				read = read || Mentions(key, prefix);
			}
		}
		if (read || own == out_.conditions.size()) {
			continue;
		}
		auto parent_key = environment_.foreign_key(join.child_table, join.child_column);
		if (!parent_key || !SameName(parent_key->first, join.parent_table) ||
		    !SameName(parent_key->second, join.parent_column)) {
			continue;
		}
		BoundExpr present;
		present.sql = "(" + QuoteIdentifier(join.child_alias) + "." + QuoteIdentifier(join.child_column) +
		              " IS NOT NULL)";
		present.aliases.insert(join.child_alias);
		present.is_boolean = true;
		out_.conditions[own] = {present, false, false};
		out_.sources.erase(source);
		out_.rested_on_asserted_key = true;
	}
}

} // namespace marlo
