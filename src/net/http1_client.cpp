// A blocking HTTP/1.1 client connection: the caller's exact fields out, the
// response head through Beast's parser, the body through the shared codec.
#include "net/http1_client.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <stdexcept>

#include "common/text.h"
#include "net/http1_codec.h"
#include "net/ordered_head_parser.h"

namespace corvane::net {
namespace {

namespace http = boost::beast::http;

// Caps both the parser's header limit and the unparsed buffer while more bytes are awaited, so a
// peer that never ends its head cannot grow the buffer past 64 KiB.
constexpr std::size_t kMaxResponseHead = 64 * 1024;

// Bytes that would end a field line early or split the message: a field
// carrying them could smuggle a second request to the upstream.
void check_field_text(std::string_view text, const char* what) {
  // The explicit length 3 makes the NUL inside the literal part of the searched set.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw std::runtime_error(std::string("invalid character in request ") + what);
  }
}

}  // namespace

// TLS wraps the TCP stream once it is connected. The reader is created last and borrows *stream_,
// so stream_ must not be replaced after construction.
Http1ClientConnection::Http1ClientConnection(const std::string& host, int port,
                                             std::optional<Millis> timeout,
                                             const TlsClientContext* tls) {
  StreamPtr plain = connect_tcp(host, port, timeout);
  stream_ = tls ? tls_connect(std::move(plain), *tls, host) : std::move(plain);
  reader_ = std::make_unique<BufferedReader>(*stream_);
}

Http1ClientConnection::~Http1ClientConnection() {
  close();
}

void Http1ClientConnection::send_head(std::string_view method, std::string_view target,
                                      const HeaderList& headers) {
  check_field_text(method, "method");
  check_field_text(target, "target");
  // A blank in the target would add a fourth element to the request line.
  if (target.find(' ') != std::string_view::npos)
    throw std::runtime_error("blank in request target");
  std::string out;
  out.reserve(256);
  // The request line and all fields are built in one buffer and sent with a single write_all.
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers) {
    // Names must be tokens, which excludes ":", blanks, CR and LF.
    if (!is_token(name)) throw std::runtime_error("invalid request field name: " + name);
    check_field_text(value, "field value");
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  stream_->write_all(out);
}

void Http1ClientConnection::send_body(std::string_view data, bool chunked) {
  // Empty pieces are skipped because a zero-size chunk would tell the peer the body has ended.
  if (data.empty()) return;
  if (chunked) {
    stream_->write_all(frame_chunk(data));
  } else {
    stream_->write_all(data);
  }
}

// Must follow the last chunked send_body; until it is sent, the peer keeps waiting for more
// chunks.
void Http1ClientConnection::finish_chunked_body() {
  stream_->write_all(kLastChunk);
}

Http1ResponseHead Http1ClientConnection::read_response_head() {
  // Parsing starts from bytes the reader has already buffered. Bytes past the head stay in that
  // buffer, where response_body reads them.
  std::string& buf = reader_->buffered();
  for (;;) {
    // A fresh parser is made for each head, because after a skipped interim answer the next head
    // starts anew in the same buffer.
    OrderedHeadParser<false> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxResponseHead));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    for (;;) {
      boost::system::error_code ec;
      // put reports how much it consumed; erasing only that much keeps partial lines for the next
      // round.
      std::size_t used = parser.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
      buf.erase(0, used);
      if (!ec && parser.is_header_done()) break;
      // need_more is the only error that leads to another read; any other error ends the
      // connection attempt.
      if (ec != http::error::need_more) {
        throw ConnectionFailure(ConnectionFailure::Kind::other,
                                "malformed response head: " + ec.message());
      }
      if (buf.size() > kMaxResponseHead) {
        throw ConnectionFailure(ConnectionFailure::Kind::other, "response head too large");
      }
      char tmp[16384];
      std::size_t n = stream_->read_some(tmp, sizeof tmp);
      if (n == 0) {
        throw ConnectionFailure(ConnectionFailure::Kind::closed,
                                "connection closed before the response head");
      }
      buf.append(tmp, n);
    }
    // For example, 100 Continue and 103 are read past and the loop parses the next head, while 101
    // is returned.
    int status = parser.status;
    // Interim answers precede the real one (RFC 9110 section 15.2); 101
    // is final for the connection and goes to the caller.
    if (status >= 100 && status < 200 && status != 101) continue;
    Http1ResponseHead head;
    head.status = status;
    head.reason = parser.reason;
    head.headers = std::move(parser.fields);
    return head;
  }
}

// Framing depends on method and status as well as the fields, so an answer to HEAD or a 204 yields
// an empty body. ReadMode::any lets each piece return with whatever bytes have arrived.
ChunkSourcePtr Http1ClientConnection::response_body(std::string_view request_method,
                                                    const Http1ResponseHead& head,
                                                    std::size_t max_piece) {
  return make_body(*reader_, response_body_framing(request_method, head.status, head.headers),
                   max_piece, ReadMode::any);
}

void Http1ClientConnection::close() noexcept {
  if (stream_) stream_->close();
}

}  // namespace corvane::net
