// Randomised reading of damaged AST texts. The reader faces text that anyone
// able to name a table can send, so on any bytes it must either refuse with a
// MarloError or return a tree that prints back to exactly the bytes it read.
// Anything else (another exception, a crash, a tree that prints differently)
// fails. Runs a fixed number of iterations from a fixed seed; pass a seed and
// an iteration count as arguments to explore further.

#include "check.hpp"
#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const char *const kSeeds[] = {
    "[5,,%27it%27%27s%27]",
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
    "3C%3D,,[6,sum,,[1,qty,item]][5,,10]][12,,,]]][21,,,[6,maximize,,[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]]]",
};

// Bytes that move the reader between states, so mutations reach every branch.
const char kInteresting[] = "[],%0123456789AFafG 'x\x01\xC3\xA9\xFF";

class Mutator {
public:
	explicit Mutator(uint32_t seed) : random_(seed) {
	}

	std::string Next() {
		std::string text = Pick();
		int rounds = 1 + Below(4);
		for (int i = 0; i < rounds; i++) {
			Mutate(text);
		}
		return text;
	}

private:
	size_t Below(size_t bound) {
		return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(random_);
	}
	std::string Pick() {
		return kSeeds[Below(sizeof(kSeeds) / sizeof(kSeeds[0]))];
	}
	char InterestingByte() {
		return kInteresting[Below(sizeof(kInteresting) - 1)];
	}

	void Mutate(std::string &text) {
		size_t at = Below(text.size() + 1);
		switch (Below(8)) {
		case 0: // flip bits of one byte
			if (!text.empty()) {
				text[at % text.size()] ^= static_cast<char>(1u << Below(8));
			}
			break;
		case 1: // overwrite with a byte the grammar cares about
			if (!text.empty()) {
				text[at % text.size()] = InterestingByte();
			}
			break;
		case 2: // insert such a byte
			text.insert(text.begin() + at, InterestingByte());
			break;
		case 3: // truncate
			text.resize(at);
			break;
		case 4: // delete a run
			text.erase(at, Below(8) + 1);
			break;
		case 5: { // splice a slice of another seed in
			std::string other = Pick();
			size_t from = Below(other.size());
			text.insert(at, other.substr(from, Below(other.size() - from) + 1));
			break;
		}
		case 6: { // wrap in deep nesting, around the depth limit, sometimes unbalanced
			size_t depth = Below(2) ? Below(64) : 9990 + Below(20);
			std::string open;
			for (size_t i = 0; i < depth; i++) {
				open += "[6,NOT,,";
			}
			size_t close = depth;
			size_t skew = Below(4);
			if (skew == 0 && close > 0) {
				close--;
			} else if (skew == 1) {
				close++;
			}
			text = open + text + std::string(close, ']');
			break;
		}
		default: // a random byte anywhere
			text.insert(text.begin() + at, static_cast<char>(Below(256)));
			break;
		}
	}

	std::mt19937 random_;
};

void Fuzz(uint32_t seed, long iterations) {
	Mutator mutator(seed);
	long accepted = 0;
	for (long i = 0; i < iterations; i++) {
		std::string text = mutator.Next();
		bool ok = true;
		std::string what;
		try {
			auto record = marlo::ParseAst(text);
			accepted++;
			std::string printed = record->ToString();
			if (printed != text) {
				ok = false;
				what = "accepted text printed back differently: " + text.substr(0, 200) + " -> " +
				       printed.substr(0, 200);
			}
		} catch (const marlo::MarloError &) {
		} catch (const std::exception &error) {
			ok = false;
			what = std::string("unexpected exception: ") + error.what() + " on " + text.substr(0, 200);
		} catch (...) {
			ok = false;
			what = "non-standard exception on " + text.substr(0, 200);
		}
		marlo_test::Record(ok, __FILE__, __LINE__, "iteration " + std::to_string(i) + ": " + what);
	}
	std::printf("seed %u: %ld texts, %ld accepted\n", seed, iterations, accepted);
}

} // namespace

int main(int argc, char **argv) {
	uint32_t seed = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20260101u;
	long iterations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
	marlo_test::RunTest("fuzz", [&] { Fuzz(seed, iterations); });
	return marlo_test::Summary();
}
