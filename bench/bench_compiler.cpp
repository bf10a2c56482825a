// Compile time of a wide query: 20 concept variables chained by relationship
// calls and 40 filters, compiled from its AST text against an in-memory
// catalog. Prints microseconds per compile (goal: well under 1000).
#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/compiler/compiler.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

// Both query texts are built before their timed loops, so the clock covers only CompileAstText:
// reading the text, compiling it and freeing the result.
int main() {
	marlo::SemanticCatalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterProperty("Person", "name", "name");
	catalog.RegisterProperty("Person", "age", "age");
	// One relation per storage form: a bridge table here and a foreign-key column below, so the
	// chain makes the compiler build both kinds of join.
	catalog.RegisterRelationship("Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id");
	catalog.RegisterRelationship("Person", "manager", "Person", "FK:manager_id");

	const int variables = 20;
	std::string concepts;
	std::string filters;
	// Each variable adds two filters. For i = 1 these are p1.age > 1 and knows(p1, p2); an even i
	// links through manager instead.
	for (int i = 0; i < variables; i++) {
		std::string alias = "p" + std::to_string(i);
		concepts += "[0," + alias + ",Person]";
		filters += "[2,%3E,,[1,age," + alias + "][5,," + std::to_string(i) + "]]";
		if (i + 1 < variables) {
			std::string next = "p" + std::to_string(i + 1);
			filters += i % 2 ? "[14,knows," + alias + ",[5,," + next + "]]"
			                 : "[14,manager," + alias + ",[5,," + next + "]]";
		} else {
			// The last variable has no successor to link to, so a name comparison takes the place
			// of the call and keeps the count at the 2 * variables printed below.
			filters += "[2,%3D,,[1,name," + alias + "][5,,%27Bob%27]]";
		}
	}
	// p19 is written out by hand and must stay the last alias, variables - 1.
	std::string ast = "[9,,,[10,,,[1,name,p0][1,age,p19]][11,,," + filters + "][12,,,][13,,," + concepts + "][15,,,]]";

	const int rounds = 2000;
	size_t total = 0;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < rounds; i++) {
		// Summing the SQL sizes uses each result and gives the average size printed below.
		total += marlo::CompileAstText(ast, catalog).sql.size();
	}
	auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
	std::printf("compile of %d variables, %d filters: %.1f us per compile (%zu bytes of SQL)\n", variables,
	            2 * variables, elapsed / rounds, total / rounds);

	// Scoped parts and windows: negations over variables of their own, a private aggregate, a grouped
	// top-k, windows, and disjunctions over bare columns, which ask the environment for column types
	// (the engine answers those from its cache; here each question is counted).
	catalog.RegisterProperty("Person", "active", "active");
	catalog.RegisterProperty("Person", "dept", "dept");
	size_t type_questions = 0;
	marlo::CompileEnvironment environment;
	// The counter is captured by reference and adds up over all rounds, hence the division by
	// rounds when printing.
	environment.column_type = [&type_questions](const std::string &, const std::string &column) {
		type_questions++;
		return std::optional<std::string>(column == "active" ? "BOOLEAN" : "VARCHAR");
	};
	std::string scoped_filters;
	std::string scoped_concepts = "[0,p,Person]";
	// For i = 3 this adds q3, the filter NOT (knows(p, q3) AND q3.age > 30) and the filter
	// p.active OR p.age > 3.
	for (int i = 0; i < 8; i++) {
		std::string q = "q" + std::to_string(i);
		scoped_concepts += "[0," + q + ",Person]";
		scoped_filters += "[6,NOT,,[3,%26,,[14,knows,p,[5,," + q + "]][2,%3E,,[1,age," + q + "][5,," +
		                  std::to_string(10 * i) + "]]]]";
		scoped_filters += "[4,%7C,,[1,active,p][2,%3E,,[1,age,p][5,," + std::to_string(i) + "]]]";
	}
	scoped_concepts += "[0,r,Person]";
	scoped_filters += "[6,top,3,[12,,,[1,dept,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]";
	// The empty GROUPS record in the running sum names no grouping column, while rank is grouped
	// by dept.
	std::string scoped_projections =
	    "[1,name,p][7,friends,,[6,count,,[0,r,Person][11,,,[14,knows,p,[5,,r]]]]]"
	    "[7,rank,,[6,rank,,[12,,,[1,dept,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]]"
	    "[7,running,,[6,cumsum_asc,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]]]]";
	std::string scoped = "[9,,,[10,,," + scoped_projections + "][11,,," + scoped_filters + "][12,,,][13,,," +
	                     scoped_concepts + "][15,,,]]";
	// Without this reset the first query's bytes would count in the second average.
	total = 0;
	start = std::chrono::steady_clock::now();
	for (int i = 0; i < rounds; i++) {
		total += marlo::CompileAstText(scoped, catalog, environment).sql.size();
	}
	elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
	std::printf("compile with 8 negation scopes, a private aggregate, top-k and windows: %.1f us per compile "
	            "(%zu bytes of SQL, %zu column-type questions per compile)\n",
	            elapsed / rounds, total / rounds, type_questions / rounds);
	return 0;
}
