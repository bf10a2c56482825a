// What the glue keeps for one database instance: the engine state and the engine's own connection.
// Every registered function and the replacement scan share one Engine through a shared_ptr, so it
// lives as long as the last of them.
#pragma once

#include "duckdb/internal_connection.hpp"
#include "marlo/engine_state.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace marlo {

// DuckDB types of table columns the compiler asked about, keyed by lower-cased (table, column), so that a
// warm recompile runs no SQL. Emptied by marlo_clear_catalog and whenever a lookup finds no such column.
class ColumnTypeCache {
public:
	std::optional<std::string> Find(const std::string &table, const std::string &column) {
		std::lock_guard<std::mutex> lock(mutex_);
		auto found = types_.find({table, column});
		return found == types_.end() ? std::nullopt : std::optional<std::string>(found->second);
	}
	void Store(const std::string &table, const std::string &column, const std::string &type) {
		std::lock_guard<std::mutex> lock(mutex_);
		types_[{table, column}] = type;
	}
	void Clear() {
		std::lock_guard<std::mutex> lock(mutex_);
		types_.clear();
	}

private:
	std::mutex mutex_;
	std::map<std::pair<std::string, std::string>, std::string> types_;
};

struct Engine {
	explicit Engine(duckdb_database database) : internal(database) {
	}
	EngineState state;
	InternalConnection internal;
	ColumnTypeCache column_types;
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
