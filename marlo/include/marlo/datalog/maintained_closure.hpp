// A closure stratum kept in memory between evaluations (the in-memory fixpoint of native_fixpoint.hpp, with its
// result remembered). When the next evaluation reads the same stratum again, only what changed in its inputs
// is followed: new start pairs and step edges extend the sources that reach them, lost ones make exactly the
// sources that may have used them search again. The pairs that change are handed out, so that the table
// holding the closure is changed by them alone. Plain C++ over dense ids, like native_fixpoint.hpp.
#pragma once

#include "marlo/common/interrupt.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace marlo {
namespace datalog {

inline uint64_t PackPair(uint32_t from, uint32_t to) {
	return (static_cast<uint64_t>(from) << 32) | to;
}

// A set of ids: open addressing, linear probing, deletion by shifting back.
class IdSet {
public:
	bool Insert(uint32_t id);
	bool Contains(uint32_t id) const;
	bool Erase(uint32_t id);
	// Makes room for `ids` ids in all, so that inserting up to that many never grows the set.
	void Reserve(size_t ids);
	size_t Size() const {
		return size_;
	}

private:
	static constexpr uint32_t kEmpty = ~uint32_t(0);
	size_t Slot(uint32_t id) const;
	void Rehash(size_t slots);
	std::vector<uint32_t> slots_;
	size_t size_ = 0;
};

// What a closure stratum reads, in id space: the pairs its non-recursive rules derive, and per recursive rule
// the step edges it follows and the sources it passes. Pairs are packed (PackPair); every list is sorted and
// free of repeats.
struct ClosureInputs {
	std::vector<uint64_t> starts;
	std::vector<std::vector<uint64_t>> steps;
	std::vector<std::vector<uint32_t>> passes;
};

// Sorts and drops repeats.
void Normalise(std::vector<uint64_t> &pairs);
void Normalise(std::vector<uint32_t> &ids);

using PairCallback = std::function<void(uint32_t, uint32_t)>;

class MaintainedClosure {
public:
	// The closure of `inputs` over `ids` ids, from nothing; `insert` hears every pair.
	void Build(size_t ids, ClosureInputs inputs, const PairCallback &insert, const Interrupt &interrupt);

	// Follows a later reading of the same stratum (ids only ever grow). False, with nothing changed, when
	// the change would make more than `budget` sources search again: building anew is then no dearer.
	bool Update(size_t ids, ClosureInputs inputs, size_t budget, const PairCallback &insert,
	            const PairCallback &remove, const Interrupt &interrupt);

	// Says how a table holding `held` (packed pairs, in any order, repeats allowed) must change to hold the
	// closure: `remove` for each held pair it lacks and for each pair held twice (which `insert` then writes
	// once), `insert` for each pair it lacks. Removals are to be applied first.
	void Compare(std::vector<uint64_t> held, const PairCallback &insert, const PairCallback &remove) const;

	size_t Pairs() const {
		return pair_count_;
	}
	// Every pair of the closure, packed (source, target), grouped by source.
	std::vector<uint64_t> AllPairs() const;
	size_t Sources() const {
		return targets_.size();
	}

private:
	void Resize(size_t ids);
	// Adds the pair to the sets; false when it was there.
	bool Add(uint32_t source, uint32_t target) {
		bool added = members_[source].Insert(target);
		pair_count_ += added ? 1 : 0;
		return added;
	}
	// Adds the pairs the source reaches from `from` (reached itself unless already held).
	void Extend(uint32_t source, uint32_t from, const PairCallback &insert, const Interrupt &interrupt);
	// Searches the source's whole closure again and reports the difference.
	void Recompute(uint32_t source, const PairCallback &insert, const PairCallback &remove,
	               const Interrupt &interrupt);
	std::vector<uint32_t> Search(uint32_t source, const Interrupt &interrupt);
	std::vector<uint32_t> Search(uint32_t source, std::vector<uint32_t> &stamp, uint32_t &clock,
	                             const Interrupt &interrupt) const;
	// Every source's closure searched anew; many sources are searched by several threads.
	void SearchAll(const Interrupt &interrupt);
	static constexpr size_t kParallelSources = 20000;
	static constexpr size_t kMaxWorkers = 4;
	bool Active(size_t rule, uint32_t source) const {
		return passes_[rule][source] != 0;
	}

	size_t ids_ = 0;
	ClosureInputs inputs_;
	// Per rule, per id: the step's successors and whether the source passes.
	std::vector<std::vector<std::vector<uint32_t>>> successors_;
	std::vector<std::vector<uint8_t>> passes_;
	std::vector<std::vector<uint32_t>> start_targets_;
	// Per source its closure; per target the sources that reached it (stale entries are checked away).
	std::vector<std::vector<uint32_t>> targets_;
	std::vector<std::vector<uint32_t>> reached_by_;
	// Per source the ids its closure holds (the same as targets_, for asking), and how many pairs in all.
	std::vector<IdSet> members_;
	size_t pair_count_ = 0;
	// Scratch for searches.
	std::vector<uint32_t> stamp_;
	uint32_t clock_ = 0;
};

} // namespace datalog
} // namespace marlo
