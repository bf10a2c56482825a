/*
 * Keeps a list of incremental views and routes single-row changes to them. Propagate finds a view
 * by name, checks the relation and the multiplicity, and hands the row to the view's Apply;
 * ShadowView's Apply stores rows in memory per relation, with one number per row whose meaning
 * depends on the semiring. Relation names go through NormaliseRelationName before they serve as
 * keys, so quoted, schema-qualified and differently cased spellings meet in one entry. A view also
 * records which tables are out of step and why, and ViewRegistry::ForgetRelation clears that mark
 * together with the stored rows.
 */
#include "marlo/fivm/view_registry.hpp"
#include "marlo/common/text.hpp"

#include "marlo/common/error.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace marlo {

namespace {

std::string Quoted(std::string_view name) {
	return "\"" + std::string(name) + "\"";
}

std::string FormatNumber(double value) {
	char buffer[64];
	// Without a precision, to_chars writes the shortest text that reads back as the same double,
	// so 0.1 stays "0.1". It adds no terminating NUL, which is why the string is built up to
	// result.ptr.
	auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
	return std::string(buffer, result.ptr);
}

std::string UnknownViewMessage(std::string_view view) {
	return "marlo_fivm_propagate: no incremental view named " + Quoted(view) +
	       " exists; create it first with marlo_create_incremental_view(view, select, semiring) or "
	       "marlo_create_incremental_view_recursive(view, schema, select, semiring)";
}

// A weight as the proxy or the bulk loader sends it: a number in text form.
double ParseWeight(const std::optional<std::string> &payload, const IncrementalView &view) {
	if (!payload) {
		throw MarloError("marlo_fivm_propagate: view " + Quoted(view.Name()) + " uses the " +
		                 SemiringName(view.GetSemiring()) + " semiring and needs a numeric payload, got NULL");
	}
	std::string text(Trim(*payload));
	char *end = nullptr;
	// Empty text never reaches strtod and leaves end null; the check below tests for it first,
	// before end is compared. Requiring end to sit at the end of the text refuses "1.5x", where
	// parsing stops at the x. NaN is refused too, while an infinity passes.
	double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
	if (text.empty() || end != text.c_str() + text.size() || std::isnan(value)) {
		throw MarloError("marlo_fivm_propagate: view " + Quoted(view.Name()) + " uses the " +
		                 SemiringName(view.GetSemiring()) + " semiring and needs a numeric payload, got " +
		                 Quoted(*payload));
	}
	return value;
}

} // namespace

// Ignores case and surrounding blanks, so " Real " gives kReal. An unknown word gives nullopt
// rather than an exception, leaving the error message to the caller.
std::optional<Semiring> ParseSemiring(std::string_view text) {
	auto folded = ToLower(Trim(text));
	if (folded == "boolean") {
		return Semiring::kBoolean;
	}
	if (folded == "natural") {
		return Semiring::kNatural;
	}
	if (folded == "tropical") {
		return Semiring::kTropical;
	}
	if (folded == "real") {
		return Semiring::kReal;
	}
	return std::nullopt;
}

const char *SemiringName(Semiring semiring) {
	switch (semiring) {
	case Semiring::kBoolean:
		return "boolean";
	case Semiring::kNatural:
		return "natural";
	case Semiring::kTropical:
		return "tropical";
	case Semiring::kReal:
		return "real";
	}
	return "unknown";
}

// Turns the spellings of one table into one key: main."My Table" and "my table" both give my
// table. Apply it once to the text as written, never to its own result: the quoted name "a.b"
// gives a.b, and a second pass would cut that down to b. The result is empty only when the trimmed
// input is empty, and callers rely on that to detect a missing name.
std::string NormaliseRelationName(std::string_view name) {
	name = Trim(name);
	// Read as SQL when the text is a dotted chain of quoted or bare identifiers, and keep the last part: the
	// schema (and catalog) never distinguish the relations a view is told about. Any other text is a plain
	// table name as DuckDB reports it, in which quotes, dots and blanks are part of the name.
	std::vector<std::string> parts(1);
	bool sql = !name.empty();
	for (std::size_t i = 0; i < name.size() && sql;) {
		char c = name[i];
		if (c == '"') {
			std::size_t j = i + 1;
			for (;; j++) {
				// An opening quote without a partner means the text is not SQL, so the whole of it
				// is taken as a plain name.
				if (j >= name.size()) {
					sql = false;
					break;
				}
				if (name[j] == '"') {
					// A doubled quote inside a quoted part stands for one quote character, so
					// "a""b" yields a"b and the scan goes on. A single quote closes the part.
					if (j + 1 < name.size() && name[j + 1] == '"') {
						parts.back().push_back('"');
						j++;
						continue;
					}
					break;
				}
				parts.back().push_back(name[j]);
			}
			i = j + 1;
		} else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
			// The first character was a letter or underscore; digits and $ count only after it. A
			// name such as 2024_sales therefore goes to the plain-name branch below and is kept
			// whole.
			while (i < name.size() && (std::isalnum(static_cast<unsigned char>(name[i])) || name[i] == '_' ||
			                           name[i] == '$')) {
				parts.back().push_back(name[i]);
				i++;
			}
		} else {
			sql = false;
			break;
		}
		if (!sql || i >= name.size()) {
			break;
		}
		// Between parts: a dot, with optional blanks around it.
		while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) {
			i++;
		}
		if (i >= name.size() || name[i] != '.') {
			// Reaching the end still counts as SQL. Any other character does not: in my-table the
			// scan stops at the hyphen, and the key becomes my-table instead of my.
			sql = i >= name.size();
			break;
		}
		i++;
		while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) {
			i++;
		}
		// A trailing dot has no part after it, so "a." stays a plain name with its dot.
		if (i >= name.size()) {
			sql = false;
			break;
		}
		parts.emplace_back();
	}
	// An empty last part, as in a pair of quotes with nothing between them, also falls back to the
	// full text, so non-empty input never yields an empty key.
	if (!sql || parts.back().empty()) {
		return ToLower(name);
	}
	return ToLower(parts.back());
}

IncrementalView::IncrementalView(std::string name, Semiring semiring, std::vector<std::string> base_tables)
    : name_(std::move(name)), semiring_(semiring) {
	// Tests the member because the parameter has already been moved from. A name made only of
	// blanks is refused as well.
	if (Trim(name_).empty()) {
		throw MarloError("marlo: an incremental view needs a non-empty name");
	}
	for (const auto &table : base_tables) {
		AddBaseTable(table);
	}
}

bool IncrementalView::ReadsTable(std::string_view table) const {
	return normalised_tables_.count(NormaliseRelationName(table)) > 0;
}

// Keeps two records in step: normalised_tables_ answers lookups, and base_tables_ holds the first
// spelling given, in order of arrival, for messages. Adding Orders and then main.orders leaves one
// entry, spelled Orders.
void IncrementalView::AddBaseTable(const std::string &table) {
	auto normalised = NormaliseRelationName(table);
	if (normalised.empty()) {
		throw MarloError("marlo: incremental view " + Quoted(name_) + " was given an empty base table name");
	}
	if (normalised_tables_.insert(normalised).second) {
		base_tables_.push_back(table);
	}
}

// emplace does not overwrite, so the first reason for a table stands until MarkInStep removes it.
// The table's original spelling is stored beside the reason because the key is normalised.
void IncrementalView::MarkOutOfStep(const std::string &table, std::string reason) {
	out_of_step_.emplace(NormaliseRelationName(table), std::make_pair(table, std::move(reason)));
}

void IncrementalView::MarkInStep(std::string_view table) {
	out_of_step_.erase(NormaliseRelationName(table));
}

// Reports a single table with its reason even when several are marked. It is the container's first
// entry, which need not be the earliest mark.
std::optional<std::pair<std::string, std::string>> IncrementalView::OutOfStep() const {
	if (out_of_step_.empty()) {
		return std::nullopt;
	}
	return out_of_step_.begin()->second;
}

std::optional<std::string> IncrementalView::OutOfStepWith(std::string_view table) const {
	auto found = out_of_step_.find(NormaliseRelationName(table));
	if (found == out_of_step_.end()) {
		return std::nullopt;
	}
	return found->second.second;
}

ShadowView::ShadowView(std::string name, Semiring semiring, std::vector<std::string> base_tables)
    : IncrementalView(std::move(name), semiring, std::move(base_tables)) {
}

// Applies one added or retracted row to the stored relation. Only the sign of the multiplicity
// matters here: a negative one retracts once and any other adds once. Propagate limits it to 1 or
// -1 beforehand.
void ShadowView::Apply(const std::string &relation, int64_t multiplicity, const RowValues &values,
                       const std::optional<std::string> &payload) {
	auto key = NormaliseRelationName(relation);
	// Everything that can refuse the change runs before the first write.
	auto existing = relations_.find(key);
	// Retractions are checked against the known width as well. The width outlives the rows: after
	// the last row is retracted it still binds new ones, until ForgetRelation removes the whole
	// entry.
	if (existing != relations_.end() && existing->second.arity && *existing->second.arity != values.size()) {
		throw MarloError("marlo_fivm_propagate: a row of " + Quoted(relation) + " for view " + Quoted(Name()) +
		                 " has " + std::to_string(values.size()) + " values, but earlier rows had " +
		                 std::to_string(*existing->second.arity) + "; send every column in the table's order");
	}
	double weight = 0.0;
	bool weighted = GetSemiring() == Semiring::kTropical || GetSemiring() == Semiring::kReal;
	// Only additions need a weight. A retraction finds its row by values alone, so its payload may
	// be NULL.
	if (weighted && multiplicity > 0) {
		weight = ParseWeight(payload, *this);
	}

	// operator[] creates the relation if it is new, so this must stay below the checks that throw;
	// otherwise a refused change would leave an empty relation behind.
	Relation &target = relations_[key];
	target.arity = values.size();
	auto found = target.rows.find(values);
	if (multiplicity < 0) {
		// Retracting a row that is not stored changes no rows and is not an error.
		if (found == target.rows.end()) {
			return;
		}
		// Natural rows hold a count of copies: 3 drops to 2, then to 1, and the next retraction
		// erases the row. In the other semirings the first retraction erases it, however often it
		// was added.
		if (GetSemiring() == Semiring::kNatural && found->second > 1) {
			found->second -= 1;
		} else {
			target.rows.erase(found);
		}
		return;
	}
	switch (GetSemiring()) {
	case Semiring::kBoolean:
		// emplace leaves an existing row alone, so adding the same row twice has no further
		// effect.
		target.rows.emplace(values, 1.0);
		break;
	case Semiring::kNatural:
		// A new row starts at 0.0 through operator[], so its first addition gives a count of 1.
		target.rows[values] += 1.0;
		break;
	case Semiring::kTropical:
	case Semiring::kReal:
		// The latest weight replaces the stored one: 5 followed by 3 leaves 3, and 3 followed by 5
		// leaves 5.
		target.rows[values] = weight;
		break;
	}
}

// Removes the remembered width along with the rows, so the next row may have a different number of
// values.
void ShadowView::ForgetRelation(const std::string &relation) {
	relations_.erase(NormaliseRelationName(relation));
}

std::vector<ShadowView::Row> ShadowView::Rows(std::string_view relation) const {
	std::vector<Row> rows;
	auto found = relations_.find(NormaliseRelationName(relation));
	if (found == relations_.end()) {
		return rows;
	}
	for (const auto &entry : found->second.rows) {
		std::string payload;
		switch (GetSemiring()) {
		case Semiring::kBoolean:
			payload = "true";
			break;
		case Semiring::kNatural:
			// Counts are stored as doubles; the cast makes a count of 2 print as "2" rather than
			// with decimals.
			payload = std::to_string(static_cast<int64_t>(entry.second));
			break;
		case Semiring::kTropical:
		case Semiring::kReal:
			payload = FormatNumber(entry.second);
			break;
		}
		rows.push_back(Row {entry.first, std::move(payload)});
	}
	return rows;
}

std::size_t ShadowView::RowCount(std::string_view relation) const {
	auto found = relations_.find(NormaliseRelationName(relation));
	return found == relations_.end() ? 0 : found->second.rows.size();
}

// Replaces this view's rows and width for the relation as a whole, without merging. If the other
// view holds nothing under that key, the rows here stay as they were.
void ShadowView::CopyRelation(const ShadowView &other, std::string_view relation) {
	auto key = NormaliseRelationName(relation);
	auto found = other.relations_.find(key);
	if (found != other.relations_.end()) {
		relations_[key] = found->second;
	}
}

void ViewRegistry::Register(std::shared_ptr<IncrementalView> view) {
	if (!view) {
		throw MarloError("marlo: cannot register a missing incremental view");
	}
	auto folded = ToLower(view->Name());
	for (auto &slot : views_) {
		if (ToLower(slot->Name()) == folded) {
			// Replacing in the same slot keeps the view's position in the list, and with it the
			// order of names that ViewsForTable returns. Anyone still holding the old shared
			// pointer keeps the old view.
			slot = std::move(view);
			return;
		}
	}
	views_.push_back(std::move(view));
}

bool ViewRegistry::Drop(std::string_view name) {
	auto folded = ToLower(name);
	auto it = std::find_if(views_.begin(), views_.end(),
	                       [&](const std::shared_ptr<IncrementalView> &v) { return ToLower(v->Name()) == folded; });
	if (it == views_.end()) {
		return false;
	}
	views_.erase(it);
	return true;
}

// Returns a shared pointer, so the view stays alive for the caller even if it is dropped or
// replaced meanwhile. An unknown name gives nullptr, which callers must check.
std::shared_ptr<IncrementalView> ViewRegistry::Find(std::string_view name) const {
	auto folded = ToLower(Trim(name));
	for (const auto &view : views_) {
		if (ToLower(view->Name()) == folded) {
			return view;
		}
	}
	return nullptr;
}

std::vector<std::string> ViewRegistry::ViewsForTable(std::string_view table) const {
	std::vector<std::string> names;
	for (const auto &view : views_) {
		if (view->ReadsTable(table)) {
			names.push_back(view->Name());
		}
	}
	return names;
}

std::vector<std::string> ViewRegistry::BooleanViewsForTable(std::string_view table) const {
	return ViewsForTableOf(table, Semiring::kBoolean);
}

std::vector<std::string> ViewRegistry::ViewsForTableOf(std::string_view table, Semiring semiring) const {
	std::vector<std::string> names;
	for (const auto &view : views_) {
		if (view->GetSemiring() == semiring && view->ReadsTable(table)) {
			names.push_back(view->Name());
		}
	}
	return names;
}

void ViewRegistry::Propagate(std::string_view view_name, std::string_view relation, int64_t multiplicity,
                             const RowValues &values, const std::optional<std::string> &payload, bool apply) {
	(void)apply;
	auto view = Find(view_name);
	if (!view) {
		throw MarloError(UnknownViewMessage(view_name));
	}
	auto normalised = NormaliseRelationName(relation);
	if (normalised.empty()) {
		throw MarloError("marlo_fivm_propagate: the relation for view " + Quoted(view->Name()) +
		                 " is empty; pass the written table's name");
	}
	// A view also accepts rows under its own name, which need not be among its base tables.
	bool self_reference = normalised == ToLower(view->Name());
	if (!self_reference && !view->ReadsTable(relation)) {
		std::string reads;
		for (const auto &table : view->BaseTables()) {
			reads += (reads.empty() ? "" : ", ") + table;
		}
		throw MarloError("marlo_fivm_propagate: " + Quoted(relation) + " is a table no rule of view " +
		                 Quoted(view->Name()) + " reads (it reads: " + (reads.empty() ? "no table" : reads) +
		                 "); propagate a base table of the view or the view's own name");
	}
	if (multiplicity != 1 && multiplicity != -1) {
		throw MarloError("marlo_fivm_propagate: the multiplicity must be 1 (add a row) or -1 (retract it), got " +
		                 std::to_string(multiplicity));
	}
	// Passes the relation as written because ShadowView::Apply normalises it itself; handing over
	// the normalised text would normalise twice.
	view->Apply(std::string(relation), multiplicity, values, payload);
}

// Returns false, changing nothing, when the view is unknown or does not read the relation.
// Otherwise the rows go first and the out-of-step mark second, so the mark is lifted only once the
// old rows are gone.
bool ViewRegistry::ForgetRelation(std::string_view view_name, std::string_view relation) {
	auto view = Find(view_name);
	if (!view || !view->ReadsTable(relation)) {
		return false;
	}
	view->ForgetRelation(std::string(relation));
	view->MarkInStep(relation);
	return true;
}

bool ViewRegistry::MarkOutOfStep(std::string_view view_name, std::string_view table, const std::string &reason) {
	auto view = Find(view_name);
	if (!view || !view->ReadsTable(table)) {
		return false;
	}
	view->MarkOutOfStep(std::string(table), reason);
	return true;
}

} // namespace marlo
