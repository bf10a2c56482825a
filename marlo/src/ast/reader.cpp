/*
 * Turns the bracketed text of a record tree into Record objects, or throws a MarloError that
 * carries the byte offset of the problem. One forward pass does it: a single position moves
 * through the text while a stack holds the records still waiting for their closing bracket. Each
 * opening bracket has its kind, name and value read at once; each closing bracket builds the
 * finished record and hands it to the one below on the stack. The last record left is the root,
 * and it must end the text.
 */
#include "marlo/ast/reader.hpp"

#include "marlo/common/error.hpp"

#include <string>
#include <utility>
#include <vector>

namespace marlo {

namespace {

[[noreturn]] void Fail(size_t offset, const std::string &what) {
	throw MarloError("AST parse error at offset " + std::to_string(offset) + ": " + what);
}

std::string ByteText(unsigned char byte) {
	static const char kHex[] = "0123456789ABCDEF";
	return std::string("0x") + kHex[byte >> 4] + kHex[byte & 0x0F];
}

// Value of one hex digit in either case, or -1 for any other character; 'b' gives 1 + 10 = 11.
int HexDigit(char c) {
	if (c >= '0' && c <= '9') {
		return c - '0';
	}
	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	if (c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	return -1;
}

// Index of the first byte that does not belong to a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing past U+10FFFF), or npos.
size_t FindInvalidUtf8(const std::string &text) {
	// The result is the index of the sequence's lead byte, even when a later byte is the bad one.
	size_t i = 0;
	const size_t n = text.size();
	while (i < n) {
		auto b0 = static_cast<unsigned char>(text[i]);
		if (b0 < 0x80) {
			i++;
			continue;
		}
		size_t length;
		// Only the second byte has a range that depends on the lead byte. For example, E0 80 80 is
		// overlong and fails because 80 is below A0, while ED A0 80 is a surrogate and fails
		// because A0 is above 9F.
		unsigned char lo = 0x80;
		unsigned char hi = 0xBF;
		if (b0 >= 0xC2 && b0 <= 0xDF) {
			length = 2;
		} else if (b0 >= 0xE0 && b0 <= 0xEF) {
			length = 3;
			if (b0 == 0xE0) {
				lo = 0xA0;
			} else if (b0 == 0xED) {
				hi = 0x9F;
			}
		} else if (b0 >= 0xF0 && b0 <= 0xF4) {
			length = 4;
			if (b0 == 0xF0) {
				lo = 0x90;
			} else if (b0 == 0xF4) {
				hi = 0x8F;
			}
		} else {
			return i;
		}
		// A sequence cut off by the end of the text is invalid; checking here also keeps the loop
		// below inside the string.
		if (i + length > n) {
			return i;
		}
		for (size_t k = 1; k < length; k++) {
			auto b = static_cast<unsigned char>(text[i + k]);
			unsigned char min = k == 1 ? lo : 0x80;
			unsigned char max = k == 1 ? hi : 0xBF;
			if (b < min || b > max) {
				return i;
			}
		}
		i += length;
	}
	return std::string::npos;
}

// A record whose `]` has not been read yet.
struct OpenRecord {
	RecordKind kind;
	RecordField name;
	RecordField value;
	// Tells whether a comma followed the value, not whether children exist: a record closed right
	// after that comma has the flag set and no children.
	bool has_child_list;
	size_t offset;
	std::vector<RecordPtr> children;
};

// Holds a view of the text and a reference to the limits, so both must outlive it. The position
// never goes back, so an instance reads one text once.
class AstReader {
public:
	AstReader(std::string_view text, const AstReaderLimits &limits) : text_(text), limits_(limits) {
	}

	RecordPtr Read() {
		if (text_.size() > limits_.max_text_bytes) {
			Fail(0, "the text is " + std::to_string(text_.size()) + " bytes long; at most " +
			            std::to_string(limits_.max_text_bytes) + " are accepted");
		}
		if (AtEnd() || Peek() != '[') {
			Fail(pos_, AtEnd() ? "expected '[' to open the record, found the end of the text"
			                   : "expected '[' to open the record");
		}
		// An explicit stack replaces recursion, so nesting depth uses heap memory bounded by
		// max_depth rather than the call stack. In "[K,a,b,[K,c,d]]" the record at offset 0 is
		// pushed, then the one at 7; the first ']' moves the inner record into the outer one's
		// children, the second returns the outer.
		std::vector<OpenRecord> open;
		while (true) {
			// pos_ is at the '[' of a record to read.
			if (open.size() >= limits_.max_depth) {
				Fail(pos_, "records are nested deeper than " + std::to_string(limits_.max_depth) + " levels");
			}
			open.push_back(ReadHead());
			// Then children or the closing ']' until a new record opens.
			while (true) {
				if (AtEnd()) {
					Fail(pos_, "expected '[' or ']' in the " + KindText(open.back().kind) +
					               " record opened at offset " + std::to_string(open.back().offset) +
					               ", found the end of the text");
				}
				char c = Peek();
				if (c == '[') {
					break;
				}
				if (c != ']') {
					Fail(pos_, "expected '[' to open a child record or ']' to close the " +
					               KindText(open.back().kind) + " record opened at offset " +
					               std::to_string(open.back().offset));
				}
				pos_++;
				// Moved out before the pop destroys the entry; after the pop, back() is the
				// parent.
				OpenRecord done = std::move(open.back());
				open.pop_back();
				auto record = std::make_unique<Record>(done.kind, std::move(done.name), std::move(done.value),
				                                       std::move(done.children), done.has_child_list, done.offset);
				if (open.empty()) {
					// Even a trailing blank or newline is refused.
					if (!AtEnd()) {
						Fail(pos_, "expected the end of the text after the closing ']' of the record");
					}
					return record;
				}
				// Children are appended as they close, which keeps text order. The loop then
				// expects the next '[' or ']' directly, so a comma between siblings is an error.
				open.back().children.push_back(std::move(record));
			}
		}
	}

private:
	bool AtEnd() const {
		return pos_ >= text_.size();
	}
	// Callers check AtEnd() first; there is no bounds check here.
	char Peek() const {
		return text_[pos_];
	}

	static std::string KindText(RecordKind kind) {
		return RecordKindName(kind);
	}

	OpenRecord ReadHead() {
		size_t offset = pos_;
		pos_++; // '['
		RecordKind kind = ReadKind();
		if (AtEnd() || Peek() != ',') {
			Fail(pos_, "expected ',' after the record kind");
		}
		pos_++;
		// Only the fixed name `IS NOT NULL` of kind 8 is written with blanks.
		RecordField name = ReadField("record name", kind == RecordKind::POSTFIX_OP);
		if (AtEnd() || Peek() != ',') {
			Fail(pos_, "expected ',' after the record name");
		}
		pos_++;
		RecordField value = ReadField("record value", false);
		if (AtEnd()) {
			Fail(pos_, "expected ',', '[' or ']' after the record value, found the end of the text");
		}
		bool has_child_list = false;
		if (Peek() == ',') {
			has_child_list = true;
			pos_++;
		}
		return OpenRecord {kind, std::move(name), std::move(value), has_child_list, offset, {}};
	}

	RecordKind ReadKind() {
		size_t start = pos_;
		while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
			pos_++;
		}
		size_t digits = pos_ - start;
		if (digits == 0) {
			Fail(start, "expected a record kind (a decimal number from 0 to " + std::to_string(kMaxRecordKind) +
			                ") after '['");
		}
		// Gives each kind a single spelling: "0" passes, "07" does not.
		if (digits > 1 && text_[start] == '0') {
			Fail(start, "record kind has a leading zero");
		}
		std::string_view spelled = text_.substr(start, digits);
		// Starts out of range, so a number of three or more digits is refused without being
		// computed and cannot overflow. With two digits, "16" goes 0, 1, then 1 * 10 + 6 = 16.
		int number = kMaxRecordKind + 1;
		if (digits <= 2) {
			number = 0;
			for (char digit : spelled) {
				number = number * 10 + (digit - '0');
			}
		}
		if (number > kMaxRecordKind) {
			Fail(start, "record kind " + std::string(spelled.substr(0, 20)) + (digits > 20 ? "..." : "") +
			                " is out of range (0 to " + std::to_string(kMaxRecordKind) + ")");
		}
		if (!IsRecordKind(number)) {
			Fail(start, "record kind " + std::to_string(number) + " is not used by the format");
		}
		return static_cast<RecordKind>(number);
	}

	// Reads a name or value field up to the next ',', '[' or ']' and decodes
	// it. An escape that is not %XX stands for itself; a field that was not
	// written in the canonical encoding keeps its spelling for printing.
	RecordField ReadField(const char *what, bool blanks_allowed) {
		size_t start = pos_;
		std::string decoded;
		bool canonical = true;
		const size_t n = text_.size();
		while (pos_ < n) {
			// Most fields are plain identifiers: copy a run of them at once.
			size_t run = pos_;
			while (run < n && IsUnreservedFieldByte(static_cast<unsigned char>(text_[run]))) {
				run++;
			}
			if (run > pos_) {
				decoded.append(text_.data() + pos_, run - pos_);
				pos_ = run;
				continue;
			}
			auto byte = static_cast<unsigned char>(text_[pos_]);
			if (byte == ',' || byte == '[' || byte == ']') {
				break;
			}
			if (byte == '%') {
				// Both digits must lie inside the text; otherwise the '%' is kept as a plain
				// character, as it is before a non-hex character.
				int hi = pos_ + 2 < n ? HexDigit(text_[pos_ + 1]) : -1;
				int lo = pos_ + 2 < n ? HexDigit(text_[pos_ + 2]) : -1;
				if (hi >= 0 && lo >= 0) {
					auto decoded_byte = static_cast<unsigned char>(hi * 16 + lo);
					if (decoded_byte == 0) {
						// A NUL would cut the text short wherever it meets C strings.
						Fail(pos_, "the " + std::string(what) + " holds a NUL byte (%00)");
					}
					// An escape counts as canonical only with uppercase digits and for a byte that
					// needs escaping; "%2c" still decodes to a comma, but the field then keeps its
					// original spelling.
					bool upper = !(text_[pos_ + 1] >= 'a' && text_[pos_ + 1] <= 'f') &&
					             !(text_[pos_ + 2] >= 'a' && text_[pos_ + 2] <= 'f');
					canonical = canonical && upper && !IsUnreservedFieldByte(decoded_byte);
					decoded.push_back(static_cast<char>(decoded_byte));
					pos_ += 3;
					continue;
				}
				canonical = false;
				decoded.push_back('%');
				pos_++;
				continue;
			}
			bool blank = byte == ' ';
			if (byte < 0x20 || byte == 0x7F || byte >= 0x80 || (blank && !blanks_allowed)) {
				Fail(pos_, "unexpected byte " + ByteText(byte) + " in the " + what +
				               "; such bytes are written percent-encoded");
			}
			canonical = canonical && IsUnreservedFieldByte(byte);
			decoded.push_back(static_cast<char>(byte));
			pos_++;
		}
		// Checked after decoding because bytes from 0x80 up can only arrive as escapes, one per
		// byte, such as "%C3%A9". The error gives the start of the field, since an index into the
		// decoded text does not match a position in the source.
		size_t bad = FindInvalidUtf8(decoded);
		if (bad != std::string::npos) {
			Fail(start, "the " + std::string(what) + " is not valid UTF-8 once decoded");
		}
		if (canonical) {
			return RecordField(std::move(decoded));
		}
		// The spelling is copied out of the view, so the field does not depend on the caller's
		// text.
		return RecordField(std::move(decoded), std::string(text_.substr(start, pos_ - start)));
	}

	std::string_view text_;
	const AstReaderLimits &limits_;
	size_t pos_ = 0;
};

} // namespace

RecordPtr ParseAst(std::string_view text, const AstReaderLimits &limits) {
	return AstReader(text, limits).Read();
}

} // namespace marlo
