#pragma once
// The pure pieces behind the /.auth/ endpoints and /.debug/headers: cookie
// texts, return-address rules, provider sign-out URLs and the JSON answers.
// The handlers themselves are RoutingMixin members (auth_endpoints.cpp); the
// sign-in page markup lives in login_page.h.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "gateway/gateway_config.h"
#include "gateway/routing.h"

namespace corvane {

// The cookie that remembers which IdP the browser chose to sign in with.
inline constexpr std::string_view IDP_CHOICE_COOKIE = "corvane_idp";
inline constexpr long long IDP_CHOICE_MAX_AGE = 2592000;  // 30 days

// A Set-Cookie value that sets `name`: "name=value; Path=/; HttpOnly;
// SameSite=Lax", then "Max-Age=<n>" when given, then "Secure" when `secure`.
std::string build_set_cookie(std::string_view name, std::string_view value,
                             std::optional<long long> max_age, bool secure);
// A Set-Cookie value that deletes `name`. Never marked Secure: a browser
// accepts the deletion over plain HTTP as well.
std::string build_erase_cookie(std::string_view name);

// `url` when it is a local path ("/" but not "//"), else "/". A path that
// begins with "/\" is refused too (browsers read "\" as "/", so it would name
// another host), and so is any control character (it could split the
// Location header or be dropped by the browser to the same effect).
std::string _safe_redirect(std::string_view url);

// "/.auth/provider_logout/<idp>?post_logout_redirect_uri=<form-encoded>".
std::string _provider_logout_bridge_url(std::string_view idp,
                                        std::string_view post_logout_redirect_uri);

// The IdP's sign-out endpoint: IDP_<NAME>_LOGOUT_ENDPOINT, else the Microsoft
// identity platform's logout URL derived from a configured microsoft issuer
// ending in /v2.0, else "".
std::string _idp_logout_endpoint(const GatewayConfig& cfg, std::string_view idp);
std::string _idp_logout_endpoint(std::string_view idp);

// The site's absolute base ("scheme://host[:port]") for return addresses:
// from proto and host when host is known, else from SITE_URL and SITE_PORT.
std::string absolute_site_base(const GatewayConfig& cfg, std::string_view proto,
                               std::string_view host);

// Resolves `path` (a local return address) against `base` so that the result
// always stays on the site: leading "/" are dropped and the rest is read as
// a relative-path reference (RFC 3986 §4.2, §5.2).
std::string resolve_on_site(std::string_view base, std::string_view path);

// The provider's sign-out URL with the absolute return address filled in as
// post_logout_redirect_uri (a value already in the endpoint's query stays);
// "" when the IdP has no sign-out endpoint.
std::string _build_provider_logout_url(const GatewayConfig& cfg, std::string_view idp,
                                       std::string_view post_logout_redirect_uri,
                                       std::string_view proto, std::string_view host);
std::string _build_provider_logout_url(std::string_view idp,
                                       std::string_view post_logout_redirect_uri,
                                       std::string_view proto, std::string_view host);

// An ID token's "exp" as "YYYY-MM-DDTHH:MM:SSZ" (UTC): numbers are truncated
// toward zero, text of decimal digits is read as a number; "" for null,
// anything else, or a date outside years 1-9999.
std::string expires_on_text(const Json& exp);

// The /.auth/me answer for a session's identity header set: "[]" (an empty
// array) when the set names no user, else the one-element array.
Json auth_me_body(const ExtraHeaders& identity, std::string_view provider_name,
                  std::string_view user_id_claim);

// The /.debug/headers answer. `identity` is the check's header set (empty
// when no IdP was chosen or the check failed); tokens are reported only as
// present or not.
Json debug_headers_body(const GatewayConfig& cfg, const ExtraHeaders& identity,
                        std::string_view effective_idp, std::string_view idp_cookie);

}  // namespace corvane
