// JSON text written by the engine's own functions (lists of heads, the registered constraints).
#pragma once

#include <string>

namespace marlo {

// Appends `text` to `out` as a JSON string: quoted, with the quote, the backslash and every control
// character escaped. Other bytes pass through, so UTF-8 text stays UTF-8.
void AppendJsonString(std::string &out, const std::string &text);

} // namespace marlo
