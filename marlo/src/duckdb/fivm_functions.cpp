// SQL surface of the incremental-view registry: the proxy's per-write lookups and the propagation
// entry point. marlo_fivm_propagate's row values and payload are declared ANY because they arrive in
// whatever type the sender had at hand: a VARCHAR[] from the bulk loader's casts, a host list of
// texts (or of NULLs only, which binds as a NULL-typed list), a text or a native number as payload.
// They are read back as text, so every view kind sees one representation. The multiplicity is
// BIGINT so that an INTEGER literal and a host int of any size both bind to it.
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/text_values.hpp"
#include "marlo/common/error.hpp"
#include "marlo/fivm/view_registry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

using capi::StringColumn;

const char *kPropagate = "marlo_fivm_propagate";

std::string RequiredText(const StringColumn &column, idx_t row, const char *role, size_t position) {
	if (column.IsNull(row)) {
		throw MarloError(std::string(kPropagate) + ": the " + role + " (argument " + std::to_string(position) +
		                 ") must not be NULL");
	}
	return std::string(column.View(row));
}

// marlo_fivm_propagate(view, relation, multiplicity, values, payload [, apply]): true, or an error.
// marlo_fivm_try_propagate(view, relation, multiplicity, values, payload): NULL when the view took the change,
// else why it refused it. The proxy's upkeep after a caller's write uses it: an error raised by a statement
// aborts the caller's open transaction, although the caller's own write succeeded.
template <bool Reporting>
void Propagate(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		idx_t columns = duckdb_data_chunk_get_column_count(input);
		StringColumn view(duckdb_data_chunk_get_vector(input, 0));
		StringColumn relation(duckdb_data_chunk_get_vector(input, 1));
		capi::PlainColumn<int64_t> multiplicity(duckdb_data_chunk_get_vector(input, 2));
		TextListColumn values(duckdb_data_chunk_get_vector(input, 3), kPropagate, "row values (argument 4)");
		TextColumn payload(duckdb_data_chunk_get_vector(input, 4), kPropagate, "payload (argument 5)");
		std::optional<capi::PlainColumn<bool>> apply;
		if (columns > 5) {
			apply.emplace(duckdb_data_chunk_get_vector(input, 5));
		}
		idx_t rows = duckdb_data_chunk_get_size(input);
		capi::EngineOf(info).state.WithViews([&](ViewRegistry &registry) {
			for (idx_t row = 0; row < rows; row++) {
				auto take = [&]() {
					auto view_name = RequiredText(view, row, "view name", 1);
					auto relation_name = RequiredText(relation, row, "relation", 2);
					if (multiplicity.IsNull(row)) {
						throw MarloError(std::string(kPropagate) +
						                 ": the multiplicity (argument 3) must not be NULL; pass 1 to add a row or -1 "
						                 "to retract it");
					}
					bool apply_flag = apply && !apply->IsNull(row) && apply->Get(row);
					registry.Propagate(view_name, relation_name, multiplicity.Get(row), values.Get(row),
					                   payload.Get(row), apply_flag);
				};
				if (!Reporting) {
					take();
					capi::SetBool(output, row, true);
					continue;
				}
				try {
					take();
					capi::SetNull(output, row);
				} catch (const MarloError &error) {
					capi::SetString(output, row, error.what());
				}
			}
		});
	});
}

// marlo_fivm_forget_relation(view, relation): the view drops every row it holds for the relation, to be fed
// anew from the table as it is now (after the table changed its columns or was re-created). False when there
// is no such view or it does not read the relation: never an error, as it runs inside the caller's transaction.
// Answers, per row naming a view (argument 1) and a table (argument 2), what `change(registry, view, table,
// row)` answers; false for a row missing either.
template <class Change>
void ChangeViewsOfTables(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output, Change &&change) {
	capi::GuardScalar(info, [&]() {
		StringColumn view(duckdb_data_chunk_get_vector(input, 0));
		StringColumn table(duckdb_data_chunk_get_vector(input, 1));
		idx_t rows = duckdb_data_chunk_get_size(input);
		capi::EngineOf(info).state.WithViews([&](ViewRegistry &registry) {
			for (idx_t row = 0; row < rows; row++) {
				bool changed =
				    !view.IsNull(row) && !table.IsNull(row) && change(registry, view.View(row), table.View(row), row);
				capi::SetBool(output, row, changed);
			}
		});
	});
}

void ForgetRelation(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ChangeViewsOfTables(info, input, output, [](ViewRegistry &registry, std::string_view view, std::string_view table,
	                                            idx_t) { return registry.ForgetRelation(view, table); });
}

// marlo_fivm_mark_out_of_step(view, table, reason): the view missed a write to the table; reading it is
// refused, with the reason, until the relation is forgotten and fed anew. False when there is no such view
// or it does not read the table: never an error, as it runs inside the caller's transaction.
void MarkOutOfStep(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	StringColumn reason(duckdb_data_chunk_get_vector(input, 2));
	ChangeViewsOfTables(info, input, output,
	                    [&](ViewRegistry &registry, std::string_view view, std::string_view table, idx_t row) {
		                    return registry.MarkOutOfStep(view, table,
		                                                  reason.IsNull(row) ? std::string() : std::string(reason.View(row)));
	                    });
}

// Writes one list of names into row `row` of a LIST(VARCHAR) result.
void SetNameList(duckdb_vector output, idx_t row, const std::vector<std::string> &names) {
	idx_t offset = duckdb_list_vector_get_size(output);
	if (duckdb_list_vector_reserve(output, offset + names.size()) == DuckDBError) {
		throw MarloError("marlo: could not grow a list result");
	}
	// The child is fetched after reserving: growing the list may replace its buffer.
	duckdb_vector child = duckdb_list_vector_get_child(output);
	for (idx_t i = 0; i < names.size(); i++) {
		capi::SetString(child, offset + i, names[i]);
	}
	duckdb_list_vector_set_size(output, offset + names.size());
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	entries[row].offset = offset;
	entries[row].length = names.size();
}

// Every view reading the table (no semiring given), or those of one semiring.
template <std::optional<Semiring> (*Of)()>
void ViewsForTable(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		StringColumn table(duckdb_data_chunk_get_vector(input, 0));
		idx_t rows = duckdb_data_chunk_get_size(input);
		capi::EngineOf(info).state.ReadViews([&](const ViewRegistry &registry) {
			for (idx_t row = 0; row < rows; row++) {
				if (table.IsNull(row)) {
					SetNameList(output, row, {});
					continue;
				}
				auto name = table.View(row);
				auto semiring = Of();
				SetNameList(output, row, semiring ? registry.ViewsForTableOf(name, *semiring) : registry.ViewsForTable(name));
			}
		});
	});
}

std::optional<Semiring> BooleanOnly() {
	return Semiring::kBoolean;
}
std::optional<Semiring> NaturalOnly() {
	return Semiring::kNatural;
}
std::optional<Semiring> AnySemiring() {
	return std::nullopt;
}

capi::ScalarSpec PropagateSpec(bool with_apply) {
	capi::ScalarSpec spec;
	spec.name = kPropagate;
	spec.arguments = {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_ANY,
	                  DUCKDB_TYPE_ANY};
	if (with_apply) {
		spec.arguments.push_back(DUCKDB_TYPE_BOOLEAN);
	}
	spec.body = Propagate<false>;
	return spec;
}

capi::ScalarSpec TryPropagateSpec() {
	auto spec = PropagateSpec(false);
	spec.name = "marlo_fivm_try_propagate";
	spec.result = DUCKDB_TYPE_VARCHAR;
	spec.body = Propagate<true>;
	return spec;
}

capi::ScalarSpec ForgetRelationSpec() {
	capi::ScalarSpec spec;
	spec.name = "marlo_fivm_forget_relation";
	spec.arguments = {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR};
	spec.body = ForgetRelation;
	return spec;
}

capi::ScalarSpec MarkOutOfStepSpec() {
	capi::ScalarSpec spec;
	spec.name = "marlo_fivm_mark_out_of_step";
	spec.arguments = {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR};
	spec.body = MarkOutOfStep;
	return spec;
}

capi::ScalarSpec LookupSpec(const char *name, capi::ScalarBody body) {
	capi::ScalarSpec spec;
	spec.name = name;
	spec.arguments = {DUCKDB_TYPE_VARCHAR};
	spec.result_is_varchar_list = true;
	spec.body = body;
	return spec;
}

} // namespace

// Rule-defined views and their reader (fivm_view_functions.cpp).
void RegisterFivmViewFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine);

void RegisterFivmFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::RegisterScalars(connection, {PropagateSpec(false), PropagateSpec(true)}, engine);
	capi::RegisterScalars(connection, {TryPropagateSpec()}, engine);
	capi::RegisterScalars(connection, {ForgetRelationSpec()}, engine);
	capi::RegisterScalars(connection, {MarkOutOfStepSpec()}, engine);
	capi::RegisterScalars(connection, {LookupSpec("marlo_fivm_boolean_views_for_table", ViewsForTable<BooleanOnly>)},
	                      engine);
	capi::RegisterScalars(connection, {LookupSpec("marlo_fivm_natural_views_for_table", ViewsForTable<NaturalOnly>)},
	                      engine);
	capi::RegisterScalars(connection, {LookupSpec("marlo_fivm_views_for_table", ViewsForTable<AnySemiring>)}, engine);
	RegisterFivmViewFunctions(connection, engine);
}

} // namespace glue
} // namespace marlo
