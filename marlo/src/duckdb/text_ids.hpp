// Texts numbered densely in the order they are first met, with the texts kept in one buffer and
// looked up by string_view, so that reading a graph's keys off a result copies no string per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlo {
namespace glue {

class TextIds {
public:
	// The number of `text`, numbering it when it is new.
	uint32_t Intern(std::string_view text);
	// Intern for `count` texts at once, their numbers in `ids`: the same numbers as one call per text in
	// order, but the table is fetched ahead, which hides most of the wait for memory in a large table.
	void InternAll(const std::string_view *texts, size_t count, uint32_t *ids);
	std::optional<uint32_t> Find(std::string_view text) const;
	size_t Size() const {
		return starts_.size() - 1;
	}
	std::string_view Text(uint32_t id) const {
		return std::string_view(buffer_.data() + starts_[id], starts_[id + 1] - starts_[id]);
	}

private:
	static uint32_t Hash(std::string_view text);
	// Adds `text`, whose hash is `hash`, at the empty slot `slot`.
	uint32_t Add(std::string_view text, uint32_t hash, size_t slot);
	// The slot that holds `text`, or the empty slot where it would go.
	size_t Probe(std::string_view text, uint32_t hash) const;
	void Grow();

	std::string buffer_;
	// Text `id` is buffer_[starts_[id], starts_[id + 1]).
	std::vector<size_t> starts_ {0};
	// Open addressing, at most half full: the hash in the high half, id + 1 in the low half (0: empty).
	std::vector<uint64_t> slots_;
};

} // namespace glue
} // namespace marlo
