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
	std::string id = ToLower(table);
	id.push_back('\0');
	id += ToLower(from_column);
	id.push_back('\0');
	id += ToLower(to_column);
	return id;
}

void RequireName(const std::string &name, const char *role) {
	if (name.empty()) {
		throw MarloError(std::string("marlo_add_edge: the ") + role + " is empty; pass the table and the two column names "
		                 "the edge is stored in");
	}
}

} // namespace

std::size_t EdgeCache::EdgeHash::operator()(const Edge *edge) const {
	std::size_t h = std::hash<std::string>()(edge->first);
	return h ^ (std::hash<std::string>()(edge->second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool EdgeCache::Add(const std::string &table, const std::string &from_column, const std::string &to_column,
                    const std::string &from_value, const std::string &to_value) {
	RequireName(table, "table name");
	RequireName(from_column, "first column name");
	RequireName(to_column, "second column name");
	Bucket &bucket = buckets_[BucketId(table, from_column, to_column)];
	if (bucket.key.table.empty()) {
		bucket.key = EdgeKey {table, from_column, to_column};
	}
	Edge probe(from_value, to_value);
	if (bucket.index.count(&probe)) {
		return false;
	}
	bucket.edges.push_back(std::move(probe));
	bucket.index.insert(&bucket.edges.back());
	total_edges_++;
	return true;
}

const EdgeCache::Bucket *EdgeCache::Find(const std::string &table, const std::string &from_column,
                                         const std::string &to_column) const {
	auto found = buckets_.find(BucketId(table, from_column, to_column));
	return found == buckets_.end() ? nullptr : &found->second;
}

std::vector<Edge> EdgeCache::Edges(const std::string &table, const std::string &from_column,
                                   const std::string &to_column) const {
	const Bucket *bucket = Find(table, from_column, to_column);
	if (!bucket) {
		return {};
	}
	return std::vector<Edge>(bucket->edges.begin(), bucket->edges.end());
}

std::size_t EdgeCache::Count(const std::string &table, const std::string &from_column,
                             const std::string &to_column) const {
	const Bucket *bucket = Find(table, from_column, to_column);
	return bucket ? bucket->edges.size() : 0;
}

bool EdgeCache::Contains(const std::string &table, const std::string &from_column, const std::string &to_column,
                         const std::string &from_value, const std::string &to_value) const {
	const Bucket *bucket = Find(table, from_column, to_column);
	if (!bucket) {
		return false;
	}
	Edge probe(from_value, to_value);
	return bucket->index.count(&probe) > 0;
}

std::vector<EdgeKey> EdgeCache::Keys() const {
	std::vector<std::pair<std::string, EdgeKey>> ordered;
	for (const auto &entry : buckets_) {
		if (!entry.second.edges.empty()) {
			ordered.emplace_back(entry.first, entry.second.key);
		}
	}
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
			dropped += it->second.edges.size();
			it = buckets_.erase(it);
		} else {
			++it;
		}
	}
	total_edges_ -= dropped;
	return dropped;
}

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
