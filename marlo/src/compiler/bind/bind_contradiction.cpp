// Range and membership facts per column, gathered from comparisons of a
// column with constants. Numbers are compared as numbers; text only for
// equality. Parameter markers and NULL tests tell nothing.
#include "marlo/compiler/contradiction.hpp"
#include "marlo/compiler/literal.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace marlo {

namespace {

// A constant as the facts compare it. Text sorts before numbers, so the text 1 and the number 1
// are never the same value.
struct Value {
	bool numeric = false;
	long double number = 0;
	std::string text;

	bool operator<(const Value &other) const {
		if (numeric != other.numeric) {
			return numeric < other.numeric;
		}
		return numeric ? number < other.number : text < other.text;
	}
	// Derived from the ordering so that it agrees with what the sets treat as a duplicate.
	bool operator==(const Value &other) const {
		return !(*this < other) && !(other < *this);
	}
};

// An empty result means the constant tells nothing, and callers must then drop the comparison
// rather than guess.
std::optional<Value> ConstantValue(const Record &record) {
	if (record.Kind() != RecordKind::CONSTANT || !record.Name().empty()) {
		return std::nullopt;
	}
	Literal literal = RenderLiteral(record.Value());
	Value value;
	switch (literal.kind) {
	case LiteralKind::INTEGER:
	case LiteralKind::DECIMAL: {
		char *end = nullptr;
		value.number = std::strtold(record.Value().c_str(), &end);
		// The whole text must convert; a rest after the number means the value is not known
		// exactly.
		if (!end || *end != '\0') {
			return std::nullopt;
		}
		value.numeric = true;
		return value;
	}
	case LiteralKind::STRING:
	case LiteralKind::BOOLEAN:
	case LiteralKind::DATE:
		// A parameter's value is not known here, so two different markers might still be equal.
		if (literal.sql.find("__MARLO_PARAM_") != std::string::npos) {
			return std::nullopt;
		}
		value.text = literal.sql;
		return value;
	default:
		return std::nullopt;
	}
}

struct Bound {
	Value value;
	bool strict = false;
};

// All facts about one column hold together. An unset allowed means no IN list was seen, while an
// empty set means that no value is left.
struct ColumnFacts {
	std::set<Value> equal;
	std::set<Value> differ;
	std::optional<std::set<Value>> allowed;
	std::optional<Bound> lower;
	std::optional<Bound> upper;

	// Checks a value against everything except equal. Bounds apply to numbers only, so text passes
	// them.
	bool Admits(const Value &value) const {
		if (differ.count(value) || (allowed && !allowed->count(value))) {
			return false;
		}
		if (value.numeric && lower && lower->value.numeric &&
		    (value.number < lower->value.number || (lower->strict && value.number == lower->value.number))) {
			return false;
		}
		if (value.numeric && upper && upper->value.numeric &&
		    (value.number > upper->value.number || (upper->strict && value.number == upper->value.number))) {
			return false;
		}
		return true;
	}

	// True only when the facts prove that no value fits. With > 5 and < 6 it stays false, since
	// the column may hold fractions; >= 5 with <= 5 leaves 5, but making either side strict leaves
	// nothing.
	bool Empty() const {
		if (equal.size() > 1) {
			return true;
		}
		for (const auto &value : equal) {
			if (!Admits(value)) {
				return true;
			}
		}
		if (allowed) {
			bool any = false;
			for (const auto &value : *allowed) {
				any = any || Admits(value);
			}
			if (!any) {
				return true;
			}
		}
		if (lower && upper && lower->value.numeric && upper->value.numeric) {
			long double lo = lower->value.number;
			long double hi = upper->value.number;
			if (lo > hi || (lo == hi && (lower->strict || upper->strict))) {
				return true;
			}
		}
		return false;
	}
};

} // namespace

// The filters must all be joined by AND. Those it cannot read are skipped, so false means only
// that no contradiction was found.
bool RangesContradict(const std::vector<const Record *> &conjuncts) {
	std::map<std::string, ColumnFacts> columns;
	for (const Record *filter : conjuncts) {
		if (filter->Kind() != RecordKind::BINARY_OP || filter->ChildCount() != 2) {
			continue;
		}
		std::string op = filter->Name();
		const Record *column = &filter->Child(0);
		const Record *constant = &filter->Child(1);
		if (column->Kind() != RecordKind::COLUMN_REF && constant->Kind() == RecordKind::COLUMN_REF) {
			// Puts the column on the left and turns the operator round: 5 < x becomes x > 5. An
			// operator without a mirror, such as "in", is skipped.
			std::swap(column, constant);
			static const std::map<std::string, std::string> kMirror = {
			    {"<", ">"}, {"<=", ">="}, {">", "<"}, {">=", "<="}, {"=", "="}, {"==", "=="}, {"!=", "!="}};
			auto mirrored = kMirror.find(op);
			if (mirrored == kMirror.end()) {
				continue;
			}
			op = mirrored->second;
		}
		if (column->Kind() != RecordKind::COLUMN_REF) {
			continue;
		}
		// Facts meet only when the column references have the same text.
		ColumnFacts &facts = columns[column->ToString()];
		if (op == "in" && constant->Kind() == RecordKind::LIST) {
			std::set<Value> items;
			bool known = true;
			for (const auto &item : constant->Children()) {
				auto value = ConstantValue(*item);
				known = known && value.has_value();
				if (value) {
					items.insert(*value);
				}
			}
			// One unknown item could be the matching value, so the whole list is ignored.
			if (!known) {
				continue;
			}
			// Several lists must hold at once: (1, 2) and (2, 3) leave only 2.
			if (facts.allowed) {
				std::set<Value> both;
				for (const auto &value : items) {
					if (facts.allowed->count(value)) {
						both.insert(value);
					}
				}
				items = both;
			}
			facts.allowed = items;
			continue;
		}
		auto value = ConstantValue(*constant);
		if (!value) {
			continue;
		}
		if (op == "=" || op == "==") {
			facts.equal.insert(*value);
		} else if (op == "!=") {
			facts.differ.insert(*value);
		} else if (value->numeric && (op == ">" || op == ">=")) {
			Bound bound{*value, op == ">"};
			// Keeps the tightest lower bound; at the same number the strict one wins, so > 5
			// replaces >= 5.
			if (!facts.lower || value->number > facts.lower->value.number ||
			    (value->number == facts.lower->value.number && bound.strict)) {
				facts.lower = bound;
			}
		} else if (value->numeric && (op == "<" || op == "<=")) {
			Bound bound{*value, op == "<"};
			if (!facts.upper || value->number < facts.upper->value.number ||
			    (value->number == facts.upper->value.number && bound.strict)) {
				facts.upper = bound;
			}
		}
	}
	// The filters are joined by AND, so one column without a possible value is enough.
	for (const auto &entry : columns) {
		if (entry.second.Empty()) {
			return true;
		}
	}
	return false;
}

} // namespace marlo
