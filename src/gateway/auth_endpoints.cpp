// The /.auth/ endpoints and /.debug/headers.
//
// Signing in and out proper is oauth2-proxy's work; these handlers choose
// the IdP, remember the choice in the corvane_idp cookie, chain the
// redirects, and turn a session check into the platform's JSON shapes.
// Sign-out is four hops: /.auth/logout -> the instance's /oauth2/sign_out
// (clears its session) -> /.auth/provider_logout/<idp> -> the provider's own
// sign-out endpoint, which returns the browser to the absolute return address.
#include "gateway/auth_endpoints.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "common/claims.h"
#include "common/encoding.h"
#include "common/text.h"
#include "gateway/identity.h"
#include "gateway/login_page.h"

namespace corvane {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z since the epoch.
constexpr long long kMinEpochSeconds = -62135596800LL;
constexpr long long kMaxEpochSeconds = 253402300799LL;

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  // The body turns a day count into a March-based year with months counted from March (mp 0 is
  // March), then moves January and February into the next calendar year. For z = 0: era 4, doe
  // 135080, yoe 369 (year 1969), doy 306, mp 10, d 1, m 1, and m <= 2 bumps y to 1970, giving
  // 1970-01-01.
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative z, so days before the
  // first era still land in the era below.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Reads an "exp" claim as whole seconds: unsigned values above the long long maximum, non-finite
// or out-of-range floats, text that parse_int refuses, and any other JSON type give nullopt.
std::optional<long long> whole_seconds(const Json& exp) {
  if (exp.is_number_unsigned()) {
    auto v = exp.get<unsigned long long>();
    if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      return std::nullopt;
    return static_cast<long long>(v);
  }
  if (exp.is_number_integer()) return exp.get<long long>();
  if (exp.is_number_float()) {
    double d = std::trunc(exp.get<double>());
    // The ±9e18 bound keeps the cast below within long long; expires_on_text later narrows the
    // range to years 1-9999.
    if (!std::isfinite(d) || d < -9.0e18 || d > 9.0e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  // Only decimal text with an optional sign and surrounding white space is accepted; "1.5e9" is
  // refused.
  if (exp.is_string()) return parse_int(exp.get<std::string>());
  return std::nullopt;
}

// RFC 3986 §5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    // Each branch peels one leading form off `in`; a "../" or "./" prefix is simply discarded, so
    // a relative climb can never rise above the root.
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // An ordinary segment is copied together with its leading '/', up to but not including the
      // next '/'.
      std::size_t start = in.front() == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

bool has_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The session check with the request's own context.
std::optional<ExtraHeaders> check_request_session(RoutingMixin& request, const std::string& idp) {
  std::string proto = request._header("X-Forwarded-Proto");
  // With no X-Forwarded-Proto header, the configured default protocol is used.
  if (proto.empty()) proto = gateway_config().DEFAULT_PROTO;
  return _check_auth(idp, request_cookie_text(request), request._client_ip(), proto,
                     request._header("Host"), request.path);
}

// Returns the first cookie whose name matches exactly. A missing cookie and an empty one both give
// "".
std::string cookie_value(RoutingMixin& request, std::string_view name) {
  for (const auto& [k, v] : request._cookies()) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace

// --- cookies ---

std::string build_set_cookie(std::string_view name, std::string_view value,
                             std::optional<long long> max_age, bool secure) {
  std::string out(name);
  out += "=";
  out += value;
  out += "; Path=/; HttpOnly; SameSite=Lax";
  // Without a Max-Age the cookie lasts only for the browser session.
  if (max_age) out += "; Max-Age=" + std::to_string(*max_age);
  if (secure) out += "; Secure";
  return out;
}

std::string build_erase_cookie(std::string_view name) {
  return std::string(name) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
}

std::string RoutingMixin::_make_cookie(std::string_view name, std::string_view value,
                                       std::optional<long long> max_age) {
  return build_set_cookie(name, value, max_age, gateway_config().COOKIE_SECURE);
}

std::string RoutingMixin::_erase_cookie(std::string_view name) {
  return build_erase_cookie(name);
}

// --- return addresses and sign-out URLs ---

std::string _safe_redirect(std::string_view url) {
  if (!url.starts_with("/") || url.starts_with("//") || url.starts_with("/\\")) return "/";
  // Reading bytes as unsigned char keeps bytes 0x80 and above from becoming negative, so UTF-8
  // paths pass and only 0x00-0x1F and DEL are refused.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return "/";
  }
  return std::string(url);
}

std::string _provider_logout_bridge_url(std::string_view idp,
                                        std::string_view post_logout_redirect_uri) {
  // The idp is inserted as given, not encoded. Only the return address is form-encoded, so its own
  // '?' and '&' survive the hop as one value.
  return "/.auth/provider_logout/" + std::string(idp) + "?" +
         form_encode_pairs({{"post_logout_redirect_uri", std::string(post_logout_redirect_uri)}});
}

std::string _idp_logout_endpoint(const GatewayConfig& cfg, std::string_view idp) {
  // A configured endpoint wins, after trimming.
  std::string configured = trim(cfg.cfg(GatewayConfig::idp_cfg_prefix(idp) + "_LOGOUT_ENDPOINT"));
  if (!configured.empty()) return configured;
  // idp_kind reads only an explicitly configured _KIND, with no default kind from the name, so an
  // IdP named "entra" derives a logout URL only when its _KIND setting is "microsoft".
  if (cfg.idp_kind(idp) == "microsoft") {
    std::string issuer = rstrip_chars(cfg.idp_oidc_issuer(idp), '/');
    constexpr std::string_view kSuffix = "/v2.0";
    if (issuer.size() >= kSuffix.size() &&
        iequals(std::string_view(issuer).substr(issuer.size() - kSuffix.size()), kSuffix)) {
      return issuer.substr(0, issuer.size() - kSuffix.size()) + "/oauth2/v2.0/logout";
    }
  }
  return "";
}

std::string _idp_logout_endpoint(std::string_view idp) {
  return _idp_logout_endpoint(gateway_config(), idp);
}

std::string absolute_site_base(const GatewayConfig& cfg, std::string_view proto,
                               std::string_view host) {
  if (!host.empty()) {
    // The host text comes from the request and is used as given; a missing proto falls back to the
    // configured default.
    return (proto.empty() ? cfg.DEFAULT_PROTO : std::string(proto)) + "://" + std::string(host);
  }
  const bool https = istarts_with(cfg.SITE_URL, "https://");
  const std::string default_port = https ? "443" : "80";
  // Behind a TLS front end the public URL is served on its default port.
  if ((https && !cfg.TLS_ENABLED) || cfg.SITE_PORT == default_port) return cfg.SITE_URL;
  return cfg.SITE_URL + ":" + cfg.SITE_PORT;
}

std::string resolve_on_site(std::string_view base, std::string_view path) {
  // Split the base into "scheme://authority" and its path (query and
  // fragment of a base are meaningless here and dropped).
  std::string_view b = base.substr(0, base.find_first_of("?#"));
  // Without "://" the authority search starts at 0, so the origin is everything before the first
  // '/'.
  std::size_t auth_start = b.find("://");
  auth_start = auth_start == std::string_view::npos ? 0 : auth_start + 3;
  std::size_t path_start = b.find('/', auth_start);
  // The base path always ends with '/' here, so the reference is merged below the whole base path,
  // not beside its last segment.
  std::string origin(b.substr(0, path_start));
  std::string base_path =
      (path_start == std::string_view::npos ? std::string() : std::string(b.substr(path_start))) +
      "/";

  std::string_view ref = path;
  while (ref.starts_with("/")) ref.remove_prefix(1);
  std::optional<std::string_view> fragment, query;
  if (std::size_t h = ref.find('#'); h != std::string_view::npos) {
    fragment = ref.substr(h + 1);
    ref = ref.substr(0, h);
  }
  if (std::size_t q = ref.find('?'); q != std::string_view::npos) {
    query = ref.substr(q + 1);
    ref = ref.substr(0, q);
  }
  // The reference is always read as a relative path, never as a scheme or
  // an authority: "/https://elsewhere" stays a path on this site.
  std::string merged;
  // An empty reference, as from "/" or "/?a=1", resolves to the base path itself with a trailing
  // '/'.
  if (ref.empty()) {
    merged = remove_dot_segments(base_path);
  } else {
    merged = remove_dot_segments(base_path.substr(0, base_path.rfind('/') + 1) + std::string(ref));
  }
  // Ensures the part after the origin always starts with '/'.
  if (merged.empty() || merged.front() != '/') merged.insert(merged.begin(), '/');
  std::string out = origin + merged;
  if (query) out += "?" + std::string(*query);
  if (fragment) out += "#" + std::string(*fragment);
  return out;
}

std::string _build_provider_logout_url(const GatewayConfig& cfg, std::string_view idp,
                                       std::string_view post_logout_redirect_uri,
                                       std::string_view proto, std::string_view host) {
  std::string endpoint = _idp_logout_endpoint(cfg, idp);
  if (endpoint.empty()) return "";

  // The fragment is kept with its '#' and appended again after the rebuilt query; the query is
  // split off only after the fragment is removed, so a '?' inside the fragment is not taken for
  // the query.
  std::string_view rest = endpoint;
  std::string fragment;
  if (std::size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = std::string(rest.substr(h));
    rest = rest.substr(0, h);
  }
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Ordered map: a repeated name keeps its first position and its last value.
  Pairs params;
  for (auto& [name, value] : parse_query(query)) {
    auto it =
        std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
    if (it != params.end()) {
      // A repeated name overwrites the value in place. Example: "a=1&b=2&a=3" gives a=3 followed
      // by b=2.
      it->second = std::move(value);
    } else {
      params.emplace_back(std::move(name), std::move(value));
    }
  }

  std::string back(post_logout_redirect_uri);
  // Absolute addresses pass through unchanged; local paths are made absolute against the site
  // base, because the provider returns the browser from its own host.
  if (!has_scheme(back)) back = resolve_on_site(absolute_site_base(cfg, proto, host), back);
  bool named = std::any_of(params.begin(), params.end(),
                           [](const auto& p) { return p.first == "post_logout_redirect_uri"; });
  // A post_logout_redirect_uri already in the configured endpoint wins over the computed one.
  if (!named) params.emplace_back("post_logout_redirect_uri", back);

  std::string out(rest);
  std::string encoded = form_encode_pairs(params);
  if (!encoded.empty()) out += "?" + encoded;
  return out + fragment;
}

std::string _build_provider_logout_url(std::string_view idp,
                                       std::string_view post_logout_redirect_uri,
                                       std::string_view proto, std::string_view host) {
  return _build_provider_logout_url(gateway_config(), idp, post_logout_redirect_uri, proto, host);
}

// --- JSON answers ---

std::string expires_on_text(const Json& exp) {
  std::optional<long long> secs = whole_seconds(exp);
  // Out-of-range values give "", which keeps the year at four digits and within buf.
  if (!secs || *secs < kMinEpochSeconds || *secs > kMaxEpochSeconds) return "";
  long long days = *secs / 86400;
  long long rem = *secs % 86400;
  // Floors the division for negative times. Example: -1 becomes day -1 with 86399 seconds left,
  // formatted as 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  long long y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, m, d, rem / 3600,
                (rem % 3600) / 60, rem % 60);
  return buf;
}

Json auth_me_body(const ExtraHeaders& identity, std::string_view provider_name,
                  std::string_view user_id_claim) {
  const std::string user = header_value(identity, "X-Forwarded-User");
  const std::string email = header_value(identity, "X-Forwarded-Email");
  const std::string access_token = header_value(identity, "X-MS-TOKEN-AAD-ACCESS-TOKEN");
  const std::string id_token = header_value(identity, "X-MS-TOKEN-AAD-ID-TOKEN");
  // The display name prefers the email address over the user name.
  const std::string name = email.empty() ? user : email;
  // Without a user or an email the answer is an empty array, the same shape as an unauthenticated
  // answer.
  if (name.empty()) return Json::array();

  auto claim = [](std::string_view typ, std::string_view val) {
    Json c = Json::object();
    c["typ"] = std::string(typ);
    c["val"] = std::string(val);
    return c;
  };
  Json payload = decode_jwt_claims(id_token);
  Json claims = Json::array();
  std::string expires_on;
  // With a decoded, non-empty ID token, the claims are every payload entry in the payload's
  // iteration order, and expires_on comes only from its "exp". Otherwise three claims are built
  // from the headers, and the user claim is named by user_id_claim.
  if (payload.is_object() && !payload.empty()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      claims.push_back(claim(it.key(), claim_text(it.value())));
    }
    if (auto exp = payload.find("exp"); exp != payload.end() && !exp->is_null()) {
      expires_on = expires_on_text(*exp);
    }
  } else {
    if (!user.empty()) claims.push_back(claim(user_id_claim, user));
    if (!email.empty()) claims.push_back(claim("emails", email));
    claims.push_back(claim("name", name));
  }

  Json entry = Json::object();
  entry["provider_name"] = std::string(provider_name);
  // user_id falls back to the email when no user header is present.
  entry["user_id"] = user.empty() ? email : user;
  entry["user_claims"] = std::move(claims);
  entry["access_token"] = access_token;
  entry["id_token"] = id_token;
  entry["expires_on"] = expires_on;
  entry["refresh_token"] = nullptr;
  return Json::array({std::move(entry)});
}

Json debug_headers_body(const GatewayConfig& cfg, const ExtraHeaders& identity,
                        std::string_view effective_idp, std::string_view idp_cookie) {
  const std::string principal = header_value(identity, "X-MS-CLIENT-PRINCIPAL");
  std::optional<Json> decoded = decode_principal(principal);
  const bool selected = !effective_idp.empty();

  Json body = Json::object();
  body["enabled"] = true;
  body["x-ms-client-principal-id"] = header_value(identity, "X-MS-CLIENT-PRINCIPAL-ID");
  // The provider and claim fields stay "" when no IdP is in effect, so no profile lookup runs for
  // an empty name.
  body["x-ms-client-principal-idp"] = selected ? cfg.idp_auth_provider(effective_idp) : "";
  body["x-ms-client-principal-name"] = header_value(identity, "X-MS-CLIENT-PRINCIPAL-NAME");
  body["x-ms-client-principal"] = principal;
  // Holds null when decode_principal returns no value.
  body["x-ms-client-principal-decoded"] = decoded ? *decoded : Json(nullptr);
  body["default-idp"] = cfg.DEFAULT_IDP;
  body["selected-idp-cookie"] = std::string(idp_cookie);
  body["effective-idp"] = std::string(effective_idp);
  body["x-corvane-user-id-claim"] = selected ? cfg.idp_user_id_claim(effective_idp) : "";
  body["x-ms-token-aad-access-token-present"] =
      !header_value(identity, "X-MS-TOKEN-AAD-ACCESS-TOKEN").empty();
  body["x-ms-token-aad-id-token-present"] =
      !header_value(identity, "X-MS-TOKEN-AAD-ID-TOKEN").empty();
  body["x-forwarded-user"] = header_value(identity, "X-Forwarded-User");
  body["x-forwarded-email"] = header_value(identity, "X-Forwarded-Email");
  return body;
}

// --- handlers ---

void RoutingMixin::_handle_auth_me() {
  const GatewayConfig& cfg = gateway_config();
  std::string idp = _current_idp();
  // Both a missing IdP choice and a failed or empty session check answer with an empty array.
  if (idp.empty()) return _send_json(Json::array());
  std::optional<ExtraHeaders> identity = check_request_session(*this, idp);
  if (!identity || identity->empty()) return _send_json(Json::array());
  _send_json(auth_me_body(*identity, cfg.idp_auth_provider(idp), cfg.idp_user_id_claim(idp)));
}

void RoutingMixin::_handle_auth_login_index() {
  std::string rd = encode_return_path(_query_param("post_login_redirect_uri", "/"));
  std::string idp = _current_idp();
  // Without an IdP choice, the browser is sent to the selection page, carrying the same return
  // path.
  if (idp.empty()) return _redirect("/.auth/login/select?post_login_redirect_uri=" + rd);
  _redirect("/.auth/login/" + idp + "?post_login_redirect_uri=" + rd);
}

void RoutingMixin::_handle_auth_login_aad() {
  std::string rd = encode_return_path(_query_param("post_login_redirect_uri", "/"));
  // The aad route prefers "entra" whenever it is listed, even if the cookie names another IdP.
  std::string target = gateway_config().idp_listed("entra") ? std::string("entra") : _current_idp();
  if (target.empty()) return _redirect("/.auth/login/select?post_login_redirect_uri=" + rd);
  _redirect("/.auth/login/" + target + "?post_login_redirect_uri=" + rd);
}

void RoutingMixin::_handle_auth_login_select() {
  std::string rd = encode_return_path(_query_param("post_login_redirect_uri", "/"));
  _send_html(login_select_page(gateway_config(), rd));
}

void RoutingMixin::_handle_auth_login_idp(std::string_view idp) {
  // The name is trimmed and lower-cased before the list check, because IDP_LIST holds lower-cased
  // names.
  std::string name = to_lower(trim(idp));
  if (!gateway_config().idp_listed(name)) {
    Json body = Json::object();
    body["error"] = "unknown idp";
    // The echoed name is made valid UTF-8 before it goes into the JSON body.
    body["idp"] = sanitize_utf8(name);
    return _send_json(body, 404);
  }
  std::string rd = encode_return_path(_query_param("post_login_redirect_uri", "/"));
  // The choice cookie is set on the same response that starts sign-in, so later requests know
  // which instance to check.
  _redirect("/oauth2/" + name + "/start?rd=" + rd, 302,
            {_make_cookie(IDP_CHOICE_COOKIE, name, IDP_CHOICE_MAX_AGE)});
}

void RoutingMixin::_handle_auth_logout() {
  std::string back = _safe_redirect(_query_param("post_logout_redirect_uri", "/"));
  std::string idp = _current_idp();
  // The choice cookie is erased on both paths, so after sign-out the IdP has to be chosen again.
  std::vector<std::string> cookies{_erase_cookie(IDP_CHOICE_COOKIE)};
  if (idp.empty()) return _redirect(back, 302, cookies);
  std::string bridge = _provider_logout_bridge_url(idp, back);
  // The bridge URL travels form-encoded as rd, so its own query stays inside that single
  // parameter.
  _redirect("/oauth2/" + idp + "/sign_out?" + form_encode_pairs({{"rd", bridge}}), 302, cookies);
}

void RoutingMixin::_handle_auth_provider_logout(std::string_view idp) {
  const GatewayConfig& cfg = gateway_config();
  std::string name = to_lower(trim(idp));
  // The return address is filtered again here, because this endpoint can be called directly.
  std::string back = _safe_redirect(_query_param("post_logout_redirect_uri", "/"));
  std::string proto = _header("X-Forwarded-Proto");
  if (proto.empty()) proto = cfg.DEFAULT_PROTO;
  std::string url = _build_provider_logout_url(cfg, name, back, proto, _header("Host"));
  // The name is not checked against IDP_LIST. When no sign-out endpoint can be found, the browser
  // goes straight to the return address.
  _redirect(url.empty() ? back : url);
}

void RoutingMixin::_handle_auth_refresh() {
  std::string idp = _current_idp();
  if (idp.empty()) return _send_empty(401);
  std::optional<ExtraHeaders> identity = check_request_session(*this, idp);
  // Answers 200 only when the session check yields a non-empty header set; nothing is refreshed
  // here.
  if (!identity || identity->empty()) return _send_empty(401);
  _send_empty(200);
}

void RoutingMixin::_handle_debug_headers() {
  const GatewayConfig& cfg = gateway_config();
  // When disabled, the endpoint answers 404 with a JSON error body.
  if (!cfg.DEBUG_HEADERS_ENDPOINT_ENABLED) {
    Json body = Json::object();
    body["error"] = "not found";
    return _send_json(body, 404);
  }
  std::string idp = _current_idp();
  ExtraHeaders identity;
  // A failed check turns into an empty header set, so the body is still sent with the identity
  // fields empty.
  if (!idp.empty()) identity = check_request_session(*this, idp).value_or(ExtraHeaders{});
  // The raw cookie is reported beside the effective IdP, and the two can differ.
  _send_json(debug_headers_body(cfg, identity, idp, cookie_value(*this, IDP_CHOICE_COOKIE)));
}

}  // namespace corvane
