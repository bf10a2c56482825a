#include "duckdb/capi.hpp"

#include "duckdb/engine.hpp"
#include "marlo/common/error.hpp"

#include <exception>

namespace marlo {
namespace capi {

LogicalType LogicalType::ListOf(duckdb_type child) {
	LogicalType element(child);
	return LogicalType(duckdb_create_list_type(element.get()));
}

StringColumn::StringColumn(duckdb_vector vector)
    : data_(static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector))),
      validity_(duckdb_vector_get_validity(vector)) {
}

bool StringColumn::IsNull(idx_t row) const {
	return validity_ && !duckdb_validity_row_is_valid(validity_, row);
}

std::string_view StringColumn::View(idx_t row) const {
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
	duckdb_vector_ensure_validity_writable(out);
	duckdb_validity_set_row_invalid(duckdb_vector_get_validity(out), row);
}

namespace {

void DeleteFunctionContext(void *data) {
	std::unique_ptr<FunctionContext> owned(static_cast<FunctionContext *>(data));
}

void DeleteConnectionBindData(void *data) {
	std::unique_ptr<ConnectionBindData> owned(static_cast<ConnectionBindData *>(data));
}

void *CopyConnectionBindData(void *data) {
	return std::make_unique<ConnectionBindData>(*static_cast<ConnectionBindData *>(data)).release();
}

duckdb_scalar_function Build(const ScalarSpec &spec, const std::shared_ptr<Engine> &engine) {
	duckdb_scalar_function fn = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(fn, spec.name.c_str());
	for (auto type : spec.arguments) {
		LogicalType arg(type);
		duckdb_scalar_function_add_parameter(fn, arg.get());
	}
	if (spec.varargs != DUCKDB_TYPE_INVALID) {
		LogicalType var(spec.varargs);
		duckdb_scalar_function_set_varargs(fn, var.get());
	}
	if (spec.result_is_varchar_list) {
		auto ret = LogicalType::ListOf(DUCKDB_TYPE_VARCHAR);
		duckdb_scalar_function_set_return_type(fn, ret.get());
	} else {
		LogicalType ret(spec.result);
		duckdb_scalar_function_set_return_type(fn, ret.get());
	}
	duckdb_scalar_function_set_function(fn, spec.body);
	if (spec.is_volatile) {
		duckdb_scalar_function_set_volatile(fn);
	}
	if (spec.pass_nulls) {
		duckdb_scalar_function_set_special_handling(fn);
	}
	if (spec.bind) {
		duckdb_scalar_function_set_bind(fn, spec.bind);
	} else if (spec.needs_connection) {
		duckdb_scalar_function_set_bind(fn, BindCallingConnection);
	}
	auto context = std::make_unique<FunctionContext>();
	context->engine = engine;
	duckdb_scalar_function_set_extra_info(fn, context.release(), DeleteFunctionContext);
	return fn;
}

} // namespace

void BindCallingConnection(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	auto data = std::make_unique<ConnectionBindData>();
	if (context) {
		data->connection_id = duckdb_client_context_get_connection_id(context);
		duckdb_destroy_client_context(&context);
	}
	duckdb_scalar_function_set_bind_data(info, data.release(), DeleteConnectionBindData);
	duckdb_scalar_function_set_bind_data_copy(info, CopyConnectionBindData);
}

void RegisterScalars(duckdb_connection connection, const std::vector<ScalarSpec> &overloads,
                     const std::shared_ptr<Engine> &engine) {
	if (overloads.empty()) {
		return;
	}
	duckdb_scalar_function_set set = duckdb_create_scalar_function_set(overloads.front().name.c_str());
	for (const auto &spec : overloads) {
		duckdb_scalar_function fn = Build(spec, engine);
		if (duckdb_add_scalar_function_to_set(set, fn) == DuckDBError) {
			duckdb_destroy_scalar_function(&fn);
			duckdb_destroy_scalar_function_set(&set);
			throw MarloError("could not add an overload of " + spec.name);
		}
		duckdb_destroy_scalar_function(&fn);
	}
	auto rc = duckdb_register_scalar_function_set(connection, set);
	duckdb_destroy_scalar_function_set(&set);
	if (rc == DuckDBError) {
		throw MarloError("could not register " + overloads.front().name);
	}
}

Engine &EngineOf(duckdb_function_info info) {
	return *static_cast<FunctionContext *>(duckdb_scalar_function_get_extra_info(info))->engine;
}

uint64_t ConnectionOf(duckdb_function_info info) {
	auto *data = static_cast<ConnectionBindData *>(duckdb_scalar_function_get_bind_data(info));
	return data ? data->connection_id : 0;
}

void GuardScalar(duckdb_function_info info, const std::function<void()> &body) {
	try {
		body();
	} catch (const std::exception &e) {
		duckdb_scalar_function_set_error(info, e.what());
	} catch (...) {
		duckdb_scalar_function_set_error(info, "marlo: unexpected internal error");
	}
}

} // namespace capi
} // namespace marlo
