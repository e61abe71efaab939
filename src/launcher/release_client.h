#pragma once
// Outbound HTTPS for provisioning: the release feed and downloads, over
// libcurl (redirects followed, proxy variables honoured).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Bases of the GitHub REST API and of GitHub release downloads. Mirrors and
// tests override them with CORVANE_GITHUB_API_BASE and
// CORVANE_GITHUB_DOWNLOAD_BASE (no trailing "/").
std::string github_api_base();
std::string github_download_base();

struct HttpGet {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  long timeout_seconds = 30;         // for connecting and for every stalled read
  bool show_progress = false;        // bytes and percentage on a terminal's standard error
};

struct HttpResponse {
  long status = 0;  // 0 when no response arrived
  std::string body;
  std::string error;  // transport failure; empty when a response arrived
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

// GET with redirects followed. `ca_file`, when given, is the only trust
// anchor set (the system store is left out); otherwise the system's default
// trust applies. Bodies larger than MAX_DOWNLOAD_BYTES are refused.
HttpResponse http_get(const HttpGet& request, const std::optional<std::string>& ca_file);

inline constexpr std::size_t MAX_DOWNLOAD_BYTES = std::size_t{512} << 20;

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Percent-encodes one URL path segment (RFC 3986 unreserved characters kept).
std::string encode_path_segment(std::string_view segment);

}  // namespace corvane
