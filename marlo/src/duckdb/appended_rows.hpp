// Rows written into a scratch table of a connection through DuckDB's appender, chunk by chunk.
#pragma once

#include "duckdb/capi.hpp"
#include "duckdb/internal_connection.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"

#include <string>
#include <vector>

namespace marlo {
namespace glue {

// Rows gathered into a scratch table of the engine's connection, chunk by chunk, and then handed to one
// statement that reads them as "__marlo_datalog_rows" (columns col1, col2, ...).
class AppendedRows {
public:
	// Nothing is created before the first row.
	AppendedRows(duckdb_connection connection, const std::string &table, const std::vector<duckdb_type> &types)
	    : connection_(connection), table_(table), types_(types) {
	}
	AppendedRows(const AppendedRows &) = delete;
	AppendedRows &operator=(const AppendedRows &) = delete;
	~AppendedRows() {
		if (chunk_) {
			duckdb_destroy_data_chunk(&chunk_);
		}
		if (appender_) {
			duckdb_appender_destroy(&appender_);
		}
	}

	void SetInteger(size_t column, int64_t value) {
		Open();
		static_cast<int64_t *>(data_[column])[size_] = value;
	}
	void SetText(size_t column, const std::string &value) {
		Open();
		duckdb_vector_assign_string_element_len(vectors_[column], size_, value.data(), value.size());
	}
	void SetDouble(size_t column, double value) {
		Open();
		static_cast<double *>(data_[column])[size_] = value;
	}
	void SetNull(size_t column) {
		Open();
		duckdb_vector_ensure_validity_writable(vectors_[column]);
		duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vectors_[column]), size_);
	}
	// The scratch table, quoted, for the statement Finish runs.
	std::string Table() const {
		return QuoteIdentifier(table_);
	}
	// Ends the row being set.
	void Next() {
		if (++size_ == duckdb_vector_size()) {
			Flush();
		}
	}
	// Ends the appending; false when there were no rows (and so no scratch table).
	bool Close() {
		if (!appender_) {
			return false;
		}
		Flush();
		if (duckdb_appender_close(appender_) == DuckDBError) {
			Fail();
		}
		return true;
	}
	// Hands the rows to `statement`, which reads them from the scratch table; without rows, runs nothing.
	void Finish(const std::string &statement) {
		if (Close()) {
			Run(statement);
		}
	}

private:
	static std::string TypeName(duckdb_type type) {
		switch (type) {
		case DUCKDB_TYPE_BIGINT:
			return "BIGINT";
		case DUCKDB_TYPE_DOUBLE:
			return "DOUBLE";
		default:
			return "VARCHAR";
		}
	}
	void Run(const std::string &sql) {
		QueryConnection(connection_, sql);
	}
	void Open() {
		if (appender_) {
			return;
		}
		std::string columns;
		for (size_t i = 0; i < types_.size(); i++) {
			columns += std::string(i ? ", " : "") + "col" + std::to_string(i + 1) + " " + TypeName(types_[i]);
		}
		Run("CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(table_) + " (" + columns + ")");
		if (duckdb_appender_create_ext(connection_, "temp", "main", table_.c_str(), &appender_) == DuckDBError) {
			Fail();
		}
		std::vector<duckdb_logical_type> logical;
		for (duckdb_type type : types_) {
			logical.push_back(duckdb_create_logical_type(type));
		}
		chunk_ = duckdb_create_data_chunk(logical.data(), logical.size());
		for (auto &type : logical) {
			duckdb_destroy_logical_type(&type);
		}
		Point();
	}
	void Point() {
		idx_t columns = duckdb_data_chunk_get_column_count(chunk_);
		vectors_.resize(columns);
		data_.resize(columns);
		for (idx_t c = 0; c < columns; c++) {
			vectors_[c] = duckdb_data_chunk_get_vector(chunk_, c);
			data_[c] = duckdb_vector_get_data(vectors_[c]);
		}
	}
	void Flush() {
		if (size_ == 0) {
			return;
		}
		duckdb_data_chunk_set_size(chunk_, size_);
		if (duckdb_append_data_chunk(appender_, chunk_) == DuckDBError) {
			Fail();
		}
		duckdb_data_chunk_reset(chunk_);
		Point();
		size_ = 0;
	}
	[[noreturn]] void Fail() {
		const char *error = appender_ ? duckdb_appender_error(appender_) : nullptr;
		throw MarloError(error ? error : "could not write the evaluation's rows");
	}

	duckdb_connection connection_;
	std::string table_;
	std::vector<duckdb_type> types_;
	duckdb_appender appender_ = nullptr;
	duckdb_data_chunk chunk_ = nullptr;
	std::vector<duckdb_vector> vectors_;
	std::vector<void *> data_;
	idx_t size_ = 0;
};

} // namespace glue
} // namespace marlo
