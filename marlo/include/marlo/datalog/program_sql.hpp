// The SQL of one stratum's evaluation: what rebuilding its storage runs, and
// what one round of its fixpoint runs. The statements are plain text for the
// engine's own connection; a round's counted statements report how many rows
// they changed, and the fixpoint ends when a round changes none.
#pragma once

#include "marlo/datalog/rule_plan.hpp"

#include <string>
#include <vector>

namespace marlo {
namespace datalog {

struct SqlStep {
	std::string sql;
	// Rows changed by this statement are new facts of the round.
	bool counts_changes = false;
};

// Relations a stratum writes start empty: bridges lose their rows, columns are set to NULL;
// created entities stay (they may be the user's own rows).
std::vector<SqlStep> RebuildSteps(const std::vector<RulePlan> &plans, const Stratum &stratum);

// One round: derive from the current tables and fold the result into each written storage.
std::vector<SqlStep> RoundSteps(const std::vector<RulePlan> &plans, const Stratum &stratum);

// The name of the scratch table a round may create on the engine's connection.
extern const char *const kScratchTable;

// The semiring that governs a stratum, for messages: the first one of its rules, or "none".
std::string SemiringNameOf(const std::vector<RulePlan> &plans, const Stratum &stratum);

} // namespace datalog
} // namespace marlo
