// The WebSocket relay.
//
// Lifecycle of one session, on the request's thread:
//   1. prepare: parse the target base, build the upstream target and the
//      handshake fields (one preparation for both entry forms);
//   2. connect to the upstream (TLS for an https target) within 10 seconds;
//      a failure is answered with an empty 502;
//   3. send the handshake in one write and read the answer's head in
//      4,096-byte receives of at most 10 seconds each; a failure or an
//      upstream that closes first is answered with an empty 502 as well,
//      since the client has received nothing yet;
//   4. pass the answer on: HTTP/1.1 clients get the upstream's head byte for
//      byte, HTTP/2 clients a 200 carrying only the selected subprotocol and
//      extensions (RFC 8441 section 5); a refusal's body follows in full as
//      its head frames it (Content-Length, chunked or up to the close), for
//      HTTP/2 clients de-chunked and at most 1 MiB, and a body the upstream
//      cuts short is never handed on as complete;
//   5. after a 101, copy bytes both ways, each direction half-closing its
//      destination when its source ends;
//   6. close the upstream socket on every path out (it is owned here).
#include "gateway/websocket_relay.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "common/console.h"
#include "common/encoding.h"
#include "common/text.h"
#include "gateway/gateway_config.h"
#include "gateway/identity.h"
#include "gateway/upstream_relay.h"
#include "net/http1_codec.h"
#include "net/http2_session.h"

namespace corvane {

namespace {

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
constexpr auto PUMP_JOIN_WAIT = std::chrono::seconds(5);
constexpr std::size_t HEAD_READ_SIZE = 4096;
constexpr std::size_t PUMP_READ_SIZE = 65536;
// How much of a refused upgrade's body an HTTP/2 client is given at most.
constexpr std::size_t MAX_REFUSED_BODY = 1 << 20;

// Set once by a pump thread when it is done; waited on with a deadline.
class DoneSignal {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

std::string where_of(const TargetBase& target) {
  return target.host + ":" + std::to_string(target.port);
}

TargetBase parse_target_or_throw(std::string_view target_base) {
  auto target = parse_target_base(target_base);
  // Like the HTTP relays: a port that is not a number fails before anything
  // is sent, and the failure goes to the transport.
  if (!target) throw std::invalid_argument("invalid upstream URL: " + std::string(target_base));
  return *target;
}

std::string upstream_target(const TargetBase& target, const std::string& client_path) {
  return target.base_path.empty() ? client_path : target.base_path + client_path;
}

// Opens the upstream connection, or logs and returns null.
net::StreamPtr open_upstream(const TargetBase& target) {
  try {
    net::StreamPtr stream = net::connect_tcp(target.host, target.port, CONNECT_TIMEOUT);
    if (target.tls) {
      // An https target gets TLS, with the same trust and host-name check as
      // the HTTP/1.1 relay: a handshake in clear text would leak the
      // client's identity fields to the network.
      stream = net::tls_connect(std::move(stream), upstream_ssl_context(), target.host);
      stream->set_timeout(HANDSHAKE_TIMEOUT);
    }
    return stream;
  } catch (const std::exception& e) {
    print_err("[app] upstream WebSocket connect to " + where_of(target) +
              " failed: " + describe_failure(e));
    return nullptr;
  }
}

struct AnswerHead {
  std::string head;      // up to, not including, the first CRLF CRLF
  std::string leftover;  // bytes after it from the same receives
};

// Reads until CRLF CRLF; absent when the upstream closes first. Throws
// ConnectionFailure (a receive waiting more than 10 seconds included).
std::optional<AnswerHead> read_answer_head(net::Stream& upstream) {
  upstream.set_timeout(HANDSHAKE_TIMEOUT);
  std::string gathered;
  std::string buf(HEAD_READ_SIZE, '\0');
  for (;;) {
    const auto end = gathered.find("\r\n\r\n");
    if (end != std::string::npos) {
      return AnswerHead{gathered.substr(0, end), gathered.substr(end + 4)};
    }
    const std::size_t n = upstream.read_some(buf.data(), buf.size());
    if (n == 0) return std::nullopt;
    gathered.append(buf.data(), n);
  }
}

// A stream that notes whether its input has ended, so that a body decoder's
// quiet stop at the end of input can be told from the end of its framing.
class EndWatch final : public net::Stream {
 public:
  explicit EndWatch(net::Stream& inner) : inner_(inner) {}
  std::size_t read_some(char* buf, std::size_t n) override {
    const std::size_t got = inner_.read_some(buf, n);
    if (got == 0 && n > 0) ended_ = true;
    return got;
  }
  void write_all(std::string_view data) override { inner_.write_all(data); }
  std::size_t peek(char* buf, std::size_t n) override { return inner_.peek(buf, n); }
  void set_timeout(std::optional<net::Millis> timeout) override { inner_.set_timeout(timeout); }
  void shutdown_write() noexcept override { inner_.shutdown_write(); }
  void close() noexcept override { inner_.close(); }
  bool is_tls() const override { return inner_.is_tls(); }
  std::string alpn() const override { return inner_.alpn(); }
  std::string peer_ip() const override { return inner_.peer_ip(); }
  int peer_port() const override { return inner_.peer_port(); }
  int fd() const override { return inner_.fd(); }
  bool ended() const { return ended_; }

 private:
  net::Stream& inner_;
  bool ended_ = false;
};

// How the body of a refused upgrade's answer is delimited. Without a status
// there is no HTTP answer to frame: what came with the head is all there is.
net::BodyFraming refused_framing(std::string_view method, std::optional<int> status,
                                 std::string_view head) {
  if (!status) return {net::BodyFraming::Kind::none};
  HeaderList fields;
  const auto lines = split(head, '\n');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return net::response_body_framing(method, *status, fields);
}

// Reads a refused upgrade's body: the bytes that came with the head, then
// the upstream's, as the framing says, handing the de-chunked pieces to
// `sink` until `limit` bytes have passed. True when the body is complete
// (its framing's end was reached, or the limit); false when the upstream
// ended or failed before, so the caller can tell the client that the body
// was cut rather than let it take a part for the whole. Failures of `sink`
// escape to the caller.
template <typename Sink>
bool read_refused_body(net::Stream& upstream, const net::BodyFraming& framing, std::string leftover,
                       std::size_t limit, Sink sink) {
  using Kind = net::BodyFraming::Kind;
  if (framing.kind == Kind::none) {
    if (!leftover.empty()) sink(std::string_view(leftover).substr(0, limit));
    return true;
  }
  EndWatch watch(upstream);
  net::BufferedReader reader(watch);
  reader.buffered() = std::move(leftover);
  std::unique_ptr<net::BodySource> body =
      net::make_body(reader, framing, PUMP_READ_SIZE, net::ReadMode::any);
  std::uint64_t passed = 0;
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = body->next();
    } catch (const ConnectionFailure&) {
      return false;  // a time-out, reset or malformed chunk
    }
    if (!piece) break;
    const std::size_t room = limit - static_cast<std::size_t>(passed);
    if (piece->size() >= room) {
      sink(std::string_view(*piece).substr(0, room));
      return true;
    }
    passed += piece->size();
    if (!piece->empty()) sink(std::string_view(*piece));
  }
  switch (framing.kind) {
    case Kind::length:
      return passed == framing.length;
    case Kind::chunked:
      // The terminating chunk was read when the input has not ended.
      return !watch.ended();
    default:
      return true;
  }
}

// Copies `from` to `to` until `from` ends or either side fails, then
// half-closes `to`.
void pump(net::Stream& from, net::Stream& to) {
  std::string buf(PUMP_READ_SIZE, '\0');
  try {
    for (;;) {
      const std::size_t n = from.read_some(buf.data(), buf.size());
      if (n == 0) break;
      to.write_all(std::string_view(buf.data(), n));
    }
  } catch (...) {
  }
  to.shutdown_write();
}

std::optional<std::string> to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      out.push_back(
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
      ++i;
    } else {
      return std::nullopt;  // beyond U+00FF, or not UTF-8
    }
  }
  return out;
}

std::string fresh_websocket_key() {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("no random bytes");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
}

std::string python_style_list(const HeaderList& headers) {
  std::string out = "[";
  for (const auto& [name, value] : headers) {
    if (out.size() > 1) out += ", ";
    out += "('" + name + "', '" + value + "')";
  }
  return out + "]";
}

// The fields of a 101 that settle what both ends speak: the selected
// subprotocol and extensions. An extended CONNECT's 200 carries them
// (RFC 8441 section 5); without them a client that offered
// permessage-deflate would read the upstream's compressed frames as
// protocol errors.
HeaderList negotiated_fields(std::string_view head) {
  HeaderList out;
  for (const auto& line : split(head, '\n')) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = to_lower(trim_view(std::string_view(line).substr(0, colon)));
    if (name == "sec-websocket-protocol" || name == "sec-websocket-extensions") {
      out.emplace_back(name, trim(std::string_view(line).substr(colon + 1)));
    }
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The status word as a three-digit code (100-999); absent otherwise.
std::optional<int> status_number(const std::optional<std::string>& word) {
  if (!word || word->size() != 3 || !all_digits(*word) || (*word)[0] == '0') return std::nullopt;
  return std::stoi(*word);
}

// Steps shared by both forms up to the answer's head. Absent when the client
// has already been answered (502).
struct OpenedHandshake {
  net::StreamPtr upstream;
  AnswerHead answer;
};
std::optional<OpenedHandshake> open_handshake(RoutingMixin& request, const TargetBase& target,
                                              std::string_view method, const std::string& path,
                                              const HeaderList& fields, bool utf8_fields) {
  net::StreamPtr upstream = open_upstream(target);
  if (!upstream) {
    request._send_empty(502);
    return std::nullopt;
  }
  const std::string where = where_of(target);
  try {
    auto handshake = build_websocket_handshake(method, path, fields, utf8_fields);
    if (!handshake) throw std::runtime_error("a header field cannot be written in Latin-1");
    upstream->write_all(*handshake);
    auto answer = read_answer_head(*upstream);
    if (!answer) {
      print_err("[app] upstream WebSocket handshake with " + where + " closed before completing");
      request._send_empty(502);
      return std::nullopt;
    }
    return OpenedHandshake{std::move(upstream), std::move(*answer)};
  } catch (const std::exception& e) {
    // The client has received nothing yet: answer instead of leaving it
    // waiting for a handshake that will not come.
    print_err("[app] WebSocket relay to " + where + " failed: " + describe_failure(e));
    request._send_empty(502);
    return std::nullopt;
  }
}

}  // namespace

HeaderList build_websocket_handshake_fields(const HeaderList& client_headers,
                                            const ExtraHeaders& extra_headers,
                                            bool extended_connect) {
  HeaderList out;
  if (extended_connect) {
    out.emplace_back("Connection", "Upgrade");
    out.emplace_back("Upgrade", "websocket");
  }
  // Hop-by-hop fields stay: the upstream needs Connection, Upgrade and the
  // Sec-WebSocket-* fields for its handshake.
  merge_forwarded_fields(out, client_headers, is_identity_header_name, extra_headers);
  if (extended_connect && !has_header(out, "sec-websocket-key")) {
    // RFC 6455 section 4.1: 16 random bytes, base64-encoded.
    out.emplace_back("Sec-WebSocket-Key", fresh_websocket_key());
  }
  return out;
}

std::optional<std::string> build_websocket_handshake(std::string_view method,
                                                     std::string_view target,
                                                     const HeaderList& fields, bool utf8_fields) {
  auto encode = [&](std::string_view text) -> std::optional<std::string> {
    if (!utf8_fields) return std::string(text);
    return to_latin1(text);
  };
  std::string out;
  auto line = encode(target);
  if (!line) return std::nullopt;
  out.append(method).append(" ").append(*line).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : fields) {
    auto n = encode(name);
    auto v = encode(value);
    if (!n || !v) return std::nullopt;
    out.append(*n).append(": ").append(*v).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

std::optional<std::string> websocket_status_word(std::string_view head) {
  const std::string_view first_line = head.substr(0, head.find("\r\n"));
  const auto blank = first_line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view rest = first_line.substr(blank + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

void _relay_bidirectional(net::Stream& client, net::Stream& upstream, std::string client_buffered) {
  auto done = std::make_shared<DoneSignal>();
  std::thread client_to_upstream([&client, &upstream, buffered = std::move(client_buffered), done] {
    bool ok = true;
    try {
      if (!buffered.empty()) upstream.write_all(buffered);
    } catch (...) {
      ok = false;
      upstream.shutdown_write();
    }
    if (ok) pump(client, upstream);
    done->set();
  });
  pump(upstream, client);
  if (!done->wait_for(PUMP_JOIN_WAIT)) {
    // The session is over: cut the client's reading side so the pump
    // returns, rather than leaving a thread on a connection that is about
    // to be closed.
    ::shutdown(client.fd(), SHUT_RD);
    ::shutdown(upstream.fd(), SHUT_RDWR);
  }
  client_to_upstream.join();
}

void proxy_websocket_http1(RoutingMixin& request, net::Stream& client,
                           net::BufferedReader& client_reader, std::string_view target_base,
                           const ExtraHeaders& extra_headers) {
  const TargetBase target = parse_target_or_throw(target_base);
  const std::string path = upstream_target(target, request.path);
  const HeaderList fields =
      build_websocket_handshake_fields(request._all_headers(), extra_headers, false);
  auto opened = open_handshake(request, target, request.command, path, fields, false);
  if (!opened) return;
  net::Stream& upstream = *opened->upstream;
  const AnswerHead& answer = opened->answer;
  try {
    client.write_all(answer.head + "\r\n\r\n");
    const auto status = websocket_status_word(answer.head);
    if (!status || *status != "101") {
      // The client has the upstream's head as written, so the body goes on
      // in the framing that head announces: a chunked body is re-framed
      // piece by piece and ends with the last chunk only when the upstream's
      // did. The transport closes the connection afterwards, so a cut body
      // is seen as one instead of being waited for.
      const net::BodyFraming framing =
          refused_framing(request.command, status_number(status), answer.head);
      const bool chunked = framing.kind == net::BodyFraming::Kind::chunked;
      const bool complete = read_refused_body(
          upstream, framing, answer.leftover, SIZE_MAX, [&](std::string_view piece) {
            client.write_all(chunked ? net::frame_chunk(piece) : std::string(piece));
          });
      if (chunked && complete) client.write_all(net::kLastChunk);
      return;
    }
    client.set_timeout(std::nullopt);
    upstream.set_timeout(std::nullopt);
    if (!answer.leftover.empty()) client.write_all(answer.leftover);
    std::string buffered = std::move(client_reader.buffered());
    client_reader.buffered().clear();
    _relay_bidirectional(client, upstream, std::move(buffered));
  } catch (const std::exception& e) {
    print_err("[app] WebSocket relay to " + where_of(target) + " failed: " + describe_failure(e));
  }
}

void proxy_websocket_http2(RoutingMixin& request, net::Http2Connection& conn,
                           std::int32_t stream_id, net::InboundQueue& inbound,
                           std::string_view target_base, const ExtraHeaders& extra_headers) {
  if (gateway_config().VERBOSE) {
    print_err("[app] extended CONNECT headers as received: " +
              python_style_list(request._all_headers()));
  }
  const TargetBase target = parse_target_or_throw(target_base);
  const std::string path = upstream_target(target, request.path);
  const HeaderList fields =
      build_websocket_handshake_fields(request._all_headers(), extra_headers, true);
  // RFC 8441 section 5: the upstream sees a classic GET Upgrade.
  auto opened = open_handshake(request, target, "GET", path, fields, true);
  if (!opened) return;
  net::Stream& upstream = *opened->upstream;
  const AnswerHead& answer = opened->answer;

  const auto status = websocket_status_word(answer.head);
  if (!status || *status != "101") {
    const std::optional<int> number = status_number(status);
    // An interim (1xx) status cannot end an HTTP/2 stream (RFC 9113 section
    // 8.1), and a status word that is no number is no answer at all.
    const int code = number && *number >= 200 ? *number : 502;
    std::string body;
    const bool complete =
        read_refused_body(upstream, refused_framing("GET", number, answer.head), answer.leftover,
                          MAX_REFUSED_BODY, [&](std::string_view piece) { body.append(piece); });
    if (complete) {
      request._send_raw_response(code, {}, body);
    } else {
      // A body cut short by the upstream must not reach the client as a
      // complete answer: pass on what came, then reset the stream.
      conn.send_stream_headers(stream_id, code, {});
      try {
        if (!body.empty()) conn.send_stream_data(stream_id, body);
      } catch (const ConnectionFailure&) {
      }
      conn.abandon_stream(stream_id);
    }
    return;
  }

  conn.send_stream_headers(stream_id, 200, negotiated_fields(answer.head));
  try {
    upstream.set_timeout(std::nullopt);
    if (!answer.leftover.empty()) conn.send_stream_data(stream_id, answer.leftover);
  } catch (...) {
    // The stream is gone; the pumps below end at once.
  }
  auto done = std::make_shared<DoneSignal>();
  std::thread upstream_to_client([&conn, &upstream, stream_id, done] {
    std::string buf(PUMP_READ_SIZE, '\0');
    try {
      for (;;) {
        const std::size_t n = upstream.read_some(buf.data(), buf.size());
        if (n == 0) break;
        conn.send_stream_data(stream_id, std::string_view(buf.data(), n));
      }
    } catch (...) {
    }
    try {
      conn.end_stream(stream_id);
    } catch (...) {
    }
    done->set();
  });
  for (;;) {
    net::InboundItem item = inbound.take();
    const auto* data = std::get_if<std::string>(&item);
    if (!data) break;  // the client ended or reset its stream
    try {
      upstream.write_all(*data);
    } catch (...) {
      break;
    }
  }
  upstream.shutdown_write();
  if (!done->wait_for(PUMP_JOIN_WAIT)) ::shutdown(upstream.fd(), SHUT_RDWR);
  upstream_to_client.join();
}

}  // namespace corvane
