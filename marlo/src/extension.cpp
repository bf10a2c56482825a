// Entry point of the marlo DuckDB extension. Loading it into a database creates that database's one
// Engine (catalog, foreign keys, per-connection values and the engine's own connection) and registers
// the settings, the SQL functions and the "marlo_query_" replacement scan, all sharing that Engine.
#include "duckdb/background_table.hpp"
#include "duckdb/capi.hpp"
#include "duckdb/datalog_functions.hpp"
#include "duckdb/graph_functions.hpp"
#include "duckdb/solver_functions.hpp"
#include "duckdb/engine.hpp"
#include "marlo/capi/extension.hpp"

#include <memory>

DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM(duckdb_extension_info info, struct duckdb_extension_access *access) {
	auto register_engine = [](duckdb_database database, duckdb_connection connection) {
		auto engine = std::make_shared<marlo::Engine>(database);
		marlo::glue::RegisterSettings(connection);
		marlo::glue::RegisterCatalogFunctions(connection, engine);
		marlo::glue::RegisterQueryRoad(database, connection, engine);
		marlo::glue::RegisterEdgeFunctions(connection, engine);
		marlo::glue::RegisterFivmFunctions(connection, engine);
		marlo::glue::RegisterTextFunctions(connection, engine);
		marlo::glue::RegisterCollectionFunctions(connection, engine);
		marlo::glue::RegisterOnnxFunctions(connection, engine);
		marlo::glue::RegisterPathFunctions(connection, engine);
		marlo::glue::RegisterGraphFunctions(connection, engine);
		marlo::glue::RegisterDatalogFunctions(connection, engine);
		marlo::glue::RegisterSolverFunctions(connection, engine);
		marlo::glue::RegisterLifetimeFunctions(connection, engine);
		marlo::capi::RegisterStartedWorkFunctions(connection, engine);
	};
	return marlo::capi::LoadExtension(info, access, "marlo", register_engine);
}
