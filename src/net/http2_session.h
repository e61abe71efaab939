#pragma once
// The server side of one HTTP/2 connection, on top of nghttp2.
//
// Lifecycle. The listener's connection thread creates an Http2Connection on
// an accepted stream and calls run(): the server preface goes out, then the
// thread reads the socket until end of input, a socket failure, a protocol
// error or the peer's GOAWAY. Each request stream is handed to the
// dispatcher on a thread of its own as soon as its header block is complete;
// its body follows through the stream's InboundQueue, fed by the reader.
// Stream threads answer through the sending operations below, which any
// number of threads may call at once.
//
// Locking. write_lock_ (re-entrant) guards the nghttp2 session and every
// socket write; it is held for one header block or one batch of frames at a
// time, never while a sender waits for flow-control window, while a stream
// thread waits for request data, or while the router runs.
//
// Ownership. Stream threads share the connection (shared_ptr), so it outlives
// run(). When run() returns the socket belongs to the caller again: from
// then on no thread touches it, every queue still open has been aborted and
// every pending send has been failed, so no stream thread waits for ever.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/header_list.h"
#include "net/stream.h"

struct nghttp2_session;

namespace corvane::net {

// The 24-byte client connection preface (RFC 9113 section 3.4).
inline constexpr std::string_view HTTP2_CONNECTION_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Inbound queue items: a data piece, the end of the request body, or the
// client having reset the stream.
struct StreamEnd {
  bool operator==(const StreamEnd&) const = default;
};
struct StreamAborted {
  bool operator==(const StreamAborted&) const = default;
};
inline constexpr StreamEnd STREAM_END{};
inline constexpr StreamAborted STREAM_ABORTED{};
using InboundItem = std::variant<std::string, StreamEnd, StreamAborted>;

// Unbounded FIFO between the reader thread (put) and a stream's thread (take).
class InboundQueue {
 public:
  void put(InboundItem item);
  // Waits without time limit for the next item.
  InboundItem take();

 private:
  std::mutex mutex_;  // guards items_
  std::condition_variable ready_;
  std::deque<InboundItem> items_;
};

// Header fields of a request as the peer sent them (bytes, pseudo-headers
// included, names in lower case).
using RawHeaders = std::vector<std::pair<std::string, std::string>>;

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  // Runs on the stream's own thread: routes the request and answers it.
  using StreamDispatcher =
      std::function<void(Http2Connection& conn, std::int32_t stream_id, RawHeaders headers,
                         std::shared_ptr<InboundQueue> inbound)>;

  // `sock` must stay valid until run() has returned. With
  // `enable_connect_protocol` the server announces extended CONNECT
  // (SETTINGS_ENABLE_CONNECT_PROTOCOL = 1, RFC 8441 section 3).
  static std::shared_ptr<Http2Connection> create(Stream& sock, StreamDispatcher dispatcher,
                                                 bool enable_connect_protocol);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves the connection on the calling thread until it ends.
  void run();

  // The peer's IP address ("" when unknown).
  const std::string& peer_ip() const { return peer_ip_; }

  // --- sending operations; all return silently for a stream that is closed,
  // except send_stream_data, which throws ConnectionFailure(closed) when the
  // stream is already closed as it starts.
  // A complete response; the body is flow-controlled; absent or empty
  // trailers end it with an empty DATA frame carrying END_STREAM.
  void send_stream_response(std::int32_t stream_id, int status, const HeaderList& headers,
                            std::string_view body,
                            const std::optional<HeaderList>& trailers = std::nullopt);
  // The response head only; the stream stays open.
  void send_stream_headers(std::int32_t stream_id, int status, const HeaderList& headers);
  // Body bytes, in DATA frames no larger than the send window and the
  // peer's maximum frame size; returns once all of them are written.
  void send_stream_data(std::int32_t stream_id, std::string_view data);
  // An empty DATA frame with END_STREAM.
  void end_stream(std::int32_t stream_id);
  // A trailing header block with END_STREAM.
  void send_stream_trailers(std::int32_t stream_id, const HeaderList& trailers);
  // Resets a stream whose response has begun but not ended (a handler that
  // failed half way), so the client is not left waiting for its end.
  void abandon_stream(std::int32_t stream_id);

  // Whether a response head has been sent (queued) on the stream.
  bool response_started(std::int32_t stream_id);

 private:
  struct Callbacks;  // the nghttp2 callbacks (friends of this class)

  // Outgoing state of one open stream; guarded by write_lock_.
  struct OutStream {
    std::string pending;  // bytes handed to send_stream_data, not yet framed
    std::size_t offset = 0;
    std::uint64_t queued_total = 0;  // bytes ever put into `pending`
    std::uint64_t framed_total = 0;  // bytes ever taken out of it into DATA frames
    bool response_started = false;
    bool eof = false;  // end_stream / trailers requested
    std::optional<HeaderList> trailers;
  };

  Http2Connection(Stream& sock, StreamDispatcher dispatcher, bool enable_connect_protocol);

  void _handle_request(std::int32_t stream_id);
  void _dispatch_stream(std::int32_t stream_id, RawHeaders headers,
                        std::shared_ptr<InboundQueue> inbound);
  void _resume(std::int32_t stream_id);
  void _flush();
  void _end_connection();
  OutStream* _out(std::int32_t stream_id);

  Stream& sock_;
  const std::string peer_ip_;
  const StreamDispatcher dispatcher_;
  const bool enable_connect_protocol_;

  // write_lock_ guards everything below.
  std::recursive_mutex write_lock_;
  // Signalled whenever bytes leave a stream's pending buffer, a stream
  // closes or the connection ends: a waiting sender re-checks its stream.
  std::condition_variable_any window_opened_;
  std::map<std::int32_t, std::shared_ptr<InboundQueue>> streams_;  // request not yet ended
  std::map<std::int32_t, RawHeaders> header_blocks_;               // being received
  std::map<std::int32_t, OutStream> out_;                          // open streams
  bool dead_ = false;             // run() has ended; the socket is no longer ours
  bool write_failed_ = false;     // a socket write failed; later writes are skipped
  bool goaway_received_ = false;  // the peer sent GOAWAY
  // Declared last so that it goes first, before the maps its callbacks use.
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> conn_;
};

}  // namespace corvane::net
