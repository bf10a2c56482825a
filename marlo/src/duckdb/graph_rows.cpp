// marlo_graph_rows(options, bound_1, bound_2, bound_3): a graph-algorithm call
// whose node columns the query bounds. A table function takes constant arguments
// only, so a call whose node sets the statement itself computes is a scalar
// function instead: each bound is a list of node keys as text (NULL: every node)
// that the compiled SQL reads with a scalar subquery, inside the caller's own
// statement and transaction, and the answer is one list of rows that the SQL
// unnests. A row carries the node columns as n0, n1, n2 (text keys), a Float
// column as f and an Integer column as i, in the order of the call's columns.
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/graph_functions.hpp"
#include "duckdb/graph_load.hpp"
#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"
#include "marlo/graph_algorithms/narrowed.hpp"

#include <array>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

namespace ga = graph_algorithms;

constexpr const char *kFunction = "marlo_graph_rows";
constexpr size_t kBounds = 3;

capi::LogicalType RowListType() {
	capi::LogicalType text(DUCKDB_TYPE_VARCHAR);
	capi::LogicalType number(DUCKDB_TYPE_DOUBLE);
	capi::LogicalType whole(DUCKDB_TYPE_BIGINT);
	duckdb_logical_type members[] = {text.get(), text.get(), text.get(), number.get(), whole.get()};
	const char *names[] = {"n0", "n1", "n2", "f", "i"};
	capi::LogicalType row(duckdb_create_struct_type(members, names, 5));
	return capi::LogicalType(duckdb_create_list_type(row.get()));
}

ga::GraphCall CallOf(std::string_view text) {
	RecordPtr record = ParseAst(std::string(text));
	if (record->Kind() != RecordKind::OPTIONS) {
		throw MarloError(std::string(kFunction) + ": expected the OPTIONS record of a graph-algorithm call");
	}
	return ga::ReadGraphCall(*record);
}

// The nodes of one bound: keys outside the graph (or NULL) name no node and are passed over.
ga::NodeBound BoundOf(duckdb_vector list, idx_t row, const GraphNodes &nodes) {
	uint64_t *validity = duckdb_vector_get_validity(list);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return std::nullopt;
	}
	const duckdb_list_entry &entry = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(list))[row];
	capi::StringColumn keys(duckdb_list_vector_get_child(list));
	std::vector<size_t> bound;
	std::string key;
	for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
		if (keys.IsNull(i)) {
			continue;
		}
		key.assign(keys.View(i));
		auto found = nodes.index.find(key);
		if (found != nodes.index.end()) {
			bound.push_back(found->second);
		}
	}
	return bound;
}

// Appends the answer's rows to the list result as row `row`.
void WriteRows(duckdb_vector output, idx_t row, const ga::AlgorithmResult &result, const GraphNodes &nodes) {
	idx_t offset = duckdb_list_vector_get_size(output);
	if (duckdb_list_vector_reserve(output, offset + result.rows) == DuckDBError) {
		throw MarloError(std::string(kFunction) + ": could not grow the list of " + std::to_string(result.rows) +
		                 " rows");
	}
	// The children are fetched after reserving: growing the list may replace their buffers.
	duckdb_vector rows = duckdb_list_vector_get_child(output);
	std::array<duckdb_vector, 5> fields;
	for (idx_t f = 0; f < fields.size(); f++) {
		fields[f] = duckdb_struct_vector_get_child(rows, f);
	}
	std::array<bool, 5> written{};
	size_t node_field = 0;
	for (const ga::ResultColumn &column : result.columns) {
		duckdb_vector out = nullptr;
		switch (column.type) {
		case ga::ColumnType::NODE:
			out = fields[node_field];
			written[node_field++] = true;
			for (size_t r = 0; r < result.rows; r++) {
				capi::SetString(out, offset + r, nodes.keys[static_cast<size_t>(column.integers[r])]);
			}
			break;
		case ga::ColumnType::FLOAT: {
			written[3] = true;
			auto *data = static_cast<double *>(duckdb_vector_get_data(fields[3]));
			for (size_t r = 0; r < result.rows; r++) {
				data[offset + r] = column.floats[r];
			}
			break;
		}
		case ga::ColumnType::INTEGER:
		case ga::ColumnType::BOOLEAN: {
			written[4] = true;
			auto *data = static_cast<int64_t *>(duckdb_vector_get_data(fields[4]));
			for (size_t r = 0; r < result.rows; r++) {
				data[offset + r] = column.integers[r];
			}
			break;
		}
		}
	}
	for (size_t f = 0; f < fields.size(); f++) {
		if (!written[f]) {
			for (size_t r = 0; r < result.rows; r++) {
				capi::SetNull(fields[f], offset + r);
			}
		}
	}
	duckdb_list_vector_set_size(output, offset + result.rows);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	entries[row].offset = offset;
	entries[row].length = result.rows;
}

void GraphRows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = capi::EngineOf(info);
		capi::StringColumn options(duckdb_data_chunk_get_vector(input, 0));
		idx_t count = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < count; row++) {
			if (options.IsNull(row)) {
				throw MarloError(std::string(kFunction) + ": the graph-algorithm options record must not be NULL");
			}
			ga::GraphCall call = CallOf(options.View(row));
			GraphNodes nodes;
			ga::Graph graph = LoadGraph(engine, call, nodes);
			size_t columns = call.Spec().columns.size();
			std::vector<ga::NodeBound> bounds;
			for (size_t c = 0; c < kBounds; c++) {
				ga::NodeBound bound = BoundOf(duckdb_data_chunk_get_vector(input, 1 + c), row, nodes);
				if (c < columns) {
					bounds.push_back(std::move(bound));
				} else if (bound) {
					throw MarloError(std::string(kFunction) + ": graph algorithm " + call.algorithm + " gives " +
					                 std::to_string(columns) + " column(s); bound " + std::to_string(c + 1) +
					                 " must be NULL");
				}
			}
			WriteRows(output, row, ga::RunBounded(call, graph, bounds), nodes);
		}
	});
}

} // namespace

void RegisterGraphRowFunction(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	duckdb_scalar_function fn = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(fn, kFunction);
	capi::LogicalType text(DUCKDB_TYPE_VARCHAR);
	duckdb_scalar_function_add_parameter(fn, text.get());
	capi::LogicalType keys = capi::LogicalType::ListOf(DUCKDB_TYPE_VARCHAR);
	for (size_t c = 0; c < kBounds; c++) {
		duckdb_scalar_function_add_parameter(fn, keys.get());
	}
	capi::LogicalType rows = RowListType();
	duckdb_scalar_function_set_return_type(fn, rows.get());
	duckdb_scalar_function_set_function(fn, GraphRows);
	// The answer reads the tables; a NULL bound means every node, so NULLs reach the body.
	duckdb_scalar_function_set_volatile(fn);
	duckdb_scalar_function_set_special_handling(fn);
	auto context = std::make_unique<capi::FunctionContext>();
	context->engine = engine;
	duckdb_scalar_function_set_extra_info(fn, context.release(), [](void *data) {
		std::unique_ptr<capi::FunctionContext> owned(static_cast<capi::FunctionContext *>(data));
	});
	auto rc = duckdb_register_scalar_function(connection, fn);
	duckdb_destroy_scalar_function(&fn);
	if (rc == DuckDBError) {
		throw MarloError(std::string("marlo: could not register ") + kFunction);
	}
}

} // namespace glue
} // namespace marlo
