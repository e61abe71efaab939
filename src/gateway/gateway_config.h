#pragma once
// The gateway's settings, resolved once at start and read-only afterwards.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace corvane {

class Pcre2Pattern;  // a compiled regular expression (common/regex.h)

struct SkipRoute {
  std::string method;  // "*" for any method
  std::string pattern_text;
  std::shared_ptr<const Pcre2Pattern> pattern;
  bool matches(std::string_view method_of_request, std::string_view route_path) const;
};

struct GatewayConfig {
  LayeredSettings settings{SettingsMap{}};

  std::string SITE_URL = "http://localhost";
  std::string SITE_PORT = "8080";  // trimmed text; the listener parses it
  std::string APP_UPSTREAM = "http://127.0.0.1:8081";
  std::vector<std::string> IDP_LIST{"entra"};
  std::string DEFAULT_IDP;  // "" means none
  int OAUTH2_PROXY_PORT_BASE = 4180;
  std::map<std::string, int> IDP_PORT_MAP;
  bool DEBUG_HEADERS_ENDPOINT_ENABLED = false;
  bool VERBOSE = false;
  std::string TLS_CERT_FILE;
  std::string TLS_KEY_FILE;
  bool TLS_ENABLED = false;
  std::string DEFAULT_PROTO = "http";
  bool COOKIE_SECURE = false;
  bool HTTP20_ENABLED = false;
  std::string HTTP20_PROXY_MODE = "disabled";
  bool WEB_SOCKETS_ENABLED = true;
  std::optional<int> APPSERVICE_HTTP20_ONLY_PORT;
  std::string SSL_CA_BUNDLE;
  std::vector<SkipRoute> SKIP_AUTH_ROUTES;
  std::string IDP_SELECT_ICONS = "simple";
  std::map<std::string, std::string> IDP_DISPLAY_NAMES;

  std::string cfg(std::string_view key, std::string_view def = "") const {
    return settings.cfg(key, def);
  }
  bool parse_bool_cfg(std::string_view key, std::string_view def = "false") const;
  bool idp_listed(std::string_view idp) const;
  std::optional<int> idp_port(std::string_view idp) const;

  // Profile lookups.
  static std::string idp_cfg_prefix(std::string_view idp);
  std::string idp_kind(std::string_view idp) const;
  std::string idp_auth_provider(std::string_view idp) const;
  std::string idp_user_id_claim(std::string_view idp) const;
  std::string idp_oidc_issuer(std::string_view idp) const;
};

// Raised at start for a setting that stops the gateway (exit 1).
class GatewaySettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Resolves every gateway setting from the layered lookup.
GatewayConfig resolve_gateway_config(LayeredSettings settings);

// Parses the skip-route syntax; throws GatewaySettingsError for a bad pattern.
std::vector<SkipRoute> parse_skip_routes(std::string_view text);

// Default kind of an IdP name ("" when the name has none).
std::string idp_default_kind(std::string_view idp);

// The process-wide configuration, installed once before the first thread.
const GatewayConfig& gateway_config();
void install_gateway_config(GatewayConfig config);

}  // namespace corvane
