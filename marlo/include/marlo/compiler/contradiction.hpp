// Constant analysis of a query's top-level filters: whether they can hold of
// no row at all. Only what the constants alone decide is proven; a filter the
// analysis does not understand is simply not used.
#pragma once

#include "marlo/ast/record.hpp"

#include <vector>

namespace marlo {

// True when the conjuncts are unsatisfiable from their constants alone: one
// column equal to two values, equal to a value it is also said to differ
// from, or held outside its own bounds or IN lists (e.g. age > 5 and age < 3).
bool RangesContradict(const std::vector<const Record *> &conjuncts);

} // namespace marlo
