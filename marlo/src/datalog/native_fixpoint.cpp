#include "marlo/datalog/native_fixpoint.hpp"

#include "marlo/common/error.hpp"

#include <cmath>

namespace marlo {
namespace datalog {

Adjacency::Adjacency(size_t ids, const std::vector<uint32_t> &from, const std::vector<uint32_t> &to)
    : offsets_(ids + 1, 0), targets_(from.size()) {
	for (uint32_t id : from) {
		offsets_[id + 1]++;
	}
	for (size_t i = 0; i < ids; i++) {
		offsets_[i + 1] += offsets_[i];
	}
	std::vector<uint32_t> next(offsets_.begin(), offsets_.end() - 1);
	for (size_t i = 0; i < from.size(); i++) {
		targets_[next[from[i]]++] = to[i];
	}
}

void ExtendTargets(size_t ids, const ClosureStart &start, const std::vector<ClosureRule> &rules,
                   const std::function<void(uint32_t, uint32_t)> &insert,
                   const std::function<void(uint32_t, uint32_t)> &remove, const Interrupt &interrupt) {
	// The starting pairs by source.
	std::vector<uint32_t> rows(start.from.size());
	for (size_t i = 0; i < rows.size(); i++) {
		rows[i] = static_cast<uint32_t>(i);
	}
	Adjacency by_source(ids, start.from, rows);
	// Per source, ids carry the source's stamp where they are reached, kept, previous, or previous twice.
	std::vector<uint32_t> reached(ids, 0);
	std::vector<uint32_t> kept(ids, 0);
	std::vector<uint32_t> previous(ids, 0);
	std::vector<uint32_t> twice(ids, 0);
	std::vector<uint32_t> queue;
	std::vector<const ClosureRule *> active;
	InterruptCheck check(interrupt, 1024);
	for (uint32_t source = 0; source < ids; source++) {
		if (by_source.begin(source) == by_source.end(source)) {
			continue;
		}
		check();
		uint32_t stamp = source + 1;
		queue.clear();
		for (const uint32_t *row = by_source.begin(source); row != by_source.end(source); ++row) {
			uint32_t target = start.to[*row];
			switch (start.kind[*row]) {
			case StartKind::PREVIOUS:
				if (previous[target] == stamp) {
					twice[target] = stamp;
				}
				previous[target] = stamp;
				continue;
			case StartKind::KEPT:
				kept[target] = stamp;
				break;
			case StartKind::DERIVED:
				break;
			}
			if (reached[target] != stamp) {
				reached[target] = stamp;
				queue.push_back(target);
			}
		}
		active.clear();
		for (const auto &rule : rules) {
			if (rule.passes[source]) {
				active.push_back(&rule);
			}
		}
		for (size_t next = 0; next < queue.size() && !active.empty(); next++) {
			uint32_t node = queue[next];
			for (const ClosureRule *rule : active) {
				for (const uint32_t *target = rule->step.begin(node); target != rule->step.end(node); ++target) {
					if (reached[*target] != stamp) {
						reached[*target] = stamp;
						queue.push_back(*target);
					}
				}
			}
			if ((next & 4095) == 4095) {
				interrupt.Check();
			}
		}
		for (const uint32_t *row = by_source.begin(source); row != by_source.end(source); ++row) {
			uint32_t target = start.to[*row];
			if (start.kind[*row] == StartKind::PREVIOUS && previous[target] == stamp &&
			    (reached[target] != stamp || twice[target] == stamp)) {
				remove(source, target);
				previous[target] = 0; // once per pair
			}
		}
		for (uint32_t target : queue) {
			if (kept[target] != stamp && (previous[target] != stamp || twice[target] == stamp)) {
				insert(source, target);
			}
		}
	}
}

namespace {

// DuckDB's order of doubles: NaN after every other value, -0.0 equal to 0.0.
bool Less(double a, double b) {
	if (std::isnan(a)) {
		return false;
	}
	if (std::isnan(b)) {
		return true;
	}
	return a < b;
}

bool Distinct(const std::optional<double> &a, const std::optional<double> &b) {
	if (!a || !b) {
		return a.has_value() != b.has_value();
	}
	if (std::isnan(*a) || std::isnan(*b)) {
		return std::isnan(*a) != std::isnan(*b);
	}
	return *a != *b;
}

// One derivation's value; a missing operand is the semiring's zero, so the derivation gives nothing.
std::optional<double> Apply(Multiplication op, const std::optional<double> &value, const std::optional<double> &factor) {
	if (!value || !factor) {
		return std::nullopt;
	}
	switch (op) {
	case Multiplication::ADD:
		return *value + *factor;
	case Multiplication::MULTIPLY:
		return *value * *factor;
	case Multiplication::LEAST:
	case Multiplication::GREATEST:
		return (op == Multiplication::LEAST) == Less(*factor, *value) ? *factor : *value;
	}
	return std::nullopt;
}

// The better of two values under an idempotent addition.
double Better(Addition addition, double a, double b) {
	return (addition == Addition::MIN ? Less(b, a) : Less(a, b)) ? b : a;
}

void Fold(Addition addition, std::optional<double> &into, double value) {
	into = into ? Better(addition, *into, value) : value;
}

[[noreturn]] void NotConverged(int64_t rounds, const std::string &semiring_name) {
	throw MarloError("marlo: Datalog evaluation did not converge after " + std::to_string(rounds) +
	                 " iterations (semiring " + semiring_name + ")");
}

} // namespace

std::vector<std::optional<double>> SolveValues(size_t ids, Addition addition, bool epsilon,
                                               const std::vector<std::optional<double>> &stored,
                                               const std::vector<std::pair<uint32_t, double>> &base,
                                               const std::vector<ValueRule> &rules, int64_t iteration_cap,
                                               const std::string &semiring_name, const Interrupt &interrupt) {
	std::vector<std::optional<double>> values = stored;
	values.resize(ids);
	InterruptCheck check(interrupt, 4096);
	if (addition == Addition::SUM) {
		// Every round sums all derivations from the values the round starts with; a value without any
		// derivation keeps what it had.
		std::vector<std::optional<double>> sums(ids);
		for (int64_t rounds = 1;; rounds++) {
			interrupt.Check();
			std::fill(sums.begin(), sums.end(), std::nullopt);
			for (const auto &row : base) {
				sums[row.first] = sums[row.first].value_or(0.0) + row.second;
			}
			for (const auto &rule : rules) {
				for (size_t i = 0; i < rule.from.size(); i++) {
					check();
					std::optional<double> derived = Apply(rule.op, values[rule.from[i]], rule.factor[i]);
					if (derived) {
						sums[rule.to[i]] = sums[rule.to[i]].value_or(0.0) + *derived;
					}
				}
			}
			// Every value that differs is written, however little it moved: a small move left out would never
			// reach the values derived from it. The tolerance only decides when to stop: after a round where no
			// value is new and none moved by more than it.
			bool changed = false;
			for (size_t id = 0; id < ids; id++) {
				if (!sums[id]) {
					continue;
				}
				// As DuckDB compares: a difference that is NaN (infinity less infinity) is greater than any.
				bool distinct = Distinct(values[id], sums[id]);
				changed = changed || (epsilon ? !values[id] || Less(1e-06, std::fabs(*values[id] - *sums[id]))
				                              : distinct);
				if (distinct) {
					values[id] = sums[id];
				}
			}
			if (!changed) {
				return values;
			}
			if (rounds >= iteration_cap) {
				NotConverged(rounds, semiring_name);
			}
		}
	}
	// Idempotent addition: a round folds into each value the derivations from the values the round starts
	// with; after the first round only rows whose source changed can derive anything new.
	std::vector<Adjacency> by_source;
	for (const auto &rule : rules) {
		std::vector<uint32_t> positions(rule.from.size());
		for (size_t i = 0; i < positions.size(); i++) {
			positions[i] = static_cast<uint32_t>(i);
		}
		by_source.emplace_back(ids, rule.from, positions);
	}
	std::vector<std::optional<double>> next = values;
	std::vector<uint32_t> touched;
	std::vector<bool> is_touched(ids, false);
	auto fold = [&](uint32_t id, double value) {
		std::optional<double> before = next[id];
		Fold(addition, next[id], value);
		if (!is_touched[id] && Distinct(before, next[id])) {
			is_touched[id] = true;
			touched.push_back(id);
		}
	};
	auto derive = [&](size_t r, size_t i) {
		const ValueRule &rule = rules[r];
		std::optional<double> derived = Apply(rule.op, values[rule.from[i]], rule.factor[i]);
		if (derived) {
			fold(rule.to[i], *derived);
		}
	};
	for (const auto &row : base) {
		fold(row.first, row.second);
	}
	for (size_t r = 0; r < rules.size(); r++) {
		for (size_t i = 0; i < rules[r].from.size(); i++) {
			check();
			derive(r, i);
		}
	}
	std::vector<uint32_t> changed;
	for (int64_t rounds = 1;; rounds++) {
		interrupt.Check();
		changed.clear();
		for (uint32_t id : touched) {
			is_touched[id] = false;
			if (Distinct(values[id], next[id])) {
				values[id] = next[id];
				changed.push_back(id);
			}
		}
		touched.clear();
		if (changed.empty()) {
			return values;
		}
		if (rounds >= iteration_cap) {
			NotConverged(rounds, semiring_name);
		}
		for (uint32_t id : changed) {
			for (size_t r = 0; r < rules.size(); r++) {
				for (const uint32_t *i = by_source[r].begin(id); i != by_source[r].end(id); ++i) {
					check();
					derive(r, *i);
				}
			}
		}
	}
}

} // namespace datalog
} // namespace marlo
