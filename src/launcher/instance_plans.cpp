/*
 * Turns the launcher settings into oauth2-proxy command lines, one per name in IDP_LIST, each on
 * its own port. `build_launch_plans` derives the site URL, host, whitelist domain, TLS state,
 * trusted proxies and port base, then calls `_process_idp` for each name. `_process_idp` resolves
 * a kind through `default_kind` and the `KIND_DEFAULTS` table and reads `IDP_<NAME>_*` settings,
 * using table values as defaults. Because TLS handling may write OAUTH2_PROXY_COOKIE_SECURE into
 * `env`, it has to run before the per-IdP loop that reads that setting. Configuration errors stop
 * the launcher through `_die`.
 */
#include "launcher/instance_plans.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/console.h"
#include "common/text.h"
#include "launcher/launcher_exit.h"
#include "launcher/shell_words.h"

namespace corvane {
namespace {

// A non-empty `pkce` is always used and ignores the `_CODE_CHALLENGE_METHOD` setting; an empty one
// lets that setting decide.
struct KindDefaults {
  std::string_view kind;
  std::string_view provider;
  std::string_view issuer;  // empty: none
  bool skip_claims;
  std::string_view pkce;  // empty: none, the setting decides
  std::string_view scopes;
};

// `_KIND_DEFAULTS` with `_KIND_DEFAULT_SCOPES`.
constexpr KindDefaults KIND_DEFAULTS[] = {
    {"microsoft", "oidc", "", true, "S256", "openid profile email"},
    {"apple", "oidc", APPLE_OIDC_ISSUER, false, "S256", "openid name email"},
    {"google", "oidc", GOOGLE_OIDC_ISSUER, false, "S256", "openid profile email"},
    {"openid-connect", "oidc", "", false, "", "openid profile email"},
    {"oidc", "oidc", "", false, "", "openid profile email"},
    {"facebook", "facebook", "", false, "", "public_profile email"},
    {"github", "github", "", false, "", "user:email read:org"},
};

// `_IDP_DEFAULT_KIND`.
std::string_view default_kind(std::string_view idp) {
  // "entra" maps to "microsoft", four names map to the kind of the same name, and every other name
  // falls back to the generic "oidc". "openid-connect" is reachable only through an explicit
  // `_KIND` setting.
  if (idp == "entra") return "microsoft";
  if (idp == "google" || idp == "apple" || idp == "facebook" || idp == "github") return idp;
  return "oidc";
}

// Returns nullptr for an unknown kind, which `_process_idp` turns into a fatal error.
const KindDefaults* find_kind(std::string_view kind) {
  for (const auto& row : KIND_DEFAULTS) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

// Names are already lower-cased by the caller. The accepted characters also end up in the cookie
// name and, upper-cased, in the settings prefix.
bool valid_idp_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Items split at ",", trimmed, empty ones dropped.
std::vector<std::string> list_items(std::string_view value) {
  // "a, ,b," yields {"a", "b"}.
  std::vector<std::string> items;
  for (const auto& item : split(value, ',')) {
    std::string t = trim(item);
    if (!t.empty()) items.push_back(std::move(t));
  }
  return items;
}

std::vector<std::string> trusted_proxy_ips(const SettingsMap& env, std::string_view app_upstream) {
  const std::string configured = env.get("OAUTH2_PROXY_TRUSTED_PROXY_IP");
  if (!configured.empty()) return list_items(configured);
  if (matches_loopback(app_upstream)) return {"127.0.0.1", "::1"};
  return {};
}

std::vector<std::string> instance_log_args(const SettingsMap& env) {
  std::vector<std::string> args;
  const bool standard = launcher_bool(env.get("OAUTH2_PROXY_STANDARD_LOGGING", "false"));
  const bool auth = launcher_bool(env.get("OAUTH2_PROXY_AUTH_LOGGING", "false"));
  const bool request = launcher_bool(env.get("OAUTH2_PROXY_REQUEST_LOGGING", "false"));
  auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  // If any of the three logging switches is on, all three are passed explicitly; if none is on, no
  // logging flag is passed at all.
  if (standard || auth || request) {
    args.push_back("--standard-logging=" + text(standard));
    args.push_back("--auth-logging=" + text(auth));
    args.push_back("--request-logging=" + text(request));
  }
  if (launcher_bool(env.get("OAUTH2_PROXY_SHOW_DEBUG_ON_ERROR", "false")))
    args.push_back("--show-debug-on-error");
  return args;
}

}  // namespace

bool launcher_bool(std::string_view value) {
  // "TRUE" and "True" give true; "1" or "yes" give false.
  return to_lower(value) == "true";
}

std::string idp_cfg_prefix(std::string_view idp) {
  std::string upper = to_upper(idp);
  // "my-idp" becomes "IDP_MY_IDP".
  std::replace(upper.begin(), upper.end(), '-', '_');
  return "IDP_" + upper;
}

bool matches_loopback(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    const std::string_view after = rest.substr(host.size());
    // "$" also matches just before a final line break.
    if (after.empty() || after == "\n" || after.front() == ':' || after.front() == '/') return true;
  }
  return false;
}

std::string resolved_app_upstream(const SettingsMap& env) {
  return env.get("APP_UPSTREAM", "http://localhost:" + env.get("SAMPLE_APP_PORT", "8081"));
}

InstancePlan _process_idp(const SettingsMap& env, std::string_view idp, long long port,
                          std::string_view whitelist_domain, std::string_view oauth2_proxy_exe) {
  const std::string pfx = idp_cfg_prefix(idp);
  std::string kind = to_lower(env.get(pfx + "_KIND"));
  if (kind.empty()) kind = default_kind(idp);
  const KindDefaults* row = find_kind(kind);
  if (row == nullptr) _die("Unsupported IDP kind for " + std::string(idp) + ": " + kind);

  // For "microsoft" and "oidc" the table has no issuer, so the setting must supply one or the
  // check below stops the launcher.
  const std::string issuer = env.get(pfx + "_OIDC_ISSUER_URL", row->issuer);
  const std::string client_id = env.get(pfx + "_CLIENT_ID");
  const std::string client_secret = env.get(pfx + "_CLIENT_SECRET");
  const std::string scopes = env.get(pfx + "_SCOPES", row->scopes);
  const std::string prompt = env.get(pfx + "_PROMPT");
  const std::string pkce =
      row->pkce.empty() ? env.get(pfx + "_CODE_CHALLENGE_METHOD") : std::string(row->pkce);
  const std::string skip_setting = env.get(pfx + "_SKIP_CLAIMS_FROM_PROFILE_URL");
  // An empty setting keeps the kind's default; any other value goes through `launcher_bool`, so
  // "yes" turns skipping off.
  const bool skip_claims = skip_setting.empty() ? row->skip_claims : launcher_bool(skip_setting);
  const bool oidc = row->provider == "oidc";

  if (client_id.empty()) _die(pfx + "_CLIENT_ID is required");
  if (client_secret.empty()) _die(pfx + "_CLIENT_SECRET is required");
  if (oidc && issuer.empty())
    _die(pfx + "_OIDC_ISSUER_URL is required for OIDC provider (" + kind + ")");

  InstancePlan plan{std::string(idp), port, {}};
  auto& a = plan.args;
  a.emplace_back(oauth2_proxy_exe);
  a.push_back("--provider=" + std::string(row->provider));
  a.push_back("--client-id=" + client_id);
  a.push_back("--client-secret=" + client_secret);
  // The secret is read from `env` as it stands at this point.
  a.push_back("--cookie-secret=" + env.get("OAUTH2_PROXY_COOKIE_SECRET"));
  // Each instance gets its own cookie name, derived from its IdP name.
  a.push_back("--cookie-name=_oauth2_proxy_" + std::string(idp));
  a.push_back("--http-address=0.0.0.0:" + std::to_string(port));
  a.push_back("--redirect-url=/oauth2/callback");
  a.push_back("--email-domain=*");
  a.push_back("--reverse-proxy=true");
  a.push_back("--set-xauthrequest=true");
  a.push_back("--pass-access-token=true");
  a.push_back("--set-authorization-header=true");
  a.push_back("--pass-authorization-header=true");
  a.push_back("--skip-provider-button=true");
  a.push_back("--cookie-secure=" + env.get("OAUTH2_PROXY_COOKIE_SECURE", "false"));
  a.push_back("--cookie-expire=8h");
  a.push_back("--cookie-refresh=55m");
  a.push_back("--whitelist-domain=" + std::string(whitelist_domain));
  // oauth2-proxy's static upstream answers authenticated requests with status 202 instead of
  // forwarding them.
  a.push_back("--upstream=static://202");
  a.push_back("--scope=" + scopes);
  if (skip_claims) a.push_back("--skip-claims-from-profile-url=true");
  // Apple is the only kind given the form_post response mode and the "sub" email claim.
  if (kind == "apple") {
    a.push_back("--auth-request-response-mode=form_post");
    a.push_back("--oidc-email-claim=sub");
  }
  if (oidc) {
    a.push_back("--oidc-issuer-url=" + issuer);
    if (!prompt.empty()) a.push_back("--prompt=" + prompt);
    if (!pkce.empty()) a.push_back("--code-challenge-method=" + pkce);
  }
  const std::string extra = env.get(pfx + "_EXTRA_ARGS");
  // Extra words are appended after every generated flag; a blank value adds nothing.
  if (!trim(extra).empty()) {
    auto words = split_shell_words(extra);
    if (!words) _die(pfx + "_EXTRA_ARGS cannot be split into arguments: a quotation is not closed");
    a.insert(a.end(), words->begin(), words->end());
  }
  return plan;
}

LaunchPlans build_launch_plans(SettingsMap& env, std::string_view oauth2_proxy_exe) {
  LaunchPlans out;
  const std::string site_url = rstrip_chars(env.get("SITE_URL", "http://localhost"), '/');
  const std::string site_port = env.get("SITE_PORT", "8080");
  const std::string app_upstream = resolved_app_upstream(env);

  // Names are lower-cased in list order, and duplicates are kept.
  for (const auto& item : list_items(env.get("IDP_LIST", "entra")))
    out.idp_names.push_back(to_lower(item));
  if (out.idp_names.empty()) _die("IDP_LIST must include at least one IDP");

  std::string_view default_port;
  std::string_view after_scheme;
  if (site_url.starts_with("https://")) {
    default_port = "443";
    after_scheme = std::string_view(site_url).substr(8);
  } else if (site_url.starts_with("http://")) {
    default_port = "80";
    after_scheme = std::string_view(site_url).substr(7);
  } else {
    _die("SITE_URL must start with http:// or https://");
  }
  const std::string site_host(after_scheme.substr(0, after_scheme.find('/')));

  const std::string tls_cert = trim(env.get("TLS_CERT_FILE"));
  const std::string tls_key = trim(env.get("TLS_KEY_FILE"));
  const bool tls_enabled = !tls_cert.empty() && !tls_key.empty();
  // An https SITE_URL without certificate files means TLS ends in front of the launcher, so the
  // public URL carries no port.
  const bool behind_tls_front = site_url.starts_with("https://") && !tls_enabled;

  std::string default_whitelist;
  if (site_port == default_port || behind_tls_front) {
    out.base_site_url = site_url;
    default_whitelist = site_host;
  } else {
    out.base_site_url = site_url + ":" + site_port;
    default_whitelist = site_host + ":" + site_port;
  }
  out.whitelist_domain = env.get("OAUTH2_PROXY_WHITELIST_DOMAIN", default_whitelist);

  if (tls_enabled) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(tls_cert, ec))
      _die("TLS_CERT_FILE not found: " + tls_cert);
    if (!std::filesystem::is_regular_file(tls_key, ec)) _die("TLS_KEY_FILE not found: " + tls_key);
    if (!site_url.starts_with("https://")) {
      print_err(
          "[start] WARNING: TLS_CERT_FILE/TLS_KEY_FILE are set but SITE_URL does not use https://. "
          "Set SITE_URL = \"https://...\" for correct OAuth2 redirect URLs.");
    }
    // Only an unset value is changed, and this must happen before the loop, where `_process_idp`
    // reads the setting.
    if (env.get("OAUTH2_PROXY_COOKIE_SECURE").empty())
      env.set("OAUTH2_PROXY_COOKIE_SECURE", "true");
  }

  const std::vector<std::string> proxies = trusted_proxy_ips(env, app_upstream);

  // Ports are the base plus the list index: "entra,google" with the default base gets 4180 and
  // 4181.
  const std::optional<long long> port_base = parse_int(env.get("OAUTH2_PROXY_PORT_BASE", "4180"));
  if (!port_base) _die("OAUTH2_PROXY_PORT_BASE must be an integer");

  for (std::size_t i = 0; i < out.idp_names.size(); ++i) {
    const std::string& idp = out.idp_names[i];
    // Each name is checked just before its own plan, so errors surface in list order.
    if (!valid_idp_name(idp)) _die("Invalid IDP name in IDP_LIST: '" + idp + "'");
    InstancePlan plan = _process_idp(env, idp, *port_base + static_cast<long long>(i),
                                     out.whitelist_domain, oauth2_proxy_exe);
    // Trusted-proxy flags follow any `_EXTRA_ARGS` words.
    for (const auto& ip : proxies) plan.args.push_back("--trusted-proxy-ip=" + ip);
    out.plans.push_back(std::move(plan));
  }
  // The log flags are kept apart from the plans rather than written into each one's arguments.
  out.log_args = instance_log_args(env);
  return out;
}

}  // namespace corvane
