// Many rows of BIGINT or VARCHAR columns written into a table by one INSERT that reads them through an Arrow
// stream. DuckDB scans the stream's batches on all its threads and keeps their order (unless the database is set
// not to preserve insertion order, which costs a key built from the rows time, not rows), where an appender copies
// the rows twice on one thread: for millions of rows the difference is most of the write. Numbers are read in
// place; texts are gathered a batch at a time as DuckDB asks for it.
#pragma once

#include "duckdb/capi.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marlo {
namespace glue {

// One column of rows to write: BIGINT values, or VARCHAR values viewed where their owner keeps them.
struct RowColumn {
	// The column's name, as SQL text the caller has quoted.
	std::string name;
	bool text = false;
	std::vector<int64_t> integers;
	std::vector<std::string_view> texts;
	size_t Size() const {
		return text ? texts.size() : integers.size();
	}
};

// INSERT INTO `table` (each column's name) the rows the columns hold, all of one length, in their order, within
// the caller's transaction. `table` is SQL text the caller has quoted. Throws MarloError when DuckDB refuses
// the rows.
void InsertColumns(duckdb_connection connection, const std::string &table, const std::vector<RowColumn> &columns);

} // namespace glue
} // namespace marlo
