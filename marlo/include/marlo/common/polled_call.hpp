// Calls of the table functions whose answer comes from long engine work (path walks, graph algorithms,
// solves). DuckDB looks for a statement interrupt only between the chunks a table function hands it,
// so with `poll := true` such a function hands DuckDB a row every few milliseconds while its work runs:
// the trailing column `__pending` true and every other column NULL. The SQL that asks for polling
// filters those rows out again, so it reads exactly the rows of the call without polling.
#pragma once

#include <string>

namespace marlo {

constexpr const char *kPollParameter = "poll";
constexpr const char *kPendingColumn = "__pending";

// `call_without_close` is the call up to its last argument, without the closing parenthesis.
inline std::string PolledRelation(const std::string &call_without_close) {
	std::string pending = std::string("\"") + kPendingColumn + "\"";
	return "(SELECT * EXCLUDE (" + pending + ") FROM " + call_without_close + ", " + kPollParameter +
	       " := true) WHERE NOT " + pending + ")";
}

} // namespace marlo
