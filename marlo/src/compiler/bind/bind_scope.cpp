// The scope of each variable of a QUERY: the query itself, or the NOT,
// aggregate, relationship call or OR branch that alone reads it. The places a variable is
// read are collected with the chain of such parts around each place; the
// variable belongs to the innermost part common to every chain.
#include "marlo/compiler/functions.hpp"
#include "marlo/compiler/scope.hpp"

#include <functional>
#include <set>

namespace marlo {

namespace {

struct Part {
	const Record *record;
	int parent;
	int depth;
	// Equal aggregates written more than once (a projection and its HAVING condition) are one part.
	std::vector<const Record *> copies;
	// An OR (whose children are its branches), or one branch of it.
	bool disjunction = false;
	bool branch = false;
};

struct Item {
	const Record *record;
	int part;
	// A conjunct: a relationship call here holds of the rows of its part.
	bool conjunct;
};

int Common(const std::vector<Part> &parts, int a, int b) {
	while (a != b) {
		if (a < 0 || b < 0) {
			return -1;
		}
		if (parts[a].depth >= parts[b].depth) {
			a = parts[a].parent;
		} else {
			b = parts[b].parent;
		}
	}
	return a;
}

// Variables that only aggregates read and that nothing relates to the query's rows: left in the query they
// would be joined into its rows, and every aggregate over either side would be taken over the cross product.
// Variables are related when one outermost part (or the query itself) reads both. A group is detached when
// its variables are read only inside aggregates that stand in the query itself. When the query has no rows of
// its own (no concept variable is read outside every part), its first such group stays in the query (the
// aggregates are over that group's rows) and only the others are detached.
std::set<std::string> DetachedAggregateVariables(const std::vector<Part> &parts,
                                                 const std::vector<const Record *> &variables,
                                                 const std::map<std::string, std::map<int, int>> &reads_by_top);

// Keyed aggregates whose value reads a member held apart of a variable that is not their own: owners (of no
// variable), so that they range over the member's rows in a subquery of their own.
void MarkMemberRowAggregates(const std::vector<Part> &parts, const std::vector<const Record *> &variables,
                             const std::function<bool(const std::string &, const std::string &)> &held_apart,
                             QueryScopes &scopes);

} // namespace

bool TruthValued(const Record &record) {
	switch (record.Kind()) {
	case RecordKind::BINARY_OP:
	case RecordKind::CONJUNCTION:
	case RecordKind::DISJUNCTION:
	case RecordKind::POSTFIX_OP:
	case RecordKind::RELATIONSHIP_CALL:
	case RecordKind::VALUED_RELATIONSHIP_CALL:
		return true;
	case RecordKind::FUNCTION_CALL:
		return record.Name() == "NOT";
	case RecordKind::CONSTANT:
		return record.Value() == "True" || record.Value() == "False";
	default:
		return false;
	}
}

bool ReadsAsOr(const Record &disjunction) {
	return disjunction.ChildCount() == 2 &&
	       (TruthValued(disjunction.Child(0)) || disjunction.Child(1).Kind() == RecordKind::DISJUNCTION);
}

bool IsAggregateRecord(const Record &record) {
	return record.Kind() == RecordKind::FUNCTION_CALL && !AggregateSqlName(record.Name()).empty();
}

std::vector<const Record *> UnlistedPrimitives(const Record &query) {
	std::set<std::string> listed;
	if (const Record *concepts = query.FindChild(RecordKind::CONCEPTS)) {
		for (const auto &variable : concepts->Children()) {
			listed.insert(variable->Name());
		}
	}
	std::vector<const Record *> found;
	std::vector<const Record *> pending;
	for (auto it = query.Children().rbegin(); it != query.Children().rend(); ++it) {
		if ((*it)->Kind() != RecordKind::CONCEPTS && (*it)->Kind() != RecordKind::GRAPH_CTES) {
			pending.push_back(it->get());
		}
	}
	while (!pending.empty()) {
		const Record *record = pending.back();
		pending.pop_back();
		if (record->Kind() == RecordKind::QUERY || record->Kind() == RecordKind::UNION_QUERY) {
			continue;
		}
		if (record->Kind() == RecordKind::CONCEPT_VAR && record->Value() == "Primitive" &&
		    listed.insert(record->Name()).second) {
			found.push_back(record);
		}
		for (auto it = record->Children().rbegin(); it != record->Children().rend(); ++it) {
			pending.push_back(it->get());
		}
	}
	return found;
}

bool IsKeyedAggregate(const Record &record) {
	if (!IsAggregateRecord(record)) {
		return false;
	}
	const Record *groups = record.FindChild(RecordKind::GROUPS);
	return groups && groups->ChildCount() > 0;
}

bool IsCallArgument(const Record &aggregate, const Record &child) {
	return IsAggregateRecord(aggregate) &&
	       (child.Kind() == RecordKind::RELATIONSHIP_CALL || child.Kind() == RecordKind::VALUED_RELATIONSHIP_CALL);
}

QueryScopes AnalyseScopes(const Record &query,
                          const std::function<bool(const std::string &, const std::string &)> &held_apart) {
	QueryScopes scopes;
	const Record *concepts = query.FindChild(RecordKind::CONCEPTS);
	std::vector<const Record *> variables;
	if (concepts) {
		for (const auto &variable : concepts->Children()) {
			variables.push_back(variable.get());
		}
	}
	for (const Record *primitive : UnlistedPrimitives(query)) {
		variables.push_back(primitive);
	}
	if (variables.empty()) {
		return scopes;
	}
	std::vector<Part> parts;
	// alias -> innermost common part so far (-1: the query); absent: never read.
	std::map<std::string, int> reads;
	// alias -> (outermost part read in, or -1 for the query itself) -> innermost common part within it.
	std::map<std::string, std::map<int, int>> reads_by_top;
	// alias -> every part it is read in.
	std::map<std::string, std::set<int>> read_parts;
	// alias -> the variables its relationship paths start from (`[0,f,Emp[1,knows,e]]`: f starts from e).
	std::map<std::string, std::vector<std::string>> path_sources;
	std::set<std::string> noting;
	std::function<void(const std::string &, int)> note = [&](const std::string &alias, int part) {
		// A variable reached through a path is read where its path starts as well.
		auto sources = path_sources.find(alias);
		if (sources != path_sources.end() && noting.insert(alias).second) {
			for (const std::string &source : sources->second) {
				note(source, part);
			}
			noting.erase(alias);
		}
		read_parts[alias].insert(part);
		auto found = reads.find(alias);
		if (found == reads.end()) {
			reads.emplace(alias, part);
		} else {
			found->second = Common(parts, found->second, part);
		}
		int top = part;
		while (top >= 0 && parts[top].parent >= 0) {
			top = parts[top].parent;
		}
		auto &within = reads_by_top[alias];
		auto seen = within.find(top);
		if (seen == within.end()) {
			within.emplace(top, part);
		} else {
			seen->second = Common(parts, seen->second, part);
		}
	};
	std::vector<Item> pending;
	for (const auto &section : query.Children()) {
		if (section->Kind() == RecordKind::CONCEPTS) {
			for (const auto &variable : section->Children()) {
				for (const auto &path : variable->Children()) {
					if (path->Kind() == RecordKind::COLUMN_REF) {
						path_sources[variable->Name()].push_back(path->Value());
					}
				}
			}
		} else if (section->Kind() == RecordKind::FILTERS) {
			for (const auto &filter : section->Children()) {
				pending.push_back({filter.get(), -1, true});
			}
		} else if (section->Kind() != RecordKind::GRAPH_CTES) {
			pending.push_back({section.get(), -1, false});
		}
	}
	while (!pending.empty()) {
		Item item = pending.back();
		pending.pop_back();
		const Record &record = *item.record;
		int part = item.part;
		auto open = [&]() {
			if (IsAggregateRecord(record)) {
				std::string text = record.ToString();
				for (size_t i = 0; i < parts.size(); i++) {
					if (parts[i].parent == part && IsAggregateRecord(*parts[i].record) &&
					    parts[i].record->ToString() == text) {
						parts[i].copies.push_back(&record);
						part = static_cast<int>(i);
						return;
					}
				}
			}
			int depth = part < 0 ? 0 : parts[part].depth + 1;
			parts.push_back({&record, part, depth, {}});
			part = static_cast<int>(parts.size()) - 1;
		};
		switch (record.Kind()) {
		case RecordKind::QUERY:
		case RecordKind::UNION_QUERY:
			// A nested query declares its own variables.
			continue;
		case RecordKind::CONCEPT_VAR:
			note(record.Name(), part);
			break;
		case RecordKind::COLUMN_REF: {
			const std::string &owner = record.Value();
			if (owner.rfind("jt_", 0) == 0 && owner.find('\x01') != std::string::npos) {
				size_t first = owner.find('\x01');
				size_t second = owner.find('\x01', first + 1);
				note(owner.substr(3, first - 3), part);
				if (second != std::string::npos) {
					note(owner.substr(second + 1), part);
				}
			} else {
				note(owner, part);
			}
			break;
		}
		case RecordKind::RELATIONSHIP_CALL:
		case RecordKind::VALUED_RELATIONSHIP_CALL:
			if (!item.conjunct) {
				open();
			}
			note(record.Value(), part);
			if (record.ChildCount() > 0 && record.Child(0).Kind() == RecordKind::CONSTANT &&
			    record.Child(0).Name().empty()) {
				note(record.Child(0).Value(), part);
			}
			break;
		case RecordKind::FUNCTION_CALL:
			if (record.Name() == "NOT" || IsAggregateRecord(record)) {
				open();
			}
			break;
		case RecordKind::DISJUNCTION:
			// A bare column beside a condition is a boolean column (the binder asks the catalogue): an OR too.
			if (ReadsAsOr(record) || (record.ChildCount() == 2 && record.Child(0).Kind() == RecordKind::COLUMN_REF &&
			                          TruthValued(record.Child(1)))) {
				open();
				parts[part].disjunction = true;
				for (const auto &child : record.Children()) {
					const Record &operand = *child;
					bool own_part = operand.Kind() == RecordKind::RELATIONSHIP_CALL ||
					                operand.Kind() == RecordKind::VALUED_RELATIONSHIP_CALL ||
					                (operand.Kind() == RecordKind::FUNCTION_CALL &&
					                 (operand.Name() == "NOT" || IsAggregateRecord(operand)));
					if (own_part) {
						// A call or a NOT is a part of its own, directly under the OR.
						pending.push_back({&operand, part, false});
						continue;
					}
					parts.push_back({&operand, part, parts[part].depth + 1, {}});
					parts.back().branch = true;
					// The branch's conjuncts are the conditions of its rows.
					pending.push_back({&operand, static_cast<int>(parts.size()) - 1, true});
				}
				continue;
			}
			break;
		default:
			break;
		}
		for (const auto &child : record.Children()) {
			if (IsAggregateRecord(record) && child->Kind() == RecordKind::FILTERS) {
				// An aggregate's own filters select its rows: their calls are joins of its subquery.
				for (const auto &filter : child->Children()) {
					pending.push_back({filter.get(), part, true});
				}
				continue;
			}
			if (IsCallArgument(record, *child)) {
				// A call counted by the aggregate holds of its rows, as its filters do.
				pending.push_back({child.get(), part, true});
				continue;
			}
			bool conjunct = (record.Kind() == RecordKind::CONJUNCTION && item.conjunct) ||
			                (record.Kind() == RecordKind::FUNCTION_CALL && record.Name() == "NOT");
			pending.push_back({child.get(), part, conjunct});
		}
	}
	// A variable reached through a path (a chained navigation such as `e.knows.age`) is joined into the query's
	// rows, unless only a negation, the branches of an OR or an aggregate with keys of its own read it: then it
	// ranges inside that part, as a variable of the part's own does (`not_(e.knows.age > 50)`: no friend older
	// than 50; `sum(e.works_on.budget).per(e)`: over e's projects, none for an employee without one). An
	// aggregate without keys stays over the query's rows and the values they reach.
	for (const auto &entry : path_sources) {
		auto found = reads.find(entry.first);
		bool inside = found != reads.end() && found->second >= 0;
		if (inside) {
			const Part &owner = parts[found->second];
			bool negation = owner.record->Kind() == RecordKind::FUNCTION_CALL && owner.record->Name() == "NOT";
			inside = negation || owner.disjunction || owner.branch || IsKeyedAggregate(*owner.record);
		}
		if (!inside) {
			note(entry.first, -1);
		}
	}
	bool query_reads_rows = false;
	for (const Record *variable : variables) {
		auto found = reads.find(variable->Name());
		bool local = found != reads.end() && found->second >= 0 && variable->Value() != "Primitive";
		if (!local && variable->Value() != "Primitive") {
			query_reads_rows = true;
		}
	}
	std::set<std::string> detached = DetachedAggregateVariables(parts, variables, reads_by_top);
	for (const Record *variable : variables) {
		auto found = reads.find(variable->Name());
		if (detached.count(variable->Name())) {
			// Each aggregate that reads it ranges over it on its own.
			const auto &within = reads_by_top.at(variable->Name());
			scopes.owner[variable->Name()] = parts[within.begin()->second].record;
			for (const auto &entry : within) {
				const Part &owner = parts[entry.second];
				scopes.owned[owner.record].push_back(variable);
				for (const Record *copy : owner.copies) {
					scopes.owned[copy].push_back(variable);
				}
			}
			continue;
		}
		if (found == reads.end() || found->second < 0) {
			continue;
		}
		const Record *owner = parts[found->second].record;
		if (variable->Value() == "Primitive" && !(owner->Kind() == RecordKind::FUNCTION_CALL && owner->Name() == "NOT")) {
			// A value variable takes its value where it is bound; only a negation that alone binds and reads
			// it has to bind it inside its own subquery.
			continue;
		}
		if (parts[found->second].disjunction) {
			// Read in several branches of one OR and nowhere else: each branch that reads it ranges over it
			// on its own (a NOT branch asks that no row of it satisfies the NOT's test). An OR written as a
			// branch of an OR is flattened into it: (a | b) | c reads as a | b | c.
			auto below = [&](int at, int ancestor) {
				while (parts[at].parent != ancestor) {
					at = parts[at].parent;
				}
				return at;
			};
			std::function<void(const std::set<int> &, int)> distribute = [&](const std::set<int> &at_parts,
			                                                                 int disjunction) {
				std::map<int, std::set<int>> by_branch;
				for (int at : at_parts) {
					by_branch[below(at, disjunction)].insert(at);
				}
				for (const auto &entry : by_branch) {
					int branch = entry.first;
					if (parts[branch].branch && parts[branch].record->Kind() == RecordKind::DISJUNCTION &&
					    !entry.second.count(branch)) {
						int nested = below(*entry.second.begin(), branch);
						if (parts[nested].disjunction) {
							distribute(entry.second, nested);
							continue;
						}
					}
					const Record *record = parts[branch].record;
					scopes.owner.emplace(variable->Name(), record);
					scopes.owned[record].push_back(variable);
					if (parts[branch].branch) {
						scopes.branches.insert(record);
					}
				}
			};
			distribute(read_parts.at(variable->Name()), found->second);
			continue;
		}
		if (parts[found->second].branch) {
			scopes.branches.insert(owner);
		}
		if (!query_reads_rows) {
			// Nothing else reads the query's rows: the outermost aggregate over these variables is over those rows.
			int outermost = found->second;
			for (int at = found->second; at >= 0; at = parts[at].parent) {
				outermost = at;
			}
			if (IsAggregateRecord(*owner) && IsAggregateRecord(*parts[outermost].record)) {
				continue;
			}
		}
		scopes.owner[variable->Name()] = owner;
		scopes.owned[owner].push_back(variable);
		for (const Record *copy : parts[found->second].copies) {
			scopes.owned[copy].push_back(variable);
		}
	}
	if (held_apart) {
		MarkMemberRowAggregates(parts, variables, held_apart, scopes);
	}
	return scopes;
}

} // namespace marlo

namespace marlo {

namespace {

std::set<std::string> DetachedAggregateVariables(const std::vector<Part> &parts,
                                                 const std::vector<const Record *> &variables,
                                                 const std::map<std::string, std::map<int, int>> &reads_by_top) {
	// Union-find over the read variables and the outermost parts (-1: the query itself).
	std::map<std::string, std::string> parent;
	std::function<std::string(const std::string &)> find = [&](const std::string &key) {
		std::string root = key;
		while (parent[root] != root) {
			parent[root] = parent[parent[root]];
			root = parent[root];
		}
		return root;
	};
	auto node = [&](const std::string &key) {
		if (!parent.count(key)) {
			parent[key] = key;
		}
	};
	auto top_key = [](int top) { return "\x01" + std::to_string(top); };
	for (const auto &entry : reads_by_top) {
		node(entry.first);
		for (const auto &within : entry.second) {
			node(top_key(within.first));
			std::string a = find(entry.first);
			std::string b = find(top_key(within.first));
			if (a != b) {
				parent[a] = b;
			}
		}
	}
	// Per group, in the order of the query's variables: whether it qualifies, and its variables.
	std::vector<std::string> roots;
	std::map<std::string, bool> qualifies;
	std::map<std::string, std::vector<std::string>> members;
	for (const Record *variable : variables) {
		auto reads = reads_by_top.find(variable->Name());
		if (reads == reads_by_top.end()) {
			continue;
		}
		std::string root = find(variable->Name());
		if (!qualifies.count(root)) {
			roots.push_back(root);
			qualifies[root] = true;
		}
		members[root].push_back(variable->Name());
		for (const auto &within : reads->second) {
			if (within.first < 0 || !IsAggregateRecord(*parts[within.first].record)) {
				qualifies[root] = false;
			}
		}
	}
	// The query has rows of its own when a concept variable is read outside every part, or not at all.
	bool own_rows = false;
	for (const Record *variable : variables) {
		auto reads = reads_by_top.find(variable->Name());
		if (variable->Value() != "Primitive" && (reads == reads_by_top.end() || reads->second.count(-1))) {
			own_rows = true;
		}
	}
	std::set<std::string> detached;
	bool keep_first = !own_rows;
	for (const std::string &root : roots) {
		if (!qualifies[root]) {
			continue;
		}
		if (keep_first) {
			keep_first = false;
			continue;
		}
		detached.insert(members[root].begin(), members[root].end());
	}
	return detached;
}

} // namespace

} // namespace marlo

namespace marlo {

namespace {

void MarkMemberRowAggregates(const std::vector<Part> &parts, const std::vector<const Record *> &variables,
                             const std::function<bool(const std::string &, const std::string &)> &held_apart,
                             QueryScopes &scopes) {
	std::map<std::string, std::string> concept_of;
	for (const Record *variable : variables) {
		if (variable->Value() != "Primitive") {
			concept_of.emplace(variable->Name(), variable->Value());
		}
	}
	for (const Part &part : parts) {
		const Record &aggregate = *part.record;
		if (!IsKeyedAggregate(aggregate) || scopes.Owns(aggregate)) {
			continue;
		}
		bool reads_rows = false;
		std::vector<const Record *> pending;
		for (const auto &child : aggregate.Children()) {
			if (child->Kind() != RecordKind::FILTERS && child->Kind() != RecordKind::GROUPS) {
				pending.push_back(child.get());
			}
		}
		while (!pending.empty() && !reads_rows) {
			const Record *record = pending.back();
			pending.pop_back();
			if (record->Kind() == RecordKind::QUERY || record->Kind() == RecordKind::UNION_QUERY) {
				continue;
			}
			if (record->Kind() == RecordKind::COLUMN_REF) {
				auto concept_name = concept_of.find(record->Value());
				auto owner = scopes.owner.find(record->Value());
				bool own = owner != scopes.owner.end() && owner->second == &aggregate;
				reads_rows = concept_name != concept_of.end() && !own && held_apart(concept_name->second, record->Name());
			}
			for (const auto &child : record->Children()) {
				pending.push_back(child.get());
			}
		}
		if (reads_rows) {
			scopes.owned[&aggregate];
			for (const Record *copy : part.copies) {
				scopes.owned[copy];
			}
		}
	}
}

} // namespace

} // namespace marlo
