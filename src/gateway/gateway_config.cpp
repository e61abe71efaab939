// Gateway settings, resolved once at start, and the provider profiles.
#include "gateway/gateway_config.h"

#include <algorithm>
#include <cassert>

#include "common/regex.h"
#include "common/text.h"

namespace corvane {

namespace {

struct KindDefaults {
  std::string_view kind;
  std::string_view auth_provider;
  std::string_view user_id_claim;
};

// Exact, case-sensitive match on the kind. "openid-connect" and "oidc" share the same defaults.
constexpr KindDefaults KIND_DEFAULTS[] = {
    {"microsoft", "aad", "preferred_username"},
    {"apple", "apple", "email"},
    {"google", "google", "email"},
    {"openid-connect", "oidc", "sub"},
    {"oidc", "oidc", "sub"},
    {"facebook", "facebook", "id"},
    {"github", "github", "login"},
};

// Names absent here, "openid-connect" among them, have no default kind, and profile_kind then uses
// openid-connect.
constexpr std::pair<std::string_view, std::string_view> IDP_DEFAULT_KIND[] = {
    {"entra", "microsoft"},   {"google", "google"}, {"apple", "apple"},
    {"facebook", "facebook"}, {"github", "github"},
};

constexpr std::pair<std::string_view, std::string_view> IDP_DEFAULT_DISPLAY_NAME[] = {
    {"entra", "Microsoft"},   {"google", "Google"}, {"apple", "Apple"},
    {"facebook", "Facebook"}, {"github", "GitHub"}, {"openid-connect", "OpenID Connect"},
};

// Returns a pointer into the static table, or nullptr for an unknown kind; callers then fall back
// to the IdP name or "sub".
const KindDefaults* kind_defaults(std::string_view kind) {
  for (const auto& row : KIND_DEFAULTS) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

// Lower-cases but does not trim, so " true" reads as false.
bool is_true_text(std::string_view text) {
  std::string v = to_lower(text);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// The kind that the profile lookups use: the configured one lower-cased but
// not trimmed, else the name's default, else openid-connect.
std::string profile_kind(const GatewayConfig& c, std::string_view idp) {
  std::string kind = to_lower(c.cfg(GatewayConfig::idp_cfg_prefix(idp) + "_KIND"));
  if (!kind.empty()) return kind;
  std::string def = idp_default_kind(idp);
  return def.empty() ? "openid-connect" : def;
}

// Holds the configuration set by install_gateway_config; it stays empty until then.
std::unique_ptr<GatewayConfig>& installed() {
  static std::unique_ptr<GatewayConfig> config;
  return config;
}

}  // namespace

std::string idp_default_kind(std::string_view idp) {
  for (const auto& [name, kind] : IDP_DEFAULT_KIND) {
    if (name == idp) return std::string(kind);
  }
  return "";
}

bool SkipRoute::matches(std::string_view method_of_request, std::string_view route_path) const {
  // A configured method is upper-cased when parsed and compared here exactly, so the request
  // method must arrive in upper case to match. A null pattern never matches.
  return (method == "*" || method == method_of_request) && pattern && pattern->search(route_path);
}

bool GatewayConfig::parse_bool_cfg(std::string_view key, std::string_view def) const {
  return is_true_text(cfg(key, def));
}

bool GatewayConfig::idp_listed(std::string_view idp) const {
  // Exact comparison, so callers pass lower-cased names.
  return std::find(IDP_LIST.begin(), IDP_LIST.end(), idp) != IDP_LIST.end();
}

std::optional<int> GatewayConfig::idp_port(std::string_view idp) const {
  auto it = IDP_PORT_MAP.find(std::string(idp));
  if (it == IDP_PORT_MAP.end()) return std::nullopt;
  return it->second;
}

std::string GatewayConfig::idp_cfg_prefix(std::string_view idp) {
  // Example: "openid-connect" becomes "IDP_OPENID_CONNECT".
  std::string upper = to_upper(idp);
  std::replace(upper.begin(), upper.end(), '-', '_');
  return "IDP_" + upper;
}

std::string GatewayConfig::idp_kind(std::string_view idp) const {
  return to_lower(trim(cfg(idp_cfg_prefix(idp) + "_KIND")));
}

std::string GatewayConfig::idp_auth_provider(std::string_view idp) const {
  std::string configured = cfg(idp_cfg_prefix(idp) + "_AUTH_PROVIDER");
  if (!configured.empty()) return configured;
  // Example: "entra" without a _KIND setting resolves to "microsoft" and gives "aad". "okta"
  // resolves to openid-connect and gives "oidc". A kind of " google" matches no row, so the IdP
  // name itself is returned.
  const KindDefaults* row = kind_defaults(profile_kind(*this, idp));
  return row ? std::string(row->auth_provider) : std::string(idp);
}

std::string GatewayConfig::idp_user_id_claim(std::string_view idp) const {
  std::string configured = cfg(idp_cfg_prefix(idp) + "_AUTH_USER_ID_CLAIM");
  if (!configured.empty()) return configured;
  const KindDefaults* row = kind_defaults(profile_kind(*this, idp));
  // An unknown kind falls back to "sub".
  return row ? std::string(row->user_id_claim) : std::string("sub");
}

std::string GatewayConfig::idp_oidc_issuer(std::string_view idp) const {
  return trim(cfg(idp_cfg_prefix(idp) + "_OIDC_ISSUER_URL"));
}

std::vector<SkipRoute> parse_skip_routes(std::string_view text) {
  std::vector<SkipRoute> routes;
  // Entries are split on ',', so a pattern cannot contain a comma. Example: "GET=^/health$,
  // ^/static/" yields GET with "^/health$" and "*" with "^/static/".
  for (const std::string& raw : split(text, ',')) {
    std::string entry = trim(raw);
    if (entry.empty()) continue;
    SkipRoute route;
    // Only the first '=' splits. The method is upper-cased but not trimmed, so "get =x" gives the
    // method "GET ", which no request matches.
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      route.method = to_upper(entry.substr(0, eq));
      route.pattern_text = entry.substr(eq + 1);
    } else {
      route.method = "*";
      route.pattern_text = entry;
    }
    try {
      route.pattern = std::make_shared<const Pcre2Pattern>(route.pattern_text);
    } catch (const RegexError& err) {
      // The error keeps the regex message and prefixes the setting name, which stops start-up.
      throw GatewaySettingsError(std::string("SKIP_AUTH_ROUTES: ") + err.what());
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

GatewayConfig resolve_gateway_config(LayeredSettings settings) {
  GatewayConfig c;
  c.settings = std::move(settings);
  // A setting present but empty is treated as unset.
  auto or_default = [&](std::string_view key, std::string_view def) {
    std::string v = c.cfg(key, def);
    return v.empty() ? std::string(def) : v;
  };

  // Trailing '/' are stripped because absolute_site_base appends ":" and a port directly to
  // SITE_URL.
  c.SITE_URL = rstrip_chars(or_default("SITE_URL", "http://localhost"), '/');
  c.SITE_PORT = trim(c.cfg("SITE_PORT", "8080"));
  if (c.SITE_PORT.empty()) c.SITE_PORT = "8080";
  c.APP_UPSTREAM = rstrip_chars(or_default("APP_UPSTREAM", "http://127.0.0.1:8081"), '/');

  c.IDP_LIST.clear();
  // Names are trimmed and lower-cased, and blank items are dropped. An empty result falls back to
  // "entra".
  for (const std::string& item : split(c.cfg("IDP_LIST", "entra"), ',')) {
    std::string name = to_lower(trim(item));
    if (!name.empty()) c.IDP_LIST.push_back(name);
  }
  if (c.IDP_LIST.empty()) c.IDP_LIST.push_back("entra");

  c.DEFAULT_IDP = to_lower(trim(c.cfg("DEFAULT_IDP")));
  // A default that is not listed is cleared.
  if (!c.idp_listed(c.DEFAULT_IDP)) c.DEFAULT_IDP.clear();

  std::string port_base = c.cfg("OAUTH2_PROXY_PORT_BASE", "4180");
  std::optional<long long> base = parse_int(port_base);
  // The range check comes before the int cast. Example: base 4180 with the list entra,google gives
  // 4180 and 4181.
  if (!base || *base < -2147483647LL || *base > 2147483647LL) {
    throw GatewaySettingsError("OAUTH2_PROXY_PORT_BASE must be an integer, got '" + port_base +
                               "'");
  }
  c.OAUTH2_PROXY_PORT_BASE = static_cast<int>(*base);
  for (std::size_t i = 0; i < c.IDP_LIST.size(); ++i) {
    // Ports follow list order; a duplicate name keeps the port of its last position.
    c.IDP_PORT_MAP[c.IDP_LIST[i]] = c.OAUTH2_PROXY_PORT_BASE + static_cast<int>(i);
  }

  c.DEBUG_HEADERS_ENDPOINT_ENABLED = c.parse_bool_cfg("DEBUG_HEADERS_ENDPOINT_ENABLED");
  c.VERBOSE = c.parse_bool_cfg("VERBOSE");
  c.TLS_CERT_FILE = trim(c.cfg("TLS_CERT_FILE"));
  c.TLS_KEY_FILE = trim(c.cfg("TLS_KEY_FILE"));
  c.TLS_ENABLED = !c.TLS_CERT_FILE.empty() && !c.TLS_KEY_FILE.empty();
  c.DEFAULT_PROTO = (c.TLS_ENABLED || c.SITE_URL.rfind("https://", 0) == 0) ? "https" : "http";
  // TLS forces the Secure flag whatever the setting says.
  c.COOKIE_SECURE = c.parse_bool_cfg("OAUTH2_PROXY_COOKIE_SECURE") || c.TLS_ENABLED;
  c.HTTP20_ENABLED = c.parse_bool_cfg("HTTP20_ENABLED");

  c.HTTP20_PROXY_MODE = to_lower(trim(or_default("HTTP20_PROXY_MODE", "disabled")));
  // Any value other than "all" or "grpc-only" becomes "disabled".
  if (c.HTTP20_PROXY_MODE != "all" && c.HTTP20_PROXY_MODE != "grpc-only") {
    c.HTTP20_PROXY_MODE = "disabled";
  }
  c.WEB_SOCKETS_ENABLED = c.parse_bool_cfg("WEB_SOCKETS_ENABLED", "true");
  // A value that is not a number, or falls outside 0-65535, leaves the port unset.
  if (auto port = parse_int(trim(c.cfg("APPSERVICE_HTTP20_ONLY_PORT")));
      port && *port >= 0 && *port <= 65535) {
    c.APPSERVICE_HTTP20_ONLY_PORT = static_cast<int>(*port);
  }
  c.SSL_CA_BUNDLE = trim(c.cfg("SSL_CA_BUNDLE"));
  c.SKIP_AUTH_ROUTES = parse_skip_routes(c.cfg("SKIP_AUTH_ROUTES"));

  c.IDP_SELECT_ICONS = to_lower(trim(or_default("IDP_SELECT_ICONS", "simple")));
  // Any value other than "generic" or "text" becomes "simple".
  if (c.IDP_SELECT_ICONS != "generic" && c.IDP_SELECT_ICONS != "text") {
    c.IDP_SELECT_ICONS = "simple";
  }
  for (const std::string& idp : c.IDP_LIST) {
    // The display name is the configured one, else the table's entry, else the IdP name itself.
    std::string name = c.cfg(GatewayConfig::idp_cfg_prefix(idp) + "_DISPLAY_NAME");
    if (name.empty()) {
      name = idp;
      for (const auto& [key, display] : IDP_DEFAULT_DISPLAY_NAME) {
        if (key == idp) name = std::string(display);
      }
    }
    c.IDP_DISPLAY_NAMES[idp] = name;
  }
  return c;
}

const GatewayConfig& gateway_config() {
  // Before installation, callers get the struct's defaults plus a port and a display name for
  // "entra".
  static const GatewayConfig fallback = [] {
    GatewayConfig c;
    c.IDP_PORT_MAP["entra"] = 4180;
    c.IDP_DISPLAY_NAMES["entra"] = "Microsoft";
    return c;
  }();
  const auto& cfg = installed();
  return cfg ? *cfg : fallback;
}

void install_gateway_config(GatewayConfig config) {
  // Replaces any configuration installed earlier; later gateway_config() calls return this one.
  installed() = std::make_unique<GatewayConfig>(std::move(config));
}

}  // namespace corvane
