/*
 * Caches graph edges as distinct pairs of text values, in one bucket per combination of table and
 * two column names, with case ignored in the names. Resolve finds or creates a bucket and returns
 * a Handle, so a run of additions needs the name lookup only once. Within a bucket the values lie
 * end to end in one text buffer, spans record where each pair is, and an open-addressing slot
 * table finds duplicates. total_edges_ has to follow each change to the buckets. Keys marked stale
 * wait in a separate list until TakeStale collects them.
 */
#include "marlo/graph/edge_cache.hpp"
#include "marlo/common/text.hpp"

#include "marlo/common/error.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

namespace marlo {

namespace {

// NUL cannot occur in a DuckDB identifier, so it separates the three names unambiguously.
std::string BucketId(const std::string &table, const std::string &from_column, const std::string &to_column) {
	// The table comes first and ends in NUL so that DropTable can match by prefix: "ab" plus NUL
	// does not match a bucket of table abc.
	std::string id = ToLower(table);
	id.push_back('\0');
	id += ToLower(from_column);
	id.push_back('\0');
	id += ToLower(to_column);
	return id;
}

void RequireName(std::string_view name, const char *role) {
	if (name.empty()) {
		throw MarloError(std::string("marlo_add_edge: the ") + role + " is empty; pass the table and the two column names "
		                 "the edge is stored in");
	}
}

// The two hashes are combined unevenly, so swapping the values normally changes the result. The 64
// bits are folded to 32 because that is the room a slot has; collisions are harmless, since Probe
// compares the text as well.
uint32_t PairHash(std::string_view first, std::string_view second) {
	uint64_t h = std::hash<std::string_view>()(first);
	h ^= std::hash<std::string_view>()(second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
	return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t SlotHash(uint64_t slot) {
	return static_cast<uint32_t>(slot >> 32);
}

// The low half of a slot is the span's index plus one, which leaves 0 to mean a free slot. The
// high half is the pair's hash.
uint32_t SlotEntry(uint64_t slot) {
	return static_cast<uint32_t>(slot);
}

} // namespace

// Returns the slot holding the pair or, failing that, the free slot where it belongs; the caller
// tells them apart by SlotEntry. The slot count must be a power of two for the mask to work, and
// one slot must be free or the loop would not end. With 16 slots, hash 31 starts at slot 15 and
// wraps to 0.
size_t EdgeCache::Bucket::Probe(std::string_view first, std::string_view second, uint32_t hash) const {
	size_t mask = slots.size() - 1;
	for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
		uint64_t entry = slots[slot];
		if (SlotEntry(entry) == 0) {
			return slot;
		}
		// Comparing stored hashes first avoids reading the text for most other pairs met on the
		// way.
		if (SlotHash(entry) != hash) {
			continue;
		}
		const Span &span = spans[SlotEntry(entry) - 1];
		if (First(span) == first && Second(span) == second) {
			return slot;
		}
	}
}

void EdgeCache::Bucket::Grow() {
	std::vector<uint64_t> old;
	old.swap(slots);
	// Sizes run 16, 32, 64 and so on, which keeps them powers of two as Probe requires.
	slots.assign(old.empty() ? 16 : old.size() * 2, 0);
	size_t mask = slots.size() - 1;
	for (uint64_t entry : old) {
		if (SlotEntry(entry) == 0) {
			continue;
		}
		// The hash kept in the slot is enough to place the entry again. Stored pairs are already
		// distinct, so no text is compared and the first free slot will do.
		size_t slot = SlotHash(entry) & mask;
		while (SlotEntry(slots[slot]) != 0) {
			slot = (slot + 1) & mask;
		}
		slots[slot] = entry;
	}
}

bool EdgeCache::Bucket::Add(std::string_view first, std::string_view second) {
	// At most half full, so a probe ends soon and always finds a free slot.
	if ((spans.size() + 1) * 2 > slots.size()) {
		// Has to come before Probe, because growing moves entries and would invalidate the slot
		// found. An empty bucket gets its first 16 slots here; the ninth pair, with 18 > 16, takes
		// it to 32.
		Grow();
	}
	uint32_t hash = PairHash(first, second);
	size_t slot = Probe(first, second, hash);
	if (SlotEntry(slots[slot]) != 0) {
		return false;
	}
	// Lengths and span numbers are stored in 32 bits. The check precedes the first append, so a
	// refused pair leaves no text or span behind.
	if (spans.size() >= UINT32_MAX - 1 || first.size() > UINT32_MAX || second.size() > UINT32_MAX) {
		throw MarloError("marlo_add_edge: the edge cache holds as many pairs for one key as it can");
	}
	// The text size before the appends is the pair's offset. With 10 bytes stored, "ab" and "cde"
	// take bytes 10 to 14, the second value following the first directly.
	spans.push_back(Span {text.size(), static_cast<uint32_t>(first.size()), static_cast<uint32_t>(second.size())});
	text.append(first);
	text.append(second);
	// The size after push_back is the new span's index plus one, and so never 0.
	slots[slot] = (static_cast<uint64_t>(hash) << 32) | static_cast<uint32_t>(spans.size());
	return true;
}

bool EdgeCache::Bucket::Contains(std::string_view first, std::string_view second) const {
	// The empty test must come first: with no slots, Probe's mask would wrap around and it would
	// read outside the vector.
	return !slots.empty() && SlotEntry(slots[Probe(first, second, PairHash(first, second))]) != 0;
}

EdgeCache::Handle EdgeCache::Resolve(std::string_view table, std::string_view from_column, std::string_view to_column) {
	RequireName(table, "table name");
	RequireName(from_column, "first column name");
	RequireName(to_column, "second column name");
	Bucket &bucket = buckets_[BucketId(std::string(table), std::string(from_column), std::string(to_column))];
	// RequireName refuses empty names, so an empty table name marks a bucket just created. Later
	// calls with other casing keep the first spelling. The Handle points at the bucket and must
	// not be used once DropTable, MarkStale or Clear has erased it.
	if (bucket.key.table.empty()) {
		bucket.key = EdgeKey {std::string(table), std::string(from_column), std::string(to_column)};
	}
	return Handle(&bucket);
}

bool EdgeCache::Add(Handle handle, std::string_view from_value, std::string_view to_value) {
	if (!handle.bucket_->Add(from_value, to_value)) {
		return false;
	}
	// Counts only pairs that were new, so that DropTable can subtract the number of spans it
	// removes.
	total_edges_++;
	return true;
}

bool EdgeCache::Add(const std::string &table, const std::string &from_column, const std::string &to_column,
                    const std::string &from_value, const std::string &to_value) {
	return Add(Resolve(table, from_column, to_column), from_value, to_value);
}

const EdgeCache::Bucket *EdgeCache::Find(const std::string &table, const std::string &from_column,
                                         const std::string &to_column) const {
	auto found = buckets_.find(BucketId(table, from_column, to_column));
	return found == buckets_.end() ? nullptr : &found->second;
}

// Returns copies in the order the pairs were first added. An unknown key gives an empty list and
// creates no bucket.
std::vector<Edge> EdgeCache::Edges(const std::string &table, const std::string &from_column,
                                   const std::string &to_column) const {
	const Bucket *bucket = Find(table, from_column, to_column);
	std::vector<Edge> edges;
	if (!bucket) {
		return edges;
	}
	edges.reserve(bucket->spans.size());
	for (const Span &span : bucket->spans) {
		edges.emplace_back(std::string(bucket->First(span)), std::string(bucket->Second(span)));
	}
	return edges;
}

std::size_t EdgeCache::Count(const std::string &table, const std::string &from_column,
                             const std::string &to_column) const {
	const Bucket *bucket = Find(table, from_column, to_column);
	return bucket ? bucket->spans.size() : 0;
}

bool EdgeCache::Contains(const std::string &table, const std::string &from_column, const std::string &to_column,
                         const std::string &from_value, const std::string &to_value) const {
	const Bucket *bucket = Find(table, from_column, to_column);
	return bucket && bucket->Contains(from_value, to_value);
}

std::vector<EdgeKey> EdgeCache::Keys() const {
	std::vector<std::pair<std::string, EdgeKey>> ordered;
	for (const auto &entry : buckets_) {
		// Resolve creates a bucket before any pair is added, so empty ones are left out here.
		if (!entry.second.spans.empty()) {
			ordered.emplace_back(entry.first, entry.second.key);
		}
	}
	// Sorting by bucket id makes the order independent of how buckets_ iterates.
	std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
	std::vector<EdgeKey> keys;
	keys.reserve(ordered.size());
	for (auto &entry : ordered) {
		keys.push_back(std::move(entry.second));
	}
	return keys;
}

std::size_t EdgeCache::DropTable(const std::string &table) {
	std::string prefix = ToLower(table);
	prefix.push_back('\0');
	std::size_t dropped = 0;
	for (auto it = buckets_.begin(); it != buckets_.end();) {
		if (it->first.compare(0, prefix.size(), prefix) == 0) {
			dropped += it->second.spans.size();
			// erase returns the next position, so the iterator advances only in the other branch.
			it = buckets_.erase(it);
		} else {
			++it;
		}
	}
	total_edges_ -= dropped;
	return dropped;
}

// Drops the cached pairs of the whole table, including those under other column pairs, but records
// only the given key. A key already listed in any casing is not added again.
void EdgeCache::MarkStale(const EdgeKey &key) {
	DropTable(key.table);
	for (const auto &known : stale_) {
		if (ToLower(known.table) == ToLower(key.table) && ToLower(known.from_column) == ToLower(key.from_column) &&
		    ToLower(known.to_column) == ToLower(key.to_column)) {
			return;
		}
	}
	stale_.push_back(key);
}

// Hands over the table's stale keys and removes them from the list, so a second call returns
// nothing until one is marked again. Keys of other tables stay in their order.
std::vector<EdgeKey> EdgeCache::TakeStale(const std::string &table) {
	std::vector<EdgeKey> taken;
	std::vector<EdgeKey> kept;
	for (auto &key : stale_) {
		(ToLower(key.table) == ToLower(table) ? taken : kept).push_back(std::move(key));
	}
	stale_ = std::move(kept);
	return taken;
}

void EdgeCache::Clear() {
	buckets_.clear();
	stale_.clear();
	total_edges_ = 0;
}

} // namespace marlo
