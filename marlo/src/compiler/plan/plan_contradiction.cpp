// Proofs that a block's filters admit no row. Facts per column come from
// comparisons of a column with constants (ranges, equalities, memberships);
// comparisons of two constants and a FALSE condition decide alone.
//
// Only the conditions that filter every row count: WHERE and the ON of inner
// joins. A condition in the ON of a LEFT JOIN only decides whether the
// optional side matches, so a contradiction there empties nothing.
// Numbers are compared as numbers; other values only for equality, and only
// with values of their own kind: DuckDB casts between kinds, so '1' and 1 may
// well be one value. Parameter markers and NULL tell nothing.
#include "marlo/compiler/bound_query.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace marlo {

namespace {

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
};

// The kind a value is compared within: numbers together, every other literal kind apart.
int ValueClass(LiteralKind kind) {
	return kind == LiteralKind::INTEGER || kind == LiteralKind::DECIMAL ? -1 : static_cast<int>(kind);
}

struct Constant {
	Value value;
	int value_class = 0;
};

std::optional<Constant> ConstantValue(const BoundNode &node) {
	if (node.kind != BoundNodeKind::CONSTANT) {
		return std::nullopt;
	}
	const Literal &literal = node.Cast<BoundConstant>().literal;
	Constant constant;
	constant.value_class = ValueClass(literal.kind);
	switch (literal.kind) {
	case LiteralKind::INTEGER:
	case LiteralKind::DECIMAL: {
		char *end = nullptr;
		constant.value.number = std::strtold(literal.sql.c_str(), &end);
		if (!end || *end != '\0') {
			return std::nullopt;
		}
		constant.value.numeric = true;
		return constant;
	}
	case LiteralKind::STRING:
	case LiteralKind::BOOLEAN:
	case LiteralKind::DATE:
		constant.value.text = literal.sql;
		return constant;
	default:
		return std::nullopt;
	}
}

struct Bound {
	Value value;
	bool strict = false;
};

struct ColumnFacts {
	std::set<Value> equal;
	std::set<Value> differ;
	std::optional<std::set<Value>> allowed;
	std::optional<Bound> lower;
	std::optional<Bound> upper;
	std::optional<int> value_class;
	// Values of more than one kind: DuckDB's casts decide, so nothing is concluded.
	bool mixed = false;

	void Note(const Constant &constant) {
		if (value_class && *value_class != constant.value_class) {
			mixed = true;
		}
		value_class = constant.value_class;
	}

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

	bool Empty() const {
		if (mixed) {
			return false;
		}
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

bool IsList(const BoundNode &node) {
	return node.kind == BoundNodeKind::FUNCTION && node.Cast<BoundFunction>().name == "list";
}

class Facts {
public:
	// Reads one condition; true when it alone is never true.
	bool Add(const BoundNode &condition) {
		if (condition.kind == BoundNodeKind::CONSTANT) {
			const Literal &literal = condition.Cast<BoundConstant>().literal;
			return literal.kind == LiteralKind::BOOLEAN && literal.sql == "FALSE";
		}
		if (condition.kind == BoundNodeKind::CONJUNCTION && !condition.Cast<BoundConjunction>().disjunction) {
			bool never = false;
			for (const auto &operand : condition.Cast<BoundConjunction>().operands) {
				never = Add(*operand) || never;
			}
			return never;
		}
		if (condition.kind != BoundNodeKind::COMPARISON) {
			return false;
		}
		const auto &comparison = condition.Cast<BoundBinary>();
		const BoundNode *column = comparison.left.get();
		const BoundNode *other = comparison.right.get();
		std::string op = comparison.op;
		if (column->kind == BoundNodeKind::CONSTANT && other->kind == BoundNodeKind::CONSTANT) {
			return ConstantsDiffer(column->Cast<BoundConstant>().literal, other->Cast<BoundConstant>().literal, op);
		}
		if (column->kind != BoundNodeKind::COLUMN_REF && other->kind == BoundNodeKind::COLUMN_REF) {
			static const std::map<std::string, std::string> kMirror = {
			    {"<", ">"}, {"<=", ">="}, {">", "<"}, {">=", "<="}, {"=", "="}, {"<>", "<>"}};
			auto mirrored = kMirror.find(op);
			if (mirrored == kMirror.end()) {
				return false;
			}
			std::swap(column, other);
			op = mirrored->second;
		}
		if (column->kind != BoundNodeKind::COLUMN_REF) {
			return false;
		}
		const auto &ref = column->Cast<BoundColumnRef>();
		ColumnFacts &facts = columns_[ref.alias + '\x01' + ref.column];
		if (op == "IN" && IsList(*other)) {
			std::set<Value> items;
			for (const auto &item : other->Cast<BoundFunction>().arguments) {
				auto constant = ConstantValue(*item);
				if (!constant) {
					return false;
				}
				facts.Note(*constant);
				items.insert(constant->value);
			}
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
			return false;
		}
		auto constant = ConstantValue(*other);
		if (!constant) {
			return false;
		}
		const Value &value = constant->value;
		if (op == "=") {
			facts.Note(*constant);
			facts.equal.insert(value);
		} else if (op == "<>") {
			facts.Note(*constant);
			facts.differ.insert(value);
		} else if (value.numeric && (op == ">" || op == ">=")) {
			facts.Note(*constant);
			Bound bound {value, op == ">"};
			if (!facts.lower || value.number > facts.lower->value.number ||
			    (value.number == facts.lower->value.number && bound.strict)) {
				facts.lower = bound;
			}
		} else if (value.numeric && (op == "<" || op == "<=")) {
			facts.Note(*constant);
			Bound bound {value, op == "<"};
			if (!facts.upper || value.number < facts.upper->value.number ||
			    (value.number == facts.upper->value.number && bound.strict)) {
				facts.upper = bound;
			}
		}
		return false;
	}

	bool AnyColumnEmpty() const {
		for (const auto &entry : columns_) {
			if (entry.second.Empty()) {
				return true;
			}
		}
		return false;
	}

private:
	// `a = b` or `a <> b` of two constants that is never true.
	static bool ConstantsDiffer(const Literal &a, const Literal &b, const std::string &op) {
		bool comparable = a.kind == b.kind && a.kind != LiteralKind::NULL_VALUE && a.kind != LiteralKind::DECIMAL &&
		                  a.kind != LiteralKind::PARAMETER;
		return comparable && (op == "=" || op == "<>") && ((a.sql == b.sql) != (op == "="));
	}

	std::map<std::string, ColumnFacts> columns_;
};

} // namespace

bool FiltersContradict(const SelectPlan &plan) {
	Facts facts;
	bool never = false;
	for (const auto &condition : plan.where) {
		never = facts.Add(condition.Node()) || never;
	}
	for (const auto &source : plan.from) {
		if (source.source.join == JoinKind::INNER) {
			for (const auto &condition : source.on) {
				never = facts.Add(condition.Node()) || never;
			}
		}
	}
	return never || facts.AnyColumnEmpty();
}

} // namespace marlo
