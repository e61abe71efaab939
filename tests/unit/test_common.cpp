// Settings files, encodings, claims and the client principal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/claims.h"
#include "common/encoding.h"
#include "common/settings.h"
#include "common/text.h"

using namespace corvane;

namespace {

// One row of the flattening table: a TOML document, the key to look up in the result, and the
// flattened text that key must map to.
struct TomlCase {
  const char* toml;
  const char* key;
  const char* expected;  // nullptr: the key is not a setting
};

// Each value kind flattens to one string: booleans in lowercase, arrays joined by commas with no
// spaces, integers as written, floats in shortest round-trip text that keeps ".0" on whole values
// (1e3 becomes "1000.0"), and an empty string stays empty. A key under a table header is not a
// top-level setting.
TEST(SettingsFile, FlattensEachValueKind) {
  const TomlCase cases[] = {
      {"A = true", "A", "true"},
      {"A = false", "A", "false"},
      {"A = [\"entra\", \"google\"]", "A", "entra,google"},
      {"A = [1, 2]", "A", "1,2"},
      {"A = [1.5, \"x\", true]", "A", "1.5,x,true"},
      {"A = \"text with blanks\"", "A", "text with blanks"},
      {"A = -42", "A", "-42"},
      {"A = 10.0", "A", "10.0"},
      {"A = 1e3", "A", "1000.0"},
      {"A = 0.1", "A", "0.1"},
      {"A = \"\"", "A", ""},
      {"[table]\nSITE_PORT = 9000", "SITE_PORT", nullptr},
  };
  // Each row parses its own document into a fresh map, so no row can see another row's keys.
  for (const auto& c : cases) {
    SettingsMap map = flatten_toml(c.toml);
    const std::string* v = map.find(c.key);
    // Rows with a null expectation check absence: find returns a null pointer for a key that did
    // not come out as a setting.
    if (c.expected == nullptr) {
      EXPECT_EQ(v, nullptr) << c.toml;
    } else {
      // ASSERT ends this test before the next line would dereference a null result.
      ASSERT_NE(v, nullptr) << c.toml;
      EXPECT_EQ(*v, c.expected) << c.toml;
    }
  }
}

// Entries come back in file order rather than sorted, so ZETA comes before ALPHA. A table header
// such as [extra] becomes a single entry named after the table, and keys inside it are not
// settings of their own.
TEST(SettingsFile, KeepsFileOrderAndTablesAsOneEntry) {
  SettingsMap map = flatten_toml("ZETA = 1\nALPHA = 2\nMID = 3\n[extra]\nINNER = 4\n");
  std::vector<std::string> keys;
  for (const auto& e : map.entries()) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ZETA", "ALPHA", "MID", "extra"}));
  EXPECT_FALSE(map.contains("INNER"));
}

TEST(SettingsFile, InvalidTomlRaisesMissingFileIsEmpty) {
  // Malformed TOML raises ConfigError, but a path that does not exist gives an empty map instead
  // of an error, so a missing file simply adds no settings.
  EXPECT_THROW(flatten_toml("A = = 1"), ConfigError);
  EXPECT_TRUE(load_settings_file("/nonexistent/dir/config.toml").empty());
}

// Exponent form appears for 1e16 and 1e-5, with at least two exponent digits ("1e-05"). 1e15 and
// 0.0001 stay in plain notation, and whole values keep ".0".
TEST(SettingsFile, FloatsUseShortestRoundTripText) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},       {1e16, "1e+16"},
      {1e-5, "1e-05"},    {123456789012345.6, "123456789012345.6"},
      {-2.0, "-2.0"},     {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"}, {3.14159, "3.14159"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << text;
}

// With --config given more than once, in either the separate or the "=" form, the last one counts.
// Without the flag the path is empty, and a trailing --config with nothing after it sets
// missing_value.
TEST(ConfigArg, LastOneCountsAndMissingValueIsAnError) {
  EXPECT_EQ(parse_config_arg({"--config", "a.toml", "--config=b.toml"}).path, "b.toml");
  EXPECT_EQ(parse_config_arg({"--config=x", "--config", "y"}).path, "y");
  EXPECT_FALSE(parse_config_arg({"--other"}).path.has_value());
  EXPECT_TRUE(parse_config_arg({"--config"}).missing_value);
}

// setenv changes the whole process, so the test unsets its variable at the end. The CORVANE_T_
// prefix keeps these names clear of real settings.
TEST(Lookups, GatewayTakesEnvironmentThenFileThenDefault) {
  SettingsMap file;
  file.set("CORVANE_T_FILE_ONLY", "from-file");
  file.set("CORVANE_T_BOTH", "from-file");
  file.set("CORVANE_T_EMPTY_IN_FILE", "");
  setenv("CORVANE_T_BOTH", "", 1);  // an empty environment value still wins
  LayeredSettings s(file);
  EXPECT_EQ(s.cfg("CORVANE_T_FILE_ONLY", "d"), "from-file");
  EXPECT_EQ(s.cfg("CORVANE_T_BOTH", "d"), "");
  // An empty value in the file is also returned as it is, instead of falling through to the
  // default "d".
  EXPECT_EQ(s.cfg("CORVANE_T_EMPTY_IN_FILE", "d"), "");
  EXPECT_EQ(s.cfg("CORVANE_T_MISSING", "d"), "d");
  // EXPECT failures do not stop the test, so this cleanup still runs when a check above fails.
  unsetenv("CORVANE_T_BOTH");
}

// merge_launcher_env starts from the file map and lets the environment override only some names.
// SITE_PORT from the environment replaces 9000 with 9100. VERBOSE keeps the file's "false"
// although the environment says "true". An IDP_ name is added even though the file lacks it.
TEST(Lookups, LauncherTakesFileThenPrefixedEnvironmentOnly) {
  SettingsMap file;
  file.set("SITE_PORT", "9000");
  file.set("VERBOSE", "false");
  setenv("SITE_PORT", "9100", 1);
  setenv("VERBOSE", "true", 1);
  setenv("IDP_CORVANE_T_KIND", "oidc", 1);
  SettingsMap merged = merge_launcher_env(file);
  EXPECT_EQ(merged.get("SITE_PORT"), "9100");
  EXPECT_EQ(merged.get("VERBOSE"), "false");
  EXPECT_EQ(merged.get("IDP_CORVANE_T_KIND"), "oidc");
  // With a second argument, get returns that fallback for a key that is absent.
  EXPECT_EQ(merged.get("MISSING", "dflt"), "dflt");
  unsetenv("SITE_PORT");
  unsetenv("VERBOSE");
  unsetenv("IDP_CORVANE_T_KIND");
}

// encode_return_path leaves path and query punctuation, unreserved characters and existing percent
// escapes unchanged. It percent-encodes a space, '#' and every byte of non-ASCII UTF-8, using
// uppercase hex.
TEST(Encoding, ReturnPathKeepsSafeCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/orders?x=1&y=2", "/orders?x=1&y=2"},
      {"/a b#c", "/a%20b%23c"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/already%20encoded", "/already%20encoded"},
      {"/x~y_z.-", "/x~y_z.-"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_return_path(in), out) << in;
}

// Unlike the return-path encoder, form_encode escapes '/', '?', '=' and '%' as well, so an already
// encoded "%2F" becomes "%252F". A space becomes '+', and '~' is left alone.
TEST(Encoding, FormEncodeAndDecode) {
  EXPECT_EQ(form_encode("/.auth/provider_logout/entra?post_logout_redirect_uri=%2F"),
            "%2F.auth%2Fprovider_logout%2Fentra%3Fpost_logout_redirect_uri%3D%252F");
  EXPECT_EQ(form_encode("a b~"), "a+b~");
  // '+' decodes to a space, and percent escapes decode to their bytes.
  EXPECT_EQ(form_decode("a+b%2Fc"), "a b/c");
  EXPECT_EQ(form_decode("%FF"), "\xEF\xBF\xBD");     // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(form_decode("%E2%82"), "\xEF\xBF\xBD");  // a truncated sequence is one U+FFFD
  // A '%' without two hex digits after it is kept literally instead of failing.
  EXPECT_EQ(form_decode("100%"), "100%");
  // parse_query drops the empty piece between "&&" and gives a bare key an empty value. It keeps
  // repeated keys as separate pairs in arrival order and decodes values, which leaves four pairs:
  // a, b, a, c.
  auto pairs = parse_query("a=1&&b&a=2&c=x%3Dy");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[3].second, "x=y");
}

// The same two bytes give '+' and '/' in the standard alphabet and '-' and '_' in the URL
// alphabet. Both encoders pad with '='.
TEST(Encoding, Base64BothAlphabets) {
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8=");
  EXPECT_EQ(base64_decode("+/8="), "\xfb\xff");
  EXPECT_EQ(base64_decode("+/\n8="), "\xfb\xff");  // outside the alphabet: skipped
  EXPECT_FALSE(base64_decode("+/8").has_value());  // wrong padding
  EXPECT_EQ(base64url_decode("-_8="), "\xfb\xff");
  // All five of <, >, ", ' and & are replaced, and the single quote becomes &#x27;.
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
}

// Base64url of a JSON payload, without padding, in a three-part token.
std::string token_with_payload(const std::string& json) {
  // The decoder reads only the middle part, so "h" and "s" only fill the header and signature
  // places.
  std::string b64 = base64url_encode(json);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  // The padding is stripped above because JWT segments carry none.
  return "h." + b64 + ".s";
}

// claim_text gives the text a claim value takes in the principal. Strings lose their quotes,
// integers stay as digits, and whole floats keep ".0". true, false and null become True, False and
// None. Array elements are converted by the same rule and joined with commas, and an empty array
// gives "".
TEST(Claims, ClaimTextRules) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("text")", "text"},
      {"42", "42"},
      {"-7", "-7"},
      {"1e3", "1000.0"},
      {"2.5", "2.5"},
      {"true", "True"},
      {"false", "False"},
      {"null", "None"},
      {R"(["a", "b"])", "a,b"},
      {"[]", ""},
      {R"([1, true, null])", "1,True,None"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(claim_text(Json::parse(json)), text) << json;
}

// A payload counts only if it is a JSON object inside exactly three dot-separated parts. An array
// payload, four parts, an empty token or an undecodable middle part each give an empty result
// rather than an error. Dumped keys keep arrival order, so "b" stays before "a".
TEST(Claims, DecodesOnlyThreePartTokensWithObjectPayloads) {
  EXPECT_EQ(decode_jwt_claims(token_with_payload(R"({"b":1,"a":2})")).dump(), R"({"b":1,"a":2})");
  EXPECT_TRUE(decode_jwt_claims(token_with_payload("[1,2]")).empty());
  EXPECT_TRUE(decode_jwt_claims("a.b.c.d").empty());
  EXPECT_TRUE(decode_jwt_claims("").empty());
  EXPECT_TRUE(decode_jwt_claims("a.%%%.c").empty());
}

// Integers wider than 64 bits keep their exact digits instead of turning into floats, and so does
// 18446744073709551615, the largest unsigned 64-bit value. Large floats use exponent form, so
// 100000000000000000000.0 prints as 1e+20 rather than with ".0".
TEST(Claims, IntegersBeyondSixtyFourBitsKeepTheirDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"n": 123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"n": -98765432109876543210})", "-98765432109876543210"},
      {R"({"n": 18446744073709551615})", "18446744073709551615"},
      {R"({"n": [1, 99999999999999999999]})", "1,99999999999999999999"},
      {R"({"n": 1.5e300})", "1.5e+300"},
      {R"({"n": 100000000000000000000.0})", "1e+20"},
  };
  for (const auto& [payload, text] : cases) {
    const Json claims = decode_jwt_claims(token_with_payload(payload));
    ASSERT_TRUE(claims.contains("n")) << payload;
    EXPECT_EQ(claim_text(claims["n"]), text) << payload;
  }
}

// The expected strings pin the exact encoded bytes of the principal, so any change in key order,
// separators, escaping or padding shows up here.
TEST(Claims, PrincipalGoldenBytes) {
  EXPECT_EQ(compute_client_principal("alice", "alice@example.com", "aad", "preferred_username"),
            "eyJhdXRoX3R5cCI6ImFhZCIsIm5hbWVfdHlwIjoicHJlZmVycmVkX3VzZXJuYW1lIiwicm9sZV90eXAiOiJyb2"
            "xlcyIsImNsYWltcyI6W3sidHlwIjoicHJlZmVycmVkX3VzZXJuYW1lIiwidmFsIjoiYWxpY2UifSx7InR5cCI6"
            "ImVtYWlscyIsInZhbCI6ImFsaWNlQGV4YW1wbGUuY29tIn0seyJ0eXAiOiJuYW1lIiwidmFsIjoiYWxpY2VAZX"
            "hhbXBsZS5jb20ifV19");
  // Letters beyond ASCII are written as UTF-8, not escaped.
  EXPECT_EQ(compute_client_principal("Zo\xC3\xAB \xC3\x9Cnal", "", "oidc", "sub"),
            "eyJhdXRoX3R5cCI6Im9pZGMiLCJuYW1lX3R5cCI6InN1YiIsInJvbGVfdHlwIjoicm9sZXMiLCJjbGFpbXMiOl"
            "t7InR5cCI6InN1YiIsInZhbCI6Ilpvw6sgw5xuYWwifSx7InR5cCI6Im5hbWUiLCJ2YWwiOiJab8OrIMOcbmFs"
            "In1dfQ==");
  // The payload holds one claim of each JSON kind: string, boolean, array, integer, whole float
  // and null. Their texts in the principal therefore follow the claim_text rules above.
  std::string token = token_with_payload(
      R"({"sub": "u1", "email_verified": true, "amr": ["pwd", "mfa"], "exp": 1700000000, "ratio": 1000.0, "nothing": null})");
  EXPECT_EQ(
      compute_client_principal("u1", "u1@x.io", "google", "email", token),
      "eyJhdXRoX3R5cCI6Imdvb2dsZSIsIm5hbWVfdHlwIjoiZW1haWwiLCJyb2xlX3R5cCI6InJvbGVzIiwiY2xhaW"
      "1zIjpbeyJ0eXAiOiJzdWIiLCJ2YWwiOiJ1MSJ9LHsidHlwIjoiZW1haWxfdmVyaWZpZWQiLCJ2YWwiOiJUcnVl"
      "In0seyJ0eXAiOiJhbXIiLCJ2YWwiOiJwd2QsbWZhIn0seyJ0eXAiOiJleHAiLCJ2YWwiOiIxNzAwMDAwMDAwIn"
      "0seyJ0eXAiOiJyYXRpbyIsInZhbCI6IjEwMDAuMCJ9LHsidHlwIjoibm90aGluZyIsInZhbCI6Ik5vbmUifV19");
  // With both name and email empty, no principal is produced: the result is an empty string
  // instead of an encoded object.
  EXPECT_EQ(compute_client_principal("", "", "aad", "preferred_username"), "");
}

// decode_principal reverses compute_client_principal, and the first claim's value is the name
// passed in. An empty input, base64 that is not JSON, and input with bad padding each give no
// value.
TEST(Claims, DecodePrincipalRoundTripsAndRejectsGarbage) {
  std::string p = compute_client_principal("bob", "", "github", "login");
  auto decoded = decode_principal(p);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded)["claims"][0]["val"], "bob");
  EXPECT_FALSE(decode_principal("").has_value());
  EXPECT_FALSE(decode_principal("bm90IGpzb24=").has_value());  // "not json"
  EXPECT_FALSE(decode_principal("abc").has_value());           // wrong padding
}

// Each invalid byte becomes one U+FFFD. A stray continuation byte gives one, and the three bytes
// of an encoded surrogate give three. The overlong pair C0 AF fails is_valid_utf8. parse_int
// accepts surrounding spaces and a single leading '+', and rejects any other character.
TEST(Text, Utf8Sanitizing) {
  EXPECT_EQ(sanitize_utf8("ok\xC3\xA9"), "ok\xC3\xA9");
  EXPECT_EQ(sanitize_utf8("a\x80z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_EQ(parse_int(" 5000 "), 5000);
  EXPECT_FALSE(parse_int("50a0").has_value());
  EXPECT_FALSE(parse_int("+-5").has_value());
  EXPECT_EQ(parse_int("+5"), 5);
}

}  // namespace
