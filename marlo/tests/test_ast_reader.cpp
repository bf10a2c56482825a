// The AST reader against the package's texts: every text reads, keeps its
// fields decoded and its structure, and prints back to the same bytes;
// malformed texts fail with the offset of the first wrong byte.
//
// Without arguments the embedded cases run. With a path to the markdown file
// of golden AST texts, every complete text in it is read and printed back.

#include "check.hpp"
#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using marlo::AstReaderLimits;
using marlo::EscapeField;
using marlo::MarloError;
using marlo::ParseAst;
using marlo::RecordField;
using marlo::RecordKind;
using marlo::RecordPtr;

namespace {

// Loops over case tables call this so that the failure message can carry the text of the row. The
// line passed in is that of the call inside the loop, the same for each row, so the message alone
// tells which row failed.
void Expect(bool ok, int line, const std::string &what) {
	marlo_test::Record(ok, __FILE__, line, what);
}

// Turns the thrown error into a string the tests can compare. A text that parses gives an empty
// string, which matches no wanted message, so a malformed text that is accepted still fails its
// case. Only MarloError is caught; another exception type passes through to the caller.
std::string ParseError(const std::string &text, const AstReaderLimits &limits = AstReaderLimits()) {
	try {
		ParseAst(text, limits);
	} catch (const MarloError &error) {
		return error.what();
	}
	return "";
}

// Texts of every record kind and every field form the package writes.
const char *const kValidTexts[] = {
    "[5,,30]",
    "[5,,1e%2B20]",
    "[5,,%27it%27%27s%27]",
    "[5,,%27%C3%A9%27]",
    "[5,,%27a%20b%2Cc%27]",
    "[5,,%27%5Bx%5D%27]",
    "[5,,2024-01-31]",
    "[5,,%27__MARLO_PARAM_min_age__%27]",
    "[5,limit,'__MARLO_PARAM_k__']",
    "[5,p_stable,]",
    "[1,score,p[1,year,p]]",
    "[1,x,jt_p%01works_at%01w]",
    "[0,p,Person[5,optional,true]]",
    "[0,__nav_s_base,Base[1,base,s]]",
    "[4,%7C,,[2,%21%3D,,[1,age,p][5,,3]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]",
    "[2,=,,[5,,1][5,,1]]",
    "[2,%3D%3D,,[1,id,Order]]",
    "[2,not%20in,,[1,age,p][26,,,[5,,1][5,,2]]]",
    "[6,count,,]",
    "[6,sum,,[1,amount,p][11,,,[2,%3E,,[1,amount,p][5,,0]]][5,marlo_scalar_agg,true]]",
    "[6,top,Parameter(k),[12,,,[1,team,p]][6,sort_keys,,[6,sort_key_DESC,,[1,score,p]]]]",
    "[7,2020,,[6,sum,,[1,amount,s][11,,,[2,%3D,,[1,year,s][5,,2020]]]]]",
    "[9,,,[10,,,[1,name,p]][11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,][16,,,[5,limit,3][5,limit_"
    "kind,top][6,sort_key_DESC,,[1,score,p]]]]",
    "[12,rollup,,[1,region,s][1,year,s]]",
    "[15,,,[5,u1,SELECT%201]]",
    "[17,,UNION%20ALL,[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]][9,"
    ",,[10,,,[1,name,p]][11,,,[2,%3C,,[1,age,p][5,,10]]][12,,,][13,,,[0,p,Person]][15,,,]]]",
    "[0,path_var_q0_tbl,path_var_q0_tbl[16,connected_to,1,[5,,4][5,,Item][5,,Item][5,,u][5,,b]][5,optional,true]]",
    "[0,rpq_var_q0_tbl,rpq_var_q0_tbl[16,__marlo_rpq__,%28%60follows%60%29%20.%20%28%28%60knows%60%29%2B%29,[5,,"
    "ANY_SHORTEST][5,,0][5,,WALK][16,p_1,Person][16,,][5,,][5,,1][5,,2][16,follows,Person,[5,,follows]][16,knows,"
    "Person,[5,,knows]]]]",
    "[14,pagerank,n,[5,,s][16,pagerank,,[5,,node][5,,score][5,node_concept,City][5,edge_concept,Road][5,src_concept,"
    "City][5,dst_concept,City][5,src_rel,from_city][5,dst_rel,to_city][5,weight_rel,][5,directed,1][5,weighted,0]["
    "5,aggregator,][5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200][5,param_diagnostic_"
    "info,0]]]",
    "[14,knows,p,[5,,q][5,optional,true]]",
    "[22,rule_140001,,[14,friend,p,[5,,q]][9,,,[10,,,][11,,,[14,knows,p,[5,,q]]][12,,,][13,,,[0,p,Person][0,q,"
    "Person]][15,,,]]]",
    "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]",
    "[25,Order,,[7,customer,,[1,id,c]][7,total,,[5,,5]]]",
    "[27,w,a,[5,,b][5,,5][5,,7]]",
    "[18,,,[19,,,[6,Variable_1,cont,[5,,NULL][5,,NULL][0,Item,Concept][1,qty,Item]]][20,,,[6,Constraint_1,,[2,%"
    "3C%3D,,[6,sum,,[1,qty,item]][5,,10]][12,,,]]][21,,,[6,maximize,,[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]]]",
    // Accepted beyond what the writers produce: the reader rule's optional
    // comma on kinds 0 and 1, non-canonical escapes, and a '%' that starts no
    // escape.
    "[0,p,Person,[5,optional,true]]",
    "[5,,1e%2b20]",
    "[5,,%41b]",
    "[5,,50%]",
    "[5,,%4G%]",
};

// Compares bytes, not meaning, so a record has to keep the spelling it was read with. "%2b" and
// "%2B" both decode to "+", yet "[5,,1e%2b20]" must print back with its lower-case "b", and the
// optional comma in "[0,p,Person,[5,optional,true]]" must survive as well.
void TestValidTextsRoundTrip() {
	for (const char *text : kValidTexts) {
		std::string printed;
		try {
			printed = ParseAst(text)->ToString();
		} catch (const MarloError &error) {
			// Going on to the next text keeps one failure from hiding the others, and skips the
			// comparison below, which would report the same text a second time against an empty
			// string.
			Expect(false, __LINE__, std::string(text) + " raised " + error.what());
			continue;
		}
		Expect(printed == text, __LINE__, std::string(text) + " printed back as " + printed);
	}
}

// Expected fields of the outermost record after decoding. They are std::string, compared byte by
// byte with what Name() and Value() return.
struct DecodeCase {
	const char *text;
	std::string name;
	std::string value;
};

// Decoding undoes percent escapes and nothing else. "%27it%27%27s%27" becomes 'it''s' with its SQL
// quotes still doubled, and "%4G%" stays as it is because neither '%' is followed by two hex
// digits. The round-trip test can't show this, since it only sees the printed form.
void TestFieldsAreDecoded() {
	const DecodeCase cases[] = {
	    {"[5,,1e%2B20]", "", "1e+20"},
	    {"[5,,%27it%27%27s%27]", "", "'it''s'"},
	    {"[5,,%27%C3%A9%27]", "", "'\xC3\xA9'"},
	    {"[5,,%27a%20b%2Cc%27]", "", "'a b,c'"},
	    {"[5,,%27%5Bx%5D%27]", "", "'[x]'"},
	    {"[1,x,jt_p%01works_at%01w]", "x", "jt_p\x01works_at\x01w"},
	    {"[5,,50%25]", "", "50%"},
	    {"[5,,1e%2b20]", "", "1e+20"},
	    {"[5,,50%]", "", "50%"},
	    {"[5,,%4G%]", "", "%4G%"},
	    {"[5,,%F0%9F%98%80]", "", "\xF0\x9F\x98\x80"},
	    {"[5,limit,'__MARLO_PARAM_k__']", "limit", "'__MARLO_PARAM_k__'"},
	    {"[6,top,Parameter(k),]", "top", "Parameter(k)"},
	    {"[8,IS NOT NULL,,[1,a,p]]", "IS NOT NULL", ""},
	    {"[2,=,,[5,,1][5,,1]]", "=", ""},
	    {"[17,,UNION%20ALL,]", "", "UNION ALL"},
	    {"[16,,]", "", ""},
	};
	for (const auto &c : cases) {
		// An error is not caught in this loop, so the first text that fails to read also ends the
		// rows after it.
		auto record = ParseAst(c.text);
		Expect(record->Name() == c.name && record->Value() == c.value, __LINE__,
		       std::string(c.text) + " decoded to name '" + record->Name() + "', value '" + record->Value() + "'");
	}
}

// The two vectors run in parallel: entry i of each describes child i. Offsets are byte positions
// of the child's '[' counted from the start of the whole text.
struct ShapeCase {
	const char *text;
	RecordKind kind;
	bool has_child_list;
	std::vector<RecordKind> child_kinds;
	std::vector<size_t> child_offsets;
};

// Checks the tree rather than the text. HasChildList() is not the same as having children:
// "[6,count,,]" has the list and no child, while "[0,p,Person[5,optional,true]]" has a child and
// no list, because no comma separates it from the value.
void TestStructure() {
	using K = RecordKind;
	// The offsets can be counted by hand. In "[0,p,Person[5,optional,true]]" the bytes "[0,p,"
	// fill 0 to 4 and "Person" fills 5 to 10, so the child opens at 11.
	const ShapeCase cases[] = {
	    // A child list that is empty differs from none at all.
	    {"[6,count,,]", K::FUNCTION_CALL, true, {}, {}},
	    {"[6,%2B,weight]", K::FUNCTION_CALL, false, {}, {}},
	    {"[5,p_stable,]", K::CONSTANT, false, {}, {}},
	    {"[16,p_1,Person]", K::OPTIONS, false, {}, {}},
	    // Kinds 0 and 1 carry children straight after the value.
	    {"[0,p,Person[5,optional,true]]", K::CONCEPT_VAR, false, {K::CONSTANT}, {11}},
	    {"[1,score,p[1,year,p]]", K::COLUMN_REF, false, {K::COLUMN_REF}, {10}},
	    {"[0,e,Company[1,employer,p][5,optional,true]]", K::CONCEPT_VAR, false, {K::COLUMN_REF, K::CONSTANT},
	     {12, 26}},
	    // A missing operand leaves one child fewer.
	    {"[2,%3D%3D,,[1,id,Order]]", K::BINARY_OP, true, {K::COLUMN_REF}, {11}},
	    {"[2,%3E,,[1,age,p][5,,30]]", K::BINARY_OP, true, {K::COLUMN_REF, K::CONSTANT}, {8, 17}},
	    {"[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]",
	     K::QUERY,
	     true,
	     {K::PROJECTIONS, K::FILTERS, K::GROUPS, K::CONCEPTS, K::GRAPH_CTES},
	     {5, 12, 19, 26, 33}},
	    {"[27,w,a,[5,,b][5,,5][5,,7]]", K::VALUED_RELATIONSHIP_CALL, true, {K::CONSTANT, K::CONSTANT, K::CONSTANT},
	     {8, 14, 20}},
	    {"[24,boolean,OR,[6,AND,weight][5,absorptive,1]]", K::SEMIRING, true, {K::FUNCTION_CALL, K::CONSTANT},
	     {15, 29}},
	};
	for (const auto &c : cases) {
		auto record = ParseAst(c.text);
		std::vector<RecordKind> kinds;
		std::vector<size_t> offsets;
		for (const auto &child : record->Children()) {
			kinds.push_back(child->Kind());
			offsets.push_back(child->Offset());
		}
		// Comparing whole vectors checks the number of children, their order and their positions
		// in one step. The outermost record must report offset 0.
		Expect(record->Kind() == c.kind && record->HasChildList() == c.has_child_list && kinds == c.child_kinds &&
		           offsets == c.child_offsets && record->Offset() == 0,
		       __LINE__, std::string(c.text) + ": kind, child list, child kinds or offsets differ");
	}
	// Grandchildren keep their offsets in the whole text.
	auto nested = ParseAst("[6,NOT,,[8,IS NOT NULL,,[1,email,p]]]");
	// "[6,NOT,," takes 8 bytes and "[8,IS NOT NULL,," another 16, so the column record opens at
	// byte 24 of the whole text, not at 16 within its parent.
	CHECK_EQ(nested->Child(0).Child(0).Offset(), size_t(24));
	// Compared by address: FindChild must return the child that the record holds, not a copy, and
	// null when no child has that kind.
	CHECK(nested->FindChild(RecordKind::POSTFIX_OP) == &nested->Child(0));
	CHECK(nested->FindChild(RecordKind::CONSTANT) == nullptr);
}

// The text is a std::string because one case holds a raw NUL byte, which would cut a C string
// short. The expected part is a fragment of the message, not all of it.
struct ErrorCase {
	std::string text;
	size_t offset;
	const char *expected;
};

// Each text must fail at one exact offset. A text that stops too early fails at its length, as
// "[5,,30" does at 6. A field that is not valid UTF-8 once decoded is reported where the field
// starts: "[5,,%27%C3%27]" fails at 4, though the stray byte is written at 7. An escaped NUL is
// reported at its own '%'.
void TestMalformedTexts() {
	const ErrorCase cases[] = {
	    {"", 0, "expected '[' to open the record, found the end of the text"},
	    {"5,,30]", 0, "expected '[' to open the record"},
	    {" [5,,30]", 0, "expected '[' to open the record"},
	    {"[", 1, "expected a record kind"},
	    {"[]", 1, "expected a record kind"},
	    {"[-1,,]", 1, "expected a record kind"},
	    {"[05,,30]", 1, "record kind has a leading zero"},
	    {"[28,,]", 1, "record kind 28 is out of range (0 to 27)"},
	    {"[99999999999999999999999,,]", 1, "is out of range"},
	    {"[23,,,]", 1, "record kind 23 is not used by the format"},
	    {"[5]", 2, "expected ',' after the record kind"},
	    {"[5 ,,1]", 2, "expected ',' after the record kind"},
	    {"[5,a]", 4, "expected ',' after the record name"},
	    {"[5,a[5,,1],]", 4, "expected ',' after the record name"},
	    {"[5,,30", 6, "expected ',', '[' or ']' after the record value, found the end of the text"},
	    {"[5,,30]x", 7, "expected the end of the text after the closing ']'"},
	    {"[5,,30][5,,1]", 7, "expected the end of the text after the closing ']'"},
	    {"[5,,30]]", 7, "expected the end of the text after the closing ']'"},
	    {"[6,count,,x]", 10, "expected '[' to open a child record or ']' to close the FUNCTION_CALL record opened "
	                         "at offset 0"},
	    {"[6,count,,,]", 10, "expected '[' to open a child record"},
	    {"[2,%3E,,[1,age,p][5,,30]", 24, "expected '[' or ']' in the BINARY_OP record opened at offset 0, found "
	                                     "the end of the text"},
	    {"[9,,,[10,,,[1,a,p]", 18, "in the PROJECTIONS record opened at offset 5"},
	    {"[5,, 30]", 4, "unexpected byte 0x20 in the record value"},
	    {"[5,a b,1]", 4, "unexpected byte 0x20 in the record name"},
	    {"[8,IS NOT NULL,IS NOT,[1,a,p]]", 17, "unexpected byte 0x20 in the record value"},
	    {"[5,,a\tb]", 5, "unexpected byte 0x09"},
	    {"[5,,a\nb]", 5, "unexpected byte 0x0A"},
	    {"[5,,\xC3\xA9]", 4, "unexpected byte 0xC3"},
	    {"[5,,%27%C3%27]", 4, "the record value is not valid UTF-8 once decoded"},
	    {"[5,%ED%A0%80,]", 3, "the record name is not valid UTF-8 once decoded"},
	    {"[5,,%C0%AF]", 4, "not valid UTF-8"},
	    {"[5,,a%00b]", 5, "the record value holds a NUL byte (%00)"},
	    {std::string("[5,,a\0b]", 8), 5, "unexpected byte 0x00"},
	};
	for (const auto &c : cases) {
		std::string got = ParseError(c.text);
		std::string want = "AST parse error at offset " + std::to_string(c.offset) + ": ";
		// rfind with position 0 can only match at the start, so this is a prefix test. The colon
		// after the number keeps offset 1 from matching a message about offset 10.
		bool ok = got.rfind(want, 0) == 0 && got.find(c.expected) != std::string::npos;
		Expect(ok, __LINE__, "'" + c.text + "': got \"" + got + "\", wanted \"" + want + c.expected + "...\"");
	}
	// The table only looks for fragments, so this checks one message in full, including that
	// nothing follows the last word.
	CHECK_EQ(ParseError("[5,a]"), std::string("AST parse error at offset 4: expected ',' after the record name"));
}

// Wraps one constant in the given number of NOT records. Each opener is 8 bytes long, so the
// record at nesting level k, counting from zero, starts at byte 8 * k; the limit tests take their
// offsets from this. Nested(0) is the bare constant.
std::string Nested(size_t depth) {
	std::string text;
	for (size_t i = 0; i < depth; i++) {
		text += "[6,NOT,,";
	}
	text += "[5,,True]";
	for (size_t i = 0; i < depth; i++) {
		text += "]";
	}
	return text;
}

// Checks both sides of the depth limit, then the text size limit, then a wide text. The default
// depth limit is 1000 levels and is inclusive.
void TestLimits() {
	// Depth counts the innermost CONSTANT too: Nested(n) is n + 1 levels.
	const std::string deepest = Nested(999);
	auto record = ParseAst(deepest);
	CHECK(record->ToString() == deepest);
	// Frees the tree of 1000 levels before the next text is built and read.
	record.reset();

	const std::string too_deep = Nested(1000);
	// 1000 openers of 8 bytes put the constant, which would be level 1001, at byte 8000. The error
	// points at the record that goes too deep, not at the end of the text.
	CHECK_EQ(ParseError(too_deep), "AST parse error at offset 8000: records are nested deeper than 1000 levels");
	// Far deeper text is refused the same way, without reading (or recursing) further.
	CHECK_EQ(ParseError(Nested(100000)), "AST parse error at offset 8000: records are nested deeper than 1000 levels");

	// Both limits are set on one object, so the two depth texts have to stay within 40 bytes for
	// depth to be what decides. They are 18 and 27 bytes long.
	AstReaderLimits tight;
	tight.max_depth = 2;
	tight.max_text_bytes = 40;
	CHECK(ParseAst("[6,NOT,,[5,,True]]", tight)->ChildCount() == 1);
	CHECK_EQ(ParseError("[6,NOT,,[6,NOT,,[5,,True]]]", tight),
	         "AST parse error at offset 16: records are nested deeper than 2 levels");
	// The limit counts bytes as written, before decoding: 7 for the opening with its escaped
	// quote, 33 letters and 4 for the end make 44, although the decoded value has only 35. The
	// error concerns the whole text, hence offset 0.
	CHECK_EQ(ParseError("[5,,%27" + std::string(33, 'a') + "%27]", tight),
	         "AST parse error at offset 0: the text is 44 bytes long; at most 40 are accepted");

	// Many siblings read in one pass and free without trouble.
	std::string wide = "[26,,,";
	// Builds a text of 1,200,007 bytes that is only two levels deep. The default limits must
	// therefore allow a text of that size and put no lower cap on the number of children.
	for (int i = 0; i < 200000; i++) {
		wide += "[5,,1]";
	}
	wide += "]";
	CHECK_EQ(ParseAst(wide)->ChildCount(), size_t(200000));
}

// Escaping works byte by byte with upper-case hex digits and doesn't check for UTF-8: a lone 0xFF
// becomes "%FF", although the reader refuses a field that decodes to invalid UTF-8. A '%' is
// itself escaped, so "50%" becomes "50%25" and reads back unchanged.
void TestEscapeField() {
	const std::pair<std::string, std::string> cases[] = {
	    {"", ""},
	    {"0", "0"},
	    {"a b,c", "a%20b%2Cc"},
	    {"x/y-z.w_v~", "x/y-z.w_v~"},
	    {"\xC3\xA9", "%C3%A9"},
	    {"50%", "50%25"},
	    {"!=", "%21%3D"},
	    {">=", "%3E%3D"},
	    {"&|+*", "%26%7C%2B%2A"},
	    {"'Infinity'::DOUBLE", "%27Infinity%27%3A%3ADOUBLE"},
	    {"[]\x01\x7F\xFF", "%5B%5D%01%7F%FF"},
	};
	for (const auto &c : cases) {
		Expect(EscapeField(c.first) == c.second, __LINE__,
		       "EscapeField('" + c.first + "') gave '" + EscapeField(c.first) + "', wanted '" + c.second + "'");
	}
}

void TestRecordsBuiltInCode() {
	// Records built by later stages print in the package's encoding.
	std::vector<RecordPtr> flag;
	// The last argument says whether the record has a child list. With false and no children the
	// record ends right after its value, with no trailing comma.
	flag.push_back(std::make_unique<marlo::Record>(RecordKind::CONSTANT, RecordField("optional"), RecordField("true"),
	                                               std::vector<RecordPtr>(), false));
	// False together with a child prints the child straight after the value, the form that kinds 0
	// and 1 use. The children are moved in, so "flag" must not be used afterwards.
	marlo::Record var(RecordKind::CONCEPT_VAR, RecordField("a b"), RecordField("P\xC3\xA9rson"), std::move(flag), false);
	CHECK_EQ(var.ToString(), std::string("[0,a%20b,P%C3%A9rson[5,optional,true]]"));

	std::vector<RecordPtr> operands;
	operands.push_back(ParseAst("[1,age,p]"));
	operands.push_back(ParseAst("[5,,30]"));
	// Children that were parsed and a parent built in code can be mixed in one tree. The parent's
	// name is escaped when printed, and its empty value still leaves both commas in place.
	marlo::Record op(RecordKind::BINARY_OP, RecordField(">="), RecordField(), std::move(operands), true);
	CHECK_EQ(op.ToString(), std::string("[2,%3E%3D,,[1,age,p][5,,30]]"));
	// A field built from two strings prints its "=" as it stands, while the "=" inside the
	// one-string field above came out as "%3D". The empty child list still prints its comma.
	marlo::Record raw(RecordKind::BINARY_OP, RecordField("=", "="), RecordField(), {}, true);
	CHECK_EQ(raw.ToString(), std::string("[2,=,,]"));
}

// Spans `...` of the markdown that hold a complete record, from every entry
// that is not a template, up to the section of round-trip checks (whose
// fragments are illustrative).
std::vector<std::string> ExampleTexts(const std::string &markdown) {
	std::vector<std::string> texts;
	// If the section is missing, find returns npos and substr keeps the whole text.
	std::string body = markdown.substr(0, markdown.find("\n## Round-trip checks"));
	std::istringstream lines(body);
	std::string line;
	std::string entry;
	bool in_entry = false;
	bool is_template = false;
	// Closes the current entry: collects its spans unless it is a template, then resets the state.
	// The reset also runs when nothing was collected, so a template mark can't leak into the next
	// entry.
	auto flush = [&]() {
		if (in_entry && !is_template) {
			size_t i = 0;
			while ((i = entry.find('`', i)) != std::string::npos) {
				if (entry.compare(i, 2, "``") == 0) {
					// A double-backtick span quotes text with backticks (a regex), not a record.
					size_t end = entry.find("``", i + 2);
					// A double-backtick span that is never closed ends the scan of this entry;
					// otherwise the scan resumes after the closing pair.
					i = end == std::string::npos ? entry.size() : end + 2;
					continue;
				}
				size_t end = entry.find('`', i + 1);
				if (end == std::string::npos) {
					break;
				}
				std::string span = entry.substr(i + 1, end - i - 1);
				// The size test comes first because span[1] is read next. A digit after '[' tells
				// a record from other bracketed text.
				bool record = span.size() > 1 && span[0] == '[' && span[1] >= '0' && span[1] <= '9';
				// "..." and '<' mark a shortened or placeholder text that can't be parsed. A
				// record that writes '<' as "%3C" is not affected.
				bool elided = span.find("...") != std::string::npos || span.find('<') != std::string::npos;
				if (record && !elided) {
					texts.push_back(span);
				}
				i = end + 1;
			}
		}
		entry.clear();
		in_entry = false;
		is_template = false;
	};
	while (std::getline(lines, line)) {
		// Matches two asterisks, a capital letter and a hyphen. The length test guards the reads
		// at index 2 and 3.
		bool heading = line.rfind("**", 0) == 0 && line.size() > 3 && line[2] >= 'A' && line[2] <= 'Z' && line[3] == '-';
		if (heading || line.rfind("## ", 0) == 0 || line.rfind("---", 0) == 0) {
			// Must come before in_entry is set, because flush clears it. A "## " or "---" line
			// closes the entry without opening a new one.
			flush();
			in_entry = heading;
		}
		if (in_entry) {
			if (line.find("- Status: template") != std::string::npos) {
				is_template = true;
			}
			entry += line;
			entry += '\n';
		}
	}
	// The last entry has no boundary line after it, so it is collected here.
	flush();
	return texts;
}

// Applies the round-trip check to texts taken from a file. A file that can't be opened counts as a
// failure rather than as an empty set that passes.
void TestExampleFile(const char *path) {
	// Binary mode keeps the bytes as stored, since the texts are compared byte for byte.
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		Expect(false, __LINE__, std::string("cannot open ") + path);
		return;
	}
	std::stringstream buffer;
	buffer << in.rdbuf();
	auto texts = ExampleTexts(buffer.str());
	// The file holds well over a hundred complete texts; far fewer means the
	// extraction above no longer matches its layout.
	Expect(texts.size() >= 100, __LINE__, "only " + std::to_string(texts.size()) + " texts found in " + path);
	for (const auto &text : texts) {
		try {
			std::string printed = ParseAst(text)->ToString();
			Expect(printed == text, __LINE__, text + " printed back as " + printed);
		} catch (const MarloError &error) {
			Expect(false, __LINE__, text + " raised " + error.what());
		}
	}
	std::printf("%zu example texts read from %s\n", texts.size(), path);
}

} // namespace

// Given a path, only the file check runs and the embedded cases are skipped; further arguments are
// ignored. In both modes the value from Summary becomes the exit status.
int main(int argc, char **argv) {
	if (argc > 1) {
		marlo_test::RunTest("example file", [&] { TestExampleFile(argv[1]); });
		return marlo_test::Summary();
	}
	marlo_test::RunTest("valid texts round-trip", TestValidTextsRoundTrip);
	marlo_test::RunTest("fields are decoded", TestFieldsAreDecoded);
	marlo_test::RunTest("structure", TestStructure);
	marlo_test::RunTest("malformed texts", TestMalformedTexts);
	marlo_test::RunTest("limits", TestLimits);
	marlo_test::RunTest("escape", TestEscapeField);
	marlo_test::RunTest("records built in code", TestRecordsBuiltInCode);
	return marlo_test::Summary();
}
