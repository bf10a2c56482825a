// Fixpoints of recursive strata computed in memory, over dense ids, for the strata whose rules all have a
// LinearForm: the relation a stratum writes, grown by joining it with step relations that do not change while
// the stratum runs. The glue reads the steps and the starting rows with SQL, numbers their values, runs these
// and writes the result back set-based; everything here is plain C++ and knows nothing of DuckDB.
//
// The results are those of the SQL rounds (program_sql.hpp) on the same input: the same closure, the same
// least or greatest values, the same sums after the same number of rounds.
#pragma once

#include "marlo/common/interrupt.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace datalog {

// Successors of each id, in compressed rows.
class Adjacency {
public:
	Adjacency() = default;
	Adjacency(size_t ids, const std::vector<uint32_t> &from, const std::vector<uint32_t> &to);
	const uint32_t *begin(uint32_t id) const {
		return targets_.data() + offsets_[id];
	}
	const uint32_t *end(uint32_t id) const {
		return targets_.data() + offsets_[id + 1];
	}

private:
	std::vector<uint32_t> offsets_;
	std::vector<uint32_t> targets_;
};

// One rule R(a, c) <- R(a, b), step(b, c), taken only for the values of `a` that `passes` holds.
struct ClosureRule {
	Adjacency step;
	std::vector<bool> passes;
};

// The pairs known at the start: rows the table keeps (outside what the rebuild replaces: they seed the
// fixpoint and are never written), rows the non-recursive rules derive (seeds), and rows the table holds in the
// part the rebuild replaces (no seeds: they stay only when derived again).
enum class StartKind : uint8_t { KEPT, DERIVED, PREVIOUS };

struct ClosureStart {
	std::vector<uint32_t> from;
	std::vector<uint32_t> to;
	std::vector<StartKind> kind;
};

// Grows R from its seeds by `rules` to its fixpoint, and says how the table must change to hold it: `insert`
// for each pair of the fixpoint the table lacks, `remove` for each previous pair the fixpoint lacks and for
// each pair the table holds twice (which `insert` then writes once). Removals are to be applied first.
void ExtendTargets(size_t ids, const ClosureStart &start, const std::vector<ClosureRule> &rules,
                   const std::function<void(uint32_t, uint32_t)> &insert,
                   const std::function<void(uint32_t, uint32_t)> &remove, const Interrupt &interrupt);

// How derivations of one value combine (the semiring's addition) and how a rule's factor joins the value it
// extends (its multiplication).
enum class Addition { MIN, MAX, SUM };
enum class Multiplication { ADD, MULTIPLY, LEAST, GREATEST };

// One rule P(h) = P(a) op x over the rows (a, h, x) of its step.
struct ValueRule {
	Multiplication op = Multiplication::ADD;
	std::vector<uint32_t> from;
	std::vector<uint32_t> to;
	std::vector<std::optional<double>> factor;
};

// The least (MIN), greatest (MAX) or summed (SUM) values of P. `stored` holds the values the rebuild kept;
// `base` the derivations of the non-recursive rules. Idempotent additions fold every derivation into the
// value; SUM recomputes each derived value from all its derivations every round, writes every one that
// differs, and stops after a round where none did (none was new or moved by more than 1e-06 when `epsilon`).
// Throws MarloError after `iteration_cap` rounds that changed something. Returns the values, absent where
// nothing was derived or stored.
std::vector<std::optional<double>> SolveValues(size_t ids, Addition addition, bool epsilon,
                                               const std::vector<std::optional<double>> &stored,
                                               const std::vector<std::pair<uint32_t, double>> &base,
                                               const std::vector<ValueRule> &rules, int64_t iteration_cap,
                                               const std::string &semiring_name, const Interrupt &interrupt);

} // namespace datalog
} // namespace marlo
