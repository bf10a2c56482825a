#include "duckdb/datalog_native.hpp"

#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/common/text.hpp"
#include "marlo/datalog/native_fixpoint.hpp"
#include "marlo/datalog/program_sql.hpp"

#include <deque>
#include <functional>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
		auto found = integers_.emplace(value, static_cast<uint32_t>(integer_values_.size()));
		if (found.second) {
			integer_values_.push_back(value);
		}
		return found.first->second;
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

private:
	bool text_;
	std::unordered_map<int64_t, uint32_t> integers_;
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

// Runs `sql` (key columns first, then DOUBLE value columns) and calls `row` for each row whose keys are all
// present, with their ids and the values.
void ReadRows(duckdb_connection connection, const std::string &sql, size_t key_count, size_t value_count,
              KeyIds &keys, const std::function<void(const uint32_t *, const std::optional<double> *)> &row,
              const Interrupt &interrupt) {
	interrupt.Check();
	ResultGuard guard {};
	if (duckdb_query(connection, sql.c_str(), &guard.result) == DuckDBError) {
		const char *error = duckdb_result_error(&guard.result);
		throw MarloError(error ? error : "unknown error");
	}
	std::vector<uint32_t> ids(key_count);
	std::vector<std::optional<double>> values(value_count);
	while (true) {
		duckdb_data_chunk chunk = duckdb_fetch_chunk(guard.result);
		if (!chunk) {
			break;
		}
		idx_t size = duckdb_data_chunk_get_size(chunk);
		std::vector<void *> data(key_count + value_count);
		std::vector<uint64_t *> validity(key_count + value_count);
		for (size_t c = 0; c < key_count + value_count; c++) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
			data[c] = duckdb_vector_get_data(vector);
			validity[c] = duckdb_vector_get_validity(vector);
		}
		for (idx_t r = 0; r < size; r++) {
			bool present = true;
			for (size_t c = 0; c < key_count && present; c++) {
				if (validity[c] && !duckdb_validity_row_is_valid(validity[c], r)) {
					present = false;
					break;
				}
				if (keys.Text()) {
					duckdb_string_t &text = static_cast<duckdb_string_t *>(data[c])[r];
					ids[c] = keys.Of(std::string_view(duckdb_string_t_data(&text), duckdb_string_t_length(text)));
				} else {
					ids[c] = keys.Of(static_cast<int64_t *>(data[c])[r]);
				}
			}
			if (!present) {
				continue;
			}
			for (size_t v = 0; v < value_count; v++) {
				size_t c = key_count + v;
				values[v] = validity[c] && !duckdb_validity_row_is_valid(validity[c], r)
				                ? std::nullopt
				                : std::optional<double>(static_cast<double *>(data[c])[r]);
			}
			row(ids.data(), values.data());
		}
		duckdb_destroy_data_chunk(&chunk);
		interrupt.Check();
	}
}

// Rows gathered into a scratch table of the engine's connection, chunk by chunk, and then handed to one
// statement that reads them as "__marlo_datalog_rows" (columns col1, col2, ...).
class AppendedRows {
public:
	AppendedRows(duckdb_connection connection, const std::vector<duckdb_type> &types) : connection_(connection) {
		std::string columns;
		for (size_t i = 0; i < types.size(); i++) {
			columns += std::string(i ? ", " : "") + "col" + std::to_string(i + 1) + " " + TypeName(types[i]);
		}
		Run("CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(kTable) + " (" + columns + ")");
		if (duckdb_appender_create_ext(connection, "temp", "main", kTable, &appender_) == DuckDBError) {
			Fail();
		}
		std::vector<duckdb_logical_type> logical;
		for (duckdb_type type : types) {
			logical.push_back(duckdb_create_logical_type(type));
		}
		chunk_ = duckdb_create_data_chunk(logical.data(), logical.size());
		for (auto &type : logical) {
			duckdb_destroy_logical_type(&type);
		}
		Point();
	}
	AppendedRows(const AppendedRows &) = delete;
	AppendedRows &operator=(const AppendedRows &) = delete;
	~AppendedRows() {
		if (chunk_) {
			duckdb_destroy_data_chunk(&chunk_);
		}
		if (appender_) {
			duckdb_appender_destroy(&appender_);
		}
	}

	void SetInteger(size_t column, int64_t value) {
		static_cast<int64_t *>(data_[column])[size_] = value;
	}
	void SetText(size_t column, const std::string &value) {
		duckdb_vector_assign_string_element_len(vectors_[column], size_, value.data(), value.size());
	}
	void SetDouble(size_t column, double value) {
		static_cast<double *>(data_[column])[size_] = value;
	}
	// Ends the row being set.
	void Next() {
		if (++size_ == duckdb_vector_size()) {
			Flush();
		}
	}
	// Hands the rows to `statement`, which reads them from the scratch table.
	void Finish(const std::string &statement) {
		Flush();
		if (duckdb_appender_close(appender_) == DuckDBError) {
			Fail();
		}
		Run(statement);
	}

	static constexpr const char *kTable = "__marlo_datalog_rows";

private:
	static std::string TypeName(duckdb_type type) {
		switch (type) {
		case DUCKDB_TYPE_BIGINT:
			return "BIGINT";
		case DUCKDB_TYPE_DOUBLE:
			return "DOUBLE";
		default:
			return "VARCHAR";
		}
	}
	void Run(const std::string &sql) {
		ResultGuard guard {};
		if (duckdb_query(connection_, sql.c_str(), &guard.result) == DuckDBError) {
			const char *error = duckdb_result_error(&guard.result);
			throw MarloError(error ? error : "unknown error");
		}
	}
	void Point() {
		idx_t columns = duckdb_data_chunk_get_column_count(chunk_);
		vectors_.resize(columns);
		data_.resize(columns);
		for (idx_t c = 0; c < columns; c++) {
			vectors_[c] = duckdb_data_chunk_get_vector(chunk_, c);
			data_[c] = duckdb_vector_get_data(vectors_[c]);
		}
	}
	void Flush() {
		if (size_ == 0) {
			return;
		}
		duckdb_data_chunk_set_size(chunk_, size_);
		if (duckdb_append_data_chunk(appender_, chunk_) == DuckDBError) {
			Fail();
		}
		duckdb_data_chunk_reset(chunk_);
		Point();
		size_ = 0;
	}
	[[noreturn]] void Fail() {
		const char *error = appender_ ? duckdb_appender_error(appender_) : nullptr;
		throw MarloError(error ? error : "could not write the evaluation's rows");
	}

	duckdb_connection connection_;
	duckdb_appender appender_ = nullptr;
	duckdb_data_chunk chunk_ = nullptr;
	std::vector<duckdb_vector> vectors_;
	std::vector<void *> data_;
	idx_t size_ = 0;
};

std::string Quoted(const std::string &name) {
	return QuoteIdentifier(name);
}

// The query `sql` with its first `key_count` columns read as keys of the domain and the rest as DOUBLE, or
// nullopt when a column's type does not fit (keys outside the domain, values that are not numbers).
std::optional<std::string> Reading(duckdb_connection connection, const std::string &sql, size_t key_count,
                                   KeyDomain &domain) {
	std::vector<ColumnShape> columns = Columns(connection, sql);
	std::set<std::string> names;
	for (const auto &shape : columns) {
		names.insert(ToLower(shape.name));
	}
	if (names.size() != columns.size()) {
		return std::nullopt;
	}
	std::string select;
	for (size_t c = 0; c < columns.size(); c++) {
		std::string column = "\"__q\"." + QuoteIdentifier(columns[c].name);
		duckdb_type type = columns[c].type;
		if (c < key_count) {
			domain = Join(domain, type);
			if (domain == KeyDomain::NEITHER) {
				return std::nullopt;
			}
			select += (c ? ", " : "") + (domain == KeyDomain::INTEGER ? "CAST(" + column + " AS BIGINT)" : column);
		} else {
			if (!IsNumeric(type)) {
				return std::nullopt;
			}
			select += ", CAST(" + column + " AS DOUBLE)";
		}
	}
	return "SELECT " + select + " FROM (" + sql + ") AS \"__q\"";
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

bool EvaluateClosure(duckdb_connection connection, const Split &split, const Interrupt &interrupt) {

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
	std::string stored_sql = "SELECT " + Quoted(target.columns[0]) + ", " + Quoted(target.columns[1]) + " FROM " + table;
	KeyDomain domain = KeyDomain::UNDECIDED;
	std::vector<std::string> base_sql;
	std::optional<std::string> reading = Reading(connection, stored_sql, 2, domain);
	if (!reading) {
		return false;
	}
	stored_sql = *reading;
	for (const RulePlan *plan : split.base) {
		reading = Reading(connection, datalog::HeadRowsSql(*plan, plan->heads[0]), 2, domain);
		if (!reading) {
			return false;
		}
		base_sql.push_back(*reading);
	}
	std::vector<std::pair<std::string, std::string>> rule_sql;
	for (const RulePlan *plan : split.recursive) {
		const LinearForm &form = plan->linear_forms[0];
		std::optional<std::string> step = Reading(connection, form.step_sql, 2, domain);
		std::optional<std::string> pass = step ? Reading(connection, form.pass_sql, 1, domain) : std::nullopt;
		if (!step || !pass) {
			return false;
		}
		rule_sql.emplace_back(*step, *pass);
	}

	KeyIds keys(domain);
	datalog::ClosureStart start;
	auto add_start = [&](const uint32_t *ids, bool stored) {
		start.from.push_back(ids[mirrored ? 1 : 0]);
		start.to.push_back(ids[mirrored ? 0 : 1]);
		start.stored.push_back(stored);
	};
	ReadRows(connection, stored_sql, 2, 0, keys, [&](const uint32_t *ids, const std::optional<double> *) {
		add_start(ids, true);
	}, interrupt);
	for (const auto &sql : base_sql) {
		ReadRows(connection, sql, 2, 0, keys, [&](const uint32_t *ids, const std::optional<double> *) {
			add_start(ids, false);
		}, interrupt);
	}
	std::vector<std::vector<uint32_t>> step_from(rule_sql.size());
	std::vector<std::vector<uint32_t>> step_to(rule_sql.size());
	std::vector<std::vector<uint32_t>> passing(rule_sql.size());
	for (size_t r = 0; r < rule_sql.size(); r++) {
		// EXTEND_TARGET steps are (b, c); EXTEND_SOURCE steps are (c, a), read as (a, c).
		ReadRows(connection, rule_sql[r].first, 2, 0, keys, [&](const uint32_t *ids, const std::optional<double> *) {
			step_from[r].push_back(ids[mirrored ? 1 : 0]);
			step_to[r].push_back(ids[mirrored ? 0 : 1]);
		}, interrupt);
		ReadRows(connection, rule_sql[r].second, 1, 0, keys, [&](const uint32_t *ids, const std::optional<double> *) {
			passing[r].push_back(ids[0]);
		}, interrupt);
	}
	size_t ids = keys.Size();
	std::vector<datalog::ClosureRule> rules(rule_sql.size());
	for (size_t r = 0; r < rules.size(); r++) {
		rules[r].step = datalog::Adjacency(ids, step_from[r], step_to[r]);
		rules[r].passes.assign(ids, false);
		for (uint32_t id : passing[r]) {
			rules[r].passes[id] = true;
		}
	}

	duckdb_type key_type = keys.Text() ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT;
	AppendedRows out(connection, {key_type, key_type});
	auto set = [&](size_t column, uint32_t id) {
		if (keys.Text()) {
			out.SetText(column, keys.TextAt(id));
		} else {
			out.SetInteger(column, keys.IntegerAt(id));
		}
	};
	datalog::ExtendTargets(ids, start, rules, [&](uint32_t source, uint32_t reached) {
		set(0, mirrored ? reached : source);
		set(1, mirrored ? source : reached);
		out.Next();
	}, interrupt);
	out.Finish("INSERT INTO " + table + " (" + Quoted(target.columns[0]) + ", " + Quoted(target.columns[1]) +
	           ") SELECT col1, col2 FROM " + QuoteIdentifier(AppendedRows::kTable));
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

bool EvaluateValues(duckdb_connection connection, const Split &split, int64_t iteration_cap,
                    const Interrupt &interrupt) {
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
	// The stored values must be DOUBLE, so that arithmetic here is the column's own.
	std::vector<ColumnShape> column_types = Columns(connection, "SELECT " + key + ", " + column + " FROM " + table);
	if (column_types.size() != 2 || column_types[1].type != DUCKDB_TYPE_DOUBLE) {
		return false;
	}
	KeyDomain domain = KeyDomain::UNDECIDED;
	std::optional<std::string> stored_sql =
	    Reading(connection, "SELECT " + key + ", " + column + " FROM " + table + " WHERE " + column + " IS NOT NULL",
	            1, domain);
	if (!stored_sql) {
		return false;
	}
	std::vector<std::string> base_sql;
	for (const RulePlan *plan : split.base) {
		std::optional<std::string> reading = Reading(connection, datalog::HeadRowsSql(*plan, plan->heads[0]), 1, domain);
		if (!reading) {
			return false;
		}
		base_sql.push_back(*reading);
	}
	std::vector<std::string> step_sql;
	for (const RulePlan *plan : split.recursive) {
		std::optional<std::string> reading = Reading(connection, plan->linear_forms[0].step_sql, 2, domain);
		if (!reading) {
			return false;
		}
		step_sql.push_back(*reading);
	}

	KeyIds keys(domain);
	std::vector<std::pair<uint32_t, double>> stored_rows;
	ReadRows(connection, *stored_sql, 1, 1, keys, [&](const uint32_t *ids, const std::optional<double> *values) {
		stored_rows.emplace_back(ids[0], *values[0]);
	}, interrupt);
	std::vector<std::pair<uint32_t, double>> base;
	for (const auto &sql : base_sql) {
		ReadRows(connection, sql, 1, 1, keys, [&](const uint32_t *ids, const std::optional<double> *values) {
			if (values[0]) {
				base.emplace_back(ids[0], *values[0]);
			}
		}, interrupt);
	}
	std::vector<datalog::ValueRule> rules(step_sql.size());
	for (size_t r = 0; r < rules.size(); r++) {
		rules[r].op = *MultiplicationOf(split.recursive[r]->linear_forms[0].op);
		ReadRows(connection, step_sql[r], 2, 1, keys, [&](const uint32_t *ids, const std::optional<double> *values) {
			rules[r].from.push_back(ids[0]);
			rules[r].to.push_back(ids[1]);
			rules[r].factor.push_back(values[0]);
		}, interrupt);
	}
	size_t ids = keys.Size();
	std::vector<std::optional<double>> stored(ids);
	for (const auto &row : stored_rows) {
		stored[row.first] = row.second;
	}
	std::vector<std::optional<double>> values =
	    datalog::SolveValues(ids, addition, semiring->name == "real", stored, base, rules, iteration_cap,
	                         semiring->name, interrupt);

	duckdb_type key_type = keys.Text() ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT;
	AppendedRows out(connection, {key_type, DUCKDB_TYPE_DOUBLE});
	for (uint32_t id = 0; id < ids; id++) {
		if (!values[id] || (stored[id] && !(*stored[id] != *values[id]))) {
			continue;
		}
		if (keys.Text()) {
			out.SetText(0, keys.TextAt(id));
		} else {
			out.SetInteger(0, keys.IntegerAt(id));
		}
		out.SetDouble(1, *values[id]);
		out.Next();
	}
	std::string rows = QuoteIdentifier(AppendedRows::kTable);
	out.Finish("UPDATE " + table + " SET " + column + " = " + rows + ".col2 FROM " + rows + " WHERE " + table + "." +
	           key + " = " + rows + ".col1");
	return true;
}

} // namespace

bool EvaluateNativeStratum(duckdb_connection connection, const std::vector<RulePlan> &plans,
                           const datalog::Stratum &stratum, int64_t iteration_cap, const Interrupt &interrupt) {
	if (!stratum.recursive) {
		return false;
	}
	std::optional<Split> split = SplitStratum(plans, stratum);
	if (!split) {
		return false;
	}
	switch (split->head->target.kind) {
	case WriteTarget::Kind::BRIDGE:
		return EvaluateClosure(connection, *split, interrupt);
	case WriteTarget::Kind::COLUMN:
		return EvaluateValues(connection, *split, iteration_cap, interrupt);
	case WriteTarget::Kind::ENTITY:
		return false;
	}
	return false;
}

} // namespace glue
} // namespace marlo
