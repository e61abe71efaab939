#pragma once
// oauth2-proxy instance plans: one port and command line per IdP name, and
// the site addressing values every instance shares.

#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace corvane {

inline constexpr std::string_view APPLE_OIDC_ISSUER = "https://appleid.apple.com";
inline constexpr std::string_view GOOGLE_OIDC_ISSUER = "https://accounts.google.com";

// A launcher boolean: true only for "true" in any letter case.
bool launcher_bool(std::string_view value);

// "IDP_" + the name upper-cased with "-" written as "_".
std::string idp_cfg_prefix(std::string_view idp);

// `_LOOPBACK_RE` matched at the beginning of `url`.
bool matches_loopback(std::string_view url);

// APP_UPSTREAM, or "http://localhost:" + SAMPLE_APP_PORT when absent.
std::string resolved_app_upstream(const SettingsMap& env);

struct InstancePlan {
  std::string idp;
  long long port = 0;
  // The command line; the first element is the oauth2-proxy executable.
  std::vector<std::string> args;
};

struct LaunchPlans {
  std::vector<InstancePlan> plans;  // in IDP_LIST order
  std::vector<std::string> idp_names;
  std::string base_site_url;
  std::string whitelist_domain;
  // Logging and debug flags appended to every instance when it starts.
  std::vector<std::string> log_args;
};

// `_process_idp`: one IdP's command line (without trusted proxies and log
// flags). Stops the launcher on a configuration error of that IdP.
InstancePlan _process_idp(const SettingsMap& env, std::string_view idp, long long port,
                          std::string_view whitelist_domain, std::string_view oauth2_proxy_exe);

// The whole planning pass: site addressing, TLS checks (which may set
// OAUTH2_PROXY_COOKIE_SECURE in `env`), trusted proxies, port base and one
// plan per IdP name. Stops the launcher at the first configuration error.
LaunchPlans build_launch_plans(SettingsMap& env, std::string_view oauth2_proxy_exe);

}  // namespace corvane
