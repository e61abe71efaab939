// The /.auth/ endpoints' pure pieces and the handlers that need no session.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "fake_transport.h"
#include "gateway/auth_endpoints.h"
#include "gateway/gateway_config.h"
#include "gateway/login_page.h"
#include "test_config.h"

namespace corvane {
namespace {

using corvane::testing::config_of;
using corvane::testing::InstalledConfig;
using corvane::testing::Pairs;

// A compact JWT with the given JSON payload (signature not checked anywhere).
std::string jwt_with(const std::string& payload_json) {
  // JWT segments carry no base64 padding, so trailing '=' are stripped; the header and signature
  // segments are fixed text.
  std::string p = base64url_encode(payload_json);
  while (!p.empty() && p.back() == '=') p.pop_back();
  return "eyJhbGciOiJub25lIn0." + p + ".c2ln";
}

// --- cookies ---

struct CookieCase {
  std::string name, value;
  std::optional<long long> max_age;
  bool secure;
  std::string expected;
};

// Attributes always come in the order Path, HttpOnly, SameSite, then Max-Age only when given, then
// Secure last only when the flag is set. Max-Age=0 is still written, so 0 differs from nullopt,
// and the value goes out unquoted ("a b" stays as is).
TEST(AuthCookies, SetCookieTextsKeepAttributeOrder) {
  const std::vector<CookieCase> cases = {
      {"corvane_idp", "google", 2592000, true,
       "corvane_idp=google; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000; Secure"},
      {"corvane_idp", "entra", 2592000, false,
       "corvane_idp=entra; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000"},
      {"x", "a b", std::nullopt, false, "x=a b; Path=/; HttpOnly; SameSite=Lax"},
      {"x", "", 0, true, "x=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_set_cookie(c.name, c.value, c.max_age, c.secure), c.expected);
  }
  // Deletion never carries Secure, whatever the flag.
  EXPECT_EQ(build_erase_cookie("corvane_idp"),
            "corvane_idp=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

// The member builders take the Secure flag from the installed OAUTH2_PROXY_COOKIE_SECURE setting,
// here "on", rather than from an argument. The erase form puts Max-Age before HttpOnly, unlike the
// set form.
TEST(AuthCookies, MemberBuildersFollowCookieSecureSetting) {
  InstalledConfig installed(Pairs{{"OAUTH2_PROXY_COOKIE_SECURE", "on"}});
  testing::FakeTransport t("GET", "/");
  EXPECT_EQ(t._make_cookie("corvane_idp", "google", 2592000),
            "corvane_idp=google; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000; Secure");
  EXPECT_EQ(t._erase_cookie("corvane_idp"),
            "corvane_idp=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

// --- return addresses ---

TEST(SafeRedirect, OnlyLocalPathsPass) {
  // Only a value that starts with one "/" not followed by "/" or "\" passes through. Any control
  // byte (CR, LF, tab, NUL, DEL) anywhere in it falls back to "/", while spaces, fragments and
  // UTF-8 bytes pass unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/orders?x=1&y=2", "/orders?x=1&y=2"},
      {"/a b#c", "/a b#c"},
      {"", "/"},
      {"orders", "/"},
      {"//evil.example", "/"},
      {"https://evil.example/", "/"},
      {"/\\evil.example", "/"},        // browsers read "\" as "/"
      {"/x\r\nSet-Cookie: a=b", "/"},  // would split the Location header
      {"/x\ty", "/"},
      {std::string("/x\0y", 4), "/"},
      {"/x\x7fy", "/"},
      {"/a\\b", "/a\\b"},  // a backslash later in the path is harmless
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_safe_redirect(in), out) << in;
}

// The return address is form-encoded as a query value: "/" becomes %2F, a space becomes "+", and
// "?", "=" and "&" become %3F, %3D and %26.
TEST(LogoutChain, BridgeUrlIsFormEncoded) {
  EXPECT_EQ(_provider_logout_bridge_url("entra", "/"),
            "/.auth/provider_logout/entra?post_logout_redirect_uri=%2F");
  EXPECT_EQ(_provider_logout_bridge_url("google", "/a b?x=1&y=2"),
            "/.auth/provider_logout/google?post_logout_redirect_uri=%2Fa+b%3Fx%3D1%26y%3D2");
}

// --- provider sign-out endpoints ---

struct EndpointCase {
  const char* what;
  Pairs settings;
  std::string idp;
  std::string expected;
};

TEST(IdpLogoutEndpoint, ConfiguredOrDerivedFromMicrosoftIssuer) {
  const std::vector<EndpointCase> cases = {
      {"configured, trimmed",
       {{"IDP_ENTRA_LOGOUT_ENDPOINT", "  https://idp.example/logout  "}},
       "entra",
       "https://idp.example/logout"},
      {"configured wins over the issuer",
       {{"IDP_ENTRA_KIND", "microsoft"},
        {"IDP_ENTRA_OIDC_ISSUER_URL", "https://login.microsoftonline.com/t/v2.0"},
        {"IDP_ENTRA_LOGOUT_ENDPOINT", "https://x.example/out"}},
       "entra",
       "https://x.example/out"},
      {"microsoft issuer with trailing slash",
       {{"IDP_ENTRA_KIND", "microsoft"},
        {"IDP_ENTRA_OIDC_ISSUER_URL", "https://login.microsoftonline.com/tid/v2.0/"}},
       "entra",
       "https://login.microsoftonline.com/tid/oauth2/v2.0/logout"},
      {"suffix compared ignoring case",
       {{"IDP_CORP_KIND", " Microsoft "}, {"IDP_CORP_OIDC_ISSUER_URL", "https://l.example/t/V2.0"}},
       "corp",
       "https://l.example/t/oauth2/v2.0/logout"},
      {"default kind of the name is not applied",
       {{"IDP_ENTRA_OIDC_ISSUER_URL", "https://login.microsoftonline.com/tid/v2.0"}},
       "entra",
       ""},
      {"issuer without /v2.0",
       {{"IDP_ENTRA_KIND", "microsoft"}, {"IDP_ENTRA_OIDC_ISSUER_URL", "https://sts.example/tid"}},
       "entra",
       ""},
      {"other kind",
       {{"IDP_G_KIND", "google"}, {"IDP_G_OIDC_ISSUER_URL", "https://a/v2.0"}},
       "g",
       ""},
      {"dash in the name",
       {{"IDP_MY_IDP_LOGOUT_ENDPOINT", "https://m/out"}},
       "my-idp",
       "https://m/out"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_idp_logout_endpoint(config_of(c.settings), c.idp), c.expected) << c.what;
  }
}

struct SiteBaseCase {
  std::string site_url, site_port;
  bool tls;
  std::string expected;
};

// With an empty host the base comes from SITE_URL without its trailing slash, plus SITE_PORT
// unless it is the scheme's default. Port 80 is dropped for http and 443 for https. An https
// SITE_URL without TLS files (behind a front end) never gets a port. The port is compared as text,
// so "080" is kept.
TEST(ProviderLogoutUrl, SiteBaseWithoutHostFollowsSiteUrlAndPort) {
  const std::vector<SiteBaseCase> cases = {
      {"http://localhost", "8080", false, "http://localhost:8080"},
      {"http://localhost", "80", false, "http://localhost"},
      {"https://localhost", "8080", false, "https://localhost"},  // behind a TLS front
      {"https://localhost/", "8443", true, "https://localhost:8443"},
      {"https://localhost", "443", true, "https://localhost"},
      {"http://localhost", "080", false, "http://localhost:080"},  // compared as text
  };
  for (const auto& c : cases) {
    Pairs s{{"SITE_URL", c.site_url}, {"SITE_PORT", c.site_port}};
    // The files need not exist for this test; only their presence in the settings makes the
    // listener count as TLS for the base.
    if (c.tls) {
      s.emplace_back("TLS_CERT_FILE", "/nonexistent/cert.pem");
      s.emplace_back("TLS_KEY_FILE", "/nonexistent/key.pem");
    }
    GatewayConfig cfg = config_of(s);
    EXPECT_EQ(absolute_site_base(cfg, "", ""), c.expected) << c.site_url << " " << c.site_port;
  }
  // With a host given, the proto picks the scheme, defaulting to http when empty, and the host is
  // used as is, port included.
  GatewayConfig cfg = config_of({});
  EXPECT_EQ(absolute_site_base(cfg, "https", "app.example:9000"), "https://app.example:9000");
  EXPECT_EQ(absolute_site_base(cfg, "", "app.example"), "http://app.example");
}

// The return address is always appended as a path below the base, so text that looks like a URL or
// a scheme stays a path on the site. Dot segments are resolved but cannot climb above the root
// ("/../../etc" gives "/etc"), and a base path is kept ("/app" plus "/x" gives "/app/x").
TEST(ProviderLogoutUrl, ReturnAddressAlwaysStaysOnTheSite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "http://h:1/"},
      {"/orders?x=1#top", "http://h:1/orders?x=1#top"},
      {"/a/b/../c/./d", "http://h:1/a/c/d"},
      {"/../../etc", "http://h:1/etc"},
      {"/https://evil.example/x", "http://h:1/https://evil.example/x"},
      {"/javascript:alert(1)", "http://h:1/javascript:alert(1)"},
      {"/?q=1", "http://h:1/?q=1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(resolve_on_site("http://h:1", in), out) << in;
  EXPECT_EQ(resolve_on_site("https://site.example/app", "/x"), "https://site.example/app/x");
}

struct LogoutUrlCase {
  const char* what;
  std::string endpoint;
  std::string back, proto, host;
  std::string expected;
};

TEST(ProviderLogoutUrl, QueryMergeAndAbsoluteReturnAddress) {
  const std::vector<LogoutUrlCase> cases = {
      {"plain endpoint", "https://idp.example/logout", "/", "http", "127.0.0.1:8080",
       "https://idp.example/logout?post_logout_redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2F"},
      {"existing query kept in order, pair appended",
       "https://idp.example/logout?client_id=abc&x=", "/done", "https", "app.example",
       "https://idp.example/logout?client_id=abc&x=&post_logout_redirect_uri=https%3A%2F%2Fapp."
       "example%2Fdone"},
      {"configured return address stays",
       "https://idp.example/logout?post_logout_redirect_uri=https%3A%2F%2Fhome.example%2F&a=1",
       "/x", "http", "h",
       "https://idp.example/logout?post_logout_redirect_uri=https%3A%2F%2Fhome.example%2F&a=1"},
      {"repeated name: first position, last value", "https://i/out?a=1&b=2&a=3#frag", "/", "http",
       "h", "https://i/out?a=3&b=2&post_logout_redirect_uri=http%3A%2F%2Fh%2F#frag"},
      {"empty proto uses the default", "https://i/out", "/p q", "", "h",
       "https://i/out?post_logout_redirect_uri=http%3A%2F%2Fh%2Fp+q"},
      {"no host: SITE_URL and SITE_PORT", "https://i/out", "/", "http", "",
       "https://i/out?post_logout_redirect_uri=http%3A%2F%2Flocalhost%3A8080%2F"},
  };
  for (const auto& c : cases) {
    GatewayConfig cfg = config_of({{"IDP_ENTRA_LOGOUT_ENDPOINT", c.endpoint}});
    EXPECT_EQ(_build_provider_logout_url(cfg, "entra", c.back, c.proto, c.host), c.expected)
        << c.what;
  }
  // No endpoint: no provider hop.
  EXPECT_EQ(_build_provider_logout_url(config_of({}), "entra", "/", "http", "h"), "");
  // Behind a TLS front, without a Host header.
  GatewayConfig front = config_of(
      {{"SITE_URL", "https://localhost"}, {"IDP_ENTRA_LOGOUT_ENDPOINT", "https://i/out"}});
  // SITE_URL is https with no TLS files, so no port is added even with SITE_PORT at its default.
  EXPECT_EQ(_build_provider_logout_url(front, "entra", "/", "", ""),
            "https://i/out?post_logout_redirect_uri=https%3A%2F%2Flocalhost%2F");
}

// --- /.auth/me ---

TEST(ExpiresOn, IsoFormFromExp) {
  // Takes seconds as a number or numeric string; fractions are truncated toward zero, so -0.5
  // gives the epoch. The result stays within years 1 to 9999, and one second past either end gives
  // "". Non-numeric text, the empty string, null, arrays, 1e300 and the largest unsigned 64-bit
  // value also give "".
  const std::vector<std::pair<Json, std::string>> cases = {
      {1700000000, "2023-11-14T22:13:20Z"},
      {0, "1970-01-01T00:00:00Z"},
      {1700000000.9, "2023-11-14T22:13:20Z"},  // truncated toward zero
      {-0.5, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {"1700000000", "2023-11-14T22:13:20Z"},
      {253402300799LL, "9999-12-31T23:59:59Z"},
      {253402300800LL, ""},  // beyond year 9999
      {-62135596801LL, ""},
      {"abc", ""},
      {"", ""},
      {nullptr, ""},
      {Json::array({1}), ""},
      {1e300, ""},
      {18446744073709551615ULL, ""},
  };
  for (const auto& [exp, out] : cases) EXPECT_EQ(expires_on_text(exp), out) << exp.dump();
}

// Adds only the non-empty values, always in the order user, email, access token, ID token.
ExtraHeaders identity_of(const std::string& user, const std::string& email,
                         const std::string& access = "", const std::string& id_token = "") {
  ExtraHeaders h;
  if (!user.empty()) h.emplace_back("X-Forwarded-User", user);
  if (!email.empty()) h.emplace_back("X-Forwarded-Email", email);
  if (!access.empty()) h.emplace_back("X-MS-TOKEN-AAD-ACCESS-TOKEN", access);
  if (!id_token.empty()) h.emplace_back("X-MS-TOKEN-AAD-ID-TOKEN", id_token);
  return h;
}

struct MeCase {
  const char* what;
  ExtraHeaders identity;
  std::string expected;  // json_spaced of the answer
};

// No user and no email gives an empty list, even with an access token. user_id is the user, else
// the email. Without an ID token the claims are the name-claim type (third argument) with the
// user, then emails, then name with the email, else the user. A decodable ID token replaces them
// with its payload entries in payload order, stringified: true as "True", null as "None", arrays
// joined by ",". Its exp also fills expires_on.
TEST(AuthMeBody, ShapesFromIdentityHeaderSet) {
  const std::string token =
      jwt_with(R"({"sub":"u1","email_verified":true,"roles":["a","b"],"exp":1700000000,"n":null})");
  const std::vector<MeCase> cases = {
      {"no identity", {}, "[]"},
      {"access token only", identity_of("", "", "at"), "[]"},
      {"user and email", identity_of("alice", "alice@example.com"),
       R"([{"provider_name": "aad", "user_id": "alice", "user_claims": [{"typ": "preferred_username", )"
       R"("val": "alice"}, {"typ": "emails", "val": "alice@example.com"}, {"typ": "name", "val": )"
       R"("alice@example.com"}], "access_token": "", "id_token": "", "expires_on": "", )"
       R"("refresh_token": null}])"},
      {"user only: the user twice", identity_of("bob", ""),
       R"([{"provider_name": "aad", "user_id": "bob", "user_claims": [{"typ": "preferred_username", )"
       R"("val": "bob"}, {"typ": "name", "val": "bob"}], "access_token": "", "id_token": "", )"
       R"("expires_on": "", "refresh_token": null}])"},
      {"email only", identity_of("", "e@x", "at"),
       R"([{"provider_name": "aad", "user_id": "e@x", "user_claims": [{"typ": "emails", "val": "e@x"}, )"
       R"({"typ": "name", "val": "e@x"}], "access_token": "at", "id_token": "", "expires_on": "", )"
       R"("refresh_token": null}])"},
      {"claims from the ID token, in payload order",
       identity_of("alice", "alice@example.com", "at", token),
       R"([{"provider_name": "aad", "user_id": "alice", "user_claims": [{"typ": "sub", "val": "u1"}, )"
       R"({"typ": "email_verified", "val": "True"}, {"typ": "roles", "val": "a,b"}, {"typ": "exp", )"
       R"("val": "1700000000"}, {"typ": "n", "val": "None"}], "access_token": "at", "id_token": ")" +
           token + R"(", "expires_on": "2023-11-14T22:13:20Z", "refresh_token": null}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_spaced(auth_me_body(c.identity, "aad", "preferred_username")), c.expected)
        << c.what;
  }
}

// A payload that is not an object, an empty object, or a token without exactly three segments
// falls back to the header claims (name claim "sub" here). A payload with only exp "abc" still
// supplies the claims, but expires_on stays "" because exp is not numeric.
TEST(AuthMeBody, UndecodableTokensFallBackToTheSession) {
  for (const std::string& token : {jwt_with(R"(["not","an","object"])"), jwt_with("{}"),
                                   std::string("a.b.c.d"), jwt_with(R"({"exp":"abc"})")}) {
    Json me = auth_me_body(identity_of("u", "", "", token), "oidc", "sub");
    ASSERT_EQ(me.size(), 1u);
    // Rebuilds the same token text to single out the one case whose payload is used.
    if (token == jwt_with(R"({"exp":"abc"})")) {
      EXPECT_EQ(me[0]["user_claims"], Json::parse(R"([{"typ":"exp","val":"abc"}])"));
    } else {
      EXPECT_EQ(me[0]["user_claims"],
                Json::parse(R"([{"typ":"sub","val":"u"},{"typ":"name","val":"u"}])"));
    }
    EXPECT_EQ(me[0]["expires_on"], "");
  }
}

// --- /.debug/headers ---

TEST(DebugHeadersBody, KeysInOrderAndTokensNeverShown) {
  // Keys come out in a fixed order. default-idp comes from the settings, and with no headers or
  // provider all strings are empty, the decoded principal is null and both presence flags are
  // false.
  GatewayConfig cfg = config_of({{"IDP_LIST", "entra,google"}, {"DEFAULT_IDP", "google"}});
  Json empty = debug_headers_body(cfg, {}, "", "");
  EXPECT_EQ(
      json_spaced(empty),
      R"({"enabled": true, "x-ms-client-principal-id": "", "x-ms-client-principal-idp": "", )"
      R"("x-ms-client-principal-name": "", "x-ms-client-principal": "", )"
      R"("x-ms-client-principal-decoded": null, "default-idp": "google", )"
      R"("selected-idp-cookie": "", "effective-idp": "", "x-corvane-user-id-claim": "", )"
      R"("x-ms-token-aad-access-token-present": false, "x-ms-token-aad-id-token-present": false, )"
      R"("x-forwarded-user": "", "x-forwarded-email": ""})");

  const std::string principal = base64_encode(R"({"auth_typ":"google","claims":[]})");
  ExtraHeaders identity{{"X-Forwarded-User", "u"},
                        {"X-Forwarded-Email", "u@x"},
                        {"X-MS-CLIENT-PRINCIPAL-NAME", "u@x"},
                        {"X-MS-TOKEN-AAD-ACCESS-TOKEN", "secret-access"},
                        {"X-MS-TOKEN-AAD-ID-TOKEN", "secret-id"},
                        {"X-MS-CLIENT-PRINCIPAL", principal},
                        {"X-MS-CLIENT-PRINCIPAL-ID", "u"}};
  // The tokens appear only as presence flags; the search over the whole text proves their values
  // never leak. The principal header is base64-decoded into the decoded field.
  Json full = debug_headers_body(cfg, identity, "google", "google");
  EXPECT_EQ(full["x-ms-client-principal-idp"], "google");
  EXPECT_EQ(full["x-corvane-user-id-claim"], "email");
  EXPECT_EQ(full["x-ms-client-principal-decoded"]["auth_typ"], "google");
  EXPECT_EQ(full["x-ms-token-aad-access-token-present"], true);
  EXPECT_EQ(full["x-ms-token-aad-id-token-present"], true);
  EXPECT_EQ(full["selected-idp-cookie"], "google");
  const std::string text = json_spaced(full);
  EXPECT_EQ(text.find("secret-access"), std::string::npos);
  EXPECT_EQ(text.find("secret-id"), std::string::npos);
}

// --- sign-in page ---

struct IconCase {
  const char* what;
  Pairs settings;
  std::string idp;
  std::string expected;
};

// IDP_SELECT_ICONS is trimmed and compared ignoring case: text gives "", generic gives the generic
// markup, and anything else, unset included, is simple mode. In simple mode IDP_<NAME>_ICON wins:
// a lowercase slug or an absolute URL (HTML-escaped into src) becomes an img, and anything else
// gives generic. Without it, the kind (configured, else implied by the name) maps to a slug: oidc
// to openid, and microsoft, or no kind at all, gives generic.
TEST(IdpIcon, MarkupPerMode) {
  const std::string generic(IDP_ICON_GENERIC);
  auto img = [](const std::string& src) {
    return "<img class=\"icon\" src=\"" + src + "\" width=\"22\" height=\"22\" alt=\"\">";
  };
  const std::vector<IconCase> cases = {
      {"text mode: none", {{"IDP_SELECT_ICONS", " TEXT "}}, "google", ""},
      {"generic mode", {{"IDP_SELECT_ICONS", "generic"}}, "google", generic},
      {"simple: kind slug from the name", {}, "google", img("https://cdn.simpleicons.org/google")},
      {"unknown mode is simple",
       {{"IDP_SELECT_ICONS", "Fancy"}},
       "github",
       img("https://cdn.simpleicons.org/github")},
      {"microsoft has no slug", {}, "entra", generic},
      {"oidc kind", {{"IDP_CORP_KIND", "oidc"}}, "corp", img("https://cdn.simpleicons.org/openid")},
      {"unknown name: no kind", {}, "corp", generic},
      {"configured kind wins",
       {{"IDP_ENTRA_KIND", "google"}},
       "entra",
       img("https://cdn.simpleicons.org/google")},
      {"icon slug",
       {{"IDP_ENTRA_ICON", " okta "}},
       "entra",
       img("https://cdn.simpleicons.org/okta")},
      {"icon URL, escaped",
       {{"IDP_ENTRA_ICON", "https://x.example/i.svg?a=1&b=\"2\"<'>"}},
       "entra",
       img("https://x.example/i.svg?a=1&amp;b=&quot;2&quot;&lt;&#x27;&gt;")},
      {"icon that is neither", {{"IDP_GOOGLE_ICON", "my logo"}}, "google", generic},
      {"upper-case slug is not a slug", {{"IDP_GOOGLE_ICON", "Google"}}, "google", generic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_idp_icon_html(config_of(c.settings), c.idp), c.expected) << c.what;
  }
}

// Buttons follow IDP_LIST order with items trimmed. A configured display name is HTML-escaped,
// otherwise the label comes from the name ("github" gives "GitHub"). The return address goes into
// each href as given, so "?" and "=" stay raw.
TEST(LoginPage, OneButtonPerProviderInListOrder) {
  GatewayConfig cfg =
      config_of({{"IDP_LIST", "google, entra"}, {"IDP_ENTRA_DISPLAY_NAME", "Contoso <Staff>"}});
  std::string page = login_select_page(cfg, "/orders?x=1");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  for (const char* needle :
       {"<html lang=\"en\">", "<meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        "<title>Sign in</title>", "<h1>Sign in</h1>",
        "<p class=\"sub\">Choose a provider to continue</p>", "class=\"lock\"", "#f0f2f5",
        "<div class=\"providers\">"}) {
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
  }
  const std::string google =
      "<a class=\"btn\" href=\"/.auth/login/google?post_login_redirect_uri=/orders?x=1\">"
      "<img class=\"icon\" src=\"https://cdn.simpleicons.org/google\" width=\"22\" height=\"22\" "
      "alt=\"\"><span>Google</span></a>";
  const std::string entra =
      "<a class=\"btn\" href=\"/.auth/login/entra?post_login_redirect_uri=/orders?x=1\">" +
      std::string(IDP_ICON_GENERIC) + "<span>Contoso &lt;Staff&gt;</span></a>";
  // Searching for the joined pair checks both adjacency and list order.
  EXPECT_NE(page.find(google + entra), std::string::npos) << page;

  // Text mode adds the text-mode class and drops the icon markup from every button.
  GatewayConfig text = config_of({{"IDP_LIST", "github"}, {"IDP_SELECT_ICONS", "text"}});
  std::string text_page = login_select_page(text, "/");
  EXPECT_NE(
      text_page.find(
          "<div class=\"providers text-mode\"><a class=\"btn\" "
          "href=\"/.auth/login/github?post_login_redirect_uri=/\"><span>GitHub</span></a></div>"),
      std::string::npos);
}

// --- handlers that need no session check ---

struct HandlerCase {
  const char* what;
  Pairs settings;
  std::string target;
  HeaderList headers;
  int status;
  std::string location;              // for redirects
  std::vector<std::string> cookies;  // Set-Cookie values, in order
  std::string body;                  // for JSON answers
};

// With no settings the only provider is entra, so login goes straight to it, while two providers
// need the cookie (matched ignoring case) or the select page. The return address is read from the
// query, so "&y=2" is cut off, and percent escapes pass through undecoded. aad maps to entra when
// listed, whatever the cookie says. A provider login lowercases the name and sets a 30-day
// corvane_idp cookie. Logout always erases the cookie. With a provider it chains through oauth2
// sign_out, whose rd holds the bridge URL encoded again, so "/" becomes %252F.
TEST(AuthHandlers, RedirectsAndErrorsWithoutSession) {
  const std::string erase = "corvane_idp=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  const Pairs two{{"IDP_LIST", "entra,google"}};
  const std::vector<HandlerCase> cases = {
      {"login, no provider chosen",
       two,
       "/.auth/login",
       {},
       302,
       "/.auth/login/select?post_login_redirect_uri=/",
       {},
       ""},
      {"login, single provider",
       {},
       "/.auth/login?post_login_redirect_uri=/a%20b%23c",
       {},
       302,
       "/.auth/login/entra?post_login_redirect_uri=/a%20b%23c",
       {},
       ""},
      {"login, the cookie chooses",
       two,
       "/.auth/login?post_login_redirect_uri=/orders?x=1&y=2",
       {{"Cookie", "corvane_idp=Google"}},
       302,
       "/.auth/login/google?post_login_redirect_uri=/orders?x=1",
       {},
       ""},
      {"aad alias prefers entra",
       two,
       "/.auth/login/aad",
       {{"Cookie", "corvane_idp=google"}},
       302,
       "/.auth/login/entra?post_login_redirect_uri=/",
       {},
       ""},
      {"aad alias without entra",
       {{"IDP_LIST", "google,github"}},
       "/.auth/login/aad",
       {},
       302,
       "/.auth/login/select?post_login_redirect_uri=/",
       {},
       ""},
      {"login to a provider",
       {{"IDP_LIST", "google"}},
       "/.auth/login/Google",
       {},
       302,
       "/oauth2/google/start?rd=/",
       {"corvane_idp=google; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000"},
       ""},
      {"empty return address travels as is",
       {{"IDP_LIST", "google"}, {"OAUTH2_PROXY_COOKIE_SECURE", "1"}},
       "/.auth/login/google?post_login_redirect_uri=",
       {},
       302,
       "/oauth2/google/start?rd=",
       {"corvane_idp=google; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000; Secure"},
       ""},
      {"unknown provider",
       {},
       "/.auth/login/okta",
       {},
       404,
       "",
       {},
       R"({"error": "unknown idp", "idp": "okta"})"},
      {"empty provider name",
       {},
       "/.auth/login/",
       {},
       404,
       "",
       {},
       R"({"error": "unknown idp", "idp": ""})"},
      {"logout, no provider",
       two,
       "/.auth/logout?post_logout_redirect_uri=/bye",
       {},
       302,
       "/bye",
       {erase},
       ""},
      {"logout chain",
       {},
       "/.auth/logout",
       {},
       302,
       "/oauth2/entra/"
       "sign_out?rd=%2F.auth%2Fprovider_logout%2Fentra%3Fpost_logout_redirect_uri%3D%252F",
       {erase},
       ""},
      {"logout refuses an absolute return address",
       two,
       "/.auth/logout?post_logout_redirect_uri=https://evil.example/",
       {},
       302,
       "/",
       {erase},
       ""},
      {"logout refuses /\\",
       two,
       "/.auth/logout?post_logout_redirect_uri=/%5Cevil.example",
       {},
       302,
       "/",
       {erase},
       ""},
      {"logout refuses control characters",
       two,
       "/.auth/logout?post_logout_redirect_uri=/x%0D%0AX:1",
       {},
       302,
       "/",
       {erase},
       ""},
      {"provider hop skipped without an endpoint",
       {},
       "/.auth/provider_logout/entra?post_logout_redirect_uri=/x",
       {{"Host", "h:1"}},
       302,
       "/x",
       {},
       ""},
      {"provider hop",
       {{"IDP_ENTRA_LOGOUT_ENDPOINT", "https://idp.example/out"}},
       "/.auth/provider_logout/Entra?post_logout_redirect_uri=/x",
       {{"Host", "h:1"}},
       302,
       "https://idp.example/out?post_logout_redirect_uri=http%3A%2F%2Fh%3A1%2Fx",
       {},
       ""},
      {"provider hop uses X-Forwarded-Proto",
       {{"IDP_ENTRA_LOGOUT_ENDPOINT", "https://idp.example/out"}},
       "/.auth/provider_logout/entra",
       {{"Host", "h"}, {"X-Forwarded-Proto", "https"}},
       302,
       "https://idp.example/out?post_logout_redirect_uri=https%3A%2F%2Fh%2F",
       {},
       ""},
      {"refresh without provider", two, "/.auth/refresh", {}, 401, "", {}, ""},
      {"me without provider", two, "/.auth/me", {}, 200, "", {}, "[]"},
      {"debug headers off", {}, "/.debug/headers", {}, 404, "", {}, R"({"error": "not found"})"},
  };
  // Each case installs its own settings and a fresh transport, and exactly one response primitive
  // must be called.
  for (const auto& c : cases) {
    InstalledConfig installed(c.settings);
    testing::FakeTransport t("GET", c.target, c.headers);
    t._dispatch();
    ASSERT_EQ(t.responses.size(), 1u) << c.what;
    const auto& r = t.only();
    EXPECT_EQ(r.status, c.status) << c.what;
    // The location and cookie list are checked only for redirects, so a redirect case that expects
    // no cookies checks that none were set; the body is compared only when one is expected.
    if (!c.location.empty()) {
      EXPECT_EQ(r.kind, "redirect") << c.what;
      EXPECT_EQ(header_value(r.headers, "Location"), c.location) << c.what;
      std::vector<std::string> cookies;
      for (const auto& [k, v] : r.headers) {
        if (k == "Set-Cookie") cookies.push_back(v);
      }
      EXPECT_EQ(cookies, c.cookies) << c.what;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }
}

// The return address is echoed still percent-encoded, so %22 never turns into a quote inside the
// href attribute.
TEST(AuthHandlers, SelectPageCarriesEncodedReturnAddress) {
  InstalledConfig installed(Pairs{{"IDP_LIST", "entra,google"}});
  testing::FakeTransport t("GET", "/.auth/login/select?post_login_redirect_uri=/a%20b%22c");
  t._dispatch();
  ASSERT_EQ(t.responses.size(), 1u);
  EXPECT_EQ(t.only().kind, "html");
  EXPECT_EQ(t.only().status, 200);
  EXPECT_NE(t.only().body.find("href=\"/.auth/login/entra?post_login_redirect_uri=/a%20b%22c\""),
            std::string::npos);
  EXPECT_NE(t.only().body.find("href=\"/.auth/login/google?post_login_redirect_uri=/a%20b%22c\""),
            std::string::npos);
}

// "yes" enables the endpoint. An unlisted cookie value is reported as selected, but no provider
// becomes effective, so no identity is decoded and the token flags stay false.
TEST(AuthHandlers, DebugHeadersWithoutProviderMakesNoCheck) {
  InstalledConfig installed(
      {{"IDP_LIST", "entra,google"}, {"DEBUG_HEADERS_ENDPOINT_ENABLED", "yes"}});
  testing::FakeTransport t("GET", "/.debug/headers", {{"Cookie", "corvane_idp=okta"}});
  t._dispatch();
  ASSERT_EQ(t.responses.size(), 1u);
  Json body = Json::parse(t.only().body);
  EXPECT_EQ(body["effective-idp"], "");
  EXPECT_EQ(body["selected-idp-cookie"], "okta");
  EXPECT_EQ(body["x-ms-client-principal-decoded"], nullptr);
  EXPECT_EQ(body["x-ms-token-aad-access-token-present"], false);
}

}  // namespace
}  // namespace corvane
