// Word boundaries (\b, \B) as the host language's patterns mean them, on a database whose regular
// expressions see only ASCII letters and digits as word characters and have no look-around.
//
// The text to be matched is read with two marks at each of its word boundaries, the noncharacters U+FDD0
// (the end of what stands before) and U+FDD1 (the start of what follows; function_table.cpp writes that
// SQL). The pattern is rewritten so that \b takes marks, every other element steps over the marks before
// it, and nothing else matches one. Two marks let a match that ends at a boundary leave its second half to
// a match that starts there. What a match gives back is read with its marks removed.
#pragma once

#include <string>
#include <string_view>

namespace marlo {
namespace glue {

// The two marks as they are written inside a pattern, and as members of a class.
constexpr const char *kEndMark = "\\x{fdd0}";
constexpr const char *kStartMark = "\\x{fdd1}";
constexpr const char *kMarkMembers = "\\x{fdd0}\\x{fdd1}";

// The host's word characters and whitespace, as members of a regular-expression class.
extern const char *const kRegexWordMembers;
extern const char *const kRegexSpaces;

// Whether the pattern sets the flag anywhere, as in (?m) or (?im:...).
bool SetsFlag(std::string_view pattern, char flag);

// Whether the pattern holds \b or \B outside a class.
bool HasWordBoundary(std::string_view pattern);

// The pattern over marked text (`HasWordBoundary` holds). `for_search`: only whether the text holds a
// match counts, and '$' also matches before a final line break. `full`: the match must take the whole
// text, so a mark at its end is taken too. A \B that this reading cannot say exactly is refused.
std::string BoundaryMarkedRegex(std::string_view pattern, bool for_search, bool full);

} // namespace glue
} // namespace marlo
