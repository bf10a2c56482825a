// SQL surface of the prescriptive solver: marlo_solve_prescriptive and the solved values of the
// last solve, marlo_solution_values.
#pragma once

#include "duckdb/capi.hpp"

#include <memory>

namespace marlo {
struct Engine;
namespace glue {

void RegisterSolverFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);

} // namespace glue
} // namespace marlo
