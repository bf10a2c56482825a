// marlo_rpq_walk: the table function that compiled queries call for a regular
// path query. Its one argument is the query's RPQ marker record; the function
// re-reads it, loads the labelled edges and the start nodes through the engine's
// own connection (committed data) and walks them. The walk runs when the scan
// starts, so binding or preparing a statement costs no walk; it runs on a thread
// of its own, and compiled queries ask for polling (polled_scan.hpp) so that a
// statement interrupt stops it. The setting
// marlo_rpq_max_rows caps the answer: beyond it the statement fails instead of
// exhausting memory.
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/polled_scan.hpp"
#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"
#include "marlo/compiler/walk_edges.hpp"
#include "marlo/paths/rpq_walk.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

constexpr const char *kMaxRowsSetting = "marlo_rpq_max_rows";
constexpr int64_t kDefaultMaxRows = 1000000;

template <class T>
void DeleteAs(void *data) {
	std::unique_ptr<T> owned(static_cast<T *>(data));
}

struct WalkFunctionInfo {
	std::shared_ptr<Engine> engine;
};

struct WalkBindData {
	paths::RpqRequest request;
	paths::WalkLimits limits;
	bool polling = false;
};

struct WalkScanState {
	// Written by the work; read once it has ended.
	std::shared_ptr<std::vector<paths::WalkRow>> rows = std::make_shared<std::vector<paths::WalkRow>>();
	size_t next = 0;
	// Last: destroyed first, so the work lets go of the scan before the rows go.
	capi::PolledWork work;
};

// DuckDB's own parser decides that the start filter is exactly one SELECT statement before it is run.
void CheckStartFilter(Engine &engine, const std::string &sql) {
	TextRows rows = engine.internal.Query(
	    "SELECT CASE WHEN coalesce(j->>'error', 'false') = 'true' THEN coalesce(j->>'error_message', 'it does not parse') "
	    "WHEN json_array_length(j->'statements') <> 1 THEN 'it holds more than one statement' ELSE '' END "
	    "FROM (SELECT json_serialize_sql(CAST($1 AS VARCHAR))::JSON AS j)",
	    {sql});
	if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0] || !rows.rows[0][0]->empty()) {
		std::string why = rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0] ? "the parser gave no answer"
		                                                                                 : *rows.rows[0][0];
		throw MarloError("marlo_rpq_walk: the start filter must be exactly one SELECT statement: " + why);
	}
}

int64_t MaxRowsOf(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_table_function_get_client_context(info, &context);
	int64_t max_rows = kDefaultMaxRows;
	if (context) {
		duckdb_config_option_scope scope;
		duckdb_value value = duckdb_client_context_get_config_option(context, kMaxRowsSetting, &scope);
		if (value) {
			capi::Value owned(value);
			if (!duckdb_is_null_value(owned.get())) {
				max_rows = duckdb_get_int64(owned.get());
			}
		}
		duckdb_destroy_client_context(&context);
	}
	if (max_rows < 1) {
		throw MarloError(std::string("marlo_rpq_walk: ") + kMaxRowsSetting + " must be at least 1, got " +
		                 std::to_string(max_rows));
	}
	return max_rows;
}

void AddColumn(duckdb_bind_info info, const char *name, duckdb_type type) {
	capi::LogicalType logical(type);
	duckdb_bind_add_result_column(info, name, logical.get());
}

void Bind(duckdb_bind_info info) {
	try {
		capi::Value marker_value(duckdb_bind_get_parameter(info, 0));
		if (!marker_value.get() || duckdb_is_null_value(marker_value.get())) {
			throw MarloError("marlo_rpq_walk: the regular path query marker must not be NULL");
		}
		char *marker_text = duckdb_get_varchar(marker_value.get());
		std::string text = marker_text ? marker_text : "";
		duckdb_free(marker_text);
		auto data = std::make_unique<WalkBindData>();
		data->request = paths::ReadRpqMarker(*ParseAst(text));
		data->limits.max_rows = static_cast<uint64_t>(MaxRowsOf(info));
		// The search may hold a bounded multiple of the answer, never unbounded memory.
		data->limits.max_search = std::max<uint64_t>(data->limits.max_rows * 50, 1000000);
		AddColumn(info, "path_id", DUCKDB_TYPE_VARCHAR);
		AddColumn(info, "length", DUCKDB_TYPE_BIGINT);
		AddColumn(info, "src", DUCKDB_TYPE_VARCHAR);
		AddColumn(info, "dst", DUCKDB_TYPE_VARCHAR);
		capi::LogicalType text_list = capi::LogicalType::ListOf(DUCKDB_TYPE_VARCHAR);
		duckdb_bind_add_result_column(info, "nodes", text_list.get());
		duckdb_bind_add_result_column(info, "labels", text_list.get());
		AddColumn(info, "group_num", DUCKDB_TYPE_BIGINT);
		AddColumn(info, "rank_num", DUCKDB_TYPE_BIGINT);
		data->polling = capi::BindPolling(info);
		duckdb_bind_set_bind_data(info, data.release(), DeleteAs<WalkBindData>);
	} catch (const std::exception &e) {
		duckdb_bind_set_error(info, e.what());
	}
}

// Loads the labelled edges and the start nodes through the engine's own connection and walks them.
std::vector<paths::WalkRow> Walk(Engine &engine, const WalkBindData &data, const Interrupt &interrupt) {
	const paths::RpqRequest &request = data.request;
	std::string edge_sql;
	std::string start_sql;
	engine.state.ReadCatalog([&](const SemanticCatalog &catalog) {
		edge_sql = LabelledEdgeSelect(catalog, request);
		start_sql = StartNodeSelect(catalog, request);
	});
	if (!request.start_sql.empty()) {
		CheckStartFilter(engine, request.start_sql);
	}
	std::vector<paths::LabelledEdge> edges;
	for (auto &row : engine.internal.Query(edge_sql).rows) {
		if (row.size() == 3 && row[0] && row[1] && row[2]) {
			edges.push_back({static_cast<size_t>(std::strtoull(row[0]->c_str(), nullptr, 10)), std::move(*row[1]),
			                 std::move(*row[2])});
		}
	}
	interrupt.Check();
	std::vector<std::string> starts = request.start_values;
	if (!start_sql.empty()) {
		for (auto &row : engine.internal.Query(start_sql).rows) {
			if (!row.empty() && row[0]) {
				starts.push_back(std::move(*row[0]));
			}
		}
	}
	return paths::WalkLabelledGraph(request, edges, starts, data.limits, interrupt);
}

void Init(duckdb_init_info info) {
	auto state = std::make_unique<WalkScanState>();
	duckdb_init_set_init_data(info, state.release(), DeleteAs<WalkScanState>);
	duckdb_init_set_max_threads(info, 1);
}

void SetTextList(duckdb_vector list, idx_t row, const std::vector<std::string> &items) {
	idx_t offset = duckdb_list_vector_get_size(list);
	duckdb_list_vector_reserve(list, offset + items.size());
	duckdb_vector child = duckdb_list_vector_get_child(list);
	for (size_t i = 0; i < items.size(); i++) {
		capi::SetString(child, offset + i, items[i]);
	}
	duckdb_list_vector_set_size(list, offset + items.size());
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(list));
	entries[row].offset = offset;
	entries[row].length = items.size();
}

void SetOptional(duckdb_vector out, idx_t row, const std::optional<int64_t> &value) {
	if (value) {
		capi::SetInt64(out, row, *value);
	} else {
		capi::SetNull(out, row);
	}
}

void Produce(duckdb_function_info info, duckdb_data_chunk output) {
	auto &state = *static_cast<WalkScanState *>(duckdb_function_get_init_data(info));
	const auto &data = *static_cast<WalkBindData *>(duckdb_function_get_bind_data(info));
	std::shared_ptr<Engine> engine = static_cast<WalkFunctionInfo *>(duckdb_function_get_extra_info(info))->engine;
	if (!state.work.Ready(info, output, data.polling, engine,
	                      [engine, data, rows = state.rows](const Interrupt &interrupt) {
		                      *rows = Walk(*engine, data, interrupt);
	                      })) {
		return;
	}
	const std::vector<paths::WalkRow> &rows = *state.rows;
	idx_t count = std::min<idx_t>(duckdb_vector_size(), rows.size() - state.next);
	for (idx_t r = 0; r < count; r++) {
		const paths::WalkRow &row = rows[state.next + r];
		capi::SetString(duckdb_data_chunk_get_vector(output, 0), r, row.path_id);
		capi::SetInt64(duckdb_data_chunk_get_vector(output, 1), r, row.length);
		capi::SetString(duckdb_data_chunk_get_vector(output, 2), r, row.source);
		capi::SetString(duckdb_data_chunk_get_vector(output, 3), r, row.target);
		SetTextList(duckdb_data_chunk_get_vector(output, 4), r, row.nodes);
		SetTextList(duckdb_data_chunk_get_vector(output, 5), r, row.labels);
		SetOptional(duckdb_data_chunk_get_vector(output, 6), r, row.group);
		SetOptional(duckdb_data_chunk_get_vector(output, 7), r, row.rank);
	}
	capi::MarkReady(output, count, data.polling);
	state.next += count;
	duckdb_data_chunk_set_size(output, count);
}

void RegisterMaxRowsSetting(duckdb_connection connection) {
	capi::Value value(duckdb_create_int64(kDefaultMaxRows));
	capi::LogicalType type(DUCKDB_TYPE_BIGINT);
	duckdb_config_option option = duckdb_create_config_option();
	duckdb_config_option_set_name(option, kMaxRowsSetting);
	duckdb_config_option_set_type(option, type.get());
	duckdb_config_option_set_default_value(option, value.get());
	duckdb_config_option_set_default_scope(option, DUCKDB_CONFIG_OPTION_SCOPE_SESSION);
	duckdb_config_option_set_description(option,
	                                     "Most walks one marlo_rpq_walk call may return before its statement fails");
	auto rc = duckdb_register_config_option(connection, option);
	duckdb_destroy_config_option(&option);
	if (rc == DuckDBError) {
		throw MarloError(std::string("marlo: could not register the setting ") + kMaxRowsSetting);
	}
}

// marlo_rpq_read_sql(marker): the rows a walk reads (its labelled edges as part 1: a source, b target, w label;
// its concept-mode start nodes as part 0), as one statement for the package to run on the caller's own connection
// and compare with what the engine reads (committed data).
void ReadSqlBody(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = capi::EngineOf(info);
		capi::StringColumn markers(duckdb_data_chunk_get_vector(input, 0));
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			if (markers.IsNull(row)) {
				throw MarloError("marlo_rpq_read_sql: the regular path query marker must not be NULL");
			}
			paths::RpqRequest request = paths::ReadRpqMarker(*ParseAst(std::string(markers.View(row))));
			std::string edge_sql;
			std::string start_sql;
			engine.state.ReadCatalog([&](const SemanticCatalog &catalog) {
				edge_sql = LabelledEdgeSelect(catalog, request);
				start_sql = StartNodeSelect(catalog, request);
			});
			if (!request.start_sql.empty()) {
				CheckStartFilter(engine, request.start_sql);
			}
			std::string sql = "SELECT CAST(1 AS INTEGER) AS \"part\", \"src\" AS \"a\", \"dst\" AS \"b\", "
			                  "CAST(\"label\" AS DOUBLE) AS \"w\" FROM (" +
			                  edge_sql + ")";
			if (!start_sql.empty()) {
				sql += " UNION ALL SELECT 0, \"node\", NULL, NULL FROM (" + start_sql + ")";
			}
			capi::SetString(output, row, sql);
		}
	});
}

} // namespace

void RegisterPathFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	RegisterMaxRowsSetting(connection);
	duckdb_table_function fn = duckdb_create_table_function();
	duckdb_table_function_set_name(fn, "marlo_rpq_walk");
	capi::LogicalType varchar(DUCKDB_TYPE_VARCHAR);
	duckdb_table_function_add_parameter(fn, varchar.get());
	capi::AddPollParameter(fn);
	auto extra = std::make_unique<WalkFunctionInfo>();
	extra->engine = engine;
	duckdb_table_function_set_extra_info(fn, extra.release(), DeleteAs<WalkFunctionInfo>);
	duckdb_table_function_set_bind(fn, Bind);
	duckdb_table_function_set_init(fn, Init);
	duckdb_table_function_set_function(fn, Produce);
	auto rc = duckdb_register_table_function(connection, fn);
	duckdb_destroy_table_function(&fn);
	if (rc == DuckDBError) {
		throw MarloError("marlo: could not register marlo_rpq_walk");
	}

	capi::ScalarSpec read_sql;
	read_sql.name = "marlo_rpq_read_sql";
	read_sql.arguments = {DUCKDB_TYPE_VARCHAR};
	read_sql.result = DUCKDB_TYPE_VARCHAR;
	read_sql.body = ReadSqlBody;
	capi::RegisterScalars(connection, {read_sql}, engine);
}

} // namespace glue
} // namespace marlo
