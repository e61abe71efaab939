/*
 * Writes JSON text in two layouts: compact, taken straight from the library's dump, and spaced,
 * built by recursing through objects and arrays and dumping each key and leaf the same way. Both
 * keep non-ASCII as UTF-8 and replace invalid UTF-8 instead of throwing.
 */
#include "common/json_text.h"

namespace corvane {

namespace {

std::string scalar(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_spaced(const Json& v, std::string& out) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // Wrapping the key in a Json value makes dump quote and escape it exactly as it would a
      // string value.
      out += scalar(Json(it.key()));
      out += ": ";
      write_spaced(it.value(), out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      write_spaced(item, out);
    }
    out.push_back(']');
  } else {
    out += scalar(v);
  }
}

}  // namespace

std::string json_spaced(const Json& value) {
  std::string out;
  write_spaced(value, out);
  return out;
}

std::string json_compact(const Json& value) {
  return scalar(value);
}

}  // namespace corvane
