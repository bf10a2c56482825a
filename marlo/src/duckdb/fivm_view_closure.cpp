/*
 * Keeps the closure of a linear recursive view over integer keys in memory and turns row changes
 * into pair changes. Make accepts only rules of a fitting shape and resolves their columns to row
 * positions, which the later calls use to read rows. Build loads whole tables, counts how many
 * rows give each pair and searches the closure. Follow then moves those counts and passes on only
 * pairs that appeared or vanished. A false from Build or Follow can leave counts and ids partly
 * changed, so a new Build must succeed before the next Follow.
 */
#include "duckdb/fivm_view_closure.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/interrupt.hpp"
#include "marlo/common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace marlo {
namespace glue {

namespace {

std::string Upper(std::string text) {
	// The parameter is unsigned char because std::toupper is undefined for negative values, which
	// a plain char can hold for non-ASCII bytes.
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
	return text;
}


// The position of `column` (lower case) among `columns`, or columns.size().
std::size_t Position(const std::vector<ColumnSpec> &columns, const std::string &column) {
	for (std::size_t i = 0; i < columns.size(); i++) {
		if (ToLower(columns[i].name) == column) {
			return i;
		}
	}
	return columns.size();
}

int64_t Integer(const std::string &text) {
	// strtoll sets errno on overflow but does not reset it on success, so a leftover value would
	// reject a good number.
	errno = 0;
	char *end = nullptr;
	long long value = std::strtoll(text.c_str(), &end, 10);
	// Empty text needs its own test: strtoll consumes nothing, and end then already points at the
	// terminator. Trailing characters fail too, so "12x" throws.
	if (text.empty() || errno != 0 || *end != '\0') {
		throw MarloError("marlo_fivm_view: the key value '" + text + "' is not an integer");
	}
	return static_cast<int64_t>(value);
}

} // namespace

// Gives the DuckDB type for the signed integer names up to 64 bits, in any letter case, and
// nullopt for others. The digit in INT1 to INT8 counts bytes, so INT8 is BIGINT.
std::optional<duckdb_type> ClosureKeyType(const std::string &type) {
	static const std::map<std::string, duckdb_type> types = {
	    {"TINYINT", DUCKDB_TYPE_TINYINT},   {"INT1", DUCKDB_TYPE_TINYINT},   {"SMALLINT", DUCKDB_TYPE_SMALLINT},
	    {"INT2", DUCKDB_TYPE_SMALLINT},     {"SHORT", DUCKDB_TYPE_SMALLINT}, {"INTEGER", DUCKDB_TYPE_INTEGER},
	    {"INT4", DUCKDB_TYPE_INTEGER},      {"INT", DUCKDB_TYPE_INTEGER},    {"BIGINT", DUCKDB_TYPE_BIGINT},
	    {"INT8", DUCKDB_TYPE_BIGINT},       {"LONG", DUCKDB_TYPE_BIGINT}};
	auto found = types.find(Upper(type));
	if (found == types.end()) {
		return std::nullopt;
	}
	return found->second;
}

std::unique_ptr<KeptClosure> KeptClosure::Make(const std::vector<LinearRule> &starts, const LinearRule &step,
                                               const std::string &view, const std::vector<ColumnSpec> &schema,
                                               const std::map<std::string, std::vector<ColumnSpec>> &columns) {
	// The two types are compared by name, not by what they map to: INT beside INTEGER is turned
	// down although both mean the same DuckDB type.
	if (schema.size() != 2 || starts.empty() || Upper(schema[0].type) != Upper(schema[1].type) ||
	    !ClosureKeyType(schema[0].type)) {
		return nullptr;
	}
	const std::string type = Upper(schema[0].type);
	// The position of a base table's column, when it has the view's column type.
	auto position = [&](const TableColumn &column) -> std::optional<std::size_t> {
		auto found = columns.find(column.first);
		if (found == columns.end()) {
			return std::nullopt;
		}
		auto at = Position(found->second, column.second);
		if (at == found->second.size() || Upper(found->second[at].type) != type) {
			return std::nullopt;
		}
		return at;
	};
	std::unique_ptr<KeptClosure> kept(new KeptClosure());
	// Turns filter columns into indexes into members_. A column that several rules filter by gets
	// one entry, so its value set is loaded and held once.
	auto members = [&](const std::vector<TableColumn> &wanted, std::vector<std::size_t> &out) {
		for (const auto &column : wanted) {
			auto at = position(column);
			if (!at) {
				return false;
			}
			std::size_t index = 0;
			while (index < kept->members_.size() &&
			       (kept->members_[index].table != column.first || kept->members_[index].column != *at)) {
				index++;
			}
			if (index == kept->members_.size()) {
				kept->members_.push_back(Member {column.first, *at, {}});
			}
			out.push_back(index);
		}
		return true;
	};
	// Each column the rule mentions must be the view's own or a base-table column of the key type;
	// one that fails either test makes Make return nullptr.
	auto edge = [&](const LinearRule &rule, Edge &out) {
		for (const auto &column : rule.columns) {
			if (column.first != view && !position(column)) {
				return false;
			}
		}
		auto from = position(rule.from), to = position(rule.to);
		if (!from || !to || rule.from.first == view) {
			return false;
		}
		out.table = rule.from.first;
		out.from = *from;
		out.to = *to;
		return members(rule.from_members, out.from_members) && members(rule.to_members, out.to_members);
	};
	for (const auto &rule : starts) {
		Edge start;
		if (!rule.pass_members.empty() || !edge(rule, start)) {
			return nullptr;
		}
		kept->starts_.push_back(std::move(start));
	}
	if (!edge(step, kept->step_) || !members(step.pass_members, kept->pass_members_)) {
		return nullptr;
	}
	return kept;
}

// A table that supplies a member set is refused even if it also supplies edges: Follow never
// updates those sets, and a changed set would alter which earlier rows count.
bool KeptClosure::Follows(const std::string &relation) const {
	for (const auto &member : members_) {
		if (member.table == relation) {
			return false;
		}
	}
	if (step_.table == relation) {
		return true;
	}
	return std::any_of(starts_.begin(), starts_.end(), [&](const Edge &edge) { return edge.table == relation; });
}

// Ids are dense and given in order of first sight, so values_[id] is the way back: 40, 7, 40 get
// ids 0, 1, 0.
uint32_t KeptClosure::Id(int64_t value) {
	auto found = ids_.emplace(value, static_cast<uint32_t>(values_.size()));
	if (found.second) {
		values_.push_back(value);
	}
	return found.first->second;
}

bool KeptClosure::In(const std::vector<std::size_t> &members, int64_t value) const {
	return std::all_of(members.begin(), members.end(),
	                   [&](std::size_t member) { return members_[member].values.count(value) > 0; });
}

bool KeptClosure::PairOf(const Edge &edge, const RowValues &row, uint64_t &pair) {
	if (edge.from >= row.size() || edge.to >= row.size() || !row[edge.from] || !row[edge.to]) {
		return false;
	}
	int64_t from = Integer(*row[edge.from]), to = Integer(*row[edge.to]);
	// Filtering comes before Id, so a rejected row adds no id.
	if (!In(edge.from_members, from) || !In(edge.to_members, to)) {
		return false;
	}
	uint32_t a = Id(from);
	pair = datalog::PackPair(a, Id(to));
	return true;
}

bool KeptClosure::Build(const std::vector<std::string> &tables, const std::vector<std::vector<RowValues>> &rows,
                        const std::function<void(int64_t, int64_t)> &pair_out) {
	ids_.clear();
	values_.clear();
	start_rows_.clear();
	step_rows_.clear();
	datalog::ClosureInputs inputs;
	try {
		// The member sets must be complete before any edge row is read, because PairOf tests
		// against them.
		for (auto &member : members_) {
			member.values.clear();
			for (std::size_t t = 0; t < tables.size(); t++) {
				if (tables[t] != member.table) {
					continue;
				}
				for (const auto &row : rows[t]) {
					if (member.column < row.size() && row[member.column]) {
						member.values.insert(Integer(*row[member.column]));
					}
				}
			}
		}
		inputs.steps.resize(1);
		inputs.passes.resize(1);
		uint64_t pair = 0;
		for (std::size_t t = 0; t < tables.size(); t++) {
			for (const auto &row : rows[t]) {
				for (const auto &start : starts_) {
					// The count rises with each row, but the pair is listed only for the first:
					// three equal rows leave a count of 3 and one start.
					if (start.table == tables[t] && PairOf(start, row, pair) && start_rows_[pair]++ == 0) {
						inputs.starts.push_back(pair);
					}
				}
				if (step_.table == tables[t] && PairOf(step_, row, pair) && step_rows_[pair]++ == 0) {
					inputs.steps[0].push_back(pair);
				}
			}
		}
		// Runs after all rows, when every id exists. Without pass members In holds for each value,
		// so every id passes.
		for (uint32_t id = 0; id < values_.size(); id++) {
			if (In(pass_members_, values_[id])) {
				inputs.passes[0].push_back(id);
			}
		}
		datalog::Normalise(inputs.starts);
		datalog::Normalise(inputs.steps[0]);
	} catch (const MarloError &) {
		return false;
	}
	closure_.Build(values_.size(), std::move(inputs), [&](uint32_t source, uint32_t target) {
		pair_out(values_[source], values_[target]);
	}, Interrupt::Never());
	return true;
}

bool KeptClosure::Follow(const std::vector<ViewChange> &changes, std::vector<PairChange> &out) {
	out.clear();
	std::size_t known = values_.size();
	// Per pair touched, whether some row gave it before the changes.
	std::unordered_map<uint64_t, bool> starts_before, steps_before;
	auto count = [](std::unordered_map<uint64_t, int64_t> &rows, std::unordered_map<uint64_t, bool> &before,
	                uint64_t pair, int64_t multiplicity) {
		auto &held = rows[pair];
		// emplace keeps the first answer for a pair. With one row held, a retraction followed by
		// an addition leaves before at true and the count at 1, so no change is reported.
		before.emplace(pair, held > 0);
		held += multiplicity;
		// A negative count means a retraction of a row never counted. Order matters: -1 then +1 on
		// an unknown pair fails at the first step.
		return held >= 0;
	};
	try {
		uint64_t pair = 0;
		for (const auto &change : changes) {
			if (!Follows(change.relation)) {
				return false;
			}
			for (const auto &start : starts_) {
				if (start.table == change.relation && PairOf(start, change.values, pair) &&
				    !count(start_rows_, starts_before, pair, change.multiplicity)) {
					return false;
				}
			}
			if (step_.table == change.relation && PairOf(step_, change.values, pair) &&
			    !count(step_rows_, steps_before, pair, change.multiplicity)) {
				return false;
			}
		}
	} catch (const MarloError &) {
		return false;
	}
	datalog::ClosureChange change;
	change.added_steps.resize(1);
	change.removed_steps.resize(1);
	change.added_passes.resize(1);
	change.removed_passes.resize(1);
	auto sort = [](std::unordered_map<uint64_t, int64_t> &rows, const std::unordered_map<uint64_t, bool> &before,
	               std::vector<uint64_t> &added, std::vector<uint64_t> &removed) {
		for (const auto &entry : before) {
			bool now = rows[entry.first] > 0;
			if (now && !entry.second) {
				added.push_back(entry.first);
			} else if (!now && entry.second) {
				removed.push_back(entry.first);
			}
			// Dropping zero counts keeps the map to pairs that still have rows. The loop walks
			// before, so erasing from rows is harmless to it.
			if (!now) {
				rows.erase(entry.first);
			}
		}
		datalog::Normalise(added);
		datalog::Normalise(removed);
	};
	sort(start_rows_, starts_before, change.added_starts, change.removed_starts);
	sort(step_rows_, steps_before, change.added_steps[0], change.removed_steps[0]);
	// Only ids handed out during this call need testing; the member sets are fixed between builds,
	// so older ids keep their answer and removed_passes stays empty.
	for (uint32_t id = static_cast<uint32_t>(known); id < values_.size(); id++) {
		if (In(pass_members_, values_[id])) {
			change.added_passes[0].push_back(id);
		}
	}
	if (change.Empty()) {
		return true;
	}
	// Sums gains and losses per pair, so one removed and inserted again cancels to 0 and is left
	// out.
	std::unordered_map<uint64_t, int> net;
	auto insert = [&](uint32_t source, uint32_t target) { net[datalog::PackPair(source, target)]++; };
	auto remove = [&](uint32_t source, uint32_t target) { net[datalog::PackPair(source, target)]--; };
	// Searching again costs each source its own closure; building anew costs every source theirs and more.
	std::size_t budget = std::max<std::size_t>(64, values_.size() / 2);
	if (!closure_.Follow(values_.size(), change, budget, insert, remove, Interrupt::Never())) {
		// Many sources would search again: the closure is searched anew from its changed inputs, and what it
		// gained and lost is told by comparing with the pairs it held.
		auto held = closure_.AllPairs();
		auto inputs = closure_.InputsAfter(change);
		closure_.Build(values_.size(), std::move(inputs), [](uint32_t, uint32_t) {}, Interrupt::Never());
		closure_.Compare(std::move(held), insert, remove);
	}
	for (const auto &entry : net) {
		if (entry.second != 0) {
			// The source id sits in the upper 32 bits of the key and the target id in the lower
			// 32; both are turned back into key values here.
			out.emplace_back(values_[entry.first >> 32], values_[entry.first & 0xffffffffu], entry.second > 0 ? 1 : -1);
		}
	}
	return true;
}

} // namespace glue
} // namespace marlo
