// Where an exception thrown by an extension's code becomes a DuckDB error. No exception may leave a
// callback DuckDB calls through the C API: each callback runs under a guard that hands the
// exception's text to the error call of its kind, so the statement fails with that text.
#pragma once

#include "marlo/capi/handles.hpp"

#include <string>
#include <utility>

namespace marlo {
namespace capi {

// The text of the exception being handled; call it only inside a catch block.
std::string HandledErrorText() noexcept;

// Runs `call`; an exception's text goes to `report`, the error call of the callback's kind.
template <class Call, class Report>
void RunGuarded(Call &&call, Report &&report) noexcept {
	try {
		call();
	} catch (...) {
		report(HandledErrorText().c_str());
	}
}

// Runs the body of a scalar function; an exception becomes the statement's error.
template <class Body>
void GuardScalar(duckdb_function_info info, Body &&body) noexcept {
	RunGuarded(std::forward<Body>(body), [&](const char *error) { duckdb_scalar_function_set_error(info, error); });
}

// `Guarded<Callback>` is `Callback` (a bind, init or scan callback of a table function, or the body of
// a scalar function) with every exception turned into the error of the call. A scalar function's bind
// has the C type of a table function's but another error call: it is not guarded here, and must not
// throw.
template <auto Callback>
struct Guard;

template <void (*Callback)(duckdb_bind_info)>
struct Guard<Callback> {
	static void Run(duckdb_bind_info info) noexcept {
		RunGuarded([&] { Callback(info); }, [&](const char *error) { duckdb_bind_set_error(info, error); });
	}
};

template <void (*Callback)(duckdb_init_info)>
struct Guard<Callback> {
	static void Run(duckdb_init_info info) noexcept {
		RunGuarded([&] { Callback(info); }, [&](const char *error) { duckdb_init_set_error(info, error); });
	}
};

template <void (*Callback)(duckdb_function_info, duckdb_data_chunk)>
struct Guard<Callback> {
	static void Run(duckdb_function_info info, duckdb_data_chunk output) noexcept {
		RunGuarded([&] { Callback(info, output); }, [&](const char *error) { duckdb_function_set_error(info, error); });
	}
};

template <void (*Callback)(duckdb_function_info, duckdb_data_chunk, duckdb_vector)>
struct Guard<Callback> {
	static void Run(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
		GuardScalar(info, [&] { Callback(info, input, output); });
	}
};

template <auto Callback>
constexpr auto Guarded = &Guard<Callback>::Run;

} // namespace capi
} // namespace marlo
