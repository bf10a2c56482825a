// Which columns of a rule's self-reference always equal which other columns, read from the rule's serialised
// parse tree (DuckDB's json_serialize_sql): the equalities joined by AND in its join conditions and WHERE
// clause, between qualified column references. Used to narrow the view's rows a rule is run over to those that
// can take part in the derivations wanted. Anything not understood yields no equality (never a wrong one).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace marlo {

struct RuleColumns {
	// Per answer column of the rule: the column of the view's self-reference it always equals, if any.
	std::vector<std::ptrdiff_t> answer_from_view;
	// Per other table (normalised name): (view column, column of that table) pairs that are always equal.
	std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> view_equals;
};

// `view` is the view's normalised name, `view_columns` its columns in order. Returns empty knowledge when the
// text is not one SELECT reading the view exactly once.
RuleColumns ReadRuleColumns(const std::string &json, const std::string &view,
                            const std::vector<std::string> &view_columns);

} // namespace marlo
