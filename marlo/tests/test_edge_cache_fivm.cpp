/*
 * These tests drive the edge cache and the incremental view registry directly, with no database
 * behind them. The first group adds edges under table and column names, then checks spelling,
 * deduplication, order and removal. The second registers shadow views, sends them row changes
 * through Propagate, and reads the rows back through the same shared view pointers. Two tests
 * reach both structures through EngineState from several threads and compare exact totals, so a
 * single lost or doubled change shows up. Each test builds its own cache, registry or state, so
 * none depends on another having run.
 */
#include "check.hpp"
#include "marlo/common/error.hpp"
#include "marlo/engine_state.hpp"
#include "marlo/fivm/view_registry.hpp"
#include "marlo/graph/edge_cache.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

using marlo::Edge;
using marlo::EdgeCache;
using marlo::EngineState;
using marlo::MarloError;
using marlo::RowValues;
using marlo::Semiring;
using marlo::ShadowView;
using marlo::ViewRegistry;

namespace {

using Names = std::vector<std::string>;
using Edges = std::vector<Edge>;

// Ownership is shared so that a test can register a view and still hold a pointer to it, then read
// its rows after changes sent through the registry.
std::shared_ptr<ShadowView> MakeView(const std::string &name, Semiring semiring, Names tables) {
	return std::make_shared<ShadowView>(name, semiring, std::move(tables));
}

// A null pointer in the list stands for SQL NULL and becomes an empty optional, so Row({"1",
// nullptr}) and Row({"1", "NULL"}) are different rows. The pointer is tested first because
// building a std::string from null is undefined behaviour.
RowValues Row(std::initializer_list<const char *> values) {
	RowValues row;
	for (const char *v : values) {
		row.push_back(v ? std::optional<std::string>(v) : std::nullopt);
	}
	return row;
}

// Names of tables and columns are compared without regard to case, while the two values are
// compared exactly. Add reports whether the pair was new, which is how the duplicates are told
// apart here.
void EdgesAreKeyedByTableAndDirectedColumnsAndDeduplicated() {
	EdgeCache cache;
	CHECK(cache.Add("follows", "src", "dst", "a", "b"));
	CHECK(cache.Add("follows", "src", "dst", "a", "c"));
	// The same pair again, under another spelling of the names: nothing new.
	CHECK(!cache.Add("FOLLOWS", "Src", "DST", "a", "b"));
	// Values are data: case matters, and the reverse pair is another edge.
	CHECK(cache.Add("follows", "src", "dst", "A", "b"));
	CHECK(cache.Add("follows", "src", "dst", "b", "a"));
	// The reverse column order is its own key, as the package sends both directions.
	CHECK(cache.Add("follows", "dst", "src", "b", "a"));

	// Pairs come back in the order first added. The refused duplicate neither adds an entry nor
	// moves the earlier one, so four pairs remain from five calls on this key.
	CHECK(cache.Edges("follows", "src", "dst") == (Edges {{"a", "b"}, {"a", "c"}, {"A", "b"}, {"b", "a"}}));
	CHECK_EQ(cache.Count("Follows", "SRC", "dst"), static_cast<std::size_t>(4));
	CHECK_EQ(cache.Count("follows", "dst", "src"), static_cast<std::size_t>(1));
	// Asking about a key that was never added answers zero or an empty list; it does not throw.
	CHECK_EQ(cache.Count("follows", "src", "other"), static_cast<std::size_t>(0));
	CHECK(cache.Edges("nowhere", "a", "b").empty());
	CHECK(cache.Contains("follows", "src", "dst", "a", "c"));
	CHECK(!cache.Contains("follows", "src", "dst", "c", "a"));
	// Four pairs under src to dst plus one under dst to src make five; the total runs over all
	// keys.
	CHECK_EQ(cache.TotalEdges(), static_cast<std::size_t>(5));

	// Empty strings are legitimate values, unlike empty names.
	CHECK(cache.Add("follows", "src", "dst", "", ""));
	// Each of the three names is checked on its own, and the message says which one is empty.
	CHECK_THROWS_WITH(MarloError, cache.Add("", "src", "dst", "a", "b"), "marlo_add_edge: the table name is empty");
	CHECK_THROWS_WITH(MarloError, cache.Add("t", "", "dst", "a", "b"), "first column name is empty");
	CHECK_THROWS_WITH(MarloError, cache.Add("t", "src", "", "a", "b"), "second column name is empty");
	// The two refused calls on table t must leave no pair behind.
	CHECK(cache.Edges("t", "src", "dst").empty());

	// Keys keep the first spelling; dropping a table takes all its column pairs.
	cache.Add("Other", "x", "y", "1", "2");
	// Three keys exist by now: follows in both column directions, and Other. They are listed in
	// the order first used, with the spelling of that first use.
	auto keys = cache.Keys();
	CHECK_EQ(keys.size(), static_cast<std::size_t>(3));
	CHECK_EQ(keys.front().table, std::string("follows"));
	CHECK_EQ(keys.back().table, std::string("Other"));
	// The count returned is of pairs, not keys: five under src to dst, the empty pair included,
	// plus one under dst to src. Only the single pair of Other is left.
	CHECK_EQ(cache.DropTable("FOLLOWS"), static_cast<std::size_t>(6));
	CHECK_EQ(cache.TotalEdges(), static_cast<std::size_t>(1));
	CHECK_EQ(cache.Count("other", "x", "y"), static_cast<std::size_t>(1));
}

// A load announces every pair of a large relationship through one handle: the index grows many times,
// keeps each pair once, and the pairs come back in the order first added.
void ManyPairsThroughAHandleStayDeduplicatedAndOrdered() {
	// The handle is resolved once and reused for all 200000 calls, so it has to stay usable while
	// the index behind it grows.
	EdgeCache cache;
	const int pairs = 100000;
	auto handle = cache.Resolve("Knows", "Src", "Dst");
	for (int round = 0; round < 2; round++) {
		for (int i = 0; i < pairs; i++) {
			// The second value is (i * 7) % pairs, so 5 pairs with 35. The largest product is
			// 699993, well inside an int. The first round adds every pair and the second must add
			// none.
			bool added = cache.Add(handle, std::to_string(i), std::to_string(i * 7 % pairs));
			CHECK_EQ(added, round == 0);
		}
	}
	CHECK_EQ(cache.Count("knows", "src", "dst"), static_cast<std::size_t>(pairs));
	// For 99999 the product 699993 leaves 99993, so that pair is held and the pair with "1" is
	// not.
	CHECK(cache.Contains("knows", "src", "dst", "99999", std::to_string(99999 * 7 % pairs)));
	CHECK(!cache.Contains("knows", "src", "dst", "99999", "1"));
	auto edges = cache.Edges("KNOWS", "src", "dst");
	CHECK(edges.front() == Edge("0", "0"));
	CHECK(edges.back() == Edge("99999", std::to_string(99999 * 7 % pairs)));
	// The same names through another spelling reach the same pairs.
	CHECK(!cache.Add(cache.Resolve("knows", "SRC", "dst"), "5", "35"));
	// Resolve refuses empty names just as Add does, so a handle can't be a way round the check.
	CHECK_THROWS_WITH(MarloError, cache.Resolve("knows", "", "dst"), "first column name is empty");
	CHECK_EQ(cache.DropTable("knows"), static_cast<std::size_t>(pairs));
	CHECK_EQ(cache.TotalEdges(), static_cast<std::size_t>(0));
}

// Eight threads add overlapping and private pairs at once. The workers take no lock of their own,
// so the exact total rests on EngineState running each callback undisturbed by the others.
void ConcurrentEdgeAddsThroughEngineStateLoseNothing() {
	EngineState state;
	const int threads = 8;
	const int per_thread = 2000;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&state, t]() {
			for (int i = 0; i < per_thread; i++) {
				// Half of every thread's pairs overlap with the other threads'.
				std::string from = (i % 2 == 0) ? "shared" + std::to_string(i) : "t" + std::to_string(t) + "_" + std::to_string(i);
				state.WithEdgeCache([&](EdgeCache &cache) { return cache.Add("e", "a", "b", from, "x"); });
			}
		});
	}
	// All workers must be joined before the count is read, and a std::thread that is still
	// joinable when destroyed would end the program.
	for (auto &worker : workers) {
		worker.join();
	}
	// The 1000 even steps give the same names in every thread and count once; the 1000 odd steps
	// carry the thread number and count eight times. That makes 1000 + 8 * 1000 = 9000.
	std::size_t expected = per_thread / 2 + static_cast<std::size_t>(threads) * (per_thread / 2);
	CHECK_EQ(state.ReadEdgeCache([](const EdgeCache &c) { return c.Count("e", "a", "b"); }), expected);
	// Clearing the catalog leaves the edge cache alone.
	state.ClearCatalog();
	CHECK_EQ(state.ReadEdgeCache([](const EdgeCache &c) { return c.TotalEdges(); }), expected);
}

// Normalising keeps the last part of a dotted name, strips quotes and outer blanks, and lowers the
// case even of quoted names. Lookups in the registry tests below depend on these equalities.
void RelationNamesAndSemiringsNormalise() {
	struct Case {
		const char *given;
		const char *normalised;
	};
	// A dot inside quotes belongs to the name, so "My.Edges" stays one part, and a doubled quote
	// inside quotes stands for one quote character. An empty name stays empty and is not refused
	// at this level.
	const Case cases[] = {
	    {"edges", "edges"},
	    {"Edges", "edges"},
	    {"\"Edges\"", "edges"},
	    {"main.edges", "edges"},
	    {"\"main\" . \"My.Edges\"", "my.edges"},
	    {"db.main.\"E\"\"q\"", "e\"q"},
	    {"  edges  ", "edges"},
	    {"", ""},
	};
	for (const auto &c : cases) {
		CHECK_EQ(marlo::NormaliseRelationName(c.given), std::string(c.normalised));
	}
	// Semiring names ignore case and surrounding blanks but must be complete: "bool" yields no
	// value, and neither does an empty text.
	CHECK(marlo::ParseSemiring("Boolean") == Semiring::kBoolean);
	CHECK(marlo::ParseSemiring(" tropical ") == Semiring::kTropical);
	CHECK(marlo::ParseSemiring("REAL") == Semiring::kReal);
	CHECK(marlo::ParseSemiring("natural") == Semiring::kNatural);
	CHECK(!marlo::ParseSemiring("bool").has_value());
	CHECK(!marlo::ParseSemiring("").has_value());
}

// A view is found under the normalised name of every table it reads, and answers keep registration
// order. The Boolean lookup is the same list narrowed to views of that semiring.
void LookupsAnswerViewsReadingATableInRegistrationOrder() {
	ViewRegistry registry;
	CHECK(registry.ViewsForTable("anything").empty());
	registry.Register(MakeView("__fivm__knows", Semiring::kBoolean, {"knows", "Person"}));
	registry.Register(MakeView("__fivm__road__dist", Semiring::kTropical, {"road", "knows"}));
	registry.Register(MakeView("reach", Semiring::kBoolean, {"main.\"Knows\""}));

	// The third view gave its table as main."Knows", which normalises to knows, so it is listed
	// with the other two.
	CHECK(registry.ViewsForTable("knows") == (Names {"__fivm__knows", "__fivm__road__dist", "reach"}));
	CHECK(registry.BooleanViewsForTable("\"KNOWS\"") == (Names {"__fivm__knows", "reach"}));
	CHECK(registry.BooleanViewsForTable("road").empty());
	CHECK(registry.ViewsForTable("road") == (Names {"__fivm__road__dist"}));
	CHECK(registry.ViewsForTable("person") == (Names {"__fivm__knows"}));
	CHECK(registry.ViewsForTable("unknown_table").empty());

	// Re-creating a view replaces it in its place; another semiring changes the Boolean answer.
	registry.Register(MakeView("__FIVM__knows", Semiring::kReal, {"knows"}));
	// The new spelling names the same view, so the count stays at three and the view keeps first
	// place, now shown as __FIVM__knows.
	CHECK_EQ(registry.Count(), static_cast<std::size_t>(3));
	CHECK(registry.ViewsForTable("knows") == (Names {"__FIVM__knows", "__fivm__road__dist", "reach"}));
	CHECK(registry.BooleanViewsForTable("knows") == (Names {"reach"}));
	// The replacement no longer reads Person, so the old table entry must go with the old
	// definition.
	CHECK(registry.ViewsForTable("person").empty());
	// Drop tells whether a view was there to remove, hence true once and false on the second call.
	CHECK(registry.Drop("REACH"));
	CHECK(!registry.Drop("reach"));
	CHECK(registry.BooleanViewsForTable("knows").empty());
}

// Each view first takes one good row, which sets the width and payload the refusals are measured
// against. After all the refused calls the counts and the payload must be as they were.
void RefusedPropagationsNameTheProblemAndChangeNothing() {
	ViewRegistry registry;
	auto boolean = MakeView("reach", Semiring::kBoolean, {"knows"});
	auto weighted = MakeView("dist", Semiring::kTropical, {"road"});
	registry.Register(boolean);
	registry.Register(weighted);
	registry.Propagate("reach", "knows", 1, Row({"1", "2"}), "true");
	registry.Propagate("dist", "road", 1, Row({"a", "b", "3"}), "3");

	CHECK_THROWS_WITH(MarloError, registry.Propagate("missing_view", "knows", 1, Row({"1", "2"}), "true"),
	                  "no incremental view named \"missing_view\" exists; create it first with "
	                  "marlo_create_incremental_view");
	CHECK_THROWS_WITH(MarloError, registry.Propagate("reach", "road", 1, Row({"1", "2"}), "true"),
	                  "\"road\" is a table no rule of view \"reach\" reads (it reads: knows)");
	CHECK_THROWS_WITH(MarloError, registry.Propagate("reach", "", 1, Row({"1", "2"}), "true"), "relation");
	// Multiplicity is a direction and not a count, so 0 and 2 are both refused; adding a row twice
	// takes two calls with 1.
	CHECK_THROWS_WITH(MarloError, registry.Propagate("reach", "knows", 0, Row({"3", "4"}), "true"),
	                  "multiplicity must be 1 (add a row) or -1 (retract it), got 0");
	CHECK_THROWS_WITH(MarloError, registry.Propagate("reach", "knows", 2, Row({"3", "4"}), "true"), "got 2");
	// The first row accepted for a relation fixes its width: here two values, so three are
	// refused.
	CHECK_THROWS_WITH(MarloError, registry.Propagate("reach", "knows", 1, Row({"3", "4", "5"}), "true"),
	                  "has 3 values, but earlier rows had 2");
	// A tropical view stores the payload as a weight, so text that isn't a number, or NULL, is
	// refused on an insert.
	CHECK_THROWS_WITH(MarloError, registry.Propagate("dist", "road", 1, Row({"a", "c", "x"}), "heavy"),
	                  "tropical semiring and needs a numeric payload, got \"heavy\"");
	CHECK_THROWS_WITH(MarloError, registry.Propagate("dist", "road", 1, Row({"a", "c", "x"}), std::nullopt),
	                  "needs a numeric payload, got NULL");

	CHECK_EQ(boolean->RowCount("knows"), static_cast<std::size_t>(1));
	CHECK_EQ(weighted->RowCount("road"), static_cast<std::size_t>(1));
	auto road = weighted->Rows("road");
	CHECK_EQ(road.front().payload, std::string("3"));
}

// One list of steps goes to three views, and each keeps what its semiring needs: Boolean whether a
// row is present, natural how many times, tropical its latest weight.
void ShadowStateFollowsEachSemiring() {
	ViewRegistry registry;
	auto reach = MakeView("reach", Semiring::kBoolean, {"knows"});
	auto bag = MakeView("bag", Semiring::kNatural, {"knows"});
	auto dist = MakeView("dist", Semiring::kTropical, {"road"});
	registry.Register(reach);
	registry.Register(bag);
	registry.Register(dist);

	struct Step {
		const char *view;
		const char *relation;
		int64_t multiplicity;
		RowValues values;
		std::optional<std::string> payload;
	};
	// The order matters: a retraction acts on what the earlier steps left, and a later insert into
	// the tropical view overrides the weight before it.
	const std::vector<Step> steps = {
	    // A retraction of a row never received is ignored (the proxy's backfill sends those).
	    {"reach", "knows", -1, Row({"9", "9"}), "true"},
	    {"reach", "knows", 1, Row({"1", "2"}), "true"},
	    {"reach", "\"Main\".\"KNOWS\"", 1, Row({"1", "2"}), "true"},
	    {"reach", "knows", 1, Row({"1", nullptr}), "true"},
	    {"reach", "knows", 1, Row({"1", "NULL"}), "true"},
	    {"reach", "knows", 1, Row({"2", "3"}), "true"},
	    {"reach", "knows", -1, Row({"2", "3"}), "true"},
	    {"bag", "knows", 1, Row({"1", "2"}), "true"},
	    {"bag", "knows", 1, Row({"1", "2"}), "true"},
	    {"bag", "knows", 1, Row({"5", "6"}), "true"},
	    {"bag", "knows", -1, Row({"5", "6"}), "true"},
	    {"bag", "knows", -1, Row({"5", "6"}), "true"},
	    {"dist", "road", 1, Row({"a", "b"}), "2.5"},
	    // A later +1 of the same row replaces its weight (an UPDATE arrives as an insert).
	    {"dist", "road", 1, Row({"a", "b"}), " 1.25 "},
	    {"dist", "road", 1, Row({"b", "c"}), "4"},
	    {"dist", "road", -1, Row({"b", "c"}), std::nullopt},
	    // The view's own name seeds its self-reference.
	    {"DIST", "dist", 1, Row({"a"}), "0"},
	};
	for (const auto &step : steps) {
		registry.Propagate(step.view, step.relation, step.multiplicity, step.values, step.payload, false);
	}

	auto reach_rows = reach->Rows("knows");
	// What remains is (1, 2), (1, NULL) and (1, "NULL"). The repeated insert counted once, and (2,
	// 3) was added and then retracted.
	CHECK_EQ(reach_rows.size(), static_cast<std::size_t>(3));
	// SQL NULL and the text "NULL" stay distinct rows; NULL sorts first.
	CHECK(reach_rows[0].values == Row({"1", nullptr}));
	CHECK(reach_rows[1].values == Row({"1", "2"}));
	CHECK(reach_rows[2].values == Row({"1", "NULL"}));
	CHECK_EQ(reach_rows[0].payload, std::string("true"));

	auto bag_rows = bag->Rows("knows");
	// Row (5, 6) was added once and retracted twice; the extra retraction is ignored and leaves no
	// negative count. Row (1, 2) was added twice, so its payload reads 2.
	CHECK_EQ(bag_rows.size(), static_cast<std::size_t>(1));
	CHECK_EQ(bag_rows[0].payload, std::string("2"));

	auto road = dist->Rows("road");
	CHECK_EQ(road.size(), static_cast<std::size_t>(1));
	// The later weight replaced 2.5, and the blanks around it were trimmed before it was stored.
	CHECK_EQ(road[0].payload, std::string("1.25"));
	CHECK_EQ(dist->Rows("dist").size(), static_cast<std::size_t>(1));
}

// Writers and readers share one registered view. Each thread's rows carry its own number, so the
// threads never touch the same row and the final count can be worked out exactly.
void ConcurrentPropagationThroughEngineState() {
	EngineState state;
	auto view = MakeView("reach", Semiring::kBoolean, {"knows"});
	state.WithViews([&](ViewRegistry &r) { r.Register(view); });
	const int threads = 6;
	const int per_thread = 500;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&state, t]() {
			for (int i = 0; i < per_thread; i++) {
				auto row = RowValues {std::to_string(t), std::to_string(i)};
				state.WithViews([&](ViewRegistry &r) { r.Propagate("reach", "knows", 1, row, "true"); });
				// Every fifth row is taken back right after it was added: 100 of each thread's
				// 500.
				if (i % 5 == 0) {
					state.WithViews([&](ViewRegistry &r) { r.Propagate("reach", "knows", -1, row, "true"); });
				}
				auto names = state.ReadViews([](const ViewRegistry &r) { return r.BooleanViewsForTable("knows"); });
				// The view stays registered for the whole run, so each lookup must find exactly
				// one name, whatever the other threads are doing.
				if (names.size() != 1) {
					throw MarloError("lookup saw a half-registered view");
				}
			}
		});
	}
	for (auto &worker : workers) {
		worker.join();
	}
	// Each thread leaves 500 - 100 = 400 rows, so six threads leave 2400.
	CHECK_EQ(view->RowCount("knows"), static_cast<std::size_t>(threads * (per_thread - per_thread / 5)));
	// Clearing the catalog must not unregister views, just as it leaves the edge cache alone.
	state.ClearCatalog();
	CHECK_EQ(state.ReadViews([](const ViewRegistry &r) { return r.Count(); }), static_cast<std::size_t>(1));
}

} // namespace

// Summary's result becomes the exit status of the process. A new test runs only once it is listed
// here.
int main() {
	marlo_test::RunTest("EdgesAreKeyedByTableAndDirectedColumnsAndDeduplicated",
	                    EdgesAreKeyedByTableAndDirectedColumnsAndDeduplicated);
	marlo_test::RunTest("ManyPairsThroughAHandleStayDeduplicatedAndOrdered", ManyPairsThroughAHandleStayDeduplicatedAndOrdered);
	marlo_test::RunTest("ConcurrentEdgeAddsThroughEngineStateLoseNothing", ConcurrentEdgeAddsThroughEngineStateLoseNothing);
	marlo_test::RunTest("RelationNamesAndSemiringsNormalise", RelationNamesAndSemiringsNormalise);
	marlo_test::RunTest("LookupsAnswerViewsReadingATableInRegistrationOrder",
	                    LookupsAnswerViewsReadingATableInRegistrationOrder);
	marlo_test::RunTest("RefusedPropagationsNameTheProblemAndChangeNothing",
	                    RefusedPropagationsNameTheProblemAndChangeNothing);
	marlo_test::RunTest("ShadowStateFollowsEachSemiring", ShadowStateFollowsEachSemiring);
	marlo_test::RunTest("ConcurrentPropagationThroughEngineState", ConcurrentPropagationThroughEngineState);
	return marlo_test::Summary();
}
