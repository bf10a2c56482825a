// marlo_graph_rows(options, bound_1, bound_2, bound_3): a graph-algorithm call
// whose node columns the query bounds. A table function takes constant arguments
// only, so a call whose node sets the statement itself computes is a scalar
// function instead: each bound is a list of node keys as text (NULL: every node)
// that the compiled SQL reads with a scalar subquery, inside the caller's own
// statement and transaction, and the answer is one list of rows that the SQL
// unnests. A row carries the node columns as n0, n1, n2 (text keys), a Float
// column as f and an Integer column as i, in the order of the call's columns.
//
// Called with a fifth argument, the ticket of a marlo_graph_rows_poll() scan of the same
// statement (polled_call.hpp), the work runs on a thread of its own: each call waits for it a few
// milliseconds at most and gives NULL until the one row that carries the answer, so DuckDB gets
// a chunk now and then and a statement interrupt stops the work. Without it the call blocks.
#include "duckdb/background_table.hpp"
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/graph_functions.hpp"
#include "duckdb/graph_load.hpp"
#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/interrupt.hpp"
#include "marlo/common/polled_call.hpp"
#include "marlo/graph_algorithms/narrowed.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace marlo {
namespace glue {

namespace {

namespace ga = graph_algorithms;

constexpr const char *kFunction = "marlo_graph_rows";
constexpr size_t kBounds = 3;
// How long one polled call waits for the work before it gives NULL (see polled_scan.cpp).
constexpr std::chrono::milliseconds kSlice(5);
// Rows of a poll scan that may go out before marlo_graph_rows first reads one. DuckDB buffers a few
// dozen small chunks at most on the way; a statement that keeps every row of the poll before the call
// sees any (the poll planned as a materialised side) would otherwise poll for ever.
constexpr uint64_t kUnreadTicks = 100000;

// The key lists of one call (each NULL for every node), read off the arguments.
using KeyLists = std::array<std::optional<std::vector<std::string>>, kBounds>;

struct BoundedAnswer {
	GraphNodes nodes;
	ga::AlgorithmResult result;
};

// One polled call: made by a marlo_graph_rows_poll scan, which owns it; marlo_graph_rows finds it by
// its ticket, starts the work on its first row and hands the answer out once.
struct PolledCall {
	explicit PolledCall(uint64_t connection_id) : connection(connection_id) {
	}
	PolledCall(const PolledCall &) = delete;
	PolledCall &operator=(const PolledCall &) = delete;
	~PolledCall() {
		if (work) {
			// Destroying the work asks it to stop and waits for it; that wait is not the statement's.
			std::thread([owned = std::move(work)]() mutable { owned.reset(); }).detach();
		}
	}

	const uint64_t connection;
	// Read by the poll scan without the lock.
	std::atomic<bool> started {false};
	std::atomic<bool> answered {false};
	std::mutex mutex;
	std::unique_ptr<BackgroundWork> work;
	std::shared_ptr<BoundedAnswer> answer = std::make_shared<BoundedAnswer>();
};

// The polled calls of running statements, by ticket.
class PolledCalls {
public:
	int64_t Add(const std::shared_ptr<PolledCall> &call) {
		std::lock_guard<std::mutex> lock(mutex_);
		int64_t ticket = next_++;
		calls_.emplace(ticket, call);
		return ticket;
	}
	void Remove(int64_t ticket) {
		std::lock_guard<std::mutex> lock(mutex_);
		calls_.erase(ticket);
	}
	std::shared_ptr<PolledCall> Find(int64_t ticket) {
		std::lock_guard<std::mutex> lock(mutex_);
		auto found = calls_.find(ticket);
		return found == calls_.end() ? nullptr : found->second.lock();
	}

private:
	std::mutex mutex_;
	int64_t next_ = 1;
	std::unordered_map<int64_t, std::weak_ptr<PolledCall>> calls_;
};

struct GraphRowsInfo {
	std::shared_ptr<Engine> engine;
	std::shared_ptr<PolledCalls> calls;
};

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

// The key lists of row `row` (arguments 1 to 3); NULL keys name no node and are passed over.
KeyLists KeysOf(duckdb_data_chunk input, idx_t row) {
	KeyLists lists;
	for (size_t c = 0; c < kBounds; c++) {
		duckdb_vector list = duckdb_data_chunk_get_vector(input, 1 + c);
		uint64_t *validity = duckdb_vector_get_validity(list);
		if (validity && !duckdb_validity_row_is_valid(validity, row)) {
			continue;
		}
		const duckdb_list_entry &entry = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(list))[row];
		capi::StringColumn keys(duckdb_list_vector_get_child(list));
		std::vector<std::string> &out = lists[c].emplace();
		for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
			if (!keys.IsNull(i)) {
				out.emplace_back(keys.View(i));
			}
		}
	}
	return lists;
}

// The nodes of one bound: keys outside the graph name no node and are passed over.
ga::NodeBound BoundOf(const std::optional<std::vector<std::string>> &keys, const GraphNodes &nodes,
                      const Interrupt &interrupt) {
	if (!keys) {
		return std::nullopt;
	}
	InterruptCheck check(interrupt);
	std::vector<size_t> bound;
	for (const std::string &key : *keys) {
		check();
		if (std::optional<uint32_t> found = nodes.keys->Find(key)) {
			bound.push_back(*found);
		}
	}
	return bound;
}

// Reads the graph and runs the call cut to its bounds.
void ComputeBounded(Engine &engine, const std::string &options, const KeyLists &keys, BoundedAnswer &answer,
                    const Interrupt &interrupt) {
	ga::GraphCall call = CallOf(options);
	ga::Graph graph = LoadGraph(engine, call, answer.nodes, interrupt);
	size_t columns = call.Spec().columns.size();
	std::vector<ga::NodeBound> bounds;
	for (size_t c = 0; c < kBounds; c++) {
		if (c < columns) {
			bounds.push_back(BoundOf(keys[c], answer.nodes, interrupt));
		} else if (keys[c]) {
			throw MarloError(std::string(kFunction) + ": graph algorithm " + call.algorithm + " gives " +
			                 std::to_string(columns) + " column(s); bound " + std::to_string(c + 1) + " must be NULL");
		}
	}
	answer.result = ga::RunBounded(call, graph, bounds);
}

std::string OptionsOf(duckdb_data_chunk input, idx_t row) {
	capi::StringColumn options(duckdb_data_chunk_get_vector(input, 0));
	if (options.IsNull(row)) {
		throw MarloError(std::string(kFunction) + ": the graph-algorithm options record must not be NULL");
	}
	return std::string(options.View(row));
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
				capi::SetString(out, offset + r, nodes.keys->Text(static_cast<uint32_t>(column.integers[r])));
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

GraphRowsInfo &InfoOf(duckdb_function_info info) {
	return *static_cast<GraphRowsInfo *>(duckdb_scalar_function_get_extra_info(info));
}

void GraphRows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = *InfoOf(info).engine;
		idx_t count = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < count; row++) {
			BoundedAnswer answer;
			ComputeBounded(engine, OptionsOf(input, row), KeysOf(input, row), answer, Interrupt::Never());
			WriteRows(output, row, answer.result, answer.nodes);
		}
	});
}

// The polled form, one row: true when it carries the answer; false for NULL.
bool PolledRow(const GraphRowsInfo &context, uint64_t connection, duckdb_data_chunk input, idx_t row,
               bool &waited, duckdb_vector output) {
	capi::PlainColumn<int64_t> tickets(duckdb_data_chunk_get_vector(input, 1 + kBounds));
	std::shared_ptr<PolledCall> call = tickets.IsNull(row) ? nullptr : context.calls->Find(tickets.Get(row));
	if (!call || call->connection != connection) {
		throw MarloError(std::string(kFunction) + ": its last argument must be the " + kTicketColumn + " of a " +
		                 kGraphRowsPollFunction + "() scan of the same statement");
	}
	std::lock_guard<std::mutex> lock(call->mutex);
	if (call->answered) {
		return false;
	}
	if (!call->work) {
		std::shared_ptr<Engine> engine = context.engine;
		call->work = std::make_unique<BackgroundWork>(
		    [engine, options = OptionsOf(input, row), keys = KeysOf(input, row),
		     answer = call->answer](const Interrupt &interrupt) {
			    ComputeBounded(*engine, options, keys, *answer, interrupt);
		    },
		    [engine]() { engine->internal.Interrupt(); });
		call->started = true;
	}
	// One wait per chunk: the rows of a chunk come together.
	if (waited) {
		return false;
	}
	waited = true;
	bool ended = false;
	try {
		ended = call->work->WaitFor(kSlice);
	} catch (...) {
		// The work has ended: it is joined here, not by a thread of its own.
		call->answered = true;
		call->work.reset();
		throw;
	}
	if (!ended) {
		return false;
	}
	call->answered = true;
	call->work.reset();
	WriteRows(output, row, call->answer->result, call->answer->nodes);
	return true;
}

void PolledGraphRows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		const GraphRowsInfo &context = InfoOf(info);
		uint64_t connection = capi::ConnectionOf(info);
		idx_t count = duckdb_data_chunk_get_size(input);
		bool waited = false;
		for (idx_t row = 0; row < count; row++) {
			if (!PolledRow(context, connection, input, row, waited, output)) {
				auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
				entries[row].offset = 0;
				entries[row].length = 0;
				capi::SetNull(output, row);
			}
		}
	});
}

// marlo_graph_rows_poll(): the rows that poll one marlo_graph_rows call.
struct PollBindData {
	uint64_t connection = 0;
};

struct PollState {
	PollState(std::shared_ptr<PolledCalls> registry, uint64_t connection)
	    : calls(std::move(registry)), call(std::make_shared<PolledCall>(connection)), ticket(calls->Add(call)) {
	}
	PollState(const PollState &) = delete;
	PollState &operator=(const PollState &) = delete;
	~PollState() {
		calls->Remove(ticket);
	}
	std::shared_ptr<PolledCalls> calls;
	std::shared_ptr<PolledCall> call;
	int64_t ticket;
	uint64_t unread = 0;
};

void PollBind(duckdb_bind_info info) {
	auto data = std::make_unique<PollBindData>();
	duckdb_client_context client = nullptr;
	duckdb_table_function_get_client_context(info, &client);
	if (client) {
		data->connection = duckdb_client_context_get_connection_id(client);
		duckdb_destroy_client_context(&client);
	}
	capi::LogicalType ticket(DUCKDB_TYPE_BIGINT);
	duckdb_bind_add_result_column(info, kTicketColumn, ticket.get());
	// An estimate well above the one-row key lists the rows are joined with, so that the poll stays the
	// streamed side of that join.
	duckdb_bind_set_cardinality(info, 1 << 20, false);
	duckdb_bind_set_bind_data(info, data.release(), capi::DeleteAs<PollBindData>);
}

void PollInit(duckdb_init_info info) {
	const auto &context = *static_cast<GraphRowsInfo *>(duckdb_init_get_extra_info(info));
	const auto &data = *static_cast<PollBindData *>(duckdb_init_get_bind_data(info));
	auto state = std::make_unique<PollState>(context.calls, data.connection);
	duckdb_init_set_init_data(info, state.release(), capi::DeleteAs<PollState>);
	duckdb_init_set_max_threads(info, 1);
}

void PollProduce(duckdb_function_info info, duckdb_data_chunk output) {
	auto &state = *static_cast<PollState *>(duckdb_function_get_init_data(info));
	if (state.call->answered) {
		duckdb_data_chunk_set_size(output, 0);
		return;
	}
	if (!state.call->started && ++state.unread > kUnreadTicks) {
		throw MarloError(std::string(kGraphRowsPollFunction) + ": " + std::to_string(kUnreadTicks) +
		                 " rows went out and no marlo_graph_rows call read one; its rows must reach marlo_graph_rows "
		                 "as they come");
	}
	capi::SetInt64(duckdb_data_chunk_get_vector(output, 0), 0, state.ticket);
	duckdb_data_chunk_set_size(output, 1);
}

capi::ScalarFunctionSpec GraphRowsOverload(const std::shared_ptr<GraphRowsInfo> &context, bool polled) {
	capi::ScalarFunctionSpec overload;
	overload.name = kFunction;
	overload.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	for (size_t c = 0; c < kBounds; c++) {
		overload.parameters.push_back(capi::LogicalType::ListOf(DUCKDB_TYPE_VARCHAR));
	}
	if (polled) {
		overload.parameters.emplace_back(DUCKDB_TYPE_BIGINT);
		overload.bind = capi::BindCallingConnection;
	}
	overload.result = RowListType();
	overload.body = polled ? PolledGraphRows : GraphRows;
	// The answer reads the tables; a NULL bound means every node, so NULLs reach the body.
	overload.is_volatile = true;
	overload.pass_nulls = true;
	overload.extra = capi::ExtraInfo(std::make_unique<GraphRowsInfo>(*context));
	return overload;
}

} // namespace

void RegisterGraphRowFunction(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	auto context = std::make_shared<GraphRowsInfo>();
	context->engine = engine;
	context->calls = std::make_shared<PolledCalls>();

	std::vector<capi::ScalarFunctionSpec> overloads;
	for (bool polled : {false, true}) {
		overloads.push_back(GraphRowsOverload(context, polled));
	}
	capi::RegisterScalarFunctions(connection, std::move(overloads));

	auto poll = capi::TableFunction<PollBind, PollInit, PollProduce>(kGraphRowsPollFunction);
	poll.extra = capi::ExtraInfo(std::make_unique<GraphRowsInfo>(*context));
	capi::RegisterTableFunction(connection, std::move(poll));
}

} // namespace glue
} // namespace marlo
