// SQL surface of the edge cache. marlo_add_edge arrives as one call with five parameters or once
// per row of a SELECT over a whole frame or table, possibly on several DuckDB threads at once; each
// chunk takes the cache's lock once. A row whose endpoint is NULL is no edge: it answers false and
// stores nothing, so one NULL in a loaded frame does not fail the load's other rows. The endpoints
// are declared ANY and read as text, so a caller that binds a host number instead of its text form
// still stores the same edge as the CAST(... AS VARCHAR) road.
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/text_values.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/graph/edge_cache.hpp"

#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

using capi::StringColumn;

std::vector<StringColumn> Columns(duckdb_data_chunk input) {
	std::vector<StringColumn> columns;
	idx_t count = duckdb_data_chunk_get_column_count(input);
	for (idx_t i = 0; i < count; i++) {
		columns.emplace_back(duckdb_data_chunk_get_vector(input, i));
	}
	return columns;
}

std::string_view RequiredName(const StringColumn &column, idx_t row, const char *function, const char *role,
                              size_t position) {
	if (column.IsNull(row)) {
		throw MarloError(std::string(function) + ": the " + role + " (argument " + std::to_string(position) +
		                 ") must not be NULL");
	}
	return column.View(row);
}

void AddEdge(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		const char *fn = "marlo_add_edge";
		StringColumn table_names(duckdb_data_chunk_get_vector(input, 0));
		StringColumn from_columns(duckdb_data_chunk_get_vector(input, 1));
		StringColumn to_columns(duckdb_data_chunk_get_vector(input, 2));
		TextColumn from_values(duckdb_data_chunk_get_vector(input, 3), fn, "first value (argument 4)");
		TextColumn to_values(duckdb_data_chunk_get_vector(input, 4), fn, "second value (argument 5)");
		idx_t rows = duckdb_data_chunk_get_size(input);
		capi::EngineOf(info).state.WithEdgeCache([&](EdgeCache &cache) {
			// A whole frame arrives under one key: its names are resolved again only when they change.
			std::string table, from_column, to_column;
			EdgeCache::Handle bucket;
			for (idx_t row = 0; row < rows; row++) {
				auto row_table = RequiredName(table_names, row, fn, "table name", 1);
				auto row_from = RequiredName(from_columns, row, fn, "first column name", 2);
				auto row_to = RequiredName(to_columns, row, fn, "second column name", 3);
				if (!bucket || row_table != table || row_from != from_column || row_to != to_column) {
					bucket = cache.Resolve(row_table, row_from, row_to);
					table.assign(row_table);
					from_column.assign(row_from);
					to_column.assign(row_to);
				}
				auto from_value = from_values.Get(row);
				auto to_value = to_values.Get(row);
				if (!from_value || !to_value) {
					capi::SetBool(output, row, false);
					continue;
				}
				cache.Add(bucket, *from_value, *to_value);
				capi::SetBool(output, row, true);
			}
		});
	});
}

// Read-back of how many pairs a key holds, for tests and diagnostics.
void EdgeCacheCount(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		auto args = Columns(input);
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			if (!args[0].IsNull(row)) {
				RefreshEdgeCache(capi::EngineOf(info), std::string(args[0].View(row)));
			}
		}
		capi::EngineOf(info).state.ReadEdgeCache([&](const EdgeCache &cache) {
			for (idx_t row = 0; row < rows; row++) {
				if (args[0].IsNull(row) || args[1].IsNull(row) || args[2].IsNull(row)) {
					capi::SetNull(output, row);
					continue;
				}
				auto count = cache.Count(std::string(args[0].View(row)), std::string(args[1].View(row)),
				                         std::string(args[2].View(row)));
				capi::SetInt64(output, row, static_cast<int64_t>(count));
			}
		});
	});
}

} // namespace

void RefreshEdgeCache(Engine &engine, const std::string &table) {
	std::vector<EdgeKey> keys = engine.state.WithEdgeCache([&](EdgeCache &cache) { return cache.TakeStale(table); });
	for (const auto &key : keys) {
		std::string from = QuoteIdentifier(key.from_column);
		std::string to = QuoteIdentifier(key.to_column);
		TextRows pairs;
		try {
			pairs = engine.internal.Query("SELECT CAST(" + from + " AS VARCHAR), CAST(" + to + " AS VARCHAR) FROM " +
			                              QuoteIdentifier(key.table) + " WHERE " + from + " IS NOT NULL AND " + to +
			                              " IS NOT NULL");
		} catch (const MarloError &) {
			// The cache is only a hint: a table that cannot be read leaves it without pairs.
			continue;
		}
		engine.state.WithEdgeCache([&](EdgeCache &cache) {
			for (const auto &pair : pairs.rows) {
				cache.Add(key.table, key.from_column, key.to_column, *pair[0], *pair[1]);
				cache.Add(key.table, key.to_column, key.from_column, *pair[1], *pair[0]);
			}
			return 0;
		});
	}
}

namespace {

capi::ScalarSpec Spec(const char *name, size_t varchar_arguments, capi::ScalarBody body, duckdb_type result) {
	capi::ScalarSpec spec;
	spec.name = name;
	spec.arguments.assign(varchar_arguments, DUCKDB_TYPE_VARCHAR);
	spec.result = result;
	spec.body = body;
	return spec;
}

} // namespace

void RegisterEdgeFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	auto add_edge = Spec("marlo_add_edge", 3, AddEdge, DUCKDB_TYPE_BOOLEAN);
	add_edge.arguments.push_back(DUCKDB_TYPE_ANY);
	add_edge.arguments.push_back(DUCKDB_TYPE_ANY);
	capi::RegisterScalars(connection, {add_edge}, engine);
	capi::RegisterScalars(connection, {Spec("marlo_edge_cache_count", 3, EdgeCacheCount, DUCKDB_TYPE_BIGINT)},
	                      engine);
}

} // namespace glue
} // namespace marlo
