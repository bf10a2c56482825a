// The table functions tabfm_classify and tabfm_regress, and tabfm_release.
#pragma once

#include "handles.hpp"

#include <memory>

namespace tabfm {

// Registers the functions on `connection`; the two table functions read their views through `reader`,
// which tabfm_release closes. Throws TabfmError when DuckDB refuses a registration.
void RegisterTabfmFunctions(duckdb_connection connection, const std::shared_ptr<SharedConnection> &reader);

} // namespace tabfm
