#pragma once
// The launcher's configuration services: the generated cookie secret, the
// verbose listing of the resolved settings, and the trust used for its own
// outbound HTTPS requests.

#include <optional>
#include <string>
#include <string_view>

#include "common/settings.h"

namespace corvane {

inline constexpr std::string_view COOKIE_SECRET_KEY = "OAUTH2_PROXY_COOKIE_SECRET";

// `_SECRET_KEY_RE`: whether a setting's name marks a secret (matched
// case-insensitively anywhere in the name).
bool is_secret_key(std::string_view name);

// 16 random bytes from the CSPRNG in standard padded base64 (24 characters).
std::string generate_cookie_secret();

// The settings file text with the secret line stored: every top-level line
// "OAUTH2_PROXY_COOKIE_SECRET = ..." is replaced in place; when none exists
// the line is added after a line break at the end, or just before the first
// table header so that it stays a top-level key. Absent when the document
// holds the key in a form that cannot be rewritten line-wise (for example a
// quoted key), since appending would write the key a second time.
std::optional<std::string> place_cookie_secret(std::string_view text, std::string_view secret);

// `_ensure_cookie_secret`: guarantees a non-empty cookie secret in `env`,
// persisting a generated one into `config_file` (created owner-only when it
// does not exist). Stops the launcher when the file cannot be updated.
void _ensure_cookie_secret(SettingsMap& env, const std::string& config_file);

// `_print_verbose_config`: the sorted listing with secrets masked.
void _print_verbose_config(const SettingsMap& env, const std::string& config_file);

// `_configure_ssl`: checks the CA bundle and returns the file that outbound
// requests must trust exactly, or absent for the system's default trust.
// Stops the launcher when the bundle is missing or holds no certificate.
std::optional<std::string> _configure_ssl(std::string_view ca_bundle);

}  // namespace corvane
