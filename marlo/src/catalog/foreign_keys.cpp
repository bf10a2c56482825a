/*
 * Keeps declared foreign keys and builds the SQL and error texts for verifying them. The store
 * files each key under its case-folded child table and column, so lookups ignore ASCII case while
 * the stored names keep the caller's spelling. The SQL builders run nothing: one looks for child
 * values without a parent row, and the others ask whether a parent column is a key by itself.
 * Register does not run these checks, so a caller that wants them must execute the SQL itself.
 */
#include "marlo/catalog/foreign_keys.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"

namespace marlo {

namespace {

// DuckDB folds identifier case with ASCII rules only.
std::string FoldCase(const std::string &name) {
	std::string folded = name;
	for (auto &c : folded) {
		if (c >= 'A' && c <= 'Z') {
			c = static_cast<char>(c - 'A' + 'a');
		}
	}
	return folded;
}

void RequireName(const std::string &what, const std::string &value) {
	if (value.empty()) {
		throw MarloError("marlo_register_fk: the " + what + " is empty; pass the table and column names of both ends");
	}
}

} // namespace

void ForeignKeyStore::Register(const std::string &child_table, const std::string &child_column,
                               const std::string &parent_table, const std::string &parent_column) {
	RequireName("child table name", child_table);
	RequireName("child column name", child_column);
	RequireName("parent table name", parent_table);
	RequireName("parent column name", parent_column);
	// A child column holds at most one key: registering orders.cust after Orders.Cust replaces the
	// earlier entry, spelling included.
	keys_[{FoldCase(child_table), FoldCase(child_column)}] =
	    ForeignKey {child_table, child_column, parent_table, parent_column};
}

std::optional<ForeignKey> ForeignKeyStore::Find(const std::string &child_table,
                                                const std::string &child_column) const {
	auto found = keys_.find({FoldCase(child_table), FoldCase(child_column)});
	if (found == keys_.end()) {
		return std::nullopt;
	}
	return found->second;
}

std::vector<ForeignKey> ForeignKeyStore::All() const {
	std::vector<ForeignKey> all;
	all.reserve(keys_.size());
	for (const auto &entry : keys_) {
		all.push_back(entry.second);
	}
	return all;
}

// The query returns one row: the number of child rows without a parent, and the smallest such
// value as text, or NULL if there is none. Text order puts '10' before '9'. The IS NOT NULL filter
// is needed because an anti join keeps NULL children as unmatched, while a NULL foreign key is
// allowed.
std::string OrphanCheckSql(const std::string &child_table, const std::string &child_column,
                           const std::string &parent_table, const std::string &parent_column) {
	// An anti join: DuckDB plans it as one hash join, about half the cost of the NOT EXISTS it equals (a NULL
	// on either side matches nothing in both).
	const auto child_ref = "c." + QuoteIdentifier(child_column);
	return "SELECT count(*), min(CAST(" + child_ref + " AS VARCHAR)) FROM " + QuoteIdentifier(child_table) +
	       " c ANTI JOIN " + QuoteIdentifier(parent_table) + " p ON p." + QuoteIdentifier(parent_column) + " = " +
	       child_ref + " WHERE " + child_ref + " IS NOT NULL";
}

// Each result row carries the parent's position in the vector as k.i, and callers must match on it
// because the rows come in no set order. The LEFT JOIN with count(c.table_name) gives 0 for a
// parent without a key instead of dropping it. The vector must not be empty, since VALUES needs at
// least one row.
std::string ParentKeysSql(const std::vector<std::pair<std::string, std::string>> &parents) {
	std::string values;
	for (size_t i = 0; i < parents.size(); i++) {
		values += (i ? ", (" : "(") + std::to_string(i) + ", " + QuoteLiteral(parents[i].first) + ", " +
		          QuoteLiteral(parents[i].second) + ")";
	}
	// The conditions of ParentKeyCheckSql, as a join: one read of the constraints answers every key.
	return "SELECT k.i, count(c.table_name) FROM (VALUES " + values +
	       ") AS k(i, t, col) LEFT JOIN (SELECT table_name, constraint_column_names FROM duckdb_constraints() WHERE "
	       "constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1) AS c ON "
	       "lower(c.table_name) = lower(k.t) AND lower(c.constraint_column_names[1]) = lower(k.col) GROUP BY k.i";
}

// A composite key does not count, because it does not make any one of its columns unique; hence
// the length test. DuckDB lists are indexed from 1.
std::string ParentKeyCheckSql(const std::string &parent_table, const std::string &parent_column) {
	// Names compare case-insensitively, as the quoted names in OrphanCheckSql resolve.
	return "SELECT count(*) FROM duckdb_constraints() WHERE lower(table_name) = lower(" +
	       QuoteLiteral(parent_table) + ") AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND "
	       "len(constraint_column_names) = 1 AND lower(constraint_column_names[1]) = lower(" +
	       QuoteLiteral(parent_column) + ")";
}

std::string OrphanReferenceMessage(const std::string &child_table, const std::string &child_column,
                                   const std::string &parent_table, const std::string &parent_column,
                                   int64_t orphan_count, const std::string &example_value) {
	return "marlo_register_fk: " + child_table + "." + child_column + " does not reference " + parent_table + "." +
	       parent_column + ": " + std::to_string(orphan_count) + " child value(s) have no parent row (e.g. " +
	       example_value + ")";
}

std::string MissingParentKeyMessage(const std::string &parent_table, const std::string &parent_column) {
	return "marlo_register_fk: " + parent_table + "." + parent_column +
	       " has no single-column PRIMARY KEY or UNIQUE constraint";
}

} // namespace marlo
