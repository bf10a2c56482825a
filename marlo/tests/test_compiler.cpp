// The query compiler against a catalog built here: tables of AST text and the
// SQL it must give, or the refusal it must raise.
#include "check.hpp"
#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/common/error.hpp"
#include "marlo/compiler/compiler.hpp"
#include "marlo/compiler/literal.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

using marlo::CompileAstText;
using marlo::CompileEnvironment;
using marlo::MarloError;
using marlo::SemanticCatalog;

namespace {

// Builds the model that the shared tables are written against. Each call returns a fresh catalog
// by value, so a test may add to its own, as the join elimination test does with Listed. The
// expected SQL depends on these registrations in detail: a second property on Company would add
// columns to the rows that project whole Company variables, and a subtype under Person would turn
// its plain table scan into a union of levels.
SemanticCatalog Catalog() {
	SemanticCatalog catalog;
	// The arguments are the concept's name, its table, its key column and its parent, where an
	// empty parent marks a root. The table name lands in FROM; the key column is what joins and
	// distinct counts compare, as in COUNT(DISTINCT "p"."id").
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterProperty("Person", "name", "name");
	catalog.RegisterProperty("Person", "age", "age");
	// The property name and the column differ on purpose here: conditions must read "is_active",
	// while a projection of the member must also add AS "active" so that the result column keeps
	// the name the query used.
	catalog.RegisterProperty("Person", "active", "is_active");
	// FK names a column on the source's own table. A call employer(p, c) therefore becomes
	// "p"."employer_id" = "c"."id", and reading the member without a target variable yields the
	// column itself, as the PARTITION BY "p"."employer_id" rows show.
	catalog.RegisterRelationship("Person", "employer", "Company", "FK:employer_id");
	// JT names a bridge table, then its source and target columns. The bridge gets an alias made
	// of source variable, relationship and target variable, so knows(p, q) reads "p_knows_q" and
	// two calls with different variables stay apart.
	catalog.RegisterRelationship("Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id");
	// JV is a bridge whose far end is a value, so the target concept is empty and the last part
	// names the value column. With no target variable to name, the bridge alias is just "p_email".
	// Using it as a call to a concept variable is refused.
	catalog.RegisterRelationship("Person", "email", "", "JV:rel_person_email:source_id:email");
	// The part after the exclamation mark is an index column. Reading score of p with the key 2024
	// adds "p_score"."year" = 2024 to the bridge's ON clause, which picks the value for that year
	// instead of one row per year.
	catalog.RegisterRelationship("Person", "score", "", "JV:rel_person_score:source_id:score!year");
	catalog.RegisterConcept("Company", "company", "id", "");
	catalog.RegisterProperty("Company", "title", "title");
	// FKT puts the key column on the target's table. It is the same person.employer_id that the
	// employer relationship reads, seen from the company's end, so staff(c, p) gives
	// "p"."employer_id" = "c"."id".
	catalog.RegisterRelationship("Company", "staff", "Person", "FKT:employer_id");
	// Person's golden texts read its own table: the subtype with an inherited member hangs off another parent.
	catalog.RegisterConcept("Staff", "staff", "id", "");
	// The name is registered on Staff alone. Employee has no property of its own, so a read of
	// name on an Employee variable has to be found through the parent, yet the SQL takes the
	// column from the employee table.
	catalog.RegisterProperty("Staff", "name", "name");
	catalog.RegisterConcept("Employee", "employee", "id", "Staff");
	// This bridge has both an index column, after the exclamation mark, and a value column, after
	// the hash. A valued call lists target, value, then index: ships with q, 5 and 7 gives
	// "weight" = 5 and "day" = 7. The order of those arguments is the reverse of the order in this
	// string.
	catalog.RegisterRelationship("Person", "ships", "Person", "JT:shipments:src:dst!day#weight");
	catalog.RegisterConcept("Item", "item", "id", "");
	catalog.RegisterConcept("Book", "book", "id", "Item");
	// Keyed on its own: its qualified keys never name an Item row.
	catalog.RegisterConcept("Magazine", "magazine", "issue", "Item");
	// Keyed on its own under the parent's column name, and a subtype sharing its identity.
	catalog.RegisterConcept("Pamphlet", "pamphlet", "id", "Item");
	catalog.MarkConceptOwnIdentity("Pamphlet");
	catalog.RegisterConcept("Leaflet", "leaflet", "id", "Pamphlet");
	// The suffix has one mark per end: q says the stored key carries a concept name in front, a
	// dash says it is plain. A Book at the source is therefore compared as concat('Book:',
	// "i"."id"), while the target column is compared with "j"."id" directly.
	catalog.RegisterRelationship("Item", "link", "Item", "JT:rel_item_link_item:source_id:target_id@q-");
	// Two key columns make a composite identity. Counting such a variable does not spell out the
	// pair; the expected SQL counts distinct values of a generated "id" column.
	catalog.RegisterConcept("Line", "line", "order_no,line_no", "");
	catalog.RegisterConcept("union_1", "union_1", "id", "");
	// A synthetic concept has no stored table behind it: the query must bring a CTE of the same
	// name. Counting its variable gives COUNT(*) rather than a distinct count of "id", a column
	// that the CTE text SELECT 1 AS col_0 does not have.
	catalog.MarkConceptSynthetic("union_1");
	catalog.RegisterProperty("union_1", "col_0", "col_0");
	catalog.RegisterConcept("Adult", "adult_table", "id", "");
	// Once a view is registered, its SQL stands in parentheses in FROM under the variable's alias,
	// and the table name given above does not appear in the expected text. The inner alias "p"
	// belongs to the view and is separate from a query variable of that name.
	catalog.RegisterView("Adult", "SELECT \"p\".\"id\" AS \"id\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" >= 18)");
	return catalog;
}

// Assembles the text of one query record, number 9, from its parts: 10 holds projections, 11
// filters, 12 grouping, 13 variables and 15 CTEs. The first three arguments are the contents of
// their sections, but extra and ctes are whole records. That lets a caller give section 12 an
// operator such as rollup, or append a record 16 with ordering and limit after section 15.
std::string Query(const std::string &projections, const std::string &filters, const std::string &concepts,
                  const std::string &extra = "[12,,,]", const std::string &ctes = "[15,,,]") {
	// With name of p as projection, no filters and p as variable this gives
	// [9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]. The pieces are pasted in
	// unchanged, so a comma inside a value must arrive percent-encoded: DECIMAL(10%2C%202) is read
	// as DECIMAL(10, 2). Within the pieces, record 0 is a variable, 1 a member read, 2 a
	// comparison, 3 a conjunction, 4 a disjunction, 5 a constant, 6 a function and 14 a
	// relationship call.
	return "[9,,,[10,,," + projections + "][11,,," + filters + "]" + extra + "[13,,," + concepts + "]" + ctes + "]";
}

// One row of a golden table: the query text and the exact SQL it must compile to. The label takes
// no part in the check; it is printed when the two texts differ, to tell which row failed.
struct Case {
	const char *what;
	std::string ast;
	std::string sql;
};

// Compiles single queries and top-level unions without an environment, so the compiler knows
// neither column types nor enforced keys. That decides some of the texts: joins to unread parents
// stay in, and a disjunction has to go by the shape of its operands. A scalar-marked aggregate is
// computed in a one-row subquery that repeats the block's WHERE; the cross join then adds no rows,
// and MIN brings the value through GROUP BY without making it a key.
void CompilesToExpectedSql() {
	// The variable section for queries about one person. Rows that need further concepts spell
	// their own list, since the order of that list can decide which table comes first in FROM.
	const std::string p = "[0,p,Person]";
	// Two variables over the same concept. Projecting name of both would give two columns called
	// name, so the expected SQL renames them "p_name" and "q_name"; where one of them is
	// projected, the plain name stays.
	const std::string pq = "[0,p,Person][0,q,Person]";
	// Each row pairs one feature with its full SQL. Placement matters most in the optional rows.
	// The condition title = 'Acme' on an optional company stands in ON, because in WHERE it would
	// drop people without a match. The test that the company is absent must stay in WHERE: there
	// "c"."id" IS NULL keeps the unmatched people, whereas in ON it would match no company and so
	// let everyone through.
	const std::vector<Case> cases = {
	    {"filter and projection", Query("[1,name,p]", "[2,%3E,,[1,age,p][5,,30]]", p),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" > 30)"},
	    {"property stored under another column keeps its name",
	     Query("[1,active,p]", "", p), "SELECT \"p\".\"is_active\" AS \"active\" FROM \"person\" AS \"p\""},
	    {"conjunction flattens into the WHERE list",
	     Query("[1,name,p]", "[3,%26,,[2,%3E,,[1,age,p][5,,3]][2,%3C,,[1,age,p][5,,9]]]", p),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" > 3) AND (\"p\".\"age\" < 9)"},
	    {"FK relationship call joins on the column",
	     Query("[1,name,p][1,title,c]", "[14,employer,p,[5,,c]]", "[0,p,Person][0,c,Company]"),
	     "SELECT \"p\".\"name\", \"c\".\"title\" FROM \"person\" AS \"p\" JOIN \"company\" AS \"c\" ON "
	     "\"p\".\"employer_id\" = \"c\".\"id\""},
	    {"FKT relationship call joins the target's column",
	     Query("[1,title,c]", "[14,staff,c,[5,,p]]", "[0,c,Company][0,p,Person]"),
	     "SELECT \"c\".\"title\" FROM \"company\" AS \"c\" JOIN \"person\" AS \"p\" ON \"p\".\"employer_id\" = "
	     "\"c\".\"id\""},
	    {"bridge stands before the later endpoint; colliding names are prefixed",
	     Query("[1,name,p][1,name,q]", "[14,knows,p,[5,,q]]", pq),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"q\".\"name\" AS \"q_name\" FROM \"person\" AS \"p\" JOIN "
	     "\"rel_person_knows_person\" AS \"p_knows_q\" ON \"p_knows_q\".\"source_id\" = \"p\".\"id\" JOIN "
	     "\"person\" AS \"q\" ON \"p_knows_q\".\"target_id\" = \"q\".\"id\""},
	    {"optional call joins bridge and target on the left",
	     Query("[1,name,p]", "[14,knows,p,[5,,q][5,optional,true]]", pq),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" LEFT JOIN \"rel_person_knows_person\" AS \"p_knows_q\" ON "
	     "\"p_knows_q\".\"source_id\" = \"p\".\"id\" LEFT JOIN \"person\" AS \"q\" ON \"p_knows_q\".\"target_id\" = "
	     "\"q\".\"id\""},
	    {"optional variable keeps its row conditions in ON",
	     Query("[1,name,p][1,title,c]", "[14,employer,p,[5,,c]][2,%3D,,[1,title,c][5,,%27Acme%27]]",
	           "[0,c,Company[5,optional,true]][0,p,Person]"),
	     "SELECT \"p\".\"name\", \"c\".\"title\" FROM \"person\" AS \"p\" LEFT JOIN \"company\" AS \"c\" ON "
	     "\"p\".\"employer_id\" = \"c\".\"id\" AND (\"c\".\"title\" = 'Acme')"},
	    {"a test for absence of an optional variable stays in WHERE",
	     Query("[1,name,p]", "[14,employer,p,[5,,c]][6,NOT,,[8,IS NOT NULL,,[0,c,Company]]]",
	           "[0,p,Person][0,c,Company[5,optional,true]]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" LEFT JOIN \"company\" AS \"c\" ON "
	     "\"p\".\"employer_id\" = \"c\".\"id\" WHERE (\"c\".\"id\" IS NULL)"},
	    {"relationship path of a variable",
	     Query("[1,title,e]", "", "[0,p,Person][0,e,Company[1,employer,p]]"),
	     "SELECT \"e\".\"title\" FROM \"person\" AS \"p\" JOIN \"company\" AS \"e\" ON \"p\".\"employer_id\" = "
	     "\"e\".\"id\""},
	    {"value bridge read as a column",
	     Query("[1,email,p]", "", p),
	     "SELECT \"p_email\".\"email\" FROM \"person\" AS \"p\" JOIN \"rel_person_email\" AS \"p_email\" ON "
	     "\"p_email\".\"source_id\" = \"p\".\"id\""},
	    {"indexed value bridge binds a Primitive variable",
	     Query("[0,v,Primitive]", "[2,%3D,,[1,score,p[5,,2024]][0,v,Primitive]]", "[0,p,Person][0,v,Primitive]"),
	     "SELECT \"p_score\".\"score\" AS \"v\" FROM \"person\" AS \"p\" JOIN \"rel_person_score\" AS \"p_score\" "
	     "ON \"p_score\".\"source_id\" = \"p\".\"id\" AND \"p_score\".\"year\" = 2024"},
	    {"valued call: value and index columns of one bridge row",
	     Query("[1,name,q]", "[27,ships,p,[5,,q][5,,5][5,,7]]", pq),
	     "SELECT \"q\".\"name\" FROM \"person\" AS \"p\" JOIN \"shipments\" AS \"p_ships_q\" ON "
	     "\"p_ships_q\".\"src\" = \"p\".\"id\" AND \"p_ships_q\".\"weight\" = 5 AND \"p_ships_q\".\"day\" = 7 JOIN "
	     "\"person\" AS \"q\" ON \"p_ships_q\".\"dst\" = \"q\".\"id\""},
	    {"bridge property read through the call's bridge",
	     Query("[1,weight,jt_p%01ships%01q]", "[14,ships,p,[5,,q]]", pq),
	     "SELECT \"p_ships_q\".\"weight\" FROM \"person\" AS \"p\" JOIN \"shipments\" AS \"p_ships_q\" ON "
	     "\"p_ships_q\".\"src\" = \"p\".\"id\" JOIN \"person\" AS \"q\" ON \"p_ships_q\".\"dst\" = \"q\".\"id\""},
	    {"qualified end of a concept without subtypes matches its own name",
	     Query("[0,j,Book]", "[14,link,i,[5,,j]]", "[0,i,Book][0,j,Book]"),
	     "SELECT \"j\".* FROM \"book\" AS \"i\" JOIN \"rel_item_link_item\" AS \"i_link_j\" ON "
	     "\"i_link_j\".\"source_id\" = concat('Book:', \"i\".\"id\") JOIN \"book\" "
	     "AS \"j\" ON \"i_link_j\".\"target_id\" = \"j\".\"id\""},
	    {"whole variables project their properties; shared column names take the alias",
	     Query("[0,c,Company][0,d,Company]", "", "[0,c,Company][0,d,Company]"),
	     "SELECT \"c\".\"title\" AS \"c_title\", \"d\".\"title\" AS \"d_title\" FROM \"company\" AS \"c\" CROSS JOIN "
	     "\"company\" AS \"d\""},
	    {"inherited member read on a subtype",
	     Query("[1,name,e]", "", "[0,e,Employee]"), "SELECT \"e\".\"name\" FROM \"employee\" AS \"e\""},
	    {"composite identity is keyed by its generated id",
	     Query("[6,count,,[0,l,Line]]", "", "[0,l,Line]"),
	     "SELECT COUNT(DISTINCT \"l\".\"id\") FROM \"line\" AS \"l\""},
	    {"grouping, aggregate condition in HAVING",
	     Query("[1,title,c][7,n,,[6,count,,[0,p,Person]]]",
	           "[14,employer,p,[5,,c]][2,%3E,,[6,count,,[0,p,Person]][5,,1]]", "[0,p,Person][0,c,Company]",
	           "[12,,,[0,c,Company]]"),
	     "SELECT \"c\".\"title\", COUNT(DISTINCT \"p\".\"id\") AS \"n\" FROM \"person\" AS \"p\" JOIN \"company\" AS "
	     "\"c\" ON \"p\".\"employer_id\" = \"c\".\"id\" GROUP BY \"c\".\"id\", \"c\".\"title\" HAVING "
	     "(COUNT(DISTINCT \"p\".\"id\") > 1)"},
	    {"scalar-marked aggregate beside grouped ones is computed once over all rows",
	     Query("[1,age,p][7,n,,[6,count,,[0,p,Person][12,,,[1,age,p]]]][7,t,,[6,count,,[0,p,Person][5,marlo_scalar_agg,true]]]",
	           "[2,%3E,,[1,age,p][5,,1]]", p, "[12,,,[1,age,p]]"),
	     "SELECT \"p\".\"age\", COUNT(DISTINCT \"p\".\"id\") AS \"n\", MIN(\"__marlo_scalar\".\"s0\") AS \"t\" FROM "
	     "\"person\" AS \"p\" CROSS JOIN (SELECT COUNT(DISTINCT \"p\".\"id\") AS \"s0\" FROM \"person\" AS \"p\" WHERE "
	     "(\"p\".\"age\" > 1)) AS \"__marlo_scalar\" WHERE (\"p\".\"age\" > 1) GROUP BY \"p\".\"age\""},
	    {"aggregate with own filter and rollup",
	     Query("[1,age,p][7,s,,[6,sum,,[1,age,p][11,,,[2,%3E,,[1,age,p][5,,0]]]]]", "", p,
	           "[12,rollup,,[1,age,p]]"),
	     "SELECT \"p\".\"age\", SUM(\"p\".\"age\") FILTER (WHERE (\"p\".\"age\" > 0)) AS \"s\" FROM \"person\" AS "
	     "\"p\" GROUP BY ROLLUP(\"p\".\"age\")"},
	    {"string_join with its separator; count() of rows",
	     Query("[6,string_join,,[1,name,p][6,string_join_sep,,[5,,%27%3B%27]]][6,count,,]", "", p),
	     "SELECT string_agg(\"p\".\"name\", ';') AS \"val\", COUNT(*) AS \"val_1\" FROM \"person\" AS \"p\""},
	    {"disjunction without type knowledge: COALESCE over a column, OR over a comparison",
	     Query("[4,%7C,,[1,name,p][5,,%27x%27]]", "[4,%7C,,[2,%3D,,[1,age,p][5,,1]][1,active,p]]", p),
	     "SELECT COALESCE(\"p\".\"name\", 'x') FROM \"person\" AS \"p\" WHERE ((\"p\".\"age\" = 1) OR "
	     "\"p\".\"is_active\")"},
	    {"lenient negation of a presence test is IS NULL; IS NULL for an unset target",
	     Query("[1,name,p]",
	           "[4,%7C,,[2,%21%3D,,[1,age,p][5,,3]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]][2,%3D,,[1,name,p][5,,null]]", p),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE ((\"p\".\"age\" <> 3) OR (\"p\".\"age\" IS NULL)) "
	     "AND (\"p\".\"name\" IS NULL)"},
	    {"IN and NOT IN lists; empty IN is FALSE and a contradiction",
	     Query("[1,name,p]", "[2,in,,[1,age,p][26,,,[5,,1][5,,2]]][2,not%20in,,[1,age,p][26,,,[5,,3]]]", p),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" IN (1, 2)) AND (\"p\".\"age\" NOT IN "
	     "(3))"},
	    {"constants are typed literals; a parameter marker passes unchanged",
	     Query("[1,name,p]",
	           "[2,%3D,,[1,name,p][5,,%27it%27%27s%27]][2,%3E,,[1,age,p][5,,%27__MARLO_PARAM_min_age__%27]]"
	           "[2,%3C,,[1,age,p][5,,2024-01-31]][2,%3D,,[1,active,p][5,,True]][2,%3C,,[1,age,p][5,,1e%2B20]]",
	           p),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"name\" = 'it''s') AND (\"p\".\"age\" > "
	     "'__MARLO_PARAM_min_age__') AND (\"p\".\"age\" < DATE '2024-01-31') AND (\"p\".\"is_active\" = TRUE) AND "
	     "(\"p\".\"age\" < 1e+20)"},
	    {"unquoted text never reaches SQL raw",
	     Query("[1,name,p]", "[2,%3D,,[1,name,p][5,,x%27)%20OR%201%3D1%20--]]", p),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"name\" = 'x'') OR 1=1 --')"},
	    {"functions: mapped, passed through, cast with a checked type",
	     Query("[7,a,,[6,log,,[1,age,p]]][7,b,,[6,Upper,,[1,name,p]]][7,c,,[6,cast,,[1,age,p][5,,%27DECIMAL(10%2C%202)%27]]]"
	           "[7,d,,[6,join,,[5,,%27-%27][1,name,p][1,name,p]]]",
	           "", p),
	     "SELECT ln(\"p\".\"age\") AS \"a\", upper(\"p\".\"name\") AS \"b\", CAST(\"p\".\"age\" AS DECIMAL(10, 2)) AS "
	     "\"c\", ((\"p\".\"name\") || ('-') || (\"p\".\"name\")) AS \"d\" FROM \"person\" AS \"p\""},
	    {"keyword packing quotes field names as identifiers or literals",
	     Query("[7,s,,[6,struct_pack,,[5,,%27a%20b%27][1,age,p]]][7,j,,[6,json_object,,[5,,%27k%27%27%27][1,name,p]]]",
	           "", p),
	     "SELECT struct_pack(\"a b\" := \"p\".\"age\") AS \"s\", json_object('k''', \"p\".\"name\") AS \"j\" FROM "
	     "\"person\" AS \"p\""},
	    {"case arm inside coalesce",
	     Query("[6,coalesce,,[6,,,[1,name,p][11,,,[2,%3E,,[1,age,p][5,,30]]]][5,,0]]", "", p),
	     "SELECT COALESCE((CASE WHEN (\"p\".\"age\" > 30) THEN \"p\".\"name\" ELSE NULL END), 0) FROM \"person\" AS "
	     "\"p\""},
	    {"ordering and limit; bottom reverses every direction",
	     Query("[1,name,p]", "[2,=,,[5,,1][5,,1]]", p, "[12,,,]",
	           "[15,,,][16,,,[5,limit,2][5,limit_kind,bottom][6,sort_key_DESC,,[1,age,p]][6,sort_key_ASC,,[1,name,p]]]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" ORDER BY \"p\".\"age\" ASC NULLS LAST, \"p\".\"name\" DESC "
	     "NULLS FIRST LIMIT 2"},
	    {"parameter limit",
	     Query("[1,name,p]", "", p, "[12,,,]",
	           "[15,,,][16,,,[5,limit,'__MARLO_PARAM_k__'][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" ORDER BY \"p\".\"age\" DESC NULLS FIRST LIMIT "
	     "'__MARLO_PARAM_k__'"},
	    {"CTE-backed concept reads its CTE; count of it counts rows",
	     Query("[1,col_0,u][6,count,,[0,u,union_1]]", "", "[0,u,union_1]", "[12,,,[1,col_0,u]]",
	           "[15,,,[5,union_1,SELECT%201%20AS%20col_0]]"),
	     "WITH \"union_1\" AS (SELECT 1 AS col_0) SELECT \"u\".\"col_0\", COUNT(*) FROM \"union_1\" AS \"u\" GROUP BY "
	     "\"u\".\"col_0\""},
	    {"view concept reads its SQL",
	     Query("[1,id,a]", "", "[0,a,Adult]"),
	     "SELECT \"a\".\"id\" FROM (SELECT \"p\".\"id\" AS \"id\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" >= "
	     "18)) AS \"a\""},
	    {"data-frame wrapper and dotted table wrapper",
	     Query("[1,amount,df_1][1,total,main.sales]", "[2,%3D,,[1,k,df_1][1,k,main.sales]]", "[0,df_1,df_1]"),
	     "SELECT \"df_1\".\"amount\", \"sales\".\"total\" FROM \"df_1\" AS \"df_1\" JOIN \"main\".\"sales\" AS "
	     "\"sales\" ON (\"df_1\".\"k\" = \"sales\".\"k\")"},
	    {"no projections: one row per binding",
	     Query("", "[2,%3E,,[1,age,p][5,,1]]", p),
	     "SELECT 1 AS \"__row\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" > 1)"},
	    {"distinct projection",
	     Query("[6,distinct,,[1,age,p]]", "", p), "SELECT DISTINCT \"p\".\"age\" AS \"age\" FROM \"person\" AS \"p\""},
	    {"UNION ALL joins blocks",
	     "[17,,UNION%20ALL," + Query("[1,name,p]", "[2,%3E,,[1,age,p][5,,30]]", p) +
	         Query("[1,name,p]", "[2,%3C,,[1,age,p][5,,10]]", p) + "]",
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" > 30) UNION ALL SELECT \"p\".\"name\" "
	     "FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" < 10)"},
	    {"UNION is the distinct rows of UNION ALL; union projections read the combined rows",
	     "[17,,UNION,[10,,,[1,col_0,u]]" + Query("[6,upper,,[1,name,p]]", "", p) + Query("[1,name,p]", "", p) + "]",
	     "SELECT \"u\".\"col_0\" FROM (SELECT DISTINCT * FROM (SELECT upper(\"p\".\"name\") AS \"col_0\" FROM "
	     "\"person\" AS \"p\" UNION ALL SELECT \"p\".\"name\" FROM \"person\" AS \"p\") AS \"__union\") AS \"u\""},
	};
	// The rows share one catalog, built once, so a row sees just what Catalog() registers and must
	// not count on changes made for another row.
	SemanticCatalog catalog = Catalog();
	for (const auto &entry : cases) {
		std::string sql;
		// A refusal is turned into text instead of leaving the loop as an exception. It then fails
		// the comparison below like a wrong translation does, with the compiler's own message as
		// the actual value.
		try {
			sql = CompileAstText(entry.ast, catalog).sql;
		} catch (const std::exception &error) {
			// The prefix keeps a message from passing as SQL: the expected texts in the table
			// begin with SELECT or WITH, so an error cannot equal one of them.
			sql = std::string("error: ") + error.what();
		}
		// The label is printed here because the check below is given the two SQL strings and not
		// the row they come from.
		if (sql != entry.sql) {
			std::fprintf(stderr, "case: %s\n", entry.what);
		}
		// The text is compared as a whole, so spacing, quoting, parentheses and the order of joins
		// and conditions are part of what is fixed. A harmless change in how SQL is written still
		// means updating the rows.
		CHECK_EQ(sql, entry.sql);
	}
}

// A query that must not compile, with a piece of the message it must give. The piece may be
// shorter than the message: two rows about nested sums expect the same sentence, one of them cut
// off after "taken over another".
struct Refusal {
	std::string ast;
	const char *fragment;
};

// Checks that faulty queries are refused with a message that names the cause. The rows cover
// misspelt concepts and members, missing operands and arguments, record kinds and functions the
// compiler does not know, value variables without a binding, aggregates inside aggregates, and
// text that is not fit for the place in the SQL where it would land.
void RefusesWithAReason() {
	const std::string p = "[0,p,Person]";
	// Some rows are near neighbours of accepted queries. The limit 1%3B%20DROP reads as "1; DROP",
	// which is neither a number nor a parameter marker. The variable x equated with age under NOT
	// is bound inside the negation alone, so projecting it outside leaves it unbound, while
	// reading it within the same negation is accepted in a later table. A CTE is fine on a
	// top-level query but refused on a query nested in an expression.
	const std::vector<Refusal> cases = {
	    {Query("[1,name,p]", "", "[0,p,Persn]"), "unknown concept 'Persn' for variable 'p': did you mean Person?"},
	    {Query("[1,nam,p]", "", p), "concept Person has no property or relationship 'nam'"},
	    {Query("[1,name,p]", "[14,knowz,p,[5,,p]]", p), "concept Person has no relationship 'knowz'"},
	    {Query("[1,name,v]", "[2,%3D,,[0,v,Primitive][1,age,p]]", "[0,p,Person][0,v,Primitive]"),
	     "primitive value variable and has no member 'name'"},
	    {Query("[1,name,p]", "[14,email,p,[5,,p]]", p), "relates a concept to values"},
	    {Query("[1,name,p]", "[2,%3D%3D,,[1,name,p]]", p), "needs two operands but has 1"},
	    {Query("[1,name,p]", "", "[0,p,Person[16,,,]]"), "the repetition of path walk 'p' has 0 children"},
	    {Query("[6,frobnicate,,[1,age,p]]", "", p), "unknown function 'frobnicate'"},
	    {Query("[6,cast,,[1,age,p][5,,%27INTEGER)%3B%20DROP%20TABLE%20t%27]]", "", p), "is not a SQL type name"},
	    {Query("[0,v,Primitive]", "", "[0,v,Primitive]"), "primitive variable v is never bound"},
	    {Query("[1,name,p]", "", p, "[12,,,]", "[15,,,][16,,,[5,limit,1%3B%20DROP][5,limit_kind,top]]"),
	     "neither a whole number nor a parameter"},
	    {Query("[1,name,p]", "", p, "[12,,,]", "[15,,,[5,x,SELECT%201%3B%20DROP%20TABLE%20t]]"),
	     "more than one statement"},
	    {"[22,r,,[9,,,]]", "record kind 22 (DATALOG_RULE) is not supported"},
	    {Query("[6,sum_over,,[1,age,p][11,,,[2,%3E,,[1,age,p][5,,1]]][12,,,]]", "", p), "cannot carry .where(...)"},
	    {Query("[6,nth_value,,[1,age,p][12,,,][6,sort_keys,,]]", "", p), "nth_value needs its index"},
	    {Query("[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_UP,,[1,age,p]]]]", "", p), "unknown sort direction 'UP'"},
	    {Query("[6,top,2,[12,,,][6,sort_keys,,]]", "", p), "stands only among a query's filters"},
	    {Query("[1,name,p]", "[25,Company,,[7,budget,,[5,,1]]]", p), "concept Company has no field 'budget'"},
	    {Query("[1,name,p]", "[6,top,2%3B%20DROP,[12,,,[1,age,p]][6,sort_keys,,]]", p),
	     "neither a whole number nor a parameter"},
	    {Query("[1,name,p]", "[2,in,,[1,age,p][17,,UNION," + Query("[1,age,q]", "", "[0,q,Person]") +
	               Query("[1,col_0,u]", "", "[0,u,union_1]", "[12,,,]", "[15,,,[5,union_1,SELECT%201%20AS%20col_0]]") +
	               "]]",
	           p),
	     "a query nested inside an expression cannot carry CTEs of its own"},
	    {Query("[0,x,Primitive]", "[6,NOT,,[2,%3D,,[0,x,Primitive][1,age,p]]]", "[0,p,Person][0,x,Primitive]"),
	     "primitive variable x is never bound"},
	    {Query("[6,sum,,[6,max,,[1,age,p]]]", "", p),
	     "the aggregate sum(...) is taken over another aggregate; nest them through a subquery instead"},
	    {Query("[6,sum,,[2,%2B,,[1,age,p][6,count,,[1,age,p]]]]", "", p), "the aggregate sum(...) is taken over another"},
	    {Query("[6,sum,,[1,age,p][11,,,[2,%3E,,[6,max,,[1,age,p]][5,,1]]]]", "", p),
	     "the .where(...) of the aggregate sum(...) holds another aggregate"},
	};
	SemanticCatalog catalog = Catalog();
	for (const auto &entry : cases) {
		// The compile call is handed to the macro as an expression, since it has to run where the
		// exception can be caught. The expected type is MarloError, so the refusal must be the
		// compiler's own error and not some other exception.
		CHECK_THROWS_WITH(MarloError, CompileAstText(entry.ast, catalog), entry.fragment);
	}
}

// Parts of a query that are subqueries of their own, windows and top-k.
void CompilesScopesAndWindows() {
	// Where a variable is read decides where its table goes. In the first row q occurs under NOT
	// alone, so person q and its bridge move into the EXISTS subquery; joined outside, p would be
	// repeated for its q rows and the test would ask about single pairs. Inside, p comes from the
	// enclosing query, so the bridge's ON clause holds both conditions, on source_id and on
	// target_id, instead of one for each of two joins.
	const std::vector<Case> cases = {
	    {"variable read only under NOT is scoped to a NOT(EXISTS (...))",
	     Query("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][2,%3E,,[1,age,q][5,,30]]]]", "[0,p,Person][0,q,Person]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE NOT(EXISTS (SELECT 1 FROM \"person\" AS \"q\" JOIN \"rel_per"
	     "son_knows_person\" AS \"p_knows_q\" ON \"p_knows_q\".\"source_id\" = \"p\".\"id\" AND \"p_knows_q\".\"target_id\" ="
	     " \"q\".\"id\" WHERE (\"q\".\"age\" > 30)))"},
	    {"negated bridge between bound variables reads its table unaliased",
	     Query("[1,name,p][1,name,q]", "[14,knows,p,[5,,q]][6,NOT,,[14,knows,q,[5,,p]]]", "[0,p,Person][0,q,Person]"),
	     "SELECT \"p\".\"name\" AS \"p_name\", \"q\".\"name\" AS \"q_name\" FROM \"person\" AS \"p\" JOIN \"rel_person_knows_pe"
	     "rson\" AS \"p_knows_q\" ON \"p_knows_q\".\"source_id\" = \"p\".\"id\" JOIN \"person\" AS \"q\" ON \"p_knows_q\".\"targ"
	     "et_id\" = \"q\".\"id\" WHERE NOT(EXISTS (SELECT 1 FROM \"rel_person_knows_person\" WHERE \"rel_person_knows_"
	     "person\".\"source_id\" = \"q\".\"id\" AND \"rel_person_knows_person\".\"target_id\" = \"p\".\"id\"))"},
	    {"nested negation correlates through the enclosing part",
	     Query("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][6,NOT,,[14,knows,q,[5,,r]]]]]", "[0,p,Person][0,q,Person][0,r,Person]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE NOT(EXISTS (SELECT 1 FROM \"person\" AS \"q\" JOIN \"rel_per"
	     "son_knows_person\" AS \"p_knows_q\" ON \"p_knows_q\".\"source_id\" = \"p\".\"id\" AND \"p_knows_q\".\"target_id\" ="
	     " \"q\".\"id\" WHERE NOT(EXISTS (SELECT 1 FROM \"person\" AS \"r\" JOIN \"rel_person_knows_person\" AS \"q_knows"
	     "_r\" ON \"q_knows_r\".\"source_id\" = \"q\".\"id\" AND \"q_knows_r\".\"target_id\" = \"r\".\"id\"))))"},
	    {"relationship call under OR is an existence test",
	     Query("[1,name,p]", "[4,%7C,,[14,knows,p,[5,,q]][2,%3E,,[1,age,p][5,,30]]]", "[0,p,Person][0,q,Person]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (EXISTS (SELECT 1 FROM \"person\" AS \"q\" JOIN \"rel_person"
	     "_knows_person\" AS \"p_knows_q\" ON \"p_knows_q\".\"source_id\" = \"p\".\"id\" AND \"p_knows_q\".\"target_id\" = \"q"
	     "\".\"id\") OR (\"p\".\"age\" > 30))"},
	    {"aggregate over its own variable is a correlated subquery",
	     Query("[1,title,c][7,n,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]][12,,,[0,c,Company]]]]", "", "[0,c,Company][0,p,Person]", "[12,,,[0,c,Company]]"),
	     "SELECT \"c\".\"title\", (SELECT COUNT(DISTINCT \"p\".\"id\") FROM \"person\" AS \"p\" WHERE \"p\".\"employer_id\" = "
	     "\"c\".\"id\") AS \"n\" FROM \"company\" AS \"c\" GROUP BY \"c\".\"id\", \"c\".\"title\""},
	    {"aggregates over unrelated variables are each over their own rows",
	     Query("[7,n,,[6,count,,[0,p,Person]]][7,t,,[6,count,,[0,c,Company]]][7,a,,[6,max,,[1,age,p]]]", "",
	           "[0,p,Person][0,c,Company]"),
	     "SELECT COUNT(DISTINCT \"p\".\"id\") AS \"n\", (SELECT COUNT(DISTINCT \"c\".\"id\") FROM \"company\" AS \"c\") AS \"t\", "
	     "MAX(\"p\".\"age\") AS \"a\" FROM \"person\" AS \"p\""},
	    {"an unrelated variable read by two aggregates is read by each on its own",
	     Query("[7,n,,[6,count,,[0,c,Company]]][7,t,,[6,max,,[1,title,c]]]", "[2,%3E,,[1,age,p][5,,30]]",
	           "[0,p,Person][0,c,Company]"),
	     "SELECT (SELECT COUNT(DISTINCT \"c\".\"id\") FROM \"company\" AS \"c\") AS \"n\", (SELECT MAX(\"c\".\"title\") "
	     "FROM \"company\" AS \"c\") AS \"t\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" > 30)"},
	    {"grouping by a reference-valued member groups the variable reached through it",
	     Query("[1,title,c][7,n,,[6,count,,[0,p,Person][12,,,[1,employer,p]]]]", "", "[0,p,Person][0,c,Company[1,employer,p]]",
	           "[12,,,[1,employer,p]]"),
	     "SELECT \"c\".\"title\", COUNT(DISTINCT \"p\".\"id\") AS \"n\" FROM \"person\" AS \"p\" JOIN \"company\" AS \"c\" ON "
	     "\"p\".\"employer_id\" = \"c\".\"id\" GROUP BY \"p\".\"employer_id\", \"c\".\"title\""},
	    {"count compared with 0 is NOT EXISTS",
	     Query("[1,title,c]", "[2,%3D%3D,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]", "[0,c,Company][0,p,Person]"),
	     "SELECT \"c\".\"title\" FROM \"company\" AS \"c\" WHERE NOT(EXISTS (SELECT 1 FROM \"person\" AS \"p\" WHERE \"p\".\""
	     "employer_id\" = \"c\".\"id\"))"},
	    {"count differing from 0 is EXISTS",
	     Query("[1,title,c]", "[2,%21%3D,,[5,,0][6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]]]", "[0,c,Company][0,p,Person]"),
	     "SELECT \"c\".\"title\" FROM \"company\" AS \"c\" WHERE EXISTS (SELECT 1 FROM \"person\" AS \"p\" WHERE \"p\".\"empl"
	     "oyer_id\" = \"c\".\"id\")"},
	    {"aggregate grouped apart from the query is joined on its own keys",
	     Query("[1,age,p][7,s,,[6,sum,,[1,age,p][12,,,[1,name,p]]]][7,n,,[6,count,,[0,p,Person][12,,,[1,name,p][1,age,p]]]]", "", "[0,p,Person]", "[12,,,[1,name,p][1,age,p]]"),
	     "SELECT \"p\".\"age\", MIN(\"__marlo_per_0\".\"a\") AS \"s\", COUNT(DISTINCT \"p\".\"id\") AS \"n\" FROM \"person\" AS "
	     "\"p\" LEFT JOIN (SELECT \"p\".\"name\" AS \"k0\", SUM(\"p\".\"age\") AS \"a\" FROM \"person\" AS \"p\" GROUP BY \"p\".\"n"
	     "ame\") AS \"__marlo_per_0\" ON \"__marlo_per_0\".\"k0\" IS NOT DISTINCT FROM \"p\".\"name\" GROUP BY \"p\".\"name\""
	     ", \"p\".\"age\""},
	    {"nested queries: IN a subquery, compared with a scalar subquery",
	     Query("[1,name,p]", "[2,in,,[1,age,p][9,,,[10,,,[1,age,q]][11,,,[2,%3E,,[1,age,q][5,,30]]][12,,,][13,,,[0,q,Person]][15,,,]]][2,%3E,,[1,age,p][9,,,[10,,,[6,avg,,[1,age,q]]][11,,,][12,,,][13,,,[0,q,Person]][15,,,]]]", "[0,p,Person]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" IN (SELECT \"q\".\"age\" FROM \"person\" AS \"q\" WH"
	     "ERE (\"q\".\"age\" > 30))) AND (\"p\".\"age\" > (SELECT AVG(\"q\".\"age\") FROM \"person\" AS \"q\"))"},
	    {"a nested query among the filters shares variables by alias",
	     Query("[1,name,p]", "[9,,,[10,,,][11,,,[2,%3E,,[1,age,q][5,,30]][14,knows,p,[5,,q]]][12,,,][13,,,[0,p,Person][0,q,Person]][15,,,]]", "[0,p,Person]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" JOIN \"rel_person_knows_person\" AS \"p_knows_q\" ON \"p_knows_q\"."
	     "\"source_id\" = \"p\".\"id\" JOIN \"person\" AS \"q\" ON \"p_knows_q\".\"target_id\" = \"q\".\"id\" WHERE (\"q\".\"age\" >"
	     " 30)"},
	    {"ranks and value windows",
	     Query("[7,r,,[6,dense_rank,,[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]][7,v,,[6,nth_value,,[1,name,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]][6,window_index,,[5,,2]]]][7,f,,[6,first_value,,[1,name,p][12,,,][6,sort_keys,,]]]", "", "[0,p,Person]"),
	     "SELECT DENSE_RANK() OVER (PARTITION BY \"p\".\"employer_id\" ORDER BY \"p\".\"age\" DESC NULLS FIRST) AS \"r\""
	     ", nth_value(\"p\".\"name\", 2) OVER (ORDER BY \"p\".\"age\" ASC NULLS LAST ROWS BETWEEN UNBOUNDED PRECEDING "
	     "AND UNBOUNDED FOLLOWING) AS \"v\", first_value(\"p\".\"name\") OVER () AS \"f\" FROM \"person\" AS \"p\""},
	    {"running values, partition aggregates, lag with default",
	     Query("[7,c,,[6,cumsum_asc,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]]][7,m,,[6,cummin_asc,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]]]][7,s,,[6,avg_over,,[1,age,p][12,,,[1,employer,p]]]][7,n,,[6,count_over,,[12,,,]]][7,l,,[6,lead,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]][6,lag_offset,,[5,,1]][6,lag_default,,[5,,0]]]]", "", "[0,p,Person]"),
	     "SELECT SUM(\"p\".\"age\") OVER (ORDER BY \"p\".\"age\" ASC NULLS LAST ROWS BETWEEN UNBOUNDED PRECEDING AND C"
	     "URRENT ROW) AS \"c\", MIN(\"p\".\"age\") OVER (ORDER BY \"p\".\"name\" ASC NULLS LAST ROWS BETWEEN UNBOUNDED P"
	     "RECEDING AND CURRENT ROW) AS \"m\", AVG(\"p\".\"age\") OVER (PARTITION BY \"p\".\"employer_id\") AS \"s\", COUNT"
	     "(*) OVER () AS \"n\", LEAD(\"p\".\"age\", 1, 0) OVER (ORDER BY \"p\".\"age\" ASC NULLS LAST) AS \"l\" FROM \"pers"
	     "on\" AS \"p\""},
	    {"an entity among the filters is an existence test over its concept's rows",
	     Query("[1,name,p]", "[25,Company,,[7,id,,[1,employer,p]][7,title,,[5,,%27Acme%27]]]", "[0,p,Person]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE EXISTS (SELECT 1 FROM \"company\" AS \"__marlo_entity\" WHERE "
	     "\"__marlo_entity\".\"id\" = \"p\".\"employer_id\" AND \"__marlo_entity\".\"title\" = 'Acme')"},
	    {"negated valued call with index keys: no such bridge row",
	     Query("[1,name,q]", "[6,NOT,,[27,ships,p,[5,,q][5,,5][5,,7]]]", "[0,p,Person][0,q,Person]"),
	     "SELECT \"q\".\"name\" FROM \"person\" AS \"q\" WHERE NOT(EXISTS (SELECT 1 FROM \"person\" AS \"p\" JOIN \"shipments\" AS "
	     "\"p_ships_q\" ON \"p_ships_q\".\"src\" = \"p\".\"id\" AND \"p_ships_q\".\"dst\" = \"q\".\"id\" AND \"p_ships_q\".\"weight\" = 5 "
	     "AND \"p_ships_q\".\"day\" = 7))"},
	    {"grouped top-k keeps k rows per partition",
	     Query("[1,name,p]", "[6,top,2,[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]", "[0,p,Person]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" QUALIFY (ROW_NUMBER() OVER (PARTITION BY \"p\".\"employer_id\" OR"
	     "DER BY \"p\".\"age\" DESC NULLS FIRST) <= 2)"},
	    {"grouped bottom-k reverses directions; a Parameter limit becomes its marker",
	     Query("[1,name,p]", "[6,bottom,Parameter(k),[12,,,[0,c,Company]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]][14,employer,p,[5,,c]]", "[0,p,Person][0,c,Company]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" JOIN \"company\" AS \"c\" ON \"p\".\"employer_id\" = \"c\".\"id\" QUALIFY"
	     " (ROW_NUMBER() OVER (PARTITION BY \"c\".\"id\" ORDER BY \"p\".\"age\" ASC NULLS LAST) <= '__MARLO_PARAM_k__'"
	     ")"},
	    {"a window condition goes to QUALIFY, grouping() to HAVING",
	     Query("[1,age,p][6,count,,]", "[2,%3C%3D,,[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]][5,,2]][2,%3D,,[6,grouping,,[1,age,p]][5,,0]]", "[0,p,Person]", "[12,rollup,,[1,age,p]]"),
	     "SELECT \"p\".\"age\", COUNT(*) FROM \"person\" AS \"p\" GROUP BY ROLLUP(\"p\".\"age\") HAVING (grouping(\"p\".\"age"
	     "\") = 0) QUALIFY (RANK() OVER (ORDER BY \"p\".\"age\" ASC NULLS LAST) <= 2)"},
	};
	SemanticCatalog catalog = Catalog();
	// Rows with windows rely on explicit frames. With an ORDER BY, SQL ends the default frame at
	// the current row and its peers, so nth_value with index 2 would be NULL on early rows without
	// UNBOUNDED FOLLOWING. Running sums use ROWS for the opposite reason: with the default frame
	// two people aged 30 at the start would both show 60, while by rows they show 30 and then 60.
	for (const auto &entry : cases) {
		std::string sql;
		// As in the first table, a refusal becomes a text that cannot equal the expected SQL, and
		// the loop goes on to the comparison.
		try {
			sql = CompileAstText(entry.ast, catalog).sql;
		} catch (const std::exception &error) {
			sql = std::string("error: ") + error.what();
		}
		if (sql != entry.sql) {
			std::fprintf(stderr, "case: %s\n", entry.what);
		}
		// For top-k rows the whole-text check also fixes the clause and the sort order. A window
		// result does not exist yet when WHERE or HAVING runs, so its condition goes to QUALIFY,
		// while grouping() belongs in HAVING. Bottom-k flips direction and null placement
		// together: DESC NULLS FIRST becomes ASC NULLS LAST, the exact mirror, so that the same
		// LIMIT or row number test picks the other end.
		CHECK_EQ(sql, entry.sql);
	}
}

// Blocks of a set operation inside an expression, aggregates grouped apart from their block,
// and value variables bound inside a negation or not listed among the query's variables.
void CompilesNestedSetOperationsAndGroupings() {
	const std::string p = "[0,p,Person]";
	// A complete query record with a variable of its own, ready to be pasted into a set operation
	// as a member. It selects ages above 60; the enclosing person p plays no part in it.
	const std::string older = Query("[1,age,q]", "[2,%3E,,[1,age,q][5,,60]]", "[0,q,Person]");
	// The second independent member, ages below 20. Its projection matches that of the other
	// members, one age column, as the sides of a set operation need the same number of columns.
	const std::string younger = Query("[1,age,q]", "[2,%3C,,[1,age,q][5,,20]]", "[0,q,Person]");
	// This member reads p in its relationship call but lists just q among its variables. The p is
	// therefore that of the query around it, and the member becomes correlated: its bridge
	// compares source_id with the outer "p"."id". It has to be used inside a query that declares
	// p.
	const std::string known = Query("[1,age,q]", "[14,knows,p,[5,,q]]", "[0,q,Person]");
	// An aggregate grouped by other keys than its block is computed in a subquery,
	// "__marlo_per_0", and joined back on those keys. The join uses IS NOT DISTINCT FROM because a
	// NULL name is a group too, and a plain equality would lose it. When the block itself is
	// grouped, MIN picks the joined value, which is the same on the rows of a group. A count also
	// needs COALESCE to 0, since a group with nothing to count finds no partner in the left join.
	const std::vector<Case> cases = {
	    {"IN a union: the distinct rows of the members' UNION ALL",
	     Query("[1,name,p]", "[2,in,,[1,age,p][17,,UNION," + older + younger + "]]", p),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" IN (SELECT DISTINCT * FROM "
	     "(SELECT \"q\".\"age\" FROM \"person\" AS \"q\" WHERE (\"q\".\"age\" > 60) UNION ALL SELECT "
	     "\"q\".\"age\" FROM \"person\" AS \"q\" WHERE (\"q\".\"age\" < 20)) AS \"__union\"))"},
	    {"NOT IN an EXCEPT; a member correlated with the query around it",
	     Query("[1,name,p]", "[2,not%20in,,[1,age,p][17,,EXCEPT," + known + younger + "]]", p),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" NOT IN (SELECT \"q\".\"age\" "
	     "FROM \"person\" AS \"q\" JOIN \"rel_person_knows_person\" AS \"p_knows_q\" ON "
	     "\"p_knows_q\".\"source_id\" = \"p\".\"id\" AND \"p_knows_q\".\"target_id\" = \"q\".\"id\" EXCEPT "
	     "SELECT \"q\".\"age\" FROM \"person\" AS \"q\" WHERE (\"q\".\"age\" < 20)))"},
	    {"a set operation inside a set operation inside an expression",
	     Query("[1,name,p]", "[2,in,,[1,age,p][17,,UNION%20ALL," + older + "[17,,INTERSECT," + known + younger + "]]]", p),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" IN (SELECT \"q\".\"age\" FROM "
	     "\"person\" AS \"q\" WHERE (\"q\".\"age\" > 60) UNION ALL SELECT * FROM (SELECT \"q\".\"age\" FROM "
	     "\"person\" AS \"q\" JOIN \"rel_person_knows_person\" AS \"p_knows_q\" ON "
	     "\"p_knows_q\".\"source_id\" = \"p\".\"id\" AND \"p_knows_q\".\"target_id\" = \"q\".\"id\" INTERSECT "
	     "SELECT \"q\".\"age\" FROM \"person\" AS \"q\" WHERE (\"q\".\"age\" < 20)) AS \"__set_operation\"))"},
	    {"compared with the operation's own aggregate projection",
	     Query("[1,name,p]", "[2,%3E,,[1,age,p][17,,UNION%20ALL,[10,,,[6,max,,[1,age,u]]]" + older + younger + "]]", p),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" > (SELECT MAX(\"u\".\"age\") "
	     "FROM (SELECT \"q\".\"age\" FROM \"person\" AS \"q\" WHERE (\"q\".\"age\" > 60) UNION ALL SELECT "
	     "\"q\".\"age\" FROM \"person\" AS \"q\" WHERE (\"q\".\"age\" < 20)) AS \"u\"))"},
	    {"an aggregate grouped apart beside a scalar-marked one groups the block by its keys",
	     Query("[7,s,,[6,sum,,[1,age,p][12,,,[1,name,p]]]][7,n,,[6,count,,[0,p,Person][5,marlo_scalar_agg,true]]]", "", p),
	     "SELECT SUM(\"p\".\"age\") AS \"s\", MIN(\"__marlo_scalar\".\"s0\") AS \"n\" FROM \"person\" AS "
	     "\"p\" CROSS JOIN (SELECT COUNT(DISTINCT \"p\".\"id\") AS \"s0\" FROM \"person\" AS \"p\") AS "
	     "\"__marlo_scalar\" GROUP BY \"p\".\"name\""},
	    {"two groupings apart beside an unmarked aggregate",
	     Query("[7,s,,[6,sum,,[1,age,p][12,,,[1,name,p]]]][7,m,,[6,max,,[1,age,p][12,,,[1,employer,p]]]][7,n,,[6,count,,]]", "", p),
	     "SELECT MIN(\"__marlo_per_0\".\"a\") AS \"s\", MIN(\"__marlo_per_1\".\"a\") AS \"m\", "
	     "MIN(\"__marlo_scalar\".\"s0\") AS \"n\" FROM \"person\" AS \"p\" CROSS JOIN (SELECT COUNT(*) AS "
	     "\"s0\" FROM \"person\" AS \"p\") AS \"__marlo_scalar\" LEFT JOIN (SELECT \"p\".\"name\" AS \"k0\", "
	     "SUM(\"p\".\"age\") AS \"a\" FROM \"person\" AS \"p\" GROUP BY \"p\".\"name\") AS \"__marlo_per_0\" "
	     "ON \"__marlo_per_0\".\"k0\" IS NOT DISTINCT FROM \"p\".\"name\" LEFT JOIN (SELECT "
	     "\"p\".\"employer_id\" AS \"k0\", MAX(\"p\".\"age\") AS \"a\" FROM \"person\" AS \"p\" GROUP BY "
	     "\"p\".\"employer_id\") AS \"__marlo_per_1\" ON \"__marlo_per_1\".\"k0\" IS NOT DISTINCT FROM "
	     "\"p\".\"employer_id\" GROUP BY \"p\".\"name\", \"p\".\"employer_id\""},
	    {"groupings apart and nothing collapsing the block stay per row",
	     Query("[7,s,,[6,sum,,[1,age,p][12,,,[1,name,p]]]][7,m,,[6,max,,[1,age,p][12,,,[1,employer,p]]]]", "", p),
	     "SELECT \"__marlo_per_0\".\"a\" AS \"s\", \"__marlo_per_1\".\"a\" AS \"m\" FROM \"person\" AS \"p\" "
	     "LEFT JOIN (SELECT \"p\".\"name\" AS \"k0\", SUM(\"p\".\"age\") AS \"a\" FROM \"person\" AS \"p\" "
	     "GROUP BY \"p\".\"name\") AS \"__marlo_per_0\" ON \"__marlo_per_0\".\"k0\" IS NOT DISTINCT FROM "
	     "\"p\".\"name\" LEFT JOIN (SELECT \"p\".\"employer_id\" AS \"k0\", MAX(\"p\".\"age\") AS \"a\" FROM "
	     "\"person\" AS \"p\" GROUP BY \"p\".\"employer_id\") AS \"__marlo_per_1\" ON "
	     "\"__marlo_per_1\".\"k0\" IS NOT DISTINCT FROM \"p\".\"employer_id\""},
	    {"a private aggregate beside an aggregate over the block's rows",
	     Query("[1,name,p][7,n,,[6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]][12,,,[0,p,Person]]]][7,t,,[6,count,,[0,p,Person][5,marlo_scalar_agg,true]]]",
	           "", "[0,p,Person][0,q,Person]"),
	     "SELECT \"p\".\"name\", (SELECT COUNT(DISTINCT \"q\".\"id\") FROM \"person\" AS \"q\" JOIN "
	     "\"rel_person_knows_person\" AS \"p_knows_q\" ON \"p_knows_q\".\"source_id\" = \"p\".\"id\" AND "
	     "\"p_knows_q\".\"target_id\" = \"q\".\"id\") AS \"n\", MIN(\"__marlo_scalar\".\"s0\") AS \"t\" FROM "
	     "\"person\" AS \"p\" CROSS JOIN (SELECT COUNT(DISTINCT \"p\".\"id\") AS \"s0\" FROM \"person\" AS "
	     "\"p\") AS \"__marlo_scalar\" GROUP BY \"p\".\"id\", \"p\".\"name\""},
	    {"a private aggregate correlated through a variable the block does not group by is computed apart",
	     Query("[1,employer,p][7,n,,[6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]][12,,,[1,employer,p]]]]", "",
	           "[0,p,Person][0,q,Person]", "[12,,,[1,employer,p]]"),
	     "SELECT \"p\".\"employer_id\" AS \"employer\", COALESCE(MIN(\"__marlo_per_0\".\"a\"), 0) AS \"n\" "
	     "FROM \"person\" AS \"p\" LEFT JOIN (SELECT \"p\".\"employer_id\" AS \"k0\", COUNT(DISTINCT "
	     "\"q\".\"id\") AS \"a\" FROM \"person\" AS \"p\" CROSS JOIN \"person\" AS \"q\" JOIN "
	     "\"rel_person_knows_person\" AS \"p_knows_q\" ON \"p_knows_q\".\"source_id\" = \"p\".\"id\" AND "
	     "\"p_knows_q\".\"target_id\" = \"q\".\"id\" GROUP BY \"p\".\"employer_id\") AS \"__marlo_per_0\" ON "
	     "\"__marlo_per_0\".\"k0\" IS NOT DISTINCT FROM \"p\".\"employer_id\" GROUP BY \"p\".\"employer_id\""},
	    {"a value variable bound and read only inside a negation",
	     Query("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,p,[5,,q]][3,%26,,[2,%3D,,[0,x,Primitive][1,age,q]][2,%3E,,[0,x,Primitive][5,,40]]]]]",
	           "[0,p,Person][0,q,Person][0,x,Primitive]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE NOT(EXISTS (SELECT 1 FROM \"person\" AS \"q\" "
	     "JOIN \"rel_person_knows_person\" AS \"p_knows_q\" ON \"p_knows_q\".\"source_id\" = \"p\".\"id\" AND "
	     "\"p_knows_q\".\"target_id\" = \"q\".\"id\" WHERE (\"q\".\"age\" > 40)))"},
	    {"a value variable of a negation over the query's own variable",
	     Query("[1,name,p]", "[6,NOT,,[3,%26,,[2,%3D,,[0,x,Primitive][1,age,p]][2,%3E,,[0,x,Primitive][5,,40]]]]",
	           "[0,p,Person][0,x,Primitive]"),
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE NOT(EXISTS (SELECT 1 WHERE (\"p\".\"age\" > "
	     "40)))"},
	    {"a value variable bound by a valued call inside a negation",
	     Query("[1,name,q]", "[6,NOT,,[3,%26,,[27,ships,p,[5,,q][0,w,Primitive][5,,7]][2,%3E,,[0,w,Primitive][5,,5]]]]",
	           "[0,p,Person][0,q,Person][0,w,Primitive]"),
	     "SELECT \"q\".\"name\" FROM \"person\" AS \"q\" WHERE NOT(EXISTS (SELECT 1 FROM \"person\" AS \"p\" "
	     "JOIN \"shipments\" AS \"p_ships_q\" ON \"p_ships_q\".\"src\" = \"p\".\"id\" AND "
	     "\"p_ships_q\".\"dst\" = \"q\".\"id\" AND \"p_ships_q\".\"day\" = 7 WHERE (\"p_ships_q\".\"weight\" "
	     "> 5)))"},
	    {"value variables the query does not list among its variables",
	     Query("[1,name,p][0,x,Primitive]", "[2,%3D,,[0,x,Primitive][1,age,p]][6,NOT,,[3,%26,,[2,%3D,,[0,y,Primitive][1,age,q]][14,knows,p,[5,,q]][2,%3C,,[0,y,Primitive][0,x,Primitive]]]]",
	           "[0,p,Person][0,q,Person]"),
	     "SELECT \"p\".\"name\", \"p\".\"age\" AS \"x\" FROM \"person\" AS \"p\" WHERE NOT(EXISTS (SELECT 1 "
	     "FROM \"person\" AS \"q\" JOIN \"rel_person_knows_person\" AS \"p_knows_q\" ON "
	     "\"p_knows_q\".\"source_id\" = \"p\".\"id\" AND \"p_knows_q\".\"target_id\" = \"q\".\"id\" WHERE "
	     "(\"q\".\"age\" < \"p\".\"age\")))"},
	    {"a value variable bound outside the negation is read inside it",
	     Query("[1,name,p][0,x,Primitive]", "[2,%3D,,[0,x,Primitive][1,age,p]][6,NOT,,[3,%26,,[14,knows,p,[5,,q]][2,%3D,,[0,x,Primitive][1,age,q]]]]",
	           "[0,p,Person][0,q,Person][0,x,Primitive]"),
	     "SELECT \"p\".\"name\", \"p\".\"age\" AS \"x\" FROM \"person\" AS \"p\" WHERE NOT(EXISTS (SELECT 1 "
	     "FROM \"person\" AS \"q\" JOIN \"rel_person_knows_person\" AS \"p_knows_q\" ON "
	     "\"p_knows_q\".\"source_id\" = \"p\".\"id\" AND \"p_knows_q\".\"target_id\" = \"q\".\"id\" WHERE "
	     "(\"p\".\"age\" = \"q\".\"age\")))"},
	};
	// Queries in this table are checked without types or keys as well, so a join inside a subquery
	// stays written out even where a key could make it needless.
	SemanticCatalog catalog = Catalog();
	for (const auto &entry : cases) {
		std::string sql;
		try {
			sql = CompileAstText(entry.ast, catalog).sql;
		} catch (const std::exception &error) {
			// The message takes the place of the SQL, so a row that stops compiling reports why
			// instead of ending the test at that row.
			sql = std::string("error: ") + error.what();
		}
		if (sql != entry.sql) {
			std::fprintf(stderr, "case: %s\n", entry.what);
		}
		// The rows on value variables show through this text that such a variable leaves no trace
		// of its own. It is replaced by what it was bound to: x equated with age of q and compared
		// with 40 comes out as "q"."age" > 40, and the equality that bound it is not repeated as a
		// condition.
		CHECK_EQ(sql, entry.sql);
	}
}

// A whole variable projects its concept's properties in the order they were first registered,
// its own before inherited ones; a repeated registration keeps the first place, a clear forgets it.
void ProjectsPropertiesInRegistrationOrder() {
	// This test fills a catalog of its own because the order and repetition of the calls are the
	// subject. The names are picked so that sorting them would give another result: weight,
	// colour, amount and zone, code both run against the alphabet.
	SemanticCatalog catalog;
	catalog.RegisterConcept("Base", "base", "id", "");
	catalog.RegisterProperty("Base", "zone", "zone");
	catalog.RegisterProperty("Base", "code", "code");
	// Base and its two properties are registered before Thing, yet they must come last in the
	// projection. Registration order counts within one concept; between concepts, the variable's
	// own comes before its parent.
	catalog.RegisterConcept("Thing", "thing", "id", "Base");
	catalog.RegisterProperty("Thing", "weight", "weight_kg");
	catalog.RegisterProperty("Thing", "colour", "colour");
	catalog.RegisterProperty("Thing", "amount", "amount");
	// Registering weight again replaces its column but not its place. The expected list starts
	// with "weight_g", where weight first stood, and "weight_kg" no longer occurs; had the second
	// call counted as new, the column would follow "amount".
	catalog.RegisterProperty("Thing", "weight", "weight_g");
	// The text names just the variable and its concept, so the same query can be compiled again
	// after the catalog has been refilled, and a different result can come from the catalog alone.
	const std::string ast = Query("[0,t,Thing]", "", "[0,t,Thing]");
	CHECK_EQ(CompileAstText(ast, catalog).sql,
	         std::string("SELECT \"t\".\"weight_g\", \"t\".\"colour\", \"t\".\"amount\", \"t\".\"zone\", \"t\".\"code\" "
	                     "FROM \"thing\" AS \"t\""));
	// After this call the same concept is registered with colour ahead of weight. If the earlier
	// order were still remembered, weight would again come first. Thing also has no parent this
	// time, so the columns "zone" and "code" must be gone.
	catalog.Clear();
	catalog.RegisterConcept("Thing", "thing", "id", "");
	catalog.RegisterProperty("Thing", "colour", "colour");
	catalog.RegisterProperty("Thing", "weight", "weight_g");
	CHECK_EQ(CompileAstText(ast, catalog).sql,
	         std::string("SELECT \"t\".\"colour\", \"t\".\"weight_g\" FROM \"thing\" AS \"t\""));
}

// A concept with subtypes reads one scan per level, each entity once: a level sharing the key drops the keys
// an earlier level of that identity holds; a level keyed on its own gives NULL for the concept's key and both
// carry the hierarchy-global key, which a qualified end is compared with after a subtype's name becomes the
// name of the concept that keys it. A column a level's table lacks reads NULL.
void ReadsAConceptWithItsSubtypes() {
	SemanticCatalog catalog;
	catalog.RegisterConcept("Animal", "animal", "id", "");
	catalog.RegisterProperty("Animal", "name", "name");
	catalog.RegisterProperty("Animal", "age", "age");
	// Dog uses the key column of Animal and has no identity mark, so the two tables share one key
	// space: a dog and an animal with the same id are the same entity.
	catalog.RegisterConcept("Dog", "dog", "id", "Animal");
	const std::string ast = Query("[1,name,a]", "[2,%3E,,[1,age,a][5,,3]]", "[0,a,Animal]");
	// Suppose animal holds ids 1 and 2 and dog holds 2 and 3. The first level gives 1 and 2; the
	// second is filtered by NOT EXISTS against the animal keys and adds just 3, so entity 2 is
	// read once, from the animal table. The age condition stays outside the union and applies to
	// both levels. The columns are matched by position, so each level lists them in the same
	// order.
	CHECK_EQ(CompileAstText(ast, catalog).sql,
	         std::string("SELECT \"a\".\"name\" FROM (SELECT \"id\" AS \"id\", \"name\" AS \"name\", \"age\" AS \"age\", "
	                     "'Animal' AS \"__marlo_level\", CAST(\"id\" AS VARCHAR) AS \"__marlo_level_key\" FROM \"animal\" "
	                     "UNION ALL SELECT \"id\", \"name\", \"age\", 'Dog' AS \"__marlo_level\", CAST(\"id\" AS VARCHAR) "
	                     "AS \"__marlo_level_key\" FROM \"dog\" WHERE NOT EXISTS (SELECT 1 FROM (SELECT \"id\" FROM \"animal\") "
	                     "AS \"__marlo_earlier\"(\"k\") WHERE \"__marlo_earlier\".\"k\" = \"dog\".\"id\")) AS \"a\" WHERE "
	                     "(\"a\".\"age\" > 3)"));
	// The subtype alone is read from its own table.
	CHECK_EQ(CompileAstText(Query("[1,name,d]", "", "[0,d,Dog]"), catalog).sql,
	         std::string("SELECT \"d\".\"name\" FROM \"dog\" AS \"d\""));

	// Bird is keyed by tag, a column the parent does not have, and is added after the first checks
	// because it would add a level to the SQL that they compare in full.
	catalog.RegisterConcept("Bird", "bird", "tag", "Animal");
	// The mark says that tags are a key space apart: a bird tagged 1 is not animal 1. Its level
	// therefore cannot fill the "id" column, and rows need the longer key "__marlo_key", such as
	// 'Bird:1' against 'Animal:1', to be told apart.
	catalog.MarkConceptOwnIdentity("Bird");
	// Both ends are marked as qualified, so source_id and target_id hold texts such as 'Dog:5'
	// that carry the name of the concept along with the key.
	catalog.RegisterRelationship("Animal", "likes", "Animal", "JT:rel_likes:source_id:target_id@qq");
	CompileEnvironment environment;
	// An answer without a type means that the table lacks the column. Here that is the case for
	// bird.age alone, so the Bird level must give NULL AS "age" to keep its columns in step with
	// the other levels.
	environment.column_type = [](const std::string &table, const std::string &column) -> std::optional<std::string> {
		if (table == "bird" && column == "age") {
			return std::nullopt;
		}
		return std::string("VARCHAR");
	};
	std::string sql = CompileAstText(Query("[1,name,b]", "[14,likes,a,[5,,b]]", "[0,a,Animal][0,b,Animal]"),
	                                 catalog, environment)
	                      .sql;
	// The Bird level as it must appear: NULL for the key it does not share and for the missing
	// age, its tag as text in "__marlo_level_key", and the name put in front of the tag for the
	// hierarchy-wide key.
	std::string bird_rows = "SELECT NULL AS \"id\", \"name\", NULL AS \"age\", 'Bird' AS \"__marlo_level\", "
	                        "CAST(\"tag\" AS VARCHAR) AS \"__marlo_level_key\", concat('Bird:', CAST(\"tag\" AS VARCHAR)) "
	                        "AS \"__marlo_key\" FROM \"bird\"";
	// The statement holds the union of levels once for a and once for b, so it is searched for the
	// telling pieces rather than compared in full.
	CHECK(sql.find(bird_rows) != std::string::npos);
	// A dog row carries 'Animal:' and not 'Dog:' in its hierarchy key, because Animal is the
	// concept that keys it. The dog with id 5 and the animal with id 5 thus both read 'Animal:5'.
	CHECK(sql.find("concat('Animal:', CAST(\"id\" AS VARCHAR)) AS \"__marlo_key\" FROM \"dog\"") != std::string::npos);
	// The stored end is brought to the same form before it is compared. For 'Dog:5',
	// length('Dog:') + 1 is 5, substr from the fifth character gives '5', and the result is
	// 'Animal:5'. A text such as 'Bird:9' passes through ELSE unchanged and meets the key of the
	// Bird level, which has the same form.
	CHECK(sql.find("CASE WHEN starts_with(\"a_likes_b\".\"source_id\", 'Dog:') THEN concat('Animal:', "
	               "substr(\"a_likes_b\".\"source_id\", length('Dog:') + 1)) ELSE \"a_likes_b\".\"source_id\" END = "
	               "\"a\".\"__marlo_key\"") != std::string::npos);
}

// A join to a parent read only through its key is left out only on a matching enforced key of the
// same type, and only when the caller lets the compile rest on keys at all.
void EliminatesJoinsOnEnforcedKeys() {
	// A private copy of the shared catalog, so that the extra view below does not reach the other
	// tests.
	SemanticCatalog catalog = Catalog();
	// A view whose own alias is that of a query variable: its text declares its own "c".
	catalog.RegisterConcept("Listed", "listed", "id", "");
	catalog.RegisterView("Listed", "SELECT \"c\".\"id\" AS \"id\" FROM \"company\" AS \"c\"");
	// Gives the same type for whatever column is asked about, so types agree in the environments
	// that use it and the outcome rests on the keys alone.
	auto same_types = [](const std::string &, const std::string &) -> std::optional<std::string> {
		return std::string("INTEGER");
	};
	// The environment in which elimination may happen: types agree and keys are reported. The
	// later variants each change one answer of it or of its kind, to show that the join then stays
	// or that the remaining test changes.
	CompileEnvironment keyed;
	keyed.column_type = same_types;
	// Tells which parent table and column a child column refers to under an enforced key, and in
	// the last field whether the child column is also NOT NULL. An empty answer means no key, and
	// without one the parent row cannot be taken for granted.
	keyed.foreign_key = [](const std::string &table, const std::string &column) -> std::optional<marlo::EnforcedKey> {
		if (table == "person" && column == "employer_id") {
			// The table is spelt in capitals although the catalog registers it as company. The
			// join must still be left out, so table names are matched without regard to case.
			return marlo::EnforcedKey {"COMPANY", "id", false};
		}
		// The answer does not look at the column, so source_id and target_id of the bridge both
		// count as keys to person. The two-hop row needs this to drop the middle person.
		if (table == "rel_person_knows_person") {
			return marlo::EnforcedKey {"person", "id", false};
		}
		return std::nullopt;
	};
	// A copy that keeps the types but reports employer_id as NOT NULL. An inner join drops
	// children with a NULL key, which is why its removal normally leaves an IS NOT NULL test; here
	// there is no such child, so the test goes as well.
	CompileEnvironment not_null = keyed;
	not_null.foreign_key = [](const std::string &, const std::string &) -> std::optional<marlo::EnforcedKey> {
		return marlo::EnforcedKey {"company", "id", true};
	};
	// The key is enforced, but it points at the item table. That says nothing about whether the
	// company row exists, so the join to company has to stay.
	CompileEnvironment wrong_parent;
	wrong_parent.column_type = same_types;
	wrong_parent.foreign_key = [](const std::string &, const std::string &) -> std::optional<marlo::EnforcedKey> {
		return marlo::EnforcedKey {"item", "id", false};
	};
	// The keys still match, but person columns are reported as BIGINT and others as INTEGER. The
	// child's column may not stand in for the parent's key across types, so the join is kept.
	CompileEnvironment other_type = keyed;
	other_type.column_type = [](const std::string &table, const std::string &) -> std::optional<std::string> {
		return std::string(table == "person" ? "BIGINT" : "INTEGER");
	};
	const std::string pc = "[0,p,Person][0,c,Company]";
	// The SQL with the join still in place. Rows where elimination must not happen expect this
	// text, some with a WHERE clause added after it.
	const std::string kept = "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" JOIN \"company\" AS \"c\" ON "
	                         "\"p\".\"employer_id\" = \"c\".\"id\"";
	// A row gives the query, the environment to compile it in, the SQL and whether a join was left
	// out. The environment is held by pointer, so the variants above must outlive the table; a
	// null pointer means compiling without an environment.
	struct Elimination {
		const char *what;
		std::string ast;
		const CompileEnvironment *environment;
		std::string sql;
		// Checked beside the SQL because callers have to know when a statement is right only as
		// long as the keys are enforced: the text alone does not show that a join is missing.
		bool left_out;
	};
	// Take a person with employer_id 3. The key guarantees one company 3, so the join neither
	// drops nor repeats that person, and only a NULL employer_id would have been filtered. The
	// join becomes "p"."employer_id" IS NOT NULL, and reads of "c"."id" turn into
	// "p"."employer_id", inside negated parts too. Reading another column of the parent, such as
	// title, keeps the join. In the two-hop row, q goes and "p_knows_q"."target_id" takes the
	// place of its id.
	const std::vector<Elimination> cases = {
	    {"FK call to an unread parent", Query("[1,name,p]", "[14,employer,p,[5,,c]]", pc), &keyed,
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"employer_id\" IS NOT NULL)", true},
	    {"FKT call, parent on the source side", Query("[1,name,p]", "[14,staff,c,[5,,p]]", "[0,c,Company][0,p,Person]"),
	     &keyed, "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"employer_id\" IS NOT NULL)", true},
	    {"relationship path to an unread parent", Query("[1,name,p]", "", "[0,p,Person][0,e,Company[1,employer,p]]"),
	     &keyed, "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"employer_id\" IS NOT NULL)", true},
	    {"key column also NOT NULL: nothing is left to test", Query("[1,name,p]", "[14,employer,p,[5,,c]]", pc),
	     &not_null, "SELECT \"p\".\"name\" FROM \"person\" AS \"p\"", true},
	    {"parent's key read: the child's column stands for it",
	     Query("[6,count,,[0,c,Company]]", "[14,employer,p,[5,,c]]", pc), &keyed,
	     "SELECT COUNT(DISTINCT \"p\".\"employer_id\") FROM \"person\" AS \"p\" WHERE "
	     "(\"p\".\"employer_id\" IS NOT NULL)",
	     true},
	    {"parent projected", Query("[1,name,p][1,title,c]", "[14,employer,p,[5,,c]]", pc), &keyed,
	     "SELECT \"p\".\"name\", \"c\".\"title\" FROM \"person\" AS \"p\" JOIN \"company\" AS \"c\" ON "
	     "\"p\".\"employer_id\" = \"c\".\"id\"",
	     false},
	    {"parent filtered", Query("[1,name,p]", "[14,employer,p,[5,,c]][2,%3D,,[1,title,c][5,,%27A%27]]", pc), &keyed,
	     kept + " WHERE (\"c\".\"title\" = 'A')", false},
	    {"optional parent", Query("[1,name,p]", "[14,employer,p,[5,,c]]", "[0,p,Person][0,c,Company[5,optional,true]]"),
	     &keyed,
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" LEFT JOIN \"company\" AS \"c\" ON \"p\".\"employer_id\" = "
	     "\"c\".\"id\"",
	     false},
	    {"key to another table", Query("[1,name,p]", "[14,employer,p,[5,,c]]", pc), &wrong_parent, kept, false},
	    {"key of another type", Query("[1,name,p]", "[14,employer,p,[5,,c]]", pc), &other_type, kept, false},
	    {"no keys may be rested on", Query("[1,name,p]", "[14,employer,p,[5,,c]]", pc), nullptr, kept, false},
	    {"parent's key read inside a negated part: the part reads the child's column",
	     Query("[1,name,p]", "[14,employer,p,[5,,c]][6,NOT,,[14,staff,c,[5,,q]]]", pc + "[0,q,Person]"), &keyed,
	     "SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"employer_id\" IS NOT NULL) AND "
	     "NOT(EXISTS (SELECT 1 FROM \"person\" AS \"q\" WHERE \"q\".\"employer_id\" = \"p\".\"employer_id\"))",
	     true},
	    {"parent's member read inside a negated part",
	     Query("[1,name,p]", "[14,employer,p,[5,,c]][6,NOT,,[3,%26,,[14,staff,c,[5,,q]][2,%3D,,[1,name,q][1,title,c]]]]",
	           pc + "[0,q,Person]"),
	     &keyed,
	     kept + " WHERE NOT(EXISTS (SELECT 1 FROM \"person\" AS \"q\" WHERE \"q\".\"employer_id\" = \"c\".\"id\" AND "
	            "(\"q\".\"name\" = \"c\".\"title\")))",
	     false},
	    {"a view that names the parent's alias for rows of its own is left as it is",
	     Query("[1,name,p][1,id,l]", "[14,employer,p,[5,,c]]", pc + "[0,l,Listed]"), &keyed,
	     "SELECT \"p\".\"name\", \"l\".\"id\" FROM \"person\" AS \"p\" CROSS JOIN (SELECT \"c\".\"id\" AS \"id\" "
	     "FROM \"company\" AS \"c\") AS \"l\" WHERE (\"p\".\"employer_id\" IS NOT NULL)",
	     true},
	    {"two hops over bridges: the middle variable goes",
	     Query("[1,name,p][1,name,r]", "[14,knows,p,[5,,q]][14,knows,q,[5,,r]]", "[0,p,Person][0,q,Person][0,r,Person]"),
	     &keyed,
	     "SELECT \"p\".\"name\" AS \"p_name\", \"r\".\"name\" AS \"r_name\" FROM \"person\" AS \"p\" JOIN "
	     "\"rel_person_knows_person\" AS "
	     "\"p_knows_q\" ON \"p_knows_q\".\"source_id\" = \"p\".\"id\" JOIN \"rel_person_knows_person\" AS \"q_knows_r\" "
	     "ON \"q_knows_r\".\"source_id\" = \"p_knows_q\".\"target_id\" JOIN \"person\" AS \"r\" ON "
	     "\"q_knows_r\".\"target_id\" = \"r\".\"id\" WHERE (\"p_knows_q\".\"target_id\" IS NOT NULL)",
	     true},
	};
	for (const auto &entry : cases) {
		// The call without an environment is a separate path worth testing: it must behave as if
		// no keys were enforced.
		auto compiled = entry.environment ? CompileAstText(entry.ast, catalog, *entry.environment)
		                                  : CompileAstText(entry.ast, catalog);
		// The SQL is printed along with the label because the mismatch may lie in the flag alone,
		// and its check would not show which statement was produced.
		if (compiled.sql != entry.sql || compiled.left_out_joins != entry.left_out) {
			std::fprintf(stderr, "case: %s\n%s\n", entry.what, compiled.sql.c_str());
		}
		CHECK_EQ(compiled.sql, entry.sql);
		CHECK_EQ(compiled.left_out_joins, entry.left_out);
	}
	// A set operation leaves joins out when any member does.
	std::string member = Query("[1,name,p]", "[14,employer,p,[5,,c]]", pc);
	// The first member drops its join to company; the second has no join to drop. The flag must
	// still be set for the whole, since the combined statement rests on the key as soon as one
	// member does.
	CHECK(CompileAstText("[17,,UNION%20ALL," + member + Query("[1,name,p]", "", "[0,p,Person]") + "]", catalog, keyed)
	          .left_out_joins);
}

// The same operator serves as a logical OR and as a default for missing values. With types at hand
// the column decides which one is meant, and this test supplies the types that the first table
// does without.
void DisjunctionReadsTheColumnType() {
	SemanticCatalog catalog = Catalog();
	CompileEnvironment environment;
	// is_active is the one BOOLEAN column; name and the others are reported as VARCHAR.
	environment.column_type = [](const std::string &table, const std::string &column) -> std::optional<std::string> {
		if (table == "person" && column == "is_active") {
			return std::string("BOOLEAN");
		}
		return std::string("VARCHAR");
	};
	// The bare column active is the first operand and must be taken as a condition, so the whole
	// becomes OR. COALESCE would be wrong here: a person with is_active FALSE would fail even when
	// age is above 1, because FALSE is not NULL.
	std::string boolean = Query("[1,name,p]", "[4,%7C,,[1,active,p][2,%3E,,[1,age,p][5,,1]]]", "[0,p,Person]");
	// The operator stands among the projections over a text column, so it means a fallback value:
	// the name, or 'x' where the name is NULL.
	std::string text = Query("[4,%7C,,[1,name,p][5,,%27x%27]]", "", "[0,p,Person]");
	CHECK_EQ(CompileAstText(boolean, catalog, environment).sql,
	         std::string("SELECT \"p\".\"name\" FROM \"person\" AS \"p\" WHERE (\"p\".\"is_active\" OR (\"p\".\"age\" > "
	                     "1))"));
	CHECK_EQ(CompileAstText(text, catalog, environment).sql,
	         std::string("SELECT COALESCE(\"p\".\"name\", 'x') FROM \"person\" AS \"p\""));
}

// Checks when the compiler reports that a query's filters cannot hold together. The flag must err
// towards false: a missed contradiction costs a query that returns nothing, while a wrong one
// would declare existing rows absent.
void ProvesContradictions() {
	SemanticCatalog catalog = Catalog();
	struct Flag {
		std::string filters;
		bool contradiction;
	};
	// Conditions on one column are taken together. Above 5 with below 3 leaves nothing, at least 3
	// with at most 3 still leaves 3, and the lists 1, 2 and 2, 3 share 2. A constant on the left
	// is turned round, so 10 < age with age = 7 is impossible. Two parameters may be given the
	// same value, 7 equals 7.0, conditions on different columns do not meet, and under a
	// disjunction one side is enough, so these rows expect false.
	const std::vector<Flag> cases = {
	    {"[2,%3D%3D,,[5,,1][5,,2]]", true},
	    {"[5,,False]", true},
	    {"[2,in,,[1,age,p][26,,,]]", true},
	    {"[2,%3D,,[1,name,p][5,,%27a%27]][2,%3D,,[1,name,p][5,,%27b%27]]", true},
	    {"[2,%3D,,[1,name,p][5,,%27a%27]][2,%3D,,[1,name,p][5,,%27a%27]]", false},
	    {"[2,=,,[5,,1][5,,1]]", false},
	    {"[2,%3D,,[1,age,p][5,,%27__MARLO_PARAM_a__%27]][2,%3D,,[1,age,p][5,,%27__MARLO_PARAM_b__%27]]", false},
	    {"[2,%3E,,[1,age,p][5,,5]][2,%3C,,[1,age,p][5,,3]]", true},
	    {"[2,%3E%3D,,[1,age,p][5,,3]][2,%3C%3D,,[1,age,p][5,,3]]", false},
	    {"[2,%3E,,[1,age,p][5,,3]][2,%3C%3D,,[1,age,p][5,,3]]", true},
	    {"[2,%3C,,[5,,10][1,age,p]][2,%3D,,[1,age,p][5,,7]]", true},
	    {"[2,%3D,,[1,age,p][5,,7]][2,%21%3D,,[1,age,p][5,,7]]", true},
	    {"[2,%3D,,[1,age,p][5,,7]][2,%3D,,[1,age,p][5,,7.0]]", false},
	    {"[2,in,,[1,name,p][26,,,[5,,%27a%27][5,,%27b%27]]][2,%3D,,[1,name,p][5,,%27c%27]]", true},
	    {"[2,in,,[1,age,p][26,,,[5,,1][5,,2]]][2,in,,[1,age,p][26,,,[5,,2][5,,3]]]", false},
	    {"[2,in,,[1,age,p][26,,,[5,,1][5,,2]]][2,%3E,,[1,age,p][5,,2]]", true},
	    {"[3,%26,,[2,%3E,,[1,age,p][5,,5]][2,%3C,,[1,age,p][5,,3]]]", true},
	    {"[2,%3E,,[1,age,p][5,,5]][2,%3C,,[1,name,p][5,,3]]", false},
	    {"[4,%7C,,[2,%3E,,[1,age,p][5,,5]][2,%3C,,[1,age,p][5,,3]]]", false},
	    // DuckDB casts between kinds: an INTEGER column equals both 1 and '1', a DATE column both
	    // DATE '2024-01-31' and '2024-01-31'.
	    {"[2,%3D,,[1,age,p][5,,1]][2,%3D,,[1,age,p][5,,%271%27]]", false},
	    {"[2,in,,[1,age,p][26,,,[5,,%271%27]]][2,%3D,,[1,age,p][5,,1]]", false},
	    {"[2,%3D,,[1,name,p][5,,2024-01-31]][2,%3D,,[1,name,p][5,,%272024-01-31%27]]", false},
	};
	for (const auto &entry : cases) {
		// The rows differ in their filters alone; the projection and the single person variable
		// are fixed here.
		auto compiled = CompileAstText(Query("[1,name,p]", entry.filters, "[0,p,Person]"), catalog);
		CHECK_EQ(compiled.contradiction, entry.contradiction);
		if (entry.contradiction) {
			// A proven contradiction does not stop the compile. The result is still a statement
			// that can be run, with FALSE in its WHERE clause, so a caller that ignores the flag
			// gets no rows rather than wrong ones.
			CHECK(compiled.sql.find(" WHERE ") != std::string::npos &&
			      compiled.sql.find("FALSE") != std::string::npos);
		}
		// These queries are compiled without an environment and have no join, so the other flag
		// must stay clear whatever the contradiction check finds.
		CHECK(!compiled.left_out_joins);
	}
	// Conditions of an optional variable only decide whether it matches: contradictory ones leave
	// every row of the required side, with the optional columns empty.
	auto optional = CompileAstText(Query("[1,name,p]",
	                                     "[14,employer,p,[5,,c]][2,%3D,,[1,title,c][5,,%27A%27]]"
	                                     "[2,%3D,,[1,title,c][5,,%27B%27]]",
	                                     "[0,p,Person][0,c,Company[5,optional,true]]"),
	                               catalog);
	// No title is both 'A' and 'B', yet the query has rows: a person is returned once with no
	// company matched. Setting the flag would lose those people.
	CHECK(!optional.contradiction);
	// Both conditions must be in ON for that to hold. Moved to WHERE, they would test the empty
	// company columns and remove the rows that the left join kept.
	CHECK_EQ(optional.sql, std::string("SELECT \"p\".\"name\" FROM \"person\" AS \"p\" LEFT JOIN \"company\" AS \"c\" ON "
	                                   "\"p\".\"employer_id\" = \"c\".\"id\" AND (\"c\".\"title\" = 'A') AND "
	                                   "(\"c\".\"title\" = 'B')"));
	// The same conditions on a required variable filter every row.
	CHECK(CompileAstText(Query("[1,name,p]",
	                           "[14,employer,p,[5,,c]][2,%3D,,[1,title,c][5,,%27A%27]]"
	                           "[2,%3D,,[1,title,c][5,,%27B%27]]",
	                           "[0,p,Person][0,c,Company]"),
	                     catalog)
	          .contradiction);
}

// Calls the literal renderer directly, so the texts here are plain and not percent-encoded as they
// are inside a query record.
void RendersLiterals() {
	struct Literal {
		const char *text;
		const char *sql;
	};
	// The form of the text decides its SQL type: an offset makes a TIMESTAMPTZ, a time alone a
	// TIME, and infinity and NaN are cast from strings because SQL has no bare number for them.
	// Text of no known form, such as 1. or Decimal('1'), becomes a string. The text 'bad'quote'
	// has a lone quote inside, so it does not count as quoted already: its outer quotes become
	// part of the value, and all four are doubled.
	const std::vector<Literal> cases = {
	    {"30", "30"},
	    {"-7", "-7"},
	    {"1.5", "1.5"},
	    {"1E+2", "1E+2"},
	    {"inf", "'Infinity'::DOUBLE"},
	    {"nan", "'NaN'::DOUBLE"},
	    {"True", "TRUE"},
	    {"None", "NULL"},
	    {"2024-01-31", "DATE '2024-01-31'"},
	    {"2024-01-31 10:20:30.5", "TIMESTAMP '2024-01-31 10:20:30.5'"},
	    {"2024-01-31T10:20:30+02:00", "TIMESTAMPTZ '2024-01-31T10:20:30+02:00'"},
	    {"10:20:30", "TIME '10:20:30'"},
	    {"'ok'", "'ok'"},
	    {"'bad'quote'", "'''bad''quote'''"},
	    {"1.", "'1.'"},
	    {"Decimal('1')", "'Decimal(''1'')'"},
	};
	for (const auto &entry : cases) {
		// The expected text is wrapped in a std::string so that the contents are compared as
		// strings and both sides have the same type.
		CHECK_EQ(marlo::RenderLiteral(entry.text).sql, std::string(entry.sql));
	}
}

} // namespace

// Runs the tests in order under the names that are reported. The name is a string beside the
// function, so a new test has to be added here by hand and a renamed one changed in both places.
int main() {
	marlo_test::RunTest("CompilesToExpectedSql", CompilesToExpectedSql);
	marlo_test::RunTest("RefusesWithAReason", RefusesWithAReason);
	marlo_test::RunTest("CompilesScopesAndWindows", CompilesScopesAndWindows);
	marlo_test::RunTest("CompilesNestedSetOperationsAndGroupings", CompilesNestedSetOperationsAndGroupings);
	marlo_test::RunTest("ProjectsPropertiesInRegistrationOrder", ProjectsPropertiesInRegistrationOrder);
	marlo_test::RunTest("ReadsAConceptWithItsSubtypes", ReadsAConceptWithItsSubtypes);
	marlo_test::RunTest("EliminatesJoinsOnEnforcedKeys", EliminatesJoinsOnEnforcedKeys);
	marlo_test::RunTest("DisjunctionReadsTheColumnType", DisjunctionReadsTheColumnType);
	marlo_test::RunTest("ProvesContradictions", ProvesContradictions);
	marlo_test::RunTest("RendersLiterals", RendersLiterals);
	// The summary's value becomes the exit status of the program, which is how a build or test
	// runner learns the outcome.
	return marlo_test::Summary();
}
