#pragma once
// Settings: the flattened config.toml and the per-mode lookups.
//
// Every process builds its settings map once at start. The gateway and the
// sample app look a key up in the environment first (exact name), then in the
// file, then fall back to the caller's default; the launcher merges the file
// with its prefixed environment variables into one map.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// Ordered flat map from setting name to text; file order is kept.
class SettingsMap {
 public:
  // Sets a value; an existing name keeps its position.
  void set(std::string_view key, std::string_view value);
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value when present (even empty), else the default.
  std::string get(std::string_view key, std::string_view def = "") const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Raised when a settings file exists but cannot be read or parsed; what()
// holds the reader's description.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Flattens TOML text into a settings map (top-level keys, file order).
SettingsMap flatten_toml(std::string_view text, std::string_view source_name = "config.toml");

// Reads and flattens a file; a missing file gives an empty map.
SettingsMap load_settings_file(const std::string& path);

// The shortest decimal text that reads back as the same double; a whole
// number keeps ".0" (10.0 stays "10.0", 1e3 gives "1000.0").
std::string format_float(double value);

// Result of scanning a command line for --config.
struct ConfigArg {
  std::optional<std::string> path;  // last value given, absent when none
  bool missing_value = false;       // "--config" was last with nothing after it
};
ConfigArg parse_config_arg(const std::vector<std::string>& args);

// Environment lookup: absent when the variable is not set.
std::optional<std::string> env_lookup(std::string_view name);

// The gateway's and sample app's lookup: environment (exact name, even
// empty), then the file's entry (even empty), then `def`.
class LayeredSettings {
 public:
  explicit LayeredSettings(SettingsMap file) : file_(std::move(file)) {}
  std::string cfg(std::string_view key, std::string_view def = "") const;
  const SettingsMap& file() const { return file_; }

 private:
  SettingsMap file_;
};

// Launcher name prefixes whose environment variables enter its map.
inline constexpr std::string_view LAUNCHER_ENV_PREFIXES[] = {
    "IDP_", "SITE_", "APP_", "OAUTH2_PROXY_", "SAMPLE_APP_", "TLS_"};

// The launcher's map: the file's entries, then every prefixed environment
// variable stored over them.
SettingsMap merge_launcher_env(SettingsMap file);

}  // namespace corvane
