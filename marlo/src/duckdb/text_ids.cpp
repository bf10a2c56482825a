#include "duckdb/text_ids.hpp"

#include "marlo/common/error.hpp"

#include <functional>

namespace marlo {
namespace glue {

namespace {

uint32_t SlotHash(uint64_t slot) {
	return static_cast<uint32_t>(slot >> 32);
}

uint32_t SlotEntry(uint64_t slot) {
	return static_cast<uint32_t>(slot);
}

// A hint to fetch memory that is read soon; no effect on what the code does.
void Prefetch(const void *address) {
#if defined(__GNUC__) || defined(__clang__)
	__builtin_prefetch(address);
#else
	(void)address;
#endif
}

} // namespace

uint32_t TextIds::Hash(std::string_view text) {
	uint64_t h = std::hash<std::string_view>()(text);
	return static_cast<uint32_t>(h ^ (h >> 32));
}

size_t TextIds::Probe(std::string_view text, uint32_t hash) const {
	size_t mask = slots_.size() - 1;
	for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
		uint64_t entry = slots_[slot];
		if (SlotEntry(entry) == 0 || (SlotHash(entry) == hash && Text(SlotEntry(entry) - 1) == text)) {
			return slot;
		}
	}
}

void TextIds::Grow() {
	std::vector<uint64_t> old;
	old.swap(slots_);
	slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
	size_t mask = slots_.size() - 1;
	for (uint64_t entry : old) {
		if (SlotEntry(entry) == 0) {
			continue;
		}
		size_t slot = SlotHash(entry) & mask;
		while (SlotEntry(slots_[slot]) != 0) {
			slot = (slot + 1) & mask;
		}
		slots_[slot] = entry;
	}
}

uint32_t TextIds::Intern(std::string_view text) {
	if ((Size() + 1) * 2 > slots_.size()) {
		Grow();
	}
	uint32_t hash = Hash(text);
	size_t slot = Probe(text, hash);
	if (SlotEntry(slots_[slot]) != 0) {
		return SlotEntry(slots_[slot]) - 1;
	}
	return Add(text, hash, slot);
}

void TextIds::InternAll(const std::string_view *texts, size_t count, uint32_t *ids) {
	// Room for all of them now, so that the places fetched ahead stay where they are.
	while ((Size() + count + 1) * 2 > slots_.size()) {
		Grow();
	}
	// Three steps ahead of the probe: the slot, then the text's start, then the text; each fetch has had
	// a few probes' time to arrive when the next step or the probe reads it.
	constexpr size_t kSlotAhead = 12;
	constexpr size_t kStartAhead = 8;
	constexpr size_t kTextAhead = 4;
	constexpr size_t kRing = 16;
	uint32_t hashes[kRing];
	size_t mask = slots_.size() - 1;
	auto entry_of = [&](size_t i) { return slots_[hashes[i % kRing] & mask]; };
	auto ahead = [&](size_t i) {
		if (i + kSlotAhead < count) {
			hashes[(i + kSlotAhead) % kRing] = Hash(texts[i + kSlotAhead]);
			Prefetch(&slots_[hashes[(i + kSlotAhead) % kRing] & mask]);
		}
		if (i + kStartAhead < count) {
			uint64_t entry = entry_of(i + kStartAhead);
			if (SlotEntry(entry) != 0) {
				Prefetch(&starts_[SlotEntry(entry) - 1]);
			}
		}
		if (i + kTextAhead < count) {
			uint64_t entry = entry_of(i + kTextAhead);
			if (SlotEntry(entry) != 0) {
				Prefetch(buffer_.data() + starts_[SlotEntry(entry) - 1]);
			}
		}
	};
	for (size_t i = 0; i < count && i < kSlotAhead; i++) {
		hashes[i % kRing] = Hash(texts[i]);
		Prefetch(&slots_[hashes[i % kRing] & mask]);
	}
	for (size_t i = 0; i < count; i++) {
		ahead(i);
		uint32_t hash = hashes[i % kRing];
		size_t slot = Probe(texts[i], hash);
		ids[i] = SlotEntry(slots_[slot]) != 0 ? SlotEntry(slots_[slot]) - 1 : Add(texts[i], hash, slot);
	}
}

uint32_t TextIds::Add(std::string_view text, uint32_t hash, size_t slot) {
	if (Size() >= UINT32_MAX - 1) {
		throw MarloError("marlo: a graph has more distinct keys than the engine can number");
	}
	uint32_t id = static_cast<uint32_t>(Size());
	buffer_.append(text);
	starts_.push_back(buffer_.size());
	slots_[slot] = (static_cast<uint64_t>(hash) << 32) | (id + 1);
	return id;
}

std::optional<uint32_t> TextIds::Find(std::string_view text) const {
	if (slots_.empty()) {
		return std::nullopt;
	}
	uint64_t entry = slots_[Probe(text, Hash(text))];
	if (SlotEntry(entry) == 0) {
		return std::nullopt;
	}
	return SlotEntry(entry) - 1;
}

} // namespace glue
} // namespace marlo
