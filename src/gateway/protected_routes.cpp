// Protected routes and the pass-through to the session providers' own
// endpoints.
//
// Every request the router does not answer itself is for the upstream
// application. It is let through without a session when a skip-auth route
// matches; otherwise it needs a valid session, and then travels with the
// identity header set computed here. Identity headers the client sent itself
// are removed on both paths: the application must be able to trust them.

#include "common/encoding.h"
#include "common/text.h"
#include "gateway/gateway_config.h"
#include "gateway/identity.h"
#include "gateway/routing.h"
#include "gateway/upstream_relay.h"

namespace corvane {

namespace {

constexpr std::string_view OAUTH2_PREFIX = "/oauth2/";

// The fields the session provider needs to build absolute redirect URLs.
ExtraHeaders provider_forwarding_headers(RoutingMixin& request) {
  return {{"X-Forwarded-Proto", request._effective_proto()},
          {"X-Forwarded-Host", request._header("Host")}};
}

std::string loopback_base(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

void RoutingMixin::_handle_protected() {
  const GatewayConfig& cfg = gateway_config();
  const std::string route_path = route_path_of(path);
  const bool websocket = _is_websocket_upgrade_request();

  for (const SkipRoute& route : cfg.SKIP_AUTH_ROUTES) {
    if (!route.matches(command, route_path)) continue;
    if (websocket) {
      _proxy_websocket(cfg.APP_UPSTREAM);
    } else {
      _proxy_to(cfg.APP_UPSTREAM, std::nullopt, {}, auth_headers_to_strip());
    }
    return;
  }

  const std::string idp = _current_idp();
  if (idp.empty()) {
    _deny_unauthenticated();
    return;
  }

  std::string proto = _header("X-Forwarded-Proto");
  if (proto.empty()) proto = cfg.DEFAULT_PROTO;
  const std::string host = _header("Host");
  const std::string client_ip = _client_ip();
  const std::optional<ExtraHeaders> identity =
      _check_auth(idp, request_cookie_text(*this), client_ip, proto, host, path);
  if (!identity) {
    _deny_unauthenticated();
    return;
  }

  ExtraHeaders extra{
      {"X-Real-IP", client_ip},
      {"X-Forwarded-Proto", proto},
      {"X-Forwarded-Host", host},
      {"X-MS-CLIENT-PRINCIPAL-IDP", cfg.idp_auth_provider(idp)},
      {"X-Corvane-User-Id-Claim", cfg.idp_user_id_claim(idp)},
  };
  extra.insert(extra.end(), identity->begin(), identity->end());

  if (websocket) {
    _proxy_websocket(cfg.APP_UPSTREAM, extra);
  } else {
    _proxy_to(cfg.APP_UPSTREAM, std::nullopt, extra, auth_headers_to_strip());
  }
}

void RoutingMixin::_deny_unauthenticated() {
  if (_is_grpc_request()) {
    // gRPC clients cannot follow a redirect; 401 surfaces as UNAUTHENTICATED.
    _send_empty(401, {{"WWW-Authenticate", "Bearer"}, {"Content-Type", "application/grpc"}});
    return;
  }
  _redirect("/.auth/login?post_login_redirect_uri=" + encode_return_path(path));
}

void RoutingMixin::_handle_oauth2_proxy(std::string_view route_path) {
  const GatewayConfig& cfg = gateway_config();
  const ExtraHeaders forwarding = provider_forwarding_headers(*this);

  // The session check endpoint answers for any cookie it is shown; it is for
  // the gateway alone.
  if (route_path == "/oauth2/auth") {
    _send_empty(404);
    return;
  }

  if (route_path == "/oauth2/callback") {
    const std::string idp = _current_idp();
    const std::optional<int> port = idp.empty() ? std::nullopt : cfg.idp_port(idp);
    if (!port) {
      _send_empty(502);
      return;
    }
    _proxy_to(loopback_base(*port), std::nullopt, forwarding, {}, /*force_http1=*/true);
    return;
  }

  for (const std::string& idp : cfg.IDP_LIST) {
    const std::string prefix = std::string(OAUTH2_PREFIX) + idp;
    if (!route_path.starts_with(prefix)) continue;
    std::string_view rest = route_path.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') continue;
    const std::optional<int> port = cfg.idp_port(idp);
    if (!port) continue;
    std::string target = "/oauth2" + std::string(rest.empty() ? "/" : rest);
    const std::string query = query_of(path);
    if (!query.empty()) target += "?" + query;
    _proxy_to(loopback_base(*port), target, forwarding, {}, /*force_http1=*/true);
    return;
  }

  _send_empty(404);
}

}  // namespace corvane
