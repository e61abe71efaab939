#pragma once
// JSON text in the two shapes the system writes.

#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

using Json = nlohmann::ordered_json;

// ", " between items and ": " after names, no indentation, non-ASCII as
// UTF-8 (only the escapes JSON requires).
std::string json_spaced(const Json& value);
// "," and ":" with no blanks at all, non-ASCII as UTF-8.
std::string json_compact(const Json& value);

}  // namespace corvane
