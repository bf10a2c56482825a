// The join order of one block and the place of every condition.
//
// Variables keep their CONCEPTS order, required ones before optional ones so
// that a LEFT JOIN always has its partners to its left. A bridge stands right
// before the later of its two endpoints, so each endpoint joins on its own
// bridge column; a lookup row stands right after the variable it serves.
// A condition goes to the ON clause of the last source it reads when that
// source is a LEFT JOIN (so the optional side stays optional) or when it links
// sources; row conditions of inner sources and every test for absence go to
// WHERE, aggregate conditions to HAVING.
#include "marlo/common/error.hpp"
#include "marlo/common/sql_text.hpp"
#include "marlo/compiler/bound_query.hpp"

#include <algorithm>
#include <set>

namespace marlo {

namespace {

size_t PositionOf(const std::vector<PlannedSource> &from, const std::string &alias) {
	for (size_t i = 0; i < from.size(); i++) {
		if (from[i].source.alias == alias) {
			return i;
		}
	}
	return from.size();
}

// The derived tables of a block's aggregates, joined after every source of its own rows.
bool IsDerivedAlias(const std::string &alias) {
	return alias.rfind(kPerAggregates, 0) == 0 || alias == kScalarAggregates;
}

bool ReadsDerived(const BoundExpr &condition) {
	for (const auto &alias : condition.aliases) {
		if (IsDerivedAlias(alias)) {
			return true;
		}
	}
	return false;
}

// Moves the selected window figures `figures` (positions in the plan's projections) into the derived table
// `rows`, read back through `alias` as "f<k>". The one at `unnamed`, selected without a name, keeps the name
// DuckDB gives its expression: its column is left unnamed and read as the only column of the derived table
// that no name in `named` (the table's other columns) or another figure covers. A second unnamed figure is
// named by its own SQL text.
void ReadFiguresFromDerived(SelectPlan &plan, SelectPlan &rows, const std::vector<size_t> &figures, size_t unnamed,
                            const std::string &alias, std::string named) {
	for (size_t k : figures) {
		if (k != unnamed) {
			named += ", " + QuoteIdentifier("f" + std::to_string(k));
		}
	}
	for (size_t k : figures) {
		BoundProjection &projection = plan.projections[k];
		if (k == unnamed) {
			rows.projections.push_back({projection.expr, ""});
			BoundExpr figure = SqlText(QuoteIdentifier(alias) + ".* EXCLUDE (" + named + ")");
			figure.aliases = {alias};
			projection.expr = std::move(figure);
			continue;
		}
		const std::string column = "f" + std::to_string(k);
		rows.projections.push_back({projection.expr, column});
		if (projection.name.empty()) {
			projection.name = projection.expr.Sql();
		}
		projection.expr = ColumnOf(alias, column);
	}
}

// A comparison of an optional source with an aggregate of the block's rows (`e.sal == max(e.sal)`, `e`
// optional) stands in that source's ON clause: the derived table it reads is joined before that source, so
// the ON clause can read it. The derived table of an aggregate over all rows reads nothing of the block around
// it; one taken per key stands after the sources of its keys, and is refused when that is not before the
// optional source.
void JoinDerivedBeforeReaders(SelectPlan &plan) {
	for (size_t i = 0; i < plan.from.size(); i++) {
		for (const auto &condition : plan.from[i].on) {
			for (const auto &alias : condition.aliases) {
				size_t at = PositionOf(plan.from, alias);
				if (!IsDerivedAlias(alias) || at <= i || at >= plan.from.size()) {
					continue;
				}
				for (const auto &key : plan.from[at].on) {
					for (const auto &read : key.aliases) {
						if (read != alias && PositionOf(plan.from, read) >= i) {
							throw MarloError(
							    "marlo: a condition on the optional variable '" + plan.from[i].source.alias +
							    "' compares it with an aggregate taken per key of a later or optional variable ('" +
							    read + "'), which the rows of the optional variable cannot be joined with. Compare "
							    "with the window form (max_over(...).per(...)), or make the variable required.");
						}
					}
				}
				PlannedSource moved = std::move(plan.from[at]);
				plan.from.erase(plan.from.begin() + static_cast<long>(at));
				plan.from.insert(plan.from.begin() + static_cast<long>(i), std::move(moved));
				// The source now at i reads only what stands before it; look at the optional source again.
				return JoinDerivedBeforeReaders(plan);
			}
		}
	}
}

// The selected windows beside a window condition on an optional source (those reading it and not already read
// from the condition's own table, and those reading other sources): each is its value over the block's rows
// before the conditions, as a QUALIFY over a required source would take it. A derived table takes them over those
// rows (`base`, kept by `base_where`), beside each source's row packed from its columns (`a<i>`) and the copy
// number `n` of that row among identical ones; it is joined after every source on those rows, so a returned row
// reads the figure of the same row before the conditions, and a row none of those was (a row without the
// partner) reads NULL. Identical returned rows each meet every identical row of the table: QUALIFY keeps one
// returned row per copy number, so n identical rows stay n rows, each with the figure of one copy.
void FiguresBeforeConditions(SelectPlan &plan, const std::vector<PlannedSource> &base,
                             const std::vector<BoundExpr> &base_where) {
	std::vector<size_t> figures;
	size_t unnamed = plan.projections.size();
	for (size_t k = 0; k < plan.projections.size(); k++) {
		const BoundProjection &projection = plan.projections[k];
		if (projection.expr.has_window) {
			figures.push_back(k);
			if (projection.name.empty() && unnamed == plan.projections.size()) {
				unnamed = k;
			}
		}
	}
	if (figures.empty()) {
		return;
	}
	const std::string alias = "__marlo_window_figures";
	SelectPlan rows;
	rows.from = base;
	rows.where = base_where;
	std::vector<BoundExpr> on;
	std::string named;
	std::string contents;
	std::string read_contents;
	std::set<std::string> sources;
	for (size_t i = 0; i < base.size(); i++) {
		const std::string &source = base[i].source.alias;
		const std::string column = "a" + std::to_string(i);
		const std::string text = "struct_pack(*COLUMNS(" + QuoteIdentifier(source) + ".*))";
		BoundExpr packed = SqlText(text);
		packed.aliases = {source};
		sources.insert(source);
		rows.projections.push_back({std::move(packed), column});
		named += (named.empty() ? "" : ", ") + QuoteIdentifier(column);
		// A row read by its alias (one star per expression only).
		contents += (contents.empty() ? "" : ", ") + QuoteIdentifier(source);
		read_contents += QuoteIdentifier(alias) + "." + QuoteIdentifier(column) + ", ";
		BoundExpr same = SqlText(QuoteIdentifier(alias) + "." + QuoteIdentifier(column) + " IS NOT DISTINCT FROM " +
		                         QuoteIdentifier(source));
		same.aliases = {alias, source};
		on.push_back(std::move(same));
	}
	BoundExpr copy = SqlText("row_number() OVER (PARTITION BY " + contents + ")");
	copy.aliases = sources;
	rows.projections.push_back({std::move(copy), "n"});
	named += ", \"n\"";
	ReadFiguresFromDerived(plan, rows, figures, unnamed, alias, named);
	RowSource derived;
	derived.alias = alias;
	derived.derived.push_back(std::move(rows));
	derived.role = SourceRole::LOOKUP;
	derived.join = JoinKind::LEFT;
	plan.from.push_back({derived, std::move(on)});
	const std::string copy_number = QuoteIdentifier(alias) + ".\"n\"";
	BoundExpr one = SqlText("(" + copy_number + " IS NULL OR row_number() OVER (PARTITION BY " + read_contents +
	                        copy_number + ") = 1)");
	one.aliases = {alias};
	plan.qualify.push_back(std::move(one));
}

// A row condition over a window (`e.sal == max_over(e.sal).per(d)`) whose last source is optional narrows
// which partner that source joins, as any other condition on it does: a row of the sources before it that
// has no partner meeting the condition keeps one row without one. The window is taken over the block's rows
// before the condition; a derived table keeps, for each row of the sources before the optional one, the
// optional rows that meet it (`p<i>`: those sources' rows, `t`: the optional row), and is joined before the
// optional source, whose ON clause asks for one of them. Rows are compared whole, as structs.
//
// A selected window that reads the optional source is its value over those same rows, read from the
// derived table (NULL on the row without a partner) when no source is joined after the optional one; the other
// selected windows are read from FiguresBeforeConditions' table.
// A grouped block's window conditions are over its groups: they stay where they are.
void JoinWindowConditionsOfOptionalSources(SelectPlan &plan, std::vector<BoundExpr> &conditions) {
	const std::vector<PlannedSource> base = plan.from;
	const std::vector<BoundExpr> base_where = plan.where;
	bool grouped = !plan.group_keys.empty() || !plan.having.empty();
	for (const auto &projection : plan.projections) {
		grouped = grouped || projection.expr.has_aggregate;
	}
	size_t made = 0;
	for (auto &condition : conditions) {
		if (grouped) {
			plan.qualify.push_back(std::move(condition));
			continue;
		}
		size_t last = 0;
		bool any = false;
		for (const auto &alias : condition.aliases) {
			size_t at = PositionOf(base, alias);
			if (at < base.size()) {
				last = any ? std::max(last, at) : at;
				any = true;
			}
		}
		if (!any || last == 0 || base[last].source.join != JoinKind::LEFT) {
			plan.qualify.push_back(std::move(condition));
			continue;
		}
		const std::string target = base[last].source.alias;
		const std::string alias = "__marlo_window_" + std::to_string(made++);
		// The derived table packs each row from its columns (a star cannot stand in an ON clause, where the row
		// is read by its alias); were the alias also the name of a column, that column would not compare with
		// the packed row, and the statement fails instead of matching the wrong rows.
		auto packed = [](const std::string &name) {
			return "struct_pack(*COLUMNS(" + QuoteIdentifier(name) + ".*))";
		};
		SelectPlan rows;
		rows.distinct = true;
		rows.from = base;
		rows.where = base_where;
		// One column per source before the optional one (`p<i>`): one star per expression only.
		std::vector<BoundExpr> on;
		std::string named;
		for (size_t i = 0; i < last; i++) {
			const std::string &source = base[i].source.alias;
			const std::string column = "p" + std::to_string(i);
			BoundExpr prefix = SqlText(packed(source));
			prefix.aliases = {source};
			rows.projections.push_back({std::move(prefix), column});
			named += QuoteIdentifier(column) + ", ";
			BoundExpr same = SqlText(QuoteIdentifier(alias) + "." + QuoteIdentifier(column) +
			                         " IS NOT DISTINCT FROM " + QuoteIdentifier(source));
			same.aliases = {alias, source};
			on.push_back(std::move(same));
		}
		named += "\"t\"";
		BoundExpr partner = SqlText(packed(target));
		partner.aliases = {target};
		rows.projections.push_back({std::move(partner), "t"});
		if (last + 1 == base.size()) {
			// The figures read from the derived table. One selected without a name keeps the name DuckDB
			// gives its expression: the derived table's column is left unnamed and read as the only column
			// of that table no other name covers.
			std::vector<size_t> figures;
			size_t unnamed = plan.projections.size();
			for (size_t k = 0; k < plan.projections.size(); k++) {
				const BoundProjection &projection = plan.projections[k];
				if (projection.expr.has_window && projection.expr.aliases.count(target)) {
					figures.push_back(k);
					if (projection.name.empty() && unnamed == plan.projections.size()) {
						unnamed = k;
					}
				}
			}
			ReadFiguresFromDerived(plan, rows, figures, unnamed, alias, named);
		}
		rows.qualify.push_back(std::move(condition));
		BoundExpr kept = SqlText(QuoteIdentifier(alias) + ".\"t\" IS NOT DISTINCT FROM " + QuoteIdentifier(target));
		kept.aliases = {alias, target};
		RowSource derived;
		derived.alias = alias;
		derived.derived.push_back(std::move(rows));
		derived.role = SourceRole::LOOKUP;
		derived.join = JoinKind::LEFT;
		size_t at = PositionOf(plan.from, target);
		plan.from[at].on.push_back(std::move(kept));
		plan.from.insert(plan.from.begin() + static_cast<long>(at), {derived, std::move(on)});
	}
	if (made > 0) {
		FiguresBeforeConditions(plan, base, base_where);
	}
}

} // namespace

SelectPlan PlanSelect(BoundSelect bound) {
	SelectPlan plan;
	plan.distinct = bound.distinct;
	plan.projections = std::move(bound.projections);
	plan.group_keys = std::move(bound.group_keys);
	plan.rollup = bound.rollup;
	plan.order = std::move(bound.order);
	plan.limit = std::move(bound.limit);

	for (int pass = 0; pass < 2; pass++) {
		for (const auto &source : bound.sources) {
			bool optional = source.join == JoinKind::LEFT;
			if (source.role == SourceRole::VARIABLE && optional == (pass == 1)) {
				plan.from.push_back({source, {}});
			}
		}
	}
	for (const auto &source : bound.sources) {
		if (source.role != SourceRole::BRIDGE) {
			continue;
		}
		size_t first = PositionOf(plan.from, source.anchor);
		size_t second = PositionOf(plan.from, source.other_anchor);
		size_t later = std::max(first, second);
		if (first == second && later < plan.from.size()) {
			later++;
		}
		plan.from.insert(plan.from.begin() + static_cast<long>(std::min(later, plan.from.size())), {source, {}});
	}
	for (const auto &source : bound.sources) {
		if (source.role != SourceRole::LOOKUP) {
			continue;
		}
		size_t at = PositionOf(plan.from, source.anchor);
		if (at < plan.from.size()) {
			at++;
			while (at < plan.from.size() && plan.from[at].source.role == SourceRole::LOOKUP &&
			       plan.from[at].source.anchor == source.anchor) {
				at++;
			}
		}
		plan.from.insert(plan.from.begin() + static_cast<long>(at), {source, {}});
	}
	if (!plan.from.empty()) {
		// Nothing stands to the left of the first source for it to be optional against.
		plan.from.front().source.join = JoinKind::INNER;
	}

	plan.qualify = std::move(bound.qualify);
	std::vector<BoundExpr> window_conditions;
	for (auto &condition : bound.conditions) {
		if (condition.expr.has_window) {
			window_conditions.push_back(std::move(condition.expr));
			continue;
		}
		if (condition.expr.has_aggregate) {
			plan.having.push_back(std::move(condition.expr));
			continue;
		}
		size_t last = 0;
		bool any = false;
		for (const auto &alias : condition.expr.aliases) {
			size_t at = PositionOf(plan.from, alias);
			if (at < plan.from.size()) {
				last = any ? std::max(last, at) : at;
				any = true;
			}
		}
		if (!any || last == 0 || condition.tests_absence) {
			plan.where.push_back(std::move(condition.expr));
			continue;
		}
		PlannedSource &target = plan.from[last];
		// A row compared with an aggregate of the block's rows (`e.sal == max(e.sal)`) reads a derived table
		// that is joined after the rows it is taken over: on an inner source the comparison is a condition
		// on the joined rows (WHERE), never part of a join those rows are made of.
		bool reads_derived = false;
		for (const auto &alias : condition.expr.aliases) {
			reads_derived = reads_derived || IsDerivedAlias(alias);
		}
		if (reads_derived && target.source.join != JoinKind::LEFT) {
			plan.where.push_back(std::move(condition.expr));
		} else if (target.source.join == JoinKind::LEFT || condition.links) {
			target.on.push_back(std::move(condition.expr));
		} else {
			plan.where.push_back(std::move(condition.expr));
		}
	}
	if (bound.proves_contradictions && FiltersContradict(plan)) {
		plan.contradiction = true;
		plan.where.push_back(Truth(false));
	}
	// Derived tables read the block's own rows, before any of them is joined. A row condition that reads an
	// aggregate taken at keys of its own (`max(e.age).per(e) > 30`) is a level of its own: the aggregates at
	// that level are over the block's rows, and every later derived table is over the rows it keeps.
	bool derived = !bound.scalar_aggregates.empty() || !bound.per_aggregates.empty();
	std::vector<PlannedSource> base_from = derived ? plan.from : std::vector<PlannedSource>();
	// An optional source's comparison with a derived value narrows which partner it joins, not the rows the
	// derived tables are taken over (it would read the table it defines).
	for (auto &entry : base_from) {
		std::vector<BoundExpr> own;
		for (auto &condition : entry.on) {
			if (!ReadsDerived(condition)) {
				own.push_back(std::move(condition));
			}
		}
		entry.on = std::move(own);
	}
	std::vector<BoundExpr> base_where;
	std::vector<const BoundExpr *> levels;
	auto is_derived = IsDerivedAlias;
	if (derived) {
		for (const auto &condition : plan.where) {
			bool level = false;
			for (const auto &alias : condition.aliases) {
				level = level || is_derived(alias);
			}
			if (level) {
				levels.push_back(&condition);
			} else {
				base_where.push_back(condition);
			}
		}
	}
	// The rows of one derived table: the base rows, kept by every level whose aggregates are joined already.
	auto level_rows = [&](SelectPlan &rows) {
		std::set<std::string> joined;
		for (const auto &entry : plan.from) {
			if (is_derived(entry.source.alias)) {
				joined.insert(entry.source.alias);
			}
		}
		std::set<std::string> needed;
		for (const BoundExpr *condition : levels) {
			bool ready = true;
			for (const auto &alias : condition->aliases) {
				ready = ready && (!is_derived(alias) || joined.count(alias));
			}
			if (!ready) {
				continue;
			}
			for (const auto &alias : condition->aliases) {
				if (is_derived(alias)) {
					needed.insert(alias);
				}
			}
			rows.where.push_back(*condition);
		}
		for (const auto &entry : plan.from) {
			if (needed.count(entry.source.alias)) {
				rows.from.push_back(entry);
			}
		}
	};
	// Group conditions (HAVING) keep or drop whole groups, and with them their rows: an aggregate over all the
	// rows is then over the rows of the groups kept. Not when a group condition reads that aggregate itself.
	bool kept_groups = !plan.having.empty() && !plan.group_keys.empty() && !plan.rollup;
	for (const auto &condition : plan.having) {
		bool reads_scalars = condition.aliases.count(kScalarAggregates) > 0;
		ForEachReadOf(condition.Node(), kScalarAggregates, [&](const BoundColumnRef &) { reads_scalars = true; });
		kept_groups = kept_groups && !reads_scalars;
	}
	auto add_scalars = [&]() {
		SelectPlan rows;
		rows.from = base_from;
		rows.where = base_where;
		level_rows(rows);
		if (kept_groups) {
			SelectPlan groups;
			groups.from = base_from;
			groups.where = base_where;
			level_rows(groups);
			std::set<std::string> read;
			for (const auto &condition : plan.having) {
				read.insert(condition.aliases.begin(), condition.aliases.end());
			}
			for (const auto &entry : plan.from) {
				if (is_derived(entry.source.alias) && read.count(entry.source.alias)) {
					groups.from.push_back(entry);
				}
			}
			groups.group_keys = plan.group_keys;
			groups.having = plan.having;
			const std::string alias = std::string(kScalarAggregates) + "_groups";
			std::vector<BoundExpr> on;
			for (size_t k = 0; k < plan.group_keys.size(); k++) {
				std::string column = "g" + std::to_string(k);
				groups.projections.push_back({plan.group_keys[k], column});
				on.emplace_back(std::make_unique<BoundBinary>(BoundNodeKind::COMPARISON, "IS NOT DISTINCT FROM",
				                                              ColumnOf(alias, column).TakeNode(),
				                                              plan.group_keys[k].Node().Copy(), false));
			}
			RowSource kept;
			kept.alias = alias;
			kept.derived.push_back(std::move(groups));
			kept.role = SourceRole::LOOKUP;
			rows.from.push_back({kept, std::move(on)});
		}
		for (size_t i = 0; i < bound.scalar_aggregates.size(); i++) {
			rows.projections.push_back({bound.scalar_aggregates[i], "s" + std::to_string(i)});
		}
		RowSource scalar;
		scalar.alias = kScalarAggregates;
		scalar.derived.push_back(std::move(rows));
		scalar.role = SourceRole::LOOKUP;
		plan.from.push_back({scalar, {}});
	};
	const bool scalars_last = !levels.empty() || kept_groups;
	if (!bound.scalar_aggregates.empty() && !scalars_last) {
		add_scalars();
	}
	for (size_t i = 0; i < bound.per_aggregates.size(); i++) {
		const PerAggregate &per = bound.per_aggregates[i];
		const bool own_rows = !per.outer_keys.empty();
		SelectPlan rows;
		if (!own_rows) {
			rows.from = base_from;
			rows.where = base_where;
			level_rows(rows);
		}
		rows.group_keys = per.keys;
		if (!per.sources.empty()) {
			BoundSelect own;
			own.sources = per.sources;
			own.conditions = per.conditions;
			SelectPlan own_rows = PlanSelect(std::move(own));
			rows.from.insert(rows.from.end(), own_rows.from.begin(), own_rows.from.end());
			rows.where.insert(rows.where.end(), own_rows.where.begin(), own_rows.where.end());
		}
		std::string alias = kPerAggregates + std::to_string(i);
		std::vector<BoundExpr> on;
		for (size_t k = 0; k < per.keys.size(); k++) {
			std::string column = "k" + std::to_string(k);
			rows.projections.push_back({per.keys[k], column});
			if (own_rows) {
				// The equality that correlated the rows: a NULL on either side matches nothing.
				on.push_back(Equal(ColumnOf(alias, column), per.outer_keys[k]));
				continue;
			}
			// Grouping keys may be NULL: a NULL group is still that group.
			BoundExpr same(std::make_unique<BoundBinary>(BoundNodeKind::COMPARISON, "IS NOT DISTINCT FROM",
			                                             ColumnOf(alias, column).TakeNode(), per.keys[k].Node().Copy(),
			                                             false));
			on.push_back(std::move(same));
		}
		rows.projections.push_back({per.aggregate, "a"});
		RowSource derived;
		derived.alias = alias;
		derived.derived.push_back(std::move(rows));
		derived.role = SourceRole::LOOKUP;
		derived.join = JoinKind::LEFT;
		plan.from.push_back({derived, on});
	}
	if (!bound.scalar_aggregates.empty() && scalars_last) {
		add_scalars();
	}
	if (derived) {
		JoinDerivedBeforeReaders(plan);
	}
	JoinWindowConditionsOfOptionalSources(plan, window_conditions);
	return plan;
}

} // namespace marlo
