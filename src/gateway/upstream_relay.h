#pragma once
// The relay towards the upstream: target-base parsing, the forwarded header
// map, the hop-by-hop sets and the TLS client contexts. RoutingMixin::_proxy_to
// (upstream_relay.cpp) ties them together.

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/header_list.h"
#include "gateway/routing.h"

namespace corvane {

namespace net {
class TlsClientContext;
}

// Connection-specific fields (RFC 9110 §7.6.1) that never travel from one
// hop to the next, lower case.
inline constexpr std::array<std::string_view, 8> HOP_BY_HOP = {
    "keep-alive", "transfer-encoding", "proxy-authenticate", "proxy-authorization",
    "te",         "upgrade",           "trailers",           "connection",
};
// The same for an HTTP/2 upstream, without te: a gRPC client's "te: trailers"
// must reach it (RFC 9113 §8.2.2 allows exactly that value).
inline constexpr std::array<std::string_view, 7> HOP_BY_HOP_HTTP2 = {
    "keep-alive", "transfer-encoding", "proxy-authenticate", "proxy-authorization",
    "upgrade",    "trailers",          "connection",
};

bool is_hop_by_hop(std::string_view name);        // HOP_BY_HOP, ignoring case
bool is_hop_by_hop_http2(std::string_view name);  // HOP_BY_HOP_HTTP2, ignoring case

// Where a relay goes, from a target base URL such as "https://app.local:8443/base/".
struct TargetBase {
  std::string scheme;     // lower case; "" when the text has none
  std::string host;       // lower case, IPv6 brackets removed; "127.0.0.1" when none
  int port = 80;          // the URL's port; 443 for https and 80 otherwise when none or 0
  std::string base_path;  // the URL's path without trailing "/"; "" for none
  bool tls = false;       // scheme is https

  // The Host field for this target: host (bracketed when IPv6), with ":port"
  // unless the port is the scheme's default.
  std::string host_field() const;
};

// Parses a target base URL. Absent when its port is not a number from 0 to
// 65,535 (the relay then fails before anything is sent).
std::optional<TargetBase> parse_target_base(std::string_view url);

// The forwarded header map: the client's fields in order, minus those in the
// hop-by-hop set (`http2_upstream` picks which) and minus those in
// `strip_headers`, where a client name is compared lower-cased with every "_"
// read as "-". A later client field with exactly the same name replaces the
// earlier value in the earlier position. Then each extra header, in order,
// removes every field of the same name in any letter case and is appended.
// The merge itself: client fields not left out, a repeated identical name
// keeping its first position with the last value, then the extra headers.
// `out` may already hold fields, which take part in the merge.
void merge_forwarded_fields(HeaderList& out, const HeaderList& client_headers,
                            const std::function<bool(std::string_view)>& leave_out,
                            const ExtraHeaders& extra_headers);
HeaderList build_forwarded_headers(const HeaderList& client_headers,
                                   const std::vector<std::string>& strip_headers,
                                   const ExtraHeaders& extra_headers, bool http2_upstream);

// A prepared relay: where to, what target, which fields.
struct RelayPlan {
  TargetBase target;
  std::string request_path;  // base path + client target (or the override)
  HeaderList headers;        // the forwarded header map
  bool http2 = false;        // the relay-mode rule chose HTTP/2
};

// The TLS client contexts towards the upstream, built once. They verify
// certificates and host names against SSL_CA_BUNDLE when set, else the
// system trust store. Throws std::runtime_error when SSL_CA_BUNDLE cannot be
// loaded; gateway start-up calls init_upstream_ssl_contexts() so that such a
// setting stops the gateway before it listens.
std::unique_ptr<net::TlsClientContext> _build_upstream_ssl_context(
    const std::vector<std::string>& alpn_protocols = {});
void init_upstream_ssl_contexts();
const net::TlsClientContext& upstream_ssl_context();     // no ALPN (HTTP/1.1 relay)
const net::TlsClientContext& upstream_ssl_context_h2();  // ALPN "h2" (HTTP/2 relay)

// Describes a caught failure for the relay's log lines: its kind, then its
// details.
std::string describe_failure(const std::exception& e);

}  // namespace corvane
