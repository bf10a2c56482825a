/*
 * Exercises the text form of a mapping in both directions: strings go through MappingString::Parse
 * and back through ToString, and objects filled in by hand go through ToString alone. Two
 * table-driven tests cover accepted and refused strings, and a third builds bridges step by step
 * to see which parts get written. Between them they fix the grammar: a prefix, fields split at
 * ":", then optional "!", "#" and "@" suffixes in that order. The tests share no state, so they
 * can run in any order.
 */
#include "check.hpp"
#include "marlo/catalog/mapping_string.hpp"
#include "marlo/common/error.hpp"

#include <string>
#include <vector>

using marlo::MappingString;
using marlo::MarloError;
using Kind = MappingString::Kind;

namespace {

// One accepted string with the value each parsed field must hold. A part the form doesn't carry is
// expected as "" or an empty list, so a value landing in the wrong field fails too.
struct Expected {
	const char *text;
	Kind kind;
	const char *column;
	const char *table;
	const char *source_key;
	const char *target_key;
	// Filled from two places: the third field of a "JV:" string, or the "#" suffix of a "JT:"
	// string.
	const char *value_column;
	// Compared as a whole vector, so the order after "!" counts: "!day,slot" must give day, then
	// slot.
	std::vector<std::string> index_columns;
	// The two flags after "@" map by position, source first: "@q-" gives true, false and "@-q"
	// gives false, true.
	bool source_qualified;
	bool target_qualified;
};

// Every form the package writes, read field by field and written back unchanged.
void ParsesEveryFormThePackageWrites() {
	const std::vector<Expected> cases = {
	    {"FK:customer_id", Kind::FK, "customer_id", "", "", "", "", {}, false, false},
	    {"FKT:customer_id", Kind::FKT, "customer_id", "", "", "", "", {}, false, false},
	    {"FK:manager_id", Kind::FK, "manager_id", "", "", "", "", {}, false, false},
	    {"FK:key_id", Kind::FK, "key_id", "", "", "", "", {}, false, false},
	    {"JT:rel_person_knows_person:source_id:target_id", Kind::JT, "", "rel_person_knows_person", "source_id",
	     "target_id", "", {}, false, false},
	    {"JT:shipments:src:dst!day,slot#weight@-q", Kind::JT, "", "shipments", "src", "dst", "weight",
	     {"day", "slot"}, false, true},
	    {"JT:rel_item_link_item:source_id:target_id@qq", Kind::JT, "", "rel_item_link_item", "source_id",
	     "target_id", "", {}, true, true},
	    {"JT:t:s:d@q-", Kind::JT, "", "t", "s", "d", "", {}, true, false},
	    {"JT:t:s:d#value", Kind::JT, "", "t", "s", "d", "value", {}, false, false},
	    {"JT:t:s:d!k", Kind::JT, "", "t", "s", "d", "", {"k"}, false, false},
	    {"JT:t:s:d!k@q-", Kind::JT, "", "t", "s", "d", "", {"k"}, true, false},
	    {"JV:rel_person_email:source_id:email", Kind::JV, "", "rel_person_email", "source_id", "", "email", {},
	     false, false},
	    {"JV:rel_person_email:source_id:email!kind", Kind::JV, "", "rel_person_email", "source_id", "", "email",
	     {"kind"}, false, false},
	    // Names are raw: blanks, mixed case, non-ASCII and "," outside the index list are kept as written.
	    {"JT:My Bridge,2:Src Key:Tgt\xc3\xa9", Kind::JT, "", "My Bridge,2", "Src Key", "Tgt\xc3\xa9", "", {},
	     false, false},
	    // A plain column may contain ":" (only bridge fields are split at it).
	    {"FK:odd:name", Kind::FK, "odd:name", "", "", "", "", {}, false, false},
	    {"FKT: spaced ", Kind::FKT, " spaced ", "", "", "", "", {}, false, false},
	};
	for (const auto &c : cases) {
		auto parsed = MappingString::Parse(c.text);
		CHECK_EQ(static_cast<int>(parsed.kind), static_cast<int>(c.kind));
		CHECK_EQ(parsed.column, std::string(c.column));
		CHECK_EQ(parsed.table, std::string(c.table));
		CHECK_EQ(parsed.source_key, std::string(c.source_key));
		CHECK_EQ(parsed.target_key, std::string(c.target_key));
		CHECK_EQ(parsed.value_column, std::string(c.value_column));
		CHECK(parsed.index_columns == c.index_columns);
		CHECK_EQ(parsed.source_qualified, c.source_qualified);
		CHECK_EQ(parsed.target_qualified, c.target_qualified);
		// The round trip also covers one_target, which the table has no field for: if it were
		// wrongly set, a third flag "1" would be written and the text would differ.
		CHECK_EQ(parsed.ToString(), std::string(c.text));
	}
}

// Each row pairs a bad string with words its error must contain, so a string refused for the wrong
// reason still fails.
void RefusesMalformedStrings() {
	struct Refusal {
		const char *text;
		const char *fragment;
	};
	// Counts in the messages refer to fields left once suffixes are cut off. In "JT:t!x:s:d" the
	// cut at "!" leaves only "t", hence "found 1"; "JT:" also gives 1, because an empty remainder
	// still counts as one field.
	const std::vector<Refusal> cases = {
	    {"", "unknown form"},
	    {"XX:a", "unknown form"},
	    {"fk:a", "unknown form"},
	    {"FK", "unknown form"},
	    {" FK:a", "unknown form"},
	    {"FK:", "column name after \"FK:\" is empty"},
	    {"FKT:", "column name after \"FKT:\" is empty"},
	    {"FK:a!b", "contains \"!\""},
	    {"FK:a#b", "contains \"#\""},
	    {"FKT:a@b", "contains \"@\""},
	    {"JT:t:s", "three fields after the prefix (table:source_key:target_key), found 2"},
	    {"JT:t:s:d:e", "found 4"},
	    {"JV:t:s", "(table:source_key:value_column), found 2"},
	    {"JT:", "found 1"},
	    {"JT::s:d", "table name is empty"},
	    {"JT:t::d", "source key column is empty"},
	    {"JT:t:s:", "target key column is empty"},
	    {"JV:t:s:", "value column is empty"},
	    {"JT:t:s:d!", "lists no index column"},
	    {"JT:t:s:d!a,,b", "index column is empty"},
	    {"JT:t:s:d!a,", "is empty"},
	    {"JT:t:s:d!a:b", "index column \"a:b\" contains \":\""},
	    {"JT:t:s:d#", "value column after \"#\" is empty"},
	    {"JT:t:s:d#v:w", "contains \":\""},
	    {"JT:t:s:d@", "must be two flags"},
	    {"JT:t:s:d@q", "must be two flags"},
	    {"JT:t:s:d@qqq", "must be two flags"},
	    {"JT:t:s:d@Q-", "must be two flags"},
	    {"JT:t:s:d@xq", "must be two flags"},
	    {"JT:t:s:d@--", "\"@--\" marks no qualified end"},
	    {"JT:t:s:d@--2", "must be two flags"},
	    {"JT:t:s:d@q-11", "must be two flags"},
	    {"JT:t:s:d@qq@qq", "\"@\" appears more than once"},
	    {"JT:t:s:d!a!b", "\"!\" appears more than once"},
	    {"JT:t:s:d#v#w", "\"#\" appears more than once"},
	    {"JT:t:s:d#w!a", "suffixes are out of order"},
	    {"JT:t:s:d@qq!a", "suffixes are out of order"},
	    {"JT:t:s:d@qq#w", "suffixes are out of order"},
	    {"JV:t:s:v#w", "\"JV:\" value bridge takes no \"#\""},
	    {"JV:t:s:v@q-", "\"JV:\" value bridge takes no \"@\""},
	    // A suffix mark inside a name is read as a suffix, leaving too few fields.
	    {"JT:t!x:s:d", "found 1"},
	    {"JT:t:s#x:d", "found 2"},
	};
	for (const auto &c : cases) {
		// Each row is parsed twice, once for the specific reason and once for the quoted text, as
		// both must appear in the same message.
		CHECK_THROWS_WITH(MarloError, MappingString::Parse(c.text), c.fragment);
		// Every refusal names the offending text so the user can find it.
		CHECK_THROWS_WITH(MarloError, MappingString::Parse(c.text),
		                  std::string("invalid mapping string \"") + c.text + "\"");
	}
}

// Built in code rather than parsed, absent parts leave no trace.
void WritesOnlyThePartsThatArePresent() {
	// Only kind, table and keys are set here; the untouched members must default to empty or false
	// for the bare "JT:b:s:t" to come out.
	MappingString bridge;
	bridge.kind = Kind::JT;
	bridge.table = "b";
	bridge.source_key = "s";
	bridge.target_key = "t";
	CHECK_EQ(bridge.ToString(), std::string("JT:b:s:t"));
	// One qualified end is enough to write both flags, with "-" holding the place of the other
	// end.
	bridge.source_qualified = true;
	CHECK_EQ(bridge.ToString(), std::string("JT:b:s:t@q-"));
	// Set after the flag yet written before it: the suffix order comes from ToString, not from the
	// order of assignment.
	bridge.index_columns = {"x", "y"};
	bridge.value_column = "w";
	CHECK_EQ(bridge.ToString(), std::string("JT:b:s:t!x,y#w@q-"));

	// For this kind the value column is written as the third ":" field, without "#", and
	// target_key stays empty.
	MappingString values;
	values.kind = Kind::JV;
	values.table = "rel_p_tags";
	values.source_key = "source_id";
	values.value_column = "tags";
	CHECK_EQ(values.ToString(), std::string("JV:rel_p_tags:source_id:tags"));

	// One target per source: a third flag, on bare ends too.
	MappingString single;
	single.kind = Kind::JT;
	single.table = "b";
	single.source_key = "s";
	single.target_key = "t";
	// Forces the "@" block out even with both ends bare. "@--1" is therefore valid, while "@--" is
	// refused for marking nothing.
	single.one_target = true;
	CHECK_EQ(single.ToString(), std::string("JT:b:s:t@--1"));
	CHECK(MappingString::Parse("JT:b:s:t@--1").one_target);
	CHECK(!MappingString::Parse("JT:b:s:t@--1").source_qualified);
	single.target_qualified = true;
	CHECK_EQ(single.ToString(), std::string("JT:b:s:t@-q1"));
	CHECK_EQ(MappingString::Parse("JT:b:s:t@-q1").ToString(), std::string("JT:b:s:t@-q1"));
	// Leaving out the third flag reads as false, so two-flag strings keep their meaning.
	CHECK(!MappingString::Parse("JT:b:s:t@-q").one_target);
	// Both bridge kinds differ from plain columns here: a "JV:" mapping counts as a bridge, an
	// "FKT:" one does not.
	CHECK(values.IsBridge());
	CHECK(!MappingString::Parse("FKT:c").IsBridge());
}

} // namespace

// Summary supplies the exit status, so it is called after the last test.
int main() {
	marlo_test::RunTest("ParsesEveryFormThePackageWrites", ParsesEveryFormThePackageWrites);
	marlo_test::RunTest("RefusesMalformedStrings", RefusesMalformedStrings);
	marlo_test::RunTest("WritesOnlyThePartsThatArePresent", WritesOnlyThePartsThatArePresent);
	return marlo_test::Summary();
}
