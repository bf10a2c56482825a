// Owning wrappers of the DuckDB C API handles the project's loadable extensions hold (the marlo
// engine and the tabular-model stand-in), so that every early return and every error frees them.
// Every extension source reaches the C API through this header instead of the C header itself.
#pragma once

#include "duckdb_extension.h"

#include <memory>
#include <string>

DUCKDB_EXTENSION_EXTERN

namespace marlo {
namespace capi {

// The deleter DuckDB calls on extra info, bind data and init data handed to it as a `T *`.
template <class T>
void DeleteAs(void *data) {
	std::unique_ptr<T> owned(static_cast<T *>(data));
}

class LogicalType {
public:
	explicit LogicalType(duckdb_type type) : handle_(duckdb_create_logical_type(type)) {
	}
	explicit LogicalType(duckdb_logical_type adopted) : handle_(adopted) {
	}
	LogicalType(const LogicalType &) = delete;
	LogicalType &operator=(const LogicalType &) = delete;
	LogicalType(LogicalType &&other) noexcept : handle_(other.handle_) {
		other.handle_ = nullptr;
	}
	LogicalType &operator=(LogicalType &&other) noexcept;
	~LogicalType() {
		if (handle_) {
			duckdb_destroy_logical_type(&handle_);
		}
	}
	duckdb_logical_type get() const {
		return handle_;
	}
	static LogicalType ListOf(duckdb_type child);
	static LogicalType MapOf(duckdb_type key, duckdb_type value);

private:
	duckdb_logical_type handle_;
};

class Value {
public:
	explicit Value(duckdb_value adopted) : handle_(adopted) {
	}
	Value(const Value &) = delete;
	Value &operator=(const Value &) = delete;
	Value(Value &&other) noexcept : handle_(other.handle_) {
		other.handle_ = nullptr;
	}
	~Value() {
		if (handle_) {
			duckdb_destroy_value(&handle_);
		}
	}
	duckdb_value get() const {
		return handle_;
	}
	duckdb_value release() {
		auto h = handle_;
		handle_ = nullptr;
		return h;
	}
	// Absent (an unset named parameter) or SQL NULL.
	bool IsNull() const {
		return !handle_ || duckdb_is_null_value(handle_);
	}
	// The value cast to VARCHAR; empty for an absent value.
	std::string Text() const;

private:
	duckdb_value handle_;
};

// A materialised query answer.
class Result {
public:
	Result() = default;
	Result(const Result &) = delete;
	Result &operator=(const Result &) = delete;
	~Result() {
		duckdb_destroy_result(&result_);
	}
	duckdb_result *get() {
		return &result_;
	}

private:
	duckdb_result result_ {};
};

class DataChunk {
public:
	explicit DataChunk(duckdb_data_chunk adopted) : handle_(adopted) {
	}
	DataChunk(const DataChunk &) = delete;
	DataChunk &operator=(const DataChunk &) = delete;
	~DataChunk() {
		if (handle_) {
			duckdb_destroy_data_chunk(&handle_);
		}
	}
	duckdb_data_chunk get() const {
		return handle_;
	}

private:
	duckdb_data_chunk handle_;
};

} // namespace capi
} // namespace marlo
