// The storage description of one relation, as the package registers it with
// marlo_register_relationship. It is the only thing the engine is told about
// where the rows of a relation live, so every join the compiler builds for a
// relation starts from a parsed MappingString.
//
// Text forms:
//   FK:<col>                                   column <col> of the source table holds the target key
//   FKT:<col>                                  column <col> of the target table holds the source key
//   JT:<table>:<src>:<tgt>[!i1,i2][#val][@XY]  bridge table, one row per related pair
//   JV:<table>:<src>:<val>[!i1,i2]             value bridge, one row per primitive value
// Suffixes come in the order "!", "#", "@"; "@" carries two flags (source end,
// target end), "q" for an end that stores "Concept:key", "-" for a bare key, and
// appears only when at least one end is "q".
#pragma once

#include <string>
#include <vector>

namespace marlo {

struct MappingString {
	enum class Kind { FK, FKT, JT, JV };

	Kind kind = Kind::FK;
	// FK / FKT: the foreign-key column (source table for FK, target table for FKT).
	std::string column;
	// JT / JV: the bridge table and its column holding the source entity's key.
	std::string table;
	std::string source_key;
	// JT: the bridge column holding the target entity's key.
	std::string target_key;
	// JV: the column holding the primitive value (always set).
	// JT: the value column of a weighted relation ("#"), empty when there is none.
	std::string value_column;
	// JT / JV: extra index columns ("!"), in their order.
	std::vector<std::string> index_columns;
	// JT: whether each end stores the hierarchy-global "Concept:key" text ("@").
	bool source_qualified = false;
	bool target_qualified = false;
	// JT: each source holds one target (a single-valued property kept in a bridge; "@" flag "1").
	bool one_target = false;

	// Refuses any text the package's single builder could not have produced, so
	// that ToString() of the result gives back exactly the text parsed.
	static MappingString Parse(const std::string &text);
	std::string ToString() const;

	bool IsBridge() const {
		return kind == Kind::JT || kind == Kind::JV;
	}
};

// JT: the bridge column of a three-concept reading that holds its middle concept's key as text.
constexpr const char *kMiddleEndColumn = "field_1";

const char *MappingKindPrefix(MappingString::Kind kind);

} // namespace marlo
