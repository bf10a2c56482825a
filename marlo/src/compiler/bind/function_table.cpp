// The allow-list of function names. A name either passes through under its
// DuckDB spelling (lower case), maps to another form with the meaning the
// package documents, or is refused. Argument counts are checked for the mapped
// forms, whose SQL would otherwise go wrong silently when an argument is missing.
#include "marlo/compiler/functions.hpp"
#include "marlo/common/text.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/literal.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>

namespace marlo {

namespace {

std::string Join(const std::vector<std::string> &items, const std::string &separator = ", ") {
	std::string out;
	for (size_t i = 0; i < items.size(); i++) {
		out += (i ? separator : "") + items[i];
	}
	return out;
}

const std::set<std::string> &PassThrough() {
	static const std::set<std::string> names = {
	    // math
	    "floor", "ceil", "abs", "sqrt", "exp", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh",
	    "isnan", "isinf", "ln", "log10", "log2", "sign", "acosh", "asinh", "atanh", "cbrt", "cot",
	    "gamma", "lgamma", "pow", "radians", "degrees", "pi", "random", "least", "greatest", "coalesce",
	    // strings
	    "length", "lower", "upper", "replace", "split_part", "contains", "substring", "instr", "left", "right",
	    "md5", "sha256", "reverse", "repeat", "ascii",
	    // regex, numbers
	    "regexp_extract", "regexp_escape", "regexp_split_to_array", "hash",
	    // geometry (DuckDB's spatial extension)
	    "st_point", "st_distance", "st_area", "st_intersects", "st_centroid", "st_asgeojson", "st_astext",
	    "st_boundary", "st_buffer", "st_contains", "st_equals", "st_x", "st_y",
	    // enum, system
	    "enum_range", "enum_first", "enum_last", "enum_code", "current_query", "current_schema", "current_user",
	    "version", "txid_current",
	    // lists
	    "list_value", "list_append", "list_prepend", "list_concat", "list_slice", "list_sort",
	    "list_contains", "list_position", "list_reverse", "list_dot_product", "list_inner_product",
	    "list_cosine_similarity", "list_distance",
	    // maps, structs, unions, JSON
	    "map", "map_keys", "map_values", "map_from_entries", "map_entries",
	    "struct_extract", "union_extract", "union_tag", "json_extract", "json_extract_string", "json_array",
	    "json_valid", "json_type", "json_structure", "json_keys",
	    // date and time
	    "year", "month", "day", "now", "current_date", "current_time", "date_trunc", "date_diff", "age", "epoch",
	    "strftime", "strptime",
	    // bits, blobs, grouping
	    "bit_count", "encode", "base64", "from_base64", "hex", "unhex",
	    "grouping", "grouping_id"};
	return names;
}

const char *const kUtcNow = "make_timestamp(epoch_us(now()))";

using Mapper = std::function<std::string(const Record &, const std::vector<std::string> &)>;

struct MappedFunction {
	int min_args;
	int max_args;
	Mapper render;
};

std::string Call(const std::string &name, const std::vector<std::string> &args) {
	return name + "(" + Join(args) + ")";
}

Mapper Renamed(const std::string &name) {
	return [name](const Record &, const std::vector<std::string> &args) { return Call(name, args); };
}

Mapper Infix(const std::string &op) {
	return [op](const Record &, const std::vector<std::string> &args) {
		return "(" + args[0] + " " + op + " " + args[1] + ")";
	};
}

// A call that is missing as soon as one of its arguments is: the SQL function itself would pass over
// a NULL and answer from the other arguments.
Mapper MissingIfAnyMissing(const std::string &name, size_t first_checked = 0) {
	return [name, first_checked](const Record &, const std::vector<std::string> &args) {
		std::vector<std::string> tests;
		for (size_t i = first_checked; i < args.size(); i++) {
			tests.push_back("(" + args[i] + ") IS NULL");
		}
		if (tests.empty()) {
			return Call(name, args);
		}
		return "(CASE WHEN " + Join(tests, " OR ") + " THEN NULL ELSE " + Call(name, args) + " END)";
	};
}

// Whether the record nests at least `levels` deep (itself counting as one level), looking no deeper.
bool NestsAtLeast(const Record &record, int levels) {
	if (levels <= 1) {
		return true;
	}
	for (size_t i = 0; i < record.ChildCount(); i++) {
		if (NestsAtLeast(record.Child(i), levels - 1)) {
			return true;
		}
	}
	return false;
}

// A mapped form that writes an argument more than once. Over columns, constants and calls of those the
// text is repeated as it stands; when an argument is a call over calls, every argument is bound once, as a
// field of a one-element list's struct, and the form reads the fields: otherwise each level of nesting
// would multiply the text of all the levels below it.
Mapper WrittenOnce(Mapper form) {
	return [form](const Record &record, const std::vector<std::string> &args) {
		bool nested = false;
		for (size_t i = 0; i < record.ChildCount(); i++) {
			nested = nested || NestsAtLeast(record.Child(i), 3);
		}
		if (!nested) {
			return form(record, args);
		}
		std::vector<std::string> fields;
		std::vector<std::string> names;
		for (size_t i = 0; i < args.size(); i++) {
			fields.push_back("'a" + std::to_string(i) + "': " + args[i]);
			names.push_back("__marlo_args.a" + std::to_string(i));
		}
		return "list_transform([{" + Join(fields) + "}], lambda __marlo_args: " + form(record, names) + ")[1]";
	};
}

// Texts joined by DuckDB's || operator, which is missing as soon as one side is and otherwise reads
// every argument as concat does. Each argument is written once, so nested calls stay linear in size.
std::string Chained(const std::vector<std::string> &parts, const std::string &separator) {
	std::string out = "(";
	for (size_t i = 0; i < parts.size(); i++) {
		if (i > 0) {
			out += separator.empty() ? " || " : " || (" + separator + ") || ";
		}
		out += "(" + parts[i] + ")";
	}
	return out + ")";
}

Mapper Concatenated() {
	return [](const Record &, const std::vector<std::string> &args) { return Chained(args, ""); };
}

// join(separator, item, ...): the separator comes first; a missing item makes the whole text missing.
// One item keeps concat_ws, which gives it as text.
Mapper JoinedWith() {
	return [](const Record &record, const std::vector<std::string> &args) {
		if (args.size() < 3) {
			return WrittenOnce(MissingIfAnyMissing("concat_ws", 1))(record, args);
		}
		return Chained(std::vector<std::string>(args.begin() + 1, args.end()), args[0]);
	};
}

// Python's whitespace (what str.strip() removes), for the trims given no characters: DuckDB's own
// remove blanks only.
const char *const kWhitespace = "\t\n\v\f\r\x1c\x1d\x1e\x1f \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004"
                                "\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";

Mapper Trim(const std::string &name) {
	return [name](const Record &, const std::vector<std::string> &args) {
		if (args.size() == 2) {
			return Call(name, args);
		}
		return Call(name, {args[0], QuoteLiteral(kWhitespace)});
	};
}

// Padding never shortens: a string already as wide as the width comes back whole. The width is
// cast because DuckDB binds a 32-bit width only.
Mapper Pad(const std::string &name) {
	return WrittenOnce([name](const Record &, const std::vector<std::string> &a) {
		return name + "(" + a[0] + ", CAST(CASE WHEN length(" + a[0] + ") > (" + a[1] + ") THEN length(" + a[0] +
		       ") ELSE (" + a[1] + ") END AS INTEGER), " + a[2] + ")";
	});
}

// DuckDB's function of this name binds a 32-bit integer only; an Integer property is 64 bits wide.
Mapper WithInteger(const std::string &name) {
	return [name](const Record &, const std::vector<std::string> &a) {
		return name + "(CAST(" + a[0] + " AS INTEGER))";
	};
}

Mapper Cast(const std::string &type, bool try_cast) {
	return [type, try_cast](const Record &, const std::vector<std::string> &args) {
		return std::string(try_cast ? "TRY_CAST(" : "CAST(") + args[0] + " AS " + type + ")";
	};
}

// The two marks at each word boundary of a text that a pattern with \b or \B reads, U+FDD0 U+FDD1: the
// patterns that marlo_regex and its kin write for such a pattern step over them (src/duckdb/regex_boundaries.hpp).
const std::string kWordMarks = "\xEF\xB7\x90\xEF\xB7\x91";
const std::string kWordMarkClass = "'[\\x{fdd0}\\x{fdd1}]'";
const std::string kWordMembers = "\\p{L}\\p{N}_";

// The text that the host-named pattern `pattern` reads: marked at its word boundaries when the pattern
// holds \b or \B, else as it is. A text holding a mark itself is refused then.
std::string PatternText(const std::string &text, const std::string &pattern) {
	const std::string w = kWordMembers;
	const std::string marked = "regexp_replace(regexp_replace(regexp_replace(regexp_replace(" + text + ", '([" + w +
	                           "])([^" + w + "])', '\\1" + kWordMarks + "\\2', 'g'), '([^" + w + kWordMarks +
	                           "])([" + w + "])', '\\1" + kWordMarks + "\\2', 'g'), '^([" + w + "])', '" + kWordMarks +
	                           "\\1'), '([" + w + "])\\z', '\\1" + kWordMarks + "')";
	return "(CASE WHEN NOT marlo_regex_marks(" + pattern + ") THEN " + text + " WHEN regexp_matches(" + text + ", " +
	       kWordMarkClass + ") THEN error('marlo: a text holding the noncharacter U+FDD0 or U+FDD1 cannot be "
	       "matched with a pattern that uses \\b or \\B') ELSE " + marked + " END)";
}

// What a call over marked text gives back (a text, or a `list` of texts), its marks removed.
std::string Unmarked(const std::string &result, const std::string &pattern, bool list) {
	const std::string strip = list ? "list_transform(" + result + ", lambda marlo_piece: regexp_replace(marlo_piece, " +
	                                     kWordMarkClass + ", '', 'g'))"
	                               : "regexp_replace(" + result + ", " + kWordMarkClass + ", '', 'g')";
	return "(CASE WHEN marlo_regex_marks(" + pattern + ") THEN " + strip + " ELSE " + result + " END)";
}

// A regular-expression call whose second argument, the pattern, goes through `reader` (and is then
// wrapped in `before` ... `after`) and whose first, the text, is read as the pattern needs it; the other
// arguments stay where they are. `unmarked`: the call gives back texts (a list of them with `list`).
Mapper HostPattern(const std::string &open, const std::string &close, const std::string &reader = "marlo_regex",
                   const std::string &before = "", const std::string &after = "", bool unmarked = false,
                   bool list = false) {
	return WrittenOnce([=](const Record &, const std::vector<std::string> &a) {
		std::vector<std::string> args = a;
		args[0] = PatternText(a[0], a[1]);
		args[1] = before + reader + "(" + a[1] + ")" + after;
		std::string call = open + Join(args) + close;
		return unmarked ? Unmarked(call, a[1], list) : call;
	});
}

// An integer parsed from text. DuckDB's cast rounds a text with a fraction or an exponent ('2.5',
// '15e-1') to an integer, and reads a sign with nothing but blanks around it ('- ') as zero; such a
// text is no integer and parses to NULL.
Mapper ParseInteger(const std::string &type) {
	return WrittenOnce([type](const Record &, const std::vector<std::string> &a) {
		return "(CASE WHEN regexp_matches(CAST(" + a[0] + " AS VARCHAR), '^\\s*[+-]?[0-9_]*(\\.|[eE])') OR NOT "
		       "regexp_matches(CAST(" + a[0] + " AS VARCHAR), '[0-9]') THEN NULL ELSE TRY_CAST(" + a[0] + " AS " +
		       type + ") END)";
	});
}

// A SQL type name: words, an optional (p[, s]) and list brackets; nothing else
// can stand in the text, so it cannot end the CAST.
bool IsTypeName(const std::string &text) {
	size_t pos = 0;
	auto word = [&]() {
		size_t start = pos;
		while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_')) {
			pos++;
		}
		return pos > start;
	};
	if (!word() || std::isdigit(static_cast<unsigned char>(text[0]))) {
		return false;
	}
	while (pos < text.size() && text[pos] == ' ') {
		pos++;
		if (!word()) {
			return false;
		}
	}
	if (pos < text.size() && text[pos] == '(') {
		pos++;
		for (int part = 0; part < 2; part++) {
			while (pos < text.size() && text[pos] == ' ') {
				pos++;
			}
			size_t start = pos;
			while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
				pos++;
			}
			if (pos == start) {
				return false;
			}
			while (pos < text.size() && text[pos] == ' ') {
				pos++;
			}
			if (part == 0 && pos < text.size() && text[pos] == ',') {
				pos++;
				continue;
			}
			break;
		}
		if (pos >= text.size() || text[pos] != ')') {
			return false;
		}
		pos++;
	}
	while (pos + 1 < text.size() && text[pos] == '[' && text[pos + 1] == ']') {
		pos += 2;
	}
	return pos == text.size();
}

// The text of a string constant argument, for the arguments that become SQL
// syntax (type names, field names) rather than values.
std::string ConstantText(const Record &call, size_t index, const char *what) {
	if (index < call.ChildCount()) {
		const Record &arg = call.Child(index);
		if (arg.Kind() == RecordKind::CONSTANT && arg.Name().empty() && IsQuotedLiteral(arg.Value())) {
			return UnquoteLiteral(arg.Value());
		}
	}
	throw MarloError("marlo: argument " + std::to_string(index + 1) + " of " + call.Name() + "(...) must be " + what +
	                 " written as a string constant");
}

Mapper CastByName(bool try_cast) {
	return [try_cast](const Record &call, const std::vector<std::string> &args) {
		std::string type = ConstantText(call, 1, "a type name");
		if (!IsTypeName(type)) {
			throw MarloError("marlo: " + call.Name() + "(...) names the type '" + type +
			                 "', which is not a SQL type name (e.g. 'INTEGER', 'DECIMAL(10, 2)', 'VARCHAR[]')");
		}
		return std::string(try_cast ? "TRY_CAST(" : "CAST(") + args[0] + " AS " + ToUpper(type) + ")";
	};
}

Mapper Decimal(bool try_cast) {
	return [try_cast](const Record &call, const std::vector<std::string> &args) {
		for (size_t i = 1; i < 3; i++) {
			if (args[i].empty() || !std::all_of(args[i].begin(), args[i].end(),
			                                     [](unsigned char c) { return std::isdigit(c); })) {
				throw MarloError("marlo: " + call.Name() + "(...) needs whole numbers for precision and scale");
			}
		}
		const std::string type = "DECIMAL(" + args[1] + ", " + args[2] + ")";
		if (!try_cast) {
			return "CAST(" + args[0] + " AS " + type + ")";
		}
		// DuckDB reads a sign with nothing but blanks around it ('- ') as zero; a text without a digit
		// is no number.
		return WrittenOnce([type](const Record &, const std::vector<std::string> &a) {
			return "(CASE WHEN regexp_matches(CAST(" + a[0] + " AS VARCHAR), '[0-9]') THEN TRY_CAST(" + a[0] + " AS " +
			       type + ") END)";
		})(call, args);
	};
}

// name/value pairs: names are string constants, written as the form wants them.
Mapper Pairs(const std::string &function, bool names_as_identifiers) {
	return [function, names_as_identifiers](const Record &call, const std::vector<std::string> &args) {
		if (args.size() % 2 != 0) {
			throw MarloError("marlo: " + call.Name() + "(...) takes name/value pairs but got " +
			                 std::to_string(args.size()) + " arguments");
		}
		std::vector<std::string> parts;
		for (size_t i = 0; i < args.size(); i += 2) {
			std::string name = ConstantText(call, i, "a field name");
			parts.push_back(names_as_identifiers ? QuoteIdentifier(name) + " := " + args[i + 1]
			                                     : QuoteLiteral(name) + ", " + args[i + 1]);
		}
		return function + "(" + Join(parts) + ")";
	};
}

const std::map<std::string, MappedFunction> &Mapped() {
	static const std::map<std::string, MappedFunction> table = {
	    {"log", {1, 1, Renamed("ln")}},
	    // greatest and least pass over NULLs: a missing value would come back as a bound.
	    {"clip", {3, 3, WrittenOnce([](const Record &, const std::vector<std::string> &a) {
		          return "(CASE WHEN (" + a[0] + ") IS NULL THEN NULL ELSE greatest(" + a[1] + ", least(" + a[0] +
		                 ", " + a[2] + ")) END)";
	          })}},
	    // DuckDB's cardinality takes maps only; the engine's own answers lists and arrays too.
	    {"cardinality", {1, 1, Renamed("marlo_cardinality")}},
	    // DuckDB's list_distinct drops a missing element; like SQL's DISTINCT, one is kept.
	    {"list_distinct", {1, 1, WrittenOnce([](const Record &, const std::vector<std::string> &a) {
		                   return "(CASE WHEN len(" + a[0] + ") > list_count(" + a[0] + ") THEN list_append(list_distinct(" +
		                          a[0] + "), NULL) ELSE list_distinct(" + a[0] + ") END)";
	                   })}},
	    // DuckDB's element_at gives the value inside a list ([] for an absent key); the value itself is meant.
	    {"element_at", {2, 2, Renamed("map_extract_value")}},
	    // greatest and least pass over a NULL: a missing value would come back as the other one.
	    {"maximum", {2, 2, WrittenOnce(MissingIfAnyMissing("greatest"))}},
	    {"minimum", {2, 2, WrittenOnce(MissingIfAnyMissing("least"))}},
	    {"factorial", {1, 1, WithInteger("factorial")}},
	    {"round", {2, 2, [](const Record &, const std::vector<std::string> &a) {
		           return "round(" + a[0] + ", CAST(" + a[1] + " AS INTEGER))";
	           }}},
	    {"modulo", {2, 2, [](const Record &, const std::vector<std::string> &a) { return "(" + a[0] + " % " + a[1] + ")"; }}},
	    // Equal values are close whatever the tolerance: the difference of two equal infinities is NaN.
	    {"isclose", {3, 3, WrittenOnce([](const Record &, const std::vector<std::string> &a) {
		             return "((" + a[0] + ") = (" + a[1] + ") OR abs(" + a[0] + " - " + a[1] + ") <= " + a[2] + ")";
	             })}},
	    {"urand", {0, 0, Renamed("random")}},
	    {"bitwise_and", {2, 2, [](const Record &, const std::vector<std::string> &a) { return "(" + a[0] + " & " + a[1] + ")"; }}},
	    {"bitwise_or", {2, 2, [](const Record &, const std::vector<std::string> &a) { return "(" + a[0] + " | " + a[1] + ")"; }}},
	    {"bitwise_xor", {2, 2, Renamed("xor")}},
	    {"bitwise_not", {1, 1, [](const Record &, const std::vector<std::string> &a) { return "(~" + a[0] + ")"; }}},
	    {"bitwise_shift_left", {2, 2, [](const Record &, const std::vector<std::string> &a) { return "(" + a[0] + " << " + a[1] + ")"; }}},
	    {"bitwise_shift_right", {2, 2, [](const Record &, const std::vector<std::string> &a) { return "(" + a[0] + " >> " + a[1] + ")"; }}},
	    // DuckDB has these as operators only.
	    {"like", {2, 2, Infix("LIKE")}},
	    {"ilike", {2, 2, Infix("ILIKE")}},
	    // DuckDB's GLOB matches bytes; the engine's matches characters.
	    {"glob", {2, 2, Renamed("marlo_glob")}},
	    // DuckDB has no soundex of its own; the engine registers one.
	    {"soundex", {1, 1, Renamed("marlo_soundex")}},
	    // Great-circle distance in kilometres between two points given in degrees.
	    {"haversine", {4, 4, WrittenOnce([](const Record &, const std::vector<std::string> &a) {
		               return "(2 * 6371.0 * asin(sqrt(pow(sin(radians((" + a[2] + ") - (" + a[0] +
		                      ")) / 2), 2) + cos(radians(" + a[0] + ")) * cos(radians(" + a[2] +
		                      ")) * pow(sin(radians((" + a[3] + ") - (" + a[1] + ")) / 2), 2))))";
	               })}},
	    {"strip", {1, 1, Trim("trim")}},
	    {"trim", {1, 2, Trim("trim")}},
	    {"ltrim", {1, 2, Trim("ltrim")}},
	    {"rtrim", {1, 2, Trim("rtrim")}},
	    {"concat", {2, 1000, Concatenated()}},
	    {"levenshtein", {2, 2, Renamed("marlo_levenshtein")}},
	    {"lpad", {3, 3, Pad("lpad")}},
	    {"rpad", {3, 3, Pad("rpad")}},
	    {"chr", {1, 1, WithInteger("chr")}},
	    // DuckDB binds a 32-bit bit index and state only; an Integer property is 64 bits wide.
	    {"get_bit", {2, 2, [](const Record &, const std::vector<std::string> &a) {
		             return "get_bit(" + a[0] + ", CAST(" + a[1] + " AS INTEGER))";
	             }}},
	    // DuckDB's bit_position misses a match that starts inside a partial match ('101' in '1101' gives 0):
	    // the first occurrence is found in the bits' text instead.
	    {"bit_position", {2, 2, [](const Record &, const std::vector<std::string> &a) {
		                  return "instr(CAST(CAST(" + a[1] + " AS BIT) AS VARCHAR), CAST(CAST(" + a[0] +
		                         " AS BIT) AS VARCHAR))";
	                  }}},
	    {"set_bit", {3, 3, [](const Record &, const std::vector<std::string> &a) {
		             return "set_bit(" + a[0] + ", CAST(" + a[1] + " AS INTEGER), CAST(" + a[2] + " AS INTEGER))";
	             }}},
	    {"startswith", {2, 2, Renamed("starts_with")}},
	    {"endswith", {2, 2, Renamed("ends_with")}},
	    {"split", {2, 2, Renamed("string_split")}},
	    {"join", {1, 1000, JoinedWith()}},
	    // The host-named regular-expression functions read their patterns as the host does (marlo_regex;
	    // marlo_regex_search where only the presence of a match counts).
	    {"regex_match", {2, 2, HostPattern("regexp_matches(", ")", "marlo_regex_search")}},
	    {"regex_search", {2, 2, HostPattern("regexp_matches(", ")", "marlo_regex_search")}},
	    {"regex_match_anchored",
	     {2, 2, HostPattern("regexp_matches(", ")", "marlo_regex_search", "'^(?:' || ", " || ')'")}},
	    {"regex_fullmatch", {2, 2, HostPattern("regexp_full_match(", ")", "marlo_regex_full")}},
	    {"regex_findall", {2, 2, HostPattern("regexp_extract_all(", ")", "marlo_regex", "", "", true, true)}},
	    {"regex_sub", {3, 3, WrittenOnce([](const Record &, const std::vector<std::string> &a) {
		               return Unmarked("regexp_replace(" + PatternText(a[0], a[1]) + ", marlo_regex(" + a[1] +
		                                   "), marlo_regex_replacement(" + a[2] + "), 'g')",
		                               a[1], false);
	               })}},
	    {"cast", {2, 2, CastByName(false)}},
	    {"try_cast", {2, 2, CastByName(true)}},
	    {"float", {1, 1, Cast("DOUBLE", false)}},
	    {"parse_float", {1, 1, Cast("DOUBLE", true)}},
	    {"parse_int64", {1, 1, ParseInteger("BIGINT")}},
	    {"parse_int128", {1, 1, ParseInteger("HUGEINT")}},
	    {"parse_uuid", {1, 1, Cast("UUID", true)}},
	    {"uuid_to_string", {1, 1, Cast("VARCHAR", false)}},
	    {"decimal", {3, 3, Decimal(false)}},
	    {"parse_decimal", {3, 3, Decimal(true)}},
	    // The current instant as DateTime columns hold theirs, the TIMESTAMP of its UTC wall time. DuckDB's
	    // now() is a TIMESTAMPTZ, and comparing one with a TIMESTAMP casts the TIMESTAMP in the session's
	    // TimeZone: east of UTC a row hours ahead of now would count as past. age() of one value measures
	    // from this instant too, where DuckDB's measures from midnight of the session's current date.
	    {"now", {0, 0, [](const Record &, const std::vector<std::string> &) { return std::string(kUtcNow); }}},
	    {"age", {1, 2, [](const Record &, const std::vector<std::string> &a) {
		         return a.size() == 1 ? "age(" + std::string(kUtcNow) + ", " + a[0] + ")" : Call("age", a);
	         }}},
	    // A format with %z or %Z makes DuckDB's strptime a TIMESTAMPTZ, which would meet DateTime columns in the
	    // session's TimeZone as now() would: the parsed instant is read as its UTC wall time, and a TIMESTAMP,
	    // whose epoch is its own wall time, stays as it is.
	    {"strptime", {2, 2, [](const Record &, const std::vector<std::string> &a) {
		              return "make_timestamp(epoch_us(strptime(" + Join(a) + ")))";
	              }}},
	    {"days", {1, 1, Renamed("to_days")}},
	    {"hours", {1, 1, Renamed("to_hours")}},
	    {"minutes", {1, 1, Renamed("to_minutes")}},
	    {"seconds", {1, 1, Renamed("to_seconds")}},
	    {"milliseconds", {1, 1, Renamed("to_milliseconds")}},
	    {"microseconds", {1, 1, Renamed("to_microseconds")}},
	    {"weeks", {1, 1, Renamed("to_weeks")}},
	    {"months", {1, 1, Renamed("to_months")}},
	    {"years", {1, 1, Renamed("to_years")}},
	    {"struct_pack", {0, 1000, Pairs("struct_pack", true)}},
	    {"json_object", {0, 1000, Pairs("json_object", false)}},
	    {"union_value", {2, 2, Pairs("union_value", true)}},
	    {"decode", {2, 2, [](const Record &call, const std::vector<std::string> &a) {
		            if (ToLower(ConstantText(call, 1, "an encoding")) != "utf-8") {
			            throw MarloError("marlo: decode(...) supports only the encoding 'utf-8'");
		            }
		            return "decode(" + a[0] + ")";
	            }}},
	};
	return table;
}

} // namespace

std::string RenderScalarFunction(const Record &call, const std::vector<std::string> &arguments) {
	std::string name = ToLower(call.Name());
	auto mapped = Mapped().find(name);
	if (mapped != Mapped().end()) {
		int count = static_cast<int>(arguments.size());
		if (count < mapped->second.min_args || count > mapped->second.max_args) {
			throw MarloError("marlo: " + call.Name() + "(...) takes " + std::to_string(mapped->second.min_args) +
			                 (mapped->second.max_args != mapped->second.min_args ? " or more" : "") +
			                 " argument(s) but got " + std::to_string(count));
		}
		return mapped->second.render(call, arguments);
	}
	if (PassThrough().count(name)) {
		return Call(name, arguments);
	}
	throw MarloError("marlo: unknown function '" + call.Name() +
	                 "': it is not among the functions this engine compiles; use a function of the standard library "
	                 "or raw_source(...) for plain SQL");
}

std::string AggregateSqlName(const std::string &name) {
	static const std::map<std::string, std::string> aggregates = {
	    {"count", "COUNT"},
	    {"sum", "SUM"},
	    {"min", "MIN"},
	    {"max", "MAX"},
	    {"avg", "AVG"},
	    {"product", "product"},
	    {"stddev_samp", "stddev_samp"},
	    {"stddev_pop", "stddev_pop"},
	    {"var_pop", "var_pop"},
	    {"var_samp", "var_samp"},
	    {"string_join", "string_agg"},
	    {"median", "median"},
	    {"mode", "mode"},
	    {"entropy", "entropy"},
	    {"approx_count_distinct", "approx_count_distinct"},
	};
	auto found = aggregates.find(name);
	return found == aggregates.end() ? std::string() : found->second;
}

bool IsWindowFunctionName(const std::string &name) {
	static const std::set<std::string> windows = {
	    "rank",      "dense_rank", "row_number", "percent_rank", "cume_dist", "first_value", "last_value",
	    "nth_value", "cumsum_asc", "cummax_asc", "cummin_asc",  "sum_over",  "avg_over",    "min_over",
	    "max_over",  "count_over", "lag",        "lead",         "top",       "bottom",      "sort_keys"};
	return windows.count(name) > 0 || name.rfind("sort_key_", 0) == 0 || name.rfind("cumsum", 0) == 0 ||
	       name.rfind("cummax", 0) == 0 || name.rfind("cummin", 0) == 0;
}

} // namespace marlo
