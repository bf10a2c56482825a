// Reading a rule envelope: shape checks and the semiring's allow-list. The
// semiring's texts end up inside SQL the engine runs, so nothing outside the
// lists below is accepted.
#include "marlo/datalog/rule.hpp"

#include "marlo/ast/reader.hpp"
#include "marlo/common/error.hpp"
#include "marlo/common/text.hpp"

#include <cctype>
#include <set>

namespace marlo {
namespace datalog {

namespace {

// Turns the text of a datalog rule into a checked envelope of heads, one body query and at most
// one semiring. ParseRuleEnvelope parses the text into a record tree and walks the root's children
// once, sending each semiring record to ParseSemiring and each head to CheckHead. The semiring's
// operators are matched in upper case against fixed sets, and its zero against a small literal
// grammar. A failed check throws MarloError, so a returned envelope has passed them all.
// AddAggregate and AddIsIdempotent then work from the stored upper-case add operator.
const std::set<std::string> &AddOperators() {
	static const std::set<std::string> ops = {"MIN", "MAX", "SUM", "OR", "AND"};
	return ops;
}

const std::set<std::string> &MultiplyOperators() {
	static const std::set<std::string> ops = {"+", "*", "AND", "OR", "MIN", "MAX", "LEAST", "GREATEST"};
	return ops;
}

// Letters, digits and underscores only, so a type with parentheses or spaces, such as
// DECIMAL(10,2), does not pass.
bool IsTypeName(std::string_view text) {
	if (text.empty()) {
		return false;
	}
	for (char c : text) {
		// The cast matters: passing a negative char to isalnum is undefined behaviour.
		if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
			return false;
		}
	}
	return true;
}

// Accepts an optional sign, digits with at most one dot, then an optional exponent. "-.5", "5."
// and "1e-3" pass; ".", "1.2.3" and "1e" fail.
bool IsNumber(std::string_view text) {
	if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
		text.remove_prefix(1);
	}
	bool digits = false;
	bool dot = false;
	size_t i = 0;
	for (; i < text.size(); i++) {
		char c = text[i];
		if (std::isdigit(static_cast<unsigned char>(c))) {
			digits = true;
		} else if (c == '.' && !dot) {
			dot = true;
		} else {
			break;
		}
	}
	// At least one digit must precede the exponent, which rules out "", "+", "." and "e5".
	if (!digits) {
		return false;
	}
	if (i == text.size()) {
		return true;
	}
	if (text[i] != 'e' && text[i] != 'E') {
		return false;
	}
	i++;
	if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
		i++;
	}
	// An exponent needs a digit after its optional sign, so "1e" and "1e+" stop here.
	if (i == text.size()) {
		return false;
	}
	for (; i < text.size(); i++) {
		if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
			return false;
		}
	}
	return true;
}

// A zero is a constant: a number, TRUE/FALSE/NULL, or a quoted literal with an
// optional ::TYPE cast ('Infinity'::DOUBLE).
bool IsConstantLiteral(std::string_view text) {
	std::string upper = ToUpper(text);
	if (upper == "TRUE" || upper == "FALSE" || upper == "NULL" || IsNumber(text)) {
		return true;
	}
	if (text.empty() || text.front() != '\'') {
		return false;
	}
	// Start past the opening quote and look for the one that closes the literal; running off the
	// end means it was never closed.
	size_t i = 1;
	while (true) {
		if (i >= text.size()) {
			return false;
		}
		if (text[i] == '\'') {
			// A doubled quote is an escaped quote inside the literal, so both are skipped: 'it''s'
			// ends at its last quote, not at the second.
			if (i + 1 < text.size() && text[i + 1] == '\'') {
				i += 2;
				continue;
			}
			break;
		}
		i++;
	}
	// Whatever follows the closing quote must be empty or a whole ::TYPE cast. 'a' OR 1 leaves "
	// OR 1" and is refused.
	std::string_view rest = text.substr(i + 1);
	if (rest.empty()) {
		return true;
	}
	return rest.size() > 2 && rest.substr(0, 2) == "::" && IsTypeName(rest.substr(2));
}

// Returns the first constant child with this name, so later duplicates are ignored, or null if
// there is none. The pointer belongs to the semiring record.
const Record *NamedOption(const Record &semiring, const std::string &name) {
	for (const auto &child : semiring.Children()) {
		if (child->Kind() == RecordKind::CONSTANT && child->Name() == name) {
			return child.get();
		}
	}
	return nullptr;
}

// Returns quietly for an accepted shape. A mismatch breaks out of the switch to the shared error
// at the end, except for entity creation, which throws its own more specific messages.
void CheckHead(const std::string &rule, const Record &head) {
	switch (head.Kind()) {
	case RecordKind::BINARY_OP:
		// Only the left side is restricted, to a column reference; the assigned value may be any
		// record.
		if ((head.Name() == "=" || head.Name() == "==") && head.ChildCount() == 2 &&
		    head.Child(0).Kind() == RecordKind::COLUMN_REF) {
			return;
		}
		break;
	case RecordKind::RELATIONSHIP_CALL:
		if (head.ChildCount() >= 1 && head.Child(0).Kind() == RecordKind::CONSTANT) {
			return;
		}
		break;
	case RecordKind::VALUED_RELATIONSHIP_CALL:
		if (head.ChildCount() >= 2 && head.Child(0).Kind() == RecordKind::CONSTANT) {
			return;
		}
		break;
	case RecordKind::ENTITY_CREATION:
		if (head.ChildCount() == 0) {
			throw MarloError("marlo: rule " + rule + ": the entity creation head of " + head.Name() +
			                 " has no fields");
		}
		for (const auto &field : head.Children()) {
			if (field->Kind() != RecordKind::NAMED_EXPR || field->ChildCount() != 1) {
				throw MarloError("marlo: rule " + rule + ": a field of the entity creation head of " + head.Name() +
				                 " must be one named value ([7,<column>,,<value>])");
			}
		}
		return;
	default:
		break;
	}
	throw MarloError("marlo: unsupported rule head " + head.ToString() + " in rule " + rule +
	                 ": a head must be a property assignment [2,=,,[1,p,x],value], a relationship call [14,...], "
	                 "a valued relationship call [27,...] or an entity creation [25,...]");
}

} // namespace

// The boolean operators need other names as aggregates; the rest are just lowered, so MIN becomes
// min.
std::string Semiring::AddAggregate() const {
	if (add_op == "OR") {
		return "bool_or";
	}
	if (add_op == "AND") {
		return "bool_and";
	}
	return ToLower(add_op);
}

// Combining a value with itself changes nothing under MIN, MAX, OR and AND, but under SUM 2 and 2
// give 4.
bool Semiring::AddIsIdempotent() const {
	return add_op != "SUM";
}

Semiring ParseSemiring(const Record &record) {
	if (record.Kind() != RecordKind::SEMIRING) {
		throw MarloError("marlo: a semiring must be a kind-24 record, got " + record.ToString());
	}
	Semiring semiring;
	semiring.name = record.Name();
	semiring.add_op = ToUpper(record.Value());
	if (!AddOperators().count(semiring.add_op)) {
		throw MarloError("marlo: semiring " + semiring.name + ": the add operator \"" + record.Value() +
		                 "\" is not one of MIN, MAX, SUM, OR, AND");
	}
	const Record *multiply = record.FindChild(RecordKind::FUNCTION_CALL);
	if (!multiply) {
		throw MarloError("marlo: semiring " + semiring.name + " has no multiply record [6,<op>,<weight>]");
	}
	semiring.mult_op = ToUpper(multiply->Name());
	if (!MultiplyOperators().count(semiring.mult_op)) {
		throw MarloError("marlo: semiring " + semiring.name + ": the multiply operator \"" + multiply->Name() +
		                 "\" is not one of +, *, AND, OR, MIN, MAX, LEAST, GREATEST");
	}
	semiring.weight_property = multiply->Value();
	const Record *zero = NamedOption(record, "zero_literal");
	// The zero is required, unlike p_stable and absorptive below. A missing one is reported as an
	// empty string, hence the null test inside the message.
	if (!zero || !IsConstantLiteral(zero->Value())) {
		throw MarloError("marlo: semiring " + semiring.name + ": the zero literal \"" +
		                 (zero ? zero->Value() : std::string()) + "\" is not a constant");
	}
	// Kept as written, because upper-casing would alter the text inside a quoted literal.
	semiring.zero_literal = zero->Value();
	if (const Record *p = NamedOption(record, "p_stable")) {
		if (!p->Value().empty()) {
			// IsNumber also allows fractions and exponents, so these are excluded separately. Nine
			// characters at most, sign included, keep the value within 999999999, so stoi cannot
			// overflow a 32-bit int.
			if (!IsNumber(p->Value()) || p->Value().find_first_of(".eE") != std::string::npos ||
			    p->Value().size() > 9) {
				throw MarloError("marlo: semiring " + semiring.name + ": p_stable \"" + p->Value() +
				                 "\" is not a whole number");
			}
			semiring.p_stable = std::stoi(p->Value());
		}
	}
	if (const Record *absorptive = NamedOption(record, "absorptive")) {
		if (absorptive->Value() != "0" && absorptive->Value() != "1") {
			throw MarloError("marlo: semiring " + semiring.name + ": absorptive must be 1 or 0, got \"" +
			                 absorptive->Value() + "\"");
		}
		semiring.absorptive = absorptive->Value() == "1";
	}
	return semiring;
}

RuleEnvelope ParseRuleEnvelope(const std::string &registered_name, std::string_view text) {
	RuleEnvelope envelope;
	envelope.name = registered_name;
	// The envelope keeps the tree because body and heads are plain pointers into it; they are
	// valid only while root lives.
	envelope.root = ParseAst(text);
	const Record &root = *envelope.root;
	if (root.Kind() != RecordKind::DATALOG_RULE) {
		throw MarloError("marlo: rule " + registered_name + ": the rule envelope must be a kind-22 record, got kind " +
		                 std::to_string(root.KindNumber()));
	}
	for (const auto &child : root.Children()) {
		if (child->Kind() == RecordKind::QUERY) {
			// A set body also marks the point in the sequence: heads must come before it and the
			// semiring after it.
			if (envelope.body) {
				throw MarloError("marlo: rule " + registered_name + " has more than one body query");
			}
			envelope.body = child.get();
		} else if (child->Kind() == RecordKind::SEMIRING) {
			if (!envelope.body || envelope.semiring) {
				throw MarloError("marlo: rule " + registered_name +
				                 ": the semiring record must come once, after the body query");
			}
			envelope.semiring = ParseSemiring(*child);
		} else {
			// Any other kind is taken as a head, so an unknown record after the body is reported
			// as misplaced, and one before it is rejected by CheckHead.
			if (envelope.body) {
				throw MarloError("marlo: rule " + registered_name + ": a head follows the body query: " +
				                 child->ToString());
			}
			CheckHead(registered_name, *child);
			envelope.heads.push_back(child.get());
		}
	}
	// The loop checks only order and repetition, so a root with no children gets this far. A
	// missing semiring is not an error.
	if (!envelope.body) {
		throw MarloError("marlo: rule " + registered_name + " has no body query (kind 9)");
	}
	if (envelope.heads.empty()) {
		throw MarloError("marlo: rule " + registered_name + " has no head");
	}
	return envelope;
}

} // namespace datalog
} // namespace marlo
