// HTTP/1.1 framing: request heads through Beast's parser, body sources, and
// response heads.
#include "net/http1_codec.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/text.h"
#include "net/ordered_head_parser.h"

namespace corvane::net {
namespace {

namespace http = boost::beast::http;
using Kind = ConnectionFailure::Kind;

// Limits of the chunked coding's own lines: the size line with any chunk
// extensions, and the whole trailer section (which we read and discard).
constexpr std::size_t kMaxChunkLine = 4096;
// These bound the discarded trailer section both by total bytes and by field count.
constexpr std::size_t kMaxTrailerBytes = 64 * 1024;
constexpr std::size_t kMaxTrailerFields = 100;

// Appends one read's bytes to the reader's buffer; false means the read returned zero bytes, which
// is taken as the peer closing.
bool read_more(BufferedReader& reader) {
  char tmp[16384];
  std::size_t n = reader.stream().read_some(tmp, sizeof tmp);
  if (n == 0) return false;
  reader.buffered().append(tmp, n);
  return true;
}

// A request line ending in "HTTP/d.d" with a major version above 1, such
// as the HTTP/2 connection preface: answered 505 (RFC 9110 section 15.6.6).
bool is_newer_major_version(std::string_view line) {
  // For example, "PRI * HTTP/2.0\r" loses its CR, and its last nine characters " HTTP/2.0" match,
  // giving true. " HTTP/1.1" fails the check that the major digit is 2 to 9.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 9) return false;
  std::string_view v = line.substr(line.size() - 9);
  return v.substr(0, 6) == " HTTP/" && v[6] >= '2' && v[6] <= '9' && v[7] == '.' && v[8] >= '0' &&
         v[8] <= '9';
}

HeadResult error_result(int status, std::string text) {
  HeadResult r;
  r.kind = HeadResult::Kind::error;
  r.error_status = status;
  r.error_text = std::move(text);
  return r;
}

// 1*DIGIT into an unsigned 64-bit count; absent on anything else or overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  // Allowing at most 19 digits keeps the value below 10^19, which fits in 64 bits (about
  // 1.8×10^19), so the loop cannot overflow. A 20-digit count is refused even if it would fit.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Validates the body framing of a request (RFC 9112 section 6.3). Returns an
// error text, or "" when the framing is sound and stored into `head`.
std::string decide_framing(RequestHead& head) {
  std::vector<std::string> codings;
  std::optional<std::uint64_t> length;
  bool has_te = false;
  bool has_cl = false;
  for (const auto& [name, value] : head.headers) {
    if (iequals(name, "transfer-encoding")) {
      has_te = true;
      // Codings from every Transfer-Encoding field are joined in order, so the final coding across
      // all fields is the one that must be chunked.
      for (std::string& c : transfer_codings(value)) codings.push_back(std::move(c));
    } else if (iequals(name, "content-length")) {
      has_cl = true;
      // Several values (as repeated fields or a list) must all agree
      // (RFC 9110 section 8.6).
      for (const auto& part : split(value, ',')) {
        auto v = parse_decimal(trim(part));
        if (!v) return "invalid Content-Length";
        if (length && *length != *v) return "conflicting Content-Length values";
        length = v;
      }
    }
  }
  if (has_te) {
    // A message with both is a request-smuggling shape (RFC 9112 section 6.1):
    // refuse it rather than pick one of the two framings.
    if (has_cl) return "both Transfer-Encoding and Content-Length";
    // "gzip, chunked" is accepted as chunked, but "chunked, gzip" is refused because the body's
    // end could not be found.
    if (codings.empty() || codings.back() != "chunked") {
      return "Transfer-Encoding does not end in chunked";
    }
    head.chunked = true;
    return "";
  }
  if (has_cl && !length) return "invalid Content-Length";
  // A request with neither field has an empty body (length 0), never one read until close.
  head.content_length = length.value_or(0);
  return "";
}

// Yields exactly the declared length in pieces of at most max_piece bytes. max_piece is raised to
// at least 1 so that next() always makes progress. In fill mode each piece is read in full; in any
// mode a piece returns with what is available.
class LengthBody final : public BodySource {
 public:
  LengthBody(BufferedReader& reader, std::uint64_t length, std::size_t max_piece, ReadMode mode)
      : reader_(reader),
        remaining_(length),
        max_piece_(std::max<std::size_t>(1, max_piece)),
        mode_(mode) {}
  std::optional<std::string> next() override {
    if (remaining_ == 0) return std::nullopt;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, max_piece_));
    std::string piece =
        mode_ == ReadMode::fill ? reader_.read_exact(want) : reader_.read_some(want);
    // An empty piece, or a short one in fill mode, means the input ended. Later calls then return
    // nothing.
    if (piece.empty() || (mode_ == ReadMode::fill && piece.size() < want)) {
      remaining_ = 0;  // the peer closed: what arrived is the body
      if (piece.empty()) return std::nullopt;
      return piece;
    }
    remaining_ -= piece.size();
    return piece;
  }
  bool finished() const override { return remaining_ == 0; }

 private:
  BufferedReader& reader_;
  std::uint64_t remaining_;
  std::size_t max_piece_;
  ReadMode mode_;
};

// Decodes chunked framing step by step. remaining_ counts the unread bytes of the current chunk,
// and in_chunk_ marks that the CRLF after its data is still to be read before the next size line.
// done_ is set at the last chunk, at an empty size line, or when the input ends.
class ChunkedBody final : public BodySource {
 public:
  ChunkedBody(BufferedReader& reader, std::size_t max_piece, ReadMode mode)
      : reader_(reader), max_piece_(std::max<std::size_t>(1, max_piece)), mode_(mode) {}

  std::optional<std::string> next() override {
    if (done_) return std::nullopt;
    if (remaining_ == 0) {
      if (in_chunk_) {
        in_chunk_ = false;
        // An empty line here is the expected CRLF after the data; the input ending here finishes
        // the body.
        auto end = line(kMaxChunkLine);
        if (!end) return finish();
        // The chunk data is followed by exactly CRLF (RFC 9112 section 7.1).
        if (!end->empty()) fail("malformed chunk: data longer than its size");
      }
      auto size_line = line(kMaxChunkLine);
      if (!size_line) return finish();
      std::string_view text = trim_view(*size_line);
      // An empty size line ends the body rather than raising an error.
      if (text.empty()) return finish();
      std::uint64_t size = parse_size(text);
      // Size 0 marks the last chunk; its trailers are read and dropped before the body is
      // finished.
      if (size == 0) {
        discard_trailers();
        return finish();
      }
      remaining_ = size;
      in_chunk_ = true;
    }
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, max_piece_));
    std::string piece =
        mode_ == ReadMode::fill ? reader_.read_exact(want) : reader_.read_some(want);
    if (piece.empty()) return finish();
    remaining_ -= piece.size();
    if (mode_ == ReadMode::fill && piece.size() < want) done_ = true;  // input ended mid-chunk
    return piece;
  }
  bool finished() const override { return done_; }

 private:
  std::optional<std::string> finish() {
    done_ = true;
    return std::nullopt;
  }
  // Malformed framing is thrown as a ConnectionFailure of kind other, the same type the connection
  // itself raises.
  [[noreturn]] static void fail(const std::string& what) {
    throw ConnectionFailure(Kind::other, what);
  }

  // A length_error from read_line becomes a ConnectionFailure, so callers see one exception type
  // for bad framing. An absent line is treated as the input having ended.
  std::optional<std::string> line(std::size_t max_len) {
    try {
      return reader_.read_line(max_len);
    } catch (const std::length_error&) {
      fail("malformed chunked body: line too long");
    }
  }

  // chunk-size = 1*HEXDIG, then optional extensions after ";" (ignored).
  static std::uint64_t parse_size(std::string_view text) {
    // Allowing at most 15 hex digits caps the size at 2^60 − 1, so v * 16 cannot overflow. For
    // example, "1A;name=x" gives 26.
    std::string_view digits = trim_view(text.substr(0, text.find(';')));
    if (digits.empty() || digits.size() > 15) fail("malformed chunk size line");
    std::uint64_t v = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        fail("malformed chunk size line");
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
  }

  // Trailer fields end at the empty line (RFC 9112 section 7.1.2). They are
  // consumed here so that none of them is read as the next request.
  void discard_trailers() {
    // count is tested before the line just read is counted, so 100 trailer fields pass and the
    // 101st fails. The total across lines may not exceed kMaxTrailerBytes either.
    std::size_t total = 0;
    for (std::size_t count = 0;; ++count) {
      auto l = line(kMaxTrailerBytes);
      if (!l || l->empty()) return;
      total += l->size();
      if (total > kMaxTrailerBytes || count >= kMaxTrailerFields) fail("trailer section too large");
    }
  }

  BufferedReader& reader_;
  std::size_t max_piece_;
  ReadMode mode_;
  std::uint64_t remaining_ = 0;
  bool in_chunk_ = false;
  bool done_ = false;
};

// Everything up to the peer's close is the body. make_body picks this source when the framing
// gives neither a length nor a chunked ending.
class UntilCloseBody final : public BodySource {
 public:
  UntilCloseBody(BufferedReader& reader, std::size_t max_piece)
      : reader_(reader), max_piece_(std::max<std::size_t>(1, max_piece)) {}
  std::optional<std::string> next() override {
    if (done_) return std::nullopt;
    std::string piece = reader_.read_some(max_piece_);
    if (piece.empty()) {
      done_ = true;
      return std::nullopt;
    }
    return piece;
  }
  bool finished() const override { return done_; }

 private:
  BufferedReader& reader_;
  std::size_t max_piece_;
  bool done_ = false;
};

}  // namespace

// Returns a default-constructed HeadResult when the peer closes before or during a head. Errors
// carry the status to answer with: 400, 414, 431 or 505.
HeadResult read_request_head(BufferedReader& reader, const HeadLimits& limits) {
  std::string& buf = reader.buffered();
  // Empty lines before a request line are ignored (RFC 9112 section 2.2).
  for (;;) {
    // Strips leading CR and LF bytes, reading more until a non-empty byte arrives.
    std::size_t k = 0;
    while (k < buf.size() && (buf[k] == '\r' || buf[k] == '\n')) ++k;
    buf.erase(0, k);
    if (!buf.empty()) break;
    if (!read_more(reader)) return HeadResult{};
  }

  OrderedHeadParser<true> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
  // The body is read by our own sources, never by the parser; its size limit
  // must not refuse a large Content-Length.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  // Counts the bytes the parser has accepted; later this separates 414 from 431.
  std::size_t consumed = 0;
  for (;;) {
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
    buf.erase(0, used);
    consumed += used;
    if (!ec && parser.is_header_done()) break;
    if (ec == http::error::need_more) {
      // A buffer above the limit is treated as header_limit, so a head that never ends cannot grow
      // memory.
      if (buf.size() > limits.max_head_bytes) {
        ec = http::error::header_limit;
      } else if (!read_more(reader)) {
        return HeadResult{};  // the client closed in the middle of a head
      } else {
        continue;
      }
    }
    // A request line longer than max_head_bytes with no newline buffered gives 414. A complete
    // line followed by too many field bytes gives 431.
    if (ec == http::error::header_limit) {
      // The parser takes the request line as soon as it is complete; a
      // limit reached before that is a request line too long.
      if (consumed == 0 && buf.find('\n') == std::string::npos) {
        return error_result(414, "Request line too long");
      }
      return error_result(431, "Request header section too large");
    }
    // Only a well-formed line with a newer major version gets 505; any other bad version gets 400.
    if (ec == http::error::bad_version &&
        is_newer_major_version(std::string_view(buf).substr(0, buf.find('\n')))) {
      return error_result(505, "Invalid HTTP version");
    }
    return error_result(400, "Bad request syntax (" + ec.message() + ")");
  }

  HeadResult result;
  result.kind = HeadResult::Kind::head;
  RequestHead& head = result.head;
  head.version = parser.version;
  // Beast encodes the version as major × 10 + minor, so 10 and 11 pass while 0.9 (9) and 2.0 (20)
  // are refused.
  if (head.version >= 20 || head.version < 10) {
    return error_result(505, "Invalid HTTP version");
  }
  head.method = parser.method;
  head.target = parser.target;
  // The field count is checked after parsing; the byte limit has already bounded the head's size.
  if (parser.fields.size() > limits.max_fields) return error_result(431, "Too many header fields");
  head.headers = std::move(parser.fields);
  head.keep_alive = parser.keep_alive();
  std::string framing_error = decide_framing(head);
  if (!framing_error.empty()) return error_result(400, framing_error);
  return result;
}

std::unique_ptr<BodySource> make_length_body(BufferedReader& reader, std::uint64_t length,
                                             std::size_t max_piece, ReadMode mode) {
  return std::make_unique<LengthBody>(reader, length, max_piece, mode);
}

std::unique_ptr<BodySource> make_chunked_body(BufferedReader& reader, std::size_t max_piece,
                                              ReadMode mode) {
  return std::make_unique<ChunkedBody>(reader, max_piece, mode);
}

std::unique_ptr<BodySource> make_until_close_body(BufferedReader& reader, std::size_t max_piece) {
  return std::make_unique<UntilCloseBody>(reader, max_piece);
}

// Only codes Beast knows get a phrase; 404 gives "Not Found", and unknown codes such as 299 give
// "".
std::string reason_phrase(int status) {
  if (status < 100 || status > 999) return "";
  auto code = http::int_to_status(static_cast<unsigned>(status));
  if (code == http::status::unknown) return "";
  return std::string(http::obsolete_reason(code));
}

// Formats an IMF-fixdate in UTC through gmtime_r. The result is 29 characters, which fits in 40,
// and the modulo keeps each table index in range.
std::string imf_fixdate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

// Accepts only the token characters of RFC 9110: letters, digits and "!#$%&'*+-.^_`|~".
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string serialize_response_head(int status, const HeaderList& fields) {
  // Written by hand rather than through Beast's serializer: the status line
  // must carry an empty reason for codes without one, where Beast would
  // write a placeholder.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : fields) {
    // Fields whose names are not tokens are dropped. CR, LF and NUL in values become blanks so
    // that a value cannot start a new line.
    if (!is_token(name)) continue;
    out += name;
    out += ": ";
    for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// For example, 26 bytes give "1a\r\n", the data, then "\r\n". Empty data gives "", because a
// zero-size chunk would end the body.
std::string frame_chunk(std::string_view data) {
  if (data.empty()) return "";
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return out;
}

// Each element is trimmed and lower-cased, and empty elements are dropped, so "Chunked, ,gzip"
// gives chunked, gzip.
std::vector<std::string> transfer_codings(std::string_view value) {
  std::vector<std::string> codings;
  for (const auto& part : split(value, ',')) {
    std::string c = to_lower(trim(part));
    if (!c.empty()) codings.push_back(std::move(c));
  }
  return codings;
}

BodyFraming response_body_framing(std::string_view request_method, int status,
                                  const HeaderList& headers) {
  using Kind = BodyFraming::Kind;
  // An answer to HEAD, an interim status, 204 and 304 never carry a body, whatever their fields
  // say.
  if (request_method == "HEAD" || (status >= 100 && status < 200) || status == 204 ||
      status == 304) {
    return {Kind::none};
  }
  std::vector<std::string> codings;
  std::optional<std::uint64_t> length;
  bool has_te = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "transfer-encoding")) {
      has_te = true;
      for (std::string& c : transfer_codings(value)) codings.push_back(std::move(c));
    } else if (iequals(name, "content-length") && !length) {
      auto v = parse_int(value.substr(0, value.find(',')));
      if (v && *v >= 0) length = static_cast<std::uint64_t>(*v);
    }
  }
  if (has_te) {
    // Transfer-Encoding takes precedence over any Content-Length; one that does not end in chunked
    // means the body runs until the peer closes.
    return {!codings.empty() && codings.back() == "chunked" ? Kind::chunked : Kind::until_close};
  }
  if (length) return {Kind::length, *length};
  // A response with neither field is read until close, unlike a request, which then has an empty
  // body.
  return {Kind::until_close};
}

std::unique_ptr<BodySource> make_body(BufferedReader& reader, const BodyFraming& framing,
                                      std::size_t max_piece, ReadMode mode) {
  // none becomes a zero-length source, so its first next() returns nothing.
  switch (framing.kind) {
    case BodyFraming::Kind::none:
      return make_length_body(reader, 0, max_piece, mode);
    case BodyFraming::Kind::length:
      return make_length_body(reader, framing.length, max_piece, mode);
    case BodyFraming::Kind::chunked:
      return make_chunked_body(reader, max_piece, mode);
    case BodyFraming::Kind::until_close:
      break;
  }
  return make_until_close_body(reader, max_piece);
}

}  // namespace corvane::net
