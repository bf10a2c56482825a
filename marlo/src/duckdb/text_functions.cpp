// Text functions that queries may name but DuckDB does not have: marlo_soundex (the four-character
// phonetic code that the standard library's soundex compiles to) and marlo_levenshtein (the edit
// distance in characters; DuckDB's own counts bytes, so one accented letter would cost two edits) and
// marlo_glob (GLOB matching on characters; DuckDB's '?' matches one byte) and marlo_regex (a pattern
// whose \w, \d and \s mean every letter, digit and space, as the host language's patterns do, where
// DuckDB's regular expressions give them their ASCII meaning; marlo_regex_search also lets '$' match
// before a final line break, for the tests of whether a text holds a match; marlo_regex_full is the pattern for a
// match of the whole text; a pattern with \b or \B is read over marked text, and marlo_regex_marks says whether it
// is) and marlo_regex_replacement (the host language's replacement template, \g<n> and \n included, in the
// database's rewrite syntax).
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/regex_boundaries.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marlo {
namespace glue {

namespace {

char SoundexDigit(char upper) {
	switch (upper) {
	case 'B': case 'F': case 'P': case 'V':
		return '1';
	case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z':
		return '2';
	case 'D': case 'T':
		return '3';
	case 'L':
		return '4';
	case 'M': case 'N':
		return '5';
	case 'R':
		return '6';
	default:
		return '0';
	}
}

// The first letter, then the digits of the following consonants: letters of one code that stand
// together (or apart only by H or W) count once, a vowel between them counts them twice; characters
// that are not ASCII letters are passed over. Padded with zeros to four; empty when there is no letter.
std::string Soundex(std::string_view text) {
	std::string code;
	char last = 0;
	for (char c : text) {
		if (!std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 127) {
			continue;
		}
		char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
		char digit = SoundexDigit(upper);
		if (code.empty()) {
			code.push_back(upper);
			last = digit;
			continue;
		}
		if (upper == 'H' || upper == 'W') {
			continue;
		}
		if (digit == '0') {
			last = 0;
			continue;
		}
		if (digit != last) {
			code.push_back(digit);
			if (code.size() == 4) {
				break;
			}
		}
		last = digit;
	}
	if (!code.empty()) {
		code.resize(4, '0');
	}
	return code;
}

// The code points of UTF-8 text. DuckDB hands over valid UTF-8 only, so a lead byte tells the length;
// continuation bytes are folded in without further checks.
std::vector<uint32_t> CodePoints(std::string_view text) {
	std::vector<uint32_t> points;
	points.reserve(text.size());
	for (size_t i = 0; i < text.size();) {
		auto byte = static_cast<unsigned char>(text[i]);
		size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
		uint32_t point = length == 1 ? byte : byte & (0x7F >> length);
		for (size_t k = 1; k < length && i + k < text.size(); k++) {
			point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
		}
		points.push_back(point);
		i += length;
	}
	return points;
}

// Insertions, deletions and substitutions of single characters, one row of the table at a time.
int64_t Levenshtein(std::string_view left, std::string_view right) {
	std::vector<uint32_t> a = CodePoints(left);
	std::vector<uint32_t> b = CodePoints(right);
	std::vector<int64_t> previous(b.size() + 1);
	std::vector<int64_t> current(b.size() + 1);
	for (size_t j = 0; j <= b.size(); j++) {
		previous[j] = static_cast<int64_t>(j);
	}
	for (size_t i = 1; i <= a.size(); i++) {
		current[0] = static_cast<int64_t>(i);
		for (size_t j = 1; j <= b.size(); j++) {
			int64_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
			current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
		}
		std::swap(previous, current);
	}
	return previous[b.size()];
}

// Matches one character against the class that starts after the '[' at `at`; sets `end` to the position
// after its ']'. A leading '!' negates the class; "a-z" is a range; a backslash makes the next character
// stand for itself. A '[' without a closing ']' is no class: `end` stays at `at` and the '[' matches itself.
bool InClass(const std::vector<uint32_t> &pattern, size_t at, uint32_t c, size_t &end) {
	size_t i = at + 1;
	bool negated = i < pattern.size() && pattern[i] == '!';
	if (negated) {
		i++;
	}
	bool found = false;
	bool first = true;
	while (i < pattern.size() && (pattern[i] != ']' || first)) {
		first = false;
		uint32_t low = pattern[i];
		if (low == '\\' && i + 1 < pattern.size()) {
			low = pattern[++i];
		}
		uint32_t high = low;
		if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
			high = pattern[i + 2];
			i += 2;
		}
		found = found || (low <= c && c <= high);
		i++;
	}
	if (i >= pattern.size()) {
		end = at;
		return c == '[';
	}
	end = i + 1;
	return found != negated;
}

// '*' matches any run of characters, '?' any one character, [...] one character of a class, and a
// backslash makes the next character match itself. On a mismatch the last '*' takes one more character.
bool Glob(std::string_view text_bytes, std::string_view pattern_bytes) {
	std::vector<uint32_t> text = CodePoints(text_bytes);
	std::vector<uint32_t> pattern = CodePoints(pattern_bytes);
	size_t t = 0;
	size_t p = 0;
	size_t star = std::string_view::npos;
	size_t star_text = 0;
	while (t < text.size()) {
		if (p < pattern.size() && pattern[p] == '*') {
			star = p++;
			star_text = t;
			continue;
		}
		if (p < pattern.size()) {
			size_t next = p + 1;
			bool matched = false;
			if (pattern[p] == '?') {
				matched = true;
			} else if (pattern[p] == '[') {
				size_t end = p;
				matched = InClass(pattern, p, text[t], end);
				next = end == p ? p + 1 : end;
			} else if (pattern[p] == '\\' && p + 1 < pattern.size()) {
				matched = pattern[p + 1] == text[t];
				next = p + 2;
			} else {
				matched = pattern[p] == text[t];
			}
			if (matched) {
				p = next;
				t++;
				continue;
			}
		}
		if (star == std::string_view::npos) {
			return false;
		}
		p = star + 1;
		t = ++star_text;
	}
	while (p < pattern.size() && pattern[p] == '*') {
		p++;
	}
	return p == pattern.size();
}

// \w, \d and \s (and \W, \D, \S outside a class) spelled with Unicode classes; every other escape,
// and everything else, is copied as written. A class's members are tracked so that a shorthand inside
// one becomes members, not a nested class. For a test of whether the text holds a match
// (`for_search`), '$' outside a class also matches before a final line break, as the host's does
// without the multi-line flag; the line break then belongs to the match, which such a test never shows.
std::string PythonRegex(std::string_view pattern, bool for_search) {
	const std::string word = kRegexWordMembers;
	const std::string spaces = kRegexSpaces;
	const bool widen_end = for_search && !SetsFlag(pattern, 'm');
	std::string out;
	bool in_class = false;
	for (size_t i = 0; i < pattern.size(); i++) {
		char c = pattern[i];
		if (c == '$' && !in_class && widen_end) {
			out += "(?:\\n?\\z)";
			continue;
		}
		if (c == '\\' && i + 1 < pattern.size()) {
			char next = pattern[++i];
			switch (next) {
			case 'w':
				out += in_class ? word : "[" + word + "]";
				break;
			case 'd':
				out += "\\p{Nd}";
				break;
			case 'D':
				out += "\\P{Nd}";
				break;
			case 's':
				out += in_class ? spaces : "[" + spaces + "]";
				break;
			case 'W':
				out += in_class ? "\\W" : "[^" + word + "]";
				break;
			case 'S':
				out += in_class ? "\\S" : "[^" + spaces + "]";
				break;
			default:
				out += c;
				out += next;
			}
			continue;
		}
		out += c;
		if (!in_class && c == '[') {
			in_class = true;
			// A ']' first in the class (after an optional '^') is a member.
			if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
				out += pattern[++i];
			}
			if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
				out += pattern[++i];
			}
		} else if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
			// A named class such as [:alpha:] runs to its own ":]".
			size_t end = pattern.find(":]", i + 2);
			if (end != std::string_view::npos) {
				out.append(pattern.substr(i + 1, end + 1 - i));
				i = end + 1;
			}
		} else if (in_class && c == ']') {
			in_class = false;
		}
	}
	return out;
}

// A pattern with \b or \B is read over text marked at its word boundaries (regex_boundaries.hpp).
std::string HostPattern(std::string_view pattern) {
	return HasWordBoundary(pattern) ? BoundaryMarkedRegex(pattern, false, false) : PythonRegex(pattern, false);
}

std::string HostSearchPattern(std::string_view pattern) {
	return HasWordBoundary(pattern) ? BoundaryMarkedRegex(pattern, true, false) : PythonRegex(pattern, true);
}

// For a match of the whole text.
std::string HostFullPattern(std::string_view pattern) {
	return HasWordBoundary(pattern) ? BoundaryMarkedRegex(pattern, false, true) : PythonRegex(pattern, false);
}

// The host's replacement template as a database rewrite: \g<n> and \n (n from 0 to 9) name a group,
// \n, \t, \r, \f, \v, \a and \b stand for their characters, an escaped backslash for a backslash, and an
// escaped character that is no ASCII letter for the backslash and the character. What the host refuses
// (an unknown letter escape, a trailing backslash) and what the rewrite cannot say (a group past 9, a
// group by name) is refused here.
std::string HostReplacement(std::string_view text) {
	auto refuse = [&](const std::string &what) {
		throw MarloError("marlo: sub(...) cannot use the replacement '" + std::string(text) + "': " + what);
	};
	std::string out;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (c != '\\') {
			out += c;
			continue;
		}
		if (i + 1 >= text.size()) {
			refuse("it ends with a lone backslash; write \\\\ for a backslash");
		}
		char next = text[++i];
		std::string group;
		if (next == 'g') {
			size_t close = text.find('>', i);
			if (i + 1 >= text.size() || text[i + 1] != '<' || close == std::string_view::npos) {
				refuse("\\g must be followed by a group in angle brackets, such as \\g<1>");
			}
			group = std::string(text.substr(i + 2, close - i - 2));
			i = close;
		} else if (std::isdigit(static_cast<unsigned char>(next))) {
			group = std::string(1, next);
			while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
				group += text[++i];
			}
		}
		if (!group.empty() || next == 'g') {
			if (group.empty() || !std::all_of(group.begin(), group.end(), [](unsigned char d) { return std::isdigit(d); })) {
				refuse("groups are named by number only, such as \\g<1>");
			}
			if (group.size() > 1 || (next != 'g' && group == "0")) {
				refuse(next != 'g' && group[0] == '0' ? "an octal escape is not supported"
				                                      : "only groups 0 to 9 can be named");
			}
			out += "\\" + group;
			continue;
		}
		switch (next) {
		case 'n': out += '\n'; break;
		case 't': out += '\t'; break;
		case 'r': out += '\r'; break;
		case 'f': out += '\f'; break;
		case 'v': out += '\v'; break;
		case 'a': out += '\a'; break;
		case 'b': out += '\b'; break;
		case '\\': out += "\\\\"; break;
		default:
			if (std::isalpha(static_cast<unsigned char>(next)) && static_cast<unsigned char>(next) < 128) {
				refuse(std::string("the escape \\") + next + " has no meaning");
			}
			out += "\\\\";
			out += next;
		}
	}
	return out;
}

void SetText(duckdb_vector out, idx_t row, std::string text) {
	capi::SetString(out, row, text);
}

// The body of a scalar of one text; `Set` writes the answer.
template <class Result, Result (*Answer)(std::string_view), void (*Set)(duckdb_vector, idx_t, Result)>
void OneText(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		capi::StringColumn text(duckdb_data_chunk_get_vector(input, 0));
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			if (text.IsNull(row)) {
				capi::SetNull(output, row);
			} else {
				Set(output, row, Answer(text.View(row)));
			}
		}
	});
}

// The body of a scalar of two texts; `Set` writes the answer.
template <class Result, Result (*Answer)(std::string_view, std::string_view), void (*Set)(duckdb_vector, idx_t, Result)>
void TwoTexts(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		capi::StringColumn left(duckdb_data_chunk_get_vector(input, 0));
		capi::StringColumn right(duckdb_data_chunk_get_vector(input, 1));
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			if (left.IsNull(row) || right.IsNull(row)) {
				capi::SetNull(output, row);
			} else {
				Set(output, row, Answer(left.View(row), right.View(row)));
			}
		}
	});
}

// A deterministic scalar over texts; a NULL argument gives NULL without reaching the body.
capi::ScalarSpec TextScalar(const char *name, size_t texts, duckdb_type result, capi::ScalarBody body) {
	capi::ScalarSpec spec;
	spec.name = name;
	spec.arguments.assign(texts, DUCKDB_TYPE_VARCHAR);
	spec.result = result;
	spec.body = body;
	spec.is_volatile = false;
	spec.pass_nulls = false;
	return spec;
}

} // namespace

void RegisterTextFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	const std::vector<capi::ScalarSpec> scalars = {
	    TextScalar("marlo_soundex", 1, DUCKDB_TYPE_VARCHAR, OneText<std::string, Soundex, SetText>),
	    TextScalar("marlo_levenshtein", 2, DUCKDB_TYPE_BIGINT, TwoTexts<int64_t, Levenshtein, capi::SetInt64>),
	    TextScalar("marlo_glob", 2, DUCKDB_TYPE_BOOLEAN, TwoTexts<bool, Glob, capi::SetBool>),
	    TextScalar("marlo_regex", 1, DUCKDB_TYPE_VARCHAR, OneText<std::string, HostPattern, SetText>),
	    TextScalar("marlo_regex_search", 1, DUCKDB_TYPE_VARCHAR, OneText<std::string, HostSearchPattern, SetText>),
	    TextScalar("marlo_regex_full", 1, DUCKDB_TYPE_VARCHAR, OneText<std::string, HostFullPattern, SetText>),
	    TextScalar("marlo_regex_marks", 1, DUCKDB_TYPE_BOOLEAN, OneText<bool, HasWordBoundary, capi::SetBool>),
	    TextScalar("marlo_regex_replacement", 1, DUCKDB_TYPE_VARCHAR, OneText<std::string, HostReplacement, SetText>),
	};
	for (const capi::ScalarSpec &spec : scalars) {
		capi::RegisterScalars(connection, {spec}, engine);
	}
}

} // namespace glue
} // namespace marlo
