#include "duckdb/datalog_native.hpp"

#include "duckdb/arrow_rows.hpp"
#include "duckdb/appended_rows.hpp"
#include "duckdb/datalog_replace.hpp"
#include "duckdb/datalog_stored_facts.hpp"
#include "duckdb/table_sum.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/common/text.hpp"
#include "marlo/datalog/maintained_closure.hpp"
#include "marlo/datalog/native_fixpoint.hpp"
#include "marlo/datalog/pair_order.hpp"
#include "marlo/datalog/program_sql.hpp"

#include <deque>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <exception>
#include <thread>

namespace marlo {
namespace glue {

namespace {

using datalog::HeadPlan;
using datalog::LinearForm;
using datalog::RulePlan;
using datalog::WriteTarget;

bool IsIntegerKey(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
		return true;
	default:
		return false;
	}
}

bool IsNumeric(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_DECIMAL:
		return true;
	default:
		return IsIntegerKey(type);
	}
}

struct ColumnShape {
	std::string name;
	duckdb_type type;
};

// The columns a query would answer, without running it.
std::vector<ColumnShape> Columns(duckdb_connection connection, const std::string &sql) {
	duckdb_prepared_statement statement = nullptr;
	if (duckdb_prepare(connection, sql.c_str(), &statement) == DuckDBError) {
		std::string error = duckdb_prepare_error(statement) ? duckdb_prepare_error(statement) : "unknown error";
		duckdb_destroy_prepare(&statement);
		throw MarloError(error);
	}
	std::vector<ColumnShape> columns;
	for (idx_t i = 0; i < duckdb_prepared_statement_column_count(statement); i++) {
		const char *name = duckdb_prepared_statement_column_name(statement, i);
		columns.push_back({name ? name : "", duckdb_prepared_statement_column_type(statement, i)});
	}
	duckdb_destroy_prepare(&statement);
	return columns;
}

// `sql` with the columns after its first `key_count` cast to DOUBLE, or nullopt when one of them is no number.
std::optional<std::string> AsNumbers(duckdb_connection connection, const std::string &sql, size_t key_count) {
	std::vector<ColumnShape> columns = Columns(connection, sql);
	std::string select;
	for (size_t c = 0; c < columns.size(); c++) {
		std::string name = "\"__q\"." + QuoteIdentifier(columns[c].name);
		if (c >= key_count && !IsNumeric(columns[c].type)) {
			return std::nullopt;
		}
		select += (c ? ", " : "") + (c < key_count ? name : "CAST(" + name + " AS DOUBLE)");
	}
	return "SELECT " + select + " FROM (" + sql + ") AS \"__q\"";
}

// How the stratum's keys are read and numbered: all integers (read as BIGINT) or all text.
enum class KeyDomain { UNDECIDED, INTEGER, TEXT, NEITHER };

KeyDomain Join(KeyDomain domain, duckdb_type type) {
	KeyDomain seen = IsIntegerKey(type) ? KeyDomain::INTEGER
	                 : type == DUCKDB_TYPE_VARCHAR ? KeyDomain::TEXT
	                                               : KeyDomain::NEITHER;
	if (domain == KeyDomain::UNDECIDED || domain == seen) {
		return seen;
	}
	return KeyDomain::NEITHER;
}

// Dense ids for the key values of one stratum.
class KeyIds {
public:
	explicit KeyIds(KeyDomain domain) : text_(domain == KeyDomain::TEXT) {
	}
	bool Text() const {
		return text_;
	}
	uint32_t Of(int64_t value) {
		// Open addressing over the values' own slots: every input row asks, so this is the reading's cost.
		if ((integer_values_.size() + 1) * 2 > integer_slots_.size()) {
			GrowIntegers();
		}
		size_t mask = integer_slots_.size() - 1;
		for (size_t slot = Mix(value) & mask;; slot = (slot + 1) & mask) {
			uint32_t held = integer_slots_[slot];
			if (held == kNoId) {
				integer_slots_[slot] = static_cast<uint32_t>(integer_values_.size());
				integer_values_.push_back(value);
				return integer_slots_[slot];
			}
			if (integer_values_[held] == value) {
				return held;
			}
		}
	}
	uint32_t Of(std::string_view value) {
		auto found = texts_.find(value);
		if (found != texts_.end()) {
			return found->second;
		}
		text_values_.emplace_back(value);
		uint32_t id = static_cast<uint32_t>(text_values_.size() - 1);
		texts_.emplace(text_values_.back(), id);
		return id;
	}
	size_t Size() const {
		return text_ ? text_values_.size() : integer_values_.size();
	}
	int64_t IntegerAt(uint32_t id) const {
		return integer_values_[id];
	}
	const std::string &TextAt(uint32_t id) const {
		return text_values_[id];
	}
	// Whether the value of `a` comes before the value of `b`.
	bool Less(uint32_t a, uint32_t b) const {
		return text_ ? text_values_[a] < text_values_[b] : integer_values_[a] < integer_values_[b];
	}
	// Per id, the place of its value among all values (in the order of the values' type).
	std::vector<uint32_t> Ranks() const {
		std::vector<uint32_t> order(Size());
		for (uint32_t id = 0; id < order.size(); id++) {
			order[id] = id;
		}
		if (text_) {
			std::sort(order.begin(), order.end(),
			          [&](uint32_t a, uint32_t b) { return text_values_[a] < text_values_[b]; });
		} else {
			std::sort(order.begin(), order.end(),
			          [&](uint32_t a, uint32_t b) { return integer_values_[a] < integer_values_[b]; });
		}
		std::vector<uint32_t> rank(order.size());
		for (uint32_t place = 0; place < order.size(); place++) {
			rank[order[place]] = place;
		}
		return rank;
	}

private:
	bool text_;
	static constexpr uint32_t kNoId = ~uint32_t(0);
	static size_t Mix(int64_t value) {
		uint64_t x = static_cast<uint64_t>(value);
		x ^= x >> 33;
		x *= 0xff51afd7ed558ccdULL;
		x ^= x >> 33;
		return static_cast<size_t>(x);
	}
	void GrowIntegers() {
		integer_slots_.assign(integer_slots_.empty() ? 1024 : integer_slots_.size() * 2, kNoId);
		size_t mask = integer_slots_.size() - 1;
		for (uint32_t id = 0; id < integer_values_.size(); id++) {
			size_t slot = Mix(integer_values_[id]) & mask;
			while (integer_slots_[slot] != kNoId) {
				slot = (slot + 1) & mask;
			}
			integer_slots_[slot] = id;
		}
	}
	// Per slot the id whose value hashes there, or kNoId.
	std::vector<uint32_t> integer_slots_;
	std::vector<int64_t> integer_values_;
	// Keys view the strings of text_values_, which a deque keeps in place.
	std::unordered_map<std::string_view, uint32_t> texts_;
	std::deque<std::string> text_values_;
};

struct ResultGuard {
	duckdb_result result;
	~ResultGuard() {
		duckdb_destroy_result(&result);
	}
};

int64_t IntegerAt(const void *data, duckdb_type type, idx_t row) {
	switch (type) {
	case DUCKDB_TYPE_TINYINT:
		return static_cast<const int8_t *>(data)[row];
	case DUCKDB_TYPE_SMALLINT:
		return static_cast<const int16_t *>(data)[row];
	case DUCKDB_TYPE_INTEGER:
		return static_cast<const int32_t *>(data)[row];
	case DUCKDB_TYPE_UTINYINT:
		return static_cast<const uint8_t *>(data)[row];
	case DUCKDB_TYPE_USMALLINT:
		return static_cast<const uint16_t *>(data)[row];
	case DUCKDB_TYPE_UINTEGER:
		return static_cast<const uint32_t *>(data)[row];
	default:
		return static_cast<const int64_t *>(data)[row];
	}
}

bool IsPlainNumber(duckdb_type type) {
	return type == DUCKDB_TYPE_DOUBLE || type == DUCKDB_TYPE_FLOAT || IsIntegerKey(type) || type == DUCKDB_TYPE_BIGINT;
}

double NumberAt(const void *data, duckdb_type type, idx_t row) {
	switch (type) {
	case DUCKDB_TYPE_DOUBLE:
		return static_cast<const double *>(data)[row];
	case DUCKDB_TYPE_FLOAT:
		return static_cast<const float *>(data)[row];
	default:
		return static_cast<double>(IntegerAt(data, type, row));
	}
}

// One query's answer, run at once and held: its first `key_count` columns are keys, the rest numbers (a
// number's NULL is kept as a missing value).
class Answer {
public:
	Answer(duckdb_connection connection, const std::string &sql, size_t key_count, const Interrupt &interrupt)
	    : guard_(std::make_unique<ResultGuard>()), key_count_(key_count) {
		interrupt.Check();
		if (duckdb_query(connection, sql.c_str(), &guard_->result) == DuckDBError) {
			const char *error = duckdb_result_error(&guard_->result);
			throw MarloError(error ? error : "unknown error");
		}
		for (idx_t c = 0; c < duckdb_column_count(&guard_->result); c++) {
			types_.push_back(duckdb_column_type(&guard_->result, c));
		}
	}

	// A query started and not yet run to its end: DuckDB's threads work on it while the caller does something
	// else (not with this connection), until Finish. Nothing else may run on the connection in between. A
	// `streamed` answer is read while its last rows are still being made, and holds the connection until it has
	// been read.
	struct Started {};
	Answer(Started, duckdb_connection connection, const std::string &sql, size_t key_count, const Interrupt &interrupt,
	       bool streamed = false)
	    : guard_(std::make_unique<ResultGuard>()), key_count_(key_count), pending_(std::make_unique<PendingGuard>()),
	      streamed_(streamed) {
		interrupt.Check();
		if (duckdb_prepare(connection, sql.c_str(), &pending_->prepared) == DuckDBError) {
			const char *error = duckdb_prepare_error(pending_->prepared);
			throw MarloError(error ? error : "unknown error");
		}
		if ((streamed ? duckdb_pending_prepared_streaming(pending_->prepared, &pending_->pending)
		              : duckdb_pending_prepared(pending_->prepared, &pending_->pending)) == DuckDBError) {
			const char *error = duckdb_pending_error(pending_->pending);
			throw MarloError(error ? error : "unknown error");
		}
	}
	// A statement prepared and kept by its connection (which destroys it), started as above.
	Answer(Started, duckdb_prepared_statement kept, size_t key_count, const Interrupt &interrupt)
	    : guard_(std::make_unique<ResultGuard>()), key_count_(key_count), pending_(std::make_unique<PendingGuard>()) {
		interrupt.Check();
		pending_->owns_prepared = false;
		pending_->prepared = kept;
		if (duckdb_pending_prepared(kept, &pending_->pending) == DuckDBError) {
			const char *error = duckdb_pending_error(pending_->pending);
			throw MarloError(error ? error : "unknown error");
		}
	}
	// Runs a started query to its end.
	void Finish() {
		if (!pending_) {
			return;
		}
		std::unique_ptr<PendingGuard> pending = std::move(pending_);
		if (duckdb_execute_pending(pending->pending, &guard_->result) == DuckDBError) {
			const char *error = duckdb_result_error(&guard_->result);
			throw MarloError(error ? error : "unknown error");
		}
		for (idx_t c = 0; c < duckdb_column_count(&guard_->result); c++) {
			types_.push_back(duckdb_column_type(&guard_->result, c));
		}
	}

	// Whether the keys are of `domain` (which they decide while it is undecided) and the rest are numbers this
	// engine reads exactly as DuckDB computes with them.
	bool Fits(KeyDomain &domain) const {
		for (size_t c = 0; c < types_.size(); c++) {
			if (c < key_count_) {
				domain = Join(domain, types_[c]);
				if (domain == KeyDomain::NEITHER) {
					return false;
				}
			} else if (!IsPlainNumber(types_[c])) {
				return false;
			}
		}
		return true;
	}

	// Calls `row` for each row whose keys are all present, with their ids and the numbers; answers how many
	// rows had a missing key. Reads the answer once.
	size_t Rows(KeyIds &keys, const std::function<void(const uint32_t *, const std::optional<double> *)> &row,
	            const Interrupt &interrupt) {
		size_t columns = types_.size();
		std::vector<uint32_t> ids(key_count_);
		std::vector<std::optional<double>> values(columns - key_count_);
		size_t missing = 0;
		EachChunk(columns, [&](idx_t size, const ChunkData &data, const Validity &validity) {
			for (idx_t r = 0; r < size; r++) {
				bool present = true;
				for (size_t c = 0; c < key_count_; c++) {
					if (validity[c] && !duckdb_validity_row_is_valid(validity[c], r)) {
						present = false;
						break;
					}
					if (keys.Text()) {
						auto *text = const_cast<duckdb_string_t *>(static_cast<const duckdb_string_t *>(data[c]) + r);
						ids[c] = keys.Of(std::string_view(duckdb_string_t_data(text), duckdb_string_t_length(*text)));
					} else {
						ids[c] = keys.Of(IntegerAt(data[c], types_[c], r));
					}
				}
				if (!present) {
					missing++;
					continue;
				}
				for (size_t c = key_count_; c < columns; c++) {
					values[c - key_count_] = validity[c] && !duckdb_validity_row_is_valid(validity[c], r)
					                             ? std::nullopt
					                             : std::optional<double>(NumberAt(data[c], types_[c], r));
				}
				row(ids.data(), values.data());
			}
		}, interrupt);
		return missing;
	}

	// Calls `rows` with the integer keys of the rows whose keys are all present, a chunk at a time (the
	// seconds null for a one-key answer); for answers whose keys Fits found integers. Reads the answer once.
	void IntegerRows(const std::function<void(const int64_t *, const int64_t *, size_t)> &rows,
	                 const Interrupt &interrupt) {
		std::vector<int64_t> first(duckdb_vector_size());
		std::vector<int64_t> second(key_count_ > 1 ? duckdb_vector_size() : 0);
		EachChunk(key_count_, [&](idx_t size, const ChunkData &data, const Validity &validity) {
			size_t count = 0;
			for (idx_t r = 0; r < size; r++) {
				bool present = true;
				for (size_t c = 0; c < key_count_; c++) {
					present = present && (!validity[c] || duckdb_validity_row_is_valid(validity[c], r));
				}
				if (present) {
					first[count] = IntegerAt(data[0], types_[0], r);
					if (key_count_ > 1) {
						second[count] = IntegerAt(data[1], types_[1], r);
					}
					count++;
				}
			}
			rows(first.data(), key_count_ > 1 ? second.data() : nullptr, count);
		}, interrupt);
	}

	duckdb_type TypeOf(size_t column) const {
		return types_.at(column);
	}

	duckdb_result &Result() {
		return guard_->result;
	}

private:
	using ChunkData = std::vector<const void *>;
	using Validity = std::vector<uint64_t *>;

	// Calls `chunk` with each chunk's size and the data and validity of its first `columns` columns; reads the
	// answer once.
	void EachChunk(size_t columns, const std::function<void(idx_t, const ChunkData &, const Validity &)> &chunk,
	               const Interrupt &interrupt) {
		ChunkData data(columns);
		Validity validity(columns);
		while (true) {
			duckdb_data_chunk fetched = duckdb_fetch_chunk(guard_->result);
			if (!fetched) {
				break;
			}
			for (size_t c = 0; c < columns; c++) {
				duckdb_vector vector = duckdb_data_chunk_get_vector(fetched, c);
				data[c] = duckdb_vector_get_data(vector);
				validity[c] = duckdb_vector_get_validity(vector);
			}
			try {
				chunk(duckdb_data_chunk_get_size(fetched), data, validity);
			} catch (...) {
				duckdb_destroy_data_chunk(&fetched);
				throw;
			}
			duckdb_destroy_data_chunk(&fetched);
			interrupt.Check();
		}
		// A streamed answer ends early only with an error (an interrupt among them): never read it as whole.
		interrupt.Check();
		if (const char *error = streamed_ ? duckdb_result_error(&guard_->result) : nullptr) {
			throw MarloError(error);
		}
	}

	struct PendingGuard {
		duckdb_prepared_statement prepared = nullptr;
		duckdb_pending_result pending = nullptr;
		bool owns_prepared = true;
		~PendingGuard() {
			duckdb_destroy_pending(&pending);
			if (owns_prepared) {
				duckdb_destroy_prepare(&prepared);
			}
		}
	};

	std::unique_ptr<ResultGuard> guard_;
	size_t key_count_;
	std::vector<duckdb_type> types_;
	std::unique_ptr<PendingGuard> pending_;
	bool streamed_ = false;
};

using Row = std::function<void(const uint32_t *, const std::optional<double> *)>;

std::string Quoted(const std::string &name) {
	return QuoteIdentifier(name);
}

bool ReadsStorage(const RulePlan &plan, const std::string &storage) {
	for (const auto &read : plan.reads) {
		if (read.storage == storage && !read.over_reported) {
			return true;
		}
	}
	return false;
}

// The stratum's rules split into those that do not read its storage and those with a linear form over it.
struct Split {
	const HeadPlan *head = nullptr;
	std::vector<const RulePlan *> base;
	std::vector<const RulePlan *> recursive;
};

std::optional<Split> SplitStratum(const std::vector<RulePlan> &plans, const datalog::Stratum &stratum) {
	Split split;
	for (size_t index : stratum.rules) {
		const RulePlan &plan = plans[index];
		if (plan.heads.size() != 1) {
			return std::nullopt;
		}
		const HeadPlan &head = plan.heads[0];
		if (split.head && head.target.storage != split.head->target.storage) {
			return std::nullopt;
		}
		split.head = split.head ? split.head : &head;
		if (!plan.may_read_own_head || !ReadsStorage(plan, head.target.storage)) {
			split.base.push_back(&plan);
		} else if (plan.linear_forms.size() == 1 && plan.linear_forms[0].storage == head.target.storage) {
			split.recursive.push_back(&plan);
		} else {
			return std::nullopt;
		}
	}
	if (!split.head || split.recursive.empty()) {
		return std::nullopt;
	}
	return split;
}

// ---- closures of a two-column bridge ---------------------------------------------------------------------

// Runs a statement whose result is not needed.
void Execute(duckdb_connection connection, const std::string &sql) {
	ResultGuard guard {};
	if (duckdb_query(connection, sql.c_str(), &guard.result) == DuckDBError) {
		const char *error = duckdb_result_error(&guard.result);
		throw MarloError(error ? error : "unknown error");
	}
}

// The rows of `table` in the rebuilt part (`scope`, "" for all) and outside it, as SELECTs of `columns`.
std::pair<std::string, std::string> ScopedRows(const std::string &table, const std::string &columns,
                                               const std::string &scope, const std::string &also = std::string()) {
	std::string select = "SELECT " + columns + " FROM " + table;
	std::string where = also.empty() ? std::string() : also + " AND ";
	if (scope.empty()) {
		return {select + (also.empty() ? "" : " WHERE " + also), std::string()};
	}
	return {select + " WHERE " + where + "(" + scope + ")", select + " WHERE " + where + "(" + scope + ") IS NOT TRUE"};
}

// Input answers up to this many rows are kept as read, to tell an answer that did not change at a glance.
constexpr size_t kMaxCopiedAnswer = 1000000;
// A closure larger than this is not kept between evaluations (its memory would outweigh a search).
constexpr size_t kMaxCachedPairs = 50000000;
// Input rows kept for reading only what changed, over all of a closure's queries (a kept row costs 48 to 96
// bytes); past this, the queries' answers are numbered whole at each evaluation instead.
constexpr size_t kMaxKeptInputRows = 10000000;

// Whether building the table anew (its rows moved once, its key built once from sorted rows) is cheaper than
// changing it in place. Through the key index, an inserted row costs about twice and a deleted row about
// eight times what a row of a new table does; a small change is not worth the catalog changes.
bool WorthReplacing(size_t inserted, size_t removed, size_t pairs) {
	return inserted + removed >= 10000 && 2 * inserted + 8 * removed >= pairs;
}

// Appends the pairs (ids, packed) as rows of their values.
void WritePairs(AppendedRows &rows, const std::vector<uint64_t> &pairs, const KeyIds &keys) {
	for (uint64_t pair : pairs) {
		uint32_t first = static_cast<uint32_t>(pair >> 32);
		uint32_t second = static_cast<uint32_t>(pair);
		if (keys.Text()) {
			rows.SetText(0, keys.TextAt(first));
			rows.SetText(1, keys.TextAt(second));
		} else {
			rows.SetInteger(0, keys.IntegerAt(first));
			rows.SetInteger(1, keys.IntegerAt(second));
		}
		rows.Next();
	}
}

// Puts pairs (ids, packed) in the order of their values: a long list by the ranks of all values (`rank`, made
// on first use), a short one by its own values.
void SortByValues(std::vector<uint64_t> &pairs, const KeyIds &keys, std::vector<uint32_t> &rank) {
	if (pairs.size() < 4096) {
		std::sort(pairs.begin(), pairs.end(), [&](uint64_t a, uint64_t b) {
			uint32_t a_first = static_cast<uint32_t>(a >> 32);
			uint32_t b_first = static_cast<uint32_t>(b >> 32);
			if (a_first != b_first) {
				return keys.Less(a_first, b_first);
			}
			return keys.Less(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
		});
		return;
	}
	if (rank.empty()) {
		rank = keys.Ranks();
	}
	datalog::SortByRank(pairs, rank);
}

// The two columns of values of the pairs (packed ids), in the order of the values. Pairs grouped by their first
// id, as a closure lists them, are put in order group by group: the groups by their first value, each group's
// second values sorted on its own, the groups shared among a few threads. Other pairs are sorted whole.
std::vector<RowColumn> ValueColumns(std::vector<uint64_t> pairs, bool grouped, const KeyIds &keys,
                                    std::vector<uint32_t> &rank) {
	std::vector<RowColumn> columns(2);
	for (RowColumn &column : columns) {
		column.text = keys.Text();
		if (column.text) {
			column.texts.resize(pairs.size());
		} else {
			column.integers.resize(pairs.size());
		}
	}
	auto put = [&](size_t row, uint32_t first, uint32_t second) {
		if (keys.Text()) {
			columns[0].texts[row] = keys.TextAt(first);
			columns[1].texts[row] = keys.TextAt(second);
		} else {
			columns[0].integers[row] = keys.IntegerAt(first);
			columns[1].integers[row] = keys.IntegerAt(second);
		}
	};
	if (!grouped || pairs.size() < 4096) {
		SortByValues(pairs, keys, rank);
		for (size_t row = 0; row < pairs.size(); row++) {
			put(row, static_cast<uint32_t>(pairs[row] >> 32), static_cast<uint32_t>(pairs[row]));
		}
		return columns;
	}
	if (rank.empty()) {
		rank = keys.Ranks();
	}
	// (first id, where its group begins in `pairs`), then the groups in the order of their first values.
	std::vector<std::pair<uint32_t, size_t>> groups;
	for (size_t i = 0; i < pairs.size(); i++) {
		uint32_t first = static_cast<uint32_t>(pairs[i] >> 32);
		if (groups.empty() || groups.back().first != first) {
			groups.emplace_back(first, i);
		}
	}
	std::vector<size_t> group_end(groups.size());
	for (size_t g = 0; g < groups.size(); g++) {
		group_end[g] = g + 1 < groups.size() ? groups[g + 1].second : pairs.size();
	}
	std::vector<size_t> order(groups.size());
	for (size_t g = 0; g < order.size(); g++) {
		order[g] = g;
	}
	std::sort(order.begin(), order.end(),
	          [&](size_t a, size_t b) { return rank[groups[a].first] < rank[groups[b].first]; });
	// Where each group's rows go, and which id holds each rank.
	std::vector<size_t> row_of(groups.size());
	size_t row = 0;
	for (size_t g : order) {
		row_of[g] = row;
		row += group_end[g] - groups[g].second;
	}
	std::vector<uint32_t> id_of(rank.size());
	for (uint32_t id = 0; id < rank.size(); id++) {
		id_of[rank[id]] = id;
	}
	auto fill = [&](size_t begin, size_t end) {
		std::vector<uint32_t> seconds;
		for (size_t g = begin; g < end; g++) {
			seconds.clear();
			for (size_t i = groups[g].second; i < group_end[g]; i++) {
				seconds.push_back(rank[static_cast<uint32_t>(pairs[i])]);
			}
			std::sort(seconds.begin(), seconds.end());
			for (size_t i = 0; i < seconds.size(); i++) {
				put(row_of[g] + i, groups[g].first, id_of[seconds[i]]);
			}
		}
	};
	size_t workers = std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
	if (pairs.size() < 100000 || workers < 2) {
		fill(0, groups.size());
		return columns;
	}
	// Each worker writes the rows of its own groups, found by the groups' sizes.
	std::vector<size_t> bounds = {0};
	size_t share = pairs.size() / workers + 1;
	size_t taken = 0;
	for (size_t g = 0; g < groups.size(); g++) {
		taken += group_end[g] - groups[g].second;
		if (taken >= share * bounds.size() && bounds.size() < workers) {
			bounds.push_back(g + 1);
		}
	}
	bounds.push_back(groups.size());
	std::vector<std::exception_ptr> errors(bounds.size() - 1);
	std::vector<std::thread> threads;
	for (size_t w = 0; w + 1 < bounds.size(); w++) {
		threads.emplace_back([&, w]() {
			try {
				fill(bounds[w], bounds[w + 1]);
			} catch (...) {
				errors[w] = std::current_exception();
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	for (const auto &error : errors) {
		if (error) {
			std::rethrow_exception(error);
		}
	}
	return columns;
}

// The sum of the rows a statement answers (a query, or a write that returns its rows' hashes): the count, and
// the first column (the hashes) folded.
TableSum SumOf(duckdb_connection connection, const std::string &sql) {
	ResultGuard guard {};
	if (duckdb_query(connection, sql.c_str(), &guard.result) == DuckDBError) {
		const char *error = duckdb_result_error(&guard.result);
		throw MarloError(error ? error : "unknown error");
	}
	TableSum sum;
	while (true) {
		duckdb_data_chunk chunk = duckdb_fetch_chunk(guard.result);
		if (!chunk) {
			break;
		}
		idx_t size = duckdb_data_chunk_get_size(chunk);
		auto *hashes = static_cast<const uint64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
		for (idx_t row = 0; row < size; row++) {
			sum.fold ^= hashes[row];
		}
		sum.rows += size;
		duckdb_destroy_data_chunk(&chunk);
	}
	return sum;
}

// What the sum read on the other connection answers before the sum: when its transaction began.
constexpr const char *kSideSumFirst = "txid_current(), ";

// Whether a kept closure's table is summed on `beside` (the other connection): the engine's own temporary tables
// (all named "__marlo...") are the only ones its first connection sees and the second does not, so any other
// name means the same table on both.
bool SummedBeside(InternalConnection *beside, const std::string &table) {
	return beside && ToLower(table).rfind("__marlo", 0) != 0;
}

// When the transaction open on `connection` began, on the database's counter of transaction starts and commits.
uint64_t TransactionStart(duckdb_connection connection) {
	ResultGuard guard {};
	if (duckdb_query(connection, "SELECT txid_current()", &guard.result) == DuckDBError) {
		const char *error = duckdb_result_error(&guard.result);
		throw MarloError(error ? error : "unknown error");
	}
	return duckdb_value_uint64(&guard.result, 0, 0);
}

// The sum a checksum query answered.
TableSum SumAnswered(duckdb_result &result) {
	return TableSum {duckdb_value_uint64(&result, 0, 0), duckdb_value_uint64(&result, 1, 0)};
}

TableSum Checksum(duckdb_connection connection, const std::string &table, const std::string &columns) {
	ResultGuard guard {};
	std::string sql = ChecksumSql(table, columns);
	if (duckdb_query(connection, sql.c_str(), &guard.result) == DuckDBError) {
		const char *error = duckdb_result_error(&guard.result);
		throw MarloError(error ? error : "unknown error");
	}
	return SumAnswered(guard.result);
}

// Changes up to this many rows are summed from the rows written; more, and the table is read whole again.
constexpr size_t kMaxSummedChanges = 200000;
// Changes of integer keys up to this many rows are written by statements that list them (no scratch table): a
// listed row costs DuckDB about 13 us to read, a scratch table about 1 ms in all.
constexpr size_t kMaxListedRows = 32;

// An integer key's value as a BIGINT constant.
std::string KeySql(const KeyIds &keys, uint64_t id) {
	return "CAST(" + std::to_string(keys.IntegerAt(static_cast<uint32_t>(id))) + " AS BIGINT)";
}

// The pairs (packed ids) of integer keys as a subquery of their keys, BIGINT columns col1 and col2.
std::string ListedPairs(const std::vector<uint64_t> &pairs, const KeyIds &keys) {
	std::string values;
	for (uint64_t pair : pairs) {
		values += (values.empty() ? "(" : ", (") + std::to_string(keys.IntegerAt(static_cast<uint32_t>(pair >> 32))) +
		          ", " + std::to_string(keys.IntegerAt(static_cast<uint32_t>(pair))) + ")";
	}
	return "(SELECT CAST(col1 AS BIGINT) AS col1, CAST(col2 AS BIGINT) AS col2 FROM (VALUES " + values +
	       ") AS \"__marlo_values\"(col1, col2))";
}

} // namespace

struct CachedClosure {
	// The stratum's tables and queries: an evaluation of anything else starts anew.
	std::string signature;
	KeyIds keys;
	datalog::MaintainedClosure closure;
	// What the table summed to when the closure was written; nullopt for a closure not yet written.
	std::optional<TableSum> sum;
	// The rows each input query answered when the closure was last followed, for integer keys: per rule
	// without recursion its pairs, then per recursive rule its steps and its passing sources. Empty when not
	// kept.
	std::vector<datalog::IntegerRows> rows;
	// False once the queries answered more rows than are worth keeping.
	bool keeps_rows = true;
	// Per part of `rows`, the answer that last filled it, as read (its first keys, and its second keys unless it
	// has one key), when it had at most kMaxCopiedAnswer rows: an answer that reads the same again, row for row,
	// holds the same rows. Empty where not kept; cleared with `rows`.
	std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> answers;
	// Per part of `rows`, whether its last reading found nothing gained or lost; cleared with `rows`.
	std::vector<bool> quiet;
	// Per part of `rows` read as a bridge's rows, whether the answer kept in `answers` held each row it kept at
	// most once (set whenever that answer is).
	std::vector<bool> distinct;
	// Whether the bridges of the steps read as such, and the keys of their ends, are integers this engine reads
	// (asked once): otherwise the steps run as compiled.
	std::optional<bool> bridges_fit;

	// Forgets what the queries answered when last read (kept beside `rows`, and meaningless without them).
	void ForgetAnswers() {
		answers.clear();
		quiet.clear();
		distinct.clear();
	}
};

std::shared_ptr<CachedClosure> ClosureCaches::Take(const std::string &storage) {
	std::lock_guard<std::mutex> lock(mutex_);
	auto found = closures_.find(storage);
	if (found == closures_.end()) {
		return nullptr;
	}
	std::shared_ptr<CachedClosure> closure = std::move(found->second);
	closures_.erase(found);
	return closure;
}

void ClosureCaches::Put(const std::string &storage, std::shared_ptr<CachedClosure> closure) {
	std::lock_guard<std::mutex> lock(mutex_);
	closures_[storage] = std::move(closure);
}

namespace {

// The rows of a bridge step: its two columns as they are stored.
std::string BridgeRowsSql(const datalog::BridgeStep &bridge) {
	return "SELECT " + Quoted(bridge.columns.first) + ", " + Quoted(bridge.columns.second) + " FROM " +
	       Quoted(bridge.table);
}

// The keys of a concept table, and the name of that query (a passing variable's query of the same name answers
// the same keys).
std::string MembersSql(const std::pair<std::string, std::string> &members) {
	return "SELECT " + Quoted(members.second) + " FROM " + Quoted(members.first);
}

std::string MembersKey(const std::pair<std::string, std::string> &members) {
	return "members\x01" + ToLower(members.first) + "\x01" + ToLower(members.second);
}

using AnswerCopy = std::pair<std::vector<int64_t>, std::vector<int64_t>>;

// Every row of an answer, as read: its first keys, and its second keys unless it has one key. `last` (the
// previous reading) sizes the vectors.
AnswerCopy ReadWhole(Answer &answer, const AnswerCopy &last, const Interrupt &interrupt) {
	AnswerCopy read;
	read.first.reserve(last.first.size());
	read.second.reserve(last.second.size());
	answer.IntegerRows([&](const int64_t *first, const int64_t *second, size_t count) {
		read.first.insert(read.first.end(), first, first + count);
		if (second) {
			read.second.insert(read.second.end(), second, second + count);
		}
	}, interrupt);
	return read;
}

// `copy` becomes `read` when that has at most kMaxCopiedAnswer rows, and is emptied otherwise.
void KeepCopy(AnswerCopy &copy, AnswerCopy &&read) {
	copy = {};
	if (read.first.size() <= kMaxCopiedAnswer) {
		copy = std::move(read);
	}
}

// Reads a bridge's rows into `rows`, the kept rows whose ends are both in the keys of their concepts
// (`first_ends`, `second_ends`), calling `changed` for each row gained or lost. `copy` holds the bridge's rows as
// last read, and `distinct` whether the rows kept appeared there once each: then, with the keys of the ends
// unchanged, only the rows between the longest common start and end of the two readings are looked at (rows
// appended or deleted in place leave the rest in order). Answers whether the rows kept appear once each in this
// reading; `copy` becomes this reading when it has at most kMaxCopiedAnswer rows.
bool ReadBridgeRows(Answer &answer, datalog::IntegerRows &rows, AnswerCopy &copy, bool distinct,
                    const datalog::IntegerRows &first_ends, const datalog::IntegerRows &second_ends, bool ends_moved,
                    const std::function<void(int64_t, int64_t)> &changed, const Interrupt &interrupt) {
	AnswerCopy read = ReadWhole(answer, copy, interrupt);
	std::vector<int64_t> &firsts = read.first;
	std::vector<int64_t> &seconds = read.second;
	auto member = [&](int64_t first, int64_t second) {
		return first_ends.Contains(first, 0) && second_ends.Contains(second, 0);
	};
	bool compared = !ends_moved && distinct && !copy.first.empty();
	if (compared) {
		size_t old_size = copy.first.size();
		size_t new_size = firsts.size();
		size_t start = std::min(
		    std::mismatch(firsts.begin(), firsts.end(), copy.first.begin(), copy.first.end()).first - firsts.begin(),
		    std::mismatch(seconds.begin(), seconds.end(), copy.second.begin(), copy.second.end()).first -
		        seconds.begin());
		size_t end = 0;
		while (end < old_size - start && end < new_size - start &&
		       firsts[new_size - 1 - end] == copy.first[old_size - 1 - end] &&
		       seconds[new_size - 1 - end] == copy.second[old_size - 1 - end]) {
			end++;
		}
		// Each row kept appeared once in the last reading: one that left the middle is gone, unless it comes back.
		for (size_t i = start; i < old_size - end && compared; i++) {
			int64_t first = copy.first[i];
			int64_t second = copy.second[i];
			if (member(first, second)) {
				compared = rows.Remove(first, second);
				changed(first, second);
			}
		}
		for (size_t i = start; i < new_size - end && compared; i++) {
			if (member(firsts[i], seconds[i])) {
				distinct = rows.Add(firsts[i], seconds[i]) && distinct;
				changed(firsts[i], seconds[i]);
			}
		}
	}
	if (!compared) {
		// Every row read again (also when the rows kept turned out not to be what the copy says).
		rows.Begin();
		size_t kept = 0;
		std::vector<int64_t> first(duckdb_vector_size());
		std::vector<int64_t> second(duckdb_vector_size());
		for (size_t at = 0; at < firsts.size();) {
			size_t count = 0;
			for (; at < firsts.size() && count < first.size(); at++) {
				if (member(firsts[at], seconds[at])) {
					first[count] = firsts[at];
					second[count] = seconds[at];
					count++;
				}
			}
			kept += count;
			rows.ReadMany(first.data(), second.data(), count, [&](size_t i) { changed(first[i], second[i]); });
		}
		rows.Lost(changed);
		distinct = kept == rows.Size();
	}
	KeepCopy(copy, std::move(read));
	return distinct;
}

// What the answers of a kept closure's queries gained and lost since the closure was last followed, read
// against the rows kept then (integer keys): only rows that changed are numbered. Each query runs while the
// answer before it is read; a query named like another (a rule's rows and a step of the same relationship) runs
// once, and its reading serves both. The sum of `table` (its columns `columns`) goes into `sum`: read on `side`
// (another connection) while the queries run, when that reading is known to see what `connection` sees,
// otherwise on `connection` while the last answer is read; `known`, when given, is that sum as the caller read
// it in this transaction, and nothing sums the table here. Pairs are in the closure's order (source first);
// nullopt when an answer does not fit the closure's keys.
std::optional<datalog::ClosureChange> ReadChange(duckdb_connection connection, InternalConnection *side,
                                                 CachedClosure &cached, const Split &split, bool mirrored,
                                                 KeyDomain &domain, const std::string &table,
                                                 const std::string &columns, const std::optional<TableSum> &known,
                                                 TableSum &sum, const Interrupt &interrupt) {
	KeyIds &keys = cached.keys;
	const datalog::MaintainedClosure &closure = cached.closure;
	auto pair_of = [&](int64_t first, int64_t second) {
		uint32_t a = keys.Of(first);
		uint32_t b = keys.Of(second);
		return mirrored ? datalog::PackPair(b, a) : datalog::PackPair(a, b);
	};
	// The queries to run, each with the parts (in the order of cached.rows: the rules without recursion, then
	// per recursive rule its steps and passes, then the keys of bridge ends) its answer serves. A step read as a
	// bridge's rows (`bridge`) answers the bridge's two columns, and its parts hold the rows whose ends are in the
	// kept rows of the parts `ends` (the keys of each end's concept table).
	struct Query {
		std::string sql;
		size_t columns;
		std::vector<size_t> parts;
		const datalog::BridgeStep *bridge = nullptr;
		std::pair<size_t, size_t> ends;
	};
	std::vector<Query> queries;
	std::map<std::string, size_t> named;
	size_t parts = 0;
	// Adds a part and answers the query serving it.
	auto add = [&](const std::string &sql, size_t columns, const std::string &key) -> size_t {
		size_t part = parts++;
		if (!key.empty()) {
			auto found = named.find(key);
			if (found != named.end()) {
				queries[found->second].parts.push_back(part);
				return found->second;
			}
			named.emplace(key, queries.size());
		}
		queries.push_back({sql, columns, {part}});
		return queries.size() - 1;
	};
	for (const RulePlan *plan : split.base) {
		add(datalog::HeadRowsSql(*plan, plan->heads[0]), 2, plan->rows_key);
	}
	if (!cached.bridges_fit) {
		bool fit = true;
		for (const RulePlan *plan : split.recursive) {
			const std::optional<datalog::BridgeStep> &bridge = plan->linear_forms[0].step_bridge;
			for (const std::string &sql : bridge ? std::vector<std::string> {BridgeRowsSql(*bridge),
			                                                                 MembersSql(bridge->first_members),
			                                                                 MembersSql(bridge->second_members)}
			                                     : std::vector<std::string>()) {
				for (const ColumnShape &column : Columns(connection, sql)) {
					fit = fit && IsIntegerKey(column.type);
				}
			}
		}
		cached.bridges_fit = fit;
	}
	std::vector<size_t> bridged;
	for (const RulePlan *plan : split.recursive) {
		const LinearForm &form = plan->linear_forms[0];
		size_t step = add(form.step_sql, 2, form.step_key);
		if (form.step_bridge && *cached.bridges_fit && !queries[step].bridge) {
			// Queries of equal names answer the same rows: the bridge's serves them all.
			queries[step].bridge = &*form.step_bridge;
			queries[step].sql = BridgeRowsSql(*form.step_bridge);
			bridged.push_back(step);
		}
		add(form.pass_sql, 1, form.pass_members.first.empty() ? std::string() : MembersKey(form.pass_members));
	}
	// The keys of each bridge end's concept, after every part above (a passing variable's may serve).
	for (size_t step : bridged) {
		const datalog::BridgeStep &bridge = *queries[step].bridge;
		size_t first_part = parts;
		add(MembersSql(bridge.first_members), 1, MembersKey(bridge.first_members));
		size_t second_part = parts;
		add(MembersSql(bridge.second_members), 1, MembersKey(bridge.second_members));
		queries[step].ends = {first_part, second_part};
	}
	cached.rows.resize(parts);
	// Answers that did not change when last read first (likely read at a glance, against their copies), then
	// smaller answers first (by their last size): an answer is read while the next query runs, the largest while
	// the table is summed, the longest query, or, streamed, while it is made. A bridge's rows come after the keys
	// of its ends.
	cached.answers.resize(cached.rows.size());
	cached.quiet.resize(cached.rows.size(), false);
	cached.distinct.resize(cached.rows.size(), false);
	std::stable_sort(queries.begin(), queries.end(), [&](const Query &a, const Query &b) -> bool {
		if ((a.bridge != nullptr) != (b.bridge != nullptr)) {
			return b.bridge != nullptr;
		}
		if (cached.quiet[a.parts[0]] != cached.quiet[b.parts[0]]) {
			return static_cast<bool>(cached.quiet[a.parts[0]]);
		}
		return cached.rows[a.parts[0]].Size() < cached.rows[b.parts[0]].Size();
	});
	size_t inputs = queries.size();
	// The sum read on the other connection, by a statement it keeps prepared (so that its running is the one
	// transaction it begins), and when this connection's transaction began.
	std::string side_sql = ChecksumSql(table, columns, kSideSumFirst);
	duckdb_prepared_statement side_statement = nullptr;
	if (known) {
		side = nullptr;
	}
	if (side) {
		std::string error;
		side_statement = side->Prepared(side_sql, error);
	}
	std::unique_ptr<Answer> side_sum;
	uint64_t began = side_statement ? TransactionStart(connection) : 0;
	if (!side_statement) {
		side = nullptr;
		if (!known) {
			queries.push_back({ChecksumSql(table, columns), 0, {}});
		}
	}
	// The sum starts once this connection's first two queries have: DuckDB's threads then take theirs first (the
	// sum, on every thread, would otherwise hold back the small first query).
	bool side_started = false;
	auto start_side = [&]() {
		if (side && !side_started) {
			side_started = true;
			try {
				side_sum = std::make_unique<Answer>(Answer::Started {}, side_statement, 0, interrupt);
			} catch (const MarloError &) {
				// Not summed there (see below).
			}
		}
	};
	// Per part, the part whose kept rows hold its answer.
	std::vector<size_t> holder(parts);
	size_t bases = split.base.size();
	size_t rules = split.recursive.size();
	// A start pair may come from several rules: it is gained when the first of them derives it, lost with
	// the last.
	std::vector<uint64_t> touched;
	std::vector<std::vector<uint64_t>> touched_edges(rules);
	std::vector<std::vector<uint32_t>> touched_sources(rules);
	// Where a part's fresh and lost rows go, as (first, second) keys; the keys of bridge ends go nowhere.
	auto changed_row = [&](size_t part, int64_t first, int64_t second) {
		if (part >= bases + 2 * rules) {
			return;
		} else if (part < bases) {
			touched.push_back(pair_of(first, second));
		} else if ((part - bases) % 2 == 0) {
			touched_edges[(part - bases) / 2].push_back(pair_of(first, second));
		} else {
			touched_sources[(part - bases) / 2].push_back(keys.Of(first));
		}
	};
	// Per part, whether this reading changed its rows.
	std::vector<bool> moved(parts, false);
	// The last query is streamed (read as it is made) when the sum runs on the other connection; a bridge's rows
	// are kept as read, so never streamed.
	auto streamed = [&](size_t q) { return side && q + 1 == queries.size() && !queries[q].bridge; };
	std::unique_ptr<Answer> answer = std::make_unique<Answer>(Answer::Started {}, connection, queries[0].sql,
	                                                          queries[0].columns, interrupt, streamed(0));
	if (queries.size() == 1) {
		start_side();
	}
	answer->Finish();
	for (size_t q = 0; q < inputs; q++) {
		std::unique_ptr<Answer> next;
		if (q + 1 < queries.size()) {
			// The last answer, when no query follows it here, is read while it is being made.
			next = std::make_unique<Answer>(Answer::Started {}, connection, queries[q + 1].sql, queries[q + 1].columns,
			                                interrupt, streamed(q + 1));
		}
		start_side();
		if (!answer->Fits(domain)) {
			return std::nullopt;
		}
		// The rows of the first part served hold the answer for all of them.
		const std::vector<size_t> &served = queries[q].parts;
		datalog::IntegerRows &rows = cached.rows[served[0]];
		bool quiet = true;
		auto changed = [&](int64_t first, int64_t second) {
			quiet = false;
			for (size_t part : served) {
				changed_row(part, first, second);
			}
		};
		auto &copy = cached.answers[served[0]];
		if (queries[q].bridge) {
			const Query &query = queries[q];
			cached.distinct[served[0]] =
			    ReadBridgeRows(*answer, rows, copy, cached.distinct[served[0]], cached.rows[holder[query.ends.first]],
			                   cached.rows[holder[query.ends.second]],
			                   moved[query.ends.first] || moved[query.ends.second], changed, interrupt);
		} else if (streamed(q)) {
			// Streamed: read as it is made, without a copy.
			rows.Begin();
			answer->IntegerRows([&](const int64_t *first, const int64_t *second, size_t count) {
				rows.ReadMany(first, second, count, [&](size_t i) { changed(first[i], second ? second[i] : 0); });
			}, interrupt);
			rows.Lost(changed);
			copy = {};
		} else {
			AnswerCopy read = ReadWhole(*answer, copy, interrupt);
			const std::vector<int64_t> &firsts = read.first;
			const std::vector<int64_t> &seconds = read.second;
			// The same rows in the same order as the answer that filled the kept rows: nothing changed.
			if (firsts.empty() || read != copy) {
				rows.Begin();
				// A vector's worth at a time, as the answer came: the kept rows grow only by what is new.
				for (size_t at = 0; at < firsts.size(); at += duckdb_vector_size()) {
					const int64_t *first = firsts.data() + at;
					const int64_t *second = seconds.empty() ? nullptr : seconds.data() + at;
					rows.ReadMany(first, second, std::min<size_t>(duckdb_vector_size(), firsts.size() - at),
					              [&](size_t i) { changed(first[i], second ? second[i] : 0); });
				}
				rows.Lost(changed);
				KeepCopy(copy, std::move(read));
			}
		}
		cached.quiet[served[0]] = quiet;
		for (size_t part : served) {
			moved[part] = !quiet;
			holder[part] = served[0];
			if (part != served[0]) {
				cached.rows[part].Clear();
			}
		}
		if (next) {
			next->Finish();
			answer = std::move(next);
		}
	}
	if (known) {
		sum = *known;
	} else if (side) {
		bool same_rows = false;
		TableSum beside_sum;
		try {
			if (!side_sum) {
				throw MarloError("the sum did not start");
			}
			side_sum->Finish();
			duckdb_result &result = side_sum->Result();
			// Transactions take their start from the counter that commits take theirs from: the other connection's
			// began right after this one's only if no transaction began or committed in between, and then both
			// see the same committed rows (this transaction has written nothing to the table yet).
			same_rows = duckdb_value_uint64(&result, 0, 0) == began + 1;
			beside_sum = TableSum {duckdb_value_uint64(&result, 1, 0), duckdb_value_uint64(&result, 2, 0)};
		} catch (const MarloError &) {
			// The kept statement no longer runs (its table gone, say): summed here instead, prepared afresh next time.
			side->Forget(side_sql);
		}
		side_sum.reset();
		if (same_rows) {
			sum = beside_sum;
		} else {
			sum = Checksum(connection, table, columns);
		}
	} else {
		sum = SumAnswered(answer->Result());
	}

	datalog::ClosureChange change;
	datalog::Normalise(touched);
	for (uint64_t pair : touched) {
		uint32_t source = static_cast<uint32_t>(pair >> 32);
		uint32_t reached = static_cast<uint32_t>(pair);
		int64_t first = keys.IntegerAt(mirrored ? reached : source);
		int64_t second = keys.IntegerAt(mirrored ? source : reached);
		bool now = false;
		for (size_t part = 0; part < bases && !now; part++) {
			now = cached.rows[holder[part]].Contains(first, second);
		}
		if (now != closure.HasStart(pair)) {
			(now ? change.added_starts : change.removed_starts).push_back(pair);
		}
	}
	change.added_steps.resize(rules);
	change.removed_steps.resize(rules);
	change.added_passes.resize(rules);
	change.removed_passes.resize(rules);
	for (size_t r = 0; r < rules; r++) {
		const datalog::IntegerRows &edges = cached.rows[holder[bases + 2 * r]];
		datalog::Normalise(touched_edges[r]);
		for (uint64_t edge : touched_edges[r]) {
			bool now = edges.Contains(keys.IntegerAt(static_cast<uint32_t>(mirrored ? edge : edge >> 32)),
			                          keys.IntegerAt(static_cast<uint32_t>(mirrored ? edge >> 32 : edge)));
			if (now != closure.HasStep(r, edge)) {
				(now ? change.added_steps[r] : change.removed_steps[r]).push_back(edge);
			}
		}
		const datalog::IntegerRows &sources = cached.rows[holder[bases + 2 * r + 1]];
		datalog::Normalise(touched_sources[r]);
		for (uint32_t id : touched_sources[r]) {
			bool now = sources.Contains(keys.IntegerAt(id), 0);
			if (now != closure.HasPass(r, id)) {
				(now ? change.added_passes[r] : change.removed_passes[r]).push_back(id);
			}
		}
	}
	return change;
}

// `upkeep`, when given, is what the evaluation knows of the bridge's table and its record of derived rows, and
// hears what this rebuild left.
bool EvaluateClosure(duckdb_connection connection, InternalConnection *beside, ClosureCaches &caches,
                     const Split &split, const std::string &scope, StoredStorage *upkeep,
                     const Interrupt &interrupt) {
	const WriteTarget &target = split.head->target;
	LinearForm::Kind kind = split.recursive.front()->linear_forms[0].kind;
	for (const RulePlan *plan : split.recursive) {
		if (plan->linear_forms[0].kind != kind || plan->semiring) {
			return false;
		}
	}
	for (const RulePlan *plan : split.base) {
		if (plan->semiring) {
			return false;
		}
	}
	// Growing sources mirrors growing targets: read every pair turned around.
	bool mirrored = kind == LinearForm::Kind::EXTEND_SOURCE;
	std::string table = Quoted(target.table);
	std::string from_column = Quoted(target.columns[0]);
	std::string to_column = Quoted(target.columns[1]);
	std::string both = from_column + ", " + to_column;
	auto stored = ScopedRows(table, both, scope);
	// Without a scope the whole table is rebuilt: a closure kept from the last evaluation of this stratum
	// spares reading the table and searching again, if the table still holds what that evaluation wrote.
	std::string signature = table + "\n" + both + (mirrored ? "\nmirrored" : "");
	for (const RulePlan *plan : split.base) {
		signature += "\n" + datalog::HeadRowsSql(*plan, plan->heads[0]);
	}
	for (const RulePlan *plan : split.recursive) {
		const LinearForm &form = plan->linear_forms[0];
		signature += "\n" + form.step_sql + "\n" + form.pass_sql;
		if (form.step_bridge) {
			signature += "\n" + BridgeRowsSql(*form.step_bridge) + "\n" + MembersSql(form.step_bridge->first_members) +
			             "\n" + MembersSql(form.step_bridge->second_members);
		}
	}
	std::shared_ptr<CachedClosure> cached = caches.Take(target.storage);
	// The table's sum as the evaluation read it before this stratum (which has written nothing since), summed in
	// the kept closure's way.
	std::optional<TableSum> found;
	if (upkeep && upkeep->found && upkeep->columns == target.columns) {
		found = upkeep->found;
	}
	// What the table sums to now, when a kept closure holds it.
	std::optional<TableSum> sum;
	// A closure kept with the rows its queries answered reads what those answers gained and lost (the table's
	// sum is read with them, and a table that no longer sums to what the closure wrote throws that reading
	// away); otherwise every row is read and numbered, and with integer keys the rows are kept for the next
	// evaluation.
	std::optional<datalog::ClosureChange> change;
	if (cached && scope.empty() && cached->signature == signature && cached->sum && !cached->rows.empty()) {
		KeyDomain kept = cached->keys.Text() ? KeyDomain::TEXT : KeyDomain::INTEGER;
		TableSum now;
		auto read = [&](InternalConnection *side) {
			return ReadChange(connection, side, *cached, split, mirrored, kept, table, both, found, now, interrupt);
		};
		change = !found && SummedBeside(beside, target.table)
		             ? beside->WithConnection([&](duckdb_connection) { return read(beside); })
		             : read(nullptr);
		if (!change) {
			return false;
		}
		sum = now;
	} else if (cached && scope.empty() && cached->signature == signature) {
		sum = found ? *found : Checksum(connection, table, both);
	}
	if (cached && (!sum || sum != cached->sum)) {
		cached.reset();
		sum.reset();
		change.reset();
	}
	KeyDomain domain = cached ? (cached->keys.Text() ? KeyDomain::TEXT : KeyDomain::INTEGER) : KeyDomain::UNDECIDED;
	bool follows_rows = change.has_value();
	std::vector<std::pair<Answer, datalog::StartKind>> starts;
	std::vector<std::pair<Answer, Answer>> steps;
	if (!follows_rows) {
		// A table found without a row has none to start from (a first evaluation's).
		if (!cached && !(found && found->rows == 0)) {
			starts.emplace_back(Answer(connection, stored.first, 2, interrupt), datalog::StartKind::PREVIOUS);
		}
		if (!stored.second.empty()) {
			starts.emplace_back(Answer(connection, stored.second, 2, interrupt), datalog::StartKind::KEPT);
		}
		for (const RulePlan *plan : split.base) {
			starts.emplace_back(Answer(connection, datalog::HeadRowsSql(*plan, plan->heads[0]), 2, interrupt),
			                    datalog::StartKind::DERIVED);
		}
		for (const RulePlan *plan : split.recursive) {
			const LinearForm &form = plan->linear_forms[0];
			steps.emplace_back(Answer(connection, form.step_sql, 2, interrupt),
			                   Answer(connection, form.pass_sql, 1, interrupt));
		}
		for (auto &start : starts) {
			if (!start.first.Fits(domain)) {
				return false;
			}
		}
		for (auto &step : steps) {
			if (!step.first.Fits(domain) || !step.second.Fits(domain)) {
				return false;
			}
		}
	}

	if (!cached) {
		cached = std::make_shared<CachedClosure>(CachedClosure {signature, KeyIds(domain), {}, std::nullopt});
	}
	KeyIds &keys = cached->keys;
	if (!follows_rows) {
		cached->ForgetAnswers();
	}
	if (!follows_rows && scope.empty() && !keys.Text() && cached->keeps_rows) {
		cached->rows.assign(split.base.size() + 2 * split.recursive.size(), datalog::IntegerRows());
	} else if (!follows_rows) {
		cached->rows.clear();
	}
	bool keep_rows = !change && !cached->rows.empty();
	datalog::ClosureStart start;
	size_t derived = 0;
	for (auto &part : starts) {
		datalog::IntegerRows *kept =
		    keep_rows && part.second == datalog::StartKind::DERIVED ? &cached->rows[derived++] : nullptr;
		size_t missing = part.first.Rows(keys, [&](const uint32_t *ids, const std::optional<double> *) {
			start.from.push_back(ids[mirrored ? 1 : 0]);
			start.to.push_back(ids[mirrored ? 0 : 1]);
			start.kind.push_back(part.second);
			if (kept) {
				kept->Read(keys.IntegerAt(ids[0]), keys.IntegerAt(ids[1]));
			}
		}, interrupt);
		if (missing > 0 && part.second == datalog::StartKind::PREVIOUS) {
			// A row with a missing end is in no fixpoint: the rebuild drops it.
			found.reset();
			Execute(connection, "DELETE FROM " + table + " WHERE (" + from_column + " IS NULL OR " + to_column +
			                        " IS NULL)" + (scope.empty() ? "" : " AND (" + scope + ")"));
		}
	}
	std::vector<std::vector<uint32_t>> step_from(steps.size());
	std::vector<std::vector<uint32_t>> step_to(steps.size());
	std::vector<std::vector<uint32_t>> passing(steps.size());
	for (size_t r = 0; r < steps.size(); r++) {
		datalog::IntegerRows *kept_edges = keep_rows ? &cached->rows[split.base.size() + 2 * r] : nullptr;
		datalog::IntegerRows *kept_sources = keep_rows ? &cached->rows[split.base.size() + 2 * r + 1] : nullptr;
		// EXTEND_TARGET steps are (b, c); EXTEND_SOURCE steps are (c, a), read as (a, c).
		steps[r].first.Rows(keys, [&](const uint32_t *ids, const std::optional<double> *) {
			step_from[r].push_back(ids[mirrored ? 1 : 0]);
			step_to[r].push_back(ids[mirrored ? 0 : 1]);
			if (kept_edges) {
				kept_edges->Read(keys.IntegerAt(ids[0]), keys.IntegerAt(ids[1]));
			}
		}, interrupt);
		steps[r].second.Rows(keys, [&](const uint32_t *ids, const std::optional<double> *) {
			passing[r].push_back(ids[0]);
			if (kept_sources) {
				kept_sources->Read(keys.IntegerAt(ids[0]), 0);
			}
		}, interrupt);
	}
	size_t ids = keys.Size();
	// The pairs the table gains and loses, as ids in the order of the table's two columns.
	std::vector<uint64_t> inserted;
	std::vector<uint64_t> removed;
	auto oriented = [mirrored](uint32_t source, uint32_t reached) {
		return mirrored ? datalog::PackPair(reached, source) : datalog::PackPair(source, reached);
	};
	auto insert = [&](uint32_t source, uint32_t reached) { inserted.push_back(oriented(source, reached)); };
	auto remove = [&](uint32_t source, uint32_t reached) { removed.push_back(oriented(source, reached)); };
	// Whether the table held nothing of the closure, all of which it gains.
	bool all_new = false;
	// Every pair of the closure, in the table's column order.
	auto all_pairs = [&]() {
		std::vector<uint64_t> pairs = cached->closure.AllPairs();
		if (mirrored) {
			for (uint64_t &pair : pairs) {
				pair = (pair << 32) | (pair >> 32);
			}
		}
		return pairs;
	};
	size_t budget = std::max<size_t>(64, ids / 20);
	if (scope.empty()) {
		datalog::ClosureInputs inputs;
		bool followed = false;
		if (change) {
			// The kept closure is good (the table sums to what it wrote): it follows the change, or builds anew
			// from its inputs so changed.
			followed = cached->closure.Follow(ids, *change, budget, insert, remove, interrupt);
			if (!followed) {
				inputs = cached->closure.InputsAfter(*change);
			}
		} else {
			for (size_t i = 0; i < start.from.size(); i++) {
				if (start.kind[i] == datalog::StartKind::DERIVED) {
					inputs.starts.push_back(datalog::PackPair(start.from[i], start.to[i]));
				}
			}
			datalog::Normalise(inputs.starts);
			inputs.steps.resize(steps.size());
			inputs.passes.resize(steps.size());
			for (size_t r = 0; r < steps.size(); r++) {
				for (size_t i = 0; i < step_from[r].size(); i++) {
					inputs.steps[r].push_back(datalog::PackPair(step_from[r][i], step_to[r][i]));
				}
				datalog::Normalise(inputs.steps[r]);
				inputs.passes[r] = std::move(passing[r]);
				datalog::Normalise(inputs.passes[r]);
			}
			followed = cached->sum.has_value() && cached->closure.Update(ids, inputs, budget, insert, remove, interrupt);
		}
		if (!followed) {
			std::vector<uint64_t> held;
			if (cached->sum) {
				// The closure kept was good, but following the change is no cheaper: what it wrote is read.
				Answer previous(connection, stored.first, 2, interrupt);
				if (!previous.Fits(domain)) {
					return false;
				}
				previous.Rows(keys, [&](const uint32_t *ids, const std::optional<double> *) {
					held.push_back(datalog::PackPair(ids[mirrored ? 1 : 0], ids[mirrored ? 0 : 1]));
				}, interrupt);
				ids = keys.Size();
			} else {
				for (size_t i = 0; i < start.from.size(); i++) {
					if (start.kind[i] == datalog::StartKind::PREVIOUS) {
						held.push_back(datalog::PackPair(start.from[i], start.to[i]));
					}
				}
			}
			cached->closure.Build(ids, std::move(inputs), [](uint32_t, uint32_t) {}, interrupt);
			if (held.empty()) {
				// Every pair is new: they are listed only if the table is changed in place.
				all_new = true;
			} else {
				cached->closure.Compare(std::move(held), insert, remove);
			}
		}
	} else {
		std::vector<datalog::ClosureRule> rules(steps.size());
		for (size_t r = 0; r < rules.size(); r++) {
			rules[r].step = datalog::Adjacency(ids, step_from[r], step_to[r]);
			rules[r].passes.assign(ids, false);
			for (uint32_t id : passing[r]) {
				rules[r].passes[id] = true;
			}
		}
		datalog::ExtendTargets(ids, start, rules, insert, remove, interrupt);
	}
	std::vector<uint32_t> rank;
	duckdb_type key_type = keys.Text() ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT;
	size_t gained = all_new ? cached->closure.Pairs() : inserted.size();
	bool replaced = false;
	if (scope.empty() && WorthReplacing(gained, removed.size(), cached->closure.Pairs())) {
		std::optional<ReplaceableTable> replaceable =
		    FindReplaceableTable(connection, target.table, target.columns[0], target.columns[1]);
		if (replaceable) {
			std::string appended_type = keys.Text() ? "VARCHAR" : "BIGINT";
			bool own_types = replaceable->first_type == appended_type && replaceable->second_type == appended_type;
			std::vector<uint64_t> pairs;
			std::vector<RowColumn> columns;
			if (own_types) {
				// Unless turned around, the closure lists its pairs grouped by their first id.
				columns = ValueColumns(all_pairs(), !mirrored, keys, rank);
				columns[0].name = from_column;
				columns[1].name = to_column;
			} else {
				pairs = all_pairs();
				SortByValues(pairs, keys, rank);
			}
			replaced = ReplaceTable(connection, *replaceable, [&](const std::string &name) {
				if (own_types) {
					// Many rows of the table's own types: read by DuckDB's parallel scan, in key order.
					InsertColumns(connection, QuoteIdentifier(name), columns);
					return;
				}
				AppendedRows rows(connection, "__marlo_datalog_inserted", {key_type, key_type});
				WritePairs(rows, pairs, keys);
				rows.Finish("INSERT INTO " + QuoteIdentifier(name) + " (" + from_column + ", " + to_column +
				            ") SELECT col1, col2 FROM " + rows.Table());
			});
		}
	}
	if (!replaced) {
		if (all_new) {
			inserted = all_pairs();
		}
		// In key order: the table's primary key index takes sorted keys far faster than keys in search order.
		SortByValues(removed, keys, rank);
		SortByValues(inserted, keys, rank);
		if (!sum && found && scope.empty()) {
			// The table as found, whatever the closure kept made of it.
			sum = found;
		}
		// A small change keeps the table's sum from the rows it writes, which the writes answer.
		bool summed = sum && inserted.size() + removed.size() <= kMaxSummedChanges;
		// The record of the rows derived into the table, changed by the same rows when it holds the rows of the
		// table as found less the facts (which the closure holds, so that it neither gains nor loses one).
		std::string record = upkeep && upkeep->RecordFollows() && scope.empty() ? Quoted(upkeep->record) : "";
		std::string returning = summed ? " RETURNING " + RowHashSql(both) : std::string();
		// The rows of a small change of integer keys are listed in the statements; others go through a scratch
		// table. `statement` is handed the rows' source and the name that qualifies their columns.
		bool listed = !keys.Text() && inserted.size() + removed.size() <= kMaxListedRows;
		// `statement` is handed the table to write, `into` the record (when it changes too).
		using Statement = std::function<std::string(const std::string &, const std::string &, const std::string &)>;
		auto write = [&](const std::vector<uint64_t> &pairs, const std::string &scratch, const Statement &statement) {
			std::string source;
			std::string name;
			std::unique_ptr<AppendedRows> rows;
			if (listed) {
				name = "\"__marlo_rows\"";
				source = ListedPairs(pairs, keys) + " AS " + name;
			} else {
				rows = std::make_unique<AppendedRows>(connection, scratch, std::vector<duckdb_type> {key_type, key_type});
				WritePairs(*rows, pairs, keys);
				rows->Close();
				source = rows->Table();
				name = rows->Table();
			}
			TableSum written = SumOf(connection, statement(table, source, name) + returning);
			if (!record.empty()) {
				Execute(connection, statement(record, source, name));
			}
			return written;
		};
		if (!removed.empty()) {
			// One pair of integer keys is matched by its values: DuckDB then reads only the parts of the table whose
			// value ranges hold them, where a join with the listed row reads the whole table.
			auto one_pair = [&](const std::string &into) {
				return "DELETE FROM " + into + " WHERE " + from_column + " = " + KeySql(keys, removed[0] >> 32) +
				       " AND " + to_column + " = " + KeySql(keys, removed[0] & 0xffffffffu);
			};
			TableSum lost;
			if (listed && removed.size() == 1) {
				lost = SumOf(connection, one_pair(table) + returning);
				if (!record.empty()) {
					Execute(connection, one_pair(record));
				}
			} else {
				lost = write(removed, "__marlo_datalog_removed",
				             [&](const std::string &into, const std::string &rows, const std::string &as) {
					             return "DELETE FROM " + into + " USING " + rows + " WHERE " + into + "." +
					                    from_column + " = " + as + ".col1 AND " + into + "." + to_column + " = " + as +
					                    ".col2";
				             });
			}
			if (sum) {
				sum->rows -= lost.rows;
				sum->fold ^= lost.fold;
			}
		}
		if (!inserted.empty()) {
			TableSum won = write(inserted, "__marlo_datalog_inserted",
			                     [&](const std::string &into, const std::string &rows, const std::string &) {
				                     return "INSERT INTO " + into + " (" + both + ") SELECT col1, col2 FROM " + rows;
			                     });
			if (sum) {
				sum->rows += won.rows;
				sum->fold ^= won.fold;
			}
		}
		if (!summed) {
			sum.reset();
		}
		if (upkeep && !record.empty()) {
			upkeep->record_changed = true;
		}
	} else {
		sum.reset();
	}
	size_t kept_rows = 0;
	for (const auto &rows : cached->rows) {
		kept_rows += rows.Size();
	}
	if (kept_rows > kMaxKeptInputRows) {
		cached->rows.clear();
		cached->ForgetAnswers();
		cached->keeps_rows = false;
	}
	if (scope.empty() && upkeep) {
		upkeep->left = sum;
	}
	if (scope.empty() && cached->closure.Pairs() <= kMaxCachedPairs) {
		cached->sum = sum ? *sum : Checksum(connection, table, both);
		if (upkeep) {
			upkeep->left = cached->sum;
		}
		if (SummedBeside(beside, target.table)) {
			// The next evaluation sums the table on the other connection, by a statement it must not prepare
			// then: preparing begins and commits a transaction there, after this connection's began, and the
			// sum, no longer known to see what this connection sees, would be read a second time here.
			try {
				beside->WithConnection([&](duckdb_connection) {
					std::string error;
					beside->Prepared(ChecksumSql(table, both, kSideSumFirst), error);
					return 0;
				});
			} catch (const MarloError &) {
				// Not prepared: the next evaluation prepares it, and sums here.
			}
		}
		caches.Put(target.storage, std::move(cached));
	}
	return true;
}

// ---- semiring values of a column -------------------------------------------------------------------------

std::optional<datalog::Multiplication> MultiplicationOf(const std::string &op) {
	if (op == "+") {
		return datalog::Multiplication::ADD;
	}
	if (op == "*") {
		return datalog::Multiplication::MULTIPLY;
	}
	if (op == "least") {
		return datalog::Multiplication::LEAST;
	}
	if (op == "greatest") {
		return datalog::Multiplication::GREATEST;
	}
	return std::nullopt;
}

bool EvaluateValues(duckdb_connection connection, const Split &split, const std::string &scope,
                    int64_t iteration_cap, const Interrupt &interrupt) {
	const WriteTarget &target = split.head->target;
	const datalog::Semiring *semiring = nullptr;
	for (size_t i = 0; i < split.base.size() + split.recursive.size(); i++) {
		const RulePlan *plan = i < split.base.size() ? split.base[i] : split.recursive[i - split.base.size()];
		if (!plan->semiring) {
			return false;
		}
		semiring = semiring ? semiring : &*plan->semiring;
	}
	std::string addition_name = semiring->AddAggregate();
	datalog::Addition addition;
	if (addition_name == "min") {
		addition = datalog::Addition::MIN;
	} else if (addition_name == "max") {
		addition = datalog::Addition::MAX;
	} else if (addition_name == "sum") {
		addition = datalog::Addition::SUM;
	} else {
		return false;
	}
	for (const RulePlan *plan : split.recursive) {
		const LinearForm &form = plan->linear_forms[0];
		if (form.kind != LinearForm::Kind::VALUE || !MultiplicationOf(form.op) ||
		    (!form.aggregate.empty() && form.aggregate != addition_name)) {
			return false;
		}
	}
	for (const RulePlan *plan : split.base) {
		// A base head's own aggregate must agree with the addition that folds its derivations again.
		const std::string &aggregate = plan->heads[0].aggregate;
		if (!aggregate.empty() && aggregate != addition_name) {
			return false;
		}
	}
	std::string table = Quoted(target.table);
	std::string key = Quoted(target.key_column);
	std::string column = Quoted(target.column);
	KeyDomain domain = KeyDomain::UNDECIDED;
	auto stored = ScopedRows(table, key + ", " + column, scope, column + " IS NOT NULL");
	std::vector<Answer> stored_answers;
	for (const auto &part : {stored.first, stored.second}) {
		if (!part.empty()) {
			stored_answers.emplace_back(connection, part, 1, interrupt);
		}
	}
	// The stored values must be DOUBLE, so that arithmetic here is the column's own; derived values become
	// DOUBLE as they would on their way into the column.
	if (stored_answers.front().TypeOf(1) != DUCKDB_TYPE_DOUBLE) {
		return false;
	}
	std::vector<Answer> base_answers;
	for (const RulePlan *plan : split.base) {
		std::optional<std::string> sql = AsNumbers(connection, datalog::HeadRowsSql(*plan, plan->heads[0]), 1);
		if (!sql) {
			return false;
		}
		base_answers.emplace_back(connection, *sql, 1, interrupt);
	}
	std::vector<Answer> step_answers;
	for (const RulePlan *plan : split.recursive) {
		std::optional<std::string> sql = AsNumbers(connection, plan->linear_forms[0].step_sql, 2);
		if (!sql) {
			return false;
		}
		step_answers.emplace_back(connection, *sql, 2, interrupt);
	}
	for (auto *answers : {&stored_answers, &base_answers, &step_answers}) {
		for (const auto &answer : *answers) {
			if (!answer.Fits(domain)) {
				return false;
			}
		}
	}

	KeyIds keys(domain);
	// (id, value, kept): the values before the rebuild; only kept ones seed the fixpoint.
	std::vector<std::tuple<uint32_t, double, bool>> stored_rows;
	for (size_t part = 0; part < stored_answers.size(); part++) {
		size_t missing = stored_answers[part].Rows(keys, [&](const uint32_t *ids, const std::optional<double> *values) {
			stored_rows.emplace_back(ids[0], *values[0], part == 1);
		}, interrupt);
		if (missing > 0 && scope.empty()) {
			// A value without a key is in no fixpoint: the rebuild clears it.
			Execute(connection, "UPDATE " + table + " SET " + column + " = NULL WHERE " + key + " IS NULL AND " +
			                        column + " IS NOT NULL");
		}
	}
	std::vector<std::pair<uint32_t, double>> base;
	for (auto &answer : base_answers) {
		answer.Rows(keys, [&](const uint32_t *ids, const std::optional<double> *values) {
			if (values[0]) {
				base.emplace_back(ids[0], *values[0]);
			}
		}, interrupt);
	}
	std::vector<datalog::ValueRule> rules(step_answers.size());
	for (size_t r = 0; r < rules.size(); r++) {
		rules[r].op = *MultiplicationOf(split.recursive[r]->linear_forms[0].op);
		step_answers[r].Rows(keys, [&](const uint32_t *ids, const std::optional<double> *values) {
			rules[r].from.push_back(ids[0]);
			rules[r].to.push_back(ids[1]);
			rules[r].factor.push_back(values[0]);
		}, interrupt);
	}
	size_t ids = keys.Size();
	std::vector<std::optional<double>> before(ids);
	std::vector<std::optional<double>> kept(ids);
	std::vector<bool> twice(ids, false);
	for (const auto &row : stored_rows) {
		uint32_t id = std::get<0>(row);
		twice[id] = twice[id] || before[id].has_value();
		before[id] = std::get<1>(row);
		if (std::get<2>(row)) {
			kept[id] = std::get<1>(row);
		}
	}
	std::vector<std::optional<double>> values = datalog::SolveValues(
	    ids, addition, semiring->name == "real", kept, base, rules, iteration_cap, semiring->name, interrupt);

	// Only the values that change are written; a key held by two rows is written whatever it was.
	duckdb_type key_type = keys.Text() ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT;
	AppendedRows out(connection, "__marlo_datalog_values", {key_type, DUCKDB_TYPE_DOUBLE});
	for (uint32_t id = 0; id < ids; id++) {
		bool same = values[id].has_value() == before[id].has_value() &&
		            (!values[id] || *values[id] == *before[id] || (std::isnan(*values[id]) && std::isnan(*before[id])));
		if (same && !twice[id]) {
			continue;
		}
		if (keys.Text()) {
			out.SetText(0, keys.TextAt(id));
		} else {
			out.SetInteger(0, keys.IntegerAt(id));
		}
		if (values[id]) {
			out.SetDouble(1, *values[id]);
		} else {
			out.SetNull(1);
		}
		out.Next();
	}
	std::string rows = out.Table();
	out.Finish("UPDATE " + table + " SET " + column + " = " + rows + ".col2 FROM " + rows + " WHERE " + table + "." +
	           key + " = " + rows + ".col1");
	return true;
}

} // namespace

const char *CoverageName(Coverage coverage) {
	switch (coverage) {
	case Coverage::ALL:
		return "all";
	case Coverage::BOUND_SOURCES:
		return "bound_sources";
	case Coverage::NARROWED:
		return "narrowed";
	}
	return "narrowed";
}

std::optional<Coverage> EvaluateNativeStratum(duckdb_connection connection, InternalConnection *beside,
                                              ClosureCaches &caches, const std::vector<RulePlan> &plans,
                                              const datalog::Stratum &stratum, int64_t iteration_cap,
                                              std::vector<StoredStorage> &stored, const Interrupt &interrupt) {
	if (!stratum.recursive) {
		return std::nullopt;
	}
	std::optional<Split> split = SplitStratum(plans, stratum);
	if (!split) {
		return std::nullopt;
	}
	std::string scope = datalog::RebuildScope(plans, stratum, split->head->target.storage);
	bool done = false;
	switch (split->head->target.kind) {
	case WriteTarget::Kind::BRIDGE: {
		StoredStorage *upkeep = nullptr;
		for (auto &storage : stored) {
			upkeep = storage.target.storage == split->head->target.storage ? &storage : upkeep;
		}
		done = EvaluateClosure(connection, beside, caches, *split, scope, upkeep, interrupt);
		break;
	}
	case WriteTarget::Kind::COLUMN:
		done = EvaluateValues(connection, *split, scope, iteration_cap, interrupt);
		break;
	case WriteTarget::Kind::ENTITY:
		break;
	}
	if (!done) {
		return std::nullopt;
	}
	bool narrowed = false;
	for (size_t rule : stratum.rules) {
		narrowed = narrowed || !plans[rule].magic_sets.empty();
	}
	if (!narrowed) {
		return Coverage::ALL;
	}
	// With every writer narrowed (a scope), the magic filter on a closure's passing source restricts its
	// sources and nothing it reads.
	bool extends_targets = split->head->target.kind == WriteTarget::Kind::BRIDGE &&
	                       split->recursive.front()->linear_forms[0].kind == LinearForm::Kind::EXTEND_TARGET;
	return !scope.empty() && extends_targets ? Coverage::BOUND_SOURCES : Coverage::NARROWED;
}

} // namespace glue
} // namespace marlo
