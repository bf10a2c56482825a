// The table functions tabfm_classify and tabfm_regress.
#pragma once

#include "handles.hpp"

#include <memory>

namespace tabfm {

// Registers both functions on `connection`; they read their views through `reader`. Throws
// TabfmError when DuckDB refuses a registration.
void RegisterTabfmFunctions(duckdb_connection connection, const std::shared_ptr<SharedConnection> &reader);

} // namespace tabfm
