// The WebSocket relay's preparation: handshake fields, request, status word.
#include <gtest/gtest.h>

#include "gateway/websocket_relay.h"

namespace corvane {
namespace {

struct FieldsCase {
  const char* name;
  HeaderList client;
  ExtraHeaders extra;
  bool extended_connect;
  HeaderList expected;  // a generated key is checked apart
};

class HandshakeFields : public ::testing::TestWithParam<FieldsCase> {};

// With extended CONNECT and no client key, a generated Sec-WebSocket-Key is appended last. Its
// value is not fixed here, so only its 24-character length is checked, and it is removed before
// the rest is compared.
TEST_P(HandshakeFields, BuildsTheForwardedMap) {
  const FieldsCase& c = GetParam();
  HeaderList got = build_websocket_handshake_fields(c.client, c.extra, c.extended_connect);
  if (c.extended_connect && !has_header(c.client, "sec-websocket-key")) {
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().first, "Sec-WebSocket-Key");
    EXPECT_EQ(got.back().second.size(), 24u);
    got.pop_back();
  }
  EXPECT_EQ(got, c.expected);
}

// Identity fields are dropped in both dash and underscore spellings, while Connection and Upgrade
// stay. An extra header replaces client fields of any letter case and goes last, and a repeated
// client name keeps only its last value. Extended CONNECT puts Connection and Upgrade first.
INSTANTIATE_TEST_SUITE_P(
    WebSocket, HandshakeFields,
    ::testing::Values(FieldsCase{"hop_by_hop_kept_identity_dropped",
                                 {{"Host", "h"},
                                  {"Connection", "Upgrade"},
                                  {"Upgrade", "websocket"},
                                  {"X-MS-CLIENT-PRINCIPAL", "forged"},
                                  {"X_MS_CLIENT_PRINCIPAL_ID", "forged"},
                                  {"Sec-WebSocket-Key", "k"}},
                                 {},
                                 false,
                                 {{"Host", "h"},
                                  {"Connection", "Upgrade"},
                                  {"Upgrade", "websocket"},
                                  {"Sec-WebSocket-Key", "k"}}},
                      FieldsCase{"extra_replaces_any_case",
                                 {{"x-real-ip", "6.6.6.6"}, {"A", "1"}, {"A", "2"}},
                                 {{"X-Real-IP", "10.0.0.1"}},
                                 false,
                                 {{"A", "2"}, {"X-Real-IP", "10.0.0.1"}}},
                      FieldsCase{"extended_connect_adds_upgrade_fields_and_key",
                                 {{"Host", "h"}, {"sec-websocket-version", "13"}},
                                 {},
                                 true,
                                 {{"Connection", "Upgrade"},
                                  {"Upgrade", "websocket"},
                                  {"Host", "h"},
                                  {"sec-websocket-version", "13"}}},
                      FieldsCase{"extended_connect_keeps_client_key",
                                 {{"sec-websocket-key", "client"}},
                                 {},
                                 true,
                                 {{"Connection", "Upgrade"},
                                  {"Upgrade", "websocket"},
                                  {"sec-websocket-key", "client"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// With the Latin-1 flag set, each multi-byte UTF-8 character in a value is written as one byte,
// and a character with no Latin-1 byte makes the whole result nullopt. With the flag off, bytes
// are written as given. The whole request comes back as one string, ready for a single write.
TEST(WebSocketHandshake, OneWriteWithLatin1Fields) {
  EXPECT_EQ(
      build_websocket_handshake("GET", "/ws?a=1", {{"Host", "h"}, {"X", "caf\xc3\xa9"}}, true),
      std::optional<std::string>("GET /ws?a=1 HTTP/1.1\r\nHost: h\r\nX: caf\xe9\r\n\r\n"));
  EXPECT_EQ(build_websocket_handshake("GET", "/", {{"X", "\xe2\x82\xac"}}, true), std::nullopt);
  EXPECT_EQ(build_websocket_handshake("GET", "/", {{"X", "\xe9"}}, false),
            std::optional<std::string>("GET / HTTP/1.1\r\nX: \xe9\r\n\r\n"));
}

// The word is the token after the first space. No space gives nullopt, two spaces in a row give an
// empty word, and the word is not required to be numeric.
TEST(WebSocketHandshake, StatusWord) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket", "101"},
      {"HTTP/1.1 403 Forbidden", "403"},
      {"HTTP/1.1 abc", "abc"},
      {"HTTP/1.1", std::nullopt},
      {"HTTP/1.1  101", ""},
  };
  for (const auto& [head, expected] : cases)
    EXPECT_EQ(websocket_status_word(head), expected) << head;
}

}  // namespace
}  // namespace corvane
