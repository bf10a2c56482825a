/*
 * Checks the semantic catalog, the foreign key store, the SQL and message builders for foreign key
 * checks, and the engine state that holds both stores. Most tests register entries directly on a
 * store of their own and look them up again; the last two go through EngineState, whose With and
 * Read callbacks hand out the store for the length of one call. No test shares data with another,
 * so their order doesn't matter. Two rules run through the cases: registering the same key again
 * replaces the entry, and a refused registration leaves what was stored before untouched.
 */
#include "check.hpp"
#include "marlo/catalog/foreign_keys.hpp"
#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/engine_state.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using marlo::EngineState;
using marlo::ForeignKeyStore;
using marlo::MarloError;
using marlo::SemanticCatalog;

namespace {

using Names = std::vector<std::string>;

// Key columns and parents arrive as comma-separated strings and are stored as lists in the order
// given. An empty parent string means no parents.
void ConceptsSplitTheirListsAndUpsert() {
	SemanticCatalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterConcept("Shipment", "shipments", "order_no,line_no", "Event,Trackable");
	const auto *shipment = catalog.FindConcept("Shipment");
	CHECK(shipment != nullptr);
	CHECK(shipment->key_columns == (Names {"order_no", "line_no"}));
	CHECK(shipment->parents == (Names {"Event", "Trackable"}));
	CHECK(catalog.FindConcept("Person")->parents.empty());
	// Concept names are exact: case matters.
	CHECK(catalog.FindConcept("person") == nullptr);

	// The concept name is the key, so this replaces table, key columns and parents together. The
	// count stays at two, and the single old key column "id" is gone rather than joined by
	// "person_id".
	catalog.RegisterConcept("Person", "people_v2", "person_id", "Agent");
	CHECK_EQ(catalog.ConceptCount(), static_cast<std::size_t>(2));
	CHECK_EQ(catalog.FindConcept("Person")->table, std::string("people_v2"));
	CHECK(catalog.FindConcept("Person")->key_columns == (Names {"person_id"}));
	CHECK(catalog.FindConcept("Person")->parents == (Names {"Agent"}));
}

// Each call breaks one rule, and the fragment after it pins the wording that tells the caller what
// to change. All calls share one catalog, so the counts at the end cover every refusal at once.
void RefusedRegistrationsNameTheFixAndStoreNothing() {
	SemanticCatalog catalog;
	CHECK_THROWS_WITH(MarloError, catalog.RegisterConcept("", "t", "id", ""), "marlo_register_concept: the concept name is empty");
	CHECK_THROWS_WITH(MarloError, catalog.RegisterConcept("A", "", "id", ""), "table name of concept \"A\" is empty");
	CHECK_THROWS_WITH(MarloError, catalog.RegisterConcept("A", "t", "", ""), "pass \"id\" when the concept has no identity");
	// An empty entry is refused wherever it stands: between two commas here, and after a trailing
	// comma in the parent list below. Only a wholly empty parent string is allowed; a wholly empty
	// key list is not.
	CHECK_THROWS_WITH(MarloError, catalog.RegisterConcept("A", "t", "a,,b", ""), "key column list \"a,,b\" has an empty entry");
	CHECK_THROWS_WITH(MarloError, catalog.RegisterConcept("A", "t", "id", "P,"), "parent concept list \"P,\" has an empty entry");
	CHECK_THROWS_WITH(MarloError, catalog.MarkConceptSynthetic(""), "marlo_mark_concept_synthetic");
	CHECK_THROWS_WITH(MarloError, catalog.RegisterProperty("A", "", "c"), "marlo_register_property: the property name is empty");
	CHECK_THROWS_WITH(MarloError, catalog.RegisterRelationshipProperty("", "p"), "marlo_register_relationship_property");
	// SQL made up of blanks and line breaks counts as empty.
	CHECK_THROWS_WITH(MarloError, catalog.RegisterView("v", "  \n"), "SQL of view \"v\" is empty");
	CHECK_THROWS_WITH(MarloError, catalog.RegisterConstraint("", "SELECT 1"), "marlo_register_constraint");
	// The counts are unsigned, so a sum of zero means that each of the five is zero.
	CHECK_EQ(catalog.ConceptCount() + catalog.PropertyCount() + catalog.ViewCount() + catalog.ConstraintCount() +
	             catalog.RelationshipPropertyCount(),
	         static_cast<std::size_t>(0));
	// The refused mark must not have been remembered for the empty name either.
	CHECK(!catalog.IsSynthetic(""));
}

// A mapping is parsed when it is registered, so a bad string fails here and not at the first query
// that uses it. The original string is kept next to the parsed form.
void RelationshipRegistrationValidatesItsMapping() {
	SemanticCatalog catalog;
	catalog.RegisterRelationship("Port", "ships_to", "Port", "JT:shipments:src:dst!day,slot#weight@-q");
	// The target may be empty here only because the mapping starts with "JV:"; the same empty
	// target with an "FK:" mapping is refused further down.
	catalog.RegisterRelationship("Person", "email", "", "JV:rel_person_email:source_id:email");
	const auto *ships = catalog.FindRelationship("Port", "ships_to");
	CHECK(ships != nullptr);
	CHECK_EQ(ships->target_concept, std::string("Port"));
	CHECK_EQ(ships->mapping.table, std::string("shipments"));
	CHECK(ships->mapping.target_qualified);
	CHECK_EQ(ships->mapping_text, std::string("JT:shipments:src:dst!day,slot#weight@-q"));

	// A bad string names the relation and keeps the earlier registration in place.
	CHECK_THROWS_WITH(MarloError, catalog.RegisterRelationship("Port", "ships_to", "Port", "JT:shipments:src"),
	                  "marlo_register_relationship: relationship \"ships_to\" of concept \"Port\": invalid mapping string");
	// The refused call named an existing relationship. Finding the old mapping text shows that the
	// new string is checked before anything is replaced.
	CHECK_EQ(catalog.FindRelationship("Port", "ships_to")->mapping_text,
	         std::string("JT:shipments:src:dst!day,slot#weight@-q"));
	CHECK_THROWS_WITH(MarloError, catalog.RegisterRelationship("Order", "placed_by", "", "FK:customer_id"),
	                  "has no target concept; only a \"JV:\" value bridge may leave the target empty");
	CHECK_THROWS_WITH(MarloError, catalog.RegisterRelationship("Order", "bad", "Customer", "FK:a@b"), "contains \"@\"");
	CHECK(catalog.FindRelationship("Order", "placed_by") == nullptr);
	// Still the two relationships registered at the top; none of the three refused calls added
	// one.
	CHECK_EQ(catalog.RelationshipCount(), static_cast<std::size_t>(2));

	// Upsert replaces target and mapping.
	catalog.RegisterRelationship("Port", "ships_to", "Harbour", "FK:harbour_id");
	// A relationship is identified by concept and name. The target is not part of the key, so a
	// new target replaces the entry and the count stays at two.
	CHECK_EQ(catalog.FindRelationship("Port", "ships_to")->target_concept, std::string("Harbour"));
	CHECK(catalog.FindRelationship("Port", "ships_to")->mapping.kind == marlo::MappingString::Kind::FK);
	CHECK_EQ(catalog.RelationshipCount(), static_cast<std::size_t>(2));
}

// Member lookup walks the parents breadth-first: a member of a nearer ancestor
// wins over one further up, even when the further one sits on the first parent's chain.
void MembersFallBackToParentsBreadthFirst() {
	SemanticCatalog catalog;
	// Root <- Left, Root <- Right, (Left, Right) <- Leaf; Loop1 <-> Loop2 form a cycle.
	catalog.RegisterConcept("Root", "root", "id", "");
	catalog.RegisterConcept("Left", "left_t", "id", "Root");
	catalog.RegisterConcept("Right", "right_t", "id", "Root");
	// Parents are only names and need not be registered. "Unregistered" never is, and lookups
	// through Leaf must pass over it.
	catalog.RegisterConcept("Leaf", "leaf", "id", "Left,Right,Unregistered");
	// Loop2 doesn't exist yet at this point, so a parent may also be registered after its child.
	// Without that, a cycle couldn't be set up at all.
	catalog.RegisterConcept("Loop1", "l1", "id", "Loop2");
	catalog.RegisterConcept("Loop2", "l2", "id", "Loop1");
	catalog.RegisterProperty("Root", "name", "root_name");
	catalog.RegisterProperty("Root", "shared", "root_shared");
	catalog.RegisterProperty("Right", "shared", "right_shared");
	catalog.RegisterProperty("Leaf", "name", "leaf_name");
	catalog.RegisterProperty("Loop2", "x", "x_col");
	catalog.RegisterRelationship("Root", "owner", "Root", "FK:owner_id");
	catalog.RegisterRelationship("Left", "owner", "Left", "FK:left_owner_id");

	// One lookup and its expected result. found_on names the concept that owns the entry, which
	// differs from concept_name when the member is inherited.
	struct Lookup {
		const char *concept_name;
		const char *member;
		const char *found_on; // nullptr: not found
		const char *column;
	};
	const std::vector<Lookup> properties = {
	    {"Leaf", "name", "Leaf", "leaf_name"},       // own member wins
	    {"Leaf", "shared", "Right", "right_shared"}, // Right (depth 1) before Root (depth 2)
	    {"Left", "shared", "Root", "root_shared"},
	    {"Root", "missing", nullptr, ""},
	    {"Loop1", "x", "Loop2", "x_col"},
	    {"Loop1", "nothing", nullptr, ""}, // a cycle ends the walk
	    {"Nobody", "name", nullptr, ""},
	};
	for (const auto &l : properties) {
		const auto *found = catalog.FindProperty(l.concept_name, l.member);
		CHECK_EQ(found != nullptr, l.found_on != nullptr);
		// Entered only when both sides agree that there is a result, so a mismatch recorded above
		// doesn't go on to read through a null pointer or build a string from one.
		if (found && l.found_on) {
			CHECK_EQ(found->concept_name, std::string(l.found_on));
			CHECK_EQ(found->column, std::string(l.column));
		}
	}
	// Relationships follow the same walk as properties. Leaf has no "owner" of its own and finds
	// Left's one level up before Root's two levels up; Right has none either and gets Root's.
	CHECK_EQ(catalog.FindRelationship("Leaf", "owner")->mapping.column, std::string("left_owner_id"));
	CHECK_EQ(catalog.FindRelationship("Right", "owner")->mapping.column, std::string("owner_id"));

	// The lineage starts with the concept itself and goes on level by level. Root is reached
	// through both Left and Right but appears once, and the unregistered parent is left out.
	Names lineage;
	for (const auto *c : catalog.LineageOf("Leaf")) {
		lineage.push_back(c->name);
	}
	CHECK(lineage == (Names {"Leaf", "Left", "Right", "Root"}));
	// Each concept of the cycle is visited once, so the walk ends with two entries.
	CHECK_EQ(catalog.LineageOf("Loop1").size(), static_cast<std::size_t>(2));

	// Lists only what was registered on the concept itself: Root has "name" and "shared". Left
	// likewise counts its own "owner" and not the one on Root.
	auto own = catalog.PropertiesOf("Root");
	CHECK_EQ(own.size(), static_cast<std::size_t>(2));
	CHECK_EQ(catalog.RelationshipsOf("Left").size(), static_cast<std::size_t>(1));
}

// The package may mark a concept before or after registering it; the mark lives until a clear.
void SyntheticMarksApplyInEitherOrder() {
	SemanticCatalog catalog;
	catalog.RegisterConcept("union_1", "union_1", "id", "");
	catalog.MarkConceptSynthetic("union_1");
	// Marking a name that isn't registered is remembered but creates no concept: IsSynthetic
	// answers true while FindConcept still returns null. The registration below then picks the
	// mark up.
	catalog.MarkConceptSynthetic("query_7");
	CHECK(catalog.FindConcept("union_1")->synthetic);
	CHECK(catalog.IsSynthetic("query_7"));
	CHECK(catalog.FindConcept("query_7") == nullptr);
	catalog.RegisterConcept("query_7", "query_7", "id", "");
	CHECK(catalog.FindConcept("query_7")->synthetic);
	// Replacing a concept must not lose its mark, since the registration call has no argument that
	// could restore it.
	catalog.RegisterConcept("union_1", "union_1", "id", "");
	CHECK(catalog.FindConcept("union_1")->synthetic);
	catalog.RegisterConcept("Plain", "plain", "id", "");
	CHECK(!catalog.FindConcept("Plain")->synthetic);

	// Clear drops the marks along with the concepts. If the marks stayed, a later concept with the
	// same name would wrongly start out as synthetic.
	catalog.Clear();
	catalog.RegisterConcept("union_1", "union_1", "id", "");
	CHECK(!catalog.FindConcept("union_1")->synthetic);
}

// Relationship properties are stored by relationship name alone, without a concept. Registering
// "since" twice adds no second entry and doesn't move it, and a relationship never seen gives an
// empty list rather than an error.
void RelationshipPropertiesViewsAndConstraintsUpsert() {
	SemanticCatalog catalog;
	catalog.RegisterRelationshipProperty("knows", "since");
	catalog.RegisterRelationshipProperty("knows", "symmetric");
	catalog.RegisterRelationshipProperty("knows", "since");
	CHECK(catalog.RelationshipProperties("knows") == (Names {"since", "symmetric"}));
	CHECK(catalog.HasRelationshipProperty("knows", "symmetric"));
	CHECK(!catalog.HasRelationshipProperty("likes", "symmetric"));
	CHECK(catalog.RelationshipProperties("likes").empty());

	catalog.RegisterView("Adult", "SELECT * FROM person WHERE age >= 18");
	catalog.RegisterView("Adult", "SELECT * FROM person WHERE age >= 21");
	CHECK_EQ(*catalog.FindView("Adult"), std::string("SELECT * FROM person WHERE age >= 21"));
	CHECK_EQ(catalog.ViewCount(), static_cast<std::size_t>(1));
	// View names are exact in case, like concept names.
	CHECK(catalog.FindView("adult") == nullptr);

	catalog.RegisterProperty("Person", "age", "age");
	catalog.RegisterProperty("Person", "age", "age_years");
	CHECK_EQ(catalog.PropertyCount(), static_cast<std::size_t>(1));
	CHECK_EQ(catalog.FindProperty("Person", "age")->column, std::string("age_years"));
	// A property without a column name is kept as given.
	catalog.RegisterProperty("Person", "nick", "");
	CHECK_EQ(catalog.FindProperty("Person", "nick")->column, std::string(""));
}

// The JSON object lists constraints in the order they were first registered, which is why "zeta"
// comes before "alpha". Quotes, backslashes and control bytes are escaped, while UTF-8 bytes pass
// through unchanged.
void ConstraintsJsonKeepsOrderAndEscapes() {
	SemanticCatalog catalog;
	CHECK_EQ(catalog.ConstraintsJson(), std::string("{}"));
	catalog.RegisterConstraint("zeta", "SELECT 1");
	catalog.RegisterConstraint("alpha", "SELECT \"id\" FROM t WHERE x = 'a\\b'");
	catalog.RegisterConstraint("ctl", std::string("a\nb\tc\rd\x01" "e\x1f") + "\xc3\xa9");
	// Re-registering keeps the first position and replaces the text.
	catalog.RegisterConstraint("zeta", "SELECT 2");
	CHECK_EQ(catalog.ConstraintCount(), static_cast<std::size_t>(3));
	CHECK_EQ(catalog.ConstraintsJson(),
	         std::string("{\"zeta\": \"SELECT 2\", "
	                     "\"alpha\": \"SELECT \\\"id\\\" FROM t WHERE x = 'a\\\\b'\", "
	                     "\"ctl\": \"a\\nb\\tc\\rd\\u0001e\\u001f\xc3\xa9\"}"));
	// Escaping happens only when the JSON is written; the stored text is still the SQL as it was
	// given.
	CHECK_EQ(*catalog.FindConstraint("alpha"), std::string("SELECT \"id\" FROM t WHERE x = 'a\\b'"));
	catalog.Clear();
	CHECK_EQ(catalog.ConstraintsJson(), std::string("{}"));
	// After a clear the old positions are forgotten too, so "alpha" is now the first and only
	// entry.
	catalog.RegisterConstraint("alpha", "SELECT 3");
	CHECK_EQ(catalog.ConstraintsJson(), std::string("{\"alpha\": \"SELECT 3\"}"));
}

// The key is the child table and child column, compared without regard to case. Each child column
// therefore has one parent, and a later registration takes the place of the earlier one.
void ForeignKeysMatchNamesCaseInsensitively() {
	ForeignKeyStore keys;
	keys.Register("Orders", "Customer_ID", "customers", "id");
	// Same key as the line above apart from case. It replaces the parent and also the stored
	// spelling, so the lookup below returns "customer_id" and not "Customer_ID".
	keys.Register("orders", "customer_id", "Clients", "client_id");
	keys.Register("orders", "product_id", "products", "id");
	CHECK_EQ(keys.Count(), static_cast<std::size_t>(2));
	auto found = keys.Find("ORDERS", "CUSTOMER_ID");
	CHECK(found.has_value());
	CHECK_EQ(found->parent_table, std::string("Clients"));
	CHECK_EQ(found->child_column, std::string("customer_id"));
	CHECK(!keys.Find("orders", "missing").has_value());
	auto all = keys.All();
	CHECK_EQ(all.size(), static_cast<std::size_t>(2));
	CHECK_EQ(all[0].child_column, std::string("customer_id"));
	CHECK_EQ(all[1].child_column, std::string("product_id"));
	CHECK_THROWS_WITH(MarloError, keys.Register("orders", "", "p", "id"), "marlo_register_fk: the child column name is empty");
	// The refused registration left the two earlier keys alone.
	CHECK_EQ(keys.Count(), static_cast<std::size_t>(2));
}

// Compares complete strings, so any change to the wording or the SQL has to be made here as well.
void ForeignKeyCheckTextsAreExact() {
	CHECK_EQ(marlo::OrphanReferenceMessage("orders", "customer_id", "customers", "id", 3, "42"),
	         std::string("marlo_register_fk: orders.customer_id does not reference customers.id: 3 child value(s) "
	                     "have no parent row (e.g. 42)"));
	CHECK_EQ(marlo::MissingParentKeyMessage("line", "id"),
	         std::string("marlo_register_fk: line.id has no single-column PRIMARY KEY or UNIQUE constraint"));
	// The anti join keeps child rows that have no parent. Null children are filtered out first: a
	// null equals nothing, so each would otherwise count as an orphan. The min over the values
	// cast to text supplies the one example that the message above shows as "e.g. 42".
	CHECK_EQ(marlo::OrphanCheckSql("orders", "customer_id", "customers", "id"),
	         std::string("SELECT count(*), min(CAST(c.\"customer_id\" AS VARCHAR)) FROM \"orders\" c ANTI JOIN "
	                     "\"customers\" p ON p.\"id\" = c.\"customer_id\" WHERE c.\"customer_id\" IS NOT NULL"));
	// Quotes inside names never break out of the quoted identifier or literal.
	auto hostile = marlo::OrphanCheckSql("a\"b", "c\"", "x", "y");
	CHECK(hostile.find("FROM \"a\"\"b\" c") != std::string::npos);
	CHECK(hostile.find("c.\"c\"\"\" IS NOT NULL") != std::string::npos);
	// Table and column names are literals here, compared with lower() on both sides, so quotes are
	// doubled as in 'O''Hara'. DuckDB lists start at index 1, so [1] is the only column of a
	// one-column key.
	CHECK_EQ(marlo::ParentKeyCheckSql("O'Hara", "id"),
	         std::string("SELECT count(*) FROM duckdb_constraints() WHERE lower(table_name) = lower('O''Hara') AND "
	                     "constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1 AND "
	                     "lower(constraint_column_names[1]) = lower('id')"));
	// Checks several parent keys in one query. The number in front of each pair ties a result row
	// to its input position. The left join with count(c.table_name) gives a key without a
	// constraint a row with 0; an inner join would drop that row.
	CHECK_EQ(marlo::ParentKeysSql({{"O'Hara", "id"}, {"line", "Code"}}),
	         std::string("SELECT k.i, count(c.table_name) FROM (VALUES (0, 'O''Hara', 'id'), (1, 'line', 'Code')) AS "
	                     "k(i, t, col) LEFT JOIN (SELECT table_name, constraint_column_names FROM duckdb_constraints() "
	                     "WHERE constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1) AS "
	                     "c ON lower(c.table_name) = lower(k.t) AND lower(c.constraint_column_names[1]) = lower(k.col) "
	                     "GROUP BY k.i"));
	CHECK_EQ(marlo::QuoteIdentifier(""), std::string("\"\""));
	// Both input quotes are doubled, which makes four, and the enclosing pair brings the result to
	// six.
	CHECK_EQ(marlo::QuoteLiteral("''"), std::string("''''''"));
}

// ClearCatalog empties only the catalog. Foreign keys and the values kept for each connection must
// survive it, and the rest of the test follows how those values change from one compile to the
// next.
void ClearingTheCatalogKeepsForeignKeysAndConnectionValues() {
	EngineState state;
	state.WithCatalog([](SemanticCatalog &catalog) {
		catalog.RegisterConcept("Order", "orders", "id", "");
		catalog.RegisterConstraint("c1", "SELECT 1");
	});
	state.WithForeignKeys([](ForeignKeyStore &keys) { keys.Register("orders", "customer_id", "customers", "id"); });
	// The second argument sets the contradiction flag, which reflects only the latest compile; the
	// third adds to a counter. After these three calls connection 7 has the flag set by the last
	// one and a count of 2 from the first two.
	state.RecordCompile(7, true, true);
	state.RecordCompile(7, false, true);
	state.RecordCompile(7, true, false);

	state.ClearCatalog();
	CHECK_EQ(state.ReadCatalog([](const SemanticCatalog &catalog) { return catalog.ConceptCount(); }),
	         static_cast<std::size_t>(0));
	CHECK_EQ(state.ReadCatalog([](const SemanticCatalog &catalog) { return catalog.ConstraintsJson(); }),
	         std::string("{}"));
	// Find returns an optional by value, so the result can still be used after the callback has
	// ended.
	CHECK(state.ReadForeignKeys([](const ForeignKeyStore &keys) { return keys.Find("orders", "customer_id"); })
	          .has_value());
	auto seven = state.Connection(7);
	CHECK(seven.last_compile_was_contradiction);
	CHECK_EQ(seven.asserted_key_compile_count, static_cast<int64_t>(2));
	// Recording a plain compile changes nothing only while no connection holds a contradiction.
	CHECK(!state.RecordingChangesNothing(false, false));
	CHECK(!state.RecordingChangesNothing(true, false));
	CHECK(!state.RecordingChangesNothing(false, true));
	// Now 7 and 9 both hold a contradiction. Clearing 7 is not enough, because 9 still holds one;
	// only after 9 is cleared too would a plain compile change nothing.
	state.RecordCompile(9, true, false);
	state.RecordCompile(7, false, false);
	CHECK(!state.RecordingChangesNothing(false, false));
	state.RecordCompile(9, false, false);
	CHECK(state.RecordingChangesNothing(false, false));
	// Sets the flag on 7 again, so that connection 8 is read while another connection has values
	// that differ from the defaults.
	state.RecordCompile(7, true, false);
	// Connections are independent; one never seen reads as defaults.
	auto other = state.Connection(8);
	CHECK(!other.last_compile_was_contradiction);
	CHECK_EQ(other.asserted_key_compile_count, static_cast<int64_t>(0));
	// A refusal inside a callback releases the lock: the next access does not deadlock.
	CHECK_THROWS_WITH(MarloError,
	                  state.WithCatalog([](SemanticCatalog &catalog) { catalog.RegisterConcept("", "t", "id", ""); }),
	                  "concept name is empty");
	CHECK_EQ(state.ReadCatalog([](const SemanticCatalog &catalog) { return catalog.ConceptCount(); }),
	         static_cast<std::size_t>(0));
}

// Registrations, lookups, clears, foreign keys and connection counters from
// several threads at once: nothing is lost, nothing crashes.
void ConcurrentAccessIsSafe() {
	// Declared before the threads that use it by reference. It has to outlive them, which the
	// joins below ensure.
	EngineState state;
	constexpr int kThreads = 6;
	constexpr int kRounds = 400;
	std::atomic<int> bad_reads {0};
	std::vector<std::thread> workers;
	for (int t = 0; t < kThreads; t++) {
		// The thread number is captured by value because the loop goes on changing t while the
		// worker runs. The state and the counter are shared by reference.
		workers.emplace_back([&state, &bad_reads, t] {
			for (int i = 0; i < kRounds; i++) {
				auto name = "C" + std::to_string(t) + "_" + std::to_string(i);
				// All four registrations happen in one callback, so a clear comes before or after
				// the group and not in the middle. Split into separate calls, the check below
				// could find a concept without its property.
				state.WithCatalog([&](SemanticCatalog &catalog) {
					catalog.RegisterConcept(name, "t_" + name, "id", "");
					catalog.RegisterProperty(name, "p", "col");
					catalog.RegisterRelationship(name, "r", "Target", "JT:b:s:d@q-");
					// The name depends on the thread only, so each round replaces the same entry
					// and there are at most six constraints in total.
					catalog.RegisterConstraint("k" + std::to_string(t), name);
				});
				// A clear may run in between; whatever a reader sees must be whole.
				bool ok = state.ReadCatalog([&](const SemanticCatalog &catalog) {
					// A separate call from the registration, so a clear may have removed the
					// group. Then the property must be gone too; if the concept is there, its
					// property and relationship must be as well.
					if (!catalog.FindConcept(name)) {
						return catalog.FindProperty(name, "p") == nullptr;
					}
					const auto *property = catalog.FindProperty(name, "p");
					return property && property->column == "col" && catalog.FindRelationship(name, "r");
				});
				if (!ok) {
					bad_reads++;
				}
				// The column name holds both thread and round number, so no two registrations
				// share a key. Clears don't touch this store, so all 6 * 400 = 2400 keys must
				// remain.
				state.WithForeignKeys([&](ForeignKeyStore &keys) { keys.Register("child", name, "parent", "id"); });
				// Each worker uses its own connection number. The flag is set on even rounds and
				// the last round is 399, so it ends up false, while the counter grows by one each
				// round to 400.
				state.RecordCompile(static_cast<uint64_t>(t), i % 2 == 0, true);
			}
		});
	}
	std::thread clearer([&state] {
		for (int i = 0; i < 50; i++) {
			state.ClearCatalog();
			std::this_thread::yield();
		}
	});
	// Every thread has to finish before the totals are read, or the counts would still be moving.
	for (auto &worker : workers) {
		worker.join();
	}
	clearer.join();
	CHECK_EQ(bad_reads.load(), 0);
	CHECK_EQ(state.ReadForeignKeys([](const ForeignKeyStore &keys) { return keys.Count(); }),
	         static_cast<std::size_t>(kThreads * kRounds));
	for (int t = 0; t < kThreads; t++) {
		auto connection = state.Connection(static_cast<uint64_t>(t));
		CHECK_EQ(connection.asserted_key_compile_count, static_cast<int64_t>(kRounds));
		CHECK(!connection.last_compile_was_contradiction);
	}
	// After the last clear, what remains is whole: every concept kept has its property.
	state.ReadCatalog([](const SemanticCatalog &catalog) {
		bool whole = true;
		// How many concepts are left depends on when the last clear ran, so only their consistency
		// is checked, not their number.
		for (const auto &entry : catalog.Concepts()) {
			whole = whole && catalog.FindProperty(entry.first, "p") != nullptr;
		}
		CHECK(whole);
		CHECK(catalog.ConstraintCount() <= static_cast<std::size_t>(kThreads));
	});
}

} // namespace

int main() {
	marlo_test::RunTest("ConceptsSplitTheirListsAndUpsert", ConceptsSplitTheirListsAndUpsert);
	marlo_test::RunTest("RefusedRegistrationsNameTheFixAndStoreNothing", RefusedRegistrationsNameTheFixAndStoreNothing);
	marlo_test::RunTest("RelationshipRegistrationValidatesItsMapping", RelationshipRegistrationValidatesItsMapping);
	marlo_test::RunTest("MembersFallBackToParentsBreadthFirst", MembersFallBackToParentsBreadthFirst);
	marlo_test::RunTest("SyntheticMarksApplyInEitherOrder", SyntheticMarksApplyInEitherOrder);
	marlo_test::RunTest("RelationshipPropertiesViewsAndConstraintsUpsert", RelationshipPropertiesViewsAndConstraintsUpsert);
	marlo_test::RunTest("ConstraintsJsonKeepsOrderAndEscapes", ConstraintsJsonKeepsOrderAndEscapes);
	marlo_test::RunTest("ForeignKeysMatchNamesCaseInsensitively", ForeignKeysMatchNamesCaseInsensitively);
	marlo_test::RunTest("ForeignKeyCheckTextsAreExact", ForeignKeyCheckTextsAreExact);
	marlo_test::RunTest("ClearingTheCatalogKeepsForeignKeysAndConnectionValues",
	                    ClearingTheCatalogKeepsForeignKeysAndConnectionValues);
	marlo_test::RunTest("ConcurrentAccessIsSafe", ConcurrentAccessIsSafe);
	return marlo_test::Summary();
}
