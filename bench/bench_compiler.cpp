// Compile time of a wide query: 20 concept variables chained by relationship
// calls and 40 filters, compiled from its AST text against an in-memory
// catalog. Prints microseconds per compile (goal: well under 1000).
#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/compiler/compiler.hpp"

#include <chrono>
#include <cstdio>
#include <string>

int main() {
	marlo::SemanticCatalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterProperty("Person", "name", "name");
	catalog.RegisterProperty("Person", "age", "age");
	catalog.RegisterRelationship("Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id");
	catalog.RegisterRelationship("Person", "manager", "Person", "FK:manager_id");

	const int variables = 20;
	std::string concepts;
	std::string filters;
	for (int i = 0; i < variables; i++) {
		std::string alias = "p" + std::to_string(i);
		concepts += "[0," + alias + ",Person]";
		filters += "[2,%3E,,[1,age," + alias + "][5,," + std::to_string(i) + "]]";
		if (i + 1 < variables) {
			std::string next = "p" + std::to_string(i + 1);
			filters += i % 2 ? "[14,knows," + alias + ",[5,," + next + "]]"
			                 : "[14,manager," + alias + ",[5,," + next + "]]";
		} else {
			filters += "[2,%3D,,[1,name," + alias + "][5,,%27Bob%27]]";
		}
	}
	std::string ast = "[9,,,[10,,,[1,name,p0][1,age,p19]][11,,," + filters + "][12,,,][13,,," + concepts + "][15,,,]]";

	const int rounds = 2000;
	size_t total = 0;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < rounds; i++) {
		total += marlo::CompileAstText(ast, catalog).sql.size();
	}
	auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
	std::printf("compile of %d variables, %d filters: %.1f us per compile (%zu bytes of SQL)\n", variables,
	            2 * variables, elapsed / rounds, total / rounds);
	return 0;
}
