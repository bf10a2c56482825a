// tabfm_classify / tabfm_regress(train_view, target, test :=, model :=, features :=, opts :=).
// Bind checks the call against the two views' columns; the scan's start reads the context rows and
// builds the learner; each output chunk is one chunk of the test view, its feature columns copied
// through unchanged (the caller joins predictions back on one of them) beside the predictions.
#include "tabfm_functions.hpp"

#include "handles.hpp"
#include "marlo/capi/registration.hpp"
#include "tabfm/learner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tabfm {

namespace {

// The shared connections this thread is running a statement on: a view that itself called the
// stand-in would otherwise wait on its own turn forever.
thread_local std::vector<const SharedConnection *> running_on_thread;

} // namespace

// Runs one statement and fills result, turning a DuckDB error into a TabfmError that starts with
// what. The thread check has to come before the lock, because std::mutex is not recursive and a
// nested call would block on itself.
void SharedConnection::Run(const std::string &sql, Result &result, const std::string &what) {
	if (std::find(running_on_thread.begin(), running_on_thread.end(), this) != running_on_thread.end()) {
		throw TabfmError("anofox_tabfm: " + what + ": a view read by tabfm_classify or tabfm_regress cannot call them");
	}
	// Held until the query is done, so statements from different scans take turns and Release
	// cannot close the handle under one. duckdb_query materializes its rows, so callers fetch
	// chunks later without this lock.
	std::lock_guard<std::mutex> turn(mutex_);
	if (!handle_) {
		throw TabfmError("anofox_tabfm: " + what +
		                 ": the extension's connection to this database was released (tabfm_release); close every "
		                 "connection to the database and open it again");
	}
	// Entered before the query so that a nested call on this thread finds it, and removed before
	// the error check so that the throw below leaves no stale entry behind.
	running_on_thread.push_back(this);
	duckdb_state state = duckdb_query(handle_, sql.c_str(), result.get());
	running_on_thread.pop_back();
	if (state == DuckDBError) {
		const char *error = duckdb_result_error(result.get());
		throw TabfmError("anofox_tabfm: " + what + ": " + (error ? error : "unknown error"));
	}
}

// Closes the connection once the statement holding the mutex has finished. A second call finds
// handle_ null and does nothing; any later Run throws.
void SharedConnection::Release() {
	if (std::find(running_on_thread.begin(), running_on_thread.end(), this) != running_on_thread.end()) {
		throw TabfmError("anofox_tabfm: a view read by tabfm_classify or tabfm_regress cannot release the connection");
	}
	std::lock_guard<std::mutex> turn(mutex_);
	if (handle_) {
		duckdb_disconnect(&handle_);
		handle_ = nullptr;
	}
}

namespace {

// Serves both as the default when model is not given and as the one name PlanCall accepts.
constexpr const char *kKnownModel = "tabicl-v2";
// Sent by the estimator so that every prediction carries its row's id back; an identifier says
// nothing about the target, so the learner leaves it out of the distance.
constexpr const char *kRowIdColumn = "__tabicl_rowid";
// The seed matters only when context_rows is below the number of labelled rows, since otherwise
// nothing is sampled.
constexpr uint64_t kDefaultSeed = 42;

using marlo::capi::DeleteAs;

// Attached to each table function at registration and read back in Bind; classify is what tells
// the two functions apart from there on.
struct FunctionInfo {
	std::shared_ptr<SharedConnection> reader;
	bool classify;
	std::string name;
};

// One output column, and an input of the learner if learned is set. When it is not set, kind and
// the two SQL expressions keep their defaults and are not read.
struct FeatureColumn {
	std::string name;
	bool learned = false;
	FeatureKind kind = FeatureKind::kCategorical;
	// The views get separate expressions because their types may differ within one kind, such as
	// DATE in one and TIMESTAMP in the other.
	std::string train_sql;
	std::string test_sql;
};

// What Bind works out and Init and Produce only read. The order of features sets both the order of
// the passed-through result columns and the learner's feature slots.
struct CallPlan {
	std::shared_ptr<SharedConnection> reader;
	bool classify = true;
	std::string train_view;
	std::string test_view;
	std::string target;
	std::vector<FeatureColumn> features;
	uint64_t seed = kDefaultSeed;
	// Unset means every labelled row of the train view becomes context.
	std::optional<size_t> context_rows;
};

// State of one scan: the test view's result, which Produce uses up chunk by chunk, and one
// learner, the classifier or the regressor according to the plan's classify.
struct ScanState {
	Result test_rows;
	std::unique_ptr<Classifier> classifier;
	std::unique_ptr<Regressor> regressor;
};

// Doubles embedded quotes, so a"b becomes "a""b". The whole text is one identifier: s.v is looked
// up as a name with a dot in it, not as v in schema s.
std::string QuoteIdentifier(const std::string &name) {
	std::string out = "\"";
	for (char c : name) {
		out += c;
		if (c == '"') {
			out += '"';
		}
	}
	return out + "\"";
}

// Quotes a value for the error messages, doubling embedded quotes: it's becomes 'it''s'.
std::string QuoteText(const std::string &text) {
	std::string out = "'";
	for (char c : text) {
		out += c;
		if (c == '\'') {
			out += '\'';
		}
	}
	return out + "'";
}

struct ColumnInfo {
	std::string name;
	duckdb_type type;
};

// LIMIT 0 yields names and types without reading rows. Only type ids are kept, which is enough for
// KindOf but drops details such as a DECIMAL's width and scale.
std::vector<ColumnInfo> ColumnsOf(SharedConnection &connection, const std::string &view, const std::string &role) {
	Result result;
	connection.Run("SELECT * FROM " + QuoteIdentifier(view) + " LIMIT 0", result,
	               "cannot read the " + role + " view " + QuoteText(view));
	std::vector<ColumnInfo> columns;
	for (idx_t c = 0; c < duckdb_column_count(result.get()); c++) {
		columns.push_back({duckdb_column_name(result.get(), c), duckdb_column_type(result.get(), c)});
	}
	return columns;
}

// Compares exactly, so Age and age are different names here. The pointer aims into columns and
// lasts only while that vector is left unchanged; null means no match.
const ColumnInfo *Find(const std::vector<ColumnInfo> &columns, const std::string &name) {
	for (const ColumnInfo &column : columns) {
		if (column.name == name) {
			return &column;
		}
	}
	return nullptr;
}

// How a column's values reach the learner: numbers (temporal values as epoch seconds) or text.
FeatureKind KindOf(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_DECIMAL:
	case DUCKDB_TYPE_DATE:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
		return FeatureKind::kNumeric;
	// Everything not listed is compared as text, including VARCHAR, TIME and nested types.
	default:
		return FeatureKind::kCategorical;
	}
}

// Builds the SQL that reduces a column to DOUBLE or VARCHAR, the two layouts ReadFeature can read.
// Its cases must agree with KindOf: each type that is numeric there has to come out as DOUBLE
// here.
std::string EncodedSelect(const std::string &column, duckdb_type type) {
	std::string quoted = QuoteIdentifier(column);
	switch (type) {
	case DUCKDB_TYPE_DATE:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
		// The inner cast brings dates and all timestamp precisions to one type before epoch, so
		// DATE '1970-01-02' and the matching midnight timestamp both give 86400.
		return "CAST(epoch(CAST(" + quoted + " AS TIMESTAMP)) AS DOUBLE)";
	case DUCKDB_TYPE_TIMESTAMP_TZ:
		// Takes the epoch directly, because a cast to TIMESTAMP would go through the session's
		// time zone and shift the value.
		return "CAST(epoch(" + quoted + ") AS DOUBLE)";
	default:
		return KindOf(type) == FeatureKind::kNumeric ? "CAST(" + quoted + " AS DOUBLE)"
		                                             : "CAST(" + quoted + " AS VARCHAR)";
	}
}

// Returns nullopt for a null value and leaves the meaning to the caller: PlanCall falls back to
// kKnownModel for model and throws for test.
std::optional<std::string> TextParameter(duckdb_bind_info info, const char *name) {
	Value value(duckdb_bind_get_named_parameter(info, name));
	if (value.IsNull()) {
		return std::nullopt;
	}
	return value.Text();
}

// Accepts text only if strtoll consumes it to the end, so 12x is refused. With allow_negative,
// zero and negative numbers pass too, and a negative one wraps: -1 becomes 2^64 - 1, which is
// still a usable seed.
uint64_t ParseCount(const std::string &key, const std::string &text, bool allow_negative) {
	// strtoll sets errno on overflow but does not clear it, so an old ERANGE would otherwise
	// refuse a good number.
	errno = 0;
	char *end = nullptr;
	long long parsed = std::strtoll(text.c_str(), &end, 10);
	// Empty text needs its own test, since strtoll then leaves end on the terminator and the check
	// of *end alone would let it through as 0.
	if (text.empty() || *end != '\0' || errno == ERANGE || (!allow_negative && parsed < 1)) {
		throw TabfmError("anofox_tabfm: opts " + QuoteText(key) + " must be " +
		                 (allow_negative ? "an integer" : "a positive integer") + ", got " + QuoteText(text));
	}
	return static_cast<uint64_t>(parsed);
}

void ReadOptions(duckdb_bind_info info, CallPlan &plan) {
	Value opts(duckdb_bind_get_named_parameter(info, "opts"));
	if (opts.IsNull()) {
		return;
	}
	for (idx_t i = 0; i < duckdb_get_map_size(opts.get()); i++) {
		Value key(duckdb_get_map_key(opts.get(), i));
		Value value(duckdb_get_map_value(opts.get(), i));
		// A null value counts as not given, so the plan keeps its default for that option.
		if (key.IsNull() || value.IsNull()) {
			continue;
		}
		std::string name = key.Text();
		if (name == "seed") {
			plan.seed = ParseCount(name, value.Text(), true);
		} else if (name == "context_rows") {
			plan.context_rows = static_cast<size_t>(ParseCount(name, value.Text(), false));
		}
		// Other options of the full extension tune its networks; the stand-in has none to tune.
	}
}

// Without a list, takes the test view's columns in view order minus the target. A given list is
// returned as it stands, even if it is empty or names the target; PlanCall does the checking.
std::vector<std::string> FeatureNames(duckdb_bind_info info, const std::vector<ColumnInfo> &test_columns,
                                      const std::string &target) {
	Value list(duckdb_bind_get_named_parameter(info, "features"));
	std::vector<std::string> names;
	if (list.IsNull()) {
		for (const ColumnInfo &column : test_columns) {
			if (column.name != target) {
				names.push_back(column.name);
			}
		}
		return names;
	}
	for (idx_t i = 0; i < duckdb_get_list_size(list.get()); i++) {
		Value item(duckdb_get_list_child(list.get(), i));
		if (item.IsNull()) {
			throw TabfmError("anofox_tabfm: features must not hold NULL");
		}
		names.push_back(item.Text());
	}
	return names;
}

// Checks the whole call before any row is read, then declares the result columns. Arguments and
// options come first, then the columns of both views, then each feature against them.
std::unique_ptr<CallPlan> PlanCall(duckdb_bind_info info, const FunctionInfo &function) {
	auto plan = std::make_unique<CallPlan>();
	plan->reader = function.reader;
	plan->classify = function.classify;
	Value train(duckdb_bind_get_parameter(info, 0));
	Value target(duckdb_bind_get_parameter(info, 1));
	if (train.IsNull() || target.IsNull()) {
		throw TabfmError("anofox_tabfm: " + function.name + " needs a train view name and a target column name");
	}
	plan->train_view = train.Text();
	plan->target = target.Text();
	std::string model = TextParameter(info, "model").value_or(kKnownModel);
	if (model != kKnownModel) {
		throw TabfmError("anofox_tabfm: unknown model " + QuoteText(model));
	}
	std::optional<std::string> test = TextParameter(info, "test");
	if (!test) {
		throw TabfmError("anofox_tabfm: " + function.name + " needs test := '<view of the rows to predict>'");
	}
	plan->test_view = *test;
	ReadOptions(info, *plan);

	SharedConnection &connection = *plan->reader;
	std::vector<ColumnInfo> train_columns = ColumnsOf(connection, plan->train_view, "train");
	std::vector<ColumnInfo> test_columns = ColumnsOf(connection, plan->test_view, "test");
	const ColumnInfo *target_column = Find(train_columns, plan->target);
	if (!target_column) {
		throw TabfmError("anofox_tabfm: the target " + QuoteText(plan->target) + " is not a column of the train view " +
		                 QuoteText(plan->train_view));
	}
	// Classification skips this check because BuildLearner reads its target as VARCHAR, whatever
	// the type.
	if (!plan->classify && KindOf(target_column->type) != FeatureKind::kNumeric) {
		throw TabfmError("anofox_tabfm: tabfm_regress needs a numeric target; " + QuoteText(plan->target) +
		                 " is not numeric");
	}

	std::vector<std::string> names = FeatureNames(info, test_columns, plan->target);
	for (const std::string &name : names) {
		// These names are added after the features below, so a feature with one of them would give
		// two result columns the same name. tabfm_regress has no proba column and lets that name
		// through.
		if (name == "yhat" || name == "yhat_score" || (plan->classify && name == "proba")) {
			throw TabfmError("anofox_tabfm: the feature " + QuoteText(name) + " has the name of a result column");
		}
		if (std::count(names.begin(), names.end(), name) > 1) {
			throw TabfmError("anofox_tabfm: the feature " + QuoteText(name) + " is listed twice");
		}
		const ColumnInfo *in_test = Find(test_columns, name);
		if (!in_test) {
			throw TabfmError("anofox_tabfm: the feature " + QuoteText(name) + " is not a column of the test view " +
			                 QuoteText(plan->test_view));
		}
		FeatureColumn feature;
		feature.name = name;
		// The target may be passed through but must not be learned from, since it is the answer
		// itself. Neither it nor the row id goes through the train view check below, so the train
		// view needs no row id column.
		feature.learned = name != kRowIdColumn && name != plan->target;
		if (feature.learned) {
			const ColumnInfo *in_train = Find(train_columns, name);
			if (!in_train) {
				throw TabfmError("anofox_tabfm: the feature " + QuoteText(name) +
				                 " is not a column of the train view " + QuoteText(plan->train_view));
			}
			feature.kind = KindOf(in_train->type);
			// Only the kind has to agree: INTEGER in train and DOUBLE in test pass, INTEGER
			// against VARCHAR does not, because the learner holds one kind per feature.
			if (KindOf(in_test->type) != feature.kind) {
				throw TabfmError("anofox_tabfm: the feature " + QuoteText(name) +
				                 " is numeric in one of the train and test views and not in the other");
			}
			feature.train_sql = EncodedSelect(name, in_train->type);
			feature.test_sql = EncodedSelect(name, in_test->type);
		}
		plan->features.push_back(std::move(feature));
	}

	// Pass-through columns keep the test view's own types, so a join back on them needs no cast.
	{
		Result typed;
		std::string select;
		for (const FeatureColumn &feature : plan->features) {
			select += (select.empty() ? "" : ", ") + QuoteIdentifier(feature.name);
		}
		// With no features there is no column to type, and an empty select list would not parse.
		if (!select.empty()) {
			// Asks again in feature order for full logical types, so that a DECIMAL(18,3) is
			// declared as such; the ids from ColumnsOf could not express that.
			connection.Run("SELECT " + select + " FROM " + QuoteIdentifier(plan->test_view) + " LIMIT 0", typed,
			               "cannot read the test view " + QuoteText(plan->test_view));
			for (idx_t c = 0; c < plan->features.size(); c++) {
				LogicalType type(duckdb_column_logical_type(typed.get(), c));
				duckdb_bind_add_result_column(info, plan->features[c].name.c_str(), type.get());
			}
		}
	}
	// Produce finds these columns by position after the features: yhat at features.size(),
	// yhat_score one further and proba two further. Changing the order here means changing it
	// there.
	marlo::capi::AddResultColumn(info, "yhat", plan->classify ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_DOUBLE);
	marlo::capi::AddResultColumn(info, "yhat_score", DUCKDB_TYPE_DOUBLE);
	if (plan->classify) {
		// proba is a MAP from label text to that class's share.
		LogicalType key(DUCKDB_TYPE_VARCHAR);
		LogicalType value(DUCKDB_TYPE_DOUBLE);
		LogicalType map(duckdb_create_map_type(key.get(), value.get()));
		duckdb_bind_add_result_column(info, "proba", map.get());
	}
	return plan;
}

void Bind(duckdb_bind_info info) {
	const auto &function = *static_cast<FunctionInfo *>(duckdb_bind_get_extra_info(info));
	// A throw from PlanCall leaves the plan with its unique_ptr; after release below, DuckDB owns
	// it and frees it through DeleteAs.
	std::unique_ptr<CallPlan> plan = PlanCall(info, function);
	duckdb_bind_set_bind_data(info, plan.release(), DeleteAs<CallPlan>);
}

// Reads one learned column of a chunk into the rows' slots for feature `f`.
void ReadFeature(duckdb_vector vector, FeatureKind kind, size_t f, idx_t count, std::vector<FeatureRow> &rows,
                 size_t first_row) {
	// Expects a DOUBLE or VARCHAR vector as made by EncodedSelect, and rows already sized with
	// empty slots. A null validity pointer means the vector holds no NULL.
	uint64_t *validity = duckdb_vector_get_validity(vector);
	void *data = duckdb_vector_get_data(vector);
	for (idx_t r = 0; r < count; r++) {
		FeatureRow &row = rows[first_row + r];
		// The slot stays nullopt, which is how the learner sees a missing value.
		if (validity && !duckdb_validity_row_is_valid(validity, r)) {
			continue;
		}
		if (kind == FeatureKind::kNumeric) {
			row.numbers[f] = static_cast<double *>(data)[r];
		} else {
			// Taken by reference because short strings are stored inside duckdb_string_t itself.
			// The text is copied out since the rows outlive the chunk.
			duckdb_string_t &s = static_cast<duckdb_string_t *>(data)[r];
			row.texts[f] = std::string(duckdb_string_t_data(&s), duckdb_string_t_length(s));
		}
	}
}

// Position in the result is the learner's feature number. With features __tabicl_rowid, age, plan,
// age is 0 and plan is 1. The select lists in BuildLearner and Init skip unlearned features in the
// same way and must stay in step.
std::vector<FeatureKind> LearnedKinds(const CallPlan &plan) {
	std::vector<FeatureKind> kinds;
	for (const FeatureColumn &feature : plan.features) {
		if (feature.learned) {
			kinds.push_back(feature.kind);
		}
	}
	return kinds;
}

// Reads the context in a fixed order (by value), so that the learner's tie-breaks and a seeded
// sample depend only on the rows, never on how DuckDB happened to scan them.
void BuildLearner(const CallPlan &plan, SharedConnection &connection, ScanState &state) {
	std::vector<FeatureKind> kinds = LearnedKinds(plan);
	std::string select;
	for (const FeatureColumn &feature : plan.features) {
		if (feature.learned) {
			select += feature.train_sql + ", ";
		}
	}
	std::string target = QuoteIdentifier(plan.target);
	// The target goes last, so it sits at vector index width: with two learned features, at 2.
	select += plan.classify ? "CAST(" + target + " AS VARCHAR)" : "CAST(" + target + " AS DOUBLE)";
	Result result;
	// Dropping unlabelled rows here is what lets the loop below read the target without a validity
	// check.
	connection.Run("SELECT " + select + " FROM " + QuoteIdentifier(plan.train_view) + " WHERE " + target +
	                   " IS NOT NULL ORDER BY ALL",
	               result, "cannot read the train view " + QuoteText(plan.train_view));
	std::vector<FeatureRow> rows;
	std::vector<std::string> labels;
	std::vector<double> targets;
	const size_t width = kinds.size();
	while (true) {
		DataChunk chunk(duckdb_fetch_chunk(*result.get()));
		// A null chunk marks the end of the result.
		if (!chunk.get()) {
			break;
		}
		idx_t count = duckdb_data_chunk_get_size(chunk.get());
		// Rows of earlier chunks stay in place: if the first chunk held 2048 rows, the second
		// fills from index 2048.
		size_t first = rows.size();
		// Each row gets a numeric and a text slot for every feature, and ReadFeature fills only
		// the one that matches the feature's kind.
		rows.resize(first + count, FeatureRow {std::vector<std::optional<double>>(width),
		                                       std::vector<std::optional<std::string>>(width)});
		for (size_t f = 0; f < width; f++) {
			ReadFeature(duckdb_data_chunk_get_vector(chunk.get(), f), kinds[f], f, count, rows, first);
		}
		duckdb_vector target_vector = duckdb_data_chunk_get_vector(chunk.get(), width);
		void *data = duckdb_vector_get_data(target_vector);
		for (idx_t r = 0; r < count; r++) {
			if (plan.classify) {
				duckdb_string_t &s = static_cast<duckdb_string_t *>(data)[r];
				labels.emplace_back(duckdb_string_t_data(&s), duckdb_string_t_length(s));
			} else {
				targets.push_back(static_cast<double *>(data)[r]);
			}
		}
	}
	if (rows.empty()) {
		throw TabfmError("anofox_tabfm: the train view " + QuoteText(plan.train_view) + " has no row whose " +
		                 QuoteText(plan.target) + " is set");
	}
	// A cap at or above the row count changes nothing. With 1000 rows and context_rows 50, 50 rows
	// stay, chosen by the seed.
	if (plan.context_rows && *plan.context_rows < rows.size()) {
		std::vector<size_t> keep = SampleContext(rows.size(), *plan.context_rows, plan.seed);
		std::vector<FeatureRow> sampled_rows;
		std::vector<std::string> sampled_labels;
		std::vector<double> sampled_targets;
		// SampleContext returns increasing, distinct indexes, so the order by value survives and
		// no row is moved from twice.
		for (size_t i : keep) {
			sampled_rows.push_back(std::move(rows[i]));
			if (plan.classify) {
				sampled_labels.push_back(std::move(labels[i]));
			} else {
				sampled_targets.push_back(targets[i]);
			}
		}
		rows = std::move(sampled_rows);
		labels = std::move(sampled_labels);
		targets = std::move(sampled_targets);
	}
	// Whichever of labels and targets does not belong to this function has stayed empty.
	if (plan.classify) {
		state.classifier = std::make_unique<Classifier>(kinds, rows, std::move(labels));
	} else {
		state.regressor = std::make_unique<Regressor>(kinds, rows, std::move(targets));
	}
}

void Init(duckdb_init_info info) {
	const auto &plan = *static_cast<CallPlan *>(duckdb_init_get_bind_data(info));
	auto state = std::make_unique<ScanState>();
	// The learner is built first, so a train view without labelled rows fails before the test view
	// is queried.
	BuildLearner(plan, *plan.reader, *state);
	// Passed-through columns come first, the learner's encoded inputs after them. Features
	// __tabicl_rowid and age select __tabicl_rowid, age, CAST(age AS DOUBLE), and Produce reads
	// the learned part from index 2.
	std::string select;
	for (const FeatureColumn &feature : plan.features) {
		select += (select.empty() ? "" : ", ") + QuoteIdentifier(feature.name);
	}
	for (const FeatureColumn &feature : plan.features) {
		if (feature.learned) {
			select += (select.empty() ? "" : ", ") + feature.test_sql;
		}
	}
	// Without features a constant still yields one row for each test row, so the number of
	// predictions stays right.
	if (select.empty()) {
		select = "1";
	}
	plan.reader->Run("SELECT " + select + " FROM " + QuoteIdentifier(plan.test_view), state->test_rows,
	                       "cannot read the test view " + QuoteText(plan.test_view));
	duckdb_init_set_init_data(info, state.release(), DeleteAs<ScanState>);
	// Produce advances the one result in ScanState without a lock, so a second thread must not
	// join the scan.
	duckdb_init_set_max_threads(info, 1);
}

// The selection 0, 1, ... count - 1, which makes duckdb_vector_copy_sel copy rows in their own
// order. It owns its handle, and copying is deleted so that the handle is destroyed once.
class SelectionVector {
public:
	explicit SelectionVector(idx_t count) : handle_(duckdb_create_selection_vector(count)) {
		sel_t *data = duckdb_selection_vector_get_data_ptr(handle_);
		for (idx_t i = 0; i < count; i++) {
			data[i] = static_cast<sel_t>(i);
		}
	}
	SelectionVector(const SelectionVector &) = delete;
	SelectionVector &operator=(const SelectionVector &) = delete;
	~SelectionVector() {
		duckdb_destroy_selection_vector(handle_);
	}
	duckdb_selection_vector get() const {
		return handle_;
	}

private:
	duckdb_selection_vector handle_;
};

// A map vector is a list of key and value structs whose entries share one child vector. Each call
// appends its row's entries: with two classes, row 0 gets offset 0 and length 2, row 1 offset 2
// and length 2.
void WriteProba(duckdb_vector map, idx_t row, const std::vector<std::pair<std::string, double>> &proba) {
	idx_t offset = duckdb_list_vector_get_size(map);
	// Growing the child can move its buffers, so the data pointer must be fetched after this call
	// and not kept between rows.
	duckdb_list_vector_reserve(map, offset + proba.size());
	duckdb_vector entries = duckdb_list_vector_get_child(map);
	duckdb_vector keys = duckdb_struct_vector_get_child(entries, 0);
	duckdb_vector values = duckdb_struct_vector_get_child(entries, 1);
	auto *value_data = static_cast<double *>(duckdb_vector_get_data(values));
	for (size_t i = 0; i < proba.size(); i++) {
		duckdb_vector_assign_string_element_len(keys, offset + i, proba[i].first.data(), proba[i].first.size());
		value_data[offset + i] = proba[i].second;
	}
	// The new size is the offset the next row starts from.
	duckdb_list_vector_set_size(map, offset + proba.size());
	auto *lists = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(map));
	lists[row].offset = offset;
	lists[row].length = proba.size();
}

void Produce(duckdb_function_info info, duckdb_data_chunk output) {
	const auto &plan = *static_cast<CallPlan *>(duckdb_function_get_bind_data(info));
	auto &state = *static_cast<ScanState *>(duckdb_function_get_init_data(info));
	std::unique_ptr<DataChunk> chunk;
	idx_t count = 0;
	// An output of size 0 tells DuckDB that the scan is over, so an empty chunk in the middle has
	// to be skipped rather than passed on.
	while (count == 0) {
		chunk = std::make_unique<DataChunk>(duckdb_fetch_chunk(*state.test_rows.get()));
		if (!chunk->get()) {
			duckdb_data_chunk_set_size(output, 0);
			return;
		}
		count = duckdb_data_chunk_get_size(chunk->get());
	}
	const size_t passed = plan.features.size();
	std::vector<FeatureKind> kinds = LearnedKinds(plan);
	const size_t width = kinds.size();
	std::vector<FeatureRow> rows(count, FeatureRow {std::vector<std::optional<double>>(width),
	                                                std::vector<std::optional<std::string>>(width)});
	for (size_t f = 0; f < width; f++) {
		ReadFeature(duckdb_data_chunk_get_vector(chunk->get(), passed + f), kinds[f], f, count, rows, 0);
	}
	SelectionVector identity(count);
	// A real copy is needed because the fetched chunk is freed when this call returns.
	for (size_t c = 0; c < passed; c++) {
		duckdb_vector_copy_sel(duckdb_data_chunk_get_vector(chunk->get(), c),
		                       duckdb_data_chunk_get_vector(output, c), identity.get(), count, 0, 0);
	}
	duckdb_vector yhat = duckdb_data_chunk_get_vector(output, passed);
	auto *scores = static_cast<double *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, passed + 1)));
	// One prediction for each test row, written at the row's own index so that it lines up with
	// the copied columns.
	for (idx_t r = 0; r < count; r++) {
		if (plan.classify) {
			ClassPrediction prediction = state.classifier->Predict(rows[r]);
			duckdb_vector_assign_string_element_len(yhat, r, prediction.label.data(), prediction.label.size());
			scores[r] = prediction.score;
			WriteProba(duckdb_data_chunk_get_vector(output, passed + 2), r, prediction.proba);
		} else {
			ValuePrediction prediction = state.regressor->Predict(rows[r]);
			static_cast<double *>(duckdb_vector_get_data(yhat))[r] = prediction.value;
			scores[r] = prediction.score;
		}
	}
	duckdb_data_chunk_set_size(output, count);
}

void Register(duckdb_connection connection, const std::shared_ptr<SharedConnection> &reader, const std::string &name,
              bool classify) {
	auto spec = marlo::capi::TableFunction<Bind, Init, Produce>(name);
	// The two positional arguments are the train view and the target, read as parameters 0 and 1
	// in PlanCall. The named ones must match the strings looked up there and in its helpers.
	spec.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	spec.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	spec.named_parameters.push_back({"test", LogicalType(DUCKDB_TYPE_VARCHAR)});
	spec.named_parameters.push_back({"model", LogicalType(DUCKDB_TYPE_VARCHAR)});
	spec.named_parameters.push_back({"features", LogicalType::ListOf(DUCKDB_TYPE_VARCHAR)});
	spec.named_parameters.push_back({"opts", LogicalType::MapOf(DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR)});
	// Holds a share of the reader, so the SharedConnection object outlives the function that uses
	// it, even after its handle is closed.
	spec.extra = marlo::capi::ExtraInfo(std::make_unique<FunctionInfo>(FunctionInfo {reader, classify, name}));
	marlo::capi::RegisterTableFunction(connection, std::move(spec));
}

// tabfm_release(): closes the stand-in's own connection so that the database can close; answers true.
void ReleaseConnection(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	// The cast must match the type stored in RegisterRelease, a shared_ptr on the heap and not the
	// SharedConnection itself.
	auto *reader = static_cast<std::shared_ptr<SharedConnection> *>(duckdb_scalar_function_get_extra_info(info));
	(*reader)->Release();
	auto *answers = static_cast<bool *>(duckdb_vector_get_data(output));
	// The connection is closed once for the chunk, while each row still needs its own answer.
	idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		answers[row] = true;
	}
}

void RegisterRelease(duckdb_connection connection, const std::shared_ptr<SharedConnection> &reader) {
	marlo::capi::ScalarFunctionSpec release;
	release.name = "tabfm_release";
	release.result = LogicalType(DUCKDB_TYPE_BOOLEAN);
	release.body = marlo::capi::Guarded<ReleaseConnection>;
	release.pass_nulls = false;
	release.extra = marlo::capi::ExtraInfo(std::make_unique<std::shared_ptr<SharedConnection>>(reader));
	std::vector<marlo::capi::ScalarFunctionSpec> overloads;
	overloads.push_back(std::move(release));
	marlo::capi::RegisterScalarFunctions(connection, std::move(overloads));
}

} // namespace

// All three functions share one reader, so a release through tabfm_release makes later calls of
// both table functions throw in Run.
void RegisterTabfmFunctions(duckdb_connection connection, const std::shared_ptr<SharedConnection> &reader) {
	Register(connection, reader, "tabfm_classify", true);
	Register(connection, reader, "tabfm_regress", false);
	RegisterRelease(connection, reader);
}

} // namespace tabfm
