/*
 * Drives an nghttp2 client session by hand over one socket so a test can watch every frame a
 * server sends. request and send_body queue header blocks and body bytes, and outgoing bytes wait
 * per stream in out_. pump_until then repeatedly writes what the session queued, polls the socket
 * and feeds the bytes it receives back into the session. nghttp2 calls the static callbacks with
 * this object as user data, and they fill one H2Response per stream plus a list of every frame
 * header. Nothing moves on the wire outside pump_until, so each queued action needs a pump after
 * it.
 */
#pragma once
// A small HTTP/2 client on nghttp2 for driving the server transport over a
// socketpair in unit tests. Everything runs on the test's thread: pump_until
// writes what the session queued, reads what arrived and feeds it in, until
// a condition holds or a deadline passes.

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gateway/header_list.h"

namespace corvane::testing {

// Filled per stream by the receive callbacks, and changed only while pump_until is feeding
// received bytes into the session.
struct H2Response {
  std::string status;
  HeaderList headers;
  HeaderList trailers;
  std::string body;
  std::vector<std::size_t> data_frames;  // payload length of every DATA frame
  bool ended = false;                    // END_STREAM seen
  bool end_on_empty_data = false;        // ... on an empty DATA frame
  bool end_on_first_headers = false;     // ... on the response's first header block
  // closed and close_code come from the stream-close callback, so close_code is the error code
  // nghttp2 reports for the stream, 0 for a normal close.
  bool closed = false;
  std::uint32_t close_code = 0;
};

class H2TestClient {
 public:
  // Registers the callbacks with this object as user data, which is why copying is deleted below.
  // The SETTINGS submitted last is only queued; it reaches the server on the first flush inside
  // pump_until.
  explicit H2TestClient(int fd, bool auto_window_update = true) : fd_(fd) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // With automatic updates off, received DATA is not credited back until consume is called, so a
    // test can hold the server at the edge of its window.
    if (!auto_window_update) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  // The session is deleted first because its callbacks refer to this object; close_socket skips a
  // socket that is already closed.
  ~H2TestClient() {
    nghttp2_session_del(session_);
    close_socket();
  }
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  // Opens a stream. With `body` absent and `open` false, END_STREAM rides on
  // the header block; otherwise the body goes out through send_body.
  std::int32_t request(const HeaderList& fields, std::optional<std::string> body = std::nullopt,
                       bool open = false) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    prd.read_callback = read_body;
    // A stream gets a DATA provider when it has a body or is left open; otherwise no provider is
    // passed and END_STREAM goes on the HEADERS frame.
    const bool with_body = body.has_value() || open;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                                   with_body ? &prd : nullptr, this);
    if (with_body) {
      auto& out = out_[id];
      // An open stream with no body starts with an empty buffer and eof false, so read_body defers
      // until send_body adds data.
      if (body) {
        out.data = *body;
        out.eof = !open;
      }
    }
    // Creates the entry up front, so response(id) and the callbacks share it from the start.
    responses_[id];
    return id;
  }
  // Appends rather than replaces, so bytes not yet taken by read_body stay ahead of the new ones.
  // resume_data wakes a provider that returned NGHTTP2_ERR_DEFERRED, and the bytes leave on the
  // next flush.
  void send_body(std::int32_t id, const std::string& data, bool end) {
    auto& out = out_[id];
    out.data += data;
    out.eof = end;
    nghttp2_session_resume_data(session_, id);
  }
  // A stream with no out_ entry ended on its headers and counts as sent. Otherwise every byte must
  // have been taken and the EOF flag handed to nghttp2.
  bool body_sent(std::int32_t id) {
    auto it = out_.find(id);
    return it == out_.end() || (it->second.data.empty() && it->second.eof_sent);
  }
  // Uses operator[], so asking about an unknown id creates an empty entry and answers true.
  bool data_flushed(std::int32_t id) { return out_[id].data.empty(); }
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  void ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }
  // Returns credit for n received bytes on the stream; the WINDOW_UPDATE goes out on the next
  // flush.
  void consume(std::int32_t id, std::size_t n) { nghttp2_session_consume(session_, id, n); }
  std::uint32_t remote_setting(nghttp2_settings_id id) {
    return nghttp2_session_get_remote_settings(session_, id);
  }

  // Each round flushes queued frames, checks done, then waits at most 100 ms for input. done is
  // therefore rechecked about ten times a second even when nothing arrives, so it can watch state
  // that other threads change. Returns true as soon as done holds and false at the deadline. Once
  // the connection has ended, done gets one last check.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      flush();
      if (done()) return true;
      if (eof_) return done();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the peer closed and a negative value means a receive error. Both end reading;
      // the next round flushes and returns done().
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      // A negative result is a session error, and reading stops as if the socket had closed.
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf),
                                   static_cast<std::size_t>(n)) < 0) {
        eof_ = true;
      }
    }
  }

  H2Response& response(std::int32_t id) { return responses_[id]; }
  const std::vector<nghttp2_frame_hd>& frames() const { return frames_; }
  bool eof() const { return eof_; }
  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  struct Out {
    std::string data;
    bool eof = false;
    bool eof_sent = false;
  };

  // Drains everything nghttp2 has queued, including the body bytes it pulls through read_body
  // during mem_send. A partial send resumes at its offset. MSG_NOSIGNAL keeps a write to a closed
  // peer from raising SIGPIPE, and a failed send marks eof and leaves the rest unsent.
  void flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      std::size_t off = 0;
      while (off < static_cast<std::size_t>(n)) {
        const ssize_t w = ::send(fd_, data + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
        if (w <= 0) {
          eof_ = true;
          return;
        }
        off += static_cast<std::size_t>(w);
      }
    }
  }

  static H2TestClient& self(void* p) { return *static_cast<H2TestClient*>(p); }

  // Copies at most length bytes per call and erases them from the buffer; for example, 100 queued
  // bytes with length 16,384 go out in one call. An empty buffer without eof returns
  // NGHTTP2_ERR_DEFERRED until send_body resumes the stream. An empty buffer with eof returns 0
  // with the EOF flag and records eof_sent.
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& out = self(user).out_[id];
    if (!out.data.empty()) {
      const std::size_t n = std::min(length, out.data.size());
      std::memcpy(buf, out.data.data(), n);
      out.data.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (!out.eof) return NGHTTP2_ERR_DEFERRED;
    out.eof_sent = true;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // :status is kept apart and goes into neither list. A later block of category
  // NGHTTP2_HCAT_HEADERS, which on a response is the trailer block, goes to trailers; the other
  // fields go to headers.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& r = self(user).responses_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      r.status = v;
    } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
      r.trailers.emplace_back(n, v);
    } else {
      r.headers.emplace_back(n, v);
    }
    return 0;
  }
  // Records every frame header, including connection-level ones with stream id 0 such as SETTINGS
  // and PING, then updates the stream's flags.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2TestClient& c = self(user);
    c.frames_.push_back(frame->hd);
    if (frame->hd.stream_id == 0) return 0;
    auto& r = c.responses_[frame->hd.stream_id];
    const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_DATA) {
      r.data_frames.push_back(frame->hd.length);
      if (end && frame->hd.length == 0) r.end_on_empty_data = true;
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE &&
               end) {
      // Set only when the response's first header block itself carries END_STREAM, that is, a
      // response with no DATA and no trailers.
      r.end_on_first_headers = true;
    }
    if (end) r.ended = true;
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                     void* user) {
    self(user).responses_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto& r = self(user).responses_[id];
    r.closed = true;
    r.close_code = code;
    return 0;
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  bool eof_ = false;
  // Keyed by stream id. operator[] in the callbacks creates entries even for ids that were never
  // requested.
  std::map<std::int32_t, H2Response> responses_;
  std::map<std::int32_t, Out> out_;
  std::vector<nghttp2_frame_hd> frames_;
};

}  // namespace corvane::testing
