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
#include <unordered_set>
#include <vector>

namespace marlo {
namespace glue {

namespace {

constexpr const char *kMaxRowsSetting = "marlo_rpq_max_rows";
constexpr int64_t kDefaultMaxRows = 1000000;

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

void Bind(duckdb_bind_info info) {
	capi::Value marker_value(duckdb_bind_get_parameter(info, 0));
	if (marker_value.IsNull()) {
		throw MarloError("marlo_rpq_walk: the regular path query marker must not be NULL");
	}
	std::string text = marker_value.Text();
	auto data = std::make_unique<WalkBindData>();
	data->request = paths::ReadRpqMarker(*ParseAst(text));
	data->limits.max_rows = static_cast<uint64_t>(MaxRowsOf(info));
	// The search may hold a bounded multiple of the answer, never unbounded memory.
	data->limits.max_search = std::max<uint64_t>(data->limits.max_rows * 50, 1000000);
	capi::AddResultColumn(info, "path_id", DUCKDB_TYPE_VARCHAR);
	capi::AddResultColumn(info, "length", DUCKDB_TYPE_BIGINT);
	capi::AddResultColumn(info, "src", DUCKDB_TYPE_VARCHAR);
	capi::AddResultColumn(info, "dst", DUCKDB_TYPE_VARCHAR);
	capi::LogicalType text_list = capi::LogicalType::ListOf(DUCKDB_TYPE_VARCHAR);
	duckdb_bind_add_result_column(info, "nodes", text_list.get());
	duckdb_bind_add_result_column(info, "labels", text_list.get());
	capi::AddResultColumn(info, "group_num", DUCKDB_TYPE_BIGINT);
	capi::AddResultColumn(info, "rank_num", DUCKDB_TYPE_BIGINT);
	data->polling = capi::BindPolling(info);
	duckdb_bind_set_bind_data(info, data.release(), capi::DeleteAs<WalkBindData>);
}

// What the walk reads, taken from the catalog in one go.
struct WalkReads {
	// SELECT "spec", "src", "dst": each specification's pairs, both ends as text.
	std::string edge_sql;
	// Per specification: its label's index, and the spaces of its two ends.
	std::vector<size_t> labels;
	std::vector<std::string> source_spaces;
	std::vector<std::string> target_spaces;
	std::string start_sql;
	std::string start_space;
	// Whether the walk meets nodes of more than one space: only then are node names qualified by their space,
	// so that a walk within one concept's graph reads its edges as plain keys.
	bool qualified = false;

	std::string Node(const std::string &space, const std::string &key) const {
		return qualified ? paths::NodeInSpace(space, key) : key;
	}
	// Literal mode: the distinct source concepts of the specifications, as (space, SELECT "node").
	std::vector<std::pair<std::string, std::string>> literal_spaces;
};

WalkReads ReadsOf(const SemanticCatalog &catalog, paths::RpqRequest &request) {
	WalkReads reads;
	std::vector<std::string> labels = request.Labels();
	std::unordered_set<std::string> literal_seen;
	for (size_t i = 0; i < request.specs.size(); i++) {
		const paths::LabelSpec &spec = request.specs[i];
		reads.labels.push_back(static_cast<size_t>(
		    std::find(labels.begin(), labels.end(), spec.label) - labels.begin()));
		EdgeSelect edges = HierarchyEdges(catalog, spec.source_concept, spec.relationship, nullptr);
		reads.source_spaces.push_back(NodeSpace(catalog, spec.source_concept));
		reads.target_spaces.push_back(TargetSpace(catalog, spec.source_concept, spec.relationship));
		reads.edge_sql += (reads.edge_sql.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + std::to_string(i) +
		                  " AS \"spec\", CAST(\"src\" AS VARCHAR) AS \"src\", CAST(\"dst\" AS VARCHAR) AS \"dst\" FROM (" +
		                  edges.sql + ")";
		if (!request.start_values.empty() && literal_seen.insert(reads.source_spaces.back()).second) {
			reads.literal_spaces.emplace_back(reads.source_spaces.back(),
			                                  ConceptNodeSelect(catalog, spec.source_concept, false));
		}
	}
	reads.edge_sql = "SELECT \"spec\", \"src\", \"dst\" FROM (" + reads.edge_sql + ") ORDER BY \"spec\", \"src\", \"dst\"";
	reads.start_sql = StartNodeSelect(catalog, request);
	if (!request.start_concept.empty()) {
		reads.start_space = NodeSpace(catalog, request.start_concept);
	}
	std::unordered_set<std::string> spaces(reads.source_spaces.begin(), reads.source_spaces.end());
	spaces.insert(reads.target_spaces.begin(), reads.target_spaces.end());
	if (!request.start_concept.empty()) {
		spaces.insert(reads.start_space);
	}
	std::string end_space = request.end_concept.empty() ? std::string() : NodeSpace(catalog, request.end_concept);
	if (!end_space.empty()) {
		spaces.insert(end_space);
	}
	reads.qualified = spaces.size() > 1;
	if (reads.qualified) {
		request.end_space = end_space;
	}
	return reads;
}

// Literal starts arrive in the text form of the caller's language ("1.0" for the integer key 1, "1e-06"), not
// always as the key's own text. Each is looked for in the space of every source concept of the pattern: as a node
// of the graph there, else as the key it equals among the concept's rows, by value for a numeric key and by text
// otherwise. A value found nowhere is no node at all, and starts no walk.
std::vector<std::string> ResolveLiteralStarts(Engine &engine, const WalkReads &reads,
                                              const std::vector<paths::LabelledEdge> &edges,
                                              const std::vector<std::string> &values) {
	std::unordered_set<std::string> nodes;
	for (const auto &edge : edges) {
		nodes.insert(edge.source);
		nodes.insert(edge.target);
	}
	std::vector<std::string> starts;
	for (const auto &value : values) {
		for (const auto &space : reads.literal_spaces) {
			std::string node = reads.Node(space.first, value);
			if (nodes.count(node)) {
				starts.push_back(std::move(node));
				continue;
			}
			TextRows rows = engine.internal.Query(
			    "SELECT CAST(\"node\" AS VARCHAR) FROM (" + space.second +
			        ") WHERE CASE WHEN typeof(\"node\") IN ('FLOAT', 'DOUBLE') THEN \"node\" = TRY_CAST($1 AS DOUBLE) "
			        "WHEN typeof(\"node\") IN ('TINYINT', 'SMALLINT', 'INTEGER', 'BIGINT', 'HUGEINT', 'UTINYINT', "
			        "'USMALLINT', 'UINTEGER', 'UBIGINT', 'UHUGEINT') OR typeof(\"node\") LIKE 'DECIMAL%' "
			        "THEN \"node\" = TRY_CAST($1 AS DECIMAL(38, 10)) ELSE CAST(\"node\" AS VARCHAR) = $1 END LIMIT 1",
			    {value});
			if (!rows.rows.empty() && !rows.rows[0].empty() && rows.rows[0][0]) {
				starts.push_back(reads.Node(space.first, *rows.rows[0][0]));
			}
		}
	}
	return starts;
}

// Loads the labelled edges and the start nodes through the engine's own connection and walks them.
std::vector<paths::WalkRow> Walk(Engine &engine, const WalkBindData &data, const Interrupt &interrupt) {
	paths::RpqRequest request = data.request;
	WalkReads reads;
	engine.state.ReadCatalog([&](const SemanticCatalog &catalog) { reads = ReadsOf(catalog, request); });
	if (!request.start_sql.empty()) {
		CheckStartFilter(engine, request.start_sql);
	}
	std::vector<paths::LabelledEdge> edges;
	for (auto &row : engine.internal.Query(reads.edge_sql).rows) {
		if (row.size() == 3 && row[0] && row[1] && row[2]) {
			size_t spec = static_cast<size_t>(std::strtoull(row[0]->c_str(), nullptr, 10));
			if (spec < reads.labels.size()) {
				edges.push_back({reads.labels[spec], reads.Node(reads.source_spaces[spec], *row[1]),
				                 reads.Node(reads.target_spaces[spec], *row[2])});
			}
		}
	}
	interrupt.Check();
	std::vector<std::string> starts = ResolveLiteralStarts(engine, reads, edges, request.start_values);
	if (!reads.start_sql.empty()) {
		for (auto &row : engine.internal.Query(reads.start_sql).rows) {
			if (!row.empty() && row[0]) {
				starts.push_back(reads.Node(reads.start_space, *row[0]));
			}
		}
	}
	return paths::WalkLabelledGraph(request, edges, starts, data.limits, interrupt);
}

void Init(duckdb_init_info info) {
	auto state = std::make_unique<WalkScanState>();
	duckdb_init_set_init_data(info, state.release(), capi::DeleteAs<WalkScanState>);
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
	if (!state.work.Ready(output, data.polling, engine,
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

// marlo_rpq_read_sql(marker): the rows a walk reads (its labelled edges as part 1: a source, b target, w label;
// its concept-mode start nodes as part 0), as one statement for the package to run on the caller's own connection
// and compare with what the engine reads (committed data).
void ReadSqlBody(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::TextPerRow(
	    info, input, output, "marlo_rpq_read_sql: the regular path query marker must not be NULL",
	    [](Engine &engine, std::string_view marker) {
		    paths::RpqRequest request = paths::ReadRpqMarker(*ParseAst(std::string(marker)));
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
		    return sql;
	    });
}

} // namespace

void RegisterPathFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::RegisterSetting(connection, {kMaxRowsSetting, capi::LogicalType(DUCKDB_TYPE_BIGINT),
	                                   capi::Value(duckdb_create_int64(kDefaultMaxRows)),
	                                   "Most walks one marlo_rpq_walk call may return before its statement fails"});
	auto spec = capi::TableFunction<Bind, Init, Produce>("marlo_rpq_walk");
	spec.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	spec.named_parameters.push_back(capi::PollParameter());
	auto extra = std::make_unique<WalkFunctionInfo>();
	extra->engine = engine;
	spec.extra = capi::ExtraInfo(std::move(extra));
	capi::RegisterTableFunction(connection, std::move(spec));

	capi::ScalarSpec read_sql;
	read_sql.name = "marlo_rpq_read_sql";
	read_sql.arguments = {DUCKDB_TYPE_VARCHAR};
	read_sql.result = DUCKDB_TYPE_VARCHAR;
	read_sql.body = ReadSqlBody;
	capi::RegisterScalars(connection, {read_sql}, engine);
}

} // namespace glue
} // namespace marlo
