// Many rows of BIGINT columns written into a table by one INSERT that reads them through an Arrow stream.
// DuckDB scans the stream's batches on all its threads and keeps their order, where an appender copies the
// rows twice on one thread: for millions of rows the difference is most of the write. The values are read in
// place, never copied by the engine.
#pragma once

#include "duckdb/capi.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

// INSERT INTO `table` (`columns`) the rows whose values `values` holds column by column (one vector per
// column, all of one length), in their order, within the caller's transaction. `table` and `columns` are SQL
// text the caller has quoted. Throws MarloError when DuckDB refuses the rows.
void InsertBigintColumns(duckdb_connection connection, const std::string &table,
                         const std::vector<std::string> &columns, const std::vector<std::vector<int64_t>> &values);

} // namespace glue
} // namespace marlo
