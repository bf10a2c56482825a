// The engine's layer over DuckDB's C extension API: vector access and the table that registers the
// engine's scalar functions, on top of the handles, guards and registration shared with the project's
// other extension. Every other glue file includes this instead of the C header.
#pragma once

#include "marlo/capi/guard.hpp"
#include "marlo/capi/handles.hpp"
#include "marlo/capi/registration.hpp"
#include "marlo/common/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlo {
struct Engine;

namespace capi {

// Read access to one flat VARCHAR input vector.
class StringColumn {
public:
	explicit StringColumn(duckdb_vector vector);
	bool IsNull(idx_t row) const;
	std::string_view View(idx_t row) const;
	std::optional<std::string> Get(idx_t row) const;

private:
	duckdb_string_t *data_;
	uint64_t *validity_;
};

// Read access to one flat BIGINT/INTEGER/BOOLEAN vector by value type.
template <class T>
class PlainColumn {
public:
	explicit PlainColumn(duckdb_vector vector)
	    : data_(static_cast<T *>(duckdb_vector_get_data(vector))), validity_(duckdb_vector_get_validity(vector)) {
	}
	bool IsNull(idx_t row) const {
		return validity_ && !duckdb_validity_row_is_valid(validity_, row);
	}
	T Get(idx_t row) const {
		return data_[row];
	}

private:
	T *data_;
	uint64_t *validity_;
};

// Writes results into an output vector.
void SetString(duckdb_vector out, idx_t row, std::string_view text);
void SetBool(duckdb_vector out, idx_t row, bool value);
void SetInt64(duckdb_vector out, idx_t row, int64_t value);
void SetNull(duckdb_vector out, idx_t row);

// What a registered scalar function receives through its extra info.
struct FunctionContext {
	std::shared_ptr<Engine> engine;
};

// The calling connection, captured at bind time for functions whose answer is per connection.
struct ConnectionBindData {
	uint64_t connection_id = 0;
};

// A scalar bind callback that captures the calling connection as ConnectionBindData: bind runs in the
// caller's client context.
void BindCallingConnection(duckdb_bind_info info);

using ScalarBody = void (*)(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);

struct ScalarSpec {
	std::string name;
	std::vector<duckdb_type> arguments;
	duckdb_type result = DUCKDB_TYPE_BOOLEAN;
	ScalarBody body = nullptr;
	// Side effects or engine-state answers: never folded, deduplicated or skipped.
	bool is_volatile = true;
	// NULL arguments reach the body instead of short-circuiting to a NULL result.
	bool pass_nulls = true;
	// The body reads ConnectionBindData (the calling connection's id).
	bool needs_connection = false;
	// A bind callback of the function's own (takes precedence over needs_connection).
	duckdb_scalar_function_bind_t bind = nullptr;
	// A LIST(VARCHAR) result instead of a plain type.
	bool result_is_varchar_list = false;
	// Variadic tail of this type after the fixed arguments (DUCKDB_TYPE_INVALID for none).
	duckdb_type varargs = DUCKDB_TYPE_INVALID;
};

// Registers every overload under one name as a function set.
void RegisterScalars(duckdb_connection connection, const std::vector<ScalarSpec> &overloads,
                     const std::shared_ptr<Engine> &engine);

Engine &EngineOf(duckdb_function_info info);
uint64_t ConnectionOf(duckdb_function_info info);

// The body of a scalar of one VARCHAR argument and a VARCHAR result: `answer(engine, text)` gives each row's
// result; a NULL argument fails the call with `null_message`.
template <class Answer>
void TextPerRow(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output, const char *null_message,
                Answer &&answer) {
	GuardScalar(info, [&]() {
		Engine &engine = EngineOf(info);
		StringColumn texts(duckdb_data_chunk_get_vector(input, 0));
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			if (texts.IsNull(row)) {
				throw MarloError(null_message);
			}
			SetString(output, row, answer(engine, texts.View(row)));
		}
	});
}

} // namespace capi
} // namespace marlo
