// What the glue keeps for one database instance: the engine state and the engine's own connection.
// Every registered function and the replacement scan share one Engine through a shared_ptr, so it
// lives as long as the last of them.
#pragma once

#include "duckdb/background_table.hpp"
#include "duckdb/datalog_native.hpp"
#include "duckdb/graph_read_cache.hpp"
#include "duckdb/internal_connection.hpp"
#include "marlo/compiler/compiler.hpp"
#include "marlo/datalog/rule_store.hpp"
#include "marlo/engine_state.hpp"

#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
		read_tables_.clear();
	}
	// Of `tables` (lower-cased), those whose columns were not all read since the catalog reached `generation`:
	// a catalog change may come with tables made again, so every table is read once more after one.
	std::set<std::string> Unread(uint64_t generation, const std::set<std::string> &tables) {
		std::lock_guard<std::mutex> lock(mutex_);
		if (generation != generation_) {
			read_tables_.clear();
			generation_ = generation;
		}
		std::set<std::string> unread;
		for (const auto &table : tables) {
			if (!read_tables_.count(table)) {
				unread.insert(table);
			}
		}
		return unread;
	}
	void MarkRead(uint64_t generation, const std::set<std::string> &tables) {
		std::lock_guard<std::mutex> lock(mutex_);
		if (generation == generation_) {
			read_tables_.insert(tables.begin(), tables.end());
		}
	}

private:
	std::mutex mutex_;
	std::map<std::pair<std::string, std::string>, std::string> types_;
	// The tables whose columns were read whole at `generation_`.
	uint64_t generation_ = 0;
	std::set<std::string> read_tables_;
};

// Compiled SQL of the data-frame road by AST text, valid for one catalog generation. A warm query
// (the package runs the same statement again on a plan-cache hit) then costs no compile.
struct CachedCompile {
	std::string sql;
	bool contradiction = false;
	bool rested_on_asserted_key = false;
};

class CompiledQueryCache {
public:
	std::optional<CachedCompile> Find(const std::string &ast, uint64_t generation) {
		std::lock_guard<std::mutex> lock(mutex_);
		if (generation != generation_) {
			entries_.clear();
			generation_ = generation;
			return std::nullopt;
		}
		auto found = entries_.find(ast);
		return found == entries_.end() ? std::nullopt : std::optional<CachedCompile>(found->second);
	}
	void Store(const std::string &ast, uint64_t generation, CachedCompile compiled) {
		std::lock_guard<std::mutex> lock(mutex_);
		if (generation != generation_) {
			entries_.clear();
			generation_ = generation;
		}
		if (entries_.size() >= kMaxEntries) {
			entries_.clear();
		}
		entries_[ast] = std::move(compiled);
	}
	void Erase(const std::string &ast) {
		std::lock_guard<std::mutex> lock(mutex_);
		entries_.erase(ast);
	}
	void Clear() {
		std::lock_guard<std::mutex> lock(mutex_);
		entries_.clear();
	}

private:
	static constexpr size_t kMaxEntries = 4096;
	std::mutex mutex_;
	uint64_t generation_ = 0;
	std::unordered_map<std::string, CachedCompile> entries_;
};

// How the strata of the last successful Datalog evaluation ran, one row of texts per stratum: its position,
// its rules, "in_memory" or "sql_rounds", the rounds the SQL took ("" in memory), and how much of its storage
// the evaluation made current ("all", "bound_sources" or "narrowed", see datalog_native.hpp).
class EvaluationReport {
public:
	void Store(std::vector<std::vector<std::optional<std::string>>> rows) {
		std::lock_guard<std::mutex> lock(mutex_);
		rows_ = std::move(rows);
	}
	std::vector<std::vector<std::optional<std::string>>> Rows() const {
		std::lock_guard<std::mutex> lock(mutex_);
		return rows_;
	}

private:
	mutable std::mutex mutex_;
	std::vector<std::vector<std::optional<std::string>>> rows_;
};

// The FOREIGN KEY constraints DuckDB enforces, child (table, column) lower-cased, as last read, for one
// catalog generation. A key the map lacks is answered from it: a constraint can only come with a new
// table, and a key missed stays merely unused. A key the map holds is read again before a compile
// rests on it: a table made again without its constraint changes nothing this engine can see.
class EnforcedKeyCache {
public:
	using Map = std::map<std::pair<std::string, std::string>, EnforcedKey>;

	// The map of `generation`, or nullopt when it must be read (again).
	std::optional<Map> Find(uint64_t generation) {
		std::lock_guard<std::mutex> lock(mutex_);
		if (!map_ || generation != generation_) {
			return std::nullopt;
		}
		return map_;
	}
	void Store(uint64_t generation, Map map) {
		std::lock_guard<std::mutex> lock(mutex_);
		generation_ = generation;
		map_ = std::move(map);
	}

private:
	std::mutex mutex_;
	uint64_t generation_ = 0;
	std::optional<Map> map_;
};

// The catalog identity (table_oid) of each table that rules wrote, lower-cased, as the last evaluation left it.
// The records of derived rows are tables of the database, kept when the file is opened again; a table dropped
// and made again under the same name in this engine's life is told apart by its new identity, and its records
// start anew.
class WrittenTableIdentities {
public:
	std::map<std::string, std::string> Known() {
		std::lock_guard<std::mutex> lock(mutex_);
		return known_;
	}
	// Per storage, the sum of its table's rows as the last evaluation left them (datalog_stored_facts.hpp).
	std::map<std::string, std::string> Sums() {
		std::lock_guard<std::mutex> lock(mutex_);
		return sums_;
	}
	void Store(const std::map<std::string, std::string> &seen, const std::map<std::string, std::string> &sums) {
		std::lock_guard<std::mutex> lock(mutex_);
		for (const auto &entry : seen) {
			known_[entry.first] = entry.second;
		}
		sums_ = sums;
	}

private:
	std::mutex mutex_;
	std::map<std::string, std::string> known_;
	std::map<std::string, std::string> sums_;
};

struct Engine {
	explicit Engine(duckdb_database database) : internal(database), beside(database) {
	}
	EngineState state;
	InternalConnection internal;
	// A second connection of the engine's own, for a read that runs beside a statement of the first (the sum of
	// a kept closure's table, read while the closure's input queries run).
	InternalConnection beside;
	ColumnTypeCache column_types;
	CompiledQueryCache compiled_queries;
	EnforcedKeyCache enforced_keys;
	// Registered Datalog rules; emptied with the catalog.
	datalog::RuleStore datalog_rules;
	EvaluationReport last_evaluation;
	WrittenTableIdentities written_tables;
	// In-memory closures kept between evaluations; they outlive catalog clears (each evaluation clears).
	glue::ClosureCaches closure_caches;
	// The last graphs read for graph calls, with the rows each was built from.
	glue::GraphReadCache graph_reads;
	glue::ReadyGraphAnswers graph_answers;
	// Holds taken with marlo_acquire_engine and not yet given back; the engine's connections are released
	// when marlo_release_engine finds none left.
	std::mutex holds_mutex;
	int64_t holds = 0;
	// Works started by one statement and waited for by others. Last, so that they are stopped and joined
	// first: they use the rest of the engine.
	StartedWorks started_works;
};

namespace glue {

// Registration entry points, one per component.
void RegisterSettings(duckdb_connection connection);
void RegisterCatalogFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterQueryRoad(duckdb_database database, duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterEdgeFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterFivmFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterTextFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterCollectionFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterOnnxFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterPathFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);
void RegisterLifetimeFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);

// Reads again from the table the edge-cache keys that an evaluation marked stale for it.
void RefreshEdgeCache(Engine &engine, const std::string &table);

} // namespace glue
} // namespace marlo
