// SQL surface of the graph algorithms: the table function compiled queries call, and its scalar form.
#pragma once

#include "duckdb/capi.hpp"

#include <memory>

namespace marlo {
struct Engine;
namespace glue {

void RegisterGraphFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);
// marlo_graph_rows: the scalar form for calls whose node columns the statement bounds (graph_rows.cpp).
void RegisterGraphRowFunction(duckdb_connection connection, const std::shared_ptr<Engine> &engine);

} // namespace glue
} // namespace marlo
