// Target bases, the forwarded header map, the relay-mode rule, and the
// HTTP/1.1 relay's framing checked byte for byte against a raw upstream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "fake_transport.h"
#include "gateway/gateway_config.h"
#include "gateway/identity.h"
#include "gateway/upstream_relay.h"
#include "test_config.h"

using namespace corvane;
using corvane::testing::FakeTransport;

namespace {

using corvane::testing::config_of;
using corvane::testing::InstalledConfig;
using corvane::testing::Pairs;

TEST(TargetBase, Parsing) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* base_path;
    bool tls;
    const char* host_field;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8081", "127.0.0.1", 8081, "", false, "127.0.0.1:8081"},
      {"http://127.0.0.1:8081/app/", "127.0.0.1", 8081, "/app", false, "127.0.0.1:8081"},
      {"https://App.Example.test", "app.example.test", 443, "", true, "app.example.test"},
      {"HTTPS://h:443/a//b//", "h", 443, "/a//b", true, "h"},
      {"http://h:0/x?q=1#f", "h", 80, "/x", false, "h"},
      {"http://[::1]:9000/", "::1", 9000, "", false, "[::1]:9000"},
      {"http://user:pw@h:81", "h", 81, "", false, "h:81"},
      {"http://h:", "h", 80, "", false, "h"},
      {"https://h:80", "h", 80, "", true, "h:80"},
      {"http:///only-path", "127.0.0.1", 80, "/only-path", false, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const auto t = parse_target_base(c.url);
    ASSERT_TRUE(t.has_value()) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->base_path, c.base_path) << c.url;
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host_field(), c.host_field) << c.url;
  }
  // 65536 is one past the largest port; a sign, a negative value or a non-digit character is also
  // refused.
  for (const char* bad : {"http://h:65536", "http://h:-1", "http://h:8o", "http://h:+80"}) {
    EXPECT_FALSE(parse_target_base(bad).has_value()) << bad;
  }
}

// Hop-by-hop fields and Proxy-Authorization are dropped, and te survives only toward HTTP/2. Names
// on the strip list are removed in any case, including spellings with underscores where hyphens
// are expected. Extra headers go at the end in their own order and displace client fields with the
// same name in any case. A repeated exact name keeps its first place and last value, while a
// differently cased name stays separate.
TEST(ForwardedHeaders, StripMergeAndOrder) {
  struct Case {
    const char* what;
    HeaderList client;
    std::vector<std::string> strip;
    ExtraHeaders extra;
    bool http2;
    HeaderList expected;
  };
  const Case cases[] = {
      {"hop-by-hop fields never travel; te does to an HTTP/2 upstream",
       {{"Connection", "keep-alive"},
        {"Keep-Alive", "5"},
        {"TE", "trailers"},
        {"Upgrade", "h2c"},
        {"Proxy-Authorization", "x"},
        {"Accept", "*/*"}},
       {},
       {},
       false,
       {{"Accept", "*/*"}}},
      {"te kept for HTTP/2",
       {{"Connection", "x"}, {"te", "trailers"}},
       {},
       {},
       true,
       {{"te", "trailers"}}},
      {"identity headers in any case and spelling are stripped",
       {{"X-MS-CLIENT-PRINCIPAL", "forged"},
        {"x_forwarded_user", "eve"},
        {"X-Ms-Client-Principal-Id", "1"},
        {"X_MS_TOKEN_AAD_ID_TOKEN", "t"},
        {"X-Custom_Header", "kept"}},
       auth_headers_to_strip(),
       {},
       false,
       {{"X-Custom_Header", "kept"}}},
      {"extra headers replace same-named fields in any case, at the end",
       {{"x-forwarded-proto", "http"}, {"Host", "gw"}, {"X-FORWARDED-PROTO", "ftp"}},
       {},
       {{"X-Forwarded-Proto", "https"}, {"X-Real-IP", "1.2.3.4"}},
       false,
       {{"Host", "gw"}, {"X-Forwarded-Proto", "https"}, {"X-Real-IP", "1.2.3.4"}}},
      {"a repeated exact name keeps its first place and last value",
       {{"A", "1"}, {"B", "2"}, {"A", "3"}, {"a", "4"}},
       {},
       {},
       false,
       {{"A", "3"}, {"B", "2"}, {"a", "4"}}},
      {"identity extras come after the client's remaining fields",
       {{"Cookie", "c=1"}, {"X-MS-CLIENT-PRINCIPAL", "forged"}},
       auth_headers_to_strip(),
       {{"X-MS-CLIENT-PRINCIPAL", "real"}},
       false,
       {{"Cookie", "c=1"}, {"X-MS-CLIENT-PRINCIPAL", "real"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_forwarded_headers(c.client, c.strip, c.extra, c.http2), c.expected) << c.what;
  }
}

TEST(RelayMode, GrpcDetectionAndHttp2Rule) {
  struct Case {
    const char* enabled;
    const char* mode;
    const char* content_type;
    bool grpc;
    bool http2;
  };
  // A Content-Type beginning with application/grpc in any case counts as gRPC, including the
  // +proto and -web forms. An HTTP/2 upstream is chosen only when enabled ("true" or "1") and the
  // mode, in any case, is "all" or "grpc-only" for a gRPC request.
  const Case cases[] = {
      {"true", "grpc-only", "application/grpc+proto", true, true},
      {"true", "grpc-only", "application/json", false, false},
      {"true", "all", "text/plain", false, true},
      {"true", "disabled", "application/grpc", true, false},
      {"false", "all", "application/grpc", true, false},
      {"1", "GRPC-ONLY", "Application/GRPC-Web", true, true},
  };
  for (const auto& c : cases) {
    InstalledConfig cfg(Pairs{{"HTTP20_ENABLED", c.enabled}, {"HTTP20_PROXY_MODE", c.mode}});
    FakeTransport t("POST", "/", {{"Content-Type", c.content_type}});
    EXPECT_EQ(t._is_grpc_request(), c.grpc) << c.content_type;
    EXPECT_EQ(t._wants_http2_upstream(), c.http2) << c.enabled << ' ' << c.mode;
  }
}

// An RAII socket descriptor.
struct Fd {
  // A descriptor of -1 means none is owned and nothing is closed.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Copying is deleted so each descriptor is closed exactly once.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// One upstream exchange on a loopback port: reads the request until it is
// complete (head, then a Content-Length body or a chunked body ending in the
// last chunk), records its bytes, writes `answer` and closes.
class RawUpstream {
 public:
  // The zeroed address leaves port 0, so the kernel picks a free loopback port, which getsockname
  // reads back. The thread starts only after port_ is set, so port() and url() are valid as soon
  // as construction ends.
  explicit RawUpstream(std::string answer) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
  }
  ~RawUpstream() {
    // stop_ lets a serve that never received a connection leave its 50 ms poll loop before the
    // join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Joins the serving thread and returns what it received.
  std::string received() {
    // Joining first means serve has finished writing received_, so the read does not race with it.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // The head ends at the first blank line. A chunked body is complete once it ends with the 5-byte
  // last chunk "0\r\n\r\n", with no trailers. Otherwise the body must reach Content-Length, and a
  // head with neither field is complete by itself. Both names are matched only in the exact
  // spelling the relay is expected to send.
  static bool complete(const std::string& r) {
    const auto end = r.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = r.substr(0, end);
    const std::string body = r.substr(end + 4);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      return body.size() >= 5 && body.compare(body.size() - 5, 5, "0\r\n\r\n") == 0;
    }
    const auto cl = head.find("Content-Length: ");
    if (cl == std::string::npos) return true;
    // 16 is the length of "Content-Length: "; stoul stops at the following "\r\n", so
    // "Content-Length: 5\r\n" yields 5.
    return body.size() >= std::stoul(head.substr(cl + 16));
  }

  void serve(const std::string& answer) {
    pollfd p{listener_.fd, POLLIN, 0};
    // Wait for the relay's connection, giving up when the test ends without one.
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    // A connection pending when stop_ is seen is still served; serve returns only if none arrived.
    if (stop_ && !(p.revents & POLLIN)) return;
    Fd conn(::accept(listener_.fd, nullptr, nullptr));
    char buf[65536];
    while (!complete(received_)) {
      pollfd q{conn.fd, POLLIN, 0};
      // A 10-second wait bounds a relay that stops sending; in that case no answer is written.
      if (::poll(&q, 1, 10000) <= 0) return;
      const ssize_t n = ::read(conn.fd, buf, sizeof buf);
      // End of stream or a read error ends reading, and the answer is still sent.
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t off = 0;
    while (off < answer.size()) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process, and the loop
      // resends after partial writes.
      const ssize_t n = ::send(conn.fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }

  Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string received_;
};

// A minimal 200 whose 2-byte body "ok" is framed by Content-Length.
const std::string kOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(Http1Relay, RequestFraming) {
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    const char* base_suffix;
    HeaderList headers;
    std::vector<std::string> body;
    std::string expected;  // "{HOST}" stands for 127.0.0.1:<port>
  };
  // With a client Host, Accept-Encoding: identity comes first and the forwarded fields follow.
  // Without one, the target's host:port leads. A client Accept-Encoding is kept instead of
  // identity. A bodiless POST gets Content-Length 0 while DELETE gets none. Empty chunks are
  // skipped, since a zero-size chunk would end the body. A client body sent both chunked and with
  // Content-Length is relayed chunked, without the Content-Length.
  const Case cases[] = {
      {"GET keeps the client's Host and drops hop-by-hop fields",
       "GET",
       "/p?q=1",
       "/base/",
       {{"Host", "gw:8080"}, {"Connection", "keep-alive"}, {"TE", "trailers"}, {"X-Thing", "1"}},
       {},
       "GET /base/p?q=1 HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: gw:8080\r\n"
       "X-Thing: 1\r\n\r\n"},
      {"bodiless POST gets Content-Length 0 and a Host",
       "POST",
       "/p",
       "",
       {},
       {},
       "POST /p HTTP/1.1\r\nHost: {HOST}\r\nAccept-Encoding: identity\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"bodiless DELETE gets no Content-Length",
       "DELETE",
       "/p",
       "",
       {{"Accept-Encoding", "gzip"}},
       {},
       "DELETE /p HTTP/1.1\r\nHost: {HOST}\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"a body without Content-Length goes chunked",
       "PUT",
       "/u",
       "",
       {{"Host", "h"}},
       {"abc", "", "de"},
       "PUT /u HTTP/1.1\r\nAccept-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"
       "Host: h\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"a forwarded Content-Length stays and the bytes go unframed",
       "PATCH",
       "/u",
       "",
       {{"Host", "h"}, {"Content-Length", "5"}},
       {"ab", "cde"},
       "PATCH /u HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: h\r\nContent-Length: 5\r\n\r\n"
       "abcde"},
      {"a chunked client body never travels with the client's Content-Length",
       "POST",
       "/s",
       "",
       {{"Host", "h"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       {"abcdef"},
       "POST /s HTTP/1.1\r\nAccept-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"
       "Host: h\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawUpstream up(kOkAnswer);
    FakeTransport t(c.method, c.target, c.headers);
    t.body_chunks = c.body;
    // The "/base/" suffix joins "/p" as "/base/p" with no doubled slash. received() blocks until
    // the upstream thread has finished, so the comparison sees the whole request.
    t._proxy_to(up.url() + c.base_suffix);
    std::string expected = c.expected;
    if (auto at = expected.find("{HOST}"); at != std::string::npos) {
      expected.replace(at, 6, "127.0.0.1:" + std::to_string(up.port()));
    }
    EXPECT_EQ(up.received(), expected) << c.what;
    ASSERT_EQ(t.responses.size(), 1u) << c.what;
    EXPECT_EQ(t.only().status, 200) << c.what;
    EXPECT_EQ(t.only().body, "ok") << c.what;
  }
}

// The interim 100 response is skipped. Connection, Transfer-Encoding and Keep-Alive are removed.
// Repeated Set-Cookie fields stay separate and in order, and the chunked body reaches the client
// decoded.
TEST(Http1Relay, ResponseFieldsAndBody) {
  RawUpstream up(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 201 Created\r\nX-Up: y\r\nSet-Cookie: a=1\r\nConnection: close\r\n"
      "Set-Cookie: b=2\r\nTransfer-Encoding: chunked\r\nKeep-Alive: 5\r\n"
      "Set-Cookie: c=3\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  FakeTransport t("GET", "/", {{"Host", "h"}});
  t._proxy_to(up.url());
  ASSERT_EQ(t.responses.size(), 1u);
  EXPECT_EQ(t.only().kind, "stream");
  EXPECT_EQ(t.only().status, 201);
  const HeaderList expected{
      {"X-Up", "y"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Set-Cookie", "c=3"}};
  EXPECT_EQ(t.only().headers, expected);
  EXPECT_EQ(t.only().body, "hello world");

  // A head framed both ways (RFC 9112 §6.3) is refused rather than guessed at.
  RawUpstream ambiguous(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
      "0\r\n\r\n");
  FakeTransport t2("GET", "/", {{"Host", "h"}});
  ::testing::internal::CaptureStderr();
  t2._proxy_to(ambiguous.url());
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(t2.responses.size(), 1u);
  EXPECT_EQ(t2.only().status, 502);
}

// Each failure before a response head yields an empty 502 and a log line with a fixed prefix. The
// cases are a port with no listener, a body that overruns its declared Content-Length, and a field
// value whose CRLF would inject a forged header line.
TEST(Http1Relay, FailuresBeforeTheHeadAre502) {
  struct Case {
    const char* what;
    HeaderList headers;
    std::vector<std::string> body;
    bool upstream_up;
    const char* log_part;
  };
  const Case cases[] = {
      {"upstream down", {}, {}, false, "failed: "},
      {"body longer than its Content-Length",
       {{"Content-Length", "2"}},
       {"abcde"},
       true,
       "longer than its Content-Length"},
      {"field value with a line break",
       {{"X-Bad", "a\r\nX-MS-CLIENT-PRINCIPAL: forged"}},
       {},
       true,
       "cannot be forwarded"},
  };
  for (const auto& c : cases) {
    std::optional<RawUpstream> up;
    int port = 1;
    if (c.upstream_up) {
      up.emplace(kOkAnswer);
      port = up->port();
    } else {
      // Binding to port 0 and reading back the assigned number yields a loopback port that was
      // just free.
      Fd probe(::socket(AF_INET, SOCK_STREAM, 0));  // a port nobody listens on
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(probe.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      ::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin_port);
    }
    FakeTransport t("POST", "/x", c.headers);
    t.body_chunks = c.body;
    ::testing::internal::CaptureStderr();
    t._proxy_to("http://127.0.0.1:" + std::to_string(port));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(t.responses.size(), 1u) << c.what;
    EXPECT_EQ(t.only().kind, "empty") << c.what;
    EXPECT_EQ(t.only().status, 502) << c.what;
    const std::string line = "[app] upstream HTTP/1.1 relay to 127.0.0.1:" + std::to_string(port) +
                             " (tls=False) failed: ";
    // rfind with position 0 succeeds only when the log begins with the expected prefix.
    EXPECT_EQ(err.rfind(line, 0), 0u) << c.what << ": " << err;
    EXPECT_NE(err.find(c.log_part), std::string::npos) << c.what << ": " << err;
  }
}

// An out-of-range port throws out of _proxy_to and records no response, unlike connection
// failures, which become a 502.
TEST(Http1Relay, InvalidTargetPortEscapesToTheTransport) {
  FakeTransport t("GET", "/");
  EXPECT_THROW(t._proxy_to("http://127.0.0.1:70000"), std::invalid_argument);
  EXPECT_TRUE(t.responses.empty());
}

}  // namespace

namespace {

TEST(Http1Relay, FailureAfterTheHeadIsLoggedNotTurnedInto502) {
  // "ZZ" is not a valid chunk size, so the body breaks after the head and the first 5-byte chunk
  // have been read.
  RawUpstream up("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nZZ\r\n");
  FakeTransport t("GET", "/", {{"Host", "h"}});
  ::testing::internal::CaptureStderr();
  t._proxy_to(up.url());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The fake transport records a response only once its body is complete.
  for (const auto& r : t.responses) EXPECT_NE(r.status, 502);
  const std::string line =
      "[app] upstream HTTP/1.1 stream from 127.0.0.1:" + std::to_string(up.port()) +
      " (tls=False) failed: ";
  // The log uses the "stream from" wording, and no "relay to" line appears, because the failure
  // came after the head.
  EXPECT_EQ(err.rfind(line, 0), 0u) << err;
  EXPECT_EQ(err.find("relay to"), std::string::npos) << err;
}

}  // namespace
