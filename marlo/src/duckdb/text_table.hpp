// Table functions whose answer is a small snapshot of engine state, every column VARCHAR: the
// snapshot is taken at bind time and streamed out in vector-sized chunks.
#pragma once

#include "duckdb/capi.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marlo {
namespace capi {

using TextRow = std::vector<std::optional<std::string>>;
using TextSnapshot = std::function<std::vector<TextRow>(Engine &engine)>;

struct TextTableSpec {
	std::string name;
	std::vector<std::string> columns;
	TextSnapshot snapshot;
};

void RegisterTextTable(duckdb_connection connection, const TextTableSpec &spec, const std::shared_ptr<Engine> &engine);

} // namespace capi
} // namespace marlo
