// What the glue keeps for one database instance: the engine state and the engine's own connection.
// Every registered function and the replacement scan share one Engine through a shared_ptr, so it
// lives as long as the last of them.
#pragma once

#include "duckdb/internal_connection.hpp"
#include "marlo/engine_state.hpp"

#include <memory>

namespace marlo {

struct Engine {
	explicit Engine(duckdb_database database) : internal(database) {
	}
	EngineState state;
	InternalConnection internal;
};

namespace glue {

// Registration entry points, one per component.
void RegisterSettings(duckdb_connection connection);
void RegisterCatalogFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterQueryRoad(duckdb_database database, duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterEdgeFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterFivmFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);

} // namespace glue
} // namespace marlo
