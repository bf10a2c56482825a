// Rendering of the AST's constant texts as SQL literals. Nothing decoded from
// the AST reaches SQL unparsed: a text is a well-formed string literal (kept,
// which keeps parameter markers intact), a boolean, NULL, a number, a date or
// time of ISO form, or else becomes a quoted string.
#pragma once

#include <string>

namespace marlo {

enum class LiteralKind {
	STRING,
	BOOLEAN,
	NULL_VALUE,
	INTEGER,
	DECIMAL,
	SPECIAL_FLOAT,
	DATE,
	TIME,
	TIMESTAMP,
	// A string holding the package's parameter marker: its value is known only once the package fills it in.
	PARAMETER,
};

struct Literal {
	LiteralKind kind;
	std::string sql;
};

Literal RenderLiteral(const std::string &text);

// True for 'text' with every inner quote doubled.
bool IsQuotedLiteral(const std::string &text);
// The text inside a quoted literal, inner quotes undoubled.
std::string UnquoteLiteral(const std::string &text);

// A LIMIT value: decimal digits or a quoted parameter marker; refused otherwise.
std::string RenderLimit(const std::string &text);

} // namespace marlo
