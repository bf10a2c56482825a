/*
 * Turns cells of DuckDB vectors into optional text. A column reader takes the type, data pointer
 * and validity mask from the vector once, then picks a conversion by type for each row; reals and
 * decimals go through their own formatters. The list reader wraps a scalar reader over the list's
 * child vector and calls it for each element. Both hold raw pointers into the vector, so they must
 * not outlive it. A type without a conversion ends in a MarloError that names the function and the
 * argument.
 */
#include "duckdb/text_values.hpp"

#include "marlo/common/error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace marlo {
namespace glue {

namespace {

const char *TypeName(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_DATE:
		return "DATE";
	case DUCKDB_TYPE_TIME:
	case DUCKDB_TYPE_TIME_TZ:
		return "TIME";
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS:
	case DUCKDB_TYPE_TIMESTAMP_NS:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
		return "TIMESTAMP";
	case DUCKDB_TYPE_INTERVAL:
		return "INTERVAL";
	case DUCKDB_TYPE_VARCHAR:
		return "VARCHAR";
	case DUCKDB_TYPE_LIST:
	case DUCKDB_TYPE_ARRAY:
		return "a list";
	case DUCKDB_TYPE_STRUCT:
		return "STRUCT";
	case DUCKDB_TYPE_MAP:
		return "MAP";
	case DUCKDB_TYPE_BLOB:
		return "BLOB";
	case DUCKDB_TYPE_UUID:
		return "UUID";
	case DUCKDB_TYPE_DECIMAL:
		return "a DECIMAL of more than 18 digits";
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UHUGEINT:
		return "HUGEINT";
	default:
		return "this type";
	}
}

// DuckDB's text for a float or double: the shortest digits that read back as the same value, in
// fixed notation with at least one decimal when the exponent lies in [-4, 16), else as d.ddde+XX.
template <class T>
std::string FormatReal(T value) {
	// NaN and the infinities have no exponent to parse below, so they must leave first.
	if (std::isnan(value)) {
		return "nan";
	}
	if (std::isinf(value)) {
		return value > 0 ? "inf" : "-inf";
	}
	char buffer[64];
	auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
	std::string text(buffer, result.ptr);
	std::string sign;
	if (text[0] == '-') {
		sign = "-";
		text.erase(0, 1);
	}
	// Split into bare digits and a decimal exponent: 1500.0 arrives as 1.5e+03 and becomes digits
	// "15" with exponent 3.
	auto e = text.find('e');
	int exponent = std::stoi(text.substr(e + 1));
	std::string digits = text.substr(0, e);
	digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
	if (exponent >= -4 && exponent < 16) {
		std::string whole;
		std::string fraction;
		if (exponent >= 0) {
			// Pad with zeros up to the decimal point: "15" with exponent 3 becomes "1500", the
			// fraction stays empty, and the result is "1500.0".
			if (digits.size() <= static_cast<size_t>(exponent) + 1) {
				digits.append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
			}
			whole = digits.substr(0, static_cast<size_t>(exponent) + 1);
			fraction = digits.substr(static_cast<size_t>(exponent) + 1);
		} else {
			whole = "0";
			// For 2.5e-04 the digits are "25" and three zeros go in front, giving "0.00025".
			fraction = std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
		}
		return sign + whole + "." + (fraction.empty() ? "0" : fraction);
	}
	std::string mantissa = digits.substr(0, 1);
	if (digits.size() > 1) {
		mantissa += "." + digits.substr(1);
	}
	// The exponent gets at least two digits: 1.5e-7 gives "1.5e-07", and 1e16, the first power of
	// ten past the fixed range, gives "1e+16".
	std::string exponent_text = std::to_string(exponent < 0 ? -exponent : exponent);
	if (exponent_text.size() < 2) {
		exponent_text.insert(0, 1, '0');
	}
	return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + exponent_text;
}

std::string FormatScaled(int64_t unscaled, uint8_t scale) {
	bool negative = unscaled < 0;
	// The magnitude as unsigned, so that INT64_MIN survives.
	uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(unscaled) : static_cast<uint64_t>(unscaled);
	std::string digits = std::to_string(magnitude);
	if (scale > 0) {
		// Leave at least one digit before the point: -5 at scale 2 is padded from "5" to "005",
		// then becomes "0.05" and finally "-0.05". 12345 at scale 2 needs no padding and gives
		// "123.45".
		if (digits.size() <= scale) {
			digits.insert(0, scale - digits.size() + 1, '0');
		}
		digits.insert(digits.size() - scale, 1, '.');
	}
	return negative ? "-" + digits : digits;
}

duckdb_type TypeOf(duckdb_vector vector) {
	capi::LogicalType type(duckdb_vector_get_column_type(vector));
	return duckdb_get_type_id(type.get());
}

} // namespace

TextColumn::TextColumn(duckdb_vector vector, std::string function, std::string role)
    : function_(std::move(function)), role_(std::move(role)) {
	capi::LogicalType type(duckdb_vector_get_column_type(vector));
	type_ = duckdb_get_type_id(type.get());
	// A DECIMAL is stored as an integer whose width depends on its precision, so Get needs the
	// storage type to step through the data correctly and the scale to place the point.
	if (type_ == DUCKDB_TYPE_DECIMAL) {
		scale_ = duckdb_decimal_scale(type.get());
		storage_ = duckdb_decimal_internal_type(type.get());
	}
	data_ = duckdb_vector_get_data(vector);
	validity_ = duckdb_vector_get_validity(vector);
}

std::optional<std::string> TextColumn::Get(idx_t row) const {
	// A null validity pointer means that no row of the vector is NULL, so the mask is only read
	// when there is one.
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
		return FormatReal(static_cast<float *>(data_)[row]);
	case DUCKDB_TYPE_DOUBLE:
		return FormatReal(static_cast<double *>(data_)[row]);
	case DUCKDB_TYPE_DECIMAL:
		switch (storage_) {
		case DUCKDB_TYPE_SMALLINT:
			return FormatScaled(static_cast<int16_t *>(data_)[row], scale_);
		case DUCKDB_TYPE_INTEGER:
			return FormatScaled(static_cast<int32_t *>(data_)[row], scale_);
		case DUCKDB_TYPE_BIGINT:
			return FormatScaled(static_cast<int64_t *>(data_)[row], scale_);
		// Wider storage leaves both switches and reaches the refusal at the end.
		default:
			break;
		}
		break;
	default:
		break;
	}
	throw MarloError(function_ + ": the " + role_ + " cannot be read from " + TypeName(type_) +
	                 "; pass it as text (CAST(... AS VARCHAR))");
}

TextListColumn::TextListColumn(duckdb_vector vector, std::string function, std::string role)
    : function_(std::move(function)), role_(std::move(role)) {
	type_ = TypeOf(vector);
	validity_ = duckdb_vector_get_validity(vector);
	if (type_ == DUCKDB_TYPE_LIST) {
		entries_ = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector));
		// The members are passed because the parameters were already moved from.
		elements_ = std::make_unique<TextColumn>(duckdb_list_vector_get_child(vector), function_,
		                                         "element of the " + role_);
	}
}

RowValues TextListColumn::Get(idx_t row) const {
	// Tested before the type, so an untyped NULL gets this message and not the one about a wrong
	// type.
	if (type_ == DUCKDB_TYPE_SQLNULL || (validity_ && !duckdb_validity_row_is_valid(validity_, row))) {
		throw MarloError(function_ + ": the " + role_ + " must not be NULL; pass a list with one element per column");
	}
	if (type_ != DUCKDB_TYPE_LIST) {
		throw MarloError(function_ + ": the " + role_ + " must be a list with one element per column, in the "
		                 "table's column order, got " + TypeName(type_));
	}
	const duckdb_list_entry &entry = entries_[row];
	RowValues values;
	values.reserve(entry.length);
	for (idx_t i = 0; i < entry.length; i++) {
		// Offsets point into the child vector that all rows share: an entry with offset 4 and
		// length 3 reads elements 4, 5 and 6. A NULL element stays in its place as nullopt, and an
		// empty list gives no values.
		values.push_back(elements_->Get(entry.offset + i));
	}
	return values;
}

} // namespace glue
} // namespace marlo
