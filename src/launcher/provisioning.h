#pragma once
// oauth2-proxy provisioning: the installed executable, the per-user cache of
// downloaded versions, a pinned version, and the update check against the
// project's release feed.
//
// The installed copy lives at <resource dir>/bin/oauth2-proxy/oauth2-proxy;
// the cache at <cache dir>/<platform>/<tag>/oauth2-proxy. Every archive is
// checked against the SHA-256 digest its release publishes before anything
// is unpacked: the asset's "digest" member ("sha256:<hex>") in the release
// JSON when present, else the release's "<asset>-sha256sum.txt" file (the
// only source for the direct-download fallback, which has no release JSON).

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view DEFAULT_OAUTH2_PROXY_VERSION = "v7.15.3";

inline constexpr std::string_view PLATFORM_ERR =
    "Cannot auto-detect platform for oauth2-proxy download. Set OAUTH2_PROXY_PLATFORM in "
    "config.toml "
    "(e.g. OAUTH2_PROXY_PLATFORM = \"linux-amd64\")";

struct ProvisioningPaths {
  std::string exe;                     // OAUTH2_PROXY_EXE
  std::string cache_dir;               // _OAUTH2_PROXY_CACHE_DIR
  std::optional<std::string> ca_file;  // the trust set by _configure_ssl
};

// "{os}-{arch}" of this machine, or "" when either is unknown.
std::string _detect_platform();
// Maps an operating system name and a machine name (as uname reports them).
std::string platform_string(std::string_view os_name, std::string_view machine);

// $XDG_CACHE_HOME (when set and non-empty) or ~/.cache, then
// corvane-emulator/oauth2-proxy.
std::string default_cache_dir();

// The first "v<digits>.<digits>.<digits>" in `text`, or "".
std::string find_version_tag(std::string_view text);

// Whether a name from the release feed may be used as one file-name
// component: non-empty, no "/", "\\", "..", NUL or other control characters.
bool is_plain_name(std::string_view name);

// The digest for `asset_name` in the text of a sha256sum file, or "".
std::string parse_sha256sum(std::string_view text, std::string_view asset_name);

// `_manage_oauth2_proxy`: returns once the installed executable is in place.
// Known problems stop the launcher (LauncherExit); any other failure is
// returned as its text for "Failed to manage oauth2-proxy: {text}".
std::optional<std::string> _manage_oauth2_proxy(const ProvisioningPaths& paths,
                                                std::string_view platform_str,
                                                std::string_view pinned, bool auto_update);

}  // namespace corvane
