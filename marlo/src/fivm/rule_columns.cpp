/*
 * Reads one SELECT statement, handed over as a JSON tree, and works out which of its columns must
 * hold equal values. JsonReader turns the text into Json nodes. The FROM tree then fills a map
 * from alias to table, and column equalities are merged into the sets of Classes. ReadLinearRule
 * is strict and gives up on anything outside a narrow two-column shape, while ReadRuleColumns
 * skips conditions it cannot use and reports what the remaining equalities prove. Both look
 * columns up by the lower-case key that Reference builds, so alias keys must be lower case too.
 */
#include "marlo/fivm/rule_columns.hpp"

#include "marlo/common/text.hpp"
#include "marlo/fivm/view_registry.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace marlo {

namespace {

// A JSON value, as much of it as the reading below needs.
struct Json {
	// For a string, text holds the unescaped content; for null, a boolean or a number it holds the
	// word as spelled. Arrays fill items and objects fill members, in the order written.
	enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
	std::string text;
	std::vector<Json> items;
	std::vector<std::pair<std::string, Json>> members;

	// The first of several equal keys wins. A node that is no object has no members and so gives
	// null. The pointer leads into this node and is good only while the node stays in place.
	const Json *Get(const std::string &key) const {
		for (const auto &member : members) {
			if (member.first == key) {
				return &member.second;
			}
		}
		return nullptr;
	}
	// A missing key and a value of another kind both give the empty string, so callers can compare
	// with a type name without checking first.
	std::string Text(const std::string &key) const {
		auto *value = Get(key);
		return value && value->kind == Kind::kString ? value->text : std::string();
	}
};

// Recursive descent over one text. A reader that succeeds leaves at_ just behind what it took;
// after a failure the position means nothing, because the whole read is given up.
class JsonReader {
public:
	// Keeps a reference, so the text must outlive the reader. The resulting tree holds its own
	// copies of the strings.
	explicit JsonReader(const std::string &text) : text_(text) {
	}
	// nullopt on anything malformed.
	std::optional<Json> Read() {
		auto value = Value(0);
		Blanks();
		// Anything but blanks after the first value fails the read, so two values in a row are
		// refused.
		if (!value || at_ != text_.size()) {
			return std::nullopt;
		}
		return value;
	}

private:
	void Blanks() {
		while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r')) {
			at_++;
		}
	}
	std::optional<std::string> String() {
		if (at_ >= text_.size() || text_[at_] != '"') {
			return std::nullopt;
		}
		std::string out;
		for (at_++; at_ < text_.size() && text_[at_] != '"'; at_++) {
			// Apart from n, t and u, an escape yields its second character: an escaped quote gives
			// a quote and a doubled backslash gives one backslash.
			if (text_[at_] == '\\' && at_ + 1 < text_.size()) {
				at_++;
				char c = text_[at_];
				if (c == 'u') {
					// Not needed for names compared here; kept as written.
					out += "\\u";
					continue;
				}
				out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
				continue;
			}
			out.push_back(text_[at_]);
		}
		// The loop ran off the end without meeting the closing quote.
		if (at_ >= text_.size()) {
			return std::nullopt;
		}
		at_++;
		return out;
	}
	// Entries read by `entry` and separated by commas, up to `close`; false on anything else.
	template <class Entry>
	bool Entries(char close, Entry &&entry) {
		Blanks();
		if (at_ < text_.size() && text_[at_] == close) {
			at_++;
			return true;
		}
		// A comma must be followed by another entry: in [1,] the second call meets the bracket,
		// reads nothing and fails the list.
		while (entry()) {
			Blanks();
			if (at_ < text_.size() && text_[at_] == ',') {
				at_++;
				continue;
			}
			if (at_ < text_.size() && text_[at_] == close) {
				at_++;
				return true;
			}
			return false;
		}
		return false;
	}
	std::optional<Json> Value(int depth) {
		// Bounds the recursion and with it the stack. The outermost value has depth 0, so a value
		// inside 201 nested arrays fails the whole read.
		if (depth > 200) {
			return std::nullopt;
		}
		Blanks();
		if (at_ >= text_.size()) {
			return std::nullopt;
		}
		Json value;
		char c = text_[at_];
		if (c == '{' || c == '[') {
			bool object = c == '{';
			value.kind = object ? Json::Kind::kObject : Json::Kind::kArray;
			at_++;
			// Reads one entry. An object's entry starts with its key and colon, while an array's
			// entry is the value alone. Repeated keys are all stored, and Get finds the first.
			bool read = Entries(object ? '}' : ']', [&]() {
				std::string key;
				if (object) {
					Blanks();
					auto name = String();
					Blanks();
					if (!name || at_ >= text_.size() || text_[at_] != ':') {
						return false;
					}
					at_++;
					key = std::move(*name);
				}
				auto entry = Value(depth + 1);
				if (!entry) {
					return false;
				}
				if (object) {
					value.members.emplace_back(std::move(key), std::move(*entry));
				} else {
					value.items.push_back(std::move(*entry));
				}
				return true;
			});
			return read ? std::optional<Json>(std::move(value)) : std::nullopt;
		}
		if (c == '"') {
			auto text = String();
			if (!text) {
				return std::nullopt;
			}
			value.kind = Json::Kind::kString;
			value.text = std::move(*text);
			return value;
		}
		// A bare word runs up to a comma, closing bracket, space or line feed. Whatever is not
		// null, true or false counts as a number and is not converted. An empty word, as in [,1],
		// is an error.
		std::size_t start = at_;
		while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' && text_[at_] != ' ' &&
		       text_[at_] != '\n') {
			at_++;
		}
		value.text = text_.substr(start, at_ - start);
		if (value.text == "null") {
			value.kind = Json::Kind::kNull;
		} else if (value.text == "true" || value.text == "false") {
			value.kind = Json::Kind::kBool;
		} else if (!value.text.empty()) {
			value.kind = Json::Kind::kNumber;
		} else {
			return std::nullopt;
		}
		return value;
	}

	const std::string &text_;
	std::size_t at_ = 0;
};

// Qualified column references as "alias.column", lower case; sets of them known equal.
class Classes {
public:
	// Hangs the root of one set under the root of the other. After Join(x, y) and Join(y, z) the
	// parents are x to y, y to z and z to itself, so Same(x, z) finds z twice. The test for
	// different roots spares equal sets a pointless write.
	void Join(const std::string &a, const std::string &b) {
		auto ra = Root(a), rb = Root(b);
		if (ra != rb) {
			parent_[ra] = rb;
		}
	}
	// Asking is not free of effects: a name not seen before is entered as a set of its own and
	// then appears in Members.
	bool Same(const std::string &a, const std::string &b) {
		return Root(a) == Root(b);
	}
	// Returns a copy in sorted order, so names that Same enters during a caller's walk do not join
	// that walk.
	std::vector<std::string> Members() const {
		std::vector<std::string> out;
		for (const auto &entry : parent_) {
			out.push_back(entry.first);
		}
		return out;
	}

private:
	std::string Root(const std::string &name) {
		auto found = parent_.find(name);
		if (found == parent_.end()) {
			parent_[name] = name;
			return name;
		}
		if (found->second == name) {
			return name;
		}
		// Points the name straight at its root, which shortens later lookups. The recursion ends
		// because a root is its own parent and Join links roots only.
		auto root = Root(found->second);
		parent_[name] = root;
		return root;
	}
	std::map<std::string, std::string> parent_;
};

// Between a reference's alias and column: a character no name holds.
const char kSeparator = '\x1f';

// "alias<separator>column" of a two-part column reference; empty for anything else.
std::string Reference(const Json &node) {
	if (node.Text("class") != "COLUMN_REF") {
		return {};
	}
	// Exactly two parts are needed: a bare x does not say which table it belongs to, and s.t.x has
	// one part too many.
	auto *names = node.Get("column_names");
	if (!names || names->items.size() != 2 || names->items[0].kind != Json::Kind::kString) {
		return {};
	}
	return ToLower(names->items[0].text) + kSeparator + ToLower(names->items[1].text);
}

// Collects equalities that hold for each row the condition lets through. It descends through AND
// only, since an equality below OR need not hold. From a.x = b.x AND a.y > 3 it takes the first
// part and passes over the second without complaint, unlike OnlyEqualities.
void Equalities(const Json *condition, Classes &classes) {
	if (!condition || condition->kind != Json::Kind::kObject) {
		return;
	}
	if (condition->Text("type") == "CONJUNCTION_AND") {
		if (auto *children = condition->Get("children")) {
			for (const auto &child : children->items) {
				Equalities(&child, classes);
			}
		}
		return;
	}
	if (condition->Text("type") == "COMPARE_EQUAL") {
		auto *left = condition->Get("left");
		auto *right = condition->Get("right");
		if (left && right) {
			auto a = Reference(*left), b = Reference(*right);
			if (!a.empty() && !b.empty()) {
				classes.Join(a, b);
			}
		}
	}
}

// The tables of an inner-join tree (alias -> normalised table name) and the equalities of its conditions.
bool ReadFrom(const Json *from, std::map<std::string, std::string> &aliases, Classes &classes) {
	if (!from) {
		return false;
	}
	auto type = from->Text("type");
	if (type == "BASE_TABLE") {
		auto table = NormaliseRelationName(from->Text("table_name"));
		auto alias = from->Text("alias");
		// The key is what a column reference would use: the alias, or the table name as written
		// when there is none, in lower case.
		auto key = ToLower(alias.empty() ? from->Text("table_name") : alias);
		// Two tables under one alias would make a reference ambiguous, so the whole tree is
		// refused.
		if (aliases.count(key)) {
			return false;
		}
		aliases[key] = table;
		return true;
	}
	if (type == "JOIN") {
		if (!ReadFrom(from->Get("left"), aliases, classes) || !ReadFrom(from->Get("right"), aliases, classes)) {
			return false;
		}
		// Other join types can return rows for which the condition is not true, such as the padded
		// rows of a left join. Their tables are recorded, but their conditions prove nothing here.
		if (from->Text("join_type") == "INNER") {
			Equalities(from->Get("condition"), classes);
		}
		return true;
	}
	return false;
}

// The equalities of a condition that holds nothing else: column equalities joined by AND (or no condition).
// "alias<separator>column" of a column reference; a bare column name is read as a column of `only`, the one
// table of the FROM clause (empty when there are several).
std::string ReferenceIn(const Json &node, const std::string &only) {
	auto reference = Reference(node);
	auto *names = node.Get("column_names");
	if (reference.empty() && !only.empty() && node.Text("class") == "COLUMN_REF" && names &&
	    names->items.size() == 1 && names->items[0].kind == Json::Kind::kString) {
		return only + kSeparator + ToLower(names->items[0].text);
	}
	return reference;
}

// Stops at the first part that is no column equality, leaving classes and references partly
// filled, so the caller must drop both on false. Both sides of each accepted equality go into
// references, repeats included, which later shows ReadLinearRule the columns the rule touches.
bool OnlyEqualities(const Json *condition, Classes &classes, std::vector<std::string> &references,
                    const std::string &only = "") {
	if (!condition || condition->kind == Json::Kind::kNull) {
		return true;
	}
	auto type = condition->Text("type");
	if (type == "CONJUNCTION_AND") {
		auto *children = condition->Get("children");
		if (!children) {
			return false;
		}
		for (const auto &child : children->items) {
			if (!OnlyEqualities(&child, classes, references, only)) {
				return false;
			}
		}
		return true;
	}
	auto *left = condition->Get("left");
	auto *right = condition->Get("right");
	if (type != "COMPARE_EQUAL" || !left || !right) {
		return false;
	}
	auto a = ReferenceIn(*left, only), b = ReferenceIn(*right, only);
	if (a.empty() || b.empty()) {
		return false;
	}
	classes.Join(a, b);
	references.push_back(a);
	references.push_back(b);
	return true;
}

// Absent, null, [] and {} count alike as empty. A string, number or boolean does not, not even an
// empty string.
bool Empty(const Json *value) {
	return !value || value->kind == Json::Kind::kNull ||
	       ((value->kind == Json::Kind::kArray || value->kind == Json::Kind::kObject) && value->items.empty() &&
	        value->members.empty());
}

// An inner-join tree of plain tables whose conditions are column equalities only.
bool ReadPlainFrom(const Json *from, std::map<std::string, std::string> &aliases, Classes &classes,
                   std::vector<std::string> &references) {
	// A sample would drop rows, so the join could no longer be described by its equalities alone.
	if (!from || !Empty(from->Get("sample"))) {
		return false;
	}
	auto type = from->Text("type");
	if (type == "BASE_TABLE") {
		// A column alias list renames the columns, and the references would then no longer carry
		// the table's own names.
		return Empty(from->Get("column_name_alias")) && Empty(from->Get("at_clause")) &&
		       ReadFrom(from, aliases, classes);
	}
	auto ref_type = from->Text("ref_type");
	// A USING list holds equalities outside the condition, where OnlyEqualities would not see
	// them, so it is refused. Both sides are read before the condition that ties them.
	return type == "JOIN" && from->Text("join_type") == "INNER" && (ref_type == "REGULAR" || ref_type == "CROSS") &&
	       Empty(from->Get("using_columns")) && ReadPlainFrom(from->Get("left"), aliases, classes, references) &&
	       ReadPlainFrom(from->Get("right"), aliases, classes, references) &&
	       OnlyEqualities(from->Get("condition"), classes, references);
}

// Expects a key made by Reference or ReferenceIn; the first separator divides alias from column.
std::pair<std::string, std::string> Split(const std::string &reference) {
	auto at = reference.find(kSeparator);
	return {reference.substr(0, at), reference.substr(at + 1)};
}

} // namespace

// Recognises a rule that takes one step along an edge table. For view tc(a, b) and reads 1, SELECT
// t.a, e.y FROM tc t JOIN edge e ON t.b = e.x gives from = edge.x and to = edge.y, with t.a passed
// through. With reads 0 the rule must not touch the view, as in SELECT e.x, e.y FROM edge e. The
// view name is compared with normalised table names and so must be normalised already.
std::optional<LinearRule> ReadLinearRule(const std::string &json, const std::string &view,
                                         const std::vector<std::string> &view_columns, int reads) {
	auto root = JsonReader(json).Read();
	auto *statements = root ? root->Get("statements") : nullptr;
	if (!statements || statements->items.size() != 1 || view_columns.size() != 2) {
		return std::nullopt;
	}
	auto *node = statements->items[0].Get("node");
	if (!node || node->Text("type") != "SELECT_NODE") {
		return std::nullopt;
	}
	if (auto *modifiers = node->Get("modifiers")) {
		for (const auto &modifier : modifiers->items) {
			// Plain DISTINCT is let through. Other modifiers, and DISTINCT with targets of its
			// own, are refused.
			if (modifier.Text("type") != "DISTINCT_MODIFIER" || !Empty(modifier.Get("distinct_on_targets"))) {
				return std::nullopt;
			}
		}
	}
	std::map<std::string, std::string> aliases;
	Classes classes;
	std::vector<std::string> references;
	if (!ReadPlainFrom(node->Get("from_table"), aliases, classes, references)) {
		return std::nullopt;
	}
	// Bare column names are clear only with a single table. Join conditions are read without this
	// default, because a single table has none.
	const std::string only = aliases.size() == 1 ? aliases.begin()->first : std::string();
	if (!OnlyEqualities(node->Get("where_clause"), classes, references, only)) {
		return std::nullopt;
	}
	auto *select = node->Get("select_list");
	if (!select || select->items.size() != 2) {
		return std::nullopt;
	}
	std::string answer[2];
	for (std::size_t i = 0; i < 2; i++) {
		answer[i] = ReferenceIn(select->items[i], only);
		if (answer[i].empty()) {
			return std::nullopt;
		}
		// Selected columns count as used too, or a table that appears only in the select list
		// would look unused below.
		references.push_back(answer[i]);
	}
	// Per alias the columns it takes part through.
	std::map<std::string, std::vector<std::string>> used;
	for (const auto &reference : references) {
		auto parts = Split(reference);
		if (!aliases.count(parts.first)) {
			return std::nullopt;
		}
		auto &columns = used[parts.first];
		if (std::find(columns.begin(), columns.end(), parts.second) == columns.end()) {
			columns.push_back(parts.second);
		}
	}
	std::string view_alias, edge_alias;
	int views = 0;
	// Sorts the aliases by role. The view is known by its table name, the edge is the one other
	// alias used through two columns, and the rest may only filter through one column each. A
	// second two-column table is refused, since it would be another step.
	for (const auto &entry : aliases) {
		auto columns = used.find(entry.first);
		if (columns == used.end()) {
			// A table that takes part through no column multiplies the answer by whether it has rows.
			return std::nullopt;
		}
		if (entry.second == view) {
			views++;
			view_alias = entry.first;
		} else if (columns->second.size() == 2) {
			if (!edge_alias.empty()) {
				return std::nullopt;
			}
			edge_alias = entry.first;
		} else if (columns->second.size() != 1) {
			return std::nullopt;
		}
	}
	if (views != reads || edge_alias.empty()) {
		return std::nullopt;
	}
	// The values the rule compares: the first answer column (carried from the view's first column when the
	// view is read), the edge's source (the view's second column), the edge's target (the second answer column).
	std::string first = answer[0], second = answer[1];
	std::string from_class, to_class;
	// The edge column equal to the second answer is the target and the other one the source. If
	// both or neither match, one of the two stays empty and the rule is refused.
	for (const auto &column : used[edge_alias]) {
		auto reference = edge_alias + kSeparator + column;
		(classes.Same(reference, second) ? to_class : from_class) = reference;
	}
	if (from_class.empty() || to_class.empty()) {
		return std::nullopt;
	}
	std::string source_class = from_class;
	// The view's first column must come out as the first answer and its second must meet the
	// edge's source. If the first were tied to the source as well, only view rows with two equal
	// values could take part.
	if (reads == 1) {
		auto view_first = view_alias + kSeparator + ToLower(view_columns[0]);
		auto view_second = view_alias + kSeparator + ToLower(view_columns[1]);
		if (!classes.Same(first, view_first) || !classes.Same(view_second, from_class) ||
		    classes.Same(view_first, from_class)) {
			return std::nullopt;
		}
		source_class = view_first;
	} else if (!classes.Same(first, from_class)) {
		return std::nullopt;
	}
	// Target, source and passed value must stay three separate sets; were two of them one, the
	// rule would derive only rows with forced equal values.
	if (classes.Same(from_class, to_class) || classes.Same(source_class, to_class)) {
		return std::nullopt;
	}
	LinearRule rule;
	rule.from = {aliases[edge_alias], Split(from_class).second};
	rule.to = {aliases[edge_alias], Split(to_class).second};
	// Files each referenced column under the set it belongs to. With reads 0 the source and passed
	// sets are the same, and since the source is tested first, pass_members stays empty.
	for (const auto &reference : references) {
		auto parts = Split(reference);
		TableColumn column {aliases[parts.first], parts.second};
		// Member lists are for the filtering tables. Columns of the edge and the view are recorded
		// in rule.columns alone.
		bool member = parts.first != edge_alias && parts.first != view_alias;
		std::vector<TableColumn> *members = nullptr;
		if (classes.Same(reference, to_class)) {
			members = &rule.to_members;
		} else if (classes.Same(reference, from_class)) {
			members = &rule.from_members;
		} else if (classes.Same(reference, source_class)) {
			members = &rule.pass_members;
		} else {
			// An equality between two filters that touches neither end of the edge nor the passed
			// value cannot be expressed, so the rule is refused.
			return std::nullopt;
		}
		if (member && std::find(members->begin(), members->end(), column) == members->end()) {
			members->push_back(column);
		}
		if (std::find(rule.columns.begin(), rule.columns.end(), column) == rule.columns.end()) {
			rule.columns.push_back(column);
		}
	}
	return rule;
}


// Reports what is certain and leaves the result empty when the statement cannot be read. With view
// tc(a, b), SELECT t.a, e.y FROM tc t JOIN edge e ON t.b = e.x gives answer_from_view {0, -1} and,
// for edge, view_equals {(1, x)}: x equals the view's column 1.
RuleColumns ReadRuleColumns(const std::string &json, const std::string &view,
                            const std::vector<std::string> &view_columns) {
	RuleColumns out;
	auto root = JsonReader(json).Read();
	if (!root) {
		return out;
	}
	auto *statements = root->Get("statements");
	if (!statements || statements->items.size() != 1) {
		return out;
	}
	auto *node = statements->items[0].Get("node");
	if (!node || node->Text("type") != "SELECT_NODE") {
		return out;
	}
	std::map<std::string, std::string> aliases;
	Classes classes;
	if (!ReadFrom(node->Get("from_table"), aliases, classes)) {
		return out;
	}
	Equalities(node->Get("where_clause"), classes);
	std::string view_alias;
	for (const auto &entry : aliases) {
		if (entry.second == view) {
			// With the view read twice there is no single row to relate the columns to.
			if (!view_alias.empty()) {
				return out;
			}
			view_alias = entry.first;
		}
	}
	if (view_alias.empty()) {
		return out;
	}
	auto view_column = [&](std::size_t j) { return view_alias + kSeparator + ToLower(view_columns[j]); };
	if (auto *select = node->Get("select_list")) {
		for (const auto &item : select->items) {
			auto reference = Reference(item);
			std::ptrdiff_t from = -1;
			// Takes the first view column that matches. An expression or literal has no reference
			// and keeps -1, so the entries stay in step with the select list.
			for (std::size_t j = 0; j < view_columns.size() && !reference.empty() && from < 0; j++) {
				if (classes.Same(reference, view_column(j))) {
					from = static_cast<std::ptrdiff_t>(j);
				}
			}
			out.answer_from_view.push_back(from);
		}
	}
	// Taken after the select list was checked, so columns that appear only there are included.
	auto members = classes.Members();
	for (std::size_t j = 0; j < view_columns.size(); j++) {
		for (const auto &member : members) {
			auto dot = member.find(kSeparator);
			auto alias = member.substr(0, dot);
			auto found = aliases.find(alias);
			// Leaves out the view's own columns and two-part names whose first part is no alias of
			// the FROM clause. Two aliases of one table add to the same entry.
			if (alias == view_alias || found == aliases.end() || !classes.Same(member, view_column(j))) {
				continue;
			}
			out.view_equals[found->second].emplace_back(j, member.substr(dot + 1));
		}
	}
	return out;
}

} // namespace marlo
