// The request's identity provider, the session check and the identity header
// set.
//
// Every protected request costs one exchange with an oauth2-proxy instance on
// the loopback interface, over a fresh connection closed after the answer's
// head: there is no cache, so a signed-out or expired session takes effect on
// the next request. The answer's body is never read.

#include "gateway/identity.h"

#include <chrono>
#include <exception>

#include "common/claims.h"
#include "common/text.h"
#include "gateway/gateway_config.h"
#include "net/http1_client.h"

namespace corvane {

namespace {

// Session cookies are named this prefix followed by the IdP name, as "_oauth2_proxy_<idp>", or
// "_oauth2_proxy_<idp>_<n>" for one piece of a split session.
constexpr std::string_view SESSION_COOKIE_PREFIX = "_oauth2_proxy_";
// select_idp reads this cookie only when no listed IdP has a session cookie. Its value is trimmed
// and lower-cased before it is looked up in the IdP list.
constexpr std::string_view IDP_COOKIE = "corvane_idp";
// Converted to milliseconds for the loopback connection that _check_auth opens for each session
// check.
constexpr std::chrono::seconds SESSION_CHECK_TIMEOUT{10};

// True only for one or more ASCII digits. The empty check makes a bare trailing "_" after the IdP
// name fail in is_session_cookie_of.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Values of every field named `name` (ignoring case), joined with ", ";
// "" when there is none.
std::string joined_values(const HeaderList& headers, std::string_view name) {
  std::string out;
  bool first = true;
  // Fields keep their received order, so two fields "a" and "b" give "a, b", and a single field
  // comes back unchanged.
  for (const auto& [n, v] : headers) {
    if (!iequals(n, name)) continue;
    if (!first) out += ", ";
    out += v;
    first = false;
  }
  return out;
}

// An exact, case-sensitive comparison against each configured name.
bool listed(const std::vector<std::string>& idp_list, std::string_view idp) {
  for (const auto& name : idp_list) {
    if (name == idp) return true;
  }
  return false;
}

}  // namespace

// Built on the first call and kept in a function-local static, so every caller gets a reference to
// the same vector for the rest of the program.
const std::vector<std::string>& auth_headers_to_strip() {
  static const std::vector<std::string> names(AUTH_HEADERS_TO_STRIP.begin(),
                                              AUTH_HEADERS_TO_STRIP.end());
  return names;
}

// Example: "X_MS_Client_Principal" becomes "x-ms-client-principal", which matches an entry of
// AUTH_HEADERS_TO_STRIP.
std::string fold_header_name(std::string_view name) {
  std::string out = to_lower(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Because the name is folded first, "X_Forwarded_User" and "x-forwarded-user" are both caught. The
// list entries are already in folded form, so they are compared as they stand.
bool is_identity_header_name(std::string_view name) {
  const std::string folded = fold_header_name(name);
  for (std::string_view n : AUTH_HEADERS_TO_STRIP) {
    if (folded == n) return true;
  }
  return false;
}

// Example with idp "corp": "_oauth2_proxy_corp_2" passes. "_oauth2_proxy_corp_csrf" fails the
// digit check. "_oauth2_proxy_corporate" fails because the remainder "orate" does not start with
// "_".
bool is_session_cookie_of(std::string_view cookie_name, std::string_view idp) {
  if (!cookie_name.starts_with(SESSION_COOKIE_PREFIX)) return false;
  std::string_view rest = cookie_name.substr(SESSION_COOKIE_PREFIX.size());
  if (!rest.starts_with(idp)) return false;
  rest.remove_prefix(idp.size());
  if (rest.empty()) return true;
  // A split session: "_<n>". "_csrf" and a bare trailing "_" are not sessions.
  return rest.front() == '_' && all_digits(rest.substr(1));
}

// The outer loop runs over the IdP list, so when session cookies of two IdPs are present, list
// order decides between them, not cookie order.
std::string select_idp(const std::vector<std::pair<std::string, std::string>>& cookies,
                       const std::vector<std::string>& idp_list, std::string_view default_idp) {
  std::string candidate;
  bool found = false;
  for (const auto& idp : idp_list) {
    for (const auto& cookie : cookies) {
      if (is_session_cookie_of(cookie.first, idp)) {
        candidate = idp;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  // Reached only when no listed IdP has a session cookie.
  if (!found) {
    for (const auto& [name, value] : cookies) {
      if (name == IDP_COOKIE) {
        candidate = to_lower(trim(value));
        break;
      }
    }
  }
  // A candidate from either source must still be listed. Example with the list {"corp","alt"}: the
  // cookie corvane_idp=" Corp " becomes "corp" and is returned. "other" would fall through to
  // default_idp or to the single-IdP rule.
  if (!candidate.empty() && listed(idp_list, candidate)) return candidate;
  if (!default_idp.empty()) return std::string(default_idp);
  // With no default and exactly one IdP configured, that IdP is chosen even for a request with no
  // cookies. With two or more, "" makes the caller deny the request.
  if (idp_list.size() == 1) return idp_list.front();
  return "";
}

// The cookies come from _cookies, so parse_cookie_header's rules apply: a repeated cookie name
// keeps its last value.
std::string RoutingMixin::_current_idp() {
  const GatewayConfig& cfg = gateway_config();
  return select_idp(_cookies(), cfg.IDP_LIST, cfg.DEFAULT_IDP);
}

SessionAnswer read_session_answer(const HeaderList& headers) {
  SessionAnswer answer;
  answer.user = joined_values(headers, "X-Auth-Request-User");
  answer.email = joined_values(headers, "X-Auth-Request-Email");
  answer.access_token = joined_values(headers, "X-Auth-Request-Access-Token");
  answer.id_token = joined_values(headers, "X-Auth-Request-Id-Token");
  // This is only a fallback: an X-Auth-Request-Id-Token field takes precedence over Authorization.
  if (answer.id_token.empty()) {
    const std::string authorization = joined_values(headers, "Authorization");
    // A case-insensitive prefix test, so "Bearer abc" and "bearer abc" both yield "abc". 7 is the
    // length of "bearer ".
    if (istarts_with(authorization, "bearer ")) {
      answer.id_token = trim(std::string_view(authorization).substr(7));
    }
  }
  return answer;
}

ExtraHeaders build_identity_header_set(const SessionAnswer& a, std::string_view auth_typ,
                                       std::string_view name_typ) {
  const std::string principal =
      compute_client_principal(a.user, a.email, auth_typ, name_typ, a.id_token);
  // The user name is preferred. With no user the email stands in, and with neither the entry is
  // empty and is left out.
  const std::string& principal_id = a.user.empty() ? a.email : a.user;
  // Each entry points at a value in `a` or at a local of this call, so the array is valid only
  // until the function returns.
  const std::pair<std::string_view, const std::string*> entries[] = {
      {"X-Forwarded-User", &a.user},
      {"X-Forwarded-Email", &a.email},
      {"X-MS-CLIENT-PRINCIPAL-NAME", &a.email},
      {"X-MS-TOKEN-AAD-ACCESS-TOKEN", &a.access_token},
      {"X-MS-TOKEN-AAD-ID-TOKEN", &a.id_token},
      {"X-MS-CLIENT-PRINCIPAL", &principal},
      {"X-MS-CLIENT-PRINCIPAL-ID", &principal_id},
  };
  ExtraHeaders out;
  for (const auto& [name, value] : entries) {
    // Empty values are skipped, so an answer with none of the fields gives an empty set, and
    // _check_auth still returns that as a valid session.
    if (!value->empty()) out.emplace_back(std::string(name), *value);
  }
  return out;
}

std::optional<ExtraHeaders> _check_auth(std::string_view idp, std::string_view cookie,
                                        std::string_view client_ip, std::string_view proto,
                                        std::string_view host, std::string_view uri) {
  const GatewayConfig& cfg = gateway_config();
  const std::optional<int> port = cfg.idp_port(idp);
  // An IdP with no configured port has no instance to ask, and is treated like having no session.
  if (!port) return std::nullopt;

  // Host names the loopback instance itself. The public host travels in X-Forwarded-Host.
  HeaderList fields{{"Host", "127.0.0.1:" + std::to_string(*port)}};
  const std::pair<std::string_view, std::string_view> optional_fields[] = {
      {"Cookie", cookie},         {"X-Real-IP", client_ip}, {"X-Forwarded-Proto", proto},
      {"X-Forwarded-Host", host}, {"X-Forwarded-Uri", uri},
  };
  // Empty arguments are left out rather than sent as empty fields.
  for (const auto& [name, value] : optional_fields) {
    if (!value.empty()) fields.emplace_back(std::string(name), std::string(value));
  }
  // Asks the instance to close after answering, since this connection serves a single exchange.
  fields.emplace_back("Connection", "close");

  // A session provider that cannot answer is the same as no session: the
  // caller refuses the request, and the user signs in again.
  try {
    net::Http1ClientConnection conn("127.0.0.1", *port,
                                    std::chrono::duration_cast<net::Millis>(SESSION_CHECK_TIMEOUT));
    conn.send_head("GET", "/oauth2/auth", fields);
    const net::Http1ResponseHead head = conn.read_response_head();
    conn.close();
    // Any status outside 200-299, such as 401 or a redirect, counts as no session.
    if (head.status < 200 || head.status > 299) return std::nullopt;
    const SessionAnswer answer = read_session_answer(head.headers);
    return build_identity_header_set(answer, cfg.idp_auth_provider(idp),
                                     cfg.idp_user_id_claim(idp));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Cookie fields are joined with "; " so that the session provider sees a single cookie list.
std::string request_cookie_text(RoutingMixin& request) {
  std::string out;
  for (const auto& [name, value] : request._all_headers()) {
    if (!iequals(name, "Cookie")) continue;
    if (!out.empty()) out += "; ";
    out += value;
  }
  return out;
}

}  // namespace corvane
