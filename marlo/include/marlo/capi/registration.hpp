// Registration of an extension's table functions, scalar functions and settings from data: a spec
// says what the function is, one call hands it to DuckDB and frees every handle it made, whatever
// happens. A refusal throws RegistrationError naming the function; the extension's entry point turns
// it into the load's error.
#pragma once

#include "marlo/capi/guard.hpp"
#include "marlo/capi/handles.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace marlo {
namespace capi {

class RegistrationError : public std::runtime_error {
public:
	explicit RegistrationError(const std::string &message) : std::runtime_error(message) {
	}
};

// Extra info of a function, owned until DuckDB takes it with the function.
class ExtraInfo {
public:
	ExtraInfo() = default;
	template <class T>
	explicit ExtraInfo(std::unique_ptr<T> data) : data_(data.release(), DeleteAs<T>) {
	}
	bool Empty() const {
		return !data_;
	}
	duckdb_delete_callback_t Deleter() const {
		return data_.get_deleter();
	}
	void *Release() {
		return data_.release();
	}

private:
	std::unique_ptr<void, duckdb_delete_callback_t> data_ {nullptr, nullptr};
};

struct NamedParameter {
	std::string name;
	LogicalType type;
};

struct TableFunctionSpec {
	std::string name;
	std::vector<LogicalType> parameters;
	std::vector<NamedParameter> named_parameters;
	ExtraInfo extra;
	duckdb_table_function_bind_t bind = nullptr;
	duckdb_table_function_init_t init = nullptr;
	duckdb_table_function_t scan = nullptr;
};

// A table function spec whose three callbacks run guarded: an exception of any of them is the
// statement's error.
template <auto Bind, auto Init, auto Scan>
TableFunctionSpec TableFunction(std::string name) {
	TableFunctionSpec spec;
	spec.name = std::move(name);
	spec.bind = Guarded<Bind>;
	spec.init = Guarded<Init>;
	spec.scan = Guarded<Scan>;
	return spec;
}

void RegisterTableFunction(duckdb_connection connection, TableFunctionSpec spec);

// At bind time: declares the next result column of a table function.
void AddResultColumn(duckdb_bind_info info, const std::string &name, duckdb_type type);

// One overload of a scalar function. The body is called as given: it must not throw (wrap it with
// Guarded, or run its work under GuardScalar).
struct ScalarFunctionSpec {
	std::string name;
	std::vector<LogicalType> parameters;
	// A variadic tail of this type after the fixed parameters.
	std::optional<LogicalType> varargs;
	LogicalType result {DUCKDB_TYPE_BOOLEAN};
	duckdb_scalar_function_t body = nullptr;
	duckdb_scalar_function_bind_t bind = nullptr;
	// Side effects or answers that depend on more than the arguments: never folded, deduplicated or skipped.
	bool is_volatile = true;
	// NULL arguments reach the body instead of short-circuiting to a NULL result.
	bool pass_nulls = true;
	ExtraInfo extra;
};

// Registers every overload under the first one's name, as one function set.
void RegisterScalarFunctions(duckdb_connection connection, std::vector<ScalarFunctionSpec> overloads);

// A setting of the extension, set per connection with SET.
struct SettingSpec {
	std::string name;
	LogicalType type;
	Value default_value;
	std::string description;
};

void RegisterSetting(duckdb_connection connection, const SettingSpec &spec);

} // namespace capi
} // namespace marlo
