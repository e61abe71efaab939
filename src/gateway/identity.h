#pragma once
// Who sent a request: the choice of identity provider, the session check
// against that provider's oauth2-proxy instance, and the identity header set
// handed to the upstream.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/header_list.h"
#include "gateway/routing.h"

namespace corvane {

// Identity headers a client may never send to the upstream itself (compared
// ignoring case). The gateway alone sets them, from a checked session.
inline constexpr std::array<std::string_view, 13> AUTH_HEADERS_TO_STRIP = {
    "x-auth-request-user",        "x-auth-request-email",        "x-auth-request-id-token",
    "x-ms-token-aad-id-token",    "x-auth-request-access-token", "x-ms-token-aad-access-token",
    "x-forwarded-user",           "x-forwarded-email",           "x-ms-client-principal",
    "x-corvane-user-id-claim",    "x-ms-client-principal-id",    "x-ms-client-principal-idp",
    "x-ms-client-principal-name",
};

// AUTH_HEADERS_TO_STRIP as the strip set that _proxy_to takes.
const std::vector<std::string>& auth_headers_to_strip();

// A field name folded for comparison: lower case, every "_" read as "-".
// Many application servers (CGI-style environments, nginx, WSGI/Rack) map
// both spellings to the same variable, so X_MS_CLIENT_PRINCIPAL would reach
// the application as the principal header.
std::string fold_header_name(std::string_view name);

// True when `name`, folded, is one of AUTH_HEADERS_TO_STRIP.
bool is_identity_header_name(std::string_view name);

// True when `cookie_name` carries a session of `idp`: "_oauth2_proxy_<idp>"
// itself or one piece "_oauth2_proxy_<idp>_<n>" of a split session (n one or
// more decimal digits).
bool is_session_cookie_of(std::string_view cookie_name, std::string_view idp);

// The request's identity provider, chosen from its cookies (in order of first
// appearance): the first listed IdP with a session cookie, else the
// `corvane_idp` cookie when it names a listed IdP, else `default_idp` when set,
// else the single listed IdP; "" when none of these applies.
std::string select_idp(const std::vector<std::pair<std::string, std::string>>& cookies,
                       const std::vector<std::string>& idp_list, std::string_view default_idp);

// What a session provider's 2xx answer to /oauth2/auth says about the user.
struct SessionAnswer {
  std::string user;
  std::string email;
  std::string access_token;
  std::string id_token;
};

// Reads the X-Auth-Request-* fields of a session answer (repeated fields
// joined with ", "), with the Bearer token of `Authorization` standing in
// for a missing ID token.
SessionAnswer read_session_answer(const HeaderList& headers);

// The identity header set of a session, in its fixed order, empty values
// left out. `auth_typ` and `name_typ` are the provider's reported name and
// user id claim.
ExtraHeaders build_identity_header_set(const SessionAnswer& answer, std::string_view auth_typ,
                                       std::string_view name_typ);

// The session check: asks the IdP's oauth2-proxy instance on the loopback
// interface whether `cookie` carries a valid session. Absent when it does
// not, when the IdP has no instance, or when the instance cannot be reached,
// is slow (10 s for connecting and for each read) or answers unreadably;
// nothing is logged. An empty set still means a session.
std::optional<ExtraHeaders> _check_auth(std::string_view idp, std::string_view cookie,
                                        std::string_view client_ip, std::string_view proto,
                                        std::string_view host, std::string_view uri);

// The request's whole cookie text: its Cookie fields joined with "; " (one
// field for HTTP/1.1 clients; HTTP/2 clients may split cookies over several
// fields, RFC 9113 §8.2.3).
std::string request_cookie_text(RoutingMixin& request);

}  // namespace corvane
