// oauth2-proxy instance plans: names, kinds, PKCE, skip-claims, issuers,
// extra arguments, trusted proxies, site addressing and every fatal message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "launcher/instance_plans.h"
#include "launcher/launcher_exit.h"
#include "launcher/shell_words.h"

using namespace corvane;

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;
// The executable path that build_launch_plans must place unchanged as the first element of every
// plan's argument list.
constexpr const char* EXE = "/res/bin/oauth2-proxy/oauth2-proxy";

// Always sets a cookie secret. With with_entra set, it also adds the entra client id, secret and
// issuer, so the default single-entra plan can build. The caller's settings are applied last, so
// they can override any of these values.
SettingsMap make_env(const Settings& settings, bool with_entra = true) {
  SettingsMap env;
  env.set("OAUTH2_PROXY_COOKIE_SECRET", "c2VjcmV0c2VjcmV0c2VjcmV0");
  if (with_entra) {
    env.set("IDP_ENTRA_CLIENT_ID", "cid");
    env.set("IDP_ENTRA_CLIENT_SECRET", "csecret");
    env.set("IDP_ENTRA_OIDC_ISSUER_URL", "https://login.example/v2.0");
  }
  for (const auto& [k, v] : settings) env.set(k, v);
  return env;
}

// The plans, or the fatal message.
std::variant<LaunchPlans, std::string> plan(SettingsMap env) {
  // Turns a LauncherExit into its message after checking its exit code is 1. Any other exception
  // propagates and fails the test.
  try {
    return build_launch_plans(env, EXE);
  } catch (const LauncherExit& e) {
    EXPECT_EQ(e.code, 1);
    return e.message;
  }
}

// On a fatal error this records a test failure and returns an empty LaunchPlans. A caller's ASSERT
// on plans.size() then stops the test instead of indexing into an empty list.
LaunchPlans plan_ok(const Settings& settings, bool with_entra = true) {
  auto result = plan(make_env(settings, with_entra));
  if (auto* msg = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "unexpected fatal error: " << *msg;
    return {};
  }
  return std::get<LaunchPlans>(result);
}

// Exact match of one whole argument.
bool has(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// Used for flags whose presence matters but whose value varies.
bool has_prefix(const std::vector<std::string>& args, const std::string& prefix) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return a.starts_with(prefix); });
}

TEST(InstancePlans, DefaultEntraPlanHasEveryRowInOrder) {
  const LaunchPlans p = plan_ok({});
  ASSERT_EQ(p.plans.size(), 1u);
  EXPECT_EQ(p.plans[0].idp, "entra");
  EXPECT_EQ(p.plans[0].port, 4180);
  const std::vector<std::string> expected = {
      EXE,
      "--provider=oidc",
      "--client-id=cid",
      "--client-secret=csecret",
      "--kdhpqe-xgpiab=a3QnfcR6r2UgrrU1d7TczlU3",
      "--cookie-name=_oauth2_proxy_entra",
      "--http-address=0.0.0.0:4180",
      "--redirect-url=/oauth2/callback",
      "--email-domain=*",
      "--reverse-proxy=true",
      "--set-xauthrequest=true",
      "--pass-access-token=true",
      "--set-authorization-header=true",
      "--pass-authorization-header=true",
      "--skip-provider-button=true",
      "--cookie-secure=false",
      "--cookie-expire=8h",
      "--cookie-refresh=55m",
      "--whitelist-domain=localhost:8080",
      "--upstream=static://202",
      "--scope=openid profile email",
      "--skip-claims-from-profile-url=true",
      "--oidc-issuer-url=https://login.example/v2.0",
      "--code-challenge-method=S256",
      "--trusted-proxy-ip=127.0.0.1",
      "--trusted-proxy-ip=::1",
  };
  EXPECT_EQ(p.plans[0].args, expected);
  EXPECT_EQ(p.base_site_url, "http://localhost:8080");
  EXPECT_TRUE(p.log_args.empty());
}

// IDP_LIST entries are trimmed and lowercased, and empty entries are dropped. Ports count up from
// the trimmed base, in list order: " 5000 " gives google 5000 and entra 5001. Google gets its
// issuer without any setting.
TEST(InstancePlans, ListNamesArePortedInOrderAndValidated) {
  const LaunchPlans p = plan_ok({{"IDP_LIST", " Google, entra ,, "},
                                 {"IDP_GOOGLE_CLIENT_ID", "g"},
                                 {"IDP_GOOGLE_CLIENT_SECRET", "gs"},
                                 {"OAUTH2_PROXY_PORT_BASE", " 5000 "}});
  ASSERT_EQ(p.plans.size(), 2u);
  EXPECT_EQ(p.idp_names, (std::vector<std::string>{"google", "entra"}));
  EXPECT_EQ(p.plans[0].port, 5000);
  EXPECT_EQ(p.plans[1].port, 5001);
  EXPECT_TRUE(has(p.plans[0].args, "--oidc-issuer-url=https://accounts.google.com"));
  EXPECT_TRUE(has(p.plans[1].args, "--http-address=0.0.0.0:5001"));

  // A dashed name looks up its settings with the dash turned into an underscore (IDP_MY_IDP_), but
  // keeps the dash in the plan's idp and cookie name.
  const LaunchPlans dashed = plan_ok({{"IDP_LIST", "My-IdP"},
                                      {"IDP_MY_IDP_CLIENT_ID", "m"},
                                      {"IDP_MY_IDP_CLIENT_SECRET", "ms"},
                                      {"IDP_MY_IDP_OIDC_ISSUER_URL", "https://op.example"}},
                                     false);
  ASSERT_EQ(dashed.plans.size(), 1u);
  EXPECT_EQ(dashed.plans[0].idp, "my-idp");
  EXPECT_TRUE(has(dashed.plans[0].args, "--cookie-name=_oauth2_proxy_my-idp"));
}

struct FatalCase {
  Settings settings;
  bool with_entra;
  const char* message;
};

TEST(InstancePlans, FatalErrorsCarryTheirExactMessages) {
  const FatalCase cases[] = {
      {{{"IDP_LIST", " , ,"}}, true, "IDP_LIST must include at least one IDP"},
      {{{"SITE_URL", "ftp://x"}}, true, "SITE_URL must start with http:// or https://"},
      {{{"SITE_URL", "HTTPS://x"}}, true, "SITE_URL must start with http:// or https://"},
      {{{"TLS_CERT_FILE", "/nonexistent/cert.pem"}, {"TLS_KEY_FILE", "/nonexistent/key.pem"}},
       true,
       "TLS_CERT_FILE not found: /nonexistent/cert.pem"},
      {{{"OAUTH2_PROXY_PORT_BASE", "50a0"}}, true, "OAUTH2_PROXY_PORT_BASE must be an integer"},
      {{{"IDP_LIST", "my.idp"}}, true, "Invalid IDP name in IDP_LIST: 'my.idp'"},
      {{{"IDP_ENTRA_KIND", "saml"}}, true, "Unsupported IDP kind for entra: saml"},
      {{{"IDP_ENTRA_KIND", "OIDC "}}, true, "Unsupported IDP kind for entra: oidc "},
      {{}, false, "IDP_ENTRA_CLIENT_ID is required"},
      {{{"IDP_ENTRA_CLIENT_ID", "x"}}, false, "IDP_ENTRA_CLIENT_SECRET is required"},
      {{{"IDP_ENTRA_CLIENT_ID", "x"}, {"IDP_ENTRA_CLIENT_SECRET", "y"}},
       false,
       "IDP_ENTRA_OIDC_ISSUER_URL is required for OIDC provider (microsoft)"},
      {{{"IDP_LIST", "apple"},
        {"IDP_APPLE_CLIENT_ID", "a"},
        {"IDP_APPLE_CLIENT_SECRET", "b"},
        {"IDP_APPLE_OIDC_ISSUER_URL", ""}},
       false,
       "IDP_APPLE_OIDC_ISSUER_URL is required for OIDC provider (apple)"},
      // The first faulty IdP in list order is reported, its name before its settings.
      {{{"IDP_LIST", "entra,Bad!,other"}}, true, "Invalid IDP name in IDP_LIST: 'bad!'"},
      {{{"IDP_LIST", "other,bad!"}}, true, "IDP_OTHER_CLIENT_ID is required"},
  };
  for (const auto& c : cases) {
    auto result = plan(make_env(c.settings, c.with_entra));
    // ASSERT stops the loop at the first row that unexpectedly builds plans.
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.message;
    EXPECT_EQ(std::get<std::string>(result), c.message);
  }
}

TEST(InstancePlans, TlsKeyMissingAndCookieSecureDefault) {
  // The cert file only has to exist here: its content is "x", and it is reused as the key. The
  // path is padded with spaces to show that TLS_CERT_FILE is trimmed before the check.
  const auto dir = std::filesystem::temp_directory_path() / "corvane-plan-tls";
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  std::ofstream(cert) << "x";
  auto missing_key =
      plan(make_env({{"TLS_CERT_FILE", " " + cert + " "}, {"TLS_KEY_FILE", "/nonexistent/k"}}));
  EXPECT_EQ(std::get<std::string>(missing_key), "TLS_KEY_FILE not found: /nonexistent/k");

  struct Case {
    Settings extra;
    const char* expected_secure;
    const char* base_url;
  };
  // With TLS and an https site, cookie-secure defaults to true, and an empty setting keeps that
  // default. An explicit "false" wins. Port 443 is left out of the base URL, while 8443 and the
  // default 8080 are appended.
  const Case cases[] = {
      {{{"SITE_URL", "https://localhost"}, {"SITE_PORT", "8443"}},
       "--cookie-secure=true",
       "https://localhost:8443"},
      {{{"SITE_URL", "https://localhost"}, {"SITE_PORT", "443"}},
       "--cookie-secure=true",
       "https://localhost"},
      {{{"SITE_URL", "https://localhost"}, {"OAUTH2_PROXY_COOKIE_SECURE", "false"}},
       "--cookie-secure=false",
       "https://localhost:8080"},
      {{{"SITE_URL", "https://localhost"}, {"OAUTH2_PROXY_COOKIE_SECURE", ""}},
       "--cookie-secure=true",
       "https://localhost:8080"},
  };
  for (const auto& c : cases) {
    Settings s = c.extra;
    s.emplace_back("TLS_CERT_FILE", cert);
    s.emplace_back("TLS_KEY_FILE", cert);
    SettingsMap env = make_env(s);
    // Called directly instead of through plan_ok, so an unexpected LauncherExit fails the test by
    // itself.
    const LaunchPlans p = build_launch_plans(env, EXE);
    EXPECT_TRUE(has(p.plans[0].args, c.expected_secure)) << c.base_url;
    EXPECT_EQ(p.base_site_url, c.base_url);
  }
  std::filesystem::remove_all(dir);
}

struct SiteCase {
  const char* site_url;  // nullptr: absent
  const char* site_port;
  bool tls;
  const char* base_url;
  const char* whitelist;
};

// The table pins the current joining rules. Port 80 is dropped for http, and trailing slashes are
// stripped. A port is appended as text even when the URL already has one (":8080:8080"), and "080"
// is not treated as 80. A path is kept in the base URL but not in the whitelist, which holds only
// the host part.
TEST(InstancePlans, SiteAddressingTable) {
  const SiteCase cases[] = {
      {nullptr, nullptr, false, "http://localhost:8080", "localhost:8080"},
      {"http://localhost", "80", false, "http://localhost", "localhost"},
      {"https://localhost/", "8080", false, "https://localhost", "localhost"},
      {"http://localhost:8080", "8080", false, "http://localhost:8080:8080", "localhost:8080:8080"},
      {"http://localhost", "080", false, "http://localhost:080", "localhost:080"},
      {"http://app.example///", "80", false, "http://app.example", "app.example"},
      {"https://app.example/base/path", "9000", false, "https://app.example/base/path",
       "app.example"},
  };
  for (const auto& c : cases) {
    Settings s;
    if (c.site_url) s.emplace_back("SITE_URL", c.site_url);
    if (c.site_port) s.emplace_back("SITE_PORT", c.site_port);
    const LaunchPlans p = plan_ok(s);
    EXPECT_EQ(p.base_site_url, c.base_url) << (c.site_url ? c.site_url : "(absent)");
    EXPECT_EQ(p.whitelist_domain, c.whitelist) << (c.site_url ? c.site_url : "(absent)");
    EXPECT_TRUE(has(p.plans[0].args, std::string("--whitelist-domain=") + c.whitelist));
  }
  // An explicit whitelist setting replaces the value derived from the site.
  const LaunchPlans explicit_whitelist =
      plan_ok({{"OAUTH2_PROXY_WHITELIST_DOMAIN", ".example.com"}});
  EXPECT_TRUE(has(explicit_whitelist.plans[0].args, "--whitelist-domain=.example.com"));
}

TEST(InstancePlans, TrustedProxies) {
  struct Case {
    Settings settings;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> loopback = {"--trusted-proxy-ip=127.0.0.1",
                                             "--trusted-proxy-ip=::1"};
  const Case cases[] = {
      {{}, loopback},
      {{{"APP_UPSTREAM", "http://127.0.0.1:3000/api"}}, loopback},
      {{{"APP_UPSTREAM", "http://[::1]:9000"}}, loopback},
      {{{"APP_UPSTREAM", "https://localhost"}}, loopback},
      {{{"APP_UPSTREAM", "http://localhosted:3000"}}, {}},
      {{{"APP_UPSTREAM", "HTTP://LOCALHOST"}}, {}},
      {{{"APP_UPSTREAM", "http://10.1.2.3:80"}}, {}},
      {{{"OAUTH2_PROXY_TRUSTED_PROXY_IP", "10.0.0.1, ,10.0.0.2"}},
       {"--trusted-proxy-ip=10.0.0.1", "--trusted-proxy-ip=10.0.0.2"}},
  };
  for (const auto& c : cases) {
    const LaunchPlans p = plan_ok(c.settings);
    std::vector<std::string> got;
    for (const auto& a : p.plans[0].args) {
      if (a.starts_with("--trusted-proxy-ip=")) got.push_back(a);
    }
    // The failure message shows the first setting's value to identify the row.
    EXPECT_EQ(got, c.expected) << (c.settings.empty() ? "(default)" : c.settings[0].second);
  }
  // A single newline after the loopback URL is still accepted, but a newline followed by more text
  // is not.
  EXPECT_TRUE(matches_loopback("http://localhost\n"));
  EXPECT_FALSE(matches_loopback("http://localhost\n/x"));
}

// present lists whole arguments that must appear; absent_prefixes lists flag starts that no
// argument may begin with.
struct KindCase {
  std::string name;
  Settings settings;
  std::vector<std::string> present;
  std::vector<std::string> absent_prefixes;
};

TEST(InstancePlans, KindsPkceSkipClaimsAndIssuers) {
  const Settings creds_apple = {
      {"IDP_LIST", "apple"}, {"IDP_APPLE_CLIENT_ID", "a"}, {"IDP_APPLE_CLIENT_SECRET", "b"}};
  auto with = [](Settings base, Settings more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const Settings gh = {{"IDP_LIST", "github"},
                       {"IDP_GITHUB_CLIENT_ID", "a"},
                       {"IDP_GITHUB_CLIENT_SECRET", "b"},
                       {"IDP_GITHUB_CODE_CHALLENGE_METHOD", "plain"},
                       {"IDP_GITHUB_PROMPT", "login"}};
  const Settings fb = {{"IDP_LIST", "facebook"},
                       {"IDP_FACEBOOK_CLIENT_ID", "a"},
                       {"IDP_FACEBOOK_CLIENT_SECRET", "b"}};
  const Settings corp = {{"IDP_LIST", "corp"},
                         {"IDP_CORP_CLIENT_ID", "a"},
                         {"IDP_CORP_CLIENT_SECRET", "b"},
                         {"IDP_CORP_OIDC_ISSUER_URL", "https://op.example"}};
  // Kind rules recorded here. Apple adds its issuer, form_post, a sub email claim, its scope and
  // S256. Entra always uses S256, whatever is set. A plain OIDC kind passes PKCE and prompt only
  // when they are set. GitHub and Facebook get no OIDC flags. For skip-claims, only "true" in any
  // case enables it, "yes" counts as false, and an empty value keeps entra's default. An empty
  // kind counts as absent, while empty scopes yield "--scope=".
  const KindCase cases[] = {
      {"apple defaults",
       creds_apple,
       {"--provider=oidc", "--oidc-issuer-url=https://appleid.apple.com",
        "--auth-request-response-mode=form_post", "--oidc-email-claim=sub",
        "--scope=openid name email", "--code-challenge-method=S256"},
       {"--skip-claims-from-profile-url"}},
      {"entra ignores the PKCE setting",
       {{"IDP_ENTRA_CODE_CHALLENGE_METHOD", "plain"}},
       {"--code-challenge-method=S256"},
       {"--code-challenge-method=plain"}},
      {"oidc takes the PKCE setting and prompt",
       with(corp, {{"IDP_CORP_CODE_CHALLENGE_METHOD", "plain"}, {"IDP_CORP_PROMPT", "consent"}}),
       {"--code-challenge-method=plain", "--prompt=consent",
        "--oidc-issuer-url=https://op.example"},
       {"--skip-claims-from-profile-url", "--auth-request-response-mode"}},
      {"oidc without PKCE setting", corp, {}, {"--code-challenge-method", "--prompt"}},
      {"openid-connect kind",
       with(corp, {{"IDP_CORP_KIND", "OpenID-Connect"}}),
       {"--provider=oidc"},
       {"--code-challenge-method"}},
      {"github sends no oidc arguments",
       gh,
       {"--provider=github", "--scope=user:email read:org"},
       {"--oidc-issuer-url", "--prompt", "--code-challenge-method"}},
      {"facebook",
       fb,
       {"--provider=facebook", "--scope=public_profile email"},
       {"--oidc-issuer-url", "--code-challenge-method", "--skip-claims"}},
      {"skip-claims false",
       {{"IDP_ENTRA_SKIP_CLAIMS_FROM_PROFILE_URL", "false"}},
       {},
       {"--skip-claims"}},
      {"skip-claims yes is false",
       {{"IDP_ENTRA_SKIP_CLAIMS_FROM_PROFILE_URL", "yes"}},
       {},
       {"--skip-claims"}},
      {"skip-claims empty keeps default",
       {{"IDP_ENTRA_SKIP_CLAIMS_FROM_PROFILE_URL", ""}},
       {"--skip-claims-from-profile-url=true"},
       {}},
      {"skip-claims TRUE on oidc",
       with(corp, {{"IDP_CORP_SKIP_CLAIMS_FROM_PROFILE_URL", "TRUE"}}),
       {"--skip-claims-from-profile-url=true"},
       {}},
      {"empty kind counts as absent",
       {{"IDP_ENTRA_KIND", ""}},
       {"--code-challenge-method=S256"},
       {}},
      {"present empty scopes hide the default", {{"IDP_ENTRA_SCOPES", ""}}, {"--scope="}, {}},
  };
  for (const auto& c : cases) {
    // Rows that set IDP_LIST supply their own credentials, so the entra defaults are added only to
    // rows that rely on the default list.
    const bool entra = std::none_of(c.settings.begin(), c.settings.end(),
                                    [](const auto& kv) { return kv.first == "IDP_LIST"; });
    const LaunchPlans p = plan_ok(c.settings, entra);
    ASSERT_EQ(p.plans.size(), 1u) << c.name;
    for (const auto& a : c.present) EXPECT_TRUE(has(p.plans[0].args, a)) << c.name << ": " << a;
    for (const auto& a : c.absent_prefixes)
      EXPECT_FALSE(has_prefix(p.plans[0].args, a)) << c.name << ": " << a;
  }
}

TEST(InstancePlans, ExtraArgsFollowPkceAndLogArgsAreSeparate) {
  // "True" is accepted for the debug switch regardless of letter case.
  const LaunchPlans p = plan_ok({{"IDP_ENTRA_EXTRA_ARGS", "--foo='a b' --bar"},
                                 {"OAUTH2_PROXY_SHOW_DEBUG_ON_ERROR", "True"}});
  const auto& a = p.plans[0].args;
  const auto pkce = std::find(a.begin(), a.end(), "--code-challenge-method=S256");
  ASSERT_NE(pkce, a.end());
  ASSERT_GE(a.end() - pkce, 3);
  // The extra arguments are shell-split with their quotes removed, and they sit right after the
  // PKCE flag and before the trusted proxies.
  EXPECT_EQ(*(pkce + 1), "--foo=a b");
  EXPECT_EQ(*(pkce + 2), "--bar");
  EXPECT_EQ(*(pkce + 3), "--trusted-proxy-ip=127.0.0.1");
  // Logging flags go to log_args, never into the plan's own arguments.
  EXPECT_EQ(p.log_args, std::vector<std::string>{"--show-debug-on-error"});

  const LaunchPlans logs =
      plan_ok({{"OAUTH2_PROXY_AUTH_LOGGING", "true"}, {"IDP_ENTRA_EXTRA_ARGS", "   "}});
  // Enabling auth logging alone produces all three logging flags, with the other two set to false.
  EXPECT_EQ(logs.log_args,
            (std::vector<std::string>{"--standard-logging=false", "--auth-logging=true",
                                      "--request-logging=false"}));

  // An unbalanced quote is fatal, and the message starts with the setting's name.
  auto unclosed = plan(make_env({{"IDP_ENTRA_EXTRA_ARGS", "--foo='a b"}}));
  ASSERT_TRUE(std::holds_alternative<std::string>(unclosed));
  EXPECT_TRUE(std::get<std::string>(unclosed).starts_with("IDP_ENTRA_EXTRA_ARGS"));
}

// A nullopt value for words means split_shell_words must reject the text.
struct WordsCase {
  const char* text;
  std::optional<std::vector<std::string>> words;
};

TEST(ShellWords, PosixSplittingWithoutExpansion) {
  using V = std::vector<std::string>;
  // POSIX-style splitting: spaces, tabs and newlines separate words. Single quotes keep everything
  // literally. Inside double quotes a backslash escapes a quote, but "\z" keeps its backslash and
  // $HOME is not expanded. A backslash-newline pair vanishes. Empty quotes make empty words, and
  // '#' does not start a comment. An open quote or a trailing backslash makes the result nullopt.
  const WordsCase cases[] = {
      {"", V{}},
      {"  a \t b\nc  ", V{"a", "b", "c"}},
      {"--foo='a b' --bar", V{"--foo=a b", "--bar"}},
      {"\"x \\\"y\\\" \\z $HOME\"", V{"x \"y\" \\z $HOME"}},
      {"'it'\\''s'", V{"it's"}},
      {"a\\ b c", V{"a b", "c"}},
      {"'' \"\"", V{"", ""}},
      {"#not-a-comment x#y", V{"#not-a-comment", "x#y"}},
      {"a\\\nb", V{"ab"}},
      {"--foo='a b", std::nullopt},
      {"\"open", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.text), c.words) << c.text;
}

}  // namespace
