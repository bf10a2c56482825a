// The record kinds of the AST text. The numbers are the wire numbers: a record
// starts with "[<number>," and the engine dispatches on them.
#pragma once

#include <cstdint>

namespace marlo {

enum class RecordKind : uint8_t {
	CONCEPT_VAR = 0,
	COLUMN_REF = 1,
	BINARY_OP = 2,
	CONJUNCTION = 3,
	DISJUNCTION = 4,
	CONSTANT = 5,
	FUNCTION_CALL = 6,
	NAMED_EXPR = 7,
	POSTFIX_OP = 8,
	QUERY = 9,
	PROJECTIONS = 10,
	FILTERS = 11,
	GROUPS = 12,
	CONCEPTS = 13,
	RELATIONSHIP_CALL = 14,
	GRAPH_CTES = 15,
	OPTIONS = 16,
	UNION_QUERY = 17,
	PROBLEM = 18,
	PROBLEM_VARIABLES = 19,
	PROBLEM_CONSTRAINTS = 20,
	PROBLEM_OBJECTIVES = 21,
	DATALOG_RULE = 22,
	// 23 is never written by the package and has no meaning: the reader refuses it.
	SEMIRING = 24,
	ENTITY_CREATION = 25,
	LIST = 26,
	VALUED_RELATIONSHIP_CALL = 27,
};

constexpr int kMaxRecordKind = 27;
constexpr int kUnusedRecordKind = 23;

// True for the numbers that name a kind the format defines (0 to 27 but 23).
constexpr bool IsRecordKind(int number) {
	return number >= 0 && number <= kMaxRecordKind && number != kUnusedRecordKind;
}

// The format's name of a kind ("CONCEPT_VAR", ...), for error texts and dumps.
constexpr const char *RecordKindName(RecordKind kind) {
	switch (kind) {
	case RecordKind::CONCEPT_VAR:
		return "CONCEPT_VAR";
	case RecordKind::COLUMN_REF:
		return "COLUMN_REF";
	case RecordKind::BINARY_OP:
		return "BINARY_OP";
	case RecordKind::CONJUNCTION:
		return "CONJUNCTION";
	case RecordKind::DISJUNCTION:
		return "DISJUNCTION";
	case RecordKind::CONSTANT:
		return "CONSTANT";
	case RecordKind::FUNCTION_CALL:
		return "FUNCTION_CALL";
	case RecordKind::NAMED_EXPR:
		return "NAMED_EXPR";
	case RecordKind::POSTFIX_OP:
		return "POSTFIX_OP";
	case RecordKind::QUERY:
		return "QUERY";
	case RecordKind::PROJECTIONS:
		return "PROJECTIONS";
	case RecordKind::FILTERS:
		return "FILTERS";
	case RecordKind::GROUPS:
		return "GROUPS";
	case RecordKind::CONCEPTS:
		return "CONCEPTS";
	case RecordKind::RELATIONSHIP_CALL:
		return "RELATIONSHIP_CALL";
	case RecordKind::GRAPH_CTES:
		return "GRAPH_CTES";
	case RecordKind::OPTIONS:
		return "OPTIONS";
	case RecordKind::UNION_QUERY:
		return "UNION_QUERY";
	case RecordKind::PROBLEM:
		return "PROBLEM";
	case RecordKind::PROBLEM_VARIABLES:
		return "PROBLEM_VARIABLES";
	case RecordKind::PROBLEM_CONSTRAINTS:
		return "PROBLEM_CONSTRAINTS";
	case RecordKind::PROBLEM_OBJECTIVES:
		return "PROBLEM_OBJECTIVES";
	case RecordKind::DATALOG_RULE:
		return "DATALOG_RULE";
	case RecordKind::SEMIRING:
		return "SEMIRING";
	case RecordKind::ENTITY_CREATION:
		return "ENTITY_CREATION";
	case RecordKind::LIST:
		return "LIST";
	case RecordKind::VALUED_RELATIONSHIP_CALL:
		return "VALUED_RELATIONSHIP_CALL";
	}
	return "UNKNOWN";
}

} // namespace marlo
