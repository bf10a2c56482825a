/*
 * Builds, tears down, searches and prints a tree of records, each with a kind, a name, a value and
 * owned children. Printing takes each field's stored spelling if it was built with one, and
 * otherwise escapes its text. Teardown and printing keep pending work in a vector instead of
 * recursing, so tree depth does not use up the call stack.
 */
#include "marlo/ast/record.hpp"

#include <utility>

namespace marlo {

std::string EscapeField(std::string_view text) {
	static const char kHex[] = "0123456789ABCDEF";
	std::string out;
	out.reserve(text.size());
	for (char c : text) {
		// Made unsigned first, because a negative char would give a wrong table index; byte 0xE9,
		// when escaped, becomes %E9.
		auto byte = static_cast<unsigned char>(c);
		if (IsUnreservedFieldByte(byte)) {
			out.push_back(c);
		} else {
			out.push_back('%');
			out.push_back(kHex[byte >> 4]);
			out.push_back(kHex[byte & 0x0F]);
		}
	}
	return out;
}

RecordField::RecordField(std::string text) : text_(std::move(text)) {
}

RecordField::RecordField(std::string text, std::string spelling)
    : text_(std::move(text)), spelling_(std::move(spelling)), has_spelling_(true) {
}

std::string RecordField::Spelling() const {
	return has_spelling_ ? spelling_ : EscapeField(text_);
}

Record::Record(RecordKind kind, RecordField name, RecordField value, std::vector<RecordPtr> children,
               bool has_child_list, size_t offset)
    : kind_(kind), has_child_list_(has_child_list), offset_(offset), name_(std::move(name)), value_(std::move(value)),
      children_(std::move(children)) {
}

Record::~Record() {
	// Detach the whole subtree into one worklist; each record then dies with
	// no children of its own, so destruction never nests.
	std::vector<RecordPtr> pending = std::move(children_);
	while (!pending.empty()) {
		RecordPtr last = std::move(pending.back());
		pending.pop_back();
		if (last) {
			for (auto &child : last->children_) {
				pending.push_back(std::move(child));
			}
			last->children_.clear();
		}
	}
}

const Record *Record::FindChild(RecordKind kind) const {
	for (const auto &child : children_) {
		if (child->kind_ == kind) {
			return child.get();
		}
	}
	return nullptr;
}

std::string Record::ToString() const {
	std::string out;
	struct Frame {
		const Record *record;
		size_t next_child;
	};
	// Iterative so that printing is as safe on a deep tree as reading it was.
	std::vector<Frame> stack;
	auto open = [&out, &stack](const Record &record) {
		out.push_back('[');
		out += std::to_string(record.KindNumber());
		out.push_back(',');
		out += record.name_.Spelling();
		out.push_back(',');
		out += record.value_.Spelling();
		// The comma marks a child list even when it is empty: [1,a,b,] has one and [1,a,b] has
		// none. Children follow with no separator between them.
		if (record.has_child_list_) {
			out.push_back(',');
		}
		stack.push_back(Frame {&record, 0});
	};
	open(*this);
	while (!stack.empty()) {
		Frame &top = stack.back();
		if (top.next_child < top.record->children_.size()) {
			// The index advances before open() runs, since its push_back may reallocate the stack
			// and leave top dangling.
			const Record &child = *top.record->children_[top.next_child++];
			open(child);
		} else {
			out.push_back(']');
			stack.pop_back();
		}
	}
	return out;
}

} // namespace marlo
