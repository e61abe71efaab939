// The server side of one HTTP/2 connection: nghttp2 in memory mode, fed by
// the connection's reader thread and drained by whichever thread holds the
// write lock.
//
// How the state machine's events map onto nghttp2:
//   request received -> on_frame_recv, HEADERS of category REQUEST
//   data received    -> on_data_chunk_recv (bytes), on_frame_recv DATA (credit)
//   stream ended     -> END_STREAM on a DATA frame or on a HEADERS frame
//   stream reset     -> on_stream_close while the request was still open
//   window updated   -> on_frame_recv WINDOW_UPDATE (and every flush)
//   terminated       -> on_frame_recv GOAWAY
// Response bodies go out through one data provider per stream, which takes
// from the stream's pending buffer; nghttp2 cuts the frames to the send
// window and the peer's maximum frame size and defers the stream when either
// is exhausted, resuming it when WINDOW_UPDATE (or a larger initial window)
// arrives.
#include "net/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/text.h"

namespace corvane::net {

namespace {

constexpr std::size_t READ_SIZE = 65536;
// A sender waiting for window space re-checks at least this often.
constexpr auto WINDOW_POLL = std::chrono::seconds(5);

// Field lines for nghttp2; nghttp2 copies names and values on submit, so the
// strings need only live until then. Names go out in lower case
// (RFC 9113 section 8.2.1); content-length is never sent, since the end of a
// body is marked by END_STREAM.
class NvList {
 public:
  NvList(std::optional<int> status, const HeaderList& headers) {
    if (status) fields_.emplace_back(":status", std::to_string(*status));
    for (const auto& [name, value] : headers) {
      std::string lower = to_lower(name);
      if (lower == "content-length") continue;
      fields_.emplace_back(std::move(lower), value);
    }
    nv_.reserve(fields_.size());
    for (auto& [name, value] : fields_) {
      nv_.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                               reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
  }
  const nghttp2_nv* data() const { return nv_.data(); }
  std::size_t size() const { return nv_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<nghttp2_nv> nv_;
};

}  // namespace

// --- InboundQueue ---

void InboundQueue::put(InboundItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

InboundItem InboundQueue::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !items_.empty(); });
  InboundItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

// --- nghttp2 callbacks; all run with write_lock_ held (inside mem_recv or
// mem_send) and must not let an exception cross into C.

struct Http2Connection::Callbacks {
  static Http2Connection& self(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      try {
        self(user_data).header_blocks_[frame->hd.stream_id];
      } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;  // request trailers carry nothing the router reads
    }
    auto& blocks = self(user_data).header_blocks_;
    auto it = blocks.find(frame->hd.stream_id);
    if (it == blocks.end()) return 0;
    try {
      it->second.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                              std::string(reinterpret_cast<const char*>(value), valuelen));
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& conn = self(user_data);
    const std::int32_t id = frame->hd.stream_id;
    try {
      switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
          if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) conn._handle_request(id);
          if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream_ended(conn, id);
          break;
        case NGHTTP2_DATA:
          // Credit for the whole flow-controlled length (data and padding)
          // goes back on receipt, whether or not the stream's thread has
          // consumed the data yet: the inbound queue absorbs it.
          if (nghttp2_session_consume(session, id, frame->hd.length) != 0) {
            nghttp2_session_consume_connection(session, frame->hd.length);
          }
          if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream_ended(conn, id);
          break;
        case NGHTTP2_WINDOW_UPDATE:
          conn.window_opened_.notify_all();
          break;
        case NGHTTP2_GOAWAY:
          conn.goaway_received_ = true;
          break;
        default:
          break;
      }
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static void stream_ended(Http2Connection& conn, std::int32_t id) {
    auto it = conn.streams_.find(id);
    if (it == conn.streams_.end()) return;
    auto queue = std::move(it->second);
    conn.streams_.erase(it);
    queue->put(STREAM_END);
  }

  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                size_t len, void* user_data) {
    auto& streams = self(user_data).streams_;
    auto it = streams.find(stream_id);
    if (it == streams.end()) return 0;
    try {
      it->second->put(std::string(reinterpret_cast<const char*>(data), len));
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    Http2Connection& conn = self(user_data);
    try {
      auto it = conn.streams_.find(stream_id);
      if (it != conn.streams_.end()) {
        // Closed before its request ended: reset by the client (or by the
        // state machine for a protocol violation on this stream).
        auto queue = std::move(it->second);
        conn.streams_.erase(it);
        queue->put(STREAM_ABORTED);
      }
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    conn.header_blocks_.erase(stream_id);
    conn.out_.erase(stream_id);
    conn.window_opened_.notify_all();
    return 0;
  }

  static ssize_t read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Http2Connection& conn = self(user_data);
    auto it = conn.out_.find(stream_id);
    if (it == conn.out_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    OutStream& out = it->second;
    const std::size_t available = out.pending.size() - out.offset;
    if (available > 0) {
      const std::size_t n = std::min(length, available);
      std::memcpy(buf, out.pending.data() + out.offset, n);
      out.offset += n;
      out.framed_total += n;
      if (out.offset == out.pending.size()) {
        out.pending.clear();
        out.offset = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (!out.eof) return NGHTTP2_ERR_DEFERRED;
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (out.trailers && !out.trailers->empty()) {
      NvList nv(std::nullopt, *out.trailers);
      if (nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size()) == 0) {
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return 0;
  }
};

// --- Http2Connection ---

std::shared_ptr<Http2Connection> Http2Connection::create(Stream& sock, StreamDispatcher dispatcher,
                                                         bool enable_connect_protocol) {
  return std::shared_ptr<Http2Connection>(
      new Http2Connection(sock, std::move(dispatcher), enable_connect_protocol));
}

Http2Connection::Http2Connection(Stream& sock, StreamDispatcher dispatcher,
                                 bool enable_connect_protocol)
    : sock_(sock),
      peer_ip_(sock.peer_ip()),
      dispatcher_(std::move(dispatcher)),
      enable_connect_protocol_(enable_connect_protocol),
      conn_(nullptr, nghttp2_session_del) {
  std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> callbacks(
      nullptr, nghttp2_session_callbacks_del);
  std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> option(nullptr, nghttp2_option_del);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    if (cbs) nghttp2_session_callbacks_del(cbs);
    throw std::bad_alloc();
  }
  callbacks.reset(cbs);
  option.reset(opt);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::on_stream_close);
  // Credit is returned explicitly, frame by frame (see on_frame_recv).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new2(&session, cbs, this, opt) != 0) throw std::bad_alloc();
  conn_.reset(session);
}

Http2Connection::~Http2Connection() = default;

void Http2Connection::run() {
  // Whatever way the loop ends, release the socket and wake every stream.
  struct EndGuard {
    Http2Connection& conn;
    ~EndGuard() { conn._end_connection(); }
  } guard{*this};

  {
    std::lock_guard lock(write_lock_);
    nghttp2_submit_settings(conn_.get(), NGHTTP2_FLAG_NONE, nullptr, 0);
    if (enable_connect_protocol_) {
      // A SETTINGS frame of its own, queued after the initial one.
      nghttp2_settings_entry entry{NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1};
      nghttp2_submit_settings(conn_.get(), NGHTTP2_FLAG_NONE, &entry, 1);
    }
    _flush();
  }

  std::string buf(READ_SIZE, '\0');
  for (;;) {
    std::size_t n = 0;
    try {
      n = sock_.read_some(buf.data(), buf.size());
    } catch (const ConnectionFailure&) {
      return;
    }
    if (n == 0) return;
    std::lock_guard lock(write_lock_);
    const ssize_t rv =
        nghttp2_session_mem_recv(conn_.get(), reinterpret_cast<const uint8_t*>(buf.data()), n);
    // On a protocol error nghttp2 has usually queued a GOAWAY: send it
    // before closing.
    _flush();
    if (rv < 0 || goaway_received_ || write_failed_) return;
    if (!nghttp2_session_want_read(conn_.get()) && !nghttp2_session_want_write(conn_.get())) {
      return;
    }
  }
}

void Http2Connection::_handle_request(std::int32_t stream_id) {
  RawHeaders headers;
  if (auto it = header_blocks_.find(stream_id); it != header_blocks_.end()) {
    headers = std::move(it->second);
    header_blocks_.erase(it);
  }
  auto queue = std::make_shared<InboundQueue>();
  streams_[stream_id] = queue;
  out_[stream_id];
  try {
    std::thread([self = shared_from_this(), stream_id, headers = std::move(headers),
                 queue]() mutable {
      self->_dispatch_stream(stream_id, std::move(headers), queue);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to serve it: refuse the stream (RFC 9113 section 8.7).
    streams_.erase(stream_id);
    out_.erase(stream_id);
    nghttp2_submit_rst_stream(conn_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
  }
}

void Http2Connection::_dispatch_stream(std::int32_t stream_id, RawHeaders headers,
                                       std::shared_ptr<InboundQueue> inbound) {
  try {
    dispatcher_(*this, stream_id, std::move(headers), std::move(inbound));
  } catch (...) {
    // The dispatcher answers its own failures; nothing may end the process.
    try {
      abandon_stream(stream_id);
    } catch (...) {
    }
  }
}

Http2Connection::OutStream* Http2Connection::_out(std::int32_t stream_id) {
  if (dead_) return nullptr;
  auto it = out_.find(stream_id);
  return it == out_.end() ? nullptr : &it->second;
}

void Http2Connection::_resume(std::int32_t stream_id) {
  // Fails harmlessly when the stream's provider is not deferred.
  nghttp2_session_resume_data(conn_.get(), stream_id);
}

void Http2Connection::_flush() {
  std::lock_guard lock(write_lock_);
  if (dead_) return;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(conn_.get(), &data);
    if (n <= 0) {
      if (n < 0) write_failed_ = true;  // the session is unusable
      break;
    }
    if (write_failed_) continue;  // drain the session; the reader ends the connection
    try {
      sock_.write_all(
          std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
    } catch (...) {
      write_failed_ = true;
    }
  }
  window_opened_.notify_all();
}

void Http2Connection::_end_connection() {
  std::lock_guard lock(write_lock_);
  dead_ = true;
  for (auto& [id, queue] : streams_) queue->put(STREAM_ABORTED);
  streams_.clear();
  header_blocks_.clear();
  out_.clear();
  window_opened_.notify_all();
}

bool Http2Connection::response_started(std::int32_t stream_id) {
  std::lock_guard lock(write_lock_);
  if (dead_) return true;  // nothing can be sent any more
  auto it = out_.find(stream_id);
  return it == out_.end() || it->second.response_started;
}

void Http2Connection::send_stream_headers(std::int32_t stream_id, int status,
                                          const HeaderList& headers) {
  std::lock_guard lock(write_lock_);
  OutStream* out = _out(stream_id);
  if (!out || out->response_started) return;
  NvList nv(status, headers);
  // Always with a data provider, so END_STREAM never rides on the first
  // header block: it comes on an empty DATA frame or on the trailers.
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_body;
  if (nghttp2_submit_response(conn_.get(), stream_id, nv.data(), nv.size(), &provider) != 0) {
    return;
  }
  out->response_started = true;
  _flush();
}

void Http2Connection::send_stream_data(std::int32_t stream_id, std::string_view data) {
  std::unique_lock lock(write_lock_);
  OutStream* out = _out(stream_id);
  if (!out) throw ConnectionFailure(ConnectionFailure::Kind::closed, "HTTP/2 stream closed");
  if (data.empty()) return;
  out->pending.append(data);
  out->queued_total += data.size();
  const std::uint64_t target = out->queued_total;
  _resume(stream_id);
  _flush();
  for (;;) {
    out = _out(stream_id);
    // A stream closed meanwhile drops what remains.
    if (!out || out->framed_total >= target) return;
    // Waiting releases the lock, so other streams and the reader go on;
    // every flush (in particular the reader's after a WINDOW_UPDATE)
    // signals window_opened_.
    window_opened_.wait_for(lock, WINDOW_POLL);
    if (_out(stream_id)) {
      _resume(stream_id);
      _flush();
    }
  }
}

void Http2Connection::end_stream(std::int32_t stream_id) {
  std::lock_guard lock(write_lock_);
  OutStream* out = _out(stream_id);
  if (!out || !out->response_started || out->eof) return;
  out->eof = true;
  _resume(stream_id);
  _flush();
}

void Http2Connection::send_stream_trailers(std::int32_t stream_id, const HeaderList& trailers) {
  std::lock_guard lock(write_lock_);
  OutStream* out = _out(stream_id);
  if (!out || !out->response_started || out->eof) return;
  out->trailers = trailers;
  out->eof = true;
  _resume(stream_id);
  _flush();
}

void Http2Connection::send_stream_response(std::int32_t stream_id, int status,
                                           const HeaderList& headers, std::string_view body,
                                           const std::optional<HeaderList>& trailers) {
  {
    std::lock_guard lock(write_lock_);
    OutStream* out = _out(stream_id);
    if (!out || out->response_started) return;
    send_stream_headers(stream_id, status, headers);
  }
  if (!body.empty()) send_stream_data(stream_id, body);
  if (trailers && !trailers->empty()) {
    send_stream_trailers(stream_id, *trailers);
  } else {
    end_stream(stream_id);
  }
}

void Http2Connection::abandon_stream(std::int32_t stream_id) {
  std::lock_guard lock(write_lock_);
  OutStream* out = _out(stream_id);
  if (!out || out->eof) return;
  nghttp2_submit_rst_stream(conn_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  _flush();
}

}  // namespace corvane::net
