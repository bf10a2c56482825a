// The last graphs the engine read, each with the checksum of the rows it was built from, so that a graph
// call whose rows have not changed skips reading them, numbering the keys and joining the edges. The
// checksum is taken again every time, in one aggregate over the same rows: an entry is used only when
// the rows give the very same checksum, so a write to any table the graph reads (in any connection)
// makes it miss. Per database.
#pragma once

#include "duckdb.h"
#include "duckdb/text_ids.hpp"
#include "marlo/graph_algorithms/catalogue.hpp"
#include "marlo/graph_algorithms/graph.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

struct GraphRead {
	// The statement and the type of its order column: the same text can be bound to other key types.
	std::string sql;
	duckdb_type order_type;
	// The checksum of the rows it gave (graph_load.cpp), which the next call compares with the rows' checksum then.
	std::string checksum;
	size_t rows = 0;
	// What was built from them: the node keys in node order, and the edges between nodes, sorted.
	std::shared_ptr<const TextIds> nodes;
	std::vector<graph_algorithms::InputEdge> edges;

	// The arc lists of the edges for a call's direction and merging of parallel edges, built on first use.
	std::shared_ptr<const graph_algorithms::ArcLists> Lists(bool directed, graph_algorithms::Aggregator aggregator) const {
		std::lock_guard<std::mutex> lock(lists_mutex_);
		for (const auto &built : lists_) {
			if (built.directed == directed && built.aggregator == aggregator) {
				return built.lists;
			}
		}
		auto made = graph_algorithms::BuildArcLists(nodes->Size(), edges, directed, aggregator);
		lists_.push_back({directed, aggregator, made});
		return made;
	}

	// The answer of a call over this graph, by the call's options record (which decides the whole call: algorithm,
	// parameters, direction, merge of parallel edges, seed); null when none is kept. An answer is a function of the
	// graph and the call alone, so it holds for as long as the rows are those the graph was built from.
	std::shared_ptr<const graph_algorithms::AlgorithmResult> Answer(const std::string &options) const {
		std::lock_guard<std::mutex> lock(answers_mutex_);
		for (const auto &kept : answers_) {
			if (kept.first == options) {
				return kept.second;
			}
		}
		return nullptr;
	}
	// Keeps `answer` for `options` when it is not much larger than the rows the graph was read from; the oldest
	// answer goes beyond kMaxAnswers.
	void KeepAnswer(const std::string &options, std::shared_ptr<const graph_algorithms::AlgorithmResult> answer) const {
		if (answer->rows * std::max<size_t>(answer->columns.size(), 1) > 4 * rows + 1024) {
			return;
		}
		std::lock_guard<std::mutex> lock(answers_mutex_);
		for (const auto &kept : answers_) {
			if (kept.first == options) {
				return;
			}
		}
		if (answers_.size() >= kMaxAnswers) {
			answers_.erase(answers_.begin());
		}
		answers_.emplace_back(options, std::move(answer));
	}

private:
	static constexpr size_t kMaxAnswers = 8;
	mutable std::mutex answers_mutex_;
	mutable std::vector<std::pair<std::string, std::shared_ptr<const graph_algorithms::AlgorithmResult>>> answers_;

	struct BuiltLists {
		bool directed;
		graph_algorithms::Aggregator aggregator;
		std::shared_ptr<const graph_algorithms::ArcLists> lists;
	};
	mutable std::mutex lists_mutex_;
	mutable std::vector<BuiltLists> lists_;
};

class GraphReadCache {
public:
	// Rows all entries together may hold (some 100 bytes each with what is built from them); a larger graph is
	// read each time without being kept.
	static constexpr size_t kMaxRows = 1'000'000;

	std::shared_ptr<const GraphRead> Find(const std::string &sql, duckdb_type order_type) {
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto it = entries_.begin(); it != entries_.end(); ++it) {
			if ((*it)->order_type == order_type && (*it)->sql == sql) {
				// The most recently used last, so that the least recently used goes first.
				std::rotate(it, it + 1, entries_.end());
				return entries_.back();
			}
		}
		return nullptr;
	}
	// Keeps `read` in place of an entry of the same statement; the least recently used go when the cache holds
	// too many rows.
	void Store(std::shared_ptr<const GraphRead> read) {
		std::lock_guard<std::mutex> lock(mutex_);
		std::vector<std::shared_ptr<const GraphRead>> kept;
		size_t rows = read->rows;
		for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
			const auto &entry = *it;
			bool same = entry->order_type == read->order_type && entry->sql == read->sql;
			if (!same && kept.size() + 1 < kMaxEntries && rows + entry->rows <= kMaxRows) {
				rows += entry->rows;
				kept.insert(kept.begin(), entry);
			}
		}
		kept.push_back(std::move(read));
		entries_ = std::move(kept);
	}

private:
	static constexpr size_t kMaxEntries = 4;
	std::mutex mutex_;
	// Least recently used first.
	std::vector<std::shared_ptr<const GraphRead>> entries_;
};

// Answers of graph calls computed ahead of the statement that asks for them (a call started by ticket and
// waited for), each with the read of the rows it was computed from. The statement's scan takes the answer of its
// own call and uses it only when those rows are still the rows the graph is read from now. Per database.
class ReadyGraphAnswers {
public:
	struct Ready {
		// The call's options record, as the scan gets it.
		std::string options;
		std::shared_ptr<const GraphRead> read;
		std::shared_ptr<void> answer;
	};

	void Put(Ready ready) {
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto it = entries_.begin(); it != entries_.end(); ++it) {
			if (it->options == ready.options) {
				entries_.erase(it);
				break;
			}
		}
		entries_.push_back(std::move(ready));
		if (entries_.size() > kMaxEntries) {
			entries_.erase(entries_.begin());
		}
	}
	// The ready answer of `options`, forgotten here; none when nothing was computed ahead for it.
	std::optional<Ready> Take(const std::string &options) {
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto it = entries_.begin(); it != entries_.end(); ++it) {
			if (it->options == options) {
				Ready ready = std::move(*it);
				entries_.erase(it);
				return ready;
			}
		}
		return std::nullopt;
	}

private:
	// Answers nobody took (their statement failed before its scan) go, oldest first.
	static constexpr size_t kMaxEntries = 4;
	std::mutex mutex_;
	std::vector<Ready> entries_;
};

} // namespace glue
} // namespace marlo
