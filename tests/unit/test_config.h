#pragma once
// Gateway configurations for unit tests, built from setting pairs.
#include <string>
#include <utility>
#include <vector>

#include "gateway/gateway_config.h"

namespace corvane::testing {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline GatewayConfig config_of(const Pairs& entries) {
  SettingsMap map;
  for (const auto& [k, v] : entries) map.set(k, v);
  return resolve_gateway_config(LayeredSettings(std::move(map)));
}

// Installs a process-wide configuration for one test, and the defaults after.
struct InstalledConfig {
  explicit InstalledConfig(const Pairs& entries) { install_gateway_config(config_of(entries)); }
  ~InstalledConfig() { install_gateway_config(config_of({})); }
};

}  // namespace corvane::testing
