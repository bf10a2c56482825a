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

// A scalar call's answer cannot hand DuckDB pending rows of its own: a graph call bounded by node sets
// (marlo_graph_rows, whose key lists are scalar subqueries, which table-function arguments cannot be)
// is polled by the rows of marlo_graph_rows_poll(), one row per DuckDB chunk until the answer is out.
// Each row is handed to marlo_graph_rows with its ticket, which waits a few milliseconds at most for the
// work and gives NULL (no rows once unnested) until the one row that carries the answer.
constexpr const char *kGraphRowsPollFunction = "marlo_graph_rows_poll";
constexpr const char *kTicketColumn = "__ticket";

// The relation of the answer's rows, one column "r" (the struct of one row of marlo_graph_rows);
// `arguments` are the options and the three key lists, comma-separated.
inline std::string PolledGraphRows(const std::string &arguments) {
	std::string poll = std::string("\"__marlo_poll\"");
	return "(SELECT UNNEST(marlo_graph_rows(" + arguments + ", " + poll + ".\"" + kTicketColumn + "\")) AS \"r\" FROM " +
	       kGraphRowsPollFunction + "() AS " + poll + ")";
}

} // namespace marlo
