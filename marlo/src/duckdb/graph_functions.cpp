// marlo_graph_algorithm: the table function that compiled queries call for a
// graph-algorithm relation. Its one argument is the call's OPTIONS record; the
// function re-reads it, so the compiled SQL names everything the computation
// needs and re-runs on every execution. Binding checks the call (algorithm,
// columns, parameters) and declares the columns; the graph is read from the
// model's tables through the engine's own connection (committed data) and the
// algorithm runs when the scan starts, on a thread of its own; compiled queries ask
// for polling (polled_scan.hpp) so that a statement interrupt stops it.
//
// marlo_start_graph_algorithm(options) starts a long call's work ahead of its statement and answers its ticket
// for marlo_wait_work (background_table.hpp), so that the caller's thread sleeps while the work runs; the
// statement's scan then takes the ready answer when the graph's rows are still those it was computed from.
#include "duckdb/graph_functions.hpp"

#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/graph_load.hpp"
#include "duckdb/polled_scan.hpp"
#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"
#include "marlo/graph_algorithms/catalogue.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

namespace ga = graph_algorithms;

struct GraphFunctionInfo {
	std::shared_ptr<Engine> engine;
};

struct GraphBindData {
	std::string options;
	ga::GraphCall call;
	bool polling = false;
};

// What the algorithm found: node keys by index, and the result columns.
struct GraphAnswer {
	GraphNodes nodes;
	ga::AlgorithmResult result;
};

struct GraphScanState {
	// Written by the work; read once it has ended.
	std::shared_ptr<GraphAnswer> answer = std::make_shared<GraphAnswer>();
	// Whether the answer was computed at once (ComputeAtOnce), on the first call.
	bool tried_at_once = false;
	bool done_at_once = false;
	size_t next = 0;
	capi::PolledWork work;
};

duckdb_type PhysicalType(ga::ColumnType type) {
	switch (type) {
	case ga::ColumnType::NODE:
		return DUCKDB_TYPE_VARCHAR;
	case ga::ColumnType::INTEGER:
		return DUCKDB_TYPE_BIGINT;
	case ga::ColumnType::FLOAT:
		return DUCKDB_TYPE_DOUBLE;
	case ga::ColumnType::BOOLEAN:
		return DUCKDB_TYPE_BOOLEAN;
	}
	return DUCKDB_TYPE_VARCHAR;
}

void Bind(duckdb_bind_info info) {
	capi::Value call_value(duckdb_bind_get_parameter(info, 0));
	if (call_value.IsNull()) {
		throw MarloError("marlo_graph_algorithm: the graph-algorithm options record must not be NULL");
	}
	std::string call_text = call_value.Text();
	auto data = std::make_unique<GraphBindData>();
	RecordPtr record = ParseAst(call_text);
	if (record->Kind() != RecordKind::OPTIONS) {
		throw MarloError("marlo_graph_algorithm: expected the OPTIONS record of a graph-algorithm call");
	}
	data->call = ga::ReadGraphCall(*record);
	data->options = std::move(call_text);
	for (const ga::ColumnSpec &column : data->call.Spec().columns) {
		capi::LogicalType type(PhysicalType(column.type));
		duckdb_bind_add_result_column(info, column.name, type.get());
	}
	data->polling = capi::BindPolling(info);
	duckdb_bind_set_bind_data(info, data.release(), capi::DeleteAs<GraphBindData>);
}

// The call's answer over `graph`, built from `read`: the answer kept there when the same call (`options`) was
// answered over that graph before, else computed and kept there for the next call.
ga::AlgorithmResult AnswerOver(const ga::GraphCall &call, const std::string &options, const ga::Graph &graph,
                               const GraphRead *read) {
	if (read) {
		if (std::shared_ptr<const ga::AlgorithmResult> kept = read->Answer(options)) {
			return *kept;
		}
	}
	auto computed = std::make_shared<const ga::AlgorithmResult>(ga::RunAlgorithm(call, graph));
	if (read) {
		read->KeepAnswer(options, computed);
	}
	return *computed;
}

// Reads the graph through the engine's own connection and runs the algorithm over it.
void Compute(Engine &engine, const ga::GraphCall &call, const std::string &options, GraphAnswer &answer,
             const Interrupt &interrupt) {
	std::shared_ptr<const GraphRead> read;
	ga::Graph graph = LoadGraph(engine, call, answer.nodes, interrupt, &read);
	answer.result = AnswerOver(call, options, graph, read.get());
}

// The most steps an algorithm may take at once, in the scan's own call, where nothing can interrupt it: some
// tens of milliseconds.
constexpr double kStepsAtOnce = 2e7;
// The most rows a kept graph may have for its check (one aggregate over them) to run at once too.
constexpr size_t kRowsAtOnce = 500'000;

// Computes the answer in this call when that takes little time: the graph kept from an earlier call, its rows
// unchanged, and an algorithm whose steps on it are few or whose answer over it is kept (a long algorithm's
// too). Handing the work to a thread of its own would then cost more than the work itself. False when the work
// goes to that thread instead (Compute). The rows are checked only for a graph `accept` takes.
bool ComputeAtOnce(Engine &engine, const ga::GraphCall &call, const std::string &options, GraphAnswer &answer) {
	GraphNodes nodes;
	std::shared_ptr<const GraphRead> read;
	std::optional<ga::Graph> graph = KeptGraph(
	    engine, call, nodes,
	    [&](const ga::Graph &kept, const GraphRead &kept_read) {
		    return kept_read.rows <= kRowsAtOnce &&
		           (kept_read.Answer(options) || ga::WorkBound(call, kept) < kStepsAtOnce);
	    },
	    &read);
	if (!graph) {
		return false;
	}
	answer.result = AnswerOver(call, options, *graph, read.get());
	answer.nodes = std::move(nodes);
	return true;
}

// The answer computed ahead of the statement for its call (marlo_start_graph_algorithm), when the graph's rows
// are still those it was computed from. False when there is none or it cannot be used: the call is then answered
// as any other.
bool TakeReady(Engine &engine, const GraphBindData &data, std::shared_ptr<GraphAnswer> &answer) {
	std::optional<ReadyGraphAnswers::Ready> ready = engine.graph_answers.Take(data.options);
	if (!ready || !StillCurrent(engine, data.call, *ready->read)) {
		return false;
	}
	answer = std::static_pointer_cast<GraphAnswer>(ready->answer);
	return true;
}

void Init(duckdb_init_info info) {
	auto state = std::make_unique<GraphScanState>();
	duckdb_init_set_init_data(info, state.release(), capi::DeleteAs<GraphScanState>);
	duckdb_init_set_max_threads(info, 1);
}

void SetDouble(duckdb_vector out, idx_t row, double value) {
	static_cast<double *>(duckdb_vector_get_data(out))[row] = value;
}

void Produce(duckdb_function_info info, duckdb_data_chunk output) {
	auto &state = *static_cast<GraphScanState *>(duckdb_function_get_init_data(info));
	const auto &data = *static_cast<GraphBindData *>(duckdb_function_get_bind_data(info));
	std::shared_ptr<Engine> engine = static_cast<GraphFunctionInfo *>(duckdb_function_get_extra_info(info))->engine;
	if (!state.tried_at_once) {
		state.tried_at_once = true;
		state.done_at_once =
		    TakeReady(*engine, data, state.answer) || ComputeAtOnce(*engine, data.call, data.options, *state.answer);
	}
	if (!state.done_at_once && !state.work.Ready(output, data.polling, engine,
	                      [engine, call = data.call, options = data.options, answer = state.answer](
	                          const Interrupt &interrupt) {
		                      Compute(*engine, call, options, *answer, interrupt);
	                      })) {
		return;
	}
	const ga::AlgorithmResult &result = state.answer->result;
	const TextIds &keys = *state.answer->nodes.keys;
	idx_t count = std::min<idx_t>(duckdb_vector_size(), result.rows - state.next);
	for (size_t c = 0; c < result.columns.size(); c++) {
		const ga::ResultColumn &column = result.columns[c];
		duckdb_vector out = duckdb_data_chunk_get_vector(output, c);
		for (idx_t r = 0; r < count; r++) {
			size_t at = state.next + r;
			switch (column.type) {
			case ga::ColumnType::NODE:
				capi::SetString(out, r, keys.Text(static_cast<uint32_t>(column.integers[at])));
				break;
			case ga::ColumnType::INTEGER:
				capi::SetInt64(out, r, column.integers[at]);
				break;
			case ga::ColumnType::FLOAT:
				SetDouble(out, r, column.floats[at]);
				break;
			case ga::ColumnType::BOOLEAN:
				capi::SetBool(out, r, column.integers[at] != 0);
				break;
			}
		}
	}
	capi::MarkReady(output, count, data.polling);
	state.next += count;
	duckdb_data_chunk_set_size(output, count);
}

// Whether the call is one the scan answers at once whatever the graph's size (a bound on its steps): nothing to
// start ahead for it.
bool QuickAlgorithm(const ga::GraphCall &call) {
	return ga::WorkBound(call, ga::Graph(0, {}, call.directed, call.aggregator)) < kStepsAtOnce;
}

struct StartBindData {
	std::string options;
	ga::GraphCall call;
	uint64_t connection_id = 0;
};

struct StartState {
	bool given = false;
};

void StartBind(duckdb_bind_info info) {
	capi::Value call_value(duckdb_bind_get_parameter(info, 0));
	if (call_value.IsNull()) {
		throw MarloError("marlo_start_graph_algorithm: the graph-algorithm options record must not be NULL");
	}
	auto data = std::make_unique<StartBindData>();
	data->options = call_value.Text();
	RecordPtr record = ParseAst(data->options);
	if (record->Kind() != RecordKind::OPTIONS) {
		throw MarloError("marlo_start_graph_algorithm: expected the OPTIONS record of a graph-algorithm call");
	}
	data->call = ga::ReadGraphCall(*record);
	duckdb_client_context context = nullptr;
	duckdb_table_function_get_client_context(info, &context);
	if (context) {
		data->connection_id = duckdb_client_context_get_connection_id(context);
		duckdb_destroy_client_context(&context);
	}
	capi::LogicalType type(DUCKDB_TYPE_BIGINT);
	duckdb_bind_add_result_column(info, "ticket", type.get());
	duckdb_bind_set_bind_data(info, data.release(), capi::DeleteAs<StartBindData>);
}

void StartInit(duckdb_init_info info) {
	duckdb_init_set_init_data(info, std::make_unique<StartState>().release(), capi::DeleteAs<StartState>);
	duckdb_init_set_max_threads(info, 1);
}

// One row: the ticket of the started work, NULL for a quick call (nothing started).
void StartProduce(duckdb_function_info info, duckdb_data_chunk output) {
	auto &state = *static_cast<StartState *>(duckdb_function_get_init_data(info));
	if (state.given) {
		duckdb_data_chunk_set_size(output, 0);
		return;
	}
	state.given = true;
	const auto &data = *static_cast<StartBindData *>(duckdb_function_get_bind_data(info));
	duckdb_vector out = duckdb_data_chunk_get_vector(output, 0);
	if (QuickAlgorithm(data.call)) {
		capi::SetNull(out, 0);
		duckdb_data_chunk_set_size(output, 1);
		return;
	}
	// The engine owns its started works and joins them before it goes.
	Engine *engine = static_cast<GraphFunctionInfo *>(duckdb_function_get_extra_info(info))->engine.get();
	if (HoldsKeptAnswer(*engine, data.call, data.options)) {
		// The statement's scan answers at once from the kept answer after its one check of the rows (or computes
		// the answer itself when they changed): nothing to compute ahead. A work that does nothing still gives a
		// ticket, since no ticket would tell the caller the algorithm never needs one.
		int64_t ticket = engine->started_works.Start([](const Interrupt &) {}, []() {}, data.connection_id);
		capi::SetInt64(out, 0, ticket);
		duckdb_data_chunk_set_size(output, 1);
		return;
	}
	int64_t ticket = engine->started_works.Start(
	    [engine, call = data.call, options = data.options](const Interrupt &interrupt) {
		    auto answer = std::make_shared<GraphAnswer>();
		    std::shared_ptr<const GraphRead> read;
		    ga::Graph graph = LoadGraph(*engine, call, answer->nodes, interrupt, &read);
		    answer->result = AnswerOver(call, options, graph, read.get());
		    interrupt.Check();
		    // Without a checksum of its rows there is nothing to check the answer against later: its statement
		    // computes it again.
		    if (read) {
			    engine->graph_answers.Put({options, std::move(read), std::move(answer)});
		    }
	    },
	    [engine]() { engine->internal.Interrupt(); }, data.connection_id);
	capi::SetInt64(out, 0, ticket);
	duckdb_data_chunk_set_size(output, 1);
}

// marlo_graph_read_sql(options): the statement that reads the call's graph, for the package to run on the
// caller's own connection and compare with what the engine reads (committed data).
void ReadSqlBody(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::TextPerRow(info, input, output, "marlo_graph_read_sql: the graph-algorithm options record must not be NULL",
	                 [](Engine &engine, std::string_view options) {
		                 RecordPtr record = ParseAst(std::string(options));
		                 if (record->Kind() != RecordKind::OPTIONS) {
			                 throw MarloError(
			                     "marlo_graph_read_sql: expected the OPTIONS record of a graph-algorithm call");
		                 }
		                 return GraphReadSql(engine, ga::ReadGraphCall(*record));
	                 });
}

} // namespace

void RegisterGraphFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	auto spec = capi::TableFunction<Bind, Init, Produce>("marlo_graph_algorithm");
	spec.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	spec.named_parameters.push_back(capi::PollParameter());
	auto extra = std::make_unique<GraphFunctionInfo>();
	extra->engine = engine;
	spec.extra = capi::ExtraInfo(std::move(extra));
	capi::RegisterTableFunction(connection, std::move(spec));
	auto start = capi::TableFunction<StartBind, StartInit, StartProduce>("marlo_start_graph_algorithm");
	start.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	auto start_extra = std::make_unique<GraphFunctionInfo>();
	start_extra->engine = engine;
	start.extra = capi::ExtraInfo(std::move(start_extra));
	capi::RegisterTableFunction(connection, std::move(start));
	RegisterGraphRowFunction(connection, engine);

	capi::ScalarSpec read_sql;
	read_sql.name = "marlo_graph_read_sql";
	read_sql.arguments = {DUCKDB_TYPE_VARCHAR};
	read_sql.result = DUCKDB_TYPE_VARCHAR;
	read_sql.body = ReadSqlBody;
	capi::RegisterScalars(connection, {read_sql}, engine);
}

} // namespace glue
} // namespace marlo
