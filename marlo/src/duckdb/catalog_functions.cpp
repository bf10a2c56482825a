// SQL surface of the semantic catalog: registration, clearing, foreign keys, views and constraints.
// Registrations arrive one row at a time or as batches over a VALUES list; every row is applied as the
// function runs over it, and each call answers true.
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "duckdb/text_table.hpp"
#include "marlo/common/error.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

using capi::StringColumn;

// Reads argument `index` of row `row`; a NULL is refused with the argument's role in the message.
std::string Required(const std::vector<StringColumn> &args, size_t index, idx_t row, const char *function,
                     const char *role) {
	if (args[index].IsNull(row)) {
		throw MarloError(std::string(function) + ": the " + role + " (argument " + std::to_string(index + 1) +
		                 ") must not be NULL");
	}
	return std::string(args[index].View(row));
}

// A NULL list argument (key columns, parents) means an empty list.
std::string Optional(const std::vector<StringColumn> &args, size_t index, idx_t row) {
	return args[index].IsNull(row) ? std::string() : std::string(args[index].View(row));
}

std::vector<StringColumn> Columns(duckdb_data_chunk input) {
	std::vector<StringColumn> columns;
	idx_t count = duckdb_data_chunk_get_column_count(input);
	for (idx_t i = 0; i < count; i++) {
		columns.emplace_back(duckdb_data_chunk_get_vector(input, i));
	}
	return columns;
}

// Applies `apply` to every row of the chunk and answers true for each.
template <class Apply>
void ForEachRow(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output, Apply apply) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = capi::EngineOf(info);
		auto args = Columns(input);
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			apply(engine, args, row);
			capi::SetBool(output, row, true);
		}
	});
}

void ClearCatalog(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		capi::EngineOf(info).state.ClearCatalog();
		capi::EngineOf(info).column_types.Clear();
		capi::EngineOf(info).compiled_queries.Clear();
		capi::EngineOf(info).datalog_rules.Clear();
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			capi::SetBool(output, row, true);
		}
	});
}

void RegisterConcept(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow(info, input, output, [](Engine &engine, const std::vector<StringColumn> &a, idx_t row) {
		const char *fn = "marlo_register_concept";
		auto name = Required(a, 0, row, fn, "concept name");
		auto table = Required(a, 1, row, fn, "table name");
		auto keys = Optional(a, 2, row);
		auto parents = Optional(a, 3, row);
		engine.state.WithCatalog([&](SemanticCatalog &c) { c.RegisterConcept(name, table, keys, parents); });
	});
}

void MarkConceptSynthetic(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow(info, input, output, [](Engine &engine, const std::vector<StringColumn> &a, idx_t row) {
		auto name = Required(a, 0, row, "marlo_mark_concept_synthetic", "concept name");
		engine.state.WithCatalog([&](SemanticCatalog &c) { c.MarkConceptSynthetic(name); });
	});
}

void MarkConceptOwnIdentity(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow(info, input, output, [](Engine &engine, const std::vector<StringColumn> &a, idx_t row) {
		auto name = Required(a, 0, row, "marlo_mark_concept_own_identity", "concept name");
		engine.state.WithCatalog([&](SemanticCatalog &c) { c.MarkConceptOwnIdentity(name); });
	});
}

void RegisterProperty(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow(info, input, output, [](Engine &engine, const std::vector<StringColumn> &a, idx_t row) {
		const char *fn = "marlo_register_property";
		auto concept_name = Required(a, 0, row, fn, "concept name");
		auto property = Required(a, 1, row, fn, "property name");
		auto column = Required(a, 2, row, fn, "column name");
		engine.state.WithCatalog([&](SemanticCatalog &c) { c.RegisterProperty(concept_name, property, column); });
	});
}

void RegisterRelationship(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow(info, input, output, [](Engine &engine, const std::vector<StringColumn> &a, idx_t row) {
		const char *fn = "marlo_register_relationship";
		auto concept_name = Required(a, 0, row, fn, "source concept name");
		auto relationship = Required(a, 1, row, fn, "relationship name");
		auto target = Optional(a, 2, row);
		auto mapping = Required(a, 3, row, fn, "mapping string");
		engine.state.WithCatalog(
		    [&](SemanticCatalog &c) { c.RegisterRelationship(concept_name, relationship, target, mapping); });
	});
}

void RegisterRelationshipProperty(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow(info, input, output, [](Engine &engine, const std::vector<StringColumn> &a, idx_t row) {
		const char *fn = "marlo_register_relationship_property";
		auto relationship = Required(a, 0, row, fn, "relationship name");
		auto property = Required(a, 1, row, fn, "property name");
		engine.state.WithCatalog([&](SemanticCatalog &c) { c.RegisterRelationshipProperty(relationship, property); });
	});
}

// What the data say of one foreign key: the parent column's key count, the orphan count and an example.
struct KeyCheck {
	std::optional<std::string> keyed;
	std::optional<std::string> orphans;
	std::optional<std::string> example;
};

struct KeyNames {
	std::string child_table;
	std::string child_column;
	std::string parent_table;
	std::string parent_column;
};

// The checks of one key, apart, as they decide: the parent's key first, the orphans only for a keyed parent.
KeyCheck CheckApart(Engine &engine, const KeyNames &key) {
	KeyCheck check;
	auto parent = engine.internal.Query(ParentKeyCheckSql(key.parent_table, key.parent_column));
	check.keyed = parent.rows.empty() ? std::nullopt : parent.rows[0][0];
	if (check.keyed && *check.keyed != "0") {
		auto orphans = engine.internal.Query(
		    OrphanCheckSql(key.child_table, key.child_column, key.parent_table, key.parent_column));
		if (!orphans.rows.empty()) {
			check.orphans = orphans.rows[0][0];
			check.example = orphans.rows[0][1];
		}
	}
	return check;
}

// Keys checked by one statement at most: planning a union of many checks grows faster than their number
// (per key, 2.3 ms at 50 and 8.6 ms at 1000, against 6-8 ms for the checks apart).
constexpr size_t kKeysPerCheck = 50;

// The checks of the keys in few statements: one read of the parents' keys, then the orphans of the keys whose
// parent is keyed, each answer numbered by its key; nullopt when a statement fails (a missing table or column),
// where the checks apart tell why.
std::optional<std::vector<KeyCheck>> CheckTogether(Engine &engine, const std::vector<KeyNames> &keys) {
	std::vector<KeyCheck> checks(keys.size());
	std::vector<std::pair<std::string, std::string>> parents;
	for (const auto &key : keys) {
		parents.emplace_back(key.parent_table, key.parent_column);
	}
	std::vector<bool> counted(keys.size(), false);
	try {
		for (const auto &row : engine.internal.Query(ParentKeysSql(parents)).rows) {
			if (row.size() != 2 || !row[0] || !row[1]) {
				return std::nullopt;
			}
			size_t i = std::stoul(*row[0]);
			if (i >= keys.size() || counted[i]) {
				return std::nullopt;
			}
			counted[i] = true;
			checks[i].keyed = row[1];
		}
	} catch (const MarloError &) {
		return std::nullopt;
	}
	std::vector<size_t> keyed;
	for (size_t i = 0; i < keys.size(); i++) {
		if (!counted[i]) {
			return std::nullopt;
		}
		if (*checks[i].keyed != "0") {
			keyed.push_back(i);
		}
	}
	std::vector<bool> seen(keys.size(), false);
	for (size_t first = 0; first < keyed.size(); first += kKeysPerCheck) {
		std::string sql;
		for (size_t n = first; n < keyed.size() && n < first + kKeysPerCheck; n++) {
			const KeyNames &key = keys[keyed[n]];
			sql += (n > first ? " UNION ALL SELECT " : "SELECT ") + std::to_string(keyed[n]) + ", * FROM (" +
			       OrphanCheckSql(key.child_table, key.child_column, key.parent_table, key.parent_column) + ")";
		}
		TextRows answered;
		try {
			answered = engine.internal.Query(sql);
		} catch (const MarloError &) {
			return std::nullopt;
		}
		for (const auto &row : answered.rows) {
			if (row.size() != 3 || !row[0]) {
				return std::nullopt;
			}
			size_t i = std::stoul(*row[0]);
			if (i >= keys.size() || seen[i] || *checks[i].keyed == "0") {
				return std::nullopt;
			}
			seen[i] = true;
			checks[i].orphans = row[1];
			checks[i].example = row[2];
		}
	}
	for (size_t i : keyed) {
		if (!seen[i]) {
			return std::nullopt;
		}
	}
	return checks;
}

// A foreign key is judged against the committed data present now: the parent column must be a
// single-column key, and every non-NULL child value must name a parent row. The keys of one call are checked
// in one statement, then stored row by row (a refused row stops the call, the rows before it stored).
void RegisterForeignKey(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		Engine &engine = capi::EngineOf(info);
		auto a = Columns(input);
		idx_t rows = duckdb_data_chunk_get_size(input);
		const char *fn = "marlo_register_fk";
		std::vector<KeyNames> complete;
		for (idx_t row = 0; row < rows && !a[0].IsNull(row) && !a[1].IsNull(row) && !a[2].IsNull(row) &&
		                    !a[3].IsNull(row);
		     row++) {
			complete.push_back({Optional(a, 0, row), Optional(a, 1, row), Optional(a, 2, row), Optional(a, 3, row)});
		}
		std::optional<std::vector<KeyCheck>> together;
		if (!complete.empty()) {
			together = CheckTogether(engine, complete);
		}
		for (idx_t row = 0; row < rows; row++) {
			KeyNames key {Required(a, 0, row, fn, "referencing table"), Required(a, 1, row, fn, "referencing column"),
			              Required(a, 2, row, fn, "referenced table"), Required(a, 3, row, fn, "referenced column")};
			KeyCheck check = together ? (*together)[row] : CheckApart(engine, key);
			if (!check.keyed || *check.keyed == "0") {
				throw MarloError(MissingParentKeyMessage(key.parent_table, key.parent_column));
			}
			int64_t orphan_count = check.orphans ? std::stoll(*check.orphans) : 0;
			if (orphan_count > 0) {
				throw MarloError(OrphanReferenceMessage(key.child_table, key.child_column, key.parent_table,
				                                        key.parent_column, orphan_count, check.example.value_or("")));
			}
			engine.state.WithForeignKeys([&](ForeignKeyStore &fks) {
				fks.Register(key.child_table, key.child_column, key.parent_table, key.parent_column);
			});
			capi::SetBool(output, row, true);
		}
	});
}

void RegisterView(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow(info, input, output, [](Engine &engine, const std::vector<StringColumn> &a, idx_t row) {
		const char *fn = "marlo_register_view";
		auto name = Required(a, 0, row, fn, "view concept name");
		auto sql = Required(a, 1, row, fn, "view SQL");
		engine.state.WithCatalog([&](SemanticCatalog &c) { c.RegisterView(name, sql); });
	});
}

void RegisterConstraint(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ForEachRow(info, input, output, [](Engine &engine, const std::vector<StringColumn> &a, idx_t row) {
		const char *fn = "marlo_register_constraint";
		auto name = Required(a, 0, row, fn, "constraint name");
		auto sql = Required(a, 1, row, fn, "violation SQL");
		engine.state.WithCatalog([&](SemanticCatalog &c) { c.RegisterConstraint(name, sql); });
	});
}

void GetConstraints(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		auto json = capi::EngineOf(info).state.ReadCatalog([](const SemanticCatalog &c) { return c.ConstraintsJson(); });
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; row++) {
			capi::SetString(output, row, json);
		}
	});
}

capi::ScalarSpec Spec(const char *name, size_t varchar_arguments, capi::ScalarBody body,
                      duckdb_type result = DUCKDB_TYPE_BOOLEAN) {
	capi::ScalarSpec spec;
	spec.name = name;
	spec.arguments.assign(varchar_arguments, DUCKDB_TYPE_VARCHAR);
	spec.result = result;
	spec.body = body;
	return spec;
}

// Everything the catalog and the foreign-key store hold, one row per entry, for inspection.
std::vector<capi::TextRow> CatalogEntries(Engine &engine) {
	std::vector<capi::TextRow> rows;
	auto join = [](const std::vector<std::string> &parts) {
		std::string out;
		for (size_t i = 0; i < parts.size(); i++) {
			out += (i ? "," : "") + parts[i];
		}
		return out;
	};
	engine.state.ReadCatalog([&](const SemanticCatalog &c) {
		for (const auto &entry : c.Concepts()) {
			const Concept &con = entry.second;
			rows.push_back({"concept", con.name, con.table,
			                "keys=" + join(con.key_columns) + ";parents=" + join(con.parents) +
			                    (c.IsSynthetic(con.name) ? ";synthetic" : "")});
		}
		for (const auto &entry : c.Properties()) {
			const ConceptProperty &p = entry.second;
			rows.push_back({"property", p.concept_name, p.name, p.column});
		}
		for (const auto &entry : c.Relationships()) {
			const Relationship &r = entry.second;
			rows.push_back({"relationship", r.concept_name, r.name, r.target_concept + ";" + r.mapping_text});
		}
		for (const auto &entry : c.AllRelationshipProperties()) {
			for (const auto &property : entry.second) {
				rows.push_back({"relationship_property", entry.first, property, std::nullopt});
			}
		}
		for (const auto &view : c.Views()) {
			rows.push_back({"view", std::nullopt, view.first, view.second});
		}
		for (const auto &constraint : c.Constraints()) {
			rows.push_back({"constraint", std::nullopt, constraint.first, constraint.second});
		}
		return 0;
	});
	engine.state.ReadForeignKeys([&](const ForeignKeyStore &fks) {
		for (const ForeignKey &fk : fks.All()) {
			rows.push_back({"foreign_key", fk.child_table, fk.child_column, fk.parent_table + "." + fk.parent_column});
		}
		return 0;
	});
	return rows;
}

} // namespace

void RegisterCatalogFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	const std::vector<capi::ScalarSpec> functions = {
	    Spec("marlo_clear_catalog", 0, ClearCatalog),
	    Spec("marlo_register_concept", 4, RegisterConcept),
	    Spec("marlo_mark_concept_synthetic", 1, MarkConceptSynthetic),
	    Spec("marlo_mark_concept_own_identity", 1, MarkConceptOwnIdentity),
	    Spec("marlo_register_property", 3, RegisterProperty),
	    Spec("marlo_register_relationship", 4, RegisterRelationship),
	    Spec("marlo_register_relationship_property", 2, RegisterRelationshipProperty),
	    Spec("marlo_register_fk", 4, RegisterForeignKey),
	    Spec("marlo_register_view", 2, RegisterView),
	    Spec("marlo_register_constraint", 2, RegisterConstraint),
	    Spec("marlo_get_constraints", 0, GetConstraints, DUCKDB_TYPE_VARCHAR),
	};
	for (const auto &spec : functions) {
		capi::RegisterScalars(connection, {spec}, engine);
	}
	capi::RegisterTextTable(connection, {"marlo_catalog_entries", {"kind", "scope", "name", "detail"}, CatalogEntries},
	                        engine);
}

} // namespace glue
} // namespace marlo
