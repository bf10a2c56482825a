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
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
public:
	EdgeCache() = default;
	EdgeCache(const EdgeCache &) = delete;
	EdgeCache &operator=(const EdgeCache &) = delete;

	// True when the pair was new for its key. Empty names are refused (MarloError).
	bool Add(const std::string &table, const std::string &from_column, const std::string &to_column,
	         const std::string &from_value, const std::string &to_value);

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
	struct EdgeHash {
		std::size_t operator()(const Edge *edge) const;
	};
	struct EdgeEqual {
		bool operator()(const Edge *a, const Edge *b) const {
			return *a == *b;
		}
	};
	// The deque keeps element addresses stable, so the set can point into it
	// and each pair is stored once.
	struct Bucket {
		EdgeKey key;
		std::deque<Edge> edges;
		std::unordered_set<const Edge *, EdgeHash, EdgeEqual> index;
	};

	const Bucket *Find(const std::string &table, const std::string &from_column, const std::string &to_column) const;

	std::unordered_map<std::string, Bucket> buckets_;
	std::vector<EdgeKey> stale_;
	std::size_t total_edges_ = 0;
};

} // namespace marlo
