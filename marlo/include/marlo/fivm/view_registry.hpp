// Incremental views of one database. A view is maintained only from the row
// changes someone propagates to it (the connection proxy after each write, the
// bulk loader, the bridges' seeds); nothing here ever reads a base table.
//
// The registry owns the views by name and answers the two questions the proxy
// asks before every write: which views read this table, and which of them are
// Boolean. Propagation is routed through it so that every view kind gets the
// same checks (known view, relation the view reads, well-formed change) before
// its own Apply runs. View kinds plug in by deriving from IncrementalView.
//
// Names: relation names arrive as a statement writes them (maybe quoted,
// schema-qualified, any case) and are compared after NormaliseRelationName;
// view names compare case-insensitively, as DuckDB resolves unquoted names.
//
// Not synchronised: EngineState guards the one instance per database, and a
// view's Apply runs under that lock. A view handed out by Find is safe to use
// only inside the same accessor, and an Apply must never run SQL that reaches
// back into these functions (the lock is not re-entrant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlo {

enum class Semiring { kBoolean, kNatural, kTropical, kReal };

// "boolean", "natural", "tropical", "real", any case; nullopt for anything else.
std::optional<Semiring> ParseSemiring(std::string_view text);
const char *SemiringName(Semiring semiring);

// Unquoted, schema dropped, lower case: "Main"."Edges" and edges are one relation.
std::string NormaliseRelationName(std::string_view name);

// One row's values, in the relation's column order; nullopt is SQL NULL.
using RowValues = std::vector<std::optional<std::string>>;

class IncrementalView {
public:
	IncrementalView(std::string name, Semiring semiring, std::vector<std::string> base_tables);
	virtual ~IncrementalView() = default;
	IncrementalView(const IncrementalView &) = delete;
	IncrementalView &operator=(const IncrementalView &) = delete;

	const std::string &Name() const {
		return name_;
	}
	Semiring GetSemiring() const {
		return semiring_;
	}
	bool IsBoolean() const {
		return semiring_ == Semiring::kBoolean;
	}
	// Spellings as first given, in first-given order.
	const std::vector<std::string> &BaseTables() const {
		return base_tables_;
	}
	bool ReadsTable(std::string_view table) const;

	// Folds one row change into the view. `relation` is a base table of the
	// view or the view's own name (a seed of its self-reference); the registry
	// has checked that and that multiplicity is 1 or -1. Must leave the view
	// unchanged when it throws: "an error means the view was not changed".
	virtual void Apply(const std::string &relation, int64_t multiplicity, const RowValues &values,
	                   const std::optional<std::string> &payload) = 0;

	// Drops every row the view holds for one relation, so that the relation can be fed anew (its table
	// changed columns, was re-created, or the view missed a change of it).
	virtual void ForgetRelation(const std::string &relation) = 0;

	// A change of `table` the view was not told of: its answer is refused, with `reason`, until the
	// relation is forgotten (to be fed anew), which MarkInStep records.
	void MarkOutOfStep(const std::string &table, std::string reason);
	void MarkInStep(std::string_view table);
	// A table the view is out of step with (as first named) and why; nullopt when it is in step.
	std::optional<std::pair<std::string, std::string>> OutOfStep() const;
	// Why the view is out of step with `table`; nullopt when it is not.
	std::optional<std::string> OutOfStepWith(std::string_view table) const;

protected:
	// A rule added later may read more tables; duplicates are ignored.
	void AddBaseTable(const std::string &table);

private:
	std::string name_;
	Semiring semiring_;
	std::vector<std::string> base_tables_;
	std::set<std::string> normalised_tables_;
	// Normalised table -> (table as named, reason).
	std::map<std::string, std::pair<std::string, std::string>> out_of_step_;
};

// The shadow state every view kind needs: what it has been told each relation
// holds. Boolean views keep a set of rows; natural views a count per row;
// tropical and real views one payload per row, a later +1 replacing the
// earlier payload (an UPDATE arrives as the insertion of the new row only).
// A retraction of a row never received is ignored and a +1 of a row a Boolean
// view already holds changes nothing: the proxy re-sends rows on backfill and
// propagates INSERT OR IGNORE whether or not the row was kept.
class ShadowView : public IncrementalView {
public:
	ShadowView(std::string name, Semiring semiring, std::vector<std::string> base_tables);

	void Apply(const std::string &relation, int64_t multiplicity, const RowValues &values,
	           const std::optional<std::string> &payload) override;
	// The relation's rows and the row width they fixed are gone; the next row sets the width again.
	void ForgetRelation(const std::string &relation) override;

	struct Row {
		RowValues values;
		// "true" for Boolean views, the row's count for natural views, the
		// payload's number for tropical and real views.
		std::string payload;
	};
	// The rows held for one relation (normalised lookup), ordered by values.
	std::vector<Row> Rows(std::string_view relation) const;
	std::size_t RowCount(std::string_view relation) const;

protected:
	// Takes over the rows `other` holds for one relation (normalised lookup);
	// nothing happens when it holds none.
	void CopyRelation(const ShadowView &other, std::string_view relation);

private:
	struct Relation {
		std::optional<std::size_t> arity;
		std::map<RowValues, double> rows;
	};
	std::map<std::string, Relation> relations_;
};

class ViewRegistry {
public:
	// Adds the view, or replaces the one of the same name in its place (a retry
	// or a second model re-creating it is never an error).
	void Register(std::shared_ptr<IncrementalView> view);
	bool Drop(std::string_view name);
	std::shared_ptr<IncrementalView> Find(std::string_view name) const;
	std::size_t Count() const {
		return views_.size();
	}

	// Names of the views reading the table, in registration order; empty for
	// an unknown table (never an error).
	std::vector<std::string> ViewsForTable(std::string_view table) const;
	std::vector<std::string> BooleanViewsForTable(std::string_view table) const;
	// The views of one semiring reading the table.
	std::vector<std::string> ViewsForTableOf(std::string_view table, Semiring semiring) const;

	// Checks the change and hands it to the view. `apply` is the caller's note
	// that the change should also reach the physical table; the engine never
	// writes base tables from a propagation, and the proxy, its only sender,
	// passes false after its own statement wrote the row.
	void Propagate(std::string_view view, std::string_view relation, int64_t multiplicity, const RowValues &values,
	               const std::optional<std::string> &payload, bool apply = false);

	// Empties one relation of a view; false (nothing to forget) when there is no such view or it does not
	// read the relation.
	bool ForgetRelation(std::string_view view, std::string_view relation);
	// Notes a write to `table` the view was not told of (IncrementalView::MarkOutOfStep); false when there is
	// no such view or it does not read the table.
	bool MarkOutOfStep(std::string_view view, std::string_view table, const std::string &reason);

private:
	std::vector<std::shared_ptr<IncrementalView>> views_;
};

} // namespace marlo
