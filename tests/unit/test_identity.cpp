// The choice of identity provider, the identity header set and the answers of
// the protected-route flow that need no upstream.
#include <gtest/gtest.h>

#include "common/claims.h"
#include "common/encoding.h"
#include "fake_transport.h"
#include "gateway/gateway_config.h"
#include "gateway/identity.h"
#include "test_config.h"

using namespace corvane;
using corvane::testing::FakeTransport;

namespace {

using corvane::testing::config_of;
using corvane::testing::InstalledConfig;
using corvane::testing::Pairs;

// --- identity provider choice ---

TEST(SelectIdp, CookiesListOrderAndFallbacks) {
  const std::vector<std::string> two{"entra", "google"};
  const std::vector<std::string> a_a1{"a", "a_1"};
  const std::vector<std::string> one{"entra"};
  struct Case {
    Pairs cookies;
    const std::vector<std::string>* idps;
    const char* default_idp;
    const char* expected;
  };
  // A session cookie wins first, optionally followed by a chunk number, and is matched in list
  // order; so entra beats google, and "a" with chunk 1 beats "a_1". csrf cookies, an empty suffix
  // and upper-case names do not count. Next, a preference cookie counts after trimming and
  // lowercasing, but only if its value is in the list. After that comes the default, or the single
  // entry of a one-provider list; otherwise the result is empty.
  const Case cases[] = {
      {{{"_oauth2_proxy_google", "s"}}, &two, "", "google"},
      {{{"_oauth2_proxy_entra_1", "s"}}, &two, "", "entra"},
      {{{"_oauth2_proxy_google", "s"}, {"_oauth2_proxy_entra", "s"}}, &two, "", "entra"},
      {{{"_oauth2_proxy_entra_csrf", "s"}}, &two, "", ""},
      {{{"_oauth2_proxy_entra_", "s"}}, &two, "", ""},
      {{{"_oauth2_proxy_entra_csrf", "s"}}, &two, "google", "google"},
      {{{"_oauth2_proxy_entra_csrf", "s"}}, &one, "", "entra"},
      {{{"_oauth2_proxy_a_1", "s"}}, &a_a1, "", "a"},
      {{{"_oauth2_proxy_a_1_2", "s"}}, &a_a1, "", "a_1"},
      {{{"corvane_idp", "  Google "}}, &two, "entra", "google"},
      {{{"corvane_idp", "github"}}, &two, "entra", "entra"},
      {{{"corvane_idp", "github"}}, &two, "", ""},
      {{{"corvane_idp", "google"}, {"_oauth2_proxy_entra", "s"}}, &two, "", "entra"},
      {{}, &two, "", ""},
      {{}, &two, "google", "google"},
      {{}, &one, "", "entra"},
      {{{"_OAUTH2_PROXY_ENTRA", "s"}}, &two, "", ""},
  };
  for (const auto& c : cases) {
    std::string names;
    // Only the cookie names go into the failure message.
    for (const auto& [n, v] : c.cookies) names += n + ";";
    EXPECT_EQ(select_idp(c.cookies, *c.idps, c.default_idp), c.expected) << names;
  }
}

// Reads the request's Cookie header under the installed IDP_LIST. The chunked google session
// cookie wins over a preference value that is not in the list, and a request with no cookies
// yields empty.
TEST(SelectIdp, CurrentIdpReadsTheRequestCookies) {
  InstalledConfig cfg(Pairs{{"IDP_LIST", "entra,google"}});
  FakeTransport t("GET", "/", {{"Cookie", "corvane_idp=x; _oauth2_proxy_google_0=a"}});
  EXPECT_EQ(t._current_idp(), "google");
  FakeTransport none("GET", "/");
  EXPECT_EQ(none._current_idp(), "");
}

// --- identity headers ---

TEST(IdentityHeaders, NamesStrippedInEverySpelling) {
  // Matching ignores case and treats dash and underscore alike, but needs the whole name: a longer
  // name with the same prefix is not an identity header.
  const std::pair<const char*, bool> cases[] = {
      {"X-MS-CLIENT-PRINCIPAL", true},
      {"x-ms-client-principal", true},
      {"X_MS_CLIENT_PRINCIPAL", true},
      {"x_forwarded_user", true},
      {"X-Ms_Client-Principal_Idp", true},
      {"X-Corvane-User-Id-Claim", true},
      {"X-Auth-Request-Access-Token", true},
      {"X-MS-CLIENT-PRINCIPAL-X", false},
      {"X-Forwarded-Proto", false},
      {"X-Forwarded-For", false},
      {"Authorization", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(is_identity_header_name(name), expected) << name;
  // The strip list is pinned at 13 names, so adding or removing one fails here.
  EXPECT_EQ(auth_headers_to_strip().size(), 13u);
}

// Only the middle part carries the payload, base64url-encoded; the first and last parts are fixed
// text.
std::string fake_jwt(const std::string& payload) {
  return "eyJhbGciOiJub25lIn0." + base64url_encode(payload) + ".sig";
}

// Header names match in any case, and repeated user fields are joined with ", ". A Bearer
// Authorization value, with the scheme matched in any case and the token trimmed, fills the id
// token. In the first case the id token header's value is kept over it. Other schemes and a bare
// "Bearer" give nothing.
TEST(IdentityHeaders, SessionAnswerReading) {
  struct Case {
    HeaderList headers;
    SessionAnswer expected;
  };
  const Case cases[] = {
      {{{"X-Auth-Request-User", "u1"},
        {"x-auth-request-email", "a@x"},
        {"X-Auth-Request-Access-Token", "at"},
        {"X-Auth-Request-Id-Token", "it"},
        {"Authorization", "Bearer other"}},
       {"u1", "a@x", "at", "it"}},
      {{{"X-Auth-Request-User", "u1"}, {"X-Auth-Request-User", "u2"}}, {"u1, u2", "", "", ""}},
      {{{"Authorization", "BEARER   tok  "}}, {"", "", "", "tok"}},
      {{{"Authorization", "Basic abc"}}, {"", "", "", ""}},
      {{{"Authorization", "Bearer"}}, {"", "", "", ""}},
      {{}, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    const SessionAnswer a = read_session_answer(c.headers);
    EXPECT_EQ(a.user, c.expected.user);
    EXPECT_EQ(a.email, c.expected.email);
    EXPECT_EQ(a.access_token, c.expected.access_token);
    EXPECT_EQ(a.id_token, c.expected.id_token);
  }
}

std::vector<std::string> names_of(const ExtraHeaders& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

// Headers come in a fixed order, and only for the parts of the answer that are set. The principal
// id is the user, or the email when there is no user; with neither, no principal is built even if
// a token is present. Claims come from the id token's payload when there is one, with true written
// as True, arrays joined with commas and numbers as text. Otherwise the claims come from user and
// email, with the email also serving as name.
TEST(IdentityHeaders, SetOrderValuesAndPrincipal) {
  struct Case {
    SessionAnswer answer;
    std::vector<std::string> names;
    const char* principal_id;
    const char* claims_json;  // the principal's claims, compact
  };
  const std::string token =
      fake_jwt(R"({"sub":"s1","email_verified":true,"amr":["pwd","mfa"],"exp":1700000000})");
  const Case cases[] = {
      {{"alice", "alice@x.test", "", ""},
       {"X-Forwarded-User", "X-Forwarded-Email", "X-MS-CLIENT-PRINCIPAL-NAME",
        "X-MS-CLIENT-PRINCIPAL", "X-MS-CLIENT-PRINCIPAL-ID"},
       "alice",
       R"([{"typ":"preferred_username","val":"alice"},{"typ":"emails","val":"alice@x.test"},{"typ":"name","val":"alice@x.test"}])"},
      {{"", "bob@x.test", "", ""},
       {"X-Forwarded-Email", "X-MS-CLIENT-PRINCIPAL-NAME", "X-MS-CLIENT-PRINCIPAL",
        "X-MS-CLIENT-PRINCIPAL-ID"},
       "bob@x.test",
       R"([{"typ":"emails","val":"bob@x.test"},{"typ":"name","val":"bob@x.test"}])"},
      {{"carol", "", "at", token},
       {"X-Forwarded-User", "X-MS-TOKEN-AAD-ACCESS-TOKEN", "X-MS-TOKEN-AAD-ID-TOKEN",
        "X-MS-CLIENT-PRINCIPAL", "X-MS-CLIENT-PRINCIPAL-ID"},
       "carol",
       R"([{"typ":"sub","val":"s1"},{"typ":"email_verified","val":"True"},{"typ":"amr","val":"pwd,mfa"},{"typ":"exp","val":"1700000000"}])"},
      {{"", "", "at", ""}, {"X-MS-TOKEN-AAD-ACCESS-TOKEN"}, nullptr, nullptr},
      {{"", "", "", ""}, {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const ExtraHeaders set = build_identity_header_set(c.answer, "aad", "preferred_username");
    EXPECT_EQ(names_of(set), c.names);
    const std::string id = header_value(set, "X-MS-CLIENT-PRINCIPAL-ID");
    EXPECT_EQ(id, c.principal_id ? c.principal_id : "");
    const std::string principal = header_value(set, "X-MS-CLIENT-PRINCIPAL");
    if (!c.claims_json) {
      EXPECT_EQ(principal, "");
      continue;
    }
    const auto decoded = decode_principal(principal);
    ASSERT_TRUE(decoded.has_value());
    // auth_typ and name_typ echo the arguments, and role_typ is always roles.
    EXPECT_EQ((*decoded)["auth_typ"], "aad");
    EXPECT_EQ((*decoded)["name_typ"], "preferred_username");
    EXPECT_EQ((*decoded)["role_typ"], "roles");
    EXPECT_EQ(json_compact((*decoded)["claims"]), c.claims_json);
  }
}

TEST(IdentityHeaders, PrincipalKeepsNonAsciiAsUtf8) {
  const ExtraHeaders set = build_identity_header_set({"Jos\xc3\xa9", "", "", ""}, "aad", "sub");
  const auto raw = base64_decode(header_value(set, "X-MS-CLIENT-PRINCIPAL"));
  ASSERT_TRUE(raw.has_value());
  EXPECT_NE(raw->find("\"val\":\"Jos\xc3\xa9\""), std::string::npos) << *raw;
  EXPECT_EQ(raw->find("\\u"), std::string::npos);
}

// With only entra configured, a session check for google returns no value.
TEST(IdentityHeaders, SessionCheckWithoutPortSendsNothing) {
  InstalledConfig cfg(Pairs{{"IDP_LIST", "entra"}});
  EXPECT_FALSE(_check_auth("google", "a=b", "1.2.3.4", "http", "h", "/").has_value());
}

// Cookie fields are found in any letter case and joined with "; ", other fields are ignored, and
// no cookie field gives an empty string.
TEST(IdentityHeaders, CookieTextJoinsEveryCookieField) {
  FakeTransport t("GET", "/", {{"cookie", "a=1"}, {"X", "y"}, {"Cookie", "b=2"}});
  EXPECT_EQ(request_cookie_text(t), "a=1; b=2");
  FakeTransport none("GET", "/");
  EXPECT_EQ(request_cookie_text(none), "");
}

// --- refusals and pass-through answers that need no upstream ---

TEST(ProtectedRoutes, RefusalsWithoutAProvider) {
  // Without a session cookie, requests, WebSocket upgrades included, are redirected to login with
  // the original target: spaces are percent-encoded and the rest is kept. gRPC and gRPC-Web
  // content types, matched in any case, instead get a bodyless 401 with a Bearer challenge and the
  // plain gRPC content type.
  InstalledConfig cfg(Pairs{{"IDP_LIST", "entra,google"}});
  struct Case {
    HeaderList headers;
    const char* target;
    int status;
    HeaderList expected;
  };
  const Case cases[] = {
      {{},
       "/orders?page=2&x=a b",
       302,
       {{"Location", "/.auth/login?post_login_redirect_uri=/orders?page=2&x=a%20b"}}},
      {{{"Upgrade", "websocket"}},
       "/ws",
       302,
       {{"Location", "/.auth/login?post_login_redirect_uri=/ws"}}},
      {{{"Content-Type", "application/grpc"}},
       "/svc/M",
       401,
       {{"WWW-Authenticate", "Bearer"}, {"Content-Type", "application/grpc"}}},
      {{{"Content-Type", "Application/GRPC-Web+proto"}},
       "/svc/M",
       401,
       {{"WWW-Authenticate", "Bearer"}, {"Content-Type", "application/grpc"}}},
  };
  for (const auto& c : cases) {
    FakeTransport t("POST", c.target, c.headers);
    t._dispatch();
    ASSERT_EQ(t.responses.size(), 1u) << c.target;
    EXPECT_EQ(t.only().status, c.status) << c.target;
    EXPECT_EQ(t.only().headers, c.expected) << c.target;
    EXPECT_EQ(t.only().body, "");
  }
}

// Each of these paths gets a single empty response. A provider name not in the list, such as
// entraX, and the paths without a provider get 404, and the callback gets 502.
TEST(ProtectedRoutes, Oauth2AnswersThatNeedNoInstance) {
  InstalledConfig cfg(Pairs{{"IDP_LIST", "entra,google"}});
  const std::pair<const char*, int> cases[] = {
      {"/oauth2/auth", 404},
      {"/oauth2/start?rd=/x", 404},
      {"/oauth2/callback?code=1", 502},
      {"/oauth2/entraX/start", 404},
      {"/oauth2/", 404},
  };
  for (const auto& [target, status] : cases) {
    FakeTransport t("GET", target);
    t._dispatch();
    ASSERT_EQ(t.responses.size(), 1u) << target;
    EXPECT_EQ(t.only().kind, "empty") << target;
    EXPECT_EQ(t.only().status, status) << target;
  }
}

}  // namespace
