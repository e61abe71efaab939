// Launcher configuration services and command line: cookie secret rewriting,
// masking, the verbose listing, the CA bundle check and option parsing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/settings.h"
#include "launcher/config_services.h"
#include "launcher/launcher_exit.h"
#include "launcher/launcher_options.h"

using namespace corvane;

namespace {

namespace fs = std::filesystem;
constexpr const char* LINE = "OAUTH2_PROXY_COOKIE_SECRET = \"S3CR3T\"";

struct PlaceCase {
  const char* name;
  std::string before;
  std::optional<std::string> after;
};

TEST(CookieSecret, PlacesTheSecretLine) {
  const std::string L = LINE;
  // Each row feeds the old file text to place_cookie_secret with secret "S3CR3T". An existing
  // top-level key line is replaced in place, whatever its spacing, quoting, indentation or
  // trailing comment, and its CRLF ending is kept. Otherwise the line is added before the first
  // "[table]" header, or at the end: a blank line follows a final "\n", a lone "\n" is added when
  // there is none, and empty input becomes "\n" + LINE + "\n". A key with a longer name, or inside
  // a table, does not count as the setting.
  const PlaceCase cases[] = {
      {"no file: empty line then the secret", "", "\n" + L + "\n"},
      {"empty value replaced in place", "A = 1\nOAUTH2_PROXY_COOKIE_SECRET = \"\"\nB = 2\n",
       "A = 1\n" + L + "\nB = 2\n"},
      {"odd spacing and trailing comment", "OAUTH2_PROXY_COOKIE_SECRET=''   # old\nB = 2",
       L + "\nB = 2"},
      {"appended after one line break", "A = 1\n", "A = 1\n\n" + L + "\n"},
      {"file without final line break", "A = 1", "A = 1\n" + L + "\n"},
      {"longer key is not the key", "OAUTH2_PROXY_COOKIE_SECRET_FILE = \"x\"\n",
       "OAUTH2_PROXY_COOKIE_SECRET_FILE = \"x\"\n\n" + L + "\n"},
      {"CRLF line kept", "OAUTH2_PROXY_COOKIE_SECRET = \"\"\r\nA = 1\r\n", L + "\r\nA = 1\r\n"},
      {"indented top-level key replaced", "  OAUTH2_PROXY_COOKIE_SECRET = \"\"\n", L + "\n"},
      {"blank after = never reaches the next line", "OAUTH2_PROXY_COOKIE_SECRET =\nA = 1\n",
       L + "\nA = 1\n"},
      {"stays top-level before the first table", "A = 1\n[extra]\nX = 2\n",
       "A = 1\n" + L + "\n[extra]\nX = 2\n"},
      {"a key inside a table is not the setting", "[extra]\nOAUTH2_PROXY_COOKIE_SECRET = \"\"\n",
       L + "\n[extra]\nOAUTH2_PROXY_COOKIE_SECRET = \"\"\n"},
      {"quoted key cannot be rewritten", "\"OAUTH2_PROXY_COOKIE_SECRET\" = \"\"\n", std::nullopt},
  };
  // The case name is streamed into each expectation so a failing row can be told apart from the
  // others in the loop.
  for (const auto& c : cases) EXPECT_EQ(place_cookie_secret(c.before, "S3CR3T"), c.after) << c.name;
}

// Gives each test a directory under the system temp path, named with the process id so concurrent
// runs do not share files. SetUp creates the directory but not config.toml, so a test starts with
// no file unless it writes one. TearDown deletes the directory and everything in it.
class CookieSecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-secret-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "config.toml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the whole current content of config.toml as one string, so a test can compare the file
  // byte for byte.
  std::string read() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  std::string path_;
};

// With no value in env, _ensure_cookie_secret generates a secret, puts it into env and writes a
// new file. A 24-character value ending in "==" is the standard base64 length for 16 bytes: six
// groups of four characters, with the last group holding one byte and two padding signs.
TEST_F(CookieSecretFile, CreatesOwnerOnlyFileAndNeverPrintsTheSecret) {
  SettingsMap env;
  testing::internal::CaptureStdout();
  _ensure_cookie_secret(env, path_);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string secret = env.get("OAUTH2_PROXY_COOKIE_SECRET");
  EXPECT_EQ(secret.size(), 24u);
  EXPECT_TRUE(secret.ends_with("=="));
  EXPECT_EQ(
      out,
      "[start] OAUTH2_PROXY_COOKIE_SECRET was not set \u2014 generated and saved to config.toml\n");
  // The notice on stdout must not leak the generated value.
  EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(read(), "\nOAUTH2_PROXY_COOKIE_SECRET = \"" + secret + "\"\n");
  // A newly created file must be readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file now round-trips through the settings reader.
  EXPECT_EQ(load_settings_file(path_).get("OAUTH2_PROXY_COOKIE_SECRET"), secret);
}

// A non-empty value already in env wins. Nothing is printed, env keeps "from-env" and the file is
// left untouched, even though it holds a different value.
TEST_F(CookieSecretFile, ExistingValueOrRewrite) {
  std::ofstream(path_) << "IDP_LIST = \"entra\"\nOAUTH2_PROXY_COOKIE_SECRET = \"from-file\"\n";
  ::chmod(path_.c_str(), 0644);
  SettingsMap env;
  env.set("OAUTH2_PROXY_COOKIE_SECRET", "from-env");
  testing::internal::CaptureStdout();
  _ensure_cookie_secret(env, path_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(env.get("OAUTH2_PROXY_COOKIE_SECRET"), "from-env");
  EXPECT_EQ(read(), "IDP_LIST = \"entra\"\nOAUTH2_PROXY_COOKIE_SECRET = \"from-file\"\n");

  // An empty value (for example from the environment) hides the file's one.
  env.set("OAUTH2_PROXY_COOKIE_SECRET", "");
  // The empty value is treated as unset: a new secret is generated, and the file's existing line
  // is rewritten in place while the IDP_LIST line stays.
  testing::internal::CaptureStdout();
  _ensure_cookie_secret(env, path_);
  // The output is not checked here, but GetCapturedStdout still has to be called to end the
  // capture started above.
  testing::internal::GetCapturedStdout();
  const std::string secret = env.get("OAUTH2_PROXY_COOKIE_SECRET");
  EXPECT_EQ(read(), "IDP_LIST = \"entra\"\nOAUTH2_PROXY_COOKIE_SECRET = \"" + secret + "\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // an existing file keeps its mode
}

// The table records the names is_secret_key must mask. Matching ignores letter case ("MY_ApiKey"),
// and "PRIVATEKEY" with no underscore also counts. A name that only contains KEY, such as
// TLS_KEY_FILE, is not masked, and neither is the hyphenated "API-KEY".
TEST(VerboseListing, MasksSecretsAndSortsByName) {
  struct Case {
    const char* name;
    bool masked;
  };
  const Case cases[] = {
      {"IDP_ENTRA_CLIENT_SECRET", true},
      {"OAUTH2_PROXY_COOKIE_SECRET", true},
      {"MY_ApiKey", true},
      {"SERVICE_API_KEY", true},
      {"DB_PASSWORD", true},
      {"GITHUB_TOKEN", true},
      {"TLS_PRIVATE_KEY", true},
      {"X_PRIVATEKEY", true},
      {"AZ_CREDENTIALS", true},
      {"PASSPHRASE_X", true},
      {"HASH_SALT", true},
      {"JWT_SIGNING_KEY", true},
      {"TLS_KEY_FILE", false},
      {"API-KEY", false},
      {"SITE_PORT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_key(c.name), c.masked) << c.name;

  // The keys are set out of order on purpose. The listing must come out sorted by name, with the
  // secret's value replaced by "***" and the config path printed exactly as it was passed.
  SettingsMap env;
  env.set("SITE_PORT", "8080");
  env.set("IDP_ENTRA_CLIENT_SECRET", "hunter2");
  env.set("APP_UPSTREAM", "http://localhost:3000");
  testing::internal::CaptureStdout();
  _print_verbose_config(env, "conf/dev.toml");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[start] Config file : conf/dev.toml\n"
            "[start] --- Resolved configuration (secrets masked) ---\n"
            "[start]   APP_UPSTREAM = http://localhost:3000\n"
            "[start]   IDP_ENTRA_CLIENT_SECRET = ***\n"
            "[start]   SITE_PORT = 8080\n"
            "[start] ---\n");
}

TEST(OutboundTrust, CaBundleChecks) {
  // An empty path means no bundle is configured, and the call returns nullopt instead of failing.
  EXPECT_EQ(_configure_ssl(""), std::nullopt);
  try {
    _configure_ssl("/nonexistent/ca.pem");
    // This line runs only if _configure_ssl returned without throwing a LauncherExit.
    ADD_FAILURE() << "expected a fatal error";
  } catch (const LauncherExit& e) {
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.message, "SSL_CA_BUNDLE file not found: /nonexistent/ca.pem");
  }
  // A file that exists but holds no certificate must also be fatal. The file name includes the
  // process id so parallel runs do not collide.
  const auto junk = fs::temp_directory_path() / ("corvane-junk-ca-" + std::to_string(::getpid()));
  std::ofstream(junk) << "not a certificate\n";
  EXPECT_THROW(_configure_ssl(junk.string()), LauncherExit);
  fs::remove(junk);
}

// One command line and its expected result. The option fields are compared only when neither help
// nor an error is expected.
struct ArgsCase {
  std::vector<std::string> args;
  bool help;
  bool error;
  std::optional<std::string> config;
  bool verbose;
  std::optional<std::string> upstream;
};

// The rows cover these rules. A later --config overrides an earlier one, and values are kept
// verbatim, including an empty string and trailing slashes. Help wins over an unknown argument. A
// missing value, or a value that is itself an option ("-v", "--"), is an error, but "-1", "-x y"
// and a lone "-" are taken as values. A unique prefix of a long name is accepted. A flag given
// "=value" is rejected, and "--configure" is not a prefix, so it is unknown.
TEST(LauncherOptions, ParsesAndRejects) {
  const ArgsCase cases[] = {
      {{}, false, false, std::nullopt, false, std::nullopt},
      {{"--config", "conf/dev.toml", "-v"}, false, false, "conf/dev.toml", true, std::nullopt},
      {{"--config=a.toml", "--config", "b.toml"}, false, false, "b.toml", false, std::nullopt},
      {{"--verbose", "--app-upstream", "http://localhost:3000///"},
       false,
       false,
       std::nullopt,
       true,
       "http://localhost:3000///"},
      {{"--app-upstream=http://x"}, false, false, std::nullopt, false, "http://x"},
      {{"--config", ""}, false, false, "", false, std::nullopt},
      {{"--help"}, true, false, std::nullopt, false, std::nullopt},
      {{"-h", "--bogus"}, true, false, std::nullopt, false, std::nullopt},
      {{"-v", "--run-app"}, false, true, std::nullopt, true, std::nullopt},
      {{"--config"}, false, true, std::nullopt, false, std::nullopt},
      {{"--config", "-v"}, false, true, std::nullopt, false, std::nullopt},
      {{"stray"}, false, true, std::nullopt, false, std::nullopt},
      {{"--verbose=yes"}, false, true, std::nullopt, false, std::nullopt},
      // Unambiguous abbreviations of the long names, as common parsers take them.
      {{"--conf", "a.toml", "--verb", "--app=http://x/"},
       false,
       false,
       "a.toml",
       true,
       "http://x/"},
      {{"--h"}, true, false, std::nullopt, false, std::nullopt},
      {{"--verb=1"}, false, true, std::nullopt, false, std::nullopt},
      {{"--configure", "x"}, false, true, std::nullopt, false, std::nullopt},
      // Bundled short flags.
      {{"-vv"}, false, false, std::nullopt, true, std::nullopt},
      {{"-vh"}, true, false, std::nullopt, false, std::nullopt},
      {{"-vx"}, false, true, std::nullopt, false, std::nullopt},
      // Values that begin with "-" but are no option: a negative number, a
      // word holding a blank, a lone "-".
      {{"--config", "-1"}, false, false, "-1", false, std::nullopt},
      {{"--app-upstream", "-x y"}, false, false, std::nullopt, false, "-x y"},
      {{"--config", "-"}, false, false, "-", false, std::nullopt},
      {{"--config", "--"}, false, true, std::nullopt, false, std::nullopt},
      {{"--", "-v"}, false, true, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const ParsedCommandLine p = parse_launcher_args(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(p.help, c.help) << joined;
    // An error is signalled only by a non-empty error text.
    EXPECT_EQ(!p.error.empty(), c.error) << joined;
    // When help or an error is reported, the options are not defined, so the loop skips them.
    if (c.error || c.help) continue;
    EXPECT_EQ(p.options.config, c.config) << joined;
    EXPECT_EQ(p.options.verbose, c.verbose) << joined;
    EXPECT_EQ(p.options.app_upstream, c.upstream) << joined;
  }
  // The exact wording: every unrecognized argument, joined by spaces, and the abbreviation "--app"
  // expanded to the full option name in the message.
  EXPECT_EQ(parse_launcher_args({"--run-app", "x"}).error, "unrecognized arguments: --run-app x");
  EXPECT_EQ(parse_launcher_args({"-vx"}).error,
            "argument --verbose/-v: ignored explicit argument 'x'");
  EXPECT_EQ(parse_launcher_args({"--app"}).error, "argument --app-upstream: expected one argument");
  // The help text is checked only by substrings, so its layout and order can change without
  // breaking this test.
  const std::string help = launcher_help();
  for (const char* text :
       {"Corvane Emulator", "--config PATH", "Path to config.toml", "--verbose, -v",
        "Print all resolved configuration values (secrets masked)", "--app-upstream URL",
        "Override APP_UPSTREAM (e.g. http://localhost:3000)"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

}  // namespace
