// What the query compiler may ask about the database it compiles for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace marlo {

// A FOREIGN KEY constraint that DuckDB enforces on a child column.
struct EnforcedKey {
	std::string parent_table;
	std::string parent_column;
	// The child column is declared NOT NULL too: every child row then has its parent.
	bool child_not_null = false;
};

// What the compiler may ask about the database. Everything is optional: an
// unanswered question falls back to the reading that needs no knowledge.
struct CompileEnvironment {
	// DuckDB type name (upper case, e.g. "BOOLEAN") of a column of a table, or
	// nullopt when unknown. Only the OR-or-COALESCE reading of a disjunction
	// over a bare column needs it.
	std::function<std::optional<std::string>(const std::string &table, const std::string &column)> column_type;
	// The parent (table, key column) of a FOREIGN KEY constraint that DuckDB enforces on a child column,
	// or nullopt. Only such a key proves that every child row's parent exists whatever is written later;
	// a key the engine was merely told about (marlo_register_fk) proves nothing. Unset: no join is ever
	// left out because of a foreign key.
	std::function<std::optional<EnforcedKey>(const std::string &child_table, const std::string &child_column)>
	    foreign_key;
	// Whether DuckDB enforces that the rows of `table` hold no NULL in any of `columns` and no two of them the
	// same values in all of them (a PRIMARY KEY or UNIQUE constraint over some of the columns, every column
	// NOT NULL). Only then is each row of the table an entity of its own whatever is written later, and a
	// count of entities may count rows. Set only where a foreign key may be rested on (see `foreign_key`):
	// SQL that rests on it is compiled again rather than kept. Unset: counts never rest on a key.
	std::function<bool(const std::string &table, const std::vector<std::string> &columns)> unique_key;
	// Why `select` (a whole "SELECT ..." statement) is not exactly one expression with no clause around it, or
	// nullopt when it is. SQL text written by the program (raw_source, list lambdas) is spliced only when this
	// says yes; unset: such text is refused.
	std::function<std::optional<std::string>(const std::string &select)> check_single_expression;
};

} // namespace marlo
