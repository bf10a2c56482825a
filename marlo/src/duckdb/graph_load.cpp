#include "duckdb/graph_load.hpp"

#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "marlo/common/error.hpp"
#include "marlo/compiler/graph_source.hpp"

#include <algorithm>
#include <tuple>

namespace marlo {
namespace glue {

namespace {

namespace ga = graph_algorithms;

struct ResultGuard {
	duckdb_result result;
	~ResultGuard() {
		duckdb_destroy_result(&result);
	}
};

struct ChunkGuard {
	duckdb_data_chunk chunk;
	~ChunkGuard() {
		duckdb_destroy_data_chunk(&chunk);
	}
};

// Runs one SELECT on the engine's connection and hands each chunk of its answer to `read`.
template <class F>
void ForEachChunk(Engine &engine, const std::string &sql, F &&read) {
	engine.internal.WithConnection([&](duckdb_connection connection) {
		ResultGuard guard{};
		if (duckdb_query(connection, sql.c_str(), &guard.result) == DuckDBError) {
			const char *error = duckdb_result_error(&guard.result);
			throw MarloError(std::string("marlo: reading the graph failed: ") + (error ? error : "unknown error"));
		}
		while (duckdb_data_chunk chunk = duckdb_fetch_chunk(guard.result)) {
			ChunkGuard owned{chunk};
			idx_t rows = duckdb_data_chunk_get_size(chunk);
			if (rows == 0) {
				break;
			}
			read(chunk, rows);
		}
	});
}

} // namespace

ga::Graph LoadGraph(Engine &engine, const ga::GraphCall &call, GraphNodes &nodes) {
	GraphSourceSelects selects;
	engine.state.ReadCatalog([&](const SemanticCatalog &catalog) { selects = GraphSourceSql(catalog, call); });
	nodes.keys.clear();
	nodes.index.clear();
	// The node select is ordered by key and gives the key as text already.
	ForEachChunk(engine, selects.nodes,
	             [&](duckdb_data_chunk chunk, idx_t rows) {
		             capi::StringColumn keys(duckdb_data_chunk_get_vector(chunk, 0));
		             for (idx_t row = 0; row < rows; row++) {
			             if (keys.IsNull(row)) {
				             continue;
			             }
			             std::string key(keys.View(row));
			             if (nodes.index.emplace(key, nodes.keys.size()).second) {
				             nodes.keys.push_back(std::move(key));
			             }
		             }
	             });
	std::vector<ga::InputEdge> edges;
	ForEachChunk(engine,
	             "SELECT CAST(\"src\" AS VARCHAR), CAST(\"dst\" AS VARCHAR), CAST(\"weight\" AS DOUBLE) FROM (" +
	                 selects.edges + ")",
	             [&](duckdb_data_chunk chunk, idx_t rows) {
		             capi::StringColumn sources(duckdb_data_chunk_get_vector(chunk, 0));
		             capi::StringColumn targets(duckdb_data_chunk_get_vector(chunk, 1));
		             capi::PlainColumn<double> weights(duckdb_data_chunk_get_vector(chunk, 2));
		             std::string source_key;
		             std::string target_key;
		             for (idx_t row = 0; row < rows; row++) {
			             if (sources.IsNull(row) || targets.IsNull(row) || weights.IsNull(row)) {
				             continue;
			             }
			             source_key.assign(sources.View(row));
			             target_key.assign(targets.View(row));
			             auto source = nodes.index.find(source_key);
			             auto target = nodes.index.find(target_key);
			             // An end outside the node concept's rows is no node of this graph: the edge is left out.
			             if (source == nodes.index.end() || target == nodes.index.end()) {
				             continue;
			             }
			             edges.push_back({source->second, target->second, weights.Get(row)});
		             }
	             });
	// The engine's connection returns rows in no fixed order; a sorted edge list keeps every answer
	// (ties of community moves included) the same from run to run.
	std::sort(edges.begin(), edges.end(), [](const ga::InputEdge &a, const ga::InputEdge &b) {
		return std::tie(a.source, a.target, a.weight) < std::tie(b.source, b.target, b.weight);
	});
	return ga::Graph(nodes.keys.size(), std::move(edges), call.directed, call.aggregator);
}

} // namespace glue
} // namespace marlo
