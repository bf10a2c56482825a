/*
 * Turns specs for table functions, scalar functions and settings into DuckDB C API objects and
 * registers them on a connection. Each register function creates a handle, fills it from the spec
 * and registers it last, throwing RegistrationError if DuckDB refuses. The handles are local
 * owners, so the C objects are released on both the normal and the throwing path.
 */
#include "marlo/capi/registration.hpp"

namespace marlo {
namespace capi {

namespace {

// Destroy functions as template arguments of OwnedHandle, as in handles.hpp.
void DestroyTableFunction(duckdb_table_function *handle) {
	duckdb_destroy_table_function(handle);
}
void DestroyScalarFunction(duckdb_scalar_function *handle) {
	duckdb_destroy_scalar_function(handle);
}
void DestroyScalarFunctionSet(duckdb_scalar_function_set *handle) {
	duckdb_destroy_scalar_function_set(handle);
}
void DestroyConfigOption(duckdb_config_option *handle) {
	duckdb_destroy_config_option(handle);
}

using TableFunctionHandle = OwnedHandle<duckdb_table_function, DestroyTableFunction>;
using ScalarFunctionHandle = OwnedHandle<duckdb_scalar_function, DestroyScalarFunction>;
using ScalarFunctionSetHandle = OwnedHandle<duckdb_scalar_function_set, DestroyScalarFunctionSet>;
using ConfigOptionHandle = OwnedHandle<duckdb_config_option, DestroyConfigOption>;

} // namespace

void RegisterTableFunction(duckdb_connection connection, TableFunctionSpec spec) {
	// Checked before a handle exists, so the error names the function instead of surfacing later
	// as a general refusal from DuckDB.
	if (!spec.bind || !spec.init || !spec.scan) {
		throw RegistrationError("the table function " + spec.name + " lacks a bind, init or scan callback");
	}
	TableFunctionHandle fn(duckdb_create_table_function());
	duckdb_table_function_set_name(fn.get(), spec.name.c_str());
	for (const auto &type : spec.parameters) {
		duckdb_table_function_add_parameter(fn.get(), type.get());
	}
	for (const auto &parameter : spec.named_parameters) {
		duckdb_table_function_add_named_parameter(fn.get(), parameter.name.c_str(), parameter.type.get());
	}
	if (!spec.extra.Empty()) {
		// The deleter is read before Release gives up the data, because the order in which call
		// arguments are evaluated is unspecified. From the next call on, DuckDB owns the data and
		// frees it through this deleter.
		auto deleter = spec.extra.Deleter();
		duckdb_table_function_set_extra_info(fn.get(), spec.extra.Release(), deleter);
	}
	duckdb_table_function_set_bind(fn.get(), spec.bind);
	duckdb_table_function_set_init(fn.get(), spec.init);
	duckdb_table_function_set_function(fn.get(), spec.scan);
	if (duckdb_register_table_function(connection, fn.get()) == DuckDBError) {
		throw RegistrationError("could not register the table function " + spec.name);
	}
}

void AddResultColumn(duckdb_bind_info info, const std::string &name, duckdb_type type) {
	LogicalType logical(type);
	duckdb_bind_add_result_column(info, name.c_str(), logical.get());
}

// Registers all overloads as one set under the first spec's name; the names in later specs are not
// read. An empty vector registers nothing, which also keeps front() valid.
void RegisterScalarFunctions(duckdb_connection connection, std::vector<ScalarFunctionSpec> overloads) {
	if (overloads.empty()) {
		return;
	}
	const std::string name = overloads.front().name;
	ScalarFunctionSetHandle set(duckdb_create_scalar_function_set(name.c_str()));
	for (auto &spec : overloads) {
		ScalarFunctionHandle fn(duckdb_create_scalar_function());
		duckdb_scalar_function_set_name(fn.get(), name.c_str());
		for (const auto &type : spec.parameters) {
			duckdb_scalar_function_add_parameter(fn.get(), type.get());
		}
		if (spec.varargs) {
			duckdb_scalar_function_set_varargs(fn.get(), spec.varargs->get());
		}
		duckdb_scalar_function_set_return_type(fn.get(), spec.result.get());
		duckdb_scalar_function_set_function(fn.get(), spec.body);
		if (spec.is_volatile) {
			duckdb_scalar_function_set_volatile(fn.get());
		}
		// By default DuckDB yields NULL when an argument is NULL; special handling lets the body
		// see the NULL and decide.
		if (spec.pass_nulls) {
			duckdb_scalar_function_set_special_handling(fn.get());
		}
		if (spec.bind) {
			duckdb_scalar_function_set_bind(fn.get(), spec.bind);
		}
		if (!spec.extra.Empty()) {
			auto deleter = spec.extra.Deleter();
			duckdb_scalar_function_set_extra_info(fn.get(), spec.extra.Release(), deleter);
		}
		// Adding can fail, for example on a repeated signature. A throw here registers none of the
		// overloads, since the set reaches the connection only after the loop.
		if (duckdb_add_scalar_function_to_set(set.get(), fn.get()) == DuckDBError) {
			throw RegistrationError("could not add an overload of the scalar function " + name);
		}
	}
	if (duckdb_register_scalar_function_set(connection, set.get()) == DuckDBError) {
		throw RegistrationError("could not register the scalar function " + name);
	}
}

void RegisterSetting(duckdb_connection connection, const SettingSpec &spec) {
	ConfigOptionHandle option(duckdb_create_config_option());
	duckdb_config_option_set_name(option.get(), spec.name.c_str());
	duckdb_config_option_set_type(option.get(), spec.type.get());
	duckdb_config_option_set_default_value(option.get(), spec.default_value.get());
	// With session scope as the default, a plain SET changes the value for the current session
	// only.
	duckdb_config_option_set_default_scope(option.get(), DUCKDB_CONFIG_OPTION_SCOPE_SESSION);
	duckdb_config_option_set_description(option.get(), spec.description.c_str());
	if (duckdb_register_config_option(connection, option.get()) == DuckDBError) {
		throw RegistrationError("could not register the setting " + spec.name);
	}
}

} // namespace capi
} // namespace marlo
