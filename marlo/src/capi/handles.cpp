/*
 * Wraps DuckDB C API calls that build list and map types and read a value as text.
 */
#include "marlo/capi/handles.hpp"

namespace marlo {
namespace capi {

LogicalType LogicalType::ListOf(duckdb_type child) {
	LogicalType element(child);
	return LogicalType(duckdb_create_list_type(element.get()));
}

LogicalType LogicalType::MapOf(duckdb_type key, duckdb_type value) {
	LogicalType key_type(key);
	LogicalType value_type(value);
	return LogicalType(duckdb_create_map_type(key_type.get(), value_type.get()));
}

std::string Value::Text() const {
	if (!handle_) {
		return std::string();
	}
	char *text = duckdb_get_varchar(handle_);
	// Copied before the buffer is freed; a null result reads as an empty string.
	std::string out = text ? text : "";
	duckdb_free(text);
	return out;
}

} // namespace capi
} // namespace marlo
