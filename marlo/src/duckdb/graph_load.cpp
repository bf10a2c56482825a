#include "duckdb/graph_load.hpp"

#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "marlo/common/error.hpp"
#include "marlo/compiler/graph_source.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marlo {
namespace glue {

namespace {

namespace ga = graph_algorithms;

constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();

// The one statement that reads a graph gives node rows and edge rows (`part`). Its columns: a (the node's
// key; the edge's source), b (the edge's target), w (the edge's weight), all keys as text, and o (what
// orders the nodes: the key itself, or its rank when its type is not one ordered here).
enum Part : int32_t { NODE = 0, EDGE = 1 };
enum Column : idx_t { PART = 0, A = 1, B = 2, W = 3, O = 4 };

// How the nodes are put in key order: by the key's own value read here, or by a rank DuckDB gives.
enum class NodeOrder { TEXT, SIGNED, UNSIGNED, RANK };

NodeOrder OrderOf(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_VARCHAR:
		return NodeOrder::TEXT;
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
		return NodeOrder::SIGNED;
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
		return NodeOrder::UNSIGNED;
	default:
		return NodeOrder::RANK;
	}
}

std::string ReadSql(const GraphSourceSelects &selects, bool rank) {
	std::string order = rank ? "row_number() OVER (ORDER BY \"key\")" : "\"key\"";
	return "SELECT CAST(0 AS INTEGER) AS \"part\", CAST(\"key\" AS VARCHAR) AS \"a\", CAST(NULL AS VARCHAR) AS \"b\", "
	       "CAST(NULL AS DOUBLE) AS \"w\", " +
	       order + " AS \"o\" FROM (" + selects.nodes + ") UNION ALL SELECT " + std::to_string(EDGE) +
	       ", CAST(\"src\" AS VARCHAR), CAST(\"dst\" AS VARCHAR), CAST(\"weight\" AS DOUBLE), NULL FROM (" +
	       selects.edges + ")";
}

struct PreparedGuard {
	duckdb_prepared_statement statement = nullptr;
	~PreparedGuard() {
		duckdb_destroy_prepare(&statement);
	}
};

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

[[noreturn]] void ReadFailed(const char *error) {
	throw MarloError(std::string("marlo: reading the graph failed: ") + (error ? error : "unknown error"));
}

void Prepare(duckdb_connection connection, const std::string &sql, PreparedGuard &prepared) {
	duckdb_destroy_prepare(&prepared.statement);
	if (duckdb_prepare(connection, sql.c_str(), &prepared.statement) == DuckDBError) {
		ReadFailed(duckdb_prepare_error(prepared.statement));
	}
}

// The answer of the statement, every key numbered as it comes.
struct GraphRows {
	// Node keys and edge ends share their numbers: an end is a node when a node row has its key.
	TextIds keys;
	// (key number, what orders it); for NodeOrder::TEXT the key's text orders it.
	std::vector<std::pair<uint32_t, uint64_t>> nodes;
	// Ends as key numbers.
	std::vector<ga::InputEdge> edges;
	NodeOrder order = NodeOrder::TEXT;
};

// What orders a node of an integer key type: its value as an unsigned number in the same order.
uint64_t OrderValue(duckdb_vector vector, duckdb_type type, idx_t row) {
	const void *data = duckdb_vector_get_data(vector);
	auto flip = [](int64_t value) { return static_cast<uint64_t>(value) ^ (uint64_t(1) << 63); };
	switch (type) {
	case DUCKDB_TYPE_TINYINT:
		return flip(static_cast<const int8_t *>(data)[row]);
	case DUCKDB_TYPE_SMALLINT:
		return flip(static_cast<const int16_t *>(data)[row]);
	case DUCKDB_TYPE_INTEGER:
		return flip(static_cast<const int32_t *>(data)[row]);
	case DUCKDB_TYPE_BIGINT:
		return flip(static_cast<const int64_t *>(data)[row]);
	case DUCKDB_TYPE_UTINYINT:
		return static_cast<const uint8_t *>(data)[row];
	case DUCKDB_TYPE_USMALLINT:
		return static_cast<const uint16_t *>(data)[row];
	case DUCKDB_TYPE_UINTEGER:
		return static_cast<const uint32_t *>(data)[row];
	case DUCKDB_TYPE_UBIGINT:
		return static_cast<const uint64_t *>(data)[row];
	default:
		return 0;
	}
}

// One chunk's keys, gathered so that they are numbered together (TextIds::InternAll).
struct ChunkKeys {
	std::vector<std::string_view> nodes;
	std::vector<uint64_t> orders;
	// Source and target of each edge in turn.
	std::vector<std::string_view> ends;
	std::vector<double> weights;
	std::vector<uint32_t> numbers;
};

void ReadChunk(duckdb_data_chunk chunk, idx_t rows, duckdb_type order_type, GraphRows &read, ChunkKeys &keys) {
	capi::PlainColumn<int32_t> parts(duckdb_data_chunk_get_vector(chunk, PART));
	capi::StringColumn a(duckdb_data_chunk_get_vector(chunk, A));
	capi::StringColumn b(duckdb_data_chunk_get_vector(chunk, B));
	capi::PlainColumn<double> w(duckdb_data_chunk_get_vector(chunk, W));
	duckdb_vector o = duckdb_data_chunk_get_vector(chunk, O);
	capi::PlainColumn<int64_t> ranks(o);
	keys.nodes.clear();
	keys.orders.clear();
	keys.ends.clear();
	keys.weights.clear();
	for (idx_t row = 0; row < rows; row++) {
		if (a.IsNull(row)) {
			continue;
		}
		if (parts.Get(row) == NODE) {
			keys.nodes.push_back(a.View(row));
			keys.orders.push_back(read.order == NodeOrder::RANK ? static_cast<uint64_t>(ranks.Get(row))
			                                                    : OrderValue(o, order_type, row));
		} else if (!b.IsNull(row) && !w.IsNull(row)) {
			keys.ends.push_back(a.View(row));
			keys.ends.push_back(b.View(row));
			keys.weights.push_back(w.Get(row));
		}
	}
	keys.numbers.resize(std::max(keys.nodes.size(), keys.ends.size()));
	read.keys.InternAll(keys.nodes.data(), keys.nodes.size(), keys.numbers.data());
	for (size_t i = 0; i < keys.nodes.size(); i++) {
		read.nodes.emplace_back(keys.numbers[i], keys.orders[i]);
	}
	read.keys.InternAll(keys.ends.data(), keys.ends.size(), keys.numbers.data());
	for (size_t i = 0; i < keys.weights.size(); i++) {
		read.edges.push_back({keys.numbers[2 * i], keys.numbers[2 * i + 1], keys.weights[i]});
	}
}

// Runs the one statement that reads the graph. The nodes' order column is the key itself when its type is
// ordered here and a rank otherwise, which the prepared statement's column type decides. The answer streams:
// the connection is held until it has been read, so no other statement can end it early.
void ReadRows(duckdb_connection connection, const GraphSourceSelects &selects, GraphRows &read,
              const Interrupt &interrupt) {
	PreparedGuard prepared;
	Prepare(connection, ReadSql(selects, false), prepared);
	duckdb_type order_type = duckdb_prepared_statement_column_type(prepared.statement, O);
	read.order = OrderOf(order_type);
	if (read.order == NodeOrder::RANK) {
		Prepare(connection, ReadSql(selects, true), prepared);
	}
	ResultGuard guard {};
	if (duckdb_execute_prepared_streaming(prepared.statement, &guard.result) == DuckDBError) {
		ReadFailed(duckdb_result_error(&guard.result));
	}
	// A table re-created between preparing and running is bound again: its key type must not have moved.
	duckdb_type ran_type = duckdb_column_type(&guard.result, O);
	if (read.order == NodeOrder::RANK ? ran_type != DUCKDB_TYPE_BIGINT : ran_type != order_type) {
		throw MarloError("marlo: the node table changed while the graph was read; run the query again");
	}
	ChunkKeys keys;
	while (duckdb_data_chunk chunk = duckdb_fetch_chunk(guard.result)) {
		ChunkGuard owned {chunk};
		interrupt.Check();
		ReadChunk(chunk, duckdb_data_chunk_get_size(chunk), ran_type, read, keys);
	}
	// A streamed answer ends early only with an error (an interrupt among them): never read it as the whole graph.
	interrupt.Check();
	if (const char *error = duckdb_result_error(&guard.result)) {
		ReadFailed(error);
	}
}

// Puts the nodes in key order and numbers them; gives each key number its node (kNoNode: not a node).
std::vector<uint32_t> NumberNodes(GraphRows &read, GraphNodes &nodes) {
	struct Row {
		std::string_view text;
		uint64_t order;
		uint32_t key;
	};
	std::vector<Row> rows;
	rows.reserve(read.nodes.size());
	for (const auto &[key, order] : read.nodes) {
		rows.push_back({read.keys.Text(key), order, key});
	}
	if (read.order == NodeOrder::TEXT) {
		std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) { return x.text < y.text; });
	} else {
		std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) { return x.order < y.order; });
	}
	std::vector<uint32_t> node_of(read.keys.Size(), kNoNode);
	nodes.keys = TextIds();
	// A key found in several node rows is one node, at its first place.
	for (const Row &row : rows) {
		if (node_of[row.key] == kNoNode) {
			node_of[row.key] = nodes.keys.Intern(row.text);
		}
	}
	return node_of;
}

// Weights in a total order: NaN after every number, so that sorting never meets an unordered pair.
bool WeightLess(double x, double y) {
	return x < y || (!std::isnan(x) && std::isnan(y));
}

// The edges between nodes as node numbers, sorted by (source, target, weight): by source with a counting
// sort, then each source's few edges. An end that is no node of this graph leaves its edge out.
std::vector<ga::InputEdge> NodeEdges(const std::vector<ga::InputEdge> &edges, const std::vector<uint32_t> &node_of,
                                     size_t node_count) {
	auto kept = [&](const ga::InputEdge &edge) {
		return node_of[edge.source] != kNoNode && node_of[edge.target] != kNoNode;
	};
	std::vector<size_t> starts(node_count + 1, 0);
	for (const ga::InputEdge &edge : edges) {
		if (kept(edge)) {
			starts[node_of[edge.source] + 1]++;
		}
	}
	for (size_t n = 0; n < node_count; n++) {
		starts[n + 1] += starts[n];
	}
	std::vector<ga::InputEdge> sorted(starts[node_count]);
	std::vector<size_t> next(starts.begin(), starts.end() - 1);
	for (const ga::InputEdge &edge : edges) {
		if (kept(edge)) {
			size_t source = node_of[edge.source];
			sorted[next[source]++] = {source, node_of[edge.target], edge.weight};
		}
	}
	for (size_t n = 0; n < node_count; n++) {
		std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(starts[n]),
		          sorted.begin() + static_cast<std::ptrdiff_t>(starts[n + 1]),
		          [](const ga::InputEdge &x, const ga::InputEdge &y) {
			          return x.target != y.target ? x.target < y.target : WeightLess(x.weight, y.weight);
		          });
	}
	return sorted;
}

} // namespace

namespace {

GraphSourceSelects SourceOf(Engine &engine, const ga::GraphCall &call) {
	GraphSourceSelects selects;
	engine.state.ReadCatalog([&](const SemanticCatalog &catalog) { selects = GraphSourceSql(catalog, call); });
	return selects;
}

} // namespace

std::string GraphReadSql(Engine &engine, const ga::GraphCall &call) {
	return ReadSql(SourceOf(engine, call), false);
}

ga::Graph LoadGraph(Engine &engine, const ga::GraphCall &call, GraphNodes &nodes, const Interrupt &interrupt) {
	GraphSourceSelects selects = SourceOf(engine, call);
	GraphRows read;
	engine.internal.WithConnection(
	    [&](duckdb_connection connection) { ReadRows(connection, selects, read, interrupt); });
	std::vector<uint32_t> node_of = NumberNodes(read, nodes);
	// Rows come in no fixed order; a sorted edge list keeps every answer (ties of community moves included)
	// the same from run to run.
	std::vector<ga::InputEdge> edges = NodeEdges(read.edges, node_of, nodes.keys.Size());
	interrupt.Check();
	return ga::Graph(nodes.keys.Size(), std::move(edges), call.directed, call.aggregator, interrupt);
}

} // namespace glue
} // namespace marlo
