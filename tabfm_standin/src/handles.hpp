// The C API handles the stand-in holds (shared with the marlo engine), and its own connection to the
// caller's database.
#pragma once

#include "marlo/capi/handles.hpp"
#include "tabfm/learner.hpp"

#include <mutex>
#include <string>

namespace tabfm {

using marlo::capi::DataChunk;
using marlo::capi::LogicalType;
using marlo::capi::Result;
using marlo::capi::Value;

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
