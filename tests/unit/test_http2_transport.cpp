// The HTTP/2 server transport, driven over a socketpair by an nghttp2 client.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "gateway/http2_transport.h"
#include "net/http2_session.h"
#include "test_http2_client.h"

namespace corvane {
namespace {

using testing::H2Response;
using testing::H2TestClient;
using namespace std::chrono_literals;

// A one-shot gate that a stream thread waits on, with a deadline.
class Gate {
 public:
  // The flag is set under the lock before notifying, so a waiter cannot miss it. All waiters are
  // released, and any later wait returns at once.
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns true once open has been called, or false if limit passes first. wait(0ms) just reports
  // whether the gate is open, which pump_until conditions rely on.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

using Action = std::function<void(Http2StreamHandler&)>;

// Stream threads share the connection; once they have all returned, the
// test's is the only reference left. Waits for that, with a deadline, so no
// stream thread outlives the state a test lent it.
void wait_streams_done(const std::shared_ptr<net::Http2Connection>& conn) {
  // Spins with yield instead of sleeping. If a stream thread still holds the connection after 10
  // seconds, the expectation fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (conn.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(conn.use_count(), 1);
}

// A server connection on one end of a socketpair whose streams run `action`
// through an Http2StreamHandler; the test drives the other end.
class ServerPair {
 public:
  // The stream callback captures this, so finished_ and the pair must outlive every stream thread,
  // which the destructor waits for. Each stream gets its own handler, built from the raw headers
  // and the inbound queue the connection passes in.
  explicit ServerPair(Action action, bool connect_protocol = true, bool auto_window = true) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_stream_ = net::make_plain_stream(fds[0]);
    client_ = std::make_unique<H2TestClient>(fds[1], auto_window);
    conn_ = net::Http2Connection::create(
        *server_stream_,
        [action = std::move(action), this](net::Http2Connection& conn, std::int32_t id,
                                           net::RawHeaders raw,
                                           std::shared_ptr<net::InboundQueue> inbound) {
          Http2StreamHandler handler(conn, id, build_http2_request_head(raw), std::move(inbound));
          action(handler);
          // Counted only after action returns; an action that throws leaves finished_ unchanged.
          ++finished_;
        },
        connect_protocol);
    // run() blocks reading the server socket until the connection ends. The gate lets tests and
    // the destructor wait for that with a deadline.
    reader_ = std::thread([this] {
      conn_->run();
      run_ended_.open();
    });
  }
  ~ServerPair() {
    // Closing the client end is what makes run() see the connection end; without it, the wait
    // below would time out and join would block.
    client_->close_socket();
    run_ended_.wait();
    reader_.join();
    // Checked last, after the reader thread has returned, so only stream threads can still hold a
    // reference.
    wait_streams_done(conn_);
  }
  H2TestClient& client() { return *client_; }
  net::Http2Connection& conn() { return *conn_; }
  bool wait_run_ended() { return run_ended_.wait(); }
  int finished() const { return finished_.load(); }

 private:
  net::StreamPtr server_stream_;
  std::unique_ptr<H2TestClient> client_;
  std::shared_ptr<net::Http2Connection> conn_;
  std::thread reader_;
  Gate run_ended_;
  std::atomic<int> finished_{0};
};

// get sends no body, so END_STREAM rides on its headers; post is used with a body or with an open
// stream.
HeaderList get(std::string path, std::string authority = "localhost:8080") {
  return {{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", path}};
}
HeaderList post(std::string path) {
  return {{":method", "POST"}, {":scheme", "http"}, {":authority", "x"}, {":path", path}};
}

// --- settings --------------------------------------------------------------

class ConnectProtocolSetting : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectProtocolSetting, AnnouncedExactlyWhenEnabled) {
  ServerPair pair([](Http2StreamHandler&) {}, GetParam());
  auto& c = pair.client();
  c.ping();
  // The server queues its SETTINGS before reading anything, so they have
  // all arrived once the PING is acknowledged.
  ASSERT_TRUE(c.pump_until([&] {
    for (const auto& f : c.frames()) {
      if (f.type == NGHTTP2_PING && (f.flags & NGHTTP2_FLAG_ACK)) return true;
    }
    return false;
  }));
  // 1 exactly when the pair was built with connect_protocol true, and 0 otherwise.
  EXPECT_EQ(c.remote_setting(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL), GetParam() ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(Http2, ConnectProtocolSetting, ::testing::Bool());

// --- response primitives ---------------------------------------------------

struct PrimitiveCase {
  const char* name;
  Action action;
  std::string status;
  HeaderList headers;
  std::string body;
  HeaderList trailers;
};

class ResponsePrimitives : public ::testing::TestWithParam<PrimitiveCase> {};

// Every case sends a GET and waits for END_STREAM. No case may end on the first header block, so
// even an empty response carries an empty DATA frame or trailers after it.
TEST_P(ResponsePrimitives, SendsHeadBodyAndEndAsExpected) {
  const PrimitiveCase& pc = GetParam();
  ServerPair pair(pc.action);
  auto& c = pair.client();
  const auto id = c.request(get("/"));
  ASSERT_TRUE(c.pump_until([&] { return c.response(id).ended; }));
  const H2Response& r = c.response(id);
  EXPECT_EQ(r.status, pc.status);
  EXPECT_EQ(r.headers, pc.headers);
  EXPECT_EQ(r.body, pc.body);
  EXPECT_EQ(r.trailers, pc.trailers);
  EXPECT_FALSE(r.end_on_first_headers);
  if (pc.trailers.empty()) {
    EXPECT_TRUE(r.end_on_empty_data);
  }
}

std::vector<PrimitiveCase> primitive_cases() {
  return {
      {"empty_with_extra_fields",
       [](Http2StreamHandler& h) {
         // The received names come back lowercased, with order and values kept.
         h._send_empty(401, {{"WWW-Authenticate", "Bearer"}, {"Content-Type", "application/grpc"}});
       },
       "401",
       {{"www-authenticate", "Bearer"}, {"content-type", "application/grpc"}},
       "",
       {}},
      {"text",
       [](Http2StreamHandler& h) { h._send_text("h\xc3\xa9llo", 201); },
       "201",
       {{"content-type", "text/plain; charset=utf-8"}},
       "h\xc3\xa9llo",
       {}},
      {"json",
       [](Http2StreamHandler& h) {
         // The expected text shows the layout: a space after each colon and each comma.
         h._send_json(Json{{"a", 1}, {"b", "x"}});
       },
       "200",
       {{"content-type", "application/json; charset=utf-8"}, {"cache-control", "no-store"}},
       "{\"a\": 1, \"b\": \"x\"}",
       {}},
      {"redirect_with_cookies",
       [](Http2StreamHandler& h) {
         h._redirect("/next", 302, {"a=1", "b=2"});
       },
       "302",
       {{"location", "/next"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}},
       "",
       {}},
      {"raw_drops_content_length",
       [](Http2StreamHandler& h) {
         // Content-Length is left out of the response, other fields pass through, and the
         // five-byte body still arrives whole.
         h._send_raw_response(200, {{"Content-Length", "5"}, {"X-Kept", "1"}}, "hello");
       },
       "200",
       {{"x-kept", "1"}},
       "hello",
       {}},
      {"stream_with_trailers",
       [](Http2StreamHandler& h) {
         // The empty middle chunk adds nothing: "ab" + "" + "cd" gives "abcd". The trailer block,
         // not a DATA frame, carries END_STREAM.
         auto chunks = make_vector_source({"ab", "", "cd"});
         h._stream_response_with_trailers(200, {{"content-type", "application/grpc"}}, *chunks, [] {
           return HeaderList{{"grpc-status", "0"}};
         });
       },
       "200",
       {{"content-type", "application/grpc"}},
       "abcd",
       {{"grpc-status", "0"}}},
      {"stream_with_empty_trailers_ends_with_data",
       [](Http2StreamHandler& h) {
         auto chunks = make_vector_source({"ab"});
         // A trailers callback that returns an empty list sends no trailer block, so the stream
         // ends on an empty DATA frame.
         h._stream_response_with_trailers(200, {}, *chunks, [] { return HeaderList{}; });
       },
       "200",
       {},
       "ab",
       {}},
      {"stream_source_failure_ends_quietly",
       [](Http2StreamHandler& h) {
         // The source yields "ab" on its first call and throws on the second. The client still
         // sees a 200 with body "ab" that ends on an empty DATA frame, and the Content-Length of
         // 10 is not forwarded.
         int n = 0;
         auto chunks = make_function_source([n]() mutable -> std::optional<std::string> {
           if (n++ == 0) return std::string("ab");
           throw std::runtime_error("upstream went away");
         });
         h._stream_response(200, {{"Content-Length", "10"}}, *chunks);
       },
       "200",
       {},
       "ab",
       {}},
      {"response_with_trailers",
       [](Http2StreamHandler& h) {
         h._send_response_with_trailers(200, {}, "xyz", {{"grpc-status", "3"}});
       },
       "200",
       {},
       "xyz",
       {{"grpc-status", "3"}}},
  };
}
INSTANTIATE_TEST_SUITE_P(Http2, ResponsePrimitives, ::testing::ValuesIn(primitive_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- flow control ----------------------------------------------------------

TEST(Http2FlowControl, LargeBodyIsCutToWindowAndFrameSize) {
  const std::string big(100000, 'z');
  ServerPair pair([&](Http2StreamHandler& h) { h._send_raw_response(200, {}, big); }, true,
                  /*auto_window=*/false);
  auto& c = pair.client();
  const auto id = c.request(get("/big"));
  // Default window 65,535 and frame size 16,384: four frames, then the
  // sender waits for credit.
  ASSERT_TRUE(c.pump_until([&] { return c.response(id).body.size() >= 65535; }));
  // Three frames of 16,384 bytes make 49,152, which leaves 65,535 - 49,152 = 16,383 bytes for the
  // fourth frame.
  EXPECT_EQ(c.response(id).data_frames, (std::vector<std::size_t>{16384, 16384, 16384, 16383}));
  // Credits what was received. The WINDOW_UPDATE goes out on the next pump and lets the remaining
  // 100,000 - 65,535 = 34,465 bytes flow.
  c.consume(id, 65535);
  ASSERT_TRUE(c.pump_until([&] { return c.response(id).ended; })) << c.response(id).body.size();
  EXPECT_EQ(c.response(id).body, big);
  // Frames sent after the credit also stay within the 16,384-byte frame size.
  for (auto n : c.response(id).data_frames) EXPECT_LE(n, 16384u);
  EXPECT_TRUE(c.response(id).end_on_empty_data);
}

// The 200,000-byte upload is about three times the default 65,535-byte window. body_sent can only
// become true if the server returns credit as the data arrives.
TEST(Http2FlowControl, UploadCreditIsReturnedBeforeTheBodyIsRead) {
  Gate upload_done;
  ServerPair pair([&](Http2StreamHandler& h) {
    // Reads nothing until the client has sent everything: that can only
    // happen when credit comes back on receipt.
    if (!upload_done.wait()) return h._send_text("gate timed out", 500);
    auto body = h._read_request_body();
    h._send_text(std::to_string(body ? body->size() : 0));
  });
  auto& c = pair.client();
  const std::string upload(200000, 'u');
  const auto id = c.request(post("/upload"), upload);
  // read_body hands over the EOF inside flush, so once body_sent holds the final frame has already
  // been written.
  ASSERT_TRUE(c.pump_until([&] { return c.body_sent(id); }));
  upload_done.open();
  ASSERT_TRUE(c.pump_until([&] { return c.response(id).ended; }));
  // The handler reports the number of bytes it read, so "200000" shows that no upload byte was
  // lost.
  EXPECT_EQ(c.response(id).body, "200000");
}

// --- request side ------------------------------------------------------------

TEST(Http2Request, BodyAbsentWhenHeadersEndTheStream) {
  // _read_request_body yields no value when the headers ended the stream, as for the GET here, and
  // the sent bytes otherwise.
  ServerPair pair([](Http2StreamHandler& h) {
    auto body = h._read_request_body();
    h._send_text(body ? "body:" + *body : "absent");
  });
  auto& c = pair.client();
  const auto without = c.request(get("/a"));
  const auto with = c.request(post("/b"), std::string("abc"));
  ASSERT_TRUE(c.pump_until([&] { return c.response(without).ended && c.response(with).ended; }));
  EXPECT_EQ(c.response(without).body, "absent");
  EXPECT_EQ(c.response(with).body, "body:abc");
}

// The open stream's provider defers after 1,000 bytes, so the server is mid-body when the client
// resets the stream. The chunk iterator must then throw ConnectionFailure with the message checked
// below instead of ending normally.
TEST(Http2Request, ResetDuringUploadFailsTheBody) {
  std::promise<std::string> failure;
  auto failure_text = failure.get_future();
  ServerPair pair([&](Http2StreamHandler& h) {
    try {
      auto chunks = h._iter_request_body_chunks();
      while (chunks->next()) {
      }
      failure.set_value("no failure");
    } catch (const ConnectionFailure& e) {
      failure.set_value(e.what());
    }
  });
  auto& c = pair.client();
  const auto id = c.request(post("/upload"), std::nullopt, /*open=*/true);
  c.send_body(id, std::string(1000, 'x'), false);
  ASSERT_TRUE(c.pump_until([&] { return c.data_flushed(id); }));
  c.reset(id);
  // Its result is not asserted, because the next line waits up to ten more seconds for the stream
  // thread to set the promise.
  c.pump_until([&] { return failure_text.wait_for(0s) == std::future_status::ready; });
  ASSERT_EQ(failure_text.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(failure_text.get(), "client reset the stream before it ended");
}

// Each stream's handler runs on its own thread, so /slow held at the gate must not hold back
// /fast.
TEST(Http2Request, SlowStreamDoesNotDelayAnother) {
  Gate release_slow;
  ServerPair pair([&](Http2StreamHandler& h) {
    if (h.path == "/slow") release_slow.wait();
    h._send_text(h.path);
  });
  auto& c = pair.client();
  const auto slow = c.request(get("/slow"));
  const auto fast = c.request(get("/fast"));
  ASSERT_TRUE(c.pump_until([&] { return c.response(fast).ended; }));
  // Checked while the gate is still closed, which shows that /fast finished first.
  EXPECT_FALSE(c.response(slow).ended);
  release_slow.open();
  ASSERT_TRUE(c.pump_until([&] { return c.response(slow).ended; }));
  EXPECT_EQ(c.response(slow).body, "/slow");
}

// Streams still waiting when the connection ends are woken: a thread taking
// request data gets the reset failure, a sender waiting for window returns.
class ConnectionEnd : public ::testing::TestWithParam<bool> {};

// With automatic window updates off, a sender of 200,000 bytes stalls once the 65,535-byte window
// is used up. Without that, the handler blocks reading a request body on a stream the client left
// open. Closing the client socket must wake either one.
TEST_P(ConnectionEnd, WakesStreamThreads) {
  const bool waiting_sender = GetParam();
  std::promise<void> returned;
  auto done = returned.get_future();
  Gate started;
  ServerPair pair(
      [&](Http2StreamHandler& h) {
        started.open();
        try {
          if (waiting_sender) {
            h._send_raw_response(200, {}, std::string(200000, 'w'));
          } else {
            // The open POST never sends DATA, so this blocks until the connection ends.
            h._read_request_body();
          }
        } catch (const ConnectionFailure&) {
        }
        returned.set_value();
      },
      true, /*auto_window=*/false);
  auto& c = pair.client();
  const auto id =
      waiting_sender ? c.request(get("/big")) : c.request(post("/up"), std::nullopt, true);
  ASSERT_TRUE(c.pump_until([&] {
    // For the sender case, waiting until the full window has arrived makes sure it is blocked on
    // credit before the socket closes.
    return started.wait(0ms) && (!waiting_sender || c.response(id).body.size() >= 65535);
  }));
  c.close_socket();
  // run() must return first; the stream thread is then expected to finish within ten seconds.
  ASSERT_TRUE(pair.wait_run_ended());
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}
INSTANTIATE_TEST_SUITE_P(Http2, ConnectionEnd, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "sender_waiting_for_window" : "reader_waiting_for_data");
});

// --- request head -------------------------------------------------------------

struct HeadCase {
  const char* name;
  HeaderList decoded;
  HeaderList headers;
};

class RequestHead : public ::testing::TestWithParam<HeadCase> {};

// Calls build_http2_request_head directly on decoded fields, with no connection involved.
TEST_P(RequestHead, BuildsTheHeaderList) {
  EXPECT_EQ(build_http2_request_head(GetParam().decoded).headers, GetParam().headers);
}

// Pseudo-headers never reach the list. :authority becomes a leading Host field unless a host field
// is present. Several cookie fields are joined with "; " and moved after the others, while a
// single one stays where it was.
INSTANTIATE_TEST_SUITE_P(
    Http2, RequestHead,
    ::testing::Values(
        HeadCase{"host_from_authority",
                 {{":method", "GET"}, {":authority", "localhost:8080"}, {"accept", "*/*"}},
                 {{"Host", "localhost:8080"}, {"accept", "*/*"}}},
        HeadCase{"host_field_wins",
                 {{":authority", "a:1"}, {"x", "1"}, {"host", "b:2"}},
                 {{"x", "1"}, {"host", "b:2"}}},
        HeadCase{"no_authority_no_host", {{":path", "/"}, {"x", "1"}}, {{"x", "1"}}},
        HeadCase{"cookies_joined_after_other_fields",
                 {{"cookie", "a=1"}, {"x", "1"}, {"cookie", "b=2"}, {"y", "2"}},
                 {{"x", "1"}, {"y", "2"}, {"cookie", "a=1; b=2"}}},
        HeadCase{"single_cookie_kept_in_place",
                 {{"cookie", "a=1"}, {"x", "1"}},
                 {{"cookie", "a=1"}, {"x", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// _header ignores case, so "HOST" finds the Host built from :authority, and the two cookie fields
// come back joined. The path passes through unchanged, leading double slash and query included.
TEST(Http2Request, PseudoHeadersSetTheRequestAttributes) {
  std::promise<std::vector<std::string>> seen;
  auto result = seen.get_future();
  ServerPair pair([&](Http2StreamHandler& h) {
    seen.set_value({h.command, h.path, h._scheme(), h._header("HOST"), h._header("Cookie")});
    h._send_empty(204);
  });
  auto& c = pair.client();
  HeaderList fields = {{":method", "DELETE"},  {":scheme", "https"}, {":authority", "example.test"},
                       {":path", "//x/y?q=1"}, {"cookie", "a=1"},    {"cookie", "b=2"}};
  const auto id = c.request(fields);
  ASSERT_TRUE(c.pump_until([&] { return c.response(id).ended; }));
  EXPECT_EQ(result.get(),
            (std::vector<std::string>{"DELETE", "//x/y?q=1", "https", "example.test", "a=1; b=2"}));
}

// --- the gateway's stream entry ---------------------------------------------------

class GatewayDispatch : public ::testing::Test {
 protected:
  // Uses the gateway's own dispatch_http2_stream as the stream callback instead of a test action,
  // with connect protocol enabled.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_ = net::make_plain_stream(fds[0]);
    client_ = std::make_unique<H2TestClient>(fds[1]);
    conn_ = net::Http2Connection::create(*server_, dispatch_http2_stream, true);
    reader_ = std::thread([this] { conn_->run(); });
  }
  // Same order as ServerPair: close the client end so run() returns, join the reader, then wait
  // out the stream threads.
  void TearDown() override {
    client_->close_socket();
    reader_.join();
    wait_streams_done(conn_);
  }
  net::StreamPtr server_;
  std::unique_ptr<H2TestClient> client_;
  std::shared_ptr<net::Http2Connection> conn_;
  std::thread reader_;
};

TEST_F(GatewayDispatch, RoutesAndAnswersUndecodableHeaders) {
  auto& c = *client_;
  // The health route matches despite its query string.
  const auto health = c.request(get("/healthz?x=1"));
  HeaderList bad = get("/healthz");
  // This stream's value cannot be decoded and must get 400, while the other stream on the same
  // connection is answered normally.
  bad.emplace_back("x-bad", "caf\xe9");
  const auto undecodable = c.request(bad);
  ASSERT_TRUE(
      c.pump_until([&] { return c.response(health).ended && c.response(undecodable).ended; }));
  EXPECT_EQ(c.response(health).status, "200");
  EXPECT_EQ(c.response(health).body, "ok");
  EXPECT_EQ(c.response(undecodable).status, "400");
}

}  // namespace
}  // namespace corvane
