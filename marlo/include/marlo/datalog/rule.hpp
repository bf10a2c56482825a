// One Datalog rule as the package registers it: the rule envelope (kind 22)
// read into its heads, its body query and the optional semiring (kind 24).
//
// Reading an envelope checks its shape only; what the heads and the body mean
// against the catalog is worked out by PlanRule (rule_plan.hpp).
#pragma once

#include "marlo/ast/record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlo {
namespace datalog {

// How derivations of one head value are combined. The operators are the
// package's own spelling; only an allow-listed set reaches SQL.
struct Semiring {
	std::string name;
	// "MIN", "MAX", "SUM", "OR" or "AND".
	std::string add_op;
	std::string mult_op;
	std::string weight_property;
	// The SQL zero as sent (e.g. 'Infinity'::DOUBLE), checked to be a constant.
	std::string zero_literal;
	std::optional<int> p_stable;
	bool absorptive = false;

	// The SQL aggregate that applies add_op across derivations (OR is bool_or).
	std::string AddAggregate() const;
	// add_op forgets how often a value was derived, so a stored value may be
	// folded in again with the new derivations.
	bool AddIsIdempotent() const;
};

struct RuleEnvelope {
	// The registered name (the statement's first argument).
	std::string name;
	RecordPtr root;
	// Children of the root before the body, in order.
	std::vector<const Record *> heads;
	const Record *body = nullptr;
	std::optional<Semiring> semiring;
};

// Reads and checks an envelope. Throws MarloError naming the rule and what is
// wrong: not a kind-22 record, no body or more than one, a head of a kind that
// cannot be written (a bare CONSTANT among them), or a semiring outside the
// allow-list.
RuleEnvelope ParseRuleEnvelope(const std::string &registered_name, std::string_view text);

// Reads a kind-24 record (exposed for tests).
Semiring ParseSemiring(const Record &record);

} // namespace datalog
} // namespace marlo
