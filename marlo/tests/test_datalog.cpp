// Datalog rules without a database: reading envelopes, planning heads and
// reads against a catalog built here, ordering programs, and the SQL shape of
// the fixpoint where a wrong choice would change results.
#include "check.hpp"
#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/common/error.hpp"
#include "marlo/datalog/maintained_closure.hpp"
#include "marlo/datalog/pair_order.hpp"
#include "marlo/datalog/native_fixpoint.hpp"
#include "marlo/datalog/program_sql.hpp"
#include "marlo/datalog/rule.hpp"
#include "marlo/datalog/rule_plan.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using marlo::MarloError;
using marlo::SemanticCatalog;
using namespace marlo::datalog;

namespace {

// A semiring record: name, add operator, multiply record, then settings. The text is
// percent-encoded, so %2B is + and the zero literal reads 'Infinity'::DOUBLE, the value that
// changes nothing under MIN.
const std::string kTropical =
    "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]";
// The p_stable field is left empty here, and the reader must take that as no value rather than as
// 0; ReadsEnvelopesAndSemirings expects -1 for it through value_or.
const std::string kCounting = "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]";

// Builds the kind-9 body record. Filters go in slot 11 and the variable declarations in slot 13;
// the remaining slots stay empty. Both arguments are already encoded records set side by side,
// without separators.
std::string Body(const std::string &filters, const std::string &concepts) {
	return "[9,,,[10,,,][11,,," + filters + "][12,,,][13,,," + concepts + "][15,,,]]";
}

// Puts the parts in the one order the parser accepts: heads, body, then the optional semiring.
// RefusesEnvelopes builds its misplaced records by hand because this helper cannot produce them.
std::string Rule(const std::string &name, const std::string &heads, const std::string &filters,
                 const std::string &concepts, const std::string &semiring = "") {
	return "[22," + name + ",," + heads + Body(filters, concepts) + semiring + "]";
}

// One catalog for all the planning tests, with one member for each storage form. FK keeps the
// column in the source's own table, FKT in the target's, JT is a bridge between two concepts and
// JV a bridge to a plain value. After the end columns, ! names an index column and # a value
// column.
SemanticCatalog Catalog() {
	SemanticCatalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	for (const char *property : {"id", "age", "dist", "flag", "paths"}) {
		catalog.RegisterProperty("Person", property, property);
	}
	// Company.staff below is the same column seen from the other side, so writes to either member
	// must land on the storage col:person.employer_id.
	catalog.RegisterRelationship("Person", "employer", "Company", "FK:employer_id");
	catalog.RegisterRelationship("Person", "knows", "Person", "JT:knows:src:dst");
	catalog.RegisterRelationship("Person", "reach", "Person", "JT:reach:src:dst");
	catalog.RegisterRelationship("Person", "ships", "Person", "JT:shipments:src:dst!day#weight");
	catalog.RegisterRelationship("Person", "email", "", "JV:rel_person_email:source_id:email");
	// Unlike email, score carries an index column, so a row is identified by source_id and year,
	// and the score itself is the value that can be replaced.
	catalog.RegisterRelationship("Person", "score", "", "JV:rel_person_score:source_id:score!year");
	catalog.RegisterConcept("Company", "company", "id", "");
	catalog.RegisterProperty("Company", "title", "title");
	catalog.RegisterRelationship("Company", "staff", "Person", "FKT:employer_id");
	catalog.RegisterConcept("Item", "item", "id", "");
	// The @q- suffix makes the source end hold a qualified key such as "Item:5" while the target
	// end keeps the bare key. PlansHeadTargets and FindsBridgeEndsThatHoldMembers both depend on
	// that difference.
	catalog.RegisterRelationship("Item", "link", "Item", "JT:rel_item_link_item:source_id:target_id@q-");
	catalog.RegisterConcept("Adult", "adult", "id", "");
	catalog.RegisterProperty("Adult", "since", "since");
	return catalog;
}

// Parses and plans in one go, so an error from either stage reaches the caller. The text must
// begin with "[22,".
RulePlan Plan(const SemanticCatalog &catalog, const std::string &text) {
	// The name starts after the four characters "[22," and runs to the next comma: "[22,step,,..."
	// gives "step".
	std::string name = text.substr(4, text.find(',', 4) - 4);
	return PlanRule(ParseRuleEnvelope(name, text), catalog);
}

// Parses valid envelopes and compares what was read with a table. An empty semiring name in a case
// means that the envelope must come back without a semiring.
void ReadsEnvelopesAndSemirings() {
	struct Case {
		std::string text;
		size_t heads;
		std::string semiring;
		std::string aggregate;
		bool idempotent;
		// -1 stands for a p_stable that was absent or empty, which keeps it apart from a real 0 as
		// in the boolean case.
		int p_stable;
	};
	const std::vector<Case> cases = {
	    {Rule("r", "[14,friend,p,[5,,q]]", "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]"), 1, "", "", true, -1},
	    {Rule("r", "[2,%3D,,[1,dist,p][5,,0]][14,reach,p,[5,,p]]", "", "[0,p,Person]", kTropical), 2, "tropical",
	     "min", true, 1},
	    {Rule("r", "[2,%3D,,[1,flag,p][5,,True]]", "", "[0,p,Person]",
	          "[24,boolean,OR,[6,AND,weight][5,zero_literal,FALSE][5,p_stable,0][5,absorptive,1]]"),
	     1, "boolean", "bool_or", true, 0},
	    {Rule("r", "[2,%3D,,[1,paths,p][5,,1]]", "", "[0,p,Person]", kCounting), 1, "counting", "sum", false, -1},
	    {Rule("r", "[2,%3D,,[1,dist,p][5,,1]]", "", "[0,p,Person]",
	          "[24,spanning,MAX,[6,LEAST,weight][5,zero_literal,%27-Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,1]]"),
	     1, "spanning", "max", true, 1},
	};
	for (const auto &c : cases) {
		RuleEnvelope envelope = ParseRuleEnvelope("r", c.text);
		CHECK_EQ(envelope.heads.size(), c.heads);
		CHECK(envelope.body != nullptr);
		CHECK_EQ(envelope.semiring.has_value(), !c.semiring.empty());
		// The first case has no semiring, so its aggregate, idempotent and p_stable entries are
		// placeholders that are not compared.
		if (envelope.semiring) {
			CHECK_EQ(envelope.semiring->name, c.semiring);
			// The add operator is turned into the SQL aggregate that performs it: MIN, MAX and SUM
			// become min, max and sum, while OR becomes bool_or.
			CHECK_EQ(envelope.semiring->AddAggregate(), c.aggregate);
			CHECK_EQ(envelope.semiring->AddIsIdempotent(), c.idempotent);
			CHECK_EQ(envelope.semiring->p_stable.value_or(-1), c.p_stable);
		}
	}
}

// Each text is paired with a piece of the error it must raise, so a refusal for some other reason
// fails the test too.
void RefusesEnvelopes() {
	// A valid head and a valid variable, reused so that in most cases the only thing left to
	// refuse is the record order or the semiring.
	const std::string head = "[2,%3D,,[1,dist,p][5,,1]]";
	const std::string person = "[0,p,Person]";
	// The zero literal cases mark the edges of what is accepted: a number, FALSE or quoted text
	// with a cast is read elsewhere in these tests, but the call now() and a cast followed by a
	// semicolon are refused. Likewise p_stable must not be 1.5, and absorptive must not be the
	// word yes.
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {Body("", person), "kind-22"},
	    {"[22,r,,[14,reach,p,[5,,q]]]", "no body query"},
	    {Rule("r", "", "", person), "has no head"},
	    {"[22,r,," + head + Body("", person) + Body("", person) + "]", "more than one body"},
	    {"[22,r,," + head + kTropical + Body("", person) + "]", "after the body query"},
	    {"[22,r,," + head + Body("", person) + head + "]", "a head follows the body"},
	    {Rule("r", "[5,,friend%28p%29]", "", person), "unsupported rule head"},
	    {Rule("r", "[2,%3C,,[1,dist,p][5,,1]]", "", person), "unsupported rule head"},
	    {Rule("r", "[25,Adult,,]", "", person), "has no fields"},
	    {Rule("r", "[25,Adult,,[5,,1]]", "", person), "one named value"},
	    {Rule("r", head, "", person, "[24,x,PRODUCT,[6,%2B,weight][5,zero_literal,0]]"), "add operator"},
	    {Rule("r", head, "", person, "[24,x,MIN,[6,%2F,weight][5,zero_literal,0]]"), "multiply operator"},
	    {Rule("r", head, "", person, "[24,x,MIN,[6,%2B,weight][5,zero_literal,now%28%29]]"), "zero literal"},
	    {Rule("r", head, "", person, "[24,x,MIN,[6,%2B,weight][5,zero_literal,%27a%27%3A%3AINT%3B]]"), "zero literal"},
	    {Rule("r", head, "", person, "[24,x,MIN,[6,%2B,weight][5,zero_literal,0][5,p_stable,1.5]]"), "p_stable"},
	    {Rule("r", head, "", person, "[24,x,MIN,[6,%2B,weight][5,zero_literal,0][5,absorptive,yes]]"), "absorptive"},
	    {Rule("r", head, "", person, "[24,x,MIN,[5,zero_literal,0]]"), "no multiply record"},
	};
	for (const auto &c : cases) {
		CHECK_THROWS_WITH(MarloError, ParseRuleEnvelope("r", c.first), c.second);
	}
}

// Plans one head per case and checks where its rows go. COLUMN updates one column of an existing
// table, BRIDGE writes rows of a relationship table, and ENTITY creates rows of a concept.
void PlansHeadTargets() {
	SemanticCatalog catalog = Catalog();
	const std::string pq = "[0,p,Person][0,q,Person]";
	struct Case {
		std::string heads;
		std::string filters;
		std::string concepts;
		WriteTarget::Kind kind;
		// Names the place written, so that different members stored in the same place compare
		// equal: col:table.column, table:name or rows:table.
		std::string storage;
		std::vector<std::string> columns; // COLUMN: key, column
		// How many leading columns identify a row. ships has 3 of 4, since src, dst and day
		// identify it and weight is its value; email has 2 of 2, since the whole row is its
		// identity. It is 0 and not compared for COLUMN.
		size_t identity;
		std::string writes;
		// Text expected inside the first planned value; empty skips the check. Only link uses it,
		// to see that the source end gets its "Item:" prefix.
		std::string value_fragment;
	};
	const std::vector<Case> cases = {
	    {"[2,%3D,,[1,age,p][5,,1]]", "", "[0,p,Person]", WriteTarget::Kind::COLUMN, "col:person.age", {"id", "age"},
	     0, "Person.age", ""},
	    {"[14,employer,p,[5,,c]]", "", "[0,p,Person][0,c,Company]", WriteTarget::Kind::COLUMN,
	     "col:person.employer_id", {"id", "employer_id"}, 0, "Person.employer", ""},
	    // FKT: the column sits in the target's table, keyed by the target
	    {"[14,staff,c,[5,,p]]", "", "[0,p,Person][0,c,Company]", WriteTarget::Kind::COLUMN, "col:person.employer_id",
	     {"id", "employer_id"}, 0, "Company.staff", ""},
	    {"[14,reach,p,[5,,q]]", "", pq, WriteTarget::Kind::BRIDGE, "table:reach", {"src", "dst"}, 2, "Person.reach",
	     ""},
	    {"[14,link,a,[5,,b]]", "", "[0,a,Item][0,b,Item]", WriteTarget::Kind::BRIDGE, "table:rel_item_link_item",
	     {"source_id", "target_id"}, 2, "Item.link", "concat('Item:', "},
	    {"[27,ships,p,[5,,q][6,min,,[1,age,q]][5,,3]]", "", pq, WriteTarget::Kind::BRIDGE, "table:shipments",
	     {"src", "dst", "day", "weight"}, 3, "Person.ships", ""},
	    {"[14,email,p,[5,,e]]", "[2,%3D,,[0,e,Primitive][1,age,p]]", "[0,p,Person][0,e,Primitive]", WriteTarget::Kind::BRIDGE,
	     "table:rel_person_email", {"source_id", "email"}, 2, "Person.email", ""},
	    {"[2,%3D,,[1,score,p[5,,2024]][1,age,p]]", "", "[0,p,Person]", WriteTarget::Kind::BRIDGE,
	     "table:rel_person_score", {"source_id", "year", "score"}, 2, "Person.score", ""},
	    // identity fields first, whatever order the head gives
	    {"[25,Adult,,[7,since,,[1,age,p]][7,id,,[1,id,p]]]", "", "[0,p,Person]", WriteTarget::Kind::ENTITY,
	     "rows:adult", {"id", "since"}, 1, "Adult.id", ""},
	    // a head variable reached through a traversal arrives as a bare variable among the filters
	    {"[2,%3D,,[1,title,e][5,,%27x%27]]", "[0,e,Company[1,employer,p]]", "[0,p,Person][0,e,Company]",
	     WriteTarget::Kind::COLUMN, "col:company.title", {"id", "title"}, 0, "Company.title", ""},
	};
	for (const auto &c : cases) {
		RulePlan plan = Plan(catalog, Rule("r", c.heads, c.filters, c.concepts));
		CHECK_EQ(plan.heads.size(), size_t(1));
		const HeadPlan &head = plan.heads.at(0);
		CHECK(head.target.kind == c.kind);
		CHECK_EQ(head.target.storage, c.storage);
		// A column target is described by key_column and column and always takes two values, the
		// key and the new content. The other kinds list their columns and need one value for each.
		if (c.kind == WriteTarget::Kind::COLUMN) {
			CHECK_EQ(head.target.key_column, c.columns[0]);
			CHECK_EQ(head.target.column, c.columns[1]);
			CHECK_EQ(head.values.size(), size_t(2));
		} else {
			CHECK(head.target.columns == c.columns);
			CHECK_EQ(head.target.identity_columns, c.identity);
			CHECK_EQ(head.values.size(), c.columns.size());
		}
		// Searched rather than compared whole, because a head can write several members: the Adult
		// head sets both since and id.
		CHECK(std::find(head.writes.begin(), head.writes.end(), c.writes) != head.writes.end());
		if (!c.value_fragment.empty()) {
			CHECK(head.values.at(0).find(c.value_fragment) != std::string::npos);
		}
		// rfind with position 0 can match only at the start, so this tests that the body begins
		// with SELECT.
		CHECK(plan.body_sql.rfind("SELECT", 0) == 0);
	}
	// the head value's own aggregate is taken off the projection and applied per head key
	RulePlan shortest = Plan(catalog, Rule("r", "[2,%3D,,[1,dist,q][6,min,,[2,%2B,,[1,dist,p][5,,1]]]]",
	                                       "[14,knows,p,[5,,q]]", pq, kTropical));
	// The body proposes dist + 1 for q once per p that knows q. With two such people at dist 2 and
	// 4 it yields 3 and 5, and the min kept on the head reduces them to 3.
	CHECK_EQ(shortest.heads.at(0).aggregate, std::string("min"));
	CHECK(shortest.body_sql.find("min(") == std::string::npos);
}

// These envelopes parse, but the catalog has no place for what they write or their body cannot be
// compiled, so the error has to come from planning.
void RefusesHeadsTheCatalogCannotStore() {
	SemanticCatalog catalog = Catalog();
	// The two ships cases fail for different reasons: the kind-14 form offers no value for weight,
	// and the kind-27 form has a value but leaves out the key for the index column day. reach has
	// neither column, so giving it a value is refused as well.
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {Rule("r", "[2,%3D,,[1,shoe,p][5,,1]]", "", "[0,p,Person]"), "neither a property nor a relationship"},
	    {Rule("r", "[2,%3D,,[1,age,z][5,,1]]", "", "[0,p,Person]"), "head variable z is not a variable"},
	    {Rule("r", "[2,%3D,,[1,age,g][5,,1]]", "", "[0,g,Ghost]"), "unregistered concept Ghost"},
	    {Rule("r", "[25,Ghost,,[7,id,,[5,,1]]]", "", ""), "unregistered concept Ghost"},
	    {Rule("r", "[2,%3D,,[1,age,p[5,,1]][5,,1]]", "", "[0,p,Person]"), "takes no index keys"},
	    {Rule("r", "[14,ships,p,[5,,q]]", "", "[0,p,Person][0,q,Person]"), "needs a value"},
	    {Rule("r", "[27,reach,p,[5,,q][5,,1]]", "", "[0,p,Person][0,q,Person]"), "has no value column"},
	    {Rule("r", "[27,ships,p,[5,,q][5,,1]]", "", "[0,p,Person][0,q,Person]"), "index column(s)"},
	    {Rule("r", "[2,%3D,,[1,age,p][5,,1]]", "[14,nope,p,[5,,p]]", "[0,p,Person]"), "body does not compile"},
	};
	for (const auto &c : cases) {
		CHECK_THROWS_WITH(MarloError, Plan(catalog, c.first), c.second);
	}
}

// Matches the sign as well as the path. A read found only under NOT does not satisfy a query for
// the plain read, and stratification depends on telling the two apart.
bool HasRead(const RulePlan &plan, const std::string &path, bool negated) {
	return std::any_of(plan.reads.begin(), plan.reads.end(),
	                   [&](const RelationRead &read) { return read.path == path && read.negated == negated; });
}

// Checks the reads a plan reports, since these are the dependencies that Stratify orders rules by.
// A read left out could let a rule run before its input is complete.
void CollectsReads() {
	SemanticCatalog catalog = Catalog();
	RulePlan plan = Plan(catalog, Rule("r", "[2,%3D,,[1,dist,q][2,%2B,,[1,dist,p][5,,1]]]",
	                                   "[14,knows,p,[5,,q]][6,NOT,,[14,reach,q,[5,,p]]]",
	                                   "[0,p,Person][0,q,Person]"));
	CHECK(HasRead(plan, "Person.knows", false));
	CHECK(HasRead(plan, "Person.reach", true));
	// the head's value reads dist; the written member itself is not a read
	CHECK(HasRead(plan, "Person.dist", false));
	// Here p and q are used through particular members, so Person is not widened to all its
	// members as it is for the membership rule below.
	CHECK(!HasRead(plan, "Person.age", false));
	// only membership: every member of the concept is reported
	RulePlan membership = Plan(catalog, Rule("r", "[25,Adult,,[7,id,,[1,id,p]]]", "", "[0,p,Person]"));
	// The list mixes plain properties, a foreign key, a bridge and a value bridge, so the widening
	// is checked across storage forms.
	for (const char *path : {"Person.id", "Person.age", "Person.employer", "Person.knows", "Person.email"}) {
		CHECK(HasRead(membership, path, false));
	}
	// With no variables and only constant values this rule reads nothing, yet it must still yield
	// a row for each of the two members it writes. The first row has Adult.id as its written side
	// and an empty read side.
	auto rows = DependencyRows(Plan(catalog, Rule("r", "[25,Adult,,[7,id,,[5,,1]][7,since,,[5,,2]]]", "", "")));
	CHECK_EQ(rows.size(), size_t(2));
	CHECK(rows.at(0).first == "Adult.id" && !rows.at(0).second);
}

// Turns the rule indexes of each stratum into names, keeping their order, so that a whole schedule
// can be compared at once. The plans must be the same vector that was given to Stratify, because
// strata refer to rules by position.
std::vector<std::vector<std::string>> Names(const std::vector<RulePlan> &plans, const std::vector<Stratum> &strata) {
	std::vector<std::vector<std::string>> names;
	for (const auto &stratum : strata) {
		names.emplace_back();
		for (size_t rule : stratum.rules) {
			names.back().push_back(plans[rule].name);
		}
	}
	return names;
}

// Covers both outcomes of ordering: a program that needs three strata, and programs where a
// negation lies on a cycle and no order exists.
void StratifiesPrograms() {
	SemanticCatalog catalog = Catalog();
	const std::string pq = "[0,p,Person][0,q,Person]";
	const std::string pqr = "[0,p,Person][0,q,Person][0,r,Person]";
	// The rules are listed in the wrong order on purpose. lonely negates reach and so must wait
	// for step and base, which in turn read the knows that friend writes.
	std::vector<RulePlan> plans = {
	    Plan(catalog, Rule("lonely", "[2,%3D,,[1,flag,p][5,,True]]", "[6,NOT,,[14,reach,p,[5,,q]]]", pq)),
	    Plan(catalog, Rule("step", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]", pqr)),
	    Plan(catalog, Rule("base", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]]", pq)),
	    Plan(catalog, Rule("friend", "[14,knows,p,[5,,q]]", "[2,%3D,,[1,age,p][1,age,q]]", pq)),
	};
	std::vector<Stratum> strata = Stratify(plans);
	// writers of one bridge share a stratum; the negation runs after it; knows comes first
	CHECK(Names(plans, strata) == (std::vector<std::vector<std::string>> {{"friend"}, {"step", "base"}, {"lonely"}}));
	CHECK(!strata.at(0).recursive);
	// step both reads and writes reach, which makes its stratum recursive. base is in the same
	// stratum only because it writes the same bridge.
	CHECK(strata.at(1).recursive);
	CHECK(!strata.at(2).recursive);

	// In the first program flag depends on paths being absent and paths on flag being absent, a
	// cycle through two rules. In the second, one rule negates the relation it writes itself.
	const std::vector<std::vector<std::string>> refused = {
	    {Rule("a", "[2,%3D,,[1,flag,p][5,,True]]", "[6,NOT,,[2,%3D,,[1,paths,p][5,,1]]]", "[0,p,Person]"),
	     Rule("b", "[2,%3D,,[1,paths,p][5,,1]]", "[6,NOT,,[2,%3D,,[1,flag,p][5,,True]]]", "[0,p,Person]")},
	    {Rule("self", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]][6,NOT,,[14,reach,q,[5,,p]]]", pq)},
	};
	for (const auto &program : refused) {
		std::vector<RulePlan> bad;
		for (const auto &text : program) {
			// Each rule plans without error on its own; only Stratify, which sees them together,
			// can find the cycle.
			bad.push_back(Plan(catalog, text));
		}
		CHECK_THROWS_WITH(MarloError, Stratify(bad), "not stratifiable: negation inside the recursive component {");
	}
}

// Folding the stored value into newly derived ones is harmless when repeating it changes nothing:
// min(3, 3) is still 3. Under SUM a stored 2 derived again as 2 would become 4, so the stored
// value must be left out.
void FoldsStoredValuesOnlyForIdempotentAddition() {
	SemanticCatalog catalog = Catalog();
	const std::string pq = "[0,p,Person][0,q,Person]";
	struct Case {
		std::string semiring;
		bool folds_stored;
	};
	// A rule without a semiring is expected to fold its stored value too, like the tropical one.
	for (const auto &c : std::vector<Case> {{kTropical, true}, {kCounting, false}, {"", true}}) {
		std::vector<RulePlan> plans = {
		    Plan(catalog, Rule("r", "[2,%3D,,[1,paths,q][1,paths,p]]", "[14,knows,p,[5,,q]]", pq, c.semiring))};
		std::vector<SqlStep> steps = RoundSteps(plans, Stratify(plans).at(0));
		CHECK_EQ(steps.size(), size_t(1));
		// The fold shows in the SQL as a second read of person that takes the paths already
		// present, so its text is enough to tell the two shapes apart.
		bool folds = steps.at(0).sql.find("FROM \"person\" WHERE \"paths\" IS NOT NULL") != std::string::npos;
		CHECK_EQ(folds, c.folds_stored);
		CHECK(steps.at(0).counts_changes);
	}
	// A bridge rule and an entity rule together show that rebuilding treats them differently:
	// derived bridge rows can simply be deleted, whereas the adult table is not emptied.
	std::vector<RulePlan> plans = {Plan(catalog, Rule("r", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]]", pq)),
	                               Plan(catalog, Rule("e", "[25,Adult,,[7,id,,[1,id,p]]]", "", "[0,p,Person]"))};
	std::vector<std::string> rebuild;
	for (const auto &stratum : Stratify(plans)) {
		for (const auto &step : RebuildSteps(plans, stratum)) {
			rebuild.push_back(step.sql);
		}
	}
	// bridges are emptied; a non-recursive stratum of created entities only makes sure its record exists
	const std::vector<std::string> expected = {
	    "DELETE FROM \"reach\"", "CREATE TABLE IF NOT EXISTS \"__marlo_derived_rows:adult\" (\"k\" VARCHAR)"};
	// The comparison covers order as well as content, so the stratum that writes reach must come
	// before the one that creates adults.
	CHECK(rebuild == expected);
}

// A rule has a linear form when it reads its own relation exactly once and can be split into a
// step query, which gives the edges, and a pass query, which says which ids may be carried along.
// Such rules can then be run as a closure or value propagation in memory.
void FindsLinearForms() {
	SemanticCatalog catalog = Catalog();
	const std::string pqr = "[0,p,Person][0,q,Person][0,r,Person]";
	struct Case {
		std::string rule;
		// 0 extends known pairs at the target end, with p passing through unchanged; 1 extends
		// them at the source end, with r passing; 2 carries a value along edges instead of pairs.
		int kind; // -1: none
		std::string step_reads;
	};
	// The filter p.age > 30. The number 30 occurs in no other part of these rules, so finding it
	// in a query shows where the filter went.
	const std::string magic = "[2,%3E,,[1,age,p][5,,30]]";
	const std::vector<Case> cases = {
	    {Rule("r", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]", pqr), 0, "\"knows\""},
	    {Rule("r", "[14,reach,p,[5,,r]]", "[14,knows,p,[5,,q]][14,reach,q,[5,,r]]", pqr), 1, "\"knows\""},
	    // a filter on the passing variable goes to its own query, not to the step
	    {Rule("r", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]" + magic, pqr), 0, "\"knows\""},
	    // two reads of the relation, or the passing variable used by the step: no linear form
	    {Rule("r", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,reach,q,[5,,r]]", pqr), -1, ""},
	    {Rule("r", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]][14,knows,p,[5,,r]]", pqr), -1, ""},
	    {Rule("r", "[2,%3D,,[1,dist,q][6,min,,[2,%2B,,[1,dist,p][1,age,q]]]]", "[14,knows,p,[5,,q]]",
	          "[0,p,Person][0,q,Person]", kTropical),
	     2, "\"knows\""},
	    // the value read twice
	    {Rule("r", "[2,%3D,,[1,dist,q][6,min,,[2,%2B,,[1,dist,p][1,dist,q]]]]", "[14,knows,p,[5,,q]]",
	          "[0,p,Person][0,q,Person]", kTropical),
	     -1, ""},
	};
	for (const auto &c : cases) {
		RulePlan plan = Plan(catalog, c.rule);
		CHECK_EQ(plan.linear_forms.empty() ? -1 : static_cast<int>(plan.linear_forms[0].kind), c.kind);
		if (!plan.linear_forms.empty()) {
			const LinearForm &form = plan.linear_forms[0];
			CHECK(form.step_sql.find(c.step_reads) != std::string::npos);
			// The step must give only the edges to extend by. If it still read reach, its result
			// would change while the closure is being computed.
			CHECK(form.step_sql.find("\"reach\"") == std::string::npos);
			CHECK_EQ(form.pass_sql.find("30") != std::string::npos, c.rule.find(magic) != std::string::npos);
		}
	}
}

// DerivedMemberColumns finds the bridge columns whose every value must be the key of an existing
// member, because all writers fill them from that concept. The compiler can then drop the join
// that would check membership.
void FindsBridgeEndsThatHoldMembers() {
	SemanticCatalog catalog = Catalog();
	const std::string pqr = "[0,p,Person][0,q,Person][0,r,Person]";
	const std::string base = Rule("base", "[14,reach,p,[5,,q]]", "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]");
	const std::string step = Rule("step", "[14,reach,p,[5,,r]]", "[14,reach,p,[5,,q]][14,knows,q,[5,,r]]", pqr);
	using Column = std::pair<std::string, std::string>;
	// Both sides of the map are (table, column) pairs: a bridge end, and the concept key it is
	// known to hold.
	const Column src {"reach", "src"};
	const Column dst {"reach", "dst"};
	const Column person {"person", "id"};
	struct Case {
		std::vector<std::string> rules;
		bool narrowed;
		std::map<Column, Column> expected;
	};
	const std::vector<Case> cases = {
	    {{base, step}, false, {{src, person}, {dst, person}}},
	    // a rule narrowed by magic sets leaves the rows outside its keys as they were
	    {{base, step}, true, {}},
	    // another writer fills the target end with companies' keys
	    {{base, Rule("c", "[14,reach,p,[5,,c]]", "", "[0,p,Person][0,c,Company]")}, false, {{src, person}}},
	    // the program writes people, or their key: membership may change while it runs
	    {{base, Rule("e", "[25,Person,,[7,id,,[1,age,p]]]", "", "[0,p,Person]")}, false, {}},
	    {{base, Rule("k", "[2,%3D,,[1,id,p][5,,1]]", "", "[0,p,Person]")}, false, {}},
	    // a qualified end holds "Item:<key>", not the key
	    {{Rule("l", "[14,link,a,[5,,b]]", "", "[0,a,Item][0,b,Item]")},
	     false,
	     {{{"rel_item_link_item", "target_id"}, {"item", "id"}}}},
	};
	for (const auto &c : cases) {
		std::vector<RulePlan> plans;
		for (const auto &text : c.rules) {
			plans.push_back(Plan(catalog, text));
		}
		// Only the last rule is narrowed, and one such rule is enough to lose the guarantee for
		// both ends of the bridge.
		if (c.narrowed) {
			plans.back().magic_sets.emplace_back("magic_person", "id");
		}
		CHECK(DerivedMemberColumns(plans) == c.expected);
	}
	// With the ends known, the step joins people only for the end that the edge alone gives.
	auto members = DerivedMemberColumns({Plan(catalog, base), Plan(catalog, step)});
	// Presents the derived columns to the compiler as if they were enforced foreign keys. The
	// callback holds members by reference, so that map has to outlive the planning below.
	marlo::CompileEnvironment environment;
	environment.foreign_key = [&](const std::string &table,
	                              const std::string &column) -> std::optional<marlo::EnforcedKey> {
		auto found = members.find({table, column});
		if (found == members.end()) {
			return std::nullopt;
		}
		return marlo::EnforcedKey {found->second.first, found->second.second, false};
	};
	environment.column_type = [](const std::string &, const std::string &) -> std::optional<std::string> {
		return std::string("INTEGER");
	};
	std::string body = PlanRule(ParseRuleEnvelope("step", step), catalog, environment).body_sql;
	// p comes from reach.src and q from reach.dst, both known to hold people, so neither needs a
	// join. r comes only from knows.dst, about which nothing is known; without its join a value
	// that is no person could enter reach.
	CHECK(body.find("\"person\" AS \"p\"") == std::string::npos);
	CHECK(body.find("\"person\" AS \"q\"") == std::string::npos);
	CHECK(body.find("\"person\" AS \"r\"") != std::string::npos);
}

// Checks that ExtendTargets reports only the difference from the stored table, including the
// repair of a row stored twice.
void ExtendsClosuresInMemory() {
	// 0 -> 1 -> 2 -> 3, 2 -> 1; seeds (0, 1) derived and (4, 2) kept, only 0 passes; the table held (0, 2),
	// (0, 4) and (0, 3) twice in the rebuilt part
	const StartKind kept = StartKind::KEPT, derived = StartKind::DERIVED, previous = StartKind::PREVIOUS;
	// Three parallel lists of source, target and kind; entry i of each describes one pair. KEPT
	// pairs are already stored and stay, DERIVED ones are new results, and PREVIOUS ones must be
	// derived again or be removed.
	ClosureStart start {{0, 4, 0, 0, 0, 0}, {1, 2, 2, 4, 3, 3}, {derived, kept, previous, previous, previous, previous}};
	std::vector<ClosureRule> rules(1);
	rules[0].step = Adjacency(5, {0, 1, 2, 2}, {1, 2, 3, 1});
	// Indexed by source id. Source 4 does not pass, so its pair (4, 2) is not extended to 3 or 1
	// although the edges exist.
	rules[0].passes = {true, false, false, false, false};
	std::vector<std::pair<uint32_t, uint32_t>> inserted;
	std::vector<std::pair<uint32_t, uint32_t>> removed;
	ExtendTargets(
	    5, start, rules, [&](uint32_t a, uint32_t b) { inserted.emplace_back(a, b); },
	    [&](uint32_t a, uint32_t b) { removed.emplace_back(a, b); }, marlo::Interrupt::Never());
	std::sort(inserted.begin(), inserted.end());
	std::sort(removed.begin(), removed.end());
	// From the seed (0, 1) source 0 reaches 1, 2 and 3. (0, 1) is new; (0, 2) was stored once and
	// needs no change; (0, 3) was stored twice, so it is removed and inserted again once; (0, 4)
	// is no longer derived and is only removed.
	const std::vector<std::pair<uint32_t, uint32_t>> want_inserted = {{0, 1}, {0, 3}};
	const std::vector<std::pair<uint32_t, uint32_t>> want_removed = {{0, 3}, {0, 4}};
	CHECK(inserted == want_inserted);
	CHECK(removed == want_removed);
}

// Runs one small cyclic graph through several semirings, to check both the settled values and the
// ways in which solving must not settle.
void SolvesSemiringValues() {
	// 0 -(1)-> 1 -(1)-> 2, 0 -(5)-> 2, 2 -(1)-> 0
	ValueRule rule;
	// from, to and factor are parallel lists; each index is one edge with its weight.
	rule.from = {0, 1, 0, 2};
	rule.to = {1, 2, 2, 0};
	rule.factor = {1.0, 1.0, 5.0, 1.0};
	auto least = SolveValues(3, Addition::MIN, false, {}, {{0, 0.0}}, {rule}, 100, "tropical", marlo::Interrupt::Never());
	// Id 2 is offered 5 by the direct edge and 1 + 1 = 2 through id 1, and keeps 2. Going round
	// the cycle brings 3 back to id 0, which does not beat 0, so the values settle.
	CHECK(least[0] == 0.0 && least[1] == 1.0 && least[2] == 2.0);
	// a sum around a cycle grows for ever
	rule.op = Multiplication::MULTIPLY;
	CHECK_THROWS_WITH(MarloError,
	                  SolveValues(3, Addition::SUM, true, {}, {{0, 1.0}}, {rule}, 25, "real", marlo::Interrupt::Never()),
	                  "did not converge after 25 iterations (semiring real)");
	// growing to infinity does not pass for settling: infinity less infinity is no small difference
	rule.factor = {1e200, 1e200, 1e200, 1e200};
	CHECK_THROWS_WITH(MarloError,
	                  SolveValues(3, Addition::SUM, true, {}, {{0, 1.0}}, {rule}, 30, "real", marlo::Interrupt::Never()),
	                  "did not converge after 30 iterations (semiring real)");
	// a missing value multiplies into nothing, whatever the operator
	rule.op = Multiplication::LEAST;
	// No start values are given, so no id ever has anything to pass on and all results must stay
	// empty. Treating a missing value as a number would let LEAST return the edge's factor
	// instead.
	auto widest = SolveValues(3, Addition::MAX, false, {}, {}, {rule}, 100, "spanning", marlo::Interrupt::Never());
	CHECK(!widest[0] && !widest[1] && !widest[2]);
}

// Random inputs over `ids` ids for a closure of two rules, the second passing even sources only.
ClosureInputs RandomInputs(std::mt19937 &random, uint32_t ids, size_t starts, size_t edges) {
	ClosureInputs inputs;
	// steps and passes are both indexed by rule, so they must have the same length.
	inputs.steps.resize(2);
	inputs.passes.resize(2);
	auto any = [&]() { return static_cast<uint32_t>(random() % ids); };
	for (size_t i = 0; i < starts; i++) {
		inputs.starts.push_back(PackPair(any(), any()));
	}
	for (size_t rule = 0; rule < 2; rule++) {
		for (size_t i = 0; i < edges; i++) {
			inputs.steps[rule].push_back(PackPair(any(), any()));
		}
		for (uint32_t id = 0; id < ids; id++) {
			// The first rule passes about three ids in four, chosen at random. The short gap
			// pattern of the second is fixed, which leaves sources that one rule extends and the
			// other does not.
			if (rule == 0 ? random() % 4 != 0 : id % 2 == 0) {
				inputs.passes[rule].push_back(id);
			}
		}
		Normalise(inputs.steps[rule]);
		Normalise(inputs.passes[rule]);
	}
	// Random draws can repeat, so every list goes through Normalise before it is handed to a
	// closure; MaintainsClosuresThroughChanges does the same after each edit.
	Normalise(inputs.starts);
	return inputs;
}

// The reference for incremental updates: a new closure built from the same inputs, without any
// earlier state to carry over.
std::set<uint64_t> BuiltFrom(uint32_t ids, const ClosureInputs &inputs) {
	std::set<uint64_t> pairs;
	MaintainedClosure closure;
	closure.Build(ids, inputs, [&](uint32_t a, uint32_t b) { pairs.insert(PackPair(a, b)); },
	              marlo::Interrupt::Never());
	return pairs;
}

// The rule under test is that updating a closure gives exactly the pairs that building it again
// from the new inputs would give, after any mix of additions and removals.
void MaintainsClosuresThroughChanges() {
	std::mt19937 random(5);
	const uint32_t ids = 60;
	for (int trial = 0; trial < 20; trial++) {
		ClosureInputs inputs = RandomInputs(random, ids, 20, 70);
		MaintainedClosure closure;
		// Filled once by Build and afterwards changed only through the callbacks of Update, so an
		// omitted or false report leaves it different from the rebuilt set.
		std::set<uint64_t> held;
		closure.Build(ids, inputs, [&](uint32_t a, uint32_t b) { held.insert(PackPair(a, b)); },
		              marlo::Interrupt::Never());
		for (int step = 0; step < 6; step++) {
			// drop and add a few of everything
			ClosureInputs next = inputs;
			for (auto *pairs : {&next.starts, &next.steps[0], &next.steps[1]}) {
				// The check for an empty list also keeps the modulus below from dividing by zero.
				for (int k = 0; k < 3 && !pairs->empty(); k++) {
					pairs->erase(pairs->begin() + random() % pairs->size());
				}
				for (int k = 0; k < 3; k++) {
					pairs->push_back(PackPair(random() % ids, random() % ids));
				}
				Normalise(*pairs);
			}
			// Adding before erasing guarantees at least one element, so the modulus on the next
			// line is valid.
			next.passes[0].push_back(random() % ids);
			next.passes[0].erase(next.passes[0].begin() + random() % next.passes[0].size());
			Normalise(next.passes[0]);
			if (step == 4) {
				// a change too long to be put in place one entry at a time
				for (int k = 0; k < 100; k++) {
					next.steps[1].push_back(PackPair(random() % ids, random() % ids));
				}
				Normalise(next.steps[1]);
			}
			// The limit on sources searched again equals the number of ids, so these updates
			// cannot be refused. The callbacks also insist that a gained pair was not held and a
			// lost one was.
			bool ok = closure.Update(
			    ids, next, ids, [&](uint32_t a, uint32_t b) { CHECK(held.insert(PackPair(a, b)).second); },
			    [&](uint32_t a, uint32_t b) { CHECK(held.erase(PackPair(a, b)) == 1); }, marlo::Interrupt::Never());
			CHECK(ok);
			CHECK(held == BuiltFrom(ids, next));
			CHECK_EQ(closure.Pairs(), held.size());
			inputs = next;
		}
	}
	// a change that would make too many sources search again is refused, changing nothing
	ClosureInputs inputs = RandomInputs(random, ids, 40, 100);
	MaintainedClosure closure;
	closure.Build(ids, inputs, [](uint32_t, uint32_t) {}, marlo::Interrupt::Never());
	ClosureInputs next = inputs;
	// Without starts every pair disappears, which touches far more sources than the limit of 2
	// allows.
	next.starts.clear();
	CHECK(!closure.Update(ids, next, 2, [](uint32_t, uint32_t) {}, [](uint32_t, uint32_t) {}, marlo::Interrupt::Never()));
	// The count must still match the old inputs, which shows that the refusal came before anything
	// was altered.
	CHECK_EQ(closure.Pairs(), BuiltFrom(ids, inputs).size());
}

void TellsWhatAnAnswerGainedAndLost() {
	// Readings of answers with repeats, losses and gains, against sets kept here; enough rows to grow the
	// table and to make probe runs that losses must close up.
	std::mt19937 random(23);
	IntegerRows rows;
	std::set<std::pair<int64_t, int64_t>> held;
	for (int reading = 0; reading < 12; reading++) {
		std::vector<int64_t> first, second;
		std::set<std::pair<int64_t, int64_t>> answer;
		size_t count = reading == 0 ? 3000 : 2500 + random() % 1000;
		for (size_t i = 0; i < count; i++) {
			// few distinct values: rows repeat within an answer and across answers
			int64_t a = static_cast<int64_t>(random() % 90) - 45;
			int64_t b = static_cast<int64_t>(random() % 60) * 1000003;
			first.push_back(a);
			second.push_back(b);
			answer.insert({a, b});
		}
		std::set<std::pair<int64_t, int64_t>> gained, lost;
		// Opens a new reading. Rows are compared with the reading before, so this must precede the
		// reads, and Lost is meaningful only after the whole answer has been read.
		rows.Begin();
		// The first half is read in bulk and the rest row by row. Both ways share one state: a row
		// seen in the first half must not be reported as gained again in the second.
		size_t half = first.size() / 2;
		rows.ReadMany(first.data(), second.data(), half, [&](size_t i) {
			CHECK(gained.insert({first[i], second[i]}).second);
		});
		for (size_t i = half; i < first.size(); i++) {
			if (rows.Read(first[i], second[i])) {
				CHECK(gained.insert({first[i], second[i]}).second);
			}
		}
		// Reports the rows that were held before and not read since Begin. The size and lookups
		// checked below must no longer include them.
		rows.Lost([&](int64_t a, int64_t b) { CHECK(lost.insert({a, b}).second); });
		std::set<std::pair<int64_t, int64_t>> expected_gained, expected_lost;
		std::set_difference(answer.begin(), answer.end(), held.begin(), held.end(),
		                    std::inserter(expected_gained, expected_gained.end()));
		std::set_difference(held.begin(), held.end(), answer.begin(), answer.end(),
		                    std::inserter(expected_lost, expected_lost.end()));
		CHECK(gained == expected_gained);
		CHECK(lost == expected_lost);
		CHECK_EQ(rows.Size(), answer.size());
		// The bounds go one step past the generated values, at a = -46 and 45 and b = 60, so rows
		// that were never read are looked up too.
		for (int64_t a = -46; a < 46; a++) {
			for (int64_t b = 0; b < 61; b++) {
				CHECK_EQ(rows.Contains(a, b * 1000003), answer.count({a, b * 1000003}) == 1);
			}
		}
		held = answer;
	}
	// one-key answers read with no second key
	IntegerRows ids;
	std::vector<int64_t> values = {5, 7, 5, -1};
	size_t fresh = 0;
	ids.Begin();
	ids.ReadMany(values.data(), nullptr, values.size(), [&](size_t) { fresh++; });
	// 5, 7 and -1 are new, and the second 5 is a repeat. The lookups below use 0 as the second
	// key, which is how a missing key column is held.
	CHECK_EQ(fresh, 3u);
	CHECK(ids.Contains(-1, 0));
	CHECK(!ids.Contains(6, 0));
}

void BuildsLargeClosuresInParallel() {
	// Enough sources for the searches to be shared out between threads; the pairs must be those of one search
	// per source done here.
	std::mt19937 random(17);
	const uint32_t ids = 25000;
	ClosureInputs inputs;
	inputs.steps.resize(1);
	inputs.passes.resize(1);
	std::vector<std::vector<uint32_t>> next(ids);
	// 20000 edges over 25000 ids give 0.8 edges per id on average, which keeps the reachable sets
	// small enough for the plain search below.
	for (int i = 0; i < 20000; i++) {
		uint32_t from = random() % ids;
		uint32_t to = random() % ids;
		inputs.starts.push_back(PackPair(from, to));
		// The same pairs serve as starts and as steps, and every id passes, so the result is the
		// full transitive closure of the edges.
		inputs.steps[0].push_back(PackPair(from, to));
		next[from].push_back(to);
	}
	for (uint32_t id = 0; id < ids; id++) {
		inputs.passes[0].push_back(id);
	}
	Normalise(inputs.starts);
	Normalise(inputs.steps[0]);
	std::vector<uint64_t> expected;
	for (uint32_t source = 0; source < ids; source++) {
		// The search begins with the direct targets, not with the source itself, so a source is
		// paired with itself only when a cycle leads back to it.
		std::vector<uint32_t> queue(next[source].begin(), next[source].end());
		std::set<uint32_t> seen(queue.begin(), queue.end());
		// Uses an index because push_back may move the queue's storage, which would invalidate
		// iterators.
		for (size_t i = 0; i < queue.size(); i++) {
			for (uint32_t to : next[queue[i]]) {
				if (seen.insert(to).second) {
					queue.push_back(to);
				}
			}
		}
		// Sources and the targets in the set both come in ascending order, and the source takes
		// the high bits of a packed pair, so expected is already sorted. AllPairs promises no
		// order here and is sorted before comparing.
		for (uint32_t target : seen) {
			expected.push_back(PackPair(source, target));
		}
	}
	MaintainedClosure closure;
	closure.Build(ids, inputs, [](uint32_t, uint32_t) {}, marlo::Interrupt::Never());
	std::vector<uint64_t> pairs = closure.AllPairs();
	std::sort(pairs.begin(), pairs.end());
	CHECK_EQ(pairs.size(), expected.size());
	CHECK(pairs == expected);
	CHECK_EQ(closure.Pairs(), expected.size());
	// a stop asked for ends the threads' work with the interrupt
	marlo::Interrupt stop;
	// The stop is requested before the build starts, so the outcome does not depend on timing.
	stop.Request();
	bool interrupted = false;
	try {
		MaintainedClosure stopped;
		stopped.Build(ids, inputs, [](uint32_t, uint32_t) {}, stop);
	} catch (const marlo::InterruptedError &) {
		interrupted = true;
	}
	CHECK(interrupted);
}

// Runs the same random inserts and erases on an IdSet and a std::set. The return values must agree
// at every step: Insert is true only for a new id, Erase only for one that was present.
void KeepsIdSets() {
	IdSet set;
	std::set<uint32_t> reference;
	std::mt19937 random(9);
	for (int i = 0; i < 20000; i++) {
		uint32_t id = random() % 300;
		if (random() % 3 == 0) {
			CHECK_EQ(set.Erase(id), reference.erase(id) == 1);
		} else {
			CHECK_EQ(set.Insert(id), reference.insert(id).second);
		}
	}
	CHECK_EQ(set.Size(), reference.size());
	for (uint32_t id = 0; id < 300; id++) {
		CHECK_EQ(set.Contains(id), reference.count(id) == 1);
	}
}

void SortsPairsByTheirValues() {
	std::mt19937 random(13);
	// The sizes make ranks that fit in one byte, need two, and need more than two, since 70000
	// exceeds 65536.
	for (uint32_t ids : {5u, 300u, 70000u}) {
		// Values of the ids in some order of their own: the pairs must come out ordered by them.
		std::vector<int64_t> value(ids);
		for (uint32_t id = 0; id < ids; id++) {
			value[id] = static_cast<int64_t>(random() % 1000003) - 500000;
		}
		std::vector<uint32_t> order(ids);
		for (uint32_t id = 0; id < ids; id++) {
			order[id] = id;
		}
		std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
			// Equal values are ordered by id, so every id gets a rank of its own and the expected
			// order is unambiguous.
			return value[a] != value[b] ? value[a] < value[b] : a < b;
		});
		std::vector<uint32_t> rank(ids);
		for (uint32_t place = 0; place < ids; place++) {
			// Inverts order: for values 7, -2, 4 the order is 1, 2, 0 and the ranks are 2, 0, 1.
			rank[order[place]] = place;
		}
		for (size_t count : {size_t(0), size_t(100), size_t(20000)}) {
			std::vector<uint64_t> pairs;
			for (size_t i = 0; i < count; i++) {
				pairs.push_back(PackPair(random() % ids, random() % ids));
			}
			std::vector<uint64_t> expected = pairs;
			std::sort(expected.begin(), expected.end(), [&](uint64_t a, uint64_t b) {
				auto key = [&](uint64_t p) {
					// The high 32 bits hold the first id and the cast keeps the low 32 bits, the
					// second. Pairs with equal keys are identical, so an unstable sort cannot
					// change the outcome.
					return std::make_pair(rank[p >> 32], rank[static_cast<uint32_t>(p)]);
				};
				return key(a) < key(b);
			});
			SortByRank(pairs, rank);
			CHECK(pairs == expected);
		}
	}
	// The same check for plain values, at both element widths and with a short and a long list.
	for (size_t count : {size_t(10), size_t(50000)}) {
		std::vector<uint64_t> wide;
		std::vector<uint32_t> narrow;
		for (size_t i = 0; i < count; i++) {
			wide.push_back((uint64_t(random()) << 32) | random());
			narrow.push_back(random() % 100000);
		}
		std::vector<uint64_t> wide_sorted = wide;
		std::vector<uint32_t> narrow_sorted = narrow;
		std::sort(wide_sorted.begin(), wide_sorted.end());
		std::sort(narrow_sorted.begin(), narrow_sorted.end());
		SortValues(wide);
		SortValues(narrow);
		CHECK(wide == wide_sorted);
		CHECK(narrow == narrow_sorted);
	}
}

} // namespace

// The tests share only constants, and each builds its own catalog and random generator, so their
// order here does not matter. The exit status comes from Summary.
int main() {
	marlo_test::RunTest("ReadsEnvelopesAndSemirings", ReadsEnvelopesAndSemirings);
	marlo_test::RunTest("RefusesEnvelopes", RefusesEnvelopes);
	marlo_test::RunTest("PlansHeadTargets", PlansHeadTargets);
	marlo_test::RunTest("RefusesHeadsTheCatalogCannotStore", RefusesHeadsTheCatalogCannotStore);
	marlo_test::RunTest("CollectsReads", CollectsReads);
	marlo_test::RunTest("StratifiesPrograms", StratifiesPrograms);
	marlo_test::RunTest("FoldsStoredValuesOnlyForIdempotentAddition", FoldsStoredValuesOnlyForIdempotentAddition);
	marlo_test::RunTest("FindsLinearForms", FindsLinearForms);
	marlo_test::RunTest("FindsBridgeEndsThatHoldMembers", FindsBridgeEndsThatHoldMembers);
	marlo_test::RunTest("ExtendsClosuresInMemory", ExtendsClosuresInMemory);
	marlo_test::RunTest("SolvesSemiringValues", SolvesSemiringValues);
	marlo_test::RunTest("KeepsIdSets", KeepsIdSets);
	marlo_test::RunTest("BuildsLargeClosuresInParallel", BuildsLargeClosuresInParallel);
	marlo_test::RunTest("SortsPairsByTheirValues", SortsPairsByTheirValues);
	marlo_test::RunTest("MaintainsClosuresThroughChanges", MaintainsClosuresThroughChanges);
	marlo_test::RunTest("TellsWhatAnAnswerGainedAndLost", TellsWhatAnAnswerGainedAndLost);
	return marlo_test::Summary();
}
