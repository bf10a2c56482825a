// The SQL that reads a walk's graph out of the model's tables: the pairs of one
// relationship, a concept's keys as nodes, and the labelled edges and start
// nodes of a regular path query. The compiler's path walks and the RPQ table
// function both build their reads here, so a relationship means the same edges
// to both.
#pragma once

#include "marlo/catalog/semantic_catalog.hpp"
#include "marlo/compiler/compiler.hpp"
#include "marlo/paths/rpq_walk.hpp"

#include <string>

namespace marlo {

struct EdgeSelect {
	// SELECT "src", "dst" (and "field_1" when `has_field`), no NULL ends.
	std::string sql;
	bool has_field = false;
	// An end is stored as "Concept:key" text: the ends are read back as the key's text.
	bool text_keys = false;
};

// The pairs of `relationship` resolved on `concept_name` (or an ancestor). `environment` answers whether a
// bridge table carries the middle concept of a three-concept reading in its "field_1" column; null: never.
EdgeSelect RelationshipEdges(const SemanticCatalog &catalog, const std::string &concept_name,
                             const std::string &relationship, const CompileEnvironment *environment);

// The pairs of `relationship` over the whole hierarchy that keeps it: those of the topmost concept of
// `concept_name`'s lineage that keeps it under its own name, and those each subtype of that concept keeps in a
// storage of its own (a subtype's entities keep their hops in the subtype's own bridge table or key column).
EdgeSelect HierarchyEdges(const SemanticCatalog &catalog, const std::string &concept_name,
                          const std::string &relationship, const CompileEnvironment *environment);

// The space of a concept's nodes: the root of its hierarchy (first parents). Nodes of two concepts of different
// spaces are different nodes even when their keys are equal.
std::string NodeSpace(const SemanticCatalog &catalog, const std::string &concept_name);

// The space of the nodes that `relationship` of `concept_name` arrives at.
std::string TargetSpace(const SemanticCatalog &catalog, const std::string &concept_name, const std::string &relationship);

// SELECT <key> AS "node" FROM the concept's rows, the key cast to text when `as_text`.
std::string ConceptNodeSelect(const SemanticCatalog &catalog, const std::string &concept_name, bool as_text);

// SELECT "label", "src", "dst" over every specification of the request: the label's index among
// request.Labels() and both ends as text, ordered so that walks come out the same on every run.
std::string LabelledEdgeSelect(const SemanticCatalog &catalog, const paths::RpqRequest &request);

// SELECT "node" (text) of a concept-mode start, through the request's start filter when it has one; the empty
// text in literal mode.
std::string StartNodeSelect(const SemanticCatalog &catalog, const paths::RpqRequest &request);

} // namespace marlo
