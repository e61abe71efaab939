/*
 * Holds settings as an ordered flat map of names to text, filled from TOML by flatten_toml. The
 * map is read either through LayeredSettings (environment, then file, then default) or after
 * merge_launcher_env folds prefixed environment variables into it. Every value is text: node_text
 * turns TOML booleans, integers, floats and arrays into strings, using format_float for floats.
 * Unreadable or malformed files raise ConfigError, while a file that stat cannot find gives an
 * empty map.
 */
#include "common/settings.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace corvane {

// A linear search keeps the vector in insertion order; a repeated name is overwritten in place, so
// its first position is kept.
void SettingsMap::set(std::string_view key, std::string_view value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::string(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::string(value));
}

const std::string* SettingsMap::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

std::string SettingsMap::get(std::string_view key, std::string_view def) const {
  const std::string* v = find(key);
  return v ? *v : std::string(def);
}

// Example: 1e3 prints in scientific form as "1e+03", giving digits "1" and exponent 3; the integer
// part needs 4 digits, so zeros fill it and ".0" is added, giving "1000.0". Likewise 123.456 gives
// digits "123456" with exponent 2, and so "123.456".
std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out the way a reader expects:
  // positional for moderate exponents, scientific beyond (1e+16, 1e-05).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::atoi(sci.c_str() + e + 1);
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  // Exponents from -4 through 15 are written positionally, so 0.0001 stays "0.0001", while 1e-5
  // becomes "1e-05" and 1.5e16 becomes "1.5e+16", with at least two exponent digits.
  if (exponent < -4 || exponent >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char expbuf[16];
    std::snprintf(expbuf, sizeof expbuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += expbuf;
  } else if (exponent < 0) {
    // A negative exponent puts -exponent-1 zeros between the point and the digits, so exponent -3
    // with digits "25" gives "0.0025".
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  // The sign was removed before the digits were laid out and is restored here, so -0.0 gives
  // "-0.0".
  return negative ? "-" + out : out;
}

namespace {

std::string node_text(const toml::node& node);

std::string array_text(const toml::array& arr) {
  std::string out;
  bool first = true;
  for (const auto& item : arr) {
    if (!first) out += ",";
    first = false;
    out += node_text(item);
  }
  return out;
}

std::string node_text(const toml::node& node) {
  // Booleans are lower-case here, unlike in claim_text; arrays are joined by "," with no brackets,
  // and nested arrays are flattened the same way.
  if (auto v = node.as_boolean()) return v->get() ? "true" : "false";
  if (auto v = node.as_integer()) return std::to_string(v->get());
  if (auto v = node.as_floating_point()) return format_float(v->get());
  if (auto v = node.as_string()) return v->get();
  if (auto v = node.as_array()) return array_text(*v);
  // Dates, times and tables are kept as their TOML text; no setting uses them.
  std::ostringstream os;
  if (auto v = node.as_table()) {
    os << *v;
  } else if (auto d = node.as_date()) {
    os << *d;
  } else if (auto t = node.as_time()) {
    os << *t;
  } else if (auto dt = node.as_date_time()) {
    os << *dt;
  }
  return os.str();
}

}  // namespace

// A parse error becomes a ConfigError that carries the reader's description together with the
// source name, line and column.
SettingsMap flatten_toml(std::string_view text, std::string_view source_name) {
  toml::table table;
  try {
    table = toml::parse(text, source_name);
  } catch (const toml::parse_error& err) {
    std::ostringstream os;
    os << err.description() << " (" << source_name << ", line " << err.source().begin.line
       << ", column " << err.source().begin.column << ")";
    throw ConfigError(os.str());
  }
  // The table is keyed in sorted order; put the entries back in file order.
  std::vector<std::pair<const toml::key*, const toml::node*>> items;
  // Sorting by each key's source line and column restores the order in which the keys were
  // written. Only top-level keys are listed; a nested table becomes a single value through
  // node_text.
  for (const auto& [key, node] : table) items.emplace_back(&key, &node);
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const auto& sa = a.first->source().begin;
    const auto& sb = b.first->source().begin;
    if (sa.line != sb.line) return sa.line < sb.line;
    return sa.column < sb.column;
  });
  SettingsMap map;
  for (const auto& [key, node] : items) map.set(key->str(), node_text(*node));
  return map;
}

SettingsMap load_settings_file(const std::string& path) {
  struct stat st {};
  // Any stat failure, not only a missing file, gives the empty map; an existing file that cannot
  // be opened or read throws.
  if (::stat(path.c_str(), &st) != 0) return SettingsMap{};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("cannot read settings file " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw ConfigError("cannot read settings file " + path);
  return flatten_toml(buf.str(), path);
}

// Both "--config path" and "--config=path" count, and the last one wins; a trailing "--config"
// stops the scan with missing_value set and keeps any earlier path.
ConfigArg parse_config_arg(const std::vector<std::string>& args) {
  ConfigArg result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--config") {
      if (i + 1 >= args.size()) {
        result.missing_value = true;
        return result;
      }
      result.path = args[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      result.path = a.substr(9);
    }
  }
  return result;
}

std::optional<std::string> env_lookup(std::string_view name) {
  // The copy gives getenv a null-terminated name, which a string_view does not guarantee.
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// A variable that is set but empty still wins over the file's entry.
std::string LayeredSettings::cfg(std::string_view key, std::string_view def) const {
  if (auto v = env_lookup(key)) return *v;
  if (const std::string* v = file_.find(key)) return *v;
  return std::string(def);
}

// Each prefixed variable is stored over the file's entry: a name already in the file keeps its
// position, and new names follow in environment order. Entries without "=" are skipped.
SettingsMap merge_launcher_env(SettingsMap file) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    bool prefixed = std::any_of(std::begin(LAUNCHER_ENV_PREFIXES), std::end(LAUNCHER_ENV_PREFIXES),
                                [&](std::string_view p) { return name.substr(0, p.size()) == p; });
    if (prefixed) file.set(name, entry.substr(eq + 1));
  }
  return file;
}

}  // namespace corvane
