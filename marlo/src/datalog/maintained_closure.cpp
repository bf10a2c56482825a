/*
 * Keeps, for each source id, the set of target ids it reaches from its start pairs by walking the
 * step edges of the rules active for that source, and repairs that set when the inputs change.
 * Build computes everything; later Update turns new inputs into a difference and Follow applies
 * it, searching again where something was lost and only extending where something was added. Both
 * return false before altering any state, so the closure then still matches its old inputs. The
 * results sit in targets_ (lists), members_ (hash sets) and reached_by_ (the reverse direction),
 * which have to move together, while insert and remove callbacks report the pairs that change. The
 * hash tables IdSet and IntegerRows use linear probing; IntegerRows also tells which rows are new
 * or gone between two readings.
 */
#include "marlo/datalog/maintained_closure.hpp"

#include "marlo/datalog/pair_order.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <unordered_set>

namespace marlo {
namespace datalog {

namespace {

// The multiplications and shifts spread every input bit into the low bits, which are the ones the
// tables keep when they mask a hash down to a slot.
size_t Mix(uint64_t x) {
	x ^= x >> 33;
	x *= 0xff51afd7ed558ccdULL;
	x ^= x >> 33;
	x *= 0xc4ceb9fe1a85ec53ULL;
	x ^= x >> 33;
	return static_cast<size_t>(x);
}

// The source is the high half of a packed pair, so sorting packed pairs groups them by source and
// then orders them by target.
uint32_t From(uint64_t pair) {
	return static_cast<uint32_t>(pair >> 32);
}

uint32_t To(uint64_t pair) {
	return static_cast<uint32_t>(pair);
}

// What is in `after` and not in `before`, and the other way round (both sorted).
template <class T>
void Difference(const std::vector<T> &before, const std::vector<T> &after, std::vector<T> &added,
                std::vector<T> &removed) {
	// Both inputs must be sorted by the same order, and results are appended, so added and removed
	// come out sorted as well.
	std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
	std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
}

// `list` with `added` put in and `removed` taken out (all sorted; added entries are not in the list, removed
// ones are).
template <class T>
std::vector<T> Changed(const std::vector<T> &list, const std::vector<T> &added, const std::vector<T> &removed) {
	std::vector<T> kept;
	// The min keeps the subtraction from wrapping below zero when more values are removed than the
	// list holds.
	kept.reserve(list.size() - std::min(list.size(), removed.size()));
	std::set_difference(list.begin(), list.end(), removed.begin(), removed.end(), std::back_inserter(kept));
	std::vector<T> result;
	result.reserve(kept.size() + added.size());
	std::merge(kept.begin(), kept.end(), added.begin(), added.end(), std::back_inserter(result));
	return result;
}

// The same in place: a few changes move the list's tail instead of copying the whole list.
template <class T>
void Change(std::vector<T> &list, const std::vector<T> &added, const std::vector<T> &removed) {
	// Each single change costs a binary search and a move of the tail, so above 64 changes one
	// merge over the whole list replaces them. With 40 added and 30 removed, 70 exceeds 64 and the
	// list is rebuilt.
	if (added.size() + removed.size() > 64) {
		list = Changed(list, added, removed);
		return;
	}
	for (const T &value : removed) {
		auto found = std::lower_bound(list.begin(), list.end(), value);
		// An absent value is passed over here, and a value already present is not inserted twice
		// below, so the list stays sorted and free of duplicates.
		if (found != list.end() && *found == value) {
			list.erase(found);
		}
	}
	for (const T &value : added) {
		auto place = std::lower_bound(list.begin(), list.end(), value);
		if (place == list.end() || *place != value) {
			list.insert(place, value);
		}
	}
}

// Fills the gap with the last element, so the order of the list is lost. That suits adjacency
// lists, which are only walked; the sorted inputs_ lists go through Change instead. Only the first
// match is dropped.
void Forget(std::vector<uint32_t> &list, uint32_t value) {
	auto found = std::find(list.begin(), list.end(), value);
	if (found != list.end()) {
		*found = list.back();
		list.pop_back();
	}
}

} // namespace

// Returns the slot holding id, or the empty slot where it would go. Needs a non-empty table whose
// size is a power of two, for the mask, and at least one empty slot, or the probe would not end.
size_t IdSet::Slot(uint32_t id) const {
	size_t mask = slots_.size() - 1;
	size_t slot = Mix(id) & mask;
	while (slots_[slot] != kEmpty && slots_[slot] != id) {
		slot = (slot + 1) & mask;
	}
	return slot;
}

// Ids are placed anew because their home slot depends on the table size.
void IdSet::Rehash(size_t slots) {
	std::vector<uint32_t> old = std::move(slots_);
	slots_.assign(slots, kEmpty);
	for (uint32_t id : old) {
		if (id != kEmpty) {
			slots_[Slot(id)] = id;
		}
	}
}

// Keeps the table at most half full, which leaves empty slots to end each probe. For 3 ids a table
// of 4 is too small, as 6 > 4, so it becomes 8. Doubling from 4 keeps the size a power of two.
void IdSet::Reserve(size_t ids) {
	size_t slots = slots_.empty() ? 4 : slots_.size();
	while (ids * 2 > slots) {
		slots *= 2;
	}
	if (slots != slots_.size()) {
		Rehash(slots);
	}
}

bool IdSet::Insert(uint32_t id) {
	// Room is made before the probe, since a rehash would make a slot found earlier meaningless.
	Reserve(size_ + 1);
	size_t slot = Slot(id);
	if (slots_[slot] == id) {
		return false;
	}
	slots_[slot] = id;
	size_++;
	return true;
}

bool IdSet::Contains(uint32_t id) const {
	// The emptiness test comes first because Slot cannot work on a table without slots.
	return !slots_.empty() && slots_[Slot(id)] == id;
}

bool IdSet::Erase(uint32_t id) {
	if (slots_.empty()) {
		return false;
	}
	size_t mask = slots_.size() - 1;
	size_t hole = Slot(id);
	if (slots_[hole] != id) {
		return false;
	}
	slots_[hole] = kEmpty;
	size_--;
	// Shift back what follows in the run, so that every probe still finds its id.
	for (size_t next = (hole + 1) & mask; slots_[next] != kEmpty; next = (next + 1) & mask) {
		size_t home = Mix(slots_[next]) & mask;
		// An entry stays when its home lies cyclically after the hole and up to its own slot,
		// since its probe then never crosses the hole. With 8 slots, hole 6 and next 1, an entry
		// with home 7 stays, while one with home 5 would be cut off and is moved into the hole.
		bool stays = hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
		if (!stays) {
			slots_[hole] = slots_[next];
			slots_[next] = kEmpty;
			// The moved entry leaves a new hole, which the rest of the run is tested against.
			hole = next;
		}
	}
	return true;
}

// Sorted lists without duplicates are what the set differences, merges and binary searches over
// the inputs rely on.
void Normalise(std::vector<uint64_t> &pairs) {
	SortValues(pairs);
	pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

void Normalise(std::vector<uint32_t> &ids) {
	SortValues(ids);
	ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Only grows: a smaller count leaves ids_ as it is. New ids start with no edges, no passes and
// stamp 0, which no search takes for reached because the clock is at least 1 while searching.
void MaintainedClosure::Resize(size_t ids) {
	ids_ = std::max(ids_, ids);
	for (auto &rule : successors_) {
		rule.resize(ids_);
	}
	for (auto &rule : passes_) {
		rule.resize(ids_, 0);
	}
	start_targets_.resize(ids_);
	targets_.resize(ids_);
	members_.resize(ids_);
	reached_by_.resize(ids_);
	stamp_.resize(ids_, 0);
}

std::vector<uint32_t> MaintainedClosure::Search(uint32_t source, const Interrupt &interrupt) {
	return Search(source, stamp_, clock_, interrupt);
}

// Breadth-first search whose queue doubles as the result, in order of discovery. The source itself
// appears only if a start pair or an edge leads to it. Being const, with stamps and clock handed
// in, it can run on several threads at once.
std::vector<uint32_t> MaintainedClosure::Search(uint32_t source, std::vector<uint32_t> &stamp, uint32_t &clock,
                                                const Interrupt &interrupt) const {
	// Raising the clock voids all earlier stamps without clearing the array. When it wraps to 0
	// the array is cleared once, as old stamps could otherwise equal a new clock value.
	if (++clock == 0) {
		std::fill(stamp.begin(), stamp.end(), 0);
		clock = 1;
	}
	std::vector<uint32_t> queue;
	for (uint32_t target : start_targets_[source]) {
		if (stamp[target] != clock) {
			stamp[target] = clock;
			queue.push_back(target);
		}
	}
	std::vector<size_t> active;
	for (size_t rule = 0; rule < successors_.size(); rule++) {
		// Whether a rule applies depends on the source of the search, not on the node being
		// walked, so the choice is made once per search.
		if (Active(rule, source)) {
			active.push_back(rule);
		}
	}
	// Without an active rule the start targets are already the whole answer and the loop is
	// skipped.
	for (size_t next = 0; next < queue.size() && !active.empty(); next++) {
		for (size_t rule : active) {
			for (uint32_t target : successors_[rule][queue[next]]) {
				if (stamp[target] != clock) {
					stamp[target] = clock;
					queue.push_back(target);
				}
			}
		}
		if ((next & 4095) == 4095) {
			interrupt.Check();
		}
	}
	return queue;
}

void MaintainedClosure::SearchAll(const Interrupt &interrupt) {
	size_t sources = 0;
	for (const auto &starts : start_targets_) {
		sources += starts.empty() ? 0 : 1;
	}
	// hardware_concurrency may return 0 when the number is unknown; the max turns that into one
	// worker, which leads to the serial path.
	size_t workers = std::min<size_t>(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()));
	if (sources < kParallelSources || workers < 2) {
		InterruptCheck check(interrupt, 256);
		for (uint32_t source = 0; source < ids_; source++) {
			if (!start_targets_[source].empty()) {
				check();
				targets_[source] = Search(source, interrupt);
			}
		}
		return;
	}
	// The searches of different sources share nothing but what they read.
	InBlocks(ids_, 256, workers, [&](size_t begin, size_t end, std::vector<uint32_t> &stamp, uint32_t &clock) {
		for (size_t source = begin; source < end; source++) {
			if (!start_targets_[source].empty()) {
				targets_[source] = Search(static_cast<uint32_t>(source), stamp, clock, interrupt);
			}
		}
	}, interrupt);
}

// Results are returned rather than stored in targets_, because Recompute still needs the old
// targets to tell what changed. fresh[i] belongs to sources[i], whichever thread computed it.
std::vector<std::vector<uint32_t>> MaintainedClosure::SearchAgain(const std::vector<uint32_t> &sources,
                                                                   const Interrupt &interrupt) {
	std::vector<std::vector<uint32_t>> fresh(sources.size());
	size_t workers = std::min<size_t>(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()));
	if (sources.size() < kParallelSearches || workers < 2) {
		for (size_t i = 0; i < sources.size(); i++) {
			fresh[i] = Search(sources[i], interrupt);
		}
		return fresh;
	}
	InBlocks(sources.size(), 16, workers, [&](size_t begin, size_t end, std::vector<uint32_t> &stamp, uint32_t &clock) {
		for (size_t i = begin; i < end; i++) {
			fresh[i] = Search(sources[i], stamp, clock, interrupt);
		}
	}, interrupt);
	return fresh;
}

void MaintainedClosure::InBlocks(size_t count, size_t block, size_t workers,
                                 const std::function<void(size_t, size_t, std::vector<uint32_t> &, uint32_t &)> &work,
                                 const Interrupt &interrupt) const {
	// Each worker takes blocks in turn and has its own stamps; the first error stops every worker.
	std::atomic<size_t> next {0};
	std::vector<std::exception_ptr> errors(workers);
	std::vector<std::thread> threads;
	for (size_t w = 0; w < workers; w++) {
		threads.emplace_back([&, w]() {
			try {
				// Stamps are allocated once per worker and reused over its blocks, the clock
				// telling the searches apart.
				std::vector<uint32_t> stamp(ids_, 0);
				uint32_t clock = 0;
				// Each fetch_add claims a block no other worker gets. With count 40 and block 16
				// the blocks are 0 to 16, 16 to 32 and 32 to 40, the last cut short by the min.
				for (size_t begin = next.fetch_add(block); begin < count; begin = next.fetch_add(block)) {
					interrupt.Check();
					work(begin, std::min(begin + block, count), stamp, clock);
				}
			} catch (...) {
				// An exception leaving a thread function would end the process, so it is kept and
				// rethrown after the joins. Setting next to count makes the other workers stop
				// when they ask for their next block.
				errors[w] = std::current_exception();
				next.store(count);
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	for (const auto &error : errors) {
		if (error) {
			std::rethrow_exception(error);
		}
	}
}

void MaintainedClosure::Build(size_t ids, ClosureInputs inputs, const PairCallback &insert,
                              const Interrupt &interrupt) {
	*this = MaintainedClosure();
	// The input lists are expected sorted and without duplicates, with one passes list for each
	// steps list and all ids below the given count.
	inputs_ = std::move(inputs);
	successors_.resize(inputs_.steps.size());
	passes_.resize(inputs_.steps.size());
	Resize(ids);
	for (size_t rule = 0; rule < inputs_.steps.size(); rule++) {
		for (uint64_t edge : inputs_.steps[rule]) {
			successors_[rule][From(edge)].push_back(To(edge));
		}
		for (uint32_t id : inputs_.passes[rule]) {
			passes_[rule][id] = 1;
		}
	}
	for (uint64_t pair : inputs_.starts) {
		start_targets_[From(pair)].push_back(To(pair));
	}
	SearchAll(interrupt);
	InterruptCheck check(interrupt, 256);
	// Sized once: growing the sets and the lists pair by pair costs more than the searches.
	std::vector<uint32_t> reached_count(ids_, 0);
	for (const auto &targets : targets_) {
		for (uint32_t target : targets) {
			reached_count[target]++;
		}
	}
	for (uint32_t target = 0; target < ids_; target++) {
		reached_by_[target].reserve(reached_count[target]);
	}
	// Fills members_, reached_by_ and the pair count from the finished searches, on one thread, so
	// the insert callback is never called concurrently here.
	for (uint32_t source = 0; source < ids_; source++) {
		check();
		members_[source].Reserve(targets_[source].size());
		for (uint32_t target : targets_[source]) {
			members_[source].Insert(target);
			reached_by_[target].push_back(source);
			insert(source, target);
		}
		pair_count_ += targets_[source].size();
	}
}

// Pairs come grouped by ascending source, but targets follow the order of discovery, so the result
// is not sorted in general.
std::vector<uint64_t> MaintainedClosure::AllPairs() const {
	std::vector<uint64_t> pairs;
	pairs.reserve(pair_count_);
	for (uint32_t source = 0; source < targets_.size(); source++) {
		for (uint32_t target : targets_[source]) {
			pairs.push_back(PackPair(source, target));
		}
	}
	return pairs;
}

// Adds from to the source's targets, then whatever becomes reachable through it. Only targets that
// were not held are queued, so the cost follows the growth and not the size of the set.
void MaintainedClosure::Extend(uint32_t source, uint32_t from, const PairCallback &insert,
                               const Interrupt &interrupt) {
	if (!Add(source, from)) {
		return;
	}
	std::vector<uint32_t> queue = {from};
	std::vector<size_t> active;
	for (size_t rule = 0; rule < successors_.size(); rule++) {
		if (Active(rule, source)) {
			active.push_back(rule);
		}
	}
	for (size_t next = 0; next < queue.size(); next++) {
		uint32_t node = queue[next];
		targets_[source].push_back(node);
		reached_by_[node].push_back(source);
		insert(source, node);
		for (size_t rule : active) {
			for (uint32_t target : successors_[rule][node]) {
				if (Add(source, target)) {
					queue.push_back(target);
				}
			}
		}
		if ((next & 4095) == 4095) {
			interrupt.Check();
		}
	}
}

// Replaces the source's targets with a finished search and reports only the differences. For old
// {2, 3} and fresh {3, 4} it calls remove for 2 and insert for 4, and says nothing of 3.
void MaintainedClosure::Recompute(uint32_t source, std::vector<uint32_t> fresh, const PairCallback &insert,
                                  const PairCallback &remove) {
	std::vector<uint32_t> old = std::move(targets_[source]);
	pair_count_ -= members_[source].Size();
	members_[source] = IdSet();
	auto tick = [this]() {
		if (++clock_ == 0) {
			std::fill(stamp_.begin(), stamp_.end(), 0);
			clock_ = 1;
		}
	};
	// First pass: fresh targets are stamped, so an old target without the stamp is lost. The
	// reached_by_ entry of a lost target is left in place, which is why its readers also ask
	// members_.
	tick();
	for (uint32_t target : fresh) {
		stamp_[target] = clock_;
	}
	for (uint32_t target : old) {
		if (stamp_[target] != clock_) {
			remove(source, target);
		}
	}
	// Second pass under a new clock value: old targets are stamped, so a fresh one without the
	// stamp is new. Only those are added to reached_by_, as the others are listed there already.
	tick();
	for (uint32_t target : old) {
		stamp_[target] = clock_;
	}
	members_[source].Reserve(fresh.size());
	for (uint32_t target : fresh) {
		Add(source, target);
		if (stamp_[target] != clock_) {
			reached_by_[target].push_back(source);
			insert(source, target);
		}
	}
	targets_[source] = std::move(fresh);
}

bool ClosureChange::Empty() const {
	if (!added_starts.empty() || !removed_starts.empty()) {
		return false;
	}
	for (const auto *lists : {&added_steps, &removed_steps}) {
		for (const auto &list : *lists) {
			if (!list.empty()) {
				return false;
			}
		}
	}
	for (const auto *lists : {&added_passes, &removed_passes}) {
		for (const auto &list : *lists) {
			if (!list.empty()) {
				return false;
			}
		}
	}
	return true;
}

size_t IntegerRows::Home(int64_t first, int64_t second) {
	// Multiplying only the first value makes the hash depend on the order of the two, so (1, 2)
	// and (2, 1) generally get different homes.
	return Mix(static_cast<uint64_t>(first) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(second));
}

size_t IntegerRows::Slot(int64_t first, int64_t second) const {
	size_t mask = slots_.size() - 1;
	size_t slot = Home(first, second) & mask;
	// A reading of 0 marks an empty slot; other values tell in which reading the row was last
	// seen.
	while (slots_[slot].reading != 0 && (slots_[slot].first != first || slots_[slot].second != second)) {
		slot = (slot + 1) & mask;
	}
	return slot;
}

void IntegerRows::Grow() {
	std::vector<Entry> old = std::move(slots_);
	slots_.assign(old.empty() ? 1024 : old.size() * 2, Entry {0, 0, 0});
	for (const Entry &entry : old) {
		if (entry.reading != 0) {
			slots_[Slot(entry.first, entry.second)] = entry;
		}
	}
}

// Starts a reading: Begin, then Read or ReadMany for the rows, then Lost. held_ fixes how many
// rows were there before, and read_again_ counts how many of them turn up.
void IntegerRows::Begin() {
	held_ = size_;
	read_again_ = 0;
	if (++reading_ == 0) {
		// The readings' count wrapped: every row held is marked as read by the first.
		for (Entry &entry : slots_) {
			entry.reading = entry.reading ? 1 : 0;
		}
		// Reading 0 is reserved for empty slots and 1 now stands for all older rows, so the
		// current reading continues at 2.
		reading_ = 2;
	}
}

void IntegerRows::Reserve(size_t rows) {
	while (rows * 2 > slots_.size()) {
		Grow();
	}
}

void IntegerRows::ReadMany(const int64_t *first, const int64_t *second, size_t count,
                           const std::function<void(size_t)> &fresh) {
	// Room for the whole batch is made up front, so the mask, the computed homes and the entry
	// references stay valid throughout the loop. For the same reason the fresh callback must not
	// change this table.
	Reserve(size_ + count);
	size_t mask = slots_.size() - 1;
	constexpr size_t kAhead = 16;
	std::vector<size_t> homes(count);
	for (size_t i = 0; i < count; i++) {
		homes[i] = Home(first[i], second ? second[i] : 0) & mask;
	}
	for (size_t i = 0; i < count; i++) {
		if (i + kAhead < count) {
			// Fetches the home slot of the row 16 places ahead, so that its memory is likely in
			// cache when the loop gets there.
			__builtin_prefetch(&slots_[homes[i + kAhead]]);
		}
		int64_t row_second = second ? second[i] : 0;
		size_t slot = homes[i];
		while (slots_[slot].reading != 0 && (slots_[slot].first != first[i] || slots_[slot].second != row_second)) {
			slot = (slot + 1) & mask;
		}
		Entry &entry = slots_[slot];
		if (entry.reading == 0) {
			entry.first = first[i];
			entry.second = row_second;
			size_++;
			entry.reading = reading_;
			// Called once per new row with its position in the batch; a repeat within the same
			// reading already carries the current mark and is neither fresh nor counted again.
			fresh(i);
		} else if (entry.reading != reading_) {
			entry.reading = reading_;
			read_again_++;
		}
	}
}

bool IntegerRows::Read(int64_t first, int64_t second) {
	Reserve(size_ + 1);
	Entry &entry = slots_[Slot(first, second)];
	bool fresh = entry.reading == 0;
	if (fresh) {
		entry.first = first;
		entry.second = second;
		size_++;
	} else if (entry.reading != reading_) {
		// Counted only on the first sight in this reading, so read_again_ can be compared with
		// held_.
		read_again_++;
	}
	entry.reading = reading_;
	return fresh;
}

void IntegerRows::Lost(const std::function<void(int64_t, int64_t)> &lost) {
	if (read_again_ == held_) {
		// Every row held was read again: none is lost, and the slots need no look.
		return;
	}
	// The rows not read again, found by a look at the slots that ends with the last of them.
	std::vector<std::pair<int64_t, int64_t>> gone;
	// With 5 rows held and 3 read again, the scan stops once 2 rows are found. They are collected
	// before erasing, because Erase shifts entries between slots and a scan under way could miss
	// some.
	size_t missing = held_ - read_again_;
	for (size_t slot = 0; slot < slots_.size() && gone.size() < missing; slot++) {
		const Entry &entry = slots_[slot];
		if (entry.reading != 0 && entry.reading != reading_) {
			gone.emplace_back(entry.first, entry.second);
		}
	}
	if (gone.empty()) {
		return;
	}
	for (const auto &row : gone) {
		lost(row.first, row.second);
		Erase(row.first, row.second);
	}
}

void IntegerRows::Erase(int64_t first, int64_t second) {
	size_t mask = slots_.size() - 1;
	size_t hole = Slot(first, second);
	if (slots_[hole].reading == 0) {
		return;
	}
	slots_[hole].reading = 0;
	size_--;
	// Shift back what follows in the run, so that every probe still finds its row.
	for (size_t next = (hole + 1) & mask; slots_[next].reading != 0; next = (next + 1) & mask) {
		size_t home = Home(slots_[next].first, slots_[next].second) & mask;
		// The same cyclic test as in IdSet::Erase. Entries are copied whole, so the reading mark
		// travels with its row.
		bool stays = hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
		if (!stays) {
			slots_[hole] = slots_[next];
			slots_[next].reading = 0;
			hole = next;
		}
	}
}

bool IntegerRows::Remove(int64_t first, int64_t second) {
	// Erase returns nothing, so a drop in the size tells whether the row was there.
	size_t held = size_;
	Erase(first, second);
	return size_ != held;
}

bool IntegerRows::Contains(int64_t first, int64_t second) const {
	return !slots_.empty() && slots_[Slot(first, second)].reading != 0;
}

void IntegerRows::Clear() {
	slots_.clear();
	size_ = 0;
	// Starts at 1, since a row marked 0 would count as an empty slot.
	reading_ = 1;
	held_ = 0;
	read_again_ = 0;
}

// This lookup and the two after it use binary search, so they depend on inputs_ staying sorted,
// which Change preserves.
bool MaintainedClosure::HasStart(uint64_t pair) const {
	return std::binary_search(inputs_.starts.begin(), inputs_.starts.end(), pair);
}

bool MaintainedClosure::HasStep(size_t rule, uint64_t edge) const {
	return std::binary_search(inputs_.steps[rule].begin(), inputs_.steps[rule].end(), edge);
}

bool MaintainedClosure::HasPass(size_t rule, uint32_t id) const {
	return std::binary_search(inputs_.passes[rule].begin(), inputs_.passes[rule].end(), id);
}

// Computes the inputs as they would be after the change and leaves the closure untouched. The
// change needs one list per rule, sorted like the inputs.
ClosureInputs MaintainedClosure::InputsAfter(const ClosureChange &change) const {
	ClosureInputs inputs;
	inputs.starts = Changed(inputs_.starts, change.added_starts, change.removed_starts);
	for (size_t rule = 0; rule < inputs_.steps.size(); rule++) {
		inputs.steps.push_back(Changed(inputs_.steps[rule], change.added_steps[rule], change.removed_steps[rule]));
		inputs.passes.push_back(
		    Changed(inputs_.passes[rule], change.added_passes[rule], change.removed_passes[rule]));
	}
	return inputs;
}

// The new inputs must be sorted, as the differences are taken by merging. A different number of
// rules cannot be expressed as a change, hence the false.
bool MaintainedClosure::Update(size_t ids, ClosureInputs inputs, size_t budget, const PairCallback &insert,
                               const PairCallback &remove, const Interrupt &interrupt) {
	if (inputs.steps.size() != inputs_.steps.size()) {
		return false;
	}
	size_t rules = inputs_.steps.size();
	ClosureChange change;
	Difference(inputs_.starts, inputs.starts, change.added_starts, change.removed_starts);
	change.added_steps.resize(rules);
	change.removed_steps.resize(rules);
	change.added_passes.resize(rules);
	change.removed_passes.resize(rules);
	for (size_t rule = 0; rule < rules; rule++) {
		Difference(inputs_.steps[rule], inputs.steps[rule], change.added_steps[rule], change.removed_steps[rule]);
		Difference(inputs_.passes[rule], inputs.passes[rule], change.added_passes[rule], change.removed_passes[rule]);
	}
	return Follow(ids, change, budget, insert, remove, interrupt);
}

bool MaintainedClosure::Follow(size_t ids, const ClosureChange &change, size_t budget, const PairCallback &insert,
                               const PairCallback &remove, const Interrupt &interrupt) {
	size_t rules = inputs_.steps.size();
	if (change.added_steps.size() != rules || change.removed_steps.size() != rules ||
	    change.added_passes.size() != rules || change.removed_passes.size() != rules) {
		return false;
	}
	const std::vector<uint64_t> &added_starts = change.added_starts;
	const std::vector<uint64_t> &removed_starts = change.removed_starts;
	const auto &added_steps = change.added_steps;
	const auto &removed_steps = change.removed_steps;
	const auto &added_passes = change.added_passes;
	const auto &removed_passes = change.removed_passes;
	// The sources that must search again: those that lost a start pair, that may have walked a lost step
	// edge, or whose passing changed.
	std::unordered_set<uint32_t> again;
	auto search_again = [&](uint32_t source) {
		again.insert(source);
		// Counts distinct sources, so one named by several changes costs budget once. With budget
		// 0 a removed start pair is refused, while added starts and steps can still be followed.
		return again.size() <= budget;
	};
	for (uint64_t pair : removed_starts) {
		if (!search_again(From(pair))) {
			return false;
		}
	}
	for (size_t rule = 0; rule < rules; rule++) {
		for (uint64_t edge : removed_steps[rule]) {
			uint32_t node = From(edge);
			for (uint32_t source : reached_by_[node]) {
				// Runs before passes_ is altered, so Active answers for the old walks, the ones
				// that may have used the lost edge. The members_ test skips stale entries of
				// reached_by_.
				if (Active(rule, source) && members_[source].Contains(node) && !search_again(source)) {
					return false;
				}
			}
		}
		for (const auto *changed : {&added_passes[rule], &removed_passes[rule]}) {
			for (uint32_t source : *changed) {
				if (!search_again(source)) {
					return false;
				}
			}
		}
	}

	// From here on the state changes; every refusal lies above. Resizing first gives ids that are
	// new in this change their lists.
	Resize(ids);
	for (uint64_t pair : removed_starts) {
		Forget(start_targets_[From(pair)], To(pair));
	}
	for (uint64_t pair : added_starts) {
		start_targets_[From(pair)].push_back(To(pair));
	}
	for (size_t rule = 0; rule < rules; rule++) {
		for (uint64_t edge : removed_steps[rule]) {
			Forget(successors_[rule][From(edge)], To(edge));
		}
		for (uint64_t edge : added_steps[rule]) {
			successors_[rule][From(edge)].push_back(To(edge));
		}
		for (uint32_t id : removed_passes[rule]) {
			passes_[rule][id] = 0;
		}
		for (uint32_t id : added_passes[rule]) {
			passes_[rule][id] = 1;
		}
	}
	// The sorted inputs follow the adjacency lists, so the next Update takes its difference from
	// the right base.
	Change(inputs_.starts, added_starts, removed_starts);
	for (size_t rule = 0; rule < rules; rule++) {
		Change(inputs_.steps[rule], added_steps[rule], removed_steps[rule]);
		Change(inputs_.passes[rule], added_passes[rule], removed_passes[rule]);
	}

	std::vector<uint32_t> searched(again.begin(), again.end());
	// All searches run on the updated adjacency before any result is stored, and they already see
	// the added starts and steps. That is why the sources in again are skipped below.
	std::vector<std::vector<uint32_t>> fresh = SearchAgain(searched, interrupt);
	for (size_t i = 0; i < searched.size(); i++) {
		Recompute(searched[i], std::move(fresh[i]), insert, remove);
	}
	for (uint64_t pair : added_starts) {
		if (!again.count(From(pair))) {
			Extend(From(pair), To(pair), insert, interrupt);
		}
	}
	// If source 1 holds 2 and the edge from 2 to 3 is added, reached_by_[2] names 1 and Extend
	// adds 3 and what follows from it. A node reached only later in this loop is also covered,
	// since Extend walks successors_ with all added edges in it.
	for (size_t rule = 0; rule < rules; rule++) {
		for (uint64_t edge : added_steps[rule]) {
			uint32_t node = From(edge);
			// Extending can add to the list being read: walk a copy.
			std::vector<uint32_t> sources = reached_by_[node];
			for (uint32_t source : sources) {
				if (!again.count(source) && Active(rule, source) && members_[source].Contains(node)) {
					Extend(source, To(edge), insert, interrupt);
				}
			}
		}
	}
	return true;
}

// Reports what turns the held pairs into this closure's pairs, without altering the closure. The
// copy is sorted so that equal pairs form runs and the last loop can search it.
void MaintainedClosure::Compare(std::vector<uint64_t> held, const PairCallback &insert,
                                const PairCallback &remove) const {
	std::sort(held.begin(), held.end());
	for (size_t i = 0; i < held.size();) {
		size_t next = i + 1;
		while (next < held.size() && held[next] == held[i]) {
			next++;
		}
		// The size test comes first because held pairs may name ids the closure has no entry for;
		// those are reported as removed.
		bool kept = From(held[i]) < members_.size() && members_[From(held[i])].Contains(To(held[i]));
		// A pair held several times is removed once and, if it belongs to the closure, inserted
		// once afterwards. Two copies of a kept pair give one remove and then one insert, in that
		// order.
		if (!kept || next - i > 1) {
			remove(From(held[i]), To(held[i]));
		}
		if (kept && next - i > 1) {
			insert(From(held[i]), To(held[i]));
		}
		i = next;
	}
	for (uint32_t source = 0; source < targets_.size(); source++) {
		for (uint32_t target : targets_[source]) {
			// Pairs that were held, in one copy or more, were settled above, so only those wholly
			// absent are inserted here.
			if (!std::binary_search(held.begin(), held.end(), PackPair(source, target))) {
				insert(source, target);
			}
		}
	}
}

} // namespace datalog
} // namespace marlo
