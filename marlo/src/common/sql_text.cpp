#include "marlo/common/sql_text.hpp"

namespace marlo {

namespace {

std::string WrapDoubling(const std::string &text, char quote) {
	std::string out;
	out.reserve(text.size() + 2);
	out.push_back(quote);
	for (char c : text) {
		if (c == quote) {
			out.push_back(quote);
		}
		out.push_back(c);
	}
	out.push_back(quote);
	return out;
}

// Where the quoted token that starts at `begin` (a quote character) ends, one past its closing
// quote; doubled quotes inside belong to the token. `inside` receives the token's text unquoted.
size_t QuotedTokenEnd(const std::string &text, size_t begin, std::string *inside) {
	char quote = text[begin];
	size_t at = begin + 1;
	while (at < text.size()) {
		if (text[at] == quote) {
			if (at + 1 < text.size() && text[at + 1] == quote) {
				if (inside) {
					inside->push_back(quote);
				}
				at += 2;
				continue;
			}
			return at + 1;
		}
		if (inside) {
			inside->push_back(text[at]);
		}
		at++;
	}
	return text.size();
}

// Calls `found(begin, end)` for each reference "alias"."<column>" outside string literals, `end` one
// past the reference. With a `column`, only that column, and never inside a longer dotted name; with
// none, every read of the alias: any member, "alias".*, or a longer dotted name starting with it.
template <class F>
void ForEachColumnReference(const std::string &text, const std::string &alias, const std::string *column, F &&found) {
	size_t at = 0;
	while (at < text.size()) {
		char c = text[at];
		if (c == '\'') {
			at = QuotedTokenEnd(text, at, nullptr);
			continue;
		}
		if (c != '"') {
			at++;
			continue;
		}
		std::string name;
		size_t end = QuotedTokenEnd(text, at, &name);
		bool qualified = at > 0 && text[at - 1] == '.';
		if (qualified || name != alias || end >= text.size() || text[end] != '.') {
			at = end;
			continue;
		}
		if (end + 1 >= text.size() || text[end + 1] != '"') {
			// "alias".* or an unquoted member: a read, never a reference to replace.
			if (!column) {
				found(at, end + 1);
			}
			at = end + 1;
			continue;
		}
		std::string member;
		size_t member_end = QuotedTokenEnd(text, end + 1, &member);
		bool longer = member_end < text.size() && text[member_end] == '.';
		// A longer dotted name is a read in a shape this scan does not take apart: never replaced.
		if (!column || (!longer && member == *column)) {
			found(at, member_end);
		}
		at = member_end;
	}
}

} // namespace

std::string ReplaceColumnReference(const std::string &text, const std::string &alias, const std::string &column,
                                   const std::string &replacement, size_t &replaced) {
	std::string out;
	size_t copied = 0;
	replaced = 0;
	ForEachColumnReference(text, alias, &column, [&](size_t begin, size_t end) {
		out.append(text, copied, begin - copied);
		out += replacement;
		copied = end;
		replaced++;
	});
	out.append(text, copied, std::string::npos);
	return out;
}

bool ReadsAlias(const std::string &text, const std::string &alias) {
	bool reads = false;
	ForEachColumnReference(text, alias, nullptr, [&](size_t, size_t) { reads = true; });
	return reads;
}

std::string QuoteIdentifier(const std::string &name) {
	return WrapDoubling(name, '"');
}

std::string UnquoteIdentifierText(const std::string &quoted) {
	std::string name;
	for (size_t i = 1; i + 1 < quoted.size(); i++) {
		name += quoted[i];
		if (quoted[i] == '"') {
			i++;
		}
	}
	return name;
}

std::string QuoteLiteral(const std::string &text) {
	return WrapDoubling(text, '\'');
}

} // namespace marlo
