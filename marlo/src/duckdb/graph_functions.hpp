// SQL surface of the graph algorithms: the table function compiled queries call.
#pragma once

#include "duckdb/capi.hpp"

#include <memory>

namespace marlo {
struct Engine;
namespace glue {

void RegisterGraphFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);

} // namespace glue
} // namespace marlo
