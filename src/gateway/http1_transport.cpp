// The HTTP/1.1 transport: request loop and the primitives of the transport
// contract over one client connection.
#include "gateway/http1_transport.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "common/encoding.h"
#include "common/json_text.h"
#include "common/text.h"
#include "gateway/websocket_relay.h"

namespace corvane {
namespace {

constexpr auto kConnectionTimeout = std::chrono::seconds(120);
// A request body the router did not read is drained up to this many bytes;
// beyond it the connection is closed instead (cheaper than reading it all).
constexpr std::uint64_t kMaxDrain = 1024 * 1024;

constexpr std::array<std::string_view, 7> kMethods = {"GET",   "POST", "PUT",    "DELETE",
                                                      "PATCH", "HEAD", "OPTIONS"};

// The router's view of the request body: borrows the handler's source and
// marks the connection for closing when reading fails, since the framing
// is then lost even if a caller handles the failure.
class BorrowedBody final : public ChunkSource {
 public:
  BorrowedBody(net::BodySource& body, bool& close_flag) : body_(body), close_flag_(close_flag) {}
  std::optional<std::string> next() override {
    try {
      return body_.next();
    } catch (...) {
      close_flag_ = true;
      throw;
    }
  }

 private:
  net::BodySource& body_;
  bool& close_flag_;
};

}  // namespace

std::string http_date_now() {
  return net::imf_fixdate(std::chrono::system_clock::now());
}

Handler::Handler(net::Stream& stream) : stream_(stream), reader_(stream) {}

void Handler::handle() {
  stream_.set_timeout(std::chrono::duration_cast<net::Millis>(kConnectionTimeout));
  while (handle_one_request()) {
  }
}

bool Handler::handle_one_request() {
  close_after_response_ = false;
  body_.reset();
  net::HeadResult result = net::read_request_head(reader_);
  if (result.kind == net::HeadResult::Kind::end) return false;
  if (result.kind == net::HeadResult::Kind::error) {
    head_ = net::RequestHead{};
    head_.version = 11;
    send_error(result.error_status, result.error_text);
    return false;
  }
  head_ = std::move(result.head);
  command = head_.method;
  path = head_.target;
  // A target of "//x" would read as an authority; reduce leading slashes.
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    path = "/" + path.substr(path.find_first_not_of('/') == std::string::npos
                                 ? path.size()
                                 : path.find_first_not_of('/'));
  }
  if (!head_.keep_alive) close_after_response_ = true;

  if (std::find(kMethods.begin(), kMethods.end(), command) == kMethods.end()) {
    send_error(501, "Unsupported method (" + command + ")");
    return false;
  }

  body_ = head_.chunked ? net::make_chunked_body(reader_, net::kMaxBodyPiece, net::ReadMode::fill)
                        : net::make_length_body(reader_, head_.content_length, net::kMaxBodyPiece,
                                                net::ReadMode::fill);

  // RFC 9110 section 10.1.1: a client that expects 100-continue waits for
  // it before sending the body.
  if (head_.version >= 11 && iequals(trim(_header("Expect")), "100-continue")) {
    stream_.write_all("HTTP/1.1 100 Continue\r\n\r\n");
  }

  _dispatch();

  if (close_after_response_) return false;
  return drain_request_body();
}

bool Handler::drain_request_body() {
  if (!body_ || body_->finished()) return true;
  std::uint64_t drained = 0;
  try {
    while (auto piece = body_->next()) {
      drained += piece->size();
      if (drained > kMaxDrain) return false;
    }
  } catch (const ConnectionFailure&) {
    return false;
  }
  return true;
}

// --- request side ---

std::string Handler::_header(std::string_view name) {
  return header_value(head_.headers, name);
}

HeaderList Handler::_all_headers() {
  return head_.headers;
}

std::string Handler::_peer_ip() {
  return stream_.peer_ip();
}

std::string Handler::_scheme() {
  return stream_.is_tls() ? "https" : "http";
}

std::optional<std::string> Handler::_read_request_body() {
  return collect_chunks(*_iter_request_body_chunks());
}

ChunkSourcePtr Handler::_iter_request_body_chunks() {
  if (!body_) return make_vector_source({});
  return std::make_unique<BorrowedBody>(*body_, close_after_response_);
}

// --- response side ---

bool Handler::body_allowed(int status) const {
  // RFC 9110 sections 9.3.2 and 15: no content for HEAD, 1xx, 204 and 304.
  return command != "HEAD" && status >= 200 && status != 204 && status != 304;
}

std::string Handler::head_bytes(int status, const HeaderList& fields) const {
  HeaderList all;
  all.reserve(fields.size() + 2);
  all.emplace_back("Server", std::string(SERVER_BANNER));
  all.emplace_back("Date", http_date_now());
  all.insert(all.end(), fields.begin(), fields.end());
  return net::serialize_response_head(status, all);
}

void Handler::send_complete(int status, HeaderList fields, std::string_view body) {
  std::string out = head_bytes(status, fields);
  if (body_allowed(status)) out.append(body);
  stream_.write_all(out);
}

void Handler::send_error(int status, std::string_view explain) {
  close_after_response_ = true;
  std::string page =
      "<!DOCTYPE html>\n<html><head><title>Error response</title></head>\n<body>\n"
      "<h1>Error response</h1>\n<p>Error code: " +
      std::to_string(status) + "</p>\n<p>Message: " + net::reason_phrase(status) +
      ".</p>\n<p>Explanation: " + html_escape(explain) + ".</p>\n</body></html>\n";
  send_complete(status,
                {{"Connection", "close"},
                 {"Content-Type", "text/html;charset=utf-8"},
                 {"Content-Length", std::to_string(page.size())}},
                page);
}

void Handler::_send_text(std::string_view text, int status) {
  send_complete(status,
                {{"Content-Type", "text/plain; charset=utf-8"},
                 {"Content-Length", std::to_string(text.size())}},
                text);
}

void Handler::_send_html(std::string_view markup, int status) {
  send_complete(status,
                {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Length", std::to_string(markup.size())},
                 {"Cache-Control", "no-store"}},
                markup);
}

void Handler::_send_json(const Json& value, int status) {
  std::string body = json_spaced(value);
  send_complete(status,
                {{"Content-Type", "application/json; charset=utf-8"},
                 {"Content-Length", std::to_string(body.size())},
                 {"Cache-Control", "no-store"}},
                body);
}

void Handler::_send_empty(int status, const ExtraHeaders& extra_headers) {
  HeaderList fields(extra_headers.begin(), extra_headers.end());
  fields.emplace_back("Content-Length", "0");
  send_complete(status, std::move(fields), "");
}

void Handler::_redirect(std::string_view url, int status, const std::vector<std::string>& cookies) {
  HeaderList fields;
  fields.emplace_back("Location", std::string(url));
  for (const auto& cookie : cookies) fields.emplace_back("Set-Cookie", cookie);
  fields.emplace_back("Content-Length", "0");
  send_complete(status, std::move(fields), "");
}

void Handler::_send_raw_response(int status, const HeaderList& headers, std::string_view body) {
  // Without framing fields the body ends where the connection does
  // (RFC 9112 section 6.3, rule 8), so the connection must close after it.
  if (body_allowed(status) && !has_header(headers, "Content-Length") &&
      !has_header(headers, "Transfer-Encoding")) {
    close_after_response_ = true;
  }
  send_complete(status, headers, body);
}

void Handler::_stream_response(int status, const HeaderList& headers, ChunkSource& chunks) {
  const bool with_body = body_allowed(status);
  const std::string length_text = header_value(headers, "Content-Length");
  const bool declared = has_header(headers, "Content-Length");
  const auto declared_length = parse_int(length_text);
  HeaderList fields = headers;
  // 1xx, 204 and 304 carry no body and so no transfer coding (RFC 9112
  // section 6.1); a HEAD answer may announce the coding a GET would get.
  const bool chunked =
      !declared && status >= 200 && status != 204 && status != 304 && head_.version >= 11;
  if (chunked) fields.emplace_back("Transfer-Encoding", "chunked");
  // An HTTP/1.0 client knows no chunked coding (RFC 9112 section 6.1): the
  // body then ends with the connection.
  if (!declared && !chunked && with_body) close_after_response_ = true;
  long long written = 0;
  try {
    stream_.write_all(head_bytes(status, fields));
    while (auto piece = chunks.next()) {
      if (piece->empty() || !with_body) continue;
      stream_.write_all(chunked ? net::frame_chunk(*piece) : *piece);
      written += static_cast<long long>(piece->size());
    }
    if (chunked && with_body) stream_.write_all(net::kLastChunk);
  } catch (const ConnectionFailure&) {
    // The client went away, or the body's source failed mid-stream: the
    // response ends where it stands. The client cannot tell a cut-short
    // body from a complete one on a kept-alive connection, so close it.
    close_after_response_ = true;
    return;
  } catch (...) {
    close_after_response_ = true;
    throw;
  }
  // A declared length that the body did not meet leaves the client waiting
  // for bytes that never come: end the connection so it sees the cut.
  if (with_body && declared && (!declared_length || *declared_length != written)) {
    close_after_response_ = true;
  }
}

void Handler::_proxy_websocket(std::string_view target_base, const ExtraHeaders& extra_headers) {
  // After an upgrade the connection carries the relay only; it does not
  // return to HTTP/1.1, and idle sessions are not cut by the request time-out.
  close_after_response_ = true;
  stream_.set_timeout(std::nullopt);
  proxy_websocket_http1(*this, stream_, reader_, target_base, extra_headers);
}

}  // namespace corvane
