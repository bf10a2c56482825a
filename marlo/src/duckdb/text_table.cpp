/*
 * Serves rows of optional text as a DuckDB table function. Registration stores the spec and a
 * shared Engine pointer with the function; binding declares the columns and collects the rows, and
 * producing copies them out chunk by chunk.
 */
#include "duckdb/text_table.hpp"

#include "duckdb/engine.hpp"

#include <algorithm>

namespace marlo {
namespace capi {

namespace {

struct TextTableInfo {
	std::shared_ptr<Engine> engine;
	TextTableSpec spec;
};

struct TextTableData {
	std::vector<TextRow> rows;
	size_t next = 0;
};

void Bind(duckdb_bind_info info) {
	auto &table = *static_cast<TextTableInfo *>(duckdb_bind_get_extra_info(info));
	LogicalType varchar(DUCKDB_TYPE_VARCHAR);
	for (const auto &column : table.spec.columns) {
		duckdb_bind_add_result_column(info, column.c_str(), varchar.get());
	}
	auto data = std::make_unique<TextTableData>();
	data->rows = table.spec.snapshot(*table.engine);
	// DuckDB owns the data from here and frees it through the given deleter.
	duckdb_bind_set_bind_data(info, data.release(), DeleteAs<TextTableData>);
}

void Init(duckdb_init_info info) {
	// Produce reads and advances `next` without a lock, so one thread must do the scan.
	duckdb_init_set_max_threads(info, 1);
}

void Produce(duckdb_function_info info, duckdb_data_chunk output) {
	auto &data = *static_cast<TextTableData *>(duckdb_function_get_bind_data(info));
	idx_t capacity = duckdb_vector_size();
	// With 5000 rows and a vector size of 2048, successive calls emit 2048, 2048, 904 and then 0
	// rows; the empty chunk ends the scan.
	idx_t count = std::min<idx_t>(capacity, data.rows.size() - data.next);
	idx_t columns = duckdb_data_chunk_get_column_count(output);
	for (idx_t c = 0; c < columns; c++) {
		duckdb_vector vector = duckdb_data_chunk_get_vector(output, c);
		for (idx_t r = 0; r < count; r++) {
			// Cells are indexed unchecked, so a snapshot row needs an entry for every declared
			// column.
			const auto &value = data.rows[data.next + r][c];
			if (value) {
				SetString(vector, r, *value);
			} else {
				SetNull(vector, r);
			}
		}
	}
	data.next += count;
	duckdb_data_chunk_set_size(output, count);
}

} // namespace

void RegisterTextTable(duckdb_connection connection, const TextTableSpec &spec, const std::shared_ptr<Engine> &engine) {
	auto function = TableFunction<Bind, Init, Produce>(spec.name);
	auto extra = std::make_unique<TextTableInfo>();
	extra->engine = engine;
	extra->spec = spec;
	function.extra = ExtraInfo(std::move(extra));
	RegisterTableFunction(connection, std::move(function));
}

} // namespace capi
} // namespace marlo
