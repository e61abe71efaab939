// Gateway settings: fallbacks, the boolean rule, profiles and skip routes.
#include <gtest/gtest.h>

#include "gateway/gateway_config.h"

using namespace corvane;

namespace {

// Pairs go into the file layer only, so environment variables with the same names would still win
// through LayeredSettings.
GatewayConfig config_from(std::initializer_list<std::pair<const char*, const char*>> entries) {
  SettingsMap map;
  for (const auto& [k, v] : entries) map.set(k, v);
  return resolve_gateway_config(LayeredSettings(map));
}

// With nothing set, IDP_LIST holds only entra on port 4180, the protocol is http with cookies not
// marked secure, web sockets are on and HTTP/2 proxying is disabled.
TEST(GatewaySettings, DefaultsAndDerivedValues) {
  GatewayConfig c = config_from({});
  EXPECT_EQ(c.SITE_URL, "http://localhost");
  EXPECT_EQ(c.SITE_PORT, "8080");
  EXPECT_EQ(c.APP_UPSTREAM, "http://127.0.0.1:8081");
  EXPECT_EQ(c.IDP_LIST, std::vector<std::string>{"entra"});
  EXPECT_EQ(c.idp_port("entra"), 4180);
  EXPECT_EQ(c.DEFAULT_PROTO, "http");
  EXPECT_FALSE(c.COOKIE_SECURE);
  EXPECT_TRUE(c.WEB_SOCKETS_ENABLED);
  EXPECT_EQ(c.HTTP20_PROXY_MODE, "disabled");
  EXPECT_EQ(c.IDP_SELECT_ICONS, "simple");
  EXPECT_EQ(c.IDP_DISPLAY_NAMES.at("entra"), "Microsoft");
}

// List items are trimmed and lowercased, and empty items are dropped. DEFAULT_IDP is lowercased.
// Trailing slashes are removed from SITE_URL and APP_UPSTREAM, and an https SITE_URL makes
// DEFAULT_PROTO https.
TEST(GatewaySettings, ListsTrimmingAndFallbacks) {
  GatewayConfig c = config_from({{"IDP_LIST", " Entra , google ,"},
                                 {"DEFAULT_IDP", "GOOGLE"},
                                 {"SITE_URL", "https://example.test//"},
                                 {"APP_UPSTREAM", "http://127.0.0.1:3000/app/"},
                                 {"OAUTH2_PROXY_PORT_BASE", " 5000 "},
                                 {"HTTP20_PROXY_MODE", " GRPC-Only "},
                                 {"APPSERVICE_HTTP20_ONLY_PORT", " 9090 "},
                                 {"IDP_SELECT_ICONS", "Fancy"},
                                 {"IDP_GOOGLE_DISPLAY_NAME", "Google Workspace"}});
  EXPECT_EQ(c.IDP_LIST, (std::vector<std::string>{"entra", "google"}));
  EXPECT_EQ(c.DEFAULT_IDP, "google");
  EXPECT_EQ(c.SITE_URL, "https://example.test");
  EXPECT_EQ(c.DEFAULT_PROTO, "https");
  EXPECT_EQ(c.APP_UPSTREAM, "http://127.0.0.1:3000/app");
  // Ports count up from OAUTH2_PROXY_PORT_BASE by position in IDP_LIST: entra first at 5000,
  // google second at 5001. A provider outside the list has no port.
  EXPECT_EQ(c.idp_port("entra"), 5000);
  EXPECT_EQ(c.idp_port("google"), 5001);
  EXPECT_FALSE(c.idp_port("github").has_value());
  // The mode is trimmed and lowercased before it is checked, and the HTTP/2-only port is trimmed
  // before parsing.
  EXPECT_EQ(c.HTTP20_PROXY_MODE, "grpc-only");
  EXPECT_EQ(c.APPSERVICE_HTTP20_ONLY_PORT, 9090);
  // An icon style that is not recognised, such as "Fancy", falls back to "simple".
  EXPECT_EQ(c.IDP_SELECT_ICONS, "simple");
  EXPECT_EQ(c.IDP_DISPLAY_NAMES.at("google"), "Google Workspace");

  // Unusable values fall back instead of failing.
  GatewayConfig d = config_from({{"IDP_LIST", ""},
                                 {"DEFAULT_IDP", "github"},
                                 {"SITE_URL", "HTTPS://caps.test"},
                                 {"HTTP20_PROXY_MODE", "sometimes"},
                                 {"APPSERVICE_HTTP20_ONLY_PORT", "x"},
                                 {"SITE_PORT", " "}});
  // An empty list becomes entra alone, and a DEFAULT_IDP that is not in the list is cleared to "".
  EXPECT_EQ(d.IDP_LIST, std::vector<std::string>{"entra"});
  EXPECT_EQ(d.DEFAULT_IDP, "");
  EXPECT_EQ(d.DEFAULT_PROTO, "http");
  EXPECT_EQ(d.HTTP20_PROXY_MODE, "disabled");
  // A port that is not a number is left unset, and a blank SITE_PORT falls back to 8080.
  EXPECT_FALSE(d.APPSERVICE_HTTP20_ONLY_PORT.has_value());
  EXPECT_EQ(d.SITE_PORT, "8080");
}

// Only 1, true, yes and on count as true, in any case and without trimming. So " yes", "enabled"
// and "" are all false.
TEST(GatewaySettings, BooleanRule) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"true", true},  {"TRUE", true}, {"yes", true}, {"On", true},
      {"", false}, {" yes", false}, {"no", false},  {"0", false},  {"enabled", false},
  };
  for (const auto& [text, expected] : cases) {
    GatewayConfig c = config_from({{"WEB_SOCKETS_ENABLED", text}});
    EXPECT_EQ(c.WEB_SOCKETS_ENABLED, expected) << "'" << text << "'";
  }
}

// TLS needs both a certificate and a key, and the names are trimmed. TLS forces https and secure
// cookies, while OAUTH2_PROXY_COOKIE_SECURE alone makes cookies secure without enabling TLS.
TEST(GatewaySettings, TlsMakesHttpsAndSecureCookies) {
  GatewayConfig c = config_from({{"TLS_CERT_FILE", " cert.pem "}, {"TLS_KEY_FILE", "key.pem"}});
  EXPECT_TRUE(c.TLS_ENABLED);
  EXPECT_EQ(c.TLS_CERT_FILE, "cert.pem");
  EXPECT_EQ(c.DEFAULT_PROTO, "https");
  EXPECT_TRUE(c.COOKIE_SECURE);
  GatewayConfig half = config_from({{"TLS_CERT_FILE", "cert.pem"}});
  EXPECT_FALSE(half.TLS_ENABLED);
  GatewayConfig secure = config_from({{"OAUTH2_PROXY_COOKIE_SECURE", "yes"}});
  EXPECT_TRUE(secure.COOKIE_SECURE);
  EXPECT_FALSE(secure.TLS_ENABLED);
}

// Some bad values stop resolution instead of falling back, and the GatewaySettingsError message
// names the setting. A non-numeric port base throws, unlike a bad HTTP/2-only port, and so does a
// skip route whose regex is rejected.
TEST(GatewaySettings, StartupFaultsNameTheSetting) {
  try {
    config_from({{"OAUTH2_PROXY_PORT_BASE", "41a0"}});
    FAIL() << "no error";
  } catch (const GatewaySettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("OAUTH2_PROXY_PORT_BASE"), std::string::npos);
  }
  try {
    config_from({{"SKIP_AUTH_ROUTES", "^/ok,^/(bad"}});
    FAIL() << "no error";
  } catch (const GatewaySettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("SKIP_AUTH_ROUTES"), std::string::npos);
  }
}

// A kind from IDP_<NAME>_KIND is lowercased but not trimmed. With no kind, entra maps to aad, the
// names github, facebook and apple map to themselves, and any other name becomes oidc. A kind that
// is not recognised makes the provider the IdP's own name, with claim "sub". Explicit
// AUTH_PROVIDER and AUTH_USER_ID_CLAIM settings override both.
TEST(Profiles, KindProviderNameAndUserIdClaim) {
  struct Case {
    const char* idp;
    std::vector<std::pair<const char*, const char*>> settings;
    const char* kind;
    const char* provider;
    const char* claim;
  };
  const Case cases[] = {
      {"entra", {}, "", "aad", "preferred_username"},
      {"entra", {{"IDP_ENTRA_KIND", "google"}}, "google", "google", "email"},
      {"my-idp", {}, "", "oidc", "sub"},
      {"github", {}, "", "github", "login"},
      {"facebook", {}, "", "facebook", "id"},
      {"apple", {}, "", "apple", "email"},
      {"corp", {{"IDP_CORP_KIND", " oidc "}}, "oidc", "corp", "sub"},  // untrimmed: unknown kind
      {"corp", {{"IDP_CORP_KIND", "MICROSOFT"}}, "microsoft", "aad", "preferred_username"},
      {"corp",
       {{"IDP_CORP_AUTH_PROVIDER", "custom"}, {"IDP_CORP_AUTH_USER_ID_CLAIM", "upn"}},
       "",
       "custom",
       "upn"},
      {"odd", {{"IDP_ODD_KIND", "saml"}}, "saml", "odd", "sub"},
  };
  for (const auto& c : cases) {
    SettingsMap map;
    map.set("IDP_LIST", c.idp);
    for (const auto& [k, v] : c.settings) map.set(k, v);
    GatewayConfig config = resolve_gateway_config(LayeredSettings(map));
    EXPECT_EQ(config.idp_kind(c.idp), c.kind) << c.idp;
    EXPECT_EQ(config.idp_auth_provider(c.idp), c.provider) << c.idp;
    EXPECT_EQ(config.idp_user_id_claim(c.idp), c.claim) << c.idp;
  }
  // The prefix uppercases the name and turns '-' into '_'.
  EXPECT_EQ(GatewayConfig::idp_cfg_prefix("my-idp"), "IDP_MY_IDP");
}

// Entries are split on commas and trimmed, and empty ones are dropped, which leaves 4 of the 5
// pieces. Each entry splits at "=" into an uppercased method and a pattern. An entry without "="
// gets method "*".
TEST(SkipRoutes, SyntaxAndMatching) {
  auto routes = parse_skip_routes("GET=^/public, ^/healthz$ ,,post=^/api/(a|b)$,^/a=b");
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[1].method, "*");
  EXPECT_EQ(routes[1].pattern_text, "^/healthz$");
  EXPECT_EQ(routes[2].method, "POST");
  EXPECT_EQ(routes[3].method, "^/A");  // "=" splits even without a method
  EXPECT_EQ(routes[3].pattern_text, "b");

  // Matching is not whole-path: "^/public" matches "/public/x", and only the anchors limit where a
  // match may start or end. The method must equal the route's method, while "*" accepts any.
  EXPECT_TRUE(routes[0].matches("GET", "/public/x"));
  EXPECT_FALSE(routes[0].matches("POST", "/public/x"));
  EXPECT_FALSE(routes[0].matches("GET", "/x/public"));
  EXPECT_TRUE(routes[1].matches("DELETE", "/healthz"));
  EXPECT_FALSE(routes[1].matches("GET", "/healthz/"));
  EXPECT_TRUE(routes[2].matches("POST", "/api/b"));

  // A quantifier's comma splits the entry in two.
  auto split_quantifier = parse_skip_routes("^/x{1,3}$");
  // parse_skip_routes raises nothing here, so both halves are accepted as patterns.
  EXPECT_EQ(split_quantifier.size(), 2u);
}

}  // namespace
