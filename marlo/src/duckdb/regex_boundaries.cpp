#include "duckdb/regex_boundaries.hpp"

#include "duckdb/engine.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace marlo {
namespace glue {

const char *const kRegexWordMembers = "\\p{L}\\p{N}_";
const char *const kRegexSpaces = "\\t\\n\\x0b\\f\\r\\x1c-\\x1f \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
                                 "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

bool SetsFlag(std::string_view pattern, char flag) {
	for (size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
		size_t i = at + 2;
		while (i < pattern.size() && (std::isalpha(static_cast<unsigned char>(pattern[i])) || pattern[i] == '-')) {
			if (pattern[i++] == flag) {
				return true;
			}
		}
	}
	return false;
}

namespace {

size_t CodePointLength(unsigned char lead) {
	return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Just past the class that opens at `start`.
size_t ClassEnd(std::string_view p, size_t start) {
	size_t i = start + 1;
	if (i < p.size() && p[i] == '^') {
		i++;
	}
	if (i < p.size() && p[i] == ']') {
		i++;
	}
	while (i < p.size()) {
		if (p[i] == '\\') {
			i += 2;
		} else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
			size_t end = p.find(":]", i + 2);
			i = end == std::string_view::npos ? p.size() : end + 2;
		} else if (p[i] == ']') {
			return i + 1;
		} else {
			i++;
		}
	}
	return p.size();
}

// Just past the escape that opens at `start`: \pL, \p{Greek}, \x41, \x{263a}, or a backslash and one
// character.
size_t EscapeEnd(std::string_view p, size_t start) {
	size_t i = start + 1;
	if (i >= p.size()) {
		return p.size();
	}
	char c = p[i];
	if ((c == 'p' || c == 'P' || c == 'x') && i + 1 < p.size() && p[i + 1] == '{') {
		size_t end = p.find('}', i + 2);
		return end == std::string_view::npos ? p.size() : end + 1;
	}
	if (c == 'p' || c == 'P') {
		return std::min(p.size(), i + 2);
	}
	if (c == 'x') {
		return std::min(p.size(), i + 3);
	}
	return std::min(p.size(), i + CodePointLength(static_cast<unsigned char>(c)));
}

// A class with \w, \d and \s spelled as the host's members; a negated class also leaves out the mark.
std::string MarkedClass(std::string_view text) {
	std::string out = "[";
	size_t i = 1;
	if (i < text.size() && text[i] == '^') {
		out += "^";
		out += kMarkMembers;
		i++;
	}
	for (; i < text.size(); i++) {
		if (text[i] == '\\' && i + 1 < text.size()) {
			char next = text[++i];
			if (next == 'w') {
				out += kRegexWordMembers;
			} else if (next == 'd') {
				out += "\\p{Nd}";
			} else if (next == 's') {
				out += kRegexSpaces;
			} else {
				out += '\\';
				out += next;
			}
		} else {
			out += text[i];
		}
	}
	return out;
}

bool IsQuantifier(char c) {
	return c == '*' || c == '+' || c == '?' || c == '{';
}

class BoundaryReader {
public:
	BoundaryReader(std::string_view pattern, bool for_search)
	    : pattern_(pattern), dot_all_(SetsFlag(pattern, 's')), widen_end_(for_search && !SetsFlag(pattern, 'm')) {
	}

	std::string Read() {
		while (at_ < pattern_.size()) {
			Step();
		}
		if (bare_next_) {
			RefuseNonWordBoundary();
		}
		return out_;
	}

private:
	[[noreturn]] void RefuseNonWordBoundary() const {
		throw MarloError("marlo: the pattern '" + std::string(pattern_) +
		                 "' uses \\B where it is not read here: \\B can stand only between two single characters, "
		                 "classes or escapes, neither repeated (as in a\\Bb or \\w\\B\\w); write the test with \\w or "
		                 "\\W around it instead");
	}

	// The marks an element steps over before it.
	static std::string Marks() {
		return std::string(kEndMark) + "?" + kStartMark + "?";
	}

	// A zero-width element or a piece of syntax: nothing may stand between a \B and its character.
	void Syntax(const std::string &text) {
		if (bare_next_) {
			RefuseNonWordBoundary();
		}
		out_ += text;
		after_atom_ = false;
		after_boundary_ = false;
	}

	// One character's worth of pattern; it steps over a mark before it unless a \B stands there.
	void Atom(const std::string &text) {
		bool bare = bare_next_;
		out_ += bare ? "(?:" + text + ")" : "(?:" + Marks() + text + ")";
		bare_next_ = false;
		after_boundary_ = false;
		after_atom_ = at_ >= pattern_.size() || !IsQuantifier(pattern_[at_]);
		took_char_ = took_char_ || after_atom_ || pattern_[at_] == '+';
		if (bare && !after_atom_) {
			RefuseNonWordBoundary();
		}
	}

	void Escape() {
		size_t end = EscapeEnd(pattern_, at_);
		std::string text(pattern_.substr(at_, end - at_));
		char next = text.size() > 1 ? text[1] : '\\';
		at_ = end;
		switch (next) {
		case 'b':
			if (bare_next_) {
				RefuseNonWordBoundary();
			}
			if (!after_boundary_) {
				// Once the match has taken a character the boundary's end mark is enough, and its start mark
				// is left to a match that may start there; where nothing need have been taken yet, both are
				// taken, so that an empty match is not found twice at one boundary.
				out_ += std::string("(?:") + kEndMark + kStartMark + (took_char_ ? "??|" : "?|") + kStartMark + ")";
			}
			after_boundary_ = true;
			after_atom_ = false;
			return;
		case 'B':
			if (!after_atom_ || bare_next_) {
				RefuseNonWordBoundary();
			}
			bare_next_ = true;
			after_atom_ = false;
			return;
		case 'w':
			return Atom(std::string("[") + kRegexWordMembers + "]");
		case 'W':
			return Atom(std::string("[^") + kRegexWordMembers + kMarkMembers + "]");
		case 'd':
			return Atom("\\p{Nd}");
		case 'D':
			return Atom(std::string("[^\\p{Nd}") + kMarkMembers + "]");
		case 's':
			return Atom(std::string("[") + kRegexSpaces + "]");
		case 'S':
			return Atom(std::string("[^") + kRegexSpaces + kMarkMembers + "]");
		case 'P':
			return Atom("[^\\p" + text.substr(2) + kMarkMembers + "]");
		case 'A':
			return Syntax("\\A");
		case 'Z':
		case 'z':
			return Syntax(Marks() + "\\z");
		default:
			return Atom(text);
		}
	}

	void Step() {
		char c = pattern_[at_];
		if (c == '\\') {
			return Escape();
		}
		if (c == '[') {
			size_t end = ClassEnd(pattern_, at_);
			std::string_view text = pattern_.substr(at_, end - at_);
			at_ = end;
			return Atom(MarkedClass(text));
		}
		if (c == '.') {
			at_++;
			return Atom(std::string(dot_all_ ? "[^" : "[^\\n") + kMarkMembers + "]");
		}
		if (c == '(') {
			// The group's opening as written: (, (?:, (?P<name>, (?i:, or a flag group such as (?i).
			size_t end = at_ + 1;
			if (end < pattern_.size() && pattern_[end] == '?') {
				while (end < pattern_.size() && pattern_[end] != ':' && pattern_[end] != ')' && pattern_[end] != '>') {
					end++;
				}
				end = std::min(pattern_.size(), end + 1);
			}
			std::string text(pattern_.substr(at_, end - at_));
			at_ = end;
			Syntax(text);
			if (text.back() != ')') {
				group_entries_.push_back(took_char_);
			}
			return;
		}
		if (c == '$') {
			at_++;
			return Syntax(widen_end_ ? "(?:" + Marks() + "\\n?\\z)" : Marks() + "$");
		}
		if (IsQuantifier(c)) {
			// A repetition (of a group, or again of an atom: a lazy '?').
			size_t end = at_ + 1;
			if (c == '{') {
				size_t close = pattern_.find('}', at_);
				end = close == std::string_view::npos ? pattern_.size() : close + 1;
			}
			std::string text(pattern_.substr(at_, end - at_));
			at_ = end;
			return Syntax(text);
		}
		if (c == ')' || c == '|' || c == '^') {
			at_++;
			Syntax(std::string(1, c));
			// What every road to here has taken: an alternative starts again from its group's entry, and a
			// group as a whole is counted as taking nothing.
			bool entry = !group_entries_.empty() && group_entries_.back();
			if (c == '|') {
				took_char_ = entry;
			} else if (c == ')') {
				took_char_ = entry;
				if (!group_entries_.empty()) {
					group_entries_.pop_back();
				}
			}
			return;
		}
		size_t length = std::min(pattern_.size() - at_, CodePointLength(static_cast<unsigned char>(c)));
		std::string text(pattern_.substr(at_, length));
		at_ += length;
		Atom(text);
	}

	std::string_view pattern_;
	bool dot_all_;
	bool widen_end_;
	size_t at_ = 0;
	std::string out_;
	bool bare_next_ = false;      // a \B stands just before: the next atom must not step over a mark
	bool after_atom_ = false;     // the element before is one character's worth, not repeated
	bool after_boundary_ = false; // the element before is \b: a second one says nothing more
	bool took_char_ = false;      // every road through the pattern to here has taken a character
	std::vector<bool> group_entries_; // took_char_ where each open group began
};

} // namespace

bool HasWordBoundary(std::string_view pattern) {
	for (size_t i = 0; i < pattern.size(); i++) {
		if (pattern[i] == '[') {
			i = ClassEnd(pattern, i) - 1;
		} else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
			if (pattern[i + 1] == 'b' || pattern[i + 1] == 'B') {
				return true;
			}
			i++;
		}
	}
	return false;
}

std::string BoundaryMarkedRegex(std::string_view pattern, bool for_search, bool full) {
	std::string out = "(?:" + BoundaryReader(pattern, for_search).Read() + ")";
	if (full) {
		out += std::string(kEndMark) + "?" + kStartMark + "?";
	}
	return out;
}

} // namespace glue
} // namespace marlo
