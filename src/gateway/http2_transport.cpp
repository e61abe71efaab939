// The HTTP/2 transport: preface detection and the per-stream handler that
// implements the transport contract on top of net::Http2Connection.
#include "gateway/http2_transport.h"

#include <array>
#include <chrono>
#include <cstring>
#include <utility>
#include <variant>

#include "common/json_text.h"
#include "common/text.h"
#include "gateway/gateway_config.h"
#include "gateway/websocket_relay.h"

namespace corvane {

namespace {

// How long _looks_like_http2_preface waits for the first bytes; a client that sends nothing within
// this time makes the check return false.
constexpr auto PREFACE_WAIT = std::chrono::milliseconds(500);

// The request body as it arrives: items from the stream's inbound queue.
class InboundChunks : public ChunkSource {
 public:
  explicit InboundChunks(std::shared_ptr<net::InboundQueue> queue) : queue_(std::move(queue)) {}
  // A string item is body data and is returned as is, even when empty. Any other item ends the
  // body. A StreamAborted item ends it with a ConnectionFailure of kind aborted, so callers treat
  // it like a client that went away. Once ended, later calls return absent without taking from the
  // queue again.
  std::optional<std::string> next() override {
    if (finished_) return std::nullopt;
    net::InboundItem item = queue_->take();
    if (auto* data = std::get_if<std::string>(&item)) return std::move(*data);
    finished_ = true;
    if (std::holds_alternative<net::StreamAborted>(item)) {
      throw ConnectionFailure(ConnectionFailure::Kind::aborted,
                              "client reset the stream before it ended");
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<net::InboundQueue> queue_;
  // Set by the first non-data item; keeps next() off the queue after the end.
  bool finished_ = false;
};

// A pseudo-header present with an empty value is returned as empty; def is used only when the name
// is absent.
std::string pseudo_or(const std::map<std::string, std::string>& pseudo, const std::string& name,
                      std::string_view def) {
  auto it = pseudo.find(name);
  return it == pseudo.end() ? std::string(def) : it->second;
}

}  // namespace

bool _looks_like_http2_preface(net::Stream& stream) {
  // The buffer is exactly the preface length, so at most that many bytes are peeked and none are
  // consumed.
  std::array<char, net::HTTP2_CONNECTION_PREFACE.size()> buf{};
  std::size_t n = 0;
  bool ok = true;
  try {
    stream.set_timeout(PREFACE_WAIT);
    // peek may return fewer bytes than asked. Only the n bytes received are compared, so a short
    // first read that matches the preface's start, say 10 of its bytes, still counts as HTTP/2.
    n = stream.peek(buf.data(), buf.size());
  } catch (...) {
    ok = false;  // a time-out included: not HTTP/2
  }
  // The time-out is cleared whether or not the peek failed, so the connection does not keep the
  // short preface limit. A failure to clear it is ignored.
  try {
    stream.set_timeout(std::nullopt);
  } catch (...) {
  }
  // n == 0, meaning nothing arrived or the peer closed, is never HTTP/2.
  return ok && n > 0 && std::memcmp(buf.data(), net::HTTP2_CONNECTION_PREFACE.data(), n) == 0;
}

void serve_http2_connection(net::Stream& stream) {
  // The connection calls dispatch_http2_stream for each request stream it accepts. The WebSocket
  // setting is handed to it as configured.
  auto conn = net::Http2Connection::create(stream, dispatch_http2_stream,
                                           gateway_config().WEB_SOCKETS_ENABLED);
  conn->run();
}

Http2RequestHead build_http2_request_head(const HeaderList& decoded) {
  Http2RequestHead head;
  std::vector<std::string> cookies;
  std::size_t cookie_fields = 0;
  // The first pass counts the regular cookie fields. A single cookie field then stays in its
  // place, and only two or more are gathered and joined.
  for (const auto& [name, value] : decoded) {
    if (!name.starts_with(':') && iequals(name, "cookie")) ++cookie_fields;
  }
  for (const auto& [name, value] : decoded) {
    // Pseudo-headers go to the map, where a repeated name overwrites the earlier value.
    if (!name.empty() && name[0] == ':') {
      head.pseudo[name] = value;
    } else if (cookie_fields > 1 && iequals(name, "cookie")) {
      cookies.push_back(value);
    } else {
      head.headers.emplace_back(name, value);
    }
  }
  // Example: cookie a=1, accept x, cookie b=2 gives accept x followed by one cookie field "a=1;
  // b=2" at the end.
  if (!cookies.empty()) {
    std::string joined;
    for (const auto& c : cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    head.headers.emplace_back("cookie", std::move(joined));
  }
  const std::string authority = pseudo_or(head.pseudo, ":authority", "");
  // has_header ignores case, so any existing host or Host field wins. Otherwise Host is put before
  // every other field.
  if (!authority.empty() && !has_header(head.headers, "host")) {
    head.headers.insert(head.headers.begin(), Header{"Host", authority});
  }
  return head;
}

void dispatch_http2_stream(net::Http2Connection& conn, std::int32_t stream_id,
                           net::RawHeaders raw_headers,
                           std::shared_ptr<net::InboundQueue> inbound) {
  // Every raw name and value is checked before routing. One invalid field answers 400 for the
  // whole stream.
  for (const auto& [name, value] : raw_headers) {
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) {
      // The fields cannot become text, so there is no request to route;
      // the client still gets an answer instead of a stream left open.
      conn.send_stream_response(stream_id, 400, {}, "");
      return;
    }
  }
  const Http2RequestHead head = build_http2_request_head(raw_headers);
  // The handler lives only for this dispatch. An exception from building it or from routing ends
  // here. If nothing was sent yet, the stream gets a 500; otherwise it is abandoned, because a
  // status already sent cannot change.
  try {
    Http2StreamHandler handler(conn, stream_id, head, std::move(inbound));
    handler._dispatch();
  } catch (...) {
    // Failures while answering are swallowed, so no exception leaves the stream's entry point.
    try {
      if (!conn.response_started(stream_id)) {
        conn.send_stream_response(stream_id, 500, {}, "");
      } else {
        conn.abandon_stream(stream_id);
      }
    } catch (...) {
    }
  }
}

Http2StreamHandler::Http2StreamHandler(net::Http2Connection& conn, std::int32_t stream_id,
                                       const Http2RequestHead& head,
                                       std::shared_ptr<net::InboundQueue> inbound)
    : _conn(conn),
      _stream_id(stream_id),
      _inbound_queue(std::move(inbound)),
      _protocol_pseudo(pseudo_or(head.pseudo, ":protocol", "")),
      _scheme_value(pseudo_or(head.pseudo, ":scheme", "http")),
      _headers(head.headers) {
  // An absent :path or :method defaults to "/" and "GET".
  path = pseudo_or(head.pseudo, ":path", "/");
  command = pseudo_or(head.pseudo, ":method", "GET");
}

std::string Http2StreamHandler::_header(std::string_view name) {
  return header_value(_headers, name);
}

HeaderList Http2StreamHandler::_all_headers() {
  return _headers;
}

std::string Http2StreamHandler::_peer_ip() {
  return _conn.peer_ip();
}

// An empty :scheme value also becomes http, which pseudo_or alone would pass through as empty.
std::string Http2StreamHandler::_scheme() {
  return _scheme_value.empty() ? std::string("http") : _scheme_value;
}

std::optional<std::string> Http2StreamHandler::_read_request_body() {
  return collect_chunks(*_iter_request_body_chunks());
}

// Each call makes a new source over the same shared queue. Items taken by one source are gone for
// the next.
ChunkSourcePtr Http2StreamHandler::_iter_request_body_chunks() {
  return std::make_unique<InboundChunks>(_inbound_queue);
}

// Unlike the HTTP/1.1 transport, these answers set no content-length field here.
void Http2StreamHandler::_send_text(std::string_view text, int status) {
  _send_response(status, {{"content-type", "text/plain; charset=utf-8"}}, text);
}

void Http2StreamHandler::_send_html(std::string_view markup, int status) {
  _send_response(status,
                 {{"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-store"}},
                 markup);
}

void Http2StreamHandler::_send_json(const Json& value, int status) {
  _send_response(
      status, {{"content-type", "application/json; charset=utf-8"}, {"cache-control", "no-store"}},
      json_spaced(value));
}

void Http2StreamHandler::_send_empty(int status, const ExtraHeaders& extra_headers) {
  _send_response(status, HeaderList(extra_headers.begin(), extra_headers.end()), "");
}

void Http2StreamHandler::_redirect(std::string_view url, int status,
                                   const std::vector<std::string>& cookies) {
  HeaderList headers{{"location", std::string(url)}};
  for (const auto& cookie : cookies) headers.emplace_back("set-cookie", cookie);
  _send_response(status, headers, "");
}

void Http2StreamHandler::_send_raw_response(int status, const HeaderList& headers,
                                            std::string_view body) {
  _send_response(status, headers, body);
}

void Http2StreamHandler::_send_response_with_trailers(int status, const HeaderList& headers,
                                                      std::string_view body,
                                                      const HeaderList& trailers) {
  // An empty trailer list is passed as absent, so the response ends without a trailer block.
  _conn.send_stream_response(_stream_id, status, headers, body,
                             trailers.empty() ? std::nullopt : std::optional(trailers));
}

void Http2StreamHandler::_send_response(int status, const HeaderList& headers,
                                        std::string_view body) {
  _conn.send_stream_response(_stream_id, status, headers, body);
}

void Http2StreamHandler::_stream_response(int status, const HeaderList& headers,
                                          ChunkSource& chunks) {
  // Headers go out before any body chunk, and empty chunks are skipped. A failure from the source
  // or the stream is swallowed, and the stream is still ended. The client then sees a short body
  // rather than a stream left open.
  _conn.send_stream_headers(_stream_id, status, headers);
  try {
    while (auto piece = chunks.next()) {
      if (!piece->empty()) _conn.send_stream_data(_stream_id, *piece);
    }
  } catch (...) {
    // A failing source or a closed stream ends the body where it stands.
  }
  _conn.end_stream(_stream_id);
}

void Http2StreamHandler::_stream_response_with_trailers(int status, const HeaderList& headers,
                                                        ChunkSource& chunks,
                                                        const TrailerSource& get_trailers) {
  _conn.send_stream_headers(_stream_id, status, headers);
  try {
    while (auto piece = chunks.next()) {
      if (!piece->empty()) _conn.send_stream_data(_stream_id, *piece);
    }
  } catch (...) {
  }
  // The trailer source is called only after the body loop, even when that loop ended by failure.
  // An absent or empty list ends the stream with no trailers.
  std::optional<HeaderList> trailers = get_trailers ? get_trailers() : std::nullopt;
  if (trailers && !trailers->empty()) {
    _conn.send_stream_trailers(_stream_id, *trailers);
  } else {
    _conn.end_stream(_stream_id);
  }
}

bool Http2StreamHandler::_is_websocket_upgrade_request() {
  // A WebSocket over HTTP/2 arrives as an extended CONNECT with :protocol websocket (RFC 8441). It
  // is honoured only while the gateway config enables WebSockets.
  return gateway_config().WEB_SOCKETS_ENABLED && command == "CONNECT" &&
         _protocol_pseudo == "websocket";
}

void Http2StreamHandler::_proxy_websocket(std::string_view target_base,
                                          const ExtraHeaders& extra_headers) {
  // The relay reads the client's data from the same inbound queue that otherwise carries the
  // request body.
  proxy_websocket_http2(*this, _conn, _stream_id, *_inbound_queue, target_base, extra_headers);
}

}  // namespace corvane
