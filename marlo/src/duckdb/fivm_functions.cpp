// SQL surface of the incremental-view registry: the proxy's per-write lookups and the propagation
// entry point. marlo_fivm_propagate's row values and payload are declared ANY because they arrive in
// whatever type the sender had at hand: a VARCHAR[] from the bulk loader's casts, a host list of
// texts (or of NULLs only, which binds as a NULL-typed list), a text or a native number as payload.
// They are read back as text here, so every view kind sees one representation.
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "marlo/common/error.hpp"
#include "marlo/fivm/view_registry.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

using capi::StringColumn;

const char *kPropagate = "marlo_fivm_propagate";

const char *TypeName(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_DATE:
		return "DATE";
	case DUCKDB_TYPE_TIME:
		return "TIME";
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
		return "TIMESTAMP";
	case DUCKDB_TYPE_LIST:
		return "a list";
	case DUCKDB_TYPE_STRUCT:
		return "STRUCT";
	case DUCKDB_TYPE_BLOB:
		return "BLOB";
	case DUCKDB_TYPE_DECIMAL:
		return "DECIMAL";
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
		return "HUGEINT";
	default:
		return "this type";
	}
}

std::string FormatDouble(double value) {
	if (std::isnan(value)) {
		return "nan";
	}
	if (std::isinf(value)) {
		return value > 0 ? "inf" : "-inf";
	}
	char buffer[64];
	auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
	return std::string(buffer, result.ptr);
}

std::string FormatScaled(int64_t unscaled, uint8_t scale) {
	bool negative = unscaled < 0;
	// Magnitude as unsigned so that INT64_MIN survives.
	uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(unscaled) : static_cast<uint64_t>(unscaled);
	std::string digits = std::to_string(magnitude);
	if (scale > 0) {
		if (digits.size() <= scale) {
			digits.insert(0, scale - digits.size() + 1, '0');
		}
		digits.insert(digits.size() - scale, 1, '.');
	}
	return negative ? "-" + digits : digits;
}

// A flat vector of one of the types a sender may use for a value, read as text.
class TextReader {
public:
	TextReader(duckdb_vector vector, const char *role) : vector_(vector), role_(role) {
		capi::LogicalType type(duckdb_vector_get_column_type(vector));
		type_ = duckdb_get_type_id(type.get());
		if (type_ == DUCKDB_TYPE_DECIMAL) {
			scale_ = duckdb_decimal_scale(type.get());
			storage_ = duckdb_decimal_internal_type(type.get());
		}
		data_ = duckdb_vector_get_data(vector);
		validity_ = duckdb_vector_get_validity(vector);
	}

	std::optional<std::string> Get(idx_t row) const {
		if (type_ == DUCKDB_TYPE_SQLNULL || (validity_ && !duckdb_validity_row_is_valid(validity_, row))) {
			return std::nullopt;
		}
		switch (type_) {
		case DUCKDB_TYPE_VARCHAR: {
			auto &s = static_cast<duckdb_string_t *>(data_)[row];
			return std::string(duckdb_string_t_data(&s), duckdb_string_t_length(s));
		}
		case DUCKDB_TYPE_BOOLEAN:
			return std::string(static_cast<bool *>(data_)[row] ? "true" : "false");
		case DUCKDB_TYPE_TINYINT:
			return std::to_string(static_cast<int8_t *>(data_)[row]);
		case DUCKDB_TYPE_SMALLINT:
			return std::to_string(static_cast<int16_t *>(data_)[row]);
		case DUCKDB_TYPE_INTEGER:
			return std::to_string(static_cast<int32_t *>(data_)[row]);
		case DUCKDB_TYPE_BIGINT:
			return std::to_string(static_cast<int64_t *>(data_)[row]);
		case DUCKDB_TYPE_UTINYINT:
			return std::to_string(static_cast<uint8_t *>(data_)[row]);
		case DUCKDB_TYPE_USMALLINT:
			return std::to_string(static_cast<uint16_t *>(data_)[row]);
		case DUCKDB_TYPE_UINTEGER:
			return std::to_string(static_cast<uint32_t *>(data_)[row]);
		case DUCKDB_TYPE_UBIGINT:
			return std::to_string(static_cast<uint64_t *>(data_)[row]);
		case DUCKDB_TYPE_FLOAT:
			return FormatDouble(static_cast<float *>(data_)[row]);
		case DUCKDB_TYPE_DOUBLE:
			return FormatDouble(static_cast<double *>(data_)[row]);
		case DUCKDB_TYPE_DECIMAL:
			switch (storage_) {
			case DUCKDB_TYPE_SMALLINT:
				return FormatScaled(static_cast<int16_t *>(data_)[row], scale_);
			case DUCKDB_TYPE_INTEGER:
				return FormatScaled(static_cast<int32_t *>(data_)[row], scale_);
			case DUCKDB_TYPE_BIGINT:
				return FormatScaled(static_cast<int64_t *>(data_)[row], scale_);
			default:
				break;
			}
			break;
		default:
			break;
		}
		throw MarloError(std::string(kPropagate) + ": the " + role_ + " cannot be read from " + TypeName(type_) +
		                 "; pass it as text (CAST(... AS VARCHAR))");
	}

private:
	duckdb_vector vector_;
	const char *role_;
	duckdb_type type_ = DUCKDB_TYPE_INVALID;
	duckdb_type storage_ = DUCKDB_TYPE_INVALID;
	uint8_t scale_ = 0;
	void *data_ = nullptr;
	uint64_t *validity_ = nullptr;
};

// The row-values argument: a list whose elements are read as text.
class ValuesReader {
public:
	explicit ValuesReader(duckdb_vector vector) {
		capi::LogicalType type(duckdb_vector_get_column_type(vector));
		type_ = duckdb_get_type_id(type.get());
		validity_ = duckdb_vector_get_validity(vector);
		if (type_ == DUCKDB_TYPE_LIST) {
			entries_ = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector));
			elements_.emplace(duckdb_list_vector_get_child(vector), "row value");
		}
	}

	RowValues Get(idx_t row) const {
		if (type_ == DUCKDB_TYPE_SQLNULL || (validity_ && !duckdb_validity_row_is_valid(validity_, row))) {
			throw MarloError(std::string(kPropagate) +
			                 ": the row values (argument 4) must not be NULL; pass a list with one element per column");
		}
		if (type_ != DUCKDB_TYPE_LIST) {
			throw MarloError(std::string(kPropagate) + ": the row values (argument 4) must be a list with one "
			                 "element per column, in the table's column order, got " + TypeName(type_));
		}
		const duckdb_list_entry &entry = entries_[row];
		RowValues values;
		values.reserve(entry.length);
		for (idx_t i = 0; i < entry.length; i++) {
			values.push_back(elements_->Get(entry.offset + i));
		}
		return values;
	}

private:
	duckdb_type type_ = DUCKDB_TYPE_INVALID;
	uint64_t *validity_ = nullptr;
	duckdb_list_entry *entries_ = nullptr;
	std::optional<TextReader> elements_;
};

std::string RequiredText(const StringColumn &column, idx_t row, const char *role, size_t position) {
	if (column.IsNull(row)) {
		throw MarloError(std::string(kPropagate) + ": the " + role + " (argument " + std::to_string(position) +
		                 ") must not be NULL");
	}
	return std::string(column.View(row));
}

// marlo_fivm_propagate(view, relation, multiplicity, values, payload [, apply]).
void Propagate(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	capi::GuardScalar(info, [&]() {
		idx_t columns = duckdb_data_chunk_get_column_count(input);
		StringColumn view(duckdb_data_chunk_get_vector(input, 0));
		StringColumn relation(duckdb_data_chunk_get_vector(input, 1));
		capi::PlainColumn<int64_t> multiplicity(duckdb_data_chunk_get_vector(input, 2));
		ValuesReader values(duckdb_data_chunk_get_vector(input, 3));
		TextReader payload(duckdb_data_chunk_get_vector(input, 4), "payload");
		std::optional<capi::PlainColumn<bool>> apply;
		if (columns > 5) {
			apply.emplace(duckdb_data_chunk_get_vector(input, 5));
		}
		idx_t rows = duckdb_data_chunk_get_size(input);
		capi::EngineOf(info).state.WithViews([&](ViewRegistry &registry) {
			for (idx_t row = 0; row < rows; row++) {
				auto view_name = RequiredText(view, row, "view name", 1);
				auto relation_name = RequiredText(relation, row, "relation", 2);
				if (multiplicity.IsNull(row)) {
					throw MarloError(std::string(kPropagate) +
					                 ": the multiplicity (argument 3) must not be NULL; pass 1 to add a row or -1 to "
					                 "retract it");
				}
				bool apply_flag = apply && !apply->IsNull(row) && apply->Get(row);
				registry.Propagate(view_name, relation_name, multiplicity.Get(row), values.Get(row), payload.Get(row),
				                   apply_flag);
				capi::SetBool(output, row, true);
			}
		});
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

template <bool BooleanOnly>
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
				SetNameList(output, row,
				            BooleanOnly ? registry.BooleanViewsForTable(name) : registry.ViewsForTable(name));
			}
		});
	});
}

capi::ScalarSpec PropagateSpec(bool with_apply) {
	capi::ScalarSpec spec;
	spec.name = kPropagate;
	spec.arguments = {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_ANY,
	                  DUCKDB_TYPE_ANY};
	if (with_apply) {
		spec.arguments.push_back(DUCKDB_TYPE_BOOLEAN);
	}
	spec.body = Propagate;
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

void RegisterFivmFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::RegisterScalars(connection, {PropagateSpec(false), PropagateSpec(true)}, engine);
	capi::RegisterScalars(connection,
	                      {LookupSpec("marlo_fivm_boolean_views_for_table", ViewsForTable<true>)}, engine);
	capi::RegisterScalars(connection, {LookupSpec("marlo_fivm_views_for_table", ViewsForTable<false>)}, engine);
}

} // namespace glue
} // namespace marlo
