#include "marlo/fivm/rule_columns.hpp"

#include "marlo/common/text.hpp"
#include "marlo/fivm/view_registry.hpp"

#include <memory>
#include <optional>

namespace marlo {

namespace {

// A JSON value, as much of it as the reading below needs.
struct Json {
	enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
	std::string text;
	std::vector<Json> items;
	std::vector<std::pair<std::string, Json>> members;

	const Json *Get(const std::string &key) const {
		for (const auto &member : members) {
			if (member.first == key) {
				return &member.second;
			}
		}
		return nullptr;
	}
	std::string Text(const std::string &key) const {
		auto *value = Get(key);
		return value && value->kind == Kind::kString ? value->text : std::string();
	}
};

class JsonReader {
public:
	explicit JsonReader(const std::string &text) : text_(text) {
	}
	// nullopt on anything malformed.
	std::optional<Json> Read() {
		auto value = Value(0);
		Blanks();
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
	void Join(const std::string &a, const std::string &b) {
		auto ra = Root(a), rb = Root(b);
		if (ra != rb) {
			parent_[ra] = rb;
		}
	}
	bool Same(const std::string &a, const std::string &b) {
		return Root(a) == Root(b);
	}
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
	auto *names = node.Get("column_names");
	if (!names || names->items.size() != 2 || names->items[0].kind != Json::Kind::kString) {
		return {};
	}
	return ToLower(names->items[0].text) + kSeparator + ToLower(names->items[1].text);
}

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
		auto key = ToLower(alias.empty() ? from->Text("table_name") : alias);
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
		if (from->Text("join_type") == "INNER") {
			Equalities(from->Get("condition"), classes);
		}
		return true;
	}
	return false;
}

} // namespace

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
			for (std::size_t j = 0; j < view_columns.size() && !reference.empty() && from < 0; j++) {
				if (classes.Same(reference, view_column(j))) {
					from = static_cast<std::ptrdiff_t>(j);
				}
			}
			out.answer_from_view.push_back(from);
		}
	}
	auto members = classes.Members();
	for (std::size_t j = 0; j < view_columns.size(); j++) {
		for (const auto &member : members) {
			auto dot = member.find(kSeparator);
			auto alias = member.substr(0, dot);
			auto found = aliases.find(alias);
			if (alias == view_alias || found == aliases.end() || !classes.Same(member, view_column(j))) {
				continue;
			}
			out.view_equals[found->second].emplace_back(j, member.substr(dot + 1));
		}
	}
	return out;
}

} // namespace marlo
