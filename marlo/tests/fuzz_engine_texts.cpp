// Randomised damaged inputs for every text the engine reads: AST records (read back, and compiled
// against a catalog), mapping strings, path patterns and RPQ markers (then walked), Datalog rule
// texts (planned and stratified), optimisation problems (grounded and solved) and graph-algorithm
// calls (resolved and run). Anyone able to run a statement can send these texts, so on any bytes the
// engine must refuse with a MarloError or answer; another exception, a crash, a hang, or an accepted
// AST that prints back differently fails.
//
// The inputs run in a child process, so a crash is seen as such: the parent watches which input the
// child is on and how long it has been on it, reports a crash (the child died of a signal) or a hang
// (one input past the time limit) with the input that caused it, and goes on with a new child from the
// next input. Inputs are a pure function of the seed and their index, so each one can be made again.
//
//   fuzz_engine_texts [seed] [iterations per target] [seconds per input]
//
// With no arguments: a short fixed-seed pass (a few seconds), as the test suite runs it.
#include "check.hpp"
#include "marlo/ast/reader.hpp"
#include "marlo/catalog/mapping_string.hpp"
#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/common/error.hpp"
#include "marlo/compiler/compiler.hpp"
#include "marlo/compiler/graph_source.hpp"
#include "marlo/compiler/walk_edges.hpp"
#include "marlo/datalog/program_sql.hpp"
#include "marlo/datalog/rule.hpp"
#include "marlo/datalog/rule_plan.hpp"
#include "marlo/graph_algorithms/catalogue.hpp"
#include "marlo/paths/rpq_pattern.hpp"
#include "marlo/paths/rpq_walk.hpp"
#include "marlo/solver/grounding.hpp"

#include <atomic>
#include <new>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace marlo;

// ---------------------------------------------------------------------------------------------
// The engine's text inputs, each with seeds that reach deep into it.
// ---------------------------------------------------------------------------------------------

SemanticCatalog MakeCatalog() {
	// The names have to stay in step with the seed texts in Targets(): knows, follows, reach and
	// employer serve the compile, marker and rule seeds, Item with qty and cap the problem seeds,
	// and City and Road with from_city and to_city the graph seeds.
	SemanticCatalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	for (const char *property : {"id", "name", "age", "dist", "flag", "score_total"}) {
		catalog.RegisterProperty("Person", property, property);
	}
	catalog.RegisterRelationship("Person", "employer", "Company", "FK:employer_id");
	catalog.RegisterRelationship("Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id");
	catalog.RegisterRelationship("Person", "follows", "Person", "JT:rel_person_follows_person:source_id:target_id");
	catalog.RegisterRelationship("Person", "reach", "Person", "JT:reach:src:dst");
	catalog.RegisterRelationship("Person", "ships", "Person", "JT:shipments:src:dst!day#weight");
	catalog.RegisterRelationship("Person", "email", "", "JV:rel_person_email:source_id:email");
	catalog.RegisterConcept("Company", "company", "id", "");
	catalog.RegisterProperty("Company", "title", "title");
	catalog.RegisterRelationship("Company", "staff", "Person", "FKT:employer_id");
	catalog.RegisterConcept("Employee", "employee", "id", "Person");
	catalog.RegisterConcept("Item", "item", "id", "");
	catalog.RegisterProperty("Item", "qty", "qty");
	catalog.RegisterProperty("Item", "cap", "cap");
	catalog.RegisterConcept("Line", "line", "order_no,line_no", "");
	catalog.RegisterConcept("City", "city", "id", "");
	catalog.RegisterConcept("Road", "road", "id", "");
	catalog.RegisterRelationship("Road", "from_city", "City", "JT:road_from:source_id:target_id");
	catalog.RegisterRelationship("Road", "to_city", "City", "JT:road_to:source_id:target_id");
	return catalog;
}

// Built on first use. The parent only makes and prints inputs and does not call this, so each
// child that needs the catalog builds its own copy after the fork, and nothing a dying child did
// to it reaches the next one.
const SemanticCatalog &Catalog() {
	static const SemanticCatalog catalog = MakeCatalog();
	return catalog;
}

// A damaged input that the reader accepted but that prints back differently.
struct RoundTripMismatch : std::exception {
	// RunChild takes an empty failure text to mean success, so this must not be empty. The type
	// derives straight from std::exception, which keeps RunChild's MarloError handler from
	// counting a mismatch as a refusal.
	const char *what() const noexcept override {
		return "accepted AST text printed back differently";
	}
};

// Like the other target functions, it lets a refusal leave as an exception for RunChild to sort,
// and reaching the end means the text was accepted.
void ReadAst(const std::string &text) {
	auto record = ParseAst(text);
	if (record->ToString() != text) {
		throw RoundTripMismatch();
	}
}

void CompileAst(const std::string &text) {
	CompileEnvironment environment;
	// Answers BOOLEAN for a column called flag and no type for others, so inputs can meet both
	// outcomes of the lookup.
	environment.column_type = [](const std::string &, const std::string &column) -> std::optional<std::string> {
		return column == "flag" ? std::optional<std::string>("BOOLEAN") : std::nullopt;
	};
	CompileAstText(text, Catalog(), environment);
}

// Tries the text twice, through the parser alone and then as the mapping of a relationship from A
// to itself. The catalog is new for each input, so an accepted mapping cannot influence later
// ones.
void ReadMapping(const std::string &text) {
	MappingString::Parse(text);
	SemanticCatalog catalog;
	catalog.RegisterConcept("A", "a", "id", "");
	catalog.RegisterRelationship("A", "r", "A", text);
}

void ReadPattern(const std::string &text) {
	paths::CompileLabelPattern(text, {"knows", "follows"});
}

// Builds a small dense graph: 5 nodes with an edge for each ordered pair of different nodes, 20 in
// all. Label 0 joins nodes of equal parity (1 to 3, since 4 % 2 is 0) and label 1 joins odd with
// even (1 to 2), which gives 8 and 12 edges. Both labels have edges in both directions, so walks
// can run in cycles.
std::vector<paths::LabelledEdge> SmallEdges() {
	std::vector<paths::LabelledEdge> edges;
	for (int a = 1; a <= 5; a++) {
		for (int b = 1; b <= 5; b++) {
			if (a != b) {
				edges.push_back({static_cast<size_t>((a + b) % 2), std::to_string(a), std::to_string(b)});
			}
		}
	}
	return edges;
}

// Runs a marker from text to walk. The two select calls are made only to see whether they throw;
// their results are dropped and the walk uses the edges of SmallEdges() instead of a database.
void WalkMarker(const std::string &text) {
	auto record = ParseAst(text);
	paths::RpqRequest request = paths::ReadRpqMarker(*record);
	LabelledEdgeSelect(Catalog(), request);
	StartNodeSelect(Catalog(), request);
	std::vector<paths::LabelledEdge> edges;
	// Keeps only edges whose label number is below the request's label count. A request with one
	// label keeps the 8 edges of label 0, and one without labels walks an empty graph.
	size_t labels = request.Labels().size();
	for (auto &edge : SmallEdges()) {
		if (edge.label < labels) {
			edges.push_back(edge);
		}
	}
	// In a cyclic graph an unbounded pattern can have a vast number of matching walks, so both the
	// rows and the search are capped to keep one input from running into the parent's time limit.
	paths::WalkLimits limits;
	limits.max_rows = 2000;
	limits.max_search = 20000;
	// Start values from the text are used as they are, so a damaged marker may start from a node
	// that the graph does not have. Without any, the walk starts at nodes 1 and 2.
	std::vector<std::string> starts = request.start_values.empty() ? std::vector<std::string> {"1", "2"}
	                                                                : request.start_values;
	paths::WalkLabelledGraph(request, edges, starts, limits);
}

// Plans one rule and generates its steps without running them. Stratify takes the plans of a whole
// program, hence the vector with a single element. Recursion can then come only from a rule that
// uses its own head, as the third rule seed does with reach.
void PlanRule(const std::string &text) {
	datalog::RuleEnvelope envelope = datalog::ParseRuleEnvelope("rule_1", text);
	std::vector<datalog::RulePlan> plans {datalog::PlanRule(envelope, Catalog())};
	datalog::DependencyRows(plans[0]);
	// All three step builders run for each stratum, so an accepted rule passes through the
	// rebuild, round and semi-naive paths alike.
	for (const auto &stratum : datalog::Stratify(plans)) {
		datalog::RebuildSteps(plans, stratum);
		datalog::RoundSteps(plans, stratum);
		datalog::SemiNaiveStratumSteps(plans, stratum);
	}
}

// Grounds and solves a problem without a database: queries are really compiled against the
// catalog, but their rows are made up by the run callback below.
void SolveProblem(const std::string &text) {
	solver::GroundingEnvironment environment;
	environment.compile = [](const std::string &query_ast) { return CompileAstText(query_ast, Catalog()).sql; };
	// Three rows of small numbers, one value per projected column ("AS c<i>").
	environment.run = [](const std::string &sql) {
		// The column count is read off the SQL by counting its quoted aliases. With \"c0\" and
		// \"c1\" there are two columns, and the rows become (1, 2), (2, 3) and (3, 4), since each
		// value is the row number plus the column position.
		size_t columns = 0;
		for (size_t at = sql.find("AS \"c"); at != std::string::npos; at = sql.find("AS \"c", at + 1)) {
			columns++;
		}
		solver::TextRowSet rows;
		for (int r = 1; r <= 3; r++) {
			std::vector<std::optional<std::string>> row;
			for (size_t c = 0; c < columns; c++) {
				row.push_back(std::to_string(r + static_cast<int>(c)));
			}
			rows.push_back(std::move(row));
		}
		return rows;
	};
	// An unknown concept gives an empty key list here instead of an exception, so grounding has to
	// deal with that case itself.
	environment.key_columns = [](const std::string &concept_name) {
		const Concept *found = Catalog().FindConcept(concept_name);
		return found ? found->key_columns : std::vector<std::string>();
	};
	solver::GroundedProblem grounded = solver::GroundProblem(text, environment);
	solver::SolveOptions options;
	// Kept far below the default of 10 seconds per input, so that a hard but valid problem ends
	// its search before the parent would take it for a hang.
	options.time_limit_sec = 0.05;
	solver::Solve(grounded.program, options);
}

// The call read from the text decides the algorithm, the direction and the aggregator, while the
// graph stays the same: a cycle 0, 1, 2 with a tail 2, 3, 4. Node numbers have to stay below the 5
// passed to Graph. The source SQL is generated but not run.
void RunGraphCall(const std::string &text) {
	auto record = ParseAst(text);
	graph_algorithms::GraphCall call = graph_algorithms::ReadGraphCall(*record);
	GraphSourceSql(Catalog(), call);
	std::vector<graph_algorithms::InputEdge> edges = {{0, 1, 1.0}, {1, 2, 2.0}, {2, 0, 0.5}, {2, 3, 1.0}, {3, 4, 3.0}};
	graph_algorithms::Graph graph(5, edges, call.directed, call.aggregator);
	graph_algorithms::RunAlgorithm(call, graph);
}

// Settings shared by the graph seeds, placed between their output columns and their own
// parameters. Both this and kBody are ready before main starts, which matters because Targets()
// joins them into seeds on its first call.
const std::string kGraph = "[5,node_concept,City][5,edge_concept,Road][5,src_concept,City][5,dst_concept,City]"
                           "[5,src_rel,from_city][5,dst_rel,to_city][5,weight_rel,][5,directed,1][5,weighted,0]"
                           "[5,aggregator,]";

// A complete, balanced record, so a seed that embeds it adds only the closing bracket of its own
// outer record.
const std::string kBody = "[9,,,[10,,,][11,,,[14,knows,p,[5,,q]]][12,,,][13,,,[0,p,Person][0,q,Person]][15,,,]]";

// The contract of run: returning means the text was accepted, a MarloError means it was refused,
// and any other exception is a failure. The seed list must not be empty, because Pick() indexes it
// without a check.
struct Target {
	const char *name;
	void (*run)(const std::string &);
	std::vector<std::string> seeds;
};

// Adding, removing or reordering seeds changes which text an index stands for, so a reported input
// number only holds for the same seed list. Reordering the targets is harmless in this respect,
// since the random stream depends on seed and index alone.
const std::vector<Target> &Targets() {
	static const std::vector<Target> targets = {
	    {"ast",
	     ReadAst,
	     {"[5,,%27it%27%27s%27]",
	      "[5,limit,'__MARLO_PARAM_k__']",
	      "[1,score,p[1,year,p]]",
	      "[0,p,Person[5,optional,true]]",
	      "[4,%7C,,[2,%21%3D,,[1,age,p][5,,3]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]",
	      "[2,=,,[5,,1][5,,1]]",
	      "[6,count,,]",
	      "[6,top,Parameter(k),[12,,,[1,team,p]][6,sort_keys,,[6,sort_key_DESC,,[1,score,p]]]]",
	      "[9,,,[10,,,[1,name,p]][11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,][16,,,[5,limit,3][5,limit_"
	      "kind,top][6,sort_key_DESC,,[1,score,p]]]]",
	      "[17,,UNION%20ALL,[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]][9,"
	      ",,[10,,,[1,name,p]][11,,,[2,%3C,,[1,age,p][5,,10]]][12,,,][13,,,[0,p,Person]][15,,,]]]",
	      "[0,rpq_var_q0_tbl,rpq_var_q0_tbl[16,__marlo_rpq__,%28%60follows%60%29%20.%20%28%28%60knows%60%29%2B%29,[5,,"
	      "ANY_SHORTEST][5,,0][5,,WALK][16,p_1,Person][16,,][5,,][5,,1][5,,2][16,follows,Person,[5,,follows]][16,knows,"
	      "Person,[5,,knows]]]]",
	      "[22,rule_140001,,[14,friend,p,[5,,q]][9,,,[10,,,][11,,,[14,knows,p,[5,,q]]][12,,,][13,,,[0,p,Person][0,q,"
	      "Person]][15,,,]]]",
	      "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]",
	      "[27,w,a,[5,,b][5,,5][5,,7]]",
	      "[18,,,[19,,,[6,Variable_1,cont,[5,,NULL][5,,NULL][0,Item,Concept][1,qty,Item]]][20,,,[6,Constraint_1,,[2,%"
	      "3C%3D,,[6,sum,,[1,qty,item]][5,,10]][12,,,]]][21,,,[6,maximize,,[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]]]",}},
	    {"compile",
	     CompileAst,
	     {"[9,,,[10,,,[1,name,p]][11,,,[2,=,,[1,age,p][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,]]",
	      "[9,,,[10,,,[1,name,p][7,boss,,[1,title,c]]][11,,,[14,employer,p,[5,,c]][2,%3E,,[1,age,p][5,,30]]][12,,,]"
	      "[13,,,[0,p,Person][0,c,Company]][15,,,]]",
	      "[9,,,[10,,,[7,n,,[6,count,,[1,id,q]]]][11,,,[14,knows,p,[5,,q]]][12,,,[1,name,p]][13,,,[0,p,Person][0,q,"
	      "Person]][15,,,]]",
	      "[9,,,[10,,,[1,name,p]][11,,,[6,NOT,,[14,knows,p,[5,,q]]]][12,,,][13,,,[0,p,Person][0,q,Person]][15,,,]"
	      "[16,,,[5,limit,3][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]]",
	      "[17,,UNION%20ALL,[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]]"
	      "[9,,,[10,,,[1,name,p]][11,,,[2,%3C,,[1,age,p][5,,10]]][12,,,][13,,,[0,p,Person]][15,,,]]]",
	      "[9,,,[10,,,[1,dst,w]][11,,,][12,,,][13,,,[0,w,rpq_var_q0_tbl[16,__marlo_rpq__,%28%60knows%60%29%2B,[5,,"
	      "ANY_SHORTEST][5,,0][5,,WALK][16,,][16,,Person][5,,][5,,1][16,knows,Person,[5,,knows]]]]][15,,,]]"}},
	    {"mapping",
	     ReadMapping,
	     {"FK:customer_id", "FKT:customer_id", "JT:rel_person_knows_person:source_id:target_id",
	      "JT:shipments:src:dst!day,slot#weight@-q", "JT:rel_item_link_item:source_id:target_id@qq",
	      "JV:rel_person_email:source_id:email!kind"}},
	    {"pattern",
	     ReadPattern,
	     {"(`knows`) . ((`follows`)+)", "((`knows`)|(`follows`)) . (`knows`)", "((`knows`) . (`follows`))*",
	      "(`knows`){2,5}", "(`follows`){3,}", "(`knows`)?"}},
	    {"marker",
	     WalkMarker,
	     {"[16,__marlo_rpq__,%28%60follows%60%29%20.%20%28%28%60knows%60%29%2B%29,[5,,ANY_SHORTEST][5,,0][5,,WALK]"
	      "[16,p_1,Person][16,,][5,,][5,,1][5,,2][16,follows,Person,[5,,follows]][16,knows,Person,[5,,knows]]]",
	      "[16,__marlo_rpq__,%28%60knows%60%29%2B,[5,,SHORTEST_K][5,,3][5,,SIMPLE][16,,][16,,Person][5,,]"
	      "[16,knows,Person,[5,,knows]]]",
	      "[16,__marlo_rpq__,%28%28%60knows%60%29%7C%28%60follows%60%29%29%2A,[5,,SHORTEST_K_GROUPS][5,,2][5,,TRAIL]"
	      "[16,e,Person][16,,][5,,][5,,3][16,knows,Person,[5,,knows]][16,follows,Person,[5,,follows]]]"}},
	    {"rule",
	     PlanRule,
	     {"[22,rule_1,,[14,reach,p,[5,,q]]" + kBody + "]",
	      "[22,rule_1,,[2,%3D,,[1,dist,p][5,,0]][14,reach,p,[5,,p]]"
	      "[9,,,[10,,,][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]"
	      "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,"
	      "0]]]",
	      "[22,rule_1,,[14,reach,p,[5,,r]][9,,,[10,,,][11,,,[14,reach,p,[5,,q]][14,knows,q,[5,,r]]][12,,,][13,,,[0,"
	      "p,Person][0,q,Person][0,r,Person]][15,,,]]]"}},
	    {"problem",
	     SolveProblem,
	     {"[18,,,[19,,,[6,Variable_1,cont,[5,,NULL][5,,NULL][0,Item,Concept][1,qty,Item]]][20,,,[6,Constraint_1,,[2,%"
	      "3C%3D,,[6,sum,,[1,qty,item]][5,,10]][12,,,]]][21,,,[6,maximize,,[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]"
	      "]]",
	      "[18,,,[19,,,[6,Variable_1,int,[5,,0][1,cap,item][0,Item,Concept][1,qty,Item]]][20,,,][21,,,[6,minimize,,"
	      "[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]]]",
	      "[18,,,[19,,,][20,,,][21,,,][12,,,]]"}},
	    {"graph",
	     RunGraphCall,
	     {"[16,pagerank,,[5,,node][5,,score]" + kGraph + "[5,param_damping_factor,0.85][5,param_max_iter,200]]",
	      "[16,reachable,,[5,,node_u][5,,node_v]" + kGraph + "]",
	      "[16,louvain,,[5,,node][5,,community_label]" + kGraph + "[5,param_randomization_seed,3]]",
	      "[16,betweenness_centrality,,[5,,node][5,,centrality]" + kGraph + "[5,param_num_pivots,3]]",
	      "[16,distance,,[5,,node_u][5,,node_v][5,,length]" + kGraph + "]"}},
	};
	return targets;
}

// ---------------------------------------------------------------------------------------------
// Inputs: one seed of the target, damaged by a few mutations; a pure function of (seed, index).
// ---------------------------------------------------------------------------------------------

// Bytes that move the readers between states, so mutations reach every branch.
const char kInteresting[] = "[],%0123456789AFafG 'x`()|*+?{}.:!#@-\x01\xC3\xA9\xFF";

class Mutator {
public:
	// Each input gets its own generator, seeded from both numbers, rather than the next stretch of
	// a common stream. That lets a new child start at input 42 without making the 42 before it.
	// The index part is 7 for index 0 and 40510 for index 1.
	Mutator(const Target &target, uint32_t seed, long index)
	    : target_(target), random_(seed * 2654435761u ^ static_cast<uint32_t>(index * 40503u + 7u)) {
	}

	// Draws 0 to 4 rounds, so about one input in five is an undamaged seed and takes the path for
	// valid text.
	std::string Make() {
		std::string text = Pick();
		int rounds = static_cast<int>(Below(5));
		for (int i = 0; i < rounds; i++) {
			Mutate(text);
		}
		return text;
	}

private:
	// Gives a number from 0 to bound - 1. A bound of 0 is handled apart because bound - 1 would
	// wrap to the largest size_t. Draws advance the generator, so an added or removed call changes
	// the rest of that input.
	size_t Below(size_t bound) {
		return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(random_);
	}
	const std::string &Pick() {
		return target_.seeds[Below(target_.seeds.size())];
	}
	// The - 1 leaves out the string's terminating NUL. A NUL byte can still enter through the
	// random-byte case of Mutate().
	char InterestingByte() {
		return kInteresting[Below(sizeof(kInteresting) - 1)];
	}

	void Mutate(std::string &text) {
		// The position may equal the length, which lets the inserting cases append. The cases that
		// change a byte wrap it: in a text of 5 bytes, position 5 becomes 0.
		size_t at = Below(text.size() + 1);
		switch (Below(9)) {
		case 0: // flip bits of one byte
			// An earlier round may have truncated the text to nothing, and the modulo below would
			// then divide by zero.
			if (!text.empty()) {
				text[at % text.size()] ^= static_cast<char>(1u << Below(8));
			}
			break;
		case 1: // overwrite with a byte the grammars care about
			if (!text.empty()) {
				text[at % text.size()] = InterestingByte();
			}
			break;
		case 2: // insert such a byte
			text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), InterestingByte());
			break;
		case 3: // truncate
			// The position is at most the length, so this never lengthens the text. Position 0
			// leaves it empty.
			text.resize(at);
			break;
		case 4: // delete a run
			// Removes 1 to 8 bytes; erase stops at the end of the text, and at position == length
			// it removes nothing.
			text.erase(at, Below(8) + 1);
			break;
		case 5: { // splice in a slice of another seed of this target
			const std::string &other = Pick();
			size_t from = Below(other.size());
			text.insert(at, other.substr(from, Below(other.size() - from) + 1));
			break;
		}
		case 6: { // deep nesting around the reader's depth limit, sometimes unbalanced
			// Half the time the depth is 0 to 63, otherwise 9990 to 10009. At 8 bytes a level the
			// deepest case puts about 80 kB in front of the text.
			size_t depth = Below(2) ? Below(64) : 9990 + Below(20);
			std::string open;
			for (size_t i = 0; i < depth; i++) {
				open += "[6,NOT,,";
			}
			// The extra and the missing bracket come from separate draws, so both can happen and
			// cancel out. The check on depth keeps the unsigned count from wrapping below zero.
			size_t close = depth + (Below(4) == 1 ? 1 : 0) - (Below(4) == 0 && depth > 0 ? 1 : 0);
			text = open + text + std::string(close, ']');
			break;
		}
		case 7: { // a number made extreme
			const char *numbers[] = {"0", "-1", "999999999999999999999", "1e308", "-1e308", "nan", "inf", "2147483648"};
			// The bound must match the length of the array above. The number can land inside other
			// text, so it may also fuse with digits already there.
			text.insert(at, numbers[Below(8)]);
			break;
		}
		default: // a random byte anywhere
			text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(Below(256)));
			break;
		}
	}

	const Target &target_;
	std::mt19937 random_;
};

// The one way to make an input, used by the child to run it and by the parent to print it, so both
// see the same text.
std::string InputOf(const Target &target, uint32_t seed, long index) {
	return Mutator(target, seed, index).Make();
}

// ---------------------------------------------------------------------------------------------
// The child runs inputs; the parent watches it.
// ---------------------------------------------------------------------------------------------

// Shared between the two processes: which input the child is on, and its tallies.
struct Progress {
	// These values live in memory that outlasts the child, so the parent can still read them after
	// a crash. The index is set before an input starts and done is raised after it ends, which
	// leaves the input that killed the child out of done.
	std::atomic<long> index;
	std::atomic<long> done;
	std::atomic<long> accepted;
	std::atomic<long> failures;
	std::atomic<int> finished;
};

// Runs inputs [first, end) of `target`; an input that fails the contract is printed and counted.
void RunChild(const Target &target, uint32_t seed, long first, long end, Progress *progress) {
	for (long i = first; i < end; i++) {
		// Must come before the input is made and run. Otherwise the parent would blame the
		// previous input for a crash and start the next child on the same fatal one again.
		progress->index.store(i);
		std::string text = InputOf(target, seed, i);
		std::string failure;
		try {
			target.run(text);
			// Reached only if run returned, so refusals count in done but not in accepted.
			progress->accepted++;
		} catch (const MarloError &) {
		} catch (const std::exception &error) {
			failure = error.what();
		} catch (...) {
			failure = "an exception that is no std::exception";
		}
		// A contract failure leaves the child alive, so it is printed here and the loop goes on.
		// Only crashes and hangs are left to the parent.
		if (!failure.empty()) {
			progress->failures++;
			std::fprintf(stderr, "FAIL %s seed %u input %ld: %s on %s\n", target.name, seed, i, failure.c_str(),
			             text.substr(0, 300).c_str());
		}
		progress->done++;
	}
	// Set only after the last input, so the parent can tell a full run from a process that ended
	// with status 0 partway.
	progress->finished.store(1);
}

// Sums over all children of one target. Here inputs includes those that crashed or hung, and
// crashes includes children that exited early without a signal.
struct Tally {
	long inputs = 0;
	long accepted = 0;
	long failures = 0;
	long crashes = 0;
	long hangs = 0;
};

// The child's copy of the text died with it, so the text is made again from seed and index. At
// most 300 bytes are printed, but the size shown is that of the whole input.
void Report(const char *what, const Target &target, uint32_t seed, long index) {
	std::string text = InputOf(target, seed, index);
	std::fprintf(stderr, "%s %s seed %u input %ld (%zu bytes): ", what, target.name, seed, index, text.size());
	// Reading the bytes as unsigned keeps those above 127 from turning negative, so 0xC3 prints as
	// \xC3 and not as a sign-extended value.
	for (unsigned char c : text.substr(0, 300)) {
		if (c >= 32 && c < 127) {
			std::fputc(c, stderr);
		} else {
			std::fprintf(stderr, "\\x%02X", c);
		}
	}
	std::fputc('\n', stderr);
}

// Each pass of the loop is one child, which runs from next to the end unless an input stops it.
// For example, with 600 inputs and a crash on input 41, the first child leaves done at 41, the
// crashed input adds 1, and a second child does 42 to 599, which is 558 more: 600 in all.
Tally FuzzTarget(const Target &target, uint32_t seed, long iterations, double seconds_per_input, Progress *progress) {
	Tally tally;
	long next = 0;
	while (next < iterations) {
		// Reset before the fork, while no child is running. Left as they were, the last child's
		// counts would be added again and its finished flag could pass for the new child's.
		progress->index.store(next);
		progress->done.store(0);
		progress->accepted.store(0);
		progress->failures.store(0);
		progress->finished.store(0);
		// Output still buffered at the fork would be copied into the child and could appear twice.
		std::fflush(stderr);
		pid_t child = fork();
		if (child < 0) {
			std::perror("fork");
			std::exit(2);
		}
		if (child == 0) {
			RunChild(target, seed, next, iterations, progress);
			// _exit skips the flushing of stdio buffers and the exit handlers, so output inherited
			// from the parent is not written again. The child's own messages therefore need this
			// explicit flush.
			std::fflush(stderr);
			_exit(0);
		}
		// The index was set to the same value before the fork, so the clock for the first input
		// starts here.
		long watched = next;
		auto since = std::chrono::steady_clock::now();
		int status = 0;
		bool hung = false;
		// With WNOHANG, waitpid returns 0 while the child is still running, so the parent can
		// check progress about every 5 ms. Once the child has ended, the call fills in status and
		// the loop stops.
		while (waitpid(child, &status, WNOHANG) == 0) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
			long now_on = progress->index.load();
			// A changed index restarts the clock, so the limit applies to one input and not to the
			// child's whole run.
			if (now_on != watched) {
				watched = now_on;
				since = std::chrono::steady_clock::now();
			} else if (std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() >
			           seconds_per_input) {
				// SIGKILL cannot be caught or ignored. The waitpid after it blocks until the child
				// is gone, which leaves no zombie and ensures the counters no longer move when
				// they are read below.
				kill(child, SIGKILL);
				waitpid(child, &status, 0);
				hung = true;
				break;
			}
		}
		tally.accepted += progress->accepted.load();
		tally.failures += progress->failures.load();
		tally.inputs += progress->done.load();
		// Exit status 0 alone is not enough, because code under test could end the process itself.
		// Without the finished flag, the inputs after that point would be skipped unnoticed.
		if (!hung && WIFEXITED(status) && WEXITSTATUS(status) == 0 && progress->finished.load()) {
			break;
		}
		long culprit = progress->index.load();
		// Adds the input that stopped the child, which never reached the increment of done.
		tally.inputs++;
		if (hung) {
			tally.hangs++;
			Report("HANG", target, seed, culprit);
		} else {
			tally.crashes++;
			// EXIT marks a child that ended without a signal before finishing its inputs. It is
			// counted with the crashes, so it fails the target as well.
			Report(WIFSIGNALED(status) ? "CRASH" : "EXIT", target, seed, culprit);
		}
		// Steps past the culprit, so every new child starts further on and the loop ends even if
		// each input crashes.
		next = culprit + 1;
	}
	return tally;
}

} // namespace

int main(int argc, char **argv) {
	uint32_t seed = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20260101u;
	long iterations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 600;
	double seconds_per_input = argc > 3 ? std::strtod(argv[3], nullptr) : 10.0;
	// MAP_SHARED makes the child's writes visible to the parent after the fork. Ordinary memory
	// would be copied on write, and the parent would see an index that never moves.
	void *shared = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (shared == MAP_FAILED) {
		std::perror("mmap");
		return 2;
	}
	// Constructs the atomics inside the mapping. The object needs no destructor call, so unmapping
	// the memory at the end is enough.
	auto *progress = new (shared) Progress();
	Tally total;
	for (const Target &target : Targets()) {
		auto started = std::chrono::steady_clock::now();
		Tally tally = FuzzTarget(target, seed, iterations, seconds_per_input, progress);
		double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
		std::printf("%-8s seed %u: %ld inputs, %ld accepted, %ld failures, %ld crashes, %ld hangs (%.1f s)\n",
		            target.name, seed, tally.inputs, tally.accepted, tally.failures, tally.crashes, tally.hangs,
		            seconds);
		// Empties the buffer before the next target forks, and shows each result as soon as its
		// target is done.
		std::fflush(stdout);
		total.inputs += tally.inputs;
		total.failures += tally.failures;
		total.crashes += tally.crashes;
		total.hangs += tally.hangs;
		// Recorded in the parent, since counts raised in a child would be lost with it. Each
		// target is one check, so a good run over the 8 targets ends with \"8 passed, 0 failed\",
		// however many inputs were tried.
		marlo_test::Record(tally.failures == 0 && tally.crashes == 0 && tally.hangs == 0, __FILE__, __LINE__,
		                   std::string(target.name) + ": every input refused or answered, none crashed or hung");
	}
	std::printf("all: %ld inputs, %ld failures, %ld crashes, %ld hangs\n", total.inputs, total.failures, total.crashes,
	            total.hangs);
	munmap(shared, sizeof(Progress));
	// Gives 1 if any target failed, while a failed mmap or fork ends the program with 2, so the
	// two cases can be told apart.
	return marlo_test::Summary();
}
