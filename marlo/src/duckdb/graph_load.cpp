#include "duckdb/graph_load.hpp"

#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/graph_read_cache.hpp"
#include "duckdb/query_road.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/interrupt.hpp"
#include "marlo/compiler/graph_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marlo {
namespace glue {

namespace {

namespace ga = graph_algorithms;

constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();

// The statement that reads a graph gives node rows, the rows of the edges' ends and weights, and the keys of the
// edge concept's rows when an end row needs one to make an edge (`part`). Its columns: a (the node's key; the
// edge's key), b (the node an edge leaves from or arrives at), w (the edge's
// weight), all keys as text, and o (what orders the nodes: the key itself, or its rank when its type is not
// one ordered here). The edges are joined here, on their keys. The statement for a reading elsewhere
// (GraphReadSql) gives the joined edges instead, as EDGE rows. One more row, CHECKSUM, holds in a the checksum of
// all the other rows (ChecksumSelect), taken in the same statement and so of the very rows read.
enum Part : int32_t { NODE = 0, EDGE = 1, SOURCE = 2, TARGET = 3, WEIGHT = 4, EDGE_ROW = 5, CHECKSUM = 6 };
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

std::string NodeRowsSql(const GraphSourceSelects &selects, bool rank) {
	std::string order = rank ? "row_number() OVER (ORDER BY \"key\")" : "\"key\"";
	return "SELECT CAST(0 AS INTEGER) AS \"part\", CAST(\"key\" AS VARCHAR) AS \"a\", CAST(NULL AS VARCHAR) AS \"b\", "
	       "CAST(NULL AS DOUBLE) AS \"w\", " +
	       order + " AS \"o\" FROM (" + selects.nodes + ")";
}

// Node rows and joined edge rows, as another connection runs it to compare what it sees.
std::string JoinedReadSql(const GraphSourceSelects &selects, bool rank) {
	return NodeRowsSql(selects, rank) + " UNION ALL SELECT " + std::to_string(EDGE) +
	       ", CAST(\"src\" AS VARCHAR), CAST(\"dst\" AS VARCHAR), CAST(\"weight\" AS DOUBLE), NULL FROM (" +
	       selects.edges + ")";
}

std::string ReadSql(const GraphSourceSelects &selects, bool rank) {
	std::string sql = NodeRowsSql(selects, rank);
	auto ends = [&](Part part, const std::string &select) {
		sql += " UNION ALL SELECT " + std::to_string(part) + ", CAST(\"src\" AS VARCHAR), CAST(\"dst\" AS VARCHAR), NULL, "
		       "NULL FROM (" + select + ")";
	};
	ends(SOURCE, selects.sources);
	ends(TARGET, selects.targets);
	if (!selects.weights.empty()) {
		sql += " UNION ALL SELECT " + std::to_string(WEIGHT) + ", CAST(\"edge\" AS VARCHAR), NULL, CAST(\"weight\" AS "
		       "DOUBLE), NULL FROM (" + selects.weights + ")";
	}
	if (!selects.edge_rows.empty()) {
		sql += " UNION ALL SELECT " + std::to_string(EDGE_ROW) + ", CAST(\"edge\" AS VARCHAR), NULL, NULL, NULL FROM (" +
		       selects.edge_rows + ")";
	}
	return sql;
}

// The rows of ReadSql(selects, false) as one text: their count and the exact (128-bit) sum of a 64-bit hash of
// each row. A graph is built from its rows as a set (nodes are put in key order, edges sorted), so the same rows
// in another order make the same graph and give the same text. A changed row (a key, an end, a weight, the sign
// of a zero weight) hashes otherwise, and the hash mixes every column of the row with its part, so that rows
// trading values between them change the sum too: a change that kept the count and the sum needs two 64-bit
// hashes to meet. Each part's row hashes only the columns that part fills (the others are NULL in every row of
// it), which halves the values hashed.
std::string ChecksumSelect(const GraphSourceSelects &selects) {
	std::string rows = "SELECT hash(" + std::to_string(NODE) + ", CAST(\"key\" AS VARCHAR), \"key\") AS \"h\" FROM (" +
	                   selects.nodes + ")";
	auto ends = [&](Part part, const std::string &select) {
		rows += " UNION ALL SELECT hash(" + std::to_string(part) +
		        ", CAST(\"src\" AS VARCHAR), CAST(\"dst\" AS VARCHAR)) FROM (" + select + ")";
	};
	ends(SOURCE, selects.sources);
	ends(TARGET, selects.targets);
	if (!selects.weights.empty()) {
		rows += " UNION ALL SELECT hash(" + std::to_string(WEIGHT) +
		        ", CAST(\"edge\" AS VARCHAR), CAST(\"weight\" AS DOUBLE), signbit(CAST(\"weight\" AS DOUBLE))) FROM (" +
		        selects.weights + ")";
	}
	if (!selects.edge_rows.empty()) {
		rows += " UNION ALL SELECT hash(" + std::to_string(EDGE_ROW) + ", CAST(\"edge\" AS VARCHAR)) FROM (" +
		        selects.edge_rows + ")";
	}
	return "SELECT CAST(" + std::to_string(CHECKSUM) + " AS INTEGER), concat(count(*), ':', coalesce(sum(\"h\"), 0)), "
	       "NULL, NULL, NULL FROM (" + rows + ")";
}

// The graph's rows and, last, their checksum.
std::string ReadWithChecksumSql(const GraphSourceSelects &selects, bool rank) {
	return ReadSql(selects, rank) + " UNION ALL " + ChecksumSelect(selects);
}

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

// A kept statement that DuckDB bound again to tables made since, and that failed or answered in other types:
// it is prepared afresh and run once more.
struct StatementMoved {};

duckdb_prepared_statement Prepared(InternalConnection &internal, const std::string &sql) {
	std::string error;
	duckdb_prepared_statement statement = internal.Prepared(sql, error);
	if (!statement) {
		ReadFailed(error.c_str());
	}
	return statement;
}

// One row of the statement that reads a graph, its texts as numbers of GraphRows::keys; `value` is the node's order
// value or the weight's bits (0 for any other row).
struct ReadRow {
	int32_t part;
	uint32_t a;
	uint32_t b;
	uint64_t value;
};

// The answer of the statement, every text numbered as it comes.
struct GraphRows {
	// Node keys, edge keys and edge ends share their numbers: an end is a node when a node row has its key.
	TextIds keys;
	std::vector<ReadRow> rows;
	NodeOrder order = NodeOrder::TEXT;
	// The CHECKSUM row's text; empty when the statement gave none.
	std::string checksum;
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

// One chunk's columns.
struct ChunkColumns {
	explicit ChunkColumns(duckdb_data_chunk chunk)
	    : parts(duckdb_data_chunk_get_vector(chunk, PART)), a(duckdb_data_chunk_get_vector(chunk, A)),
	      b(duckdb_data_chunk_get_vector(chunk, B)), w(duckdb_data_chunk_get_vector(chunk, W)),
	      o(duckdb_data_chunk_get_vector(chunk, O)), ranks(o) {
	}
	capi::PlainColumn<int32_t> parts;
	capi::StringColumn a;
	capi::StringColumn b;
	capi::PlainColumn<double> w;
	duckdb_vector o;
	capi::PlainColumn<int64_t> ranks;
};

// One row as read: its texts, and the node's order value or the weight's bits.
struct RowView {
	int32_t part;
	std::string_view a;
	std::string_view b;
	uint64_t value = 0;
};

// The row `row`; false for a row that gives no node and no edge end (a NULL where a value is needed).
bool ViewRow(const ChunkColumns &columns, idx_t row, NodeOrder order, duckdb_type order_type, RowView &out) {
	if (columns.a.IsNull(row)) {
		return false;
	}
	out.part = columns.parts.Get(row);
	out.a = columns.a.View(row);
	out.b = std::string_view();
	out.value = 0;
	switch (out.part) {
	case NODE:
		out.value = order == NodeOrder::RANK ? static_cast<uint64_t>(columns.ranks.Get(row))
		                                     : OrderValue(columns.o, order_type, row);
		return true;
	case SOURCE:
	case TARGET:
		if (columns.b.IsNull(row)) {
			return false;
		}
		out.b = columns.b.View(row);
		return true;
	case WEIGHT: {
		if (columns.w.IsNull(row)) {
			return false;
		}
		double weight = columns.w.Get(row);
		std::memcpy(&out.value, &weight, sizeof weight);
		return true;
	}
	case EDGE_ROW:
		return true;
	default:
		return false;
	}
}

// Texts of one chunk, gathered so that they are numbered together (TextIds::InternAll).
struct ChunkTexts {
	std::vector<std::string_view> texts;
	std::vector<uint32_t> numbers;
	// Rows whose a and b are places in `texts` (b: kNoNode when the row has none).
	std::vector<ReadRow> rows;
};

void ReadChunk(duckdb_data_chunk chunk, idx_t rows, duckdb_type order_type, GraphRows &read, ChunkTexts &texts) {
	ChunkColumns columns(chunk);
	texts.texts.clear();
	texts.rows.clear();
	RowView view;
	for (idx_t row = 0; row < rows; row++) {
		if (!columns.a.IsNull(row) && columns.parts.Get(row) == CHECKSUM) {
			read.checksum = std::string(columns.a.View(row));
			continue;
		}
		if (!ViewRow(columns, row, read.order, order_type, view)) {
			continue;
		}
		uint32_t at = static_cast<uint32_t>(texts.texts.size());
		texts.texts.push_back(view.a);
		uint32_t second = kNoNode;
		if (view.part == SOURCE || view.part == TARGET) {
			second = at + 1;
			texts.texts.push_back(view.b);
		}
		texts.rows.push_back({view.part, at, second, view.value});
	}
	texts.numbers.resize(texts.texts.size());
	read.keys.InternAll(texts.texts.data(), texts.texts.size(), texts.numbers.data());
	for (ReadRow row : texts.rows) {
		row.a = texts.numbers[row.a];
		row.b = row.b == kNoNode ? 0 : texts.numbers[row.b];
		read.rows.push_back(row);
	}
}

// Runs the statement; its answer streams, and the connection is held until it has been read, so no other
// statement can end it early. `fresh`: prepared for this call (else kept from an earlier one).
void Execute(duckdb_prepared_statement prepared, bool fresh, NodeOrder order, duckdb_type order_type,
             ResultGuard &guard) {
	if (duckdb_execute_prepared_streaming(prepared, &guard.result) == DuckDBError) {
		if (!fresh) {
			throw StatementMoved();
		}
		ReadFailed(duckdb_result_error(&guard.result));
	}
	// A table re-created between preparing and running is bound again: its key type must not have moved.
	duckdb_type ran_type = duckdb_column_type(&guard.result, O);
	if (order == NodeOrder::RANK ? ran_type != DUCKDB_TYPE_BIGINT : ran_type != order_type) {
		if (!fresh) {
			throw StatementMoved();
		}
		throw MarloError("marlo: the node table changed while the graph was read; run the query again");
	}
}

// A streamed answer ends early only with an error (an interrupt among them): never read it as the whole graph.
void RequireEnd(ResultGuard &guard, const Interrupt &interrupt) {
	interrupt.Check();
	if (const char *error = duckdb_result_error(&guard.result)) {
		ReadFailed(error);
	}
}

void ReadRows(duckdb_prepared_statement prepared, bool fresh, duckdb_type order_type, GraphRows &read,
              const Interrupt &interrupt) {
	ResultGuard guard {};
	Execute(prepared, fresh, read.order, order_type, guard);
	duckdb_type ran_type = duckdb_column_type(&guard.result, O);
	ChunkTexts texts;
	while (duckdb_data_chunk chunk = duckdb_fetch_chunk(guard.result)) {
		ChunkGuard owned {chunk};
		interrupt.Check();
		ReadChunk(chunk, duckdb_data_chunk_get_size(chunk), ran_type, read, texts);
	}
	RequireEnd(guard, interrupt);
}

// Whether the graph's rows have now the checksum of those `kept` was built from. A check that fails (a table
// dropped, a weight that is no number) answers false: reading the rows then reports why.
bool Unchanged(InternalConnection &internal, const std::string &sql, const GraphRead &kept,
               const Interrupt &interrupt) {
	std::string error;
	duckdb_prepared_statement statement = internal.Prepared(sql, error);
	if (!statement) {
		return false;
	}
	ResultGuard guard {};
	if (duckdb_execute_prepared(statement, &guard.result) == DuckDBError) {
		interrupt.Check();
		internal.Forget(sql);
		return false;
	}
	duckdb_data_chunk chunk = duckdb_fetch_chunk(guard.result);
	if (!chunk) {
		return false;
	}
	ChunkGuard owned {chunk};
	if (duckdb_data_chunk_get_size(chunk) != 1 || duckdb_data_chunk_get_column_count(chunk) <= A) {
		return false;
	}
	capi::StringColumn checksum(duckdb_data_chunk_get_vector(chunk, A));
	return !checksum.IsNull(0) && checksum.View(0) == kept.checksum;
}

// Puts the nodes in key order and numbers them; gives each key number its node (kNoNode: not a node).
std::vector<uint32_t> NumberNodes(const GraphRows &read, TextIds &nodes) {
	struct Row {
		std::string_view text;
		uint64_t order;
		uint32_t key;
	};
	std::vector<Row> rows;
	for (const ReadRow &row : read.rows) {
		if (row.part == NODE) {
			rows.push_back({read.keys.Text(row.a), row.value, row.a});
		}
	}
	if (read.order == NodeOrder::TEXT) {
		std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) { return x.text < y.text; });
	} else {
		std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) { return x.order < y.order; });
	}
	std::vector<uint32_t> node_of(read.keys.Size(), kNoNode);
	nodes = TextIds();
	// A key found in several node rows is one node, at its first place.
	for (const Row &row : rows) {
		if (node_of[row.key] == kNoNode) {
			node_of[row.key] = nodes.Intern(row.text);
		}
	}
	return node_of;
}

// For each edge key, the values of the rows of one part that carry it (a counting sort on the key).
struct ByEdge {
	std::vector<size_t> starts;
	std::vector<uint64_t> values;
};

ByEdge GroupByEdge(const GraphRows &read, Part part) {
	size_t keys = read.keys.Size();
	ByEdge grouped;
	grouped.starts.assign(keys + 1, 0);
	for (const ReadRow &row : read.rows) {
		if (row.part == part) {
			grouped.starts[row.a + 1]++;
		}
	}
	for (size_t k = 0; k < keys; k++) {
		grouped.starts[k + 1] += grouped.starts[k];
	}
	grouped.values.resize(grouped.starts[keys]);
	std::vector<size_t> next(grouped.starts.begin(), grouped.starts.end() - 1);
	for (const ReadRow &row : read.rows) {
		if (row.part == part) {
			grouped.values[next[row.a]++] = part == WEIGHT ? row.value : row.b;
		}
	}
	return grouped;
}

// The edges as key numbers: every source row with every target row (and weight row) of the same edge key,
// as a join of the three on the key would give them. `edge_rows`: a source row whose key has no EDGE_ROW row
// makes no edge.
std::vector<ga::InputEdge> JoinEdges(const GraphRows &read, bool weighted, bool edge_rows, const Interrupt &interrupt) {
	ByEdge targets = GroupByEdge(read, TARGET);
	ByEdge weights = weighted ? GroupByEdge(read, WEIGHT) : ByEdge();
	std::vector<bool> has_row;
	if (edge_rows) {
		has_row.assign(read.keys.Size(), false);
		for (const ReadRow &row : read.rows) {
			if (row.part == EDGE_ROW) {
				has_row[row.a] = true;
			}
		}
	}
	InterruptCheck check(interrupt);
	std::vector<ga::InputEdge> edges;
	for (const ReadRow &row : read.rows) {
		if (row.part != SOURCE || (edge_rows && !has_row[row.a])) {
			continue;
		}
		check();
		for (size_t t = targets.starts[row.a]; t < targets.starts[row.a + 1]; t++) {
			size_t target = static_cast<size_t>(targets.values[t]);
			if (!weighted) {
				edges.push_back({row.b, target, 1.0});
				continue;
			}
			for (size_t w = weights.starts[row.a]; w < weights.starts[row.a + 1]; w++) {
				double weight;
				std::memcpy(&weight, &weights.values[w], sizeof weight);
				edges.push_back({row.b, target, weight});
			}
		}
	}
	return edges;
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
	// Column types of the committed tables, which are the rows the graph is read from.
	CompileEnvironment environment = TypedEnvironment(engine);
	GraphSourceSelects selects;
	engine.state.ReadCatalog(
	    [&](const SemanticCatalog &catalog) { selects = GraphSourceSql(catalog, call, &environment); });
	return selects;
}

} // namespace

std::string GraphReadSql(Engine &engine, const ga::GraphCall &call) {
	return JoinedReadSql(SourceOf(engine, call), false);
}

namespace {

// The graph's rows read now, and what they give: the kept entry when the rows are still those it was built
// from, else built from them (and kept when not too large, else the caller's alone).
struct ReadGraph {
	std::shared_ptr<const GraphRead> kept;
	std::unique_ptr<GraphRead> owned;
};

// One attempt; `fresh`: prepare the statements again rather than use the kept ones.
ReadGraph ReadWith(GraphReadCache &cache, InternalConnection &internal, const GraphSourceSelects &selects,
                   bool fresh, const Interrupt &interrupt) {
	// The nodes' order column is the key itself when its type is ordered here and a rank otherwise, which the
	// prepared statement's column type decides.
	std::string sql = ReadWithChecksumSql(selects, false);
	std::string check = ChecksumSelect(selects);
	if (fresh) {
		internal.Forget(sql);
		internal.Forget(check);
	}
	duckdb_prepared_statement statement = Prepared(internal, sql);
	duckdb_type order_type = duckdb_prepared_statement_column_type(statement, O);
	NodeOrder order = OrderOf(order_type);
	if (order == NodeOrder::RANK) {
		sql = ReadWithChecksumSql(selects, true);
		if (fresh) {
			internal.Forget(sql);
		}
		statement = Prepared(internal, sql);
	}
	if (std::shared_ptr<const GraphRead> kept = cache.Find(sql, order_type)) {
		if (Unchanged(internal, check, *kept, interrupt)) {
			return {kept, nullptr};
		}
	}
	GraphRows rows;
	rows.order = order;
	ReadRows(statement, fresh, order_type, rows, interrupt);
	auto built = std::make_unique<GraphRead>();
	built->sql = std::move(sql);
	built->order_type = order_type;
	auto nodes = std::make_shared<TextIds>();
	std::vector<uint32_t> node_of = NumberNodes(rows, *nodes);
	built->nodes = std::move(nodes);
	// Rows come in no fixed order; a sorted edge list keeps every answer (ties of community moves included)
	// the same from run to run.
	std::vector<ga::InputEdge> edges = JoinEdges(rows, !selects.weights.empty(), !selects.edge_rows.empty(), interrupt);
	built->edges = NodeEdges(edges, node_of, built->nodes->Size());
	built->checksum = std::move(rows.checksum);
	built->rows = rows.rows.size();
	if (built->rows > GraphReadCache::kMaxRows || built->checksum.empty()) {
		return {nullptr, std::move(built)};
	}
	std::shared_ptr<const GraphRead> kept = std::move(built);
	cache.Store(kept);
	return {kept, nullptr};
}

ReadGraph ReadNow(GraphReadCache &cache, InternalConnection &internal, const GraphSourceSelects &selects,
                  const Interrupt &interrupt) {
	try {
		return ReadWith(cache, internal, selects, false, interrupt);
	} catch (const StatementMoved &) {
		interrupt.Check();
	}
	return ReadWith(cache, internal, selects, true, interrupt);
}

// The statement that reads the graph with its checksum, and the type of its node-order column, as a read of it
// would send them; false when the statement does not prepare. Runs on the engine's connection.
bool ReadStatementOf(Engine &engine, const GraphSourceSelects &selects, std::string &sql, duckdb_type &order_type) {
	std::string error;
	sql = ReadWithChecksumSql(selects, false);
	duckdb_prepared_statement statement = engine.internal.Prepared(sql, error);
	if (!statement) {
		return false;
	}
	order_type = duckdb_prepared_statement_column_type(statement, O);
	if (OrderOf(order_type) == NodeOrder::RANK) {
		sql = ReadWithChecksumSql(selects, true);
	}
	return true;
}

// Runs `body(selects, sql, order_type)` on the engine's connection with the statement that reads the call's
// graph; does nothing when that statement cannot be prepared.
template <typename Body>
void WithReadStatement(Engine &engine, const ga::GraphCall &call, Body &&body) {
	GraphSourceSelects selects = SourceOf(engine, call);
	engine.internal.TryWithConnection([&](duckdb_connection) {
		std::string sql;
		duckdb_type order_type;
		if (ReadStatementOf(engine, selects, sql, order_type)) {
			body(selects, sql, order_type);
		}
	});
}

} // namespace

std::optional<ga::Graph> KeptGraph(Engine &engine, const ga::GraphCall &call, GraphNodes &nodes,
                                   const std::function<bool(const ga::Graph &, const GraphRead &)> &accept,
                                   std::shared_ptr<const GraphRead> *read) {
	try {
		std::optional<ga::Graph> graph;
		WithReadStatement(engine, call, [&](const GraphSourceSelects &selects, const std::string &sql,
		                                    duckdb_type order_type) {
			std::shared_ptr<const GraphRead> kept = engine.graph_reads.Find(sql, order_type);
			if (!kept) {
				return;
			}
			ga::Graph found(kept->Lists(call.directed, call.aggregator));
			if (accept(found, *kept) && Unchanged(engine.internal, ChecksumSelect(selects), *kept, Interrupt::Never())) {
				nodes.keys = kept->nodes;
				graph.emplace(std::move(found));
				if (read) {
					*read = kept;
				}
			}
		});
		return graph;
	} catch (...) {
		return std::nullopt;
	}
}

bool HoldsKeptAnswer(Engine &engine, const ga::GraphCall &call, const std::string &options) {
	try {
		bool held = false;
		WithReadStatement(engine, call, [&](const GraphSourceSelects &, const std::string &sql,
		                                    duckdb_type order_type) {
			std::shared_ptr<const GraphRead> kept = engine.graph_reads.Find(sql, order_type);
			held = kept && kept->Answer(options);
		});
		return held;
	} catch (...) {
		return false;
	}
}

bool StillCurrent(Engine &engine, const ga::GraphCall &call, const GraphRead &read) {
	try {
		bool current = false;
		WithReadStatement(engine, call, [&](const GraphSourceSelects &selects, const std::string &sql,
		                                    duckdb_type order_type) {
			current = sql == read.sql && order_type == read.order_type &&
			          Unchanged(engine.internal, ChecksumSelect(selects), read, Interrupt::Never());
		});
		return current;
	} catch (...) {
		return false;
	}
}

ga::Graph LoadGraph(Engine &engine, const ga::GraphCall &call, GraphNodes &nodes, const Interrupt &interrupt,
                    std::shared_ptr<const GraphRead> *read) {
	GraphSourceSelects selects = SourceOf(engine, call);
	ReadGraph graph = engine.internal.WithConnection(
	    [&](duckdb_connection) { return ReadNow(engine.graph_reads, engine.internal, selects, interrupt); });
	nodes.keys = graph.owned ? graph.owned->nodes : graph.kept->nodes;
	if (read) {
		*read = graph.kept;
		if (graph.owned && !graph.owned->checksum.empty()) {
			// Not kept, but what it was read from, for checking an answer computed from it.
			auto stamp = std::make_shared<GraphRead>();
			stamp->sql = graph.owned->sql;
			stamp->order_type = graph.owned->order_type;
			stamp->checksum = graph.owned->checksum;
			stamp->rows = graph.owned->rows;
			stamp->nodes = graph.owned->nodes;
			*read = std::move(stamp);
		}
	}
	interrupt.Check();
	if (graph.owned) {
		return ga::Graph(nodes.keys->Size(), std::move(graph.owned->edges), call.directed, call.aggregator, interrupt);
	}
	return ga::Graph(graph.kept->Lists(call.directed, call.aggregator), interrupt);
}

} // namespace glue
} // namespace marlo
