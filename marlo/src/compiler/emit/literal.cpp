// Constant texts of the AST as SQL literals. The order of the tests is the
// order of precedence: a quoted literal first (parameter markers are quoted
// literals and must pass through untouched), then the words, numbers and ISO
// dates and times; whatever is left is a string value, never SQL.
#include "marlo/compiler/literal.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"

#include <cctype>

namespace marlo {

namespace {

bool IsDigit(char c) {
	return c >= '0' && c <= '9';
}

// Digits from `pos`; returns how many.
size_t Digits(const std::string &text, size_t pos) {
	size_t count = 0;
	while (pos + count < text.size() && IsDigit(text[pos + count])) {
		count++;
	}
	return count;
}

bool IsInteger(const std::string &text) {
	size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
	return start < text.size() && Digits(text, start) == text.size() - start;
}

// -?digits[.digits][(e|E)[+-]digits], with a fraction or an exponent.
bool IsDecimal(const std::string &text) {
	size_t pos = (!text.empty() && text[0] == '-') ? 1 : 0;
	size_t whole = Digits(text, pos);
	if (whole == 0) {
		return false;
	}
	pos += whole;
	bool fraction_or_exponent = false;
	if (pos < text.size() && text[pos] == '.') {
		size_t fraction = Digits(text, pos + 1);
		if (fraction == 0) {
			return false;
		}
		pos += 1 + fraction;
		fraction_or_exponent = true;
	}
	if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
		pos++;
		if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
			pos++;
		}
		size_t exponent = Digits(text, pos);
		if (exponent == 0) {
			return false;
		}
		pos += exponent;
		fraction_or_exponent = true;
	}
	return fraction_or_exponent && pos == text.size();
}

// `pattern`: 'd' a digit, any other character itself.
bool Matches(const std::string &text, size_t pos, const char *pattern) {
	for (; *pattern; pattern++, pos++) {
		if (pos >= text.size()) {
			return false;
		}
		if (*pattern == 'd' ? !IsDigit(text[pos]) : text[pos] != *pattern) {
			return false;
		}
	}
	return true;
}

// HH:MM[:SS[.f]] from `pos`; returns the end or npos.
size_t TimeEnd(const std::string &text, size_t pos) {
	if (!Matches(text, pos, "dd:dd")) {
		return std::string::npos;
	}
	pos += 5;
	if (Matches(text, pos, ":dd")) {
		pos += 3;
		if (pos < text.size() && text[pos] == '.') {
			size_t fraction = Digits(text, pos + 1);
			if (fraction == 0) {
				return std::string::npos;
			}
			pos += 1 + fraction;
		}
	}
	return pos;
}

// Z, +HH, +HH:MM or +HHMM at `pos` up to the end.
bool IsZone(const std::string &text, size_t pos) {
	std::string zone = text.substr(pos);
	if (zone == "Z") {
		return true;
	}
	if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) {
		return false;
	}
	return (zone.size() == 3 && Matches(zone, 1, "dd")) || (zone.size() == 6 && Matches(zone, 1, "dd:dd")) ||
	       (zone.size() == 5 && Matches(zone, 1, "dddd"));
}

} // namespace

bool IsQuotedLiteral(const std::string &text) {
	if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') {
		return false;
	}
	for (size_t i = 1; i + 1 < text.size(); i++) {
		if (text[i] == '\'') {
			if (i + 2 >= text.size() || text[i + 1] != '\'') {
				return false;
			}
			i++;
		}
	}
	return true;
}

std::string UnquoteLiteral(const std::string &text) {
	std::string inner;
	for (size_t i = 1; i + 1 < text.size(); i++) {
		inner += text[i];
		if (text[i] == '\'') {
			i++;
		}
	}
	return inner;
}

namespace {

Literal RenderText(const std::string &text) {
	if (IsQuotedLiteral(text)) {
		return {LiteralKind::STRING, text};
	}
	if (text == "True") {
		return {LiteralKind::BOOLEAN, "TRUE"};
	}
	if (text == "False") {
		return {LiteralKind::BOOLEAN, "FALSE"};
	}
	if (text == "null" || text == "NULL" || text == "None") {
		return {LiteralKind::NULL_VALUE, "NULL"};
	}
	if (IsInteger(text)) {
		return {LiteralKind::INTEGER, text};
	}
	if (IsDecimal(text)) {
		return {LiteralKind::DECIMAL, text};
	}
	if (text == "inf") {
		return {LiteralKind::SPECIAL_FLOAT, "'Infinity'::DOUBLE"};
	}
	if (text == "-inf") {
		return {LiteralKind::SPECIAL_FLOAT, "'-Infinity'::DOUBLE"};
	}
	if (text == "nan") {
		return {LiteralKind::SPECIAL_FLOAT, "'NaN'::DOUBLE"};
	}
	if (Matches(text, 0, "dddd-dd-dd")) {
		if (text.size() == 10) {
			return {LiteralKind::DATE, "DATE " + QuoteLiteral(text)};
		}
		if (text[10] == 'T' || text[10] == ' ') {
			size_t end = TimeEnd(text, 11);
			if (end == text.size()) {
				return {LiteralKind::TIMESTAMP, "TIMESTAMP " + QuoteLiteral(text)};
			}
			if (end != std::string::npos && IsZone(text, end)) {
				return {LiteralKind::TIMESTAMP, "TIMESTAMPTZ " + QuoteLiteral(text)};
			}
		}
	}
	if (TimeEnd(text, 0) == text.size() && text.size() >= 8) {
		return {LiteralKind::TIME, "TIME " + QuoteLiteral(text)};
	}
	return {LiteralKind::STRING, QuoteLiteral(text)};
}

} // namespace

Literal RenderLiteral(const std::string &text) {
	Literal literal = RenderText(text);
	// The package fills markers in after compilation, wherever they stand in the text: the value is unknown here.
	if (literal.kind == LiteralKind::STRING && literal.sql.find("__MARLO_PARAM_") != std::string::npos) {
		literal.kind = LiteralKind::PARAMETER;
	}
	return literal;
}

std::string RenderLimit(const std::string &text) {
	if (!text.empty() && Digits(text, 0) == text.size()) {
		return text;
	}
	const std::string prefix = "'__MARLO_PARAM_";
	const std::string suffix = "__'";
	if (text.size() > prefix.size() + suffix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
	    text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
		std::string name = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
		bool identifier = !name.empty() && !IsDigit(name[0]);
		for (char c : name) {
			identifier = identifier && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
		}
		if (identifier) {
			return text;
		}
	}
	throw MarloError("marlo: the query's limit '" + text +
	                 "' is neither a whole number nor a parameter; pass an integer or a Parameter to top/bottom/limit");
}

} // namespace marlo
