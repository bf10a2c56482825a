// Edges announced through marlo_add_edge, kept per (table, from column, to
// column). The package announces every two-column write it sees, in both
// directions and whatever the table, and never retracts anything (a DELETE
// sends nothing, an UPDATE adds the new pair beside the old one). The cache is
// therefore only a hint: graph answers are built from the tables themselves,
// and this store may at most spare a scan when it still agrees with them.
//
// Table and column names match case-insensitively, as DuckDB resolves unquoted
// names; the spelling of the first announcement is kept. Values are data and
// match exactly. Adding a pair that is already there changes nothing.
//
// Not synchronised: EngineState guards the one instance per database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace marlo {

struct EdgeKey {
	std::string table;
	std::string from_column;
	std::string to_column;
};

using Edge = std::pair<std::string, std::string>;

class EdgeCache {
	struct Bucket;

public:
	// Where one key's pairs live. Stays valid until the key is dropped or the cache cleared; lets a caller
	// that adds many pairs under one key resolve the names once.
	class Handle {
	public:
		Handle() = default;
		explicit operator bool() const {
			return bucket_ != nullptr;
		}

	private:
		friend class EdgeCache;
		explicit Handle(Bucket *bucket) : bucket_(bucket) {
		}
		Bucket *bucket_ = nullptr;
	};

	EdgeCache() = default;
	EdgeCache(const EdgeCache &) = delete;
	EdgeCache &operator=(const EdgeCache &) = delete;

	// True when the pair was new for its key. Empty names are refused (MarloError).
	bool Add(const std::string &table, const std::string &from_column, const std::string &to_column,
	         const std::string &from_value, const std::string &to_value);
	// The key's place, made on first use. Empty names are refused (MarloError).
	Handle Resolve(std::string_view table, std::string_view from_column, std::string_view to_column);
	// True when the pair was new for the handle's key.
	bool Add(Handle handle, std::string_view from_value, std::string_view to_value);

	// The key's pairs in the order they were first added; empty for a key never seen.
	std::vector<Edge> Edges(const std::string &table, const std::string &from_column,
	                        const std::string &to_column) const;
	std::size_t Count(const std::string &table, const std::string &from_column, const std::string &to_column) const;
	bool Contains(const std::string &table, const std::string &from_column, const std::string &to_column,
	              const std::string &from_value, const std::string &to_value) const;

	// Every key with at least one pair, in first-seen spelling, ordered case-folded.
	std::vector<EdgeKey> Keys() const;
	// Forgets every key of the table (any column pair); answers how many pairs went.
	std::size_t DropTable(const std::string &table);
	// The table's rows changed wholesale (a rule evaluation rebuilt it): its pairs go, and the key is to be
	// read again from the table before anyone next reads the table's pairs.
	void MarkStale(const EdgeKey &key);
	// The stale keys of the table, no longer marked: the caller reads them again from the table.
	std::vector<EdgeKey> TakeStale(const std::string &table);
	void Clear();
	std::size_t TotalEdges() const {
		return total_edges_;
	}

private:
	// A key's pairs, stored compactly: a load announces every pair of a relationship, in both directions,
	// so a pair costs its text, one span and one slot of the index, not two strings and a hash node.
	struct Span {
		uint64_t offset;
		uint32_t first_size;
		uint32_t second_size;
	};
	struct Bucket {
		EdgeKey key;
		std::string text;           // every pair's two values back to back
		std::vector<Span> spans;    // the pairs, in the order first added
		// Open addressing over spans: the pair's hash in the high half, its index + 1 in the low half (0 for a
		// free slot), so neither a probe nor a resize reads the text of pairs that cannot match.
		std::vector<uint64_t> slots;

		std::string_view First(const Span &span) const {
			return std::string_view(text).substr(span.offset, span.first_size);
		}
		std::string_view Second(const Span &span) const {
			return std::string_view(text).substr(span.offset + span.first_size, span.second_size);
		}
		// The slot holding the pair, or the free slot where it belongs.
		size_t Probe(std::string_view first, std::string_view second, uint32_t hash) const;
		void Grow();
		bool Add(std::string_view first, std::string_view second);
		bool Contains(std::string_view first, std::string_view second) const;
	};

	const Bucket *Find(const std::string &table, const std::string &from_column, const std::string &to_column) const;

	std::unordered_map<std::string, Bucket> buckets_;
	std::vector<EdgeKey> stale_;
	std::size_t total_edges_ = 0;
};

} // namespace marlo
