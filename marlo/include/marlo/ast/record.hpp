// The record tree the AST reader produces and every later stage reads.
//
// A record is immutable once built. It keeps its fields decoded (what the
// compiler works with) and, where a field was not written in the canonical
// percent-encoding (the format's raw fields, such as the `=` of the constant
// tautology or the name `IS NOT NULL`), the exact text as written, so that a
// record prints back to the bytes it was read from.
#pragma once

#include "marlo/ast/kinds.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace marlo {

// Percent-encoding of a field: UTF-8 bytes, keeping ASCII letters, digits and
// `_ . - ~ /`, every other byte as %XX with upper-case hex digits.
std::string EscapeField(std::string_view text);

// True when `byte` is written as itself by EscapeField.
constexpr bool IsUnreservedFieldByte(unsigned char byte) {
	return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
	       byte == '_' || byte == '.' || byte == '-' || byte == '~' || byte == '/';
}

// The name or the value of a record.
class RecordField {
public:
	RecordField() = default;
	// A field whose written form is the canonical escape of `text`.
	explicit RecordField(std::string text);
	// A field that was written as `spelling` (raw, or with a non-canonical escape).
	RecordField(std::string text, std::string spelling);

	// The decoded text.
	const std::string &Text() const {
		return text_;
	}
	// The text as it stands in the AST.
	std::string Spelling() const;
	bool IsCanonical() const {
		return !has_spelling_;
	}

private:
	std::string text_;
	std::string spelling_;
	bool has_spelling_ = false;
};

class Record;
using RecordPtr = std::unique_ptr<Record>;

class Record {
public:
	// `has_child_list` is whether a `,` follows the value; kinds 0 and 1 carry
	// their children without it. `offset` is the byte offset of the record's
	// `[` in the text it was read from (0 for records built in code).
	Record(RecordKind kind, RecordField name, RecordField value, std::vector<RecordPtr> children, bool has_child_list,
	       size_t offset = 0);
	// Frees deep trees without recursing, so no nesting depth can exhaust the stack.
	~Record();

	Record(const Record &) = delete;
	Record &operator=(const Record &) = delete;

	RecordKind Kind() const {
		return kind_;
	}
	int KindNumber() const {
		return static_cast<int>(kind_);
	}
	// Decoded name and value.
	const std::string &Name() const {
		return name_.Text();
	}
	const std::string &Value() const {
		return value_.Text();
	}
	const RecordField &NameField() const {
		return name_;
	}
	const RecordField &ValueField() const {
		return value_;
	}
	const std::vector<RecordPtr> &Children() const {
		return children_;
	}
	size_t ChildCount() const {
		return children_.size();
	}
	const Record &Child(size_t index) const {
		return *children_.at(index);
	}
	// The first child of that kind, or nullptr: several kinds tell optional
	// children (the optional flag, OPTIONS of a query, ...) apart by kind.
	const Record *FindChild(RecordKind kind) const;
	bool HasChildList() const {
		return has_child_list_;
	}
	size_t Offset() const {
		return offset_;
	}

	// The record in the AST text format. For a record read from text this is
	// exactly the text it was read from.
	std::string ToString() const;

private:
	RecordKind kind_;
	bool has_child_list_;
	size_t offset_;
	RecordField name_;
	RecordField value_;
	std::vector<RecordPtr> children_;
};

} // namespace marlo
