// Rule-defined incremental views without a database: the texts they accept,
// the native weighted fixpoints, and how their shadow state is kept across
// changes and re-registration. Evaluation of the SQL they build is tested
// through the extension from Python.
#include "check.hpp"
#include "marlo/common/error.hpp"
#include "marlo/fivm/rule_columns.hpp"
#include "marlo/fivm/rule_view.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using marlo::ColumnSpec;
using marlo::EdgeJoinShape;
using marlo::MarloError;
using marlo::RowValues;
using marlo::RuleView;
using marlo::Semiring;
using marlo::WeightedEdge;

namespace {

using Solved = std::vector<std::pair<std::string, double>>;

// A null pointer becomes an empty optional, which stands for SQL NULL; any other text, the empty
// one included, is kept as a value.
RowValues Row(std::initializer_list<const char *> values) {
	RowValues row;
	for (const char *v : values) {
		row.push_back(v ? std::optional<std::string>(v) : std::nullopt);
	}
	return row;
}

// Joins the columns as name:type with bars between them, so that a whole parsed schema can be
// compared as one string and a failure shows all of it.
std::string Describe(const std::vector<ColumnSpec> &columns) {
	std::string out;
	for (const auto &c : columns) {
		out += (out.empty() ? "" : " | ") + c.name + ":" + c.type;
	}
	return out;
}

// The %g format gives six significant digits and drops trailing zeros, so 18.0 prints as 18 and
// one third as 0.333333. The expected texts rely on that rounding, and on the solver returning its
// keys in sorted order.
std::string Describe(const Solved &solved) {
	std::string out;
	for (const auto &entry : solved) {
		char buffer[64];
		std::snprintf(buffer, sizeof(buffer), "%g", entry.second);
		out += (out.empty() ? "" : " ") + entry.first + "=" + buffer;
	}
	return out;
}

// A schema text is a list of names with types, parted by commas. Commas inside quotes or
// parentheses must not split it, as the quoted name and DECIMAL(10,2) show.
void SchemaTextsParseOrAreRefused() {
	struct Case {
		const char *text;
		const char *expected;
	};
	for (const Case &c : {
	         // Quotes around a name are removed and a doubled quote becomes one, while the type is
	         // kept as written, with its spaces, parentheses or brackets. Extra blanks around
	         // either part are dropped.
	         Case {"\"src\" BIGINT, \"tgt\" BIGINT", "src:BIGINT | tgt:BIGINT"},
	         Case {"\"amount\" DECIMAL(10,2), \"at\" TIMESTAMP WITH TIME ZONE",
	               "amount:DECIMAL(10,2) | at:TIMESTAMP WITH TIME ZONE"},
	         Case {"\"odd \"\"name\"\", here\" VARCHAR", "odd \"name\", here:VARCHAR"},
	         Case {"  plain   INTEGER  ", "plain:INTEGER"},
	         Case {"\"tags\" VARCHAR[]", "tags:VARCHAR[]"},
	     }) {
		CHECK_EQ(Describe(marlo::ParseSchemaText(c.text)), std::string(c.expected));
	}
	struct Refusal {
		const char *text;
		const char *fragment;
	};
	// A column needs both a name and a type, so an empty text, a bare name and a trailing comma
	// all get the same message. Text that runs on beyond a type name is refused whole; it isn't
	// cut down to the part that fits.
	for (const Refusal &r : {
	         Refusal {"", "must list each column"},
	         Refusal {"\"src\"", "must list each column"},
	         Refusal {"\"a\" INTEGER, ", "must list each column"},
	         Refusal {"\"a\" INTEGER) AS x; DROP TABLE t; --", "is not an SQL type name"},
	         Refusal {"\"a\" VARCHAR DEFAULT 'x'", "is not an SQL type name"},
	         Refusal {"\"a\" DECIMAL(10,2", "unbalanced"},
	     }) {
		// The check looks for a fragment of the message, so the wording around it may change
		// freely.
		CHECK_THROWS_WITH(MarloError, marlo::ParseSchemaText(r.text), r.fragment);
	}
}

// The second argument is the name put in front of each error message, so a user can tell which
// function refused the rule.
void RulesAreSingleSelects() {
	// Trailing semicolons and blanks are dropped in any mix, leaving a text that can be placed
	// inside a larger query.
	CHECK_EQ(marlo::SingleSelect("  SELECT 1 ;; \n", "f"), std::string("SELECT 1"));
	// A semicolon inside a string or a comment doesn't end the statement. A plain search for the
	// character would refuse this rule.
	CHECK_EQ(marlo::SingleSelect("SELECT ';' AS a -- ; in a comment\n", "f"),
	         std::string("SELECT ';' AS a -- ; in a comment"));
	CHECK_THROWS_WITH(MarloError, marlo::SingleSelect("SELECT 1; DROP TABLE t", "f"), "f: a rule is one SELECT");
	// A text with nothing left once its semicolons are gone counts as empty and gets its own
	// message.
	CHECK_THROWS_WITH(MarloError, marlo::SingleSelect(" ; ", "f"), "f: the rule's SELECT is empty");
}

// The recogniser must find the same four names however the join is spelled, and give no answer for
// anything beyond it. A false match would hand the rule to a solver that ignores the extra
// condition or column.
void EdgeJoinShapeIsRecognisedInItsSpellings() {
	struct Case {
		const char *sql;
		std::optional<EdgeJoinShape> expected;
	};
	// The fields are the edge table, the column joined to the view, the column selected, and the
	// view's key. All spellings accepted below must yield these values.
	EdgeJoinShape bridge {"road", "src", "dst", "id"};
	// The accepted spellings vary case, quoting, aliases, a schema prefix, the word INNER, a
	// closing semicolon and the order of the two sides of the equality.
	for (const Case &c : {
	         // The weighted bridge's own text.
	         Case {"SELECT e.\"dst\" FROM \"__fivm__Node__dist\" AS p1 JOIN \"road\" AS e ON e.\"src\" = p1.\"id\"",
	               bridge},
	         Case {"select E.dst from __FIVM__node__DIST p join road e on p.id = e.src;", bridge},
	         Case {"SELECT e.\"dst\" FROM main.\"__fivm__Node__dist\" AS p1 INNER JOIN \"road\" AS e ON e.\"src\" = "
	               "p1.\"id\"",
	               bridge},
	         Case {"SELECT \"road\".\"dst\" FROM \"__fivm__Node__dist\" AS p1 JOIN \"road\" ON \"road\".\"src\" = "
	               "p1.\"id\"",
	               bridge},
	         // Anything more than the one edge join is not this shape.
	         Case {"SELECT e.dst FROM other AS p1 JOIN road AS e ON e.src = p1.id", std::nullopt},
	         Case {"SELECT e.dst FROM __fivm__node__dist AS p1 JOIN road AS e ON e.src = p1.id WHERE e.w > 0",
	               std::nullopt},
	         Case {"SELECT p1.id FROM __fivm__node__dist AS p1 JOIN road AS e ON e.src = p1.id", std::nullopt},
	         Case {"SELECT e.dst FROM __fivm__node__dist AS p1 JOIN road AS e ON e.src = e.dst", std::nullopt},
	         Case {"SELECT e.dst, e.w FROM __fivm__node__dist AS p1 JOIN road AS e ON e.src = p1.id", std::nullopt},
	         Case {"SELECT e.dst FROM __fivm__node__dist AS p1 JOIN road AS e ON e.src = p1.id + 1", std::nullopt},
	     }) {
		// The view's name is passed in mixed case, and the second query spells it differently
		// without quotes, so the comparison must ignore case.
		auto got = marlo::MatchEdgeJoinShape(c.sql, "__fivm__Node__dist");
		// Presence is compared before the fields, and the fields are read only when both sides
		// hold a shape. A mismatch is then reported as a failed check and no empty optional is
		// dereferenced.
		CHECK_EQ(got.has_value(), c.expected.has_value());
		if (got && c.expected) {
			CHECK_EQ(got->edge_table, c.expected->edge_table);
			CHECK_EQ(got->source_column, c.expected->source_column);
			CHECK_EQ(got->target_column, c.expected->target_column);
			CHECK_EQ(got->key_column, c.expected->key_column);
		}
	}
}

// Seeds are the starting values and edges carry them on. Tropical adds weights along a path and
// keeps the smallest; real multiplies along a path and sums over the paths.
void WeightedFixpointsFollowTheirSemiring() {
	struct Case {
		const char *name;
		Semiring semiring;
		std::map<std::string, double> seeds;
		std::vector<WeightedEdge> edges;
		const char *expected;
	};
	// In the tropical cycle the seed a = 5 gives b = 5 + 1 = 6, and the edge back gives a = 6 + 1
	// = 7. The answer shows 7 and not 5, because a seed feeds the edges but isn't itself a derived
	// row.
	for (const Case &c : {
	         // Shortest path: the detour 1->3->2 beats the direct edge; 9 is never reached.
	         Case {"tropical detour", Semiring::kTropical, {{"1", 0.0}},
	               {{"1", "2", 4.0}, {"1", "3", 1.0}, {"3", "2", 1.5}, {"2", "4", 1.0}, {"9", "4", 0.1}},
	               "2=2.5 3=1 4=3.5"},
	         // A seed is a row only when an edge reaches it; a positive cycle settles.
	         Case {"tropical cycle", Semiring::kTropical, {{"a", 5.0}},
	               {{"a", "b", 1.0}, {"b", "a", 1.0}},
	               "a=7 b=6"},
	         // Two seeds: each key keeps the cheaper start.
	         Case {"tropical two seeds", Semiring::kTropical, {{"a", 10.0}, {"b", 0.0}},
	               {{"a", "c", 1.0}, {"b", "c", 5.0}},
	               "c=5"},
	         // Sum over both paths of a diamond: 3*(2*1 + 1*4) = 18.
	         Case {"real diamond", Semiring::kReal, {{"s", 3.0}},
	               {{"s", "x", 2.0}, {"s", "y", 1.0}, {"x", "t", 1.0}, {"y", "t", 4.0}},
	               "t=18 x=6 y=3"},
	         // A damped cycle converges to the geometric sum: b = 1 + 0.25 b.
	         Case {"real damped cycle", Semiring::kReal, {{"a", 1.0}},
	               {{"a", "b", 0.5}, {"b", "a", 0.5}},
	               "a=0.333333 b=0.666667"},
	         Case {"no seeds", Semiring::kReal, {}, {{"a", "b", 1.0}}, ""},
	     }) {
		// In the damped cycle a = 0.5 * b and b = 0.5 * (1 + a), where the 1 is the seed of a. So
		// b = 0.5 + 0.25 * b, which gives b = 2/3 and a = 1/3, the rounded figures expected.
		auto solved = marlo::SolveWeighted(c.semiring, c.seeds, c.edges);
		// Record is called directly so that the message can carry the case's name; the line number
		// is the same for every case in the loop.
		marlo_test::Record(Describe(solved) == c.expected, __FILE__, __LINE__,
		                   std::string(c.name) + ": got " + Describe(solved) + ", expected " + c.expected);
	}
	// Fixpoints that never settle are refused instead of running forever.
	CHECK_THROWS_WITH(MarloError,
	                  marlo::SolveWeighted(Semiring::kReal, {{"a", 1.0}}, {{"a", "b", 2.0}, {"b", "a", 2.0}}),
	                  "did not converge");
	// Going from a to b and back costs 1 - 2 = -1, so each lap would lower both values again and
	// no smallest one exists. In the real case above, each lap multiplies by 2 * 2 = 4 and the sum
	// grows without end.
	CHECK_THROWS_WITH(MarloError,
	                  marlo::SolveWeighted(Semiring::kTropical, {{"a", 0.0}}, {{"a", "b", 1.0}, {"b", "a", -2.0}}),
	                  "negative total weight");
}

// Builds a view named w with a single key column over the table road. The source and target
// arguments are the positions of the two end columns within a whole road row, so the defaults suit
// rows that begin with s and t.
std::shared_ptr<RuleView> Weighted(Semiring semiring = Semiring::kTropical, std::size_t source = 0,
                                   std::size_t target = 1) {
	return RuleView::WeightedEdgeJoin("w", semiring, {{"id", "BIGINT"}}, EdgeJoinShape {"road", "s", "t", "id"},
	                                  source, target);
}

// An edge's identity is its pair of ends, taken from the row by position; the other columns play
// no part. This is what lets a changed weight replace the old one.
void WeightedEdgesAreKeyedByTheirEnds() {
	// Position 2 holds the source and position 0 the target, so the row (2, 1.0, 1) is the edge
	// from 1 to 2.
	auto view = Weighted(Semiring::kTropical, 2, 0);
	// Rows arrive whole, in table order: (t, w, s); only the ends key the edge.
	view->Apply("road", 1, Row({"2", "1.0", "1"}), std::string("1.0"));
	// The ends are the same as before, so this replaces the weight 1.0 with 7.5 although the row
	// itself differs.
	view->Apply("road", 1, Row({"2", "7.5", "1"}), std::string("7.5"));
	auto rows = view->Rows("road");
	CHECK_EQ(rows.size(), std::size_t(1));
	// What is kept is the projected pair, source first, and no longer the row in table order.
	CHECK(rows[0].values == Row({"1", "2"}));
	CHECK_EQ(rows[0].payload, std::string("7.5"));
	// A retraction names the row with whatever weight it had.
	view->Apply("ROAD", -1, Row({"2", "1.0", "1"}), std::nullopt);
	// The retraction still carried the old weight 1.0 and no payload, yet it removes the edge now
	// weighing 7.5, since the ends alone decide.
	CHECK_EQ(view->RowCount("road"), std::size_t(0));
	// With the source at position 2 a row needs at least three values, so two are too few to read
	// both ends.
	CHECK_THROWS_WITH(MarloError, view->Apply("road", 1, Row({"2", "1"}), std::string("1")), "has 2 values");
	// Changes addressed to the view's own name are seeds. They are measured against the view's
	// columns, here the single id, and not against the edge table's.
	CHECK_THROWS_WITH(MarloError, view->Apply("w", 1, Row({"1", "2"}), std::string("0")),
	                  "a seed of view \"w\" has 2 values; the view has 1 columns");
}

// Definitions are refused as early as possible: some when the view is created, others when a rule
// is added, a row applied or the query built.
void DefinitionsRefuseWhatTheyCannotMaintain() {
	// A recursive view with weights is solved from its edges and not by running its SQL, so it
	// needs a rule of the edge-join form. SELECT 1 isn't one, and the natural semiring meets the
	// same refusal.
	CHECK_THROWS_WITH(MarloError, RuleView::Recursive("v", Semiring::kTropical, {{"a", "INT"}}, "SELECT 1", {}),
	                  "must have the edge-join shape");
	CHECK_THROWS_WITH(MarloError, RuleView::Recursive("v", Semiring::kNatural, {{"a", "INT"}}, "SELECT 1", {}),
	                  "must have the edge-join shape");
	// A flat view either counts its rows or notes their presence; it has no place for a real
	// weight.
	CHECK_THROWS_WITH(MarloError, RuleView::Flat("v", Semiring::kReal, "SELECT 1", {}),
	                  "must use \"natural\" (rows with their multiplicity) or \"boolean\"");
	// The starting values of a weighted view come in as seed rows, so there is no base rule to
	// add.
	CHECK_THROWS_WITH(MarloError, Weighted()->AddRule("SELECT 1", {}), "takes its base values as seeds");
	// The rest of this test uses one flat view that reads t, and changes only which columns t is
	// said to have.
	auto flat = RuleView::Flat("v", Semiring::kNatural, "SELECT a FROM t", {"t"});
	// A row addressed to the view's own name would be a seed, which has a meaning only where the
	// rule reads the view itself.
	CHECK_THROWS_WITH(MarloError, flat->Apply("v", 1, Row({"1"}), std::string("true")),
	                  "is not recursive and has no self-reference");
	// ReadSql is given the present columns of each table. With none listed for t there is nothing
	// to type the kept rows by, so it refuses and names the table and the view.
	CHECK_THROWS_WITH(MarloError, flat->ReadSql({}), "\"t\", a table a rule of view \"v\" reads, is not a table");
	flat->Apply("t", 1, Row({"1", "2"}), std::string("true"));
	// The kept row has two values but the table is said to have one column. Dropping a value could
	// change the answer, so this is refused.
	CHECK_THROWS_WITH(MarloError, flat->ReadSql({{"t", {{"a", "INTEGER"}}}}),
	                  "was told rows of 2 values for \"t\", which has 1 columns");
	// A column added to the table later reads as NULL in the rows sent before it.
	auto widened = flat->ReadSql({{"t", {{"a", "INTEGER"}, {"b", "INTEGER"}, {"c", "DATE"}}}});
	// The kept row (1, 2) meets three columns and is filled up with one NULL at its end. Only
	// missing trailing columns can be filled this way, as values are matched to columns by
	// position.
	CHECK(widened.find("('1', '2', NULL)") != std::string::npos);
}

// Registering a view again must not lose rows already received, provided the new definition still
// reads them in the same form. Rules are not carried over, only rows.
void ReRegistrationKeepsTheStateOfRelationsStillRead() {
	// The view has a recursive rule over e and a base rule over base, and then gets one row for
	// each of e, base and itself, so each kind of state can be followed separately.
	auto first = RuleView::Recursive("v", Semiring::kBoolean, {{"a", "INT"}, {"b", "INT"}},
	                                 "SELECT p.a, e.b FROM v p JOIN e ON e.a = p.b", {"e"});
	first->AddRule("SELECT a, b FROM base", {"base"});
	first->Apply("e", 1, Row({"1", "2"}), std::string("true"));
	first->Apply("base", 1, Row({"3", "4"}), std::string("true"));
	first->Apply("v", 1, Row({"5", "6"}), std::string("true"));

	// The retry reads e again but no longer base: e's rows and the seeds carry over.
	auto second = RuleView::Recursive("V", Semiring::kBoolean, {{"a", "INT"}, {"b", "INT"}},
	                                  "SELECT p.a, e.b FROM v p JOIN e ON e.a = p.b", {"E"});
	// The generation is noted before inheriting because taking over rows is a change too; anything
	// built from the earlier state has to be seen as stale.
	auto before = second->Generation();
	second->InheritState(*first);
	CHECK(second->Generation() != before);
	CHECK_EQ(second->RowCount("e"), std::size_t(1));
	// The second definition doesn't read base, so its row is dropped. Rows of a table nobody
	// announced as read would otherwise linger.
	CHECK_EQ(second->RowCount("base"), std::size_t(0));
	// The seed row carries over although the views are spelled v and V, as the two spellings mean
	// one name.
	CHECK_EQ(second->RowCount("v"), std::size_t(1));
	// The base rule of the first view isn't copied; a caller that still wants it has to add it
	// again.
	CHECK(second->Rules().empty());

	// A base rule added later makes its tables base tables; the view itself is never one.
	second->AddRule("SELECT a, b FROM \"Other\" JOIN v USING (a)", {"Other", "v"});
	// Other was quoted with a capital letter but is found in lower case. The view's own name is
	// left out of its base tables even though the rule lists it, since a self-reference is not a
	// table to be fed from outside.
	CHECK(second->ReadsTable("other"));
	CHECK(!second->ReadsTable("v"));

	// Weighted views keep edges only when they are projected the same way.
	auto weighted = Weighted();
	// With the default positions this row is kept as the edge from 1 to 2, with weight 3.
	weighted->Apply("road", 1, Row({"1", "2", "3"}), std::string("3"));
	auto same = Weighted();
	same->InheritState(*weighted);
	CHECK_EQ(same->RowCount("road"), std::size_t(1));
	// With the positions swapped the same table row would mean the edge from 2 to 1. Kept edges
	// hold the ends already projected, so carrying them over would turn them the wrong way round;
	// they are dropped.
	auto moved = Weighted(Semiring::kTropical, 1, 0);
	moved->InheritState(*weighted);
	CHECK_EQ(moved->RowCount("road"), std::size_t(0));
}

// The generation is a stamp to compare for equality: a result computed under one value is out of
// date once the value differs. Both rows and rules have to move it.
void EveryChangeMovesTheGeneration() {
	auto view = RuleView::Flat("v", Semiring::kBoolean, "SELECT a FROM t", {"t"});
	auto g0 = view->Generation();
	view->Apply("t", 1, Row({"1"}), std::string("true"));
	auto g1 = view->Generation();
	view->AddRule("SELECT a FROM u", {"u"});
	auto g2 = view->Generation();
	// The first comparison covers the accepted row and the second the added rule.
	CHECK(g0 != g1);
	CHECK(g1 != g2);
	// A refused change leaves the view as it was, generation included.
	CHECK_THROWS_WITH(MarloError, view->Apply("t", 1, Row({"1", "2"}), std::string("true")), "earlier rows had 1");
	// The check is against g2, so a refused row must not move the stamp; a needless move would
	// make good results look stale.
	CHECK_EQ(view->Generation(), g2);
}

// json_serialize_sql of SELECT "Node_1"."id" AS "a", "Node_3"."id" AS "b" FROM "node" AS "Node_1" JOIN "__fivm__r" AS "R" ON "R"."source_id" = "Node_1"."id" JOIN "node" AS "Node_2" ON "R"."target_id" = "Node_2"."id" JOIN "edge" AS "E" ON "E"."source_id" = "Node_2"."id" JOIN "node" AS "Node_3" ON "E"."target_id" = "Node_3"."id"
const char *const kCompiledBody =
    R"json({"error":false,"statements":[{"node":{"type":"SELECT_NODE","modifiers":[],"cte_map":{"map":[]},"sele)json"
    R"json(ct_list":[{"class":"COLUMN_REF","type":"COLUMN_REF","alias":"a","column_names":["Node_1","id"]},{"cl)json"
    R"json(ass":"COLUMN_REF","type":"COLUMN_REF","alias":"b","column_names":["Node_3","id"]}],"from_table":{"ty)json"
    R"json(pe":"JOIN","alias":"","sample":null,"left":{"type":"JOIN","alias":"","sample":null,"left":{"type":"J)json"
    R"json(OIN","alias":"","sample":null,"left":{"type":"JOIN","alias":"","sample":null,"left":{"type":"BASE_TA)json"
    R"json(BLE","alias":"Node_1","sample":null,"schema_name":"","table_name":"node","column_name_alias":[],"cat)json"
    R"json(alog_name":"","at_clause":null},"right":{"type":"BASE_TABLE","alias":"R","sample":null,"schema_name")json"
    R"json(:"","table_name":"__fivm__r","column_name_alias":[],"catalog_name":"","at_clause":null},"condition":)json"
    R"json({"class":"COMPARISON","type":"COMPARE_EQUAL","alias":"","left":{"class":"COLUMN_REF","type":"COLUMN_)json"
    R"json(REF","alias":"","column_names":["R","source_id"]},"right":{"class":"COLUMN_REF","type":"COLUMN_REF",)json"
    R"json("alias":"","column_names":["Node_1","id"]}},"join_type":"INNER","ref_type":"REGULAR","using_columns")json"
    R"json(:[],"delim_flipped":false,"duplicate_eliminated_columns":[]},"right":{"type":"BASE_TABLE","alias":"N)json"
    R"json(ode_2","sample":null,"schema_name":"","table_name":"node","column_name_alias":[],"catalog_name":"",")json"
    R"json(at_clause":null},"condition":{"class":"COMPARISON","type":"COMPARE_EQUAL","alias":"","left":{"class")json"
    R"json(:"COLUMN_REF","type":"COLUMN_REF","alias":"","column_names":["R","target_id"]},"right":{"class":"COL)json"
    R"json(UMN_REF","type":"COLUMN_REF","alias":"","column_names":["Node_2","id"]}},"join_type":"INNER","ref_ty)json"
    R"json(pe":"REGULAR","using_columns":[],"delim_flipped":false,"duplicate_eliminated_columns":[]},"right":{")json"
    R"json(type":"BASE_TABLE","alias":"E","sample":null,"schema_name":"","table_name":"edge","column_name_alias)json"
    R"json(":[],"catalog_name":"","at_clause":null},"condition":{"class":"COMPARISON","type":"COMPARE_EQUAL","a)json"
    R"json(lias":"","left":{"class":"COLUMN_REF","type":"COLUMN_REF","alias":"","column_names":["E","source_id")json"
    R"json(]},"right":{"class":"COLUMN_REF","type":"COLUMN_REF","alias":"","column_names":["Node_2","id"]}},"jo)json"
    R"json(in_type":"INNER","ref_type":"REGULAR","using_columns":[],"delim_flipped":false,"duplicate_eliminated)json"
    R"json(_columns":[]},"right":{"type":"BASE_TABLE","alias":"Node_3","sample":null,"schema_name":"","table_na)json"
    R"json(me":"node","column_name_alias":[],"catalog_name":"","at_clause":null},"condition":{"class":"COMPARIS)json"
    R"json(ON","type":"COMPARE_EQUAL","alias":"","left":{"class":"COLUMN_REF","type":"COLUMN_REF","alias":"","c)json"
    R"json(olumn_names":["E","target_id"]},"right":{"class":"COLUMN_REF","type":"COLUMN_REF","alias":"","column)json"
    R"json(_names":["Node_3","id"]}},"join_type":"INNER","ref_type":"REGULAR","using_columns":[],"delim_flipped)json"
    R"json(":false,"duplicate_eliminated_columns":[]},"where_clause":null,"group_expressions":[],"group_sets":[)json"
    R"json(],"aggregate_handling":"STANDARD_HANDLING","having":null,"sample":null,"qualify":null},"named_param_)json"
    R"json(map":[]}]})json";

// The parts of json_serialize_sql's tree of SELECT e.target_id, r.source_id FROM __fivm__r AS r, edge AS e
// WHERE (e.source_id = r.target_id OR e.source_id = 1) AND e.target_id > 2 that are read.
const char *const kEqualityUnderOr = R"json({"statements": [{"node": {"type": "SELECT_NODE",
  "select_list": [{"class": "COLUMN_REF", "column_names": ["e", "target_id"]},
                  {"class": "COLUMN_REF", "column_names": ["r", "source_id"]}],
  "from_table": {"type": "JOIN", "join_type": "INNER", "ref_type": "CROSS", "condition": null,
    "left": {"type": "BASE_TABLE", "alias": "r", "table_name": "__fivm__r"},
    "right": {"type": "BASE_TABLE", "alias": "e", "table_name": "edge"}},
  "where_clause": {"class": "CONJUNCTION", "type": "CONJUNCTION_AND", "children": [
    {"class": "CONJUNCTION", "type": "CONJUNCTION_OR", "children": [
      {"class": "COMPARISON", "type": "COMPARE_EQUAL", "left": {"class": "COLUMN_REF", "column_names": ["e", "source_id"]},
       "right": {"class": "COLUMN_REF", "column_names": ["r", "target_id"]}},
      {"class": "COMPARISON", "type": "COMPARE_EQUAL", "left": {"class": "COLUMN_REF", "column_names": ["e", "source_id"]},
       "right": {"class": "CONSTANT", "value": {"value": 1}}}]},
    {"class": "COMPARISON", "type": "COMPARE_GREATERTHAN", "left": {"class": "COLUMN_REF", "column_names": ["e", "target_id"]},
     "right": {"class": "CONSTANT", "value": {"value": 2}}}]}}}]})json";

// json_serialize_sql of SELECT a.source_id, b.target_id FROM __fivm__r AS a JOIN __fivm__r AS b ON a.target_id = b.source_id
const char *const kViewReadTwice =
    R"json({"error":false,"statements":[{"node":{"type":"SELECT_NODE","modifiers":[],"cte_map":{"map":[]},"sele)json"
    R"json(ct_list":[{"class":"COLUMN_REF","type":"COLUMN_REF","alias":"","column_names":["a","source_id"]},{"c)json"
    R"json(lass":"COLUMN_REF","type":"COLUMN_REF","alias":"","column_names":["b","target_id"]}],"from_table":{")json"
    R"json(type":"JOIN","alias":"","sample":null,"left":{"type":"BASE_TABLE","alias":"a","sample":null,"schema_)json"
    R"json(name":"","table_name":"__fivm__r","column_name_alias":[],"catalog_name":"","at_clause":null},"right")json"
    R"json(:{"type":"BASE_TABLE","alias":"b","sample":null,"schema_name":"","table_name":"__fivm__r","column_na)json"
    R"json(me_alias":[],"catalog_name":"","at_clause":null},"condition":{"class":"COMPARISON","type":"COMPARE_E)json"
    R"json(QUAL","alias":"","left":{"class":"COLUMN_REF","type":"COLUMN_REF","alias":"","column_names":["a","ta)json"
    R"json(rget_id"]},"right":{"class":"COLUMN_REF","type":"COLUMN_REF","alias":"","column_names":["b","source_)json"
    R"json(id"]}},"join_type":"INNER","ref_type":"REGULAR","using_columns":[],"delim_flipped":false,"duplicate_)json"
    R"json(eliminated_columns":[]},"where_clause":null,"group_expressions":[],"group_sets":[],"aggregate_handli)json"
    R"json(ng":"STANDARD_HANDLING","having":null,"sample":null,"qualify":null},"named_param_map":[]}]})json";

// A recursive view keeps a log of row changes so that a reader can catch up without reading
// everything again. A position in the log is the number of changes already taken in, and it is
// valid only together with the definition it was read under.
void KeptChangesAreTheEffectiveOnesInOrder() {
	auto view = RuleView::Recursive("v", Semiring::kBoolean, {{"a", "INT"}, {"b", "INT"}},
	                                "SELECT p.a, e.b FROM v p JOIN e ON e.a = p.b", {"e"});
	// The definition is taken before any row arrives and compared later; rows must not alter it,
	// while a new rule must.
	auto definition = view->Definition();
	// Of these four calls two have an effect: the first insert and the last retraction. The log
	// therefore holds an insert followed by a retraction of the same row, (1, 2).
	view->Apply("E", 1, Row({"1", "2"}), std::string("true"));
	view->Apply("e", 1, Row({"1", "2"}), std::string("true"));  // held already: no change
	view->Apply("e", -1, Row({"9", "9"}), std::string("true")); // never held: no change
	view->Apply("e", -1, Row({"1", "2"}), std::string("true"));
	// Only calls that changed the rows are counted, so the position is 2 after four calls.
	CHECK_EQ(view->Applied(), uint64_t(2));
	// Starting from 0 asks for the whole log. The answer is optional: no value means the log can't
	// tell, while an empty list means nothing has happened since.
	auto changes = view->ChangesSince(definition, 0);
	CHECK(changes && changes->size() == 2);
	// The change was sent for "E" but is logged under the normalised name e. The test of changes
	// in front keeps a missing answer from being dereferenced.
	CHECK(changes && (*changes)[0].relation == "e" && (*changes)[0].multiplicity == 1 &&
	      (*changes)[0].values == Row({"1", "2"}));
	CHECK(changes && (*changes)[1].multiplicity == -1);
	// Taken in up to the first: only what came after is still told.
	view->ForgetChangesUpTo(definition, 1);
	// The first change has been forgotten, so a reader still at 0 would miss it. It gets no value,
	// not the partial list, and has to read everything again.
	CHECK(!view->ChangesSince(definition, 0));
	// A reader at 1 has seen what was forgotten and is told the one remaining change.
	CHECK(view->ChangesSince(definition, 1) && view->ChangesSince(definition, 1)->size() == 1);
	// Position 2 is up to date and gets an empty list; position 3 lies beyond what was applied and
	// gets no value.
	CHECK(view->ChangesSince(definition, 2) && view->ChangesSince(definition, 2)->empty());
	CHECK(!view->ChangesSince(definition, 3));
	// A new rule is a new definition: nothing kept before it is told.
	view->AddRule("SELECT a, b FROM base", {"base"});
	// The old definition is now refused even at position 2, where it was up to date a moment ago,
	// because the new rule can add rows that no logged change explains.
	CHECK(view->Definition() != definition);
	CHECK(!view->ChangesSince(definition, 2));
	// The count isn't reset by the new rule: under the new definition a reader starts at 2.
	CHECK(view->ChangesSince(view->Definition(), 2) && view->ChangesSince(view->Definition(), 2)->empty());
	// Flat views keep none.
	auto flat = RuleView::Flat("f", Semiring::kBoolean, "SELECT a FROM t", {"t"});
	// This insert does change the flat view, yet Applied stays at 0 because such a view keeps no
	// log.
	flat->Apply("t", 1, Row({"1"}), std::string("true"));
	CHECK_EQ(flat->Applied(), uint64_t(0));
}

// ReadRuleColumns works from the serialized tree of a query and follows equalities that must hold
// for every answer row. It tells which answer columns are copies of view columns, and which
// columns of other tables equal a view column.
void RuleColumnsFollowTheEqualitiesOfJoinsAndWhere() {
	using Pairs = std::vector<std::pair<std::size_t, std::string>>;
	// The compiled body: the answer's first column is the view's first through Node_1, and the view's
	// second meets the edge's source through Node_2.
	auto compiled = marlo::ReadRuleColumns(kCompiledBody, "__fivm__r", {"source_id", "target_id"});
	// There is one entry per answer column: the position of the view column it equals, or -1.
	// Node_1.id equals R.source_id, position 0; Node_3.id is tied only to the edge's target, so it
	// gets -1.
	CHECK(compiled.answer_from_view == std::vector<std::ptrdiff_t>({0, -1}));
	// R.target_id equals Node_2.id, which equals E.source_id. Following both steps ties position 1
	// of the view to the edge's source_id.
	CHECK(compiled.view_equals["edge"] == Pairs({{1, "source_id"}}));
	CHECK(compiled.view_equals.count("node") == 1);
	// An equality under OR holds for some rows only.
	auto under_or = marlo::ReadRuleColumns(kEqualityUnderOr, "__fivm__r", {"source_id", "target_id"});
	// The select list has the edge's target first and the view's source_id second, so the copy is
	// found at the second place with position 0.
	CHECK(under_or.answer_from_view == std::vector<std::ptrdiff_t>({-1, 0}));
	// A row may pass the OR through e.source_id = 1 without meeting the view's target_id, so the
	// equality can't be relied on and no table is listed.
	CHECK(under_or.view_equals.empty());
	// Two readings of the view, or a text that is not JSON: nothing is known.
	auto twice = marlo::ReadRuleColumns(kViewReadTwice, "__fivm__r", {"source_id", "target_id"});
	// With the view read as both a and b, a bare column position couldn't say which reading it
	// belongs to, so both results stay empty.
	CHECK(twice.answer_from_view.empty() && twice.view_equals.empty());
	// The text breaks off inside an array. The reader answers with empty results and does not
	// throw, so a caller simply learns nothing from it.
	auto broken = marlo::ReadRuleColumns("{\"statements\":[", "__fivm__r", {"source_id", "target_id"});
	CHECK(broken.answer_from_view.empty() && broken.view_equals.empty());
}

// A linear rule extends a row of the view by one edge: the first column is passed on, the second
// is where the edge starts, and the edge's far end becomes the new second column. Extra joins may
// only require that these values occur in some table.
void ALinearRuleIsOneStepAlongAnEdgeWithMembersAtItsEnds() {
	using Columns = std::vector<marlo::TableColumn>;
	const std::vector<std::string> columns = {"source_id", "target_id"};
	// The view is joined once in this body, and the last argument, 1, has it read as a rule over
	// the view; a 0 further down has it read as a rule without it.
	auto step = marlo::ReadLinearRule(kCompiledBody, "__fivm__r", columns, 1);
	CHECK(step.has_value());
	if (step) {
		// The view's target_id reaches edge.source_id through Node_2, so the step starts there and
		// ends at edge.target_id, which supplies the second answer column through Node_3.
		CHECK(step->from == marlo::TableColumn("edge", "source_id"));
		CHECK(step->to == marlo::TableColumn("edge", "target_id"));
		// The table node is joined three times, once for each value: Node_1 holds the passed
		// column, Node_2 the start of the edge and Node_3 its end. Each join becomes a membership
		// in node.id.
		CHECK(step->pass_members == Columns({{"node", "id"}}));
		CHECK(step->from_members == Columns({{"node", "id"}}));
		CHECK(step->to_members == Columns({{"node", "id"}}));
	}
	// The same body read as a rule without the view, a filter under OR, the view read twice: not of the shape.
	CHECK(!marlo::ReadLinearRule(kCompiledBody, "__fivm__r", columns, 0));
	// Here the view and the edge are tied together only inside an OR, and there is a further
	// filter on the edge's target, so this is more than a plain step.
	CHECK(!marlo::ReadLinearRule(kEqualityUnderOr, "__fivm__r", columns, 1));
	// Joining the view to itself has no edge table to step along, so it isn't linear.
	CHECK(!marlo::ReadLinearRule(kViewReadTwice, "__fivm__r", columns, 1));
	// Unreadable JSON gives no value, the same answer as for a rule of another shape.
	CHECK(!marlo::ReadLinearRule("{\"statements\":[", "__fivm__r", columns, 1));
}

} // namespace

// When a table gains a column, its kept rows have the old width and new ones are refused.
// Forgetting the relation clears that width, after which the table can be sent again in full.
void AForgottenRelationIsFedAnewAtAnyWidth() {
	// The rule reads two tables, so the test can show that forgetting n leaves the rows of e in
	// place.
	auto view = RuleView::Recursive("v", Semiring::kBoolean, {{"a", "INT"}, {"b", "INT"}},
	                                "SELECT p.a, e.b FROM v p JOIN e ON e.a = p.b JOIN n ON n.id = e.b", {"e", "n"});
	view->AddRule("SELECT a, b FROM e", {"e"});
	view->Apply("n", 1, Row({"1"}), std::string("true"));
	view->Apply("n", 1, Row({"2"}), std::string("true"));
	view->Apply("e", 1, Row({"1", "2"}), std::string("true"));
	auto definition = view->Definition();
	// The table gained a column: the rows held are as wide as it was.
	CHECK_THROWS_WITH(MarloError, view->Apply("n", 1, Row({"3", "x"}), std::string("true")), "earlier rows had 1");
	// The name is given quoted and in capitals and still reaches n, as relation names are
	// normalised here too.
	view->ForgetRelation("\"N\"");
	CHECK_EQ(view->RowCount("n"), std::size_t(0));
	// The rows of e were not affected by the new column and need not be sent again.
	CHECK_EQ(view->RowCount("e"), std::size_t(1));
	// A new definition: changes kept before it no longer describe the relation.
	CHECK(view->Definition() != definition);
	// The log held three inserts, but the rows of n vanished without logged retractions. A reader
	// going by the log would keep them, so its old position is refused.
	CHECK(!view->ChangesSince(definition, 0));
	// The first row after forgetting sets the new width of two values; the row from 1 is sent
	// again in its wider form.
	view->Apply("n", 1, Row({"1", "x"}), std::string("true"));
	view->Apply("n", 1, Row({"3", "y"}), std::string("true"));
	CHECK_EQ(view->RowCount("n"), std::size_t(2));
	// The width check works as before but in the other direction: a row of the old width is now
	// the one refused.
	CHECK_THROWS_WITH(MarloError, view->Apply("n", 1, Row({"4"}), std::string("true")), "earlier rows had 2");

	marlo::ViewRegistry registry;
	registry.Register(view);
	// The registry answers false for a view it doesn't have and for a relation the view doesn't
	// read; neither case throws.
	CHECK(!registry.ForgetRelation("missing", "n"));
	CHECK(!registry.ForgetRelation("v", "unread"));
	// Both names are normalised, so "V" finds v and main.n finds n. The rows are cleared in the
	// very view object held here, as the next count shows.
	CHECK(registry.ForgetRelation("V", "main.n"));
	CHECK_EQ(view->RowCount("n"), std::size_t(0));
}

// The name given to RunTest is written separately from the function, so the two have to be kept in
// step by hand. The value of Summary becomes the exit status.
int main() {
	marlo_test::RunTest("SchemaTextsParseOrAreRefused", SchemaTextsParseOrAreRefused);
	marlo_test::RunTest("RulesAreSingleSelects", RulesAreSingleSelects);
	marlo_test::RunTest("EdgeJoinShapeIsRecognisedInItsSpellings", EdgeJoinShapeIsRecognisedInItsSpellings);
	marlo_test::RunTest("WeightedFixpointsFollowTheirSemiring", WeightedFixpointsFollowTheirSemiring);
	marlo_test::RunTest("WeightedEdgesAreKeyedByTheirEnds", WeightedEdgesAreKeyedByTheirEnds);
	marlo_test::RunTest("DefinitionsRefuseWhatTheyCannotMaintain", DefinitionsRefuseWhatTheyCannotMaintain);
	marlo_test::RunTest("ReRegistrationKeepsTheStateOfRelationsStillRead",
	                    ReRegistrationKeepsTheStateOfRelationsStillRead);
	marlo_test::RunTest("EveryChangeMovesTheGeneration", EveryChangeMovesTheGeneration);
	marlo_test::RunTest("KeptChangesAreTheEffectiveOnesInOrder", KeptChangesAreTheEffectiveOnesInOrder);
	marlo_test::RunTest("AForgottenRelationIsFedAnewAtAnyWidth", AForgottenRelationIsFedAnewAtAnyWidth);
	marlo_test::RunTest("RuleColumnsFollowTheEqualitiesOfJoinsAndWhere", RuleColumnsFollowTheEqualitiesOfJoinsAndWhere);
	marlo_test::RunTest("ALinearRuleIsOneStepAlongAnEdgeWithMembersAtItsEnds", ALinearRuleIsOneStepAlongAnEdgeWithMembersAtItsEnds);
	return marlo_test::Summary();
}
