/*
 * Parses a compact mapping string into a MappingString and writes one back as text. The prefix
 * picks the form: FK: and FKT: hold one column name, while JT: and JV: hold three fields split by
 * colons and then optional suffixes. Bridge parsing checks the order of the suffix marks, cuts the
 * suffixes off from the end, splits the rest into fields and validates the names. Bad input goes
 * to Refuse, which throws a MarloError quoting the whole string.
 */
#include "marlo/catalog/mapping_string.hpp"

#include "marlo/common/error.hpp"

#include <cstddef>

namespace marlo {

namespace {

constexpr const char *kSuffixMarks = "!#@";

[[noreturn]] void Refuse(const std::string &text, const std::string &reason) {
	throw MarloError("invalid mapping string \"" + text + "\": " + reason);
}

// compare clamps the range to the text's length, so a text shorter than the prefix is simply
// unequal.
bool StartsWith(const std::string &text, const std::string &prefix) {
	return text.compare(0, prefix.size(), prefix) == 0;
}

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
// The callers rely on this to count fields and to report empty names.
std::vector<std::string> Split(const std::string &text, char separator) {
	std::vector<std::string> parts;
	std::size_t start = 0;
	while (true) {
		auto end = text.find(separator, start);
		if (end == std::string::npos) {
			parts.push_back(text.substr(start));
			return parts;
		}
		parts.push_back(text.substr(start, end - start));
		start = end + 1;
	}
}

// Suffix marks are what make a bridge string readable from its end, so no name
// may contain one; in bridge forms ":" separates the fields and is refused too.
void CheckName(const std::string &text, const std::string &what, const std::string &name, bool refuse_colon) {
	if (name.empty()) {
		Refuse(text, "the " + what + " is empty; every name in a mapping string must be non-empty");
	}
	auto bad = name.find_first_of(kSuffixMarks);
	if (bad != std::string::npos) {
		Refuse(text, "the " + what + " \"" + name + "\" contains \"" + std::string(1, name[bad]) +
		                 "\"; table and column names may not contain \"!\", \"#\" or \"@\"");
	}
	if (refuse_colon && name.find(':') != std::string::npos) {
		Refuse(text, "the " + what + " \"" + name +
		                 "\" contains \":\"; names in \"JT:\" and \"JV:\" mappings may not contain \":\"");
	}
}

// Returns the position of the mark in body, or npos if it is absent, which callers use as the test
// for whether the suffix was written.
std::size_t FindOnly(const std::string &text, const std::string &body, char mark) {
	auto first = body.find(mark);
	if (first != std::string::npos && body.find(mark, first + 1) != std::string::npos) {
		Refuse(text, "\"" + std::string(1, mark) +
		                 "\" appears more than once; each suffix is written at most once and names may not "
		                 "contain \"!\", \"#\" or \"@\"");
	}
	return first;
}

MappingString ParseColumnForm(const std::string &text, MappingString::Kind kind, const std::string &prefix) {
	MappingString mapping;
	mapping.kind = kind;
	mapping.column = text.substr(prefix.size());
	// A plain column may legally contain ":"; only the suffix marks are reserved.
	CheckName(text, "column name after \"" + prefix + "\"", mapping.column, false);
	return mapping;
}

// As an example, "JT:t:a:b!i,j#v@q-1" gives table t, source key a, target key b, index columns i
// and j, value column v, a qualified source end, a bare target end and one_target set.
MappingString ParseBridgeForm(const std::string &text, MappingString::Kind kind, const std::string &prefix) {
	MappingString mapping;
	mapping.kind = kind;
	const bool is_value_bridge = kind == MappingString::Kind::JV;
	std::string body = text.substr(prefix.size());

	auto index_at = FindOnly(text, body, '!');
	auto value_at = FindOnly(text, body, '#');
	auto flags_at = FindOnly(text, body, '@');
	// An absent mark fits any order. That is why all three pairs are compared: with no "#", only
	// the "!" and "@" pair can show a wrong order.
	auto before = [](std::size_t a, std::size_t b) {
		return a == std::string::npos || b == std::string::npos || a < b;
	};
	if (!before(index_at, value_at) || !before(index_at, flags_at) || !before(value_at, flags_at)) {
		Refuse(text, "the suffixes are out of order; write them after the last field as \"!index,...\", then "
		             "\"#value_column\", then \"@flags\"");
	}
	if (is_value_bridge && value_at != std::string::npos) {
		Refuse(text, "a \"JV:\" value bridge takes no \"#\" suffix; its value column is the third field");
	}
	if (is_value_bridge && flags_at != std::string::npos) {
		Refuse(text, "a \"JV:\" value bridge takes no \"@\" suffix; only \"JT:\" bridges have qualified ends");
	}

	// Read from the end: flags, then the value column, then the index list; what
	// remains is the prefix's three fields.
	std::string flags;
	std::string value_column;
	std::string index_list;
	// The positions were found in the full body, so the cuts must run from the last suffix to the
	// first; erasing an earlier one first would make the later offsets wrong.
	if (flags_at != std::string::npos) {
		flags = body.substr(flags_at + 1);
		body.erase(flags_at);
	}
	if (value_at != std::string::npos) {
		value_column = body.substr(value_at + 1);
		body.erase(value_at);
	}
	if (index_at != std::string::npos) {
		index_list = body.substr(index_at + 1);
		body.erase(index_at);
	}

	auto fields = Split(body, ':');
	const char *layout = is_value_bridge ? "table:source_key:value_column" : "table:source_key:target_key";
	// The suffixes are already gone, so a colon inside one does not add to this count; CheckName
	// refuses it further down.
	if (fields.size() != 3) {
		Refuse(text, "a \"" + prefix + "\" mapping has three fields after the prefix (" + layout + "), found " +
		                 std::to_string(fields.size()) +
		                 "; names in bridge mappings may not contain \":\", \"!\", \"#\" or \"@\"");
	}
	mapping.table = fields[0];
	mapping.source_key = fields[1];
	CheckName(text, "table name", mapping.table, true);
	CheckName(text, "source key column", mapping.source_key, true);
	if (is_value_bridge) {
		mapping.value_column = fields[2];
		CheckName(text, "value column", mapping.value_column, true);
	} else {
		mapping.target_key = fields[2];
		CheckName(text, "target key column", mapping.target_key, true);
	}

	if (index_at != std::string::npos) {
		if (index_list.empty()) {
			Refuse(text, "the \"!\" suffix lists no index column; leave it out when there is none");
		}
		mapping.index_columns = Split(index_list, ',');
		for (const auto &column : mapping.index_columns) {
			CheckName(text, "index column", column, true);
		}
	}
	// Tests the mark's position and not the text after it, so a "#" with nothing behind it is
	// refused as an empty name instead of passing as no suffix.
	if (value_at != std::string::npos) {
		mapping.value_column = value_column;
		CheckName(text, "value column after \"#\"", mapping.value_column, true);
	}
	if (flags_at != std::string::npos) {
		// The length is tested first so that flags[0] and flags[1] exist when they are read.
		if (flags.size() < 2 || flags.size() > 3 || (flags[0] != 'q' && flags[0] != '-') ||
		    (flags[1] != 'q' && flags[1] != '-') || (flags.size() == 3 && flags[2] != '1')) {
			Refuse(text, "the \"@\" suffix must be two flags, each \"q\" (qualified) or \"-\" (bare), source end "
			             "first, then \"1\" when each source holds one target; got \"" +
			                 flags + "\"");
		}
		// Only the two-character form is refused. "@--1" stays valid, because it still says that
		// each source holds one target.
		if (flags == "--") {
			Refuse(text, "\"@--\" marks no qualified end; leave the \"@\" suffix out when both ends are bare");
		}
		mapping.source_qualified = flags[0] == 'q';
		mapping.target_qualified = flags[1] == 'q';
		mapping.one_target = flags.size() == 3;
	}
	return mapping;
}

} // namespace

const char *MappingKindPrefix(MappingString::Kind kind) {
	switch (kind) {
	case MappingString::Kind::FK:
		return "FK:";
	case MappingString::Kind::FKT:
		return "FKT:";
	case MappingString::Kind::JT:
		return "JT:";
	case MappingString::Kind::JV:
		return "JV:";
	}
	return "";
}

MappingString MappingString::Parse(const std::string &text) {
	// The colon is part of each prefix, so "FKT:x" does not match "FK:" and the order of the kinds
	// does not matter.
	for (auto kind : {Kind::FK, Kind::FKT, Kind::JT, Kind::JV}) {
		std::string prefix = MappingKindPrefix(kind);
		if (!StartsWith(text, prefix)) {
			continue;
		}
		if (kind == Kind::FK || kind == Kind::FKT) {
			return ParseColumnForm(text, kind, prefix);
		}
		return ParseBridgeForm(text, kind, prefix);
	}
	Refuse(text, "unknown form; a mapping string starts with \"FK:\", \"FKT:\", \"JT:\" or \"JV:\"");
}

// Does not validate: a field set by hand to a name that holds a mark or a colon is written as it
// is and may not parse back.
std::string MappingString::ToString() const {
	std::string out = MappingKindPrefix(kind);
	if (kind == Kind::FK || kind == Kind::FKT) {
		return out + column;
	}
	out += table + ":" + source_key + ":" + (kind == Kind::JV ? value_column : target_key);
	if (!index_columns.empty()) {
		out += "!";
		for (std::size_t i = 0; i < index_columns.size(); i++) {
			out += (i ? "," : "") + index_columns[i];
		}
	}
	// A JV mapping has already written value_column as its third field, and the parser refuses "#"
	// and "@" there, so only JT writes them.
	if (kind == Kind::JT) {
		if (!value_column.empty()) {
			out += "#" + value_column;
		}
		// With no flag set the suffix is left out, since "@--" would not parse. one_target alone
		// writes "@--1".
		if (source_qualified || target_qualified || one_target) {
			out += "@";
			out += source_qualified ? 'q' : '-';
			out += target_qualified ? 'q' : '-';
			if (one_target) {
				out += '1';
			}
		}
	}
	return out;
}

} // namespace marlo
