// The names of scalar functions and aggregates that the package writes into
// FUNCTION_CALL records, resolved case-insensitively through one allow-list:
// a name outside it is refused, so no record name is ever spliced into SQL.
#pragma once

#include "marlo/ast/record.hpp"

#include <string>
#include <vector>

namespace marlo {

// SQL for a scalar function call over already bound argument texts. `call` is
// the record, for error texts and for arguments that must be constants (cast
// types, struct field names).
std::string RenderScalarFunction(const Record &call, const std::vector<std::string> &arguments);

// The SQL aggregate name for an aggregate record name, or the empty text when
// the name is no aggregate.
std::string AggregateSqlName(const std::string &name);

// Window and ranking function names (compiled elsewhere, or refused).
bool IsWindowFunctionName(const std::string &name);

} // namespace marlo
