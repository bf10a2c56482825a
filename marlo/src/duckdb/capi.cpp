/*
 * Reads and writes DuckDB vectors row by row and turns ScalarSpec tables into registered function
 * sets. RegisterScalars builds one ScalarFunctionSpec per overload, each carrying the shared
 * engine in its extra info, and a running body gets it back through EngineOf. Where a function
 * needs the caller's identity, BindCallingConnection stores the connection id at bind time and
 * ConnectionOf reads it during execution.
 */
#include "duckdb/capi.hpp"

#include "duckdb/engine.hpp"

namespace marlo {
namespace capi {

StringColumn::StringColumn(duckdb_vector vector)
    : data_(static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector))),
      validity_(duckdb_vector_get_validity(vector)) {
}

bool StringColumn::IsNull(idx_t row) const {
	// DuckDB gives a null mask when the vector has no NULLs, so a missing mask means every row is
	// valid.
	return validity_ && !duckdb_validity_row_is_valid(validity_, row);
}

std::string_view StringColumn::View(idx_t row) const {
	// Bound by reference because short strings are stored inside the duckdb_string_t itself: a
	// view into a local copy would dangle on return.
	duckdb_string_t &s = data_[row];
	return std::string_view(duckdb_string_t_data(&s), duckdb_string_t_length(s));
}

std::optional<std::string> StringColumn::Get(idx_t row) const {
	if (IsNull(row)) {
		return std::nullopt;
	}
	return std::string(View(row));
}

void SetString(duckdb_vector out, idx_t row, std::string_view text) {
	duckdb_vector_assign_string_element_len(out, row, text.data(), text.size());
}

void SetBool(duckdb_vector out, idx_t row, bool value) {
	static_cast<bool *>(duckdb_vector_get_data(out))[row] = value;
}

void SetInt64(duckdb_vector out, idx_t row, int64_t value) {
	static_cast<int64_t *>(duckdb_vector_get_data(out))[row] = value;
}

void SetNull(duckdb_vector out, idx_t row) {
	// The mask may not exist until this call, so its pointer is fetched only afterwards.
	duckdb_vector_ensure_validity_writable(out);
	duckdb_validity_set_row_invalid(duckdb_vector_get_validity(out), row);
}

namespace {

void *CopyConnectionBindData(void *data) {
	return std::make_unique<ConnectionBindData>(*static_cast<ConnectionBindData *>(data)).release();
}

ScalarFunctionSpec Overload(const ScalarSpec &spec, const std::shared_ptr<Engine> &engine) {
	ScalarFunctionSpec overload;
	overload.name = spec.name;
	for (auto type : spec.arguments) {
		overload.parameters.emplace_back(type);
	}
	if (spec.varargs != DUCKDB_TYPE_INVALID) {
		overload.varargs.emplace(spec.varargs);
	}
	overload.result = spec.result_is_varchar_list ? LogicalType::ListOf(DUCKDB_TYPE_VARCHAR) : LogicalType(spec.result);
	overload.body = spec.body;
	overload.is_volatile = spec.is_volatile;
	overload.pass_nulls = spec.pass_nulls;
	// The spec's own bind wins; then nothing stores ConnectionBindData unless that callback does,
	// and ConnectionOf casts whatever bind data it finds.
	overload.bind = spec.bind ? spec.bind : spec.needs_connection ? BindCallingConnection : nullptr;
	auto context = std::make_unique<FunctionContext>();
	context->engine = engine;
	overload.extra = ExtraInfo(std::move(context));
	return overload;
}

} // namespace

void BindCallingConnection(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	auto data = std::make_unique<ConnectionBindData>();
	// Without a context the id stays 0, the same value ConnectionOf gives when there is no bind
	// data.
	if (context) {
		data->connection_id = duckdb_client_context_get_connection_id(context);
		duckdb_destroy_client_context(&context);
	}
	duckdb_scalar_function_set_bind_data(info, data.release(), DeleteAs<ConnectionBindData>);
	duckdb_scalar_function_set_bind_data_copy(info, CopyConnectionBindData);
}

void RegisterScalars(duckdb_connection connection, const std::vector<ScalarSpec> &overloads,
                     const std::shared_ptr<Engine> &engine) {
	std::vector<ScalarFunctionSpec> specs;
	for (const auto &spec : overloads) {
		specs.push_back(Overload(spec, engine));
	}
	RegisterScalarFunctions(connection, std::move(specs));
}

Engine &EngineOf(duckdb_function_info info) {
	return *static_cast<FunctionContext *>(duckdb_scalar_function_get_extra_info(info))->engine;
}

uint64_t ConnectionOf(duckdb_function_info info) {
	auto *data = static_cast<ConnectionBindData *>(duckdb_scalar_function_get_bind_data(info));
	return data ? data->connection_id : 0;
}

} // namespace capi
} // namespace marlo
