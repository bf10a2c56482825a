// Owning wrappers of the DuckDB C API handles the stand-in holds, so that every early return and
// every error frees them.
#pragma once

#include "duckdb_extension.h"

#include "tabfm/learner.hpp"

#include <mutex>
#include <string>

DUCKDB_EXTENSION_EXTERN

namespace tabfm {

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
	~LogicalType() {
		if (handle_) {
			duckdb_destroy_logical_type(&handle_);
		}
	}
	duckdb_logical_type get() const {
		return handle_;
	}

private:
	duckdb_logical_type handle_;
};

class Value {
public:
	explicit Value(duckdb_value adopted) : handle_(adopted) {
	}
	Value(const Value &) = delete;
	Value &operator=(const Value &) = delete;
	~Value() {
		if (handle_) {
			duckdb_destroy_value(&handle_);
		}
	}
	duckdb_value get() const {
		return handle_;
	}
	bool IsNull() const {
		return !handle_ || duckdb_is_null_value(handle_);
	}
	std::string Text() const {
		char *text = duckdb_get_varchar(handle_);
		std::string out = text ? text : "";
		duckdb_free(text);
		return out;
	}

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

// The stand-in's own connection to the caller's database, opened when the extension loads (the
// database handle given then does not outlive the load). The views it reads must be committed,
// since a table function cannot run SQL in its caller's transaction. Calls on several threads take
// turns; results are materialised, so a turn lasts one statement.
class SharedConnection {
public:
	explicit SharedConnection(duckdb_database database) {
		if (duckdb_connect(database, &handle_) == DuckDBError) {
			throw TabfmError("anofox_tabfm: could not open a connection to the database");
		}
	}
	SharedConnection(const SharedConnection &) = delete;
	SharedConnection &operator=(const SharedConnection &) = delete;
	~SharedConnection() {
		if (handle_) {
			duckdb_disconnect(&handle_);
		}
	}
	// Runs `sql` into `result`; a failure throws with `what` and DuckDB's own text, as does every
	// call after Release.
	void Run(const std::string &sql, Result &result, const std::string &what);
	// Closes the connection once a statement it runs has ended. The database keeps this connection
	// through the registered functions and the connection keeps the database, so without this the
	// database never closes. It cannot be opened again.
	void Release();

private:
	std::mutex mutex_;
	duckdb_connection handle_ = nullptr;
};

} // namespace tabfm
