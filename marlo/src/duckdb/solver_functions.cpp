// marlo_solve_prescriptive(problem, conflict, solution_limit [, time_limit_sec => ]) grounds a
// problem text through the engine's own connection (committed data), solves it and returns one row
// per variable instance and solution, per constraint instance, then mip_gap, solve_time and status.
// The work runs when the scan starts, so preparing the statement solves nothing; it runs on a thread of
// its own, and a statement interrupt stops it when the call is polled (polled_scan.hpp): with
// `poll => true` (pending rows flagged in a trailing __pending column), or on a connection where the
// setting marlo_solve_polling is true (pending rows whose element_type is '__pending', for callers
// that keep the function's own columns and drop those rows). The values of every variable of the
// last solve are kept for this database and read back by marlo_solution_values.
#include "duckdb/solver_functions.hpp"

#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/polled_scan.hpp"
#include "marlo/common/error.hpp"
#include "marlo/compiler/compiler.hpp"
#include "marlo/solver/grounding.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

constexpr const char *kPollingSetting = "marlo_solve_polling";
constexpr const char *kPendingElementType = "__pending";

struct SolvedValue {
	int32_t sol_index;
	std::string key;
	double value;
};

// The last solve's values per variable name, for this database; replaced variable by variable.
class SolutionStore {
public:
	void Replace(std::map<std::string, std::vector<SolvedValue>> values) {
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto &entry : values) {
			values_[entry.first] = std::move(entry.second);
		}
	}
	std::vector<SolvedValue> Of(const std::string &variable) const {
		std::lock_guard<std::mutex> lock(mutex_);
		auto found = values_.find(variable);
		return found == values_.end() ? std::vector<SolvedValue>() : found->second;
	}

private:
	mutable std::mutex mutex_;
	std::map<std::string, std::vector<SolvedValue>> values_;
};

struct SolverFunctionInfo {
	std::shared_ptr<Engine> engine;
	std::shared_ptr<SolutionStore> store;
};

struct ResultRow {
	std::string element_type;
	std::optional<std::string> name;
	std::optional<std::string> key;
	double value = 0;
	int32_t in_conflict = 0;
	std::string status;
	std::optional<double> reduced_cost;
	std::optional<std::string> basis_status;
	std::optional<int32_t> sol_index;
};

struct SolveBindData {
	std::string problem;
	bool conflict = false;
	int64_t solution_limit = 1;
	double time_limit_sec = solver::kInfinity;
	// Pending rows flagged by the __pending column (poll => true) ...
	bool polling = false;
	// ... or marked by their element_type (the connection's marlo_solve_polling).
	bool marked_polling = false;
};

struct RowsState {
	// Written by the work; read once it has ended.
	std::shared_ptr<std::vector<ResultRow>> rows = std::make_shared<std::vector<ResultRow>>();
	size_t next = 0;
	capi::PolledWork work;
};

bool MarkedPollingOf(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_table_function_get_client_context(info, &context);
	if (!context) {
		return false;
	}
	bool polling = false;
	duckdb_config_option_scope scope;
	duckdb_value value = duckdb_client_context_get_config_option(context, kPollingSetting, &scope);
	if (value) {
		capi::Value owned(value);
		polling = !duckdb_is_null_value(owned.get()) && duckdb_get_bool(owned.get());
	}
	duckdb_destroy_client_context(&context);
	return polling;
}

void SolveBind(duckdb_bind_info info) {
	auto data = std::make_unique<SolveBindData>();
	capi::Value problem(duckdb_bind_get_parameter(info, 0));
	if (problem.IsNull()) {
		throw MarloError("marlo_solve_prescriptive: the problem text must not be NULL");
	}
	data->problem = problem.Text();
	capi::Value conflict(duckdb_bind_get_parameter(info, 1));
	data->conflict = conflict.get() && !duckdb_is_null_value(conflict.get()) && duckdb_get_bool(conflict.get());
	capi::Value limit(duckdb_bind_get_parameter(info, 2));
	if (limit.get() && !duckdb_is_null_value(limit.get())) {
		data->solution_limit = duckdb_get_int64(limit.get());
	}
	if (data->solution_limit < 1) {
		throw MarloError("marlo_solve_prescriptive: the solution limit must be at least 1, got " +
		                 std::to_string(data->solution_limit));
	}
	capi::Value time_limit(duckdb_bind_get_named_parameter(info, "time_limit_sec"));
	if (time_limit.get() && !duckdb_is_null_value(time_limit.get())) {
		double seconds = duckdb_get_double(time_limit.get());
		if (!(seconds > 0)) {
			throw MarloError("marlo_solve_prescriptive: time_limit_sec must be greater than 0, got " +
			                 std::to_string(seconds));
		}
		data->time_limit_sec = seconds;
	}
	capi::AddResultColumn(info, "element_type", DUCKDB_TYPE_VARCHAR);
	capi::AddResultColumn(info, "name", DUCKDB_TYPE_VARCHAR);
	capi::AddResultColumn(info, "key", DUCKDB_TYPE_VARCHAR);
	capi::AddResultColumn(info, "value", DUCKDB_TYPE_DOUBLE);
	capi::AddResultColumn(info, "in_conflict", DUCKDB_TYPE_INTEGER);
	capi::AddResultColumn(info, "status", DUCKDB_TYPE_VARCHAR);
	capi::AddResultColumn(info, "reduced_cost", DUCKDB_TYPE_DOUBLE);
	capi::AddResultColumn(info, "basis_status", DUCKDB_TYPE_VARCHAR);
	capi::AddResultColumn(info, "sol_index", DUCKDB_TYPE_INTEGER);
	data->polling = capi::BindPolling(info);
	data->marked_polling = !data->polling && MarkedPollingOf(info);
	duckdb_bind_set_bind_data(info, data.release(), capi::DeleteAs<SolveBindData>);
}

solver::GroundingEnvironment GroundingEnvironmentOf(Engine &engine) {
	solver::GroundingEnvironment environment;
	environment.compile = [&engine](const std::string &query_ast) {
		return engine.state.ReadCatalog([&](const SemanticCatalog &catalog) {
			return CompileAstText(query_ast, catalog, CompileEnvironment()).sql;
		});
	};
	environment.run = [&engine](const std::string &sql) { return engine.internal.Query(sql).rows; };
	environment.key_columns = [&engine](const std::string &concept_name) {
		return engine.state.ReadCatalog([&](const SemanticCatalog &catalog) {
			const Concept *found = catalog.FindConcept(concept_name);
			return found ? found->key_columns : std::vector<std::string>();
		});
	};
	return environment;
}

solver::GroundedProblem Ground(Engine &engine, const std::string &problem) {
	return solver::GroundProblem(problem, GroundingEnvironmentOf(engine));
}

// One statement that reads every row the grounding of `problem` reads, as (part, row_hash) with `part` the
// number of the grounding query, for the package to run on the caller's own connection and compare with what
// the engine reads (committed data). The queries of a grounding do not depend on the rows they return, so the
// grounding runs here on committed data to learn them; a grounding that fails gives the queries up to the one
// that failed (the solve then reports the failure itself).
std::string SolveReadSql(Engine &engine, const std::string &problem) {
	std::vector<std::string> reads;
	solver::GroundingEnvironment environment = GroundingEnvironmentOf(engine);
	auto run = environment.run;
	environment.run = [&reads, run](const std::string &sql) {
		std::string read = sql;
		while (!read.empty() && (read.back() == ';' || std::isspace(static_cast<unsigned char>(read.back())))) {
			read.pop_back();
		}
		if (std::find(reads.begin(), reads.end(), read) == reads.end()) {
			reads.push_back(read);
		}
		return run(sql);
	};
	try {
		solver::GroundProblem(problem, environment);
	} catch (const std::exception &) {
		// The queries read so far are still the ones to compare.
	}
	if (reads.empty()) {
		return "SELECT 0 AS part, 0::UBIGINT AS row_hash WHERE false";
	}
	std::string text;
	for (size_t i = 0; i < reads.size(); i++) {
		text += i == 0 ? "" : " UNION ALL ";
		text += "SELECT " + std::to_string(i) + " AS part, hash(marlo_grounding_rows) AS row_hash FROM (" +
		        reads[i] + ") AS marlo_grounding_rows";
	}
	return text;
}

// marlo_solve_read_sql(problem): the statement of SolveReadSql.
void ReadSqlBody(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::TextPerRow(info, input, output, "marlo_solve_read_sql: the problem text must not be NULL",
	                 [](Engine &engine, std::string_view problem) { return SolveReadSql(engine, std::string(problem)); });
}

std::vector<ResultRow> SolveRows(const solver::GroundedProblem &grounded,
                                 const solver::SolveResult &result,
                                 std::map<std::string, std::vector<SolvedValue>> &kept) {
	std::vector<ResultRow> rows;
	const std::string &status = result.status;
	// Variables in problem order, instances in grounding order, then solutions.
	for (size_t c = 0; c < grounded.columns.size(); c++) {
		auto &values = kept[grounded.columns[c].variable];
		for (size_t s = 0; s < result.solutions.size(); s++) {
			ResultRow row;
			row.element_type = "variable";
			row.name = grounded.columns[c].variable;
			row.key = grounded.columns[c].key;
			row.value = result.solutions[s].col_value[c];
			row.status = status;
			row.reduced_cost = s == 0 && c < result.reduced_cost.size() ? result.reduced_cost[c] : 0.0;
			row.basis_status = s == 0 && c < result.basis_status.size() ? result.basis_status[c] : "NONBASIC";
			row.sol_index = static_cast<int32_t>(s);
			values.push_back({row.sol_index.value(), grounded.columns[c].key, row.value});
			rows.push_back(std::move(row));
		}
	}
	// One row per constraint instance: the rows a reformulation added report through the first, and
	// the instance is in the conflict when any of its rows is.
	std::map<std::pair<std::string, std::string>, size_t> reported;
	for (size_t r = 0; r < grounded.rows.size(); r++) {
		bool in_conflict = r < result.row_in_conflict.size() && result.row_in_conflict[r];
		auto id = std::make_pair(grounded.rows[r].constraint, grounded.rows[r].key);
		auto found = reported.find(id);
		if (found != reported.end()) {
			rows[found->second].in_conflict |= in_conflict ? 1 : 0;
			continue;
		}
		reported[id] = rows.size();
		ResultRow row;
		row.element_type = "constraint";
		row.name = grounded.rows[r].constraint;
		row.key = grounded.rows[r].key;
		row.value = r < result.row_dual.size() ? result.row_dual[r] : 0.0;
		row.in_conflict = in_conflict ? 1 : 0;
		row.status = status;
		rows.push_back(std::move(row));
	}
	ResultRow gap;
	gap.element_type = "mip_gap";
	gap.value = result.mip_gap;
	gap.status = status;
	rows.push_back(gap);
	ResultRow time;
	time.element_type = "solve_time";
	time.value = result.solve_time;
	time.status = status;
	rows.push_back(time);
	ResultRow last;
	last.element_type = "status";
	last.value = result.solutions.empty() ? 0.0 : result.solutions[0].objective;
	last.in_conflict = result.found_conflict ? 1 : 0;
	last.status = status;
	rows.push_back(last);
	return rows;
}

// Grounds and solves; the solved values are kept for marlo_solution_values only when the solve ran to its end.
std::vector<ResultRow> GroundAndSolve(const SolverFunctionInfo &extra, const SolveBindData &data,
                                      const Interrupt &interrupt) {
	solver::GroundedProblem grounded = Ground(*extra.engine, data.problem);
	interrupt.Check();
	solver::SolveOptions options;
	options.conflict = data.conflict;
	options.solution_limit = static_cast<size_t>(data.solution_limit);
	options.time_limit_sec = data.time_limit_sec;
	options.interrupted = [&interrupt]() { return interrupt.Requested(); };
	solver::SolveResult result = solver::Solve(grounded.program, options);
	interrupt.Check();
	std::map<std::string, std::vector<SolvedValue>> kept;
	std::vector<ResultRow> rows = SolveRows(grounded, result, kept);
	extra.store->Replace(std::move(kept));
	return rows;
}

void SolveInit(duckdb_init_info info) {
	auto state = std::make_unique<RowsState>();
	duckdb_init_set_init_data(info, state.release(), capi::DeleteAs<RowsState>);
	duckdb_init_set_max_threads(info, 1);
}

void SetOptionalText(duckdb_vector out, idx_t row, const std::optional<std::string> &text) {
	if (text) {
		capi::SetString(out, row, *text);
	} else {
		capi::SetNull(out, row);
	}
}

template <class T>
void SetPlain(duckdb_vector out, idx_t row, const std::optional<T> &value) {
	if (value) {
		static_cast<T *>(duckdb_vector_get_data(out))[row] = *value;
	} else {
		capi::SetNull(out, row);
	}
}

void SolveProduce(duckdb_function_info info, duckdb_data_chunk output) {
	auto &state = *static_cast<RowsState *>(duckdb_function_get_init_data(info));
	const auto &data = *static_cast<SolveBindData *>(duckdb_function_get_bind_data(info));
	const auto &extra = *static_cast<SolverFunctionInfo *>(duckdb_function_get_extra_info(info));
	if (!state.work.Ready(
	        output, data.polling || data.marked_polling, extra.engine,
	        [extra, data, rows = state.rows](const Interrupt &interrupt) { *rows = GroundAndSolve(extra, data, interrupt); },
	        data.marked_polling ? kPendingElementType : nullptr)) {
		return;
	}
	const std::vector<ResultRow> &rows = *state.rows;
	idx_t count = std::min<idx_t>(duckdb_vector_size(), rows.size() - state.next);
	for (idx_t r = 0; r < count; r++) {
		const ResultRow &row = rows[state.next + r];
		capi::SetString(duckdb_data_chunk_get_vector(output, 0), r, row.element_type);
		SetOptionalText(duckdb_data_chunk_get_vector(output, 1), r, row.name);
		SetOptionalText(duckdb_data_chunk_get_vector(output, 2), r, row.key);
		SetPlain<double>(duckdb_data_chunk_get_vector(output, 3), r, row.value);
		SetPlain<int32_t>(duckdb_data_chunk_get_vector(output, 4), r, row.in_conflict);
		capi::SetString(duckdb_data_chunk_get_vector(output, 5), r, row.status);
		SetPlain<double>(duckdb_data_chunk_get_vector(output, 6), r, row.reduced_cost);
		SetOptionalText(duckdb_data_chunk_get_vector(output, 7), r, row.basis_status);
		SetPlain<int32_t>(duckdb_data_chunk_get_vector(output, 8), r, row.sol_index);
	}
	capi::MarkReady(output, count, data.polling);
	state.next += count;
	duckdb_data_chunk_set_size(output, count);
}

// marlo_solution_values(variable) -> sol_index, key_id, val of the last solve.
struct ValuesState {
	std::vector<SolvedValue> values;
	size_t next = 0;
};

struct ValuesBindData {
	std::string variable;
};

void ValuesBind(duckdb_bind_info info) {
	capi::Value variable(duckdb_bind_get_parameter(info, 0));
	if (variable.IsNull()) {
		throw MarloError("marlo_solution_values: the variable name must not be NULL");
	}
	auto data = std::make_unique<ValuesBindData>();
	data->variable = variable.Text();
	capi::AddResultColumn(info, "sol_index", DUCKDB_TYPE_INTEGER);
	capi::AddResultColumn(info, "key_id", DUCKDB_TYPE_VARCHAR);
	capi::AddResultColumn(info, "val", DUCKDB_TYPE_DOUBLE);
	duckdb_bind_set_bind_data(info, data.release(), capi::DeleteAs<ValuesBindData>);
}

void ValuesInit(duckdb_init_info info) {
	auto &extra = *static_cast<SolverFunctionInfo *>(duckdb_init_get_extra_info(info));
	const auto &data = *static_cast<ValuesBindData *>(duckdb_init_get_bind_data(info));
	auto state = std::make_unique<ValuesState>();
	state->values = extra.store->Of(data.variable);
	duckdb_init_set_init_data(info, state.release(), capi::DeleteAs<ValuesState>);
	duckdb_init_set_max_threads(info, 1);
}

void ValuesProduce(duckdb_function_info info, duckdb_data_chunk output) {
	auto &state = *static_cast<ValuesState *>(duckdb_function_get_init_data(info));
	idx_t count = std::min<idx_t>(duckdb_vector_size(), state.values.size() - state.next);
	for (idx_t r = 0; r < count; r++) {
		const SolvedValue &value = state.values[state.next + r];
		static_cast<int32_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 0)))[r] = value.sol_index;
		capi::SetString(duckdb_data_chunk_get_vector(output, 1), r, value.key);
		static_cast<double *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 2)))[r] = value.value;
	}
	state.next += count;
	duckdb_data_chunk_set_size(output, count);
}

} // namespace

void RegisterSolverFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	SolverFunctionInfo shared {engine, std::make_shared<SolutionStore>()};
	auto solve = capi::TableFunction<SolveBind, SolveInit, SolveProduce>("marlo_solve_prescriptive");
	for (auto type : {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BOOLEAN, DUCKDB_TYPE_BIGINT}) {
		solve.parameters.emplace_back(type);
	}
	solve.named_parameters.push_back({"time_limit_sec", capi::LogicalType(DUCKDB_TYPE_DOUBLE)});
	solve.named_parameters.push_back(capi::PollParameter());
	solve.extra = capi::ExtraInfo(std::make_unique<SolverFunctionInfo>(shared));
	capi::RegisterTableFunction(connection, std::move(solve));

	auto values = capi::TableFunction<ValuesBind, ValuesInit, ValuesProduce>("marlo_solution_values");
	values.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	values.extra = capi::ExtraInfo(std::make_unique<SolverFunctionInfo>(shared));
	capi::RegisterTableFunction(connection, std::move(values));

	capi::ScalarSpec read_sql;
	read_sql.name = "marlo_solve_read_sql";
	read_sql.arguments = {DUCKDB_TYPE_VARCHAR};
	read_sql.result = DUCKDB_TYPE_VARCHAR;
	read_sql.body = ReadSqlBody;
	capi::RegisterScalars(connection, {read_sql}, engine);
}

} // namespace glue
} // namespace marlo
