/*
 * Keeps the rows of a view's tables in memory and, on a read, writes one SQL query that computes
 * the view from them. A factory fixes the kind of view: flat, recursive under the boolean
 * semiring, or a weighted edge join. Apply stores changes through ShadowView and renews the
 * generation. ReadSql then spells the stored rows as CTEs named after the tables, so that the rule
 * texts read those, while a weighted view is solved in C++ and only its answer is spelled as SQL.
 * Boolean recursive views also keep a bounded log of changes, which ChangesSince hands out to
 * readers that are still on the current definition.
 */
#include "marlo/fivm/rule_view.hpp"
#include "marlo/common/text.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <set>

namespace marlo {

namespace {

std::string Quoted(std::string_view name) {
	return QuoteIdentifier(std::string(name));
}

// Every change of any view gets a fresh number, so a reader's cache can be
// keyed by it without ever confusing two definitions of one name.
uint64_t NextGeneration() {
	// The counter is shared by the whole process and atomic, so views changed on different threads
	// cannot draw the same number. Numbers start at 1.
	static std::atomic<uint64_t> counter {0};
	return ++counter;
}

// Positions of `;` outside literals, quoted names and comments.
std::vector<std::size_t> StatementBreaks(std::string_view sql) {
	std::vector<std::size_t> breaks;
	for (std::size_t i = 0; i < sql.size(); i++) {
		char c = sql[i];
		if (c == '\'' || c == '"') {
			// Skips to the matching quote, stepping over doubled ones: 'it''s; fine' holds no
			// break. An unclosed quote swallows the rest of the text.
			for (i++; i < sql.size(); i++) {
				if (sql[i] == c) {
					if (i + 1 < sql.size() && sql[i + 1] == c) {
						i++;
					} else {
						break;
					}
				}
			}
		} else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
			while (i < sql.size() && sql[i] != '\n') {
				i++;
			}
		} else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
			auto end = sql.find("*/", i + 2);
			// Stops on the slash that closes the comment, and the outer loop steps past it.
			// Without a close the rest of the text is comment.
			i = end == std::string_view::npos ? sql.size() : end + 1;
		} else if (c == ';') {
			breaks.push_back(i);
		}
	}
	return breaks;
}

// The quoted flag keeps a quoted name apart from syntax: "join" in quotes is a name and not the
// keyword, and "." in quotes is no dot.
struct Token {
	std::string text;
	bool quoted = false;
	// Only the token is upper-cased, so the keyword must be passed in upper case.
	bool Is(std::string_view keyword) const {
		return !quoted && ToUpper(text) == keyword;
	}
	bool IsPunct(char c) const {
		return !quoted && text.size() == 1 && text[0] == c;
	}
};

// Identifiers, quoted names and single punctuation; nullopt on anything the
// edge-join shape cannot contain (literals, comments, operators other than =).
std::optional<std::vector<Token>> Tokenise(std::string_view sql) {
	std::vector<Token> tokens;
	// The header does not advance i, so each branch has to move it or return; otherwise the loop
	// would not end.
	for (std::size_t i = 0; i < sql.size();) {
		char c = sql[i];
		if (std::isspace(static_cast<unsigned char>(c))) {
			i++;
		} else if (c == '"') {
			Token token {"", true};
			for (i++;; i++) {
				if (i >= sql.size()) {
					return std::nullopt;
				}
				if (sql[i] == '"') {
					// A doubled quote stands for one quote, so "a""b" becomes a"b. An unclosed
					// name gives nullopt above.
					if (i + 1 < sql.size() && sql[i + 1] == '"') {
						token.text.push_back('"');
						i++;
						continue;
					}
					i++;
					break;
				}
				token.text.push_back(sql[i]);
			}
			tokens.push_back(std::move(token));
		} else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
			std::size_t start = i;
			while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '$')) {
				i++;
			}
			tokens.push_back(Token {std::string(sql.substr(start, i - start)), false});
		} else if (c == '.' || c == '=' || c == ';') {
			tokens.push_back(Token {std::string(1, c), false});
			i++;
		} else {
			// Commas, parentheses, digits and stars end up here, so a select list of two columns
			// is already refused at this stage.
			return std::nullopt;
		}
	}
	// Trailing semicolons are harmless and dropped. One in the middle stays as a token and makes
	// the match fail later.
	while (!tokens.empty() && tokens.back().IsPunct(';')) {
		tokens.pop_back();
	}
	return tokens;
}

// Ignores case for quoted names as well as bare ones.
bool SameName(std::string_view a, std::string_view b) {
	return ToUpper(a) == ToUpper(b);
}

// Words that must not be taken for a bare alias: without this test, FROM v JOIN e would read JOIN
// as the alias of v.
bool IsClauseWord(const Token &token) {
	for (const char *word : {"JOIN", "INNER", "ON", "WHERE", "AS", "CROSS", "LEFT", "RIGHT", "FULL", "USING"}) {
		if (token.Is(word)) {
			return true;
		}
	}
	return false;
}

// Walks the tokens once, without backing up. Keyword, Punct and Name advance only on success, but
// the readers of several tokens may stop midway, so a caller gives up after they fail. The token
// list must outlive the cursor.
class TokenCursor {
public:
	explicit TokenCursor(const std::vector<Token> &tokens) : tokens_(tokens) {
	}
	bool Done() const {
		return at_ >= tokens_.size();
	}
	const Token *Peek() const {
		return Done() ? nullptr : &tokens_[at_];
	}
	bool Keyword(std::string_view word) {
		if (Peek() && Peek()->Is(word)) {
			at_++;
			return true;
		}
		return false;
	}
	bool Punct(char c) {
		if (Peek() && Peek()->IsPunct(c)) {
			at_++;
			return true;
		}
		return false;
	}
	std::optional<std::string> Name() {
		auto *token = Peek();
		if (!token) {
			return std::nullopt;
		}
		// A quoted token is a name whatever it spells. Tokenise gives bare tokens at least one
		// character, so text[0] exists.
		if (!token->quoted) {
			char first = token->text[0];
			if (IsClauseWord(*token) || !(std::isalpha(static_cast<unsigned char>(first)) || first == '_')) {
				return std::nullopt;
			}
		}
		at_++;
		return token->text;
	}
	// A table with its optional schema and alias; the alias defaults to the table.
	bool TableWithAlias(std::string &table, std::string &alias) {
		auto first = Name();
		if (!first) {
			return false;
		}
		table = *first;
		if (Punct('.')) {
			auto second = Name();
			if (!second) {
				return false;
			}
			// The schema is read and dropped: main.edge AS e gives table edge and alias e.
			table = *second;
		}
		alias = table;
		// After AS a name is required. Without AS the next token is the alias if it can be a name,
		// and otherwise the table's own name stays.
		bool explicit_as = Keyword("AS");
		if (auto name = Name()) {
			alias = *name;
		} else if (explicit_as) {
			return false;
		}
		return true;
	}
	// alias.column
	bool Qualified(std::string &alias, std::string &column) {
		auto a = Name();
		if (!a || !Punct('.')) {
			return false;
		}
		auto c = Name();
		if (!c) {
			return false;
		}
		// Set only once all three tokens have matched, so a failed call leaves the caller's
		// strings alone.
		alias = *a;
		column = *c;
		return true;
	}

private:
	const std::vector<Token> &tokens_;
	std::size_t at_ = 0;
};

bool IsTextType(std::string_view type) {
	auto upper = ToUpper(Trim(type));
	for (const char *name : {"VARCHAR", "TEXT", "STRING", "CHAR", "BPCHAR"}) {
		std::string_view n(name);
		// Takes the bare name or the name followed directly by a parenthesis: VARCHAR(10) is text,
		// VARCHAR[] is not.
		if (upper == n || (upper.size() > n.size() && upper.compare(0, n.size(), n) == 0 && upper[n.size()] == '(')) {
			return true;
		}
	}
	return false;
}

// A value text as SQL: NULL for a missing value, and for the texts "NULL" and
// "None" outside text columns, where no value is spelled so (a host null
// rendered as text). In a text column both are the text itself: a stored
// 'NULL' is no missing value, and senders send a missing one as NULL.
// A text holding NUL characters is spelled as its pieces joined by chr(0): the statement's text would
// end at the first one.
std::string ValueLiteral(const std::optional<std::string> &value, const std::string &type) {
	// None in an INTEGER column becomes NULL, while in a VARCHAR column it becomes the literal
	// 'None'.
	if (!value || ((*value == "NULL" || *value == "None") && !IsTextType(type))) {
		return "NULL";
	}
	if (value->find('\0') == std::string::npos) {
		return QuoteLiteral(*value);
	}
	std::string joined;
	std::size_t start = 0;
	// A text of a, NUL, b becomes ('a' || chr(0) || 'b'). The parentheses keep the pieces together
	// as one value of the row.
	for (auto at = value->find('\0'); at != std::string::npos; at = value->find('\0', start)) {
		joined += QuoteLiteral(value->substr(start, at - start)) + " || chr(0) || ";
		start = at + 1;
	}
	return "(" + joined + QuoteLiteral(value->substr(start)) + ")";
}

std::string FormatDouble(double value) {
	if (std::isinf(value)) {
		// Infinity has no plain number literal here, so it is spelled as text; WeightedReadSql
		// casts the column to DOUBLE anyway.
		return value > 0 ? "'infinity'" : "'-infinity'";
	}
	char buffer[64];
	// Without a precision, to_chars writes the shortest text that reads back as the same double,
	// whatever the locale.
	auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
	return QuoteLiteral(std::string(buffer, result.ptr));
}

// Key texts of one weighted view come from different senders: the seed as the
// key's own text ("1"), an edge end from a host list that bound as DOUBLE[]
// ("1.0"). Numeric keys are compared by value, so both spell alike here.
std::string CanonicalKey(const std::string &text, const std::string &type) {
	// Under BIGINT both "1" and "1.0" become "1". Keys of other types, and texts that do not read
	// fully as a finite number, come back unchanged, so they still compare by their spelling.
	auto upper = ToUpper(Trim(type));
	static const std::set<std::string> integers = {"TINYINT",  "SMALLINT",  "INTEGER",  "INT",      "BIGINT",
	                                               "HUGEINT",  "UTINYINT",  "USMALLINT", "UINTEGER", "UBIGINT",
	                                               "UHUGEINT", "INT1",      "INT2",     "INT4",     "INT8",
	                                               "LONG",     "SHORT",     "SIGNED"};
	static const std::set<std::string> floats = {"DOUBLE", "FLOAT", "REAL", "FLOAT4", "FLOAT8"};
	bool is_integer = integers.count(upper) > 0;
	// The prefix test lets DECIMAL(10,2) through along with plain DECIMAL.
	bool is_float = floats.count(upper) > 0 || upper.rfind("DECIMAL", 0) == 0 || upper.rfind("NUMERIC", 0) == 0;
	if (!is_integer && !is_float) {
		return text;
	}
	std::string trimmed(Trim(text));
	char *end = nullptr;
	double value = std::strtod(trimmed.c_str(), &end);
	if (trimmed.empty() || end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) {
		return text;
	}
	if (is_integer) {
		// Below 2 to the 53rd, about 9.007e15, a double holds each integer exactly. Larger keys
		// keep their text, since rounding could turn two different keys into one.
		if (value != std::floor(value) || std::fabs(value) > 9.0e15) {
			return text;
		}
		return std::to_string(static_cast<int64_t>(value));
	}
	char buffer[64];
	auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
	return std::string(buffer, result.ptr);
}

double PayloadNumber(const std::string &text) {
	// Reads as far as the text is a number and gives 0 when it does not start with one.
	return std::strtod(text.c_str(), nullptr);
}

// The typed rows as a SELECT of unnamed columns; each row repeated as often as `repeats` says (1 when empty).
std::string RowsSelect(const std::string &name, const std::vector<ColumnSpec> &columns,
                       const std::vector<const RowValues *> &rows, const std::vector<int64_t> &repeats,
                       const std::string &view_name) {
	RequireColumnsKeptAsText("marlo_fivm_view", name, columns);
	std::string values;
	for (std::size_t i = 0; i < rows.size(); i++) {
		const RowValues &row = *rows[i];
		// Fewer values than columns: columns added to the table after these rows
		// were sent, which the table itself fills with NULL for them too.
		if (row.size() > columns.size()) {
			throw MarloError("marlo_fivm_view: view " + Quoted(view_name) + " was told rows of " +
			                 std::to_string(row.size()) + " values for " + Quoted(name) + ", which has " +
			                 std::to_string(columns.size()) +
			                 " columns; propagate every column in the table's order");
		}
		std::string tuple;
		for (std::size_t c = 0; c < columns.size(); c++) {
			tuple += (c ? ", " : "") + (c < row.size() ? ValueLiteral(row[c], columns[c].type) : std::string("NULL"));
		}
		int64_t count = repeats.empty() ? 1 : repeats[i];
		// Writes the tuple once per copy, so that joins and counts in the rules see the
		// multiplicity. A row with count 3 appears three times.
		for (int64_t r = 0; r < count; r++) {
			values += (values.empty() ? "" : ", ") + ("(" + tuple + ")");
		}
	}
	std::string casts;
	// VALUES needs at least one row, so an empty relation is spelled as typed NULLs behind a false
	// condition, which keeps the column count and types.
	if (values.empty()) {
		for (const auto &column : columns) {
			casts += (casts.empty() ? "" : ", ") + ("CAST(NULL AS " + column.type + ")");
		}
		return "SELECT " + casts + " WHERE false";
	}
	std::string slots;
	for (std::size_t c = 0; c < columns.size(); c++) {
		// The slots get neutral names v0, v1 and so on, and the caller names the columns outside.
		// The values are text literals, and the cast on each slot gives them the column's type.
		std::string slot = "\"v" + std::to_string(c) + "\"";
		slots += (c ? ", " : "") + slot;
		casts += (c ? ", " : "") + ("CAST(" + slot + " AS " + columns[c].type + ")");
	}
	return "SELECT " + casts + " FROM (VALUES " + values + ") AS \"rows\"(" + slots + ")";
}

// `name`(columns) AS (typed rows): the rows as text literals cast to the
// column types, or a typed empty relation. Bag rows repeat by their count.
std::string RelationCte(const std::string &name, const std::vector<ColumnSpec> &columns,
                        const std::vector<ShadowView::Row> &rows, bool bag, const std::string &view_name) {
	std::string names;
	for (const auto &column : columns) {
		names += (names.empty() ? "" : ", ") + Quoted(column.name);
	}
	std::vector<const RowValues *> values;
	std::vector<int64_t> repeats;
	for (const auto &row : rows) {
		values.push_back(&row.values);
		// Under a bag the payload is the multiplicity, cut to a whole number and raised to at
		// least 1: "3" repeats the row three times. Other relations list each row once.
		repeats.push_back(bag ? std::max<int64_t>(1, static_cast<int64_t>(PayloadNumber(row.payload))) : 1);
	}
	// Inside the query a CTE hides a table of the same name, so rule texts read the stored rows
	// without being rewritten.
	return Quoted(name) + "(" + names + ") AS (" + RowsSelect(name, columns, values, repeats, view_name) + ")";
}

} // namespace

void RequireColumnsKeptAsText(const std::string &function, const std::string &relation,
                              const std::vector<ColumnSpec> &columns) {
	for (const auto &column : columns) {
		auto upper = ToUpper(column.type);
		// Searches the whole type text, so a union nested in a struct or list is found as well.
		for (auto at = upper.find("UNION("); at != std::string::npos; at = upper.find("UNION(", at + 1)) {
			char before = at ? upper[at - 1] : ' ';
			// Here the match is the tail of a longer or quoted name, as in MYUNION(, and not the
			// type itself. A match at position 0 counts as preceded by a blank.
			if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '"') {
				continue;
			}
			throw MarloError(function + ": column " + Quoted(column.name) + " of table " + Quoted(relation) +
			                 " has type " + column.type +
			                 "; an incremental view keeps each value as its text, which does not tell a union's "
			                 "member (union_value(i := 5) and union_value(s := '5') read alike). Store the member's "
			                 "tag (union_tag) and its value in columns of their own, or keep this query with the "
			                 "recompute engine");
		}
	}
}

std::string RelationRowsSelect(const std::string &relation, const std::vector<ColumnSpec> &columns,
                               const std::vector<RowValues> &rows, const std::string &view_name) {
	std::vector<const RowValues *> values;
	for (const auto &row : rows) {
		values.push_back(&row);
	}
	// Empty repeats mean one copy of each row.
	return RowsSelect(relation, columns, values, {}, view_name);
}

std::string RuleOperand(const std::string &rule) {
	// The line feed matters: a rule that ends in a -- comment would otherwise swallow the closing
	// parenthesis.
	return "(" + rule + "\n)";
}

// Put first in a UNION, this adds no rows but gives the result its column names.
std::string TypedEmptySelect(const std::vector<ColumnSpec> &schema) {
	std::string casts;
	for (const auto &column : schema) {
		casts += (casts.empty() ? "" : ", ") + ("CAST(NULL AS " + column.type + ") AS " + Quoted(column.name));
	}
	return "SELECT " + casts + " WHERE false";
}

// Splits at commas outside quotes and parentheses, then takes each part as a name and a type: "a"
// DECIMAL(10,2), "b" INTEGER gives two columns. Types come out as written, without a check that
// they exist.
std::vector<ColumnSpec> ParseSchemaText(std::string_view text) {
	// Starting with one part means that an empty text yields one column without a name, which is
	// refused below.
	std::vector<std::string> parts(1);
	int depth = 0;
	bool quoted = false;
	for (char c : text) {
		if (c == '"') {
			// A doubled quote flips the flag twice, so the text around it still counts as quoted.
			quoted = !quoted;
		} else if (!quoted && c == '(') {
			depth++;
		} else if (!quoted && c == ')') {
			depth--;
		} else if (!quoted && depth == 0 && c == ',') {
			parts.emplace_back();
			continue;
		}
		parts.back().push_back(c);
	}
	std::vector<ColumnSpec> columns;
	for (const auto &raw : parts) {
		std::string_view part = Trim(raw);
		ColumnSpec column;
		if (!part.empty() && part.front() == '"') {
			std::size_t i = 1;
			for (; i < part.size(); i++) {
				if (part[i] == '"') {
					if (i + 1 < part.size() && part[i + 1] == '"') {
						column.name.push_back('"');
						i++;
						continue;
					}
					break;
				}
				column.name.push_back(part[i]);
			}
			// At this point i is on the closing quote, or at the end if there is none; the min
			// keeps substr in range, and the empty type is then refused.
			part = Trim(part.substr(std::min(i + 1, part.size())));
		} else {
			auto blank = part.find_first_of(" \t\r\n");
			column.name = std::string(part.substr(0, blank));
			part = blank == std::string_view::npos ? std::string_view() : Trim(part.substr(blank));
		}
		column.type = std::string(part);
		if (column.name.empty() || column.type.empty()) {
			throw MarloError("marlo: the schema text " + QuoteLiteral(std::string(text)) +
			                 " must list each column as a quoted name, a blank and an SQL type, joined by \", \"");
		}
		// RowsSelect and TypedEmptySelect put the type unquoted into CAST, so text that would
		// begin a literal, a comment or another statement is refused. Types that need quoted field
		// names fall under this too.
		if (column.type.find_first_of(";'") != std::string::npos || column.type.find("--") != std::string::npos ||
		    column.type.find("/*") != std::string::npos || column.type.find('"') != std::string::npos) {
			throw MarloError("marlo: the type " + QuoteLiteral(column.type) + " of column " + Quoted(column.name) +
			                 " is not an SQL type name");
		}
		columns.push_back(std::move(column));
	}
	// Checked after the columns, so an error in a single column is reported first.
	if (depth != 0 || quoted) {
		throw MarloError("marlo: the schema text " + QuoteLiteral(std::string(text)) +
		                 " has unbalanced quotes or parentheses");
	}
	return columns;
}

std::string SingleSelect(std::string_view sql, std::string_view function) {
	auto text = Trim(sql);
	// Semicolons and blanks are removed in turn, so SELECT 1 ; ; becomes SELECT 1. A break found
	// after this must lie between statements, while a semicolon inside a literal does not count.
	while (!text.empty() && text.back() == ';') {
		text.remove_suffix(1);
		text = Trim(text);
	}
	if (text.empty()) {
		throw MarloError(std::string(function) + ": the rule's SELECT is empty");
	}
	if (!StatementBreaks(text).empty()) {
		throw MarloError(std::string(function) +
		                 ": a rule is one SELECT statement; this text holds several statements");
	}
	return std::string(text);
}

// Recognises the one join that can be solved natively. For view reach, SELECT e.dst FROM reach AS
// p JOIN edges e ON p.id = e.src gives edge table edges, source src, target dst and view key id.
// Any mismatch gives nullopt and throws nothing.
std::optional<EdgeJoinShape> MatchEdgeJoinShape(std::string_view sql, std::string_view view_name) {
	auto tokens = Tokenise(sql);
	if (!tokens) {
		return std::nullopt;
	}
	TokenCursor cursor(*tokens);
	std::string select_alias, target_column, view, view_alias, edge, edge_alias;
	if (!cursor.Keyword("SELECT") || !cursor.Qualified(select_alias, target_column) || !cursor.Keyword("FROM") ||
	    !cursor.TableWithAlias(view, view_alias)) {
		return std::nullopt;
	}
	// INNER is optional, so the result is ignored. After LEFT or CROSS the test for JOIN fails.
	cursor.Keyword("INNER");
	if (!cursor.Keyword("JOIN") || !cursor.TableWithAlias(edge, edge_alias) || !cursor.Keyword("ON")) {
		return std::nullopt;
	}
	std::string left_alias, left_column, right_alias, right_column;
	// Done refuses whatever follows the one equality, be it a WHERE or a second condition.
	if (!cursor.Qualified(left_alias, left_column) || !cursor.Punct('=') ||
	    !cursor.Qualified(right_alias, right_column) || !cursor.Done()) {
		return std::nullopt;
	}
	// The two aliases must differ, or the sides of the equality could not be told apart, and the
	// selected column must come from the edge table.
	if (!SameName(view, view_name) || SameName(view_alias, edge_alias) || !SameName(select_alias, edge_alias)) {
		return std::nullopt;
	}
	// The equality may be written either way round; the swap puts the edge's side on the left.
	if (SameName(left_alias, view_alias)) {
		std::swap(left_alias, right_alias);
		std::swap(left_column, right_column);
	}
	if (!SameName(left_alias, edge_alias) || !SameName(right_alias, view_alias)) {
		return std::nullopt;
	}
	return EdgeJoinShape {edge, left_column, target_column, right_column};
}

// Computes a value for each key that a seed reaches through at least one edge. A seed that no edge
// leads to is missing from the answer, though it still feeds its neighbours. Results come out
// sorted by key text.
std::vector<std::pair<std::string, double>> SolveWeighted(Semiring semiring, const std::map<std::string, double> &seeds,
                                                          const std::vector<WeightedEdge> &edges) {
	// Holds pointers into the caller's edges, which stay in place for the whole call.
	std::map<std::string, std::vector<const WeightedEdge *>> outgoing;
	for (const auto &edge : edges) {
		outgoing[edge.source].push_back(&edge);
	}
	// Keys reached from a seed through at least one edge: the derived rows.
	std::set<std::string> reached;
	std::deque<std::string> frontier;
	for (const auto &seed : seeds) {
		// Seeds enter the frontier but not reached, so a seed counts as derived only when some
		// edge leads back to it.
		frontier.push_back(seed.first);
	}
	while (!frontier.empty()) {
		auto node = frontier.front();
		frontier.pop_front();
		auto found = outgoing.find(node);
		if (found == outgoing.end()) {
			continue;
		}
		for (const auto *edge : found->second) {
			// Each target is queued only the first time it is reached, which ends the walk on
			// cycles.
			if (reached.insert(edge->target).second) {
				frontier.push_back(edge->target);
			}
		}
	}
	// The caller passes the value of a missing seed: infinity where the minimum is taken, 0 where
	// values are added.
	auto seed_of = [&](const std::string &key, double none) {
		auto found = seeds.find(key);
		return found == seeds.end() ? none : found->second;
	};
	std::map<std::string, double> derived;
	std::vector<std::pair<std::string, double>> out;
	if (semiring == Semiring::kTropical) {
		const double inf = std::numeric_limits<double>::infinity();
		auto value_of = [&](const std::string &key) {
			auto found = derived.find(key);
			return std::min(seed_of(key, inf), found == derived.end() ? inf : found->second);
		};
		// Bellman-Ford: settles within one round per key unless a cycle of
		// negative total weight keeps lowering the distances.
		std::size_t rounds = reached.size() + seeds.size() + 1;
		bool changed = true;
		for (std::size_t round = 0; changed; round++) {
			// With two reached keys and one seed the bound is 4: rounds 0 to 4 may run, and a
			// change in the last of them leads to the error.
			if (round > rounds) {
				throw MarloError("the tropical fixpoint does not settle: a cycle of negative total weight lowers the "
				                 "distances without end");
			}
			changed = false;
			// With a seeded at 0 and edges a to b of 2, b to c of 3 and a to c of 10, b becomes 2
			// and c becomes 5, and the direct 10 does not improve on it.
			for (const auto &edge : edges) {
				double from = value_of(edge.source);
				// The source has no distance yet. Skipping it keeps keys that no seed reaches out
				// of derived.
				if (std::isinf(from) && from > 0) {
					continue;
				}
				double candidate = from + edge.weight;
				auto found = derived.find(edge.target);
				// Only a strictly smaller distance counts as a change; with equal ones counted
				// too, a cycle of total weight 0 would not settle.
				if (found == derived.end() || candidate < found->second) {
					derived[edge.target] = candidate;
					changed = true;
				}
			}
		}
		for (const auto &entry : derived) {
			out.emplace_back(entry.first, entry.second);
		}
		return out;
	}
	if (semiring != Semiring::kReal) {
		throw MarloError(std::string("no native fixpoint for the ") + SemiringName(semiring) + " semiring");
	}
	// Sum over paths, by rounds: exact on acyclic edges after as many rounds as
	// the longest path; over a cycle it converges only when the cycle damps.
	for (const auto &key : reached) {
		derived[key] = 0.0;
	}
	for (int round = 0;; round++) {
		if (round >= kRealFixpointRoundCap) {
			throw MarloError("the real fixpoint did not converge within " + std::to_string(kRealFixpointRoundCap) +
			                 " rounds: a cycle whose weights multiply to 1 or more grows without bound");
		}
		// Each round builds the sums afresh from the previous round's values. Adding into derived
		// itself would count the same paths again in each round.
		std::map<std::string, double> next;
		for (const auto &key : reached) {
			next[key] = 0.0;
		}
		for (const auto &edge : edges) {
			// Sources that no seed reaches contribute nothing. Skipping them also keeps their
			// targets out of next, whose keys are exactly those of reached.
			if (!reached.count(edge.source) && !seeds.count(edge.source)) {
				continue;
			}
			auto found = derived.find(edge.source);
			// A key passes on its seed plus what was derived for it. With a seeded at 1 and an
			// edge from a to itself of weight 0.5, the rounds give 0.5, 0.75, 0.875 and so on
			// towards 1.
			double from = seed_of(edge.source, 0.0) + (found == derived.end() ? 0.0 : found->second);
			next[edge.target] += from * edge.weight;
		}
		double largest_step = 0.0;
		for (const auto &entry : next) {
			if (!std::isfinite(entry.second)) {
				throw MarloError("the real fixpoint grew past the largest number: a cycle whose weights multiply to 1 "
				                 "or more grows without bound");
			}
			double step = std::fabs(entry.second - derived[entry.first]);
			// The step is absolute for values up to 1 and relative above, so a value near 1000 may
			// still move by about 1e-9 when the loop ends.
			largest_step = std::max(largest_step, step / std::max(1.0, std::fabs(entry.second)));
		}
		derived = std::move(next);
		if (largest_step <= 1e-12) {
			break;
		}
	}
	for (const auto &entry : derived) {
		out.emplace_back(entry.first, entry.second);
	}
	return out;
}

// definition_ copies generation_, so generation_ must be declared before it in the class: members
// are initialised in order of declaration.
RuleView::RuleView(std::string name, Semiring semiring, std::vector<std::string> base_tables)
    : ShadowView(std::move(name), semiring, std::move(base_tables)), generation_(NextGeneration()),
      definition_(generation_) {
}

// Builds a view from its recursive rule alone; the base rules come later through AddRule. Only the
// boolean semiring is taken, because ReadSql evaluates the recursion with UNION, which keeps
// distinct rows and has no place for weights.
std::shared_ptr<RuleView> RuleView::Recursive(std::string name, Semiring semiring, std::vector<ColumnSpec> schema,
                                              std::string recursive_sql, std::vector<std::string> base_tables) {
	if (semiring != Semiring::kBoolean) {
		throw MarloError("marlo_create_incremental_view_recursive: view " + Quoted(name) + " under the " +
		                 SemiringName(semiring) +
		                 " semiring must have the edge-join shape SELECT e.<target> FROM <view> AS p1 JOIN <edge table> "
		                 "AS e ON e.<source> = p1.<key>; other recursive rules are maintained under \"boolean\" only");
	}
	if (schema.empty()) {
		throw MarloError("marlo_create_incremental_view_recursive: view " + Quoted(name) + " needs at least one column");
	}
	std::shared_ptr<RuleView> view(new RuleView(std::move(name), semiring, std::move(base_tables)));
	view->recursive_ = true;
	view->schema_ = std::move(schema);
	view->recursive_sql_ = std::move(recursive_sql);
	return view;
}

std::shared_ptr<RuleView> RuleView::WeightedEdgeJoin(std::string name, Semiring semiring,
                                                     std::vector<ColumnSpec> schema, EdgeJoinShape shape,
                                                     std::size_t source_index, std::size_t target_index) {
	if (semiring != Semiring::kTropical && semiring != Semiring::kReal) {
		throw MarloError("marlo_create_incremental_view_recursive: the edge-join view " + Quoted(name) +
		                 " is computed natively under \"tropical\" or \"real\" only");
	}
	if (schema.size() != 1) {
		throw MarloError("marlo_create_incremental_view_recursive: the weighted view " + Quoted(name) +
		                 " has one key column, got a schema of " + std::to_string(schema.size()));
	}
	// The edge table is the view's one base table. Its name is copied here, before shape is moved
	// from below.
	std::shared_ptr<RuleView> view(new RuleView(std::move(name), semiring, {shape.edge_table}));
	view->recursive_ = true;
	view->schema_ = std::move(schema);
	view->shape_ = std::move(shape);
	view->source_index_ = source_index;
	view->target_index_ = target_index;
	return view;
}

// The given select becomes the first rule, and AddRule may append more. ReadSql puts the rules
// together with UNION ALL and then counts the rows or makes them distinct, depending on the
// semiring.
std::shared_ptr<RuleView> RuleView::Flat(std::string name, Semiring semiring, std::string select,
                                         std::vector<std::string> base_tables) {
	if (semiring != Semiring::kBoolean && semiring != Semiring::kNatural) {
		throw MarloError("marlo_create_incremental_view: view " + Quoted(name) +
		                 " must use \"natural\" (rows with their multiplicity) or \"boolean\" (distinct rows); the " +
		                 SemiringName(semiring) + " semiring needs the recursive edge-join form");
	}
	std::shared_ptr<RuleView> view(new RuleView(std::move(name), semiring, std::move(base_tables)));
	view->rules_.push_back(std::move(select));
	return view;
}

// Marks a change of rows. The definition stays, so readers can still catch up through
// ChangesSince.
void RuleView::Touch() {
	generation_ = NextGeneration();
}

// Marks a change that the log cannot express. Readers holding the old definition get nullopt and
// must start over. The log keeps the rule that kept_from_ plus the size of kept_ equals applied_.
void RuleView::Redefine() {
	Touch();
	definition_ = generation_;
	kept_.clear();
	kept_from_ = applied_;
}

// Gives the changes after number `applied`. With kept_from_ 10 and applied_ 13, a reader at 11
// skips one entry and gets changes 12 and 13. An empty list means up to date; nullopt means the
// log cannot bridge the gap.
std::optional<std::vector<ViewChange>> RuleView::ChangesSince(uint64_t definition, uint64_t applied) const {
	if (definition != definition_ || applied < kept_from_ || applied > applied_) {
		return std::nullopt;
	}
	return std::vector<ViewChange>(kept_.begin() + static_cast<std::ptrdiff_t>(applied - kept_from_), kept_.end());
}

void RuleView::ForgetChangesUpTo(uint64_t definition, uint64_t applied) {
	// A call made for an older definition does nothing, because its numbers belong to a log that
	// was cleared.
	while (definition == definition_ && kept_from_ < applied && !kept_.empty()) {
		kept_.pop_front();
		kept_from_++;
	}
}

void RuleView::AddRule(std::string select, const std::vector<std::string> &tables) {
	if (IsWeighted()) {
		throw MarloError("marlo_add_incremental_view_rule: the weighted view " + Quoted(Name()) +
		                 " takes its base values as seeds: propagate them with the view's own name as relation");
	}
	for (const auto &table : tables) {
		// A rule may read the view itself, but that is no base table: ReadSql would look it up
		// among the tables of the database.
		if (NormaliseRelationName(table) != NormaliseRelationName(Name())) {
			AddBaseTable(table);
		}
	}
	rules_.push_back(std::move(select));
	Redefine();
}

// Stores one change. Rows sent under the view's own name are seeds, and other relations are taken
// as tables the rules read. What is stored depends on the kind of view, and the generation is
// renewed even when the row count did not move.
void RuleView::Apply(const std::string &relation, int64_t multiplicity, const RowValues &values,
                     const std::optional<std::string> &payload) {
	bool self_reference = NormaliseRelationName(relation) == NormaliseRelationName(Name());
	if (self_reference) {
		if (!recursive_) {
			throw MarloError("marlo_fivm_propagate: view " + Quoted(Name()) +
			                 " is not recursive and has no self-reference to seed; propagate one of its base tables");
		}
		if (values.size() != schema_.size()) {
			throw MarloError("marlo_fivm_propagate: a seed of view " + Quoted(Name()) + " has " +
			                 std::to_string(values.size()) + " values; the view has " +
			                 std::to_string(schema_.size()) + " columns");
		}
	}
	if (shape_ && !self_reference) {
		// Weighted edges are keyed by their two ends, so that an UPDATE, which
		// arrives as the insertion of the new row only, replaces the weight.
		std::size_t needed = std::max(source_index_, target_index_) + 1;
		if (values.size() < needed) {
			throw MarloError("marlo_fivm_propagate: a row of " + Quoted(relation) + " for view " + Quoted(Name()) +
			                 " has " + std::to_string(values.size()) + " values; send every column in the table's order");
		}
		// Keeps just the two ends: with source index 1 and target index 2, a row (7, a, b) is
		// stored as (a, b), the weight travelling in the payload.
		ShadowView::Apply(relation, multiplicity, RowValues {values[source_index_], values[target_index_]}, payload);
	} else if (recursive_ && GetSemiring() == Semiring::kBoolean) {
		// A Boolean relation is a set: a change took effect when it changed the number of rows.
		std::size_t before = RowCount(relation);
		ShadowView::Apply(relation, multiplicity, values, payload);
		// Inserting a row that is already there leaves the count alone and is not logged, so
		// replaying the log repeats only real changes.
		if (RowCount(relation) != before) {
			applied_++;
			// When the log is full it is dropped, this change included, and starts again at the
			// current number. Readers that are behind then get nullopt instead of a list with a
			// gap.
			if (kept_.size() >= kKeptChanges) {
				kept_.clear();
				kept_from_ = applied_;
			} else {
				kept_.push_back(ViewChange {NormaliseRelationName(relation), multiplicity, values});
			}
		}
	} else {
		ShadowView::Apply(relation, multiplicity, values, payload);
	}
	Touch();
}

void RuleView::ForgetRelation(const std::string &relation) {
	ShadowView::ForgetRelation(relation);
	// The loss of a whole relation is not written to the log, so readers have to start over.
	Redefine();
}

// Takes over rows from an earlier view for the tables both read, so that they need not be sent
// again.
void RuleView::InheritState(const RuleView &earlier) {
	for (const auto &table : BaseTables()) {
		if (earlier.ReadsTable(table)) {
			// Weighted views store edge ends and others store full rows, so rows are copied only
			// when both views cut them the same way. The out-of-step mark is carried over even if
			// the rows are not.
			bool same_projection = IsWeighted() == earlier.IsWeighted() &&
			                       (!IsWeighted() || (source_index_ == earlier.source_index_ &&
			                                          target_index_ == earlier.target_index_));
			if (same_projection) {
				CopyRelation(earlier, table);
			}
			if (auto reason = earlier.OutOfStepWith(table)) {
				MarkOutOfStep(table, *reason);
			}
		}
	}
	// Seeds are rows of the view itself, so they fit only if the number of columns is unchanged.
	if (recursive_ && earlier.recursive_ && schema_.size() == earlier.schema_.size()) {
		CopyRelation(earlier, Name());
	}
	Redefine();
}

std::string RuleView::WeightedReadSql() const {
	const auto &key = schema_[0];
	std::map<std::string, double> seeds;
	for (const auto &row : Rows(Name())) {
		// A NULL key equals no other key in a join, so such seeds and edges cannot contribute and
		// are left out.
		if (row.values[0]) {
			seeds[CanonicalKey(*row.values[0], key.type)] = PayloadNumber(row.payload);
		}
	}
	std::vector<WeightedEdge> edges;
	for (const auto &row : Rows(shape_->edge_table)) {
		if (row.values.size() == 2 && row.values[0] && row.values[1]) {
			// Both ends are brought to the spelling used for seeds, or an edge from "1.0" would
			// not meet the seed "1".
			edges.push_back(WeightedEdge {CanonicalKey(*row.values[0], key.type), CanonicalKey(*row.values[1], key.type),
			                              PayloadNumber(row.payload)});
		}
	}
	std::vector<std::pair<std::string, double>> solved;
	try {
		solved = SolveWeighted(GetSemiring(), seeds, edges);
	} catch (const MarloError &error) {
		// The solver does not know the view, so its message is thrown again with the view's name
		// in front.
		throw MarloError("marlo_fivm_view: view " + Quoted(Name()) + ": " + error.what());
	}
	if (solved.empty()) {
		return "SELECT CAST(NULL AS " + key.type + ") AS " + Quoted(key.name) +
		       ", CAST(NULL AS DOUBLE) AS \"payload\" WHERE false";
	}
	std::string values;
	for (const auto &entry : solved) {
		values += (values.empty() ? "" : ", ") +
		          ("(" + ValueLiteral(entry.first, key.type) + ", " + FormatDouble(entry.second) + ")");
	}
	// Keys and weights are text literals up to this point, and the casts give them their types.
	return "SELECT CAST(\"k\" AS " + key.type + ") AS " + Quoted(key.name) +
	       ", CAST(\"w\" AS DOUBLE) AS \"payload\" FROM (VALUES " + values + ") AS \"rows\"(\"k\", \"w\") ORDER BY ALL";
}

// Builds the query text and runs nothing. The map must be keyed by normalised table names and hold
// each base table's columns in table order. Weighted views return early, as they need no column
// information.
std::string RuleView::ReadSql(const std::map<std::string, std::vector<ColumnSpec>> &table_columns) const {
	if (shape_) {
		return WeightedReadSql();
	}
	std::string ctes;
	for (const auto &table : BaseTables()) {
		auto found = table_columns.find(NormaliseRelationName(table));
		if (found == table_columns.end() || found->second.empty()) {
			throw MarloError("marlo_fivm_view: " + Quoted(table) + ", a table a rule of view " + Quoted(Name()) +
			                 " reads, is not a table of the database");
		}
		// Rows are repeated by their multiplicity only under the natural semiring; the boolean one
		// needs each row once.
		ctes += (ctes.empty() ? "" : ", ") +
		        RelationCte(table, found->second, Rows(table), GetSemiring() == Semiring::kNatural, Name());
	}
	if (!recursive_) {
		std::string rules;
		for (const auto &rule : rules_) {
			rules += (rules.empty() ? "" : " UNION ALL ") + RuleOperand(rule);
		}
		std::string with = ctes.empty() ? "" : "WITH " + ctes + " ";
		// UNION ALL above keeps duplicates, so the count is the multiplicity: a row derived once
		// by each of two rules gets payload 2.
		if (GetSemiring() == Semiring::kNatural) {
			return with + "SELECT *, CAST(count(*) AS DOUBLE) AS \"payload\" FROM (" + rules +
			       ") AS \"rule_rows\" GROUP BY ALL ORDER BY ALL";
		}
		return with + "SELECT DISTINCT *, 'true' AS \"payload\" FROM (" + rules + ") AS \"rule_rows\" ORDER BY ALL";
	}
	// Derived rows: the base rules and one step of the recursive rule over the
	// whole view. Seeds join the recursion but are rows of the answer only when
	// a rule derives them too.
	std::string derived = "(" + TypedEmptySelect(schema_) + ")";
	for (const auto &rule : rules_) {
		derived += " UNION " + RuleOperand(rule);
	}
	// This operand reads the finished view, so one step finds each row that the recursive rule can
	// derive.
	derived += " UNION " + RuleOperand(recursive_sql_);
	auto seeds = Rows(Name());
	std::string anchor = "(" + TypedEmptySelect(schema_) + ")";
	// Seeds go into the anchor under a name of their own, because the view's name belongs to the
	// recursive CTE.
	if (!seeds.empty()) {
		std::vector<ShadowView::Row> seed_rows(seeds.begin(), seeds.end());
		ctes += (ctes.empty() ? "" : ", ") + RelationCte("__marlo_seeds__", schema_, seed_rows, false, Name());
		anchor += " UNION (SELECT * FROM \"__marlo_seeds__\")";
	}
	for (const auto &rule : rules_) {
		anchor += " UNION " + RuleOperand(rule);
	}
	std::string names;
	for (const auto &column : schema_) {
		names += (names.empty() ? "" : ", ") + Quoted(column.name);
	}
	// The CTE carries the view's name, which is how the recursive rule refers to itself. UNION
	// rather than UNION ALL drops rows already found, and that lets the recursion end on cyclic
	// data.
	std::string view_cte = Quoted(Name()) + "(" + names + ") AS (" + anchor + " UNION " + RuleOperand(recursive_sql_) + ")";
	ctes += (ctes.empty() ? "" : ", ") + view_cte;
	// Without seeds the view CTE is the answer. With seed 1 and an edge from 1 to 2 it holds 1 and
	// 2 while derived holds only 2; a further edge from 2 to 1 would make 1 an answer too.
	std::string body = seeds.empty() ? "SELECT *, 'true' AS \"payload\" FROM " + Quoted(Name())
	                                 : "SELECT *, 'true' AS \"payload\" FROM (" + derived + ") AS \"derived\"";
	return "WITH RECURSIVE " + ctes + " " + body + " ORDER BY ALL";
}

} // namespace marlo
