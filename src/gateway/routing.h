#pragma once
// The router and the transport contract.
//
// A transport (the HTTP/1.1 handler, the HTTP/2 stream handler) derives from
// RoutingMixin, sets `path` and `command` for the current request, implements
// the primitives, and calls _dispatch() once per request. Routes, identity
// code and endpoints use nothing but this contract, so they behave the same
// over both protocols. One object serves one request at a time.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "gateway/header_list.h"

namespace corvane {

using ExtraHeaders = std::vector<Header>;  // ordered name -> value

class RoutingMixin {
 public:
  virtual ~RoutingMixin() = default;

  std::string path;     // the request target as received, query included
  std::string command;  // the request method as received

  // --- transport primitives (1-15) ---
  virtual std::string _header(std::string_view name) = 0;
  virtual HeaderList _all_headers() = 0;
  virtual std::string _peer_ip() = 0;
  virtual std::string _scheme() = 0;
  virtual std::optional<std::string> _read_request_body() = 0;
  virtual ChunkSourcePtr _iter_request_body_chunks() = 0;
  virtual void _send_text(std::string_view text, int status = 200) = 0;
  virtual void _send_html(std::string_view markup, int status = 200) = 0;
  virtual void _send_json(const Json& value, int status = 200) = 0;
  virtual void _send_empty(int status, const ExtraHeaders& extra_headers = {}) = 0;
  virtual void _redirect(std::string_view url, int status = 302,
                         const std::vector<std::string>& cookies = {}) = 0;
  virtual void _send_raw_response(int status, const HeaderList& headers, std::string_view body) = 0;
  virtual void _stream_response(int status, const HeaderList& headers, ChunkSource& chunks) = 0;
  virtual void _stream_response_with_trailers(int status, const HeaderList& headers,
                                              ChunkSource& chunks,
                                              const TrailerSource& get_trailers);
  virtual void _send_response_with_trailers(int status, const HeaderList& headers,
                                            std::string_view body, const HeaderList& trailers);

  // --- request context (16-19) ---
  std::string _query_param(std::string_view name, std::string_view def = "");
  std::vector<std::pair<std::string, std::string>> _cookies();
  std::string _client_ip();
  std::string _effective_proto();

  // --- router entry (20) ---
  void _dispatch();

  // --- cookie builders (21-22) ---
  std::string _make_cookie(std::string_view name, std::string_view value,
                           std::optional<long long> max_age = std::nullopt);
  std::string _erase_cookie(std::string_view name);

  // --- identity (23) ---
  std::string _current_idp();

  // --- upstream relay (24-26) ---
  bool _is_grpc_request();
  bool _wants_http2_upstream();
  void _proxy_to(std::string_view target_base,
                 const std::optional<std::string>& path_override = std::nullopt,
                 const ExtraHeaders& extra_headers = {},
                 const std::vector<std::string>& strip_headers = {}, bool force_http1 = false);

  // --- authentication endpoints (27-35) ---
  void _handle_auth_me();
  void _handle_auth_login_index();
  void _handle_auth_login_select();
  void _handle_auth_login_idp(std::string_view idp);
  void _handle_auth_login_aad();
  void _handle_auth_logout();
  void _handle_auth_provider_logout(std::string_view idp);
  void _handle_auth_refresh();
  void _handle_debug_headers();

  // --- provider pass-through, refusal (36-37) ---
  void _handle_oauth2_proxy(std::string_view route_path);
  void _deny_unauthenticated();

  // --- WebSocket (38-39), replaced by both transports ---
  virtual bool _is_websocket_upgrade_request();
  virtual void _proxy_websocket(std::string_view target_base,
                                const ExtraHeaders& extra_headers = {});

  // --- protected-route flow (40) ---
  void _handle_protected();
};

// The route path of a request target: its path component (RFC 3986), not
// decoded; a target beginning with "//" routes from the next "/".
std::string route_path_of(std::string_view target);
// The query component of a request target ("" when none).
std::string query_of(std::string_view target);
// Parses a Cookie header: ordered name -> value, later value wins, first
// position kept.
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header);

}  // namespace corvane
