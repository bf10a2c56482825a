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

// How the inputs of a closure stratum changed between two readings: what each list gained and lost (sorted,
// free of repeats; a gained entry was not in the list, a lost one was).
struct ClosureChange {
	std::vector<uint64_t> added_starts, removed_starts;
	std::vector<std::vector<uint64_t>> added_steps, removed_steps;
	std::vector<std::vector<uint32_t>> added_passes, removed_passes;
	bool Empty() const;
};

// The rows of one query answer as last read, by their integer key values (one or two of them), so that the
// next reading tells what the answer gained and lost without numbering every row again. A reading calls
// Begin, then Read for each row, then Lost.
class IntegerRows {
public:
	void Begin();
	// Whether the row is new to this reading's answer (it was not in the last one).
	bool Read(int64_t first, int64_t second);
	// Reads `count` rows (the seconds may be null: all 0), calling `fresh` with the index of each new one. The
	// rows' slots are fetched ahead of the reads, which otherwise wait on memory one at a time.
	void ReadMany(const int64_t *first, const int64_t *second, size_t count, const std::function<void(size_t)> &fresh);
	// Calls `lost` for each row of the last reading that this one did not read, and forgets them.
	void Lost(const std::function<void(int64_t, int64_t)> &lost);
	bool Contains(int64_t first, int64_t second) const;
	// Adds or removes one row outside a reading; whether the rows changed.
	bool Add(int64_t first, int64_t second) {
		return Read(first, second);
	}
	bool Remove(int64_t first, int64_t second);
	void Clear();
	size_t Size() const {
		return size_;
	}

private:
	struct Entry {
		int64_t first;
		int64_t second;
		// The reading that last read the row; 0 marks an empty slot.
		uint32_t reading;
	};
	static size_t Home(int64_t first, int64_t second);
	size_t Slot(int64_t first, int64_t second) const;
	void Grow();
	void Reserve(size_t rows);
	void Erase(int64_t first, int64_t second);
	std::vector<Entry> slots_;
	size_t size_ = 0;
	uint32_t reading_ = 1;
	// The rows held when this reading began, and how many of them it has read again.
	size_t held_ = 0;
	size_t read_again_ = 0;
};

using PairCallback = std::function<void(uint32_t, uint32_t)>;

class MaintainedClosure {
public:
	// The closure of `inputs` over `ids` ids, from nothing; `insert` hears every pair.
	void Build(size_t ids, ClosureInputs inputs, const PairCallback &insert, const Interrupt &interrupt);

	// Follows a later reading of the same stratum (ids only ever grow). False, with nothing changed, when
	// the change would make more than `budget` sources search again: building anew is then no dearer.
	bool Update(size_t ids, ClosureInputs inputs, size_t budget, const PairCallback &insert,
	            const PairCallback &remove, const Interrupt &interrupt);
	// The same, given what changed instead of the whole of the new inputs.
	bool Follow(size_t ids, const ClosureChange &change, size_t budget, const PairCallback &insert,
	            const PairCallback &remove, const Interrupt &interrupt);
	// The inputs last followed, changed by `change`.
	ClosureInputs InputsAfter(const ClosureChange &change) const;
	// Whether the last inputs followed hold this start pair, this step edge of a rule, this passing source.
	bool HasStart(uint64_t pair) const;
	bool HasStep(size_t rule, uint64_t edge) const;
	bool HasPass(size_t rule, uint32_t id) const;
	size_t Rules() const {
		return inputs_.steps.size();
	}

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
	// Takes `fresh` (the source's whole closure, searched again) as the source's closure and reports the
	// difference.
	void Recompute(uint32_t source, std::vector<uint32_t> fresh, const PairCallback &insert,
	               const PairCallback &remove);
	std::vector<uint32_t> Search(uint32_t source, const Interrupt &interrupt);
	std::vector<uint32_t> Search(uint32_t source, std::vector<uint32_t> &stamp, uint32_t &clock,
	                             const Interrupt &interrupt) const;
	// Every source's closure searched anew; many sources are searched by several threads.
	void SearchAll(const Interrupt &interrupt);
	// The closures of `sources` searched again, in their order; many sources are searched by several threads.
	std::vector<std::vector<uint32_t>> SearchAgain(const std::vector<uint32_t> &sources, const Interrupt &interrupt);
	// Calls `work` with the blocks of [0, count) from `workers` threads, each with stamps of its own.
	void InBlocks(size_t count, size_t block, size_t workers,
	              const std::function<void(size_t, size_t, std::vector<uint32_t> &, uint32_t &)> &work,
	              const Interrupt &interrupt) const;
	static constexpr size_t kParallelSources = 20000;
	static constexpr size_t kParallelSearches = 256;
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
