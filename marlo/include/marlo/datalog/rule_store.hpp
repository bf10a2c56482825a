// The Datalog rules registered with one database instance since its catalog was
// last cleared, by registered name. A repeated name replaces the rule's text and
// keeps its first position, so evaluation and the dependency report list rules
// in the order the package registered them.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace marlo {
namespace datalog {

struct StoredRule {
	std::string name;
	std::string envelope;
};

class RuleStore {
public:
	void Register(const std::string &name, const std::string &envelope) {
		std::lock_guard<std::mutex> lock(mutex_);
		auto found = positions_.find(name);
		if (found != positions_.end()) {
			rules_[found->second].envelope = envelope;
			return;
		}
		positions_.emplace(name, rules_.size());
		rules_.push_back({name, envelope});
	}
	void Clear() {
		std::lock_guard<std::mutex> lock(mutex_);
		rules_.clear();
		positions_.clear();
	}
	// A copy: evaluation runs without holding the store.
	std::vector<StoredRule> Snapshot() const {
		std::lock_guard<std::mutex> lock(mutex_);
		return rules_;
	}

private:
	mutable std::mutex mutex_;
	std::vector<StoredRule> rules_;
	std::map<std::string, size_t> positions_;
};

} // namespace datalog
} // namespace marlo
