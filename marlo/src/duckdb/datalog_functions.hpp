// SQL surface of the Datalog rules: registration, the dependency report and evaluation.
#pragma once

#include "duckdb/capi.hpp"

#include <memory>

namespace marlo {
struct Engine;
namespace glue {

void RegisterDatalogFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);

} // namespace glue
} // namespace marlo
