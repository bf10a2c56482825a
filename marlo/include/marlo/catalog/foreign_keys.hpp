// Foreign keys the package asserted with marlo_register_fk. They live apart
// from the semantic catalog because clearing the catalog must keep them: the
// package never registers them again after a clear.
//
// Keys are (child table, child column), one foreign key per column, matched
// case-insensitively as DuckDB resolves unquoted names; the spelling of the
// latest registration is kept.
//
// The data check that decides whether a key may be stored needs SQL and runs
// in the extension glue; the texts it runs and the refusals it raises are built
// here so that they are the same everywhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marlo {

struct ForeignKey {
	std::string child_table;
	std::string child_column;
	std::string parent_table;
	std::string parent_column;
};

class ForeignKeyStore {
public:
	void Register(const std::string &child_table, const std::string &child_column, const std::string &parent_table,
	              const std::string &parent_column);
	std::optional<ForeignKey> Find(const std::string &child_table, const std::string &child_column) const;
	// Ordered by (child table, child column), case-folded.
	std::vector<ForeignKey> All() const;
	std::size_t Count() const {
		return keys_.size();
	}

private:
	std::map<std::pair<std::string, std::string>, ForeignKey> keys_;
};

// One row: count(*) of child values with no parent row, and the smallest such
// value as text (NULL when the count is 0). NULL child values are not orphans.
std::string OrphanCheckSql(const std::string &child_table, const std::string &child_column,
                           const std::string &parent_table, const std::string &parent_column);

// One row: count(*) of PRIMARY KEY or UNIQUE constraints made of exactly the
// parent column; 0 means the column cannot be the referenced side of a key.
std::string ParentKeyCheckSql(const std::string &parent_table, const std::string &parent_column);

// One row per (parent table, parent column) of `parents`, in no set order: its index in `parents` and the count
// ParentKeyCheckSql answers for it, all read from one scan of the constraints. `parents` must not be empty.
std::string ParentKeysSql(const std::vector<std::pair<std::string, std::string>> &parents);

// Refusal for orphan child values; the package retries keys whose refusal
// contains "does not reference" once data has loaded, so that phrase must stay.
std::string OrphanReferenceMessage(const std::string &child_table, const std::string &child_column,
                                   const std::string &parent_table, const std::string &parent_column,
                                   int64_t orphan_count, const std::string &example_value);

// Refusal for a parent column without its own single-column key; never retried.
std::string MissingParentKeyMessage(const std::string &parent_table, const std::string &parent_column);

} // namespace marlo
