// Entry point of the marlo DuckDB extension. Loading it into a database creates that database's one
// Engine (catalog, foreign keys, per-connection values and the engine's own connection) and registers
// the settings, the SQL functions and the "marlo_query_" replacement scan, all sharing that Engine.
#include "duckdb/capi.hpp"
#include "duckdb/datalog_functions.hpp"
#include "duckdb/graph_functions.hpp"
#include "duckdb/solver_functions.hpp"
#include "duckdb/engine.hpp"

#include <exception>
#include <memory>
#include <string>

namespace {

// Disconnects the registration connection however registration ends.
struct RegistrationConnection {
	duckdb_connection handle = nullptr;
	~RegistrationConnection() {
		if (handle) {
			duckdb_disconnect(&handle);
		}
	}
};

} // namespace

DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM(duckdb_extension_info info, struct duckdb_extension_access *access) {
	try {
		duckdb_database *database = access->get_database(info);
		RegistrationConnection connection;
		if (!database || duckdb_connect(*database, &connection.handle) == DuckDBError) {
			access->set_error(info, "marlo: could not open a connection to register the extension");
			return false;
		}
		auto engine = std::make_shared<marlo::Engine>(*database);
		marlo::glue::RegisterSettings(connection.handle);
		marlo::glue::RegisterCatalogFunctions(connection.handle, engine);
		marlo::glue::RegisterQueryRoad(*database, connection.handle, engine);
		marlo::glue::RegisterEdgeFunctions(connection.handle, engine);
		marlo::glue::RegisterFivmFunctions(connection.handle, engine);
		marlo::glue::RegisterTextFunctions(connection.handle, engine);
		marlo::glue::RegisterCollectionFunctions(connection.handle, engine);
		marlo::glue::RegisterOnnxFunctions(connection.handle, engine);
		marlo::glue::RegisterPathFunctions(connection.handle, engine);
		marlo::glue::RegisterGraphFunctions(connection.handle, engine);
		marlo::glue::RegisterDatalogFunctions(connection.handle, engine);
		marlo::glue::RegisterSolverFunctions(connection.handle, engine);
		marlo::glue::RegisterLifetimeFunctions(connection.handle, engine);
		return true;
	} catch (const std::exception &e) {
		access->set_error(info, e.what());
		return false;
	}
}
