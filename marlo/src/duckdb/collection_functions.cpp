// Collection functions that queries may name but DuckDB does not have in the form the standard library
// documents: marlo_cardinality, the number of entries of a map or of elements of a list or array (DuckDB's own
// cardinality takes maps only).
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"

#include <string>

namespace marlo {
namespace glue {

namespace {

bool IsCollectionType(duckdb_type type) {
	// SQLNULL, the type of a bare NULL argument, is let through so that CardinalityBody can answer
	// NULL instead of the bind failing.
	return type == DUCKDB_TYPE_LIST || type == DUCKDB_TYPE_MAP || type == DUCKDB_TYPE_ARRAY ||
	       type == DUCKDB_TYPE_SQLNULL;
}

std::string TypeText(duckdb_logical_type type) {
	// The alias goes first, so a named type built on VARCHAR is reported by its own name and not
	// as VARCHAR. DuckDB allocates the string, hence the copy before duckdb_free.
	char *alias = duckdb_logical_type_get_alias(type);
	if (alias) {
		std::string out(alias);
		duckdb_free(alias);
		return out;
	}
	switch (duckdb_get_type_id(type)) {
	case DUCKDB_TYPE_BOOLEAN:
		return "BOOLEAN";
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_UHUGEINT:
		return "an integer type";
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_DECIMAL:
		return "a floating-point or decimal type";
	case DUCKDB_TYPE_VARCHAR:
		return "VARCHAR";
	case DUCKDB_TYPE_STRUCT:
		return "STRUCT";
	default:
		return "a type that is not a collection";
	}
}

// Refuses, when the statement is bound, an argument that is neither a map, a list nor an array.
void CardinalityBind(duckdb_bind_info info) {
	duckdb_expression argument = duckdb_scalar_function_bind_get_argument(info, 0);
	capi::LogicalType type(duckdb_expression_return_type(argument));
	// The return type is a handle of its own, so the expression can go before the type is read.
	duckdb_destroy_expression(&argument);
	if (!IsCollectionType(duckdb_get_type_id(type.get()))) {
		std::string message = "marlo: cardinality(...) takes a map, a list or an array, but its argument is of " +
		                      TypeText(type.get()) + "; count the elements of a collection value";
		duckdb_scalar_function_bind_set_error(info, message.c_str());
	}
}

void CardinalityBody(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		duckdb_vector collection = duckdb_data_chunk_get_vector(input, 0);
		idx_t rows = duckdb_data_chunk_get_size(input);
		capi::LogicalType type(duckdb_vector_get_column_type(collection));
		duckdb_type id = duckdb_get_type_id(type.get());
		uint64_t *out = static_cast<uint64_t *>(duckdb_vector_get_data(output));
		uint64_t *validity = duckdb_vector_get_validity(collection);
		// Lists and maps both keep an offset and a length per row, a map being a list of key-value
		// entries. An array's size is part of its type instead, so the pointer stays null and
		// marks that case below.
		auto *entries = id == DUCKDB_TYPE_LIST || id == DUCKDB_TYPE_MAP
		                    ? static_cast<duckdb_list_entry *>(duckdb_vector_get_data(collection))
		                    : nullptr;
		idx_t array_size = id == DUCKDB_TYPE_ARRAY ? duckdb_array_type_array_size(type.get()) : 0;
		for (idx_t row = 0; row < rows; row++) {
			if (id == DUCKDB_TYPE_SQLNULL || (validity && !duckdb_validity_row_is_valid(validity, row))) {
				capi::SetNull(output, row);
			} else {
				// For the list [7, 8, 9] the entry's length is 3; for an INTEGER[4] column each
				// non-NULL row gives 4. NULL elements count too, and an empty list gives 0, not
				// NULL.
				out[row] = entries ? entries[row].length : array_size;
			}
		}
	});
}

} // namespace

void RegisterCollectionFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::ScalarSpec cardinality;
	cardinality.name = "marlo_cardinality";
	// ANY lets every argument type reach CardinalityBind, which does the refusing.
	cardinality.arguments = {DUCKDB_TYPE_ANY};
	cardinality.result = DUCKDB_TYPE_UBIGINT;
	cardinality.body = CardinalityBody;
	// The answer depends on the argument alone, so DuckDB may fold a constant call or reuse a
	// result.
	cardinality.is_volatile = false;
	cardinality.pass_nulls = true;
	cardinality.bind = CardinalityBind;
	capi::RegisterScalars(connection, {cardinality}, engine);
}

} // namespace glue
} // namespace marlo
