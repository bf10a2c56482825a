// The engine's configuration options, set per connection with SET.
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"

namespace marlo {
namespace glue {

namespace {

// Each caller passes a newly created duckdb_value as the default and never destroys it, since it
// is handed straight to a capi::Value here.
void RegisterOption(duckdb_connection connection, const char *name, duckdb_type type, const char *description,
                    duckdb_value default_value) {
	// The setting's fields run name, type, default, description, so the last two parameters swap
	// places.
	capi::RegisterSetting(connection, {name, capi::LogicalType(type), capi::Value(default_value), description});
}

} // namespace

// The declared type and the duckdb_create_* call of each default have to agree, as BOOLEAN with
// duckdb_create_bool.
void RegisterSettings(duckdb_connection connection) {
	RegisterOption(connection, "enable_marlo_join", DUCKDB_TYPE_BOOLEAN,
	               "Let marlo apply its own join optimisation to compiled queries (results never depend on it)",
	               duckdb_create_bool(true));
	RegisterOption(connection, "marlo_onnxruntime_override_path", DUCKDB_TYPE_VARCHAR,
	               "Path of the ONNX Runtime shared library marlo loads instead of its own copy",
	               duckdb_create_varchar(""));
	// Here true switches something off, so the default of false leaves foreign keys usable for
	// dropping joins.
	RegisterOption(connection, "marlo_no_asserted_key_elimination", DUCKDB_TYPE_BOOLEAN,
	               "While true, marlo_compile_ast leaves no join out on a foreign key: its SQL then rests on no key",
	               duckdb_create_bool(false));
	// MarkedPollingOf in solver_functions.cpp looks this up by the same literal name, so rename
	// both together. It is consulted only when the call did not ask for poll => true, and NULL
	// counts as false. The default keeps pending rows away from callers that do not drop them.
	RegisterOption(connection, "marlo_solve_polling", DUCKDB_TYPE_BOOLEAN,
	               "While true, marlo_solve_prescriptive hands back a row whose element_type is '__pending' every few "
	               "milliseconds while it solves, so that an interrupt of the statement stops the solve; the caller "
	               "drops those rows",
	               duckdb_create_bool(false));
	RegisterOption(connection, "marlo_datalog_in_memory", DUCKDB_TYPE_BOOLEAN,
	               "Let marlo compute the recursive strata that fit its in-memory fixpoints there instead of in SQL "
	               "rounds (results never depend on it)",
	               duckdb_create_bool(true));
	// Unlike the two datalog options around it, this one can change results: with false, a loaded
	// row that no rule derives is gone after the rebuild.
	RegisterOption(connection, "marlo_datalog_keep_stored_rows", DUCKDB_TYPE_BOOLEAN,
	               "Keep the rows and values stored in a relation that rules write (loaded, defined or written through "
	               "SQL): an evaluation takes back only what its rules derived and derive no longer. False rebuilds such "
	               "a relation from its rules alone",
	               duckdb_create_bool(true));
	// Text instead of a boolean because there are three choices, though 'auto' and 'naive' run the
	// same rounds.
	RegisterOption(connection, "marlo_datalog_summed_rounds", DUCKDB_TYPE_VARCHAR,
	               "How the SQL rounds of a recursive summed or counted value run: 'auto' runs naive rounds (every "
	               "derivation summed again each round), measured faster at every size; 'naive' does the same and "
	               "'semi_naive' keeps running totals moved by what changed (results never depend on it)",
	               duckdb_create_varchar("auto"));
}

} // namespace glue
} // namespace marlo
