#pragma once
// HTTP/1.1 framing shared by the server transport and the client: request
// heads parsed under explicit limits, body sources for every framing (one
// chunked decoder for both directions), response heads and chunk framing,
// and the HTTP date.
//
// The codec reads through a BufferedReader and never writes to a socket; the
// callers decide what to do with the results.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/header_list.h"
#include "net/stream.h"

namespace corvane::net {

// Largest piece a request body is handed on in.
inline constexpr std::size_t kMaxBodyPiece = 65536;

struct HeadLimits {
  std::size_t max_head_bytes = 64 * 1024;  // request line plus header section
  std::size_t max_fields = 100;
};

struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderList headers;  // arrival order, names as sent, duplicates kept
  bool keep_alive = true;
  // Body framing, validated (RFC 9112 section 6.3).
  bool chunked = false;
  std::uint64_t content_length = 0;
};

// Outcome of reading one request head.
struct HeadResult {
  enum class Kind { head, end, error } kind = Kind::end;
  RequestHead head;        // kind == head
  int error_status = 0;    // kind == error: 400, 414, 431 or 505
  std::string error_text;  // a short explanation for the error page
};

// Reads the next request head. `end` when the input ends (or only blank
// lines arrive) before a request starts. Throws ConnectionFailure for socket
// failures and time-outs.
HeadResult read_request_head(BufferedReader& reader, const HeadLimits& limits = {});

// How a body source reads: `fill` waits until a whole piece (or the end of
// input) is there; `any` returns a piece as soon as some bytes are.
enum class ReadMode { fill, any };

// A body source that knows when it has reached the end of its framing.
class BodySource : public ChunkSource {
 public:
  // True once the framing's end was read (or the input ended).
  virtual bool finished() const = 0;
};

// `length` bytes; a short input ends the body quietly with what arrived.
std::unique_ptr<BodySource> make_length_body(BufferedReader& reader, std::uint64_t length,
                                             std::size_t max_piece, ReadMode mode);
// The chunked transfer coding (RFC 9112 section 7.1): chunk extensions
// ignored, chunks larger than `max_piece` handed on in several pieces,
// trailer fields read and discarded up to the empty line. A malformed size
// line or chunk end throws ConnectionFailure(other).
std::unique_ptr<BodySource> make_chunked_body(BufferedReader& reader, std::size_t max_piece,
                                              ReadMode mode);
// Everything until the peer closes (responses without framing).
std::unique_ptr<BodySource> make_until_close_body(BufferedReader& reader, std::size_t max_piece);

// The transfer codings of a Transfer-Encoding value, lower-cased, in order.
std::vector<std::string> transfer_codings(std::string_view value);

// How a response body is delimited (RFC 9112 section 6.3).
struct BodyFraming {
  enum class Kind { none, length, chunked, until_close } kind = Kind::none;
  std::uint64_t length = 0;  // kind == length
};
// The framing of the answer to `request_method` with `status` and `headers`:
// none for HEAD, 1xx, 204 and 304; Transfer-Encoding overrides
// Content-Length, and a coding that does not end in chunked, like no framing
// at all, is delimited by the close.
BodyFraming response_body_framing(std::string_view request_method, int status,
                                  const HeaderList& headers);
// A body source for `framing` (an empty one for none).
std::unique_ptr<BodySource> make_body(BufferedReader& reader, const BodyFraming& framing,
                                      std::size_t max_piece, ReadMode mode);

// The standard reason phrase of a status code, "" when it has none.
std::string reason_phrase(int status);

// The HTTP date of a moment, IMF-fixdate (RFC 9110 section 5.6.7).
std::string imf_fixdate(std::chrono::system_clock::time_point when);

// A field name is a token (RFC 9110 section 5.1).
bool is_token(std::string_view name);

// "HTTP/1.1 {status} {reason}", the given fields in order, the empty line.
// Field values lose any CR, LF or NUL (each becomes a blank) and fields whose
// name is not a token are left out, so no field can split the response.
std::string serialize_response_head(int status, const HeaderList& fields);

// One chunk of the chunked coding: size in lower-case hexadecimal, CRLF,
// data, CRLF. Empty data gives "" (an empty chunk would end the body).
std::string frame_chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace corvane::net
