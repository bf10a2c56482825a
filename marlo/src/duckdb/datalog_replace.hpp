// A bridge that an evaluation writes (almost) anew is replaced rather than changed row by row. Its key index
// is what a rebuild pays for: inserting millions of rows through it, or deleting them, costs many times more
// than building a new table and its key from rows in key order. The new table is made inside the
// evaluation's transaction under a scratch name, filled, given the old table's key, checked to have the old
// table's very definition, and renamed into its place; the old one is dropped. Views and queries name the
// table, so they read the new one; a failure anywhere rolls the transaction back to the old table.
// Only a table nothing else is defined on is replaced: two columns under one PRIMARY KEY, in the database and
// schema unqualified names resolve to, without other constraints, indexes, comments, tags or dependencies.
// A key over both columns, in their order, is not given to the new table: DuckDB builds the index of a table
// made in the transaction on one thread at COMMIT, which costs more than the rest of the evaluation, and the
// evaluation writes each pair once. The table's comment is then kKeyOwed, and the package adds the key back
// (and drops the comment) before anything else writes into the table or reads its constraints. Such a table,
// keyless under that comment, is replaced the same way.
#pragma once

#include "duckdb/capi.hpp"

#include <functional>
#include <optional>
#include <string>

namespace marlo {
namespace glue {

// The comment of a table replaced without its key over both columns.
constexpr const char *kKeyOwed = "derived by rules: PRIMARY KEY over both columns added before the next write";

struct ReplaceableTable {
	// As the catalog spells it.
	std::string name;
	// The column definitions and the key, as DuckDB renders them in the table's definition.
	std::string columns;
	std::string key;
	// The two columns' types (duckdb_columns().data_type), in the order of the pair, and whether the table
	// holds them the other way round.
	std::string first_type;
	std::string second_type;
	bool reversed = false;
	// The key is over both columns in the table's order, or the table was replaced without it (`key` empty).
	bool key_on_columns = false;
	bool key_owed = false;
};

// `table` when it can be replaced: its only columns are `first_column` and `second_column`, under its
// PRIMARY KEY or owing it, and nothing else is defined on it (see above); nullopt otherwise.
std::optional<ReplaceableTable> FindReplaceableTable(duckdb_connection connection, const std::string &table,
                                                     const std::string &first_column,
                                                     const std::string &second_column);

// Within the caller's transaction, replaces the table by one of the same definition, which `fill` gives its
// rows (best in key order) while it has no key yet, by the plain name it is handed. Answers false, with the
// table untouched, when the new table's definition came out other than the old one's.
bool ReplaceTable(duckdb_connection connection, const ReplaceableTable &table,
                  const std::function<void(const std::string &)> &fill);

} // namespace glue
} // namespace marlo
