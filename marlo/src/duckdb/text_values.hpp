// Arguments declared ANY, read back as text. Senders hand the engine values in whatever type they
// had at hand (a host int, a float weight, a list of texts or of NULLs only); the engine keeps and
// compares values as text, so these readers turn each supported type into the text DuckDB's own
// CAST(... AS VARCHAR) would give for the common cases. Anything else is refused with a hint to
// cast, rather than guessed at.
#pragma once

#include "duckdb/capi.hpp"
#include "marlo/fivm/view_registry.hpp"

#include <memory>
#include <optional>
#include <string>

namespace marlo {
namespace glue {

// A flat vector of a scalar type: VARCHAR, BOOLEAN, any integer, FLOAT, DOUBLE, DECIMAL up to 18
// digits, or the NULL type.
class TextColumn {
public:
	// `function` and `role` name the argument in refusals.
	TextColumn(duckdb_vector vector, std::string function, std::string role);
	// nullopt for SQL NULL.
	std::optional<std::string> Get(idx_t row) const;

private:
	std::string function_;
	std::string role_;
	duckdb_type type_ = DUCKDB_TYPE_INVALID;
	duckdb_type storage_ = DUCKDB_TYPE_INVALID;
	uint8_t scale_ = 0;
	void *data_ = nullptr;
	uint64_t *validity_ = nullptr;
};

// A flat LIST vector whose elements a TextColumn can read (a NULL-typed list reads as all NULLs).
class TextListColumn {
public:
	TextListColumn(duckdb_vector vector, std::string function, std::string role);
	// Refuses a NULL or non-list argument.
	RowValues Get(idx_t row) const;

private:
	std::string function_;
	std::string role_;
	duckdb_type type_ = DUCKDB_TYPE_INVALID;
	uint64_t *validity_ = nullptr;
	duckdb_list_entry *entries_ = nullptr;
	std::unique_ptr<TextColumn> elements_;
};

} // namespace glue
} // namespace marlo
