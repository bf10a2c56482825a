// A set operation (UNION_QUERY) over blocks compiled elsewhere: the operator
// checked, the member blocks joined, and the operation's own projections read
// over the combined rows. The caller says how a member becomes a block, so a
// statement's top-level operation and one nested inside an expression (whose
// members may read the variables of the query around them) share this code.
// The result is a tree (members and projections) written by emit/.
#pragma once

#include "marlo/ast/record.hpp"
#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/compiler/bound_query.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace marlo {

// `compile_member` compiles one member record (a QUERY or a nested UNION_QUERY)
// into a block that may stand beside the others. The result carries the
// members' CTEs once each and is a contradiction when every member is one.
CompiledQuery CompileSetOperation(const Record &record, const SemanticCatalog &catalog,
                                  const CompileEnvironment &environment,
                                  const std::function<CompiledQuery(const Record &member)> &compile_member);

} // namespace marlo
